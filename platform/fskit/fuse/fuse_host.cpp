// The FUSE host (see fuse_host.h for the request mapping).
//
// Layout of this file: state (nodes, handles), small helpers, the request
// handlers (each one function: work out the answer, then send exactly one
// reply), the operations table, and the FuseHost life cycle.
//
// Every call into the volume goes through AwaitReply: the handler waits for the
// volume's reply, so packers and buffers handed to the volume live until it
// has answered, and the FUSE reply is sent from the handler's own thread.

#define FUSE_USE_VERSION 312

#include "platform/fskit/fuse/fuse_host.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/errno/qerrno.h"
#include "platform/fskit/fuse/fuse_listing.h"
#include "platform/fskit/fskit_idle.h"
#include "platform/fskit/fskit_xattr_names.h"
#include "platform/fskit/fuse/fuse_loop.h"
#include "platform/log/log.h"

namespace qm::fskit::fuse {
namespace {

constexpr uint64_t kEndCookie = ~0ull;
constexpr uint32_t kMaxTransfer = 1u << 20;  // max_read and max_write: 1 MiB
// The kernel's read-ahead for the mount: eight transfers, so that several
// reads of a sequential reader are in flight at once.
constexpr unsigned kReadAheadKib = 8 * kMaxTransfer / 1024;
constexpr size_t kLookupExtents = 256;       // extents kept from a lookup
constexpr size_t kBlockmapExtents = 256;     // extents asked per blockmap
constexpr uint32_t kUnknownOwner = 99;       // "unknown" user and group: whoever looks
constexpr const char* kXattrPrefix = kMountedXattrPrefix;
constexpr size_t kXattrPrefixLen = kMountedXattrPrefixLength;
// The kernel's notification that makes every entry it keeps stale, and the
// protocol version that brought it (newer than this system's headers).
constexpr int32_t kNotifyIncEpoch = 8;
constexpr uint32_t kEpochMinor = 44;
// Reclaims of forgotten items wait for a moment without requests, but not
// longer than this, nor more of them than this (Host::Overdue).
constexpr uint64_t kMaxReclaimPutOffNs = 20000000;
constexpr size_t kMaxReclaimsPutOff = 256;
// Read-write mounts: the newest nodes that keep their items whatever the
// volume says, and the oldest looked at per node given an item
// (Host::LetGoOldest).
constexpr size_t kHeldUnchecked = 64;
constexpr int kLetGoLooks = 2;

uint64_t SteadyNanos() { return clock::SystemClock().UptimeNanos(); }

// The values that getxattr size queries answered, kept for the read that
// follows: a caller sizes its buffer by the query and then reads, and a
// value that changes in between (a statistics text grows as it is read)
// would fail that read with ERANGE.  The read gets the very value whose
// size the query answered; a read without a query before it, or one that
// comes late, asks the volume afresh.
class XattrSizeAnswers {
 public:
  void Keep(fuse_ino_t ino, pid_t pid, const char* name, std::vector<uint8_t> value) {
    std::lock_guard<std::mutex> g(mu_);
    Drop(ino, pid, name);
    if (kept_.size() >= kMaxKept) kept_.pop_front();
    kept_.push_back(Kept{ino, pid, name, std::move(value), SteadyNanos()});
  }
  // The value kept for this caller and name, taken out; none when there is
  // none or it is stale.
  std::optional<std::vector<uint8_t>> Take(fuse_ino_t ino, pid_t pid, const char* name) {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->ino != ino || it->pid != pid || it->name != name) continue;
      std::optional<std::vector<uint8_t>> v;
      if (SteadyNanos() - it->at_ns < kFreshNanos) v = std::move(it->value);
      kept_.erase(it);
      return v;
    }
    return std::nullopt;
  }
  // A change of the attribute: what was kept for it is stale for everyone.
  void Forget(fuse_ino_t ino, const char* name) {
    std::lock_guard<std::mutex> g(mu_);
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                               [&](const Kept& k) { return k.ino == ino && k.name == name; }),
                kept_.end());
  }

 private:
  struct Kept {
    fuse_ino_t ino;
    pid_t pid;
    std::string name;
    std::vector<uint8_t> value;
    uint64_t at_ns;
  };
  static constexpr size_t kMaxKept = 16;
  static constexpr uint64_t kFreshNanos = 2'000'000'000;

  // REQUIRES: mu_.
  void Drop(fuse_ino_t ino, pid_t pid, const char* name) {
    kept_.erase(std::remove_if(kept_.begin(), kept_.end(),
                               [&](const Kept& k) { return k.ino == ino && k.pid == pid && k.name == name; }),
                kept_.end());
  }

  std::mutex mu_;
  std::deque<Kept> kept_;
};

const log::Logger& HostLog() {
  static const log::Logger logger("com.marrowbylabs.quillmere.fskit", "fuse");
  return logger;
}

