// The journal and repair drivers.  See fsck_journal.h.

#include "fsck/fsck_journal.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_deleted.h"
#include "fsck/fsck_repair.h"
#include "fsck/fsck_replay.h"
#include "fsck/logfile/lfs_reader.h"

namespace {

using ull = unsigned long long;

constexpr uint16_t kDirty = 1;

int log_state(fsck_volume* vol, char* text, size_t size) {
  return fsck_with_log(vol, [&](const lfs_io* io) { return logfile_state(io, text, size); });
}

bool flush_ok(fsck_volume* vol) { return fsck_dev_flush(vol) == 0; }

// Releases the check tables; the hibernation marks survive where the
// journal driver still needs them.
void release_keeping_hibernation(fsck_volume* vol) {
  uint8_t hibernated = vol->hibernated, unknown = vol->hiber_unknown;
  fsck_check_free(vol);
  vol->hibernated = hibernated;
  vol->hiber_unknown = unknown;
}

bool set_dirty(fsck_volume* vol) {
  return fsck_volume_flags_write(vol, static_cast<uint16_t>(vol->volume_flags | kDirty)) == 0 && flush_ok(vol);
}

bool clear_dirty(fsck_volume* vol) {
  return flush_ok(vol) && fsck_volume_flags_write(vol, static_cast<uint16_t>(vol->volume_flags & ~kDirty)) == 0 &&
         flush_ok(vol);
}

// ---- the repair passes ----------------------------------------------------------

// A repair pass: answers 0 or -1 and the number of items it mended.
using pass_fn = int (*)(fsck_volume* vol, uint64_t* mended);

struct PassRow {
  bool (*wanted)(const fsck_volume* vol);  // the check found what the pass mends
  pass_fn pass;                            // nullptr: not in this build
  const char* line;                        // "** ... %llu ...\n"
  bool answer_tested;
};

// Flush, the pass's line, a fresh check, and the unsafe test: false when the
// repair must stop.
bool after_pass(fsck_volume* vol, const char* line, uint64_t mended) {
  if (!flush_ok(vol)) return false;
  if (line != nullptr) fsck_out_printf(line, static_cast<ull>(mended));
  fsck_check_free(vol);
  if (fsck_analyse(vol) != 0) return false;
  return fsck_repair_unsafe(vol) == 0;
}

// Runs one pass when it is built; false when the repair must stop.
bool run_pass(fsck_volume* vol, pass_fn pass, const char* line, bool answer_tested, uint64_t* mended) {
  *mended = 0;
  if (pass == nullptr) return true;
  int rc = pass(vol, mended);
  if (answer_tested && rc != 0) return false;
  return after_pass(vol, line, *mended);
}

bool rebuild_pending(const fsck_volume* vol) {
  for (const fsck_dir& d : vol->dirs) {
    if (d.rebuild) return true;
  }
  return false;
}

// Passes of the repair rows in the order they run; rows 8 (relink and
// rebuild rounds) and 10 (counts and bitmaps) have their own loops below.
// A pass not yet in this build leaves its problems counted, so the repair
// ends with "problems were left".
const PassRow kBefore[] = {
    {[](const fsck_volume* v) { return !v->base_ref_fix_list.empty(); }, fsck_repair_base_refs,
     "** Set the base-record reference of %llu base records.\n", true},
    {[](const fsck_volume* v) { return !v->seq_fix_list.empty(); }, fsck_repair_sequences,
     "** Set the sequence number of %llu directories.\n", true},
    {[](const fsck_volume* v) { return !v->used_fix_list.empty(); }, fsck_repair_used,
     "** Set the bytes in use of %llu records.\n", true},
    {[](const fsck_volume* v) { return !v->attr_mend_list.empty(); }, fsck_repair_attr_forms,
     "** Mended %llu records with faulty attributes.\n", true},
    {[](const fsck_volume* v) { return !v->removable_list.empty(); }, fsck_repair_bad_attrs, "** Removed %llu corrupt attributes.\n",
     true},
    {[](const fsck_volume* v) { return !v->data_cut_list.empty(); }, fsck_repair_data_cuts,
     "** Mended or cut short %llu data attributes whose mapping pairs break.\n", true},
    {[](const fsck_volume* v) { return !v->crosslink_list.empty(); }, fsck_repair_cross_links,
     "** Emptied the cross-linked data of %llu files.\n", true},
    {[](const fsck_volume* v) { return !v->deletable_list.empty(); }, fsck_repair_bad_records, "** Deleted %llu corrupt records.\n",
     true},
    {[](const fsck_volume* v) { return !v->empty_value_list.empty(); }, fsck_repair_value_offsets,
     "** Moved the value of attributes in %llu records to the end of their headers.\n", true},
    {[](const fsck_volume* v) { return !v->name_keep_list.empty() || !v->name_restore_list.empty(); },
     fsck_repair_entry_names, "** Took %llu names from their directory entries.\n", true},
    {fsck_system_name_breaks_tree, fsck_repair_system_parents,
     "** Set the parent of %llu system file names to the root directory.\n", true},
    {[](const fsck_volume* v) { return v->tree_breaks != 0; }, fsck_repair_dirloop,
     "** Removed %llu directory names that broke the directory tree.\n", true},
    {[](const fsck_volume* v) { return !v->dangling_list.empty(); }, fsck_repair_dangling,
     "** Removed %llu dangling directory entries.\n", false},
    {[](const fsck_volume* v) { return !v->reparse_claim_list.empty(); }, fsck_repair_reparse_claims,
     "** Cleared the reparse flag of %llu directory entries.\n", false},
};
const pass_fn kRelink = fsck_repair_relink;   // "** Moved %llu lost names.\n"
const pass_fn kRebuild = fsck_repair_rebuild;  // "** Rebuilt %llu directory indexes.\n"
const PassRow kOrphans = {[](const fsck_volume* v) { return v->orphan_exts != 0; }, fsck_repair_orphan_exts,
                          "** Freed %llu orphan extension records.\n", true};
const pass_fn kCountsAndBitmaps = fsck_repair_counts_and_bitmaps;  // "** Fixed %llu link counts and bitmap ranges.\n"
const PassRow kAfter[] = {
    {[](const fsck_volume* v) { return v->reparse_bad_offset != 0; },
     [](fsck_volume* v, uint64_t* n) { return fsck_check_reparse(v, 1, n); }, "** Fixed %llu $Reparse/$R entries.\n",
     true},
    {[](const fsck_volume* v) { return v->reparse_stale != 0; }, fsck_repair_reparse_stale,
     "** Removed %llu stale $Reparse/$R entries.\n", true},
    {[](const fsck_volume* v) { return v->objid_stale != 0; }, fsck_repair_objid_stale, "** Removed %llu stale $ObjId/$O entries.\n",
     true},
    {[](const fsck_volume* v) { return v->instance_bad != 0; }, fsck_repair_instances,
     "** Fixed the next attribute instance of %llu records.\n", true},
    // $MFTMirr: the pass prints its own line.
    {[](const fsck_volume* v) { return v->mirror_differs != 0; },
     [](fsck_volume* v, uint64_t*) { return fsck_repair_mftmirr(v); }, nullptr, true},
};

bool run_rows(fsck_volume* vol, const PassRow* rows, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (!rows[i].wanted(vol)) continue;
    uint64_t mended;
    if (!run_pass(vol, rows[i].pass, rows[i].line, rows[i].answer_tested, &mended)) return false;
  }
  return true;
}

