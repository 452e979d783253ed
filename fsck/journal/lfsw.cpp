// Log-file writer.  See lfsw.h for the contract and fsck/logfile/lfs_format.h
// for the layout.
//
// Record placement: a record starts where the last one ended if at least 48
// bytes remain in the page (in-page offset <= 4048), else at offset 64 of the
// next page; a record that does not fit continues at offset 64 of the
// following pages.  After the last page comes the first record page, and the
// sequence number goes up by one.

#include "fsck/journal/lfsw.h"

#include <cstring>

#include "fsck/logfile/lfs_format.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kPage = LFS_PAGE_SIZE;

uint64_t page_count(const lfsw_state* s) { return s->size / kPage; }

// The page after `p`, wrapping to the first record page.
uint64_t next_page(const lfsw_state* s, uint64_t p, bool* wrapped) {
  *wrapped = p + 1 >= page_count(s);
  return *wrapped ? s->first_page : p + 1;
}

// Resets only the image in memory. page_no must already be the new page, because pos is derived
// from it: page 5 gives 5 * 4096 + 64 = 20544.
void new_page(lfsw_state* s) {
  std::memset(s->page, 0, kPage);
  std::memcpy(s->page, "RCRD", 4);
  lfs_st16(s->page + PG_USA_OFS, PG_USA_AT);
  lfs_st16(s->page + PG_USA_COUNT, 9);
  s->page_last_lsn = 0;
  s->page_end_lsn = 0;
  s->page_end_ofs = 0;
  s->page_dirty = 0;
  s->page_flags = 0;
  s->pos = s->page_no * kPage + LFS_DATA_OFS;
}

// Rebuilds the header from the state fields, so it must run before each write of the page. It also
// resets the page count and position to 1, so complete_page has to number pages after calling it.
void set_header(lfsw_state* s) {
  uint8_t* p = s->page;
  lfs_st64(p + PG_LAST_LSN, s->page_last_lsn);
  lfs_st32(p + PG_FLAGS, (s->page_end_lsn != 0 ? PG_FLAG_RECORD_END : 0) | s->page_flags);
  lfs_st16(p + PG_PAGE_COUNT, 1);
  lfs_st16(p + PG_PAGE_POS, 1);
  // Stays 0 when no record ends in this page, as in the middle of a long record.
  uint32_t next = 0;
  if (s->page_end_lsn != 0) next = s->page_end_ofs != 0 ? s->page_end_ofs : kPage;
  lfs_st16(p + PG_NEXT_REC, static_cast<uint16_t>(next));
  lfs_st64(p + PG_LAST_END_LSN, s->page_end_lsn);
}

// Writes `buf` at page `index` with a fresh update sequence number applied to
// a scratch copy; the caller's image stays unprotected.
int protected_write(lfsw_state* s, const uint8_t* buf, uint64_t index) {
  std::memcpy(s->scratch, buf, kPage);
  // The number runs from 1 to 0xFFFE and then starts again at 1, so 0 and 0xFFFF are not used.
  s->usn = s->usn >= 0xFFFE ? 1 : static_cast<uint16_t>(s->usn + 1);
  lfs_usa_stamp(s->scratch, s->usn);
  s->writes++;
  return s->io.write(s->io.ctx, index * kPage, s->scratch, kPage) == 0 ? 0 : LFSW_EIO;
}

// The working page is full: write it home (or hold it), then start the next.
int complete_page(lfsw_state* s) {
  set_header(s);
  // Holds back the first page of a batch while the later ones go home. lfsw_flush writes it last,
  // after a barrier, so the batch's first page does not reach the disk ahead of what follows it.
  if (s->hold_first && s->batch_open && s->page_no == s->batch_first_page && !s->held_pending) {
    std::memcpy(s->held, s->page, kPage);
    s->held_page_no = s->page_no;
    s->held_pending = 1;
  } else {
    if (s->held_pending && s->major <= 1) {
      if (s->behind_count == 0) s->behind_first = s->page_no;
      // Provisional numbers: the final total is unknown until the batch ends, and lfsw_flush then
      // patches count and position on disk.
      lfs_st16(s->page + PG_PAGE_COUNT, static_cast<uint16_t>(s->behind_count + 2));
      lfs_st16(s->page + PG_PAGE_POS, static_cast<uint16_t>(s->behind_count + 1));
      s->behind_count++;
    }
    if (int rc = protected_write(s, s->page, s->page_no)) return rc;
  }
  bool wrapped;
  s->page_no = next_page(s, s->page_no, &wrapped);
  // An LSN is built from the sequence number and the file offset. Offsets start over after a wrap,
  // so the sequence must rise for LSNs to keep growing.
  if (wrapped) s->seq++;
  new_page(s);
  return 0;
}

