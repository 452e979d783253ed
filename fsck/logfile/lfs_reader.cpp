// $LogFile reader and state.
//
// Restart pages: a page is structurally valid when it reads, its header
// passes the restart-page header check of the log format (lfs_format.h), both
// page sizes are 4096 and its update sequence checks out.  A chosen page in
// use must also pass the restart area and client list checks.  Only a valid "RSTR" page is
// ever chosen; of two, the one with the higher current LSN (page 0 on a tie).
//
// Record pages: a page position may have several images, its home page and
// tail copies (pages 2 .. first record page - 1) that the writer leaves when
// it flushes a partial page.  The image with the highest key wins: the last
// end LSN (offset 32) in a 1.x log, the last LSN (offset 8) in a 2.0 log.
// A continuation page whose LSN is below the record being read is left over
// from an earlier pass through the log and makes the record unreadable.
//
// State texts, word for word: "unreadable", "empty", "checked by chkdsk",
// "no valid restart page", "clean, being emptied", "clean",
// "unexpected restart area", "client is not NTFS", "out of memory",
// "in use", "records after the checkpoint (0x%llx < 0x%llx)",
// "checkpoint record 0x%llx unreadable", "a record after the checkpoint
// (0x%llx)", "checkpoint version %u.%u", "in use, nothing to replay",
// "dirty pages or open transactions at the checkpoint", and the suffix
// "; one restart page torn, the other used".

#include "fsck/logfile/lfs_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint64_t kNoPage = UINT64_MAX;
constexpr uint32_t kEmptyChunk = 64 * 1024;
// Records above this size are walked once without copying before their
// buffer is allocated, so that a hostile length costs no memory.
constexpr uint32_t kCheckFirstAbove = 1u << 20;

void set_text(char* text, size_t size, const char* s) {
  if (text != nullptr && size > 0) std::snprintf(text, size, "%s", s);
}

// Reads `len` bytes at `offset`, refusing anything outside the log.
bool io_read(const lfs_io& io, uint64_t offset, void* buf, uint32_t len) {
  if (io.read == nullptr || offset > io.size || len > io.size - offset) return false;
  return io.read(io.ctx, offset, buf, len) == 0;
}

bool io_write(const lfs_io& io, uint64_t offset, const void* buf, uint32_t len) {
  if (io.write == nullptr || offset > io.size || len > io.size - offset) return false;
  return io.write(io.ctx, offset, buf, len) == 0;
}

// One restart page as read and checked.
struct RestartPage {
  bool read_ok = false;
  bool valid = false;  // structurally valid, "RSTR" or "CHKD"
  bool rstr = false;
  uint8_t raw[LFS_PAGE_SIZE];
  uint8_t fixed[LFS_PAGE_SIZE];
  uint32_t ra = 0;     // restart area offset

  uint64_t current_lsn() const { return lfs_ld64(fixed + ra + RA_CURRENT_LSN); }
  bool clean() const {
    return lfs_ld16(fixed + ra + RA_INUSE_LIST) == LFS_NO_CLIENT ||
           (lfs_ld16(fixed + ra + RA_FLAGS) & RA_FLAG_CLEAN) != 0;
  }
};

void load_restart_page(const lfs_io& io, int k, RestartPage* p) {
  p->read_ok = io_read(io, static_cast<uint64_t>(k) * LFS_PAGE_SIZE, p->raw, LFS_PAGE_SIZE);
  if (!p->read_ok) return;
  std::memcpy(p->fixed, p->raw, LFS_PAGE_SIZE);
  bool rstr = std::memcmp(p->raw, "RSTR", 4) == 0;
  bool chkd = std::memcmp(p->raw, "CHKD", 4) == 0;
  if (!rstr && !chkd) return;
  if (lfs_restart_header_check(p->raw, static_cast<uint64_t>(k) * LFS_PAGE_SIZE) != LFS_RESTART_OK) return;
  if (lfs_ld32(p->raw + RP_SYS_PAGE) != LFS_PAGE_SIZE || lfs_ld32(p->raw + RP_LOG_PAGE) != LFS_PAGE_SIZE)
    return;
  if (!lfs_usa_unfix(p->fixed)) return;
  uint32_t ra = lfs_ld16(p->fixed + RP_RA_OFS);
  p->ra = ra;
  p->valid = true;
  p->rstr = rstr;
}

