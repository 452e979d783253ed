// Volumes and items of the user-space file-system framework, the operation
// interfaces a volume implements, and the packers through which it hands
// directory entries and device extents back.
//
// A volume is a `Volume` (identifier and name) that also implements some of
// the operation interfaces: `VolumeOperations` (activation, mount, items,
// lookup, enumeration, changes), `XattrOperations`, `ReadWriteOperations`,
// `KernelOffloadedIOOperations`, `RememberedItemOperations` and
// `IdleGiveBackOperations`.  The framework
// (here: the FUSE host, or a test) finds them with dynamic_cast.  Every operation ends by calling its
// reply exactly once (fskit_reply.h); a volume may reply before returning or
// later, from another thread.  Packers and buffers passed to an operation
// stay valid until its reply has been called.
//
// Items are the volume's objects for files and directories; the framework
// holds references to those it was given.  The framework side of an item is
// its count of references handed out (to the kernel): `tryReclaim` lets a
// volume reclaim an item only when that count is zero, so that an item
// handed out again while a reclaim was on its way stays alive.

#ifndef QM_PLATFORM_FSKIT_FSKIT_VOLUME_H_
#define QM_PLATFORM_FSKIT_FSKIT_VOLUME_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fskit/fskit_error.h"
#include "platform/fskit/fskit_reply.h"
#include "platform/fskit/fskit_resource.h"
#include "platform/fskit/fskit_types.h"

namespace qm::fskit {

class IdleGiveBacks;

class Item {
 public:
  virtual ~Item() = default;

  // Runs `reclaim` and answers true when the framework holds no reference to
  // the item; otherwise answers false without running it.  The framework's
  // count cannot change while `reclaim` runs.
  bool tryReclaim(const std::function<void()>& reclaim);

  // The framework's side: references handed out and given back.
  void frameworkRetain(uint64_t n = 1);
  void frameworkRelease(uint64_t n = 1);  // never below 0
  uint64_t frameworkReferences() const;

  // Items the framework may give back while the kernel still remembers
  // their files (RememberedItemOperations).  The reference by which the
  // volume takes the file again, for an item that has one.
  virtual std::optional<uint64_t> reference() const { return std::nullopt; }
  // Whether the item may be given back now: nothing a later request needs
  // is in it that the volume cannot make again.  kKeep: never (a
  // directory, a file changed through the volume, an item reclaimed);
  // kNotNow: not yet (in use).  Called under the framework's locks: takes
  // only the item's own.
  enum class LetGo { kKeep, kNotNow, kMay };
  virtual LetGo mayLetGo() { return LetGo::kKeep; }

 private:
  mutable std::mutex framework_mu_;
  uint64_t framework_refs_ = 0;  // guarded by framework_mu_
};
using ItemPtr = std::shared_ptr<Item>;

class Volume {
 public:
  Volume(const Uuid& volumeID, FileName name) : id_(volumeID), name_(std::move(name)) {}
  virtual ~Volume() = default;

  const Uuid& volumeID() const { return id_; }
  const FileName& name() const { return name_; }

 private:
  const Uuid id_;
  const FileName name_;
};
using VolumePtr = std::shared_ptr<Volume>;

// Takes directory entries of an enumeration.  pack answers false when the
// packer is full (the entry was not taken).  `attributes` is null when the
// enumeration was asked for none.
class DirectoryEntryPacker {
 public:
  virtual ~DirectoryEntryPacker() = default;
  virtual bool packEntry(const FileName& name, ItemType type, uint64_t itemID, uint64_t nextCookie,
                         const ItemAttributes* attributes) = 0;
};

// Takes device extents of a file.  pack answers false when full.
class ExtentPacker {
 public:
  virtual ~ExtentPacker() = default;
  virtual bool packExtent(const std::shared_ptr<BlockDeviceResource>& resource, ExtentType type,
                          uint64_t logicalOffset, uint64_t physicalOffset, uint64_t length) = 0;
};

// Packers that collect into vectors, up to a capacity (for tests and hosts).
struct PackedEntry {
  FileName name;
  ItemType type;
  uint64_t itemID;
  uint64_t nextCookie;
  std::optional<ItemAttributes> attributes;
};
class VectorEntryPacker final : public DirectoryEntryPacker {
 public:
  explicit VectorEntryPacker(size_t capacity = SIZE_MAX) : capacity_(capacity) {}
  bool packEntry(const FileName& name, ItemType type, uint64_t itemID, uint64_t nextCookie,
                 const ItemAttributes* attributes) override;
  std::vector<PackedEntry> entries;

