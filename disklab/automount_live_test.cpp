// End to end on Linux: a lab disk with an NTFS volume is plugged as a USB
// disk with the system's automount on; the app's automount coordinator,
// over the lab arbitration session, dissents from the system mount, claims
// the disk, and its queue mounts the volume read-write through the real
// helper daemon (quillmere-helper serve, with the lab's tools in its
// profile), which runs the module's FUSE program as the console user;
// unplugging releases and forgets it.  With the module missing the volume
// is parked and mounted at the next readiness change.  Needs root,
// /dev/loop-control and /dev/fuse; skips otherwise.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QuillmereCore/arbitration_lab_session.h"
#include "QuillmereCore/automount_coordinator.h"
#include "QuillmereCore/failure_codes.h"
#include "QuillmereCore/lab_console_users.h"
#include "QuillmereCore/volume_actions.h"
#include "QuillmereHelperKit/helper_client.h"
#include "disklab/mount_table.h"
#include "disklab/registry.h"
#include "disklab/run_tool.h"
#include "disklab/testing/lab_images.h"

namespace {

using namespace std::chrono_literals;
using qm::disklab::RunTool;
using qm::disklab::ToolResult;
namespace core = qm::core;
namespace async = qm::core::async;

std::string AutomountSkipReason() {
  if (geteuid() != 0) return "needs root (loop devices and mounts)";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control on this machine";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse on this machine";
  if (access("/usr/sbin/losetup", X_OK) != 0) return "needs /usr/sbin/losetup";
  return "";
}

// The user the app runs as (the console's owner), who alone may ask the
// helper.
constexpr uid_t kConsoleUID = 4242;

// The real helper daemon over the lab: its profile names wrappers that hand
// the lab's programs the lab's state (the helper gives its tools nothing but
// PATH) and read the module's folder from a file, so that a test can take
// the module away and give it back.
class LabHelper {
 public:
  LabHelper(const std::string& folder, const std::string& state) : folder_(folder) {
    mkdir(folder_.c_str(), 0711);
    for (const char* sub : {"/tools", "/Volumes", "/dev"}) mkdir((folder_ + sub).c_str(), 0711);
    mkdir((folder_ + "/auth").c_str(), 0700);
    std::ofstream(folder_ + "/auth/policy") << "com.marrowbylabs.quillmere.destructive " << kConsoleUID << "\n";
    std::ofstream(folder_ + "/console") << "";
    EXPECT_EQ(chown((folder_ + "/console").c_str(), kConsoleUID, kConsoleUID), 0);
    setModuleFolder(QNTFS_LAB_MODULE_BIN);
    nlohmann::json tools = {{"lsof", "/usr/bin/lsof"}};
    for (const char* name : {"diskutil", "launchctl", "mount", "fsck_fskit"}) {
      std::string path = folder_ + "/tools/" + name;
      std::ofstream(path) << "#!/bin/sh\n"
                          << "export QNTFS_LAB_STATE='" << state << "' QNTFS_LAB_READER='" << QNTFS_LAB_READER_PROGRAM
                          << "' QNTFS_LAB_MODULE_BIN=\"$(cat '" << folder_ << "/module-folder')\"\n"
                          << "exec '" << QNTFS_LAB_LIBEXEC << "/" << name << "' \"$@\"\n";
      chmod(path.c_str(), 0755);
      tools[name] = path;
    }
    nlohmann::json profile = {
        {"tools", tools},
        {"log", log()},
        {"authorizationKey", folder_ + "/auth/authorization.key"},
        {"authorizationPolicy", folder_ + "/auth/policy"},
        {"moduleReport", folder_ + "/fskit-module.json"},
        {"console", folder_ + "/console"},
        {"volumesRoot", volumes()},
        {"devicePrefix", folder_ + "/dev/"},
        {"mountPolicyStore", folder_ + "/mount-policy.json"},
    };
    std::ofstream(folder_ + "/profile.json") << profile.dump();
  }
  ~LabHelper() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // Starts the daemon; false when it did not say it serves within 10 s.
  bool start() {
    std::vector<std::string> argv = {QM_HELPER_PROGRAM, "serve", "--allowed-uid", std::to_string(kConsoleUID),
                                     "--socket", socket(), "--profile", folder_ + "/profile.json"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out = open(log().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out);
    for (int i = 0; pid_ > 0 && i < 200; ++i) {
      if (logText().find(" allows uid ") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The lab has no /dev/diskN nodes: the helper's node folder gets a link
  // to the device's loop device.
  void linkNode(const std::string& device) {
    std::string error;
    auto lab = qm::disklab::Lab::Open(&error);
    auto resolved = lab ? lab->resolve(device, &error) : std::nullopt;
    ASSERT_TRUE(resolved) << error;
    std::string node = folder_ + "/dev/" + device;
    unlink(node.c_str());
    ASSERT_EQ(symlink(resolved->blockDevice().c_str(), node.c_str()), 0) << node;
  }

  void setModuleFolder(const std::string& folder) { std::ofstream(folder_ + "/module-folder") << folder << "\n"; }
  std::string socket() const { return folder_ + "/helper.sock"; }
  std::string volumes() const { return folder_ + "/Volumes"; }
  std::string log() const { return folder_ + "/helper.log"; }
  std::string logText() const {
    std::ifstream in(log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The app's mount: the FSKit engine through the helper, asked as the
  // console user (this worker thread alone takes that user's id while it
  // talks to the helper; the raw call, since glibc's would change every
  // thread).
  async::Task<core::OperationResult> mount(core::Volume volume, core::Access access) {
    linkNode(volume.device);
    qm::helperkit::HelperClient client(socket(), [](const qm::helperkit::HelperEvent& e) {
      return std::make_exception_ptr(core::AppHelperRejection(e));
    });
    core::MountEngine engine;
    engine.actions = core::VolumeActions::of(client);
    engine.mountCall = [client](const std::string& device, const std::string& word, bool readOnly, bool noReplay,
                                const core::HelperOutput& out) {
      if (syscall(SYS_setresuid, -1, kConsoleUID, -1) != 0) throw std::runtime_error("cannot act as the console user");
      struct Back {
        ~Back() { (void)!syscall(SYS_setresuid, -1, 0, -1); }
      } back;
      return client.mount(device, word, readOnly, noReplay, out);
    };
    co_return co_await engine.mount(std::move(volume), core::FileSystemEngine::fskit,
                                    access == core::Access::readOnly, false, nullptr);
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
};

class AutomountLive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = AutomountSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    char folder[] = "/tmp/automount-live-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    temp_ = folder;
    state_ = temp_ + "/state";
    chmod(temp_.c_str(), 0711);  // the console user reaches the helper's socket
    setenv("QNTFS_LAB_STATE", state_.c_str(), 1);
    setenv("QNTFS_LAB_READER", QNTFS_LAB_READER_PROGRAM, 1);
    setenv("QNTFS_LAB_MODULE_BIN", QNTFS_LAB_MODULE_BIN, 1);
    image_ = NtfsImage();
  }

  void TearDown() override {
    if (temp_.empty()) return;
    automount_.reset();
    session_ = nullptr;
    helper_.reset();
    auto mounts = qm::disklab::ReadMountTable();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
      if (it->mountPoint.rfind(temp_, 0) == 0) umount2(it->mountPoint.c_str(), MNT_DETACH);
    Lab({"reset"});
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
    unsetenv("QNTFS_LAB_STATE");
    unsetenv("QNTFS_LAB_MODULE_BIN");
    unsetenv("QNTFS_LAB_READER");
  }

  // The kinds of the lab's events for `device`, in order.
  std::vector<std::string> EventsOf(const std::string& device) {
    std::vector<std::string> kinds;
    std::ifstream in(state_ + "/events.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("device", "") == device) kinds.push_back(j.value("event", ""));
    }
    return kinds;
  }

  ToolResult Lab(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QNTFS_LAB_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  }

  // A 32 MiB GPT image whose one partition the project's formatter made NTFS
  // ("E2EDISK"), through the lab's newfs tool.
  std::string NtfsImage() {
    std::string path = temp_ + "/e2e.img";
    uint64_t sectors = 32 << 11;
    auto head = qm::disklab::testing::LabGptHead(sectors, {{2048, sectors - 40, false}});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()),
                                                std::streamsize(head.size()));
    std::filesystem::resize_file(path, 32 << 20);
    ToolResult plug = Lab({"plug", path, "--as", "usb"});
    EXPECT_EQ(plug.exitStatus, 0) << plug.output;
    std::string disk = plug.output.substr(0, plug.output.find('\t'));
    ToolResult made = RunTool({std::string(QNTFS_LAB_LIBEXEC) + "/newfs_fskit", "-t", "qntfs", "-v", "E2EDISK",
                               "/dev/" + disk + "s1"});
    EXPECT_EQ(made.exitStatus, 0) << made.output;
    EXPECT_EQ(Lab({"unplug", disk}).exitStatus, 0);
    return path;
  }

  // The app's side: the coordinator over the lab session, enabled, FSKit
  // chosen, every readiness fact unknown (nothing blocks), screen unlocked.
  void StartCoordinator() {
    helper_ = std::make_unique<LabHelper>(temp_ + "/helper", state_);
    ASSERT_TRUE(helper_->start()) << helper_->logText();
    std::string error;
    core::FSKitAutomount::Environment env;
    env.openSession = [this, &error]() -> std::unique_ptr<core::ArbitrationSession> {
      auto s = core::LabArbitrationSession::open(executor_, state_, &error);
      session_ = s.get();
      return s;
    };
    env.availableEngines = [] { return std::vector<core::FileSystemEngine>{core::FileSystemEngine::fskit}; };
    env.activeEngine = [] { return core::FileSystemEngine::fskit; };
    env.enabled = [] { return true; };
    env.snapshot = [this] { return bus_.snapshot(); };
    env.completed = [this](const core::Volume& v, const core::OperationResult& r) {
      completed_.push_back(v.device + " " + r.summary);
    };
    // The console user at an unlocked screen, through the lab's stand-in.
    ToolResult console = Lab({"console", std::to_string(kConsoleUID)});
    ASSERT_EQ(console.exitStatus, 0) << console.output;
    ASSERT_EQ(Lab({"unlock"}).exitStatus, 0);
    env.consoleUsers = [this] { return std::optional(core::labConsoleUsers(state_)); };
    env.fstab = [] { return std::string(); };
    env.mountPolicyStore = [] { return qm::helperkit::MountPolicyStore(); };
    env.mount = [this](core::Volume v, core::Access a) {
      mounted_.push_back(v);
      return helper_->mount(std::move(v), a);
    };
    env.unmount = [](core::Volume) -> async::Task<core::OperationResult> {
      co_return core::OperationResult("Unmounted", 0, "", core::OperationStatus::success);
    };
    mkdir(state_.c_str(), 0700);
    automount_ = core::FSKitAutomount::create(runtime_, std::move(env));
    ASSERT_TRUE(automount_) << error;
  }

  // Runs the app side until `done` or `limit` of real time; the virtual
  // clock follows real time, `fast` moves it a second per step.
  template <typename F>
  bool Drive(F done, std::chrono::milliseconds limit, bool fast = false) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      executor_.runUntilIdle();
      std::this_thread::sleep_for(10ms);
      clock_.advance(fast ? async::Duration(1s) : async::Duration(10ms));
    }
    return true;
  }

  std::string temp_, state_, image_;
  std::unique_ptr<LabHelper> helper_;
  std::vector<core::Volume> mounted_;  // every volume the queue asked to mount
  async::ManualExecutor executor_;
  async::VirtualClock clock_{executor_};
  async::Runtime runtime_{executor_, clock_};
  core::ReadinessBus bus_{[this] {
    return core::Date(std::chrono::duration<double>(clock_.wallNow().time_since_epoch()));
  }};
  core::LabArbitrationSession* session_ = nullptr;
  std::shared_ptr<core::FSKitAutomount> automount_;
  std::vector<std::string> completed_;
};

TEST_F(AutomountLive, WithoutTheAppTheSystemMountsTheVolumeReadOnly) {
  ToolResult plug = Lab({"plug", image_, "--as", "usb", "--automount"});
  ASSERT_EQ(plug.exitStatus, 0) << plug.output;
  std::string disk = plug.output.substr(0, plug.output.find('\t'));
  std::string point = state_ + "/volumes/" + disk + "s1";
  EXPECT_NE(plug.output.find(disk + "s1\tmounted " + point), std::string::npos) << plug.output;
  bool found = false;
  for (const auto& m : qm::disklab::ReadMountTable())
    if (m.mountPoint == point) found = m.readOnly;
  EXPECT_TRUE(found) << "no read-only system mount at " << point;
  ASSERT_EQ(Lab({"unplug", disk}).exitStatus, 0);
  EXPECT_FALSE(std::filesystem::exists(point));
  // The image was plugged once before, to format it.
  EXPECT_EQ(EventsOf(disk + "s1"),
            (std::vector<std::string>{"appeared", "disappeared", "appeared", "changed", "disappeared"}));
}

TEST_F(AutomountLive, ThePluggedVolumeIsClaimedMountedReadWriteAndReleasedOnUnplug) {
  ASSERT_NO_FATAL_FAILURE(StartCoordinator());
  ASSERT_NE(session_, nullptr);
  auto start = std::chrono::steady_clock::now();
  // The appear event: the moment its line shows in the lab's log.
  auto appearedLines = [&] {
    std::ifstream in(state_ + "/events.jsonl");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"appeared\"") != std::string::npos;
    return n;
  };
  const size_t appearedBefore = appearedLines();
  std::optional<std::chrono::steady_clock::time_point> appeared;
  auto noteAppeared = [&] {
    if (!appeared && appearedLines() > appearedBefore) appeared = std::chrono::steady_clock::now();
  };
  auto plug = std::async(std::launch::async, [this] { return Lab({"plug", image_, "--as", "usb", "--automount"}); });
  ASSERT_TRUE(Drive(
      [&] {
        noteAppeared();
        return plug.wait_for(0s) == std::future_status::ready;
      },
      10s));
  ToolResult plugged = plug.get();
  ASSERT_EQ(plugged.exitStatus, 0) << plugged.output;
  noteAppeared();
  ASSERT_TRUE(appeared);
  std::string disk = plugged.output.substr(0, plugged.output.find('\t'));
  std::string device = disk + "s1";
  // The system's mount was refused with the coordinator's dissent, and the
  // disk is claimed.
  EXPECT_NE(plugged.output.find(device + "\tnot mounted: " + device +
                                ": mount refused (0xF8DA0008 Marrowby Drive mounts this volume through FSKit)"),
            std::string::npos)
      << plugged.output;
  EXPECT_FALSE(std::filesystem::exists(state_ + "/volumes/" + device));
  EXPECT_TRUE(automount_->isClaimed(device));
  EXPECT_TRUE(std::filesystem::exists(state_ + "/claims/" + device));