// The FUSE offset that carries a volume cookie, and back.  Offsets are
// signed: the end cookie (all ones) travels as INT64_MAX.
off_t CookieToOffset(uint64_t cookie) {
  if (cookie == kEndCookie || cookie > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
  return static_cast<off_t>(cookie);
}
uint64_t OffsetToCookie(off_t off) {
  if (off == INT64_MAX) return kEndCookie;
  return static_cast<uint64_t>(off);
}

mode_t TypeBits(ItemType type) {
  switch (type) {
    case ItemType::kDirectory:
      return S_IFDIR;
    case ItemType::kSymlink:
      return S_IFLNK;
    case ItemType::kFIFO:
      return S_IFIFO;
    case ItemType::kCharDevice:
      return S_IFCHR;
    case ItemType::kBlockDevice:
      return S_IFBLK;
    case ItemType::kSocket:
      return S_IFSOCK;
    default:
      return S_IFREG;
  }
}

// Transfer buffers, reused last-in first-out: the kernel hands requests to
// the waiting workers in turn, so a buffer per thread would cycle through
// as many megabytes as there are threads; a shared stack keeps the few in
// use warm in the processor's caches.
class BufferPool {
 public:
  class Lease {
   public:
    Lease(BufferPool* pool, std::unique_ptr<char[]> buf) : pool_(pool), buf_(std::move(buf)) {}
    ~Lease() { pool_->Give(std::move(buf_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    char* get() const { return buf_.get(); }

   private:
    BufferPool* pool_;
    std::unique_ptr<char[]> buf_;
  };

  Lease Take() {
    std::unique_ptr<char[]> b;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    // Not zero-filled: every request writes what it replies.
    if (!b) b.reset(new char[kMaxTransfer]);
    return Lease(this, std::move(b));
  }

 private:
  void Give(std::unique_ptr<char[]> b) {
    std::lock_guard<std::mutex> g(mu_);
    free_.push_back(std::move(b));
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;  // guarded by mu_
};

BufferPool& Buffers() {
  static BufferPool* pool = new BufferPool;
  return *pool;
}

}  // namespace

// Makes the part `slot` points at on first use; threads that race for it
// agree on one.
template <typename T>
T& MadeOnce(std::atomic<T*>& slot) {
  T* p = slot.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  auto* made = new T;
  if (slot.compare_exchange_strong(p, made, std::memory_order_acq_rel, std::memory_order_acquire)) return *made;
  delete made;
  return *p;
}

// One item the kernel knows, under one node id.  A node that a directory
// listing handed out (readdirplus) knows only its directory and name until a
// request needs the item: Host::Resolve then looks it up.
//
// The kernel keeps a node for every file it has seen (a recursive listing of
// 100,000 files makes 100,000), so what only some nodes need is made when
// first needed: the memo of a directory's last lookup, and the write lock
// and extents of a file that is written or read straight from the device,
// the lock of a listed node's lookup, and the name the kernel keeps of a
// looked-up file.  That took a node from 400 bytes to 144.
struct Node {
  // A directory's last name looked up and the item it named, with
  // `name_changes` as it was before that lookup began: while the count is
  // the same, no name of the directory has changed since, so the name still
  // names that item.  Guarded by mu.
  struct LookupMemo {
    std::mutex mu;
    std::string name;
    std::weak_ptr<Item> item;
    uint64_t at = 0;
  };
  struct FileIo {
    // Writes of a regular file on a read-write mount, one at a time: an
    // offloaded write's map, device write and completion never interleave
    // with another write or a truncation of the file.
    std::mutex write_mu;
    // Extents of the item's data, sorted by file offset and contiguous: from
    // a packer lookup or a blockmap.  Guarded by extents_mu.
    std::mutex extents_mu;
    std::vector<PackedExtent> extents;
  };

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node() {
    delete memo.load(std::memory_order_relaxed);
    delete io.load(std::memory_order_relaxed);
    delete resolving.load(std::memory_order_relaxed);
  }

  uint64_t id = 0;
  // Written under Host::mu_: given once per attachment, taken away only
  // while nothing but the table holds the node (Host::LetGoOldest, on
  // read-write mounts); read under Host::mu_, or after Resolve by a holder
  // of the node.
  ItemPtr item;
  uint64_t nlookup = 0;  // guarded by Host::mu_
  // The volume's file identifier (read-only mounts); on read-write mounts,
  // once the item was let go, the reference it is taken again by.
  uint64_t fileID = 0;
  // Where a listed node is found again (read-only mounts): its directory
  // and name.  Set when the node is made, never changed.  On read-write
  // mounts `name` is the spelling of the file's name the kernel keeps
  // (Host::KeepName), in the directory whose node id is kept_dir (0: none
  // kept); both guarded by Host::mu_.
  std::shared_ptr<Node> parent;
  std::string name;
  // One lookup of a listed node at a time; made by the first.
  std::atomic<std::mutex*> resolving{nullptr};
  // A directory the kernel may keep a listing of without attributes.
  std::atomic<bool> listed_names_only{false};
  // Whether the volume last reported the item as a file whose writes may
  // go straight to the device (see size_seen).
  std::atomic<bool> offload_seen{false};

  // A directory's changes of names made through this host: every create,
  // link, removal and rename in it adds one once the volume has answered.
  std::atomic<uint64_t> name_changes{0};
  std::atomic<LookupMemo*> memo{nullptr};  // made by the first lookup in it
  std::atomic<FileIo*> io{nullptr};        // made by the first write or extents

  LookupMemo& Memo() { return MadeOnce(memo); }
  FileIo& Io() { return MadeOnce(io); }
  std::mutex& Resolving() { return MadeOnce(resolving); }

  // The size and offloaded-I/O permission the volume last reported for the
  // item.  They only choose the path of a write; the completion's answer
  // says whether the write took.
  std::atomic<uint64_t> size_seen{0};

  uint64_t kept_dir = 0;
  bool KeptAs(uint64_t dir, const std::string& spelling) const {
    return kept_dir != 0 && kept_dir == dir && name == spelling;
  }
  void KeepNone() {
    kept_dir = 0;
    std::string().swap(name);
  }

  void NoteAttributes(const ItemAttributes& a) {
    size_seen.store(a.size, std::memory_order_relaxed);
    offload_seen.store(!a.inhibitKernelOffloadedIO && a.type == ItemType::kFile, std::memory_order_relaxed);
  }
  void SetExtents(std::vector<PackedExtent>&& extents) {
    FileIo& f = Io();
    std::lock_guard<std::mutex> g(f.extents_mu);
    f.extents = std::move(extents);
  }
};
// The kernel makes one node for every file it has seen (a recursive
// listing of 100,000 files makes 100,000): what a node holds stays small.
static_assert(sizeof(Node) <= 144, "a node grew: make what only some nodes need when first needed");
using NodePtr = std::shared_ptr<Node>;

struct DirHandle {
  NodePtr node;
  std::mutex mu;          // readdir calls of one handle run one at a time
  uint64_t verifier = 0;  // guarded by mu
};

struct FileHandle {
  NodePtr node;
  uint64_t size = 0;       // data size when opened (the volume is read-only)
  bool offloaded = false;  // reads go straight to the device
};

class Host final : public DeferredWork {
 public:
  Host(VolumePtr volume, ItemPtr root, std::shared_ptr<BlockDeviceResource> device,
       HostConfig config)
      : volume_(std::move(volume)),
        vops_(dynamic_cast<VolumeOperations*>(volume_.get())),
        xops_(dynamic_cast<XattrOperations*>(volume_.get())),
        rwops_(dynamic_cast<ReadWriteOperations*>(volume_.get())),
        koops_(dynamic_cast<KernelOffloadedIOOperations*>(volume_.get())),
        remembered_(dynamic_cast<RememberedItemOperations*>(volume_.get())),
        idleops_(dynamic_cast<IdleGiveBackOperations*>(volume_.get())),
        device_(std::move(device)),
        cfg_(std::move(config)) {
    // The volume's give-backs go into this host's registry, which its
    // request loop runs when requests stop.
    if (idleops_ != nullptr) idleops_->setIdleGiveBacks(give_backs_);
    auto node = std::make_shared<Node>();
    node->id = FUSE_ROOT_ID;
    node->item = std::move(root);
    node->nlookup = 1;  // the kernel's own, never forgotten
    if (node->item) {
      node->item->frameworkRetain();
      by_item_[node->item.get()] = node->id;
    }
    nodes_[node->id] = node;
    uint64_t size = 0;
    if (device_ && !__builtin_mul_overflow(device_->blockCount(), device_->blockSize(), &size)) {
      device_size_ = size;
    }
  }

  // Handles the kernel has not released yet go with the host: a mount that
  // ends while files or directories are open never gets their release.
  ~Host() {
    for (FileHandle* fh : files_) delete fh;
    for (DirHandle* dh : dirs_) delete dh;
  }

  // ---- state

  // Registers a handle given to the kernel; DropHandle frees it at its
  // release.
  template <class H>
  H* NewHandle(H* h) {
    std::lock_guard<std::mutex> g(mu_);
    HandlesOf(h).insert(h);
    return h;
  }
  template <class H>
  void DropHandle(H* h) {
    if (h == nullptr) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      HandlesOf(h).erase(h);
    }
    delete h;
  }
  // REQUIRES: mu_.
  std::unordered_set<FileHandle*>& HandlesOf(FileHandle*) { return files_; }
  std::unordered_set<DirHandle*>& HandlesOf(DirHandle*) { return dirs_; }

  NodePtr NodeOf(fuse_ino_t ino) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = nodes_.find(ino);
    return it == nodes_.end() ? nullptr : it->second;
  }

  // Items let go under mu_, with their nodes' ids, for LetGo after it.
  using LetGoList = std::vector<std::pair<uint64_t, ItemPtr>>;

  // Takes one kernel reference to the item's node (made when new).  On a
  // read-only mount a node that a listing made for the same file takes the
  // item, so that the file keeps one node id.
  NodePtr Remember(const ItemPtr& item, uint64_t fileID) {
    LetGoList let_go;
    NodePtr node = RememberLocked(item, fileID, &let_go);
    LetGo(std::move(let_go));
    return node;
  }
  NodePtr RememberLocked(const ItemPtr& item, uint64_t fileID, LetGoList* let_go) {
    std::lock_guard<std::mutex> g(mu_);
    NodePtr node;
    auto it = by_item_.find(item.get());
    if (it != by_item_.end()) {
      node = nodes_[it->second];
    } else if (auto f = by_file_.find(fileID); cfg_.readOnly && f != by_file_.end() &&
                                               nodes_[f->second]->item == nullptr) {
      node = nodes_[f->second];
      Attach(node, item);
    } else if (NodePtr gone = LetGoNodeOf(*item)) {
      // The file of a node whose item was let go: that node again.
      node = std::move(gone);
      Attach(node, item);
      LetGoOldest(node, let_go);
    } else {
      node = std::make_shared<Node>();
      node->id = next_id_++;
      node->item = item;
      node->fileID = fileID;
      nodes_[node->id] = node;
      by_item_[item.get()] = node->id;
      if (cfg_.readOnly) by_file_.emplace(fileID, node->id);
      LetGoOldest(node, let_go);
    }
    ++node->nlookup;
    item->frameworkRetain();
    return node;
  }

  // ---- items let go while the kernel remembers their files
  //
  // On a read-write mount the kernel remembers every file it was told of
  // until it forgets it (a recursive listing of 100,000 files: 100,000),
  // and each node held the volume's item for it.  A node that no request
  // and no open file uses gives its item back when the item says it may go
  // (Item::mayLetGo: a quiet file the volume can take again) and the volume
  // takes it (letItemGo); the node keeps its id, lookup count and kept name, and
  // the item's reference, by which the volume takes the file again at the
  // node's next request (ResolveLetGo) and by which a lookup of the file
  // finds the node again (LetGoNodeOf): inode numbers, hard links and
  // forget counts are as before.  Nodes are looked at oldest first, a few
  // per node given an item, past the newest kHeldUnchecked.

  // The node without item whose file is the item's, or null.  Under mu_.
  NodePtr LetGoNodeOf(const Item& item) {
    if (cfg_.readOnly || remembered_ == nullptr) return nullptr;
    auto ref = item.reference();
    if (!ref) return nullptr;
    auto f = by_file_.find(*ref);
    if (f == by_file_.end()) return nullptr;
    auto n = nodes_.find(f->second);
    if (n == nodes_.end() || n->second->item) return nullptr;
    return n->second;
  }

  // Notes a node just given an item, and lets the items of the oldest go
  // where they may: into *let_go, for LetGo once mu_ is released.  Under
  // mu_.
  void LetGoOldest(const NodePtr& node, LetGoList* let_go) {
    if (cfg_.readOnly || remembered_ == nullptr || node->id == FUSE_ROOT_ID) return;
    held_.push_back(node->id);
    // Entries of forgotten nodes are dropped as they come up; a queue much
    // longer than the table is mostly such entries.
    int looks = held_.size() > 2 * nodes_.size() + kHeldUnchecked ? 2 * kLetGoLooks : kLetGoLooks;
    for (; looks > 0 && held_.size() > kHeldUnchecked; --looks) {
      const uint64_t id = held_.front();
      held_.pop_front();
      auto it = nodes_.find(id);
      if (it == nodes_.end() || !it->second->item) continue;  // forgotten, or let go already
      // Held by a request or an open file: it may read the node's item
      // without mu_ (see Node::item).
      if (it->second.use_count() > 1) {
        held_.push_back(id);
        continue;
      }
      {
        // The count was read relaxed: a copy of the pointer, an acquiring
        // increment of the same count, orders the last holder's reads of
        // the node's item before the change below.
        NodePtr order = it->second;
      }
      Node& old = *it->second;
      const Item::LetGo may = old.item->mayLetGo();
      if (may == Item::LetGo::kKeep) continue;
      auto ref = old.item->reference();
      if (may == Item::LetGo::kNotNow || !ref) {
        if (ref) held_.push_back(id);
        continue;
      }
      auto i = by_item_.find(old.item.get());
      if (i != by_item_.end() && i->second == id) by_item_.erase(i);
      // Its kept name stays with it (a change under another spelling still
      // makes every kept name stale); the index finds nodes with items,
      // and the next answer under that name enters it again.
      UnindexKept(old);
      old.item->frameworkRelease(old.nlookup);
      old.fileID = *ref;
      by_file_[*ref] = id;
      let_go->emplace_back(id, std::move(old.item));
      old.item = nullptr;
    }
  }

  // Offers the items let go to the volume.  One the volume keeps (held
  // meanwhile by a request that took it from the volume, or a file without
  // a name) goes back to its node, or to the reclaim when its node was
  // forgotten or has an item again.  Without mu_.
  void LetGo(LetGoList items) {
    for (auto& [id, item] : items) {
      if (remembered_->letItemGo(item)) continue;
      {
        std::lock_guard<std::mutex> g(mu_);
        auto it = nodes_.find(id);
        if (it != nodes_.end() && it->second->item == item) continue;
        if (it != nodes_.end() && !it->second->item) {
          Attach(it->second, item);
          held_.push_back(id);  // looked at again later
          continue;
        }
      }
      PutOffReclaim(std::move(item));
    }
  }

  // Takes a let-go node's item again by its reference: 0 or a Linux errno.
  // Under the node's Resolving lock.
  int ResolveLetGo(const NodePtr& node, const OperationContext& ctx) {
    uint64_t ref;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (node->item) return 0;
      ref = node->fileID;
    }
    Held held(this);
    auto found = AwaitReply<LookupResult>([&](Reply<LookupResult> reply) {
      remembered_->itemForReference(ref, ctx, held.Retaining(std::move(reply)));
    });
    if (!found.ok()) return HostErrno(found.error());
    const ItemPtr& item = found.value().item;
    if (!item) return EIO;
    node->NoteAttributes(found.value().attributes);
    LetGoList let_go;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (GiveItemLocked(node, item)) LetGoOldest(node, &let_go);
    }
    LetGo(std::move(let_go));
    return 0;
  }

  // Gives a node that has lost its item (or never had one) the item found
  // for it: attached to it, unless the file got another node meanwhile,
  // which this one then serves too; nothing when it has an item again.
  // Whether it was attached.  Under mu_.
  bool GiveItemLocked(const NodePtr& node, const ItemPtr& item) {
    if (node->item) return false;
    if (auto it = by_item_.find(item.get()); it != by_item_.end() && it->second != node->id) {
      node->item = item;
      if (node->nlookup != 0) item->frameworkRetain(node->nlookup);
      return false;
    }
    Attach(node, item);
    return true;
  }

  // Takes one kernel reference to the node of a listed entry: the file's
  // node when there is one, else a new node that knows only where the file
  // is listed.  Read-only mounts only (file identifiers never change there).
  NodePtr RememberListed(const NodePtr& dir, const std::string& name, uint64_t fileID) {
    std::lock_guard<std::mutex> g(mu_);
    NodePtr node;
    if (auto f = by_file_.find(fileID); f != by_file_.end()) {
      node = nodes_[f->second];
      if (node->item) node->item->frameworkRetain();
    } else {
      node = std::make_shared<Node>();
      node->id = next_id_++;
      node->fileID = fileID;
      node->parent = dir;
      node->name = name;
      nodes_[node->id] = node;
      by_file_.emplace(fileID, node->id);
    }
    ++node->nlookup;
    return node;
  }

  // Gives a listed node its item, with the references the kernel holds on
  // the node.  Under mu_.
  void Attach(const NodePtr& node, const ItemPtr& item) {
    node->item = item;
    if (node->nlookup != 0) item->frameworkRetain(node->nlookup);
    auto n = nodes_.find(node->id);
    if (n != nodes_.end() && n->second == node) by_item_.emplace(item.get(), node->id);
    if (!cfg_.readOnly) {  // a node whose item was let go has it again
      auto f = by_file_.find(node->fileID);
      if (f != by_file_.end() && f->second == node->id) by_file_.erase(f);
    }
  }

  // Makes sure the node has its item: 0, or a Linux errno.  A listed node
  // is looked up by its name in its directory (resolved first in turn).
  int Resolve(const NodePtr& node, const OperationContext& ctx) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (node->item) return 0;
    }
    if (!node->parent && (cfg_.readOnly || remembered_ == nullptr)) return ESTALE;
    std::lock_guard<std::mutex> r(node->Resolving());
    if (!node->parent) return ResolveLetGo(node, ctx);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (node->item) return 0;  // resolved while we waited
    }
    if (int e = Resolve(node->parent, ctx); e != 0) return e;
    std::vector<PackedExtent> extents;
    Held held(this);
    auto found = Lookup(node->parent, FileName(node->name), ctx, &extents, &held);
    if (!found.ok()) return HostErrno(found.error());
    const ItemPtr& item = found.value().item;
    if (!item) return EIO;
    if (found.value().attributes.fileID != node->fileID) return ESTALE;  // not the listed file
    if (!found.value().attributes.inhibitKernelOffloadedIO && !extents.empty()) {
      node->SetExtents(std::move(extents));
    }
    std::lock_guard<std::mutex> g(mu_);
    (void)GiveItemLocked(node, item);
    return 0;
  }

  // The node of `ino` with its item, or null with *err set.
  NodePtr Use(fuse_req_t req, fuse_ino_t ino, int* err) {
    NodePtr node = NodeOf(ino);
    if (!node) {
      *err = ESTALE;
      return nullptr;
    }
    *err = Resolve(node, Context(req));
    return *err == 0 ? node : nullptr;
  }

  // Gives back n kernel references; at zero the node goes and its item is
  // offered to the volume's reclaim.
  void Forget(fuse_ino_t ino, uint64_t n) {
    ItemPtr reclaim;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = nodes_.find(ino);
      if (it == nodes_.end()) return;
      NodePtr node = it->second;
      uint64_t give = std::min(n, node->nlookup);
      node->nlookup -= give;
      if (node->item) node->item->frameworkRelease(give);
      if (node->nlookup == 0 && ino != FUSE_ROOT_ID) {
        Unlink(node);
        nodes_.erase(it);
        reclaim = node->item;
      }
    }
    // The reclaim (a removed file's freeing, for one) waits until no
    // request does (RequestLoop's deferred work), and then runs on the
    // reader's thread: served first, the forget held up the request that
    // came right behind it (rm -rf: the directory's attributes after every
    // removal).  On a thread of its own, the freeing ran beside the next
    // requests and contended with them (rm -rf of 10,000 files: 1.6-2.1 s
    // against 1.35-1.65 s inline).  An item looked up again meanwhile has
    // framework references, which the volume's reclaim respects.
    if (reclaim) PutOffReclaim(std::move(reclaim));
  }

  void PutOffReclaim(ItemPtr item) {
    {
      std::lock_guard<std::mutex> g(reclaim_mu_);
      if (reclaims_.empty()) oldest_put_off_ns_ = SteadyNanos();
      reclaims_.push_back(std::move(item));
    }
    if (loop_) loop_->WorkDeferred();
  }

  bool Pending() const override {
    std::lock_guard<std::mutex> g(reclaim_mu_);
    return !reclaims_.empty();
  }

  // Put off for long enough, or too many: the reclaims go ahead of waiting
  // requests, so that a stream of requests cannot keep removed files'
  // space from being freed.
  bool Overdue() const override {
    std::lock_guard<std::mutex> g(reclaim_mu_);
    if (reclaims_.size() > kMaxReclaimsPutOff) return true;
    return !reclaims_.empty() && SteadyNanos() - oldest_put_off_ns_ > kMaxReclaimPutOffNs;
  }

  void RunOne() override {
    ItemPtr item;
    {
      std::lock_guard<std::mutex> g(reclaim_mu_);
      if (reclaims_.empty()) return;
      item = std::move(reclaims_.front());
      reclaims_.pop_front();
      // The next one counts from now: one goes ahead per period at most.
      oldest_put_off_ns_ = SteadyNanos();
    }
    Reclaim(item);
  }

  // Runs every reclaim still put off: before the items are taken back, and
  // before a sync or the free space is answered (a removed file's clusters
  // are free and the freeing durable as they were when the forget came
  // first).
  void RunDeferred() {
    while (Pending()) RunOne();
  }

  std::vector<ItemPtr> TakeItems() {
    RunDeferred();
    std::vector<ItemPtr> items;
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      if (it->first == FUSE_ROOT_ID) {
        ++it;
        continue;
      }
      NodePtr node = it->second;
      Unlink(node);
      it = nodes_.erase(it);
      if (!node->item) continue;  // listed, never used: the volume never gave it
      node->item->frameworkRelease(node->nlookup);
      items.push_back(node->item);
    }
    return items;
  }

  // Drops the node from the item and file maps (where they name it).  Under
  // mu_.
  void Unlink(const NodePtr& node) {
    if (node->item) {
      auto i = by_item_.find(node->item.get());
      if (i != by_item_.end() && i->second == node->id) by_item_.erase(i);
    }
    auto f = by_file_.find(node->fileID);
    if (f != by_file_.end() && f->second == node->id) by_file_.erase(f);
    UnindexKept(*node);
  }

  // The kept index's key of a name in a directory: a digest (FNV-1a over
  // the directory's node id and the spelling).  Two names of one digest
  // share an entry, which names the node kept last: the other's KeptItem
  // finds no node kept under its name (the node's own name is checked) and
  // the caller looks the name up.
  static uint64_t KeptKey(uint64_t dir, const std::string& name) {
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](unsigned char c) {
      h ^= c;
      h *= 0x100000001b3ull;
    };
    for (int i = 0; i < 8; ++i) mix(static_cast<unsigned char>(dir >> (8 * i)));
    for (unsigned char c : name) mix(c);
    return h;
  }
  // Drops the node's entry from the kept index, where it names the node.
  // Under mu_.
  void UnindexKept(const Node& node) {
    if (node.kept_dir == 0) return;
    auto k = kept_index_.find(KeptKey(node.kept_dir, node.name));
    if (k != kept_index_.end() && k->second == node.id) kept_index_.erase(k);
  }

  size_t NodeCount() const {
    std::lock_guard<std::mutex> g(mu_);
    return nodes_.size() - 1;
  }

  OperationContext Context(fuse_req_t req) const {
    const fuse_ctx* c = fuse_req_ctx(req);
    OperationContext ctx;
    ctx.uid = c->uid;
    ctx.gid = c->gid;
    ctx.pid = c->pid;
    ctx.privileged = c->uid == 0 || c->uid == cfg_.ownerUid;
    return ctx;
  }

  // The permission bits of an item of a volume that keeps none: those the
  // mount's masks leave (a symbolic link's are never checked: all).
  mode_t ShownPermissions(ItemType type) const {
    if (type == ItemType::kSymlink) return 0777;
    return 0777 & ~static_cast<mode_t>(type == ItemType::kDirectory ? cfg_.dirMask : cfg_.fileMask);
  }

  struct stat ToStat(const ItemAttributes& a) const {
    struct stat st {};
    st.st_ino = a.fileID;
    st.st_mode = TypeBits(a.type) | (a.uid == kUnknownOwner ? ShownPermissions(a.type) : (a.mode & 07777));
    st.st_nlink = a.linkCount;
    if (a.type == ItemType::kCharDevice || a.type == ItemType::kBlockDevice) st.st_rdev = static_cast<dev_t>(a.rdev);
    st.st_uid = a.uid == kUnknownOwner ? cfg_.itemUid : a.uid;
    st.st_gid = a.gid == kUnknownOwner ? cfg_.itemGid : a.gid;
    st.st_size = a.size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<off_t>(a.size);
    st.st_blocks = static_cast<blkcnt_t>(a.allocSize / 512 + (a.allocSize % 512 != 0));
    st.st_blksize = 65536;
    st.st_atim = {a.accessTime.sec, a.accessTime.nsec};
    st.st_mtim = {a.modifyTime.sec, a.modifyTime.nsec};
    st.st_ctim = {a.changeTime.sec, a.changeTime.nsec};
    return st;
  }

  // How long the kernel may keep an item's attributes, and its name.
  double AttrTimeout(const ItemAttributes& a) const {
    return a.type == ItemType::kDirectory ? cfg_.directoryTimeout : cfg_.attrTimeout;
  }
  double EntryTimeout(const ItemAttributes& a) const {
    return a.type == ItemType::kDirectory ? cfg_.directoryTimeout : cfg_.entryTimeout;
  }

  void ReplyErr(fuse_req_t req, const Error& e) { fuse_reply_err(req, HostErrno(e)); }
  // A listing's failure: the C library takes ENOENT from getdents for the
  // end of the directory, so a listing that fails never answers it (a
  // volume that says ENOENT there has met damage, not the end).
  void ReplyListingErr(fuse_req_t req, const Error& e) {
    int err = HostErrno(e);
    fuse_reply_err(req, err == ENOENT ? EIO : err);
  }

  // Replies an entry for a looked-up or created item.  When the reply does
  // not reach the kernel, its reference is given back.
  void ReplyEntry(fuse_req_t req, const ItemPtr& item, const ItemAttributes& attributes,
                  std::vector<PackedExtent>* extents, const NodePtr& dir, const FileName& name,
                  uint64_t drops, fuse_file_info* created = nullptr) {
    if (!item) {
      fuse_reply_err(req, EIO);
      return;
    }
    NodePtr node = Remember(item, attributes.fileID);
    node->NoteAttributes(attributes);
    if (extents != nullptr && !attributes.inhibitKernelOffloadedIO && !extents->empty()) {
      node->SetExtents(std::move(*extents));
    }
    fuse_entry_param e{};
    e.ino = node->id;
    e.generation = 0;  // node ids are never reused
    e.attr = ToStat(attributes);
    e.attr_timeout = AttrTimeout(attributes);
    e.entry_timeout = EntryTimeout(attributes);
    int rc;
    {
      // A drop of kept names after the volume answered must not reach the
      // kernel before this reply: see DropKeptNames.
      std::shared_lock<std::shared_mutex> order(drop_mu_);
      if (drops_.load() == drops && KeepName(node, dir->id, name.bytes(), attributes)) {
        e.entry_timeout = cfg_.keptNameTimeout;
        // A new file's attributes change only through the kernel from here
        // (its writes and size changes drop what it keeps), and nothing is
        // allocated ahead yet that the volume could give back behind it.
        if (created != nullptr) e.attr_timeout = cfg_.keptNameTimeout;
      }
      if (created != nullptr) {
        auto* fh = NewHandle(new FileHandle{node, attributes.size, false});
        created->fh = reinterpret_cast<uint64_t>(fh);
        rc = fuse_reply_create(req, &e, created);
        if (rc != 0) DropHandle(fh);
      } else {
        rc = fuse_reply_entry(req, &e);
      }
    }
    if (rc != 0) Forget(node->id, 1);
  }

  // ---- names of files the kernel keeps
  //
  // Names are matched without regard to case, which the kernel's name cache
  // does not know: an entry it keeps under one spelling would outlive a
  // removal or rename made under another.  So a file's name is kept under
  // one spelling only, the first one answered while none is kept (a
  // creation's is the name as stored); other spellings are answered for no
  // time.  The kernel drops or moves the entry a change is made under; when
  // a change of a file's names comes under another spelling than the kept
  // one (or fails, having perhaps changed something), every kept entry is
  // made stale before the change is answered (DropKeptNames): the kernel
  // holds the directory locked until then, so its entry for the other
  // spelling cannot be dropped by name.  Directories are not kept this way
  // (the kernel keeps one name per directory, and moves it).

  // Whether the kernel may keep `name` in directory `dir` for the node; the
  // node then follows that spelling.
  bool KeepName(const NodePtr& node, uint64_t dir, const std::string& name,
                const ItemAttributes& attributes) {
    if (cfg_.readOnly || cfg_.keptNameTimeout <= 0 || !epochs_.load() ||
        attributes.type == ItemType::kDirectory) {
      return false;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (node->kept_dir == 0) {
      node->kept_dir = dir;
      node->name = name;
    }
    if (!node->KeptAs(dir, name)) return false;
    kept_index_[KeptKey(dir, name)] = node->id;
    return true;
  }

  // The item of the node whose name `name` of `dir` the kernel was told to
  // keep, or null: a removal under that name then needs no lookup.
  ItemPtr KeptItem(uint64_t dir, const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    auto k = kept_index_.find(KeptKey(dir, name));
    if (k == kept_index_.end()) return nullptr;
    auto it = nodes_.find(k->second);
    if (it == nodes_.end()) return nullptr;
    const Node& node = *it->second;
    if (!node.KeptAs(dir, name)) return nullptr;
    return node.item;
  }

  // After the volume answered a change that removed or moved the name
  // `name` of `dir` from `item` (a removal, a rename's old name, a rename's
  // replaced target): follows the kept name, and drops every kept name when
  // the change was made under another spelling or failed.  `moved_to`: the
  // new place of a renamed item's name.  Before the reply.
  void NameChanged(const ItemPtr& item, uint64_t dir, const std::string& name, bool ok,
                   const std::pair<uint64_t, std::string>* moved_to = nullptr) {
    if (!item) return;
    bool drop = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      NodePtr held;
      if (auto it = by_item_.find(item.get()); it != by_item_.end()) {
        held = nodes_[it->second];
      } else {
        held = LetGoNodeOf(*item);
      }
      if (!held) return;  // the kernel holds no name of it
      Node& node = *held;
      if (node.kept_dir == 0) return;
      if (!ok || !node.KeptAs(dir, name)) {
        drop = true;
      } else {
        UnindexKept(node);
        if (moved_to != nullptr) {
          node.kept_dir = moved_to->first;
          node.name = moved_to->second;
          kept_index_[KeptKey(node.kept_dir, node.name)] = node.id;
        } else {
          node.KeepNone();
        }
      }
    }
    if (drop) DropKeptNames();
  }

  // Makes every entry the kernel keeps stale: each is looked up again at
  // its next use.  An entry reply whose volume answer came before the drop
  // (a lookup made while the kernel revalidates a kept name holds no lock
  // of the directory) either reaches the kernel before the drop or keeps
  // nothing: replies pass `drops_` as read before asking the volume, and
  // hold drop_mu_ shared from their check to their write.
  void DropKeptNames() {
    std::unique_lock<std::shared_mutex> order(drop_mu_);
    drops_.fetch_add(1);
    {
      // A node's kept name may be stale after a change under another
      // spelling: only names kept again from here are found by KeptItem.
      std::lock_guard<std::mutex> g(mu_);
      kept_index_.clear();
    }
    fuse_out_header out{};
    out.len = sizeof out;
    out.error = kNotifyIncEpoch;
    if (::write(fuse_session_fd(se_), &out, sizeof out) != static_cast<ssize_t>(sizeof out)) {
      // Nothing kept can be trusted: keep nothing more.
      epochs_.store(false);
      HostLog().Error("fskit: kept names could not be dropped (errno %{public}d)", errno);
    }
  }

  uint64_t Drops() const { return drops_.load(); }

  // Notes what a lookup that began at `changes` found; see Node::LookupMemo.
  static void NoteLookedUp(const NodePtr& dir, const FileName& name, const ItemPtr& item,
                           uint64_t changes) {
    Node::LookupMemo& m = dir->Memo();
    std::lock_guard<std::mutex> g(m.mu);
    m.name = name.bytes();
    m.item = item;
    m.at = changes;
  }
  // The item the name was last looked up as when no name of the directory
  // changed since, else null.
  static ItemPtr LookedUp(const NodePtr& dir, const FileName& name) {
    Node::LookupMemo* m = dir->memo.load(std::memory_order_acquire);
    if (m == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(m->mu);
    if (m->at != dir->name_changes.load() || m->name != name.bytes()) return nullptr;
    return m->item.lock();
  }
  // Counts a change of names in the directory (after the volume answered,
  // whatever it answered: a failed change may still have changed a name).
  static void NamesChanged(const NodePtr& dir) { dir->name_changes.fetch_add(1); }

  // An item a lookup or a create answered, with the framework reference
  // the answer took (Retaining): the volume answers while it still holds
  // its items against reclaim, so a reclaim that races the answer (the
  // forget of the file's last node, served on another thread) sees the
  // reference and leaves the item alive until a node holds it.  Given back
  // at the end of the request (Settle).
  class Held {
   public:
    explicit Held(Host* host) : host_(host) {}
    ~Held() { Reset(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    template <class R>
    Reply<R> Retaining(Reply<R> reply) {
      return Reply<R>([this, reply](Result<R> r) {
        if (r.ok() && r.value().item) {
          r.value().item->frameworkRetain();
          items_.push_back(r.value().item);
        }
        reply(std::move(r));
      });
    }
    void Reset() {
      for (const ItemPtr& item : items_) host_->Settle(item);
      items_.clear();
    }

   private:
    Host* host_;
    std::vector<ItemPtr> items_;  // written by the volume's answer, before AwaitReply returns
  };

  // Gives back a reference an answer took.  An item that nothing holds
  // then (no node: a lookup made for a removal or a rename, or an answer
  // the kernel never got) goes to the reclaim, as a forgotten one does.
  void Settle(const ItemPtr& item) {
    bool orphan;
    {
      std::lock_guard<std::mutex> g(mu_);
      item->frameworkRelease();
      orphan = item->frameworkReferences() == 0 && by_item_.find(item.get()) == by_item_.end();
    }
    if (orphan) Reclaim(item);
  }

  void Reclaim(const ItemPtr& item) {
    if (vops_ == nullptr) return;
    (void)AwaitReply<void>([&](Reply<void> r) { vops_->reclaimItem(item, std::move(r)); });
  }

  Result<LookupResult> Lookup(const NodePtr& dir, const FileName& name, const OperationContext& ctx,
                              std::vector<PackedExtent>* extents, Held* held) {
    if (cfg_.offloadedIO && koops_ != nullptr && extents != nullptr) {
      VectorExtentPacker packer(kLookupExtents);
      auto r = AwaitReply<LookupResult>([&](Reply<LookupResult> reply) {
        koops_->lookupItem(name, dir->item, packer, ctx, held->Retaining(std::move(reply)));
      });
      if (r.ok()) *extents = std::move(packer.extents);
      return r;
    }
    return AwaitReply<LookupResult>([&](Reply<LookupResult> reply) {
      vops_->lookupItem(name, dir->item, ctx, held->Retaining(std::move(reply)));
    });
  }

  // The device pieces of [off, off + len) of the node's data from its kept
  // extents; false when they do not cover the range.
  struct Piece {
    bool hole;
    uint64_t device_offset;
    uint64_t length;
  };
  static bool Cover(Node& node, uint64_t off, uint64_t len, std::vector<Piece>* pieces) {
    Node::FileIo* f = node.io.load(std::memory_order_acquire);
    if (f == nullptr) return Cover(std::vector<PackedExtent>{}, off, len, pieces);
    std::lock_guard<std::mutex> g(f->extents_mu);
    return Cover(f->extents, off, len, pieces);
  }
  static bool Cover(const std::vector<PackedExtent>& ex, uint64_t off, uint64_t len, std::vector<Piece>* pieces) {
    pieces->clear();
    auto it = std::upper_bound(ex.begin(), ex.end(), off, [](uint64_t o, const PackedExtent& e) {
      return o < e.logicalOffset;
    });
    if (it == ex.begin()) return false;
    --it;
    uint64_t pos = off, end = off + len;
    while (pos < end) {
      if (it == ex.end() || it->logicalOffset > pos) return false;
      uint64_t ext_end = 0;
      if (__builtin_add_overflow(it->logicalOffset, it->length, &ext_end) || ext_end <= pos) {
        ++it;
        if (it == ex.end()) return false;
        continue;
      }
      uint64_t take = std::min(ext_end, end) - pos;
      uint64_t dev = 0;
      bool hole = it->type == ExtentType::kZeroFill;
      if (!hole && __builtin_add_overflow(it->physicalOffset, pos - it->logicalOffset, &dev)) {
        return false;
      }
      pieces->push_back(Piece{hole, dev, take});
      pos += take;
      ++it;
    }
    return true;
  }

  // ---- members

  VolumePtr volume_;
  VolumeOperations* vops_;
  XattrOperations* xops_;
  XattrSizeAnswers xattr_answers_;
  ReadWriteOperations* rwops_;
  KernelOffloadedIOOperations* koops_;
  RememberedItemOperations* remembered_;  // read-write volumes that let items go
  IdleGiveBackOperations* idleops_;
  // The give-backs of the served volume, run by the request loop.
  const std::shared_ptr<IdleGiveBacks> give_backs_ = std::make_shared<IdleGiveBacks>();
  std::shared_ptr<BlockDeviceResource> device_;
  uint64_t device_size_ = 0;
  HostConfig cfg_;
  std::atomic<uint64_t> next_op_{1};

  std::once_flag readahead_once_;

  // Lets the kernel read ahead several transfers (max_read) for this
  // mount.  The kernel starts a FUSE mount at its default (128 KiB) and
  // never raises it itself; the mount's backing device in sysfs takes the
  // larger window.  Done once the connection is up (the first request), as
  // the kernel settles the window when it handshakes.  Needs root; without
  // it the default stays.
  void TuneReadAhead() {
    std::call_once(readahead_once_, [this] {
      std::ifstream in("/proc/self/mountinfo");
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, devno, root, mp;
        if (!(f >> id >> parent >> devno >> root >> mp)) continue;
        if (mp != EscapedMountPoint()) continue;
        std::ofstream out("/sys/class/bdi/" + devno + "/read_ahead_kb");
        out << kReadAheadKib << "\n";
        break;
      }
    });
  }
  // The mount point as mountinfo writes it (octal escapes for blanks and
  // backslashes).
  std::string EscapedMountPoint() const {
    std::string out;
    for (char c : cfg_.mountpoint) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
        char b[5];
        std::snprintf(b, sizeof b, "\\%03o", static_cast<unsigned char>(c));
        out += b;
      } else {
        out += c;
      }
    }
    return out;
  }

  // The connection's handshake, seen on its way through the device: the
  // kernel's INIT request offers what it can do; the reply libfuse makes
  // says what is taken.  libfuse 3.14 knows nothing of the kernel's
  // FUSE_HANDLE_KILLPRIV_V2, so the host adds it to the reply itself when
  // the kernel offers it.  It says that the file system clears set-ID bits
  // and file capabilities itself on write, truncation and change of owner;
  // the kernel then stops asking for "security.capability" before every
  // write and rereading the attributes before every chown.  Nothing is left
  // to clear here: the volume keeps no set-ID bits (a mode change keeps the
  // permission bits only) and no "security." attributes (only the volume's
  // own, under "user.").
  std::atomic<uint64_t> init_unique_{0};  // the INIT request's, while its reply is due
  std::atomic<uint32_t> init_offered_{0};
  // The kernel can make every kept entry stale at once (protocol 7.44):
  // until then, and if it fails, files' names are not kept.
  std::atomic<bool> epochs_{false};
  std::shared_mutex drop_mu_;
  std::atomic<uint64_t> drops_{0};  // drops of kept names so far

  // The kernel's SYNCFS (block-device mounts, from kernel 6.18: `sync`,
  // `sync -f`): libfuse 3.14 answers it ENOSYS, after which the kernel
  // stops asking and a sync returns with the volume's changes still held in
  // this process.  The request becomes an FSYNCDIR of the root with the same
  // unique, which the host answers as every fsync (a waited sync of the whole
  // volume); its empty answer is the one SYNCFS expects.  Answers the new
  // length of the request in buf.
  static ssize_t SyncfsAsFsync(void* buf, size_t len, ssize_t n) {
    constexpr size_t kLen = sizeof(fuse_in_header) + sizeof(fuse_fsync_in);
    if (len < kLen) return n;
    fuse_in_header in;
    std::memcpy(&in, buf, sizeof in);
    in.opcode = FUSE_FSYNCDIR;
    in.nodeid = FUSE_ROOT_ID;
    in.len = static_cast<uint32_t>(kLen);
    const fuse_fsync_in arg{};  // no handle, not data only
    std::memcpy(buf, &in, sizeof in);
    std::memcpy(static_cast<uint8_t*>(buf) + sizeof in, &arg, sizeof arg);
    return static_cast<ssize_t>(kLen);
  }

  static ssize_t DeviceRead(int fd, void* buf, size_t len, void* userdata) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= static_cast<ssize_t>(sizeof(fuse_in_header))) {
      fuse_in_header in;
      std::memcpy(&in, buf, sizeof in);
      if (in.opcode == FUSE_DESTROY) static_cast<Host*>(userdata)->destroy_unique_.store(in.unique);
      if (in.opcode == FUSE_SYNCFS) n = SyncfsAsFsync(buf, len, n);
    }
    if (n >= static_cast<ssize_t>(sizeof(fuse_in_header) + sizeof(uint32_t) * 4)) {
      fuse_in_header in;
      std::memcpy(&in, buf, sizeof in);
      if (in.opcode == FUSE_INIT) {
        uint32_t words[4];  // major, minor, max_readahead, flags
        std::memcpy(words, static_cast<const uint8_t*>(buf) + sizeof in, sizeof words);
        auto* h = static_cast<Host*>(userdata);
        h->init_offered_.store(words[3]);
        h->epochs_.store(words[0] > 7 || (words[0] == 7 && words[1] >= kEpochMinor));
        h->init_unique_.store(in.unique);
      }
    }
    return n;
  }
  static ssize_t DeviceWritev(int fd, struct iovec* iov, int count, void* userdata) {
    auto* h = static_cast<Host*>(userdata);
    const uint64_t destroy = h->destroy_unique_.load();
    if (destroy != 0 && count >= 1 && iov[0].iov_len >= sizeof(fuse_out_header)) {
      fuse_out_header out;
      std::memcpy(&out, iov[0].iov_base, sizeof out);
      if (out.unique == destroy) return h->HoldDestroy(fd, iov, count);
    }
    const uint64_t init = h->init_unique_.load();
    if (init != 0 && count >= 2 && iov[0].iov_len >= sizeof(fuse_out_header) &&
        iov[1].iov_len >= offsetof(fuse_init_out, flags) + sizeof(uint32_t)) {
      fuse_out_header out;
      std::memcpy(&out, iov[0].iov_base, sizeof out);
      if (out.unique == init) {
        h->init_unique_.store(0);
        if (out.error == 0 && !h->cfg_.readOnly &&
            (h->init_offered_.load() & FUSE_HANDLE_KILLPRIV_V2) != 0) {
          auto* flags = static_cast<uint8_t*>(iov[1].iov_base) + offsetof(fuse_init_out, flags);
          uint32_t f;
          std::memcpy(&f, flags, sizeof f);
          f |= FUSE_HANDLE_KILLPRIV_V2;
          std::memcpy(flags, &f, sizeof f);
        }
      }
    }
    return ::writev(fd, iov, count);
  }

  // The kernel's DESTROY (block-device mounts, at unmount): libfuse answers
  // it as soon as the destroy operation returns, but the unmount must wait
  // until the volume is on the device.  So the answer is kept instead of
  // written, with a descriptor of the connection of its own, and serving
  // ends; the caller writes the volume out and then sends the answer
  // (FuseHost::TakeHeldDestroy).
  ssize_t HoldDestroy(int fd, const struct iovec* iov, int count) {
    std::vector<uint8_t> answer;
    for (int i = 0; i < count; ++i) {
      const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
      answer.insert(answer.end(), p, p + iov[i].iov_len);
    }
    const auto size = static_cast<ssize_t>(answer.size());
    const int keep = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (keep < 0) return ::writev(fd, iov, count);  // answered at once, as libfuse would
    {
      std::lock_guard<std::mutex> g(destroy_mu_);
      if (destroy_fd_ >= 0) ::close(destroy_fd_);
      destroy_fd_ = keep;
      destroy_answer_ = std::move(answer);
    }
    HostLog().Info("fskit: unmount of %{public}s: the kernel waits for the write-out",
                   cfg_.mountpoint.c_str());
    fuse_session_exit(se_);
    if (loop_) loop_->Stop();
    return size;
  }
  std::atomic<uint64_t> destroy_unique_{0};  // the DESTROY request's, once it came
  std::mutex destroy_mu_;
  int destroy_fd_ = -1;                   // guarded by destroy_mu_
  std::vector<uint8_t> destroy_answer_;   // guarded by destroy_mu_

  fuse_session* se_ = nullptr;
  std::unique_ptr<RequestLoop> loop_;  // made with the session, lives as long
  std::mutex mount_mu_;
  bool mounted_ = false;       // guarded by mount_mu_
  bool handlers_ = false;

  // Reclaims of forgotten items, put off until no request waits.
  mutable std::mutex reclaim_mu_;
  std::deque<ItemPtr> reclaims_;   // guarded by reclaim_mu_
  uint64_t oldest_put_off_ns_ = 0;  // guarded by reclaim_mu_: when the first waiting one was put off

  mutable std::mutex mu_;
  std::unordered_map<uint64_t, NodePtr> nodes_;         // guarded by mu_
  std::unordered_map<const Item*, uint64_t> by_item_;   // guarded by mu_
  // File id -> node (read-only mounts); reference -> node of an item let
  // go (read-write).  Guarded by mu_
  std::unordered_map<uint64_t, uint64_t> by_file_;
  // Read-write mounts: nodes given an item, oldest first (some forgotten or
  // given one again since); guarded by mu_
  std::deque<uint64_t> held_;
  // Kept names (KeptKey: directory node and spelling) -> node, for nodes
  // with items; guarded by mu_
  std::unordered_map<uint64_t, uint64_t> kept_index_;
  uint64_t next_id_ = FUSE_ROOT_ID + 1;                 // guarded by mu_

  ListingPolicy listing_;  // read-only mounts: which listings carry attributes

  std::unordered_set<FileHandle*> files_;  // open, not released; guarded by mu_
  std::unordered_set<DirHandle*> dirs_;    // open, not released; guarded by mu_
};

