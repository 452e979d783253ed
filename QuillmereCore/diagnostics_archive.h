// The diagnostics archive: what support needs to understand a problem, in
// one zip the user can send.  A summary of versions and machine facts, the
// Activity list, the helper's log, the product's and the file-system
// layer's system-log lines of the last 24 hours, the module's per-volume
// counters, the update and module state files with a few app settings, the
// readiness report, the volumes and recent crash reports.  Everything but
// the summary, the Activity list and the crash reports passes through the
// privacy filter (diagnostics_filter.h); logs are trimmed oldest first, and
// then the oldest crash reports, to keep the contents under a budget.
//
// Layout: "<name>.zip" in the output folder holds one folder "<name>"
// ("Marrowby Drive Diagnostics yyyy-MM-dd HH.mm", local time) with
// summary.txt, activity.json (when readable), helper.log, unified.log,
// fskit.log, module-stats.txt, state.txt, readiness.txt (when there is a
// readiness report), volumes.txt and crashes/ (present even when empty).
//
// Files: the work folder is a private (0700) folder made with mkdtemp under
// $TMPDIR, removed on every way out; the zip is written as a private
// ".partial" file beside its final name, created exclusively, and renamed
// into place only when complete, so a failed build leaves no zip and no
// half-written one, and an older zip of the same name is replaced whole.
//
// Threading: build() blocks its caller for as long as the tools run (each
// has its own time limit); run it off the executor.  No state is kept
// between calls.
#ifndef QM_QUILLMERECORE_DIAGNOSTICS_ARCHIVE_H_
#define QM_QUILLMERECORE_DIAGNOSTICS_ARCHIVE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereCore/volume_model.h"

namespace qm::core {

struct CommandResult {
  std::string output;  // standard output, then standard error
  bool timedOut = false;
  int32_t status = -1;  // -1: timed out or not started
};

struct DiagnosticsFacts {
  std::string appVersion;
  std::string appBuild;
  std::string flavour;  // the engines this package carries; empty: unknown
  std::string helperVersion;
  std::string engine;
  std::string kextUUID;  // empty: none
  std::vector<Volume> volumes;
  std::string readiness;  // the readiness report; may be empty
};

// A tool and the arguments that come before any the builder adds.
struct DiagnosticsTool {
  std::string path;
  std::vector<std::string> arguments;
};

struct DiagnosticsSources {
  using Run = std::function<CommandResult(const std::string& path, const std::vector<std::string>& arguments,
                                          double timeoutSeconds)>;
  std::string activityPath;
  std::string helperLog;  // with its rotated copies ".1" to ".3"
  std::vector<std::string> crashFolders;
  std::string enabledModules;  // the property list of enabled modules
  std::string outputFolder;
  Run run;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  double timeout = 60;      // the system log may take twice this
  double toolTimeout = 10;  // each summary tool and each volume's counters
  uint64_t maxBytes = 20971520;
  size_t maxHelperLines = 5000;
  std::string stateFolder;
  std::function<std::vector<std::string>()> qntfsMounts;
  // The app's settings as texts, by key.
  std::function<std::map<std::string, std::string>()> settings = [] { return std::map<std::string, std::string>{}; };
  // The tools: the system log of the last 24 hours in compact lines
  // ("date time ... [subsystem:category] message"), the machine model, the
  // platform's protection state, and the module's counters of a mount point
  // (the path is added last).
  DiagnosticsTool systemLog;
  DiagnosticsTool machineModel;
  DiagnosticsTool protection;
  DiagnosticsTool moduleStats;
  // Facts of the running system for the summary.
  std::string osVersion;
  int64_t uptimeMinutes = 0;
  std::string timeZone;  // "identifier (abbreviation)"

  // This system's sources: the app's data and state folders, the helper's
  // log, the journal of the last 24 hours, the machine's DMI product name,
  // the kernel's lockdown state, the module counters through getfattr, the
  // module's mounts from /proc/self/mounts, the desktop as output folder.
  // The app fills `settings`.
  static DiagnosticsSources system();
};

// The PRETTY_NAME of an os-release text (quotes removed); empty when absent.
std::string prettyNameFromOsRelease(std::string_view osRelease);

class DiagnosticsBuildError : public std::runtime_error {
 public:
  explicit DiagnosticsBuildError(const std::string& message)
      : std::runtime_error("Could not create the zip: " + message) {}
};

class DiagnosticsBundle {
 public:
  static constexpr size_t kMaxCrashes = 10;
  static constexpr int kCrashDays = 30;
  static const std::vector<std::string>& crashPrefixes();

  explicit DiagnosticsBundle(DiagnosticsSources sources) : sources_(std::move(sources)) {}

  // The zip's path.  Throws std::system_error or helperkit's file errors
  // for a folder or file that cannot be made, DiagnosticsBuildError when
  // the zip cannot be written.
  std::string build(const DiagnosticsFacts& facts) const;

  // The default runner: standard output and standard error interleaved in
  // a private temporary file, of which the last 40 MiB are read back; at
  // the limit SIGTERM, 2 s, SIGKILL.
  static CommandResult runCommand(const std::string& path, const std::vector<std::string>& arguments,
                                  double timeoutSeconds);
  // The mount points of this product's module in the mount table text
  // (/proc/self/mounts), in table order.
  static std::vector<std::string> qntfsMounts(std::string_view mountTable);
  // The system log's lines split into the product's own and the others.
  static std::pair<std::vector<std::string>, std::vector<std::string>> splitLog(std::string_view output);
  static std::string volumesText(const std::vector<Volume>& volumes);

 private:
  DiagnosticsSources sources_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_DIAGNOSTICS_ARCHIVE_H_