  // Mounted read-write by the queue, through the helper, by its first
  // attempt (a retry waits a minute).  The time from the appear event is
  // printed: about 3-5 s on a quiet machine, more on a loaded one, so it is
  // measured, not asserted.
  std::string point = helper_->volumes() + "/E2EDISK";
  auto isMounted = [&] {
    for (const auto& m : qm::disklab::ReadMountTable())
      if (m.mountPoint == point) return true;
    return false;
  };
  ASSERT_TRUE(Drive(isMounted, 30s)) << "not mounted";
  auto now = std::chrono::steady_clock::now();
  std::printf("mounted %.2f s after the appear event, %.2f s after the plug started\n",
              std::chrono::duration<double>(now - *appeared).count(), std::chrono::duration<double>(now - start).count());
  ASSERT_TRUE(Drive([&] { return !completed_.empty(); }, 5s));
  EXPECT_EQ(completed_, (std::vector<std::string>{device + " Mounted"}));
  for (const auto& m : qm::disklab::ReadMountTable()) {
    if (m.mountPoint == point) {
      EXPECT_FALSE(m.readOnly);
    }
  }
  {
    std::ofstream(point + "/hello.txt") << "through the module\n";
    std::ifstream in(point + "/hello.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "through the module");
  }

  // Unplugged while still claimed (the claim would go 5 s after the mount
  // path showed): the disappearance releases it at once.
  EXPECT_TRUE(automount_->isClaimed(device));
  auto mountSeen = clock_.now();
  ToolResult unplug = Lab({"unplug", disk});
  ASSERT_EQ(unplug.exitStatus, 0) << unplug.output;
  ASSERT_TRUE(Drive([&] { return !automount_->isClaimed(device); }, 3s));
  EXPECT_LT(clock_.now() - mountSeen, async::Duration(5s));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/claims/" + device));
  EXPECT_TRUE(automount_->queue().pending().empty());
  EXPECT_EQ(EventsOf(device),
            (std::vector<std::string>{"appeared", "disappeared", "appeared", "dissented", "disappeared"}));
  EXPECT_FALSE(isMounted());
  EXPECT_EQ(RunTool({"/usr/sbin/losetup", "-j", image_}).output, "");
  std::string socket = session_->socketPath();
  automount_.reset();  // and with it the session
  session_ = nullptr;
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(std::filesystem::is_empty(state_ + "/claims"));
}

TEST_F(AutomountLive, WithTheModuleMissingTheVolumeIsParkedAndMountedAtTheNextReadinessChange) {
  ASSERT_NO_FATAL_FAILURE(StartCoordinator());
  ASSERT_NE(session_, nullptr);
  std::string noModule = temp_ + "/no-module";
  ASSERT_EQ(mkdir(noModule.c_str(), 0755), 0);
  helper_->setModuleFolder(noModule);
  auto plug = std::async(std::launch::async, [this] { return Lab({"plug", image_, "--as", "usb", "--automount"}); });
  ASSERT_TRUE(Drive([&] { return plug.wait_for(0s) == std::future_status::ready; }, 10s));
  ToolResult plugged = plug.get();
  ASSERT_EQ(plugged.exitStatus, 0) << plugged.output;
  std::string device = plugged.output.substr(0, plugged.output.find('\t')) + "s1";

  // The helper ran the mount tool, which found no module (exit 69), and
  // gave up after its re-runs; the queue parked the volume, still claimed,
  // and told the user once.
  ASSERT_TRUE(Drive([&] { return !completed_.empty(); }, 20s)) << helper_->logText();
  EXPECT_EQ(completed_, (std::vector<std::string>{device + " Could not mount this volume"}));
  ASSERT_EQ(automount_->queue().readinessPending().size(), 1u);
  EXPECT_EQ(automount_->queue().readinessPending().begin()->first.device, device);
  EXPECT_TRUE(automount_->queue().pending().empty());
  EXPECT_TRUE(automount_->isClaimed(device));
  std::string point = helper_->volumes() + "/E2EDISK";
  EXPECT_FALSE(std::filesystem::exists(point));

  // The module comes back and its fact changes, as the app's sensor would
  // publish it: the parked volume is mounted read-write without any user
  // action.
  helper_->setModuleFolder(QNTFS_LAB_MODULE_BIN);
  bus_.publish(core::ReadinessFactID::moduleEnabled, core::ReadinessState::ready());
  automount_->readinessChanged(core::ReadinessFactID::moduleEnabled);
  ASSERT_FALSE(mounted_.empty());
  automount_->retryPending({mounted_.front()}, core::AutomountRetryTrigger::event);
  auto isMounted = [&] {
    for (const auto& m : qm::disklab::ReadMountTable())
      if (m.mountPoint == point) return !m.readOnly;
    return false;
  };
  ASSERT_TRUE(Drive(isMounted, 10s)) << helper_->logText();
  ASSERT_TRUE(Drive([&] { return completed_.size() == 2; }, 5s));
  EXPECT_EQ(completed_.back(), device + " Mounted");
  EXPECT_TRUE(automount_->queue().readinessPending().empty());

  ASSERT_EQ(Lab({"unplug", plugged.output.substr(0, plugged.output.find('\t'))}).exitStatus, 0);
  ASSERT_TRUE(Drive([&] { return !automount_->isClaimed(device); }, 3s));
  EXPECT_FALSE(isMounted());
  EXPECT_EQ(RunTool({"/usr/sbin/losetup", "-j", image_}).output, "");
}

}  // namespace
