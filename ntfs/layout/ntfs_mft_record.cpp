/*
 * Builds blank MFT records in a caller's buffer, judges existing ones, and works out how many
 * records $MFTMirr covers. The two checks read the header in place and differ in strictness: the
 * first tolerates an allocated size below the record size and an unaligned first attribute, the
 * second refuses both. A record fresh from the lay-out passes both when checked with the size it
 * was built for, but its units do not yet end in the update sequence number.
 */
#include "ntfs/layout/ntfs_mft_record.h"

#include <algorithm>
#include <cstring>

#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"

bool ntfs_mft_record_is_valid(const uint8_t* rec, size_t len, uint32_t mft_record_size) {
  if (rec == nullptr || len < sizeof(ntfs_mft_record)) return false;
  const auto* m = reinterpret_cast<const ntfs_mft_record*>(rec);
  if (m->magic != NTFS_MAGIC_FILE) return false;
  if (m->bytes_allocated > mft_record_size || m->bytes_allocated > len) return false;
  if (m->bytes_in_use > m->bytes_allocated) return false;
  if (static_cast<uint32_t>(m->attrs_offset) + 8 > m->bytes_in_use) return false;
  return true;
}

int ntfs_mft_record_reader_check(const uint8_t* rec, uint32_t record_size) {
  if (rec == nullptr || record_size < sizeof(ntfs_mft_record)) return Q_EIO;
  const auto* m = reinterpret_cast<const ntfs_mft_record*>(rec);
  if (m->magic != NTFS_MAGIC_FILE) return Q_EIO;
  uint32_t off = m->attrs_offset;
  if (off < 42 || (off & 7) != 0) return Q_EIO;
  if (m->bytes_in_use < off + 8 || m->bytes_in_use > record_size) return Q_EIO;
  if (m->bytes_allocated != record_size) return Q_EIO;
  return 0;
}

int ntfs_mft_record_lay_out(uint8_t* buf, uint32_t record_size, uint64_t mft_no,
                            uint8_t major_ver, uint8_t minor_ver) {
  if (mft_no > NTFS_MAX_MFT_RECORD_NUMBER) return Q_ERANGE;
  // The upper limit keeps the 16-bit header fields in range: 65536 bytes give an array count of
  // 129 and a first attribute at 312.
  if (buf == nullptr || record_size < NTFS_BLOCK_SIZE || record_size > 65536 ||
      record_size % NTFS_BLOCK_SIZE != 0) {
    return Q_EINVAL;
  }
  std::memset(buf, 0, record_size);
  auto* m = reinterpret_cast<ntfs_mft_record*>(buf);
  m->magic = NTFS_MAGIC_FILE;
  m->usa_ofs = NTFS_MFT_RECORD_USA_OFFSET;
  m->usa_count = static_cast<uint16_t>(record_size / NTFS_BLOCK_SIZE + 1);
  // On older versions the field at 44 keeps the zero left by the memset.
  if (major_ver > 3 || (major_ver == 3 && minor_ver != 0)) {
    m->mft_record_number = static_cast<uint32_t>(mft_no);
  }
  ntfs_put_le16(buf + m->usa_ofs, 1);  // USN
  m->sequence_number = 1;
  m->link_count = 0;
  m->flags = 0;
  // For 1024 bytes the count is 3, so the array ends at 48 + 6 = 54 and the attributes start at
  // 56.
  uint32_t attrs = ntfs_align8(static_cast<uint32_t>(m->usa_ofs) + 2u * m->usa_count);
  m->attrs_offset = static_cast<uint16_t>(attrs);
  m->bytes_in_use = attrs + 8;
  m->bytes_allocated = record_size;
  ntfs_put_le32(buf + attrs, 0xFFFFFFFFu);
  return 0;
}

uint32_t ntfs_mft_mirror_records(uint32_t cluster_size, uint32_t record_size, int64_t allocated_size,
                                 int64_t data_size, int64_t initialized_size) {
  if (record_size == 0) return 0;
  // A cluster holding fewer than four records still yields 4, while 65536 / 1024 = 64 is cut to
  // 16.
  const uint32_t held = std::clamp(cluster_size / record_size, NTFS_MFT_MIRROR_RECORDS, NTFS_MFT_MIRROR_MAX_RECORDS);
  const int64_t bytes = std::min({allocated_size, data_size, initialized_size});
  if (bytes <= 0) return 0;
  // The division drops a partial record: 5000 bytes of 1024-byte records count as 4.
  return static_cast<uint32_t>(std::min<int64_t>(bytes / record_size, held));
}
