// $LogFile at mount: the restart-page check, the clean test, and emptying.
//
// The check scans positions 0, 512, 1024, 2048, ... for restart pages
// ("RSTR", or "CHKD" after a check), validates their headers, restart areas
// and client lists, and keeps the newer of the first two valid ones.  A log
// of 0xFF bytes only is empty (the volume's log-empty flag).

#include "ntfs/driver/ntfs_logfile.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "fsck/logfile/lfs_format.h"
#include "kvfs/kpi/kern_misc.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_usa.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kLogPage = 16384;  // the platform page size (neither 4096 nor 8192)

bool Pow2In(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi && (v & (v - 1)) == 0; }

// Restart page header fields.
struct RestartHeader {
  uint32_t magic;
  uint16_t usa_ofs, usa_count;
  uint64_t chkdsk_lsn;
  uint32_t system_page_size, log_page_size;
  uint16_t ra_ofs;
  int16_t minor_ver, major_ver;
};

RestartHeader HeaderOf(const uint8_t* p) {
  RestartHeader h;
  h.magic = ntfs_get_le32(p);
  h.usa_ofs = ntfs_get_le16(p + RP_USA_OFS);
  h.usa_count = ntfs_get_le16(p + RP_USA_COUNT);
  h.chkdsk_lsn = ntfs_get_le64(p + RP_CHKDSK_LSN);
  h.system_page_size = ntfs_get_le32(p + RP_SYS_PAGE);
  h.log_page_size = ntfs_get_le32(p + RP_LOG_PAGE);
  h.ra_ofs = ntfs_get_le16(p + RP_RA_OFS);
  h.minor_ver = static_cast<int16_t>(ntfs_get_le16(p + RP_MINOR));
  h.major_ver = static_cast<int16_t>(ntfs_get_le16(p + RP_MAJOR));
  return h;
}

int ReadLog(ntfs_inode* ni, int64_t pos, uint32_t n, uint8_t* out) {
  int err = ntfs_attr_read_bytes(ni, pos, n, out);
  if (err != 0) {
    ntfs_log_error("ntfs_logfile_check", ni->vol->mp, "Error reading $LogFile.");
    return err == Q_ENOMEM ? Q_ENOMEM : Q_EIO;
  }
  return 0;
}

