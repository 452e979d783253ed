// Volume state probe over $LogFile and hiberfil.sys.
//
// $LogFile layout as read here (all little-endian, 4096-byte pages):
//   pages 0 and 1   restart pages "RSTR" (or "CHKD" after a check), two
//                   copies; the one with the greater current LSN is newer
//   pages 2 .. F-1  tail copies of the most recently written record pages
//                   (F = 4 for a version 1 log, 34 for version 2); a copy
//                   names its home page at offset 8 (version 1) or in the
//                   32-bit field at 60 (version 2)
//   pages F ..      record pages "RCRD" holding LFS records; a record never
//                   starts in the last 47 bytes of a page, and record data
//                   starts at the log page data offset in every page
// An LSN is (sequence number << (64 - bits)) | (byte offset >> 3).  The probe
// decides whether anything was logged after the last checkpoint: the NTFS
// client's restart LSN against the restart area's current LSN, then whether
// a record follows the checkpoint record.  Every read is bounded by the log
// size and the page's own fields; every failure becomes a verdict.

#include "ntfs/reader/ntfs_rd_probe.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_rd_internal.h"

using namespace ntfs_rd;

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kMaxTails = 32;
constexpr uint64_t kLfsHeader = 48;

enum class Verdict { kClean, kIdle, kReplay, kUnknown };

const char* VerdictWord(Verdict v) {
  switch (v) {
    case Verdict::kClean: return "clean";
    case Verdict::kIdle: return "idle";
    case Verdict::kReplay: return "replay";
    case Verdict::kUnknown: return "unknown";
  }
  return "unknown";
}

// Outcomes of reading an LFS record.
enum class RecordRead { kOk, kUnreadable, kTooLarge };

