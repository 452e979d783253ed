// A real helper daemon in a temporary sandbox for tests: its socket, log,
// tool profile (every tool is the fake tool of platform/process/testing)
// and authorization files live in the sandbox; clients run as processes of
// their own, as the test user.  Needs root (the daemon serves a non-root
// owner, as it does in a real install).

#ifndef QM_QUILLMEREHELPER_TESTING_DAEMON_SANDBOX_H_
#define QM_QUILLMEREHELPER_TESTING_DAEMON_SANDBOX_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/testing/fake_tool_sandbox.h"

extern char** environ;

namespace qm::helper::testing {

inline constexpr uid_t kTestUID = 4242;

// A started process with pipes to its standard input and output.
class Child {
 public:
  Child(const std::vector<std::string>& argv, int stdoutFd = -1) {
    int in[2], out[2];
    ::pipe2(in, O_CLOEXEC);
    ::pipe2(out, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, stdoutFd >= 0 ? stdoutFd : out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, stdoutFd >= 0 ? stdoutFd : out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    closeInput();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void closeInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void send(const std::string& bytes) { (void)!::write(stdin_, bytes.data(), bytes.size()); }
  // The next output line, or none after `seconds`.
  std::optional<std::string> readLine(double seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return std::nullopt;
      struct pollfd p = {stdout_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // All remaining output lines, until the process closes its output.
  std::vector<std::string> readAll(double seconds = 30) {
    std::vector<std::string> out;
    while (std::optional<std::string> l = readLine(seconds)) out.push_back(*l);
    return out;
  }
  // The exit status (or 128 + signal).
  int wait() {
    if (reaped_) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = -1;
};

inline std::string slurpFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class DaemonSandbox {
 public:
  DaemonSandbox() : tools_(QM_FAKE_TOOL) {
    ::chmod(tools_.root().c_str(), 0711);
    profile_ = {
        {"tools",
         {{"fsck_fskit", tools_.tool("fsck_fskit")},
          {"mount_quillmere", tools_.tool("mount_quillmere")},
          {"diskutil", tools_.tool("diskutil")}}},
        {"log", logPath()},
        {"authorizationKey", root() + "/auth/authorization.key"},
        {"authorizationPolicy", root() + "/auth/policy"},
        {"moduleReport", root() + "/report/fskit-module.json"},
        {"testHoldRestart", true},
        {"lifsFolder", root() + "/lifs"},
        {"filesystemsFolder", root() + "/Filesystems"},
    };
    std::filesystem::create_directories(root() + "/Filesystems");
    std::filesystem::create_directories(root() + "/lifs");
    std::ofstream(root() + "/lifs/vfs.generic.lifs.max_inline_io_size") << "65536\n";
    std::ofstream(root() + "/lifs/vfs.generic.lifs.max_write_size") << "8388608\n";
    std::filesystem::create_directories(root() + "/auth");
    ::chmod((root() + "/auth").c_str(), 0700);
    writeProfile();
    std::ofstream(root() + "/auth/policy") << "com.marrowbylabs.quillmere.destructive " << kTestUID << "\n";
  }
  ~DaemonSandbox() { stop(); }

  const std::string& root() const { return tools_.root(); }
  // Sets one entry of the daemon's profile (before start()).
  void setProfile(const std::string& key, nlohmann::json value) {
    profile_[key] = std::move(value);
    writeProfile();
  }
  std::string socketPath() const { return root() + "/helper.sock"; }
  std::string logPath() const { return root() + "/helper.log"; }
  std::string log() const { return slurpFile(logPath()); }
  process::testing::FakeToolSandbox& tools() { return tools_; }

  // Adds these entries to the profile (the "tools" object is merged);
  // for a daemon started after the call.
  void amendProfile(const nlohmann::json& entries) {
    nlohmann::json profile = nlohmann::json::parse(slurpFile(root() + "/profile.json"));
    for (auto& [key, value] : entries.items()) {
      if (key == "tools") {
        profile["tools"].update(value);
      } else {
        profile[key] = value;
      }
    }
    std::ofstream(root() + "/profile.json", std::ios::trunc) << profile.dump();
  }

  // Starts the daemon (the helper program, or a copy of it at `program`)
  // and waits for its socket; false when it did not come.
  bool start(const std::string& program = QM_HELPER_PROGRAM) {
    int log = ::open(logPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{program, "serve", "--allowed-uid", std::to_string(kTestUID), "--socket",
                                 socketPath(), "--profile", root() + "/profile.json"},
        log);
    ::close(log);
    for (int i = 0; i < 200; i++) {
      if (log_has_start()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Ends the daemon with SIGTERM; its exit status (-1 when none ran).
  int stop() {
    if (!daemon_) return -1;
    ::kill(daemon_->pid(), SIGTERM);
    int status = daemon_->wait();
    daemon_.reset();
    return status;
  }
  pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

  // A raw client process as the test user (or `uid`).
  std::unique_ptr<Child> client(const std::vector<std::string>& extra, uid_t uid = kTestUID) {
    std::vector<std::string> argv = {QM_TEST_CLIENT, "--socket", socketPath(), "--uid", std::to_string(uid)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv);
  }
  // Sends one line and returns every line of the answer.
  std::vector<std::string> ask(const std::string& line, uid_t uid = kTestUID) {
    auto c = client({"--send", line}, uid);
    std::vector<std::string> out = c->readAll();
    c->wait();
    return out;
  }
  // The helper program as a client command, run as the test user; the
  // output lines and the exit status.
  std::pair<std::vector<std::string>, int> command(std::vector<std::string> args, bool withSocket = true) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid", std::to_string(kTestUID), "--regid",
                                     std::to_string(kTestUID), "--clear-groups", QM_HELPER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    if (withSocket) argv.insert(argv.end(), {"--socket", socketPath()});
    Child c(argv);
    std::vector<std::string> out = c.readAll();
    return {out, c.wait()};
  }

  // Entries of /proc/<daemon>/fd and /proc/<daemon>/task.
  int countOf(const std::string& what) const {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid()) + "/" + what, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      n++;
    }
    return n;
  }

 private:
  // This start's line (a restarted daemon's log holds earlier ones).
  bool log_has_start() const {
    return log().find(" pid " + std::to_string(pid()) + " uid ") != std::string::npos;
  }

  void writeProfile() const { std::ofstream(root() + "/profile.json") << profile_.dump(); }

  process::testing::FakeToolSandbox tools_;
  nlohmann::json profile_;
  std::unique_ptr<Child> daemon_;
};

}  // namespace qm::helper::testing

#endif  // QM_QUILLMEREHELPER_TESTING_DAEMON_SANDBOX_H_
