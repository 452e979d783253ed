// The checker: volume load, the consistency check, the name and
// directory-tree checks, hibernation, the $Reparse and $ObjId checks, the run
// modes and the library entry point.
//
// Routines answer 0 for success and -1 for failure; the mode routines answer
// an exit status: 0 done, 3 the state asked about is present, 4 problems found
// or a write refused, 8 failure.  Operator lines start with "** " and go to
// standard output; failures start with "fsck_quillmere: " and go to standard
// error; per-problem lines name records in hexadecimal.  In the library every
// line goes to the output sink instead (fsck_out.h).

#ifndef QM_FSCK_FSCK_CHECK_H_
#define QM_FSCK_FSCK_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fsck/fsck_out.h"
#include "fsck/fsck_volume.h"

// ---- load ------------------------------------------------------------------

// Validates the boot sector, finds $MFT and its bitmap, $MFTMirr, $Volume and
// $UpCase.  0, or -1 after a message.
int fsck_vol_load(fsck_volume* vol);
// What the lines call system record n: "$MFT record 0", "$MFTMirr's own
// record", the system file's name ("$LogFile", "$Volume", ...) for records 2
// to 11, "$MFT record n" after.
const char* fsck_mirrored_name(uint64_t n);
// Writes the $Volume flags: $MFT first when the dirty bit is set, $MFTMirr
// first when it is cleared.
int fsck_volume_flags_write(fsck_volume* vol, uint16_t flags);

// ---- consistency check ----------------------------------------------------------

int fsck_check_all(fsck_volume* vol);
void fsck_check_report(fsck_volume* vol);
int fsck_analyse(fsck_volume* vol);
uint64_t fsck_check_problems(const fsck_volume* vol);
void fsck_check_free(fsck_volume* vol);
// Record scan of the check (also used by fsck_check_hibernated): needs the record
// table and the cluster map allocated.
int fsck_record_scan(fsck_volume* vol);
int fsck_check_tables_alloc(fsck_volume* vol);
// Reason text when an index entry of directory dir is not valid (dangling set
// when it names nothing valid), else nullptr.
const char* fsck_entry_check(fsck_volume* vol, uint64_t dir, const uint8_t* entry, int* dangling);
// Whether a $I30 entry (one fsck_entry_check passed) claims a reparse point
// that its sound record does not have.
bool fsck_entry_claims_absent_reparse(const fsck_volume* vol, const uint8_t* entry);
// Order of two $FILE_NAME keys (66-byte header and name) in a $I30 index.
int fsck_collate_fn(const fsck_volume* vol, const uint8_t* a, const uint8_t* b);

// What a repair does with an attribute of faulty form: nothing (the record is
// corrupt), clear its unknown flag bits, clear the name of a type that is
// never named, set its compression unit from its
// flags, set its initialized size to its data size, give a $FILE_NAME whose
// type was changed to that of an object id its type back, or drop it (a type
// no reader knows, an optional attribute).
enum class fsck_form_remedy {
  none,
  clear_flags,
  clear_name,
  compression_unit,
  initialized_size,
  allocated_size,
  highest_vcn,  // set from the runs, which end where the allocation does
  lowest_vcn,   // set from the attribute list, where the extent before ends
  lowest_vcn_zero,  // set to 0: the attribute's only extent, whose runs from VCN 0 end where it does
  data_size,
  si_value_length,
  reparse_value_length,  // set from the data length the reparse data's header gives
  root_sizes,
  root_value_length,
  retype_name,
  name_offset,  // the name lies at the header's end: point at it
  drop
};
// Why one attribute is unreadable beyond the walkers' own rules ($AttrDef
// type, flag bits, compression unit, name placement, a reparse point cut
// short, a highest VCN or allocated size that strays from the runs), or
// nullptr; *remedy says what a repair can do about the first fault found.
// rec (rs bytes), the record that holds a, when given, tells whether a is
// the whole attribute (the record holds no attribute list): only then is an
// allocated size beyond the runs a fault; where an attribute list spreads
// the data over records, the list (read from the base record) proves where
// an extent ends.  Reads the first bytes of a non-resident reparse point's
// value.
const char* fsck_attr_form_fault(fsck_volume* vol, const uint8_t* a, fsck_form_remedy* remedy,
                                 const uint8_t* rec = nullptr, size_t rs = 0);
