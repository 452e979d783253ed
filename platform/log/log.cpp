// Loggers, sinks and the process-wide sink list.

#include "platform/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qm::log {
namespace {

// The sink list is replaced, never edited in place: a logger takes the
// current list under the lock and writes to it after releasing the lock, so
// a slow sink never blocks AddSink, and a removed sink lives until the writes
// that already hold it return.
using SinkList = std::vector<std::shared_ptr<Sink>>;

// An unset or unrecognised QM_LOG_LEVEL leaves kDefault in place, because ParseLevel stores a
// level only on a match. The match is exact: "debug" counts, "DEBUG" does not.
Level ThresholdFromEnvironment() {
  Level level = Level::kDefault;
  const char* env = std::getenv("QM_LOG_LEVEL");
  if (env != nullptr) ParseLevel(env, &level);
  return level;
}

class Registry {
 public:
  // Runs without the lock, since no other thread can reach the object yet. The Rebuild makes list_
  // non-null from the start, which loggers rely on when they dereference a snapshot unchecked.
  Registry()
      : default_sink_(std::make_shared<StderrSink>(ThresholdFromEnvironment())) {
    Rebuild();
  }

  std::shared_ptr<const SinkList> Snapshot() {
    std::lock_guard<std::mutex> g(mu_);
    return list_;
  }

  void Add(std::shared_ptr<Sink> sink) {
    // Dropping null here is what lets loggers call through every list entry without a check.
    if (!sink) return;
    std::lock_guard<std::mutex> g(mu_);
    // Duplicates are kept: a sink added twice gets each record twice and needs two Remove calls.
    extra_.push_back(std::move(sink));
    Rebuild();
  }

  void Remove(const std::shared_ptr<Sink>& sink) {
    std::lock_guard<std::mutex> g(mu_);
    // Matches by pointer and erases the first match only; an unknown sink leaves the contents as
    // they were.
    auto it = std::find(extra_.begin(), extra_.end(), sink);
    if (it != extra_.end()) extra_.erase(it);
    Rebuild();
  }

  // The default sink object outlives its removal from the list, so a threshold set meanwhile still
  // applies once it is put back.
  void SetDefaultInstalled(bool on) {
    std::lock_guard<std::mutex> g(mu_);
    default_installed_ = on;
    Rebuild();
  }

  StderrSink& default_sink() { return *default_sink_; }

 private:
  // Callers other than the constructor must hold mu_. A fresh vector is built each time because
  // earlier snapshots may still be being read. The default sink comes first, then the others in
  // the order they were added.
  void Rebuild() {
    auto list = std::make_shared<SinkList>();
    if (default_installed_) list->push_back(default_sink_);
    list->insert(list->end(), extra_.begin(), extra_.end());
    list_ = std::move(list);
  }

  std::mutex mu_;
  const std::shared_ptr<StderrSink> default_sink_;
  bool default_installed_ = true;           // guarded by mu_
  SinkList extra_;                          // guarded by mu_
  std::shared_ptr<const SinkList> list_;    // guarded by mu_
};

// Never destroyed: threads may still log while the process exits.
Registry& Sinks() {
  // Built on first use, so a logger called during another file's static initialisation still finds
  // it; the language makes this initialisation thread-safe.
  static Registry* registry = new Registry();
  return *registry;
}

void WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      // Interrupted before any byte went out, so the same range is tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing stderr
    }
    // A write may take only part of the data: if 20 of 50 bytes went out, the loop goes on with
    // the remaining 30.
    data += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kDefault:
      return "default";
    case Level::kError:
      return "error";
    case Level::kFault:
      return "fault";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "default";
}

bool ParseLevel(const char* text, Level* level) {
  if (text == nullptr) return false;
  // Spellings come from LevelName, so a new level must be added both there and to this array to be
  // parsed.
  static const Level kAll[] = {Level::kDebug, Level::kInfo, Level::kDefault, Level::kError,
                               Level::kFault};
  for (Level l : kAll) {
    if (std::strcmp(text, LevelName(l)) == 0) {
      *level = l;
      return true;
    }
  }
  return false;
}

bool Sink::Accepts(Level) const { return true; }

StderrSink::StderrSink(Level threshold) : threshold_(threshold) {}

bool StderrSink::Accepts(Level level) const {
  // Depends on the numeric order of Level: with threshold kDefault (2), kError (3) passes and
  // kInfo (1) does not. Relaxed order is enough because the threshold guards no other data.
  return static_cast<int>(level) >= static_cast<int>(threshold_.load(std::memory_order_relaxed));
}

