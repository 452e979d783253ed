// Header-only, for tests: a file record built in memory attribute by
// attribute (no fixups applied: the checks that take it read it as the scan
// leaves a record after its fixups are undone).
//
//   std::vector<uint8_t> rec(1024, 0);
//   uint32_t end = fsck_test_record_start(rec, 3, MFT_RECORD_IN_USE);
//   fsck_test_put_resident(rec, &end, AT_STANDARD_INFORMATION, std::vector<uint8_t>(48, 0), u"", 0);
//   fsck_test_record_close(rec, end);

#ifndef QM_FSCK_TESTING_FSCK_TEST_RECORD_H_
#define QM_FSCK_TESTING_FSCK_TEST_RECORD_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fsck/fsck_volume.h"

// The first attribute's offset in the records built here.
inline constexpr uint32_t kFsckTestFirstAttr = 56;

// Writes a record header over rec (its update sequence at 48 with
// `usa_count` entries, sequence 1, one link, `flags`, all of rec
// allocated); answers where the first attribute goes.
inline uint32_t fsck_test_record_start(std::vector<uint8_t>& rec, uint16_t usa_count, uint16_t flags) {
  memcpy(rec.data(), "FILE", 4);
  ntfs_put_le16(rec.data() + 4, 48);
  ntfs_put_le16(rec.data() + 6, usa_count);
  ntfs_put_le16(rec.data() + 16, 1);
  ntfs_put_le16(rec.data() + 18, 1);
  ntfs_put_le16(rec.data() + 20, kFsckTestFirstAttr);
  ntfs_put_le16(rec.data() + 22, flags);
  ntfs_put_le32(rec.data() + 28, static_cast<uint32_t>(rec.size()));
  return kFsckTestFirstAttr;
}

// Puts a resident attribute at *end (named `name`, holding `value`, with
// instance number `instance`) and moves *end past it.
inline void fsck_test_put_resident(std::vector<uint8_t>& rec, uint32_t* end, uint32_t type,
                                   const std::vector<uint8_t>& value, const std::u16string& name, uint16_t instance) {
  const auto units = static_cast<uint32_t>(name.size());
  const uint32_t value_at = (24 + 2 * units + 7) & ~7u;
  const uint32_t len = (value_at + static_cast<uint32_t>(value.size()) + 7) & ~7u;
  uint8_t* a = rec.data() + *end;
  ntfs_put_le32(a, type);
  ntfs_put_le32(a + 4, len);
  a[9] = static_cast<uint8_t>(units);
  ntfs_put_le16(a + 10, 24);
  ntfs_put_le16(a + 14, instance);
  ntfs_put_le32(a + 16, static_cast<uint32_t>(value.size()));
  ntfs_put_le16(a + 20, static_cast<uint16_t>(value_at));
  for (uint32_t i = 0; i < units; i++) ntfs_put_le16(a + 24 + 2 * i, name[i]);
  if (!value.empty()) memcpy(a + value_at, value.data(), value.size());
  *end += len;
}

// Ends the attributes at `end`: the end marker, and bytes in use after it.
inline void fsck_test_record_close(std::vector<uint8_t>& rec, uint32_t end) {
  ntfs_put_le32(rec.data() + end, AT_TERMINATOR);
  ntfs_put_le32(rec.data() + 24, end + 8);
}

#endif  // QM_FSCK_TESTING_FSCK_TEST_RECORD_H_