// The value length a resident reparse point's own header gives (its tag, the
// length of its data and a reserved word, 8 bytes, then a 16-byte GUID when
// the tag lacks the Microsoft bit, then the data) where that value, from the
// attribute's value offset, fills len bytes up to their 8-byte padding; else 0.
uint32_t fsck_reparse_value_len(const uint8_t* a, uint32_t len);
// Types whose attributes never have a name: the standard information, a
// file name, an object id, a security descriptor, the volume's name and
// information, a reparse point and the extended attributes with their
// information.
bool fsck_type_never_named(uint32_t t);
// Where a resident value that starts inside its attribute's header belongs:
// the header's end (8-aligned) when the value is empty, or when it fits there
// and fills the attribute up to its padding (only the offset was damaged);
// else (or when the value does not start inside its header) 0.
uint32_t fsck_value_home(const uint8_t* a);
// True when the record holds an unnamed $DATA other than a: a $DATA's name
// is then not cleared (the two would be one stream twice).
bool fsck_other_unnamed_data(const uint8_t* rec, size_t rs, const uint8_t* a);
// Applies a remedy other than none and drop to the attribute (rec and rs as
// for fsck_attr_form_fault); false for those two.
bool fsck_attr_form_mend(fsck_volume* vol, uint8_t* a, fsck_form_remedy remedy, const uint8_t* rec = nullptr,
                         size_t rs = 0);
// Order of two attributes of one record as the driver's lookup walks them:
// by type; within a type the unnamed one first, then names case-insensitively
// and, equal so, exactly.  <0, 0 or >0 as a stands before, with or after b.
// Values are not compared: several $FILE_NAMEs stand in any order.
int fsck_attr_order(const fsck_volume* vol, const uint8_t* a, const uint8_t* b);
// An attribute of a record that stands out of that order: the record's
// longest run of attributes already in order stays (on a tie, one without a
// security descriptor under another type), the others are out of place.
// retyped_sd: its resident, unnamed value is a security descriptor
// under a type other than $DATA (whose value is any bytes), in a record
// without a $SECURITY_DESCRIPTOR: a security descriptor whose type was
// damaged, which cannot stand as the type it has.
struct fsck_misplaced_attr {
  const uint8_t* attr;
  bool retyped_sd;
};
std::vector<fsck_misplaced_attr> fsck_attrs_misplaced(const fsck_volume* vol, const uint8_t* rec, size_t rs);
// An attribute of a file's record that stands a second time under the type
// and name of another that starts the same stream (resident, or from VCN
// 0): no reader can tell which of the two is meant.  The stray one of the
// first such pair: one holding a security descriptor (retyped_sd) in a
// record without a $SECURITY_DESCRIPTOR, which takes that type back; else,
// of two unnamed $DATA, the one whose data size or allocation is not the
// $FILE_NAME's where the other's is; else the later one.  {nullptr, false}
// when every attribute stands once.  $FILE_NAME (which stands once per
// name) and the index attributes (fsck_index_attr_fault) are not judged
// here.
fsck_misplaced_attr fsck_attr_twice(const uint8_t* rec, size_t rs);
// A file's base record (not a directory, no attribute list, not one of
// $Extend's children) without an unnamed $DATA: no reader can open it as a
// file.  The repair gives it an empty one.
bool fsck_file_lacks_data(const uint8_t* rec, size_t rs);
// The type an unnamed attribute of a base record held before its type field
// was damaged, where the record shows it, else 0:
//   $STANDARD_INFORMATION: the record's first attribute, resident, with a
//     value of a standard information's length (48 or 72 bytes), in a record
//     that holds no $STANDARD_INFORMATION;
//   $DATA: an attribute that stands where a file's unnamed $DATA stands
//     (after every type below $DATA, before every type above it; a
//     non-resident one from vcn 0) in a record that lacks one
//     (fsck_file_lacks_data).
// Only where the type it has cannot stand: a $FILE_NAME whose value is no
// name, a type $AttrDef does not list, a type out of the order of its
// neighbours, or a form its type never has.  The check counts the record
// with the type given back, and the repair writes it.
uint32_t fsck_attr_lost_type(fsck_volume* vol, const uint8_t* rec, size_t rs, const uint8_t* a);
// What a base record's header flag "directory" needs, judged by what the
// record holds (a record with an attribute list, whose attributes may lie
// elsewhere, is never judged): a record that says directory but holds no
// $I30 index root is a file when it holds an unnamed $DATA and none of its
// names (nor, entry_says_directory, its directory entry) says directory, and
// is a directory when it holds no unnamed $DATA (it gets an empty index,
// when the record has room for one); a record that does not say directory
// but holds a $I30 index root and no unnamed $DATA is a directory.  Data and
// a name that says directory disagree: none.
enum class fsck_dir_flag_remedy { none, clear_flag, set_flag, empty_root };
fsck_dir_flag_remedy fsck_dir_flag_fault(const uint8_t* rec, size_t rs, bool entry_says_directory);
// Bytes of an empty $I30 index root attribute (header, name, root, END entry).
constexpr uint32_t kFsckEmptyI30RootLen = 80;
// The $STANDARD_INFORMATION file attributes of a record without an attribute
// list (*have) and what its own attributes allow (*want): the reparse-point
// flag only with a $REPARSE_POINT, and for a file the sparse, compressed and
// encrypted flags only where its data attribute is so.  True when they differ.
bool fsck_si_flags_expected(const uint8_t* rec, size_t rs, uint32_t* have, uint32_t* want);

