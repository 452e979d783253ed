// Boot sector acceptance (driver and reader rules) over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/layout/ntfs_boot_sector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> s(data, data + size);
  uint32_t warnings;
  ntfs_boot_sector_is_valid(s.data(), s.size(), &warnings);
  ntfs_boot_geometry g;
  if (ntfs_boot_sector_reader_check(s.data(), s.size(), &g) == 0) {
    // Accepted geometry is self-consistent.
    if (g.cluster_size == 0 || g.record_size < 512 || g.index_size < 512 || g.mft_lcn <= 0 ||
        static_cast<uint64_t>(g.mft_lcn) >= g.total_clusters) {
      __builtin_trap();
    }
  }
  return 0;
}
