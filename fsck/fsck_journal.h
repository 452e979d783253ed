// The checker's journal and repair drivers: the routines that order its
// writes.
//
// fsck_repair runs the repair passes one after another, each followed by a
// flush and a complete re-check, so that every pass works on a fresh picture
// of the volume.  fsck_journal settles $LogFile around a check: it refuses to
// touch a hibernated volume, replays the log when it must, checks, frees the
// files parked in $Extend\$Deleted, repairs, then marks the log clean,
// empties it and clears the volume's dirty flag, in that order.
// fsck_logfile_format_emptied writes a new clean $LogFile over one that
// Windows left emptied.
//
// The dirty flag is set before the first write of a repair or a freeing, and
// cleared only once the log is settled (journal and repair kinds) or at the
// end of fsck_repair (replay kind and plain repair).  Results are exit
// statuses (0, 4, 8); fsck_journal answers -1 when it left the volume as it
// was.  Operator lines start with "** " on standard output; failures with
// "fsck_quillmere: " on standard error (in the library both go to the
// output sink).

#ifndef QM_FSCK_FSCK_JOURNAL_H_
#define QM_FSCK_FSCK_JOURNAL_H_

#include <cstddef>
#include <cstdint>

#include "fsck/fsck_out.h"
#include "fsck/fsck_volume.h"

// Kinds of fsck_journal.
enum : int {
  FSCK_JOURNAL_SETTLE = 0,  // -j: settle the log, free $Extend\$Deleted, repair what that needs
  FSCK_JOURNAL_REPAIR = 1,  // -y: replay when needed, then repair everything
  FSCK_JOURNAL_REPLAY = 2,  // -R: replay even when the log does not ask for it
};

// 1 when writing is unsafe (read errors, Windows hibernated or its state
// unknown), after printing why; else 0.
int fsck_repair_unsafe(fsck_volume* vol);

// Closes the volume and opens it again read-write (through the same host
// callbacks when it came from a host), keeping the verbose and link-report
// marks; 0, or non-zero when reopening or loading failed.
int fsck_vol_reopen(fsck_volume* vol, const char* path);

// The problem count without the kinds that freeing $Extend\$Deleted leaves.
uint64_t fsck_problems_beyond_deleted(const fsck_volume* vol);

// Runs the repair passes over a checked volume (its check tables filled);
// releases the tables before it answers 0, 4 or 8.
int fsck_repair(fsck_volume* vol, uint64_t problems, int keep_dirty);

// Settles $LogFile around a check; `state` is the log state code.
int fsck_journal(fsck_volume* vol, const char* path, int state, int kind);

// -L: a new clean $LogFile over an emptied one ("empty" state text).
int fsck_logfile_format_emptied(fsck_volume* vol, const char* state_text);

// Re-creates a $LogFile on a clean volume, one that has no valid restart page
// or a clean one with a restart page torn: empties it ("** $LogFile <why>;
// emptied."), then writes a new clean log as fsck_logfile_format_emptied
// does.  Answers 0, 4 or 8.
int fsck_logfile_reset(fsck_volume* vol, const char* why);

// The highest LSN stamped on the volume's MFT records and on the INDX blocks
// of their non-resident $INDEX_ALLOCATION, with the counts of both; 0, or -1
// on a read or allocation failure.
int fsck_volume_max_lsn(fsck_volume* vol, uint64_t* max_lsn, uint64_t* records, uint64_t* index_blocks);

// Re-creates the volume's $LogFile in place as a fresh clean log, version 1
// (1.1) or 2 (2.0), whose LSNs start above `highest_lsn`; *lsn receives the
// clean checkpoint's LSN.  On failure prints "fsck_quillmere: cannot format
// $LogFile (%d)" and answers -1.
int fsck_logfile_format(fsck_volume* vol, uint64_t highest_lsn, int version, uint64_t* lsn);

// ---- library entry points used before a read-write mount ----------------------------

// Makes a log that needs no replay acceptable to the driver's journal: marks
// an idle log clean (and empties it when Windows would), or writes a new
// clean log over an emptied one; leaves everything else as it is.  Answers 0,
// 4 or 8 with a one-line text beginning "$LogFile" (or "cannot read the
// volume").
int quillmere_log_prepare(void* host_ctx, fsck_host_io_fn host_io, fsck_host_flush_fn host_flush,
                          uint64_t dev_size, uint32_t sector_size, char* text, size_t text_size);

#endif  // QM_FSCK_FSCK_JOURNAL_H_
