// One line per entry of a volume walk, in the same format whoever walks it
// (the driver through the kvfs calls, the read-only reader), so that the
// walks can be compared line by line and against an ntfs-3g mount
// (compare_walks.py):
//
//   path TAB type TAB size TAB nlink TAB mtime TAB atime TAB ctime TAB data TAB streams
//
// path from the volume's root without a leading "/"; type f, d, l or o; times
// in nanoseconds since 1970; data the SHA-256 of a regular file ("error:EIO"
// when its data cannot be read) or the target of a link; streams the extended attributes as name:size:sha256, sorted by
// name and joined by ";".

#ifndef QM_TESTS_DRIVER_WALK_FORMAT_H_
#define QM_TESTS_DRIVER_WALK_FORMAT_H_

#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "tests/support/test_support.h"

namespace qm::walk {

struct Entry {
  char type = 'o';
  uint64_t size = 0;
  uint32_t nlink = 0;
  int64_t mtime = 0, atime = 0, ctime = 0;
  std::string data;
  std::map<std::string, std::string> streams;  // name -> "size:sha256"
};

inline std::string Sha256(const void* p, size_t n) {
  return qm::testing::Sha256Hex(std::string_view(static_cast<const char*>(p), n));
}

inline char TypeOfMode(uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x8000: return 'f';
    case 0x4000: return 'd';
    case 0xA000: return 'l';
    default: return 'o';
  }
}

inline void Print(FILE* out, const std::string& path, const Entry& e) {
  std::string streams;
  for (const auto& [name, v] : e.streams) {
    if (!streams.empty()) streams += ';';
    streams += name + ":" + v;
  }
  std::fprintf(out, "%s\t%c\t%" PRIu64 "\t%u\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\t%s\t%s\n", path.c_str(), e.type,
               e.size, e.nlink, e.mtime, e.atime, e.ctime, e.data.c_str(), streams.c_str());
}

}  // namespace qm::walk

#endif  // QM_TESTS_DRIVER_WALK_FORMAT_H_
