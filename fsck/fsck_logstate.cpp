// Locates $LogFile on the checker volume and hands it to the log reader.

#include <cstdio>
#include <cstring>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/logfile/lfs_reader.h"

namespace {

struct log_ctx {
  fsck_volume* vol;
  fsck_runlist rl;
};

int io_read(void* c, uint64_t off, void* buf, uint32_t len) {
  auto* x = static_cast<log_ctx*>(c);
  return fsck_rl_rw(x->vol, &x->rl, static_cast<int64_t>(off), buf, len, 0);
}
int io_write(void* c, uint64_t off, const void* buf, uint32_t len) {
  auto* x = static_cast<log_ctx*>(c);
  return fsck_rl_rw(x->vol, &x->rl, static_cast<int64_t>(off), const_cast<void*>(buf), len, 1);
}
int io_flush(void* c) { return fsck_dev_flush(static_cast<log_ctx*>(c)->vol) == 0 ? 0 : -1; }

}  // namespace

int fsck_logfile_runlist(fsck_volume* vol, fsck_runlist* rl, uint64_t* size) {
  std::vector<uint8_t> rec(vol->record_size);
  if (rec.empty() || fsck_mft_read_record(vol, 2, rec.data(), 0) != 0 || !fsck_rec_sane(rec.data(), rec.size())) return -1;
  for (const uint8_t* a = fsck_attr_next(rec.data(), rec.size(), nullptr); a != nullptr;
       a = fsck_attr_next(rec.data(), rec.size(), a)) {
    if (fsck_attr_type(a) != AT_DATA || fsck_attr_name_len(a) != 0) continue;
    if (!fsck_attr_nonres(a) || fsck_rl_decode(a, rl) != 0) return -1;
    int64_t ds = fsck_attr_data_size(a), covered = fsck_rl_bytes(vol, rl);
    if (ds < 0 || covered < 0) return -1;
    *size = static_cast<uint64_t>(ds < covered ? ds : covered);
    return 0;
  }
  return -1;
}

int fsck_logfile_state(fsck_volume* vol, char* text, size_t size) {
  log_ctx ctx{vol, {}};
  uint64_t log_size = 0;
  bool found = fsck_logfile_runlist(vol, &ctx.rl, &log_size) == 0;
  lfs_io io{&ctx, io_read, vol->read_only ? nullptr : io_write, io_flush, log_size};
  int state = logfile_state(found ? &io : nullptr, text, size);
  fsck_rl_free(&ctx.rl);
  // The log reader says so in its text; it is no state of the log.
  if (strcmp(text, "out of memory") == 0) vol->out_of_memory = 1;
  return state;
}