struct RestartPair {
  RestartPage page[2];
};

RestartPair* load_restart_pair(const lfs_io& io) {
  RestartPair* pair = new (std::nothrow) RestartPair;
  if (pair == nullptr) return nullptr;
  load_restart_page(io, 0, &pair->page[0]);
  load_restart_page(io, 1, &pair->page[1]);
  return pair;
}

uint8_t* alloc_page(uint32_t size) { return static_cast<uint8_t*>(std::calloc(1, size)); }

uint64_t last_page(const lfs_reader* r) { return r->size / r->page_size - 1; }

bool is_record_page(const lfs_reader* r, uint64_t p) {
  return p >= r->first_page && p <= last_page(r);
}

// The home record page a kept tail copy stands for, or kNoPage.
uint64_t tail_home_of(const lfs_reader* r, const uint8_t* img) {
  uint64_t at8 = lfs_ld64(img + PG_LAST_LSN);
  if (r->major >= 2) {
    // A 2.0 tail copy carries its home offset in the u32 at 60.  Prefer it:
    // the LSN at offset 8 is the last record with bytes in the page, which
    // may have started in an earlier page.
    uint32_t home = lfs_ld32(img + PG_TAIL_HOME_V2);
    if (home != 0 && home % r->page_size == 0 && is_record_page(r, home / r->page_size))
      return home / r->page_size;
    uint64_t p = lfs_lsn_to_offset(at8, r->seqbits) / r->page_size;
    if (is_record_page(r, p)) return p;
  }
  if (at8 % r->page_size == 0 && is_record_page(r, at8 / r->page_size)) return at8 / r->page_size;
  return kNoPage;
}

// Ranking key of a record page image.
uint64_t rank_key(const lfs_reader* r, const uint8_t* img) {
  return lfs_ld64(img + (r->major >= 2 ? PG_LAST_LSN : PG_LAST_END_LSN));
}

// Puts the best image of record page `p` into r->page.  Returns false when
// no valid image exists.
bool fetch_page(lfs_reader* r, uint64_t p) {
  if (r->page_index == p) return true;
  r->page_index = kNoPage;
  bool have = false;
  r->page_from_tail = 0;
  if (is_record_page(r, p) && io_read(r->io, p * r->page_size, r->page, r->page_size) &&
      std::memcmp(r->page, "RCRD", 4) == 0 && lfs_usa_unfix(r->page)) {
    have = true;
  }
  for (uint32_t i = 0; i < r->tail_count; i++) {
    if (r->tail_home[i] != p) continue;
    if (!have || rank_key(r, r->tail[i]) > rank_key(r, r->page)) {
      std::memcpy(r->page, r->tail[i], r->page_size);
      r->page_from_tail = 1;
      have = true;
    }
  }
  if (have) r->page_index = p;
  return have;
}

// The key a continuation page is held against the record's LSN with.
uint64_t staleness_key(const lfs_reader* r) {
  if (r->page_from_tail && r->major < 2) return lfs_ld64(r->page + PG_LAST_END_LSN);
  return lfs_ld64(r->page + PG_LAST_LSN);
}

