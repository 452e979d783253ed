// File data: LZNT1-compressed attributes, WOF files, offline files, device
// extents.
//
// Native compression works on compression blocks of 16 clusters: a block
// whose clusters are all holes is zeros, one without holes is stored plainly,
// and one with allocated clusters followed by holes holds an LZNT1 stream in
// its allocated clusters.  WOF files keep their data compressed in
// independent chunks of the named stream "WofCompressedData" behind a chunk
// offset table; only the chunks a read touches are decoded.

#include "ntfs/reader/ntfs_rd_data.h"

#include <utility>

#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/reader/ntfs_rd_internal.h"
#include "ntfs/reader/ntfs_rd_lznt1.h"
#include "ntfs/reader/ntfs_rd_stat.h"
#include "ntfs/reader/ntfs_rd_wof.h"

using namespace ntfs_rd;

namespace {

constexpr uint64_t kWofWorkArea = 132608;
constexpr uint32_t kRecallAttributes = 0x1000 | 0x40000 | 0x400000;

const uint16_t kWofStream[] = {'W', 'o', 'f', 'C', 'o', 'm', 'p', 'r', 'e',
                               's', 's', 'e', 'd', 'D', 'a', 't', 'a'};

// The first up to 64 bytes of the unnamed $REPARSE_POINT.  ENOENT when
// there is none.
int ReparseHead(ntfs_reader* r, const ntfs_reader_inode* ino, uint8_t* head, uint32_t* len) {
  ntfs_reader_attr rp;
  int err = ntfs_rd_attr_find(r, ino, kAtReparsePoint, nullptr, 0, &rp);
  if (err) return err;
  AttrGuard guard(r, &rp);
  uint64_t n = rp.data_size < 64 ? rp.data_size : 64;
  err = ntfs_rd_attr_read(r, &rp, 0, head, n);
  if (err) return err;
  *len = static_cast<uint32_t>(n);
  return 0;
}

// The reparse tag: 0 with *tag, ENOENT when there is none (no attribute or
// fewer than 4 bytes), or another error.
int ReparseTag(ntfs_reader* r, const ntfs_reader_inode* ino, uint32_t* tag) {
  uint8_t head[64];
  uint32_t len = 0;
  int err = ReparseHead(r, ino, head, &len);
  if (err) return err;
  if (len < 4) return Q_ENOENT;
  *tag = Le32(head);
  return 0;
}

// Reads n clusters from vcn on, all allocated, into buf.
int ReadClusters(ntfs_reader* r, const ntfs_reader_attr* a, int64_t vcn, uint64_t n, uint8_t* buf) {
  const uint64_t cs = r->info.cluster_size;
  while (n) {
    const ntfs_reader_run* run = RunFind(a, vcn);
    if (!run || run->hole) return Q_EIO;
    uint64_t in_run = static_cast<uint64_t>(run->vcn + run->length - vcn);
    uint64_t take = in_run < n ? in_run : n;
    uint64_t dev = (static_cast<uint64_t>(run->lcn) + static_cast<uint64_t>(vcn - run->vcn)) * cs;
    int err = DeviceRead(r, dev, buf, take * cs);
    if (err) return err;
    buf += take * cs;
    vcn += static_cast<int64_t>(take);
    n -= take;
  }
  return 0;
}

int StreamRead(void* ctx, uint64_t offset, void* buf, size_t len) {
  auto* s = static_cast<std::pair<ntfs_reader*, const ntfs_reader_attr*>*>(ctx);
  return ntfs_rd_attr_read(s->first, s->second, offset, buf, len);
}

// One WOF read, from the parsed reparse data on.
int WofRead(ntfs_reader* r, const ntfs_reader_inode* ino, const ntfs_reader_attr* data,
            uint32_t algorithm, uint64_t offset, uint8_t* out, uint64_t len) {
  uint64_t end;
  if (AddOverflow(offset, len, &end) || end > data->data_size) return Q_EINVAL;
  ntfs_reader_attr stream;
  int err = ntfs_rd_attr_find(r, ino, kAtData, kWofStream, 17, &stream);
  if (err == Q_ENOENT) return Q_EIO;
  if (err) return err;
  AttrGuard guard(r, &stream);
  if (stream.flags & (kAttrCompressionMask | kAttrEncrypted)) return Q_EIO;
  Buffer work(r);
  err = work.Take(kWofWorkArea);
  if (err) return err;
  if (len == 0) return 0;
  std::pair<ntfs_reader*, const ntfs_reader_attr*> ctx{r, &stream};
  ntfs_rd_wof_stream s{&ctx, &StreamRead, stream.data_size};
  return ntfs_rd_wof_read(&s, algorithm, data->data_size, offset, out, len, work.get(), work.size());
}

// Whether every cluster of [offset, end) lies in an allocated run.
bool AllAllocated(const ntfs_reader* r, const ntfs_reader_attr* a, uint64_t offset, uint64_t end) {
  if (a->run_count == 0) return false;
  const uint64_t cs = r->info.cluster_size;
  if (end <= offset) return true;
  int64_t vcn = static_cast<int64_t>(offset / cs);
  const int64_t last = static_cast<int64_t>((end - 1) / cs);
  while (vcn <= last) {
    const ntfs_reader_run* run = RunFind(a, vcn);
    if (!run || run->hole) return false;
    vcn = run->vcn + run->length;
  }
  return true;
}

}  // namespace

