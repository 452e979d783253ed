// The helper's log: one plain-text file that is the daemon's standard
// output and standard error, rotated by size into three numbered archives.
//
// A line is the date in UTC as "2025-03-01 14:05:09 +0000", one blank, the
// message and a line feed, written to the error descriptor with one write
// call and no lock (a line is never split by another thread's line).
//
// The message is escaped so that a line stays one line: it carries outside
// text (device names from requests, volume labels, tool output), and a line
// feed or a terminal control inside it would forge lines in a root log that
// ships with diagnostics.  C0 controls (but tab), DEL, C1 controls and
// U+2028/U+2029 become \n, \r, \e or \xHH / \u2028; a backslash stays as it
// is; invalid UTF-8 is repaired.  Ordinary messages are unchanged.
//
// Rotation (LogRotation::rotate) acts only when the output descriptor is
// the very file at the settings' path (same device and inode) and larger
// than the limit: it checks the log and every archive name without
// following links before anything moves (a link or special file refuses the
// whole rotation with a logged reason), shifts .1 -> .2 -> .3, drops the
// oldest, creates a fresh file exclusively (no follow, close-on-exec, 0644,
// the old file's owner) and puts it under both descriptors.  Rotations are
// serialized by a try-lock of the LogRotation object: a second caller
// returns at once.  The daemon keeps one LogRotation; nothing here is
// process-wide.
//
// On Linux the daemon is started with both descriptors appended to the log
// (the systemd unit under the install prefix's lib/systemd/system does it
// for installs, tests do it themselves).

#ifndef QM_QUILLMEREHELPER_HELPER_LOG_H_
#define QM_QUILLMEREHELPER_HELPER_LOG_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"

namespace qm::helper {

// The helper's log path.
inline constexpr std::string_view kHelperLogPath = "/var/log/quillmere-helper.log";

// "2025-03-01 14:05:09 +0000" for `wallNanos` since 1970.
std::string logDate(int64_t wallNanos);

// The message made safe for one log line (above).
std::string escapeLogMessage(std::string_view message);

// Writes log lines to one descriptor.  Thread-safe, no lock.
class HelperLog {
 public:
  explicit HelperLog(int fd = 2, clock::Clock& clock = clock::SystemClock()) : fd_(fd), clock_(clock) {}
  // date, blank, escaped message, line feed; write failures are ignored.
  void write(std::string_view message) const;
  // The same line without escaping: for the coded refusal lines, whose
  // parts are escaped by the caller.
  void writeRaw(std::string_view line) const;
  // `line` and a line feed exactly as given (the caller escaped its parts).
  void writeLine(std::string_view line) const;
  clock::Clock& clock() const { return clock_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  clock::Clock& clock_;
};

struct LogRotationSettings {
  std::string path{kHelperLogPath};
  int64_t limit = 5242880;  // rotate above this many bytes
  int archives = 3;         // 1 to 32
  int outputDescriptor = 1;
  int errorDescriptor = 2;
};

class LogRotation {
 public:
  explicit LogRotation(LogRotationSettings settings, clock::Clock& clock = clock::SystemClock())
      : settings_(std::move(settings)), clock_(clock) {}
  // True when a rotation happened.
  bool rotate();
  const LogRotationSettings& settings() const { return settings_; }

 private:
  bool rotateLocked();
  void refuse(const std::string& reason) const;

  LogRotationSettings settings_;
  clock::Clock& clock_;
  std::mutex mu_;  // only ever tried
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_HELPER_LOG_H_
