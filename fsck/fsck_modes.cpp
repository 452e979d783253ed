// The run-mode dispatcher shared by the command-line program and the library.

#include <cstring>

#include "fsck/fsck_check.h"
#include "fsck/fsck_deleted.h"
#include "fsck/fsck_journal.h"
#include "fsck/fsck_replay.h"

namespace {

int mode_hibernation_discard(fsck_volume* vol, int log_state) {
  int h = fsck_check_hibernated(vol);
  if (h == 0) {
    fsck_out_printf("** Windows is not hibernated on this volume; nothing to discard.\n");
    return 0;
  }
  if (h < 0) {
    fsck_out_printf("** Cannot tell whether Windows is hibernated; left as it is.\n");
    return 4;
  }
  if (log_state != 0 || (vol->volume_flags & 1)) {
    fsck_out_printf(
        "** Windows is hibernated, but the journal is not clean or the volume is dirty; left as "
        "it is.\n");
    return 4;
  }
  if (fsck_hiber_discard(vol) != 0) return 4;
  if (fsck_check_hibernated(vol) == 0) {
    fsck_out_printf(
        "** Windows hibernation discarded: the first 4 KiB of hiberfil.sys are zero; Windows will "
        "start fresh (its saved session is lost).\n");
    return 0;
  }
  fsck_out_printf("** hiberfil.sys was written, but the volume still looks hibernated.\n");
  return 8;
}

// A $LogFile whose restart pages are neither valid nor erased: nothing in it
// can be replayed, and no mount accepts the volume until it is re-created.
bool log_unusable(int log_state, const char* text) {
  return log_state == LFS_STATE_UNUSABLE && std::strcmp(text, "no valid restart page") == 0;
}

// A clean log with one restart page torn, as a power cut while the log was
// being closed leaves it: our reader takes the other page, but ntfs-3g and
// Windows do not write to such a volume.  A repair writes the log anew.
bool log_torn_clean(int log_state, const char* text) {
  static constexpr char kTorn[] = "; one restart page torn, the other used";
  const size_t n = std::strlen(text), k = sizeof kTorn - 1;
  return log_state == LFS_STATE_NOTHING && n > k && std::strcmp(text + n - k, kTorn) == 0;
}

int analysis_path(fsck_volume* vol, char mode, bool bad_log, bool torn_log = false) {
  if (fsck_analyse(vol) != 0) return 8;
  uint64_t problems = fsck_check_problems(vol);
  if (bad_log) fsck_out_printf("$LogFile has no valid restart page.\n");
  if (mode != 'n') {
    int status = fsck_repair(vol, problems, 0);
    if (status != 0) return status;
    if (bad_log) return fsck_logfile_reset(vol, "had no valid restart page");
    if (torn_log) return fsck_logfile_reset(vol, "had a torn restart page");
    return 0;
  }
  if (bad_log) problems++;
  int status = problems ? 4 : 0;
  if (mode == 'n') {
    fsck_out_printf("** %s\n", problems ? "Problems were found (not fixed: -n)."
                                        : "The volume appears to be consistent.");
  }
  fsck_check_free(vol);
  return status;
}

// A device that ends inside the volume is never written: a repair would
// take the records, indexes and clusters beyond the end for lost and free
// them, and a write past the end of an image would grow it with zeros.
int refuse_cut_short(const fsck_volume* vol) {
  fsck_out_printf(
      "** The device ends inside the volume (clusters %llu to %llu are missing): nothing was written.  A repair "
      "would free what lies beyond the end; copy the volume whole, or check it with -n to see what is missing.\n",
      static_cast<unsigned long long>(vol->device_end_cluster),
      static_cast<unsigned long long>(vol->total_clusters - 1));
  return 4;
}

int run(fsck_volume* vol, const char* name, char mode, int force) {
  bool dirty = vol->volume_flags & 1;
  fsck_out_printf("** %s: NTFS %u.%u, %u-byte clusters, %llu mft records, volume is %s.\n", name,
                  vol->major, vol->minor, vol->cluster_size,
                  static_cast<unsigned long long>(vol->record_count), dirty ? "dirty" : "clean");
  if (mode == 'q') return dirty ? 3 : 0;
  if (mode == 'J') return fsck_replay_dump(vol);
  if (vol->device_end_cluster > 0 && std::strchr("yjRLDH", mode) != nullptr) return refuse_cut_short(vol);

  char text[96];
  int log_state = fsck_logfile_state(vol, text, sizeof text);
  if (vol->out_of_memory) return 8;
  fsck_out_printf("** $LogFile: %s.\n", text);

  switch (mode) {
    case 'W': {
      int h = fsck_check_hibernated(vol);
      fsck_out_printf("** Windows hibernation: %s%s.\n",
                      h > 0 ? "hibernated" : h == 0 ? "not hibernated" : "unknown",
                      log_state == 2 || log_state == 3 ? " (journal not replayed: may be stale)"
                                                       : "");
      return h > 0 ? 3 : h == 0 ? 0 : 4;
    }
    case 'H':
      return mode_hibernation_discard(vol, log_state);
    case 'n': {
      // A journal that needs replay is what a mount refuses: never "clean".
      const bool replay = log_state == LFS_STATE_REPLAY;
      if (!force && !dirty && !replay) {
        fsck_out_printf("** Volume is clean; use -f to check it anyway.\n");
        return 0;
      }
      // Such a volume is checked as a dirty one is; the status is the
      // check's, as for any volume that is not clean.
      if (replay) {
        fsck_out_printf("** The journal needs replay: the volume is not clean (not fixed: -n; -y "
                        "replays it).\n");
      }
      return analysis_path(vol, mode, log_unusable(log_state, text));
    }
    case 'D':
      return fsck_deleted_premount(vol, name, log_state);
    case 'L':
      return fsck_logfile_format_emptied(vol, text);
    case 'R':
    case 'j': {
      int r = fsck_journal(vol, name, log_state, mode == 'R' ? FSCK_JOURNAL_REPLAY : FSCK_JOURNAL_SETTLE);
      return r == -1 ? 4 : r;
    }
    case 'a': {
      if (log_state != LFS_STATE_REPLAY) return 0;
      if (vol->device_end_cluster > 0) return refuse_cut_short(vol);
      if (fsck_vol_reopen(vol, name) != 0) {
        fsck_out_fprintf(stderr, "fsck_quillmere: %s cannot be opened for writing; journal left as it is\n", name);
        return 8;
      }
      if (fsck_logfile_state(vol, text, sizeof text) != LFS_STATE_REPLAY) return 0;
      int r = fsck_journal(vol, name, LFS_STATE_REPLAY, FSCK_JOURNAL_SETTLE);
      return r == -1 ? 4 : r;
    }
    case 'y':
      if (log_state == LFS_STATE_IDLE || log_state == LFS_STATE_REPLAY) {
        int r = fsck_journal(vol, name, log_state, FSCK_JOURNAL_REPAIR);
        if (r != -1 || vol->out_of_memory) return r;
        if (vol->hibernated || vol->hiber_unknown) return 4;
      }
      return analysis_path(vol, mode, log_unusable(log_state, text), log_torn_clean(log_state, text));
    default:
      fsck_out_fprintf(stderr, "fsck_quillmere: mode -%c is not available in this build\n", mode);
      return 8;
  }
}

}  // namespace

int fsck_run_mode(fsck_volume* vol, const char* name, char mode, int force) {
  int status = fsck_guard(vol, [&] { return run(vol, name, mode, force); });
  fsck_check_free(vol);
  fsck_vol_close(vol);
  // A write that reached a read-only volume failed the work it was part of.
  if (vol->ro_write_refused) status = 8;
  // Whatever was concluded after memory ran out is not a verdict on the disk.
  if (vol->out_of_memory) {
    fsck_out_fprintf(stderr, "fsck_quillmere: out of memory\n");
    status = 8;
  }
  return status;
}
