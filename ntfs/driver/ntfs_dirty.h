// The dirty window, the journal gate, busy brackets, volume entry and exit,
// the device-gone state, and the writer of the $Volume information flags.
//
// A read-write volume keeps the $Volume dirty bit set only while it is being
// changed: every changing operation enters the window (the first entry after
// a quiet spell writes the bit) and leaves it; an idle timer clears the bit
// once the volume has been quiet for 2 seconds (idle_ms) and everything is on disk.
// While a journal protects the volume the bit is not written at all (see
// j_nodirty_ok); the journal takes its snapshots at the quiet moments the
// window sees, and holds new operations at its gate (at most 20 ms each)
// while it waits for one.
//
// The dirty mutex (vol->dirty_lock) is never held across disk I/O: every
// write happens in a transition state (SETTING, CLEANING) with dirty_owner
// set and the mutex dropped; the owner's own nested entries pass.

#ifndef QM_NTFS_DRIVER_NTFS_DIRTY_H_
#define QM_NTFS_DRIVER_NTFS_DIRTY_H_

#include <cstdint>

#include "ntfs/driver/ntfs_volume.h"

// Tokens of ntfs_dirty_enter.
enum : int { NTFS_DIRTY_TOKEN_NONE = 0, NTFS_DIRTY_TOKEN_HOLDER = 1, NTFS_DIRTY_TOKEN_OWNER = 2 };

int ntfs_dirty_enter(ntfs_volume* vol, int* token);
void ntfs_dirty_exit(ntfs_volume* vol, int token);
// Counts one more operation of the thread that owns the transition.
thread_t ntfs_dirty_owner_touch(ntfs_volume* vol);
// At the end of mount, and at unmount.
void ntfs_dirty_window_start(ntfs_volume* vol);
void ntfs_dirty_window_stop(ntfs_volume* vol);
// Writes the dirty bit now (the journal stopped protecting the volume).
int ntfs_dirty_now(ntfs_volume* vol);
// The same for a thread others may wait for while they hold $MFT's runlist
// lock (the journal's log thread): EBUSY, with nothing written, where the
// write would have to wait for that lock.
int ntfs_dirty_now_nowait(ntfs_volume* vol);
// The idle timer (idle_ms, 2 s).  While the volume is busy it commits the lagging
// initialized sizes of closed files and gives back their allocations ahead;
// once the volume is quiet it syncs everything and clears the dirty bit.
// While removed files held open wait to be freed it looks a few times, then
// settles keeping the dirty bit and parks until the next window entry.
void ntfs_dirty_window_cb(void* vol, void* unused);
// Gives back the allocations ahead of the files of a writable volume whose
// write path left some (give-back pending) and that nobody has open; open
// files keep theirs for a later pass.  How many were given back.
// REQUIRES: dirty_lock not held.
int ntfs_prealloc_pass(ntfs_volume* vol);

// A busy bracket: a long internal pass that writes data outside the journal.
struct ntfs_busy_bracket {
  uint64_t start_ns;
  uint64_t captures;
  int kind;
};
void ntfs_busy_enter(ntfs_volume* vol, int kind, ntfs_busy_bracket* b);
void ntfs_busy_enter_gated(ntfs_volume* vol, int kind, ntfs_busy_bracket* b);
void ntfs_busy_exit(ntfs_volume* vol, ntfs_busy_bracket* b);
// The journal gave up its gate: every kind with an open bracket counts it.
// REQUIRES: dirty_lock.
void ntfs_busy_note_gate_timeout(ntfs_volume* vol);
// The text of the sysctl "journal_busy" (at most `size` bytes with its
// terminator); its length.
int ntfs_journal_busy_report(char* buf, int size);

// Writes the $Volume information flags (waited: the record now, then a
// device cache flush).  0, ENXIO without $Volume, or the error.
int ntfs_volume_flags_write(ntfs_volume* vol, uint16_t flags, bool wait);

// Every VFS entry point brackets its work with these: ENXIO while an
// unmount runs.
int ntfs_volume_enter(ntfs_volume* vol);
void ntfs_volume_exit(ntfs_volume* vol);

// Whether the journal protects the volume so that the dirty bit need not be
// written (ntfs_journal.cpp).
bool j_nodirty_ok(ntfs_volume* vol);
// Has the journal write the dirty bit on behalf of an operation.
void j_kick_dirty(ntfs_volume* vol);

#endif  // QM_NTFS_DRIVER_NTFS_DIRTY_H_
