// File status, links, extended attributes, file reads (plain, sparse,
// resident, LZNT1, WOF) and device extents of every file of a mutated
// volume (bounded).

#include <string>
#include <vector>

#include "fuzz/reader/fuzz_rd_image.h"
#include "ntfs/reader/ntfs_rd_data.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_rd_stat.h"

namespace {

// A failed step does not end the visit: later reads still run on the same reference, which may be
// damaged or name no file.
void Visit(ntfs_reader* r, uint64_t ref, std::vector<uint8_t>& buf) {
  ntfs_rd_stat st;
  ntfs_reader_attr data{};
  if (ntfs_rd_entry_get(r, ref, &st, &data) == 0) {
    if (data.type) {
      qntfs_extent x;
      uint64_t pos = 0;
      for (int i = 0; i < 16 && qntfs_koio_extent(&data, r->info.cluster_size, pos, ~0ull, &x) == 0; i++) {
        // An extent of length zero still moves pos on by one, so the next call asks about a new
        // place.
        pos += x.length ? x.length : 1;
      }
    }
    ntfs_rd_attr_close(r, &data);
  }
  uint8_t eligible;
  // Zeroed because the close below runs even when getattr fails and nothing has filled k.
  ntfs_reader_attr k{};
  if (ntfs_rd_getattr(r, ref, &st) == 0) qntfs_koio_open(r, ref, &st, &k, &eligible);
  ntfs_rd_attr_close(r, &k);
  char link[2048];
  uint64_t len = 0;
  ntfs_rd_readlink(r, ref, link, sizeof(link), &len);
  uint64_t done = 0;
  qntfs_file_read(r, ref, 0, buf.data(), buf.size(), &done);
  // Bytes 4000 to 12999 start and end inside a 4 KiB block and cross three block boundaries.
  qntfs_file_read(r, ref, 4000, buf.data(), 9000, &done);
  len = 0;
  if (ntfs_rd_listxattr(r, ref, nullptr, &len) == 0 && len < 4096) {
    // The extra zero byte stops strlen inside the buffer even if the last name comes back without
    // its terminator.
    std::vector<char> names(len + 1);
    if (ntfs_rd_listxattr(r, ref, names.data(), &len) == 0) {
      for (uint64_t i = 0; i < len; i += std::strlen(names.data() + i) + 1) {
        uint64_t vlen = buf.size();
        ntfs_rd_getxattr(r, ref, names.data() + i, buf.data(), &vlen);
      }
    }
  }
  uint64_t vlen = 100;
  ntfs_rd_getxattr(r, ref, "com.apple.ResourceFork", buf.data(), &vlen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzrd::Device dev;
  if (!dev.Load(data, size)) return 0;
  ntfs_rd_io_ops ops = dev.Ops();
  ntfs_reader* r = nullptr;
  if (ntfs_rd_open(&ops, &r) != 0) return 0;
  std::vector<uint8_t> buf(128 * 1024);
  // A queue that grows while it is walked, hence the index. Nothing records visited directories,
  // so the caps of 16 directories and 80 entries end the walk even when the tree loops.
  std::vector<uint64_t> dirs{NTFS_RD_ROOT};
  int budget = 80;
  for (size_t i = 0; i < dirs.size() && budget > 0; i++) {
    uint64_t cookie = 0;
    ntfs_rd_dirent d;
    while (budget > 0 && ntfs_rd_readdir(r, dirs[i], &cookie, &d) == 0) {
      budget--;
      Visit(r, d.reference, buf);
      if ((d.attributes & 0x10000000) && dirs.size() < 16) dirs.push_back(d.reference);
    }
  }
  // Records that no directory names, too.
  for (uint64_t n = 16; n < 48; n++) Visit(r, n, buf);
  ntfs_rd_close(r);
  return 0;
}
