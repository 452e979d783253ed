// $LogFile at mount: the check of its restart pages, whether it says the
// volume was left clean, and emptying it (all 0xFF) when the log is not kept.
// All three run with the $LogFile inode's lock held shared by the caller.

#ifndef QM_NTFS_DRIVER_NTFS_LOGFILE_H_
#define QM_NTFS_DRIVER_NTFS_LOGFILE_H_

#include <cstdint>

struct ntfs_inode;

// 0, with *out (optional) a private copy of the newer valid restart page
// (kshim_free it), or null for an empty log (the volume's log-empty flag is
// then set); EINVAL for a log too small or without a valid restart page that
// is not empty; EIO, ENOMEM.
int ntfs_logfile_check(ntfs_inode* logfile_ni, uint8_t** out);
// Whether the restart page says the volume was left clean (always, for an
// empty log).
bool ntfs_logfile_is_clean(ntfs_inode* logfile_ni, const uint8_t* restart_page);
// Fills the log with 0xFF bytes and sets the log-empty flag: 0 or an errno.
int ntfs_logfile_empty(ntfs_inode* logfile_ni);

#endif  // QM_NTFS_DRIVER_NTFS_LOGFILE_H_
