// Mapping-pair inputs and what every decoder of the system must make of them
// (the rule is stated in ntfs/layout/ntfs_mapping_pairs.h).  Header-only rows
// for tests: tests/layout/mapping_pairs_decoders_test.cpp runs each row
// through every decoder; a new decoder joins by adding itself there.
//
// A row is the bytes from the mapping-pairs offset to the end of the
// attribute record (the record ends right after them, so a row without a 0
// header runs off the record), the record's lowest and highest VCN, and
// either the runs of this extent or a refusal.  The highest VCN of a refused
// row is where the runs would end under the wrong reading the row guards
// against (a length read unsigned, say), so a decoder that reads it that way
// accepts the row instead of failing for an unrelated reason.

#ifndef QM_NTFS_LAYOUT_TESTING_NTFS_MAPPING_PAIRS_CASES_H_
#define QM_NTFS_LAYOUT_TESTING_NTFS_MAPPING_PAIRS_CASES_H_

#include <cstdint>
#include <vector>

namespace ntfs_mp_cases {

inline constexpr int64_t kHole = -1;

struct DecodedRun {
  int64_t vcn;
  int64_t length;
  int64_t lcn;  // kHole for a hole, however it was written
  bool operator==(const DecodedRun&) const = default;
};

struct Case {
  const char* what;
  std::vector<uint8_t> pairs;
  int64_t lowest_vcn;
  int64_t highest_vcn;
  bool refused;
  std::vector<DecodedRun> runs;  // when not refused
};

// Clusters of the volume the rows are decoded for; every run of an accepted
// row lies inside it.
inline constexpr int64_t kVolumeClusters = int64_t{1} << 32;

inline const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"one run", {0x11, 0x10, 0x20, 0x00}, 0, 15, false, {{0, 16, 0x20}}},
      {"negative LCN change", {0x11, 4, 100, 0x11, 3, 0xCE, 0x00}, 0, 6, false,
       {{0, 4, 100}, {4, 3, 50}}},
      {"length 128 is stored in two bytes", {0x12, 0x80, 0x00, 0x10, 0x00}, 0, 127, false,
       {{0, 128, 0x10}}},
      {"a one-byte length 0x80 is -128", {0x11, 0x80, 0x10, 0x00}, 0, 127, true, {}},
      {"a length whose last byte has its top bit set is negative",
       {0x12, 0x00, 0x80, 0x10, 0x00}, 0, 32767, true, {}},
      {"length 0", {0x11, 0x00, 0x10, 0x00}, 0, -1, true, {}},
      {"non-minimal fields decode", {0x18, 4, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00}, 0, 3, false,
       {{0, 4, 0x10}}},
      {"hole without an LCN change keeps the running LCN",
       {0x11, 4, 100, 0x01, 2, 0x11, 3, 5, 0x00}, 0, 8, false,
       {{0, 4, 100}, {4, 2, kHole}, {6, 3, 105}}},
      {"hole written as a change to -1; the next change starts from -1",
       {0x11, 4, 100, 0x11, 2, 0x9B, 0x11, 3, 0x33, 0x00}, 0, 8, false,
       {{0, 4, 100}, {4, 2, kHole}, {6, 3, 50}}},
      {"first run a hole written as -1", {0x11, 2, 0xFF, 0x11, 3, 0x0B, 0x00}, 0, 4, false,
       {{0, 2, kHole}, {2, 3, 10}}},
      {"running LCN below -1", {0x11, 4, 100, 0x11, 2, 0x9A, 0x00}, 0, 5, true, {}},
      {"first LCN below -1", {0x11, 4, 0xFE, 0x00}, 0, 3, true, {}},
      {"later extent", {0x11, 3, 0x20, 0x01, 2, 0x00}, 4, 8, false,
       {{4, 3, 0x20}, {7, 2, kHole}}},
      {"no length bytes", {0x10, 0x05, 0x00}, 0, -1, true, {}},
      {"nine length bytes", {0x09, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x00}, 0, -1, true, {}},
      {"nine LCN bytes", {0x91, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0x00}, 0, 0, true, {}},
      {"pair runs past the record", {0x33, 0x01, 0x00}, 0, 0, true, {}},
      {"no terminating 0", {0x11, 4, 5}, 0, 3, true, {}},
      {"VCN overflow",
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, 1, -1, true, {}},
  };
  return cases;
}

}  // namespace ntfs_mp_cases

#endif  // QM_NTFS_LAYOUT_TESTING_NTFS_MAPPING_PAIRS_CASES_H_