// Row 8: at most three rounds of relinking lost names and rebuilding
// directory indexes.
bool relink_and_rebuild(fsck_volume* vol) {
  for (int round = 0; round < 3; round++) {
    bool relink;
    if (vol->parent_gone != 0 || vol->parent_deleted_names != 0) {
      relink = true;
    } else if (vol->names_twice == 0 && vol->orphans == 0 && vol->names_missing == 0 && vol->dangling_list.empty() &&
               !rebuild_pending(vol)) {
      return true;
    } else {
      relink = vol->names_twice != 0 || vol->orphans != 0;
    }
    uint64_t moved = 0, rebuilt = 0;
    if (relink && !run_pass(vol, kRelink, "** Moved %llu lost names.\n", false, &moved)) return false;
    // A directory the pass has to leave does not stop the other repairs.
    if (!run_pass(vol, kRebuild, "** Rebuilt %llu directory indexes.\n", false, &rebuilt)) return false;
    if (moved == 0 && rebuilt == 0) return true;
  }
  return true;
}

// Row 10: link counts and both bitmaps, a second time when problems remain.
bool counts_and_bitmaps(fsck_volume* vol) {
  for (int run = 0; run < 2 && fsck_check_problems(vol) != 0; run++) {
    uint64_t fixed = 0;
    if (kCountsAndBitmaps(vol, &fixed) != 0) return false;
    if (!flush_ok(vol)) return false;
    if (fixed == 0) return true;
    if (!after_pass(vol, "** Fixed %llu link counts and bitmap ranges.\n", fixed)) return false;
  }
  return true;
}

