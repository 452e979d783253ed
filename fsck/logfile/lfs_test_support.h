// Test support for the $LogFile code: a log held in memory with injectable
// failures, and a builder for restart pages.  Header-only; tests only.

#ifndef QM_FSCK_LOGFILE_LFS_TEST_SUPPORT_H_
#define QM_FSCK_LOGFILE_LFS_TEST_SUPPORT_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "fsck/logfile/lfs_format.h"
#include "fsck/logfile/lfs_reader.h"

namespace lfs_test {

// A $LogFile in memory.  Reads and writes inside [fail_from, fail_to) fail;
// `writes` and `flushes` count successful calls; `write_budget` (when >= 0)
// lets that many more writes succeed, then every write fails.
struct MemLog {
  std::vector<uint8_t> bytes;
  uint64_t fail_from = UINT64_MAX, fail_to = 0;
  bool fail_writes = false;
  int write_budget = -1;
  int writes = 0, flushes = 0;
  std::vector<std::pair<uint64_t, uint32_t>> write_log;  // (offset, length) of each write

  explicit MemLog(uint64_t size, uint8_t fill = 0xFF) : bytes(size, fill) {}

  bool Hits(uint64_t off, uint32_t len) const { return off < fail_to && off + len > fail_from; }

  static int Read(void* ctx, uint64_t off, void* buf, uint32_t len) {
    auto* m = static_cast<MemLog*>(ctx);
    if (off + len > m->bytes.size() || m->Hits(off, len)) return -1;
    std::memcpy(buf, m->bytes.data() + off, len);
    return 0;
  }
  static int Write(void* ctx, uint64_t off, const void* buf, uint32_t len) {
    auto* m = static_cast<MemLog*>(ctx);
    if (off + len > m->bytes.size() || m->Hits(off, len) || m->fail_writes) return -1;
    if (m->write_budget == 0) return -1;
    if (m->write_budget > 0) m->write_budget--;
    std::memcpy(m->bytes.data() + off, buf, len);
    m->writes++;
    m->write_log.emplace_back(off, len);
    return 0;
  }
  static int Flush(void* ctx) {
    static_cast<MemLog*>(ctx)->flushes++;
    return 0;
  }

  lfs_io Io() { return lfs_io{this, &Read, &Write, &Flush, bytes.size()}; }
  uint8_t* Page(uint64_t index) { return bytes.data() + index * LFS_PAGE_SIZE; }
};

// Fields of a restart page as the writer lays it out (area at 48, client
// array at 64).  Defaults describe a clean 1.1 log of `file_size` bytes.
struct RestartSpec {
  const char* magic = "RSTR";
  int16_t major = 1, minor = 1;
  uint64_t file_size = 0;
  uint64_t current_lsn = 0;
  uint16_t log_clients = 1;
  uint16_t free_list = 0, inuse_list = 0xFFFF;
  uint16_t flags = RA_FLAG_CLEAN;
  uint32_t seqbits = 0;  // 0: derived from file_size
  uint16_t data_ofs = 64;
  uint64_t oldest_lsn = 0, restart_lsn = 0;
  const char* client = "NTFS";
  uint16_t usn = 7;

  RestartSpec& InUse() {
    free_list = 0xFFFF;
    inuse_list = 0;
    flags = 0;
    return *this;
  }
};

inline void WriteRestartPage(uint8_t* page, const RestartSpec& s) {
  std::memset(page, 0, LFS_PAGE_SIZE);
  std::memcpy(page, s.magic, 4);
  lfs_st16(page + RP_USA_OFS, 30);
  lfs_st16(page + RP_USA_COUNT, 9);
  lfs_st32(page + RP_SYS_PAGE, LFS_PAGE_SIZE);
  lfs_st32(page + RP_LOG_PAGE, LFS_PAGE_SIZE);
  lfs_st16(page + RP_RA_OFS, 48);
  lfs_st16(page + RP_MINOR, static_cast<uint16_t>(s.minor));
  lfs_st16(page + RP_MAJOR, static_cast<uint16_t>(s.major));
  uint8_t* ra = page + 48;
  lfs_st64(ra + RA_CURRENT_LSN, s.current_lsn);
  lfs_st16(ra + RA_LOG_CLIENTS, s.log_clients);
  lfs_st16(ra + RA_FREE_LIST, s.free_list);
  lfs_st16(ra + RA_INUSE_LIST, s.inuse_list);
  lfs_st16(ra + RA_FLAGS, s.flags);
  lfs_st32(ra + RA_SEQBITS, s.seqbits ? s.seqbits : lfs_seqbits(s.file_size));
  lfs_st16(ra + RA_LENGTH, 224);
  lfs_st16(ra + RA_CLIENT_ARRAY, 64);
  lfs_st64(ra + RA_FILE_SIZE, s.file_size);
  lfs_st16(ra + RA_HEADER_LEN, 48);
  lfs_st16(ra + RA_DATA_OFS, s.data_ofs);
  lfs_st32(ra + RA_OPEN_COUNT, 1);
  uint8_t* cr = ra + 64;
  lfs_st64(cr + CR_OLDEST_LSN, s.oldest_lsn);
  lfs_st64(cr + CR_RESTART_LSN, s.restart_lsn);
  lfs_st16(cr + CR_PREV, 0xFFFF);
  lfs_st16(cr + CR_NEXT, 0xFFFF);
  size_t n = std::strlen(s.client);
  lfs_st32(cr + CR_NAME_LEN, static_cast<uint32_t>(2 * n));
  for (size_t i = 0; i < n && i < 64; i++) cr[CR_NAME + 2 * i] = static_cast<uint8_t>(s.client[i]);
  lfs_usa_stamp(page, s.usn);
}

}  // namespace lfs_test

#endif  // QM_FSCK_LOGFILE_LFS_TEST_SUPPORT_H_
