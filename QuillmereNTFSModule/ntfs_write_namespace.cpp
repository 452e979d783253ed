// Namespace operations of the read-write volume: create a file, directory
// or symbolic link, add a hard link, remove, rename.  Each is one driver
// call between the item checks; a successful change of a directory touches
// it (its listing verifier moves on and its resume point goes).

#include "QuillmereNTFSModule/ntfs_volume.h"
#include "QuillmereNTFSModule/ntfs_write_volume.h"
#include "platform/errno/qerrno.h"
#include "platform/unicode/utf8.h"

namespace qm::module {
namespace {

fskit::Error DriverError(int e) {
  countCode(e);
  return fskit::PosixError(e);
}

constexpr uint16_t kDefaultDirectoryMode = 0755;
constexpr uint16_t kDefaultFileMode = 0644;

}  // namespace

void NTFSWriteVolume::createItem(const fskit::FileName& name, fskit::ItemType type,
                                 const fskit::ItemPtr& directory,
                                 const fskit::SetAttributesRequest& attributes,
                                 const fskit::OperationContext&,
                                 fskit::Reply<fskit::CreateResult> reply) {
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
  dispatchOn(nameKey(directory, name), [self, name, directory, attributes, contents, reply] {
    self->doCreate(name, fskit::ItemType::kSymlink, directory, attributes, &contents, "symlink", reply);
  });
}

void NTFSWriteVolume::doCreate(const fskit::FileName& name, fskit::ItemType type,
                               const fskit::ItemPtr& directory,
                               const fskit::SetAttributesRequest& attributes,
                               const fskit::FileName* contents, const char* timing,
                               fskit::Reply<fskit::CreateResult> reply) {
  std::shared_lock<std::shared_mutex> guard(guardLock_);
  const uint64_t t0 = ModuleClockNanos();
  auto finish = [&](fskit::Result<fskit::CreateResult> r) {
    counters_->time(timing, t0);
    reply(std::move(r));
  };
  auto dir = liveItem(directory);
  if (!dir) return finish(fskit::PosixError(Q_ESTALE));
  auto text = nameString(name);
  if (!text) return finish(fskit::PosixError(Q_EILSEQ));
  const bool isDir = type == fskit::ItemType::kDirectory;
  const char* endEvent = isDir ? "mkdir" : "create";
  uint16_t mode = isDir ? kDefaultDirectoryMode : kDefaultFileMode;
  if (attributes.set & fskit::kAttrMode) mode = static_cast<uint16_t>(attributes.values.mode & 0xFFFF);
  if (int e = kvfs_get(dir->vnode, dir->vid); e != 0) return finish(DriverError(e));
  struct vnode* vp = nullptr;
  int e = 0;
  switch (type) {
    case fskit::ItemType::kFile:
      e = kvfs_create(dir->vnode, text->c_str(), mode, &vp);
      if (e != 0) logEvent("create", dir, *text, nullptr, e, "");
      break;
    case fskit::ItemType::kDirectory:
      e = kvfs_mkdir(dir->vnode, text->c_str(), mode, &vp);
      if (e != 0) logEvent("mkdir", dir, *text, nullptr, e, "");
      break;
    case fskit::ItemType::kSymlink:
      if (contents == nullptr || contents->bytes().find('\0') != std::string::npos ||
          !unicode::DecodeUTF8(contents->bytes())) {
        logEvent("create", dir, *text, nullptr, 0, "");
        kvfs_put(dir->vnode);
        return finish(fskit::PosixError(Q_EINVAL));
      }
      e = kvfs_symlink(dir->vnode, text->c_str(), contents->bytes().c_str(), &vp);
      if (e != 0) logEvent("create", dir, *text, nullptr, 0, "");
      break;
    default:
      logEvent("create", dir, *text, nullptr, 0, "");
      kvfs_put(dir->vnode);
      return finish(DriverError(Q_ENOTSUP));
  }
  if (e != 0) {
    kvfs_put(dir->vnode);
    return finish(DriverError(e));
  }
  dir->touch();
  auto item = itemFor(vp);
  fskit::Result<fskit::ItemAttributes> a = fskit::PosixError(Q_EIO);
  if (item.ok()) {
    logEvent("made", dir, *text, item.value(), 0, "");
    a = attributesFor(vp);
  }
  kvfs_put(vp);
  logEvent(endEvent, dir, *text, nullptr, 0, "");
  kvfs_put(dir->vnode);
  if (!item.ok()) return finish(item.error());
  if (!a.ok()) return finish(a.error());
  finish(fskit::CreateResult{item.value(), name, a.value()});
}

void NTFSWriteVolume::createLink(const fskit::ItemPtr& item, const fskit::FileName& name,
                                 const fskit::ItemPtr& directory, const fskit::OperationContext&,
                                 fskit::Reply<fskit::FileName> reply) {
  auto self = shared_from_this();
  dispatchOn(nameKey(directory, name), [self, item, name, directory, reply] {
    const uint64_t t0 = ModuleClockNanos();
    auto finish = [&](fskit::Result<fskit::FileName> r) {
      self->counters_->time("link", t0);
      reply(std::move(r));
    };
    auto kv = liveItem(item);
    auto dir = kv ? liveItem(directory) : nullptr;
    if (!kv || !dir) return finish(fskit::PosixError(Q_ESTALE));
    auto text = nameString(name);
    if (!text) return finish(fskit::PosixError(Q_EILSEQ));
    if (int e = kvfs_get(dir->vnode, dir->vid); e != 0) return finish(DriverError(e));
    if (int e = kvfs_get(kv->vnode, kv->vid); e != 0) {
      kvfs_put(dir->vnode);
      return finish(DriverError(e));
    }
    int e = kvfs_link(kv->vnode, dir->vnode, text->c_str());
    kvfs_put(kv->vnode);
    kvfs_put(dir->vnode);
    if (e != 0) return finish(DriverError(e));
    dir->touch();
    finish(name);
  });
}

void NTFSWriteVolume::removeItem(const fskit::ItemPtr& item, const fskit::FileName& name,
                                 const fskit::ItemPtr& directory, const fskit::OperationContext&,
                                 fskit::Reply<void> reply) {
  auto self = shared_from_this();
  dispatchOn(nameKey(directory, name), [self, item, name, directory, reply] {
    const uint64_t t0 = ModuleClockNanos();
    auto finish = [&](fskit::Status r) {
      self->counters_->time("remove", t0);
      reply(std::move(r));
    };
    auto kv = liveItem(item);
    auto dir = kv ? liveItem(directory) : nullptr;
    if (!kv || !dir) return finish(fskit::PosixError(Q_ESTALE));
    auto text = nameString(name);
    if (!text) return finish(fskit::PosixError(Q_EILSEQ));
    if (int e = kvfs_get(kv->vnode, kv->vid); e != 0) return finish(DriverError(e));
    const bool isDir = kvfs_isdir(kv->vnode) != 0;
    kvfs_put(kv->vnode);
    if (int e = kvfs_get(dir->vnode, dir->vid); e != 0) return finish(DriverError(e));
    int e = isDir ? kvfs_rmdir(dir->vnode, text->c_str()) : kvfs_remove(dir->vnode, text->c_str());
    self->logEvent(isDir ? "rmdir" : "remove", dir, *text, kv, e, "");
    kvfs_put(dir->vnode);
    if (e != 0) return finish(DriverError(e));
    {
      std::lock_guard<std::mutex> g(self->watchLock_);
      self->watched_.insert(kv->record);
    }
    dir->touch();
    finish(fskit::Status{});
  });
}

void NTFSWriteVolume::renameItem(const fskit::ItemPtr& item, const fskit::ItemPtr& sourceDirectory,
                                 const fskit::FileName& sourceName,
                                 const fskit::FileName& destinationName,
                                 const fskit::ItemPtr& destinationDirectory, const fskit::ItemPtr&,
                                 const fskit::OperationContext&, fskit::Reply<fskit::FileName> reply) {
  auto self = shared_from_this();
  dispatchOn(nameKey(sourceDirectory, sourceName),
             [self, item, sourceDirectory, sourceName, destinationName, destinationDirectory, reply] {
               const uint64_t t0 = ModuleClockNanos();
               auto finish = [&](fskit::Result<fskit::FileName> r) {
                 self->counters_->time("rename", t0);
                 reply(std::move(r));
               };
               auto kv = liveItem(item);
               auto from = kv ? liveItem(sourceDirectory) : nullptr;
               auto to = from ? liveItem(destinationDirectory) : nullptr;
               if (!kv || !from || !to) return finish(fskit::PosixError(Q_ESTALE));
               auto oldName = nameString(sourceName);
               auto newName = oldName ? nameString(destinationName) : std::nullopt;
               if (!oldName || !newName) return finish(fskit::PosixError(Q_EILSEQ));
               if (int e = kvfs_get(from->vnode, from->vid); e != 0) return finish(DriverError(e));
               if (int e = kvfs_get(to->vnode, to->vid); e != 0) {
                 kvfs_put(from->vnode);
                 return finish(DriverError(e));
               }
               int e = kvfs_rename(from->vnode, oldName->c_str(), to->vnode, newName->c_str());
               self->logEvent("rename", from, *oldName, kv, e,
                              "to=" + std::to_string(to->record) + "/" + *newName);
               kvfs_put(to->vnode);
               kvfs_put(from->vnode);
               if (e != 0) return finish(DriverError(e));
               from->touch();
               if (to != from) to->touch();
               finish(destinationName);
             });
}

}  // namespace qm::module
