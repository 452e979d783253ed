// The one way the upper layers run another program: a child process with a
// fixed, minimal environment, its merged output read as lines on a reader
// thread, a deadline enforced with SIGKILL, and an outcome that says how the
// run ended.  The helper daemon runs every system tool through it; the app
// will run its own tools through the same runner.
//
// What the child gets (PosixProcessRunner):
//  - the program path and the argument list, never a shell;
//  - the environment PATH=/usr/bin:/bin:/usr/sbin:/sbin, then the run's
//    own NAME=value entries, if any (an entry without '=' or naming PATH is
//    left out); nothing of the caller's environment otherwise;
//  - the working directory "/";
//  - standard input: a pipe holding at most kMaxInputBytes of the given
//    input, then end of file; without input the null device;
//  - standard output and standard error: one pipe;
//  - no other descriptor: every descriptor of the caller is close-on-exec
//    and the spawn closes everything above 2 besides (a descriptor opened
//    without O_CLOEXEC by a library still does not leak);
//  - an empty signal mask and default dispositions for every signal (the
//    daemon ignores SIGPIPE and blocks SIGTERM; its tools must not).
// Children are started with posix_spawn (never fork in a threaded process)
// and reaped by a waiter thread of their own, also when they are given up
// as stuck: no global SIGCHLD handler, no zombie left behind.
//
// How a run ends:
//  1. the child exits: drain the output (below), report the exit status or
//     the signal;
//  2. the end (start + deadline, or `until` when earlier) passes, or the
//     caller's cancel test answers true (asked once per wait slice of at
//     most 0.1 s): SIGKILL to the child's pid, then wait up to 2 s;
//  3. no exit within those 2 s: the run is "stuck"; the outcome is returned
//     at once, without draining or waiting for the reader.
// Draining: up to 10 s in slices of 0.3 s, ending early at end of file or
// when a slice delivered no new line (a grandchild that keeps the pipe open
// costs one slice, not ten seconds, once it is quiet).
//
// Lines: the output is read in reads of 4096 bytes and split at line feeds;
// a line longer than 4096 bytes is cut into pieces of 4096 when no line
// feed is pending (the bytes beyond 4096 of a piece are lost), a last line
// without a line feed is delivered at end of file, a carriage return stays
// part of its line, and each line is UTF-8 repaired (platform/unicode)
// before the handler sees it.  The handler runs on the reader thread; the
// reader outlives the run when the pipe stays open (a grandchild, a stuck
// child) and goes on delivering until end of file, so whatever the handler
// writes to must be shared with it (std::shared_ptr), never a caller's
// stack.
//
// Time: every wait is on the runner's clock (platform/clock).  Tests of the
// runner itself use real children and the system clock; tests of code that
// uses a runner use ScriptedProcessRunner.
//
// Errors: run() never throws for anything the child does; a child that
// cannot be started is an outcome (started false, launchError the system's
// text).  Callers turn outcomes into their own records and codes.
//
// Threading: a runner holds no state between runs; any number of threads
// may call run() at once.

#ifndef QM_PLATFORM_PROCESS_PROCESS_H_
#define QM_PLATFORM_PROCESS_PROCESS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"

namespace qm::process {

inline constexpr size_t kReadChunkBytes = 4096;
inline constexpr size_t kMaxLineBytes = 4096;
inline constexpr size_t kMaxInputBytes = 4096;
inline constexpr uint64_t kWaitSliceNanos = 100 * clock::kNanosPerMilli;
inline constexpr uint64_t kKillGraceNanos = 2 * clock::kNanosPerSecond;
inline constexpr uint64_t kDrainLimitNanos = 10 * clock::kNanosPerSecond;
inline constexpr uint64_t kDrainSliceNanos = 300 * clock::kNanosPerMilli;
inline constexpr std::string_view kToolPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

using LineHandler = std::function<void(const std::string& line)>;

struct ProcessSpec {
  std::string path;                  // absolute path of the program
  std::vector<std::string> arguments;  // after the program name (argv[1..])
  std::optional<std::string> input;  // standard input; absent: the null device
  std::vector<std::string> environment;  // NAME=value entries after PATH
  double deadlineSeconds = 0;        // counted from just after the start
  uint64_t until = clock::kForever;  // latest end on the runner's clock
  LineHandler onLine;                // every output line; may be empty
  // Asked once per wait slice while the child runs; true cancels the run.
  std::function<bool()> shouldCancel;
};

struct ProcessOutcome {
  bool started = false;
  std::optional<int32_t> exitCode;  // ended by exiting
  std::optional<int32_t> signal;    // ended by a signal
  bool timedOut = false;   // killed at its end
  bool stuck = false;      // not ended within 2 s of the kill
  bool cancelled = false;  // killed because shouldCancel said so
  std::optional<std::string> firstLine;  // first non-empty line
  std::optional<std::string> launchError;  // why it could not be started
  int64_t lines = 0;  // lines delivered before the outcome was made

  friend bool operator==(const ProcessOutcome&, const ProcessOutcome&) = default;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessOutcome run(const ProcessSpec& spec) = 0;
};

// The Linux-backed runner described above.
class PosixProcessRunner final : public ProcessRunner {
 public:
  explicit PosixProcessRunner(clock::Clock& clock = clock::SystemClock()) : clock_(clock) {}
  ProcessOutcome run(const ProcessSpec& spec) override;

 private:
  clock::Clock& clock_;
};

// Splits a byte stream into lines as described above and keeps the first
// non-empty line and the count.  feed() and finish() are for one thread (the
// reader); firstLine() and lines() may be read from any thread.
class OutputLines {
 public:
  explicit OutputLines(LineHandler onLine) : onLine_(std::move(onLine)) {}
  void feed(std::string_view chunk);
  void finish();
  std::optional<std::string> firstLine() const;
  int64_t lines() const;

 private:
  void emit(std::string_view bytes);

  LineHandler onLine_;
  std::string pending_;  // reader thread only
  mutable std::mutex mu_;
  std::optional<std::string> first_;  // guarded by mu_
  int64_t lines_ = 0;                 // guarded by mu_
};

// Keeps at most `limit` lines and then one cut line
// "[output cut after <limit> lines]"; everything after it is dropped.
// Not thread-safe: its owner serializes (the helper's output writer holds
// its lock around it).
class LineCap {
 public:
  explicit LineCap(int64_t limit) : limit_(limit) {}
  // The text to pass on for the next line, or none to drop it.
  std::optional<std::string> admit(std::string line);
  int64_t count() const { return count_; }
  static std::string cutLine(int64_t limit);

 private:
  int64_t limit_;
  int64_t count_ = 0;
};

// A runner for unit tests of code that runs programs: answers each run from
// a script (lines handed to the handler, then the outcome) and records what
// was asked.  A run that matches no script answers a launch error.
class ScriptedProcessRunner final : public ProcessRunner {
 public:
  struct Script {
    std::vector<std::string> lines;
    ProcessOutcome outcome;
  };
  struct Call {
    std::string path;
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    double deadlineSeconds = 0;
  };

  // Answers runs of `path` (and, when given, exactly these arguments), in
  // the order added; the last matching script repeats.
  void add(std::string path, std::optional<std::vector<std::string>> arguments, Script script);
  ProcessOutcome run(const ProcessSpec& spec) override;
  std::vector<Call> calls() const;

 private:
  struct Entry {
    std::string path;
    std::optional<std::vector<std::string>> arguments;
    Script script;
    bool used = false;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  std::vector<Call> calls_;     // guarded by mu_
};

}  // namespace qm::process

#endif  // QM_PLATFORM_PROCESS_PROCESS_H_