// May fail with some buffers already allocated. They stay in the state, and lfsw_close releases
// those that are not null.
bool alloc_buffers(lfsw_state* s) {
  if (s->io.alloc == nullptr) return false;
  uint8_t** bufs[4] = {&s->restart_page, &s->page, &s->scratch, &s->held};
  for (uint8_t** b : bufs) {
    *b = static_cast<uint8_t*>(s->io.alloc(s->io.ctx, kPage));
    if (*b == nullptr) return false;
    std::memset(*b, 0, kPage);
  }
  return true;
}

// Needs version, seqbits and size set in the state first. The area and client offsets match those
// lfsw_format stores, which lfsw_restart later uses to patch this image in place.
void build_restart_page(lfsw_state* s) {
  uint8_t* p = s->restart_page;
  std::memset(p, 0, kPage);
  std::memcpy(p, "RSTR", 4);
  lfs_st16(p + RP_USA_OFS, RP_USA_AT);
  lfs_st16(p + RP_USA_COUNT, 9);
  lfs_st32(p + RP_SYS_PAGE, kPage);
  lfs_st32(p + RP_LOG_PAGE, kPage);
  lfs_st16(p + RP_RA_OFS, RP_RA_AT);
  lfs_st16(p + RP_MINOR, static_cast<uint16_t>(s->minor));
  lfs_st16(p + RP_MAJOR, static_cast<uint16_t>(s->major));
  uint8_t* ra = p + RP_RA_AT;
  lfs_st16(ra + RA_LOG_CLIENTS, 1);
  lfs_st16(ra + RA_FREE_LIST, LFS_NO_CLIENT);
  lfs_st16(ra + RA_INUSE_LIST, LFS_NO_CLIENT);
  lfs_st16(ra + RA_FLAGS, RA_FLAG_CLEAN);
  lfs_st32(ra + RA_SEQBITS, s->seqbits);
  lfs_st16(ra + RA_LENGTH, RA_SIZE + CR_SIZE);
  lfs_st16(ra + RA_CLIENT_ARRAY, RA_SIZE);
  lfs_st64(ra + RA_FILE_SIZE, s->size);
  lfs_st16(ra + RA_HEADER_LEN, LFS_HEADER_LEN);
  lfs_st16(ra + RA_DATA_OFS, LFS_DATA_OFS);
  lfs_st32(ra + RA_OPEN_COUNT, 1);
  uint8_t* cr = ra + RA_SIZE;
  lfs_st16(cr + CR_PREV, LFS_NO_CLIENT);
  lfs_st16(cr + CR_NEXT, LFS_NO_CLIENT);
  // The length is in bytes: four UTF-16 units.
  lfs_st32(cr + CR_NAME_LEN, 8);
  static const uint8_t kNtfs[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
  std::memcpy(cr + CR_NAME, kNtfs, 8);
}

bool valid_version(int major, int minor) { return (major == 1 && minor == 1) || (major == 2 && minor == 0); }

int start(lfsw_state* s, const lfsw_io* io, uint64_t size) {
  // Wipes the state before any check, so lfsw_close finds null pointers after an early failure. A
  // state that still owns buffers must be closed before it is reused.
  std::memset(s, 0, sizeof(*s));
  s->io = *io;
  s->size = size;
  if (io->write == nullptr || io->flush == nullptr) return LFSW_EINVAL;
  if (size < LFS_WRITER_MIN_SIZE || size % kPage != 0) return LFSW_EINVAL;
  if (!alloc_buffers(s)) return LFSW_ENOMEM;
  return 0;
}

// Open: whether restart page image `p` (as read from byte `pos` of the log)
// may be opened, and its area.  First the restart-page rules the mount and
// the checker share (lfs_format.h), then what this writer can continue: an
// "RSTR" page (a "CHKD" one belongs to chkdsk) of its own 4096-byte pages.
bool restart_page_ok(uint8_t* p, uint64_t pos, uint32_t* ra) {
  if (lfs_restart_header_check(p, pos) != LFS_RESTART_OK || lfs_restart_area_check(p) != LFS_RESTART_OK) return false;
  if (std::memcmp(p, "RSTR", 4) != 0 || lfs_ld32(p + RP_SYS_PAGE) != kPage || lfs_ld32(p + RP_LOG_PAGE) != kPage ||
      !lfs_usa_unfix(p) || lfs_restart_clients_check(p) != LFS_RESTART_OK)
    return false;
  *ra = lfs_ld16(p + RP_RA_OFS);
  return true;
}

// The LSN that ranks two images of one page. A 1.x tail copy has its home offset in the
// PG_LAST_LSN field, so the last end LSN has to serve there.
uint64_t open_key(const lfsw_state* s, const uint8_t* img) {
  return lfs_ld64(img + (s->major >= 2 ? PG_LAST_LSN : PG_LAST_END_LSN));
}

// Reads the best image of record page `p` into s->page (scratch is used as a
// work buffer): the home page, or a newer tail copy stamped with p's offset
// (*tail_page: where that copy lies, else 0).
bool read_with_tails(lfsw_state* s, uint64_t p, bool* from_tail, uint64_t* tail_page) {
  bool have = false;
  *from_tail = false;
  *tail_page = 0;
  // A home page that is unreadable or torn is not fatal, since a tail copy may still supply the
  // page.
  if (s->io.read(s->io.ctx, p * kPage, s->page, kPage) == 0 && std::memcmp(s->page, "RCRD", 4) == 0 &&
      lfs_usa_unfix(s->page))
    have = true;
  for (uint64_t t = 2; t < s->first_page; t++) {
    if (s->io.read(s->io.ctx, t * kPage, s->scratch, kPage) != 0) continue;
    if (std::memcmp(s->scratch, "RCRD", 4) != 0 || !lfs_usa_unfix(s->scratch)) continue;
    uint64_t home = s->major >= 2 ? lfs_ld32(s->scratch + PG_TAIL_HOME_V2) : lfs_ld64(s->scratch + PG_LAST_LSN);
    if (home % kPage != 0 || home / kPage != p) continue;
    // Only a strictly newer copy replaces what is held, so on a tie the home page wins.
    if (!have || open_key(s, s->scratch) > open_key(s, s->page)) {
      std::memcpy(s->page, s->scratch, kPage);
      have = true;
      *from_tail = true;
      *tail_page = t;
    }
  }
  return have;
}

// Copies bytes [from, from + n) of the concatenation header | data | zeros.
void copy_record_bytes(uint8_t* dst, const uint8_t* header, const uint8_t* data, uint32_t length,
                       uint32_t from, uint32_t n) {
  // With a 48-byte header and 5 data bytes padded to 8, bytes 0 to 47 come from the header, 48 to
  // 52 from data, and 53 to 55 are zero. data is not read when length is 0.
  for (uint32_t i = 0; i < n; i++) {
    uint32_t at = from + i;
    if (at < LFS_HEADER_LEN) dst[i] = header[at];
    else if (at - LFS_HEADER_LEN < length) dst[i] = data[at - LFS_HEADER_LEN];
    else dst[i] = 0;
  }
}

}  // namespace