bool run_passes(fsck_volume* vol) {
  return run_rows(vol, kBefore, sizeof kBefore / sizeof kBefore[0]) && relink_and_rebuild(vol) &&
         run_rows(vol, &kOrphans, 1) && counts_and_bitmaps(vol) &&
         run_rows(vol, kAfter, sizeof kAfter / sizeof kAfter[0]);
}

const char* hibernation_word(const fsck_volume* vol) { return vol->hiber_unknown ? "unknown" : "hibernated"; }

// The answer of steps 5 and 8 of the journal driver.
int refuse_unsafe(fsck_volume* vol) {
  int status = vol->read_errors != 0 ? 4 : -1;
  release_keeping_hibernation(vol);
  return status;
}

int lfs_major_to_write() {
  const char* v = std::getenv("QUILLMERE_LFS_MAJOR");
  if (v != nullptr) {
    long m = std::strtol(v, nullptr, 10);
    if (m == 1 || m == 2) return static_cast<int>(m);
  }
  return 1;
}

// A record damaged in $MFT whose $MFTMirr copy the load read instead
// (from_mirror): the mirror copy is written over the damaged one and
// flushed.  It must come before any other write of the run, the replay's
// included: every record is found through record 0, the log through record
// 2, and the first write sets the dirty flag, which lives in record 3 and
// cannot be set in a damaged copy.  The flag is written to one copy,
// flushed, then to the other, so the whole mirror copy of record 3 is at most
// that one flag behind, and the run sets or clears the flag in both copies
// afterwards.  Record 0 is read and written where the load read it: at the
// boot sector's $MFT and $MFTMirr clusters.  A tear of a copy-back itself
// leaves the next run where this one started.  False after the failure line.
bool copy_back_record(fsck_volume* vol, uint64_t n) {
  std::vector<uint8_t> rec(vol->record_size);
  const int64_t at = static_cast<int64_t>(n) * vol->record_size;
  const int64_t cluster = vol->cluster_size;
  bool ok = fsck_mirror_read_raw(vol, n, rec.data()) == 0 &&
            (n == 0 ? fsck_dev_write(vol, vol->mft_lcn * cluster, rec.data(), rec.size()) == 0
                    : fsck_rl_rw(vol, &vol->mft_runs, at, rec.data(), rec.size(), 1) == 0);
  if (!ok || !flush_ok(vol)) {
    fsck_out_fprintf(stderr, "fsck_quillmere: cannot copy %s back from $MFTMirr\n", fsck_mirrored_name(n));
    return false;
  }
  fsck_out_printf("** Copied %s from $MFTMirr to $MFT.\n", fsck_mirrored_name(n));
  return true;
}

// The backup boot sector the load used (the primary refused) is written over
// the primary, one sector of the volume's size, and flushed.
bool copy_back_boot_sector(fsck_volume* vol) {
  std::vector<uint8_t> sec(vol->bytes_per_sector);
  int64_t at = 0;
  bool ok = fsck_boot_backup_read(vol, sec.data(), &at) == 0 &&
            fsck_dev_read(vol, at, sec.data(), sec.size()) == 0 && fsck_dev_write(vol, 0, sec.data(), sec.size()) == 0;
  if (!ok || !flush_ok(vol)) {
    fsck_out_fprintf(stderr, "fsck_quillmere: cannot copy the backup boot sector over the primary\n");
    return false;
  }
  fsck_out_printf("** Copied the backup boot sector over the damaged primary boot sector.\n");
  return true;
}

// Everything the load took from a copy goes back before anything else is
// written: the boot sector first (every other place is found through it),
// then the records.
bool copy_back_from_mirror(fsck_volume* vol) {
  if (vol->boot_from_backup) {
    if (!copy_back_boot_sector(vol)) return false;
    vol->boot_from_backup = 0;
  }
  for (uint64_t n = 0; n < 16; n++) {
    if (!((vol->from_mirror >> n) & 1)) continue;
    if (!copy_back_record(vol, n)) return false;
    vol->from_mirror = static_cast<uint16_t>(vol->from_mirror & ~(1u << n));
  }
  return true;
}

}  // namespace