// The VCNs that can be kept of `runs`, the runs before a data attribute's
// damage (fsck_rl_decode_prefix, in order from VCN 0): the runs in order
// while every cluster of one is in use in bitmap ($Bitmap as the check read
// it; nullptr: none is) and claimed neither in the check's cluster map nor
// by a run before it; rounded down to whole units of `unit` clusters (the
// compression unit of compressed data).  Guessing past that could hand the
// file another file's clusters.
int64_t fsck_runs_keepable(const fsck_volume* vol, const uint8_t* bitmap, const std::vector<fsck_run>& runs,
                           int64_t unit);

// Of the runs each header byte of a broken pair gives (fsck_rl_header_mends),
// the one whose every cluster is in use in bitmap and claimed by no other
// file (fsck_runs_keepable keeps all its VCNs): its index, or -1 when none
// or more than one is, or bitmap is nullptr.  Only then is one reading proven.
// Where the readings share their first `shared` runs and `claimed` marks the
// clusters other files claim, a reading whose next run starts on a free or
// claimed cluster is passed over at once.
int32_t fsck_header_mend_proven(const fsck_volume* vol, const uint8_t* bitmap,
                                const std::vector<std::vector<fsck_run>>& mends, int64_t unit, size_t shared = 0,
                                const uint8_t* claimed = nullptr);

// Of the readings of a file's runs that move them from run `moved` on
// (fsck_rl_lcn_byte_readings; `runs` as they stand, which claim clusters
// other files claim too), those whose moved runs lie on clusters in use in
// bitmap that no other file claims (vol->cluster_map and
// vol->cluster_twice; the runs' own old clusters count as free unless
// claimed twice) and on none of the file's other runs, and that take up
// whole each stretch of such clusters they touch: a file in the wrong place
// leaves its clusters in use and unclaimed, and the reading that moves it
// back claims them all.  Answers how many are so; *found is the first.
int fsck_crossed_readings_sound(const fsck_volume* vol, const uint8_t* bitmap, const std::vector<fsck_run>& runs,
                                const std::vector<std::vector<fsck_run>>& readings, size_t moved, int32_t* found);

// Mapping pairs that decode whole to their end marker, on the volume, while
// their runs end short of the allocation (its clusters, which the highest
// VCN gives too): the clusters they fall short by, else 0.  `runs` is the
// attribute's fsck_rl_decode_prefix.  Any one run's length may be what was
// damaged, and the runs after that one then map their VCNs to the wrong
// clusters.
int64_t fsck_runs_short_by(const fsck_volume* vol, const uint8_t* attr, const std::vector<fsck_run>& runs);
// The VCNs that can be kept of such runs, `short_by` clusters short, and in
// *grown the one run proven to be the short one, else -1: the only run of
// data (no hole) the clusters right after which, short_by of them, are in use
// in bitmap and claimed by no file (its own runs included), and with it
// grown every cluster keepable (fsck_runs_keepable).  Then all the VCNs are
// kept.  Otherwise only the runs up to the first that could be the short
// one (a hole always could) cannot have moved: those are kept where
// keepable.  Uncompressed data only (`unit` 1); compressed data keeps its
// first run's whole units at most.
int64_t fsck_short_runs_keepable(const fsck_volume* vol, const uint8_t* bitmap, const std::vector<fsck_run>& runs,
                                 int64_t short_by, int64_t unit, int32_t* grown);
// The runs with run i grown by `by` clusters, and the VCNs of the runs
// after it moved on by as much.
std::vector<fsck_run> fsck_runs_grown(const std::vector<fsck_run>& runs, int32_t i, int64_t by);

