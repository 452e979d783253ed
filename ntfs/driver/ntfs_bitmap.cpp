// The pages of a bitmap inode through its page cache, and runs of bits set
// or cleared in them.
//
// The page source takes no inode lock of its own: a bitmap's sizes change
// only under the bitmap's own lock (cluster bitmap, MFT bitmap, or the index
// inode's), which the callers hold, and its runlist lock is held shared while
// pages are mapped (ntfs_bitmap.h).  The page-in of a page not yet valid so
// runs as if the inode's lock were held.

#include "ntfs/driver/ntfs_bitmap.h"

#include "kvfs/kshim_fatal.h"
#include "ntfs/driver/ntfs_cluster_policy.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_volume.h"

namespace {

int MapInodePage(void* ctx, int64_t offset, ntfs_bitmap_page* page) {
  upl_t upl = nullptr;
  upl_page_info_t* pl = nullptr;
  uint8_t* addr = nullptr;
  if (int e = ntfs_page_map(static_cast<ntfs_inode*>(ctx), offset, &upl, &pl, &addr, true)) return e;
  *page = ntfs_bitmap_page{addr, upl, pl};
  return 0;
}

void UnmapInodePage(void* ctx, ntfs_bitmap_page* page, bool dirty) {
  ntfs_page_unmap(static_cast<ntfs_inode*>(ctx), page->upl, page->pl, dirty);
  *page = ntfs_bitmap_page{};
}

}  // namespace

ntfs_bitmap_pages ntfs_bitmap_pages_of(ntfs_inode* ni) {
  return ntfs_bitmap_pages{ni, MapInodePage, UnmapInodePage};
}

int __ntfs_bitmap_set_bits_in_run(ntfs_inode* ni, int64_t start_bit, int64_t count, uint8_t value,
                                  bool is_rollback) {
  static const char fn[] = "__ntfs_bitmap_set_bits_in_run";
  if (value > 1) panic("%s(): value > 1\n", fn);
  if (ni == nullptr) panic("%s(): !ni\n", fn);
  ntfs_volume* vol = ni->vol;
  if (vol != nullptr && ni == vol->lcnbmp_ni) ntfs_al_summary_invalidate(vol, start_bit, count);
  const ntfs_bitmap_pages pages = ntfs_bitmap_pages_of(ni);
  return ntfs_bitmap_pages_set_run(vol, &pages, start_bit, count, value, is_rollback);
}
