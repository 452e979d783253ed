// Reading natively compressed files: compression blocks of 16 clusters, each
// sparse (its first cluster a hole: zeros), stored (no hole: the data as it
// is) or compressed (clusters then holes to the block's end: an LZNT1 stream).
// A block is read whole from the raw inode (the clusters as stored) and only
// the 4096-byte pieces the caller needs are decoded.

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_compress.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

enum BlockForm { kSparse, kStored, kCompressed };

// The LCN of `vcn` in the raw inode's runlist, mapping the extent that holds
// it when needed.  REQUIRES: the runlist lock held shared; it comes back held
// shared.
LCN Lookup(ntfs_inode* raw, VCN vcn, int64_t* clusters, int* err) {
  *err = 0;
  LCN lcn = ntfs_rl_vcn_to_lcn(raw->rl.rl.rl, vcn, clusters);
  if (lcn != LCN_RL_NOT_MAPPED) return lcn;
  lck_rw_unlock_shared(raw->rl.lock);
  lck_rw_lock_exclusive(raw->rl.lock);
  lcn = ntfs_rl_vcn_to_lcn(raw->rl.rl.rl, vcn, clusters);
  if (lcn == LCN_RL_NOT_MAPPED) {
    *err = ntfs_map_runlist_nolock(raw, vcn, nullptr);
    if (*err == 0) lcn = ntfs_rl_vcn_to_lcn(raw->rl.rl.rl, vcn, clusters);
  }
  lck_rw_lock_exclusive_to_shared(raw->rl.lock);
  return lcn;
}

// The form of the compression block that starts at `vcn` (cb_clusters long).
int BlockFormOf(ntfs_inode* raw, VCN vcn, uint32_t cb_clusters, BlockForm* form) {
  lck_rw_lock_shared(raw->rl.lock);
  int err;
  int64_t clusters = 0;
  LCN lcn = Lookup(raw, vcn, &clusters, &err);
  if (err == 0 && lcn == LCN_HOLE) {
    *form = kSparse;
  } else if (err == 0 && lcn >= 0 && clusters >= cb_clusters) {
    *form = kStored;
  } else if (err == 0 && lcn >= 0) {
    lcn = Lookup(raw, vcn + cb_clusters - 1, &clusters, &err);
    if (err == 0 && lcn == LCN_HOLE) *form = kCompressed;
    if (err == 0 && lcn >= 0) *form = kStored;
  }
  lck_rw_unlock_shared(raw->rl.lock);
  if (err == 0 && lcn < LCN_HOLE) err = Q_EIO;
  if (err) {
    ntfs_log_error("ntfs_get_cb_type", raw->vol->mp, "Failed (error %d, lcn %lld).", err,
                   static_cast<long long>(lcn));
  }
  return err;
}

bool PageValid(upl_page_info_t* pl, int64_t page) {
  return pl != nullptr && upl_valid_page(pl, static_cast<int>(page));
}

// Zeroes [from, to) of dst (offsets relative to dst), pages valid in pl
// excepted.
void ZeroRange(uint8_t* dst, int64_t from, int64_t to, upl_page_info_t* pl) {
  while (from < to) {
    const int64_t page_end = std::min<int64_t>((from / PAGE_SIZE + 1) * PAGE_SIZE, to);
    if (!PageValid(pl, from / PAGE_SIZE)) std::memset(dst + from, 0, static_cast<size_t>(page_end - from));
    from = page_end;
  }
}

// Reads [pos, pos + len) of the raw inode into buf through the cluster layer.
int RawRead(ntfs_inode* raw, int64_t pos, int64_t len, uint8_t* buf, int ioflags, int64_t raw_size,
            const char* what) {
  uio_t uio = uio_create(1, pos, UIO_SYSSPACE, UIO_READ);
  if (uio == nullptr) {
    ntfs_log_error("ntfs_read_compressed", raw->vol->mp, "Not enough memory to allocate uio.");
    return Q_ENOMEM;
  }
  uio_addiov(uio, CAST_USER_ADDR_T(buf), static_cast<user_size_t>(len));
  int err = cluster_read_ext(raw->vn, uio, raw_size, ioflags, nullptr, nullptr);
  if (err) {
    ntfs_log_error("ntfs_read_compressed", raw->vol->mp,
                   "Failed to read %scompressed compression block using cluster_read() (error %d).",
                   what, err);
  } else if (uio_resid(uio) != 0) {
    ntfs_log_error("ntfs_read_compressed", raw->vol->mp,
                   "Partial read when reading %scompressed compression block using cluster_read().",
                   what);
    err = Q_EIO;
  }
  kshim_free(uio);
  return err;
}

}  // namespace

