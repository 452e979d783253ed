// The service manager's part in an update, for tests: the daemon is started
// from a fixed program path and started again from the same path each time
// it exits, as the systemd unit's Restart= does.  An install ends the
// daemon after the exchange of the app bundles, so the next start runs the
// new bundle's program; a rollback ends it again for the previous one.
//
// The supervisor's thread spawns and reaps the daemon; its output and
// errors are appended to the log file.  A daemon that keeps ending is not
// started more than `maxStarts` times.

#ifndef QM_QUILLMEREHELPER_TESTING_DAEMON_SUPERVISOR_H_
#define QM_QUILLMEREHELPER_TESTING_DAEMON_SUPERVISOR_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace qm::helper::testing {

class DaemonSupervisor {
 public:
  DaemonSupervisor(std::vector<std::string> argv, std::string logPath, int maxStarts = 8)
      : argv_(std::move(argv)), logPath_(std::move(logPath)), maxStarts_(maxStarts) {
    thread_ = std::thread([this] { run(); });
  }
  ~DaemonSupervisor() { stop(); }
  DaemonSupervisor(const DaemonSupervisor&) = delete;
  DaemonSupervisor& operator=(const DaemonSupervisor&) = delete;

  // The running daemon's pid, -1 between two starts and after the end.
  pid_t pid() const {
    std::lock_guard<std::mutex> g(mu_);
    return pid_;
  }
  // How many times the daemon was started, and the exit status of each
  // run that ended (128 + signal for a signal), in order.
  int starts() const {
    std::lock_guard<std::mutex> g(mu_);
    return starts_;
  }
  std::vector<int> exits() const {
    std::lock_guard<std::mutex> g(mu_);
    return exits_;
  }
  // Waits until `starts` starts were made and a daemon runs; false after
  // `seconds`.
  bool waitForStart(int starts, double seconds) {
    std::unique_lock<std::mutex> g(mu_);
    return changed_.wait_for(g, std::chrono::duration<double>(seconds),
                             [&] { return starts_ >= starts && pid_ > 0; });
  }

  // Ends the running daemon with SIGTERM and starts no other; waits for it.
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stopping_ = true;
      // The daemon is not reaped while the lock is held (run() waits with
      // WNOWAIT first), so this pid cannot have been reused.
      if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      pid_t pid = -1;
      {
        std::unique_lock<std::mutex> g(mu_);
        if (stopping_ || starts_ >= maxStarts_) break;
        // A short pause between two starts, as a service manager keeps.
        if (starts_ > 0 && changed_.wait_for(g, std::chrono::milliseconds(100), [&] { return stopping_; })) break;
        pid = spawn();
        if (pid <= 0) break;
        pid_ = pid;
        starts_++;
      }
      changed_.notify_all();
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> g(mu_);
      int status = 0;
      ::waitpid(pid, &status, 0);
      exits_.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      pid_ = -1;
    }
    changed_.notify_all();
  }

  pid_t spawn() const {
    int log = ::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, none, 0);
    posix_spawn_file_actions_adddup2(&fa, log, 1);
    posix_spawn_file_actions_adddup2(&fa, log, 2);
    std::vector<char*> args;
    for (const std::string& a : argv_) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(log);
    ::close(none);
    return pid;
  }

  const std::vector<std::string> argv_;
  const std::string logPath_;
  const int maxStarts_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  pid_t pid_ = -1;          // guarded by mu_
  int starts_ = 0;          // guarded by mu_
  std::vector<int> exits_;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  std::thread thread_;
};

}  // namespace qm::helper::testing

#endif  // QM_QUILLMEREHELPER_TESTING_DAEMON_SUPERVISOR_H_
