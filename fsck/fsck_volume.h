// The checker's volume record and its device layer.
//
// Everything the checker knows about one volume lives in fsck_volume, and every
// byte it reads or writes goes through the routines declared here: opening a
// device, an image file or a volume reached through host callbacks;
// sector-aligned transfers; flushes; the multi-sector fixups of FILE records,
// index blocks and log pages; decoding mapping pairs into runlists and
// transferring bytes through them; MFT records with their $MFTMirr copies; and
// the small sanity tests and walkers over FILE records, attributes and index
// entries that the check, the repairs and the $LogFile code share.
//
// Conventions: routines answer 0 for success and -1 (or another negative
// value) for failure; only fsck_vol_open, fsck_vol_open_host and the transfer routines
// print, to standard error (or the output sink, fsck_out.h).  Every offset and
// length taken from the disk is checked before it is used.
//
// Names: everything this folder exports starts with fsck_ (FSCK_ for
// constants), and quillmere_check is the library's entry point; a routine that
// one file uses alone stays in that file's anonymous namespace.  The reader,
// the driver (kernel-style ntfs_*) and the formatter link into the same process.
//
// Not thread-safe: one volume at a time per process (fsck_mirror_runs and the flush
// counter of the test hook are process-wide).

#ifndef QM_FSCK_FSCK_VOLUME_H_
#define QM_FSCK_FSCK_VOLUME_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/blockdev/blockdev_claim.h"

// On-disk layouts, type codes, flags and little-endian access are the shared
// ones of ntfs/layout; the checker applies its own acceptance rules on top.
// ---- runlists --------------------------------------------------------------

struct fsck_run {
  int64_t vcn;
  int64_t lcn;  // -1: a hole
  int64_t length;
};
static_assert(sizeof(fsck_run) == 24);

// Owns its array: a runlist frees it when it goes, also when a failure
// unwinds past it; it moves but does not copy.
struct fsck_runlist {
  fsck_run* runs = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;

  fsck_runlist() = default;
  fsck_runlist(const fsck_runlist&) = delete;
  fsck_runlist& operator=(const fsck_runlist&) = delete;
  fsck_runlist(fsck_runlist&& o) noexcept : runs(o.runs), count(o.count), capacity(o.capacity) {
    o.runs = nullptr;
    o.count = o.capacity = 0;
  }
  fsck_runlist& operator=(fsck_runlist&& o) noexcept {
    if (this != &o) {
      free(runs);
      runs = o.runs;
      count = o.count;
      capacity = o.capacity;
      o.runs = nullptr;
      o.count = o.capacity = 0;
    }
    return *this;
  }
  ~fsck_runlist() { free(runs); }
};

void fsck_rl_free(fsck_runlist* rl);
// Appends one run (grows to 16, then doubles); -1 when memory runs out.
int fsck_rl_append(fsck_runlist* rl, int64_t vcn, int64_t lcn, int64_t length);

// ---- check tables (filled by fsck_check_all) ------------------------------------

// Record-table flags.
enum : uint16_t {
  FSCK_REC_IN_BITMAP = 0x1,
  FSCK_REC_SOUND = 0x2,
  FSCK_REC_IN_USE = 0x4,
  FSCK_REC_DIRECTORY = 0x8,
  FSCK_REC_EXTENSION = 0x10,
  FSCK_REC_CORRUPT = 0x20,
  FSCK_REC_NAMED = 0x40,
  FSCK_REC_HAS_REPARSE = 0x80,
  FSCK_REC_HAS_OBJID = 0x100,
  FSCK_REC_MADE = 0x200,
  FSCK_REC_DIR_FLAG_MEND = 0x400,  // its header's directory flag is mended (fsck_dir_flag_fault)
  FSCK_REC_ENTRY_DIR = 0x800,      // a directory entry that names it says directory
};

struct fsck_record {
  uint16_t flags = 0;
  uint16_t sequence = 0;
  uint16_t link_count = 0;
  uint16_t index_names = 0;
  uint64_t base_ref = 0;
  int32_t first_name = 0;
  int32_t name_count = 0;
  int32_t dir_slot = -1;
  int64_t si_times[4] = {0, 0, 0, 0};  // creation, modification, MFT change, access
  int64_t data_alloc = 0;
  int64_t data_size = 0;
  uint8_t si_valid = 0;
  uint8_t data_valid = 0;
  uint16_t seq_fix = 0;  // the sequence number queued for it on seq_fix_list, or 0
};

