/*
 * Simulates volumes, driver facts and the update system in memory, without running a disk command.
 * Reads return copies of one volume list, and observers receive that list on subscribing and again
 * on each notification. The update facts live in a separate object with its own lock, shared with
 * the closures that updateSystem hands out, so those can run on other threads and outlast the
 * backend. The volume list and the observers have no lock and must be used from one thread at a
 * time, the executor's.
 */
#include "QuillmereCore/mock_backend.h"

#include <cmath>

#include "QuillmereHelperKit/helper_client_error.h"
#include "QuillmereHelperKit/helper_protocol.h"

namespace qm::core {

using helperkit::HelperClientError;

// Starts with the helper at the protocol's own version, so a fresh mock shows no helper mismatch
// until setHelper changes it.
MockUpdateState::MockUpdateState() : helper_(std::string(helperkit::HelperProtocol::helperVersion)) {}

// Returns a copy made under the lock; a reference would let callers read the facts while
// installDriver changes them.
DriverUpdateFacts MockUpdateState::current() const {
  std::lock_guard<std::mutex> l(lock_);
  return current_;
}
void MockUpdateState::setCurrent(DriverUpdateFacts facts) {
  std::lock_guard<std::mutex> l(lock_);
  current_ = std::move(facts);
}
std::optional<std::string> MockUpdateState::helper() const {
  std::lock_guard<std::mutex> l(lock_);
  return helper_;
}
void MockUpdateState::setHelper(std::optional<std::string> version) {
  std::lock_guard<std::mutex> l(lock_);
  helper_ = std::move(version);
}
int32_t MockUpdateState::pid() const {
  std::lock_guard<std::mutex> l(lock_);
  return pid_;
}
std::optional<std::string> MockUpdateState::refusal() const {
  std::lock_guard<std::mutex> l(lock_);
  return refusal_;
}
void MockUpdateState::setRefusal(std::optional<std::string> text) {
  std::lock_guard<std::mutex> l(lock_);
  refusal_ = std::move(text);
}

helperkit::HelperStatus MockUpdateState::helperStatus() const {
  std::lock_guard<std::mutex> l(lock_);
  // An empty version means that no helper is running, so the status call throws instead of
  // returning blank fields.
  if (!helper_) throw HelperClientError::unavailable("mock helper is not running");
  helperkit::HelperStatus s;
  s.helperVersion = *helper_;
  s.pid = pid_;
  // User id 0 presents the mock helper as running as root.
  s.uid = 0;
  s.euid = 0;
  s.startedAt = 0;
  return s;
}

// Brings the helper back at the protocol's version, whether it was old or not running. The new pid
// lets a caller tell the restarted process from the one before.
void MockUpdateState::restart() {
  std::lock_guard<std::mutex> l(lock_);
  helper_ = std::string(helperkit::HelperProtocol::helperVersion);
  pid_ = pid_ + 1;
}

std::string MockUpdateState::installDriver(const UUID& kextUUID) {
  std::lock_guard<std::mutex> l(lock_);
  if (refusal_) {
    // A refusal works once: the text is taken out and cleared before the throw, so the next
    // install goes ahead. The facts are still unchanged at this point.
    std::string text = std::move(*refusal_);
    refusal_.reset();
    throw HelperClientError::rejected(text);
  }
  DriverUpdateFacts& c = current_;
  if (c.bundledKext != kextUUID) throw HelperClientError::rejected("The helper's app carries another driver.");
  // The FS goes straight to installed if either part already matches the bundle or either is
  // missing. Only when both are present and both differ does it become pending. With kext A and FS
  // 1 installed and B and 2 bundled, the result is kext B, FS 1 and pending FS 2; a second call
  // finds the kexts equal and sets FS 2 as installed.
  bool toInstalled = c.installedKext == c.bundledKext || c.installedFS == c.bundledFS || !c.installedKext ||
                     !c.installedFS;
  if (toInstalled) {
    c.installedFS = c.bundledFS;
  } else {
    c.pendingFS = c.bundledFS;
  }
  c.installedKext = c.bundledKext;
  // The text holds the first eight characters of the UUID, with "?" in place of an unknown
  // version.
  return "kext " + c.bundledVersion.value_or("?") + " (" + kextUUID.text().substr(0, 8) + ")";
}

// Ownership by shared_ptr is needed: observeVolumes uses weak_from_this, which would be empty for
// a plain object, and ended observers would then never be removed.
std::shared_ptr<MockBackend> MockBackend::make(async::Runtime& runtime, Options options) {
  return std::make_shared<MockBackend>(runtime, std::move(options));
}

MockBackend::MockBackend(async::Runtime& runtime, Options o) : Backend(runtime), status(o.status) {
  delay_ = o.delayScale >= 0 ? o.delayScale : 0;  // NaN fails the test too
  // Without an explicit value the first load takes 0.6 seconds times the scale, so a scale of 2
  // gives 1.2 seconds.
  double initial = o.initialLoadDelay ? *o.initialLoadDelay : 0.6 * delay_;
  initialLoadDelay_ = initial >= 0 ? initial : 0;
  reconnectDelay_ = o.reconnectDelay >= 0 ? o.reconnectDelay : 0;
  busyReleaseDelay_ = o.busyReleaseDelay >= 0 ? o.busyReleaseDelay : 0;
  // Only an absent list brings in the samples; an empty one is kept, which allows a mock without
  // volumes.
  volumes = o.volumes ? std::move(*o.volumes) : samples(now());
}

// Reads the runtime's clock rather than the system's, so sample dates follow a virtual clock.
Date MockBackend::now() const {
  auto wall = runtime().clock().wallNow();
  return Date(std::chrono::duration<double>(wall.time_since_epoch()));
}

std::string MockBackend::noCommandOutput() { return std::string(kOutputPrefix) + "No disk command was executed."; }

std::vector<Volume> MockBackend::samples(Date now) {
  using K = Connection::Kind;
  const std::string ntfs = FileSystemModule::ntfs().id;
  std::vector<Volume> v;
  v.emplace_back("shared", "Windows Shared", Connection::usb3(10), "disk4s2", 2000000000000, 1240000000000,
                 MountState::mounted, Access::readWrite, std::nullopt, "NTFS", ntfs);
  // Each v.back() line changes the volume appended just above it, so these lines must stay ahead
  // of the next emplace_back.
  v.back().health = Health::noProblems;
  // 86400 seconds puts the last check one day before `now`.
  v.back().checkedAt = now - std::chrono::duration<double>(86400);
  v.back().mountPoint = "/Volumes/Windows Shared";
  v.emplace_back("archive", "Archive", Connection::of(K::diskImage), "disk5s1", 4000000000000, 3110000000000,
                 MountState::unmounted, std::nullopt, std::nullopt, "NTFS", ntfs);
  v.emplace_back("camera", "Camera Backup", Connection::of(K::sdCard), "disk6s1", 128000000000, 61000000000,
                 MountState::unavailable, std::nullopt, Issue::needsRepair, "NTFS", ntfs);
  v.back().mountError =
      "The driver found inconsistent file system records. The card may not have been removed safely.";
  v.emplace_back("projects", "Projects", Connection::thunderbolt5(80), "disk7s1", 1000000000000, 402000000000,
                 MountState::mounted, Access::readWrite, std::nullopt, "NTFS", ntfs);
  v.back().inUse = true;
  v.back().mountPoint = "/Volumes/Projects";
  v.emplace_back("games", "Game Library", Connection::thunderbolt4(40), "disk9s2", 1000000000000, 712000000000,
                 MountState::unmounted, std::nullopt, Issue::dirtyJournal, "NTFS", ntfs);
  v.emplace_back("travel", "Travel", Connection::usb4(40), "disk8s1", 500000000000, 88000000000, MountState::mounted,
                 Access::readOnly, Issue::hibernated, "NTFS", ntfs);
  v.back().roReason = "Windows is hibernated on this volume. Shut Windows down fully before requesting write access.";
  v.back().mountPoint = "/Volumes/Travel";
  v.emplace_back("macintosh", "Macintosh HD", Connection::of(K::internalDisk), "disk3s1s1", 494384795648,
                 449237581824, MountState::mounted, Access::readWrite, std::nullopt, "APFS", "apfs");
  v.back().mountPoint = "/";
  v.back().isExternalActionEligible = false;
  v.emplace_back("exfat", "External", Connection::of(K::usb), "disk11s1", 128000000000, 32000000000,
                 MountState::mounted, Access::readWrite, std::nullopt, "exFAT", "exfat");
  v.back().mountPoint = "/Volumes/External";
  return v;
}

// The pointer leads into `volumes` and is valid only until that list is replaced or grows.
Volume* MockBackend::find(const std::string& id) {
  for (Volume& v : volumes) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

Task<std::vector<Volume>> MockBackend::listVolumes() {
  if (didInitialRead_) co_return volumes;
  // Set before the wait, so a second call made during the delay returns at once. The first call
  // copies the list after the wait and so includes changes made meanwhile.
  didInitialRead_ = true;
  co_await async::sleepFor(async::seconds(initialLoadDelay_));
  co_return volumes;
}

AsyncStream<std::vector<Volume>> MockBackend::observeVolumes() {
  std::string key = randomUUIDText();
  std::weak_ptr<MockBackend> weak = weak_from_this();
  async::Executor* executor = &runtime().executor();
  // The builder captures by reference, so it has to run before this function returns. It registers
  // the observer and sends the current list, so a subscriber need not wait for a change.
  return AsyncStream<std::vector<Volume>>::make(
      runtime().executor(), [&](const AsyncStream<std::vector<Volume>>::Continuation& c) {
        observers_[key] = c;
        c.yield(volumes);
        c.onTermination([weak, key, executor] {
          // Erasing is posted to the executor because a stream may end on another thread or while
          // notifyObservers walks the map, where erasing the current entry would break the loop.
          // The weak pointer keeps a stream from holding the backend alive.
          executor->post([weak, key] {
            if (auto self = weak.lock()) self->observers_.erase(key);
          });
        });
      });
}

void MockBackend::notifyObservers() {
  for (const auto& [key, c] : observers_) c.yield(volumes);
}

void MockBackend::simulateOpenFiles(const std::string& volumeID) {
  Volume* v = find(volumeID);
  if (v == nullptr) return;
  v->inUse = true;
  notifyObservers();
}

Task<std::vector<DriverInformation>> MockBackend::engineInformation() {
  DriverInformation d;
  // A driver that is not running is reported with its status alone; driverUUIDMismatch has an
  // effect only while it runs.
  if (status != DriverStatus::running) {
    d.engine = FileSystemEngine::kext;
    d.installation = DriverInformation::Installed{"0.8.7"};
    d.status = status;
  } else {
    d = driverUUIDMismatch ? DriverInformation::mockMismatch() : DriverInformation::mock();
  }
  co_return std::vector<DriverInformation>{d};
}

Task<DriverUpdateFacts> MockBackend::driverUpdateFacts() { co_return update_->current(); }

QuillmereUpdateSystem MockBackend::updateSystem() {
  // The closures copy this pointer and not `this`, so the update system keeps working after the
  // backend is gone.
  std::shared_ptr<MockUpdateState> state = update_;
  QuillmereUpdateSystem s;
  s.readHelper = [state] { return state->helperStatus(); };
  // Runs the body at once with an empty authorization, so no prompt appears.
  s.authorize = [](const std::string&, const std::function<void(const QuillmereUpdateSystem::Authorization&)>& body) {
    body({});
  };
  s.restartForUpdate = [state] { state->restart(); };
  s.installDriver = [state](const QuillmereUpdateSystem::Authorization&, const UUID& uuid) {
    return state->installDriver(uuid);
  };
  // Returns at once, so waits in the update flow take no time.
  s.sleep = [](std::chrono::nanoseconds) {};
  return s;
}

}  // namespace qm::core
