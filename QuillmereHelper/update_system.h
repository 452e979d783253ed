// The effects an update install and its finish have on the machine,
// gathered in one record of operations so that the installer and the
// finisher (update_installer.h) run unchanged against test doubles: a
// bundle's build and seal, the exchange of two bundles, the app, the
// FSKit agent and module, mounting volumes back, the console user, the
// clock, waiting, the journal and the log.
//
// The exchange is one renameat2(RENAME_EXCHANGE) of the two bundles'
// Contents folders, followed by an fsync of both parent folders, so that
// the journal written next never runs ahead of the exchange on disk.
//
// Only the staging folder's "payload" is ever exchanged in or removed as
// the staged app: a stagedApp naming anything else is refused, and before
// an exchange the payload must still be a real folder owned by the
// helper's user (root) that group and others cannot write, inside a
// staging folder of the same kind, whose seal still verifies.

#ifndef QM_QUILLMEREHELPER_UPDATE_SYSTEM_H_
#define QM_QUILLMEREHELPER_UPDATE_SYSTEM_H_

#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "QuillmereHelperKit/fskit_module_report.h"
#include "QuillmereHelperKit/update_journal.h"
#include "QuillmereHelperKit/update_records.h"

namespace qm::helper {

inline constexpr const char* kLabHoldPoints[] = {"freezing", "swapping", "renamed", "swapped", "finishing", "mounted1"};
bool isLabHoldPoint(const std::string& name);

struct UpdateSystem {
  std::string installedApp;  // ".../Marrowby Drive.app"
  std::string journalPath;
  std::string stagingFolder;  // its "payload" is the one staged app accepted
  std::function<std::optional<int64_t>(const std::string& bundle)> bundleBuild;
  std::function<bool(const std::string& bundle)> bundleVerifies;
  // 0, or the errno of the failed exchange.
  std::function<int(const std::string& first, const std::string& second)> swap;
  std::function<bool()> appRunning;
  std::function<bool()> quitApp;
  std::function<void()> startApp;
  std::function<void()> restartFSKitAgent;
  std::function<bool(const helperkit::UpdateVolumeRecord&)> mount;
  std::function<bool()> consoleUserPresent;
  double loginWait = 600;
  double appearWait = 30;
  double settleWait = 8;
  std::function<bool(const helperkit::UpdateVolumeRecord&)> mountedByUs;
  std::function<bool()> moduleRunning;
  std::function<int()> endStaleModules;
  std::function<bool(const helperkit::UpdateVolumeRecord&)> volumePresent;
  std::function<std::optional<helperkit::FSKitModuleReport>()> moduleReport;
  std::function<std::optional<std::string>(const helperkit::UpdateVolumeRecord&)> mountFailure;
  std::function<void(const std::string& path)> removeItem;
  std::function<void(double seconds)> pause;
  std::function<double()> now;  // seconds since 1970
  std::function<void(const std::string& line)> log;
  // Writes the journal file (tests wrap it to stop the process at a write).
  std::function<void(const helperkit::UpdateJournal& journal, const std::string& path)> writeFile;
  double moduleWait = 60;
  double labHoldLimit = 600;

  // The staged app path the journal may name.
  std::string stagedPayload() const;
  // Whether `stagedApp` is that path.
  bool isOurPayload(const std::optional<std::string>& stagedApp) const;

  // A copy stamped with now() is written; false (and a log line) when the
  // write fails.  The caller's journal keeps its old stamp.
  bool writeJournal(const helperkit::UpdateJournal& journal) const;
  // When the journal asks to hold at `point`: the request is cleared on
  // disk first (no hold when that fails), then the thread waits up to
  // labHoldLimit seconds.
  void holdIfLabPoint(const std::string& point, helperkit::UpdateJournal& journal) const;
  helperkit::UTCSeconds stamp() const;
};

// The build in "<bundle>/Contents/Info.plist" ("CFBundleVersion" as a
// whole decimal integer with an optional sign), or none.
std::optional<int64_t> bundleBuildOf(const std::string& bundle);

// Exchanges "<first>/Contents" and "<second>/Contents" in one rename and
// syncs both parents.  0 or the errno.
int swapBundleContents(const std::string& first, const std::string& second);

// Whether the staged app at `payload` may be exchanged in now: it, its
// Contents and its folder are real folders owned by `owner` (the helper's
// own user, root when installed), writable by nobody else.
bool stagedPayloadIsSafe(const std::string& payload, uid_t owner = geteuid());

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_SYSTEM_H_