struct fsck_name {
  uint64_t parent_ref = 0;
  uint8_t name_space = 0;
  uint8_t name_length = 0;
  uint32_t chars = 0;  // index of the first character in the name pool
  uint8_t found = 0;
  uint8_t used_twice = 0;
  uint8_t breaks_tree = 0;
  uint64_t holder = 0;  // record holding the attribute (base or extension)
  uint64_t base = 0;    // base record the name belongs to
  uint8_t value[66] = {};
};

struct fsck_dir {
  int64_t root_record = -1;
  uint32_t block_size = 0;
  fsck_runlist alloc_runs;
  int64_t alloc_size = 0;
  fsck_runlist bitmap_runs;
  std::vector<uint8_t> bitmap_bytes;  // a resident $BITMAP "$I30"
  uint8_t bitmap_resident = 0;
  int64_t bitmap_len = 0;             // data size of a non-resident one
  int64_t bitmap_record = -1;
  uint8_t rebuild = 0;
};

struct fsck_dangling {
  uint64_t dir;
  uint64_t ref;
  char reason[48];
};

// The clusters an extension record's non-resident attribute maps, set aside
// by the record scan until the records' base references and the attribute
// lists are known: they are claimed only for an extension its base lists.
struct fsck_pending_ext {
  uint64_t record;
  fsck_runlist rl;
};

// A directory record whose sequence number every reference to it gives
// otherwise.
struct fsck_seq_fix {
  uint64_t record;
  uint16_t sequence;
};

// An index entry whose name the record's $FILE_NAME lost: the entry's key (a
// whole $FILE_NAME value) is written back over the record's damaged copy.
struct fsck_name_keep {
  uint64_t dir;
  size_t name;               // the damaged name's slot in the name table
  std::vector<uint8_t> key;  // 66-byte header and name
};

// A base record whose every $FILE_NAME is gone while a directory entry
// still names it: the entry's key (a whole $FILE_NAME value) becomes the
// record's name again.
struct fsck_name_restore {
  uint64_t record;
  std::vector<uint8_t> key;  // 66-byte header and name
};

// A directory entry that names a corrupt record: where the record's own
// names cannot be read, its path is told from the entry.
struct fsck_entry_name {
  uint64_t record;
  uint64_t dir;
  std::string name;  // UTF-8
};

// A file's $DATA (in its base record, one extent from VCN 0) whose mapping
// pairs stop decoding part way: the runs before the damage are not guessed
// beyond.  The check keeps each of those runs, in order, while every cluster
// it maps is in use in $Bitmap and claimed by no other file (and, for
// compressed data, whole compression units); the repair cuts the attribute
// there.  Also pairs that decode whole but end short of the allocation
// (short_by), and one extent of data an attribute list spreads over records
// (listed).
struct fsck_data_cut {
  uint64_t record = 0;
  uint16_t instance = 0;                      // the attribute's
  std::vector<fsck_run> runs;                 // the runs that decode, up to the damage
  int64_t keep_clusters = 0;                  // VCNs kept (set by the check's bitmap step)
  int64_t data_size = 0;                      // the data size as it stood
  int64_t unit = 1;                           // clusters a cut keeps whole: the compression unit's
  // Pairs that decode whole to runs ending short of the allocation: by how
  // many clusters (else 0), and the run proven to be that much short (set
  // by the check's bitmap step; -1 when none is).
  int64_t short_by = 0;
  int32_t short_run = -1;
  // Pairs that break at one pair: the runs of each header byte there, or of
  // each value of one byte of its LCN change, that makes them decode to the
  // whole extent (fsck_rl_header_mends, fsck_rl_lcn_byte_mends), and the
  // one of those whose clusters are all in use and no other file's when it
  // is the only one (set by the check's bitmap step; -1 when none is): the
  // data is then kept whole on its runs.
  std::vector<std::vector<fsck_run>> mends;
  int32_t mend = -1;
  // mends from this one on change a byte of the pair's LCN change
  // (fsck_rl_lcn_byte_mends), those before it its header byte; from
  // length_mends_from on, a byte of its length (fsck_rl_length_byte_mends).
  size_t lcn_mends_from = 0;
  size_t length_mends_from = 0;
  // Data an attribute list spreads over records: this attribute (of
  // `record`) is the extent from lowest_vcn on of the $DATA named `name`
  // (empty: the file's unnamed data) of base record `base`.  The cut keeps
  // the extents before it and its runs before the damage; the extents after
  // it go, and the sizes are cut there.
  bool listed = false;
  uint64_t base = 0;
  int64_t lowest_vcn = 0;
  std::vector<uint16_t> name;
  // Pairs that decode whole but whose run at this VCN (and every run after
  // it) lies moved onto clusters other files claim, one byte of its LCN
  // change damaged; mends then holds the one reading proven (mend 0), runs
  // the runs as they stand.  Else -1.
  int64_t crossed_vcn = -1;
};

