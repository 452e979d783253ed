/*
 * Names log operations and validates the raw pages of a log file before their contents are used.
 * One group of functions checks, undoes and applies the update sequence of a log page, which
 * guards each sector by its last two bytes. The restart checks form a chain: the header check must
 * pass before the area check, and the area check before the client check, since each later step
 * uses offsets that the earlier one has bounded. Each reports the first fault it meets. Nothing is
 * kept between calls, and only the unfix and stamp functions write to a page.
 */
#include "fsck/logfile/lfs_format.h"

#include <initializer_list>

namespace {

struct OpInfo {
  const char* name;
  bool page;
};

// Indexed directly by operation code, so the row order is the mapping; a row moved or left out
// gives later codes the wrong name and page flag.
const OpInfo kOps[LOG_MAX_OP + 1] = {
    {"Noop", false},
    {"CompensationLogRecord", false},
    {"InitializeFileRecordSegment", true},
    {"DeallocateFileRecordSegment", true},
    {"WriteEndOfFileRecordSegment", true},
    {"CreateAttribute", true},
    {"DeleteAttribute", true},
    {"UpdateResidentValue", true},
    {"UpdateNonresidentValue", true},
    {"UpdateMappingPairs", true},
    {"DeleteDirtyClusters", false},
    {"SetNewAttributeSizes", true},
    {"AddIndexEntryRoot", true},
    {"DeleteIndexEntryRoot", true},
    {"AddIndexEntryAllocation", true},
    {"DeleteIndexEntryAllocation", true},
    {"WriteEndOfIndexBuffer", true},
    {"SetIndexEntryVcnRoot", true},
    {"SetIndexEntryVcnAllocation", true},
    {"UpdateFileNameRoot", true},
    {"UpdateFileNameAllocation", true},
    {"SetBitsInNonresidentBitMap", true},
    {"ClearBitsInNonresidentBitMap", true},
    {"HotFix", false},
    {"EndTopLevelAction", false},
    {"PrepareTransaction", false},
    {"CommitTransaction", false},
    {"ForgetTransaction", false},
    {"OpenNonresidentAttribute", false},
    {"OpenAttributeTableDump", false},
    {"AttributeNamesDump", false},
    {"DirtyPageTableDump", false},
    {"TransactionTableDump", false},
    {"UpdateRecordDataRoot", true},
    {"UpdateRecordDataAllocation", true},
    {"UpdateRelativeDataInIndex", true},
    {"UpdateRelativeDataInIndex2", true},
    {"ZeroEndOfFileRecord", true},
};

// One slot for the sequence number plus one saved word per sector.
constexpr uint32_t kUsaCount = LFS_PAGE_SIZE / LFS_SECTOR_SIZE + 1;  // 9

}  // namespace

const char* lfs_op_name(uint16_t op) {
  return op <= LOG_MAX_OP ? kOps[op].name : "an unknown operation";
}

bool lfs_op_is_page(uint16_t op) { return op <= LOG_MAX_OP && kOps[op].page; }

// Size 0 is answered separately because __builtin_clzll(0) is undefined. A 256 KiB log (2^18) has
// 45 leading zeros and so gives 48.
uint32_t lfs_seqbits(uint64_t size) {
  return size == 0 ? 67u : static_cast<uint32_t>(__builtin_clzll(size)) + 3u;
}

bool lfs_usa_check(const uint8_t* page) {
  uint16_t ofs = lfs_ld16(page + 4);
  uint16_t count = lfs_ld16(page + 6);
  // The 9 slots take 18 bytes, so an offset of at most 492 ends the array by byte 510, clear of
  // the first sector's own check word.
  if ((ofs & 1) != 0 || ofs < 8 || ofs > 492 || count != kUsaCount) return false;
  uint16_t usn = lfs_ld16(page + ofs);
  for (uint32_t i = 1; i < kUsaCount; i++) {
    if (lfs_ld16(page + i * LFS_SECTOR_SIZE - 2) != usn) return false;
  }
  return true;
}

// The check runs first, so a page that fails it is left unchanged.
bool lfs_usa_unfix(uint8_t* page) {
  if (!lfs_usa_check(page)) return false;
  uint16_t ofs = lfs_ld16(page + 4);
  for (uint32_t i = 1; i < kUsaCount; i++) {
    std::memcpy(page + i * LFS_SECTOR_SIZE - 2, page + ofs + 2 * i, 2);
  }
  return true;
}

// The array offset at byte 4 must already be set and valid, as it is not checked here.
void lfs_usa_stamp(uint8_t* page, uint16_t usn) {
  uint16_t ofs = lfs_ld16(page + 4);
  lfs_st16(page + ofs, usn);
  for (uint32_t i = 1; i < kUsaCount; i++) {
    // Save the sector's real last word before the sequence number overwrites it; lfs_usa_unfix
    // needs it to restore the data.
    std::memcpy(page + ofs + 2 * i, page + i * LFS_SECTOR_SIZE - 2, 2);
    lfs_st16(page + i * LFS_SECTOR_SIZE - 2, usn);
  }
}