// Reads `len` bytes of log records starting at byte `offset` into `buf`
// (nullptr: only checks that they can be read).  A continuation starts at the
// data offset of the next page; after the last page comes the first record
// page and *wrapped is set.  `min_lsn` (0: none) rejects stale continuation
// pages.  *end receives the byte offset just past the last byte read.
bool read_bytes(lfs_reader* r, uint64_t offset, uint8_t* buf, uint64_t len, uint64_t min_lsn,
                bool* wrapped, uint64_t* end) {
  uint64_t p = offset / r->page_size;
  uint32_t ofs = static_cast<uint32_t>(offset % r->page_size);
  if (!is_record_page(r, p) || ofs < r->data_ofs) return false;
  uint64_t pages_left = last_page(r) - r->first_page + 1;  // a record never laps the log
  bool first = true;
  *wrapped = false;
  while (true) {
    if (pages_left-- == 0) return false;
    if (!fetch_page(r, p)) return false;
    if (min_lsn != 0 && !first && staleness_key(r) < min_lsn) return false;
    uint64_t n = r->page_size - ofs;
    if (n > len) n = len;
    if (buf != nullptr) {
      std::memcpy(buf, r->page + ofs, n);
      buf += n;
    }
    len -= n;
    ofs += static_cast<uint32_t>(n);
    if (len == 0) {
      *end = p * r->page_size + ofs;
      return true;
    }
    p++;
    if (p > last_page(r)) {
      p = r->first_page;
      *wrapped = true;
    }
    ofs = r->data_ofs;
    first = false;
  }
}

void load_tails(lfs_reader* r, bool* oom) {
  *oom = false;
  for (uint64_t i = 2; i < r->first_page && r->tail_count < LFS_MAX_TAIL; i++) {
    if ((i + 1) * r->page_size > r->size) break;
    if (!io_read(r->io, i * r->page_size, r->page, r->page_size)) continue;
    if (std::memcmp(r->page, "RCRD", 4) != 0 || !lfs_usa_unfix(r->page)) continue;
    uint64_t home = tail_home_of(r, r->page);
    if (home == kNoPage) continue;
    uint8_t* img = alloc_page(r->page_size);
    if (img == nullptr) {
      *oom = true;
      return;
    }
    std::memcpy(img, r->page, r->page_size);
    r->tail[r->tail_count] = img;
    r->tail_home[r->tail_count] = home;
    r->tail_count++;
  }
}