void StderrSink::SetThreshold(Level threshold) {
  threshold_.store(threshold, std::memory_order_relaxed);
}

void StderrSink::Write(const Record& record) {
  if (!Accepts(record.level)) return;
  std::string line;
  // The 16 covers the fixed parts: at most 7 for the level name, 4 for spaces and brackets, 1 for
  // the newline, 12 in all.
  line.reserve(record.subsystem.size() + record.category.size() + record.message.size() + 16);
  line += LevelName(record.level);
  line += ' ';
  line += record.subsystem;
  line += '[';
  line += record.category;
  line += "] ";
  line += record.message;
  if (line.empty() || line.back() != '\n') line += '\n';
  WriteAll(STDERR_FILENO, line.data(), line.size());
}

void CaptureSink::Write(const Record& record) {
  std::lock_guard<std::mutex> g(mu_);
  records_.push_back(record);
}

// Returns a copy, so the caller can walk it while other threads keep logging.
std::vector<Record> CaptureSink::Records() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}

std::vector<std::string> CaptureSink::Messages(const std::string& subsystem,
                                               const std::string& category) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const Record& r : records_) {
    if (!subsystem.empty() && r.subsystem != subsystem) continue;
    if (!category.empty() && r.category != category) continue;
    out.push_back(r.message);
  }
  return out;
}

bool CaptureSink::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const Record& r : records_) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

void CaptureSink::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  records_.clear();
}

void AddSink(std::shared_ptr<Sink> sink) { Sinks().Add(std::move(sink)); }

void RemoveSink(const std::shared_ptr<Sink>& sink) { Sinks().Remove(sink); }

void SetDefaultSinkThreshold(Level threshold) { Sinks().default_sink().SetThreshold(threshold); }

void RemoveDefaultSink() { Sinks().SetDefaultInstalled(false); }

void RestoreDefaultSink() { Sinks().SetDefaultInstalled(true); }

ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) { AddSink(sink_); }

// A logger that took its snapshot earlier may still write to the sink after this; its own
// reference keeps the sink alive.
ScopedCapture::~ScopedCapture() { RemoveSink(sink_); }

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

namespace {

bool AnyAccepts(const SinkList& sinks, Level level) {
  // An empty list yields false, so with no sinks installed a logger stops before rendering.
  for (const auto& s : sinks) {
    if (s->Accepts(level)) return true;
  }
  return false;
}

void WriteTo(const SinkList& sinks, Record& record) {
  for (const auto& s : sinks) {
    // Asked again per sink, since AnyAccepts proves only that one of them wants the level: a debug
    // record can go to a CaptureSink while stderr at kDefault is skipped.
    if (s->Accepts(record.level)) s->Write(record);
  }
}

}  // namespace

bool Logger::IsEnabled(Level level) const { return AnyAccepts(*Sinks().Snapshot(), level); }

void Logger::Emit(Level level, const std::string& message) const {
  // The same snapshot serves the check and the write, so both see the same sinks even if the list
  // changes in between.
  auto sinks = Sinks().Snapshot();
  if (!AnyAccepts(*sinks, level)) return;
  Record record{subsystem_, category_, level, message};
  WriteTo(*sinks, record);
}

void Logger::LogV(Level level, const char* fmt, va_list ap) const {
  auto sinks = Sinks().Snapshot();
  if (!AnyAccepts(*sinks, level)) return;  // nobody wants it: skip formatting
  // FormatV reads through its own va_copy, so va_end on `ap` stays with the caller.
  Record record{subsystem_, category_, level, FormatV(fmt, ap)};
  WriteTo(*sinks, record);
}

void Logger::Log(Level level, const char* fmt, ...) const {
  va_list ap;
  va_start(ap, fmt);
  LogV(level, fmt, ap);
  va_end(ap);
}

// Variadic arguments cannot be passed on to Log's "...", so each generated method opens its own
// va_list and hands it to LogV.
#define QM_LOG_LEVEL_METHOD(name, level)        \
  void Logger::name(const char* fmt, ...) const { \
    va_list ap;                                 \
    va_start(ap, fmt);                          \
    LogV(level, fmt, ap);                       \
    va_end(ap);                                 \
  }

QM_LOG_LEVEL_METHOD(Debug, Level::kDebug)
QM_LOG_LEVEL_METHOD(Info, Level::kInfo)
QM_LOG_LEVEL_METHOD(Notice, Level::kDefault)
QM_LOG_LEVEL_METHOD(Error, Level::kError)
QM_LOG_LEVEL_METHOD(Fault, Level::kFault)

#undef QM_LOG_LEVEL_METHOD

}  // namespace qm::log
