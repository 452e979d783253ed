// Cluster I/O: file data between uios, page lists and the device, through the
// file system's block map, in chunks of at most 1 MiB.

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_objects.h"
#include "platform/errno/qerrno.h"

namespace {

// Moves file data between uios, cached pages and the device, with page lists (upls) as the unit of
// work. Reads and writes build a upl per chunk, have kshim_cluster_fill make its missing pages
// valid, copy to or from the uio through a mapping, then commit the pages, or abort them on
// failure. Writes only leave pages dirty; a page-out or a sync carries them to the device.
// Page-in, page-out and the fill all end in ClusterIo, which asks the file system for the block
// runs. cluster_copy_ubc_data stands apart: it copies through borrowed pages that are already
// cached.
constexpr uint64_t kPage = static_cast<uint64_t>(PAGE_SIZE);
// Chunk lengths are cast to int and advisory_read divides this by the page size, so it has to stay
// a multiple of the page size and within int.
constexpr uint64_t kMaxIo = 1024 * 1024;

uint64_t RoundDown(uint64_t v) { return v / kPage * kPage; }
uint64_t RoundUp(uint64_t v) { return (v + kPage - 1) / kPage * kPage; }

// Moves [file_offset, file_offset + size) of a page list (at upl_offset)
// between its pages and the device; reads zero holes and everything past the
// file size.  The callback, when given and all went well, receives a
// temporary buffer describing the transfer.
int ClusterIo(vnode_t vp, upl_t upl, uint64_t upl_offset, uint64_t file_offset, uint64_t size,
              off_t filesize, bool write, cluster_callback_t callback, void* arg) {
  mount_t mp = vnode_mount(vp);
  vnode_t devvp = mp != nullptr ? mp->mnt_devvp : nullptr;
  if (devvp == nullptr) return Q_ENXIO;
  uint64_t total = static_cast<uint64_t>(upl->u_count) * kPage;
  // Testing the offset first keeps the subtraction from wrapping below zero.
  if (upl_offset > total || size > total - upl_offset) return Q_EINVAL;
  // cluster_read_ext maps the list before filling it and copies from that mapping afterwards, so
  // only a mapping made here may be removed at the end.
  bool mapped_here = upl->u_map == nullptr;
  vm_offset_t map;
  int error = ubc_upl_map(upl, &map);
  if (error != 0) return error;
  uint8_t* data = reinterpret_cast<uint8_t*>(map) + upl_offset;
  uint64_t fsize = filesize < 0 ? 0 : static_cast<uint64_t>(filesize);
  uint64_t range_end = file_offset + size;
  // Device I/O stops at the file size, held within the range. For offset 8192 and size 8192, a
  // file size of 10000 gives an end of 10000, while 5000 gives 8192, so the loop does not run and
  // a read only zeroes.
  uint64_t end = std::clamp(fsize, file_offset, range_end);
  uint64_t a = devvp->v_devblocksize != 0 ? devvp->v_devblocksize : 512;
  daddr64_t first_block = -1;

  // The runs of a read go to the device together (a directory's index
  // blocks, allocated one at a time as it grew, are as many runs as blocks:
  // read one after another, a cold walk of a tree would pay one device
  // latency per index block).  Writes go one run at a time.
  kshim_dio_piece pieces[KSHIM_DIO_MAX_PIECES];
  size_t npieces = 0;
  // Issues the gathered reads and empties the array even on failure, so it can be refilled or
  // called again at the end with nothing pending.
  auto read_pieces = [&] {
    int e = npieces == 0 ? 0 : kshim_device_read_pieces(devvp, pieces, npieces);
    npieces = 0;
    return e;
  };
  uint64_t pos = file_offset;
  while (error == 0 && pos < end) {
    uint64_t rest = end - pos;
    daddr64_t bn = -1;
    size_t run = 0;
    error = VNOP_BLOCKMAP(vp, static_cast<off_t>(pos), rest, &bn, &run, nullptr,
                          write ? VNODE_WRITE : VNODE_READ, kshim_vfs_context());
    if (error != 0) break;
    // An answer of zero or more than was asked for is taken as the whole rest, so pos moves
    // forward on each pass and never goes past end.
    if (run == 0 || run > rest) run = rest;
    uint8_t* at = data + (pos - file_offset);
    if (bn == -1) {
      if (!write) memset(at, 0, run);
    } else {
      uint64_t dev_offset;
      // Block numbers count units of the device block size. Only -1 means a hole; another negative
      // number, or a byte offset that does not fit 64 bits, is an I/O error.
      if (bn < 0 || __builtin_mul_overflow(static_cast<uint64_t>(bn), a, &dev_offset)) {
        error = Q_EIO;
        break;
      }
      // With 512-byte blocks, a file ending at 10000 and a range ending at 12288, the run at 8192
      // is 1808 bytes long and grows to 2048. The cap at range_end keeps the transfer inside the
      // caller's pages.
      uint64_t xfer = run;
      if (pos + run == end && run % a != 0) {
        // The last run of the range: whole device blocks, within the range.
        xfer = std::min((run + a - 1) / a * a, range_end - pos);
      }
      if (write) {
        error = kshim_device_io(devvp, 1, dev_offset, at, xfer);
      } else {
        pieces[npieces++] = kshim_dio_piece{dev_offset, at, xfer};
        // Flushing as soon as the array is full keeps the next append within its bounds.
        if (npieces == KSHIM_DIO_MAX_PIECES) error = read_pieces();
      }
      if (first_block == -1) first_block = bn;
    }
    pos += run;
  }
  // The pending reads must finish before the tail is zeroed: a last run rounded up to whole blocks
  // also brings in device bytes past the file size, which the memset then clears.
  if (error == 0) error = read_pieces();
  if (error == 0 && !write && end < range_end) memset(data + (end - file_offset), 0, range_end - end);
  // The callback runs while the list is still mapped, because the buffer's data pointer leads into
  // that mapping. Its block number is that of the first mapped run, or -1 if there were only
  // holes. An error returned by the callback or set on the buffer fails the whole transfer. The
  // buffer is freed here, so the callback must not free it.
  if (error == 0 && callback != nullptr) {
    buf_t bp = buf_alloc(vp);
    daddr64_t lblkno = 0;
    VNOP_OFFTOBLK(vp, static_cast<off_t>(file_offset), &lblkno);
    buf_setlblkno(bp, lblkno);
    buf_setblkno(bp, first_block);
    buf_setdataptr(bp, reinterpret_cast<uintptr_t>(data));
    buf_setsize(bp, static_cast<uint32_t>(size));
    buf_setcount(bp, static_cast<uint32_t>(size));
    buf_setflags(bp, (write ? 0u : static_cast<uint32_t>(B_READ)) | B_CLUSTER);
    error = callback(bp, arg);
    if (error == 0) error = buf_error(bp);
    buf_free(bp);
  }
  if (mapped_here) ubc_upl_unmap(upl);
  return error;
}

int PageIo(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset, int size,
           off_t filesize, int flags, cluster_callback_t callback, void* arg, bool write) {
  // A rejected call neither commits nor aborts, whatever the flags say, so the page list is still
  // the caller's to finish.
  if (vp == nullptr || upl == nullptr || f_offset < 0 || size <= 0) return Q_EINVAL;
  int error = ClusterIo(vp, upl, upl_offset, static_cast<uint64_t>(f_offset),
                        static_cast<uint64_t>(size), filesize, write, callback, arg);
  // With UPL_NOCOMMIT the caller ends the range itself, also after an error. Otherwise it ends
  // here, and only a successful write clears the dirty state.
  if ((flags & UPL_NOCOMMIT) == 0) {
    uint32_t usize = static_cast<uint32_t>(size);
    if (error != 0) {
      ubc_upl_abort_range(upl, upl_offset, usize,
                          UPL_ABORT_FREE_ON_EMPTY | (write ? 0 : UPL_ABORT_ERROR));
    } else {
      ubc_upl_commit_range(upl, upl_offset, usize,
                           UPL_COMMIT_FREE_ON_EMPTY | (write ? UPL_COMMIT_CLEAR_DIRTY : 0));
    }
  }
  return error;
}

}  // namespace

