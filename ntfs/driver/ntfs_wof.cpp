// WOF-compressed files: a reparse point of tag 0x80000017 names the
// algorithm, and the named $DATA stream "WofCompressedData" holds the file in
// independent chunks behind a chunk table (ntfs/layout/ntfs_compressed.h).
// The state is set up when the inode is read and stays read-only; each fill
// works with buffers of its own.

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/kern_misc.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_compress.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "platform/errno/qerrno.h"

namespace {

using ull = unsigned long long;

// "WofCompressedData" in UTF-16.
constexpr ntfschar kWofStreamName[] = {'W', 'o', 'f', 'C', 'o', 'm', 'p', 'r', 'e',
                                       's', 's', 'e', 'd', 'D', 'a', 't', 'a'};
// Counts UTF-16 units. The array above has no terminator, so the two must change together.
constexpr uint32_t kWofStreamNameLen = 17;
constexpr uint32_t kMaxResidentStream = 1024;

void FreeState(ntfs_wof_state* st) {
  if (st == nullptr) return;
  ntfs_rl_free(&st->rl);
  kshim_free(st->value);
  kshim_free(st);
}

// Adds one extent of the stream (`first`: the first one found) to the state.
int LoadExtent(ntfs_volume* vol, const ntfs_attr_record* a, bool first, ntfs_wof_state* st) {
  // FillBlock copies clusters straight from the device, so it could make no sense of a stream that
  // NTFS itself compressed, encrypted or made sparse.
  if (a->flags & (ATTR_COMPRESSION_MASK | ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) return Q_EIO;
  if (!a->non_resident) {
    // A resident value is the whole stream: never a later extent.
    if (!first || a->resident.value_length > kMaxResidentStream) return Q_EIO;
    // Keeps the copy below inside the attribute record: a value of 1000 bytes at offset 24 needs a
    // record length of at least 1024.
    if (uint64_t{a->resident.value_offset} + a->resident.value_length > a->length) return Q_EIO;
    // At least one byte is allocated, so even an empty resident stream has a non-null value.
    // StreamRead, ntfs_wof_load and ntfs_wof_fill take a non-null value to mean "resident".
    st->value = static_cast<uint8_t*>(kshim_alloc(std::max<uint32_t>(a->resident.value_length, 1)));
    if (st->value == nullptr) return Q_ENOMEM;
    std::memcpy(st->value, ntfs_attr_value(a), a->resident.value_length);
    st->value_len = a->resident.value_length;
    st->data_size = st->initialized_size = a->resident.value_length;
    return 0;
  }
  if (st->value != nullptr) return Q_EIO;
  if (first) {
    const auto& nr = a->nonres;
    // The sizes are taken from the first extent alone, which must start at VCN 0 and keep 0 <=
    // initialized <= data <= allocated. Later extents contribute only their runs.
    if (nr.lowest_vcn != 0 || nr.data_size < 0 || nr.initialized_size < 0 ||
        nr.initialized_size > nr.data_size || nr.data_size > nr.allocated_size) {
      return Q_EIO;
    }
    st->data_size = nr.data_size;
    st->initialized_size = nr.initialized_size;
  }
  return ntfs_mapping_pairs_decompress(vol, a, &st->rl);
}

// Reads pieces of the "WofCompressedData" stream through two cached blocks
// of max(64 KiB, cluster size) bytes, aligned to their size.
struct StreamReader {
  ntfs_volume* vol;
  const ntfs_wof_state* st;
  // Set by ntfs_wof_fill. A block is never smaller than a cluster.
  uint32_t bsize;
  // Both stay null for a resident stream, which StreamRead copies from st->value.
  uint8_t* blk[2];
  int64_t start[2];  // stream offset of each block, -1 empty
  // The slot to overwrite at the next miss. Slots are replaced alternately, whichever was used
  // last.
  int turn;
};

// Loads one aligned block of a non-resident stream, one contiguous stretch of clusters at a time.
// What lies past the initialized size is zeroed and not read from disk.
int FillBlock(StreamReader* r, int which, int64_t block_start) {
  ntfs_volume* vol = r->vol;
  const ntfs_wof_state* st = r->st;
  uint8_t* out = r->blk[which];
  // The slot is marked empty before its buffer is touched. Otherwise a read that fails half way
  // would leave mixed bytes that StreamRead takes for a cached block.
  r->start[which] = -1;
  const int64_t bytes = std::min<int64_t>(r->bsize, st->data_size - block_start);
  // With data_size 100000, initialized_size 70000 and block_start 65536, bytes is 34464 and valid
  // is 4464. The rest of the 64 KiB block is zeroed. A block wholly past the initialized size
  // gives valid 0 and skips the loop.
  const int64_t valid = std::clamp<int64_t>(st->initialized_size - block_start, 0, bytes);
  std::memset(out + valid, 0, static_cast<size_t>(r->bsize - valid));
  // Turns cluster numbers into sector numbers: with 4096-byte clusters and 512-byte sectors the
  // shift is 3, so LCN 100 starts at sector 800.
  const uint8_t shift = static_cast<uint8_t>(vol->cluster_size_shift - vol->sector_size_shift);
  for (int64_t done = 0; done < valid;) {
    const VCN vcn = (block_start + done) >> vol->cluster_size_shift;
    int64_t clusters = 0;
    const LCN lcn = ntfs_rl_vcn_to_lcn(st->rl.rl, vcn, &clusters);
    if (lcn < 0 || clusters <= 0) return Q_EIO;  // a hole, not mapped, or the end
    const int64_t in_cluster = (block_start + done) & vol->cluster_size_mask;
    const int64_t n = std::min<int64_t>(clusters * vol->cluster_size - in_cluster, valid - done);
    // Whole sectors from the first one holding the piece.
    const int64_t sect_off = in_cluster & ~static_cast<int64_t>(vol->sector_size_mask);
    // The device is read in whole sectors while only n bytes are copied: for n = 4464 at a sector
    // start and 512-byte sectors, span is 4608.
    const int64_t span = (in_cluster - sect_off + n + vol->sector_size_mask) &
                         ~static_cast<int64_t>(vol->sector_size_mask);
    const daddr64_t blkno = (lcn << shift) + (sect_off >> vol->sector_size_shift);
    buf_t bp = nullptr;
    int err = buf_meta_bread(vol->dev_vp, blkno, static_cast<int>(span), nullptr, &bp);
    if (err == 0) {
      buf_setflags(bp, B_NOCACHE);
      caddr_t data = nullptr;
      err = buf_map(bp, &data);
      if (err == 0 && data == nullptr) err = Q_EIO;
      if (err == 0) {
        std::memcpy(out + done, data + (in_cluster - sect_off), static_cast<size_t>(n));
        buf_unmap(bp);
      }
    }
    // The buffer is released on the error paths too, since a failed read may still have handed one
    // back.
    if (bp != nullptr) buf_brelse(bp);
    if (err) return err;
    done += n;
  }
  r->start[which] = block_start;
  return 0;
}

// Copies exactly len bytes of the stream or fails; there are no short reads. On failure, part of
// out may already be written.
int StreamRead(StreamReader* r, int64_t pos, uint8_t* out, int64_t len) {
  const ntfs_wof_state* st = r->st;
  // Comparing len with the space left, after pos is known to be within the stream, avoids a sum
  // pos + len that could overflow. An empty read at the very end is allowed.
  if (pos < 0 || len < 0 || pos > st->data_size || len > st->data_size - pos) return Q_EIO;
  if (st->value != nullptr) {
    std::memcpy(out, st->value + pos, static_cast<size_t>(len));
    return 0;
  }
  while (len > 0) {
    const int64_t block_start = pos / r->bsize * r->bsize;
    int which = r->start[0] == block_start ? 0 : r->start[1] == block_start ? 1 : -1;
    if (which < 0) {
      which = r->turn;
      r->turn ^= 1;
      const int err = FillBlock(r, which, block_start);
      if (err) return err;
    }
    // A read that crosses a block boundary is split: with 64 KiB blocks, 1000 bytes at 65000 take
    // 536 from the first block and 464 from the next.
    const int64_t n = std::min<int64_t>(len, block_start + r->bsize - pos);
    std::memcpy(out, r->blk[which] + (pos - block_start), static_cast<size_t>(n));
    out += n;
    pos += n;
    len -= n;
  }
  return 0;
}

bool PageValid(upl_page_info_t* pl, int64_t page) {
  // Without a page list no page counts as valid, so ntfs_wof_fill produces the whole range.
  return pl != nullptr && upl_valid_page(pl, static_cast<int>(page));
}

// Produces the file's bytes [from, to) into dst.
int Produce(ntfs_inode* ni, StreamReader* r, uint8_t* work, int64_t S, int64_t from, int64_t to,
            uint8_t* dst) {
  const ntfs_wof_state* st = r->st;
  if (st->algorithm > NTFS_WOF_XPRESS16K) return Q_ENOTSUP;
  const uint32_t K = st->chunk_size;
  // A zero chunk size would divide by zero in the loop, and the upper limit ties the chunk to the
  // input part of the work buffer.
  if (K == 0 || K > NTFS_WOF_INPUT_SIZE) return Q_EINVAL;
  ntfs_wof_table t;
  // The number of chunks follows from the file's size, not from the stream's, so the stream must
  // then prove long enough to hold the table.
  if (ntfs_wof_table_geometry(static_cast<uint64_t>(S), K, &t) != 0) return Q_EINVAL;
  if (static_cast<uint64_t>(st->data_size) < t.table_size) return Q_EINVAL;
  // Table entries are offsets into this area behind the table, not into the stream.
  const uint64_t data_area = static_cast<uint64_t>(st->data_size) - t.table_size;
  uint8_t* tables = work;
  uint8_t* input = work + NTFS_WOF_TABLES_SIZE;
  uint8_t* output = input + NTFS_WOF_INPUT_SIZE;
  (void)ni;
  // Needs from < to <= S, which ntfs_wof_fill ensures; otherwise the subtraction for the decoded
  // size could wrap.
  for (uint64_t n = static_cast<uint64_t>(from) / K; static_cast<int64_t>(n * K) < to; n++) {
    uint8_t entry[16] = {};
    uint64_t start = 0, end;
    const uint32_t w = t.entry_size;
    // The first chunk starts at 0 and the last ends at data_area, so neither bound has an entry.
    // For S = 10000 and K = 4096 there are three chunks: chunk 1 lies between entries 0 and 1, and
    // chunk 2 starts at entry 1 and decodes to 1808 bytes.
    const bool last = n + 1 == t.chunks;
    // Entries n - 1 and n, two at a time where both exist.
    if (n > 0 && !last) {
      int err = StreamRead(r, static_cast<int64_t>(ntfs_wof_entry_offset(&t, n - 1)), entry, 2 * w);
      if (err) return err;
      start = w == 4 ? ntfs_get_le32(entry) : ntfs_get_le64(entry);
      end = w == 4 ? ntfs_get_le32(entry + 4) : ntfs_get_le64(entry + 8);
    } else {
      if (n > 0) {
        int err = StreamRead(r, static_cast<int64_t>(ntfs_wof_entry_offset(&t, n - 1)), entry, w);
        if (err) return err;
        start = w == 4 ? ntfs_get_le32(entry) : ntfs_get_le64(entry);
      }
      if (last) {
        end = data_area;
      } else {
        int err = StreamRead(r, static_cast<int64_t>(ntfs_wof_entry_offset(&t, n)), entry, w);
        if (err) return err;
        end = w == 4 ? ntfs_get_le32(entry) : ntfs_get_le64(entry);
      }
    }
    const uint64_t decoded = std::min<uint64_t>(K, static_cast<uint64_t>(S) - n * K);
    uint64_t stored = 0;
    if (ntfs_wof_chunk_span(start, end, data_area, decoded, &stored) != 0) return Q_EINVAL;
    const int64_t at = static_cast<int64_t>(t.table_size + start);
    // A chunk stored at its full size is not compressed, so it goes directly to the output buffer.
    if (stored == decoded) {
      int err = StreamRead(r, at, output, static_cast<int64_t>(stored));
      if (err) return err;
    } else {
      int err = StreamRead(r, at, input, static_cast<int64_t>(stored));
      if (err) return err;
      if (ntfs_wof_decompress_chunk(st->algorithm, input, stored, output, decoded, tables) != 0) {
        return Q_EINVAL;
      }
    }
    const int64_t chunk_start = static_cast<int64_t>(n * K);
    // A chunk is decoded whole even if only part is wanted. With K = 16384, from = 4096 and to =
    // 8192, the 4096 bytes at output + 4096 are copied to the start of dst.
    const int64_t copy_from = std::max<int64_t>(from, chunk_start);
    const int64_t copy_to = std::min<int64_t>(to, chunk_start + static_cast<int64_t>(decoded));
    std::memcpy(dst + (copy_from - from), output + (copy_from - chunk_start),
                static_cast<size_t>(copy_to - copy_from));
  }
  return 0;
}

}  // namespace

// The XPRESS variants differ in chunk size, which reaches the shared decoder as out_len.
int ntfs_wof_decompress_chunk(uint32_t algorithm, const uint8_t* in, size_t in_len,
                              uint8_t* out, size_t out_len, void* tables) {
  switch (algorithm) {
    case NTFS_WOF_XPRESS4K:
    case NTFS_WOF_XPRESS8K:
    case NTFS_WOF_XPRESS16K:
      return ntfs_xpress_decompress(in, in_len, out, out_len, tables);
    case NTFS_WOF_LZX32K:
      return ntfs_lzx_decompress(in, in_len, out, out_len, tables);
    default:
      return Q_ENOTSUP;
  }
}

// Only Q_ENOMEM is passed to the caller. Other failures are logged and return 0, so the inode can
// still be read; with no state set, ntfs_wof_fill then answers Q_EIO.
int ntfs_wof_load(ntfs_inode* ni, ntfs_attr_cursor* ctx, const uint8_t* reparse, uint32_t size) {
  ntfs_volume* vol = ni->vol;
  uint32_t algorithm = 0, chunk_size = 0;
  int err = reparse == nullptr ? Q_EINVAL : ntfs_wof_reparse_parse(reparse, size, &algorithm, &chunk_size);
  if (err == Q_EIO) err = Q_EINVAL;
  if (err) {
    ntfs_log_warning("ntfs_wof_load", vol->mp,
                     "Mft_no 0x%llx: WOF reparse point not supported (error %d), reads will fail.",
                     static_cast<ull>(ni->mft_no), err);
    return 0;
  }
  auto* st = static_cast<ntfs_wof_state*>(kshim_alloc(sizeof(ntfs_wof_state)));
  if (st == nullptr) {
    err = Q_ENOMEM;
  } else {
    ntfs_rl_init(&st->rl);
    st->algorithm = algorithm;
    st->chunk_size = chunk_size;
    ntfs_attr_cursor_rewind(ctx);
    bool first = true;
    for (;;) {
      err = ntfs_attr_lookup(AT_DATA, kWofStreamName, kWofStreamNameLen, 0, nullptr, 0, ctx);
      // Running out of extents is the normal end once one was found; on the first lookup it means
      // the stream is missing.
      if (err == Q_ENOENT && !first) {
        err = 0;
        break;
      }
      if (err) break;
      err = LoadExtent(vol, ctx->a, first, st);
      if (err) break;
      first = false;
      // Without an attribute list there are no further extents in other records, and a resident
      // value is already complete.
      if (!NIno(ni, NInoAttrList) || st->value != nullptr) break;
    }
    if (err == 0 && st->value == nullptr && st->rl.rl == nullptr && st->data_size > 0) err = Q_EIO;
  }
  if (err) {
    ntfs_log_warning("ntfs_wof_load", vol->mp,
                     "Mft_no 0x%llx: cannot load WOF stream (error %d), reads will fail.",
                     static_cast<ull>(ni->mft_no), err);
    FreeState(st);
    return err == Q_ENOMEM ? Q_ENOMEM : 0;
  }
  // Drops a state set up earlier, which would leak when the pointer is replaced.
  ntfs_wof_free(ni);
  ni->wof = st;
  return 0;
}

// Takes no lock, and ntfs_wof_fill uses the state without one, so no fill may be running on this
// inode.
void ntfs_wof_free(ntfs_inode* ni) {
  FreeState(ni->wof);
  ni->wof = nullptr;
}

uint32_t ntfs_wof_chunk_size(const ntfs_inode* ni) {
  return ni->wof != nullptr ? ni->wof->chunk_size : 0;
}

bool ntfs_is_wof_stream(const ntfs_inode* ni, const uint16_t* name, uint32_t name_len) {
  // The reparse tag is looked up on the base inode when ni stands for an attribute. The tag
  // decides, not ni->wof, so the answer holds even if loading the state failed.
  const ntfs_inode* base = NIno(ni, NInoAttr) && ni->base_ni != nullptr ? ni->base_ni : ni;
  if (base->reparse_tag != IO_REPARSE_TAG_WOF) return false;
  const ntfs_volume* vol = base->vol;
  return ntfs_names_equal(name, name_len, kWofStreamName, kWofStreamNameLen, false, vol->upcase,
                          vol->upcase_len);
}

int ntfs_wof_fill(ntfs_inode* ni, int64_t offset, int64_t count, uint8_t* dst,
                  upl_page_info_t* pl, int64_t end) {
  ntfs_wof_state* st = ni->wof;
  if (st == nullptr) return Q_EIO;
  if (offset < 0 || (offset & PAGE_MASK) || (count & PAGE_MASK)) return Q_EINVAL;
  ntfs_volume* vol = ni->vol;
  // The size is sampled once, so every run of this fill works with the same chunk geometry.
  lck_spin_lock(ni->size_lock);
  const int64_t S = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  // Bytes from here on are zeros: with S = 10000, a larger end and a fill of 16384 bytes from 0,
  // the file supplies 10000 bytes and the other 6384 are cleared.
  const int64_t limit = std::min(S, end);
  auto* work = static_cast<uint8_t*>(kshim_alloc(NTFS_WOF_WORK_SIZE));
  StreamReader r{vol, st, std::max<uint32_t>(65536, vol->cluster_size), {nullptr, nullptr}, {-1, -1}, 0};
  int err = work == nullptr ? Q_ENOMEM : 0;
  if (err == 0 && st->value == nullptr) {
    r.blk[0] = static_cast<uint8_t*>(kshim_alloc(r.bsize));
    r.blk[1] = static_cast<uint8_t*>(kshim_alloc(r.bsize));
    if (r.blk[0] == nullptr || r.blk[1] == nullptr) err = Q_ENOMEM;
  }
  int64_t failed_at = offset;
  for (int64_t page = 0; err == 0 && page * PAGE_SIZE < count;) {
    if (PageValid(pl, page)) {
      page++;
      continue;
    }
    // Adjacent pages that are not valid form one run, so a chunk covering several of them is
    // decoded once. Valid pages are left untouched.
    int64_t last = page + 1;
    while (last * PAGE_SIZE < count && !PageValid(pl, last)) last++;
    const int64_t run_start = offset + page * PAGE_SIZE;
    const int64_t run_end = offset + last * PAGE_SIZE;
    int64_t zero_from = run_start;
    if (run_start < limit) {
      const int64_t to = std::min(limit, run_end);
      // Only for the log: the start of the failing run, not the exact byte.
      failed_at = run_start;
      err = Produce(ni, &r, work, S, run_start, to, dst + page * PAGE_SIZE);
      zero_from = to;
    }
    if (err == 0 && zero_from < run_end) {
      std::memset(dst + (zero_from - offset), 0, static_cast<size_t>(run_end - zero_from));
    }
    page = last;
  }
  kshim_free(r.blk[0]);
  kshim_free(r.blk[1]);
  kshim_free(work);
  if (err) {
    ntfs_log_error("ntfs_wof_fill", vol->mp, "Mft_no 0x%llx: WOF read at 0x%llx failed (error %d).",
                   static_cast<ull>(ni->mft_no), static_cast<ull>(failed_at), err);
    // Other errors, lack of memory and a damaged table included, reach the caller as Q_EIO; the
    // log line above keeps the original number.
    return err == Q_ENOTSUP ? Q_ENOTSUP : Q_EIO;
  }
  return 0;
}
