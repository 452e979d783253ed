// How the helper runs a system tool: through the process runner of
// platform/process (argv only, PATH-only environment, cwd "/", nothing
// inherited above descriptor 2, SIGKILL at the deadline, stuck after 2 s,
// bounded drain, 4096-byte UTF-8-repaired lines), with the outcome as the
// protocol's ToolCheck.  The members differ only in where the lines go:
//
//   run                 the caller's handler
//   runQuietly          nowhere; only the first line reaches the ToolCheck
//   runCollectingLines  a LineCollector (at most 4096 lines kept)
//   runStreaming        an OutputWriter, i.e. output events to the client;
//                       cancels the tool once per 0.1 s slice when the
//                       writer failed or the client hung up
//
// Line handlers run on the runner's reader thread, which may outlive the
// run: collectors and writers are shared (std::shared_ptr) and lock
// themselves.  An OutputWriter points at its request's connection; the
// request marks it finished (under its lock) before the connection is
// released, so a late line never touches a closed socket.
//
// A run of the checker bundled with the app (its path inside the app bundle
// that holds this helper) is first put to the checker trust check; a
// refusal answers a ToolCheck with started false, the refusal's text in
// `error` and its code, and starts nothing.

#ifndef QM_QUILLMEREHELPER_TOOL_RUNNER_H_
#define QM_QUILLMEREHELPER_TOOL_RUNNER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereHelperKit/line_socket.h"
#include "QuillmereHelperKit/md_code.h"
#include "QuillmereHelperKit/tool_check.h"
#include "platform/process/process.h"

namespace qm::helper {

// A system tool as the configuration names it: its path and the arguments
// that go before any per-call argument.
struct ToolProbe {
  std::string path;
  std::vector<std::string> arguments;
  friend bool operator==(const ToolProbe&, const ToolProbe&) = default;
};

class LineCollector {
 public:
  static constexpr size_t kMaxItems = 4096;
  void append(const std::string& line);
  std::vector<std::string> items() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;  // guarded by mu_
};

// Streams the output lines of one request to its client as output events:
// at most 5000 lines and then one cut line, each write bounded by
// `deadline` seconds (and `hardEnd` when set); after a failed write or
// finish() nothing more is written.
class OutputWriter {
 public:
  OutputWriter(helperkit::LineSocket& connection, double deadline,
               std::optional<uint64_t> hardEnd = std::nullopt);
  void write(const std::string& line);
  // The request is over: nothing is written any more.
  void finish();
  bool writeFailed() const;
  int64_t lines() const;

 private:
  mutable std::mutex mu_;  // held across the socket write
  helperkit::LineSocket& connection_;
  double deadline_;
  std::optional<uint64_t> hardEnd_;
  process::LineCap cap_;     // guarded by mu_
  bool finished_ = false;    // guarded by mu_
  bool writeFailed_ = false;  // guarded by mu_
};

// The refusal of the checker trust check: a code of MD-H128 to MD-H131 and
// its message.
using CheckerRefusal = std::pair<helperkit::MDCode, std::string>;

struct CheckerTrust {
  std::optional<std::string> bundledChecker;  // the checker inside the app bundle
  std::function<std::optional<CheckerRefusal>(const std::string& path)> refusal;
};

class ToolRunner {
 public:
  explicit ToolRunner(process::ProcessRunner& runner, CheckerTrust trust = {})
      : runner_(runner), trust_(std::move(trust)) {}

  helperkit::ToolCheck run(const std::string& path, const std::vector<std::string>& arguments,
                           const std::optional<std::string>& input, double deadline,
                           process::LineHandler onLine, uint64_t until = clock::kForever) const;
  helperkit::ToolCheck runQuietly(const std::string& path, const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& input, double deadline) const;
  helperkit::ToolCheck runCollectingLines(const std::string& path,
                                          const std::vector<std::string>& arguments,
                                          const std::optional<std::string>& input, double deadline,
                                          std::shared_ptr<LineCollector> into) const;
  helperkit::ToolCheck runStreaming(const std::string& path, const std::vector<std::string>& arguments,
                                    double deadline, std::shared_ptr<OutputWriter> writer,
                                    const helperkit::LineSocket& connection) const;

 private:
  helperkit::ToolCheck runWith(const std::string& path, const std::vector<std::string>& arguments,
                               const std::optional<std::string>& input, double deadline,
                               process::LineHandler onLine, bool passRefusal, uint64_t until,
                               std::function<bool()> shouldCancel) const;

  process::ProcessRunner& runner_;
  CheckerTrust trust_;
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_TOOL_RUNNER_H_
