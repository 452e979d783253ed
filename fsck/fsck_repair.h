// The checker's repair passes.
//
// Each pass mends one kind of damage that the consistency check (fsck_check.h)
// listed or counted, working from the check tables of the volume record and
// writing MFT records and index blocks through the device layer
// (fsck_volume.h), fixups applied just before each write.  A pass answers 0,
// or -1 when it could not do all it should (memory ran out, a write failed, a
// marked item could not be mended); *count is the number of items it mended
// either way.  Passes print their own per-item lines; the summary line of
// each is printed by the repair driver, which flushes, releases the tables
// and checks the volume again after every pass.  After a pass the check
// tables are stale except where a pass says otherwise.
//
// A pass writes only through records and blocks it has just read and
// validated itself (rec_sane, fixups, the index walkers); it never trusts an
// offset that the check tables derived from an earlier read.
//
// When memory runs out a pass stops, sets the volume's out_of_memory mark
// and answers -1: that is never taken for damage on the disk.

#ifndef QM_FSCK_FSCK_REPAIR_H_
#define QM_FSCK_FSCK_REPAIR_H_

#include <cstddef>
#include <cstdint>

#include "fsck/fsck_volume.h"

// ---- record and attribute repairs ------------------------------------------------

// Records whose bytes in use (or own record number, or offset to their
// attributes) disagree with the record.
int fsck_repair_used(fsck_volume* vol, uint64_t* count);
// Records with one corrupt attribute that can be dropped.
int fsck_repair_bad_attrs(fsck_volume* vol, uint64_t* count);
// Data whose mapping pairs break part way: cut to the runs before the
// damage that the check kept (fsck_data_cut); the file and its name stay.
int fsck_repair_data_cuts(fsck_volume* vol, uint64_t* count);
// Files whose data shares clusters with an earlier file: the data attribute
// becomes an empty one.
int fsck_repair_cross_links(fsck_volume* vol, uint64_t* count);
// Corrupt records that can only be given up: a file's data is kept where it
// can be (the record then holds it alone, and the relink names it in the
// recovered-files folder); anything else is deleted.  Each record's path and
// what was kept of it are reported.
int fsck_repair_bad_records(fsck_volume* vol, uint64_t* count);
// Directory records whose sequence number every reference gives otherwise.
int fsck_repair_sequences(fsck_volume* vol, uint64_t* count);
// Base records whose base-record reference holds a stray value.
int fsck_repair_base_refs(fsck_volume* vol, uint64_t* count);
// Attributes of faulty form: unknown flag bits cleared, the compression unit
// set from the flags, a type no reader knows or an optional attribute dropped.
int fsck_repair_attr_forms(fsck_volume* vol, uint64_t* count);
// Resident values that start inside their attribute's header: moved to the
// header's end when they are empty, or when only their offset was damaged.
int fsck_repair_value_offsets(fsck_volume* vol, uint64_t* count);
// Next-instance counters that are not above every instance (and instance
// numbers that two attributes share).
int fsck_repair_instances(fsck_volume* vol, uint64_t* count);
// Extension records that no base record owns.
int fsck_repair_orphan_exts(fsck_volume* vol, uint64_t* count);
// Copies the mirrored $MFT records to $MFTMirr; prints its own line.
int fsck_repair_mftmirr(fsck_volume* vol);

// ---- link counts and bitmaps -------------------------------------------------------

int fsck_repair_counts_and_bitmaps(fsck_volume* vol, uint64_t* count);

// ---- index entries ---------------------------------------------------------------------

// Directory index entries that name nothing valid.
int fsck_repair_dangling(fsck_volume* vol, uint64_t* count);
// Directory index entries that claim a reparse point their file does not
// have: each takes the record's flags in place, the rest of the index left as
// it was.  A directory where that fails is marked for the index rebuild.
int fsck_repair_reparse_claims(fsck_volume* vol, uint64_t* count);
// $R entries of $Reparse and $O entries of $ObjId that name a file which is
// gone or has no reparse point or object id.
int fsck_repair_reparse_stale(fsck_volume* vol, uint64_t* count);
int fsck_repair_objid_stale(fsck_volume* vol, uint64_t* count);

// ---- names and directory indexes ------------------------------------------------------

// Removes the directory names that break the directory tree, but for a
// system file's (records 0-15), which are never unlinked.
int fsck_repair_dirloop(fsck_volume* vol, uint64_t* count);
// A system file's name that breaks the directory tree gets the root
// directory for its parent, where every system file lives.
bool fsck_system_name_breaks_tree(const fsck_volume* vol);
int fsck_repair_system_parents(fsck_volume* vol, uint64_t* count);
// Moves lost names under found.NNN and names the orphans.
int fsck_repair_relink(fsck_volume* vol, uint64_t* count);
// Writes the index entry's copy of a name over the record's damaged one, and
// gives a record that lost every $FILE_NAME its entry's.
int fsck_repair_entry_names(fsck_volume* vol, uint64_t* count);
// Rebuilds every directory index the check marked.
int fsck_repair_rebuild(fsck_volume* vol, uint64_t* count);

#endif  // QM_FSCK_FSCK_REPAIR_H_