// Fills the pages that are present but not valid, joining neighbours into one transfer. With slots
// valid, invalid, invalid, valid, it makes one two-page call at slot 1. Valid pages are skipped,
// since reading them again would overwrite what memory holds. The callback runs once per transfer.
// On an error the runs already filled stay marked valid, and aborting the list is left to the
// caller.
int kshim_cluster_fill(vnode_t vp, upl_t upl, off_t filesize, cluster_callback_t callback,
                       void* arg) {
  uint64_t fsize = filesize < 0 ? 0 : static_cast<uint64_t>(filesize);
  int32_t i = 0;
  while (i < upl->u_count) {
    if ((upl->u_info[i].bits & UPL_PI_PRESENT) == 0 || (upl->u_info[i].bits & UPL_PI_VALID) != 0) {
      ++i;
      continue;
    }
    int32_t j = i + 1;
    while (j < upl->u_count && (upl->u_info[j].bits & UPL_PI_PRESENT) != 0 &&
           (upl->u_info[j].bits & UPL_PI_VALID) == 0) {
      ++j;
    }
    uint64_t slot_off = static_cast<uint64_t>(i) * kPage;
    uint64_t run = static_cast<uint64_t>(j - i) * kPage;
    uint64_t file_off = static_cast<uint64_t>(upl->u_offset) + slot_off;
    // A run that starts before the file size but crosses it still goes to ClusterIo, which zeroes
    // the tail; one wholly past it needs no block map.
    if (file_off < fsize) {
      int error = ClusterIo(vp, upl, slot_off, file_off, run, filesize, false, callback, arg);
      if (error != 0) return error;
    } else {
      kshim_upl_zero(upl, slot_off, run);
    }
    // Marked only after the contents are in place, so a failed run is never taken for valid.
    for (int32_t k = i; k < j; ++k) upl->u_info[k].bits |= UPL_PI_VALID;
    i = j;
  }
  return 0;
}

