// $LogFile at mount: the restart-page check, the clean test, and emptying.
//
// The check scans positions 0, 512, 1024, 2048, ... for restart pages
// ("RSTR", or "CHKD" after a check), validates their headers, restart areas
// and client lists, and keeps the newer of the first two valid ones.  A log
// of 0xFF bytes only is empty (the volume's log-empty flag).

#include "ntfs/driver/ntfs_logfile.h"

#include <algorithm>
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

// Decides at mount whether the log can be trusted to describe the volume, and fills it with 0xFF
// when it is not kept. ntfs_logfile_check drives the scan: CheckPage tests the first sector,
// LoadPage then reads the full page and tests its client lists, and PageLsn picks between two
// survivors. The surviving buffer goes to the caller, who passes it to ntfs_logfile_is_clean. The
// three entry points share the volume's log-empty flag: once it is set, each returns at once
// without touching the log. Inside the scan, EINVAL means "skip this page", while other errors end
// it.
constexpr uint32_t kLogPage = 16384;  // the platform page size (neither 4096 nor 8192)

// Restart page header fields.
struct RestartHeader {
  uint32_t magic;
  uint16_t usa_ofs, usa_count;
  uint64_t chkdsk_lsn;
  uint32_t system_page_size, log_page_size;
  uint16_t ra_ofs;
  // The versions are signed, so a stored 0xFFFF reads as -1 and is printed that way by the %d in
  // LogFault.
  int16_t minor_ver, major_ver;
};

// Picks the fields out by byte offset and converts them from little-endian, so the order and
// padding of RestartHeader need not match the disk. It reads header bytes alone, which is why a
// 512-byte first sector is enough input.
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
    // Everything but ENOMEM is folded into EIO. An EINVAL from the read must not get through,
    // because the scan would take it for an invalid page and carry on.
    return err == Q_ENOMEM ? Q_ENOMEM : Q_EIO;
  }
  return 0;
}

// The message for each way a restart page can be wrong, with the check that
// says it.
struct FaultMessage {
  const char* function;
  const char* text;
};

FaultMessage MessageOf(lfs_restart_fault fault) {
  const char* header = "ntfs_restart_page_header_is_valid";
  const char* area = "ntfs_restart_area_is_valid";
  switch (fault) {
    // These two, and a value outside the enumeration, fall through to the general message after
    // the switch.
    case LFS_RESTART_OK:
    case LFS_RESTART_MAGIC:
      break;
    case LFS_RESTART_PAGE_SIZE:
      return {header, "$LogFile uses unsupported page size."};
    case LFS_RESTART_POSITION:
      return {header, "Found restart area in incorrect position in $LogFile."};
    case LFS_RESTART_USA_COUNT:
      return {header, "$LogFile restart page specifies inconsistent update sequence array count."};
    case LFS_RESTART_USA_OFFSET:
      return {header, "$LogFile restart page specifies inconsistent update sequence array offset."};
    case LFS_RESTART_AREA_OFFSET:
      return {header, "$LogFile restart page specifies inconsistent restart area offset."};
    case LFS_RESTART_CHKDSK_LSN:
      return {header, "$LogFile restart page is not modified by chkdsk but a chkdsk LSN is specified."};
    case LFS_RESTART_AREA_IN_SECTOR:
      return {area, "$LogFile restart area specifies inconsistent file offset."};
    case LFS_RESTART_VERSION:
      // The text is null here, so LogFault has to handle this fault before it reaches the "%s"
      // call.
      return {header, nullptr};  // with the version numbers, below
    case LFS_RESTART_CLIENT_ARRAY:
      return {area, "$LogFile restart area specifies inconsistent client array offset."};
    case LFS_RESTART_AREA_BOUNDS:
      return {area,
              "$LogFile restart area is out of bounds of the system page size specified by the restart page "
              "header and/or the specified restart area length is inconsistent."};
    case LFS_RESTART_CLIENT_LISTS:
      return {area, "$LogFile restart area specifies overflowing client free and/or in use lists."};
    case LFS_RESTART_SEQBITS:
      return {area, "$LogFile restart area specifies inconsistent sequence number bits."};
    case LFS_RESTART_HEADER_LENGTH:
      return {area, "$LogFile restart area specifies inconsistent log record header length."};
    case LFS_RESTART_DATA_OFFSET:
      return {area, "$LogFile restart area specifies inconsistent log page data offset."};
    case LFS_RESTART_CLIENT_CHAIN:
      return {"ntfs_log_client_array_is_consistent", "$LogFile log client array is corrupt."};
  }
  return {"ntfs_logfile_check", "$LogFile restart page is invalid."};
}