namespace {

Host* H(fuse_req_t req) {
  auto* h = static_cast<Host*>(fuse_req_userdata(req));
  h->TuneReadAhead();
  return h;
}

// ---- handlers

void ll_init(void* userdata, fuse_conn_info* conn) {
  if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
  if (conn->capable & FUSE_CAP_CACHE_SYMLINKS) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
  // Listings carry the entries' attributes on read-only mounts (whose file
  // identifiers never change), every time: "ls -l" then needs no lookup per
  // name.  Read-write mounts list names only.
  auto* h = static_cast<Host*>(userdata);
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  if (h->cfg_.readOnly && (conn->capable & FUSE_CAP_READDIRPLUS)) {
    conn->want |= FUSE_CAP_READDIRPLUS;
  }
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_WRITEBACK_CACHE);
  // open(O_TRUNC) reaches the volume as a size change (setattr) before the
  // open, never as a flag of the open that a handler could overlook.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
  conn->max_write = kMaxTransfer;  // also lets reads be 1 MiB (max_pages)
  conn->max_read = kMaxTransfer;
  conn->max_readahead = kMaxTransfer;
  conn->max_background = 64;
  conn->congestion_threshold = 48;
}

void ll_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Host* h = H(req);
  int err = 0;
  NodePtr dir = h->Use(req, parent, &err);
  if (!dir) return (void)fuse_reply_err(req, err);
  std::vector<PackedExtent> extents;
  const uint64_t changes = dir->name_changes.load();
  const uint64_t drops = h->Drops();
  Host::Held held(h);
  auto r = h->Lookup(dir, FileName(name), h->Context(req), &extents, &held);
  if (!r.ok()) return h->ReplyErr(req, r.error());
  if (!h->cfg_.readOnly) Host::NoteLookedUp(dir, FileName(name), r.value().item, changes);
  if (r.value().attributes.type != ItemType::kDirectory) {
    h->listing_.NoteLooker(fuse_req_ctx(req)->pid);  // a walker by names looks up directories only
  } else {
    h->listing_.NoteDirectoryLookup(fuse_req_ctx(req)->pid);
  }
  h->ReplyEntry(req, r.value().item, r.value().attributes, &extents, dir, FileName(name), drops);
}