int cluster_pagein_ext(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset,
                       int size, off_t filesize, int flags, cluster_callback_t callback,
                       void* arg) {
  return PageIo(vp, upl, upl_offset, f_offset, size, filesize, flags, callback, arg, false);
}

int cluster_pageout_ext(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset,
                        int size, off_t filesize, int flags, cluster_callback_t callback,
                        void* arg) {
  return PageIo(vp, upl, upl_offset, f_offset, size, filesize, flags, callback, arg, true);
}

int cluster_pagein(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset, int size,
                   off_t filesize, int flags) {
  return cluster_pagein_ext(vp, upl, upl_offset, f_offset, size, filesize, flags, nullptr,
                            nullptr);
}

int cluster_pageout(vnode_t vp, upl_t upl, upl_offset_t upl_offset, off_t f_offset, int size,
                    off_t filesize, int flags) {
  return cluster_pageout_ext(vp, upl, upl_offset, f_offset, size, filesize, flags, nullptr,
                             nullptr);
}

int cluster_read_ext(vnode_t vp, uio_t uio, off_t filesize, int xflags,
                     cluster_callback_t callback, void* arg) {
  (void)xflags;
  if (vp == nullptr || uio == nullptr) return Q_EINVAL;
  // At or past the end of the file the loop does not start: the call returns 0 and leaves the
  // residual count as it was.
  while (uio_resid(uio) > 0 && uio_offset(uio) < filesize) {
    off_t off = uio_offset(uio);
    if (off < 0) return Q_EINVAL;
    uint64_t uoff = static_cast<uint64_t>(off);
    uint64_t n = std::min(static_cast<uint64_t>(uio_resid(uio)),
                          static_cast<uint64_t>(filesize) - uoff);
    uint64_t cstart = RoundDown(uoff);
    // With 4096-byte pages, a read of 3000 bytes at 5000 takes the page 4096 to 8192 and copies
    // from 904 bytes into the map. A 2 MiB read there ends its first chunk at 1052672 and copies
    // 1047672 bytes, so later chunks start on a page boundary.
    uint64_t cend = std::min(RoundUp(uoff + n), cstart + kMaxIo);
    upl_t upl;
    if (ubc_create_upl(vp, static_cast<off_t>(cstart), static_cast<int>(cend - cstart), &upl,
                       nullptr, 0) != 0) {
      return Q_EIO;
    }
    uint32_t chunk = static_cast<uint32_t>(cend - cstart);
    // Mapped before the fill, so that the device reads land in the mapping
    // that the copy to the uio reads: one copy back into the pages at unmap.
    vm_offset_t map = 0;
    int error = kshim_upl_map_for_fill(upl, &map);
    if (error == 0) error = kshim_cluster_fill(vp, upl, filesize, callback, arg);
    if (error != 0) {
      ubc_upl_abort_range(upl, 0, chunk, UPL_ABORT_FREE_ON_EMPTY | UPL_ABORT_ERROR);
      return error;
    }
    uint64_t m = std::min(cend - uoff, n);
    int move_error =
        uiomove(reinterpret_cast<char*>(map) + (uoff - cstart), static_cast<int>(m), uio);
    // The unmap puts the filled bytes into the pages, so it comes before the commit. Both happen
    // even if the copy to the uio failed, as the pages themselves were read correctly.
    ubc_upl_unmap(upl);
    ubc_upl_commit_range(upl, 0, chunk, UPL_COMMIT_FREE_ON_EMPTY);
    if (move_error != 0) return move_error;
  }
  return 0;
}