using fsck_reclist = std::vector<uint64_t>;

// ---- the volume record -------------------------------------------------------

using fsck_host_io_fn = int (*)(void* ctx, int kind, uint64_t offset, void* buf, uint64_t len);
using fsck_host_flush_fn = int (*)(void* ctx);

struct fsck_volume {
  int32_t descriptor = -1;
  qm::blockdev::WriteClaim claim;  // held while a path is open for writing
  void* host_ctx = nullptr;
  fsck_host_io_fn host_io = nullptr;
  fsck_host_flush_fn host_flush = nullptr;
  int64_t part_offset = 0;
  int64_t dev_size = 0;
  uint32_t sector_size = 0;
  uint8_t is_image = 0;
  uint8_t read_only = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t cluster_size = 0;
  uint32_t record_size = 0;
  uint32_t index_block_size = 0;
  int64_t total_clusters = 0;
  int64_t mft_lcn = 0;
  int64_t mftmirr_lcn = 0;
  int32_t mirror_records = 0;
  fsck_runlist mft_runs;
  int64_t mft_data_size = 0;
  uint64_t record_count = 0;
  fsck_runlist mft_bitmap_runs;
  int64_t mft_bitmap_size = 0;
  uint8_t* mft_bitmap = nullptr;
  uint8_t mft_bitmap_resident = 0;
  uint8_t free_bits = 0;
  uint16_t* upcase = nullptr;
  uint32_t upcase_len = 0;
  // $AttrDef as read (the formatter's default table when it is unreadable):
  // the attribute types a record may hold.
  std::vector<uint8_t> attrdef;
  uint16_t volume_flags = 0;
  // Mirrored records (bit n: record n) whose $MFT copy is damaged while the
  // $MFTMirr copy is sound: the load took them from the mirror, every read of
  // them (fsck_mft_read_record) goes there, and a repair copies them back to
  // $MFT before it writes anything else.
  uint16_t from_mirror = 0;
  // The primary boot sector was refused and the backup one (the volume's last
  // sector) was used; a repair writes it back over the primary first.
  uint8_t boot_from_backup = 0;
  // The device ends inside the volume (an image copied in part): clusters
  // from this one to total_clusters are missing, 0 when none is.  Reads
  // there fail; every mode that writes refuses such a volume, since a repair
  // would take what lies beyond the end for lost.
  int64_t device_end_cluster = 0;
  uint8_t major = 0;
  uint8_t minor = 0;

  // Check tables (fsck_check_all .. fsck_check_free).
  std::vector<fsck_record> records;
  std::vector<fsck_name> names;
  // The slots of names, ordered by their parent's record number (then by
  // slot): the names of one directory's children lie together.
  std::vector<uint32_t> names_by_parent;
  std::vector<uint16_t> name_pool;
  std::vector<fsck_dir> dirs;
  std::vector<fsck_dangling> dangling_list;
  std::vector<uint8_t> cluster_map;
  // The clusters a second attribute claimed as well (as cluster_map; empty
  // while no cluster is claimed twice).
  std::vector<uint8_t> cluster_twice;
  // (base record, stream name) -> the data size each named stream's first
  // extent gives, as the record scan found it.
  std::map<std::pair<uint64_t, std::vector<uint16_t>>, int64_t> stream_sizes;
  // The record scan's extension runs, and every (base record, reference) an
  // attribute list names outside its own record; read once the whole table
  // is scanned.
  std::vector<fsck_pending_ext> pending_exts;
  std::vector<std::pair<uint64_t, uint64_t>> list_refs;
  std::vector<uint8_t> bitmap;  // $Bitmap as read (+8 zero bytes)
  int64_t bitmap_size = 0;
  fsck_runlist bitmap_runs;

