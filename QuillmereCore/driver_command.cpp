/*
 * Runs a child tool in its own process group and polls it from the parent. Both runners start the
 * tool through spawnTool, ask leaderExited between pauses and finish in killGroupAndReap, so the
 * group is signalled while its leader is still unreaped. The blocking runner also empties two
 * pipes on each pass and can stop early for cancellation or the output cap, while the file runner
 * only watches the clock. The coroutine at the end hands the blocking runner to OnThread and
 * passes the task's cancel flag along.
 */
#include "QuillmereCore/driver_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <condition_variable>
#include <mutex>

#include "QuillmereCore/helper_runner.h"
#include "platform/clock/clock.h"

// POSIX leaves this declaration to the program; the tool inherits this process's environment
// through it.
extern char** environ;

namespace qm::core {

namespace {

constexpr size_t kReadBytes = 8192;
constexpr auto kPassWait = std::chrono::milliseconds(10);
// Always waited in full by the pipe runner, unlike kStopGraceSeconds, which is an upper limit.
constexpr auto kTermGrace = std::chrono::milliseconds(50);
constexpr uint64_t kStopGraceSeconds = 2;

// Owns both descriptors, with -1 for none, so it must not be copied: two owners would close the
// same number.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void closeWrite() {
    if (write >= 0) ::close(write);
    // Resetting to -1 keeps the destructor from closing a number that may since belong to another
    // file.
    write = -1;
  }
};

// Reads what `fd` has now into `into`, keeping the shared count under the
// cap; true when a chunk was dropped for the cap.
bool drain(int fd, std::string& into, size_t& total) {
  char buf[kReadBytes];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file and an empty non-blocking pipe both end the pass here; the caller goes by the
    // leader's exit, not by end of file.
    if (n <= 0) return false;
    // A chunk is kept whole or dropped whole: with 4190000 bytes held, 8192 more would make
    // 4198192, over 4194304, so none of it is added and the total stays.
    if (total + static_cast<size_t>(n) > kDriverCommandOutputCap) return true;
    into.append(buf, static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
}

uint64_t nowNanos() { return clock::SystemClock().UptimeNanos(); }

void pause(std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  // Nothing notifies this local condition variable and the predicate stays false, so only the
  // deadline is left to end the wait.
  clock::SystemClock().WaitUntil(lock, cv, nowNanos() + static_cast<uint64_t>(d.count()) * clock::kNanosPerMilli,
                                 [] { return false; });
}

}  // namespace

namespace {

// Starts the tool in a process group of its own with standard input on the
// null device and the given descriptors as standard output and error.
pid_t spawnTool(const std::string& path, const std::vector<std::string>& arguments, int outFd, int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 do not inherit close-on-exec, so the tool keeps 1 and 2 while the
  // original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's pid, which is what lets kill(-pid) reach the
  // tool and its children.
  posix_spawnattr_setpgroup(&attr, 0);
  // The mask, default signals and group set above are ignored unless their flags are named here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno. Throwing after the destroy
  // calls frees both objects on this path too.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + path);
  return pid;
}

// Whether the leader has ended, without reaping it (WNOWAIT): while it is
// unreaped its group id cannot be taken by another group.
bool leaderExited(pid_t pid) {
  // With WNOHANG a still running child leaves si_pid at zero, hence the zeroed struct.
  siginfo_t info{};
  int r;
  do r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  while (r < 0 && errno == EINTR);
  // An error other than EINTR counts as ended, so the polling loops cannot spin on it for ever.
  return r != 0 || info.si_pid == pid;
}

// SIGKILL to the group, then the leader's status.
int killGroupAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  // A leader that had already ended keeps its own status; the SIGKILL then only affects what is
  // left of its group.
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  return status;
}

std::optional<int32_t> exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a tool ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

}  // namespace

