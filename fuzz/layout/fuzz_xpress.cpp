// XPRESS Huffman decoding of one chunk; the first two bytes give the decoded
// size (up to 64 KiB).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/reader/ntfs_rd_xpress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t out_len = data[0] | (size_t{data[1]} << 8);
  std::vector<uint8_t> in(data + 2, data + size);
  std::vector<uint8_t> out(out_len);
  ntfs_rd_xpress_decode(in.data(), in.size(), out.data(), out.size());
  return 0;
}