int cluster_read(vnode_t vp, uio_t uio, off_t filesize, int xflags) {
  return cluster_read_ext(vp, uio, filesize, xflags, nullptr, nullptr);
}

int cluster_write_ext(vnode_t vp, uio_t uio, off_t oldEOF, off_t newEOF, off_t headOff,
                      off_t tailOff, int flags, cluster_callback_t callback, void* arg) {
  if (vp == nullptr) return Q_EINVAL;
  // Without a uio there is no data: both data bounds equal headOff, and only a tail zero fill can
  // extend the range.
  int64_t c = uio != nullptr ? uio_offset(uio) : headOff;
  int64_t d = uio != nullptr ? c + uio_resid(uio) : headOff;
  if (c < 0 || d < c) return Q_EINVAL;
  // The range runs from zs over the data c to d and on to b. A 1000-byte write at 5000 with
  // headOff 4096, tailOff 8192 and both flags zeroes 4096 to 5000, copies 5000 to 6000 and zeroes
  // 6000 to 8192.
  int64_t zs = (flags & IO_HEADZEROFILL) != 0 && headOff < c ? headOff : c;
  int64_t b = (flags & IO_TAILZEROFILL) != 0 && d < tailOff ? tailOff : d;
  if (zs < 0) return Q_EINVAL;
  uint64_t zero_start = static_cast<uint64_t>(zs);
  uint64_t data_start = static_cast<uint64_t>(c);
  uint64_t data_end = static_cast<uint64_t>(d);
  uint64_t zero_end = static_cast<uint64_t>(b);
  uint64_t eof = newEOF < 0 ? 0 : static_cast<uint64_t>(newEOF);

  for (uint64_t cs = RoundDown(zero_start); cs < zero_end;) {
    uint64_t ce = std::min(cs + kMaxIo, RoundUp(zero_end));
    uint32_t chunk = static_cast<uint32_t>(ce - cs);
    upl_t upl;
    if (ubc_create_upl(vp, static_cast<off_t>(cs), static_cast<int>(chunk), &upl, nullptr, 0) !=
        0) {
      return Q_EIO;
    }
    // Filling comes before the copy, so bytes around a partial write keep their file contents. It
    // goes by the old end of file, so whatever lies past that reads as zeros and not as old device
    // data.
    int error = kshim_cluster_fill(vp, upl, oldEOF, callback, arg);
    vm_offset_t map = 0;
    if (error == 0) error = ubc_upl_map(upl, &map);
    if (error != 0) {
      ubc_upl_abort_range(upl, 0, chunk, UPL_ABORT_FREE_ON_EMPTY | UPL_ABORT_ERROR);
      return error;
    }
    auto* base = reinterpret_cast<uint8_t*>(map);
    // Clips a file range to this chunk and does nothing when they do not overlap, so each chunk
    // can pass the full ranges.
    auto zero = [&](uint64_t from, uint64_t to) {
      from = std::max(from, cs);
      to = std::min(to, ce);
      if (from < to) memset(base + (from - cs), 0, to - from);
    };
    zero(zero_start, data_start);
    uint64_t from = std::max(data_start, cs);
    uint64_t to = std::min(data_end, ce);
    if (from < to && uio != nullptr) {
      int e = uiomove(reinterpret_cast<char*>(base + (from - cs)), static_cast<int>(to - from), uio);
      if (e != 0) {
        // Chunks committed before this one stay in the cache as dirty pages, and the uio has
        // already advanced past them.
        ubc_upl_abort_range(upl, 0, chunk, UPL_ABORT_FREE_ON_EMPTY);
        return e;
      }
    }
    zero(data_end, zero_end);
    // Done after the copy, so that the last page holds zeros beyond the new end of file: with
    // newEOF 6000 and a chunk ending at 8192, bytes 6000 to 8191 are cleared.
    zero(eof, ce);
    ubc_upl_unmap(upl);
    ubc_upl_commit_range(upl, 0, chunk, UPL_COMMIT_FREE_ON_EMPTY | UPL_COMMIT_SET_DIRTY);
    cs = ce;
  }
  if ((flags & IO_SYNC) != 0) {
    return ubc_msync(vp, zs, b, nullptr, UBC_PUSHDIRTY | UBC_SYNC);
  }
  return 0;
}

