// The app bundle on disk being replaced by another build, volumes an update
// left unmounted, the engine picker, the helper's report on the Disk
// Utility file-system bundle and the "disks" readiness fact.
#include <algorithm>
#include <charconv>

#include "QuillmereCore/app_model.h"
#include "QuillmereCore/automount_personality_package.h"
#include "QuillmereCore/automount_rules.h"
#include "QuillmereCore/engine_settings.h"

namespace qm::core {

namespace {
// A decimal build number: an optional sign and digits only, within int64.
std::optional<int64_t> parseBuild(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parsed with its sign, so that the most negative value fits.
  std::string signedText = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

// Delays before the three attempts to enable the module for a new build,
// each counted from the end of the attempt before.
constexpr double kReenableDelays[] = {5, 20, 60};
}  // namespace

// The bundle on disk.

bool AppModel::handleAppBundleReplaced() {
  const ReadinessFact fact = readiness_.fact(ReadinessFactID::appBundleCurrent);
  if (fact.state.is(ReadinessState::Kind::gone)) {
    if (!automountBuildReplaced_) {
      automountBuildReplaced_ = true;
      if (fskitAutomount_) fskitAutomount_->stop();
      startReplacementUpdateCheck();
    }
    auto build = fact.detail.find("diskBuild");
    if (build != fact.detail.end()) {
      if (std::optional<int64_t> n = parseBuild(build->second)) reenableModule(*n);
    }
  }
  if (automountBuildReplaced_) return false;
  return fact.state.is(ReadinessState::Kind::ready);
}

Task<void> AppModel::bundleFactChanged(std::weak_ptr<AppModel> weak) {
  if (std::shared_ptr<AppModel> m = weak.lock()) m->handleAppBundleReplaced();
  co_return;
}

void AppModel::startReplacementUpdateCheck() {
  if (!automountBuildReplaced_ || replacementUpdateCheckRunning()) return;
  automountUpdateCheck_ = async::spawn(runtime_, replacementUpdateCheck(weak_from_this()));
}

Task<void> AppModel::replacementUpdateCheck(std::weak_ptr<AppModel> weak) {
  std::shared_ptr<AppModel> model = weak.lock();
  if (!model) co_return;
  Task<bool> t = model->updater().sourceChanged();
  (void)co_await std::move(t);
}

void AppModel::reenableModule(int64_t build) {
  if (moduleReenableBuild_ == build) return;
  // Nothing is recorded here, so a later call for the same build tries again.
  if (!real_ || options_.backend || options_.selfTest || !options_.moduleBundled || !options_.moduleBundled() ||
      !options_.enableModule) {
    return;
  }
  moduleReenableBuild_ = build;
  moduleReenable_.cancel();
  moduleReenable_ =
      async::spawn(runtime_, reenableModuleLater(weak_from_this(), options_.runBlocking, options_.enableModule));
}

Task<void> AppModel::reenableModuleLater(std::weak_ptr<AppModel> weak, BlockingRunner runner, ModuleEnabler enable) {
  // Every attempt runs, whatever the one before answered.
  for (double delay : kReenableDelays) {
    try {
      co_await async::sleepFor(async::seconds(delay));
    } catch (const async::CancellationError&) {
      co_return;
    }
    std::pair<FSKitModuleEnablement::Result, std::optional<MDCode>> answer;
    Task<void> t = runner([&answer, enable] { answer = enable(); });
    co_await std::move(t);
    std::shared_ptr<AppModel> model = weak.lock();
    if (!model) co_return;
    switch (answer.first.kind) {
      case FSKitModuleEnablement::Result::Kind::alreadyEnabled:
        break;
      case FSKitModuleEnablement::Result::Kind::enabled:
        model->logActivity("FSKit module enabled again after the app was replaced.");
        break;
      case FSKitModuleEnablement::Result::Kind::failed:
        model->logActivity(answer.first.text, answer.second);
        break;
    }
  }
}

// Volumes an update left unmounted.

void AppModel::wireVolumesNotBack() {
  // Only a channel that exists has a journal to read; one made later is
  // wired when it is made.
  if (!channel_) return;
  std::weak_ptr<AppModel> weak = weak_from_this();
  channel_->setVolumesNotBack([weak](const std::vector<helperkit::UpdateVolumeRecord>& records) {
    std::shared_ptr<AppModel> m = weak.lock();
    return m && m->automountVolumesNotBack(records);
  });
}

bool AppModel::automountVolumesNotBack(const std::vector<helperkit::UpdateVolumeRecord>& records) {
  if (activeEngine_ != FileSystemEngine::fskit || !fskitAutomount_ || volumesFromCache_ || volumes_.empty()) {
    return false;
  }
  for (const helperkit::UpdateVolumeRecord& record : records) {
    if (std::optional<Volume> v = fskitVolumeAfterUpdate(record, volumes_)) {
      fskitAutomount_->deferForReadinessAfterUpdate(*v);
    }
  }
  if (!automountBlocker(readiness_.snapshot(), automountStartedAt_, wallNow())) {
    fskitAutomount_->retryPending(volumes_, AutomountRetryTrigger::safety);
  }
  return true;  // also when no record matched a listed volume
}

// Access to removable volumes, asked once on automount's behalf.

void AppModel::requestAutomaticConsent(const Volume& volume) {
  std::shared_ptr<AutomountNotices> notices = options_.automountNotices;
  if (!notices || !real_ || options_.backend || options_.selfTest || automaticConsentAsked_ ||
      notices->accessRequestRunning()) {
    return;
  }
  // Later refusals are left to the "Allow Access…" row.
  automaticConsentAsked_ = true;
  async::spawn(runtime_, automaticConsent(weak_from_this(), std::move(notices), volume));
}

Task<void> AppModel::automaticConsent(std::weak_ptr<AppModel> weak, std::shared_ptr<AutomountNotices> notices,
                                      Volume volume) {
  Task<bool> t = notices->requestRemovableAccess(std::move(volume));
  const bool granted = co_await std::move(t);
  std::shared_ptr<AppModel> model = weak.lock();
  if (!model || !granted || !model->fskitAutomount_) co_return;
  model->fskitAutomount_->retryPending(model->volumes_, AutomountRetryTrigger::event);
}

// The engine and the file-system bundle.

bool AppModel::offersEngineChoice() const {
  auto offers = [this](FileSystemEngine e) {
    return std::find(availableEngines_.begin(), availableEngines_.end(), e) != availableEngines_.end();
  };
  return offers(FileSystemEngine::kext) && offers(FileSystemEngine::fskit);
}

void AppModel::chooseEngine(FileSystemEngine engine) {
  if (engine == activeEngine_ || !offersEngineChoice()) return;
  if (std::find(availableEngines_.begin(), availableEngines_.end(), engine) == availableEngines_.end()) return;
  if (options_.operationPending && options_.operationPending()) return;
  EngineSettings::store(engine, defaults_);
  store(activeEngine_, engine, Property::activeEngine);
  reconcileFSBundle();
}

void AppModel::reconcileFSBundle() {
  if (!real_ || options_.backend || availableEngines_.empty() || options_.selfTest) return;
  // The previous reconciliation is not cancelled: the new one waits for it.
  async::TaskHandle<void> previous = fsBundleReconciliation_;
  fsBundleReconciliation_ = async::spawn(runtime_, reconcileFSBundleAfter(weak_from_this(), previous, activeEngine_));
}

Task<void> AppModel::reconcileFSBundleAfter(std::weak_ptr<AppModel> weak, async::TaskHandle<void> previous,
                                            FileSystemEngine engine) {
  if (previous.valid()) co_await previous.join();
  std::shared_ptr<AppModel> model = weak.lock();
  // An engine switched away from meanwhile asked for its own.
  if (!model || model->activeEngine_ != engine) co_return;
  if (model->options_.reconcileFSBundle) {
    Task<void> t = model->options_.reconcileFSBundle(engine);
    co_await std::move(t);
    co_return;
  }
  // The helper reads the engine from the settings the model stored.
  // Retrying and telling the user are left to the hook above.
  std::shared_ptr<Backend> backend = model->backend_;
  model.reset();
  std::optional<std::string> failure;
  try {
    Task<void> t = backend->reconcileFSBundle();
    co_await std::move(t);
  } catch (const async::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  model = weak.lock();
  if (model && failure) model->logLine("fsbundle", "file-system bundle reconciliation failed: " + *failure);
}

void AppModel::applyPersonalityState(std::optional<helperkit::PersonalityState> state) {
  if (!engineFactsRead_) refreshEngines();
  store(personality_, state, Property::personality);
  if (state == helperkit::PersonalityState::installed) personalityInstallerOpened_ = false;
  const bool fskit = activeEngine_ == FileSystemEngine::fskit &&
                     std::find(availableEngines_.begin(), availableEngines_.end(), FileSystemEngine::fskit) !=
                         availableEngines_.end();
  if (!PersonalityPackage::claimNotice(state, fskit, defaults_)) return;
  std::string line;
  if (state == helperkit::PersonalityState::outdated) {
    line = "NTFS in Disk Utility: older version, needs an update";
  } else if (state == helperkit::PersonalityState::installed) {
    line = "NTFS in Disk Utility: installed";
  } else {
    line = "NTFS in Disk Utility: not installed";
  }
  logActivity(line + ". Choose “" + std::string(PersonalityPackage::kButtonTitle) + "” in Settings → General.");
}

// The "disks" fact.

void AppModel::publishDisks() {
  ReadinessDetail detail{{"count", std::to_string(volumes_.size())}};
  readiness_.publish(ReadinessFactID::disks,
                     readError_ ? ReadinessState::notReady("readError") : ReadinessState::ready(), std::move(detail));
  // Until an outcome has said otherwise in this run, a mounted module
  // volume on a removable disk proves that macOS lets the app open it.
  if (readError_ || !readiness_.fact(ReadinessFactID::tccRemovable).state.is(ReadinessState::Kind::unknown)) return;
  auto proves = [](const Volume& v) {
    return v.state == MountState::mounted &&
           (v.mountedBy == FileSystemEngine::fskit || v.fileSystemType == "qntfs") && v.isExternalActionEligible &&
           v.connection.kind != Connection::Kind::diskImage && !v.imagePath;
  };
  if (std::any_of(volumes_.begin(), volumes_.end(), proves)) {
    readiness_.publish(ReadinessFactID::tccRemovable, ReadinessState::ready());
  }
}

void AppModel::publishRemovableAccess(const OperationResult& result, const Volume& volume, bool isMount) {
  if (result.cancelled) return;
  if (result.status != OperationStatus::success) {
    if (result.code == MDCode::M129) {
      readiness_.publish(ReadinessFactID::tccRemovable,
                         ReadinessState::notReady("denied", std::string(helperkit::rawValue(MDCode::M129))));
      return;
    }
    if (!isMount || result.status != OperationStatus::warning) return;
  }
  std::string type = volume.fileSystemType;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  if (FileSystemModules::moduleForType(type) && volume.isExternalActionEligible &&
      volume.connection.kind != Connection::Kind::diskImage && !volume.imagePath) {
    readiness_.publish(ReadinessFactID::tccRemovable, ReadinessState::ready());
  }
}

}  // namespace qm::core