  // Problem counters and repair lists.
  uint64_t rec_free_marked = 0;
  uint64_t rec_used_unmarked = 0;
  uint64_t rec_past_end = 0;
  uint64_t reparse_seen = 0;
  uint64_t reparse_bad_offset = 0;
  uint64_t reparse_stale = 0;
  uint64_t objid_stale = 0;
  uint64_t corrupt_records = 0;
  fsck_reclist removable_list;
  fsck_reclist deletable_list;
  fsck_reclist extend_corrupt_list;
  fsck_reclist empty_value_list;
  uint64_t value_in_header = 0;
  fsck_reclist used_fix_list;
  fsck_reclist unlisted_ext_list;
  fsck_reclist crosslink_list;
  fsck_reclist base_ref_fix_list;   // base records whose base-record reference holds a stray value
  fsck_reclist attr_mend_list;      // records with attributes of faulty form that can be mended or dropped
  std::vector<fsck_data_cut> data_cut_list;  // data whose mapping pairs do not decode to their end
  std::vector<fsck_name_keep> name_keep_list;
  std::vector<fsck_name_restore> name_restore_list;
  std::vector<fsck_entry_name> corrupt_entry_names;
  std::vector<fsck_seq_fix> seq_fix_list;  // directories whose references agree on another sequence number
  // Directories with entries that claim a reparse point their file does not
  // have; the entries are mended in place.
  fsck_reclist reparse_claim_list;
  // Directories where that mend failed: the check marks them for the index
  // rebuild instead.  Kept from one check to the next, unlike the lists above.
  fsck_reclist reparse_claim_unmended;
  uint64_t orphans = 0;
  uint64_t orphan_exts = 0;
  uint64_t names_missing = 0;
  uint64_t parent_gone = 0;
  uint64_t parent_deleted_names = 0;
  uint64_t names_twice = 0;
  uint64_t tree_breaks = 0;
  uint64_t link_counts = 0;
  uint64_t dangling = 0;
  uint64_t structure = 0;
  uint64_t clusters_free_marked = 0;
  uint64_t clusters_used_unmarked = 0;
  uint64_t clusters_bad = 0;
  uint64_t mirror_differs = 0;
  uint64_t mirror_fixable = 0;
  int32_t mirror_copied = 0;
  uint64_t instance_bad = 0;
  uint64_t read_errors = 0;
  uint64_t system_lost = 0;  // system files 0..11 not sound and in use in $MFT nor $MFTMirr
  uint64_t stale_entries = 0;
  fsck_reclist free_marked_list;    // records free but set in the $MFT bitmap
  fsck_reclist used_unmarked_list;  // records in use but clear in the $MFT bitmap
  fsck_reclist beyond_end_list;     // records whose clusters lie partly past device_end_cluster

  uint8_t hibernated = 0;
  uint8_t hiber_unknown = 0;
  int64_t hiberfil_record = -1;
  uint64_t index_entries = 0;
  uint64_t records_in_use = 0;
  uint64_t directories = 0;
  uint8_t verbose = 0;
  uint8_t link_report = 0;

  // A write was attempted on a read-only volume (library build: the call
  // that did it fails instead of the process ending).
  uint8_t ro_write_refused = 0;

  // Memory ran out during a check or a repair.  Sticky until the volume is
  // closed: the run ends with status 8 and no verdict about the disk is
  // drawn from the tables of that check.
  uint8_t out_of_memory = 0;
};

// $MFTMirr's runlist, filled by fsck_vol_load; count 0 means no mirror write.
extern fsck_runlist fsck_mirror_runs;

// When set (the command-line program sets it), a write on a read-only volume
// aborts the process after "BUG: write in read-only mode"; otherwise (the
// library) the write fails and ro_write_refused is set.
extern bool fsck_ro_write_aborts;

// ---- memory ----------------------------------------------------------------
//
// Memory that runs out is never taken for damage on the disk.  The checker's
// own allocations fail the way the standard containers do, by throwing
// std::bad_alloc; the exception unwinds to the guard of the routine that
// draws conclusions (a check, a load, a repair pass, a run mode), which marks
// the volume out_of_memory and fails.  Nothing between catches it.

void* fsck_malloc(size_t size);
void* fsck_calloc(size_t count, size_t size);
void* fsck_realloc(void* p, size_t size);

// Runs body (which answers an int); when memory runs out inside it, marks
// the volume and answers -1.
template <typename F>
int fsck_guard(fsck_volume* vol, F&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    vol->out_of_memory = 1;
    return -1;
  }
}

#ifdef QM_TEST_CHANNEL
// Test builds: while fsck_alloc_fail_at is not 0, allocations are counted
// (fsck_alloc_count) and the one with that number fails.  The checker's own
// allocations ask fsck_alloc_should_fail; a test program that replaces the
// global operator new asks it too, so containers fail at their turn.
extern uint64_t fsck_alloc_fail_at;
extern uint64_t fsck_alloc_count;
bool fsck_alloc_should_fail();
#endif

// ---- open, close, transfers -----------------------------------------------

int fsck_vol_open(fsck_volume* vol, const char* path, int read_only);
int fsck_vol_open_host(fsck_volume* vol, void* host_ctx, fsck_host_io_fn host_io,
                  fsck_host_flush_fn host_flush, uint64_t size, uint32_t sector, int read_only);
void fsck_vol_close(fsck_volume* vol);