void ll_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Host* h = H(req);
  fuse_reply_none(req);
  h->Forget(ino, nlookup);
}

void ll_forget_multi(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  Host* h = H(req);
  std::vector<fuse_forget_data> copy(forgets, forgets + count);
  fuse_reply_none(req);
  for (const auto& f : copy) h->Forget(f.ino, f.nlookup);
}

void ll_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Host* h = H(req);
  if (ino != FUSE_ROOT_ID) h->listing_.NoteLooker(fuse_req_ctx(req)->pid);
  int err = 0;
  NodePtr node = h->Use(req, ino, &err);
  if (!node) return (void)fuse_reply_err(req, err);
  auto ctx = h->Context(req);
  auto r = AwaitReply<ItemAttributes>([&](Reply<ItemAttributes> reply) {
    h->vops_->getAttributes(AttributeRequest{}, node->item, ctx, reply);
  });
  if (!r.ok()) return h->ReplyErr(req, r.error());
  node->NoteAttributes(r.value());
  struct stat st = h->ToStat(r.value());
  fuse_reply_attr(req, &st, h->AttrTimeout(r.value()));
}

void ll_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  Host* h = H(req);
  int err = 0;
  NodePtr node = h->Use(req, ino, &err);
  if (!node) return (void)fuse_reply_err(req, err);
  SetAttributesRequest sr;
  if (to_set & FUSE_SET_ATTR_MODE) {
    sr.set |= kAttrMode;
    sr.values.mode = attr->st_mode & 07777;
  }
  if (to_set & FUSE_SET_ATTR_UID) {
    sr.set |= kAttrUid;
    sr.values.uid = attr->st_uid;
  }
  if (to_set & FUSE_SET_ATTR_GID) {
    sr.set |= kAttrGid;
    sr.values.gid = attr->st_gid;
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    sr.set |= kAttrSize;
    sr.values.size = static_cast<uint64_t>(attr->st_size);
  }
  // "Now" is the host's time when the request arrives.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
    sr.set |= kAttrAccessTime;
    sr.values.accessTime = (to_set & FUSE_SET_ATTR_ATIME_NOW)
                               ? Timespec{now.tv_sec, now.tv_nsec}
                               : Timespec{attr->st_atim.tv_sec, attr->st_atim.tv_nsec};
  }
  if (to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
    sr.set |= kAttrModifyTime;
    sr.values.modifyTime = (to_set & FUSE_SET_ATTR_MTIME_NOW)
                               ? Timespec{now.tv_sec, now.tv_nsec}
                               : Timespec{attr->st_mtim.tv_sec, attr->st_mtim.tv_nsec};
  }
  if (to_set & FUSE_SET_ATTR_CTIME) {
    sr.set |= kAttrChangeTime;
    sr.values.changeTime = {attr->st_ctim.tv_sec, attr->st_ctim.tv_nsec};
  }
  auto ctx = h->Context(req);
  // A truncation waits for the file's write in progress.
  std::unique_lock<std::mutex> w;
  if (to_set & FUSE_SET_ATTR_SIZE) w = std::unique_lock<std::mutex>(node->Io().write_mu);
  auto r = AwaitReply<ItemAttributes>(
      [&](Reply<ItemAttributes> reply) { h->vops_->setAttributes(sr, node->item, ctx, reply); });
  if (!r.ok()) return h->ReplyErr(req, r.error());
  node->NoteAttributes(r.value());
  struct stat st = h->ToStat(r.value());
  fuse_reply_attr(req, &st, h->AttrTimeout(r.value()));
}

