// $Extend/$Quota's $Q view index: the quota control entry, keyed by a 32-bit
// owner id.  Owner id 1 is the quota defaults entry, which has no SID and
// carries the volume's quota flags.
//
//    0 version (2)   4 flags   8 bytes used   16 change time   24 threshold
//   32 limit        40 exceeded time   48 SID (not in the defaults entry)
#ifndef QM_NTFS_LAYOUT_NTFS_QUOTA_H_
#define QM_NTFS_LAYOUT_NTFS_QUOTA_H_

#include <cstdint>

inline constexpr uint32_t NTFS_QUOTA_DEFAULTS_ID = 1;
inline constexpr uint32_t NTFS_QUOTA_VERSION = 2;
inline constexpr uint32_t NTFS_QUOTA_DEFAULTS_MIN_SIZE = 48;
inline constexpr uint32_t NTFS_QUOTA_FLAGS_OFFSET = 4;

// Quota flags of the defaults entry.
enum : uint32_t {
  NTFS_QUOTA_TRACKING_ENABLED = 0x010,
  NTFS_QUOTA_TRACKING_REQUESTED = 0x040,
  NTFS_QUOTA_OUT_OF_DATE = 0x200,
  NTFS_QUOTA_PENDING_DELETES = 0x800,
};

#endif  // QM_NTFS_LAYOUT_NTFS_QUOTA_H_
