// Mapping pairs: decode every run, and re-encode each decoded pair.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/layout/ntfs_mapping_pairs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  ntfs_mp_cursor c;
  ntfs_mp_cursor_init(&c, b.data(), b.data() + b.size(), size ? static_cast<int8_t>(data[0]) : 0);
  ntfs_mp_run run;
  while (ntfs_mp_next_run(&c, &run) == 0) {
  }
  // Pair by pair: what decodes re-encodes to the minimal size.
  for (size_t at = 0; at < b.size();) {
    ntfs_mp_pair p;
    if (ntfs_mp_pair_decode(b.data() + at, b.size() - at, &p) != 0) break;
    uint8_t out[17];
    const unsigned n = ntfs_mp_pair_encode(out, sizeof(out), p.length, p.has_lcn, p.lcn_delta);
    if (n == 0 || n > p.size) __builtin_trap();
    ntfs_mp_pair q;
    if (ntfs_mp_pair_decode(out, n, &q) != 0 || q.length != p.length || q.lcn_delta != p.lcn_delta) {
      __builtin_trap();
    }
    at += p.size;
  }
  return 0;
}
