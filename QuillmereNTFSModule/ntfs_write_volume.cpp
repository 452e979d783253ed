// The read-write volume object: construction, properties, statistics,
// activation, the inline-I/O safety check, lanes, sync, deactivation and
// reclaim.

#include "QuillmereNTFSModule/ntfs_write_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "QuillmereNTFSModule/ntfs_admission.h"
#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/ntfs_orphan_watch.h"
#include "QuillmereNTFSModule/ntfs_session.h"
#include "QuillmereNTFSModule/ntfs_volume.h"
#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_idle.h"

namespace qm::module {

// The framework finds the offloaded-I/O interface by its type.
static_assert(std::is_base_of_v<fskit::KernelOffloadedIOOperations, NTFSWriteVolume>);

// Counts the code before wrapping it. Refusals this module makes itself, such as ESTALE for a dead
// item, mostly use PosixError directly and stay out of the count.
fskit::Error DriverError(int e) {
  countCode(e);
  return fskit::PosixError(e);
}

namespace {

// The host has no inline-I/O limit of its own: writes reach the volume
// through its write operation in pieces of at most 1 MiB, never inline.
LifsLimits HostLifsLimits() {
  // With these numbers lifsSafe compares 1048576 with 2147483647 and answers true.
  LifsLimits l;
  l.maxInlineIOSize = INT32_MAX;
  l.maxWriteSize = 1 << 20;
  return l;
}

// "2026-12-13 04:21:51 +0000".
std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The time is broken down as UTC, which is what makes the fixed "+0000" in the format true.
  gmtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

// Appends a line to the deactivation log in the process's temporary
// directory.  `create`: make the file when it is missing.  Never follows a
// link planted in its place.
void AppendDeactivateLog(const std::string& line, bool create) {
  // An unset or empty TMPDIR falls back to /tmp. The slash is added when missing, so "/tmp" and
  // "/tmp/" give the same path.
  const char* tmp = std::getenv("TMPDIR");
  std::string path = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (path.back() != '/') path += '/';
  path += "qntfs-deactivate.log";
  // Append mode puts each line at the end even when several processes share the log. The 0600
  // below applies only when the file is made.
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  // The log is best effort: a line that cannot be written is dropped and the unmount goes on.
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

// ---- construction

std::shared_ptr<NTFSWriteVolume> NTFSWriteVolume::Create(
    std::shared_ptr<fskit::BlockDeviceResource> resource, const std::string& label,
    const fskit::Uuid& uuid, std::shared_ptr<NTFSCounters> counters) {
  // The object has to belong to a shared_ptr from the start, because dispatchOn and the operations
  // call shared_from_this.
  return std::shared_ptr<NTFSWriteVolume>(
      new NTFSWriteVolume(std::move(resource), label, uuid, std::move(counters)));
}

// Sets up queues and counters and reads nothing from the device; the mount happens in activate.
// The idle callback empties two caches, file pages and buffers, and returns the sum of what both
// gave back.
NTFSWriteVolume::NTFSWriteVolume(std::shared_ptr<fskit::BlockDeviceResource> resource,
                                 const std::string& label, const fskit::Uuid& uuid,
                                 std::shared_ptr<NTFSCounters> counters)
    : fskit::Volume(uuid, fskit::FileName(label)),
      device_(std::move(resource)),
      counters_(std::move(counters)),
      idleGiveBack_([] { return kvfs_ubc_give_back() + kvfs_buf_give_back(); }),
      volumeLabel_(label),
      lifsSource_(HostLifsLimits) {
  // All lanes exist from the start, whatever number is in use, so setLaneCount changes just the
  // number that keys are divided by.
  for (int i = 0; i < kLaneCount; ++i) {
    lanes_[static_cast<size_t>(i)] = dispatch::Queue::Serial("qntfs.lane." + std::to_string(i));
  }
  // Serial, so a deferred flush and a waiting sync do not run at the same time. It takes the
  // environment's clock, which its delayed work is timed by.
  flushQueue_ = dispatch::Queue::Serial("qntfs.flush", dispatch::Qos::kDefault, Environment().clock);
  prefetchQueue_ = dispatch::Queue::Concurrent("qntfs.dirprefetch", dispatch::Qos::kUtility, kDirPrefetchWidth);
}

NTFSWriteVolume::~NTFSWriteVolume() = default;

void NTFSWriteVolume::setIdleGiveBacks(std::shared_ptr<fskit::IdleGiveBacks> registry) {
  idleGiveBack_.Attach(std::move(registry));
}

// True from the moment activate stores the handle until doDeactivate clears it.
bool NTFSWriteVolume::isActive() const { return mountHandle() != nullptr; }

// Null before activation and after deactivation, so callers test the result. The lock covers the
// reading of the pointer, not its use.
struct kvfs* NTFSWriteVolume::mountHandle() const {
  std::lock_guard<std::mutex> g(fsLock_);
  return fs_;
}

size_t NTFSWriteVolume::itemCount() const {
  std::lock_guard<std::mutex> g(mapLock_);
  return items_.size();
}

// Takes each item's lock inside mapLock_. Code that needs both at once has to keep that order, or
// two threads could wait for each other.
size_t NTFSWriteVolume::attachedFileCount() const {
  std::lock_guard<std::mutex> g(mapLock_);
  size_t n = 0;
  for (const auto& [record, item] : items_) {
    std::lock_guard<std::mutex> l(item->lock);
    if (item->live && item->attached_ && !item->directory) ++n;
  }
  return n;
}

// Stores the limit; files already attached are not detached here.
void NTFSWriteVolume::setAttachedFileLimit(size_t n) {
  std::lock_guard<std::mutex> g(attachedLock_);
  attachedLimit_ = n;
}

int64_t NTFSWriteVolume::laneCount() const {
  std::lock_guard<std::mutex> g(laneLock_);
  return laneCount_;
}

// A value outside 0 to kLaneCount is ignored. 0 is valid and makes dispatchOn run bodies on the
// calling thread. The peak restarts at what is running now: with 2 bodies in flight it becomes 2,
// not 0.
void NTFSWriteVolume::setLaneCount(int64_t n) {
  if (n < 0 || n > kLaneCount) return;
  std::lock_guard<std::mutex> g(laneLock_);
  laneCount_ = n;
  inflightMax_ = inflight_;
}

void NTFSWriteVolume::setLifsSource(std::function<LifsLimits()> source) {
  std::lock_guard<std::mutex> g(laneLock_);
  lifsSource_ = std::move(source);
  // Marks the last answer as out of date, so the next lifsSafe asks the new source at once.
  lifsCheckedAt_ = INT64_MIN;
}

// ---- properties

fskit::VolumeCapabilities NTFSWriteVolume::supportedVolumeCapabilities() const {
  std::lock_guard<std::mutex> g(fsLock_);
  // ignoreCase_ is stored together with the handle under fsLock_, so it is read under the same
  // lock.
  return VolumeCapabilitiesOf(false, ignoreCase_);
}

fskit::StatFSResult NTFSWriteVolume::volumeStatistics() {
  const uint64_t t0 = ModuleClockNanos();
  fskit::StatFSResult s;
  s.fileSystemTypeName = "qntfs";
  // As used below: block size, total blocks, free blocks, total files, free files.
  uint64_t st[5] = {};
  struct kvfs* fs = mountHandle();
  uint64_t total = 0, free = 0;
  // Statistics that do not fit (free above total, bytes beyond 64 bits)
  // are left out rather than reported wrong.
  if (fs != nullptr && kvfs_statfs(fs, st) == 0 && st[0] != 0 && st[2] <= st[1] &&
      !__builtin_mul_overflow(st[1], st[0], &total) && !__builtin_mul_overflow(st[2], st[0], &free)) {
    // With 4096-byte blocks, 1000 in all and 250 free, this gives 4096000 bytes total, 1024000
    // free and 3072000 used. The check that free blocks do not exceed the total keeps the
    // subtraction from wrapping.
    s.blockSize = st[0];
    s.ioSize = st[0];
    s.totalBytes = total;
    s.freeBytes = free;
    s.availableBytes = free;
    s.usedBytes = total - free;
    s.totalFiles = st[3];
    s.freeFiles = st[4];
  }
  counters_->time("statfs", t0);
  return s;
}

// Empty when nothing is mounted, when the driver fails, or when the bytes do not fit in 64 bits.
// blockmapFile turns an empty answer into 0.
std::optional<uint64_t> NTFSWriteVolume::freeSpace() {
  uint64_t st[5] = {};
  struct kvfs* fs = mountHandle();
  uint64_t free = 0;
  if (fs == nullptr || kvfs_statfs(fs, st) != 0 || __builtin_mul_overflow(st[2], st[0], &free)) {
    return std::nullopt;
  }
  return free;
}

// ---- inline-I/O safety

bool NTFSWriteVolume::lifsSafe() {
  std::lock_guard<std::mutex> g(laneLock_);
  // 2 forces yes and 1 forces no, without asking the source; other values let the limits decide.
  if (lifsGuard_ == 2) return true;
  if (lifsGuard_ == 1) return false;
  const int64_t now = static_cast<int64_t>(ModuleClockNanos());
  // A recent answer is reused. INT64_MIN means "not checked yet" and is tested first, because
  // subtracting it from the current time would overflow.
  if (lifsCheckedAt_ != INT64_MIN &&
      now - lifsCheckedAt_ < kLifsRecheckSeconds * static_cast<int64_t>(clock::kNanosPerSecond)) {
    return lifsOK_;
  }
  // Without a source the limits are empty, and the answer comes out false.
  LifsLimits l = lifsSource_ ? lifsSource_() : LifsLimits{};
  const int64_t inlineSize = l.maxInlineIOSize.value_or(0);
  // The larger of the two write sizes counts, since either may be the one in use.
  int64_t largest = -1;
  if (l.maxWriteSize) largest = *l.maxWriteSize;
  if (l.maxSSDWriteSize && *l.maxSSDWriteSize > largest) largest = *l.maxSSDWriteSize;
  // Needed because of the starting values: with nothing read, -1 is below an inline size of 0 and
  // the comparison alone would say yes.
  const bool anyRead = l.maxWriteSize.has_value() || l.maxSSDWriteSize.has_value();
  // Strictly below: a chunk as large as the inline limit could still go inline.
  const bool safe = anyRead && largest < inlineSize;
  // Logs the first check and each change of the answer, not every recheck.
  if (safe != lifsOK_ || lifsCheckedAt_ == INT64_MIN) {
    MountLog().Notice("qntfs: lifs max_inline_io_size %{public}ld, largest chunk %{public}ld: %{public}s",
                      static_cast<long>(inlineSize), static_cast<long>(largest),
                      safe ? "safe" : "UNSAFE, non-KOIO files immutable (K15)");
  }
  lifsOK_ = safe;
  lifsCheckedAt_ = now;
  return safe;
}

// ---- lanes

uint64_t NTFSWriteVolume::itemKey(const fskit::ItemPtr& item) {
  // An item of another type, or none, counts as record 0 and so gets key 0.
  auto it = std::dynamic_pointer_cast<KVItem>(item);
  uint64_t r = it ? it->record : 0;
  // The multiplication spreads neighbouring records, and the shift keeps the upper half of the
  // product. The same record gives the same key, so while the lane count stands, operations on one
  // item run in the order they were queued.
  return (r * kLaneMultiplier) >> 32;
}

uint64_t NTFSWriteVolume::nameKey(const fskit::ItemPtr& directory, const fskit::FileName& name) {
  // FNV-1a over the name's bytes.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name.bytes()) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Mixes in the directory, so one name in two directories usually lands on different lanes.
  // Record 5 adds 155 to the name's hash; the sums may wrap, which is defined for unsigned
  // numbers.
  auto dir = std::dynamic_pointer_cast<KVItem>(directory);
  uint64_t d = dir ? dir->record : 0;
  return ((h + d * 31) * kLaneMultiplier) >> 32;
}

void NTFSWriteVolume::dispatchOn(uint64_t key, std::function<void()> body) {
  dispatchOn(key, laneCount(), std::move(body));
}

// With a count outside 1 to kLaneCount the body runs here, before this returns, and is not counted
// as in flight.
void NTFSWriteVolume::dispatchOn(uint64_t key, int64_t n, std::function<void()> body) {
  if (n <= 0 || n > kLaneCount) {
    body();
    return;
  }
  auto self = shared_from_this();
  // Key 10 with 4 lanes goes to lane 2. The captured self keeps the volume alive until the body
  // has run.
  lanes_[key % static_cast<uint64_t>(n)]->Async([self, body = std::move(body)] {
    {
      std::lock_guard<std::mutex> g(self->laneLock_);
      // The lock is let go before the body starts, so lanes do not hold each other up, and taken
      // again afterwards to count down.
      if (++self->inflight_ > self->inflightMax_) self->inflightMax_ = self->inflight_;
    }
    body();
    std::lock_guard<std::mutex> g(self->laneLock_);
    --self->inflight_;
  });
}

// ---- activation

void NTFSWriteVolume::activate(const fskit::TaskOptions& options,
                               fskit::Reply<fskit::ItemPtr> reply) {
  // Empty means success. The steps below set it, and the shared tail reads it to choose the reply.
  std::optional<fskit::Error> failure;
  {
    // Held until the reply is sent: no reclaim overlaps an activation.
    std::shared_lock<VolumeGuard> guard(guardLock_);
    const uint64_t t0 = ModuleClockNanos();
    KVItemPtr root;
    struct vnode* rootVnode = nullptr;
    // Called on the spot, so a step that fails can return early and still reach the tail that puts
    // the root vnode, records the time and replies.
    [&] {
      auto opened = NTFSSession::Open(device_.resource());
      if (!opened.session || opened.volumeBytes != 0) {  // a device cut short is never written
        failure = fskit::PosixError(opened.session ? Q_EIO : opened.error);
        return;
      }
      NTFSAdmission admission = NTFSAdmission::FromSession(*opened.session);
      // The session serves the admission check alone and is closed before the driver gets its own
      // access to the device.
      opened.session.reset();
      // Judged as a read-write mount whatever the options ask.
      if (auto verdict = admission.admit(false); !verdict.ok()) {
        failure = verdict.error();
        return;
      }
      // Writability of the device is an input here. The result is true for a read-only mount,
      // which is why it is turned round in the mount call below.
      auto ro = parseMountOptions(options.taskOptions, device_.resource()->isWritable());
      if (!ro.ok()) {
        failure = ro.error();
        return;
      }
      kvfs_host host{};
      if (int e = MakeDeviceHost(&device_, true, &host); e != 0) {
        failure = fskit::PosixError(e);
        return;
      }
      kvfs_set_fatal_mode(1);
      // Names compare exactly unless the mount asks otherwise: a lookup
      // that ignored case would find "Foo" for "FOO", and the kernel takes a
      // rename between two spellings of one file for one that has nothing
      // to do.
      const bool ignoreCase = namesIgnoreCase(options.taskOptions);
      const uint32_t driverOptions = ignoreCase ? 0u : static_cast<uint32_t>(NTFS_MNT_OPT_CASE_SENSITIVE);
      struct kvfs* fs = nullptr;
      if (int e = kvfs_mount_host_options(&host, volumeLabel_.c_str(), ro.value() ? 0 : 1, driverOptions, &fs);
          e != 0) {
        countCode("MD-F122");
        MountLog().Error("[%{public}s] qntfs: the write engine could not mount the volume (error %{public}d)",
                         "MD-F122", e);
        failure = fskit::PosixError(e);
        return;
      }
      {
        // From here isActive answers true. Handle and case rule are stored together, so a reader
        // under the lock sees both from the same mount.
        std::lock_guard<std::mutex> g(fsLock_);
        fs_ = fs;
        ignoreCase_ = ignoreCase;
      }
      {
        std::lock_guard<std::mutex> g(prefetchLock_);
        // doDeactivate leaves read-ahead stopped; without this a volume activated again would stay
        // without it. The listed directories belong to an earlier mount and are forgotten.
        prefetchStopped_ = false;
        listedDirs_.fill(0);
      }
      if (int e = kvfs_root(fs, &rootVnode); e != 0) {
        countCode(e);
        failure = fskit::PosixError(e);
        // Keeps the tail from putting a vnode that was not handed out.
        rootVnode = nullptr;
        return;
      }
      auto item = itemFor(rootVnode);
      if (!item.ok()) {
        failure = item.error();
        return;
      }
      root = item.value();
    }();
    if (!failure) {
      std::weak_ptr<NTFSWriteVolume> weak = weak_from_this();
      // Armed after a successful activation only. The callbacks hold weak references, so the watch
      // does not keep the volume alive.
      armOrphanWatch(
          device_.resource()->bsdName(),
          [weak] {
            auto v = weak.lock();
            return v != nullptr && v->isActive();
          },
          [weak](std::function<void()> completion) {
            if (auto v = weak.lock()) {
              v->deactivate(std::move(completion));
            } else if (completion) {
              // The volume is already gone, so there is nothing to deactivate, but whoever waits
              // for the completion still has to be answered.
              completion();
            }
          });
    }
    // Balances the reference from kvfs_root, whether or not an item was made for it.
    if (rootVnode != nullptr) kvfs_put(rootVnode);
    counters_->time("activate", t0);
    if (!failure) {
      reply(fskit::ItemPtr(root));
      return;
    }
    reply(*failure);
  }
  // The hook runs outside every volume lock.
  CallActivationFailureHook(this);
}

void NTFSWriteVolume::mount(const fskit::TaskOptions&, fskit::Reply<void> reply) {
  // Nothing left to do: activate has already mounted the volume through the driver.
  reply(fskit::Status{});
}

// The driver's unmount happens in doDeactivate, so this only answers.
void NTFSWriteVolume::unmount(fskit::Reply<void> reply) { reply(fskit::Status{}); }

// ---- sync

void NTFSWriteVolume::synchronize(fskit::SyncFlags flags, fskit::Reply<void> reply) {
  const int f = static_cast<int>(flags);
  // A sync that asks for no waiting is answered at once, and the flush follows later. Either wait
  // flag takes the path below, where the reply carries the result of the commit.
  if ((f & (static_cast<int>(fskit::SyncFlags::kWait) | static_cast<int>(fskit::SyncFlags::kDWait))) == 0) {
    counters_->count("sync_nowait");
    scheduleDeferredFlush();
    reply(fskit::Status{});
    return;
  }
  {
    std::lock_guard<std::mutex> g(flushLock_);
    // Queued before the drain is posted, so that drain finds it. Three syncs close together post
    // three drains; the first may answer all three with one commit, and the others then find the
    // list empty.
    waiters_.push_back([reply](std::optional<fskit::Error> e) { reply(fskit::Status(e)); });
  }
  std::weak_ptr<NTFSWriteVolume> weak = weak_from_this();
  flushQueue_->Async([weak] {
    if (auto v = weak.lock()) v->drainWaiters();
  });
}

void NTFSWriteVolume::scheduleDeferredFlush() {
  {
    std::lock_guard<std::mutex> g(flushLock_);
    // One timer serves all requests made while it is pending, and later requests do not push it
    // back.
    if (flushPending_) return;
    flushPending_ = true;
  }
  std::weak_ptr<NTFSWriteVolume> weak = weak_from_this();
  flushQueue_->AsyncAfterDelay(kDeferredFlushMillis * 1000000ull, [weak] {
    auto v = weak.lock();
    if (!v) return;
    {
      std::lock_guard<std::mutex> g(v->flushLock_);
      // Cleared before the flush starts, so a request that arrives during it arms a new timer and
      // its changes are not missed.
      v->flushPending_ = false;
    }
    const uint64_t t0 = ModuleClockNanos();
    // The result is dropped because nobody waits for it: the callers were answered when they
    // asked.
    if (struct kvfs* fs = v->mountHandle()) (void)kvfs_sync(fs, 0);
    v->counters_->time("sync_flush", t0);
  });
}

void NTFSWriteVolume::drainWaiters() {
  std::vector<std::function<void(std::optional<fskit::Error>)>> taken;
  {
    std::lock_guard<std::mutex> g(flushLock_);
    // Taken out under the lock and answered outside it, so a reply may ask for another sync
    // without blocking on flushLock_.
    taken.swap(waiters_);
  }
  if (taken.empty()) return;  // an earlier drain answered them
  const uint64_t t0 = ModuleClockNanos();
  int e = 0;
  if (struct kvfs* fs = mountHandle()) e = kvfs_fsync_commit(fs);
  counters_->time("sync", t0);
  std::optional<fskit::Error> err;
  if (e != 0) {
    countCode(e);
    err = fskit::PosixError(e);
  }
  // All waiters get the one result, since one commit covered them.
  for (auto& w : taken) w(err);
}

// ---- deactivation

void NTFSWriteVolume::deactivate(fskit::DeactivateOptions, fskit::Reply<void> reply) {
  doDeactivate([reply](int e) {
    if (e == 0) {
      reply(fskit::Status{});
    } else {
      reply(fskit::PosixError(e));
    }
  });
}

// For callers that need to know when it is over but not how it went, such as the orphan watch. The
// completion may be empty.
void NTFSWriteVolume::deactivate(std::function<void()> completion) {
  doDeactivate([completion = std::move(completion)](int) {
    if (completion) completion();
  });
}

// The order matters: lanes and read-ahead come to rest, then the items give up their vnodes, then
// the handle is withdrawn and unmounted. A repeated call finds no items and no handle and ends
// with 0.
void NTFSWriteVolume::doDeactivate(std::function<void(int)> done) {
  const uint64_t t0 = ModuleClockNanos();
  // Waits for what the lanes hold without handing them an item: a lane that
  // never ran anything has no worker, and a barrier item started one thread
  // per lane (a few milliseconds each) for every unmount of an idle volume.
  for (auto& lane : lanes_) lane->Drain();
  // No read-ahead outlives the mount: those queued end without reading.
  {
    std::lock_guard<std::mutex> g(prefetchLock_);
    prefetchStopped_ = true;
  }
  prefetchQueue_->Drain();
  std::unordered_map<uint64_t, KVItemPtr> taken;
  {
    std::lock_guard<std::mutex> g(mapLock_);
    // Emptied in one step, so the releases below run without mapLock_ held.
    taken.swap(items_);
  }
  for (auto& [record, item] : taken) {
    struct vnode* held = nullptr;
    {
      std::lock_guard<std::mutex> g(item->lock);
      // The vnode is claimed and the flags cleared under one lock, so releaseItem cannot drop the
      // same hold again. The release itself waits until the lock is free.
      if (item->live && item->attached_) held = item->vnode_;
      item->live = false;
      item->attached_ = false;
    }
    if (held != nullptr) kvfs_rele(held);
  }
  struct kvfs* fs;
  {
    std::lock_guard<std::mutex> g(fsLock_);
    fs = fs_;
    // Cleared before the unmount begins, so whoever asks from now on gets null instead of a handle
    // that is going away.
    fs_ = nullptr;
  }
  // After a fatal driver error no unmount is tried. The deactivation is reported as done, with the
  // reason in the mount log.
  if (kvfs_poisoned() != 0) {
    MountLog().Error("[%{public}s] qntfs: deactivate of a poisoned volume (K6): %{public}s; left dirty",
                     "MD-F136", kvfs_fatal_reason());
    countCode("MD-F136");
    counters_->time("deactivate", t0);
    done(0);
    return;
  }
  // The flushes asked for before this finish first.  A drain, not an empty
  // item run on the queue: with none asked for (an idle mount) the queue's
  // thread was started only to run that item, at every unmount.
  flushQueue_->Drain();
  int finalErr = 0;
  if (fs != nullptr) {
    int e = kvfs_unmount(fs, 0);
    if (e == 0) {
      MountLog().Info("qntfs: unmounted cleanly");
    } else if (e == Q_EIO) {
      // The unmount finished (the handle is gone: nothing to force), but its
      // last writes failed: what was written may not be on the disk, and the
      // volume is left marked dirty for the checker.
      finalErr = e;
      AppendDeactivateLog(LogTimestamp() + " pid " + std::to_string(::getpid()) +
                              " unmounted, but the last writes failed: error " + std::to_string(e),
                          true);
      countCode("MD-F148");
      MountLog().Error("[%{public}s] qntfs: unmounted, but the last writes failed (error %{public}d): "
                       "the volume is left marked dirty; check it",
                       "MD-F148", e);
    } else {
      // Does not make the log file: this line is kept only if an earlier one did. The closing line
      // below makes it when missing.
      AppendDeactivateLog(LogTimestamp() + " pid " + std::to_string(::getpid()) +
                              " first unmount failed: error " + std::to_string(e) + ", forcing",
                          false);
      countCode("MD-F148");
      MountLog().Error("[%{public}s] qntfs: unmount failed (error %{public}d), forcing", "MD-F148", e);
      // The forced result replaces the first error, so a forced unmount that succeeds is reported
      // as 0.
      finalErr = kvfs_unmount(fs, 1);
      MountLog().Error("[%{public}s] qntfs: forced unmount: error %{public}d", "MD-F148", finalErr);
    }
  }
  counters_->time("deactivate", t0);
  // Written after clean unmounts too, with error 0, so the log shows each deactivation that got
  // this far.
  AppendDeactivateLog(LogTimestamp() + " pid " + std::to_string(::getpid()) + " unmount error " +
                          std::to_string(finalErr) + " fatal " + kvfs_fatal_reason(),
                      true);
  done(finalErr);
}

// ---- reclaim

void NTFSWriteVolume::reclaimItem(const fskit::ItemPtr& item, fskit::Reply<void> reply) {
  auto self = shared_from_this();
  dispatchOn(itemKey(item), [self, item, reply] {
    self->reclaimOnLane(item);
    // The reply says the attempt is over. A reclaim that gave up shows in the mount log, not here.
    reply(fskit::Status{});
  });
}

void NTFSWriteVolume::reclaimItems(std::vector<fskit::ItemPtr> items, fskit::Reply<void> reply) {
  // One lane takes them all: a hand-off and a wait per item cost more than
  // the reclaim itself, and on a busy machine each wait is a wait for a
  // processor.
  auto self = shared_from_this();
  // Shared, so copying the body copies a pointer and not the whole list.
  auto held = std::make_shared<std::vector<fskit::ItemPtr>>(std::move(items));
  // The first item picks the lane. An empty list uses key 0 and still gets its reply.
  const uint64_t key = held->empty() ? 0 : itemKey(held->front());
  dispatchOn(key, [self, held, reply] {
    for (const auto& item : *held) self->reclaimOnLane(item);
    reply(fskit::Status{});
  });
}

void NTFSWriteVolume::reclaimOnLane(const fskit::ItemPtr& item) {
  const uint64_t t0 = ModuleClockNanos();
  clock::Clock* clock = Environment().clock;
  // Exclusive: waits for activations and creates, which hold the guard shared, to finish. After 10
  // seconds it gives up, so a busy volume does not block the lane without end.
  if (guardLock_.lockUntil(*clock, clock->UptimeNanos() + 10 * clock::kNanosPerSecond)) {
    auto kv = std::dynamic_pointer_cast<KVItem>(item);
    if (kv) {
      (void)item->tryReclaim([&] { releaseItem(kv); });
    }
    guardLock_.unlock();
  } else {
    MountLog().Error("qntfs: reclaim of record %{public}llu gave up: the volume stayed busy",
                     static_cast<unsigned long long>(
                         std::dynamic_pointer_cast<KVItem>(item) ? std::dynamic_pointer_cast<KVItem>(item)->record : 0));
  }
  counters_->time("reclaim", t0);
}

void NTFSWriteVolume::releaseItem(const KVItemPtr& item) {
  {
    std::lock_guard<std::mutex> g(mapLock_);
    auto it = items_.find(item->record);
    // Erased only if the map still holds this very item; a newer item for the same record stays.
    if (it != items_.end() && it->second == item) items_.erase(it);
  }
  struct vnode* held = nullptr;
  {
    std::lock_guard<std::mutex> g(item->lock);
    // Whoever clears the flags first, this or doDeactivate, gets the vnode to release; the other
    // finds nothing held.
    if (item->live && item->attached_) held = item->vnode_;
    item->live = false;
    item->attached_ = false;
  }
  // Done with both locks free, since the release may lead the driver into longer work.
  if (held != nullptr) kvfs_rele(held);
}

}  // namespace qm::module
