// Default security descriptors of new files, the wait for a volume's default
// security ids, and the next free security id.

#include "ntfs/driver/ntfs_secure.h"

#include <array>
#include <cstring>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_inode.h"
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

uint32_t SiiKey(const ntfs_index_entry* ie) {
  return ntfs_get_le32(reinterpret_cast<const uint8_t*>(ie) + NTFS_INDEX_ENTRY_HEADER_SIZE);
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

// The largest key of $SII is the last entry of the rightmost leaf; when that
// leaf is empty it is the entry just before the descent on the nearest level
// above that has one.  A lookup of the largest possible key stands on the
// rightmost leaf's end entry, with the path to it in the cursor ring, so the
// levels above are visited by climbing that path (each relocked in turn:
// only one level is mapped at a time).
int ntfs_next_security_id_init(ntfs_volume* vol, uint32_t* next) {
  const char* fn = "ntfs_next_security_id_init";
  if (vol->secure_ni == nullptr) panic("%s(): !vol->secure_ni\n", fn);
  ntfs_inode* sii = vol->secure_sii_ni;
  if (sii == nullptr) panic("%s(): !vol->secure_sii_ni\n", fn);
  if (vnode_get(sii->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $Secure/$INDEX_ALLOCATION/$SII.");
    return Q_EIO;
  }
  lck_rw_lock_shared(sii->lock);
  int err = 0;
  ntfs_index_cursor* ictx = ntfs_index_cursor_open(sii);
  if (ictx == nullptr) {
    err = Q_ENOMEM;
  } else {
    uint8_t key[4];
    ntfs_put_le32(key, 0xFFFFFFFFu);
    err = ntfs_index_lookup(key, sizeof key, &ictx);
    uint32_t largest = 0;
    bool found = false;
    if (err == 0) {
      largest = 0xFFFFFFFFu;
      found = true;
    } else if (err == Q_ENOENT) {
      err = 0;
      // Climb from the leaf to the root, stopping at the first level with a
      // real entry before the selected one.
      ntfs_index_cursor* c = ictx;
      for (int level = 0; level <= NTFS_MAX_INDEX_DEPTH; level++) {
        if (!ntfs_ictx_is(c, NTFS_ICTX_LOCKED)) {
          err = ntfs_index_ctx_relock(c);
          if (err != 0) break;
        }
        if (c->entry_nr > 0) {
          largest = SiiKey(c->entries[c->entry_nr - 1]);
          found = true;
          break;
        }
        if (ntfs_ictx_is(c, NTFS_ICTX_ROOT)) break;
        ntfs_index_ctx_unlock(c);
        c = c->up;
      }
    }
    if (err == 0) {
      if (found && largest == 0xFFFFFFFFu) {
        // Every id is taken: new files get embedded descriptors.
        ntfs_log_warning(fn, vol->mp, "$Secure/$SII holds the largest possible security id.  No new ids will be assigned.");
        *next = 0;
      } else {
        *next = found && largest >= NTFS_FIRST_SECURITY_ID ? largest + 1 : NTFS_FIRST_SECURITY_ID;
      }
    }
    ntfs_index_cursor_free(ictx);
  }
  lck_rw_unlock_shared(sii->lock);
  vnode_put(sii->vn);
  return err;
}
