// LZNT1 decoding of one compression block; the first byte picks the block
// size (4 KiB .. 64 KiB).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/reader/ntfs_rd_lznt1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t block = 4096u * (1u + (data[0] & 15));
  std::vector<uint8_t> in(data + 1, data + size);
  std::vector<uint8_t> out(block);
  ntfs_rd_lznt1_decode(in.data(), in.size(), out.data(), out.size());
  return 0;
}