// Header and restart-area checks on the first 512 bytes of a page at `pos`.
int CheckPage(ntfs_volume* vol, const uint8_t* p, int64_t pos) {
  const RestartHeader h = HeaderOf(p);
  if (!Pow2In(h.system_page_size, 512, 65536) || !Pow2In(h.log_page_size, 512, 65536)) {
    ntfs_log_error("ntfs_restart_page_header_is_valid", vol->mp, "$LogFile uses unsupported page size.");
    return Q_EINVAL;
  }
  if (pos != 0 && h.system_page_size != pos) {
    ntfs_log_error("ntfs_restart_page_header_is_valid", vol->mp, "Found restart area in incorrect position in $LogFile.");
    return Q_EINVAL;
  }
  if (!((h.major_ver == 1 && h.minor_ver == 1) || (h.major_ver == 2 && h.minor_ver == 0))) {
    ntfs_log_error("ntfs_restart_page_header_is_valid", vol->mp,
                   "$LogFile version %d.%d is not supported.  (This driver supports versions 1.1 and 2.0.)",
                   h.major_ver, h.minor_ver);
    return Q_EINVAL;
  }
  const bool chkd_no_usa = h.magic == NTFS_MAGIC_CHKD && h.usa_count == 0;
  uint32_t usa_end = 30;
  if (!chkd_no_usa) {
    if (h.usa_count != h.system_page_size / 512 + 1) {
      ntfs_log_error("ntfs_restart_page_header_is_valid", vol->mp,
                     "$LogFile restart page specifies inconsistent update sequence array count.");
      return Q_EINVAL;
    }
    if (h.usa_ofs < 30 || uint32_t{h.usa_ofs} + 2u * h.usa_count > 510) {
      ntfs_log_error("ntfs_restart_page_header_is_valid", vol->mp,
                     "$LogFile restart page specifies inconsistent update sequence array offset.");
      return Q_EINVAL;
    }
    usa_end = uint32_t{h.usa_ofs} + 2u * h.usa_count;
  }
  if ((h.ra_ofs & 7) != 0 || h.ra_ofs < usa_end || h.ra_ofs > h.system_page_size) {
    ntfs_log_error("ntfs_restart_page_header_is_valid", vol->mp,
                   "$LogFile restart page specifies inconsistent restart area offset.");
    return Q_EINVAL;
  }
  if (h.magic == NTFS_MAGIC_RSTR && h.chkdsk_lsn != 0) {
    ntfs_log_error("ntfs_restart_page_header_is_valid", vol->mp,
                   "$LogFile restart page is not modified by chkdsk but a chkdsk LSN is specified.");
    return Q_EINVAL;
  }
  const char* rfn = "ntfs_restart_area_is_valid";
  const uint32_t ra = h.ra_ofs;
  if (ra + RA_OPEN_COUNT > 510) {  // the fields read below lie in the first sector
    ntfs_log_error(rfn, vol->mp, "$LogFile restart area specifies inconsistent file offset.");
    return Q_EINVAL;
  }
  const uint8_t* r = p + ra;
  const uint16_t clients = ntfs_get_le16(r + RA_LOG_CLIENTS);
  const uint16_t free_list = ntfs_get_le16(r + RA_FREE_LIST);
  const uint16_t in_use = ntfs_get_le16(r + RA_INUSE_LIST);
  const uint32_t seq_bits = ntfs_get_le32(r + RA_SEQBITS);
  const uint16_t ra_len = ntfs_get_le16(r + RA_LENGTH);
  const uint16_t ca_ofs = ntfs_get_le16(r + RA_CLIENT_ARRAY);
  const uint64_t file_size = ntfs_get_le64(r + RA_FILE_SIZE);
  if ((ca_ofs & 7) != 0 || ra + ca_ofs > 510) {
    ntfs_log_error(rfn, vol->mp, "$LogFile restart area specifies inconsistent client array offset.");
    return Q_EINVAL;
  }
  if (ra + ca_ofs + CR_SIZE * clients > h.system_page_size || ra + ra_len > h.system_page_size ||
      ra_len < ca_ofs + CR_SIZE * clients) {
    ntfs_log_error(rfn, vol->mp,
                   "$LogFile restart area is out of bounds of the system page size specified by the restart page "
                   "header and/or the specified restart area length is inconsistent.");
    return Q_EINVAL;
  }
  if ((free_list != 0xFFFF && free_list >= clients) || (in_use != 0xFFFF && in_use >= clients)) {
    ntfs_log_error(rfn, vol->mp, "$LogFile restart area specifies overflowing client free and/or in use lists.");
    return Q_EINVAL;
  }
  if (seq_bits != static_cast<uint32_t>(std::countl_zero(file_size)) + 3) {
    ntfs_log_error(rfn, vol->mp, "$LogFile restart area specifies inconsistent sequence number bits.");
    return Q_EINVAL;
  }
  if ((ntfs_get_le16(r + RA_HEADER_LEN) & 7) != 0) {
    ntfs_log_error(rfn, vol->mp, "$LogFile restart area specifies inconsistent log record header length.");
    return Q_EINVAL;
  }
  if ((ntfs_get_le16(r + RA_DATA_OFS) & 7) != 0) {
    ntfs_log_error(rfn, vol->mp, "$LogFile restart area specifies inconsistent log page data offset.");
    return Q_EINVAL;
  }
  return 0;
}