// An empty range counts as all 0xFF.
bool lfs_all_ff(const uint8_t* p, size_t len) {
  for (size_t i = 0; i < len; i++) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

namespace {

// Zero would pass the bit test, so the lower bound has to exclude it.
bool PowerOfTwoIn(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi && (v & (v - 1)) == 0; }

// The bytes of the area's fixed fields that the checks read.
constexpr uint32_t kAreaFieldsRead = 48;

}  // namespace

lfs_restart_fault lfs_restart_header_check(const uint8_t* p, uint64_t pos) {
  const bool rstr = std::memcmp(p, "RSTR", 4) == 0;
  if (!rstr && std::memcmp(p, "CHKD", 4) != 0) return LFS_RESTART_MAGIC;
  const uint32_t system_page = lfs_ld32(p + RP_SYS_PAGE);
  if (!PowerOfTwoIn(system_page, 512, 65536) || !PowerOfTwoIn(lfs_ld32(p + RP_LOG_PAGE), 512, 65536))
    return LFS_RESTART_PAGE_SIZE;
  // A page found at a non-zero position must lie exactly one system page into the file; position 0
  // fits any size.
  if (pos != 0 && system_page != pos) return LFS_RESTART_POSITION;
  const uint16_t usa_ofs = lfs_ld16(p + RP_USA_OFS), usa_count = lfs_ld16(p + RP_USA_COUNT);
  uint32_t usa_end = RP_USA_AT;
  if (rstr || usa_count != 0) {  // a "CHKD" page may have no array
    // A 4096-byte system page needs 4096 / 512 + 1 = 9 entries.
    if (usa_count != system_page / 512 + 1) return LFS_RESTART_USA_COUNT;
    if (usa_ofs < RP_USA_AT || uint32_t{usa_ofs} + 2u * usa_count > 510) return LFS_RESTART_USA_OFFSET;
    usa_end = uint32_t{usa_ofs} + 2u * usa_count;
  }
  const uint32_t ra = lfs_ld16(p + RP_RA_OFS);
  if ((ra & 7) != 0 || ra < usa_end || ra > system_page) return LFS_RESTART_AREA_OFFSET;
  if (rstr && lfs_ld64(p + RP_CHKDSK_LSN) != 0) return LFS_RESTART_CHKDSK_LSN;
  // The fixed fields must end before the first sector's check word: an area at 456 ends at 504 and
  // passes, one at 464 ends at 512 and fails.
  if (ra + kAreaFieldsRead > 510) return LFS_RESTART_AREA_IN_SECTOR;
  return LFS_RESTART_OK;
}

lfs_restart_fault lfs_restart_area_check(const uint8_t* p) {
  const int16_t minor = static_cast<int16_t>(lfs_ld16(p + RP_MINOR));
  const int16_t major = static_cast<int16_t>(lfs_ld16(p + RP_MAJOR));
  if (!((major == 1 && minor == 1) || (major == 2 && minor == 0))) return LFS_RESTART_VERSION;
  const uint32_t system_page = lfs_ld32(p + RP_SYS_PAGE);
  const uint32_t ra = lfs_ld16(p + RP_RA_OFS);
  const uint8_t* r = p + ra;
  const uint32_t clients = lfs_ld16(r + RA_LOG_CLIENTS);
  const uint16_t free_list = lfs_ld16(r + RA_FREE_LIST), in_use = lfs_ld16(r + RA_INUSE_LIST);
  const uint32_t ra_len = lfs_ld16(r + RA_LENGTH), ca_ofs = lfs_ld16(r + RA_CLIENT_ARRAY);
  if ((ca_ofs & 7) != 0 || ra + ca_ofs > 510) return LFS_RESTART_CLIENT_ARRAY;
  // The client records must fit both the page and the area's own declared length.
  if (ra + ca_ofs + CR_SIZE * clients > system_page || ra + ra_len > system_page || ra_len < ca_ofs + CR_SIZE * clients)
    return LFS_RESTART_AREA_BOUNDS;
  // With no clients, both lists must be empty, since every index is then out of range.
  if ((free_list != LFS_NO_CLIENT && free_list >= clients) || (in_use != LFS_NO_CLIENT && in_use >= clients))
    return LFS_RESTART_CLIENT_LISTS;
  if (lfs_ld32(r + RA_SEQBITS) != lfs_seqbits(lfs_ld64(r + RA_FILE_SIZE))) return LFS_RESTART_SEQBITS;
  if ((lfs_ld16(r + RA_HEADER_LEN) & 7) != 0) return LFS_RESTART_HEADER_LENGTH;
  if ((lfs_ld16(r + RA_DATA_OFS) & 7) != 0) return LFS_RESTART_DATA_OFFSET;
  return LFS_RESTART_OK;
}

// Client records may lie beyond the first sector, so the whole system page must be in memory.
lfs_restart_fault lfs_restart_clients_check(const uint8_t* page) {
  const uint8_t* r = page + lfs_ld16(page + RP_RA_OFS);
  const uint32_t clients = lfs_ld16(r + RA_LOG_CLIENTS);
  const uint16_t in_use = lfs_ld16(r + RA_INUSE_LIST);
  if (std::memcmp(page, "RSTR", 4) != 0 || in_use == LFS_NO_CLIENT) return LFS_RESTART_OK;
  const uint8_t* ca = r + lfs_ld16(r + RA_CLIENT_ARRAY);
  for (uint16_t head : {lfs_ld16(r + RA_FREE_LIST), in_use}) {
    uint16_t idx = head;
    for (uint32_t steps = 0; idx != LFS_NO_CLIENT; steps++) {
      // The index is tested before its record is read, and the step limit ends loops: with one
      // client whose next is itself, step 1 fails. A list head must have no predecessor.
      if (idx >= clients || steps >= clients || (steps == 0 && lfs_ld16(ca + CR_SIZE * idx + CR_PREV) != LFS_NO_CLIENT))
        return LFS_RESTART_CLIENT_CHAIN;
      idx = lfs_ld16(ca + CR_SIZE * idx + CR_NEXT);
    }
  }
  return LFS_RESTART_OK;
}
