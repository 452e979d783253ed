// The read-write volume: an NTFS volume served to the framework by the NTFS
// driver, which runs inside the kernel emulation layer and is reached only
// through its kvfs_ calls (kvfs/kvfs_host.h, kvfs_fileops.h, kvfs_koio.h).
//
// The load creates it when the device is writable and the volume may be
// written.  Activation opens a fresh reader session to judge the volume,
// then mounts the driver over the device callbacks (a KVDevice: read, write
// and flush of the block device) and hands out the root item.  Every file
// or directory the framework holds is a KVItem: a driver vnode with its
// identity number and record number, one per record, reused while it stays
// valid.  Each operation takes an I/O reference on the vnode (kvfs_get with
// the identity number, through VnodeRef) and drops it before replying.  A
// file that was only looked up and read may let its vnode go while the
// framework still holds its item (KVItem says when); the next operation
// takes it again by record and sequence number.
//
//   ntfs_write_volume.cpp     the object: properties, statistics,
//                             activation, sync, deactivation, reclaim,
//                             lanes
//   ntfs_write_items.cpp      items, attributes, lookup, listing, reads,
//                             writes, attribute changes, symbolic links
//   ntfs_write_namespace.cpp  create, link, remove, rename
//   ntfs_write_xattr.cpp      extended attributes, the statistics text and
//                             the control attributes
//   ntfs_write_koio.cpp       kernel-offloaded I/O: block maps, completions,
//                             the lookup and create that pack extents
//
// Where work runs: on the caller's thread while the lane count is 0 (the
// start value; only the test channel's "qntfs.lanes" changes it), otherwise
// on one of 16 serial lanes chosen from the item's record number, or from
// the name and its directory, so that work on one file keeps its order.
//
// Durability: writes are not synchronous; a waiting sync (fsync, fsyncdir)
// commits everything written since the last commit (kvfs_fsync_commit) on
// the flush queue, and deactivation unmounts the driver, which syncs and
// flushes the device.  Memory: a write that leaves the page cache with more
// unwritten bytes than half its budget writes them out first.
//
// Locks, in this order: guardLock (shared by activation, the lookups, the
// creates and the extended-attribute operations; exclusive by reclaim),
// mapLock, an item's lock.  fsLock, laneLock, watchLock, flushLock and attachedLock are
// leaves.
//
// Every operation replies exactly once and times itself under its name in
// the module's counters.  Errors from the driver are counted with
// countCode(int) first; the volume's own refusals (ESTALE, EILSEQ, EINVAL,
// EAGAIN) are not.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_WRITE_VOLUME_H_
#define QM_QUILLMERENTFSMODULE_NTFS_WRITE_VOLUME_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "QuillmereNTFSModule/ntfs_active_volume.h"
#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_kv_device.h"
#include "QuillmereNTFSModule/ntfs_volume_guard.h"
#include "kvfs/kvfs_fileops.h"
#include "platform/dispatch/dispatch.h"
#include "platform/fskit/fskit_idle.h"
#include "platform/fskit/fskit_volume.h"

struct kvfs;
struct vnode;

namespace qm::module {

inline constexpr int kLaneCount = 16;
inline constexpr uint64_t kLaneMultiplier = 0x9E3779B97F4A7C15ull;
inline constexpr size_t kEnumerateBatch = 128;
inline constexpr uint64_t kDeferredFlushMillis = 500;
inline constexpr int64_t kLifsRecheckSeconds = 5;
// Directory read-ahead of a walk: subdirectories warmed at once, and most
// waiting to be warmed (more are skipped).
inline constexpr size_t kDirPrefetchWidth = 4;
inline constexpr int64_t kDirPrefetchQueued = 256;
// Slots of the table of directories a listing named (direct-mapped).
inline constexpr size_t kListedDirSlots = 1024;
// Files whose items keep their vnode while nothing uses them (KVItem).
inline constexpr size_t kAttachedFiles = 4096;

// One file or directory of the read-write volume.
//
// A live item normally holds a use reference on its vnode ("attached").  A
// file the kernel merely remembers (looked up, stat-ed, nothing in flight)
// need not keep its driver inode: once more than kAttachedFiles files are
// attached, the oldest quiet ones let their vnode go (detach) and the layer
// may recycle it.  The next request takes the vnode again by its record
// number, and only when the record still holds the same file (its sequence
// number is the one the item was made with).  A directory, a file with no
// name left (unlinked while the kernel may hold it open) and a file a
// request is using are never detached.
class KVItem final : public fskit::Item {
 public:
  KVItem(struct vnode* vnode, uint32_t vid, uint64_t record, uint32_t generation, bool directory)
      : record(record), sequence(generation), directory(directory), vnode_(vnode), vid_(vid) {}

