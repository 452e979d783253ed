// The read-only volume object: items and their table, properties,
// statistics, activation with its mount options, mount, sync, deactivation
// and reclaim.

#include "QuillmereNTFSModule/ntfs_volume.h"


#include <type_traits>

#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/ntfs_orphan_watch.h"
#include "ntfs/reader/ntfs_reader.h"
#include "platform/errno/qerrno.h"

namespace qm::module {

// The read-only volume offers kernel-offloaded I/O; the framework finds the
// interface by its type, so conformance is checked when this is compiled.
static_assert(std::is_base_of_v<fskit::KernelOffloadedIOOperations, NTFSVolume>);

// ---- items

bool NTFSItem::live() const {
  std::lock_guard<std::mutex> g(lock_);
  return live_;
}

void NTFSItem::kill() {
  std::lock_guard<std::mutex> g(lock_);
  live_ = false;
}

// The key is the record number alone, so the reference 0x0003000000000009 is stored under 9. A
// later call with sequence number 4 finds the same slot, sees a different reference and puts a new
// item there, while holders of the old item keep it alive and still live. Repeated calls with an
// equal reference return the same object until it is forgotten.
NTFSItemPtr NTFSItemTable::item(uint64_t reference, const fskit::Uuid& owner) {
  std::lock_guard<std::mutex> g(mapLock_);
  auto& slot = items_[reference & kRecordMask];
  if (slot && slot->reference == reference) return slot;
  slot = std::make_shared<NTFSItem>(reference, owner);
  return slot;
}

void NTFSItemTable::invalidateAll() {
  // The items are moved out under the map lock and killed after it is released, because an item's
  // lock must not be taken while the map lock is held. An item made in between goes into the
  // emptied table and survives.
  std::unordered_map<uint64_t, NTFSItemPtr> taken;
  {
    std::lock_guard<std::mutex> g(mapLock_);
    taken.swap(items_);
  }
  for (auto& [key, item] : taken) item->kill();
}

void NTFSItemTable::forget(const NTFSItemPtr& item) {
  // Killed before the map lock is taken, for the same lock order. The kill happens even when the
  // table no longer holds this item.
  item->kill();
  std::lock_guard<std::mutex> g(mapLock_);
  auto it = items_.find(item->reference & kRecordMask);
  // The identity test matters once item() has replaced an entry: forgetting the old item must not
  // drop its successor under the same record number.
  if (it != items_.end() && it->second == item) items_.erase(it);
}

bool NTFSItemTable::reclaim(const NTFSItemPtr& item, double waitSeconds) {
  clock::Clock* clock = Environment().clock;
  // The wait is turned into one absolute time on the uptime clock. waitSeconds must not be
  // negative, since the product is cast to an unsigned number.
  const uint64_t deadline =
      clock->UptimeNanos() + static_cast<uint64_t>(waitSeconds * static_cast<double>(clock::kNanosPerSecond));
  if (!guardLock.lockUntil(*clock, deadline)) return false;
  // forget() takes the map lock inside this call while the guard is held, which is the permitted
  // order: guard first, then map.
  bool done = item->tryReclaim([&] { forget(item); });
  guardLock.unlock();
  return done;
}

int NTFSItemTable::count() const {
  std::lock_guard<std::mutex> g(mapLock_);
  return static_cast<int>(items_.size());
}

// ---- mount options

namespace {

// Calls `piece` with every comma-separated option of the "-o" values;
// false for "-o" without a value.
template <typename F>
bool ForEachMountOption(const std::vector<std::string>& options, F piece) {
  auto split = [&](const std::string& value) {
    size_t i = 0;
    // The bound is inclusive, so an empty value or a trailing comma yields an empty piece, which
    // the callers' comparisons ignore. For "ro,rw" the pieces are [0,2) and [3,5); i then becomes
    // 6, past the size of 5, and the loop ends.
    while (i <= value.size()) {
      size_t j = value.find(',', i);
      if (j == std::string::npos) j = value.size();
      piece(value.substr(i, j - i));
      i = j + 1;
    }
  };
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& o = options[i];
    if (o == "--rdonly") {
      piece("rdonly");
    } else if (o == "-o") {
      // A bare "-o" has to be matched before the prefix test below, which would also accept it and
      // then leave its value to be read as an option of its own.
      if (i + 1 >= options.size()) return false;
      split(options[++i]);
    } else if (o.rfind("-o", 0) == 0) {
      split(o.substr(2));
    }
  }
  return true;
}

}  // namespace