ToolExit runToolIntoFile(const std::string& path, const std::vector<std::string>& arguments, double timeoutSeconds,
                         int outputFd) {
  pid_t pid = spawnTool(path, arguments, outputFd, outputFd);
  // A negative limit is raised to zero before the unsigned conversion; 1.5 seconds becomes
  // 1500000000 ns.
  uint64_t deadline = nowNanos() + static_cast<uint64_t>(std::max(timeoutSeconds, 0.0) * 1e9);
  while (!leaderExited(pid)) {
    if (nowNanos() >= deadline) {
      ::kill(-pid, SIGTERM);
      uint64_t grace = nowNanos() + kStopGraceSeconds * clock::kNanosPerSecond;
      while (!leaderExited(pid) && nowNanos() < grace) pause(kPassWait);
      // Needed even when the leader obeyed SIGTERM, to end stragglers in the group and reap it.
      killGroupAndReap(pid);
      return ToolExit{std::nullopt, true};
    }
    pause(kPassWait);
  }
  return ToolExit{exitCodeOf(killGroupAndReap(pid)), false};
}

DriverCommandResult runDriverCommandBlocking(const std::string& path, const std::vector<std::string>& arguments,
                                             double timeoutSeconds, const std::function<bool()>& cancelled) {
  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  out.read = fds[0], out.write = fds[1];
  // If this fails, the destructor of the first Pipe closes the pair already opened.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  err.read = fds[0], err.write = fds[1];
  pid_t pid = spawnTool(path, arguments, out.write, err.write);
  out.closeWrite();
  err.closeWrite();

  DriverCommandResult result;
  // Hides the system call of the same name, so signals below are sent with ::kill.
  auto kill = [&] { return killGroupAndReap(pid); };
  // Must come before the first pass, or drain would block on a silent tool. Only the read ends
  // change; the tool still writes to blocking pipes.
  if (::fcntl(out.read, F_SETFL, O_NONBLOCK) != 0 || ::fcntl(err.read, F_SETFL, O_NONBLOCK) != 0) {
    kill();
    return DriverCommandResult{};
  }

  uint64_t deadline = nowNanos() + static_cast<uint64_t>(std::max(timeoutSeconds, 0.0) * 1e9);
  size_t total = 0;
  // Both streams are drained even when the first hits the cap, since they share one total.
  auto pass = [&] {
    bool capped = false;
    if (drain(out.read, result.output, total)) capped = true;
    if (drain(err.read, result.error, total)) capped = true;
    if (capped) result.truncated = true;
    return capped;
  };
  for (;;) {
    bool capped = pass();
    bool isCancelled = cancelled && cancelled();
    bool expired = nowNanos() >= deadline;
    if (!leaderExited(pid)) {
      if (isCancelled || capped || expired) {
        // More than one flag may be set when several reasons hold in the same pass; exitCode stays
        // empty.
        result.timedOut = expired;
        result.cancelled = isCancelled;
        ::kill(-pid, SIGTERM);
        // A cancelled caller does not wait out the grace period: SIGKILL follows at once.
        if (!isCancelled) pause(kTermGrace);
        kill();
        return result;
      }
      pause(kPassWait);
      continue;
    }
    result.timedOut = expired;
    result.cancelled = isCancelled;
    // Picks up what the tool wrote between the pass above and its exit.
    pass();
    // The group may hold children the tool left behind.
    result.exitCode = exitCodeOf(kill());
    return result;
  }
}

async::Task<DriverCommandResult> runDriverCommand(std::string path, std::vector<std::string> arguments,
                                                  double timeoutSeconds) {
  async::TaskContext& ctx = co_await async::currentTask();
  std::shared_ptr<async::detail::CancelState> cancel = ctx.cancel;
  // Everything is captured by value, the shared cancel state included, so the body does not refer
  // to this coroutine's frame.
  std::function<DriverCommandResult()> body = [path, arguments, timeoutSeconds, cancel] {
    return runDriverCommandBlocking(path, arguments, timeoutSeconds,
                                    [cancel] { return cancel && cancel->cancelled.load(); });
  };
  OnThread<DriverCommandResult> work(std::move(body));
  DriverCommandResult result = co_await work;
  co_return result;
}

}  // namespace qm::core