int begin_impl(const lfs_io* io, lfs_reader* r, char* text, size_t text_size) {
  set_text(text, text_size, "unreadable");
  r->page_index = kNoPage;
  if (io == nullptr || io->read == nullptr) return LFS_STATE_UNUSABLE;
  r->io = *io;
  r->size = io->size;

  RestartPair* pair = load_restart_pair(*io);
  if (pair == nullptr) {
    set_text(text, text_size, "out of memory");
    return LFS_STATE_UNUSABLE;
  }
  struct Free {
    RestartPair* p;
    ~Free() { delete p; }
  } free_pair{pair};
  RestartPage* pg = pair->page;

  if (pg[0].read_ok && pg[1].read_ok && lfs_all_ff(pg[0].raw, LFS_PAGE_SIZE) &&
      lfs_all_ff(pg[1].raw, LFS_PAGE_SIZE)) {
    set_text(text, text_size, "empty");
    return LFS_STATE_NOTHING;
  }

  int chosen = -1;
  if (pg[0].valid && pg[0].rstr) chosen = 0;
  if (pg[1].valid && pg[1].rstr && (chosen < 0 || pg[1].current_lsn() > pg[0].current_lsn()))
    chosen = 1;
  if (chosen < 0) {
    if (pg[0].valid || pg[1].valid) {
      set_text(text, text_size, "checked by chkdsk");
      return LFS_STATE_NOTHING;
    }
    set_text(text, text_size, "no valid restart page");
    return LFS_STATE_UNUSABLE;
  }
  const RestartPage& c = pg[chosen];
  const RestartPage& other = pg[1 - chosen];
  if (!other.valid) {
    if (other.read_ok && lfs_all_ff(other.raw, LFS_PAGE_SIZE) && c.clean()) {
      set_text(text, text_size, "clean, being emptied");
      return LFS_STATE_NOTHING;
    }
    r->torn = 1;
  }
  if (c.clean()) {
    set_text(text, text_size, "clean");
    return LFS_STATE_NOTHING;
  }

  const uint8_t* ra = c.fixed + c.ra;
  r->page_size = lfs_ld32(c.fixed + RP_LOG_PAGE);
  r->seqbits = lfs_ld32(ra + RA_SEQBITS);
  int16_t major = static_cast<int16_t>(lfs_ld16(c.fixed + RP_MAJOR));
  r->major = major;
  r->first_page = lfs_first_page(major);
  r->data_ofs = lfs_ld16(ra + RA_DATA_OFS);
  uint32_t client_array = lfs_ld16(ra + RA_CLIENT_ARRAY);
  if (lfs_ld16(ra + RA_INUSE_LIST) != 0 || lfs_ld16(ra + RA_LOG_CLIENTS) != 1 || r->seqbits < 8 ||
      r->seqbits > 63 || r->data_ofs < 40 || r->data_ofs >= r->page_size || (major != 1 && major != 2) ||
      lfs_ld64(ra + RA_FILE_SIZE) != r->size || lfs_restart_area_check(c.fixed) != LFS_RESTART_OK ||
      lfs_restart_clients_check(c.fixed) != LFS_RESTART_OK ||
      r->size < static_cast<uint64_t>(r->first_page + 4) * r->page_size || c.ra + client_array > 3936) {
    set_text(text, text_size, "unexpected restart area");
    return LFS_STATE_UNUSABLE;
  }
  const uint8_t* client = ra + client_array;
  static const uint8_t kNtfs[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
  if (lfs_ld32(client + CR_NAME_LEN) != 8 || std::memcmp(client + CR_NAME, kNtfs, 8) != 0) {
    set_text(text, text_size, "client is not NTFS");
    return LFS_STATE_UNUSABLE;
  }
  r->current_lsn = lfs_ld64(ra + RA_CURRENT_LSN);
  r->restart_lsn = lfs_ld64(client + CR_RESTART_LSN);
  r->oldest_lsn = lfs_ld64(client + CR_OLDEST_LSN);
  r->page = alloc_page(r->page_size);
  bool oom = r->page == nullptr;
  if (!oom) load_tails(r, &oom);
  if (oom) {
    set_text(text, text_size, "out of memory");
    return LFS_STATE_UNUSABLE;
  }
  set_text(text, text_size, "in use");
  return LFS_STATE_REPLAY;
}

}  // namespace

int lfs_begin(const lfs_io* io, lfs_reader* r, char* text, size_t text_size) {
  std::memset(r, 0, sizeof(*r));
  return begin_impl(io, r, text, text_size);
}

int lfs_record(lfs_reader* r, uint64_t lsn, lfs_record_info* out) {
  if (r->page == nullptr) return LFS_RECORD_MISSING;
  uint64_t offset = lfs_lsn_to_offset(lsn, r->seqbits);
  uint8_t hdr[LFS_HEADER_LEN];
  bool wrapped = false;
  uint64_t end = 0;
  if (!read_bytes(r, offset, hdr, LFS_HEADER_LEN, 0, &wrapped, &end)) return LFS_RECORD_MISSING;
  if (lfs_ld64(hdr + RH_THIS_LSN) != lsn) return LFS_RECORD_MISSING;
  uint32_t data_len = lfs_ld32(hdr + RH_DATA_LEN);
  if (data_len > r->size) return LFS_RECORD_TOO_LONG;
  uint64_t need = static_cast<uint64_t>(data_len) + LFS_HEADER_LEN;
  if (need > kCheckFirstAbove && !read_bytes(r, offset, nullptr, need, lsn, &wrapped, &end))
    return LFS_RECORD_MISSING;
  if (need > r->record_size) {
    if (need > UINT32_MAX) return LFS_RECORD_TOO_LONG;
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(r->record, need));
    if (grown == nullptr) return LFS_RECORD_TOO_LONG;
    r->record = grown;
    r->record_size = static_cast<uint32_t>(need);
  }
  if (!read_bytes(r, offset, r->record, need, lsn, &wrapped, &end)) return LFS_RECORD_MISSING;

  const uint8_t* h = r->record;
  out->lsn = lsn;
  out->previous_lsn = lfs_ld64(h + RH_PREV_LSN);
  out->undo_next_lsn = lfs_ld64(h + RH_UNDO_NEXT_LSN);
  out->data_length = data_len;
  out->client_id = lfs_ld16(h + RH_CLIENT_SEQ) | static_cast<uint32_t>(lfs_ld16(h + RH_CLIENT_INDEX)) << 16;
  out->type = lfs_ld32(h + RH_TYPE);
  out->transaction_id = lfs_ld32(h + RH_TX_ID);
  out->flags = lfs_ld16(h + RH_FLAGS);
  out->data = h + LFS_HEADER_LEN;

  uint64_t seq = lfs_lsn_to_seq(lsn, r->seqbits) + (wrapped ? 1 : 0);
  uint64_t next = (end + 7) & ~static_cast<uint64_t>(7);
  uint64_t page = next / r->page_size;
  uint64_t in_page = next % r->page_size;
  if (in_page == 0 || r->page_size - in_page < LFS_HEADER_LEN) {
    if (in_page != 0) page++;
    in_page = r->data_ofs;
  }
  if (page > last_page(r)) {
    page = r->first_page;
    seq++;
  }
  out->next_lsn = lfs_make_lsn(seq, page * r->page_size + in_page, r->seqbits);
  return LFS_RECORD_OK;
}