fskit::Result<bool> parseMountOptions(const std::vector<std::string>& options, bool writable) {
  bool readOnly = !writable;
  const bool ok = ForEachMountOption(options, [&](const std::string& piece) {
    // Pieces arrive in command order and each overwrites the result, so "ro,rw" gives read-write
    // on a writable device and "rw,ro" gives read-only. Unknown pieces are ignored.
    if (piece == "rdonly" || piece == "ro") readOnly = true;
    if (piece == "rw" && writable) readOnly = false;
  });
  if (!ok) {
    countCode("MD-F139");
    return fskit::PosixError(Q_EINVAL);
  }
  return readOnly;
}

bool namesIgnoreCase(const std::vector<std::string>& options) {
  bool ignore = false;
  // The result can be ignored: a "-o" without a value can only be the last option, so every
  // earlier piece has already been seen.
  ForEachMountOption(options, [&](const std::string& piece) {
    if (piece == "ignore_case") ignore = true;
  });
  return ignore;
}

// ---- the volume

std::shared_ptr<NTFSVolume> NTFSVolume::Create(std::shared_ptr<NTFSSession> session,
                                               std::shared_ptr<NTFSCounters> counters,
                                               const NTFSAdmission& admission) {
  // The identifier and name are taken before the session pointer is moved from, as the evaluation
  // order of constructor arguments gives no such guarantee. The constructor is private, hence the
  // plain new, and activation needs the shared_ptr ownership for weak_from_this().
  fskit::Uuid id(session->identifier());
  fskit::FileName name(session->name());
  return std::shared_ptr<NTFSVolume>(
      new NTFSVolume(std::move(session), std::move(counters), admission, id, name));
}

NTFSVolume::NTFSVolume(std::shared_ptr<NTFSSession> session, std::shared_ptr<NTFSCounters> counters,
                       const NTFSAdmission& admission, const fskit::Uuid& identifier,
                       const fskit::FileName& name)
    : fskit::Volume(identifier, name),
      session_(std::move(session)),
      counters_(std::move(counters)),
      generation_(fskit::Uuid::Random()),
      admission_(admission) {
  uint64_t total = 0, free = 0;
  // Asked once, through the member because the parameter has been moved from. On failure the
  // optional stays empty and the statistics leave out the file counts.
  if (qntfs_file_counts(session_->core(), &total, &free) == 0) fileCounts_.emplace(total, free);
}

NTFSVolume::~NTFSVolume() = default;

bool NTFSVolume::isActive() const {
  std::lock_guard<std::mutex> g(activeLock_);
  return active_;
}

void NTFSVolume::setInactive() {
  std::lock_guard<std::mutex> g(activeLock_);
  active_ = false;
}

uint64_t NTFSVolume::directoryVerifier() const {
  uint64_t v = 0;
  // Going from byte 7 down to byte 0 leaves byte 0 lowest: bytes 10 32 followed by six zeros (hex)
  // give 0x3210, and the set bit makes it 0x3211. That bit also keeps the verifier from ever being
  // zero.
  for (int i = 7; i >= 0; --i) v = v << 8 | generation_.bytes()[static_cast<size_t>(i)];
  return v | 1;
}

uint64_t NTFSVolume::freeBytes() const {
  // The session guarantees free <= total and total * cluster size <= the
  // device size, so the product cannot overflow.
  return session_->info().free_clusters * session_->info().cluster_size;
}

uint64_t NTFSVolume::itemIdentifier(uint64_t reference) {
  // The sequence number is dropped, so references to the same record with different sequence
  // numbers share one identifier.
  uint64_t record = reference & kRecordMask;
  return record == kRootRecord ? fskit::kItemRootDirectory : record;
}

namespace {

// Seconds and nanoseconds (0..999999999); the whole int64 range, its
// lowest value (a time before 1601's) included, without overflow.
fskit::Timespec Split(int64_t ns) {
  constexpr int64_t kBillion = 1000000000;
  int64_t sec = ns / kBillion, rem = ns % kBillion;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For -1
  // ns, sec is 0 and rem is -1, which become -1 and 999999999.
  if (rem < 0) {
    --sec;
    rem += kBillion;
  }
  return fskit::Timespec{sec, rem};
}

}  // namespace