namespace ntfs_rd {

int CompressedRead(ntfs_reader* r, const ntfs_reader_attr* a, uint64_t offset, uint8_t* buf,
                   uint64_t len) {
  const uint64_t cs = r->info.cluster_size;
  if ((a->flags & kAttrCompressionMask) != NTFS_COMPRESSION_METHOD_LZNT1 ||
      a->compression_unit != NTFS_COMPRESSION_UNIT || cs > 4096) {
    return Q_ENOTSUP;
  }
  const uint64_t block = cs * NTFS_COMPRESSION_BLOCK_CLUSTERS;
  Buffer stored(r), plain(r);
  int err = stored.Take(block);
  if (!err) err = plain.Take(block);
  if (err) return err;
  const uint64_t end = offset + len;  // checked by the caller
  const uint64_t init_end = end < a->initialized_size ? end : a->initialized_size;
  uint64_t pos = offset;
  while (pos < init_end) {
    const uint64_t b = pos / block;
    const int64_t first = static_cast<int64_t>(b * NTFS_COMPRESSION_BLOCK_CLUSTERS);
    // The shape of the block: allocated clusters, then holes.
    uint64_t allocated = 0;
    bool seen_hole = false;
    for (int64_t v = first; v < first + NTFS_COMPRESSION_BLOCK_CLUSTERS;) {
      const ntfs_reader_run* run = RunFind(a, v);
      if (!run) return Q_EIO;
      int64_t stop = run->vcn + run->length;
      if (stop > first + NTFS_COMPRESSION_BLOCK_CLUSTERS) stop = first + NTFS_COMPRESSION_BLOCK_CLUSTERS;
      if (run->hole) {
        seen_hole = true;
      } else {
        if (seen_hole) return Q_EIO;
        allocated += static_cast<uint64_t>(stop - v);
      }
      v = stop;
    }
    const uint8_t* src = plain.get();
    if (allocated == 0) {
      std::memset(plain.get(), 0, block);
    } else if (allocated == NTFS_COMPRESSION_BLOCK_CLUSTERS) {
      err = ReadClusters(r, a, first, allocated, plain.get());
      if (err) return err;
    } else {
      err = ReadClusters(r, a, first, allocated, stored.get());
      if (err) return err;
      if (ntfs_rd_lznt1_decode(stored.get(), allocated * cs, plain.get(), block)) return Q_EIO;
    }
    const uint64_t block_start = b * block;
    const uint64_t block_end = block_start + block < init_end ? block_start + block : init_end;
    std::memcpy(buf + (pos - offset), src + (pos - block_start), block_end - pos);
    pos = block_end;
  }
  if (init_end < end) {
    uint64_t from = init_end > offset ? init_end : offset;
    std::memset(buf + (from - offset), 0, end - from);
  }
  return 0;
}

}  // namespace ntfs_rd

int ntfs_rd_is_wof(ntfs_reader* reader, const ntfs_reader_inode* inode) {
  uint32_t tag;
  return reader && inode && ReparseTag(reader, inode, &tag) == 0 && tag == IO_REPARSE_TAG_WOF;
}

int ntfs_rd_is_offline(ntfs_reader* reader, const ntfs_reader_inode* inode) {
  uint32_t tag;
  return reader && inode && ReparseTag(reader, inode, &tag) == 0 && ntfs_reparse_tag_is_offline(tag);
}

int ntfs_rd_is_recall(ntfs_reader* reader, const ntfs_reader_inode* inode) {
  if (!ntfs_rd_is_offline(reader, inode)) return 0;
  ntfs_reader_attr si;
  if (ntfs_rd_attr_find(reader, inode, kAtStandardInformation, nullptr, 0, &si)) return 0;
  bool recall = si.resident && si.data_size >= 36 && (Le32(si.value + 32) & kRecallAttributes);
  ntfs_rd_attr_close(reader, &si);
  return recall;
}

