// Volume state probe: the state of the journal ($LogFile), the $Volume
// dirty flag and Windows hibernation (hiberfil.sys), as the mount admission
// needs them.  The probe only reads; it never replays or changes the log.

#ifndef QM_NTFS_READER_NTFS_RD_PROBE_H_
#define QM_NTFS_READER_NTFS_RD_PROBE_H_

#include <cstddef>
#include <cstdint>

#include "ntfs/reader/ntfs_reader.h"

enum ntfs_rd_vol_state : uint32_t {
  NTFS_RD_VOL_CLEAN = 0,       // journal clean or idle, not dirty, not hibernated
  NTFS_RD_VOL_LOG_REPLAY = 1,  // the journal holds work that must be replayed
  NTFS_RD_VOL_DIRTY = 2,       // no replay needed (or unknown), but the dirty flag is set
  NTFS_RD_VOL_HIBERNATED = 3,  // Windows is hibernated on this volume
  NTFS_RD_VOL_UNKNOWN = 4,     // the state cannot be determined
};

struct ntfs_rd_vol_status {
  uint32_t state;        // ntfs_rd_vol_state
  uint8_t dirty;         // $VOLUME_INFORMATION flags bit 0
  uint8_t hibernated;    // state is NTFS_RD_VOL_HIBERNATED
  char message[192];     // NUL-terminated text explaining the state
  char log_text[96];     // NUL-terminated text describing the journal
  uint8_t log_clean;     // the journal verdict is clean or idle
};

// Probes an open volume.  EINVAL for null arguments; otherwise always 0 with
// the result in *status (read errors and malformed structures are folded
// into the verdict).
int ntfs_rd_log_state(ntfs_reader* reader, ntfs_rd_vol_status* status);

// 1 when the first bytes of hiberfil.sys hold a hibernation image.
int ntfs_rd_hiber_header(const uint8_t* buf, size_t len);

#endif  // QM_NTFS_READER_NTFS_RD_PROBE_H_
