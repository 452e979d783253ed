// Volume open over a mutated volume, read through the block cache, then
// the volume facts, the file counts and $MFT's extents for the cache.

#include "fuzz/reader/fuzz_rd_image.h"
#include "ntfs/reader/qntfs_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzrd::Device dev;
  if (!dev.Load(data, size)) return 0;
  qntfs_cache* cache = qntfs_cache_create(512, 4 << 20);
  qntfs_source src{&dev, 512, dev.bytes.size(), &fuzzrd::Device::Read, cache};
  ntfs_rd_io_ops ops{&src, qntfs_read, qntfs_alloc, qntfs_free, nullptr};
  ntfs_reader* r = nullptr;
  if (ntfs_rd_open(&ops, &r) == 0) {
    uint64_t files = 0, free_files = 0;
    qntfs_file_counts(r, &files, &free_files);
    qntfs_cache_set_mft(cache, r);
    uint8_t rec[65536];
    for (uint64_t n = 0; n < 64; n++) {
      uint64_t off;
      ntfs_rd_mft_record_offset(r, n, &off);
      ntfs_rd_record_read(r, n, rec);
    }
    ntfs_rd_close(r);
  }
  qntfs_cache_destroy(cache);
  return 0;
}
