/*
 * Answers the system's mount requests and moves the volumes it refuses to the automount queue.
 * create() opens the session, the constructor fills in defaults, and start() builds the queue and
 * then registers the two session handlers. An approval request runs through shouldDissent(), which
 * queues the volume and claims its disk; watchClaim() later gives the claim back, or
 * diskDisappeared() does so sooner. reconcile() feeds the same queue from a volume list. Claims
 * are kept in claims_ by device name, and releaseClaim() is the one place that removes them.
 */
#include "QuillmereCore/automount_coordinator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "QuillmereCore/automount_console_lock.h"
#include "QuillmereCore/disk_parser.h"
#include "QuillmereHelperKit/fstab.h"

namespace qm::core {
namespace {

using async::Task;
using helperkit::PropertyList;

PropertyList emptyDictionary() { return PropertyList{PropertyList::Dictionary{}}; }

// A null disk, an unreadable description and one that is not a dictionary all become an empty
// dictionary, so callers can look up keys without further checks.
PropertyList descriptionOf(const std::shared_ptr<ArbitrationDisk>& disk) {
  if (!disk) return emptyDictionary();
  auto d = disk->description();
  return d && d->dictionary() ? *d : emptyDictionary();
}

// "/etc/fstab" as text; a missing file is empty, other errors throw
// FstabError (a mount preference that cannot be told).
std::string readFstab() {
  int fd = ::open("/etc/fstab", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw helperkit::FstabError(std::string("/etc/fstab: ") + std::strerror(errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      throw helperkit::FstabError(std::string("/etc/fstab: ") + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A free function rather than a coroutine lambda: its parameters are copied into the coroutine's
// frame, so the task does not depend on the std::function that started it.
Task<OperationResult> mountThrough(Backend* backend, Volume volume, Access access) {
  auto r = co_await backend->mount(std::move(volume), FileSystemEngine::fskit, access, false);
  co_return r;
}

Task<OperationResult> unmountThrough(Backend* backend, Volume volume) {
  auto r = co_await backend->unmount(std::move(volume));
  co_return r;
}

std::string stateText(MountState s) { return std::string(rawValue(s)); }

}  // namespace

void FSKitAutomount::bindBackend(Environment& env, Backend& backend) {
  Backend* b = &backend;
  env.mount = [b](Volume v, Access a) { return mountThrough(b, std::move(v), a); };
  env.unmount = [b](Volume v) { return unmountThrough(b, std::move(v)); };
}

std::shared_ptr<FSKitAutomount> FSKitAutomount::create(async::Runtime& runtime, Environment env) {
  std::unique_ptr<ArbitrationSession> session = env.openSession ? env.openSession() : nullptr;
  if (!session) return nullptr;
  // start() calls weak_from_this(), which works only once a shared_ptr owns the object; that is
  // why it is not part of the constructor.
  std::shared_ptr<FSKitAutomount> c(new FSKitAutomount(runtime, std::move(env), std::move(session)));
  c->start();
  return c;
}

FSKitAutomount::FSKitAutomount(async::Runtime& runtime, Environment env, std::unique_ptr<ArbitrationSession> session)
    : runtime_(runtime), env_(std::move(env)), session_(std::move(session)) {
  if (!env_.fstab) env_.fstab = readFstab;
  if (!env_.mountPolicyStore) {
    env_.mountPolicyStore = [] { return helperkit::MountPolicyStore::read(helperkit::MountPolicyStore::defaultPath()); };
  }
  if (!env_.log) env_.log = [](const std::string&) {};
}

void FSKitAutomount::start() {
  // The queue and the session belong to the coordinator and store these callbacks. A strong
  // pointer in them would form a cycle and keep the coordinator alive for good.
  std::weak_ptr<FSKitAutomount> weak = weak_from_this();
  FSKitAutomountQueue::Environment q;
  q.snapshot = env_.snapshot;
  q.now = env_.now;
  q.retryDelay = env_.retryDelay;
  q.idle = env_.idle;
  // With no consoleUsers function the list is none, which counts as locked.
  q.locked = [users = env_.consoleUsers] { return consoleScreenLocked(users ? users() : std::nullopt); };
  q.enabled = [weak] {
    auto self = weak.lock();
    return self && self->queueEnabled();
  };
  q.fstab = env_.fstab;
  q.mountPolicyStore = env_.mountPolicyStore;
  q.mount = env_.mount;
  q.unmount = env_.unmount;
  // Copies the two functions instead of going through the coordinator, so a result can be reported
  // without it.
  q.completed = [log = env_.log, completed = env_.completed](const Volume& v, const OperationResult& r) {
    if (r.status != OperationStatus::success) log("FSKit mount " + v.device + ": " + r.summary + " <private>");
    if (completed) completed(v, r);
  };
  // Must come before the handlers are set, since both of them use queue_.
  queue_ = FSKitAutomountQueue::create(runtime_, std::move(q));

  session_->setMountApproval([weak](const std::shared_ptr<ArbitrationDisk>& disk) -> std::optional<MountDissent> {
    auto self = weak.lock();
    if (!self || !self->shouldDissent(disk)) return std::nullopt;
    return MountDissent{kDissentStatus, std::string(kDissentMessage)};
  });
  session_->setDiskDisappeared([weak](const std::shared_ptr<ArbitrationDisk>& disk) {
    if (auto self = weak.lock()) self->diskDisappeared(disk);
  });
}

FSKitAutomount::~FSKitAutomount() {
  std::vector<std::string> devices;
  for (const auto& [d, p] : queue_->pending()) devices.push_back(d);
  for (const auto& d : devices) queue_->forget(d);
  // The names are copied first because releaseClaim() erases from claims_, which would invalidate
  // a loop over the map. It also needs session_, so this cannot be left to the members' own
  // destruction.
  std::vector<std::string> claimed;
  for (const auto& [d, c] : claims_) claimed.push_back(d);
  for (const auto& d : claimed) releaseClaim(d);
  session_->setMountApproval({});
  session_->setDiskDisappeared({});
}

// A missing gate counts as off. The active engine is asked for only when FSKit is among the
// available ones.
bool FSKitAutomount::queueEnabled() const {
  if (!env_.enabled || !env_.enabled()) return false;
  auto engines = env_.availableEngines();
  if (std::find(engines.begin(), engines.end(), FileSystemEngine::fskit) == engines.end()) return false;
  return env_.activeEngine() == FileSystemEngine::fskit;
}

// True refuses the system's mount. This is more than a query: unless the decision is to allow, a
// disk with a BSD name is also queued, and claimed if the gate is on.
bool FSKitAutomount::shouldDissent(const std::shared_ptr<ArbitrationDisk>& disk) {
  PropertyList description = descriptionOf(disk);
  PropertyList wholeDescription = descriptionOf(disk ? disk->wholeDisk() : nullptr);
  PropertyList noInfo = emptyDictionary();
  // Either level can mark a disk image, so the partition and its whole disk are both checked.
  bool isImage = DiskParser::connection(noInfo, description).kind == Connection::Kind::diskImage ||
                 DiskParser::connection(noInfo, wholeDescription).kind == Connection::Kind::diskImage;
  auto engines = env_.availableEngines();
  bool fskitAvailable = std::find(engines.begin(), engines.end(), FileSystemEngine::fskit) != engines.end();
  if (fskitAutomountDecision(env_.activeEngine(), description.text("DAVolumeKind"), isImage, fskitAvailable) ==
      FSKitAutomountDecision::allow) {
    return false;
  }
  std::optional<std::string> bsd = disk ? disk->bsdName() : std::nullopt;
  // Refused, but neither queued nor claimed, as both go by this name.
  if (!bsd) return true;

  // Stays 0 when the size is missing or not an integer.
  int64_t capacity = 0;
  if (const PropertyList* size = description.find("DAMediaSize")) {
    if (const int64_t* n = std::get_if<int64_t>(&size->value)) capacity = *n;
  }
  // Without a UUID and a volume name, the device name stands in for both, so such a volume on
  // disk5s1 carries "disk5s1" twice.
  Volume volume(diskVolumeUUID(description).value_or(*bsd), description.text("DAVolumeName").value_or(*bsd),
                DiskParser::connection(noInfo, wholeDescription), *bsd, capacity, std::nullopt,
                MountState::unmounted, std::nullopt, std::nullopt, "NTFS",
                FileSystemModule::ntfs().kext.mountedType);
  queue_->clearManualMarks(*bsd);
  queue_->enqueue(volume, false);
  if (!env_.enabled()) return false;  // the system mounts it; the queue keeps what it recorded
  claim(disk, *bsd);
  return true;
}

void FSKitAutomount::claim(const std::shared_ptr<ArbitrationDisk>& disk, const std::string& device) {
  // A repeated request for the same device replaces its claim. The old one must go first: its
  // watch would otherwise release the new claim by name, and a late unclaim could undo the new
  // claim.
  releaseClaim(device);
  session_->claim(disk);
  auto watch = async::spawn(runtime_, watchClaim(weak_from_this(), device, disk));
  claims_[device] = Claim{disk, std::move(watch)};
}

void FSKitAutomount::releaseClaim(const std::string& device) {
  auto it = claims_.find(device);
  if (it == claims_.end()) return;
  // Taken out of the map before cancelling and unclaiming, so a nested call for this device finds
  // nothing and returns. A watch that releases its own claim cancels itself here, which is
  // harmless to it because it does no more waiting.
  Claim c = std::move(it->second);
  claims_.erase(it);
  c.watch.cancel();
  session_->unclaim(c.disk);
}

// Looks once a second for a mount path. If one shows at the third look, the claim goes about 8 s
// after it was made: 3 s of looking plus the 5 s delay. The weak pointer is locked only for the
// release, so a waiting watch does not keep the coordinator alive.
Task<void> FSKitAutomount::watchClaim(std::weak_ptr<FSKitAutomount> self, std::string device,
                                      std::shared_ptr<ArbitrationDisk> disk) {
  async::TaskContext& ctx = co_await async::currentTask();
  for (int round = 0; round < kClaimWatchRounds; round++) {
    co_await async::sleepFor(std::chrono::seconds(1));  // throws when cancelled
    auto description = disk->description();
    if (description && description->find("DAVolumePath")) {
      co_await async::sleepFor(async::seconds(kReleaseAfterMountSeconds));
      // The cancel check matters because the release goes by name: by now claims_ may hold a newer
      // claim for the same device.
      if (auto s = self.lock(); s && !ctx.isCancelled()) s->releaseClaim(device);
      co_return;
    }
  }
  // No mount path showed in any round; the claim is released anyway, so a failed mount does not
  // hold the disk indefinitely.
  if (auto s = self.lock(); s && !ctx.isCancelled()) s->releaseClaim(device);
}

void FSKitAutomount::diskDisappeared(const std::shared_ptr<ArbitrationDisk>& disk) {
  std::optional<std::string> bsd = disk ? disk->bsdName() : std::nullopt;
  if (!bsd) return;
  // Both steps do their work by device name, which a disk attached later may carry again.
  releaseClaim(*bsd);
  queue_->forget(*bsd);
}

void FSKitAutomount::reconcile(const std::vector<Volume>& volumes) {
  for (const Volume& v : volumes) {
    std::string lowered = v.fileSystemType;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Limits the log lines only; the second loop looks at every volume.
    if (!FileSystemModules::moduleForType(lowered) && v.fileSystemType != kAppleNTFSMountedType) continue;
    env_.log("startup reconcile " + v.device + " type=" + v.fileSystemType + " state=" + stateText(v.state) +
             " image=" + (v.imagePath ? "1" : "0") + " mounted→" + (fskitStartupCandidate(v) ? "1" : "0") +
             " unmounted→" + (fskitUnmountedStartupCandidate(v) ? "1" : "0"));
  }
  for (const Volume& v : volumes) {
    // Tested first, so a volume that met both conditions would be queued as unmounted, with false,
    // as in shouldDissent().
    if (fskitUnmountedStartupCandidate(v)) {
      queue_->enqueue(v, false);
    } else if (fskitStartupCandidate(v)) {
      queue_->enqueue(v, true);
    }
  }
}

}  // namespace qm::core