// ---- attribute chains ---------------------------------------------------------

// One mend of a record whose attribute chain breaks (fsck_chain.cpp): the
// attribute's type, what was wrong (the check's words) and what was done
// (the repair's).
struct fsck_chain_mend {
  uint32_t type = 0;
  std::string finding;
  std::string done;
};
// Makes one mend in the record image (which passed fsck_rec_sane): an
// attribute's form byte that its bytes belie; or, where the walk stops
// before the end marker and the attributes up to the marker are found again
// after the break, the broken attribute's length, value offset, value length
// or form byte, or the length of the one before it; failing those, with
// may_drop, the broken attribute is removed when the file can do without it
// (an optional one, or a standard information or name the repair gives
// back).  A data stream's resident value whose length does not fit its
// attribute (past its end, or short of it by more than the padding) has its
// length set, its bytes kept: to the size the file's directory entry or
// $FILE_NAME gives where that fits, else to all the attribute holds (the
// check reads the directory's index for it).  False, the image unchanged,
// when the chain is whole and sound or no mend is proven.
bool fsck_chain_mend_one(fsck_volume* vol, uint8_t* rec, size_t size, bool may_drop, fsck_chain_mend* m);
// Where the end marker of a whole and sound chain ends (nothing to mend:
// every attribute read as its header says, up to the end marker inside
// bytes in use), as a walk of the attribute lengths from the header's
// offset finds it too (fsck_rec_used_end); 0 where a mend may be due.
// walked, when given, receives the attributes walked where the chain is
// whole, else it is left empty.
uint32_t fsck_chain_whole_end(const uint8_t* rec, size_t size, std::vector<const uint8_t*>* walked = nullptr);
// Every mend fsck_chain_mend_one makes, one after another (at most 8).
// walked, when given, receives the record's attributes in the order
// fsck_attr_next walks them where the chain is whole and sound (nothing to
// mend), as the one walk that found it so took them; else it is left empty.
std::vector<fsck_chain_mend> fsck_chain_mend_all(fsck_volume* vol, uint8_t* rec, size_t size, bool may_drop,
                                                 std::vector<const uint8_t*>* walked = nullptr);
// The mends record n's chain is given, the broken attribute removed only
// from a base record: a file's (above the system records) every mend; the
// root directory's only those of its $I30 index attributes, as any
// directory's (its other attributes, and the other system records, are
// left to the remedies of system files); none for the rest.
// walked as for fsck_chain_mend_all, filled for a file's record only.
std::vector<fsck_chain_mend> fsck_chain_mend_record(fsck_volume* vol, uint64_t n, uint8_t* rec, size_t size,
                                                    std::vector<const uint8_t*>* walked = nullptr);
// Whether attribute a reads whole as its header says: its name in its
// header's room, and its value inside it or its mapping pairs decoding inside
// it to runs on the volume up to its highest VCN, with sizes that agree.
bool fsck_attr_sound(const fsck_volume* vol, const uint8_t* a);

// ---- a directory's own index attributes ------------------------------------------