void ll_readlink(fuse_req_t req, fuse_ino_t ino) {
  Host* h = H(req);
  int err = 0;
  NodePtr node = h->Use(req, ino, &err);
  if (!node) return (void)fuse_reply_err(req, err);
  auto ctx = h->Context(req);
  auto r = AwaitReply<SymlinkResult>(
      [&](Reply<SymlinkResult> reply) { h->vops_->readSymbolicLink(node->item, ctx, reply); });
  if (!r.ok()) return h->ReplyErr(req, r.error());
  const std::string& target = r.value().target.bytes();
  if (target.find('\0') != std::string::npos) return (void)fuse_reply_err(req, EIO);
  fuse_reply_readlink(req, target.c_str());
}

// Creation and removal: the volume's operations (a read-only volume refuses
// them; a read-only mount never even sends them).
void CreateCommon(fuse_req_t req, fuse_ino_t parent, const char* name, ItemType type, mode_t mode,
                  fuse_file_info* fi, dev_t rdev = 0) {
  Host* h = H(req);
  int err = 0;
  NodePtr dir = h->Use(req, parent, &err);
  if (!dir) return (void)fuse_reply_err(req, err);
  SetAttributesRequest attrs;
  attrs.set = kAttrMode;
  attrs.values.mode = mode & 07777;
  attrs.values.rdev = rdev;
  auto ctx = h->Context(req);
  const uint64_t drops = h->Drops();
  Host::Held held(h);
  auto r = AwaitReply<CreateResult>([&](Reply<CreateResult> reply) {
    h->vops_->createItem(FileName(name), type, dir->item, attrs, ctx, held.Retaining(std::move(reply)));
  });
  Host::NamesChanged(dir);
  if (!r.ok()) return h->ReplyErr(req, r.error());
  h->ReplyEntry(req, r.value().item, r.value().attributes, nullptr, dir, FileName(name), drops, fi);
}

void ll_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  CreateCommon(req, parent, name, ItemType::kDirectory, mode, nullptr);
}

// Every kind goes to the volume, which answers for the kinds it cannot make.
void ll_mknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  ItemType type = ItemType::kFile;
  switch (mode & S_IFMT) {
    case S_IFIFO:
      type = ItemType::kFIFO;
      break;
    case S_IFCHR:
      type = ItemType::kCharDevice;
      break;
    case S_IFBLK:
      type = ItemType::kBlockDevice;
      break;
    case S_IFSOCK:
      type = ItemType::kSocket;
      break;
    default:
      break;
  }
  CreateCommon(req, parent, name, type, mode, nullptr, rdev);
}

