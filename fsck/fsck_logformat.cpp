// Re-creating $LogFile on the checker volume, above the highest LSN it
// carries.  See fsck_journal.h.  Because the writer sends a partial
// page only to a tail copy, a re-created log lands in the restart pages and
// tail page 2; the old home record pages keep their bytes, which readers
// ignore by their lower keys.

#include "fsck/fsck_journal.h"

#include <cstring>
#include <new>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_replay.h"
#include "fsck/fsck_out.h"
#include "fsck/fsck_volume.h"
#include "fsck/journal/nl_log.h"

namespace {

// Finds the highest LSN stamped on the volume's MFT records and index blocks, and writes a new log
// above a given LSN. The two entry points do not call each other: the maximum from
// fsck_volume_max_lsn is the kind of value fsck_logfile_format takes as highest_lsn. The scan only
// reads, moving index runs through one buffer of this size.
constexpr size_t kChunk = 1u << 20;

void to_stderr(void*, const char* line) { fsck_out_fprintf(stderr, "%s", line); }

}  // namespace

// Returns -1 when the buffer cannot be allocated or a read fails; the outputs then hold only what
// was seen so far, so the maximum must not be used.
int fsck_volume_max_lsn(fsck_volume* vol, uint64_t* max_lsn, uint64_t* records, uint64_t* index_blocks) {
  *max_lsn = 0;
  *records = 0;
  *index_blocks = 0;
  std::vector<uint8_t> raw(vol->record_size), rec(vol->record_size);
  uint8_t* chunk = new (std::nothrow) uint8_t[kChunk];
  if (chunk == nullptr || raw.empty()) {
    delete[] chunk;
    return -1;
  }
  int rc = 0;
  for (uint64_t n = 0; n < vol->record_count && rc == 0; n++) {
    if (fsck_mft_read_record(vol, n, raw.data(), 1) != 0) {
      rc = -1;
      break;
    }
    if (std::memcmp(raw.data(), "FILE", 4) != 0) continue;
    (*records)++;
    // Taken before the in-use and sanity tests below, so the LSN of a freed or damaged record
    // still counts as long as its signature is intact.
    uint64_t lsn = ntfs_get_le64(raw.data() + 8);
    if (lsn > *max_lsn) *max_lsn = lsn;
    rec = raw;
    if ((fsck_rec_flags(rec.data()) & 1) == 0 || fsck_mst_unfix(rec.data(), rec.size()) != 0 ||
        !fsck_rec_sane(rec.data(), rec.size()))
      continue;
    for (const uint8_t* a = fsck_attr_next(rec.data(), rec.size(), nullptr); a != nullptr && rc == 0;
         a = fsck_attr_next(rec.data(), rec.size(), a)) {
      if (fsck_attr_type(a) != AT_INDEX_ALLOCATION || !fsck_attr_nonres(a)) continue;
      fsck_runlist rl;
      // A run list that does not decode skips this attribute only; the scan goes on and can still
      // return 0.
      if (fsck_rl_decode(a, &rl) != 0) {
        fsck_rl_free(&rl);
        continue;
      }
      for (int32_t i = 0; i < rl.count && rc == 0; i++) {
        const fsck_run& run = rl.runs[i];
        // A negative LCN marks a sparse run, which has no clusters to read.
        if (run.lcn < 0 || run.length <= 0) continue;
        uint64_t start = static_cast<uint64_t>(run.lcn) * vol->cluster_size;
        uint64_t bytes = static_cast<uint64_t>(run.length) * vol->cluster_size;
        // A run of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB.
        for (uint64_t at = 0; at < bytes && rc == 0; at += kChunk) {
          size_t n = bytes - at < kChunk ? static_cast<size_t>(bytes - at) : kChunk;
          if (fsck_dev_read(vol, static_cast<int64_t>(start + at), chunk, n) != 0) {
            rc = -1;
            break;
          }
          // Tests each 512-byte step, so the index block size need not be known: a 4096-byte block
          // is tried at eight offsets and matches at its first. The k + 16 bound keeps the LSN
          // read at offset 8 inside the buffer. No index bitmap is consulted, so blocks no longer
          // in use count as well.
          for (size_t k = 0; k + 16 <= n; k += 512) {
            if (std::memcmp(chunk + k, "INDX", 4) != 0) continue;
            (*index_blocks)++;
            uint64_t l = ntfs_get_le64(chunk + k + 8);
            if (l > *max_lsn) *max_lsn = l;
          }
        }
      }
      fsck_rl_free(&rl);
    }
  }
  delete[] chunk;
  return rc;
}

// Returns -1 without writing when $LogFile cannot be located. The access is closed on both paths.
int fsck_logfile_format(fsck_volume* vol, uint64_t highest_lsn, int version, uint64_t* lsn) {
  fsck_log_access log;
  int rc = -1;
  if (fsck_log_access_open(vol, &log) == 0)
    rc = logfile_format_io(&log.writer_io, log.size, vol->cluster_size, highest_lsn, version, lsn, to_stderr, nullptr);
  fsck_log_access_close(&log);
  return rc;
}
