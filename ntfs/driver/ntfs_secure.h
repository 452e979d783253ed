// The security descriptors the driver gives new files when the volume has no
// security id for them, the wait for a volume's default security ids, and
// the next free security id of $Secure/$SII.
//
// Each default entry has the $Secure/$SDS entry layout (92 bytes): hash,
// security id 0, $SDS offset 0, length 92, then a 72-byte self-relative
// descriptor that grants everyone (S-1-1-0) all file access, owned by and in
// the group of everyone:
//
//    0 revision 1 | 1 0 | 2 control | 4 owner 48 | 8 group 60 | 12 SACL 0 | 16 DACL 20
//   20 DACL: revision 2, size 28, one ACE
//   28 ACE: access allowed, flags, size 20, mask 0x001F01FF, SID S-1-1-0
//   48 owner SID S-1-1-0 | 60 group SID S-1-1-0
//
// Control 0x9404 (self-relative, DACL protected, auto-inherited, present)
// on volumes of major version 2 or more, else 0x8004; ACE flags 0 for files
// and 0x03 (object and container inherit) for directories.  The entries are
// built once, on first use, and never change.

#ifndef QM_NTFS_DRIVER_NTFS_SECURE_H_
#define QM_NTFS_DRIVER_NTFS_SECURE_H_

#include <cstdint>

struct ntfs_volume;

inline constexpr uint32_t NTFS_DEFAULT_SDS_ENTRY_SIZE = 92;
inline constexpr uint32_t NTFS_DEFAULT_SD_OFFSET = 20;  // the descriptor in an entry
inline constexpr uint32_t NTFS_DEFAULT_SD_SIZE = 72;

// The default entry for a directory or another file on a volume of major
// version `major_ver`: entries 0 (files) and 1 (directories) for version 2 or
// more, 2 and 3 for older volumes.
const uint8_t* ntfs_default_sds_entry(bool directory, uint8_t major_ver);

// The volume's default security id for a directory or another file, waiting
// for an assignment in progress when it is still 0: 0 and *id, or ENOTSUP
// when the volume has none (the caller embeds a default descriptor).
int ntfs_default_security_id_wait(ntfs_volume* vol, bool directory, uint32_t* id);

inline constexpr uint32_t NTFS_FIRST_SECURITY_ID = 256;

// The next free security id, found at a read-write mount: one above the
// largest key in $Secure/$SII, or 256 when it is empty; 0 when the largest
// possible id is taken (no new ids).  0 with *next set; EIO for a corrupt
// index; mapping errors.  $Secure and $SII must be loaded.  Holds $SII's
// lock shared.
int ntfs_next_security_id_init(ntfs_volume* vol, uint32_t* next);

#endif  // QM_NTFS_DRIVER_NTFS_SECURE_H_