void ll_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
               fuse_file_info* fi) {
  CreateCommon(req, parent, name, ItemType::kFile, mode, fi);
}

void ll_symlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  Host* h = H(req);
  int err = 0;
  NodePtr dir = h->Use(req, parent, &err);
  if (!dir) return (void)fuse_reply_err(req, err);
  auto ctx = h->Context(req);
  const uint64_t drops = h->Drops();
  Host::Held held(h);
  auto r = AwaitReply<CreateResult>([&](Reply<CreateResult> reply) {
    h->vops_->createSymbolicLink(FileName(name), dir->item, SetAttributesRequest{}, FileName(link),
                                 ctx, held.Retaining(std::move(reply)));
  });
  Host::NamesChanged(dir);
  if (!r.ok()) return h->ReplyErr(req, r.error());
  h->ReplyEntry(req, r.value().item, r.value().attributes, nullptr, dir, FileName(name), drops);
}

void ll_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  Host* h = H(req);
  int err = 0;
  NodePtr node = h->Use(req, ino, &err);
  NodePtr dir = node ? h->Use(req, newparent, &err) : nullptr;
  if (!node || !dir) return (void)fuse_reply_err(req, err);
  auto ctx = h->Context(req);
  const uint64_t drops = h->Drops();
  auto r = AwaitReply<FileName>([&](Reply<FileName> reply) {
    h->vops_->createLink(node->item, FileName(newname), dir->item, ctx, reply);
  });
  Host::NamesChanged(dir);
  if (!r.ok()) return h->ReplyErr(req, r.error());
  auto a = AwaitReply<ItemAttributes>([&](Reply<ItemAttributes> reply) {
    h->vops_->getAttributes(AttributeRequest{}, node->item, ctx, reply);
  });
  if (!a.ok()) return h->ReplyErr(req, a.error());
  h->ReplyEntry(req, node->item, a.value(), nullptr, dir, FileName(newname), drops);
}

void RemoveCommon(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Host* h = H(req);
  int err = 0;
  NodePtr dir = h->Use(req, parent, &err);
  if (!dir) return (void)fuse_reply_err(req, err);
  auto ctx = h->Context(req);
  FileName fname(name);
  // The volume removes what the name names; the item only says which kind
  // of removal to make.  The kernel looked the name up just before, unless
  // it keeps the name: the lookup's item serves unless a name of the
  // directory changed since, else the node whose name the kernel keeps.
  ItemPtr item = Host::LookedUp(dir, fname);
  if (!item) item = h->KeptItem(dir->id, fname.bytes());
  Host::Held held(h);
  const bool remembered = item != nullptr;
  if (!item) {
    auto found = h->Lookup(dir, fname, ctx, nullptr, &held);
    if (!found.ok()) return h->ReplyErr(req, found.error());
    item = found.value().item;
  }
  auto remove = [&] {
    return AwaitReply<void>([&](Reply<void> reply) {
      h->vops_->removeItem(item, fname, dir->item, ctx, reply);
    });
  };
  auto r = remove();
  if (remembered && !r.ok() && r.error().isPosix(Q_ESTALE)) {
    // The remembered item went meanwhile (given back while the kernel
    // remembers its file, or reclaimed): the item the name names now.
    auto found = h->Lookup(dir, fname, ctx, nullptr, &held);
    if (!found.ok()) return h->ReplyErr(req, found.error());
    item = found.value().item;
    r = remove();
  }
  Host::NamesChanged(dir);
  h->NameChanged(item, dir->id, fname.bytes(), r.ok());
  fuse_reply_err(req, r.ok() ? 0 : HostErrno(r.error()));
}

void ll_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  RemoveCommon(req, parent, name);
}
void ll_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  RemoveCommon(req, parent, name);
}

void ll_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
               const char* newname, unsigned int flags) {
  Host* h = H(req);
  // An exchange has no counterpart in the volume; "no replace" is a lookup
  // of the new name first.
  if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0) {
    return (void)fuse_reply_err(req, EINVAL);
  }
  int err = 0;
  NodePtr from = h->Use(req, parent, &err);
  NodePtr to = from ? h->Use(req, newparent, &err) : nullptr;
  if (!from || !to) return (void)fuse_reply_err(req, err);
  auto ctx = h->Context(req);
  FileName src(name), dst(newname);
  Host::Held held(h);
  auto found = h->Lookup(from, src, ctx, nullptr, &held);
  if (!found.ok()) return h->ReplyErr(req, found.error());
  ItemPtr over;
  auto target = h->Lookup(to, dst, ctx, nullptr, &held);
  if (target.ok()) {
    // The new name may be the old one in another case: the same item.
    if (target.value().item != found.value().item) {
      if (flags & RENAME_NOREPLACE) return (void)fuse_reply_err(req, EEXIST);
      over = target.value().item;
    }
  } else if (!target.error().isPosix(Q_ENOENT)) {
    return h->ReplyErr(req, target.error());
  }
  auto r = AwaitReply<FileName>([&](Reply<FileName> reply) {
    h->vops_->renameItem(found.value().item, from->item, src, dst, to->item, over, ctx, reply);
  });
  Host::NamesChanged(from);
  Host::NamesChanged(to);
  const std::pair<uint64_t, std::string> moved_to{to->id, dst.bytes()};
  h->NameChanged(found.value().item, from->id, src.bytes(), r.ok(), &moved_to);
  h->NameChanged(over, to->id, dst.bytes(), r.ok());
  fuse_reply_err(req, r.ok() ? 0 : HostErrno(r.error()));
}

void ll_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Host* h = H(req);
  int err = 0;
  NodePtr node = h->Use(req, ino, &err);
  if (!node) return (void)fuse_reply_err(req, err);
  auto* dh = h->NewHandle(new DirHandle);
  dh->node = node;
  fi->fh = reinterpret_cast<uint64_t>(dh);
  h->listing_.NoteOpenDirectory(fuse_req_ctx(req)->pid);
  // A read-only volume's directories never change: the kernel may keep
  // what it was given and serve the next listings itself, unless it keeps
  // names alone and the caller looks at entries: the kernel then drops them
  // and lists again, with attributes.
  if (h->cfg_.readOnly) {
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    if (node->listed_names_only.load() && h->listing_.WantsAttributes(fuse_req_ctx(req)->pid)) {
      node->listed_names_only.store(false);
      fi->keep_cache = 0;
    }
  }
  if (fuse_reply_open(req, fi) != 0) h->DropHandle(dh);
}

void ll_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  H(req)->DropHandle(reinterpret_cast<DirHandle*>(fi->fh));
  fuse_reply_err(req, 0);
}

// Packs entries into a readdir reply buffer; full when the next one does not
// fit.
class ReaddirPacker final : public DirectoryEntryPacker {
 public:
  ReaddirPacker(fuse_req_t req, char* buf, size_t size) : req_(req), buf_(buf), size_(size) {}

  bool packEntry(const FileName& name, ItemType type, uint64_t itemID, uint64_t nextCookie,
                 const ItemAttributes*) override {
    const std::string& n = name.bytes();
    // A name the kernel cannot carry is left out rather than cut short.
    if (n.empty() || n.find('\0') != std::string::npos || n.find('/') != std::string::npos) {
      return true;
    }
    struct stat st {};
    st.st_ino = itemID;
    st.st_mode = TypeBits(type);
    size_t need = fuse_add_direntry(req_, nullptr, 0, n.c_str(), nullptr, 0);
    if (used_ + need > size_) return false;
    fuse_add_direntry(req_, buf_ + used_, size_ - used_, n.c_str(), &st, CookieToOffset(nextCookie));
    used_ += need;
    return true;
  }
  size_t used() const { return used_; }

 private:
  fuse_req_t req_;
  char* buf_;
  size_t size_;
  size_t used_ = 0;
};

void ll_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  Host* h = H(req);
  auto* dh = reinterpret_cast<DirHandle*>(fi->fh);
  if (dh == nullptr || off < 0) return (void)fuse_reply_err(req, EINVAL);
  size = std::min<size_t>(size, kMaxTransfer);
  auto lease = Buffers().Take();
  char* buf = lease.get();
  // The handle is let go before the reply: once the kernel has the reply,
  // the directory may be closed and a releasedir on another thread free it.
  std::unique_lock<std::mutex> g(dh->mu);
  ReaddirPacker packer(req, buf, size);
  auto ctx = h->Context(req);
  auto list = [&] {
    return AwaitReply<uint64_t>([&](Reply<uint64_t> reply) {
      h->vops_->enumerateDirectory(dh->node->item, OffsetToCookie(off), dh->verifier, nullptr,
                                   packer, ctx, reply);
    });
  };
  auto r = list();
  if (!r.ok() && r.error().isFSKit(kErrorInvalidDirectoryCookie) && packer.used() == 0) {
    // The directory changed since the listing began: go on from the same
    // place in its new state (entries may then be seen twice or not at all,
    // as a listing of a changing directory may).
    dh->verifier = 0;
    r = list();
  }
  if (r.ok()) dh->verifier = r.value();
  g.unlock();
  // An error after entries were packed still returns those entries: the
  // next call starts after them and meets the error again.
  if (!r.ok() && packer.used() == 0) return h->ReplyListingErr(req, r.error());
  fuse_reply_buf(req, buf, packer.used());
}

// Packs entries with their attributes into a readdirplus reply buffer: each
// real entry gets a node (and one kernel reference) that knows where it is
// listed; the item itself is looked up only when a request needs it.  The
// dot entries carry no node: the kernel keeps its own.
class ReaddirPlusPacker final : public DirectoryEntryPacker {
 public:
  ReaddirPlusPacker(Host* h, const NodePtr& dir, fuse_req_t req, char* buf, size_t size)
      : h_(h), dir_(dir), req_(req), buf_(buf), size_(size) {}

  bool packEntry(const FileName& name, ItemType type, uint64_t itemID, uint64_t nextCookie,
                 const ItemAttributes* attributes) override {
    const std::string& n = name.bytes();
    if (n.empty() || n.find('\0') != std::string::npos || n.find('/') != std::string::npos) {
      return true;
    }
    size_t need = fuse_add_direntry_plus(req_, nullptr, 0, n.c_str(), nullptr, 0);
    if (used_ + need > size_) return false;
    fuse_entry_param e{};
    bool dot = n == "." || n == "..";
    if (attributes != nullptr && !dot) {
      NodePtr node = h_->RememberListed(dir_, n, attributes->fileID);
      given_.push_back(node->id);
      e.ino = node->id;
      e.attr = h_->ToStat(*attributes);
      e.attr_timeout = h_->AttrTimeout(*attributes);
      e.entry_timeout = h_->EntryTimeout(*attributes);
    } else {
      e.attr.st_ino = itemID;
      e.attr.st_mode = TypeBits(type);
    }
    fuse_add_direntry_plus(req_, buf_ + used_, size_ - used_, n.c_str(), &e,
                           CookieToOffset(nextCookie));
    used_ += need;
    return true;
  }
  size_t used() const { return used_; }
  // The nodes handed out: given back when the reply does not reach the
  // kernel.
  const std::vector<uint64_t>& given() const { return given_; }

 private:
  Host* h_;
  NodePtr dir_;
  fuse_req_t req_;
  char* buf_;
  size_t size_;
  size_t used_ = 0;
  std::vector<uint64_t> given_;
};

