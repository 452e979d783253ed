// The unified log: a logger per (subsystem, category) with levels and
// printf-style formats in the platform's style.
//
// Formats take the platform's privacy and value markers between "%" and the
// conversion:
//   %{public}s      the value as written
//   %{private}s     "<private>"
//   %s              strings, pointers and objects are private by default
//                   ("<private>"); scalars (%d, %u, %x, %f, %c, ...) public
//   %{bool}d        "true" / "false"   (%{bool,public}d the same)
//   %{BOOL}d        "YES" / "NO"
//   %{errno}d       "[5: Input/output error]" (platform errno texts)
//   %{sensitive}s   "<private>", like private
// Markers combine with commas ("%{bool,public}d"); markers the formatter does
// not know are ignored.  Width, precision and length modifiers work as in
// printf ("%{public}.*s", "%{public}llu", "%08x"); the conversions are
// d i u o x X c s p f F e E g G a A n % with the length modifiers hh h l ll z
// j t L.  %n reads its pointer and writes nothing.  A directive with any other
// conversion is copied to the output as written and reads no argument, and so
// does a directive cut off by the end of the format.  Arguments must match
// the conversions, as with printf; the formatter never reads past what the
// format names.  Widths and numeric precisions above 4096 count as 4096 (a
// precision on %s only limits how much is read, and is not capped).
//
// Records go to the installed sinks: by default one stderr sink that prints
// levels default and above (QM_LOG_LEVEL=debug|info|default|error|fault
// changes its threshold).  Tests install a CaptureSink and read what was
// logged.  Logging is thread-safe.

#ifndef QM_PLATFORM_LOG_LOG_H_
#define QM_PLATFORM_LOG_LOG_H_

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm::log {

enum class Level { kDebug = 0, kInfo = 1, kDefault = 2, kError = 3, kFault = 4 };

const char* LevelName(Level level);  // "debug", "info", "default", "error", "fault"

struct Record {
  std::string subsystem;
  std::string category;
  Level level;
  std::string message;  // rendered, without a trailing newline added
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Record& record) = 0;
  // Whether the sink wants records of `level`; a logger skips formatting when
  // no sink does.  Write may still be called with any level.
  virtual bool Accepts(Level level) const;
};

// Prints "<level> <subsystem>[<category>] <message>\n" to stderr for records at
// or above its threshold (a message that already ends in a newline gets no
// second one).  One write per record, so lines of concurrent loggers do not
// interleave.
class StderrSink final : public Sink {
 public:
  explicit StderrSink(Level threshold);
  void Write(const Record& record) override;
  bool Accepts(Level level) const override;
  void SetThreshold(Level threshold);

 private:
  std::atomic<Level> threshold_;
};

// Keeps every record (all levels) for tests.
class CaptureSink final : public Sink {
 public:
  void Write(const Record& record) override;
  std::vector<Record> Records() const;
  // Messages of the records that match subsystem/category ("" matches any).
  std::vector<std::string> Messages(const std::string& subsystem = "",
                                    const std::string& category = "") const;
  bool Contains(const std::string& text) const;  // any message contains text
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

// Sinks are process-wide.  AddSink/RemoveSink are for tests (a CaptureSink
// for the duration of a test); the default StderrSink stays unless
// RemoveDefaultSink is called (RestoreDefaultSink puts it back).  A sink may
// be removed while another thread logs to it: it is kept alive until that
// write returns.  Sinks must not log from Write.
void AddSink(std::shared_ptr<Sink> sink);
void RemoveSink(const std::shared_ptr<Sink>& sink);
void SetDefaultSinkThreshold(Level threshold);
void RemoveDefaultSink();
void RestoreDefaultSink();

// Parses "debug", "info", "default", "error" or "fault" (as QM_LOG_LEVEL
// takes them); false for anything else.
bool ParseLevel(const char* text, Level* level);

// Adds a CaptureSink for its lifetime: the usual shape of a test that reads
// what was logged.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

// Renders a format with the markers above into a string.
std::string Format(const char* fmt, ...);
std::string FormatV(const char* fmt, va_list ap);

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Whether a record of `level` would reach any sink (the platform's
  // "is this log type enabled").
  bool IsEnabled(Level level) const;

  void Log(Level level, const char* fmt, ...) const;
  void LogV(Level level, const char* fmt, va_list ap) const;

  void Debug(const char* fmt, ...) const;
  void Info(const char* fmt, ...) const;
  void Notice(const char* fmt, ...) const;  // the platform's "default" level
  void Error(const char* fmt, ...) const;
  void Fault(const char* fmt, ...) const;

  // Sends an already rendered message.
  void Emit(Level level, const std::string& message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace qm::log

#endif  // QM_PLATFORM_LOG_LOG_H_