int fsck_repair_unsafe(fsck_volume* vol) {
  if (vol->read_errors != 0) {
    fsck_out_printf("** Read errors; not repairing.\n");
    return 1;
  }
  if (vol->system_lost != 0) {
    fsck_out_printf("** A system file is unreadable in every copy; not repairing.\n");
    return 1;
  }
  if (vol->hiber_unknown || vol->hibernated) {
    fsck_out_printf("** Windows hibernation state is %s; not repairing.\n", hibernation_word(vol));
    return 1;
  }
  return 0;
}

int fsck_vol_reopen(fsck_volume* vol, const char* path) {
  uint8_t verbose = vol->verbose, link_report = vol->link_report;
  void* ctx = vol->host_ctx;
  fsck_host_io_fn io = vol->host_io;
  fsck_host_flush_fn flush = vol->host_flush;
  uint64_t size = static_cast<uint64_t>(vol->dev_size);
  uint32_t sector = vol->sector_size;
  fsck_check_free(vol);
  fsck_vol_close(vol);
  *vol = fsck_volume{};
  vol->verbose = verbose;
  vol->link_report = link_report;
  int rc = io != nullptr ? fsck_vol_open_host(vol, ctx, io, flush, size, sector, 0) : fsck_vol_open(vol, path, 0);
  if (rc != 0) return rc;
  return fsck_vol_load(vol);
}

uint64_t fsck_problems_beyond_deleted(const fsck_volume* vol) {
  uint64_t left = vol->rec_free_marked + vol->dangling + vol->clusters_free_marked + vol->reparse_stale +
                  vol->objid_stale + vol->mirror_fixable;
  uint64_t all = fsck_check_problems(vol);
  return all > left ? all - left : 0;
}

int fsck_repair(fsck_volume* vol, uint64_t problems, int keep_dirty) {
  if (vol->read_errors != 0 || vol->system_lost != 0) {
    fsck_repair_unsafe(vol);
    fsck_check_free(vol);
    return 4;
  }
  if (vol->hiber_unknown || vol->hibernated) {
    fsck_out_printf("** Windows hibernation state is %s; not repairing.\n", hibernation_word(vol));
    fsck_check_free(vol);
    return 4;
  }
  if (vol->from_mirror != 0 || vol->boot_from_backup) {
    // Nothing can be written before the boot sector and the system records
    // are whole again: each damaged one is copied back from its copy and
    // the volume checked afresh.
    bool copied = copy_back_from_mirror(vol);
    fsck_check_free(vol);
    if (!copied) return 8;
    if (fsck_analyse(vol) != 0) return 8;
    if (fsck_repair_unsafe(vol)) {
      fsck_check_free(vol);
      return 4;
    }
    problems = fsck_check_problems(vol);
  }
  if (problems != 0) {
    if ((vol->volume_flags & kDirty) == 0 && !set_dirty(vol)) {
      fsck_out_fprintf(stderr, "fsck_quillmere: cannot set the dirty flag\n");
      fsck_check_free(vol);
      return 8;
    }
    if (!run_passes(vol)) {
      fsck_out_fprintf(stderr, "fsck_quillmere: repair failed; the volume stays dirty\n");
      fsck_check_free(vol);
      return 4;
    }
    uint64_t left = fsck_check_problems(vol);
    if (left != 0) {
      fsck_out_printf("** %llu problems were left; the volume stays dirty.\n", static_cast<ull>(left));
      fsck_check_free(vol);
      return 4;
    }
  }
  if (!keep_dirty && (vol->volume_flags & kDirty) != 0) {
    if (!clear_dirty(vol)) {
      fsck_out_fprintf(stderr, "fsck_quillmere: cannot clear the dirty flag\n");
      fsck_check_free(vol);
      return 4;
    }
    fsck_out_printf("** Volume marked clean.\n");
  }
  fsck_out_printf("** The volume is consistent.\n");
  fsck_check_free(vol);
  return 0;
}

