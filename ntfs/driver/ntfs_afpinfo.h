// The "AFP_AfpInfo" stream, the layout Windows servers for Macintosh clients
// use for a file's Finder information (32 bytes) and backup time:
//
//   0  "AFP\0"   4  version 0x00010000   8  reserved   12  backup time
//   (signed seconds since 2000-01-01, 0x80000000 = never)   16  Finder info
//   (32 bytes)   48  zeros: 64 bytes, valid with that signature and version.

#ifndef QM_NTFS_DRIVER_NTFS_AFPINFO_H_
#define QM_NTFS_DRIVER_NTFS_AFPINFO_H_

struct ntfs_inode;

// Reads the stream into the inode's Finder information and backup time
// unless both are already valid.  REQUIRES: the inode locked exclusively.
// 0, or the error of getting or reading the stream (ENOENT without one).
int ntfs_inode_afpinfo_read(ntfs_inode* ni);

#endif  // QM_NTFS_DRIVER_NTFS_AFPINFO_H_