int fsck_dev_read(fsck_volume* vol, int64_t offset, void* buf, size_t len);
int fsck_dev_write(fsck_volume* vol, int64_t offset, const void* buf, size_t len);
int fsck_dev_flush(fsck_volume* vol);
// The backup boot sector, at the start of the device's last sector (of 512 to
// 4096 bytes): 0 with its first 512 bytes in sec when a sector there says it
// lies in the last sector of its volume (number of sectors times bytes per
// sector is its offset), else -1.  Needs the device size.
int fsck_boot_backup_read(fsck_volume* vol, uint8_t* sec, int64_t* offset);

// ---- fixups ----------------------------------------------------------------

int fsck_mst_unfix(uint8_t* rec, size_t size);
int fsck_mst_fix(uint8_t* rec, size_t size);
int fsck_log_page_unfix(uint8_t* page);

// ---- runlists ------------------------------------------------------------------

int fsck_rl_decode(const uint8_t* attr, fsck_runlist* rl);
// Whether a run of data (not a hole) ends past the volume's last cluster.
bool fsck_rl_leaves_volume(const fsck_volume* vol, const fsck_runlist* rl);
// The runs of a non-resident attribute's mapping pairs up to their damage,
// in order from its lowest VCN: up to the first pair that does not decode
// or the first run that leaves the volume; a run that ends past the VCNs
// its record gives it (its highest VCN + 1, or its allocated clusters when
// they are more) is the last, cut to end there.  *runs is replaced.
void fsck_rl_decode_prefix(const fsck_volume* vol, const uint8_t* attr, std::vector<fsck_run>* runs);
// Mapping pairs of an extent that break at one pair (it does not decode, or
// its run leaves the volume) while the bytes after its header byte may
// still be whole: the runs of each header byte that makes the pairs decode
// to their end marker with every run on the volume and the VCNs exactly
// those of the extent (lowest to highest VCN); a hole only in sparse or
// compressed data.  With whole, the extent is the attribute's only one and
// its allocation must cover exactly those VCNs.  Distinct runs only; none
// when the pairs decode or the sizes disagree.
std::vector<std::vector<fsck_run>> fsck_rl_header_mends(const fsck_volume* vol, const uint8_t* attr, bool whole);
// The same for pairs that break at a pair that reads but whose run's LCN
// falls before the volume's start or its clusters past its end: the runs of
// each value of each one byte of that pair's LCN change that makes them so
// decode (one damaged byte there moves this run and every run after it).
std::vector<std::vector<fsck_run>> fsck_rl_lcn_byte_mends(const fsck_volume* vol, const uint8_t* attr, bool whole);
// The same for pairs that break at a pair that reads, its run starting on
// the volume, but whose length is below one cluster or reaches past the
// volume's end: the runs of each value of each one byte of that pair's
// length that makes them so decode (the runs after it start where it then
// ends).
std::vector<std::vector<fsck_run>> fsck_rl_length_byte_mends(const fsck_volume* vol, const uint8_t* attr,
                                                            bool whole);
// Every reading above of pairs broken at one pair, distinct, in that order:
// of its header byte, then of one byte of its LCN change (from *lcn_from on,
// when given), then of one byte of its length (from *length_from on); a
// reading two give counts once, as the first.
std::vector<std::vector<fsck_run>> fsck_rl_pair_mends(const fsck_volume* vol, const uint8_t* attr, bool whole,
                                                      size_t* lcn_from = nullptr, size_t* length_from = nullptr);
// The VCN of the pair a mend (one of the readings above) writes again, as
// the runs decoded before the damage (fsck_rl_decode_prefix) and the
// mend's runs show it: the first run they do not share (a run whose length
// reached past the volume's end is in the prefix, cut short).
int64_t fsck_mend_pair_vcn(const std::vector<fsck_run>& before, const std::vector<fsck_run>& mend);
// Mapping pairs of a file's only extent that decode whole, its allocation
// exactly their VCNs: the runs of each value of each one byte of the LCN
// change of pair `pair` (counted from 0; one that maps clusters) that keeps
// them so decoding with every run on the volume.  Such a change moves that
// run and every run after it by one distance.  None when the pairs do not so
// decode.
std::vector<std::vector<fsck_run>> fsck_rl_lcn_byte_readings(const fsck_volume* vol, const uint8_t* attr,
                                                             size_t pair);

