// The checker's $LogFile replay and dump.
//
// A replay brings a volume whose $LogFile is in use back to a consistent
// state: after the analysis (fsck/logfile/lfs_analysis.h), a redo pass
// re-applies every logged page change that may not have reached the disk, an
// undo pass rolls back the transactions that never finished, and the changed
// clusters are written to the volume.  All work is done on in-memory copies
// of clusters and pages, so a failure before the write phase leaves the
// volume untouched; the replay never writes $LogFile itself (the journal
// driver decides afterwards what happens to the log).  The dump prints what
// the analysis found and runs the same pass without writing.
//
// Every LCN a log record names is checked to lie inside the volume before it
// is read, and nothing is written outside it.
//
// Not thread-safe (one volume per process, as the rest of the checker).

#ifndef QM_FSCK_FSCK_REPLAY_H_
#define QM_FSCK_FSCK_REPLAY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "fsck/fsck_volume.h"
#include "fsck/journal/lfsw.h"
#include "fsck/logfile/lfs_analysis.h"
#include "fsck/logfile/lfs_reader.h"

// ---- the $LogFile of a checker volume ------------------------------------------

// The log as the log code reaches it: byte access through the $LogFile
// runlist of the volume (MFT record 2's unnamed $DATA), for the reader (`io`)
// and for the writer (`writer_io`: zeroed page buffers, no barrier).  Both
// are usable only when `found`; the access must stay in place while they
// are in use.
struct fsck_log_access {
  fsck_volume* vol = nullptr;
  fsck_runlist rl;
  uint64_t size = 0;
  bool found = false;
  lfs_io io{};
  lfsw_io writer_io{};
};

// Locates the log; 0, or -1 when it cannot be located (io then stays unusable
// and the log code reads it as "unreadable").  Release with
// fsck_log_access_close either way.
int fsck_log_access_open(fsck_volume* vol, fsck_log_access* log);
void fsck_log_access_close(fsck_log_access* log);

// Runs f(io) with the volume's log (io nullptr when it cannot be located)
// and answers what f answers.
template <class F>
auto fsck_with_log(fsck_volume* vol, F f) {
  fsck_log_access log;
  fsck_log_access_open(vol, &log);
  auto r = f(log.found ? &log.io : nullptr);
  fsck_log_access_close(&log);
  return r;
}

// ---- the redo and undo pass ---------------------------------------------------------

struct fsck_redo_cluster {
  bool dirty = false;
  bool pinned = false;  // part of a page image
  std::vector<uint8_t> bytes;
};

struct fsck_redo_page {
  int64_t first_lcn = 0;
  uint32_t offset = 0;  // in the first cluster
  uint32_t length = 0;
  bool file = false;    // "FILE" page, else "INDX"
  bool valid = false;   // magic matched and fixups good
  bool torn = false;    // magic matched, fixups bad
  uint64_t lsn_at_load = 0;
  std::vector<int64_t> lcns;
  std::vector<uint8_t> image;    // fixups removed
  std::vector<uint8_t> as_read;
};

struct fsck_redo_state {
  lfs_analysis* analysis = nullptr;
  fsck_volume* vol = nullptr;
  uint32_t cluster_size = 0;
  std::unordered_map<int64_t, fsck_redo_cluster> clusters;
  std::vector<fsck_redo_page> pages;
  std::unordered_multimap<int64_t, size_t> pages_by_lcn;
  uint64_t cached_bytes = 0;
  uint32_t clusters_read = 0, clusters_changed = 0;
  uint64_t undo_mark = 0;
  uint32_t redo_counts[LOG_MAX_OP + 1] = {};
  uint32_t undo_counts[LOG_MAX_OP + 1] = {};
  uint32_t undone_transactions = 0, skipped_not_dirty = 0, skipped_page_newer = 0;
  uint32_t cut_records = 0, cut_transactions = 0;
  bool failed = false;
  char error[160] = {};
};

// The pass over a complete analysis, in memory: 0, or -1 with the first
// error in state->error.  The state is reset first.
int fsck_redo_run(lfs_analysis* analysis, fsck_volume* vol, fsck_redo_state* state);
// The pass's summary lines, to standard output (the output sink in the
// library).
void fsck_redo_report(const fsck_redo_state* state);
// Drops the caches.
void fsck_redo_free(fsck_redo_state* state);

// ---- replay and dump ------------------------------------------------------------------

enum : int {
  FSCK_REPLAY_DONE = 0,         // replayed and written
  FSCK_REPLAY_NOTHING = 1,      // nothing to replay
  FSCK_REPLAY_REFUSED = 2,      // the log cannot be replayed; nothing written
  FSCK_REPLAY_WRITE_FAILED = 3, // a write to the volume failed, or the dirty flag could not be set
};

// Analyses and replays the log; with set_dirty, sets the volume's dirty flag
// before the first write.
int fsck_replay_volume(fsck_volume* vol, int set_dirty);

// Prints the analysis and runs the pass without writing: 0 when the log needs
// nothing or the pass succeeds, 4 otherwise.
int fsck_replay_dump(fsck_volume* vol);

// Marks the volume out of memory when the analysis or the pass failed for
// lack of memory.
void fsck_note_out_of_memory(fsck_volume* vol, const lfs_analysis* analysis, const fsck_redo_state* state);

// Test hook (builds made for testing only): QUILLMERE_REPLAY_END, read with
// base 0, as the last LSN the analysis walk may read.
void fsck_replay_end_hook(lfs_analysis* analysis);

#endif  // QM_FSCK_FSCK_REPLAY_H_