int ntfs_rd_file_read(ntfs_reader* reader, const ntfs_reader_inode* inode, const ntfs_reader_attr* data,
                   uint64_t offset, void* buf, uint64_t len) {
  if (!reader || !inode || !data || (len && !buf)) return Q_EINVAL;
  auto* out = static_cast<uint8_t*>(buf);
  uint8_t head[64];
  uint32_t head_len = 0;
  int err = ReparseHead(reader, inode, head, &head_len);
  if (err && err != Q_ENOENT) return err;
  if (err || head_len < 4) return ntfs_rd_attr_read(reader, data, offset, out, len);
  const uint32_t tag = Le32(head);
  if (ntfs_reparse_tag_is_offline(tag) && !data->resident && !(data->flags & kAttrCompressionMask)) {
    // The contents of such a file live elsewhere: never show absent clusters
    // as zeros.
    uint64_t end;
    if (AddOverflow(offset, len, &end)) return Q_EINVAL;
    if (end > data->data_size) end = data->data_size;
    if (!AllAllocated(reader, data, offset, end)) return Q_EIO;
  }
  if (tag == IO_REPARSE_TAG_WOF) {
    if (head_len < 24) return Q_EIO;
    uint32_t algorithm, chunk;
    err = ntfs_wof_reparse_parse(head, head_len, &algorithm, &chunk);
    if (err) return err;
    return WofRead(reader, inode, data, algorithm, offset, out, len);
  }
  return ntfs_rd_attr_read(reader, data, offset, out, len);
}

int qntfs_file_read(ntfs_reader* reader, uint64_t reference, uint64_t offset, void* buf, uint64_t len,
                    uint64_t* done) {
  if (!reader || !done || (len && !buf)) return Q_EINVAL;
  *done = 0;
  ntfs_reader_inode ino;
  int err = ntfs_rd_inode_open(reader, reference, &ino);
  if (err) return err;
  InodeGuard guard(reader, &ino);
  ntfs_reader_attr data;
  err = ntfs_rd_attr_find(reader, &ino, kAtData, nullptr, 0, &data);
  if (err) return err;
  AttrGuard data_guard(reader, &data);
  if (data.flags & kAttrEncrypted) return Q_EACCES;
  if (len == 0) return 0;
  if (ntfs_rd_is_recall(reader, &ino)) return Q_EIO;
  if (offset >= data.data_size) return 0;
  if (len > data.data_size - offset) len = data.data_size - offset;
  err = ntfs_rd_file_read(reader, &ino, &data, offset, buf, len);
  if (err) return err;
  *done = len;
  return 0;
}

namespace {

bool KoioEligible(const ntfs_reader_attr* a) {
  return !a->resident && !(a->flags & (kAttrCompressionMask | kAttrEncrypted)) &&
         a->initialized_size == a->data_size;
}

}  // namespace

int qntfs_koio_open(ntfs_reader* reader, uint64_t reference, const ntfs_rd_stat* status,
                    ntfs_reader_attr* attr, uint8_t* eligible) {
  if (!reader || !status || !attr || !eligible) return Q_EINVAL;
  *eligible = 0;
  if ((status->mode & 0xF000) != 0x8000) return 0;
  ntfs_reader_inode ino;
  int err = ntfs_rd_inode_open(reader, reference, &ino);
  if (err) return err;
  err = ntfs_rd_attr_find(reader, &ino, kAtData, nullptr, 0, attr);
  ntfs_rd_inode_close(reader, &ino);
  if (err) return err;
  *eligible = KoioEligible(attr) ? 1 : 0;
  return 0;
}

int qntfs_koio_extent(const ntfs_reader_attr* attr, uint32_t cluster_size, uint64_t offset,
                      uint64_t limit, qntfs_extent* out) {
  if (!attr || !out || cluster_size == 0 || !KoioEligible(attr)) return Q_EINVAL;
  const uint64_t cs = cluster_size;
  const uint64_t end = limit < attr->data_size ? limit : attr->data_size;
  if (offset >= end) return Q_ENOENT;
  const ntfs_reader_run* run = nullptr;
  uint64_t run_start = 0, run_bytes = 0;
  for (uint64_t i = 0; i < attr->run_count; i++) {
    const ntfs_reader_run& x = attr->runs[i];
    uint64_t s, n;
    if (MulOverflow(static_cast<uint64_t>(x.vcn), cs, &s) || MulOverflow(static_cast<uint64_t>(x.length), cs, &n) ||
        s > static_cast<uint64_t>(INT64_MAX) || n > static_cast<uint64_t>(INT64_MAX) ||
        s + n > static_cast<uint64_t>(INT64_MAX)) {
      return Q_EIO;
    }
    if (offset >= s && offset - s < n) {
      run = &x;
      run_start = s;
      run_bytes = n;
      break;
    }
  }
  if (!run) return Q_EIO;
  const uint64_t into = offset - run_start;
  uint64_t length = run_bytes - into < end - offset ? run_bytes - into : end - offset;
  if (offset + length == attr->data_size && attr->data_size % cs) {
    // The last cluster is mapped whole; the host clips to the file size.
    uint64_t grown = length + (cs - attr->data_size % cs);
    length = grown < run_bytes - into ? grown : run_bytes - into;
  }
  if (length > 0xFFFFFFFFull) length = 0xFFFFFFFFull;
  out->file_offset = offset;
  out->length = length;
  if (run->hole) {
    out->device_offset = 0;
    out->hole = 1;
  } else {
    uint64_t dev;
    if (MulOverflow(static_cast<uint64_t>(run->lcn), cs, &dev) || AddOverflow(dev, into, &dev)) return Q_EIO;
    out->device_offset = dev;
    out->hole = 0;
  }
  return 0;
}