  const uint64_t record;    // MFT record number (low 48 bits of the file number)
  const uint32_t sequence;  // the record's sequence number when the item was made
  const bool directory;

  // The directory state (directories only): a change counter that is the
  // listing's verifier, and the resume point of the last listing (cookie,
  // driver offset).  Touched by every change of the directory.
  struct Cursor {
    uint64_t fskit;
    uint64_t kext;
  };

  std::mutex lock;  // guards generation, cursor, live and the vnode members below
  uint64_t generation = 1;
  std::optional<Cursor> cursor;
  bool live = true;  // false once reclaimed; holds a use reference while live and attached

  // The file may use kernel-offloaded I/O: set once before the item is
  // published.
  bool koio = false;

  bool isLive() {
    std::lock_guard<std::mutex> g(lock);
    return live;
  }
  // Adds 1 to the generation and forgets the resume point.
  void touch() {
    std::lock_guard<std::mutex> g(lock);
    ++generation;
    cursor.reset();
  }
  // The vnode's identity number as last taken (for traces).
  uint32_t vid() {
    std::lock_guard<std::mutex> g(lock);
    return vid_;
  }
  // The vnode and its identity number as last taken.  Only the pair names
  // one life of one vnode (the layer raises a vnode's number at each reclaim
  // and never frees a vnode): the number alone repeats across vnodes.
  std::pair<const struct vnode*, uint32_t> identity() {
    std::lock_guard<std::mutex> g(lock);
    return {vnode_, vid_};
  }

  // A quiet file's item may go while the kernel remembers the file: the
  // volume lets its vnode go with it (as a detach does) and takes the file
  // again by its reference (record number, sequence number in the top 16
  // bits; NTFSWriteVolume::itemForReference).  A directory, a file changed
  // here and a reclaimed item are kept; so is a file without a name (the
  // kernel may have it open: letItemGo refuses it).
  std::optional<uint64_t> reference() const override;
  LetGo mayLetGo() override;
  static constexpr int kSequenceShift = 48;

