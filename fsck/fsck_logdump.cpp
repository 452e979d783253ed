// The $LogFile dump of mode -J: what the analysis found, then the redo and
// undo pass in memory with its summary.  It never writes to the volume.

#include <cstdio>
#include <new>

#include "fsck/fsck_check.h"
#include "fsck/fsck_replay.h"

namespace {

// Prints the log analysis as plain text lines and then runs redo and undo over the same analysis
// in memory. fsck_replay_dump opens the log, lets lfs_analyse fill the analysis, and hands it
// first to print_analysis and then to fsck_redo_run, so the printed tables show what the pass
// works from. The log access stays open until the results are freed. Status 0 means nothing to
// replay or a pass that succeeded; otherwise it is 4.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

void print_analysis(const lfs_analysis* a) {
  fsck_out_printf("** $LogFile analysis: %s%s\n", a->failed ? "INCOMPLETE: " : "complete", a->failed ? a->error : "");
  fsck_out_printf("lfs %d current_lsn 0x%llx restart_lsn 0x%llx oldest_lsn 0x%llx\n", a->reader.major,
                  ull(a->reader.current_lsn), ull(a->reader.restart_lsn), ull(a->reader.oldest_lsn));
  if (a->have_checkpoint) {
    fsck_out_printf("checkpoint %u.%u start 0x%llx open_attrs %d names %d dirty_pages %d transactions %d\n",
                    a->cp_major, a->cp_minor, ull(a->cp_start_lsn), static_cast<int>(a->open_attr_entries),
                    static_cast<int>(a->name_entries), static_cast<int>(a->table_dirty_pages),
                    static_cast<int>(a->table_transactions.size()));
  }
  // Bounded twice: table_dirty_pages limits the output to the leading entries, and the vector size
  // keeps the index valid if that count is larger. With a count of 3 and 5 entries, the first 3
  // are printed.
  for (uint32_t i = 0; i < a->table_dirty_pages && i < a->dirty_pages.size(); i++) {
    const lfs_dirty_page& p = a->dirty_pages[i];
    fsck_out_printf("dirty_page target 0x%x vcn 0x%llx oldest 0x%llx lcns %u lcn0 0x%llx\n", p.target, ull(p.vcn),
                    ull(p.oldest_lsn), p.lcn_count, ull(p.lcns.empty() ? 0 : static_cast<uint64_t>(p.lcns[0])));
  }
  fsck_out_printf("redo_start 0x%llx\n", ull(a->redo_start));
  fsck_out_printf("records %u log_end 0x%llx walk_next 0x%llx (%s)\n", static_cast<unsigned>(a->records.size()),
                  ull(a->log_end), ull(a->walk_next), a->walk_text);
  // The counter array needs LOG_MAX_OP + 2 slots: one for each code from 0 to LOG_MAX_OP, and a
  // last one printed as "other".
  for (uint16_t op = 0; op <= LOG_MAX_OP; op++) {
    if (a->op_counts[op] != 0) fsck_out_printf("op %s %u\n", lfs_op_name(op), a->op_counts[op]);
  }
  if (a->op_counts[LOG_MAX_OP + 1] != 0) fsck_out_printf("op %s %u\n", "other", a->op_counts[LOG_MAX_OP + 1]);
  for (const lfs_open_attr& o : a->open_attrs) {
    char name[256] = "";
    if (!o.name.empty()) fsck_name_to_utf8(o.name.data(), o.name.size(), name, sizeof name);
    // An MFT reference keeps the record number in its low 48 bits and a sequence number above
    // them, so 0x0005000000000020 prints as mft 32.
    fsck_out_printf("open_attr 0x%x type 0x%x mft %llu%s", o.target, o.type, ull(o.file_ref & 0xFFFFFFFFFFFFull),
                    o.index < 0 ? " (walk)" : "");
    if (!o.name.empty()) fsck_out_printf(" \"%s\"", name);
    fsck_out_printf("\n");
  }
  int unfinished = 0;
  // Counted in a pass of its own because the total is printed ahead of the detail lines.
  for (const lfs_transaction& t : a->transactions) unfinished += t.finished ? 0 : 1;
  fsck_out_printf("transactions %d unfinished %d\n", static_cast<int>(a->transactions.size()), unfinished);
  for (const lfs_transaction& t : a->transactions) {
    if (t.finished) continue;
    fsck_out_printf("unfinished tid 0x%x records %u (%u with undo) 0x%llx..0x%llx%s\n", t.id, t.records,
                    t.records_with_undo, ull(t.first_lsn), ull(t.last_lsn), t.prepared ? " prepared" : "");
  }
}

}  // namespace

int fsck_replay_dump(fsck_volume* vol) {
  fsck_log_access log;
  fsck_log_access_open(vol, &log);
  auto* analysis = new (std::nothrow) lfs_analysis;
  auto* state = new (std::nothrow) fsck_redo_state;
  // Stays 4 unless a branch below proves better, which covers a failed analysis too.
  int result = 4;
  if (analysis != nullptr && state != nullptr) {
    fsck_replay_end_hook(analysis);
    char text[96];
    int code = lfs_analyse(log.found ? &log.io : nullptr, analysis, text, sizeof text);
    if (code != LFS_STATE_REPLAY) {
      fsck_out_printf("** $LogFile: %s; nothing to analyse.\n", text);
      result = code == LFS_STATE_NOTHING ? 0 : 4;
    } else {
      print_analysis(analysis);
      // An incomplete analysis is still printed, but it is never fed to the redo pass.
      if (!analysis->failed) {
        result = fsck_redo_run(analysis, vol, state) == 0 ? 0 : 4;
        fsck_redo_report(state);
      }
      // After a failed analysis the redo state was never run, so null is passed in its place.
      fsck_note_out_of_memory(vol, analysis, analysis->failed ? nullptr : state);
    }
    fsck_redo_free(state);
    lfs_analysis_free(analysis);
  } else {
    // The 4 returned here does not reach the user: fsck_run_mode sees the flag and turns the
    // status into 8.
    vol->out_of_memory = 1;
  }
  delete state;
  delete analysis;
  fsck_log_access_close(&log);
  return result;
}