// Everything the probe holds; freed on destruction.
struct Probe {
  explicit Probe(ntfs_reader* reader) : r(reader), pages(reader), record(reader) {
    std::memset(&log, 0, sizeof(log));
    std::memset(tail_index, 0, sizeof(tail_index));
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe() { ntfs_rd_attr_close(r, &log); }

  ntfs_reader* r;
  ntfs_reader_attr log;  // $LogFile's unnamed $DATA
  uint64_t size = 0;
  uint64_t page_count = 0;
  uint8_t restart[2][kPage];
  uint32_t area_off[2] = {0, 0};  // 0: page invalid
  int chosen = -1;
  bool torn = false;
  uint32_t seq_bits = 0;
  uint32_t data_off = 0;
  int major = 0;
  uint64_t first_record_page = 0;
  // pages: one work page, then up to 32 tail pages.
  Buffer pages;
  uint32_t tails = 0;
  uint64_t tail_index[kMaxTails];  // record page each tail copy stands for (0: dropped)
  Buffer record;
  uint64_t record_cap = 0;

  uint8_t* work() { return pages.get(); }
  uint8_t* tail(uint32_t i) { return pages.get() + kPage * (1 + i); }

  int ReadPage(uint64_t index, uint8_t* buf) {
    uint64_t off;
    if (MulOverflow(index, kPage, &off)) return Q_EIO;
    return ntfs_rd_attr_read(r, &log, off, buf, kPage);
  }
  uint64_t LsnToOffset(uint64_t lsn) const {
    return (lsn << seq_bits) >> (seq_bits - 3);
  }
  uint64_t LsnSequence(uint64_t lsn) const { return lsn >> (64 - seq_bits); }
  uint64_t MakeLsn(uint64_t seq, uint64_t offset) const {
    return (seq << (64 - seq_bits)) | (offset >> 3);
  }
  // The page's LSN field that decides between copies.
  uint64_t CopyLsn(const uint8_t* page) const { return Le64(page + (major == 1 ? 32 : 8)); }
};

bool AllFF(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

bool ValidRecordPage(ntfs_reader* r, uint8_t* page) {
  return std::memcmp(page, "RCRD", 4) == 0 && ntfs_rd_fixup(r, page, kPage) == 0;
}

void LoadTails(Probe* p) {
  for (uint64_t idx = 2; idx < p->first_record_page && p->tails < kMaxTails; idx++) {
    uint32_t t = p->tails++;
    uint8_t* page = p->tail(t);
    p->tail_index[t] = 0;
    if (p->ReadPage(idx, page) || !ValidRecordPage(p->r, page)) continue;
    const uint64_t v = Le64(page + 8);
    uint64_t home = 0;
    bool found = false;
    if (p->major == 2) {
      // A 2.0 tail copy names its home page's byte offset in the 32-bit field
      // at 60.  Offset 8 holds the last LSN that ends on the page, which lies
      // on an earlier page when the copied page holds only the end of a
      // record begun before it; it serves only when the home field is unset.
      const uint64_t stamped = Le32(page + 60);
      if (stamped != 0 && stamped % kPage == 0) {
        home = stamped / kPage;
        found = home >= p->first_record_page && home < p->page_count;
      }
      if (!found) {
        home = p->LsnToOffset(v) / kPage;
        found = home >= p->first_record_page && home < p->page_count;
      }
    }
    if (!found && v % kPage == 0) home = v / kPage;
    if (home >= p->first_record_page && home < p->page_count) p->tail_index[t] = home;
  }
}

// Picks the newest valid copy of record page `index` into *out: the page
// itself or a tail copy of it.  *tail_v1 tells whether a version 1 tail copy
// was used.  False when no valid copy exists.
bool PageCopy(Probe* p, uint64_t index, const uint8_t** out, bool* tail_v1) {
  const uint8_t* best = nullptr;
  bool best_tail = false;
  uint8_t* home = p->work();
  if (p->ReadPage(index, home) == 0 && ValidRecordPage(p->r, home)) best = home;
  for (uint32_t t = 0; t < p->tails; t++) {
    if (p->tail_index[t] != index) continue;
    const uint8_t* c = p->tail(t);
    if (!best || p->CopyLsn(c) > p->CopyLsn(best)) {
      best = c;
      best_tail = true;
    }
  }
  *out = best;
  *tail_v1 = best_tail && p->major == 1;
  return best != nullptr;
}

// Reads n bytes of log records at a byte offset, across pages.  *end gets
// the offset after the last byte, *wrapped whether the read passed the last
// page.  With expect_lsn, pages after the first must not be older.
bool ReadLogBytes(Probe* p, uint64_t offset, uint64_t n, uint8_t* out, const uint64_t* expect_lsn,
                  uint64_t* end, bool* wrapped) {
  *wrapped = false;
  uint64_t page = offset / kPage;
  uint64_t in = offset % kPage;
  if (page < p->first_record_page || page >= p->page_count || in < p->data_off) return false;
  bool first = true;
  // No record is longer than the log: a read that would visit more pages
  // than the log has record pages is corrupt, not a reason to go round.
  uint64_t budget = p->page_count - p->first_record_page + 1;
  for (;;) {
    if (budget-- == 0) return false;
    const uint8_t* copy;
    bool tail_v1;
    if (!PageCopy(p, page, &copy, &tail_v1)) return false;
    if (!first && expect_lsn && Le64(copy + (tail_v1 ? 32 : 8)) < *expect_lsn) return false;
    uint64_t take = kPage - in < n ? kPage - in : n;
    std::memcpy(out, copy + in, take);
    out += take;
    n -= take;
    in += take;
    if (n == 0) {
      *end = page * kPage + in;
      return true;
    }
    first = false;
    page++;
    if (page >= p->page_count) {
      page = p->first_record_page;
      *wrapped = true;
    }
    in = p->data_off;
  }
}

// Reads the LFS record at an LSN into p->record (header then client data).
RecordRead ReadRecord(Probe* p, uint64_t lsn, uint32_t* type, uint32_t* data_len, uint64_t* next) {
  uint8_t header[kLfsHeader];
  uint64_t end;
  bool wrapped;
  const uint64_t offset = p->LsnToOffset(lsn);
  if (!ReadLogBytes(p, offset, kLfsHeader, header, nullptr, &end, &wrapped)) return RecordRead::kUnreadable;
  if (Le64(header) != lsn) return RecordRead::kUnreadable;
  const uint64_t len = Le32(header + 24);
  if (len > p->size) return RecordRead::kTooLarge;
  const uint64_t total = kLfsHeader + len;
  if (total > p->record_cap) {
    if (p->record.Take(total)) return RecordRead::kTooLarge;
    p->record_cap = total;
  }
  if (!ReadLogBytes(p, offset, total, p->record.get(), &lsn, &end, &wrapped)) return RecordRead::kUnreadable;
  *type = Le32(header + 32);
  *data_len = static_cast<uint32_t>(len);
  // Where the next record starts.
  uint64_t seq = p->LsnSequence(lsn) + (wrapped ? 1 : 0);
  uint64_t pos = (end + 7) & ~7ull;
  uint64_t left = kPage - pos % kPage;
  if (pos % kPage == 0 || left < kLfsHeader) {
    uint64_t page = pos % kPage == 0 ? pos / kPage : pos / kPage + 1;
    if (page >= p->page_count) {
      page = p->first_record_page;
      seq++;
    }
    pos = page * kPage + p->data_off;
  }
  *next = p->MakeLsn(seq, pos);
  return RecordRead::kOk;
}

void SetText(char* dst, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void SetText(char* dst, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(dst, cap, fmt, ap);
  va_end(ap);
}

// Judges one restart page read into p->restart[k]: the area offset when the
// page is valid, else 0.
uint32_t RestartPageValid(ntfs_reader* r, uint8_t* page) {
  bool rstr = std::memcmp(page, "RSTR", 4) == 0;
  bool chkd = std::memcmp(page, "CHKD", 4) == 0;
  if (!rstr && !chkd) return 0;
  if (Le32(page + 16) != kPage || Le32(page + 20) != kPage) return 0;
  if (ntfs_rd_fixup(r, page, kPage)) return 0;
  uint32_t area = Le16(page + 24);
  if (area < 30 || area > 4046) return 0;
  return area;
}

Verdict JudgeLog(Probe* p, char* text, size_t cap) {
  ntfs_reader* r = p->r;
  SetText(text, cap, "unreadable");
  ntfs_reader_inode ino;
  if (ntfs_rd_inode_open(r, NTFS_RD_LOGFILE, &ino)) return Verdict::kUnknown;
  int err = ntfs_rd_attr_find(r, &ino, kAtData, nullptr, 0, &p->log);
  ntfs_rd_inode_close(r, &ino);
  if (err || p->log.data_size > static_cast<uint64_t>(INT64_MAX)) return Verdict::kUnknown;
  p->size = p->log.data_size;
  p->page_count = p->size / kPage;
  if (p->size < 2 * kPage) {
    SetText(text, cap, "$LogFile too small");
    return Verdict::kUnknown;
  }
  // An emptied log.
  if (p->ReadPage(0, p->restart[0]) == 0 && AllFF(p->restart[0], kPage) &&
      p->ReadPage(1, p->restart[1]) == 0 && AllFF(p->restart[1], kPage)) {
    SetText(text, cap, "empty");
    return Verdict::kClean;
  }
  bool any_valid = false;
  uint64_t best_lsn = 0;
  for (int k = 0; k < 2; k++) {
    p->area_off[k] = 0;
    if (p->ReadPage(static_cast<uint64_t>(k), p->restart[k])) continue;
    p->area_off[k] = RestartPageValid(r, p->restart[k]);
    if (!p->area_off[k]) continue;
    any_valid = true;
    if (std::memcmp(p->restart[k], "RSTR", 4) != 0) continue;
    uint64_t lsn = Le64(p->restart[k] + p->area_off[k]);
    if (p->chosen < 0 || lsn > best_lsn) {
      p->chosen = k;
      best_lsn = lsn;
    }
  }
  if (p->chosen < 0) {
    SetText(text, cap, any_valid ? "checked by chkdsk" : "no valid restart page");
    return any_valid ? Verdict::kClean : Verdict::kUnknown;
  }
  const uint8_t* page = p->restart[p->chosen];
  const uint8_t* area = page + p->area_off[p->chosen];
  const uint16_t in_use = Le16(area + 12);
  const bool clean_area = in_use == 0xFFFF || (Le16(area + 14) & 2);
  const int other = 1 - p->chosen;
  if (!p->area_off[other]) {
    uint8_t* raw = p->restart[other];
    if (p->ReadPage(static_cast<uint64_t>(other), raw) == 0 && AllFF(raw, kPage) && clean_area) {
      SetText(text, cap, "clean, being emptied");
      return Verdict::kClean;
    }
    p->torn = true;
  }
  if (clean_area) {
    SetText(text, cap, "clean");
    return Verdict::kClean;
  }
  const uint32_t bits = Le32(area + 16);
  const uint32_t data_off = Le16(area + 38);
  const int major = static_cast<int16_t>(Le16(page + 28));
  const uint64_t first_record_page = major == 2 ? 34 : 4;
  const uint32_t clients = Le16(area + 22);
  if (in_use != 0 || Le16(area + 8) != 1 || bits < 8 || bits > 63 || data_off < 40 || data_off > 4095 ||
      (major != 1 && major != 2) || Le64(area + 24) != p->size ||
      p->size < (first_record_page + 4) * kPage || p->area_off[p->chosen] + clients > 3936) {
    SetText(text, cap, "unexpected restart area");
    return Verdict::kUnknown;
  }
  const uint8_t* client = area + clients;
  if (Le32(client + 28) != 8 || Le16(client + 32) != 'N' || Le16(client + 34) != 'T' ||
      Le16(client + 36) != 'F' || Le16(client + 38) != 'S') {
    SetText(text, cap, "client is not NTFS");
    return Verdict::kUnknown;
  }
  p->seq_bits = bits;
  p->data_off = data_off;
  p->major = major;
  p->first_record_page = first_record_page;
  const uint64_t current = Le64(area);
  const uint64_t restart = Le64(client + 8);
  if (p->pages.Take(kPage * (1 + kMaxTails))) {
    SetText(text, cap, "out of memory");
    return Verdict::kUnknown;
  }
  LoadTails(p);
  SetText(text, cap, "in use");
  if (restart != current) {
    SetText(text, cap, "records after the checkpoint (0x%llx < 0x%llx)", static_cast<unsigned long long>(restart),
            static_cast<unsigned long long>(current));
    return Verdict::kReplay;
  }
  uint32_t type = 0, len = 0;
  uint64_t next = 0;
  if (ReadRecord(p, restart, &type, &len, &next) != RecordRead::kOk || type != 2 || len < 64 || len > 4096) {
    SetText(text, cap, "checkpoint record 0x%llx unreadable", static_cast<unsigned long long>(restart));
    return Verdict::kUnknown;
  }
  const uint8_t* cp = p->record.get() + kLfsHeader;
  const uint32_t cp_major = Le32(cp);
  const uint32_t cp_minor = Le32(cp + 4);
  const bool nothing = Le64(cp + 32) == 0 && Le64(cp + 40) == 0 && Le32(cp + 56) == 0 && Le32(cp + 60) == 0;
  uint32_t ntype, nlen;
  uint64_t nnext;
  if (ReadRecord(p, next, &ntype, &nlen, &nnext) != RecordRead::kUnreadable) {
    SetText(text, cap, "a record after the checkpoint (0x%llx)", static_cast<unsigned long long>(next));
    return Verdict::kReplay;
  }
  if (cp_major > 1) {
    SetText(text, cap, "checkpoint version %u.%u", cp_major, cp_minor);
    return Verdict::kUnknown;
  }
  if (nothing) {
    SetText(text, cap, "in use, nothing to replay");
    return Verdict::kIdle;
  }
  SetText(text, cap, "dirty pages or open transactions at the checkpoint");
  return Verdict::kReplay;
}

// Whether Windows is hibernated: 0 with *hibernated, or an errno.
int Hibernation(ntfs_reader* r, bool* hibernated) {
  *hibernated = false;
  Buffer work(r);
  int err = work.Take(sizeof(ntfs_rd_dirent) > kPage ? sizeof(ntfs_rd_dirent) : kPage);
  if (err) return err;
  auto* d = reinterpret_cast<ntfs_rd_dirent*>(work.get());
  err = ntfs_rd_lookup(r, NTFS_RD_ROOT, "hiberfil.sys", d);
  if (err == Q_ENOENT) return 0;
  if (err) return err;
  ntfs_reader_inode ino;
  err = ntfs_rd_inode_open(r, d->reference, &ino);
  if (err) return err;
  InodeGuard guard(r, &ino);
  ntfs_reader_attr data;
  err = ntfs_rd_attr_find(r, &ino, kAtData, nullptr, 0, &data);
  if (err == Q_ENOENT) {
    *hibernated = true;
    return 0;
  }
  if (err) return err;
  AttrGuard data_guard(r, &data);
  if (data.data_size < kPage) {
    *hibernated = true;
    return 0;
  }
  err = ntfs_rd_attr_read(r, &data, 0, work.get(), kPage);
  if (err) return err;
  *hibernated = ntfs_rd_hiber_header(work.get(), kPage) != 0;
  return 0;
}

}  // namespace

int ntfs_rd_hiber_header(const uint8_t* buf, size_t len) {
  if (!buf || len < 4) return 1;
  if (std::memcmp(buf, "WAKE", 4) == 0 || std::memcmp(buf, "RSTR", 4) == 0 || std::memcmp(buf, "wake", 4) == 0) {
    return 0;
  }
  for (size_t i = 0; i < len; i++) {
    if (buf[i]) return 1;
  }
  return 0;
}

int ntfs_rd_log_state(ntfs_reader* reader, ntfs_rd_vol_status* status) {
  if (!reader || !status) return Q_EINVAL;
  std::memset(status, 0, sizeof(*status));
  status->dirty = reader->info.flags & 1;
  Verdict v;
  {
    auto* p = static_cast<Probe*>(ntfs_rd_alloc(reader, sizeof(Probe)));
    if (!p) {
      v = Verdict::kUnknown;
      SetText(status->log_text, sizeof(status->log_text), "out of memory");
    } else {
      new (p) Probe(reader);
      v = JudgeLog(p, status->log_text, sizeof(status->log_text));
      if (p->torn && v != Verdict::kUnknown) {
        size_t n = std::strlen(status->log_text);
        SetText(status->log_text + n, sizeof(status->log_text) - n, "; one restart page torn, the other used");
      }
      p->~Probe();
      ntfs_rd_free(reader, p);
    }
  }
  status->log_clean = v == Verdict::kClean || v == Verdict::kIdle;
  char* msg = status->message;
  const size_t cap = sizeof(status->message);
  if (v == Verdict::kReplay) {
    status->state = NTFS_RD_VOL_LOG_REPLAY;
    SetText(msg, cap, "$LogFile needs replay: %s", status->log_text);
  } else if (status->dirty) {
    status->state = NTFS_RD_VOL_DIRTY;
    SetText(msg, cap, "$Volume dirty flag is set ($LogFile %s: %s)", VerdictWord(v), status->log_text);
  } else if (v == Verdict::kUnknown) {
    status->state = NTFS_RD_VOL_UNKNOWN;
    SetText(msg, cap, "$LogFile state cannot be determined: %s", status->log_text);
  } else {
    bool hibernated = false;
    int err = Hibernation(reader, &hibernated);
    if (err) {
      status->state = NTFS_RD_VOL_UNKNOWN;
      SetText(msg, cap, "cannot determine whether Windows is hibernated (error %d)", err);
    } else if (hibernated) {
      status->state = NTFS_RD_VOL_HIBERNATED;
      SetText(msg, cap, "Windows is hibernated (hiberfil.sys holds a hibernation image)");
    } else {
      status->state = NTFS_RD_VOL_CLEAN;
      SetText(msg, cap, "%s", v == Verdict::kIdle ? "clean ($LogFile in use, nothing to replay)" : "clean");
    }
  }
  status->hibernated = status->state == NTFS_RD_VOL_HIBERNATED;
  return 0;
}
