// Items of the read-write volume: registration, attributes, the name check,
// the traces, and the operations that read or change one item: attributes,
// lookup, listing, symbolic-link reads, reads, writes and attribute changes.

#include <cstring>

#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/ntfs_volume.h"
#include "QuillmereNTFSModule/ntfs_write_volume.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kvfs_host.h"
#include "kvfs/kvfs_koio.h"
#include "platform/errno/qerrno.h"
#include "platform/unicode/utf8.h"

namespace qm::module {
namespace {

const log::Logger& OpsLog() {
  static const log::Logger logger(kLogSubsystem, "ops");
  return logger;
}

const log::Logger& WriteLog() {
  static const log::Logger logger(kLogSubsystem, "wlog");
  return logger;
}

// A driver failure: counted, then the framework's error.
fskit::Timespec Time(const kvfs_time& t) { return fskit::Timespec{t.sec, t.nsec}; }
kvfs_time KTime(const fskit::Timespec& t) { return kvfs_time{t.sec, t.nsec}; }

// The item identifier of a driver file number; 0 (no parent known) stands
// for the root too.
uint64_t Identifier(uint64_t fileNumber) {
  // Just the record bits are tested, so a number with sequence bits set over record 0 also gives
  // the root.
  return (fileNumber & kRecordMask) == 0 ? fskit::kItemRootDirectory : NTFSVolume::itemIdentifier(fileNumber);
}

}  // namespace

// ---- items

KVItemPtr NTFSWriteVolume::liveItem(const fskit::ItemPtr& item) {
  // A null item or one of another class fails the cast and ends as nullptr, which callers answer
  // with Q_ESTALE. The result is a snapshot: the item can still be reclaimed afterwards, so
  // VnodeRef::take checks live again under the item's lock.
  auto kv = std::dynamic_pointer_cast<KVItem>(item);
  if (!kv || !kv->isLive()) return nullptr;
  return kv;
}

// Returns the bytes unchanged once they pass. A NUL has to be refused because callers hand the
// name on as a C string, which would end there and name another file.
std::optional<std::string> NTFSWriteVolume::nameString(const fskit::FileName& name) {
  const std::string& b = name.bytes();
  if (b.find('\0') != std::string::npos || b.find('/') != std::string::npos) return std::nullopt;
  if (!unicode::DecodeUTF8(b)) return std::nullopt;
  return b;
}

// Turns a held vnode into its item in the table. The caller keeps its own hold on vp and must
// still put it; the item takes a separate lasting reference. With made set, the item is marked
// changed, which keeps it attached and in the table. Locks go mapLock_ first, then the item's.
fskit::Result<KVItemPtr> NTFSWriteVolume::itemFor(struct vnode* vp, bool made) {
  kvfs_attr a{};
  if (int e = kvfs_getattr(vp, &a); e != 0) return DriverError(e);
  const uint64_t record = a.fileid & kRecordMask;
  const uint32_t vid = kvfs_vid(vp);
  const bool directory = kvfs_isdir(vp) != 0;
  KVItemPtr item;
  bool made_new = false;
  {
    std::lock_guard<std::mutex> g(mapLock_);
    auto it = items_.find(record);
    if (it != items_.end()) {
      KVItem& old = *it->second;
      std::lock_guard<std::mutex> l(old.lock);  // also lets an operation inside the older item finish
      // Pointer and vid must both match, since a vnode can be recycled for another file at the
      // same address. This return skips noteAttached, so the item keeps its place in the attached
      // queue.
      if (old.live && old.vnode_ == vp && old.vid_ == vid && old.attached_) {
        old.changed_ = old.changed_ || made;
        return it->second;
      }
      // The sequence tells the same file from a later one on the same record. The reference is
      // taken before any field changes, so a failure leaves the item detached as it was.
      if (old.live && !old.attached_ && old.sequence == a.generation && old.directory == directory) {
        // The same file, detached from its vnode: it takes this one.
        if (int e = kvfs_ref(vp); e != 0) return DriverError(e);
        old.vnode_ = vp;
        old.vid_ = vid;
        old.attached_ = true;
        old.changed_ = old.changed_ || made;
        item = it->second;
      }
    }
    // Reached when the record has no entry, or one that is dead, belongs to another sequence or is
    // attached to another vnode. The new item replaces that entry; holders of the older object
    // keep it.
    if (!item) {
      if (int e = kvfs_ref(vp); e != 0) return DriverError(e);
      item = std::make_shared<KVItem>(vp, vid, record, a.generation, directory);
      item->changed_ = made;
      bool koio;
      {
        std::lock_guard<std::mutex> l(laneLock_);
        koio = koioFlag_;
      }
      // Decided once, when the item is made: attaching it to a new vnode later does not ask again.
      // Any answer other than 1 counts as not eligible.
      item->koio = koio && kvfs_koio_eligible(vp) == 1;
      items_[record] = item;
      made_new = true;
    }
  }
  // The counter is read without a lock, so that while nothing is watched a new item does not pay
  // for watchLock_.
  if (made_new && watchedCount_.load(std::memory_order_relaxed) != 0) {
    // A new file on a removed file's record: the record is in use again.
    std::lock_guard<std::mutex> g(watchLock_);
    auto it = watched_.find(record);
    // An equal sequence is still the removed file itself, whose trace goes on.
    if (it != watched_.end() && it->second != a.generation) {
      watched_.erase(it);
      watchedCount_.store(watched_.size(), std::memory_order_relaxed);
    }
  }
  // Called with mapLock_ released, because it may detach older items, which takes their locks and
  // calls the driver.
  noteAttached(item);
  return item;
}

// Packs the record into the low bits and the sequence above it; itemForReference takes the two
// apart again. The sequence has 16 bits of room: 0xffff still fits, 0x10000 gives no reference.
std::optional<uint64_t> KVItem::reference() const {
  if (directory || sequence > 0xffff) return std::nullopt;
  return record | (static_cast<uint64_t>(sequence) << kSequenceShift);
}

// kKeep covers states in which the item must stay, among them a sequence too large for a
// reference, since the item could not be found again through one. kNotNow means that an operation
// is inside it at the moment and a later try may succeed.
fskit::Item::LetGo KVItem::mayLetGo() {
  std::lock_guard<std::mutex> g(lock);
  if (!live || directory || changed_ || sequence > 0xffff) return LetGo::kKeep;
  return busy_ != 0 ? LetGo::kNotNow : LetGo::kMay;
}

bool NTFSWriteVolume::letItemGo(const fskit::ItemPtr& item) {
  auto* kv = dynamic_cast<KVItem*>(item.get());
  if (kv == nullptr) return false;
  // The answer comes from this flag, not from tryReclaim: it turns true only when the callback ran
  // through to the erase.
  bool dropped = false;
  (void)item->tryReclaim([&] {
    // Its vnode first (nothing when detached already; refused for a file
    // without a name, or one in use).
    if (detach(*kv) == Detach::kBusy) return;
    std::lock_guard<std::mutex> g(mapLock_);
    auto it = items_.find(kv->record);
    // Every hand-out of an item copies it from the table under mapLock_ and
    // attaches it: held by the table and the caller alone, and detached,
    // it cannot be on its way to anyone.
    if (it == items_.end() || it->second.get() != kv || item.use_count() != 2) return;
    // detach gave up the item's lock before mapLock_ was taken, so an operation may have attached,
    // used or changed the item in between. Everything is checked again with both locks held. The
    // weak entries in attached_ do not add to the use count of 2.
    std::lock_guard<std::mutex> l(kv->lock);
    if (!kv->live || kv->attached_ || kv->busy_ != 0 || kv->changed_) return;
    // Cleared under the item's lock, so an attachLocked that comes later answers Q_ESTALE.
    kv->live = false;
    items_.erase(it);
    dropped = true;
  });
  return dropped;
}

// Finds the item for a number built by KVItem::reference: first in the table, then by asking the
// driver for the record with that sequence. A reference whose file is gone, or that leads to a
// directory, answers Q_ESTALE.
void NTFSWriteVolume::itemForReference(uint64_t reference, const fskit::OperationContext&,
                                       fskit::Reply<fskit::LookupResult> reply) {
  auto self = shared_from_this();
  const uint64_t record = reference & kRecordMask;
  const auto sequence = static_cast<uint32_t>(reference >> KVItem::kSequenceShift);
  dispatchOn((record * kLaneMultiplier) >> 32, [self, record, sequence, reply] {
    // Held until the job ends, reply included. Shared holders run side by side; an exclusive
    // holder has to wait for them.
    std::shared_lock<VolumeGuard> guard(self->guardLock_);
    const uint64_t t0 = ModuleClockNanos();
    auto finish = [&](fskit::Result<fskit::LookupResult> r) {
      self->counters_->time("lookup", t0);
      reply(std::move(r));
    };
    KVItemPtr item;
    {
      std::lock_guard<std::mutex> g(self->mapLock_);
      auto it = self->items_.find(record);
      if (it != self->items_.end() && it->second->sequence == sequence && !it->second->directory) {
        // The copy is made under mapLock_ and raises the use count, so a letItemGo that looks
        // afterwards sees more than 2 and leaves the item alone.
        item = it->second;
      }
    }
    VnodeRef ref(self.get());
    if (item) {
      // Still in the table (its reclaim has not run): the same item, unless
      // the reclaim comes first.
      int e = ref.take(item);
      // A stale item is not the final answer: the file may still exist although its item was just
      // reclaimed, so the driver is asked by record and sequence below.
      if (e == Q_ESTALE) item.reset();
      else if (e != 0) return finish(DriverError(e));
    }
    if (!item) {
      struct kvfs* fs = self->mountHandle();
      if (fs == nullptr) return finish(fskit::PosixError(Q_ESTALE));
      struct vnode* vp = nullptr;
      if (int e = kvfs_vget(fs, record, sequence, &vp); e != 0) {
        return finish(e == Q_ENOENT ? fskit::PosixError(Q_ESTALE) : DriverError(e));
      }
      // From here the VnodeRef puts the vnode on each way out. itemFor takes the item's own
      // reference.
      ref.adopt(vp);
      if (kvfs_isdir(vp) != 0) return finish(fskit::PosixError(Q_ESTALE));  // never let go
      auto made = self->itemFor(vp);
      if (!made.ok()) return finish(made.error());
      item = made.value();
    }
    auto a = self->attributesFor(ref.get());
    if (!a.ok()) return finish(a.error());
    // The name is left empty, as a reference carries none.
    finish(fskit::LookupResult{item, fskit::FileName(), a.value()});
  });
}

// Gives a detached item a vnode again; the caller must hold item.lock. It tries the remembered
// vnode first, then a driver lookup by record and sequence. *again turns true when a new
// attachment was made, and the caller then owes a noteAttached once the lock is released.
int NTFSWriteVolume::attachLocked(KVItem& item, bool* again) {
  *again = false;
  if (!item.live) return Q_ESTALE;
  if (item.attached_) return 0;
  struct vnode* vp = nullptr;
  if (kvfs_get(item.vnode_, item.vid_) == 0) {
    vp = item.vnode_;  // not recycled yet
  } else {
    struct kvfs* fs = mountHandle();
    if (fs == nullptr) return Q_ESTALE;
    if (int e = kvfs_vget(fs, item.record, item.sequence, &vp); e != 0) return e == Q_ENOENT ? Q_ESTALE : e;
  }
  // Two holds are in play: the one from kvfs_get or kvfs_vget is temporary and is put below in
  // either case, while kvfs_ref is the lasting one that detach gives back. If it fails, the item
  // stays detached.
  int e = kvfs_ref(vp);
  if (e == 0) {
    item.vnode_ = vp;
    item.vid_ = kvfs_vid(vp);
    item.attached_ = true;
    *again = true;
  }
  kvfs_put(vp);
  return e;
}

// Bounds how many files keep a vnode, oldest out first. With a limit of 3 and A, B, C queued,
// adding D pops A and detaches it; if A is busy it goes back behind D, and the queue holds 4 until
// the next call trims it. Directories are not queued and so stay attached.
void NTFSWriteVolume::noteAttached(const KVItemPtr& item) {
  if (item->directory) return;
  // Strong pointers are gathered first so that detach, which locks items and calls the driver,
  // runs without attachedLock_. Entries whose item is gone give null and are dropped.
  std::vector<KVItemPtr> oldest;
  {
    std::lock_guard<std::mutex> g(attachedLock_);
    attached_.push_back(item);
    while (attached_.size() > attachedLimit_) {
      if (auto old = attached_.front().lock()) oldest.push_back(std::move(old));
      attached_.pop_front();
    }
  }
  std::vector<KVItemPtr> inUse;
  for (KVItemPtr& old : oldest) {
    // The item just attached is queued again instead of detached, even when an older entry of its
    // own or a very small limit brought it up.
    if (old == item || detach(*old) == Detach::kBusy) inUse.push_back(std::move(old));
  }
  if (inUse.empty()) return;
  // Used right now: the newest again.
  std::lock_guard<std::mutex> g(attachedLock_);
  for (KVItemPtr& old : inUse) attached_.push_back(std::move(old));
}

// Gives back an item's lasting vnode reference. kBusy asks the caller to try again later; kKept
// means there was nothing to give back or the item must stay as it is, and noteAttached then
// forgets it. Changed items keep their vnode.
NTFSWriteVolume::Detach NTFSWriteVolume::detach(KVItem& item) {
  std::lock_guard<std::mutex> g(item.lock);
  if (!item.live || !item.attached_ || item.directory || item.changed_) return Detach::kKept;
  if (item.busy_ != 0) return Detach::kBusy;
  // A temporary hold, so that the vnode stays valid through the getattr and the release below.
  if (kvfs_get(item.vnode_, item.vid_) != 0) return Detach::kKept;
  kvfs_attr a{};
  // A file without a name lives only as long as its vnode is held: the
  // kernel may have it open.
  const bool named = kvfs_getattr(item.vnode_, &a) == 0 && a.nlink != 0;
  if (named) {
    // vnode_ and vid_ keep their values: attachLocked uses them to get the same vnode back
    // cheaply. The lasting reference goes before the temporary one, so the vnode is still held
    // when kvfs_put is reached.
    item.attached_ = false;
    kvfs_rele(item.vnode_);
  }
  kvfs_put(item.vnode_);
  return named ? Detach::kDone : Detach::kKept;
}

// Makes the item usable for one operation: attached, its vnode held and busy_ raised. All of it
// happens under one hold of the item's lock, so detach cannot slip in between. On an error the
// VnodeRef is left empty.
int NTFSWriteVolume::VnodeRef::take(const KVItemPtr& item, bool changes) {
  reset();
  bool again = false;
  {
    std::lock_guard<std::mutex> g(item->lock);
    int e = volume_->attachLocked(*item, &again);
    if (e == 0) e = kvfs_get(item->vnode_, item->vid_);
    if (e != 0) return e;
    vp_ = item->vnode_;
    ++item->busy_;
    // Set before the driver is asked to change anything, so the item counts as changed even if
    // that call then fails.
    if (changes) item->changed_ = true;
  }
  item_ = item;
  // After the lock is released, since noteAttached may take the locks of other items.
  if (again) volume_->noteAttached(item);
  return 0;
}

// Takes over a hold the caller already has, without an item: busy_ is not raised, and reset just
// puts the vnode.
void NTFSWriteVolume::VnodeRef::adopt(struct vnode* vp) {
  reset();
  vp_ = vp;
}

// Safe to call on an empty reference. Once busy_ falls the item may be detached at once; the hold
// in vp_ still keeps the vnode valid until the put.
void NTFSWriteVolume::VnodeRef::reset() {
  if (item_) {
    std::lock_guard<std::mutex> g(item_->lock);
    --item_->busy_;
  }
  // Outside the lock's scope, because this may be the last owner and the mutex must not be
  // destroyed while it is locked.
  item_.reset();
  if (vp_ != nullptr) kvfs_put(vp_);
  vp_ = nullptr;
}

// Reads everything fresh from the driver; the caller must hold vp. Operations that change an item
// call this afterwards, so their replies show the state after the change.
fskit::Result<fskit::ItemAttributes> NTFSWriteVolume::attributesFor(struct vnode* vp) {
  kvfs_attr k{};
  if (int e = kvfs_getattr(vp, &k); e != 0) return DriverError(e);
  ItemFacts f;
  f.reference = k.fileid;
  f.parentID = Identifier(k.parentid);
  f.mode = k.mode;
  f.linkCount = k.nlink;
  f.flags = k.flags;
  f.rdev = k.rdev;
  f.size = k.size;
  f.allocated = k.alloc_size;
  f.accessTime = Time(k.atime);
  f.modifyTime = Time(k.mtime);
  f.changeTime = Time(k.ctime);
  f.birthTime = Time(k.crtime);
  bool koio;
  {
    std::lock_guard<std::mutex> g(laneLock_);
    koio = koioFlag_;
  }
  // With the flag off the driver is not asked, and the inhibit is set for each item.
  f.inhibitKernelOffloadedIO = koio ? kvfs_koio_eligible(vp) != 1 : true;
  auto a = ItemAttributesOf(f);
  // Needs the type that ItemAttributesOf has just filled in: directories, links and files with
  // offloaded I/O keep their flags.
  if (a.inhibitKernelOffloadedIO && a.type == fskit::ItemType::kFile && !lifsSafe()) {
    a.flags |= 0x2;  // immutable while inline writes are unsafe
  }
  return a;
}

// Works for a detached item too, as take attaches it again first.
fskit::Result<fskit::ItemAttributes> NTFSWriteVolume::currentAttributes(const KVItemPtr& item) {
  VnodeRef ref(this);
  if (int e = ref.take(item); e != 0) return DriverError(e);
  return attributesFor(ref.get());
}

// Runs before the liveItem check in its callers, so operations on a removed file's dead item are
// traced as well, with live=0.
void NTFSWriteVolume::watch(const char* op, const fskit::ItemPtr& item, const std::string& detail) {
  auto kv = std::dynamic_pointer_cast<KVItem>(item);
  if (!kv) return;
  {
    std::lock_guard<std::mutex> g(watchLock_);
    auto it = watched_.find(kv->record);
    if (it == watched_.end() || it->second != kv->sequence) return;  // not a removed file's item
  }
  OpsLog().Notice("qntfs watch %{public}s item=%{public}llu/vid%{public}u live=%{bool,public}d %{private}s",
                  op, static_cast<unsigned long long>(kv->record), kv->vid(), kv->isLive() ? 1 : 0,
                  detail.c_str());
}

void NTFSWriteVolume::logEvent(const char* op, const KVItemPtr& dir, const std::string& name,
                               const KVItemPtr& item, int err, const std::string& detail) {
  // Events in directories with records up to kRootRecord are logged whatever the name; elsewhere
  // the name or the detail must contain "fsevent". dir must not be null, while item may be and is
  // then logged as 0/vid0.
  if (dir->record > kRootRecord && name.find("fsevent") == std::string::npos &&
      detail.find("fsevent") == std::string::npos) {
    return;
  }
  OpsLog().Notice(
      "qntfs %{public}s dir=%{public}llu name=%{private}s item=%{public}llu/vid%{public}u "
      "err=%{public}d %{private}s",
      op, static_cast<unsigned long long>(dir->record), name.c_str(),
      static_cast<unsigned long long>(item ? item->record : 0), item ? item->vid() : 0u, err,
      detail.c_str());
}

// ---- attributes

void NTFSWriteVolume::getAttributes(const fskit::AttributeRequest&, const fskit::ItemPtr& item,
                                    const fskit::OperationContext&,
                                    fskit::Reply<fskit::ItemAttributes> reply) {
  // The job holds self, so the volume lives at least until the reply has been made. The same
  // pattern is used by the other operations.
  auto self = shared_from_this();
  dispatchOn(itemKey(item), [self, item, reply] {
    self->watch("getattr", item, "");
    const uint64_t t0 = ModuleClockNanos();
    auto kv = liveItem(item);
    fskit::Result<fskit::ItemAttributes> r = fskit::PosixError(Q_ESTALE);
    if (kv) r = self->currentAttributes(kv);
    self->counters_->time("getattr", t0);
    reply(std::move(r));
  });
}

// Gathers the requested fields into one mask and makes a single driver call, then answers with
// attributes read back from the driver. Fields of k outside the mask stay zero.
void NTFSWriteVolume::setAttributes(const fskit::SetAttributesRequest& request,
                                    const fskit::ItemPtr& item, const fskit::OperationContext&,
                                    fskit::Reply<fskit::ItemAttributes> reply) {
  auto self = shared_from_this();
  dispatchOn(itemKey(item), [self, request, item, reply] {
    const uint64_t set = request.set;
    self->watch("setattr", item,
                std::string("size=") + ((set & fskit::kAttrSize) ? "true" : "false") +
                    " mtime=" + ((set & fskit::kAttrModifyTime) ? "true" : "false") +
                    " mode=" + ((set & fskit::kAttrMode) ? "true" : "false"));
    const uint64_t t0 = ModuleClockNanos();
    auto finish = [&](fskit::Result<fskit::ItemAttributes> r) {
      self->counters_->time("setattr", t0);
      reply(std::move(r));
    };
    auto kv = liveItem(item);
    if (!kv) return finish(fskit::PosixError(Q_ESTALE));
    uint32_t mask = 0;
    kvfs_attr k{};
    const fskit::ItemAttributes& v = request.values;
    if (set & fskit::kAttrSize) {
      // The grown range is always zeroed: this host never writes a file's
      // data behind the driver's back, so a range left unzeroed would show
      // whatever the disk held there before.
      mask |= KVFS_SET_SIZE;
      k.size = v.size;
    }
    if (set & fskit::kAttrMode) {
      mask |= KVFS_SET_MODE;
      k.mode = v.mode & 0xFFFF;
    }
    if (set & fskit::kAttrFlags) {
      mask |= KVFS_SET_FLAGS;
      k.flags = v.flags;
    }
    if (set & fskit::kAttrModifyTime) {
      mask |= KVFS_SET_MTIME;
      k.mtime = KTime(v.modifyTime);
    }
    if (set & fskit::kAttrAccessTime) {
      mask |= KVFS_SET_ATIME;
      k.atime = KTime(v.accessTime);
    }
    if (set & fskit::kAttrBirthTime) {
      mask |= KVFS_SET_CRTIME;
      k.crtime = KTime(v.birthTime);
    }
    if (set & fskit::kAttrChangeTime) {
      mask |= KVFS_SET_CTIME;
      k.ctime = KTime(v.changeTime);
    }
    // Owners are not kept: uid and gid are taken and ignored.
    VnodeRef ref(self.get());
    // Taken as a change even when the mask is empty. A request for the owner alone thus succeeds,
    // changes nothing on disk and still marks the item as changed.
    if (int e = ref.take(kv, true); e != 0) return finish(DriverError(e));
    if (mask != 0) {
      if (int e = kvfs_setattr(ref.get(), mask, &k); e != 0) return finish(DriverError(e));
    }
    finish(self->attributesFor(ref.get()));
  });
}

// ---- lookup

void NTFSWriteVolume::lookupItem(const fskit::FileName& name, const fskit::ItemPtr& directory,
                                 const fskit::OperationContext&,
                                 fskit::Reply<fskit::LookupResult> reply) {
  auto self = shared_from_this();
  dispatchOn(nameKey(directory, name), [self, name, directory, reply] {
    self->doLookup(name, directory, nullptr, reply);
  });
}

// Does the lookup on the calling thread, reply included. A null packer is a plain lookup;
// otherwise the extents of the file found are packed along with the answer.
void NTFSWriteVolume::doLookup(const fskit::FileName& name, const fskit::ItemPtr& directory,
                               fskit::ExtentPacker* packer, fskit::Reply<fskit::LookupResult> reply) {
  std::shared_lock<VolumeGuard> guard(guardLock_);
  const uint64_t t0 = ModuleClockNanos();
  auto finish = [&](fskit::Result<fskit::LookupResult> r) {
    counters_->time("lookup", t0);
    reply(std::move(r));
  };
  auto dir = liveItem(directory);
  if (!dir) return finish(fskit::PosixError(Q_ESTALE));
  auto text = nameString(name);
  if (!text) return finish(fskit::PosixError(Q_EILSEQ));
  VnodeRef dref(this), fref(this);
  if (int e = dref.take(dir); e != 0) return finish(DriverError(e));
  struct vnode* found = nullptr;
  if (int e = kvfs_lookup(dref.get(), text->c_str(), &found); e != 0) return finish(DriverError(e));
  // Adopted before anything else can fail, so the error returns below put the vnode too.
  fref.adopt(found);
  auto item = itemFor(found);
  if (!item.ok()) return finish(item.error());
  if (packer == nullptr) watch("lookup-found", item.value(), "name=" + *text);
  auto a = attributesFor(found);
  if (!a.ok()) return finish(a.error());
  // An empty file has no extents to pack. A packing failure does not fail the lookup, whose item
  // and attributes are good without them.
  if (packer != nullptr && item.value()->koio && a.value().size != 0) {
    (void)packExtents(found, 0, a.value().size, false, *packer);
  }
  // The name is returned as it was asked for, not as the driver has it stored.
  finish(fskit::LookupResult{item.value(), name, a.value()});
}

// ---- symbolic links

void NTFSWriteVolume::readSymbolicLink(const fskit::ItemPtr& item, const fskit::OperationContext&,
                                       fskit::Reply<fskit::SymlinkResult> reply) {
  auto self = shared_from_this();
  dispatchOn(itemKey(item), [self, item, reply] {
    const uint64_t t0 = ModuleClockNanos();
    auto finish = [&](fskit::Result<fskit::SymlinkResult> r) {
      self->counters_->time("readlink", t0);
      reply(std::move(r));
    };
    auto kv = liveItem(item);
    if (!kv) return finish(fskit::PosixError(Q_ESTALE));
    VnodeRef ref(self.get());
    if (int e = ref.take(kv); e != 0) return finish(DriverError(e));
    char buf[4096] = {};
    size_t len = 0;
    if (int e = kvfs_readlink(ref.get(), buf, sizeof buf, &len); e != 0) return finish(DriverError(e));
    // len is the driver's own count. The cap keeps FromBytes from reading past buf.
    if (len > sizeof buf) len = sizeof buf;
    auto a = self->attributesFor(ref.get());
    if (!a.ok()) return finish(a.error());
    finish(fskit::SymlinkResult{fskit::FileName::FromBytes(buf, len), a.value()});
  });
}

// ---- listing

namespace {

// The name is copied, since it is used after the driver's callback has returned.
struct ListEntry {
  std::string name;
  uint8_t type;
  uint64_t fileNumber;
};

// The listed type, which the layer has made the one lstat gives.  An entry
// whose record could not be read is listed as a file (its lookup then
// answers the error).
fskit::ItemType EntryType(uint8_t t) {
  switch (t) {
    case KVFS_DT_DIR: return fskit::ItemType::kDirectory;
    case KVFS_DT_LNK: return fskit::ItemType::kSymlink;
    case KVFS_DT_FIFO: return fskit::ItemType::kFIFO;
    case KVFS_DT_CHR: return fskit::ItemType::kCharDevice;
    case KVFS_DT_BLK: return fskit::ItemType::kBlockDevice;
    case KVFS_DT_SOCK: return fskit::ItemType::kSocket;
    default: return fskit::ItemType::kFile;
  }
}

bool IsDot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// What one driver listing call gathers.  A listing without attributes packs
// each entry as the driver hands it over, so that the entry the packer
// refuses is where the driver stops and the next call resumes; one with
// attributes collects a batch, looked up after the driver has let go of the
// directory.
struct ListBatch {
  // Entries that earlier calls have already answered; CollectEntry counts this down before it
  // takes any.
  uint64_t skip = 0;
  // Packing as listed: entry n of the call gets cookie `cookie` + n + 1.
  fskit::DirectoryEntryPacker* packer = nullptr;
  uint64_t cookie = 0;
  size_t packed = 0;
  // Set when the packer refuses an entry, which ends the whole call. A collected batch that
  // reaches its size leaves this false, and the listing goes on with another batch.
  bool full = false;
  std::vector<std::string>* subdirNames = nullptr;
  std::vector<uint64_t>* subdirRecords = nullptr;
  // Collecting.
  std::vector<ListEntry> entries;
};

// Returning 1 stops the driver, 0 asks for the next entry. With cookie 10, three packed entries
// get 11, 12 and 13; if the fourth is refused, packed stays 3 and the caller saves its cursor at
// 13.
int CollectEntry(void* ctx, const char* name, uint8_t type, uint64_t fileNumber) {
  auto* b = static_cast<ListBatch*>(ctx);
  if (b->skip > 0) {
    --b->skip;
    return 0;
  }
  if (b->packer != nullptr) {
    if (!b->packer->packEntry(fskit::FileName(std::string(name)), EntryType(type), Identifier(fileNumber),
                              b->cookie + b->packed + 1, nullptr)) {
      b->full = true;
      return 1;
    }
    ++b->packed;
    // The dot entries are left out, or the read-ahead would turn to the directory itself and its
    // parent.
    if (type == KVFS_DT_DIR && !IsDot(name)) {
      b->subdirNames->push_back(name);
      b->subdirRecords->push_back(fileNumber & kRecordMask);
    }
    return 0;
  }
  // Checked before the push, so the entry that does not fit is left for the next driver call.
  if (b->entries.size() >= kEnumerateBatch) return 1;
  b->entries.push_back(ListEntry{name, type, fileNumber});
  return 0;
}

}  // namespace

// Answers one listing call, in as many driver calls as it takes to fill the packer or reach the
// end. The packer is kept by address, so it must live until the reply. The value replied is the
// directory's generation, which the caller passes back as the verifier.
void NTFSWriteVolume::enumerateDirectory(const fskit::ItemPtr& directory, uint64_t cookie,
                                         uint64_t verifier, const fskit::AttributeRequest* attributes,
                                         fskit::DirectoryEntryPacker& packer,
                                         const fskit::OperationContext&,
                                         fskit::Reply<uint64_t> reply) {
  auto self = shared_from_this();
  const bool withAttributes = attributes != nullptr;
  fskit::DirectoryEntryPacker* p = &packer;
  dispatchOn(itemKey(directory), [self, directory, cookie, verifier, withAttributes, p, reply] {
    self->watch("enumerate", directory, "");
    const uint64_t t0 = ModuleClockNanos();
    auto dir = liveItem(directory);
    // The subdirectories this call lists, for the read-ahead of a walk.
    std::vector<std::string> subdirNames;
    std::vector<uint64_t> subdirRecords;
    auto finish = [&](fskit::Result<uint64_t> r) {
      self->counters_->time("enumerate", t0);
      const bool listed = r.ok();
      reply(std::move(r));
      // The read-ahead is queued after the reply, so the listing does not wait for it.
      if (listed && self->notedListing(dir->record, subdirRecords)) {
        self->prefetchSubdirectories(dir, std::move(subdirNames));
      }
    };
    if (!dir) {
      self->counters_->time("enumerate", t0);
      reply(fskit::PosixError(Q_ESTALE));
      return;
    }
    uint64_t g;
    std::optional<KVItem::Cursor> cursor;
    {
      // Generation and cursor are copied together, so that both describe the same state of the
      // directory.
      std::lock_guard<std::mutex> l(dir->lock);
      g = dir->generation;
      cursor = dir->cursor;
    }
    // A verifier of 0 is accepted as a fresh start. Any other value must equal the generation,
    // since cookies count entries and lose their meaning when the directory changes.
    if (verifier != 0 && verifier != g) {
      return finish(fskit::FSKitError(fskit::kErrorInvalidDirectoryCookie));
    }
    VnodeRef ref(self.get());
    if (int e = ref.take(dir); e != 0) return finish(DriverError(e));
    // Without a matching cursor the listing starts over and passes by what was answered: cookie
    // 200 gives offset 0 and skip 200. If the saved cursor stands at 200, its driver offset is
    // used and nothing is skipped.
    uint64_t offset = 0, skip = cookie, current = cookie;
    if (cursor && cursor->fskit == cookie) {
      offset = cursor->kext;
      skip = 0;
    }
    for (;;) {
      ListBatch batch;
      batch.skip = skip;
      if (!withAttributes) {
        batch.packer = p;
        batch.cookie = current;
        batch.subdirNames = &subdirNames;
        batch.subdirRecords = &subdirRecords;
      }
      uint64_t next = offset;
      int end = 0;
      // A failure does not move the cursor; if some entries were answered, the next call finds its
      // place by skipping.
      if (int e = kvfs_readdir_at(ref.get(), offset, CollectEntry, &batch, &next, &end); e != 0) {
        // Entries packed before the failure are still answered.
        if (batch.packed > 0) return finish(g);
        return finish(DriverError(e));
      }
      for (size_t i = 0; i < batch.entries.size(); ++i) {
        const ListEntry& en = batch.entries[i];
        // Counted before the dot entries are passed over, so they use up cookies here as well:
        // after "." and "..", the first name gets 3. That matches the count of the listing without
        // attributes and of the skip.
        const uint64_t nextCookie = current + i + 1;
        if (en.name == "." || en.name == "..") continue;
        std::optional<fskit::ItemAttributes> a;
        struct vnode* vp = nullptr;
        // If the lookup or the attributes fail, the entry is still listed, with null attributes,
        // so one bad or just removed file does not end the listing.
        if (kvfs_lookup(ref.get(), en.name.c_str(), &vp) == 0) {
          auto r = self->attributesFor(vp);
          if (r.ok()) a = r.value();
          kvfs_put(vp);
        }
        if (!p->packEntry(fskit::FileName(en.name), EntryType(en.type), Identifier(en.fileNumber),
                          nextCookie, a ? &*a : nullptr)) {
          // The cursor is not saved here: next already lies behind the whole batch, of which just
          // a part was packed.
          return finish(g);
        }
        if (en.type == KVFS_DT_DIR) {
          subdirNames.push_back(en.name);
          subdirRecords.push_back(en.fileNumber & kRecordMask);
        }
      }
      const uint64_t consumed = withAttributes ? batch.entries.size() : batch.packed;
      {
        std::lock_guard<std::mutex> l(dir->lock);
        // If the directory changed during the listing, the driver offset may no longer fit it, so
        // it is not kept.
        if (dir->generation == g) dir->cursor = KVItem::Cursor{current + consumed, next};
      }
      if (batch.full || end != 0) return finish(g);
      if (consumed == 0 && next == offset) {
        // Nothing consumed and no end: the driver made no progress.
        return finish(DriverError(Q_EIO));
      }
      // A skip may need several rounds. If a driver call passes 128 entries of a skip of 300, the
      // next round starts at the new offset with skip 172, and current stays at the cookie.
      offset = next;
      current += consumed;
      skip = batch.skip;
    }
  });
}

// ---- directory read-ahead of a walk

namespace {

// The shift leaves the top 10 bits of the product, 0 to 1023, before the remainder picks a slot.
// Records that share a slot overwrite each other, which costs no more than a missed read-ahead.
size_t ListedSlot(uint64_t record) { return static_cast<size_t>((record * kLaneMultiplier) >> 54) % kListedDirSlots; }

// Stops a listing at its first real entry: reading it brings in the index
// blocks the listing starts with (the index read-ahead takes the next ones
// along).
int StopAtFirstEntry(void*, const char* name, uint8_t, uint64_t) { return IsDot(name) ? 0 : 1; }

}  // namespace

// Tells whether a walk is under way: the directory now listed was itself seen as a subdirectory
// earlier. Listing directory 30 with subdirectories 40 and 41 just notes these two; listing 40
// next returns true if it has subdirectories. The check comes first, because the new records may
// overwrite this directory's slot.
bool NTFSWriteVolume::notedListing(uint64_t dirRecord, const std::vector<uint64_t>& subdirRecords) {
  std::lock_guard<std::mutex> g(prefetchLock_);
  if (!prefetchOn_) return false;
  // Record 0 never names a directory, so an empty slot never matches.
  const bool walked = listedDirs_[ListedSlot(dirRecord)] == dirRecord;
  for (uint64_t r : subdirRecords) listedDirs_[ListedSlot(r)] = r;
  return walked && !subdirRecords.empty();
}

// Queues one job per name. At the limit the remaining names are dropped, as read-ahead is
// optional. The count is raised before the job is queued and lowered in it, also when the job
// finds nothing to do.
void NTFSWriteVolume::prefetchSubdirectories(const KVItemPtr& dir, std::vector<std::string> names) {
  auto self = shared_from_this();
  for (std::string& name : names) {
    {
      std::lock_guard<std::mutex> g(prefetchLock_);
      if (prefetchStopped_ || prefetchQueued_ >= kDirPrefetchQueued) return;
      ++prefetchQueued_;
    }
    prefetchQueue_->Async([self, dir, name = std::move(name)] {
      bool run;
      {
        std::lock_guard<std::mutex> g(self->prefetchLock_);
        // Asked again, since the stop may have come while the job waited in the queue.
        run = !self->prefetchStopped_;
      }
      bool warmed = false;
      VnodeRef parent(self.get());
      // A directory reclaimed or changed meanwhile is simply not warmed: the
      // walk's own lookup and listing then read what is there.
      if (run && dir->isLive() && parent.take(dir) == 0) {
        struct vnode* vp = nullptr;
        if (kvfs_lookup(parent.get(), name.c_str(), &vp) == 0) {
          VnodeRef sub(self.get());
          sub.adopt(vp);
          if (kvfs_isdir(vp)) {
            uint64_t next = 0;
            int end = 0;
            warmed = kvfs_readdir_at(vp, 0, StopAtFirstEntry, nullptr, &next, &end) == 0;
          }
        }
      }
      std::lock_guard<std::mutex> g(self->prefetchLock_);
      --self->prefetchQueued_;
      if (warmed) ++self->prefetchDone_;
    });
  }
}

void NTFSWriteVolume::setDirPrefetch(bool on) {
  std::lock_guard<std::mutex> g(prefetchLock_);
  prefetchOn_ = on;
  // Forgets directories noted earlier, so that switching on again does not take an old listing for
  // a walk.
  listedDirs_.fill(0);
}

uint64_t NTFSWriteVolume::dirPrefetches() const {
  std::lock_guard<std::mutex> g(prefetchLock_);
  return prefetchDone_;
}

void NTFSWriteVolume::waitForDirPrefetches() { prefetchQueue_->Drain(); }

// ---- reads and writes

void NTFSWriteVolume::writeBehind() {
  uint64_t u[4] = {};
  kvfs_ubc_stats(u);
  // Gives 0 instead of wrapping round when u[1] is the larger.
  const uint64_t dirty = u[0] > u[1] ? u[0] - u[1] : 0;
  // Records counted from what the last round left (records of files in
  // use, which a sync cannot give back), so that those never make every
  // writer wait.
  const uint64_t records = kvfs_records_unwritten();
  const uint64_t floor = recordsAfterWriteBehind_.load(std::memory_order_relaxed);
  const uint64_t newer = records > floor ? records - floor : 0;
  if (dirty <= u[2] / 2 && newer <= kRecordsBehind) return;
  // Past three quarters of the budget (or twice the records) the writer
  // waits for the round under way, so that the sync keeps up with the
  // writers.
  const bool wait = dirty > u[2] / 4 * 3 || newer > 2 * kRecordsBehind;
  std::unique_lock<std::mutex> g(writeBehindLock_);
  // Read before the lock is let go below. A round that ends before the lock is taken again then
  // already differs from this number, and the writer does not wait for one that is not coming.
  const uint64_t round = writeBehindRounds_;
  if (!writeBehindRunning_) {
    // Set before unlocking, so that writers arriving now join this round instead of starting
    // another.
    writeBehindRunning_ = true;
    g.unlock();
    startWriteBehind();
    g.lock();
  }
  if (wait) writeBehindDone_.wait(g, [&] { return writeBehindRounds_ != round; });
}

void NTFSWriteVolume::startWriteBehind() {
  // A weak pointer, so that a queued round does not keep the volume alive.
  std::weak_ptr<NTFSWriteVolume> weak = weak_from_this();
  flushQueue_->Async([weak] {
    auto v = weak.lock();
    if (!v) return;
    // Its failure is the next fsync's to report: the data stays dirty.
    if (struct kvfs* fs = v->mountHandle()) (void)kvfs_sync(fs, 1);
    // Stored before the round is counted, so a woken writer measures its next records against the
    // new floor.
    v->recordsAfterWriteBehind_.store(kvfs_records_unwritten(), std::memory_order_relaxed);
    v->counters_->count("sync_flush");
    {
      std::lock_guard<std::mutex> g(v->writeBehindLock_);
      v->writeBehindRunning_ = false;
      // Changed under the lock that the waiters test it with, so the wake-up cannot be missed.
      ++v->writeBehindRounds_;
    }
    v->writeBehindDone_.notify_all();
  });
}

void NTFSWriteVolume::read(const fskit::ItemPtr& item, int64_t offset, int64_t length,
                           fskit::MutableBuffer buffer, fskit::Reply<fskit::ReadResult> reply) {
  auto self = shared_from_this();
  dispatchOn(itemKey(item), [self, item, offset, length, buffer, reply] {
    const uint64_t t0 = ModuleClockNanos();
    auto finish = [&](fskit::Result<fskit::ReadResult> r) {
      self->counters_->time("read", t0);
      reply(std::move(r));
    };
    auto kv = liveItem(item);
    if (!kv) return finish(fskit::PosixError(Q_ESTALE));
    // The signs are checked before the casts, as a negative value would become a huge unsigned
    // one.
    if (offset < 0 || length < 0 || static_cast<uint64_t>(length) > buffer.length ||
        (length > 0 && buffer.data == nullptr)) {
      return finish(fskit::PosixError(Q_EINVAL));
    }
    VnodeRef ref(self.get());
    if (int e = ref.take(kv); e != 0) return finish(DriverError(e));
    uint64_t n = 0;
    int e = kvfs_read(ref.get(), static_cast<uint64_t>(offset), buffer.data,
                      static_cast<uint64_t>(length), &n);
    auto* bytes = static_cast<uint8_t*>(buffer.data);
    if (e != 0) {
      // The whole buffer is cleared, so a failed read hands back neither partial data nor old
      // memory.
      if (bytes != nullptr) std::memset(bytes, 0, buffer.length);
      return finish(DriverError(e));
    }
    // Keeps the subtraction below from wrapping. For 1000 bytes read into a buffer of 4096, the
    // remaining 3096 are zeroed.
    if (n > static_cast<uint64_t>(length)) n = static_cast<uint64_t>(length);
    if (bytes != nullptr) std::memset(bytes + n, 0, buffer.length - n);
    auto a = self->attributesFor(ref.get());
    if (!a.ok()) return finish(a.error());
    finish(fskit::ReadResult{n, a.value()});
  });
}

void NTFSWriteVolume::write(std::span<const uint8_t> contents, const fskit::ItemPtr& item,
                            int64_t offset, fskit::Reply<fskit::WriteResult> reply) {
  bool wlog;
  {
    std::lock_guard<std::mutex> g(laneLock_);
    wlog = wlogFlag_;
  }
  auto kvForLog = std::dynamic_pointer_cast<KVItem>(item);
  const unsigned long long record = kvForLog ? kvForLog->record : 0;
  if (wlog) {
    WriteLog().Notice("wlog in rec %{public}llu off %{public}lld len %{public}ld", record,
                      static_cast<long long>(offset), static_cast<long>(contents.size()));
    // inner copies the old reply before reply is replaced, so the wrapper logs the outcome and
    // then calls the original.
    reply = fskit::Reply<fskit::WriteResult>(
        [inner = reply, record, offset](fskit::Result<fskit::WriteResult> r) {
          std::string err = r.ok() ? "nil" : "Optional(" + r.error().description() + ")";
          WriteLog().Notice("wlog out rec %{public}llu off %{public}lld err %{public}s", record,
                            static_cast<long long>(offset), err.c_str());
          inner(std::move(r));
        });
  }
  auto self = shared_from_this();
  // Inline, the body reads the caller's bytes; a lane job keeps a copy.
  const int64_t lanes = laneCount();
  std::shared_ptr<const std::vector<uint8_t>> data;
  std::span<const uint8_t> bytes = contents;
  if (lanes != 0) {
    data = std::make_shared<const std::vector<uint8_t>>(contents.begin(), contents.end());
    bytes = *data;
  }
  // data is captured along with bytes because the span points into it and would dangle without it.
  dispatchOn(itemKey(item), lanes, [self, data, bytes, item, offset, reply] {
    const uint64_t t0 = ModuleClockNanos();
    auto finish = [&](fskit::Result<fskit::WriteResult> r) {
      self->counters_->time("write", t0);
      reply(std::move(r));
    };
    auto kv = liveItem(item);
    if (!kv) return finish(fskit::PosixError(Q_ESTALE));
    if (offset < 0) return finish(fskit::PosixError(Q_EINVAL));
    VnodeRef ref(self.get());
    if (int e = ref.take(kv, true); e != 0) return finish(DriverError(e));
    // An empty write does not reach the driver; it answers 0 bytes with the current attributes.
    if (!bytes.empty()) {
      if (int e = kvfs_write(ref.get(), static_cast<uint64_t>(offset), bytes.data(), bytes.size(), 0);
          e != 0) {
        return finish(DriverError(e));
      }
      // Before the reply, so a wait in here holds back the writer's next request.
      self->writeBehind();
    }
    auto a = self->attributesFor(ref.get());
    if (!a.ok()) return finish(a.error());
    // kvfs_write reports no count, so success is answered as the full length.
    finish(fskit::WriteResult{bytes.size(), a.value()});
  });
}

}  // namespace qm::module