// A read buffer on a page boundary.  The system's copy into a buffer that
// starts off a cache line (as a plain allocation does, 16 bytes in) runs at
// a third of its speed on some processors, and the record scan copies all
// of $MFT.  Not zeroed.
class fsck_io_buffer {
 public:
  explicit fsck_io_buffer(size_t size)
      : data_(static_cast<uint8_t*>(::operator new[](size ? size : 1, std::align_val_t{4096}))), size_(size) {}
  ~fsck_io_buffer() { ::operator delete[](data_, std::align_val_t{4096}); }
  fsck_io_buffer(const fsck_io_buffer&) = delete;
  fsck_io_buffer& operator=(const fsck_io_buffer&) = delete;
  uint8_t* get() const { return data_; }
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

int fsck_rl_rw(fsck_volume* vol, const fsck_runlist* rl, int64_t offset, void* buf, size_t len, int write);
int64_t fsck_rl_bytes(const fsck_volume* vol, const fsck_runlist* rl);

// ---- MFT records -----------------------------------------------------------------

// 0, -1 read failure, -2 bad fixups, -3 no "FILE".  A record of from_mirror
// is read from $MFTMirr.
int fsck_mft_read_record(fsck_volume* vol, uint64_t n, uint8_t* buf, int raw);
// Record n of $MFTMirr as stored: through the mirror's runlist once it is
// known, else at the boot sector's $MFTMirr cluster.  0 or -1.
int fsck_mirror_read_raw(fsck_volume* vol, uint64_t n, uint8_t* buf);
// The records of the system files ($MFT to $Extend and the reserved ones
// after it): never freed by a repair.
inline bool fsck_is_system_record(uint64_t n) { return n < 16; }
// Whether record n may carry base-record reference `bref`: the system files
// (0-11) are base records, while a reserved record (12-15) may be an
// extension record of $MFT itself (its attribute list's first place to
// go); any other system record naming a base is stray.
inline bool fsck_system_record_may_extend(uint64_t n, uint64_t bref) {
  return n >= 12 && n < 16 && (bref & 0x0000FFFFFFFFFFFFull) == 0;
}
// Writes record n (fixups applied) to $MFT and, for a mirrored record, to
// $MFTMirr.  An image that frees a system record in use is refused (-1).
int fsck_mft_write_record(fsck_volume* vol, uint64_t n, uint8_t* rec);
int fsck_mft_write_record_mode(fsck_volume* vol, uint64_t n, uint8_t* rec, int mode);
int fsck_mftmirr_sync(fsck_volume* vol);

// ---- record, attribute and index-entry walkers ---------------------------------

bool fsck_rec_sane(const uint8_t* rec, size_t size);
uint32_t fsck_rec_used_end(const uint8_t* rec, size_t size);
// Where a record's attributes start when the header's offset to them was
// damaged: right after the update sequence array (8-aligned), where a walk
// of attribute lengths reaches the end marker exactly at the bytes in use,
// while from the header's offset no walk reaches one.  0 otherwise.
uint32_t fsck_rec_attrs_home(const uint8_t* rec, size_t size);
// The attribute after prev (the first when prev is null) that lies whole
// inside bytes in use, or nullptr at the end marker or a malformed one.
// Defined below, inline: the record scan walks every record with it.
inline const uint8_t* fsck_attr_next(const uint8_t* rec, size_t size, const uint8_t* prev);
const uint8_t* fsck_attr_find(const uint8_t* rec, size_t size, uint32_t type);
int fsck_attr_value_read(fsck_volume* vol, const uint8_t* attr, const fsck_runlist* rl,
                    std::vector<uint8_t>* out);
inline uint32_t fsck_attr_header_end(const uint8_t* attr);
inline bool fsck_fn_attr_corrupt(const uint8_t* attr);
const uint8_t* fsck_attr_bad_removable(const uint8_t* rec, size_t size);
bool fsck_ext_name_is(const uint8_t* attr, const char* name);
// The entry after prev (the first when prev is null) of an index node, or
// nullptr when the node is malformed there; the END entry is answered.  A
// $I30 entry carries a whole $FILE_NAME key and only the node and end flags,
// its END entry no key; a view index entry (view) a key of 12 bytes or more,
// its flags and its END entry's key length unjudged.
const uint8_t* fsck_ie_next(const uint8_t* hdr, size_t available, const uint8_t* prev, bool view = false);
int64_t fsck_ie_vcn(const uint8_t* entry);
int64_t fsck_idx_block_ofs(const fsck_volume* vol, int slot, int64_t vcn);
char* fsck_name_to_utf8(const uint16_t* name, size_t units, char* out, size_t size);
// The same over UTF-16 little-endian bytes as they lie on disk.
char* fsck_name_to_utf8_le(const uint8_t* name, size_t units, char* out, size_t size);

// ---- field access --------------------------------------------------------------
//
// On-disk fields are read and written through the layout structs of
// ntfs/layout: the struct gives the offset and the width, the bytes are moved
// with memcpy (little-endian host, see ntfs_endian.h), so a buffer may hold a
// record at any alignment.  The callers have checked that the field lies
// inside the buffer.

template <typename V>
inline V fsck_get(const uint8_t* p) {
  V v;
  memcpy(&v, p, sizeof v);
  return v;
}
template <typename V>
inline void fsck_put(uint8_t* p, V v) {
  memcpy(p, &v, sizeof v);
}
#define FSCK_GET(T, field, p) \
  fsck_get<decltype(static_cast<T*>(nullptr)->field)>((p) + offsetof(T, field))
#define FSCK_PUT(T, field, p, v) \
  fsck_put<decltype(static_cast<T*>(nullptr)->field)>((p) + offsetof(T, field), (v))

// Attribute header fields (the walkers have checked the attribute's length).
using fsck_ar = ntfs_attr_record;
inline uint32_t fsck_attr_type(const uint8_t* a) { return FSCK_GET(fsck_ar, type, a); }
inline uint32_t fsck_attr_len(const uint8_t* a) { return FSCK_GET(fsck_ar, length, a); }
inline bool fsck_attr_nonres(const uint8_t* a) { return FSCK_GET(fsck_ar, non_resident, a) != 0; }
inline uint8_t fsck_attr_name_len(const uint8_t* a) { return FSCK_GET(fsck_ar, name_length, a); }
inline uint16_t fsck_attr_name_ofs(const uint8_t* a) { return FSCK_GET(fsck_ar, name_offset, a); }
inline uint16_t fsck_attr_flags(const uint8_t* a) { return FSCK_GET(fsck_ar, flags, a); }
inline uint16_t fsck_attr_instance(const uint8_t* a) { return FSCK_GET(fsck_ar, instance, a); }
inline uint32_t fsck_attr_value_len(const uint8_t* a) { return FSCK_GET(fsck_ar, resident.value_length, a); }
inline uint16_t fsck_attr_value_ofs(const uint8_t* a) { return FSCK_GET(fsck_ar, resident.value_offset, a); }
inline int64_t fsck_attr_lowest_vcn(const uint8_t* a) { return FSCK_GET(fsck_ar, nonres.lowest_vcn, a); }
inline int64_t fsck_attr_highest_vcn(const uint8_t* a) { return FSCK_GET(fsck_ar, nonres.highest_vcn, a); }
inline uint16_t fsck_attr_mp_ofs(const uint8_t* a) { return FSCK_GET(fsck_ar, nonres.mapping_pairs_offset, a); }
inline int64_t fsck_attr_alloc_size(const uint8_t* a) { return FSCK_GET(fsck_ar, nonres.allocated_size, a); }
inline int64_t fsck_attr_data_size(const uint8_t* a) { return FSCK_GET(fsck_ar, nonres.data_size, a); }
inline int64_t fsck_attr_init_size(const uint8_t* a) { return FSCK_GET(fsck_ar, nonres.initialized_size, a); }
inline int64_t fsck_attr_compressed_size(const uint8_t* a) { return FSCK_GET(fsck_ar, nonres.compressed_size, a); }
// True when the attribute's name lies inside it and equals the UTF-16 units.
// Its length is looked at here, inline: nearly every attribute asked (the
// record scan asks each whether it is named $I30) has another.
bool fsck_attr_name_equals(const uint8_t* attr, const char16_t* name, size_t units);
inline bool fsck_attr_name_is(const uint8_t* attr, const char16_t* name, size_t units) {
  return fsck_attr_name_len(attr) == units && fsck_attr_name_equals(attr, name, units);
}
// The attribute's name as UTF-16 units; empty when it has none or the name
// does not lie inside it.
std::vector<uint16_t> fsck_attr_name_units(const uint8_t* attr);

// Record header fields.
using fsck_mr = ntfs_mft_record;
inline uint16_t fsck_rec_usa_ofs(const uint8_t* r) { return FSCK_GET(fsck_mr, usa_ofs, r); }
inline uint16_t fsck_rec_usa_count(const uint8_t* r) { return FSCK_GET(fsck_mr, usa_count, r); }
inline uint16_t fsck_rec_sequence(const uint8_t* r) { return FSCK_GET(fsck_mr, sequence_number, r); }
inline uint16_t fsck_rec_link_count(const uint8_t* r) { return FSCK_GET(fsck_mr, link_count, r); }
inline uint16_t fsck_rec_attrs_ofs(const uint8_t* r) { return FSCK_GET(fsck_mr, attrs_offset, r); }
inline uint16_t fsck_rec_flags(const uint8_t* r) { return FSCK_GET(fsck_mr, flags, r); }
inline uint32_t fsck_rec_bytes_in_use(const uint8_t* r) { return FSCK_GET(fsck_mr, bytes_in_use, r); }
inline uint32_t fsck_rec_bytes_alloc(const uint8_t* r) { return FSCK_GET(fsck_mr, bytes_allocated, r); }
inline uint64_t fsck_rec_base_ref(const uint8_t* r) { return FSCK_GET(fsck_mr, base_mft_record, r); }
inline uint16_t fsck_rec_next_instance(const uint8_t* r) { return FSCK_GET(fsck_mr, next_attr_instance, r); }

// Index header (of a root value or a block) and index entry fields.
using fsck_ih = ntfs_index_header;
using fsck_ie = ntfs_index_entry;
inline uint32_t fsck_ih_entries_ofs(const uint8_t* h) { return FSCK_GET(fsck_ih, entries_offset, h); }
inline uint32_t fsck_ih_index_len(const uint8_t* h) { return FSCK_GET(fsck_ih, index_length, h); }
inline uint32_t fsck_ih_alloc_size(const uint8_t* h) { return FSCK_GET(fsck_ih, allocated_size, h); }
inline uint8_t fsck_ih_flags(const uint8_t* h) { return FSCK_GET(fsck_ih, flags, h); }
inline uint64_t fsck_ie_ref(const uint8_t* e) { return FSCK_GET(fsck_ie, indexed_file, e); }
inline uint16_t fsck_ie_data_ofs(const uint8_t* e) { return FSCK_GET(fsck_ie, view.data_offset, e); }
inline uint16_t fsck_ie_data_len(const uint8_t* e) { return FSCK_GET(fsck_ie, view.data_length, e); }
inline uint16_t fsck_ie_len(const uint8_t* e) { return FSCK_GET(fsck_ie, length, e); }
inline uint16_t fsck_ie_key_len(const uint8_t* e) { return FSCK_GET(fsck_ie, key_length, e); }
inline uint16_t fsck_ie_flags(const uint8_t* e) { return FSCK_GET(fsck_ie, flags, e); }
// The key of an entry, and the name of a $FILE_NAME key or value.
inline const uint8_t* fsck_ie_key(const uint8_t* e) { return e + sizeof(fsck_ie); }
inline uint8_t fsck_fn_name_len(const uint8_t* fn) { return FSCK_GET(ntfs_file_name_attr, file_name_length, fn); }
inline uint8_t fsck_fn_name_space(const uint8_t* fn) { return FSCK_GET(ntfs_file_name_attr, file_name_type, fn); }
inline const uint8_t* fsck_fn_name(const uint8_t* fn) { return fn + sizeof(ntfs_file_name_attr); }

// ---- walkers over one attribute (declared above) -------------------------------

inline const uint8_t* fsck_attr_next(const uint8_t* rec, size_t size, const uint8_t* prev) {
  uint32_t biu = fsck_rec_bytes_in_use(rec);
  if (biu > size) return nullptr;
  size_t off;
  if (prev) {
    off = static_cast<size_t>(prev - rec) + fsck_attr_len(prev);
  } else {
    off = fsck_rec_attrs_ofs(rec);
  }
  if (off + 8 > biu) return nullptr;
  const uint8_t* a = rec + off;
  if (fsck_attr_type(a) == AT_TERMINATOR) return nullptr;
  uint32_t len = fsck_attr_len(a);
  if (len < 24 || len % 8 != 0 || len > biu - off) return nullptr;
  if (!fsck_attr_nonres(a)) {
    if (static_cast<uint64_t>(fsck_attr_value_ofs(a)) + fsck_attr_value_len(a) > len) return nullptr;
  } else {
    if (len < 64 || fsck_attr_mp_ofs(a) >= len) return nullptr;
  }
  return a;
}

inline uint32_t fsck_attr_header_end(const uint8_t* attr) {
  if (fsck_attr_name_len(attr) == 0) return 24;
  uint32_t e = fsck_attr_name_ofs(attr) + 2u * fsck_attr_name_len(attr);
  return e < 24 ? 24 : e;
}

inline bool fsck_fn_attr_corrupt(const uint8_t* a) {
  if (fsck_attr_type(a) != AT_FILE_NAME) return false;
  if (fsck_attr_nonres(a) || fsck_attr_name_len(a) != 0) return true;
  uint32_t vo = fsck_attr_value_ofs(a), vl = fsck_attr_value_len(a), len = fsck_attr_len(a);
  if (vo < 24 || vl < 66 || static_cast<uint64_t>(vo) + vl > len) return true;
  uint8_t nl = fsck_fn_name_len(a + vo);
  if (nl == 0) return true;
  return vl < 66u + 2u * nl;
}

#endif  // QM_FSCK_FSCK_VOLUME_H_