 private:
  size_t capacity_;
};

struct PackedExtent {
  std::shared_ptr<BlockDeviceResource> resource;
  ExtentType type;
  uint64_t logicalOffset;
  uint64_t physicalOffset;
  uint64_t length;
};
class VectorExtentPacker final : public ExtentPacker {
 public:
  explicit VectorExtentPacker(size_t capacity = SIZE_MAX) : capacity_(capacity) {}
  bool packExtent(const std::shared_ptr<BlockDeviceResource>& resource, ExtentType type,
                  uint64_t logicalOffset, uint64_t physicalOffset, uint64_t length) override;
  std::vector<PackedExtent> extents;

 private:
  size_t capacity_;
};

// Results of the operations.
struct LookupResult {
  ItemPtr item;
  FileName name;  // the name as stored (its case may differ from the one asked)
  ItemAttributes attributes;
};
struct CreateResult {
  ItemPtr item;
  FileName name;
  ItemAttributes attributes;
};
struct SymlinkResult {
  FileName target;
  ItemAttributes attributes;
};
struct ReadResult {
  uint64_t bytesRead = 0;
  ItemAttributes attributes;
};
struct WriteResult {
  uint64_t bytesWritten = 0;
  ItemAttributes attributes;
};
struct SpaceResult {
  uint64_t freeBytes = 0;
};

// A caller's buffer.
struct MutableBuffer {
  void* data = nullptr;
  uint64_t length = 0;
};

class VolumeOperations {
 public:
  virtual ~VolumeOperations() = default;

  // Properties.
  virtual VolumeCapabilities supportedVolumeCapabilities() const = 0;
  virtual StatFSResult volumeStatistics() = 0;
  virtual uint32_t requestedMountOptions() const = 0;  // MountOptions mask
  virtual uint32_t maximumLinkCount() const = 0;
  virtual uint32_t maximumNameLength() const = 0;
  virtual bool restrictsOwnershipChanges() const = 0;
  virtual bool truncatesLongNames() const = 0;
  virtual uint32_t maximumXattrSizeInBits() const = 0;
  virtual uint64_t maximumFileSize() const = 0;

  // Life cycle: activate (replies the root item), mount, synchronize,
  // unmount, deactivate.
  virtual void activate(const TaskOptions& options, Reply<ItemPtr> reply) = 0;
  virtual void mount(const TaskOptions& options, Reply<void> reply) = 0;
  virtual void synchronize(SyncFlags flags, Reply<void> reply) = 0;
  virtual void unmount(Reply<void> reply) = 0;
  virtual void deactivate(DeactivateOptions options, Reply<void> reply) = 0;