int fsck_journal(fsck_volume* vol, const char* path, int state, int kind) {
  int version = fsck_with_log(vol, [](const lfs_io* io) { return logfile_version(io); });
  int one_restart = 0, emptying = 0;
  bool replay_needed = false;
  if (state == LFS_STATE_IDLE || state == LFS_STATE_REPLAY) {
    one_restart = fsck_with_log(vol, [](const lfs_io* io) { return logfile_one_restart(io); });
    replay_needed = state == LFS_STATE_REPLAY;
  } else if (state == LFS_STATE_UNUSABLE) {
    return -1;
  } else {
    emptying = fsck_with_log(vol, [](const lfs_io* io) { return logfile_emptying(io); });
    if (kind != FSCK_JOURNAL_REPLAY && version <= 1 && !emptying && !fsck_deleted_nonempty_quick(vol)) return 0;
  }

  int h = fsck_check_hibernated(vol);
  if (h != 0) {
    fsck_out_printf(h > 0 ? "** Windows is hibernated on this volume; $LogFile left as it is.\n"
                          : "** Windows hibernation state is unknown; not writing.\n");
    vol->hibernated = h > 0;
    vol->hiber_unknown = h < 0;
    return -1;
  }

  // A torn $MFT record 0 or $Volume is whole again before the replay writes
  // anything.
  if (!copy_back_from_mirror(vol)) return 8;

  bool replayed = false;
  if (kind == FSCK_JOURNAL_REPLAY || replay_needed) {
    int r = fsck_replay_volume(vol, kind != FSCK_JOURNAL_REPLAY);
    if (vol->out_of_memory) return 8;
    if (r == FSCK_REPLAY_REFUSED) {
      fsck_out_printf("** $LogFile cannot be replayed; left as it is.\n");
      if (!(kind == FSCK_JOURNAL_REPLAY && !replay_needed)) return -1;
    } else if (r == FSCK_REPLAY_DONE) {
      if (fsck_vol_reopen(vol, path) != 0) return 8;
      replayed = true;
    } else if (r != FSCK_REPLAY_NOTHING) {
      return 4;
    }
  }

  if (fsck_check_all(vol) != 0) {
    fsck_out_fprintf(stderr, "fsck_quillmere: analysis failed\n");
    fsck_check_free(vol);
    return 8;
  }
  fsck_check_report(vol);
  if (vol->read_errors != 0 || vol->system_lost != 0 || vol->hiber_unknown || vol->hibernated) {
    fsck_repair_unsafe(vol);
    return refuse_unsafe(vol);
  }
  if (kind != FSCK_JOURNAL_REPAIR) {
    uint64_t beyond = fsck_problems_beyond_deleted(vol);
    if (beyond != 0) {
      fsck_out_printf("** %llu problems %s; $LogFile left as it is.\n", static_cast<ull>(beyond),
                      replayed ? "after the replay" : "on the volume");
      fsck_check_free(vol);
      return replayed ? 4 : -1;
    }
  }
  uint64_t freed = 0, left = 0;
  if (fsck_deleted_free(vol, 1, &freed, &left) != 0) {
    fsck_check_free(vol);
    return 8;
  }
  if (freed != 0) {
    bool ok = ((vol->volume_flags & kDirty) != 0 || set_dirty(vol)) && fsck_deleted_free(vol, 0, &freed, &left) == 0 &&
              flush_ok(vol);
    fsck_check_free(vol);
    if (!ok) {
      fsck_out_fprintf(stderr, "fsck_quillmere: freeing $Extend\\$Deleted failed\n");
      return 4;
    }
    if (fsck_analyse(vol) != 0) return 8;
  }
  if (freed != 0 || left != 0)
    fsck_out_printf("** $Extend\\$Deleted: %llu file(s) freed, %llu left.\n", static_cast<ull>(freed),
                    static_cast<ull>(left));
  uint64_t problems = fsck_check_problems(vol);
  if (fsck_repair_unsafe(vol) != 0) return refuse_unsafe(vol);
  if (kind != FSCK_JOURNAL_REPAIR) {
    uint64_t beyond = fsck_problems_beyond_deleted(vol);
    if (beyond != 0) {
      fsck_out_printf("** %llu problems other than what freeing $Extend\\$Deleted leaves; not repairing.\n",
                      static_cast<ull>(beyond));
      fsck_check_free(vol);
      return 4;
    }
  }
  int result = fsck_repair(vol, problems, kind != FSCK_JOURNAL_REPLAY);

  char text[96];
  if (kind == FSCK_JOURNAL_REPAIR && replayed && result == 4) {
    bool ok = flush_ok(vol) && fsck_with_log(vol, [](const lfs_io* io) { return logfile_mark_clean(io); }) == 0 &&
              flush_ok(vol) && fsck_with_log(vol, [](const lfs_io* io) { return logfile_empty(io); }) == 0 &&
              flush_ok(vol) && log_state(vol, text, sizeof text) == LFS_STATE_NOTHING;
    if (!ok) {
      fsck_out_fprintf(stderr, "fsck_quillmere: cannot write $LogFile\n");
      return 4;
    }
    fsck_out_printf("** $LogFile marked clean and emptied (replayed); the volume stays dirty.\n");
    return 4;
  }
  if (kind == FSCK_JOURNAL_REPLAY || result != 0) return result;

  if (state != LFS_STATE_NOTHING) {
    if (!flush_ok(vol) || fsck_with_log(vol, [](const lfs_io* io) { return logfile_mark_clean(io); }) != 0 ||
        !flush_ok(vol)) {
      fsck_out_fprintf(stderr, "fsck_quillmere: cannot write $LogFile\n");
      return 4;
    }
    if (log_state(vol, text, sizeof text) != LFS_STATE_NOTHING) {
      fsck_out_fprintf(stderr, "fsck_quillmere: $LogFile still not clean: %s\n", text);
      return 4;
    }
    fsck_out_printf("** $LogFile marked clean (%s).\n", replayed ? "replayed" : "nothing to replay");
  }
  if (version > 1 || replayed || emptying || one_restart) {
    if (fsck_with_log(vol, [](const lfs_io* io) { return logfile_empty(io); }) != 0 || !flush_ok(vol)) {
      fsck_out_fprintf(stderr, "fsck_quillmere: cannot empty $LogFile\n");
      return 4;
    }
    if (log_state(vol, text, sizeof text) != LFS_STATE_NOTHING) {
      fsck_out_fprintf(stderr, "fsck_quillmere: $LogFile still not clean: %s\n", text);
      return 4;
    }
    fsck_out_printf("** $LogFile emptied.\n");
  }
  if ((vol->volume_flags & kDirty) != 0) {
    if (!clear_dirty(vol)) {
      fsck_out_fprintf(stderr, "fsck_quillmere: cannot clear the dirty flag\n");
      return 4;
    }
    fsck_out_printf("** Volume marked clean.\n");
  }
  return 0;
}

