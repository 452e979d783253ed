// Header-only, for the driver's attribute tests: an MFT record of 1024 bytes
// built attribute by attribute in memory, and $FILE_NAME values.

#ifndef QM_NTFS_DRIVER_TESTING_RECORD_BUILDER_H_
#define QM_NTFS_DRIVER_TESTING_RECORD_BUILDER_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ntfs/core/ntfs_unistr.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/driver/ntfs_volume.h"

namespace ntfs_test {

// Gives `vol` the default upcase table (kept in *upcase) and the record size,
// all the attribute search needs of a volume.
inline void SetUpSearchVolume(ntfs_volume* vol, std::vector<ntfschar>* upcase, uint32_t record_size = 1024) {
  upcase->resize(NTFS_DEFAULT_UPCASE_LEN);
  ntfs_default_upcase_build(upcase->data(), NTFS_DEFAULT_UPCASE_SIZE);
  vol->mft_record_size = record_size;
  vol->upcase = upcase->data();
  vol->upcase_len = NTFS_DEFAULT_UPCASE_LEN;
}

inline std::vector<ntfschar> U16(const std::string& s) { return std::vector<ntfschar>(s.begin(), s.end()); }

// An MFT record (1024 bytes unless asked) built attribute by attribute (the
// caller adds them in sorting order).
class RecordBuilder {
 public:
  explicit RecordBuilder(uint32_t size = 1024) : rec_(size, 0) {
    EXPECT_EQ(0, ntfs_mft_record_lay_out(rec_.data(), size, 30, 3, 1));
    m()->flags = MFT_RECORD_IN_USE;
  }
  ntfs_mft_record* m() { return reinterpret_cast<ntfs_mft_record*>(rec_.data()); }

  // A resident attribute with a name and a value; its offset.
  uint32_t Add(uint32_t type, const std::string& name, const std::vector<uint8_t>& value) {
    const uint32_t at = m()->bytes_in_use - 8;  // the end marker's place
    const uint32_t name_ofs = 24;
    const uint32_t value_ofs = ntfs_align8(name_ofs + 2 * static_cast<uint32_t>(name.size()));
    const uint32_t len = ntfs_align8(value_ofs + static_cast<uint32_t>(value.size()));
    auto* a = reinterpret_cast<ntfs_attr_record*>(rec_.data() + at);
    memset(a, 0, len);
    a->type = type;
    a->length = len;
    a->name_length = static_cast<uint8_t>(name.size());
    a->name_offset = static_cast<uint16_t>(name_ofs);
    a->instance = m()->next_attr_instance++;
    a->resident.value_length = static_cast<uint32_t>(value.size());
    a->resident.value_offset = static_cast<uint16_t>(value_ofs);
    auto n = U16(name);
    if (!n.empty()) memcpy(rec_.data() + at + name_ofs, n.data(), 2 * n.size());
    if (!value.empty()) memcpy(rec_.data() + at + value_ofs, value.data(), value.size());
    ntfs_put_le32(rec_.data() + at + len, AT_TERMINATOR);
    m()->bytes_in_use = at + len + 8;
    return at;
  }

 private:
  std::vector<uint8_t> rec_;
};

inline std::vector<uint8_t> FileName(const std::string& name) {
  std::vector<uint8_t> v(66 + 2 * name.size(), 0);
  v[64] = static_cast<uint8_t>(name.size());
  v[65] = FILE_NAME_WIN32;
  auto n = U16(name);
  memcpy(v.data() + 66, n.data(), 2 * n.size());
  return v;
}

}  // namespace ntfs_test

#endif  // QM_NTFS_DRIVER_TESTING_RECORD_BUILDER_H_