  // Items.
  virtual void getAttributes(const AttributeRequest& request, const ItemPtr& item,
                             const OperationContext& ctx, Reply<ItemAttributes> reply) = 0;
  virtual void setAttributes(const SetAttributesRequest& request, const ItemPtr& item,
                             const OperationContext& ctx, Reply<ItemAttributes> reply) = 0;
  virtual void lookupItem(const FileName& name, const ItemPtr& directory,
                          const OperationContext& ctx, Reply<LookupResult> reply) = 0;
  virtual void reclaimItem(const ItemPtr& item, Reply<void> reply) = 0;
  // Every item of `items` reclaimed in the order given, then one reply: the
  // unmount hands back the items the host held (thousands after an untar) in
  // one request rather than one request and wait each.
  virtual void reclaimItems(std::vector<ItemPtr> items, Reply<void> reply) = 0;
  virtual void readSymbolicLink(const ItemPtr& item, const OperationContext& ctx,
                                Reply<SymlinkResult> reply) = 0;
  virtual void createItem(const FileName& name, ItemType type, const ItemPtr& directory,
                          const SetAttributesRequest& attributes, const OperationContext& ctx,
                          Reply<CreateResult> reply) = 0;
  virtual void createSymbolicLink(const FileName& name, const ItemPtr& directory,
                                  const SetAttributesRequest& attributes, const FileName& contents,
                                  const OperationContext& ctx, Reply<CreateResult> reply) = 0;
  virtual void createLink(const ItemPtr& item, const FileName& name, const ItemPtr& directory,
                          const OperationContext& ctx, Reply<FileName> reply) = 0;
  virtual void removeItem(const ItemPtr& item, const FileName& name, const ItemPtr& directory,
                          const OperationContext& ctx, Reply<void> reply) = 0;
  virtual void renameItem(const ItemPtr& item, const ItemPtr& sourceDirectory,
                          const FileName& sourceName, const FileName& destinationName,
                          const ItemPtr& destinationDirectory, const ItemPtr& overItem,
                          const OperationContext& ctx, Reply<FileName> reply) = 0;
  // Enumerates from `cookie`; `attributes` null when none are wanted.
  // Replies the directory's verifier.
  virtual void enumerateDirectory(const ItemPtr& directory, uint64_t cookie, uint64_t verifier,
                                  const AttributeRequest* attributes, DirectoryEntryPacker& packer,
                                  const OperationContext& ctx, Reply<uint64_t> reply) = 0;
};

class XattrOperations {
 public:
  virtual ~XattrOperations() = default;
  virtual void getXattr(const FileName& name, const ItemPtr& item, const OperationContext& ctx,
                        Reply<std::vector<uint8_t>> reply) = 0;
  // `value` is absent for a removal.
  virtual void setXattr(const FileName& name, const std::optional<std::vector<uint8_t>>& value,
                        const ItemPtr& item, SetXattrPolicy policy, const OperationContext& ctx,
                        Reply<SpaceResult> reply) = 0;
  virtual void listXattrs(const ItemPtr& item, const OperationContext& ctx,
                          Reply<std::vector<FileName>> reply) = 0;
};

class ReadWriteOperations {
 public:
  virtual ~ReadWriteOperations() = default;
  // Reads up to `length` bytes at `offset` into `buffer` (at least `length`
  // bytes long).
  virtual void read(const ItemPtr& item, int64_t offset, int64_t length, MutableBuffer buffer,
                    Reply<ReadResult> reply) = 0;
  // Writes `contents` at `offset`.  The bytes are the caller's and stay
  // valid only until this returns: a volume that writes them later keeps a
  // copy.
  virtual void write(std::span<const uint8_t> contents, const ItemPtr& item, int64_t offset,
                     Reply<WriteResult> reply) = 0;
};

// Kernel-offloaded I/O: the volume maps a file to device extents and the
// kernel moves the data itself.
class KernelOffloadedIOOperations {
 public:
  virtual ~KernelOffloadedIOOperations() = default;
  virtual void blockmapFile(const ItemPtr& item, int64_t offset, int64_t length, uint32_t flags,
                            uint64_t operationID, ExtentPacker& packer,
                            Reply<SpaceResult> reply) = 0;
  virtual void completeIO(const ItemPtr& item, int64_t offset, int64_t length,
                          std::optional<Error> status, uint32_t flags, uint64_t operationID,
                          Reply<ItemAttributes> reply) = 0;
  // A lookup that also hands the file's extents to the packer.
  virtual void lookupItem(const FileName& name, const ItemPtr& directory, ExtentPacker& packer,
                          const OperationContext& ctx, Reply<LookupResult> reply) = 0;
  virtual void createFile(const FileName& name, const ItemPtr& directory,
                          const SetAttributesRequest& attributes, ExtentPacker& packer,
                          const OperationContext& ctx, Reply<CreateResult> reply) = 0;
};

// Items given back while the kernel remembers their files (Item::mayLetGo):
// letItemGo offers the volume an item the framework no longer counts
// references to and holds only through `item`; the volume drops it, with
// whatever it holds of the file, and answers true, unless something else
// holds it or the file must keep it (then the framework keeps it).  It
// never waits.  itemForReference answers the item of the file with that
// reference (Item::reference) and its attributes: the one in the volume's
// table while there is one, else a new one; ESTALE when the file is gone
// (its record holds another file or none).
class RememberedItemOperations {
 public:
  virtual ~RememberedItemOperations() = default;
  virtual bool letItemGo(const ItemPtr& item) = 0;
  virtual void itemForReference(uint64_t reference, const OperationContext& ctx,
                                Reply<LookupResult> reply) = 0;
};

// Memory given back while idle (fskit_idle.h): the host hands the volume
// the registry of give-backs it runs when requests stop, before it serves
// the volume, and null once it serves it no more; the volume keeps its
// give-backs in the registry it was handed last.
class IdleGiveBackOperations {
 public:
  virtual ~IdleGiveBackOperations() = default;
  virtual void setIdleGiveBacks(std::shared_ptr<IdleGiveBacks> registry) = 0;
};

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FSKIT_VOLUME_H_
