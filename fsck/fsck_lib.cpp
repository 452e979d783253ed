// The checker's entry points inside the file-system module: the check (the
// same run modes over a volume reached through host I/O callbacks, every line
// going to the caller's line callback), and the log preparation that runs
// before a read-write mount.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fsck/fsck_check.h"
#include "fsck/fsck_journal.h"
#include "fsck/fsck_replay.h"
#include "fsck/logfile/lfs_reader.h"

// Opens a volume through the caller's I/O callbacks, loads it, and either checks it or readies its
// log for a read-write mount. The check sends its lines to the caller's sink, set once the mode is
// accepted and removed before returning, while log preparation answers with one line of text. Both
// keep the volume on the stack and run work that allocates under fsck_guard, then consult
// out_of_memory. Log preparation decides from the log state text, which it reads again after
// changing the log.
int quillmere_check(void* host_ctx, fsck_host_io_fn host_io, fsck_host_flush_fn host_flush,
                    uint64_t dev_size, uint32_t sector_size, const char* name, char mode,
                    int force, fsck_line_fn line_cb, void* line_ctx) {
  if (mode == 'p') mode = 'y';
  if (!mode || !strchr("HWnqy", mode)) return 8;
  fsck_out_sink(line_cb, line_ctx);
  int status;
  fsck_volume vol;
  bool rw = mode == 'y' || mode == 'H';
  if (!host_io ||
      fsck_guard(&vol, [&] {
        return fsck_vol_open_host(&vol, host_ctx, host_io, host_flush, dev_size, sector_size, rw ? 0 : 1);
      }) != 0 ||
      fsck_vol_load(&vol) != 0) {
    fsck_out_printf("** %s: cannot read an NTFS volume.\n", name);
    fsck_vol_close(&vol);
    status = 8;
  } else if (mode == 'q') {
    char text[96];
    int log_state = fsck_guard(&vol, [&] { return fsck_logfile_state(&vol, text, sizeof text); });
    bool dirty = vol.volume_flags & 1;
    // Tested before the printout because text has no initial value and may be unfilled when memory
    // ran out.
    if (vol.out_of_memory) {
      fsck_out_fprintf(stderr, "fsck_quillmere: out of memory\n");
      status = 8;
    } else {
      fsck_out_printf("** %s: volume is %s; $LogFile: %s.\n", name, dirty ? "dirty" : "clean", text);
      // A dirty volume answers 3 even when its log is clean.
      status = dirty || log_state == 2 || log_state == 3 ? 3 : 0;
    }
    fsck_vol_close(&vol);
  } else {
    status = fsck_run_mode(&vol, name, mode, force);
  }
  fsck_out_sink(nullptr, nullptr);
  return status;
}

namespace {

// The one-line texts of the entry points used before a read-write mount.
void put_text(char* text, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// A null or zero-sized buffer is skipped, so callers pass theirs on unchecked; longer text is cut
// to fit and still terminated.
void put_text(char* text, size_t size, const char* fmt, ...) {
  if (text == nullptr || size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, size, fmt, ap);
  va_end(ap);
}

int log_call(fsck_volume* vol, int (*fn)(const lfs_io*)) { return fsck_with_log(vol, fn); }

// An idle log on a dirty volume skips the marking and, unless its text is "empty", ends at the
// last return untouched.
int log_prepare(fsck_volume* vol, char* text, size_t size) {
  char state_text[96];
  int state = fsck_logfile_state(vol, state_text, sizeof state_text);
  const char* done = "was emptied";
  if (state == LFS_STATE_IDLE && (vol->volume_flags & 1) == 0) {
    // Both are read before marking writes to the log, since they decide afterwards whether it is
    // also emptied.
    int version = log_call(vol, logfile_version);
    int one_restart = log_call(vol, logfile_one_restart);
    // Nothing has been written yet, so this return leaves the volume unchanged.
    int h = fsck_check_hibernated(vol);
    if (h != 0) {
      put_text(text, size, "$LogFile %s: left as it is (Windows %s)", state_text,
               h > 0 ? "is hibernated" : "hibernation state unknown");
      return 0;
    }
    // The && chain stops at the first failure: the mark must be flushed before the log may be
    // emptied.
    bool ok = fsck_dev_flush(vol) == 0 && log_call(vol, logfile_mark_clean) == 0 && fsck_dev_flush(vol) == 0;
    // A version 1 log with one_restart 0 is only marked; version 2 is emptied too.
    if (ok && (version > 1 || one_restart)) ok = log_call(vol, logfile_empty) == 0 && fsck_dev_flush(vol) == 0;
    if (!ok) {
      put_text(text, size, "$LogFile %s: marking it clean failed (left read-only)", state_text);
      return 4;
    }
    // Refills state_text, so the tests below see the log as it now is.
    if (fsck_logfile_state(vol, state_text, sizeof state_text) != LFS_STATE_NOTHING) {
      put_text(text, size, "$LogFile still not clean after marking: %s", state_text);
      return 4;
    }
    if (strcmp(state_text, "empty") != 0) {
      put_text(text, size, "$LogFile in use, nothing to replay: marked clean, as Windows does (%s)", state_text);
      return 0;
    }
    done = "in use, nothing to replay: marked clean and emptied, as fsck -j";
  }
  // Reached by a log found empty and by one emptied above; done tells them apart in the text.
  if (strcmp(state_text, "empty") == 0) {
    int result = fsck_logfile_format_emptied(vol, state_text);
    put_text(text, size, "$LogFile %s: %s", done,
             result == 0 ? "new clean log (journal on)"
                         : "left emptied (dirty or hibernated volume, or a write failed: journal off)");
    return result;
  }
  put_text(text, size, "$LogFile %s: left as it is", state_text);
  return 0;
}

}  // namespace

int quillmere_log_prepare(void* host_ctx, fsck_host_io_fn host_io, fsck_host_flush_fn host_flush,
                          uint64_t dev_size, uint32_t sector_size, char* text, size_t text_size) {
  fsck_volume vol;
  int result;
  if (host_io == nullptr ||
      fsck_guard(&vol, [&] {
        return fsck_vol_open_host(&vol, host_ctx, host_io, host_flush, dev_size, sector_size, 0);
      }) != 0 ||
      fsck_vol_load(&vol) != 0) {
    put_text(text, text_size, "cannot read the volume");
    result = 8;
  } else {
    result = fsck_guard(&vol, [&] { return log_prepare(&vol, text, text_size); });
    // Running out of memory overrides whatever result and text log_prepare left.
    if (vol.out_of_memory) {
      put_text(text, text_size, "out of memory");
      result = 8;
    }
  }
  fsck_check_free(&vol);
  fsck_vol_close(&vol);
  return result;
}
