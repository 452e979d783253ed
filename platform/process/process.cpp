#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "platform/unicode/utf8.h"

namespace qm::process {

// ---------------------------------------------------------------- lines

void OutputLines::feed(std::string_view chunk) {
  pending_.append(chunk);
  size_t start = 0;
  for (;;) {
    size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    emit(std::string_view(pending_).substr(start, nl - start));
    start = nl + 1;
  }
  pending_.erase(0, start);
  // No line feed left: a piece longer than one line (exactly 4096 bytes
  // still waits for its line feed) goes out as one line, cut to 4096.
  if (pending_.size() > kMaxLineBytes) {
    emit(pending_);
    pending_.clear();
  }
}

void OutputLines::finish() {
  if (!pending_.empty()) emit(pending_);
  pending_.clear();
}

void OutputLines::emit(std::string_view bytes) {
  std::string text = unicode::RepairUTF8(bytes.substr(0, kMaxLineBytes));
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!first_ && !text.empty()) first_ = text;
    lines_++;
  }
  if (onLine_) onLine_(text);
}

std::optional<std::string> OutputLines::firstLine() const {
  std::lock_guard<std::mutex> g(mu_);
  return first_;
}

int64_t OutputLines::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

std::string LineCap::cutLine(int64_t limit) {
  return "[output cut after " + std::to_string(limit) + " lines]";
}

std::optional<std::string> LineCap::admit(std::string line) {
  if (count_ > limit_) return std::nullopt;
  count_++;
  if (count_ == limit_ + 1) return cutLine(limit_);
  return line;
}

// ---------------------------------------------------------------- posix

namespace {

// What the waiter and reader threads share with the run; they keep it
// alive for as long as they run, which may be after the run returned.
struct RunState {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;     // guarded by mu
  int status = 0;          // guarded by mu; valid once exited
  bool readerDone = false;  // guarded by mu
};

uint64_t addSeconds(uint64_t now, double seconds) {
  if (!(seconds > 0)) return now;
  double nanos = seconds * 1e9;
  if (nanos >= static_cast<double>(clock::kForever - now)) return clock::kForever;
  return now + static_cast<uint64_t>(nanos);
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes the input in one write with SIGPIPE held back on this thread, so a
// child that closed its standard input costs an EPIPE, not the process.
void writeInput(int fd, std::string_view data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

void killChild(int pidfd, pid_t pid) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) {
    // Through the pidfd: the signal cannot reach another process that
    // reused the number after the waiter reaped the child.
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    return;
  }
#endif
  (void)pidfd;
  ::kill(pid, SIGKILL);
}

// Starts the child; returns 0 or the spawn error number.
int spawnChild(const ProcessSpec& spec, int stdinFd, int outFd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.path.c_str()));
  for (const std::string& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::string pathVar(kToolPath);
  std::vector<char*> envp{pathVar.data()};
  for (const std::string& e : spec.environment) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0 || e.compare(0, eq, "PATH") == 0) continue;
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  envp.push_back(nullptr);

  int err = posix_spawn(pid, spec.path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return err;
}

}  // namespace