// Loads the whole page at `pos` into a new buffer and checks its client
// lists: 0 and *out, EINVAL for an invalid page, ENOMEM, EIO.
int LoadPage(ntfs_inode* ni, int64_t pos, uint8_t** out) {
  ntfs_volume* vol = ni->vol;
  uint8_t first[512];
  int err = ReadLog(ni, pos, 512, first);
  if (err != 0) return err;
  const RestartHeader h = HeaderOf(first);
  auto* page = static_cast<uint8_t*>(kshim_alloc(h.system_page_size));
  if (page == nullptr) {
    ntfs_log_error("ntfs_restart_page_load", vol->mp, "Failed to allocate memory for $LogFile restart page buffer.");
    return Q_ENOMEM;
  }
  err = ReadLog(ni, pos, h.system_page_size, page);
  if (err != 0) {
    kshim_free(page);
    return err;
  }
  const uint8_t* r = page + h.ra_ofs;
  const uint16_t ra_len = ntfs_get_le16(r + RA_LENGTH);
  if (!(h.magic == NTFS_MAGIC_CHKD && h.usa_count == 0)) {
    if (ntfs_usa_check_after_read(page, h.system_page_size) != 0 && uint32_t{h.ra_ofs} + ra_len > 510) {
      ntfs_log_error("ntfs_restart_page_load", vol->mp, "Multi sector transfer error detected in $LogFile restart page.");
      kshim_free(page);
      return Q_EINVAL;
    }
    // A fixup failure marks the page "BAAD"; the area in the first sector is
    // still good: restore the magic for the tests that follow.
    memcpy(page, first, 4);
  }
  const uint16_t clients = ntfs_get_le16(r + RA_LOG_CLIENTS);
  const uint16_t in_use = ntfs_get_le16(r + RA_INUSE_LIST);
  if (h.magic == NTFS_MAGIC_RSTR && in_use != 0xFFFF) {
    const uint16_t ca_ofs = ntfs_get_le16(r + RA_CLIENT_ARRAY);
    const uint8_t* ca = r + ca_ofs;
    for (uint16_t head : {ntfs_get_le16(r + RA_FREE_LIST), in_use}) {
      uint16_t idx = head;
      bool first_client = true;
      for (uint32_t steps = 0; idx != 0xFFFF; steps++) {
        if (idx >= clients || steps >= clients ||
            (first_client && ntfs_get_le16(ca + CR_SIZE * idx + CR_PREV) != LFS_NO_CLIENT)) {
          ntfs_log_error("ntfs_log_client_array_is_consistent", vol->mp, "$LogFile log client array is corrupt.");
          kshim_free(page);
          return Q_EINVAL;
        }
        first_client = false;
        idx = ntfs_get_le16(ca + CR_SIZE * idx + CR_NEXT);
      }
    }
  }
  *out = page;
  return 0;
}

uint64_t PageLsn(const uint8_t* page) {
  const RestartHeader h = HeaderOf(page);
  return h.magic == NTFS_MAGIC_CHKD ? h.chkdsk_lsn : ntfs_get_le64(page + h.ra_ofs);
}

}  // namespace

