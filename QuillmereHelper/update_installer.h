// Installing a staged update, and finishing or undoing it when the helper
// starts again.
//
// install() freezes the product's volumes, quits the app, exchanges the
// installed app's Contents with the staged payload's in one rename and
// starts the new app early; the caller then answers "swapped" and ends the
// process so that the supervisor starts the new helper.  Every step writes
// the journal before it acts, so a helper that dies anywhere is repaired
// by finish() at its next start:
//
//   freezing, or swapping with the old build installed -> volumes back, staged
//   swapping with the new build installed, swapped, finishing
//       -> new version checked, volumes back -> done; or exchanged back
//          -> rolledBack (the process ends; the previous helper finishes it)
//   rolledBack -> volumes back, rejected payload removed -> failed
//
// The staged payload is checked again just before the exchange (seal,
// build, and that only root can change it), not only when it was staged.
// A new helper that keeps dying while it finishes is rolled back on its
// third attempt (finishAttempts, counted in a small file beside the
// journal, which older readers ignore).

#ifndef QM_QUILLMEREHELPER_UPDATE_INSTALLER_H_
#define QM_QUILLMEREHELPER_UPDATE_INSTALLER_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereHelper/update_system.h"

namespace qm::helper {

struct UpdateInstaller {
  UpdateSystem system;
  // Unmounts the product's volumes, calling recordFrozenVolumes when all
  // are down; on a stop it has mounted back what it took down.
  std::function<helperkit::UpdateFreezeReport()> freeze;
  int64_t runningBuild = 0;
  bool labFailFinish = false;
  std::optional<std::string> labHold;

  static constexpr const char* kNothingStaged = "No update is ready to install.";
  static constexpr const char* kNotValidAnyMore = "The prepared update is not valid any more. It will be prepared again.";
  static constexpr const char* kAppDidNotQuit =
      "Marrowby Drive did not quit. Quit it, then press Restart to Update again.";

  // None when the bundles were exchanged, else the report of the stop.
  std::optional<helperkit::UpdateFreezeReport> install();
  // Mounts `volumes` back after a stop and returns the journal to staged.
  std::optional<helperkit::UpdateStop> mountBack(const std::vector<helperkit::UpdateVolumeRecord>& volumes,
                                                 helperkit::UpdateJournal& journal);
};

// The freezer's report that every volume is down: phase freezing with them.
void recordFrozenVolumes(const std::vector<helperkit::UpdateVolumeRecord>& volumes, const UpdateSystem& system);

struct UpdateFinisher {
  UpdateSystem system;
  // Whether lab options are honoured (the test channel).
  bool labChannel = false;
  static constexpr int kMaxFinishAttempts = 3;

  // True when the process must end now (exit 0) for the previous helper.
  bool finish();
  bool completeInstall(helperkit::UpdateJournal& journal);
  bool rollBack(helperkit::UpdateJournal& journal, const std::string& reason);
  std::vector<helperkit::UpdateVolumeRecord> mountBack(const std::vector<helperkit::UpdateVolumeRecord>& volumes,
                                                       helperkit::UpdateJournal& journal);
  bool waitForLogin(helperkit::UpdateJournal& journal);
  void waitForVolumes(const std::vector<helperkit::UpdateVolumeRecord>& volumes);
  bool mountWithRetry(const helperkit::UpdateVolumeRecord& volume);
  void logMountFailure(const helperkit::UpdateVolumeRecord& volume);
  bool moduleLooksDisabled(const helperkit::UpdateVolumeRecord& volume, double since);
  helperkit::UpdateResult failedResult(const helperkit::UpdateJournal& journal,
                                       const std::vector<helperkit::UpdateVolumeRecord>& notBack);
  // The result the journal keeps: the journal's version, build, error and
  // timings with the outcome, the volumes not back and the time now.
  helperkit::UpdateResult resultOf(const helperkit::UpdateJournal& journal, helperkit::UpdateResult::Outcome outcome,
                                   const std::vector<helperkit::UpdateVolumeRecord>& notBack);

 private:
  // The attempts counter beside the journal.
  std::string attemptsPath() const;
  int bumpAttempts() const;
  void clearAttempts() const;
  void note(const std::string& line) const;
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_INSTALLER_H_
