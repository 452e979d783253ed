// The app's update controller: finds out whether the installed helper,
// driver and file-system bundle differ from what the app bundle carries,
// installs them through the helper, posts one update-ready notice per
// distinct bundle, asks for a restart of the machine when a new driver
// needs one, adopts a newer app bundle found on disk and relaunches the app
// unseen when that is safe.  Nothing is downloaded.
//
// Everything runs on the runtime's executor; the helper status read and
// the install run (which block on the helper and the password dialog) run
// on threads of their own whose values the executor awaits.  Reentrancy is
// handled by flags: `running` for a whole install, the state `installing`,
// and a pending re-read of the source after an install.
//
// The controller reaches the outside only through the hooks it is given;
// the helper only through the QuillmereUpdateSystem that `system` hands out.
#ifndef QM_QUILLMERECORE_UPDATE_CONTROLLER_H_
#define QM_QUILLMERECORE_UPDATE_CONTROLLER_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "QuillmereCore/core_async.h"
#include "QuillmereCore/driver_records.h"
#include "QuillmereCore/update_rules.h"
#include "QuillmereCore/update_source.h"
#include "QuillmereHelperKit/md_code.h"
#include "QuillmereHelperKit/preferences_store.h"

namespace qm::core {

// What the readiness gate says about the controller's two actions.
enum class UpdateAction : uint8_t { checkForUpdates, installUpdate };
struct UpdateBlocker {
  std::string text;
  std::optional<helperkit::MDCode> code;
};
struct UpdateReadiness {
  // The details of the "helper.link" fact ("version", "pid"); none when the
  // fact is missing.
  std::optional<std::map<std::string, std::string>> helperLink;
  // The first blocker of each action that is blocked or must ask.
  std::function<std::optional<UpdateBlocker>(UpdateAction)> blocker;
};

struct UpdaterHooks {
  std::shared_ptr<UpdateSource> source;  // may be null
  std::function<bool()> windowOpen = [] { return false; };
  std::function<void(bool background)> relaunch = [](bool) {};
  std::function<QuillmereUpdateSystem()> system;
  std::function<async::Task<DriverUpdateFacts>()> readFacts;
  std::function<bool()> restart = [] { return false; };
  std::function<bool()> isBusy = [] { return false; };
  // Waits; throws CancellationError when the task is cancelled.
  std::function<async::Task<void>(async::Duration)> delay;
  std::function<void(const std::string& title, const std::string& body)> notify = [](auto&, auto&) {};
  std::function<void(const std::string& text)> report = [](auto&) {};
};

class QuillmereUpdater {
 public:
  static constexpr const char* kNoticeID = "quillmere.update";
  static constexpr const char* kNotifiedKey = "quillmereUpdate.notifiedBundle";

  enum class EndKind : uint8_t { failed, done, cancelled };
  struct End {
    EndKind kind = EndKind::done;
    std::string reason;  // with `failed`
    std::optional<helperkit::MDCode> code;
    friend bool operator==(const End&, const End&) = default;
  };
  // A failure raised inside the install run.
  struct Failure : std::runtime_error {
    Failure(std::string reason, std::optional<helperkit::MDCode> c) : std::runtime_error(reason), code(c) {}
    std::optional<helperkit::MDCode> code;
  };

  QuillmereUpdater(async::Runtime& runtime, std::string productVersion, int64_t build, std::string helperVersion,
                   helperkit::PreferencesStore& defaults, UpdaterHooks hooks);

  // Hooks the app assigns after construction.
  std::function<void(const std::optional<helperkit::HelperStatus>&)> onHelperStatus = [](const auto&) {};
  std::function<std::optional<UpdateReadiness>()> readinessSnapshot;  // none: no gate

  // Operations; none throws.
  async::Task<void> check();
  async::Task<void> refresh();
  async::Task<void> checkForUpdates();
  async::Task<bool> sourceChanged();
  async::Task<void> installNow();
  void restartNow();
  void restartAppNow();

  // State.
  const std::string& productVersion() const { return productVersion_; }
  const std::string& helperVersion() const { return helperVersion_; }
  int64_t build() const { return build_; }
  const std::string& launchVersion() const { return launchVersion_; }
  int64_t launchBuild() const { return launchBuild_; }
  const QuillmereUpdateState& state() const { return state_; }
  bool isCheckingForUpdates() const { return checking_; }
  std::optional<async::WallTime> lastCheckedAt() const { return lastCheckedAt_; }
  std::optional<helperkit::MDCode> failureCode() const { return failureCode_; }
  std::optional<helperkit::MDCode> updateCheckFailureCode() const { return updateCheckFailureCode_; }
  const std::optional<std::string>& updateCheckFailure() const { return updateCheckFailure_; }
  HelperCompare helperCompare() const { return helperCompare_; }
  const std::optional<std::string>& installedHelper() const { return installedHelper_; }
  const DriverUpdateFacts& facts() const { return facts_; }
  const std::optional<UpdateFinish>& lastFinish() const { return lastFinish_; }
  const std::optional<std::string>& versionBeforeInstall() const { return versionBeforeInstall_; }

  // Derived.
  bool canCheckForUpdates() const;
  bool checkedUpToDate() const;
  bool appUpdateReady() const { return build_ != launchBuild_; }
  bool canRestartApp() const;
  bool canInstall() const;
  bool canRestart() const { return state_.kind == QuillmereUpdateState::Kind::pendingRestart; }
  bool isDowngradeOffer() const;
  std::string currentVersion() const;
  const std::string& targetVersion() const { return productVersion_; }
  std::string helperDetail() const;

  // The install run, off the executor: restart the helper and wait for the
  // new one when it differs, then install the driver parts.
  static End installParts(UpdateParts parts, std::optional<UUID> driver, int32_t previousPID,
                          const std::string& carriedHelper, const QuillmereUpdateSystem& system);

 private:
  bool admitted(UpdateAction action);
  async::Task<void> evaluate(bool notify);
  async::Task<bool> adoptNewest(bool notify);
  async::Task<void> performInstall();
  async::Task<void> installSteps();
  void relaunchIfUnseen();
  bool installing() const { return state_.kind == QuillmereUpdateState::Kind::installing; }
  void setCheckFailure(std::optional<std::string> text, std::optional<helperkit::MDCode> code);

  async::Runtime& runtime_;
  helperkit::PreferencesStore& defaults_;
  UpdaterHooks hooks_;
  std::string productVersion_;
  std::string helperVersion_;
  int64_t build_;
  const std::string launchVersion_;
  const int64_t launchBuild_;
  QuillmereUpdateState state_;
  bool checking_ = false;
  std::optional<async::WallTime> lastCheckedAt_;
  std::optional<helperkit::MDCode> failureCode_;
  std::optional<helperkit::MDCode> updateCheckFailureCode_;
  std::optional<std::string> updateCheckFailure_;
  HelperCompare helperCompare_ = HelperCompare::unknown;
  std::optional<std::string> installedHelper_;
  DriverUpdateFacts facts_ = DriverUpdateFacts::noDriver();
  std::optional<UpdateFinish> lastFinish_;
  std::optional<std::string> versionBeforeInstall_;
  DriverUpdateAssessment driverAssessment_;
  std::optional<int32_t> helperPID_;
  bool running_ = false;
  std::optional<UpdatePackage> adopted_;
  bool recheckAfterInstall_ = false;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_UPDATE_CONTROLLER_H_
