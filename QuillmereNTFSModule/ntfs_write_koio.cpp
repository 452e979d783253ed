// Kernel-offloaded I/O of the read-write volume: block maps of a file's
// range into the framework's extent packer, completions, and the lookup and
// create that come with an extent packer.

#include "QuillmereNTFSModule/ntfs_write_volume.h"
#include "kvfs/kvfs_koio.h"
#include "platform/errno/qerrno.h"

namespace qm::module {
namespace {

// Context that reaches PackExtent through the driver's void pointer. It sits on packExtents's
// stack, so extents have to be delivered before kvfs_koio_map returns.
struct Packing {
  fskit::ExtentPacker* packer;
  std::shared_ptr<fskit::BlockDeviceResource> resource;
};

// Hands one extent of the driver's walk to the packer and passes the packer's answer back to the
// walk. A hole has no place on the device, so its device offset goes in as 0: a 4096-byte hole at
// file offset 8192 is packed as zero fill, 8192, 0, 4096.
bool PackExtent(void* ctx, const kvfs_koio_extent* x) {
  auto* p = static_cast<Packing*>(ctx);
  return p->packer->packExtent(p->resource, x->hole ? fskit::ExtentType::kZeroFill : fskit::ExtentType::kData,
                               x->file_offset, x->hole ? 0 : x->device_offset, x->length);
}

}  // namespace

// Returns the driver's code, 0 for success. The caller holds the I/O reference on vp for the whole
// call.
int NTFSWriteVolume::packExtents(struct vnode* vp, uint64_t offset, uint64_t length, bool forWrite,
                                 fskit::ExtentPacker& packer) {
  Packing p{&packer, device_.resource()};
  return kvfs_koio_map(vp, offset, length, forWrite ? 1 : 0, PackExtent, &p);
}

// The packer is captured as a bare pointer, because the body may run later on the item's lane: it
// has to stay valid until the reply.
void NTFSWriteVolume::blockmapFile(const fskit::ItemPtr& item, int64_t offset, int64_t length,
                                   uint32_t flags, uint64_t, fskit::ExtentPacker& packer,
                                   fskit::Reply<fskit::SpaceResult> reply) {
  auto self = shared_from_this();
  fskit::ExtentPacker* pk = &packer;
  dispatchOn(itemKey(item), [self, item, offset, length, flags, pk, reply] {
    const uint64_t t0 = ModuleClockNanos();
    // Every way out of the body goes through here, so the time is recorded and the reply sent
    // exactly once.
    auto finish = [&](fskit::Result<fskit::SpaceResult> r) {
      self->counters_->time("blockmap", t0);
      reply(std::move(r));
    };
    auto kv = liveItem(item);
    if (!kv) return finish(fskit::PosixError(Q_ESTALE));
    // Checked before the casts below: an offset of -1 would turn into 18446744073709551615.
    if (offset < 0 || length < 0) return finish(fskit::PosixError(Q_EINVAL));
    VnodeRef ref(self.get());
    if (int e = ref.take(kv, (flags & fskit::kBlockmapWrite) != 0); e != 0) return finish(DriverError(e));
    int e = self->packExtents(ref.get(), static_cast<uint64_t>(offset), static_cast<uint64_t>(length),
                              (flags & fskit::kBlockmapWrite) != 0, *pk);
    // Given up before the reply on both paths, so the caller does not hear the answer while this
    // call still holds the vnode.
    ref.reset();
    if (e != 0) return finish(DriverError(e));
    // Free space that cannot be read is reported as 0; the mapping itself still succeeds.
    finish(fskit::SpaceResult{self->freeSpace().value_or(0)});
  });
}

void NTFSWriteVolume::completeIO(const fskit::ItemPtr& item, int64_t offset, int64_t length,
                                 std::optional<fskit::Error> status, uint32_t flags, uint64_t,
                                 fskit::Reply<fskit::ItemAttributes> reply) {
  auto self = shared_from_this();
  dispatchOn(itemKey(item), [self, item, offset, length, status, flags, reply] {
    const uint64_t t0 = ModuleClockNanos();
    auto finish = [&](fskit::Result<fskit::ItemAttributes> r) {
      self->counters_->time("completeIO", t0);
      reply(std::move(r));
    };
    auto kv = liveItem(item);
    if (!kv) return finish(fskit::PosixError(Q_ESTALE));
    // A failure without a code still failed.
    const int error = !status ? 0 : status->code != 0 ? status->code : Q_EIO;
    VnodeRef ref(self.get());
    if (int e = ref.take(kv, true); e != 0) return finish(DriverError(e));
    // The driver is told of failed transfers too, through the error argument. Negative ranges are
    // clamped to 0 instead of refused, so the completion still reaches it.
    const int e = kvfs_koio_done(ref.get(), offset < 0 ? 0 : static_cast<uint64_t>(offset),
                                 length < 0 ? 0 : static_cast<uint64_t>(length), error, flags);
    if (e != 0) return finish(DriverError(e));
    // Read after the driver has taken in the completion and while the vnode is still held; the
    // reference goes before the reply.
    auto a = self->attributesFor(ref.get());
    ref.reset();
    finish(std::move(a));
  });
}

void NTFSWriteVolume::lookupItem(const fskit::FileName& name, const fskit::ItemPtr& directory,
                                 fskit::ExtentPacker& packer, const fskit::OperationContext&,
                                 fskit::Reply<fskit::LookupResult> reply) {
  auto self = shared_from_this();
  fskit::ExtentPacker* pk = &packer;
  // Keyed by directory and name, so a lookup queues on the same lane as a create or remove of that
  // name.
  dispatchOn(nameKey(directory, name), [self, name, directory, pk, reply] {
    self->doLookup(name, directory, pk, reply);
  });
}

void NTFSWriteVolume::createFile(const fskit::FileName& name, const fskit::ItemPtr& directory,
                                 const fskit::SetAttributesRequest& attributes, fskit::ExtentPacker&,
                                 const fskit::OperationContext&, fskit::Reply<fskit::CreateResult> reply) {
  auto self = shared_from_this();
  // The packer is left unused: a file created here gets no extents packed with its reply. From
  // here on the path is that of createItem with type kFile.
  dispatchOn(nameKey(directory, name), [self, name, directory, attributes, reply] {
    self->doCreate(name, fskit::ItemType::kFile, directory, attributes, nullptr, "create", reply);
  });
}

}  // namespace qm::module
