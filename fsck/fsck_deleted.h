// $Extend\$Deleted clean-up.
//
// Files whose only names lie in the directory $Extend\$Deleted are deleted
// but not yet freed (the driver parks them there while they are open).  The
// clean-up frees them: their records and, when the check's picture allows it,
// their clusters and $MFT bitmap bits.  Before a read-write mount (mode -D,
// and the library's pre-mount entry) it first refreshes the $MFTMirr records
// that differ from $MFT, then hands the freeing to the journal driver when
// the log allows.

#ifndef QM_FSCK_FSCK_DELETED_H_
#define QM_FSCK_FSCK_DELETED_H_

#include <cstddef>
#include <cstdint>

#include "fsck/fsck_volume.h"

// 1 when $Extend\$Deleted is among records 16..255 and its index is not
// empty, else 0.  Reads a few records, builds no tables.
int fsck_deleted_nonempty_quick(fsck_volume* vol);

// Counts (counting set) or frees the parked records; needs the tables of a
// completed check.  0, or -1 when a record could not be read or freed (the
// counts stay valid).
int fsck_deleted_free(fsck_volume* vol, int counting, uint64_t* freed, uint64_t* left);

// Clears count bits from first in a bitmap image of length bytes and writes
// the bytes they lie in through the runlist.  0 or -1.
int fsck_bitmap_clear_range(fsck_volume* vol, const fsck_runlist* rl, uint8_t* image, size_t length,
                            uint64_t first, uint64_t count);

// The clean-up before a read-write mount, for a loaded volume and its log
// state code; answers an exit status (0, 4, 8).  `nonempty` is what
// fsck_deleted_nonempty_quick answered for this volume just before (0 or 1),
// which stands unless the clean-up writes before it would look; -1: it looks
// itself.
int fsck_deleted_premount(fsck_volume* vol, const char* path, int state, int nonempty = -1);

// The library's entry before a read-write mount: 0, 4 or 8 and a one-line
// text of what was done.
int quillmere_deleted_premount(void* host_ctx, fsck_host_io_fn host_io, fsck_host_flush_fn host_flush,
                               uint64_t dev_size, uint32_t sector_size, char* text, size_t text_size);

#endif  // QM_FSCK_FSCK_DELETED_H_