ProcessOutcome PosixProcessRunner::run(const ProcessSpec& spec) {
  ProcessOutcome outcome;
  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  int nullFd = -1;
  auto fail = [&](int err) {
    outcome.launchError = std::strerror(err);
    closeIfOpen(outPipe[0]);
    closeIfOpen(outPipe[1]);
    closeIfOpen(inPipe[0]);
    closeIfOpen(inPipe[1]);
    closeIfOpen(nullFd);
    return outcome;
  };
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(errno);
  int stdinFd;
  if (spec.input) {
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return fail(errno);
    stdinFd = inPipe[0];
  } else {
    nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullFd < 0) return fail(errno);
    stdinFd = nullFd;
  }

  pid_t pid = -1;
  if (int err = spawnChild(spec, stdinFd, outPipe[1], &pid); err != 0) return fail(err);
  outcome.started = true;
  int pidfd = pidfdOpen(pid);

  closeIfOpen(outPipe[1]);
  closeIfOpen(nullFd);
  if (spec.input) {
    closeIfOpen(inPipe[0]);
    writeInput(inPipe[1], std::string_view(*spec.input).substr(0, kMaxInputBytes));
    closeIfOpen(inPipe[1]);
  }

  auto state = std::make_shared<RunState>();
  auto lines = std::make_shared<OutputLines>(spec.onLine);

  // Both threads outlive the run when the child or a grandchild does; they
  // own their share of the state and end on their own (the waiter when the
  // child is reaped, the reader at end of file, closing the read end: only
  // the reader ever closes it, so the number cannot be reused under it).
  std::thread([state, pid] {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    std::lock_guard<std::mutex> g(state->mu);
    state->exited = true;
    state->status = status;
    state->cv.notify_all();
  }).detach();
  std::thread([state, lines, fd = outPipe[0]] {
    char buf[kReadChunkBytes];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        lines->feed(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(fd);
    lines->finish();
    std::lock_guard<std::mutex> g(state->mu);
    state->readerDone = true;
    state->cv.notify_all();
  }).detach();

  uint64_t end = std::min(addSeconds(clock_.UptimeNanos(), spec.deadlineSeconds), spec.until);
  bool killed = false;
  {
    std::unique_lock<std::mutex> lock(state->mu);
    for (;;) {
      uint64_t now = clock_.UptimeNanos();
      uint64_t sliceEnd = std::min(end, now + kWaitSliceNanos);
      if (clock_.WaitUntil(lock, state->cv, sliceEnd, [&] { return state->exited; })) break;
      lock.unlock();
      if (spec.shouldCancel && spec.shouldCancel()) {
        outcome.cancelled = true;
      } else if (clock_.UptimeNanos() >= end) {
        outcome.timedOut = true;
      }
      lock.lock();
      if (outcome.cancelled || outcome.timedOut) {
        if (state->exited) {  // it ended just now by itself: no kill
          outcome.cancelled = outcome.timedOut = false;
          break;
        }
        killed = true;
        break;
      }
    }
  }
  if (killed) {
    killChild(pidfd, pid);
    std::unique_lock<std::mutex> lock(state->mu);
    uint64_t graceEnd = clock_.UptimeNanos() + kKillGraceNanos;
    if (!clock_.WaitUntil(lock, state->cv, graceEnd, [&] { return state->exited; })) {
      lock.unlock();
      closeIfOpen(pidfd);
      outcome.stuck = true;
      outcome.timedOut = !outcome.cancelled;
      outcome.firstLine = lines->firstLine();
      outcome.lines = lines->lines();
      return outcome;
    }
  }
  closeIfOpen(pidfd);

  // Drain what the child left in the pipe.
  {
    std::unique_lock<std::mutex> lock(state->mu);
    uint64_t drainEnd = clock_.UptimeNanos() + kDrainLimitNanos;
    int64_t previous = -1;
    for (;;) {
      uint64_t sliceEnd = std::min(drainEnd, clock_.UptimeNanos() + kDrainSliceNanos);
      if (clock_.WaitUntil(lock, state->cv, sliceEnd, [&] { return state->readerDone; })) break;
      if (clock_.UptimeNanos() >= drainEnd) break;
      int64_t now = lines->lines();
      if (now == previous) break;
      previous = now;
    }
    int status = state->status;
    if (WIFSIGNALED(status)) {
      outcome.signal = WTERMSIG(status);
    } else {
      outcome.exitCode = WEXITSTATUS(status);
    }
  }
  outcome.firstLine = lines->firstLine();
  outcome.lines = lines->lines();
  return outcome;
}

// ---------------------------------------------------------------- scripted

void ScriptedProcessRunner::add(std::string path, std::optional<std::vector<std::string>> arguments,
                                Script script) {
  std::lock_guard<std::mutex> g(mu_);
  entries_.push_back({std::move(path), std::move(arguments), std::move(script)});
}

ProcessOutcome ScriptedProcessRunner::run(const ProcessSpec& spec) {
  Script script;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({spec.path, spec.arguments, spec.input, spec.deadlineSeconds});
    Entry* last = nullptr;
    for (Entry& e : entries_) {
      if (e.path != spec.path || (e.arguments && *e.arguments != spec.arguments)) continue;
      last = &e;
      if (!e.used) break;
    }
    if (last) {
      last->used = true;
      script = last->script;
      found = true;
    }
  }
  if (!found) {
    ProcessOutcome o;
    o.launchError = std::strerror(ENOENT);
    return o;
  }
  OutputLines lines(spec.onLine);
  for (const std::string& l : script.lines) lines.feed(l + "\n");
  lines.finish();
  ProcessOutcome o = script.outcome;
  if (!o.firstLine) o.firstLine = lines.firstLine();
  o.lines = lines.lines();
  return o;
}

std::vector<ScriptedProcessRunner::Call> ScriptedProcessRunner::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

}  // namespace qm::process
