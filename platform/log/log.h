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
// Width, precision and length modifiers work as in printf ("%{public}.*s",
// "%{public}llu", "%08x").  Arguments must match the conversions, as with
// printf; the formatter never reads past what the format names.
//
// Records go to the installed sinks: by default one stderr sink that prints
// levels default and above (QM_LOG_LEVEL=debug|info|default|error|fault
// changes its threshold).  Tests install a CaptureSink and read what was
// logged.  Logging is thread-safe.

#ifndef QM_PLATFORM_LOG_LOG_H_
#define QM_PLATFORM_LOG_LOG_H_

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
};

// Prints "<level> <subsystem>[<category>] <message>\n" to stderr for records at
// or above its threshold.
class StderrSink final : public Sink {
 public:
  explicit StderrSink(Level threshold);
  void Write(const Record& record) override;

 private:
  Level threshold_;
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
// RemoveDefaultSink is called.
void AddSink(std::shared_ptr<Sink> sink);
void RemoveSink(const std::shared_ptr<Sink>& sink);
void SetDefaultSinkThreshold(Level threshold);

// Renders a format with the markers above into a string.
std::string Format(const char* fmt, ...);
std::string FormatV(const char* fmt, va_list ap);

class Logger {
 public:
  Logger(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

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