fskit::ItemAttributes ItemAttributesOf(const ItemFacts& f) {
  fskit::ItemAttributes a;
  a.type = ItemTypeOfMode(f.mode);
  // The type bits are cut off after the type has been taken from them: mode 0x81A4 gives a plain
  // file with permissions 0x1A4 (octal 0644).
  a.mode = f.mode & 0xFFF;
  a.uid = 99;
  a.gid = 99;
  a.linkCount = f.linkCount;
  a.size = f.size;
  a.allocSize = f.allocated;
  a.fileID = NTFSVolume::itemIdentifier(f.reference);
  const bool root = (f.reference & kRecordMask) == kRootRecord;
  // The root's parent is fixed here whatever parentID holds, so callers need no special case for
  // it.
  a.parentID = root ? fskit::kItemParentOfRoot : f.parentID;
  a.flags = f.flags;
  a.rdev = f.rdev;
  a.accessTime = f.accessTime;
  a.modifyTime = f.modifyTime;
  a.changeTime = f.changeTime;
  a.birthTime = f.birthTime;
  a.addedTime = a.birthTime;
  a.backupTime = fskit::Timespec{0, 0};
  a.supportsLimitedXAttrs = false;
  a.inhibitKernelOffloadedIO = f.inhibitKernelOffloadedIO;
  return a;
}

fskit::ItemAttributes NTFSVolume::itemAttributes(const ntfs_rd_stat& s, uint64_t reference) {
  ItemFacts f;
  f.reference = reference;
  f.parentID = itemIdentifier(s.parent);
  f.mode = s.mode;
  f.linkCount = s.nlink;
  f.flags = s.flags;
  f.size = s.size;
  f.allocated = s.allocated;
  f.accessTime = Split(s.atime_ns);
  f.modifyTime = Split(s.mtime_ns);
  f.changeTime = Split(s.ctime_ns);
  f.birthTime = Split(s.birthtime_ns);
  // Offloaded I/O is allowed for the value 1 alone; any other value sends reads through the
  // module. The rdev fact is not set here and keeps its default of zero.
  f.inhibitKernelOffloadedIO = s.direct != 1;
  return ItemAttributesOf(f);
}

fskit::Result<fskit::ItemAttributes> NTFSVolume::attributes(uint64_t reference) {
  ntfs_rd_stat st{};
  int r = ntfs_rd_entry_get(session_->core(), reference, &st, nullptr);
  if (r != 0) return fskit::PosixError(statusError(r));
  return itemAttributes(st, reference);
}

NTFSItemPtr NTFSVolume::validItem(const fskit::ItemPtr& item) const {
  auto it = std::dynamic_pointer_cast<NTFSItem>(item);
  // A null item or one of another class fails the cast, and one made by another volume object
  // fails the owner test. The answer holds for this moment only: a deactivation may kill the item
  // right after.
  if (!it || !(it->owner == generation_) || !it->live()) return nullptr;
  return it;
}

// ---- properties

fskit::VolumeCapabilities VolumeCapabilitiesOf(bool sparseFiles, bool ignoreCase) {
  fskit::VolumeCapabilities c;
  c.caseFormat = ignoreCase ? fskit::CaseFormat::kInsensitiveCasePreserving : fskit::CaseFormat::kSensitive;
  c.supportsHardLinks = true;
  c.supportsSymbolicLinks = true;
  c.supports64BitObjectIDs = true;
  c.supportsSparseFiles = sparseFiles;
  c.supports2TBFiles = true;
  c.supportsHiddenFiles = true;
  c.supportsFastStatFS = true;
  return c;
}

fskit::VolumeCapabilities NTFSVolume::supportedVolumeCapabilities() const {
  return VolumeCapabilitiesOf(true, true);
}

fskit::StatFSResult NTFSVolume::volumeStatistics() {
  const uint64_t t0 = ModuleClockNanos();
  const ntfs_rd_info& info = session_->info();
  fskit::StatFSResult s;
  s.fileSystemTypeName = "qntfs";
  s.blockSize = info.cluster_size;
  s.ioSize = info.cluster_size;
  s.totalBytes = info.total_clusters * info.cluster_size;
  s.freeBytes = info.free_clusters * info.cluster_size;
  s.availableBytes = s.freeBytes;
  // Cannot wrap, because free clusters never exceed the total. With 4096-byte clusters, 1000 in
  // total and 250 free, this is 4096000 - 1024000 = 3072000.
  s.usedBytes = s.totalBytes - s.freeBytes;
  if (fileCounts_) {
    s.totalFiles = fileCounts_->first;
    s.freeFiles = fileCounts_->second;
  }
  counters_->time("statfs", t0);
  return s;
}

// ---- life cycle

