// Namespace operations of the read-write volume: create a file, directory,
// symbolic link, FIFO, socket or device node, add a hard link, remove, rename.  Each is one driver
// call inside the frame they share (namespaceCall: the item checks and the
// directories' I/O references); a successful change of a directory touches
// it (its listing verifier moves on and its resume point goes).

#include <sys/stat.h>

#include "QuillmereNTFSModule/ntfs_volume.h"
#include "QuillmereNTFSModule/ntfs_write_volume.h"
#include "platform/errno/qerrno.h"
#include "platform/unicode/utf8.h"

namespace qm::module {
namespace {

// Used when the request does not set kAttrMode.
constexpr uint16_t kDefaultDirectoryMode = 0755;
constexpr uint16_t kDefaultFileMode = 0644;

// The S_IF* type bits of a FIFO, a socket or a device node.
uint32_t SpecialTypeBits(fskit::ItemType type) {
  // doCreate asks for the four special types alone, so the default case stands for a block device.
  switch (type) {
    case fskit::ItemType::kFIFO: return S_IFIFO;
    case fskit::ItemType::kSocket: return S_IFSOCK;
    case fskit::ItemType::kCharDevice: return S_IFCHR;
    default: return S_IFBLK;
  }
}

}  // namespace

// Checks the items, converts the names, takes the references, runs the body, drops the references
// and replies, in that order. The body runs before this returns, so it may capture the caller's
// locals by reference. It must hand back its result and leave the reply to this function.
template <class T, class Body>
void NTFSWriteVolume::namespaceCall(const char* timing, const fskit::Reply<T>& reply,
                                    const fskit::ItemPtr* item, std::initializer_list<fskit::ItemPtr> dirs,
                                    std::initializer_list<const fskit::FileName*> names, Body body) {
  const uint64_t t0 = ModuleClockNanos();
  // Each exit ends here, early refusals included, so each call is timed under its label and
  // answered once.
  auto finish = [&](fskit::Result<T> r) {
    counters_->time(timing, t0);
    reply(std::move(r));
  };
  NamespaceCall call;
  // A null item means the operation has no existing item, as in a create; call.item then stays
  // empty and no item reference is taken.
  if (item != nullptr && !(call.item = liveItem(*item))) return finish(fskit::PosixError(Q_ESTALE));
  // The order of the list is the order in call.dirs, call.dirVnodes and call.names. Bodies index
  // by position: a rename has its source at 0 and its destination at 1.
  for (const fskit::ItemPtr& d : dirs) {
    call.dirs.push_back(liveItem(d));
    if (!call.dirs.back()) return finish(fskit::PosixError(Q_ESTALE));
  }
  for (const fskit::FileName* n : names) {
    // A name that nameString cannot turn into text is refused before a vnode is touched.
    auto text = nameString(*n);
    if (!text) return finish(fskit::PosixError(Q_EILSEQ));
    call.names.push_back(std::move(*text));
  }
  // The item may lose a name or gain one: it keeps its vnode from now on.
  std::deque<VnodeRef> refs;
  // The first failure stops the taking of references and becomes the answer. The deque lets the
  // list grow without moving the references already in it.
  int e = 0;
  if (call.item) {
    e = refs.emplace_back(this).take(call.item, true);
    call.vnode = refs.back().get();
  }
  // A rename within one directory lists it twice and so takes two references on it.
  for (size_t i = 0; e == 0 && i < call.dirs.size(); ++i) {
    e = refs.emplace_back(this).take(call.dirs[i], true);
    call.dirVnodes.push_back(refs.back().get());
  }
  // The body runs only when every reference was taken, so it can use the vnodes without testing
  // them.
  fskit::Result<T> r = e != 0 ? fskit::Result<T>(DriverError(e)) : body(call);
  // The references go before the reply, so the caller's next operation does not meet vnodes still
  // held by this one.
  refs.clear();
  finish(std::move(r));
}

void NTFSWriteVolume::createItem(const fskit::FileName& name, fskit::ItemType type,
                                 const fskit::ItemPtr& directory,
                                 const fskit::SetAttributesRequest& attributes,
                                 const fskit::OperationContext&,
                                 fskit::Reply<fskit::CreateResult> reply) {
  // Serves all item types through doCreate, with no link contents: a symbolic link asked for here
  // ends in EINVAL and has to come through createSymbolicLink.
  auto self = shared_from_this();
  dispatchOn(nameKey(directory, name), [self, name, type, directory, attributes, reply] {
    self->doCreate(name, type, directory, attributes, nullptr, "create", reply);
  });
}

void NTFSWriteVolume::createSymbolicLink(const fskit::FileName& name, const fskit::ItemPtr& directory,
                                         const fskit::SetAttributesRequest& attributes,
                                         const fskit::FileName& contents, const fskit::OperationContext&,
                                         fskit::Reply<fskit::CreateResult> reply) {
  auto self = shared_from_this();
  // The contents are captured by value, and doCreate gets a pointer to that copy, which lives as
  // long as the lane's body.
  dispatchOn(nameKey(directory, name), [self, name, directory, attributes, contents, reply] {
    self->doCreate(name, fskit::ItemType::kSymlink, directory, attributes, &contents, "symlink", reply);
  });
}

// Common path of all creates. It runs on the lane of the new name. The contents pointer matters
// for symbolic links alone, and timing is the label the duration is counted under.
void NTFSWriteVolume::doCreate(const fskit::FileName& name, fskit::ItemType type,
                               const fskit::ItemPtr& directory,
                               const fskit::SetAttributesRequest& attributes,
                               const fskit::FileName* contents, const char* timing,
                               fskit::Reply<fskit::CreateResult> reply) {
  // Shared, so creates on different lanes run side by side while a reclaim, which takes the guard
  // exclusively, stays out. It is held until after the reply, since namespaceCall replies before
  // it returns.
  std::shared_lock<VolumeGuard> guard(guardLock_);
  namespaceCall(timing, reply, nullptr, {directory}, {&name},
                [&](const NamespaceCall& call) -> fskit::Result<fskit::CreateResult> {
    const KVItemPtr& dir = call.dirs[0];
    struct vnode* dvp = call.dirVnodes[0];
    const std::string& text = call.names[0];
    const bool isDir = type == fskit::ItemType::kDirectory;
    const char* endEvent = isDir ? "mkdir" : "create";
    uint16_t mode = isDir ? kDefaultDirectoryMode : kDefaultFileMode;
    // Cut to 16 bits, which still leaves room for type bits: 0100644 passes through whole to the
    // file and directory calls.
    if (attributes.set & fskit::kAttrMode) mode = static_cast<uint16_t>(attributes.values.mode & 0xFFFF);
    struct vnode* vp = nullptr;
    int e = 0;
    switch (type) {
      case fskit::ItemType::kFile:
        e = kvfs_create(dvp, text.c_str(), mode, &vp);
        if (e != 0) logEvent("create", dir, text, nullptr, e, "");
        break;
      case fskit::ItemType::kDirectory:
        e = kvfs_mkdir(dvp, text.c_str(), mode, &vp);
        if (e != 0) logEvent("mkdir", dir, text, nullptr, e, "");
        break;
      case fskit::ItemType::kSymlink:
        // The target goes to the driver as a C string, so a zero byte inside would cut it short:
        // "a", zero, "b" would become a link to "a". Such contents are refused, as are bytes that
        // do not decode as UTF-8.
        if (contents == nullptr || contents->bytes().find('\0') != std::string::npos ||
            !unicode::DecodeUTF8(contents->bytes())) {
          logEvent("create", dir, text, nullptr, 0, "");
          return fskit::PosixError(Q_EINVAL);
        }
        e = kvfs_symlink(dvp, text.c_str(), contents->bytes().c_str(), &vp);
        if (e != 0) logEvent("create", dir, text, nullptr, 0, "");
        break;
      case fskit::ItemType::kFIFO:
      case fskit::ItemType::kSocket:
      case fskit::ItemType::kCharDevice:
      case fskit::ItemType::kBlockDevice:
        // Type bits in the requested mode are dropped and replaced by those of the item type:
        // 0100600 asked for a FIFO becomes 0600 with S_IFIFO.
        e = kvfs_mknod(dvp, text.c_str(), SpecialTypeBits(type) | (mode & 07777), attributes.values.rdev, &vp);
        if (e != 0) logEvent("create", dir, text, nullptr, e, "");
        break;
      default:
        logEvent("create", dir, text, nullptr, 0, "");
        return DriverError(Q_ENOTSUP);
    }
    // A failed driver call leaves before the touch, so the directory's listings stay valid.
    if (e != 0) return DriverError(e);
    dir->touch();
    auto item = itemFor(vp, true);
    // A placeholder that is replaced once there is an item. If there is none, the item's own error
    // is returned first and this one is not seen.
    fskit::Result<fskit::ItemAttributes> a = fskit::PosixError(Q_EIO);
    if (item.ok()) {
      logEvent("made", dir, text, item.value(), 0, "");
      a = attributesFor(vp);
    }
    // Drops the reference the driver's create call returned. The item and the attributes both need
    // vp, so this has to come after them.
    kvfs_put(vp);
    // Logged even when no item could be built, because the name is in the directory by now.
    logEvent(endEvent, dir, text, nullptr, 0, "");
    // A new record (and a changed directory): many files made without a
    // sync start writing their records back, as a stream of data does.
    writeBehind();
    if (!item.ok()) return item.error();
    if (!a.ok()) return a.error();
    return fskit::CreateResult{item.value(), name, a.value()};
  });
}

void NTFSWriteVolume::createLink(const fskit::ItemPtr& item, const fskit::FileName& name,
                                 const fskit::ItemPtr& directory, const fskit::OperationContext&,
                                 fskit::Reply<fskit::FileName> reply) {
  auto self = shared_from_this();
  // The lane is that of the new name in its directory, not that of the linked item.
  dispatchOn(nameKey(directory, name), [self, item, name, directory, reply] {
    self->namespaceCall("link", reply, &item, {directory}, {&name},
                        [&](const NamespaceCall& call) -> fskit::Result<fskit::FileName> {
      const KVItemPtr& dir = call.dirs[0];
      // Passing the item to namespaceCall is what fills call.vnode, the file that gains the name.
      int e = kvfs_link(call.vnode, call.dirVnodes[0], call.names[0].c_str());
      if (e != 0) return DriverError(e);
      dir->touch();
      return name;
    });
  });
}

void NTFSWriteVolume::removeItem(const fskit::ItemPtr& item, const fskit::FileName& name,
                                 const fskit::ItemPtr& directory, const fskit::OperationContext&,
                                 fskit::Reply<void> reply) {
  auto self = shared_from_this();
  dispatchOn(nameKey(directory, name), [self, item, name, directory, reply] {
    // With the item passed in, its vnode is held across the removal, so the file can lose its last
    // name here while the reference is still in use.
    self->namespaceCall("remove", reply, &item, {directory}, {&name},
                        [&](const NamespaceCall& call) -> fskit::Status {
      const KVItemPtr& kv = call.item;
      const KVItemPtr& dir = call.dirs[0];
      const std::string& text = call.names[0];
      // The vnode decides between the two driver calls, not a type given by the caller.
      const bool isDir = kvfs_isdir(call.vnode) != 0;
      struct vnode* dvp = call.dirVnodes[0];
      int e = isDir ? kvfs_rmdir(dvp, text.c_str()) : kvfs_remove(dvp, text.c_str());
      // Logged before the error check, so failed removals appear with their code.
      self->logEvent(isDir ? "rmdir" : "remove", dir, text, kv, e, "");
      if (e != 0) return DriverError(e);
      {
        // Notes the removed record and its sequence number; NTFS changes the sequence when a
        // record is used again, so the pair tells the old file from a later one. A second removal
        // with the same record, such as another hard link, overwrites the entry. The count is
        // stored under the same lock, so it matches the map.
        std::lock_guard<std::mutex> g(self->watchLock_);
        self->watched_[kv->record] = kv->sequence;
        self->watchedCount_.store(self->watched_.size(), std::memory_order_relaxed);
      }
      dir->touch();
      return fskit::Status{};
    });
  });
}

void NTFSWriteVolume::renameItem(const fskit::ItemPtr& item, const fskit::ItemPtr& sourceDirectory,
                                 const fskit::FileName& sourceName,
                                 const fskit::FileName& destinationName,
                                 const fskit::ItemPtr& destinationDirectory, const fskit::ItemPtr& overItem,
                                 const fskit::OperationContext&, fskit::Reply<fskit::FileName> reply) {
  auto self = shared_from_this();
  // The lane is chosen by the source name; the destination name plays no part in it.
  dispatchOn(nameKey(sourceDirectory, sourceName),
             [self, item, sourceDirectory, sourceName, destinationName, destinationDirectory, overItem, reply] {
    // A file renamed over loses its name: with its vnode held it lives on
    // for whoever has it open.
    VnodeRef over(self.get());
    // An empty or dead overItem leaves the holder empty, and a failed take does not stop the
    // rename. The holder is declared outside namespaceCall, so it outlasts the driver call and the
    // reply.
    if (auto kv = liveItem(overItem)) (void)over.take(kv, true);
    self->namespaceCall("rename", reply, &item, {sourceDirectory, destinationDirectory},
                        {&sourceName, &destinationName},
                        [&](const NamespaceCall& call) -> fskit::Result<fskit::FileName> {
      const KVItemPtr& from = call.dirs[0];
      const KVItemPtr& to = call.dirs[1];
      const std::string& oldName = call.names[0];
      const std::string& newName = call.names[1];
      int e = kvfs_rename(call.dirVnodes[0], oldName.c_str(), call.dirVnodes[1], newName.c_str());
      // Written for success and failure alike. The extra text names the destination by record and
      // name, such as "to=57/new.txt".
      self->logEvent("rename", from, oldName, call.item, e,
                     "to=" + std::to_string(to->record) + "/" + newName);
      if (e != 0) return DriverError(e);
      from->touch();
      // A rename within one directory touches it once.
      if (to != from) to->touch();
      // The name goes back as the caller gave it, not as the text passed to the driver.
      return destinationName;
    });
  });
}

}  // namespace qm::module
