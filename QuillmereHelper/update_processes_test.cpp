#include "QuillmereHelper/update_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "QuillmereHelper/helper_log.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelper/update_handlers.h"
#include "QuillmereHelperKit/testing/test_support.h"
#include "platform/process/process.h"

namespace qm::helper {
namespace {

namespace fs = std::filesystem;
using helperkit::testing::TempFolder;

// Copies of /bin/sleep standing in for the app and the module, started
// from chosen places; every one is killed and reaped at the end.  The
// processes these tests look through are their own children only: a
// folder of links to their entries in /proc.  A look through all of /proc
// would find, and a stale-module sweep would kill, the modules that the
// other tests of this kind start beside it in a parallel run.
class UpdateProcessesTest : public ::testing::Test {
 protected:
  ~UpdateProcessesTest() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // `name`: the process's argv[0] (the program's path when empty).
  pid_t start(const std::string& program, const std::string& name = "") {
    if (!fs::exists(program)) {
      fs::create_directories(fs::path(program).parent_path());
      fs::copy_file("/bin/sleep", program);
    }
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<std::string> args{name.empty() ? program : name, "30"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    children_.push_back(pid);
    fs::create_directories(procRoot());
    fs::create_directory_symlink("/proc/" + std::to_string(pid), procRoot() / std::to_string(pid));
    // Wait until the child runs the program.
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pid;
  }
  bool alive(pid_t pid) {
    // Reap it when it ended, so that it does not linger as a zombie.
    return waitpid(pid, nullptr, WNOHANG) == 0;
  }
  // Whether it ends within a second (a signalled process takes a moment).
  bool ends(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      if (!alive(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  UpdateProcesses processes() {
    UpdateProcesses p;
    p.installedApp = dir_ / "Applications/Marrowby Drive.app";
    p.procRoot = procRoot();
    p.pause = [this](double s) {
      std::this_thread::sleep_for(std::chrono::duration<double>(s));
      for (pid_t pid : children_) waitpid(pid, nullptr, WNOHANG);
    };
    return p;
  }

  fs::path procRoot() const { return fs::path(dir_.path()) / "proc"; }

  TempFolder dir_;
  std::vector<pid_t> children_;
};

TEST_F(UpdateProcessesTest, OnlyTheProductsOwnProgramsAreFoundAndSignalled) {
  UpdateProcesses p = processes();
  const std::string app = p.installedApp + "/Contents/MacOS/QuillmereApp";
  const std::string elsewhere = dir_ / "Users/someone/QuillmereApp";
  const std::string newModule = p.installedApp + "/Contents/Extensions/" + kModuleExecutable;
  const std::string oldModule = dir_ / ("Applications/.Marrowby Drive Update/payload/Contents/Extensions/" +
                                        std::string(kModuleExecutable));
  const pid_t ours = start(app);
  const pid_t theirs = start(elsewhere);
  const pid_t editor = start(dir_ / "bin/editor", oldModule);  // only carries the module's path as its name
  EXPECT_EQ(p.appProcessIDs(), std::vector<pid_t>{ours});
  EXPECT_FALSE(p.moduleRunning());

  const pid_t current = start(newModule);
  const pid_t stale = start(oldModule);
  EXPECT_TRUE(p.moduleRunning());
  EXPECT_EQ(p.endStaleModules(), 1);
  EXPECT_TRUE(alive(current));
  EXPECT_TRUE(alive(editor));
  EXPECT_TRUE(ends(stale));

  EXPECT_TRUE(p.quitApp());
  EXPECT_TRUE(ends(ours));
  EXPECT_TRUE(alive(theirs));
  EXPECT_TRUE(p.appProcessIDs().empty());
}

// The daemon's update operations over real processes.  This test program
// runs outside any app bundle, so the daemon's installed app is unknown:
// then no process is the product's, whatever its name or command line (a
// name-based look-up would take the stray app below for the app and an
// editor holding the module's path for the module).
TEST_F(UpdateProcessesTest, WithoutAnInstalledAppTheDaemonSignalsNoProcess) {
  process::PosixProcessRunner processRunner;
  ToolRunner runner(processRunner);
  HelperLog log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  LogRotation rotation(LogRotationSettings{});
  HelperConfiguration c;
  c.consolePath = dir_ / "console";
  HelperServer server(c, runner, log, rotation);
  UpdateSystem system = liveUpdateHandlers(server, runner, log).system();
  ASSERT_EQ(system.installedApp, "");

  const std::string moduleInApp = "/Applications/Marrowby Drive.app/Contents/Extensions/" + std::string(kModuleExecutable);
  const pid_t app = start(dir_ / "Users/someone/QuillmereApp");
  const pid_t editor = start(dir_ / "bin/editor", moduleInApp);
  const pid_t module = start(dir_ / ("old/Marrowby Drive.app/Contents/Extensions/" + std::string(kModuleExecutable)));
  EXPECT_FALSE(system.appRunning());
  EXPECT_FALSE(system.moduleRunning());
  EXPECT_EQ(system.endStaleModules(), 0);
  EXPECT_TRUE(system.quitApp());
  for (pid_t pid : {app, editor, module}) EXPECT_TRUE(alive(pid)) << pid;

  UpdateProcesses bare = processes();
  bare.installedApp = "";
  EXPECT_EQ(bare.appProcessIDs(), std::vector<pid_t>{});
  EXPECT_FALSE(bare.moduleRunning());
  EXPECT_EQ(bare.endStaleModules(), 0);
  EXPECT_TRUE(alive(module));
}

TEST_F(UpdateProcessesTest, TheConsoleUserIsTheOwnerOfTheConsole) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the console file away needs root";
  const std::string console = dir_ / "console";
  helperkit::testing::writeText(console, "");
  ASSERT_EQ(chown(console.c_str(), 0, 0), 0);
  EXPECT_FALSE(consoleUserPresent(console));
  ASSERT_EQ(chown(console.c_str(), 1000, 1000), 0);
  EXPECT_TRUE(consoleUserPresent(console));
  EXPECT_FALSE(consoleUserPresent(dir_ / "missing"));
}

}  // namespace
}  // namespace qm::helper
