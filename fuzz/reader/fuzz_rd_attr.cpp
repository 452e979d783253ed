// One MFT record as the reader parses it: the multi-sector fixup, the walk
// over its attribute records, full and shallow parses with mapping pairs,
// and gathering extents as a find does.  Input: a 1024-byte record (the
// rest of the input, if any, is a second record to merge from).

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ntfs/reader/ntfs_rd_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ntfs_reader r{};
  r.ops = ntfs_rd_io_ops{nullptr, nullptr, [](void*, uint64_t n) { return std::malloc(n); },
                      [](void*, void* q) { std::free(q); }, nullptr};
  r.info.cluster_size = 4096;
  r.info.record_size = 1024;
  r.info.total_clusters = 1 << 20;
  const uint16_t up[] = {'A', 'B'};
  r.upcase = const_cast<uint16_t*>(up);
  r.upcase_len = 2;
  std::vector<uint8_t> recs(2048, 0);
  std::memcpy(recs.data(), data, size < 2048 ? size : 2048);
  ntfs_rd_fixup(&r, recs.data(), 1024);
  ntfs_rd::Collector c;
  ntfs_rd::CollectorInit(&c);
  for (int k = 0; k < 2; k++) {
    const uint8_t* rec = recs.data() + 1024 * k;
    uint32_t off = 0, len = 0;
    for (int i = 0; i < 64 && ntfs_rd::NextAttrInRecord(rec, 1024, &off, &len) == 0; i++) {
      ntfs_reader_attr a;
      if (ntfs_rd::AttrParse(&r, rec + off, len, true, &a) == 0) ntfs_rd_attr_close(&r, &a);
      if (ntfs_rd::Le32(rec + off) == 0x80) ntfs_rd::CollectorAdd(&r, &c, rec + off, len);
      off += len;
    }
  }
  ntfs_rd::CollectorFinish(&r, &c);
  ntfs_rd_attr_close(&r, &c.attr);
  ntfs_reader_inode ino{recs.data(), 2, 1, nullptr, 0};
  ntfs_reader_attr a;
  if (ntfs_rd_attr_find(&r, &ino, 0x80, nullptr, 0, &a) == 0) ntfs_rd_attr_close(&r, &a);
  uint64_t cursor = 0;
  for (int i = 0; i < 64 && ntfs_rd_attr_next(&r, &ino, &cursor, &a) == 0; i++) ntfs_rd_attr_close(&r, &a);
  return 0;
}