// The page is read for the version fault alone, to print its numbers; the other faults have a
// fixed text.
void LogFault(ntfs_volume* vol, const uint8_t* p, lfs_restart_fault fault) {
  const FaultMessage m = MessageOf(fault);
  if (fault == LFS_RESTART_VERSION) {
    const RestartHeader h = HeaderOf(p);
    ntfs_log_error(m.function, vol->mp,
                   "$LogFile version %d.%d is not supported.  (This driver supports versions 1.1 and 2.0.)",
                   h.major_ver, h.minor_ver);
    return;
  }
  ntfs_log_error(m.function, vol->mp, "%s", m.text);
}

// Header and restart-area checks on the first 512 bytes of a page at `pos`.
int CheckPage(ntfs_volume* vol, const uint8_t* p, int64_t pos) {
  lfs_restart_fault fault = lfs_restart_header_check(p, static_cast<uint64_t>(pos));
  // The area check runs only once the header has passed, and the first fault found is the one
  // reported.
  if (fault == LFS_RESTART_OK) fault = lfs_restart_area_check(p);
  if (fault == LFS_RESTART_OK) return 0;
  LogFault(vol, p, fault);
  return Q_EINVAL;
}

// Loads the whole page at `pos` into a new buffer and checks its client
// lists: 0 and *out, EINVAL for an invalid page, ENOMEM, EIO.
int LoadPage(ntfs_inode* ni, int64_t pos, uint8_t** out) {
  ntfs_volume* vol = ni->vol;
  // The page size is known only from the header, so one sector is read first and the whole page is
  // read again from the same position into a buffer of that size.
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
  // A page marked by chkdsk with an update sequence count of 0 has no fixups to undo, so the step
  // is skipped for it.
  if (!(h.magic == NTFS_MAGIC_CHKD && h.usa_count == 0)) {
    // A failed fixup is tolerated if the restart area ends within the first 510 bytes, before the
    // two bytes at the sector's end that the fixup replaces. An area at 48 of length 400 ends at
    // 448 and is kept; with length 480 it ends at 528 and the page is rejected.
    if (ntfs_usa_check_after_read(page, h.system_page_size) != 0 && uint32_t{h.ra_ofs} + ra_len > 510) {
      ntfs_log_error("ntfs_restart_page_load", vol->mp, "Multi sector transfer error detected in $LogFile restart page.");
      kshim_free(page);
      return Q_EINVAL;
    }
    // A fixup failure marks the page "BAAD"; the area in the first sector is
    // still good: restore the magic for the tests that follow.
    memcpy(page, first, 4);
  }
  // Done after the fixups, since the client records may lie beyond the first sector. The buffer
  // passes to the caller only when this succeeds; each failure path frees it here.
  if (const lfs_restart_fault fault = lfs_restart_clients_check(page); fault != LFS_RESTART_OK) {
    LogFault(vol, page, fault);
    kshim_free(page);
    return Q_EINVAL;
  }
  *out = page;
  return 0;
}

// The number that ranks two pages: the header's chkdsk LSN for a "CHKD" page, otherwise the LSN in
// the first eight bytes of the restart area.
uint64_t PageLsn(const uint8_t* page) {
  const RestartHeader h = HeaderOf(page);
  return h.magic == NTFS_MAGIC_CHKD ? h.chkdsk_lsn : ntfs_get_le64(page + h.ra_ofs);
}

}  // namespace

