// The two log operations of the checker that work on its volume: finding the
// highest LSN already stamped on the volume, and re-creating $LogFile in
// place.  Library qm_fsck_logvol (over the checker volume, fsck/fsck_volume.h).

#ifndef QM_FSCK_JOURNAL_NL_VOLUME_H_
#define QM_FSCK_JOURNAL_NL_VOLUME_H_

#include <cstdint>

struct fsck_volume;

// Scans every MFT record below the volume's record count: the highest LSN of
// a "FILE" record or of an "INDX" block in a non-resident $INDEX_ALLOCATION
// of a sound in-use record.  0, or -1 on a read or allocation failure.
int volume_max_lsn(fsck_volume* vol, uint64_t* max_lsn, uint64_t* records, uint64_t* index_blocks);

// Re-creates the volume's $LogFile as a fresh clean log, version 1 (1.1) or 2
// (2.0), whose LSNs start above `highest_lsn`.  On failure prints
// "fsck_quillmere: cannot format $LogFile (%d)" and returns -1.
int logfile_format(fsck_volume* vol, uint64_t highest_lsn, int version, uint64_t* lsn);

#endif  // QM_FSCK_JOURNAL_NL_VOLUME_H_