// Directory offsets are the volume's cookies, as for readdir: 0 is the
// start, 1 follows ".", 2 follows "..".  The volume lists attributes only
// for the real entries, so the dot entries are packed here.  A caller that
// does not look at what it lists (ListingPolicy) gets the names and types
// alone: entries without a node, which the kernel lists without making
// inodes.
void ll_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  Host* h = H(req);
  auto* dh = reinterpret_cast<DirHandle*>(fi->fh);
  if (dh == nullptr || off < 0) return (void)fuse_reply_err(req, EINVAL);
  size = std::min<size_t>(size, kMaxTransfer);
  auto lease = Buffers().Take();
  char* buf = lease.get();
  // As in ll_readdir, nothing of the handle is touched after the reply.
  std::unique_lock<std::mutex> g(dh->mu);
  ReaddirPlusPacker packer(h, dh->node, req, buf, size);
  auto ctx = h->Context(req);
  uint64_t cookie = OffsetToCookie(off);
  Result<uint64_t> r = PosixError(Q_EIO);
  if (!h->listing_.WantsAttributes(fuse_req_ctx(req)->pid)) {
    dh->node->listed_names_only.store(true);
    r = AwaitReply<uint64_t>([&](Reply<uint64_t> reply) {
      h->vops_->enumerateDirectory(dh->node->item, cookie, dh->verifier, nullptr, packer, ctx,
                                   reply);
    });
    if (r.ok()) dh->verifier = r.value();
    g.unlock();
    if (!r.ok() && packer.used() == 0) return h->ReplyListingErr(req, r.error());
    fuse_reply_buf(req, buf, packer.used());
    return;
  }
  bool more = true;
  if (cookie < 2) {
    // The dots: through the volume's own listing without attributes, which
    // gives their identifiers (and stops after them).
    class Dots final : public DirectoryEntryPacker {
     public:
      explicit Dots(ReaddirPlusPacker* p) : p_(p) {}
      bool packEntry(const FileName& name, ItemType type, uint64_t id, uint64_t next,
                     const ItemAttributes* a) override {
        if (next > 2) return false;  // a real entry: listed with attributes below
        full_ = !p_->packEntry(name, type, id, next, a);
        return !full_;
      }
      ReaddirPlusPacker* p_;
      bool full_ = false;
    } dots(&packer);
    r = AwaitReply<uint64_t>([&](Reply<uint64_t> reply) {
      h->vops_->enumerateDirectory(dh->node->item, cookie, dh->verifier, nullptr, dots, ctx,
                                   reply);
    });
    if (r.ok()) dh->verifier = r.value();
    more = r.ok() && !dots.full_;
  }
  if (cookie <= 2) cookie = 0;
  if (more) {
    AttributeRequest wanted;
    r = AwaitReply<uint64_t>([&](Reply<uint64_t> reply) {
      h->vops_->enumerateDirectory(dh->node->item, cookie, dh->verifier, &wanted, packer, ctx,
                                   reply);
    });
    if (r.ok()) dh->verifier = r.value();
  }
  g.unlock();
  if (!r.ok() && packer.used() == 0) return h->ReplyListingErr(req, r.error());
  if (fuse_reply_buf(req, buf, packer.used()) != 0) {
    for (uint64_t id : packer.given()) h->Forget(id, 1);
  }
}

void ll_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Host* h = H(req);
  int err = 0;
  NodePtr node = h->Use(req, ino, &err);
  if (!node) return (void)fuse_reply_err(req, err);
  if ((fi->flags & O_ACCMODE) != O_RDONLY && (h->cfg_.readOnly || h->rwops_ == nullptr)) {
    return (void)fuse_reply_err(req, EROFS);
  }
  auto ctx = h->Context(req);
  auto a = AwaitReply<ItemAttributes>([&](Reply<ItemAttributes> reply) {
    h->vops_->getAttributes(AttributeRequest{}, node->item, ctx, reply);
  });
  if (!a.ok()) return h->ReplyErr(req, a.error());
  node->NoteAttributes(a.value());
  auto* fh = h->NewHandle(new FileHandle);
  fh->node = node;
  fh->size = a.value().size;
  // Reads straight from the device only where nothing can change the
  // file: on a read-write mount its newest bytes may still be in the
  // volume's caches.
  fh->offloaded = h->cfg_.offloadedIO && h->koops_ != nullptr && h->cfg_.readOnly &&
                  !a.value().inhibitKernelOffloadedIO && a.value().type == ItemType::kFile;
  fi->fh = reinterpret_cast<uint64_t>(fh);
  fi->keep_cache = h->cfg_.readOnly ? 1 : 0;
  if (fuse_reply_open(req, fi) != 0) h->DropHandle(fh);
}

void ll_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  H(req)->DropHandle(reinterpret_cast<FileHandle*>(fi->fh));
  fuse_reply_err(req, 0);
}

// The volume's own read into `buf`.
int VolumeRead(Host* h, const NodePtr& node, char* buf, size_t size, off_t off, size_t* got) {
  if (h->rwops_ == nullptr) return EIO;
  auto r = AwaitReply<ReadResult>([&](Reply<ReadResult> reply) {
    h->rwops_->read(node->item, off, static_cast<int64_t>(size), MutableBuffer{buf, size}, reply);
  });
  if (!r.ok()) return HostErrno(r.error());
  *got = std::min<uint64_t>(r.value().bytesRead, size);
  return 0;
}

// The kernel's side of an offloaded read: the device pieces of
// [off, off + size) of the file, never past the file size nor the device
// end, from the extents the lookup kept or from blockmap.  *len gets the
// bytes to read (0 at or past the end of the data).  ENOTSUP when the
// volume will not map the file (the caller then reads through the volume).
int OffloadedPieces(Host* h, FileHandle* fh, size_t size, off_t off, std::vector<Host::Piece>* pieces,
                    uint64_t* len) {
  *len = 0;
  pieces->clear();
  uint64_t uoff = static_cast<uint64_t>(off);
  if (uoff >= fh->size || size == 0) return 0;
  uint64_t want = std::min<uint64_t>(size, fh->size - uoff);
  if (!Host::Cover(*fh->node, uoff, want, pieces)) {
    VectorExtentPacker packer(kBlockmapExtents);
    uint64_t op = h->next_op_.fetch_add(1);
    auto r = AwaitReply<SpaceResult>([&](Reply<SpaceResult> reply) {
      h->koops_->blockmapFile(fh->node->item, off, static_cast<int64_t>(want), kBlockmapRead, op,
                              packer, reply);
    });
    if (!r.ok()) return r.error().isPosix(Q_EINVAL) ? ENOTSUP : HostErrno(r.error());
    fh->node->SetExtents(std::move(packer.extents));
    if (!Host::Cover(*fh->node, uoff, want, pieces)) return ENOTSUP;
  }
  for (const auto& p : *pieces) {
    uint64_t end = 0;
    if (!p.hole && (__builtin_add_overflow(p.device_offset, p.length, &end) || end > h->device_size_)) {
      return EIO;
    }
  }
  *len = want;
  return 0;
}

// Reads the pieces from the device into `buf`, holes as zeros.
int ReadPieces(Host* h, const std::vector<Host::Piece>& pieces, char* buf, size_t* got) {
  uint64_t at = 0;
  for (const auto& p : pieces) {
    if (p.hole) {
      std::memset(buf + at, 0, p.length);
    } else {
      auto r = h->device_->read(buf + at, p.device_offset, p.length);
      if (!r.ok()) return HostErrno(r.error());
      if (r.value() != p.length) return EIO;  // the device ended early: it shrank or vanished
    }
    at += p.length;
  }
  *got = at;
  return 0;
}

void ll_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  Host* h = H(req);
  auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
  if (fh == nullptr || off < 0) return (void)fuse_reply_err(req, EINVAL);
  size = std::min<size_t>(size, kMaxTransfer);
  int err = ENOTSUP;
  if (fh->offloaded) {
    std::vector<Host::Piece> pieces;
    uint64_t len = 0;
    err = OffloadedPieces(h, fh, size, off, &pieces, &len);
    if (err == 0) {
      if (len == 0) return (void)fuse_reply_buf(req, nullptr, 0);
      auto lease = Buffers().Take();
      char* buf = lease.get();
      size_t got = 0;
      err = ReadPieces(h, pieces, buf, &got);
      if (err == 0) return (void)fuse_reply_buf(req, buf, got);
    }
  }
  if (err != ENOTSUP) return (void)fuse_reply_err(req, err);
  auto lease = Buffers().Take();
  char* buf = lease.get();
  size_t got = 0;
  err = VolumeRead(h, fh->node, buf, size, off, &got);
  if (err != 0) return (void)fuse_reply_err(req, err);
  fuse_reply_buf(req, buf, got);
}

// The kernel's side of an offloaded write: the volume maps the range for
// writing (allocating what it lacks), the bytes go straight to the device,
// and the completion moves the file's sizes and times.  0 when the write
// took; ENOTSUP when the volume's own write must do it (the file does not
// take part, the mapping did not fit the packer, or the completion left the
// range outside the file's initialized bytes); else the errno.
// REQUIRES: node.Io().write_mu held.
int OffloadedWrite(Host* h, Node& node, const char* buf, size_t size, off_t off) {
  VectorExtentPacker packer(kBlockmapExtents);
  const uint64_t op = h->next_op_.fetch_add(1);
  auto m = AwaitReply<SpaceResult>([&](Reply<SpaceResult> reply) {
    h->koops_->blockmapFile(node.item, off, static_cast<int64_t>(size), kBlockmapWrite, op, packer, reply);
  });
  if (!m.ok()) return m.error().isPosix(Q_EINVAL) ? ENOTSUP : HostErrno(m.error());
  std::vector<Host::Piece> pieces;
  int err = Host::Cover(packer.extents, static_cast<uint64_t>(off), size, &pieces) ? 0 : ENOTSUP;
  uint64_t at = 0;
  for (const auto& p : pieces) {
    if (err != 0) break;
    uint64_t end = 0;
    if (p.hole || __builtin_add_overflow(p.device_offset, p.length, &end) || end > h->device_size_) {
      err = EIO;
      break;
    }
    auto r = h->device_->write(buf + at, p.device_offset, p.length);
    if (!r.ok()) {
      err = HostErrno(r.error());
    } else if (r.value() != p.length) {
      err = EIO;  // the device ended early: it shrank or vanished
    }
    at += p.length;
  }
  // Nothing written (ENOTSUP) completes as a failure too: the volume then
  // moves no size.
  std::optional<Error> status;
  if (err != 0) status = PosixError(err == ENOTSUP ? Q_ENOTSUP : Q_EIO);
  auto c = AwaitReply<ItemAttributes>([&](Reply<ItemAttributes> reply) {
    h->koops_->completeIO(node.item, off, static_cast<int64_t>(size), status, kBlockmapWrite, op, reply);
  });
  if (err != 0) return err;
  if (!c.ok()) return HostErrno(c.error());
  node.NoteAttributes(c.value());
  if (c.value().size < static_cast<uint64_t>(off) + size || c.value().inhibitKernelOffloadedIO) return ENOTSUP;
  return 0;
}

void ll_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
              fuse_file_info* fi) {
  Host* h = H(req);
  auto* fh = reinterpret_cast<FileHandle*>(fi->fh);
  if (fh == nullptr || off < 0) return (void)fuse_reply_err(req, EINVAL);
  if (h->rwops_ == nullptr) return (void)fuse_reply_err(req, EROFS);
  // The node is held here, not through the handle: once the kernel has the
  // reply, a release on another thread may free the handle while the write
  // lock is still being let go.
  const NodePtr held = fh->node;
  Node& node = *held;
  std::lock_guard<std::mutex> w(node.Io().write_mu);
  // Overwrites of a file that takes part go straight to the device; writes
  // that grow a file go through the volume, which allocates ahead and keeps
  // small files in their records.
  uint64_t end = 0;
  const bool offload = h->cfg_.offloadedIO && h->koops_ != nullptr && h->device_ != nullptr;
  if (offload && size != 0 && node.offload_seen.load() &&
      !__builtin_add_overflow(static_cast<uint64_t>(off), size, &end) && end <= node.size_seen.load()) {
    const int err = OffloadedWrite(h, node, buf, size, off);
    if (err == 0) return (void)fuse_reply_write(req, size);
    if (err != ENOTSUP) return (void)fuse_reply_err(req, err);
  }
  // The request's own bytes: the write is answered before the request goes.
  const std::span<const uint8_t> contents(reinterpret_cast<const uint8_t*>(buf), size);
  auto r = AwaitReply<WriteResult>([&](Reply<WriteResult> reply) {
    h->rwops_->write(contents, node.item, off, reply);
  });
  if (!r.ok()) return h->ReplyErr(req, r.error());
  node.NoteAttributes(r.value().attributes);
  fuse_reply_write(req, std::min<uint64_t>(r.value().bytesWritten, size));
}