int ntfs_logfile_check(ntfs_inode* ni, uint8_t** out) {
  const char* fn = "ntfs_logfile_check";
  ntfs_volume* vol = ni->vol;
  if (out != nullptr) *out = nullptr;
  if (vol->flags.load() & NTFS_VOL_LOGFILE_EMPTY) return 0;
  if (ni->vn == nullptr || vnode_get(ni->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $LogFile.");
    return Q_EIO;
  }
  lck_spin_lock(ni->size_lock);
  int64_t size = std::min<int64_t>(ni->data_size, int64_t{1} << 32);
  lck_spin_unlock(ni->size_lock);
  size &= ~static_cast<int64_t>(kLogPage - 1);
  int err = 0;
  uint8_t* pages[2] = {nullptr, nullptr};
  int npages = 0;
  bool all_empty = true;
  if (size < 2 * int64_t{kLogPage} || (size - 2 * int64_t{kLogPage}) / kLogPage < 48) {
    ntfs_log_error(fn, vol->mp, "$LogFile is too small.");
    err = Q_EINVAL;
  } else {
    for (int64_t pos = 0; pos < size; pos = pos == 0 ? 512 : pos * 2) {
      uint8_t head[512];
      err = ReadLog(ni, pos, 512, head);
      if (err != 0) break;
      const uint32_t magic = ntfs_get_le32(head);
      if (magic == 0xFFFFFFFF) {
        if (!all_empty) break;
        continue;
      }
      all_empty = false;
      if (magic == NTFS_MAGIC_RCRD) break;
      if (magic != NTFS_MAGIC_RSTR && magic != NTFS_MAGIC_CHKD) continue;
      err = CheckPage(vol, head, pos);
      if (err == Q_EINVAL) {
        err = 0;
        continue;
      }
      if (err != 0) break;
      uint8_t* page = nullptr;
      err = LoadPage(ni, pos, &page);
      if (err == Q_EINVAL) {
        err = 0;
        continue;
      }
      if (err != 0) break;
      pages[npages++] = page;
      if (pos != 0 || npages == 2) break;
    }
  }
  vnode_put(ni->vn);
  if (err == 0 && all_empty) {
    NVolSetFlags(vol, NTFS_VOL_LOGFILE_EMPTY);
    return 0;
  }
  if (err == 0 && npages == 0) {
    ntfs_log_error(fn, vol->mp, "Did not find any restart pages in $LogFile and it was not empty.");
    err = Q_EINVAL;
  }
  if (err != 0) {
    for (uint8_t* p : pages) kshim_free(p);
    return err;
  }
  uint8_t* keep = pages[0];
  if (npages == 2 && PageLsn(pages[1]) > PageLsn(pages[0])) {
    keep = pages[1];
    kshim_free(pages[0]);
  } else if (npages == 2) {
    kshim_free(pages[1]);
  }
  if (out != nullptr) {
    *out = keep;
  } else {
    kshim_free(keep);
  }
  return 0;
}

bool ntfs_logfile_is_clean(ntfs_inode* ni, const uint8_t* page) {
  ntfs_volume* vol = ni->vol;
  if (vol->flags.load() & NTFS_VOL_LOGFILE_EMPTY) return true;
  const uint32_t magic = page != nullptr ? ntfs_get_le32(page) : 0;
  if (magic != NTFS_MAGIC_RSTR && magic != NTFS_MAGIC_CHKD) {
    ntfs_log_error("ntfs_logfile_is_clean", vol->mp,
                   "Restart page buffer is invalid.  This is probably a bug in that the $LogFile should have been "
                   "consistency checked before calling this function.");
    return false;
  }
  const uint8_t* r = page + ntfs_get_le16(page + RP_RA_OFS);
  return ntfs_get_le16(r + RA_INUSE_LIST) == LFS_NO_CLIENT || (ntfs_get_le16(r + RA_FLAGS) & RA_FLAG_CLEAN) != 0;
}

int ntfs_logfile_empty(ntfs_inode* ni) {
  const char* fn = "ntfs_logfile_empty";
  ntfs_volume* vol = ni->vol;
  if (vol->flags.load() & NTFS_VOL_LOGFILE_EMPTY) return 0;
  if (ni->vn == nullptr || vnode_get(ni->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $LogFile.");
    return Q_EIO;
  }
  lck_spin_lock(ni->size_lock);
  const int64_t size = ni->data_size;
  lck_spin_unlock(ni->size_lock);
  lck_rw_lock_shared(ni->lock);
  const int err = ntfs_attr_set(ni, 0, size, 0xFF);
  lck_rw_unlock_shared(ni->lock);
  vnode_put(ni->vn);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to fill $LogFile with 0xff bytes (error code %d).", err);
    return err;
  }
  NVolSetFlags(vol, NTFS_VOL_LOGFILE_EMPTY);
  return 0;
}
