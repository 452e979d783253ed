// Kernel-offloaded I/O (kvfs/kvfs_koio.h): which files take part, and the
// mapping of a file range to device extents through the block map.

#include "kvfs/kvfs_koio.h"

#include <atomic>

#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_objects.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kMaxExtent = 0x40000000;  // 1 GiB per block-map question
constexpr uint32_t kNotPlain = NInoAttr | NInoMstRecords | NInoCompressed | NInoEncrypted | NInoSparse;

enum Counter { kMaps, kWriteMaps, kDones, kGrows, kGaps, kLags, kNonres, kErrors, kCounters };
std::atomic<uint64_t> g_counters[kCounters];

void Count(Counter c) { g_counters[c].fetch_add(1, std::memory_order_relaxed); }

// The driver inode of a file that takes part, or null.
ntfs_inode* Participant(vnode* vp) {
  if (vp == nullptr || vnode_tag(vp) != NTFS_VNODE_TAG || vnode_vtype(vp) != VREG) return nullptr;
  ntfs_inode* ni = NTFS_I(vp);
  if (ni == nullptr || ni->vn != vp || NIno(ni, kNotPlain)) return nullptr;
  if (!NIno(ni, NInoRaw) && (ntfs_inode_attributes(ni) & FILE_ATTR_REPARSE_POINT)) {
    const uint32_t tag = ni->reparse_tag;
    if (tag == IO_REPARSE_TAG_WOF || ntfs_reparse_tag_is_offline(tag)) return nullptr;
  }
  return ni->mft_no > 15 ? ni : nullptr;
}

// Reports the extents of [start, end) for reading.
int ReportExtents(vnode* vp, ntfs_inode* ni, uint64_t start, uint64_t end, kvfs_koio_extent_cb cb, void* ctx) {
  mount_t mp = vnode_mount(vp);
  const uint64_t block = mp != nullptr && mp->mnt_devvp != nullptr && mp->mnt_devvp->v_devblocksize != 0
                             ? mp->mnt_devvp->v_devblocksize
                             : 512;
  uint64_t pos = start & ~static_cast<uint64_t>(ni->vol->cluster_size_mask);
  bool first = true;
  while (pos < end) {
    daddr64_t bn = -1;
    size_t run = 0;
    int err = VNOP_BLOCKMAP(vp, static_cast<off_t>(pos), kMaxExtent, &bn, &run, nullptr, VNODE_READ,
                            vfs_context_current());
    if (err == 0 && first && pos != start && pos + run <= start) {
      pos = start;
      err = VNOP_BLOCKMAP(vp, static_cast<off_t>(pos), kMaxExtent, &bn, &run, nullptr, VNODE_READ,
                          vfs_context_current());
    }
    first = false;
    if (err) return err;
    if (run == 0 || pos + run <= start) return Q_EIO;
    const uint64_t len = pos + run > end ? end - pos : run;
    kvfs_koio_extent x{pos, bn == -1 ? 0 : static_cast<uint64_t>(bn) * block, len, bn == -1 ? uint8_t{1} : uint8_t{0}};
    if (!cb(ctx, &x)) return 0;
    pos += len;
  }
  return 0;
}

}  // namespace

int kvfs_koio_eligible(vnode* vp) {
  return kshim_guard(0, [&]() -> int {
    ntfs_inode* ni = Participant(vp);
    if (ni == nullptr || NIno(ni, NInoDeleted)) return 0;
    lck_spin_lock(ni->size_lock);
    const bool ok = NIno(ni, NInoNonResident) ? ni->data_size == ni->initialized_size : ni->data_size == 0;
    lck_spin_unlock(ni->size_lock);
    return ok ? 1 : 0;
  });
}

int kvfs_koio_map(vnode* vp, uint64_t offset, uint64_t length, int write, kvfs_koio_extent_cb cb, void* ctx) {
  return kshim_guard(Q_EIO, [&]() -> int {
    ntfs_inode* ni = Participant(vp);
    if (ni == nullptr) return Q_EINVAL;
    if (length == 0) return 0;
    if (offset + length < offset) return Q_EINVAL;
    Count(kMaps);
    if (write) {
      Count(kWriteMaps);
      return NVolReadOnly(ni->vol) ? Q_EROFS : Q_ENOTSUP;
    }
    lck_spin_lock(ni->size_lock);
    const uint64_t size = static_cast<uint64_t>(ni->data_size);
    lck_spin_unlock(ni->size_lock);
    if (!NIno(ni, NInoNonResident)) return offset < size ? Q_EIO : 0;
    if (offset >= size) return 0;
    const int err = ReportExtents(vp, ni, offset, size, cb, ctx);
    if (err) Count(kErrors);
    return err;
  });
}

void kvfs_koio_counters(uint64_t out[8]) {
  for (int i = 0; i < kCounters; i++) out[i] = g_counters[i].load(std::memory_order_relaxed);
}
