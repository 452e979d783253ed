// What the extended-attribute handlers share (ntfs_xattr.cpp reads,
// ntfs_xattr_write.cpp changes): the attribute names with a meaning of their
// own, the Finder information as handed out, and the mapping of any other
// name to the named $DATA stream that holds it.
//
//   "com.apple.FinderInfo"    the inode's 32 bytes of Finder information,
//                             kept in the stream "AFP_AfpInfo"
//   "com.apple.ResourceFork"  the stream "AFP_Resource"
//   any other name            the stream of that name in NTFS Unicode (at
//                             most 255 units); the SFM stream names and, on
//                             a WOF-compressed file, its data stream are
//                             refused

#ifndef QM_NTFS_DRIVER_NTFS_XATTR_H_
#define QM_NTFS_DRIVER_NTFS_XATTR_H_

#include <cstdint>

#include "kvfs/kpi/uio.h"
#include "ntfs/core/ntfs_unistr.h"

struct ntfs_inode;

inline constexpr char NTFS_XATTR_FINDER_INFO[] = "com.apple.FinderInfo";     // 21 bytes with its terminator
inline constexpr char NTFS_XATTR_RESOURCE_FORK[] = "com.apple.ResourceFork"; // 23

// The Finder information as handed out: no invisible flag on the root
// directory, no type and creator for a symbolic link.  False when it is all
// zero (no Finder information).  REQUIRES: NInoValidFinderInfo.
bool ntfs_finder_info_copy(const ntfs_inode* ni, uint8_t out[32]);

// The named $DATA stream an attribute name (not the Finder information's)
// maps to.
struct ntfs_xattr_stream {
  const ntfschar* name;
  uint32_t len;
  bool resource_fork;
  ntfschar* owned;  // the converted name, freed by ntfs_xattr_stream_release
};
// Maps `name` for inode `ni`.  A uio (optional) with an offset other than 0
// is refused for every stream but the resource fork.  0; EINVAL (offset,
// reserved name); ENAMETOOLONG; another conversion error, logged under `fn`.
int ntfs_xattr_stream_name(ntfs_inode* ni, const char* name, uio_t uio, const char* fn, ntfs_xattr_stream* out);
void ntfs_xattr_stream_release(ntfs_xattr_stream* s);

// The named streams of the stream-vnode operations: only the resource fork
// (else ENOATTR), only on regular files (else EPERM); refusals are logged
// under `fn`.
int ntfs_named_stream_refusal(ntfs_inode* ni, const char* name, const char* fn);

// Removes stream `sni` of base `ni`: its link count goes to 0 and the base's
// change time and archive bit say so.  A stream nobody holds (no use
// reference on its vnode) is freed at once: true, with sni's lock released
// (ni's is held again).  A held one is freed at its last close: false, both
// locks still held.  REQUIRES: both inodes locked exclusive.
bool ntfs_xattr_stream_unlink(ntfs_inode* ni, ntfs_inode* sni);

#endif  // QM_NTFS_DRIVER_NTFS_XATTR_H_