int cluster_write(vnode_t vp, uio_t uio, off_t oldEOF, off_t newEOF, off_t headOff,
                  off_t tailOff, int flags) {
  return cluster_write_ext(vp, uio, oldEOF, newEOF, headOff, tailOff, flags, nullptr, nullptr);
}

// Bit 0x4 of flags adds UBC_SYNC to the push; other bits have no effect.
int kshim_ubc_flush_file(vnode_t vp, int flags) {
  return ubc_msync(vp, 0, ubc_getsize(vp), nullptr, UBC_PUSHDIRTY | ((flags & 0x4) ? UBC_SYNC : 0));
}

int cluster_push_ext(vnode_t vp, int ioflags, cluster_callback_t callback, void* arg) {
  (void)callback;
  (void)arg;
  return kshim_ubc_flush_file(vp, (ioflags & IO_SYNC) != 0 ? 0x4 : 0);
}

// Brings pages into the cache ahead of use, without a uio. An empty, negative or past-the-end
// request is not an error but a no-op.
int advisory_read(vnode_t vp, off_t filesize, off_t f_offset, int resid) {
  if (vp == nullptr || f_offset < 0 || f_offset >= filesize || resid <= 0) return 0;
  uint64_t first = static_cast<uint64_t>(f_offset) / kPage;
  uint64_t stop = std::min(static_cast<uint64_t>(f_offset) + static_cast<uint64_t>(resid),
                           static_cast<uint64_t>(filesize));
  // Rounded up to take in a partial last page: offset 5000, resid 10000 and file size 12000 give
  // pages 1 and 2 with 4096-byte pages.
  uint64_t last = (stop + kPage - 1) / kPage;
  uint64_t idx = first;
  while (idx < last && kvfs_poisoned() == 0) {
    uint64_t count;
    uint64_t start = kshim_ubc_absent_run(vp, idx, last, kMaxIo / kPage, &count);
    if (count == 0) break;
    upl_t upl;
    uint32_t bytes = static_cast<uint32_t>(count * kPage);
    // Slots this list does not hold as present are passed over by the fill, so pages cached in the
    // meantime are not read again.
    if (ubc_create_upl(vp, static_cast<off_t>(start * kPage), static_cast<int>(bytes), &upl,
                       nullptr, UPL_RET_ONLY_ABSENT) != 0) {
      return Q_EIO;
    }
    int error = kshim_cluster_fill(vp, upl, filesize, nullptr, nullptr);
    if (error != 0) {
      ubc_upl_abort_range(upl, 0, bytes, UPL_ABORT_FREE_ON_EMPTY | UPL_ABORT_ERROR);
      return error;
    }
    ubc_upl_commit_range(upl, 0, bytes, UPL_COMMIT_FREE_ON_EMPTY);
    // Continues from the run found, which may begin later than idx.
    idx = start + count;
  }
  return 0;
}

// Copies until the first page that is not cached and then returns 0, with the bytes still to do in
// *io_resid. The caller has to check that count, not just the return value.
int cluster_copy_ubc_data(vnode_t vp, uio_t uio, int* io_resid, int mark_dirty) {
  if (vp == nullptr || uio == nullptr || io_resid == nullptr) return Q_EINVAL;
  int resid = *io_resid;
  while (resid > 0) {
    off_t off = uio_offset(uio);
    if (off < 0) break;
    uint64_t uoff = static_cast<uint64_t>(off);
    kpage* p = kshim_ubc_page_borrow(vp, uoff / kPage);
    if (p == nullptr) break;
    uint64_t in = uoff % kPage;
    // One page at a time: 5000 bytes at offset 5000 move as 3192 and then 1808 with 4096-byte
    // pages.
    int n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(resid), kPage - in));
    int64_t before = uio_resid(uio);
    int e = uiomove(reinterpret_cast<char*>(p->p_data + in), n, uio);
    int moved = static_cast<int>(before - uio_resid(uio));
    // Each borrowed page is returned before any exit, and becomes dirty only if asked for and if
    // bytes really moved.
    kshim_ubc_page_return(p, e == 0 && mark_dirty && moved > 0);
    if (e != 0) {
      *io_resid = resid;
      return e;
    }
    resid -= moved;
    // A short move without an error means the uio has run out; going on could loop forever with
    // nothing moved.
    if (moved < n) break;
  }
  *io_resid = resid;
  return 0;
}