int ntfs_logfile_check(ntfs_inode* ni, uint8_t** out) {
  const char* fn = "ntfs_logfile_check";
  ntfs_volume* vol = ni->vol;
  // Cleared first, so that the empty log and every error leave the caller with null.
  if (out != nullptr) *out = nullptr;
  if (vol->flags.load() & NTFS_VOL_LOGFILE_EMPTY) return 0;
  // The reference taken here is dropped once, after the scan, so the loop must leave by break and
  // not by return.
  if (ni->vn == nullptr || vnode_get(ni->vn) != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to get vnode for $LogFile.");
    return Q_EIO;
  }
  lck_spin_lock(ni->size_lock);
  int64_t size = std::min<int64_t>(ni->data_size, int64_t{1} << 32);
  lck_spin_unlock(ni->size_lock);
  // Rounds down to whole log pages: 820000 becomes 819200. The cast to 64 bits comes before the
  // complement; a 32-bit mask would clear the upper half and turn a size of 4 GiB into 0.
  size &= ~static_cast<int64_t>(kLogPage - 1);
  int err = 0;
  uint8_t* pages[2] = {nullptr, nullptr};
  int npages = 0;
  bool all_empty = true;
  // Two restart pages and at least 48 more are required, 50 pages or 819200 bytes in all; 49 pages
  // leave 47 and fail.
  if (size < 2 * int64_t{kLogPage} || (size - 2 * int64_t{kLogPage}) / kLogPage < 48) {
    ntfs_log_error(fn, vol->mp, "$LogFile is too small.");
    err = Q_EINVAL;
  } else {
    // Position 0 needs its own step because doubling would not leave it. A log of 819200 bytes has
    // at most 12 positions to read, the last at 524288.
    for (int64_t pos = 0; pos < size; pos = pos == 0 ? 512 : pos * 2) {
      uint8_t head[512];
      err = ReadLog(ni, pos, 512, head);
      if (err != 0) break;
      const uint32_t magic = ntfs_get_le32(head);
      if (magic == 0xFFFFFFFF) {
        // Unwritten bytes after something else end the search; until then they keep the log a
        // candidate for empty.
        if (!all_empty) break;
        continue;
      }
      all_empty = false;
      // A log record page means the restart pages are behind us. An unknown magic merely moves on,
      // but has already ruled out an empty log.
      if (magic == NTFS_MAGIC_RCRD) break;
      if (magic != NTFS_MAGIC_RSTR && magic != NTFS_MAGIC_CHKD) continue;
      err = CheckPage(vol, head, pos);
      if (err == Q_EINVAL) {
        // Reset so that a bad page in the last position does not become the result of the whole
        // check.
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
      // After a valid page at 0 the scan looks for a second one; a valid page anywhere else ends
      // it. The array of two therefore cannot overflow.
      if (pos != 0 || npages == 2) break;
    }
  }
  vnode_put(ni->vn);
  // The error test matters: a failed first read leaves all_empty still true.
  if (err == 0 && all_empty) {
    NVolSetFlags(vol, NTFS_VOL_LOGFILE_EMPTY);
    return 0;
  }
  if (err == 0 && npages == 0) {
    ntfs_log_error(fn, vol->mp, "Did not find any restart pages in $LogFile and it was not empty.");
    err = Q_EINVAL;
  }
  if (err != 0) {
    // An error on the way to the second page may leave the first one allocated.
    for (uint8_t* p : pages) kshim_free(p);
    return err;
  }
  uint8_t* keep = pages[0];
  // On equal LSNs the first page stays. The loser is freed, so one buffer remains to hand over or
  // release.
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
  // Tested before the page, because the check hands back null for an empty log.
  if (vol->flags.load() & NTFS_VOL_LOGFILE_EMPTY) return true;
  const uint32_t magic = page != nullptr ? ntfs_get_le32(page) : 0;
  if (magic != NTFS_MAGIC_RSTR && magic != NTFS_MAGIC_CHKD) {
    ntfs_log_error("ntfs_logfile_is_clean", vol->mp,
                   "Restart page buffer is invalid.  This is probably a bug in that the $LogFile should have been "
                   "consistency checked before calling this function.");
    return false;
  }
  const uint8_t* r = page + ntfs_get_le16(page + RP_RA_OFS);
  // Clean if no client is in the in-use list, or if the area carries the clean flag even with
  // clients listed.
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
  // Covers the full data size, without the rounding and the 4 GiB cap of the check.
  const int err = ntfs_attr_set(ni, 0, size, 0xFF);
  lck_rw_unlock_shared(ni->lock);
  vnode_put(ni->vn);
  if (err != 0) {
    ntfs_log_error(fn, vol->mp, "Failed to fill $LogFile with 0xff bytes (error code %d).", err);
    return err;
  }
  // Set only after the whole fill succeeded; after a failure the log is still examined as a
  // written one.
  NVolSetFlags(vol, NTFS_VOL_LOGFILE_EMPTY);
  return 0;
}