// Prepares the state in memory and writes nothing. The log on disk changes only through later
// calls to append, flush and restart.
int lfsw_format(lfsw_state* s, const lfsw_io* io, uint64_t size, int major, int minor,
                uint64_t highest_lsn) {
  if (int rc = start(s, io, size)) return rc;
  if (!valid_version(major, minor)) return LFSW_EINVAL;
  if (page_count(s) < (major == 1 ? 20u : 50u)) return LFSW_EINVAL;
  s->major = static_cast<int16_t>(major);
  s->minor = static_cast<int16_t>(minor);
  s->seqbits = lfs_seqbits(size);
  s->first_page = lfs_first_page(major);
  // The top seqbits bits of an LSN are its sequence number. Starting one higher puts every new LSN
  // above highest_lsn: with 40 bits, 0x3000123 has sequence 3, so the log starts at 4.
  s->seq = (highest_lsn >> (64 - s->seqbits)) + 1;
  s->restart_area_ofs = RP_RA_AT;
  s->client_ofs = RA_SIZE;
  build_restart_page(s);
  s->page_no = s->first_page;
  new_page(s);
  s->usn = 1;
  return 0;
}

// Takes the newer usable restart page, finds the record its current LSN names and follows it to
// its end, leaving the state ready to append there. It writes nothing. After an error the buffers
// may still need lfsw_close.
int lfsw_open(lfsw_state* s, const lfsw_io* io, uint64_t size, void* restart_data, uint32_t restart_len) {
  if (int rc = start(s, io, size)) return rc;
  if (s->io.read == nullptr) return LFSW_EINVAL;

  // Pages 0 and 1 go into the restart page and held buffers.
  uint8_t* img[2] = {s->restart_page, s->held};
  uint32_t ra[2] = {0, 0};
  bool ok[2];
  for (int k = 0; k < 2; k++) {
    ok[k] = s->io.read(s->io.ctx, static_cast<uint64_t>(k) * kPage, img[k], kPage) == 0 &&
            restart_page_ok(img[k], static_cast<uint64_t>(k) * kPage, &ra[k]);
  }
  int c = -1;
  if (ok[0]) c = 0;
  // Page 1 wins only if page 0 is unusable or page 1 has the higher LSN, so page 0 is kept on a
  // tie.
  if (ok[1] && (!ok[0] || lfs_ld64(img[1] + ra[1]) > lfs_ld64(img[0] + ra[0]))) c = 1;
  if (c < 0) return LFSW_EUNUSABLE;
  // The two pages alike: every byte but the update sequence array, which
  // each write stamps afresh.
  constexpr uint32_t kUsaEnd = RP_USA_AT + 2 * 9;
  // Must be worked out before the copy and the clearing below overwrite the two images.
  const bool alike = ok[0] && ok[1] && ra[0] == ra[1] && std::memcmp(img[0], img[1], RP_USA_AT) == 0 &&
                     std::memcmp(img[0] + kUsaEnd, img[1] + kUsaEnd, kPage - kUsaEnd) == 0;
  if (c == 1) std::memcpy(s->restart_page, s->held, kPage);
  std::memset(s->held, 0, kPage);

  const uint8_t* p = s->restart_page;
  const uint8_t* area = p + ra[c];
  int major = static_cast<int16_t>(lfs_ld16(p + RP_MAJOR));
  int minor = static_cast<int16_t>(lfs_ld16(p + RP_MINOR));
  const uint8_t* cr = area + RA_SIZE;
  static const uint8_t kNtfs[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
  // The layout has to match what build_restart_page makes, because this image is kept and later
  // patched at the same offsets.
  if (!valid_version(major, minor) || lfs_ld16(area + RA_LOG_CLIENTS) != 1 ||
      lfs_ld64(area + RA_FILE_SIZE) != size || lfs_ld16(area + RA_HEADER_LEN) != LFS_HEADER_LEN ||
      lfs_ld16(area + RA_DATA_OFS) != LFS_DATA_OFS || lfs_ld32(area + RA_SEQBITS) != lfs_seqbits(size) ||
      lfs_ld16(area + RA_CLIENT_ARRAY) != RA_SIZE || lfs_ld32(cr + CR_NAME_LEN) != 8 ||
      std::memcmp(cr + CR_NAME, kNtfs, 8) != 0)
    return LFSW_EUNUSABLE;
  // The log is refused only if a client is listed as in use and the clean flag is missing; either
  // sign of a clean close is enough.
  if (lfs_ld16(area + RA_INUSE_LIST) != LFS_NO_CLIENT && (lfs_ld16(area + RA_FLAGS) & RA_FLAG_CLEAN) == 0)
    return LFSW_EINUSE;

  s->major = static_cast<int16_t>(major);
  s->minor = static_cast<int16_t>(minor);
  s->seqbits = lfs_seqbits(size);
  s->first_page = lfs_first_page(major);
  s->restart_area_ofs = ra[c];
  s->client_ofs = RA_SIZE;
  s->client_seq = lfs_ld16(cr + CR_SEQ);
  s->oldest_lsn = lfs_ld64(cr + CR_OLDEST_LSN);
  uint64_t current = lfs_ld64(area + RA_CURRENT_LSN);
  if (current == 0) return LFSW_EUNUSABLE;
  s->seq = lfs_lsn_to_seq(current, s->seqbits);

  uint64_t off = lfs_lsn_to_offset(current, s->seqbits);
  uint64_t pg = off / kPage;
  uint32_t in_page = static_cast<uint32_t>(off % kPage);
  if (pg < s->first_page || pg >= page_count(s) || in_page < LFS_DATA_OFS || in_page > LFS_LAST_START)
    return LFSW_EUNUSABLE;
  bool from_tail;
  uint64_t tail_page;
  if (!read_with_tails(s, pg, &from_tail, &tail_page)) return LFSW_EUNUSABLE;
  const uint8_t* hdr = s->page + in_page;
  // The record must carry the very LSN that led here; an old page at this place fails the test.
  if (lfs_ld64(hdr + RH_THIS_LSN) != current) return LFSW_EUNUSABLE;
  uint32_t data_len = lfs_ld32(hdr + RH_DATA_LEN);
  if (data_len > size / 2) return LFSW_EINUSE;  // no record of ours is that long
  uint64_t total = LFS_HEADER_LEN + static_cast<uint64_t>(data_len);
  const bool at_checkpoint = lfs_ld32(hdr + RH_TYPE) == LFS_RECORD_RESTART;
  // Only a checkpoint record that lies within one page is copied out. Otherwise restart_data is
  // left untouched, so the caller should fill it beforehand.
  if (restart_data != nullptr && restart_len != 0 && at_checkpoint &&
      in_page + total <= kPage)
    std::memcpy(restart_data, hdr + LFS_HEADER_LEN, data_len < restart_len ? data_len : restart_len);

  // Follow the record to the page where it ends.
  uint64_t end_page = pg;
  uint32_t end_ofs;
  if (total <= kPage - in_page) {
    end_ofs = static_cast<uint32_t>(in_page + total);
  } else {
    // A record at 4000 with 200 data bytes takes 248 in all: 96 fit here, and the other 152 end at
    // offset 216 of the next page.
    total -= kPage - in_page;
    while (true) {
      bool wrapped;
      end_page = next_page(s, end_page, &wrapped);
      if (wrapped) s->seq++;
      if (total <= LFS_PAGE_DATA) {
        end_ofs = static_cast<uint32_t>(LFS_DATA_OFS + total);
        break;
      }
      total -= LFS_PAGE_DATA;
    }
    // Replaces s->page, which hdr points into, so the length and type were taken from the header
    // before this.
    if (!read_with_tails(s, end_page, &from_tail, &tail_page)) return LFSW_EUNUSABLE;
  }
  // The current record must be the last one ending in this page. If another ended later, the log
  // holds records the restart area does not cover.
  if (lfs_ld64(s->page + PG_LAST_END_LSN) != current || lfs_ld16(s->page + PG_NEXT_REC) != end_ofs % 0x10000)
    return LFSW_EINUSE;

  s->page_no = end_page;
  // When the page's newest image is a tail copy (its home page is older),
  // that copy is the only one on disk until the page goes home: the next
  // flush writes its copy into the other slot.
  if (from_tail) s->tail_toggle = tail_page == 2 ? 1 : 0;
  // A 1.x tail copy keeps its home offset at 8; the last LSN with bytes in
  // this page is the current LSN, which ends here.
  s->page_last_lsn = from_tail && major < 2 ? current : lfs_ld64(s->page + PG_LAST_LSN);
  s->page_end_lsn = current;
  s->page_end_ofs = end_ofs;
  s->page_dirty = 0;
  s->page_flags = major >= 2 ? lfs_ld32(s->page + PG_FLAGS) & PG_FLAG_CHECKPOINT_END : 0;
  lfs_st32(s->page + PG_TAIL_HOME_V2, 0);
  // Continues from the number found on the page, so the next write is stamped with a different
  // one.
  s->usn = lfs_ld16(s->page + lfs_ld16(s->page + PG_USA_OFS));
  s->flushed_lsn = s->last_lsn = current;
  s->last_len = data_len;
  // True only if the log looks as a clean lfsw_restart leaves it: both pages alike, no client in
  // use, and the last record a checkpoint that the client record names.
  s->settled = alike && at_checkpoint && (lfs_ld16(area + RA_FLAGS) & RA_FLAG_CLEAN) != 0 &&
               lfs_ld16(area + RA_INUSE_LIST) == LFS_NO_CLIENT && lfs_ld64(cr + CR_RESTART_LSN) == current;
  s->pos = s->page_no * kPage + end_ofs;
  // The record fills its page exactly, so appending goes on in an empty image of the next page.
  if (end_ofs == kPage) {
    bool wrapped;
    s->page_no = next_page(s, s->page_no, &wrapped);
    if (wrapped) s->seq++;
    new_page(s);
  }
  return 0;
}

// Puts the record into the working page and writes only pages that become full. It is durable only
// after lfsw_flush. On an I/O error *lsn is already set although the record is incomplete.
int lfsw_append(lfsw_state* s, uint32_t type, uint32_t transaction_id, uint64_t previous_lsn,
                uint64_t undo_next_lsn, uint16_t flags, const void* data, uint32_t length, uint64_t* lsn) {
  if (length > s->size / 2) return LFSW_EINVAL;
  uint32_t padded = lfs_align8(length);
  uint32_t total = LFS_HEADER_LEN + padded;
  // lfsw_room counts the tail of the current page even when it is too short to start a record. The
  // extra header length makes up for that loss.
  if (lfsw_room(s) < static_cast<uint64_t>(total) + LFS_HEADER_LEN) return LFSW_EFULL;

  uint32_t in_page = static_cast<uint32_t>(s->pos % kPage);
  if (!s->batch_open) {
    s->batch_open = 1;
    bool wrapped;
    // Names the page the record will really start in. If the present page is about to be closed,
    // it then goes straight home and is not mistaken for the batch's first page.
    s->batch_first_page = in_page <= LFS_LAST_START ? s->page_no : next_page(s, s->page_no, &wrapped);
  }
  if (in_page > LFS_LAST_START) {
    if (int rc = complete_page(s)) return rc;
    in_page = static_cast<uint32_t>(s->pos % kPage);
  }
  // Taken after the possible page change, which alters both pos and seq.
  uint64_t this_lsn = lfs_make_lsn(s->seq, s->pos, s->seqbits);
  if (lsn != nullptr) *lsn = this_lsn;

  uint8_t header[LFS_HEADER_LEN] = {};
  lfs_st64(header + RH_THIS_LSN, this_lsn);
  lfs_st64(header + RH_PREV_LSN, previous_lsn);
  lfs_st64(header + RH_UNDO_NEXT_LSN, undo_next_lsn);
  lfs_st32(header + RH_DATA_LEN, padded);
  lfs_st16(header + RH_CLIENT_SEQ, s->client_seq);
  lfs_st32(header + RH_TYPE, type);
  lfs_st32(header + RH_TX_ID, transaction_id);
  if (total > kPage - in_page) flags |= LFS_FLAG_CONTINUES;
  lfs_st16(header + RH_FLAGS, flags);

  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  // Each pass fills at most one page. complete_page moves pos past the next page's header, so
  // in_page is read again every time.
  while (done < total) {
    in_page = static_cast<uint32_t>(s->pos % kPage);
    uint32_t n = total - done;
    if (n > kPage - in_page) n = kPage - in_page;
    copy_record_bytes(s->page + in_page, header, bytes, length, done, n);
    done += n;
    s->pos += n;
    // Each page the record touches gets its LSN as last LSN, but only the page where it finishes
    // gets the end fields.
    s->page_last_lsn = this_lsn;
    s->page_dirty = 1;
    if (done == total) {
      s->page_end_lsn = this_lsn;
      s->page_end_ofs = in_page + n;
      if (type == LFS_RECORD_RESTART && s->major >= 2) s->page_flags |= PG_FLAG_CHECKPOINT_END;
    }
    // A full page is completed at once, even if the record ends exactly at 4096, so pos does not
    // come to rest on a page boundary that page_no has not followed. The end fields are set first
    // because complete_page puts them in the header.
    if (in_page + n == kPage) {
      if (int rc = complete_page(s)) return rc;
    }
  }
  s->last_lsn = this_lsn;
  s->last_len = padded;
  return 0;
}

// Writes in a fixed order: page numbers, the tail copy of the unfinished page, a barrier, the held
// page, then a flush. An upto of 0 asks for everything; any other value only decides whether to
// flush, since a flush always covers all records.
int lfsw_flush(lfsw_state* s, uint64_t upto) {
  if (s->last_lsn == 0 || (upto != 0 && upto <= s->flushed_lsn) || s->last_lsn == s->flushed_lsn) return 0;
  uint32_t total = s->behind_count + 1;
  uint32_t behind = s->behind_count;
  if (s->held_pending && s->major <= 1 && behind != 0) {
    if (total > 65535) return LFSW_EINVAL;
    // Number the pages written behind the held page.  Byte 20 lies in the
    // first sector, clear of its sector-end word, so no re-protection.
    uint64_t p = s->behind_first;
    for (uint32_t i = 0; i < behind; i++) {
      uint8_t patch[4];
      // With three pages behind the held one the total is 4. They get positions 2, 3 and 4, and
      // the held page gets 1.
      lfs_st16(patch, static_cast<uint16_t>(total));
      lfs_st16(patch + 2, static_cast<uint16_t>(i + 2));
      s->writes++;
      if (s->io.write(s->io.ctx, p * kPage + PG_PAGE_COUNT, patch, 4) != 0) return LFSW_EIO;
      bool wrapped;
      p = next_page(s, p, &wrapped);
    }
  }
  // An unfinished page goes to a tail slot and not to its home, so a torn write cannot damage the
  // home image.
  if (s->page_dirty) {
    set_header(s);
    uint64_t home = s->page_no * kPage;
    if (s->major <= 1) lfs_st64(s->page + PG_LAST_LSN, home);
    else lfs_st32(s->page + PG_TAIL_HOME_V2, static_cast<uint32_t>(home));
    // The two slots are pages 2 and 3 for 1.x and pages 2 and 18 for 2.x. Alternating keeps the
    // previous copy intact while the new one is written.
    uint64_t tail = s->major <= 1 ? 2 + s->tail_toggle : (s->tail_toggle ? 18 : 2);
    int rc = protected_write(s, s->page, tail);
    // Takes the home offset out again and restores the real last LSN, even after a failed write,
    // because this image is later written home.
    lfs_st32(s->page + PG_TAIL_HOME_V2, 0);
    set_header(s);
    if (rc != 0) return rc;
    s->tail_toggle ^= 1;
    s->page_dirty = 0;
  }
  if (s->held_pending) {
    // Everything written so far must be on disk before the held page. Without a barrier callback,
    // a full flush does the job.
    int rc = s->io.barrier != nullptr ? s->io.barrier(s->io.ctx) : s->io.flush(s->io.ctx);
    if (rc != 0) return LFSW_EIO;
    if (behind != 0) {
      lfs_st16(s->held + PG_PAGE_COUNT, static_cast<uint16_t>(total));
      lfs_st16(s->held + PG_PAGE_POS, 1);
    }
    if (int wrc = protected_write(s, s->held, s->held_page_no)) return wrc;
    s->held_pending = 0;
    s->behind_count = 0;
    s->held_writes++;
  }
  if (s->io.flush(s->io.ctx) != 0) return LFSW_EIO;
  // Set only once the flush has succeeded. Clearing batch_open lets the next append choose a new
  // first page.
  s->flushed_lsn = s->last_lsn;
  s->batch_open = 0;
  return 0;
}

// Flushes first, so the restart pages never name a current LSN whose record is not yet on disk.
int lfsw_restart(lfsw_state* s, uint64_t restart_lsn, uint64_t oldest_lsn, int clean) {
  if (int rc = lfsw_flush(s, 0)) return rc;
  uint8_t* ra = s->restart_page + s->restart_area_ofs;
  lfs_st64(ra + RA_CURRENT_LSN, s->last_lsn);
  uint16_t flags = lfs_ld16(ra + RA_FLAGS);
  // The single client, number 0, sits on the free list after a clean close and on the in-use list
  // otherwise.
  if (clean) {
    lfs_st16(ra + RA_FREE_LIST, 0);
    lfs_st16(ra + RA_INUSE_LIST, LFS_NO_CLIENT);
    flags |= RA_FLAG_CLEAN;
  } else {
    lfs_st16(ra + RA_FREE_LIST, LFS_NO_CLIENT);
    lfs_st16(ra + RA_INUSE_LIST, 0);
    flags &= static_cast<uint16_t>(~RA_FLAG_CLEAN);
  }
  lfs_st16(ra + RA_FLAGS, flags);
  lfs_st32(ra + RA_LAST_DATA_LEN, s->last_len);
  uint8_t* cr = ra + s->client_ofs;
  lfs_st64(cr + CR_OLDEST_LSN, oldest_lsn);
  lfs_st64(cr + CR_RESTART_LSN, restart_lsn);
  lfs_st16(cr + CR_PREV, LFS_NO_CLIENT);
  lfs_st16(cr + CR_NEXT, LFS_NO_CLIENT);
  // Page 0, made durable, then page 1: one of them is whole at any moment.
  for (uint64_t k = 0; k < 2; k++) {
    if (int rc = protected_write(s, s->restart_page, k)) return rc;
    if (s->io.flush(s->io.ctx) != 0) return LFSW_EIO;
  }
  // Moves only after both restart pages are durable, because this is what lets lfsw_room hand out
  // the old space. With 0 the limit in memory stays as it was.
  if (oldest_lsn != 0) s->oldest_lsn = oldest_lsn;
  return 0;
}

// Counts the ring pages strictly between the working page and the page of the oldest record
// needed. With 100 record pages, working page 50 and oldest page 20, (99 - 50 + 20) % 100 = 69 are
// free; working page 19 gives 0.
uint64_t lfsw_room(const lfsw_state* s) {
  int64_t r = static_cast<int64_t>(page_count(s) - s->first_page);
  int64_t free_pages = r - 1;
  if (s->oldest_lsn != 0) {
    int64_t oldest_page = static_cast<int64_t>(lfsw_lsn_off(s, s->oldest_lsn) / kPage);
    free_pages = ((r - 1 - static_cast<int64_t>(s->page_no) + oldest_page) % r + r) % r;
  }
  return static_cast<uint64_t>(free_pages) * LFS_PAGE_DATA + kPage - s->pos % kPage;
}

// Foretells the LSN the next lfsw_append will assign, by the same page-change rule but without
// altering the state. Another append makes the answer stale.
uint64_t lfsw_next_lsn(const lfsw_state* s) {
  uint64_t seq = s->seq, pos = s->pos;
  if (pos % kPage > LFS_LAST_START) {
    bool wrapped;
    uint64_t p = next_page(s, s->page_no, &wrapped);
    if (wrapped) seq++;
    pos = p * kPage + LFS_DATA_OFS;
  }
  return lfs_make_lsn(seq, pos, s->seqbits);
}

uint64_t lfsw_lsn(const lfsw_state* s, uint64_t seq, uint64_t offset) {
  return lfs_make_lsn(seq, offset, s->seqbits);
}

uint64_t lfsw_lsn_off(const lfsw_state* s, uint64_t lsn) { return lfs_lsn_to_offset(lsn, s->seqbits); }

// Changes only the limit lfsw_room uses, not the restart pages. With 0 no record is protected, and
// all record pages but the working one count as free.
void lfsw_set_base(lfsw_state* s, uint64_t oldest_lsn) { s->oldest_lsn = oldest_lsn; }

// Does not flush, so records still in the working or held page are lost unless lfsw_flush ran
// before. Pointers are cleared, so a second call frees nothing twice.
void lfsw_close(lfsw_state* s) {
  uint8_t** bufs[4] = {&s->restart_page, &s->page, &s->scratch, &s->held};
  for (uint8_t** b : bufs) {
    if (*b != nullptr && s->io.free != nullptr) s->io.free(s->io.ctx, *b, kPage);
    *b = nullptr;
  }
}

int lfsw_errno(int code) {
  switch (code) {
    case LFSW_OK:
      return 0;
    case LFSW_EIO:
      return Q_EIO;
    case LFSW_EUNUSABLE:
      return Q_EFTYPE;
    case LFSW_EINUSE:
      return Q_EBUSY;
    case LFSW_EFULL:
      return Q_ENOSPC;
    case LFSW_ENOMEM:
      return Q_ENOMEM;
    case LFSW_EINVAL:
      return Q_EINVAL;
    default:
      return Q_EIO;
  }
}
