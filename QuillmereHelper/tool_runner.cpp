/*
 * Turns each request to run a tool into one ProcessSpec, and its ProcessOutcome into a ToolCheck.
 * The public run methods all end in runWith, which puts the bundled checker to its trust check
 * before it builds the spec. They differ in the line handler, the absolute end, the cancel test
 * and whether a refusal text is passed on as a line. LineCollector and OutputWriter are the two
 * line sinks, and each guards its state with its own mutex.
 */
#include "QuillmereHelper/tool_runner.h"

#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_protocol.h"

namespace qm::helper {

using helperkit::ToolCheck;

void LineCollector::append(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  // Lines past the limit are dropped without a sign to the caller, and the tool runs on: 5000
  // lines leave the first 4096.
  if (items_.size() < kMaxItems) items_.push_back(line);
}

std::vector<std::string> LineCollector::items() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_;
}

OutputWriter::OutputWriter(helperkit::LineSocket& connection, double deadline,
                           std::optional<uint64_t> hardEnd)
    : connection_(connection),
      deadline_(deadline),
      hardEnd_(hardEnd),
      cap_(helperkit::HelperProtocol::maxOutputLines) {}

void OutputWriter::write(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  // Tested before the cap, so a line arriving after finish() or a failed write is not counted in
  // lines() either.
  if (finished_ || writeFailed_) return;
  std::optional<std::string> text = cap_.admit(line);
  if (!text) return;
  helperkit::HelperEvent event{.kind = helperkit::HelperEvent::Kind::output, .line = std::move(*text)};
  // The time allowance starts afresh for each line, while hardEnd_ is one fixed moment for them
  // all; the earlier of the two bounds the write.
  uint64_t end = helperkit::LineSocketEnv::system().deadlineAfter(deadline_);
  if (hardEnd_ && *hardEnd_ < end) end = *hardEnd_;
  try {
    connection_.writeLine(event.encode(), end);
  } catch (const helperkit::LineSocketError&) {
    // The error stops here and becomes a lasting flag, which the cancel test of runStreaming reads
    // to end the tool.
    writeFailed_ = true;
  }
}

void OutputWriter::finish() {
  // write() holds this lock through its socket write, so finish() waits for a write in progress.
  // Once it returns, the writer no longer touches the connection.
  std::lock_guard<std::mutex> g(mu_);
  finished_ = true;
}

bool OutputWriter::writeFailed() const {
  std::lock_guard<std::mutex> g(mu_);
  return writeFailed_;
}

int64_t OutputWriter::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return cap_.count();
}

ToolCheck ToolRunner::runWith(const std::string& path, const std::vector<std::string>& arguments,
                              const std::optional<std::string>& input, double deadline,
                              process::LineHandler onLine, bool passRefusal, uint64_t until,
                              std::function<bool()> shouldCancel) const {
  if (trust_.bundledChecker && *trust_.bundledChecker == path && trust_.refusal) {
    if (std::optional<CheckerRefusal> refusal = trust_.refusal(path)) {
      // The handler gets the refusal as if it were the tool's one line of output.
      if (passRefusal && onLine) onLine(refusal->second);
      return ToolCheck{.path = path, .error = refusal->second,
                       .code = std::string(helperkit::rawValue(refusal->first))};
    }
  }
  process::ProcessSpec spec{.path = path,
                            .arguments = arguments,
                            .input = input,
                            .deadlineSeconds = deadline,
                            .until = until,
                            .onLine = std::move(onLine),
                            .shouldCancel = std::move(shouldCancel)};
  process::ProcessOutcome o = runner_.run(spec);
  ToolCheck t{.path = path,
              .started = o.started,
              .exitCode = o.exitCode,
              .signal = o.signal,
              .timedOut = o.timedOut,
              .stuck = o.stuck,
              .cancelled = o.cancelled,
              .firstLine = o.firstLine};
  // Set only when the launch failed; a tool that ran and failed shows in exitCode, signal and the
  // flags.
  if (!o.started) t.error = o.launchError;
  return t;
}

ToolCheck ToolRunner::run(const std::string& path, const std::vector<std::string>& arguments,
                          const std::optional<std::string>& input, double deadline,
                          process::LineHandler onLine, uint64_t until) const {
  return runWith(path, arguments, input, deadline, std::move(onLine), true, until, nullptr);
}

ToolCheck ToolRunner::runQuietly(const std::string& path, const std::vector<std::string>& arguments,
                                 const std::optional<std::string>& input, double deadline) const {
  return runWith(path, arguments, input, deadline, nullptr, false, clock::kForever, nullptr);
}

ToolCheck ToolRunner::runCollectingLines(const std::string& path,
                                         const std::vector<std::string>& arguments,
                                         const std::optional<std::string>& input, double deadline,
                                         std::shared_ptr<LineCollector> into) const {
  return runWith(path, arguments, input, deadline,
                 [into](const std::string& l) { into->append(l); }, true, clock::kForever, nullptr);
}

ToolCheck ToolRunner::runStreaming(const std::string& path, const std::vector<std::string>& arguments,
                                   double deadline, std::shared_ptr<OutputWriter> writer,
                                   const helperkit::LineSocket& connection) const {
  // Captured as a plain pointer, unlike the shared writer, so the connection must outlive every
  // call of the cancel test.
  const helperkit::LineSocket* conn = &connection;
  return runWith(path, arguments, std::nullopt, deadline,
                 [writer](const std::string& l) { writer->write(l); }, true, clock::kForever,
                 [writer, conn] { return writer->writeFailed() || conn->peerClosed(); });
}

}  // namespace qm::helper
