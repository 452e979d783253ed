// Default security descriptors of new files, and the wait for a volume's
// default security ids.

#include "ntfs/driver/ntfs_secure.h"

#include <array>
#include <cstring>

#include "kvfs/kpi/locks.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

using Entry = std::array<uint8_t, NTFS_DEFAULT_SDS_ENTRY_SIZE>;

// S-1-1-0: revision 1, one sub-authority, authority 1, sub-authority 0.
void PutEveryone(uint8_t* p) {
  const uint8_t sid[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::memcpy(p, sid, sizeof sid);
}

Entry Build(bool directory, bool old_volume) {
  Entry e{};
  uint8_t* sd = e.data() + NTFS_DEFAULT_SD_OFFSET;
  sd[0] = 1;
  ntfs_put_le16(sd + 2, old_volume ? 0x8004 : 0x9404);
  ntfs_put_le32(sd + 4, 48);
  ntfs_put_le32(sd + 8, 60);
  ntfs_put_le32(sd + 16, 20);
  uint8_t* acl = sd + 20;
  acl[0] = 2;
  ntfs_put_le16(acl + 2, 28);
  ntfs_put_le16(acl + 4, 1);
  uint8_t* ace = acl + 8;
  ace[1] = directory ? 0x03 : 0x00;
  ntfs_put_le16(ace + 2, 20);
  ntfs_put_le32(ace + 4, 0x001F01FF);
  PutEveryone(ace + 8);
  PutEveryone(sd + 48);
  PutEveryone(sd + 60);
  uint32_t hash = 0;
  for (uint32_t i = 0; i < NTFS_DEFAULT_SD_SIZE; i += 4) hash = ((hash << 3) | (hash >> 29)) + ntfs_get_le32(sd + i);
  ntfs_put_le32(e.data(), hash);
  ntfs_put_le32(e.data() + 16, NTFS_DEFAULT_SDS_ENTRY_SIZE);
  return e;
}

}  // namespace

const uint8_t* ntfs_default_sds_entry(bool directory, uint8_t major_ver) {
  static const std::array<Entry, 4> entries = {Build(false, false), Build(true, false), Build(false, true),
                                               Build(true, true)};
  return entries[(major_ver < 2 ? 2 : 0) + (directory ? 1 : 0)].data();
}

int ntfs_default_security_id_wait(ntfs_volume* vol, bool directory, uint32_t* id) {
  lck_rw_lock_exclusive(vol->secure_lock);
  lck_spin_lock(vol->secure_spin);
  *id = directory ? vol->default_dir_security_id : vol->default_file_security_id;
  lck_spin_unlock(vol->secure_spin);
  lck_rw_unlock_exclusive(vol->secure_lock);
  return *id != 0 ? 0 : Q_ENOTSUP;
}