// What a repair does with one attribute of a directory's $I30 index (its
// $INDEX_ROOT, $INDEX_ALLOCATION or $BITMAP) in a base record that says
// directory and holds no attribute list (one named "$I30" is none: a list
// never has a name), beyond the faults of form
// (fsck_attr_form_fault):
//  rename: its name was damaged and the record leaves no doubt which it is:
//    the record's only index root, an index of file names, with no $I30
//    root beside it; or the only allocation (bitmap) beside that one root,
//    which reads whole once named "$I30".  It is named "$I30" again
//    (fsck_index_attr_mend).
//  drop: the directory's allocation or bitmap (named "$I30", or the only one
//    of its type beside the one root) that does not read: its runs do not
//    decode from VCN 0 to its highest VCN, its sizes disagree, its name lies
//    outside it.  Nothing is lost with it: the index is laid out again from
//    the $FILE_NAMEs of the directory's children, and the clusters its runs
//    claimed go back to the free ones unless a file claims them.
//  retype_root: a $FILE_NAME named "$I30" (or an attribute list so named
//    that does not start as one) that holds an index root of file names, in
//    a record without an index root: the root's type was damaged.
//    It is typed $INDEX_ROOT again.
//  retype_allocation: a non-resident $INDEX_ROOT or a second $BITMAP named
//    "$I30", beside the directory's own, or a non-resident attribute named
//    "$I30" of a type that never has a name, in a record without an index
//    allocation, that reads whole as one mapping whole index blocks: the
//    allocation's type was damaged.  It is typed $INDEX_ALLOCATION again.
//    So is an attribute list named "$I30" whose value does not start with
//    the entry of the record's $STANDARD_INFORMATION, as every list does,
//    where its value starts with an "INDX" block or the root's node says
//    the index has blocks.
//  retype_bitmap: a resident attribute named "$I30" of a type that never has
//    a name (or a second index root that is none, or an attribute list that
//    does not start as one), holding whole 8-byte words, in a record without
//    an index bitmap.  It is typed $BITMAP again.
// *why says what was found (nullptr for none).  The attributes are counted
// as far as the walk of the record (fsck_attr_next) reaches.
enum class fsck_index_attr_remedy { none, rename, retype_root, retype_allocation, retype_bitmap, drop };
// Whether fsck_index_attr_fault looks at the attributes of rec at all: a
// directory's base record in use (nearly every record of a volume is a
// file's, seen from its header alone).  For any other record it answers none.
inline bool fsck_index_attr_record(const uint8_t* rec) {
  return fsck_rec_base_ref(rec) == 0 && (fsck_rec_flags(rec) & (MFT_RECORD_IN_USE | MFT_RECORD_IS_DIRECTORY)) ==
                                            (MFT_RECORD_IN_USE | MFT_RECORD_IS_DIRECTORY);
}
fsck_index_attr_remedy fsck_index_attr_fault(const fsck_volume* vol, const uint8_t* rec, size_t rs, const uint8_t* a,
                                             const char** why);
// Whether fsck_index_attr_fault judges attribute a before the form repair,
// given what fsck_attr_form_fault found (form_why, form_remedy): where the
// form repair has no remedy, for a $FILE_NAME (a retyped root's name is no
// fault of form), for a non-resident index root (a second one may be the
// allocation retyped), and for an attribute named "$I30" of a type that
// never has a name.
bool fsck_index_attr_decides(const uint8_t* a, const char* form_why, fsck_form_remedy form_remedy);
// Makes a rename (names attribute a "$I30" in the 8 bytes after its fixed
// header, before its value or mapping pairs) or a retype; false for the
// other remedies, or when the header has no room for the name.
bool fsck_index_attr_mend(uint8_t* a, fsck_index_attr_remedy remedy);

// ---- names and directory tree -------------------------------------------------

void fsck_check_names(fsck_volume* vol);
// The path of a base record from the root through its names ("/a/b"; "?"
// where a parent is unknown), for the report of what a repair gave up.
std::string fsck_record_path(const fsck_volume* vol, uint64_t n);

// ---- hibernation -----------------------------------------------------------------

int fsck_check_hibernated(fsck_volume* vol);
void fsck_hiber_find(fsck_volume* vol);
void fsck_hiber_probe_record(fsck_volume* vol, uint64_t n, int32_t sequence);
bool fsck_is_hiberfil_name(const uint8_t* name_le, size_t units);
int fsck_hiber_discard(fsck_volume* vol);

// ---- $Reparse and $ObjId ----------------------------------------------------------

int fsck_check_reparse(fsck_volume* vol, int fixing, uint64_t* count);
int fsck_check_objid(fsck_volume* vol);

// ---- $LogFile ------------------------------------------------------------------------

// The log's state code 0..3 and its text (fsck/logfile does the reading; this
// locates $LogFile on the checker volume and hands it over).
int fsck_logfile_state(fsck_volume* vol, char* text, size_t size);

// $LogFile's place on the checker volume: MFT record 2's unnamed non-resident
// $DATA, its runlist and its size (the data size cut to the bytes the runlist
// covers).  0, or -1 when the record or the attribute is unusable.  The caller
// frees the runlist (fsck_rl_free) either way.
int fsck_logfile_runlist(fsck_volume* vol, fsck_runlist* rl, uint64_t* size);

// ---- run modes and entry points ---------------------------------------------------

// Runs one mode on a loaded volume and closes it; answers the exit status.
int fsck_run_mode(fsck_volume* vol, const char* name, char mode, int force);

// The library's check entry point; see the module's check request.
int quillmere_check(void* host_ctx, fsck_host_io_fn host_io, fsck_host_flush_fn host_flush,
                    uint64_t dev_size, uint32_t sector_size, const char* name, char mode,
                    int force, fsck_line_fn line_cb, void* line_ctx);

#endif  // QM_FSCK_FSCK_CHECK_H_