void lfs_close(lfs_reader* r) {
  std::free(r->page);
  r->page = nullptr;
  for (uint32_t i = 0; i < r->tail_count; i++) std::free(r->tail[i]);
  r->tail_count = 0;
  std::free(r->record);
  r->record = nullptr;
  r->record_size = 0;
  r->page_index = kNoPage;
}

int logfile_state(const lfs_io* io, char* text, size_t text_size) {
  lfs_reader r;
  int code = lfs_begin(io, &r, text, text_size);
  if (code == LFS_STATE_REPLAY) {
    lfs_record_info rec{};
    char buf[160];
    if (r.restart_lsn != r.current_lsn) {
      std::snprintf(buf, sizeof buf, "records after the checkpoint (0x%llx < 0x%llx)",
                    static_cast<unsigned long long>(r.restart_lsn),
                    static_cast<unsigned long long>(r.current_lsn));
    } else if (lfs_record(&r, r.restart_lsn, &rec) != LFS_RECORD_OK || rec.type != LFS_RECORD_RESTART ||
               rec.data_length < CP_MIN_SIZE || rec.data_length > r.page_size) {
      std::snprintf(buf, sizeof buf, "checkpoint record 0x%llx unreadable",
                    static_cast<unsigned long long>(r.restart_lsn));
      code = LFS_STATE_UNUSABLE;
    } else {
      uint32_t major = lfs_ld32(rec.data + CP_MAJOR);
      uint32_t minor = lfs_ld32(rec.data + CP_MINOR);
      bool in_flight = lfs_ld64(rec.data + CP_DPT_LSN) != 0 || lfs_ld64(rec.data + CP_TT_LSN) != 0 ||
                       lfs_ld32(rec.data + CP_DPT_LEN) != 0 || lfs_ld32(rec.data + CP_TT_LEN) != 0;
      uint64_t next = rec.next_lsn;
      lfs_record_info after{};
      if (lfs_record(&r, next, &after) != LFS_RECORD_MISSING) {
        std::snprintf(buf, sizeof buf, "a record after the checkpoint (0x%llx)",
                      static_cast<unsigned long long>(next));
      } else if (major >= 2) {
        std::snprintf(buf, sizeof buf, "checkpoint version %u.%u", major, minor);
        code = LFS_STATE_UNUSABLE;
      } else if (!in_flight) {
        std::snprintf(buf, sizeof buf, "in use, nothing to replay");
        code = LFS_STATE_IDLE;
      } else {
        std::snprintf(buf, sizeof buf, "dirty pages or open transactions at the checkpoint");
      }
    }
    set_text(text, text_size, buf);
  }
  if (code != LFS_STATE_UNUSABLE && r.torn && text != nullptr && text_size > 0) {
    size_t used = std::strlen(text);
    if (used < text_size)
      std::snprintf(text + used, text_size - used, "; one restart page torn, the other used");
  }
  lfs_close(&r);
  return code;
}

