// The "AFP_AfpInfo" stream, the layout Windows servers for Macintosh clients
// use for a file's Finder information (32 bytes) and backup time:
//
//   0  "AFP\0"   4  version 0x00010000   8  reserved   12  backup time
//   (signed seconds since 2000-01-01, 0x80000000 = never)   16  Finder info
//   (32 bytes)   48  zeros: 64 bytes, valid with that signature and version.
//
// The Finder's invisible flag (bit 0x40 of byte 8 of the Finder information)
// is kept in the NTFS hidden attribute, never in the stream: the inode's
// copy shows it whenever the file is hidden.

#ifndef QM_NTFS_DRIVER_NTFS_AFPINFO_H_
#define QM_NTFS_DRIVER_NTFS_AFPINFO_H_

#include <cstdint>

struct ntfs_inode;

// Size of the stream's value as this driver writes it.
inline constexpr uint32_t NTFS_AFPINFO_SIZE = 64;
// The invisible flag in byte 8 of the Finder information.
inline constexpr uint8_t NTFS_FINDER_INVISIBLE = 0x40;
// Unix time of the stored backup time 0x80000000, "never backed up", and the
// offset of the stream's epoch (2000-01-01) from the Unix one.
inline constexpr int64_t NTFS_BACKUP_TIME_NEVER = -1200798848;
inline constexpr int64_t NTFS_AFP_EPOCH = 946684800;

// Reads the stream into the inode's Finder information and backup time
// unless both are already valid.  REQUIRES: the inode locked exclusively.
// 0, or the error of getting or reading the stream (ENOENT without one).
int ntfs_inode_afpinfo_read(ntfs_inode* ni);

// Writes the inode's dirty Finder information and backup time into the
// stream: created (64 bytes, backup time "never") when absent, deleted (its
// link count 0, freed at its last close) when it would carry nothing.  An
// encrypted file's stream is never written, and 0 is answered.  REQUIRES:
// the base inode locked exclusively.  0 or the error of reading, getting,
// resizing or mapping the stream.
int ntfs_inode_afpinfo_write(ntfs_inode* ni);

// Copies the dirty fields of the inode into a mapped value of `size` bytes
// (at least 64) and clears their dirty bits.
void ntfs_inode_afpinfo_sync(uint8_t* value, uint32_t size, ntfs_inode* ni);

#endif  // QM_NTFS_DRIVER_NTFS_AFPINFO_H_