int ntfs_read_compressed(ntfs_inode* ni, ntfs_inode* raw, int64_t offset, int64_t count,
                         uint8_t* dst, upl_page_info_t* pl, int ioflags) {
  const char* fn = "ntfs_read_compressed";
  ntfs_volume* vol = ni->vol;
  if (raw->type != AT_DATA || !NIno(raw, NInoRaw) || !NIno(raw, NInoNonResident) ||
      !NIno(raw, NInoCompressed) || NIno(raw, NInoEncrypted)) {
    panic("%s(): Called for incorrect inode type.\n", fn);
  }
  if ((offset & PAGE_MASK) || (count & PAGE_MASK)) {
    panic("%s(): Called with offset 0x%llx and count 0x%x at least one of which is not a multiple "
          "of the system page size 0x%x.\n",
          fn, static_cast<ull>(offset), static_cast<unsigned>(count), static_cast<unsigned>(PAGE_SIZE));
  }
  lck_spin_lock(ni->size_lock);
  const int64_t data_size = ni->data_size;
  const int64_t init_size = ni->initialized_size;
  lck_spin_unlock(ni->size_lock);
  if (offset > data_size) {
    panic("%s(): Called with offset 0x%llx which is beyond the data size 0x%llx.\n", fn,
          static_cast<ull>(offset), static_cast<ull>(data_size));
  }
  int64_t end = offset + count;
  int64_t tail_zero_from = -1;  // a partial last page past the initialized size
  if (end > init_size) {
    const int64_t init_page = std::max<int64_t>(offset, (init_size + PAGE_MASK) & ~PAGE_MASK);
    if (init_page < end) ZeroRange(dst, init_page - offset, end - offset, pl);
    if (init_size <= offset) return 0;
    end = std::min<int64_t>(end, init_page);
    if (init_size & PAGE_MASK) tail_zero_from = init_size;
  }

  const uint32_t cb_size = ni->compression_block_size;
  const uint32_t cb_clusters = ni->compression_block_clusters;
  if (cb_size == 0 || cb_clusters == 0 || cb_size / NTFS_LZNT1_CHUNK_SIZE > 32) {
    ntfs_log_error(fn, vol->mp, "Failed (error %d).", Q_EIO);
    return Q_EIO;
  }
  lck_spin_lock(raw->size_lock);
  const int64_t raw_size = raw->data_size;
  lck_spin_unlock(raw->size_lock);
  uint8_t* cb = nullptr;
  int err = 0;
  // Blocks past the initialized size are never read: the partial page that
  // holds its end is zeroed past it below.
  for (int64_t pos = offset; pos < end && pos < init_size && err == 0;) {
    const int64_t cb_start = pos / cb_size * cb_size;
    const int64_t cb_end = cb_start + cb_size;
    const int64_t part_end = std::min<int64_t>(cb_end, end);
    BlockForm form = kSparse;
    err = BlockFormOf(raw, cb_start >> vol->cluster_size_shift, cb_clusters, &form);
    if (err) break;
    if (form == kSparse) {
      ZeroRange(dst, pos - offset, part_end - offset, pl);
    } else if (form == kStored) {
      // Runs of consecutive pages that are not valid, read straight in.
      for (int64_t p = pos; p < part_end && err == 0;) {
        if (PageValid(pl, (p - offset) / PAGE_SIZE)) {
          p += PAGE_SIZE;
          continue;
        }
        int64_t q = p + PAGE_SIZE;
        while (q < part_end && !PageValid(pl, (q - offset) / PAGE_SIZE)) q += PAGE_SIZE;
        q = std::min(q, part_end);
        const int64_t readable = std::min<int64_t>(q, raw_size) - p;
        if (readable > 0) err = RawRead(raw, p, readable, dst + (p - offset), ioflags, raw_size, "un");
        if (err == 0 && readable < q - p) {
          std::memset(dst + (p - offset) + std::max<int64_t>(readable, 0), 0,
                      static_cast<size_t>(q - p - std::max<int64_t>(readable, 0)));
        }
        p = q;
      }
    } else {
      if (cb == nullptr) {
        cb = static_cast<uint8_t*>(kshim_alloc(cb_size));
        if (cb == nullptr) {
          ntfs_log_error(fn, vol->mp, "Not enough memory to allocate temporary buffer.");
          err = Q_ENOMEM;
          break;
        }
      }
      const int64_t stored = std::min<int64_t>(cb_size, raw_size - cb_start);
      err = stored > 0 ? RawRead(raw, cb_start, stored, cb, ioflags, raw_size, "") : Q_EIO;
      if (err) break;
      std::memset(cb + stored, 0, static_cast<size_t>(cb_size - stored));
      const uint32_t first = static_cast<uint32_t>((pos - cb_start) / NTFS_LZNT1_CHUNK_SIZE);
      const uint32_t pieces = static_cast<uint32_t>((part_end - pos) / NTFS_LZNT1_CHUNK_SIZE);
      uint32_t skip = 0;
      for (uint32_t i = 0; i < pieces; i++) {
        const int64_t at = pos + int64_t{i} * NTFS_LZNT1_CHUNK_SIZE;
        if (PageValid(pl, (at - offset) / PAGE_SIZE)) skip |= 1u << i;
      }
      err = ntfs_lznt1_decompress_block(cb, cb_size, first, pieces, dst + (pos - offset), skip);
      if (err) {
        ntfs_log_error("ntfs_decompress", vol->mp, "Compressed data is corrupt.  Run chkdsk.");
        NVolSetErrors(vol, "ntfs_compress", 1);
        ntfs_log_error(fn, vol->mp, "Failed to decompress data (error %d).", err);
        err = Q_EOVERFLOW;
        break;
      }
    }
    pos = part_end;
  }
  kshim_free(cb);
  if (err == 0 && tail_zero_from >= 0 && tail_zero_from < end &&
      !PageValid(pl, (tail_zero_from - offset) / PAGE_SIZE)) {
    const int64_t page_end = std::min<int64_t>((tail_zero_from + PAGE_MASK) & ~PAGE_MASK, end);
    std::memset(dst + (tail_zero_from - offset), 0, static_cast<size_t>(page_end - tail_zero_from));
  }
  if (err) ntfs_log_error(fn, vol->mp, "Failed (error %d).", err);
  return err;
}