int fsck_logfile_format_emptied(fsck_volume* vol, const char* state_text) {
  if (std::strcmp(state_text, "empty") != 0) {
    fsck_out_printf("** $LogFile is not emptied; left as it is.\n");
    return 0;
  }
  if ((vol->volume_flags & kDirty) != 0) {
    fsck_out_printf("** Volume is dirty; $LogFile left emptied (repair first).\n");
    return 4;
  }
  int h = fsck_check_hibernated(vol);
  vol->hibernated = h > 0;
  vol->hiber_unknown = h < 0;
  if (h != 0) {
    fsck_out_printf("** Windows hibernation %s; $LogFile left emptied.\n", h > 0 ? "on this volume" : "state unknown");
    return 4;
  }
  int major = lfs_major_to_write();
  uint64_t max_lsn = 0, records = 0, blocks = 0;
  if (fsck_volume_max_lsn(vol, &max_lsn, &records, &blocks) != 0) {
    fsck_out_fprintf(stderr, "fsck_quillmere: cannot read the volume for its LSNs\n");
    return 8;
  }
  fsck_out_printf("** Highest LSN on the volume: 0x%llx (%llu mft records, %llu index blocks).\n",
                  static_cast<ull>(max_lsn), static_cast<ull>(records), static_cast<ull>(blocks));
  uint64_t checkpoint = 0;
  if (fsck_logfile_format(vol, max_lsn, major, &checkpoint) != 0 || !flush_ok(vol)) return 4;
  char text[96];
  if (log_state(vol, text, sizeof text) != LFS_STATE_NOTHING || std::strncmp(text, "clean", 5) != 0) {
    fsck_out_fprintf(stderr, "fsck_quillmere: the new $LogFile is not clean: %s\n", text);
    return 4;
  }
  fsck_out_printf("** $LogFile: new LFS %d.%d log, clean checkpoint at 0x%llx.\n", major, major == 1 ? 1 : 0,
                  static_cast<ull>(checkpoint));
  return 0;
}

int fsck_logfile_reset(fsck_volume* vol, const char* why) {
  if (fsck_with_log(vol, [](const lfs_io* io) { return logfile_empty(io); }) != 0 || !flush_ok(vol)) {
    fsck_out_fprintf(stderr, "fsck_quillmere: cannot empty $LogFile\n");
    return 4;
  }
  char text[96];
  log_state(vol, text, sizeof text);
  fsck_out_printf("** $LogFile %s; emptied.\n", why);
  return fsck_logfile_format_emptied(vol, text);
}