void ll_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info*) {
  Host* h = H(req);
  h->RunDeferred();
  auto r = AwaitReply<void>([&](Reply<void> reply) { h->vops_->synchronize(SyncFlags::kWait, reply); });
  fuse_reply_err(req, r.ok() ? 0 : HostErrno(r.error()));
}

// A directory's changes are the volume's: the same waiting sync as a file.
void ll_fsyncdir(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  ll_fsync(req, ino, datasync, fi);
}

void ll_statfs(fuse_req_t req, fuse_ino_t) {
  Host* h = H(req);
  h->RunDeferred();
  StatFSResult s = h->vops_->volumeStatistics();
  struct statvfs st {};
  uint64_t bs = s.blockSize != 0 ? s.blockSize : 4096;
  st.f_bsize = bs;
  st.f_frsize = bs;
  st.f_blocks = s.totalBytes / bs;
  st.f_bfree = s.freeBytes / bs;
  st.f_bavail = s.availableBytes / bs;
  st.f_files = s.totalFiles.value_or(0);
  st.f_ffree = s.freeFiles.value_or(0);
  st.f_favail = st.f_ffree;
  st.f_namemax = h->vops_->maximumNameLength();
  fuse_reply_statfs(req, &st);
}

// "user.X" names the volume's attribute "X"; other namespaces hold nothing.
bool VolumeXattrName(const char* name, FileName* out) {
  if (std::strncmp(name, kXattrPrefix, kXattrPrefixLen) != 0 || name[kXattrPrefixLen] == '\0') {
    return false;
  }
  *out = FileName(name + kXattrPrefixLen);
  return true;
}

void ll_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  Host* h = H(req);
  // Names outside the volume's namespace are answered without the item
  // (a listing's nodes stay unresolved under "ls -l"), and as a namespace
  // the volume does not have, as setxattr answers them: "ls -l" then stops
  // asking for security.selinux and system.posix_acl_access on this mount
  // instead of asking twice per name.
  if (!h->NodeOf(ino)) return (void)fuse_reply_err(req, ESTALE);
  h->listing_.NoteLooker(fuse_req_ctx(req)->pid);
  FileName vname;
  if (h->xops_ == nullptr || !VolumeXattrName(name, &vname)) {
    return (void)fuse_reply_err(req, EOPNOTSUPP);
  }
  int err = 0;
  NodePtr node = h->Use(req, ino, &err);
  if (!node) return (void)fuse_reply_err(req, err);
  const pid_t pid = fuse_req_ctx(req)->pid;
  std::optional<std::vector<uint8_t>> v;
  if (size != 0) v = h->xattr_answers_.Take(ino, pid, name);
  if (!v) {
    auto ctx = h->Context(req);
    auto r = AwaitReply<std::vector<uint8_t>>([&](Reply<std::vector<uint8_t>> reply) {
      h->xops_->getXattr(vname, node->item, ctx, reply);
    });
    if (!r.ok()) return h->ReplyErr(req, r.error());
    v = std::move(r.value());
  }
  if (size == 0) {
    const size_t n = v->size();
    h->xattr_answers_.Keep(ino, pid, name, std::move(*v));
    return (void)fuse_reply_xattr(req, n);
  }
  if (v->size() > size) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, reinterpret_cast<const char*>(v->data()), v->size());
}

void ll_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  Host* h = H(req);
  h->listing_.NoteLooker(fuse_req_ctx(req)->pid);
  int err = 0;
  NodePtr node = h->Use(req, ino, &err);
  if (!node) return (void)fuse_reply_err(req, err);
  std::string list;
  if (h->xops_ != nullptr) {
    auto ctx = h->Context(req);
    auto r = AwaitReply<std::vector<FileName>>([&](Reply<std::vector<FileName>> reply) {
      h->xops_->listXattrs(node->item, ctx, reply);
    });
    if (!r.ok()) return h->ReplyErr(req, r.error());
    for (const auto& n : r.value()) {
      if (n.bytes().empty() || n.bytes().find('\0') != std::string::npos) continue;
      list += kXattrPrefix;
      list += n.bytes();
      list.push_back('\0');
    }
  }
  if (size == 0) return (void)fuse_reply_xattr(req, list.size());
  if (list.size() > size) return (void)fuse_reply_err(req, ERANGE);
  fuse_reply_buf(req, list.data(), list.size());
}

void SetXattrCommon(fuse_req_t req, fuse_ino_t ino, const char* name,
                    std::optional<std::vector<uint8_t>> value, SetXattrPolicy policy) {
  Host* h = H(req);
  if (!h->NodeOf(ino)) return (void)fuse_reply_err(req, ESTALE);
  FileName vname;
  if (h->xops_ == nullptr || !VolumeXattrName(name, &vname)) {
    return (void)fuse_reply_err(req, EOPNOTSUPP);
  }
  int err = 0;
  NodePtr node = h->Use(req, ino, &err);
  if (!node) return (void)fuse_reply_err(req, err);
  auto ctx = h->Context(req);
  auto r = AwaitReply<SpaceResult>([&](Reply<SpaceResult> reply) {
    h->xops_->setXattr(vname, value, node->item, policy, ctx, reply);
  });
  h->xattr_answers_.Forget(ino, name);
  fuse_reply_err(req, r.ok() ? 0 : HostErrno(r.error()));
}

void ll_setxattr(fuse_req_t req, fuse_ino_t ino, const char* name, const char* value, size_t size,
                 int flags) {
  SetXattrPolicy policy = SetXattrPolicy::kAlwaysSet;
  if (flags & XATTR_CREATE) policy = SetXattrPolicy::kMustCreate;
  if (flags & XATTR_REPLACE) policy = SetXattrPolicy::kMustReplace;
  SetXattrCommon(req, ino, name, std::vector<uint8_t>(value, value + size), policy);
}

void ll_removexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  SetXattrCommon(req, ino, name, std::nullopt, SetXattrPolicy::kDelete);
}

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops ops{};
  ops.init = ll_init;
  ops.lookup = ll_lookup;
  ops.forget = ll_forget;
  ops.getattr = ll_getattr;
  ops.setattr = ll_setattr;
  ops.readlink = ll_readlink;
  ops.mknod = ll_mknod;
  ops.mkdir = ll_mkdir;
  ops.unlink = ll_unlink;
  ops.rmdir = ll_rmdir;
  ops.symlink = ll_symlink;
  ops.rename = ll_rename;
  ops.link = ll_link;
  ops.open = ll_open;
  ops.read = ll_read;
  ops.write = ll_write;
  ops.release = ll_release;
  ops.fsync = ll_fsync;
  ops.fsyncdir = ll_fsyncdir;
  ops.opendir = ll_opendir;
  ops.readdir = ll_readdir;
  ops.readdirplus = ll_readdirplus;
  ops.releasedir = ll_releasedir;
  ops.statfs = ll_statfs;
  ops.setxattr = ll_setxattr;
  ops.getxattr = ll_getxattr;
  ops.listxattr = ll_listxattr;
  ops.removexattr = ll_removexattr;
  ops.create = ll_create;
  ops.forget_multi = ll_forget_multi;
  return ops;
}();

// "fsname=" values: commas and backslashes are escaped for libfuse's option
// parser.
std::string EscapeOption(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == ',' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// ---- FuseHost

FuseHost::FuseHost(VolumePtr volume, ItemPtr root, std::shared_ptr<BlockDeviceResource> device,
                   HostConfig config)
    : host_(std::make_unique<Host>(std::move(volume), std::move(root), std::move(device),
                                   std::move(config))) {}

FuseHost::~FuseHost() {
  Unmount();
  host_->loop_.reset();  // its workers are done: Serve has returned
  // Nothing runs the volume's give-backs any more.
  if (host_->idleops_ != nullptr) host_->idleops_->setIdleGiveBacks(nullptr);
  if (host_->se_ != nullptr) {
    if (host_->handlers_) fuse_remove_signal_handlers(host_->se_);
    fuse_session_destroy(host_->se_);
  }
}

int FuseHost::Mount() {
  Host& h = *host_;
  if (h.vops_ == nullptr) return EINVAL;
  const HostConfig& c = h.cfg_;
  std::string opts = "fsname=" + EscapeOption(c.fsname) + ",subtype=" + EscapeOption(c.subtype) +
                     ",default_permissions,nosuid,nodev,max_read=" + std::to_string(kMaxTransfer);
  // The kernel's block size of the device while mounted (its page cache of
  // it); the files' own block size is the host's (ToStat).
  if (c.blockDevice) opts += ",blkdev,blksize=4096";
  if (c.readOnly) opts += ",ro";
  if (c.allowOther) opts += ",allow_other";
  for (const auto& o : c.kernelOptions) opts += "," + o;
  std::vector<std::string> argv_s = {"qntfs", "-o", opts};
  if (c.debug) argv_s.push_back("-d");
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  h.se_ = fuse_session_new(&args, &kOps, sizeof kOps, &h);
  fuse_opt_free_args(&args);
  if (h.se_ == nullptr) return EINVAL;
  h.loop_ = std::make_unique<RequestLoop>(h.se_, c.maxThreads, &h, h.give_backs_.get());
  if (fuse_session_mount(h.se_, c.mountpoint.c_str()) != 0) return EIO;
  // The device's reads and writes go through the host's hooks (see
  // Host::DeviceWritev); without them the mount works as libfuse makes it.
  static const fuse_custom_io kIo = {&Host::DeviceWritev, &Host::DeviceRead, nullptr, nullptr};
  if (fuse_session_custom_io(h.se_, &kIo, fuse_session_fd(h.se_)) != 0) {
    HostLog().Info("fskit: device hooks not installed on %{public}s", c.mountpoint.c_str());
  }
  std::lock_guard<std::mutex> g(h.mount_mu_);
  h.mounted_ = true;
  HostLog().Info("fskit: serving %{public}s on %{public}s", c.fsname.c_str(),
                 c.mountpoint.c_str());
  return 0;
}

int FuseHost::Serve() {
  Host& h = *host_;
  if (h.se_ == nullptr || !h.loop_) return EINVAL;
  if (fuse_set_signal_handlers(h.se_) == 0) h.handlers_ = true;
  return h.loop_->Run();
}

void FuseHost::Stop() { Unmount(); }

void FuseHost::Unmount() {
  Host& h = *host_;
  std::lock_guard<std::mutex> g(h.mount_mu_);
  if (!h.mounted_ || h.se_ == nullptr) return;
  h.mounted_ = false;
  fuse_session_exit(h.se_);
  if (h.loop_) h.loop_->Stop();
  {
    // The kernel unmounts it already and waits for the held answer: an
    // unmount of the path now could detach whatever is mounted there next.
    std::lock_guard<std::mutex> d(h.destroy_mu_);
    if (h.destroy_fd_ >= 0) return;
  }
  fuse_session_unmount(h.se_);
}

std::vector<ItemPtr> FuseHost::TakeItems() { return host_->TakeItems(); }

HeldDestroy FuseHost::TakeHeldDestroy() {
  Host& h = *host_;
  HeldDestroy held;
  {
    std::lock_guard<std::mutex> g(h.destroy_mu_);
    if (h.destroy_fd_ < 0) return held;
    held.fd_ = h.destroy_fd_;
    held.answer_ = std::move(h.destroy_answer_);
    h.destroy_fd_ = -1;
  }
  // The mount is the kernel's to detach now.
  std::lock_guard<std::mutex> g(h.mount_mu_);
  h.mounted_ = false;
  return held;
}

HeldDestroy::HeldDestroy(HeldDestroy&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), answer_(std::move(other.answer_)) {}

HeldDestroy& HeldDestroy::operator=(HeldDestroy&& other) noexcept {
  if (this != &other) {
    Answer();
    fd_ = std::exchange(other.fd_, -1);
    answer_ = std::move(other.answer_);
  }
  return *this;
}

void HeldDestroy::Answer() {
  if (fd_ < 0) return;
  ssize_t n;
  do {
    n = ::write(fd_, answer_.data(), answer_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) HostLog().Error("fskit: the answer to the kernel's DESTROY failed: %{public}s", std::strerror(errno));
  ::close(fd_);
  fd_ = -1;
}

size_t FuseHost::NodeCount() const { return host_->NodeCount(); }

}  // namespace qm::fskit::fuse
