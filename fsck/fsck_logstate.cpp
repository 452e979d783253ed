// Locates $LogFile on the checker volume and hands it to the log code.

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_replay.h"
#include "fsck/logfile/lfs_reader.h"

namespace {

int io_read(void* c, uint64_t off, void* buf, uint32_t len) {
  auto* x = static_cast<fsck_log_access*>(c);
  return fsck_rl_rw(x->vol, &x->rl, static_cast<int64_t>(off), buf, len, 0);
}
int io_write(void* c, uint64_t off, const void* buf, uint32_t len) {
  auto* x = static_cast<fsck_log_access*>(c);
  return fsck_rl_rw(x->vol, &x->rl, static_cast<int64_t>(off), const_cast<void*>(buf), len, 1);
}
int io_flush(void* c) { return fsck_dev_flush(static_cast<fsck_log_access*>(c)->vol) == 0 ? 0 : -1; }
void* io_alloc(void*, uint64_t n) { return new (std::nothrow) uint8_t[n](); }
void io_free(void*, void* p, uint64_t) { delete[] static_cast<uint8_t*>(p); }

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

int fsck_log_access_open(fsck_volume* vol, fsck_log_access* log) {
  log->vol = vol;
  log->size = 0;
  log->found = fsck_logfile_runlist(vol, &log->rl, &log->size) == 0;
  // A read-only volume's log is read-only: the routines that would change
  // it fail instead of reaching the device.
  log->io = lfs_io{log, io_read, vol->read_only ? nullptr : io_write, io_flush, log->size};
  log->writer_io = lfsw_io{log, io_read, io_write, io_flush, io_alloc, io_free, nullptr};
  return log->found ? 0 : -1;
}

void fsck_log_access_close(fsck_log_access* log) {
  fsck_rl_free(&log->rl);
  log->found = false;
}

int fsck_logfile_state(fsck_volume* vol, char* text, size_t size) {
  fsck_log_access log;
  fsck_log_access_open(vol, &log);
  int state = logfile_state(log.found ? &log.io : nullptr, text, size);
  fsck_log_access_close(&log);
  // The log reader says so in its text; it is no state of the log.
  if (strcmp(text, "out of memory") == 0) vol->out_of_memory = 1;
  return state;
}