int logfile_mark_clean(const lfs_io* io) {
  if (io == nullptr) return -1;
  RestartPair* pair = load_restart_pair(*io);
  if (pair == nullptr) return -1;
  int marked = 0;
  int rc = 0;
  for (int k = 0; k < 2 && rc == 0; k++) {
    RestartPage& p = pair->page[k];
    if (!p.valid || !p.rstr) continue;
    // The flags lie in the first sector, clear of its sector-end word, so the
    // raw (still protected) image is changed in place.
    uint8_t* flags = p.raw + p.ra + RA_FLAGS;
    lfs_st16(flags, static_cast<uint16_t>(lfs_ld16(flags) | RA_FLAG_CLEAN));
    if (!io_write(*io, static_cast<uint64_t>(k) * LFS_PAGE_SIZE, p.raw, LFS_PAGE_SIZE)) rc = -1;
    else marked++;
  }
  delete pair;
  if (rc != 0) return rc;
  return marked > 0 ? 0 : -1;
}

int logfile_version(const lfs_io* io) {
  if (io == nullptr) return 0;
  RestartPair* pair = load_restart_pair(*io);
  if (pair == nullptr) return 0;
  int best = 0;
  for (const RestartPage& p : pair->page) {
    if (!p.valid) continue;
    int major = static_cast<int16_t>(lfs_ld16(p.fixed + RP_MAJOR));
    if (major > best) best = major;
  }
  delete pair;
  return best;
}

int logfile_empty(const lfs_io* io) {
  if (io == nullptr || io->size < 2 * LFS_PAGE_SIZE) return -1;
  uint8_t* ff = static_cast<uint8_t*>(std::malloc(kEmptyChunk));
  if (ff == nullptr) return -1;
  std::memset(ff, 0xFF, kEmptyChunk);
  int rc = 0;
  // Record and tail pages first; the restart pages go last, after a flush, so
  // that a log cut short in between reads as "being emptied", not as a log
  // whose restart area points at erased records.
  for (uint64_t at = 2 * LFS_PAGE_SIZE; at < io->size && rc == 0;) {
    uint64_t left = io->size - at;
    uint32_t n = left < kEmptyChunk ? static_cast<uint32_t>(left) : kEmptyChunk;
    if (!io_write(*io, at, ff, n)) rc = -1;
    at += n;
  }
  if (rc == 0 && io->flush != nullptr && io->flush(io->ctx) != 0) rc = -1;
  if (rc == 0 && !io_write(*io, 0, ff, 2 * LFS_PAGE_SIZE)) rc = -1;
  std::free(ff);
  return rc;
}

int logfile_emptying(const lfs_io* io) {
  if (io == nullptr) return 0;
  RestartPair* pair = load_restart_pair(*io);
  if (pair == nullptr) return 0;
  int erased = 0;
  for (const RestartPage& p : pair->page) {
    if (p.read_ok && lfs_all_ff(p.raw, LFS_PAGE_SIZE)) erased++;
  }
  delete pair;
  return erased == 1 ? 1 : 0;
}

int logfile_one_restart(const lfs_io* io) {
  if (io == nullptr) return 0;
  RestartPair* pair = load_restart_pair(*io);
  if (pair == nullptr) return 0;
  bool good[2], damaged[2];
  for (int k = 0; k < 2; k++) {
    const RestartPage& p = pair->page[k];
    good[k] = p.valid && p.rstr;
    damaged[k] = !good[k] && (!p.read_ok || !lfs_all_ff(p.raw, LFS_PAGE_SIZE));
  }
  delete pair;
  return (good[0] && damaged[1]) || (good[1] && damaged[0]) ? 1 : 0;
}