 private:
  friend class NTFSWriteVolume;
  struct vnode* vnode_;  // owned by the kernel emulation layer; lock
  uint32_t vid_;         // the vnode's identity number; lock
  bool attached_ = true; // a use reference is held on vnode_; lock
  uint32_t busy_ = 0;    // I/O references taken through the volume and not yet given back; lock
  bool changed_ = false; // changed through this volume (or made by it): never detached; lock
};
// The framework holds an item for every file the kernel remembers (a
// listing of 100,000 files: 100,000 of them): keep it small.
static_assert(sizeof(KVItem) <= 176, "every remembered file has an item: keep it small");
using KVItemPtr = std::shared_ptr<KVItem>;

// The kernel's limits of inline I/O (sysctl "vfs.generic.lifs.*"): a read
// that fails is absent.
struct LifsLimits {
  std::optional<int32_t> maxInlineIOSize;
  std::optional<int32_t> maxWriteSize;
  std::optional<int32_t> maxSSDWriteSize;
};

class NTFSWriteVolume final : public fskit::Volume,
                              public fskit::VolumeOperations,
                              public fskit::XattrOperations,
                              public fskit::ReadWriteOperations,
                              public fskit::KernelOffloadedIOOperations,
                              public fskit::RememberedItemOperations,
                              public fskit::IdleGiveBackOperations,
                              public NTFSActiveVolume,
                              public std::enable_shared_from_this<NTFSWriteVolume> {
 public:
  static std::shared_ptr<NTFSWriteVolume> Create(std::shared_ptr<fskit::BlockDeviceResource> resource,
                                                 const std::string& label, const fskit::Uuid& uuid,
                                                 std::shared_ptr<NTFSCounters> counters);
  ~NTFSWriteVolume() override;
  NTFSWriteVolume(const NTFSWriteVolume&) = delete;
  NTFSWriteVolume& operator=(const NTFSWriteVolume&) = delete;

  // NTFSActiveVolume: a mount is held.
  bool isActive() const override;

  // Once the registry's host has seen no request for a while, the clean
  // pages and buffers go back to the system (dirty ones stay for the
  // volume's syncs).
  void setIdleGiveBacks(std::shared_ptr<fskit::IdleGiveBacks> registry) override;

  // Properties.
  fskit::VolumeCapabilities supportedVolumeCapabilities() const override;
  fskit::StatFSResult volumeStatistics() override;
  uint32_t requestedMountOptions() const override { return 0; }
  uint32_t maximumLinkCount() const override { return 1024; }
  uint32_t maximumNameLength() const override { return 255; }
  bool restrictsOwnershipChanges() const override { return true; }
  bool truncatesLongNames() const override { return false; }
  uint32_t maximumXattrSizeInBits() const override { return 63; }
  uint64_t maximumFileSize() const override { return INT64_MAX; }

  // Life cycle (ntfs_write_volume.cpp).
  void activate(const fskit::TaskOptions& options, fskit::Reply<fskit::ItemPtr> reply) override;
  void mount(const fskit::TaskOptions& options, fskit::Reply<void> reply) override;
  void synchronize(fskit::SyncFlags flags, fskit::Reply<void> reply) override;
  void unmount(fskit::Reply<void> reply) override;
  void deactivate(fskit::DeactivateOptions options, fskit::Reply<void> reply) override;
  // The same deactivation for the activation watchdog: the completion runs
  // once it is done.
  void deactivate(std::function<void()> completion);
  void reclaimItem(const fskit::ItemPtr& item, fskit::Reply<void> reply) override;
  void reclaimItems(std::vector<fskit::ItemPtr> items, fskit::Reply<void> reply) override;

  // Items (ntfs_write_items.cpp).
  void getAttributes(const fskit::AttributeRequest& request, const fskit::ItemPtr& item,
                     const fskit::OperationContext& ctx,
                     fskit::Reply<fskit::ItemAttributes> reply) override;
  void setAttributes(const fskit::SetAttributesRequest& request, const fskit::ItemPtr& item,
                     const fskit::OperationContext& ctx,
                     fskit::Reply<fskit::ItemAttributes> reply) override;
  void lookupItem(const fskit::FileName& name, const fskit::ItemPtr& directory,
                  const fskit::OperationContext& ctx,
                  fskit::Reply<fskit::LookupResult> reply) override;
  void readSymbolicLink(const fskit::ItemPtr& item, const fskit::OperationContext& ctx,
                        fskit::Reply<fskit::SymlinkResult> reply) override;
  void enumerateDirectory(const fskit::ItemPtr& directory, uint64_t cookie, uint64_t verifier,
                          const fskit::AttributeRequest* attributes,
                          fskit::DirectoryEntryPacker& packer, const fskit::OperationContext& ctx,
                          fskit::Reply<uint64_t> reply) override;
  void read(const fskit::ItemPtr& item, int64_t offset, int64_t length,
            fskit::MutableBuffer buffer, fskit::Reply<fskit::ReadResult> reply) override;
  void write(std::span<const uint8_t> contents, const fskit::ItemPtr& item, int64_t offset,
             fskit::Reply<fskit::WriteResult> reply) override;

  // Namespace (ntfs_write_namespace.cpp).
  void createItem(const fskit::FileName& name, fskit::ItemType type,
                  const fskit::ItemPtr& directory, const fskit::SetAttributesRequest& attributes,
                  const fskit::OperationContext& ctx,
                  fskit::Reply<fskit::CreateResult> reply) override;
  void createSymbolicLink(const fskit::FileName& name, const fskit::ItemPtr& directory,
                          const fskit::SetAttributesRequest& attributes,
                          const fskit::FileName& contents, const fskit::OperationContext& ctx,
                          fskit::Reply<fskit::CreateResult> reply) override;
  void createLink(const fskit::ItemPtr& item, const fskit::FileName& name,
                  const fskit::ItemPtr& directory, const fskit::OperationContext& ctx,
                  fskit::Reply<fskit::FileName> reply) override;
  void removeItem(const fskit::ItemPtr& item, const fskit::FileName& name,
                  const fskit::ItemPtr& directory, const fskit::OperationContext& ctx,
                  fskit::Reply<void> reply) override;
  void renameItem(const fskit::ItemPtr& item, const fskit::ItemPtr& sourceDirectory,
                  const fskit::FileName& sourceName, const fskit::FileName& destinationName,
                  const fskit::ItemPtr& destinationDirectory, const fskit::ItemPtr& overItem,
                  const fskit::OperationContext& ctx, fskit::Reply<fskit::FileName> reply) override;

  // Extended attributes (ntfs_write_xattr.cpp).
  void getXattr(const fskit::FileName& name, const fskit::ItemPtr& item,
                const fskit::OperationContext& ctx,
                fskit::Reply<std::vector<uint8_t>> reply) override;
  void setXattr(const fskit::FileName& name, const std::optional<std::vector<uint8_t>>& value,
                const fskit::ItemPtr& item, fskit::SetXattrPolicy policy,
                const fskit::OperationContext& ctx, fskit::Reply<fskit::SpaceResult> reply) override;
  void listXattrs(const fskit::ItemPtr& item, const fskit::OperationContext& ctx,
                  fskit::Reply<std::vector<fskit::FileName>> reply) override;

  // Kernel-offloaded I/O (ntfs_write_koio.cpp).
  void blockmapFile(const fskit::ItemPtr& item, int64_t offset, int64_t length, uint32_t flags,
                    uint64_t operationID, fskit::ExtentPacker& packer,
                    fskit::Reply<fskit::SpaceResult> reply) override;
  void completeIO(const fskit::ItemPtr& item, int64_t offset, int64_t length,
                  std::optional<fskit::Error> status, uint32_t flags, uint64_t operationID,
                  fskit::Reply<fskit::ItemAttributes> reply) override;
  void lookupItem(const fskit::FileName& name, const fskit::ItemPtr& directory,
                  fskit::ExtentPacker& packer, const fskit::OperationContext& ctx,
                  fskit::Reply<fskit::LookupResult> reply) override;
  void createFile(const fskit::FileName& name, const fskit::ItemPtr& directory,
                  const fskit::SetAttributesRequest& attributes, fskit::ExtentPacker& packer,
                  const fskit::OperationContext& ctx,
                  fskit::Reply<fskit::CreateResult> reply) override;

  // Items given back while the kernel remembers their files
  // (ntfs_write_items.cpp): the live item of the record when it still
  // holds this file, else the file taken again by record and sequence
  // number (ESTALE when it is gone).
  void itemForReference(uint64_t reference, const fskit::OperationContext& ctx,
                        fskit::Reply<fskit::LookupResult> reply) override;
  // Drops an item the framework lets go when it is quiet, still named, and
  // held by the table and the caller alone, detaching it first.
  bool letItemGo(const fskit::ItemPtr& item) override;

  // Whether regular files that cannot use offloaded I/O may be written
  // inline; false marks them immutable in their attributes.  Cached for 5
  // seconds.
  bool lifsSafe();
  // The free bytes of the mounted volume, or absent.
  std::optional<uint64_t> freeSpace();
  // The statistics text of "qntfs.stats".
  std::string statisticsText();

  // For tests: the number of live items in the table, the lane count, and
  // the source of the kernel's inline-I/O limits (default: a host without
  // such limits, whose writes are never inline: safe).
  size_t itemCount() const;
  // For tests: the files whose items hold their vnode now, and how many may
  // (kAttachedFiles unless changed).
  size_t attachedFileCount() const;
  void setAttachedFileLimit(size_t n);
  int64_t laneCount() const;
  void setLaneCount(int64_t n);
  void setLifsSource(std::function<LifsLimits()> source);
  // Directory read-ahead (on by default): whether a listing of a directory
  // that an earlier listing named warms its subdirectories; the number of
  // subdirectories warmed so far; and a wait for those queued.
  void setDirPrefetch(bool on);
  uint64_t dirPrefetches() const;
  void waitForDirPrefetches();

  // Lane keys.
  static uint64_t itemKey(const fskit::ItemPtr& item);
  static uint64_t nameKey(const fskit::ItemPtr& directory, const fskit::FileName& name);

 private:
  NTFSWriteVolume(std::shared_ptr<fskit::BlockDeviceResource> resource, const std::string& label,
                  const fskit::Uuid& uuid, std::shared_ptr<NTFSCounters> counters);

  // The mount, copied under fsLock; null without one.
  struct kvfs* mountHandle() const;

  // Runs `body` inline (lane count 0) or on the lane of `key`.
  void dispatchOn(uint64_t key, std::function<void()> body);
  // The same with the lane count read by the caller.
  void dispatchOn(uint64_t key, int64_t lanes, std::function<void()> body);

  // One reclaim, on the lane that runs it: waits up to 10 s (on the
  // environment's clock) for the guard, then lets the item go.
  void reclaimOnLane(const fskit::ItemPtr& item);

  // An I/O reference on an item's vnode for the length of a scope (or on a
  // vnode handed out with one, adopted).  While it is held the item stays
  // attached; take() attaches a detached item again first.
  class VnodeRef {
   public:
    explicit VnodeRef(NTFSWriteVolume* volume) : volume_(volume) {}
    ~VnodeRef() { reset(); }
    VnodeRef(const VnodeRef&) = delete;
    VnodeRef& operator=(const VnodeRef&) = delete;
    // 0, or ESTALE for an item no longer live or whose file is gone, or the
    // driver's errno.  `changes`: the caller may change the file (its data,
    // attributes, names or extended attributes); such an item keeps its
    // vnode from then on.
    int take(const KVItemPtr& item, bool changes = false);
    void adopt(struct vnode* vp);
    void reset();
    struct vnode* get() const { return vp_; }

   private:
    NTFSWriteVolume* volume_;
    KVItemPtr item_;
    struct vnode* vp_ = nullptr;
  };

  // Item registration: the KVItem of a vnode on which the caller holds an
  // I/O reference, reused when the table's item is this vnode and live, or
  // is this file detached from its vnode (then attached to this one).
  // `made`: the file was just made here, so its item keeps its vnode.
  fskit::Result<KVItemPtr> itemFor(struct vnode* vp, bool made = false);
  // Under item.lock: makes sure the live item holds a use reference on a
  // vnode of its file, taking it again by record number when it was let go
  // and recycled.  0 or an errno; *again: the item was attached here.
  int attachLocked(KVItem& item, bool* again);
  // Notes a file item that has just been attached; past the limit the
  // oldest attached files that nothing uses let their vnodes go.
  void noteAttached(const KVItemPtr& item);
  // Lets the item's vnode go when it is quiet.  kBusy: a request is using
  // it (try again later); kKept: it keeps its vnode (gone, a directory,
  // changed here, without a name).
  enum class Detach { kDone, kBusy, kKept };
  Detach detach(KVItem& item);
  // The framework attributes of a vnode (I/O reference held).
  fskit::Result<fskit::ItemAttributes> attributesFor(struct vnode* vp);
  // The attributes of an item, taking the I/O reference itself.
  fskit::Result<fskit::ItemAttributes> currentAttributes(const KVItemPtr& item);
  // The item as a live KVItem, or null.
  static KVItemPtr liveItem(const fskit::ItemPtr& item);
  // The name as UTF-8 text without NUL or "/", or absent (EILSEQ).
  static std::optional<std::string> nameString(const fskit::FileName& name);
  // Trace of a record that was removed through this volume.
  void watch(const char* op, const fskit::ItemPtr& item, const std::string& detail);
  // Namespace event log of creates, removes and renames.
  void logEvent(const char* op, const KVItemPtr& dir, const std::string& name,
                const KVItemPtr& item, int err, const std::string& detail);

  void doLookup(const fskit::FileName& name, const fskit::ItemPtr& directory,
                fskit::ExtentPacker* packer, fskit::Reply<fskit::LookupResult> reply);
  // What a namespace operation works on: its item (when it names one) and
  // directories, live, and its names as driver text.
  struct NamespaceCall {
    KVItemPtr item;
    std::vector<KVItemPtr> dirs;
    std::vector<std::string> names;
    struct vnode* vnode = nullptr;          // the item's, with an I/O reference
    std::vector<struct vnode*> dirVnodes;  // the directories', with I/O references
  };
  // The frame of the namespace operations (ntfs_write_namespace.cpp): ESTALE
  // when the item (if given) or a directory is no longer live, EILSEQ for a
  // name that is not one, the driver's error when an I/O reference on a
  // directory cannot be taken; else `body` runs with those references held
  // and they are given back.  Times the operation under `timing` and replies
  // once.
  template <class T, class Body>
  void namespaceCall(const char* timing, const fskit::Reply<T>& reply, const fskit::ItemPtr* item,
                     std::initializer_list<fskit::ItemPtr> dirs,
                     std::initializer_list<const fskit::FileName*> names, Body body);
  void doCreate(const fskit::FileName& name, fskit::ItemType type, const fskit::ItemPtr& directory,
                const fskit::SetAttributesRequest& attributes, const fskit::FileName* contents,
                const char* timing, fskit::Reply<fskit::CreateResult> reply);
  void doDeactivate(std::function<void(int)> done);
  void releaseItem(const KVItemPtr& item);
  void scheduleDeferredFlush();
  // After a write or a create: when the page cache holds more unwritten
  // bytes than half its budget, or the driver more than kRecordsBehind MFT
  // records changed and not yet written back (kvfs_records_unwritten, counted
  // above what the last round left), a waited volume sync on the flush queue
  // writes them out while the writers go on; past three quarters of the
  // budget (twice the records) the writer waits for it, so that a stream of
  // writes or of new files without syncs holds the caches' budgets and a
  // bounded number of records instead of growing with the data and the
  // files.
  void writeBehind();
  static constexpr uint64_t kRecordsBehind = 1024;
  void startWriteBehind();  // once writeBehindRunning_ is set
  // Directory read-ahead of a walk.  A listing from its start notes its
  // directory; a directory that an earlier listing named as an entry is
  // being walked into, so the subdirectories its listing names are warmed
  // in the background: each one looked up and the start of its listing
  // read, which brings its record and its index blocks into the caches that
  // every read and write go through (nothing is kept beside them, so
  // nothing can be stale).  True when `dir`'s listing should warm.
  bool notedListing(uint64_t dirRecord, const std::vector<uint64_t>& subdirRecords);
  void prefetchSubdirectories(const KVItemPtr& dir, std::vector<std::string> names);
  void drainWaiters();
  // Packs the extents of [offset, offset + length) into the packer: 0 or
  // the driver's errno.
  int packExtents(struct vnode* vp, uint64_t offset, uint64_t length, bool forWrite,
                  fskit::ExtentPacker& packer);

  // Control attributes (test channel): true when the name was taken (the
  // error, if any, in *err).
  bool controlSet(const std::string& name, const std::vector<uint8_t>& value, int* err);
  // The value of a control name read back (qntfs.sysctl.<leaf>), or nothing
  // when `name` is an ordinary attribute.
  std::optional<fskit::Result<std::vector<uint8_t>>> controlGet(const std::string& name);

  KVDevice device_;
  const std::shared_ptr<NTFSCounters> counters_;
  fskit::IdleGiveBack idleGiveBack_;
  const std::string volumeLabel_;

  mutable std::mutex fsLock_;
  struct kvfs* fs_ = nullptr;  // guarded by fsLock_
  bool ignoreCase_ = false;    // names looked up ignoring case; guarded by fsLock_

  VolumeGuard guardLock_;

  mutable std::mutex mapLock_;
  std::unordered_map<uint64_t, KVItemPtr> items_;  // guarded by mapLock_

  // Attached file items, oldest first (some may have gone or been detached
  // since); a leaf lock.
  mutable std::mutex attachedLock_;
  std::deque<std::weak_ptr<KVItem>> attached_;  // guarded by attachedLock_
  size_t attachedLimit_ = kAttachedFiles;        // guarded by attachedLock_

  std::array<std::shared_ptr<dispatch::Queue>, kLaneCount> lanes_;
  mutable std::mutex laneLock_;
  int64_t laneCount_ = 0;         // guarded by laneLock_
  int64_t inflight_ = 0;          // guarded by laneLock_
  int64_t inflightMax_ = 0;       // guarded by laneLock_
  bool koioFlag_ = true;          // guarded by laneLock_
  int64_t lifsCheckedAt_ = INT64_MIN;  // uptime ns; guarded by laneLock_
  bool lifsOK_ = false;           // guarded by laneLock_
  int64_t lifsGuard_ = 0;         // guarded by laneLock_
  bool wlogFlag_ = false;         // guarded by laneLock_
  std::function<LifsLimits()> lifsSource_;  // guarded by laneLock_

  std::mutex watchLock_;
  // The records of removed files, with the sequence number of the file each
  // held: requests on those files' items are traced.  A record leaves when
  // a new file takes it (itemFor), so the set holds only records still free.
  std::unordered_map<uint64_t, uint32_t> watched_;  // guarded by watchLock_
  std::atomic<size_t> watchedCount_{0};              // its size (set under watchLock_), read without it

  std::mutex writeBehindLock_;  // a leaf
  std::condition_variable writeBehindDone_;
  bool writeBehindRunning_ = false;  // guarded by writeBehindLock_
  uint64_t writeBehindRounds_ = 0;   // guarded by writeBehindLock_
  std::atomic<uint64_t> recordsAfterWriteBehind_{0};  // kvfs_records_unwritten() after the last round

  std::shared_ptr<dispatch::Queue> prefetchQueue_;
  mutable std::mutex prefetchLock_;  // a leaf
  std::array<uint64_t, kListedDirSlots> listedDirs_{};  // records named by listings; guarded by prefetchLock_
  bool prefetchOn_ = true;        // guarded by prefetchLock_
  bool prefetchStopped_ = false;  // deactivating; guarded by prefetchLock_
  int64_t prefetchQueued_ = 0;    // guarded by prefetchLock_
  uint64_t prefetchDone_ = 0;     // guarded by prefetchLock_

  std::shared_ptr<dispatch::Queue> flushQueue_;
  std::mutex flushLock_;
  bool flushPending_ = false;                                      // guarded by flushLock_
  std::vector<std::function<void(std::optional<fskit::Error>)>> waiters_;  // guarded by flushLock_
};

// An errno from the driver as the error a request answers, counted with
// countCode(int) first.
fskit::Error DriverError(int e);

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_WRITE_VOLUME_H_
