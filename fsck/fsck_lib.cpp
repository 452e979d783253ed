// The checker's entry point inside the file-system module: the same run modes
// over a volume reached through host I/O callbacks, every line going to the
// caller's line callback.

#include <cstring>

#include "fsck/fsck_check.h"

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
    if (vol.out_of_memory) {
      fsck_out_fprintf(stderr, "fsck_quillmere: out of memory\n");
      status = 8;
    } else {
      fsck_out_printf("** %s: volume is %s; $LogFile: %s.\n", name, dirty ? "dirty" : "clean", text);
      status = dirty || log_state == 2 || log_state == 3 ? 3 : 0;
    }
    fsck_vol_close(&vol);
  } else {
    status = fsck_run_mode(&vol, name, mode, force);
  }
  fsck_out_sink(nullptr, nullptr);
  return status;
}