void NTFSVolume::activate(const fskit::TaskOptions& options, fskit::Reply<fskit::ItemPtr> reply) {
  const uint64_t t0 = ModuleClockNanos();
  std::optional<fskit::Error> failure;
  {
    // Held until the reply is sent: no reclaim overlaps an activation.
    std::shared_lock<VolumeGuard> guard(table_.guardLock);
    NTFSItemPtr root;
    // The device's writability is left at its default of true, so read-only must be asked for:
    // empty options parse as read-write and end in EROFS below, unless admission refuses first.
    auto ro = parseMountOptions(options.taskOptions);
    if (!ro.ok()) {
      failure = ro.error();
    } else if (auto verdict = admission_.admit(ro.value()); !verdict.ok()) {
      failure = verdict.error();
    } else if (!ro.value()) {
      // This volume never accepts a read-write activation; the caller may
      // retry read-only.
      countCode("MD-F137");
      failure = fskit::PosixError(Q_EROFS);
    } else {
      // Must come before the root is made, or the new root would be killed too. Items from an
      // earlier activation stop being valid here.
      table_.invalidateAll();
      root = table_.item(kRootRecord, generation_);
      // The root's record is read only to prove that it can be; the attributes are dropped and an
      // error fails the activation.
      auto a = attributes(kRootRecord);
      if (!a.ok()) failure = a.error();
    }
    if (!failure) {
      {
        std::lock_guard<std::mutex> g(activeLock_);
        // Set before the watch is armed, since the watch's first callback reports whether the
        // volume is active.
        active_ = true;
      }
      // The callbacks hold a weak pointer so that the watch does not keep the volume alive. If the
      // volume is gone, the first reports inactive and the second just runs its completion.
      std::weak_ptr<NTFSVolume> weak = weak_from_this();
      armOrphanWatch(
          session_->device()->resource()->bsdName(),
          [weak] {
            auto v = weak.lock();
            return v != nullptr && v->isActive();
          },
          [weak](std::function<void()> completion) {
            if (auto v = weak.lock()) {
              const uint64_t t = ModuleClockNanos();
              v->setInactive();
              v->table_.invalidateAll();
              v->counters_->time("deactivate", t);
            }
            if (completion) completion();
          });
      counters_->time("activate", t0);
      reply(fskit::ItemPtr(root));
      return;
    }
  }
  // Success has returned above, so failure is set here, and the guard has been released by the end
  // of its scope.
  counters_->time("activate", t0);
  reply(*failure);
  // The hook runs outside every volume lock.
  CallActivationFailureHook(this);
}

void NTFSVolume::mount(const fskit::TaskOptions&, fskit::Reply<void> reply) {
  const uint64_t t0 = ModuleClockNanos();
  counters_->time("mount", t0);
  reply(fskit::Status{});
}

void NTFSVolume::synchronize(fskit::SyncFlags, fskit::Reply<void> reply) {
  // The volume holds no unwritten data.
  const uint64_t t0 = ModuleClockNanos();
  counters_->time("sync", t0);
  reply(fskit::Status{});
}

// Only timed and answered; items stay live and the volume stays active until deactivate().
void NTFSVolume::unmount(fskit::Reply<void> reply) {
  const uint64_t t0 = ModuleClockNanos();
  counters_->time("unmount", t0);
  reply(fskit::Status{});
}

void NTFSVolume::deactivate(fskit::DeactivateOptions, fskit::Reply<void> reply) {
  const uint64_t t0 = ModuleClockNanos();
  // The same two steps as in the watch's callback. Repeating them is harmless: the flag is already
  // false and the table empty.
  setInactive();
  table_.invalidateAll();
  counters_->time("deactivate", t0);
  reply(fskit::Status{});
}

// Success is replied even when the guard wait runs out or the framework declines; the item then
// simply stays in the table. An item of another class is skipped.
void NTFSVolume::reclaimItem(const fskit::ItemPtr& item, fskit::Reply<void> reply) {
  const uint64_t t0 = ModuleClockNanos();
  if (auto it = std::dynamic_pointer_cast<NTFSItem>(item)) {
    (void)table_.reclaim(it, kReclaimWaitSeconds);
  }
  counters_->time("reclaim", t0);
  reply(fskit::Status{});
}

void NTFSVolume::reclaimItems(std::vector<fskit::ItemPtr> items, fskit::Reply<void> reply) {
  // Each item gets an empty reply, so the caller's own is sent once, after the last. The items go
  // one by one and each may wait its full time: three blocked ones can take 30 seconds.
  for (const auto& item : items) reclaimItem(item, fskit::Reply<void>());
  reply(fskit::Status{});
}

}  // namespace qm::module
