// $LogFile on-disk format: the LFS layout shared by every reader and writer
// of the log (the checker's reader, the log-file writer, the NTFS log-record
// layer, the driver's journal and the formatter).
//
// The log is the unnamed $DATA of MFT record 2.  All integers are
// little-endian.  Geometry, one 4096-byte page per row:
//
//   page 0, 1        restart pages ("RSTR"): two copies of one restart area
//   pages 2..3       tail copies of the working record page (version 1.x)
//   pages 2..33      tail copies (version 2.0; our writer uses 2 and 18)
//   page 4 / 34 ..   record pages ("RCRD"), bytes 64..4095 carry records
//
// An LSN is  seq << (64 - seqbits) | byte_offset >> 3  where seqbits is the
// count of leading zero bits of the 64-bit log size plus 3; the sequence
// number goes up by one each time writing wraps from the last page back to
// the first record page.  LSN 0 means none.
//
// Restart and record pages carry an update sequence array of 9 u16 (the
// sequence number and one saved word for each 512-byte sector).

#ifndef QM_FSCK_LOGFILE_LFS_FORMAT_H_
#define QM_FSCK_LOGFILE_LFS_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- little-endian access -------------------------------------------------

inline uint16_t lfs_ld16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t lfs_ld32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t lfs_ld64(const uint8_t* p) {
  return static_cast<uint64_t>(lfs_ld32(p)) | static_cast<uint64_t>(lfs_ld32(p + 4)) << 32;
}
inline void lfs_st16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void lfs_st32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void lfs_st64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- geometry ---------------------------------------------------------------

inline constexpr uint32_t LFS_PAGE_SIZE = 4096;
inline constexpr uint32_t LFS_SECTOR_SIZE = 512;
inline constexpr uint32_t LFS_DATA_OFS = 64;             // record data in every record page
inline constexpr uint32_t LFS_PAGE_DATA = LFS_PAGE_SIZE - LFS_DATA_OFS;  // 4032
inline constexpr uint32_t LFS_HEADER_LEN = 48;           // LFS record header
inline constexpr uint32_t LFS_LAST_START = LFS_PAGE_SIZE - LFS_HEADER_LEN;  // 4048
inline constexpr uint32_t LFS_FIRST_PAGE_V1 = 4;
inline constexpr uint32_t LFS_FIRST_PAGE_V2 = 34;
inline constexpr uint32_t LFS_MAX_TAIL = 32;             // tail-copy pages of version 2.0
inline constexpr uint64_t LFS_WRITER_MIN_SIZE = 262144;  // 256 KiB
inline constexpr uint16_t LFS_NO_CLIENT = 0xFFFF;

inline constexpr uint32_t lfs_first_page(int major) {
  return major >= 2 ? LFS_FIRST_PAGE_V2 : LFS_FIRST_PAGE_V1;
}

// ---- restart page (ntfs_restart_page) ----------------------------------------

inline constexpr uint32_t RP_MAGIC = 0;          // "RSTR" or "CHKD"
inline constexpr uint32_t RP_USA_OFS = 4;        // u16, 30
inline constexpr uint32_t RP_USA_COUNT = 6;      // u16, 9
inline constexpr uint32_t RP_CHKDSK_LSN = 8;     // u64
inline constexpr uint32_t RP_SYS_PAGE = 16;      // u32, 4096
inline constexpr uint32_t RP_LOG_PAGE = 20;      // u32, 4096
inline constexpr uint32_t RP_RA_OFS = 24;        // u16, 48
inline constexpr uint32_t RP_MINOR = 26;         // s16
inline constexpr uint32_t RP_MAJOR = 28;         // s16
inline constexpr uint32_t RP_USA_AT = 30;        // where our writer puts the array
inline constexpr uint32_t RP_RA_AT = 48;         // where our writer puts the restart area

// Restart area, relative to the restart area offset.
inline constexpr uint32_t RA_CURRENT_LSN = 0;    // u64
inline constexpr uint32_t RA_LOG_CLIENTS = 8;    // u16
inline constexpr uint32_t RA_FREE_LIST = 10;     // u16
inline constexpr uint32_t RA_INUSE_LIST = 12;    // u16
inline constexpr uint32_t RA_FLAGS = 14;         // u16
inline constexpr uint32_t RA_SEQBITS = 16;       // u32
inline constexpr uint32_t RA_LENGTH = 20;        // u16, 224
inline constexpr uint32_t RA_CLIENT_ARRAY = 22;  // u16, 64
inline constexpr uint32_t RA_FILE_SIZE = 24;     // u64
inline constexpr uint32_t RA_LAST_DATA_LEN = 32; // u32
inline constexpr uint32_t RA_HEADER_LEN = 36;    // u16, 48
inline constexpr uint32_t RA_DATA_OFS = 38;      // u16, 64
inline constexpr uint32_t RA_OPEN_COUNT = 40;    // u32
inline constexpr uint32_t RA_SIZE = 64;          // the area before the client array
inline constexpr uint16_t RA_FLAG_CLEAN = 2;

// Client record, relative to restart area + client array offset; 160 bytes.
inline constexpr uint32_t CR_OLDEST_LSN = 0;     // u64
inline constexpr uint32_t CR_RESTART_LSN = 8;    // u64
inline constexpr uint32_t CR_PREV = 16;          // u16
inline constexpr uint32_t CR_NEXT = 18;          // u16
inline constexpr uint32_t CR_SEQ = 20;           // u16
inline constexpr uint32_t CR_NAME_LEN = 28;      // u32, 8
inline constexpr uint32_t CR_NAME = 32;          // "NTFS" in UTF-16LE
inline constexpr uint32_t CR_SIZE = 160;

// ---- record page (ntfs_record_page) ----------------------------------------

inline constexpr uint32_t PG_MAGIC = 0;          // "RCRD"
inline constexpr uint32_t PG_USA_OFS = 4;        // u16, 40
inline constexpr uint32_t PG_USA_COUNT = 6;      // u16, 9
inline constexpr uint32_t PG_LAST_LSN = 8;       // u64; home offset in a 1.x tail copy
inline constexpr uint32_t PG_FLAGS = 16;         // u32
inline constexpr uint32_t PG_PAGE_COUNT = 20;    // u16
inline constexpr uint32_t PG_PAGE_POS = 22;      // u16
inline constexpr uint32_t PG_NEXT_REC = 24;      // u16
inline constexpr uint32_t PG_LAST_END_LSN = 32;  // u64
inline constexpr uint32_t PG_USA_AT = 40;
inline constexpr uint32_t PG_TAIL_HOME_V2 = 60;  // u32, home offset in a 2.0 tail copy
inline constexpr uint32_t PG_FLAG_RECORD_END = 1;
inline constexpr uint32_t PG_FLAG_CHECKPOINT_END = 2;

// ---- LFS record header (48 bytes) --------------------------------------------

inline constexpr uint32_t RH_THIS_LSN = 0;
inline constexpr uint32_t RH_PREV_LSN = 8;
inline constexpr uint32_t RH_UNDO_NEXT_LSN = 16;
inline constexpr uint32_t RH_DATA_LEN = 24;      // u32, multiple of 8
inline constexpr uint32_t RH_CLIENT_SEQ = 28;    // u16
inline constexpr uint32_t RH_CLIENT_INDEX = 30;  // u16
inline constexpr uint32_t RH_TYPE = 32;          // u32
inline constexpr uint32_t RH_TX_ID = 36;         // u32
inline constexpr uint32_t RH_FLAGS = 40;         // u16
inline constexpr uint32_t LFS_RECORD_CLIENT = 1;
inline constexpr uint32_t LFS_RECORD_RESTART = 2;  // checkpoint
inline constexpr uint16_t LFS_FLAG_CONTINUES = 1;
inline constexpr uint16_t LFS_FLAG_REDO_EMPTY = 2;
inline constexpr uint16_t LFS_FLAG_UNDO_EMPTY = 4;

// ---- NTFS client record (ntfs_log_record) -----------------------------------

inline constexpr uint32_t LR_REDO_OP = 0;
inline constexpr uint32_t LR_UNDO_OP = 2;
inline constexpr uint32_t LR_REDO_OFS = 4;
inline constexpr uint32_t LR_REDO_LEN = 6;
inline constexpr uint32_t LR_UNDO_OFS = 8;
inline constexpr uint32_t LR_UNDO_LEN = 10;
inline constexpr uint32_t LR_TARGET_ATTR = 12;
inline constexpr uint32_t LR_LCN_COUNT = 14;
inline constexpr uint32_t LR_RECORD_OFS = 16;
inline constexpr uint32_t LR_ATTR_OFS = 18;
inline constexpr uint32_t LR_CLUSTER_BLOCK_OFS = 20;
inline constexpr uint32_t LR_TARGET_BLOCK_SIZE = 22;
inline constexpr uint32_t LR_TARGET_VCN = 24;
inline constexpr uint32_t LR_LCNS = 32;
inline constexpr uint32_t LR_MAX_LCNS = 16;

// ---- checkpoint record (ntfs_checkpoint_record) -----------------------------

inline constexpr uint32_t CP_MAJOR = 0;             // u32, 1
inline constexpr uint32_t CP_MINOR = 4;             // u32, 0
inline constexpr uint32_t CP_START_LSN = 8;
inline constexpr uint32_t CP_OAT_LSN = 16;
inline constexpr uint32_t CP_NAMES_LSN = 24;
inline constexpr uint32_t CP_DPT_LSN = 32;
inline constexpr uint32_t CP_TT_LSN = 40;
inline constexpr uint32_t CP_OAT_LEN = 48;
inline constexpr uint32_t CP_NAMES_LEN = 52;
inline constexpr uint32_t CP_DPT_LEN = 56;
inline constexpr uint32_t CP_TT_LEN = 60;
inline constexpr uint32_t CP_CARRIED = 64;          // 40 carried bytes: 64..103
inline constexpr uint32_t CP_CARRIED_LEN = 40;
inline constexpr uint32_t CP_BYTES_PER_CLUSTER = 80;  // inside the carried range
inline constexpr uint32_t CP_START_LSN2 = 104;
inline constexpr uint32_t CP_SIZE = 112;            // written; readers accept 64 or more
inline constexpr uint32_t CP_MIN_SIZE = 64;

// ---- restart tables (ntfs_restart_table) --------------------------------------

inline constexpr uint32_t RT_ENTRY_SIZE = 0;        // u16
inline constexpr uint32_t RT_ENTRY_COUNT = 2;       // u16
inline constexpr uint32_t RT_ALLOCATED = 4;         // u16, the entries in use
inline constexpr uint32_t RT_HEADER = 24;
inline constexpr uint32_t RT_IN_USE = 0xFFFFFFFF;
inline constexpr uint32_t OAT_ENTRY_SIZE = 40;
inline constexpr uint32_t DPT_ENTRY_MIN = 32;
inline constexpr uint32_t TT_ENTRY_MIN = 40;

// ---- operation codes ------------------------------------------------------------

enum lfs_op : uint16_t {
  LOG_Noop = 0,
  LOG_CompensationLogRecord = 1,
  LOG_InitializeFileRecordSegment = 2,
  LOG_DeallocateFileRecordSegment = 3,
  LOG_WriteEndOfFileRecordSegment = 4,
  LOG_CreateAttribute = 5,
  LOG_DeleteAttribute = 6,
  LOG_UpdateResidentValue = 7,
  LOG_UpdateNonresidentValue = 8,
  LOG_UpdateMappingPairs = 9,
  LOG_DeleteDirtyClusters = 10,
  LOG_SetNewAttributeSizes = 11,
  LOG_AddIndexEntryRoot = 12,
  LOG_DeleteIndexEntryRoot = 13,
  LOG_AddIndexEntryAllocation = 14,
  LOG_DeleteIndexEntryAllocation = 15,
  LOG_WriteEndOfIndexBuffer = 16,
  LOG_SetIndexEntryVcnRoot = 17,
  LOG_SetIndexEntryVcnAllocation = 18,
  LOG_UpdateFileNameRoot = 19,
  LOG_UpdateFileNameAllocation = 20,
  LOG_SetBitsInNonresidentBitMap = 21,
  LOG_ClearBitsInNonresidentBitMap = 22,
  LOG_HotFix = 23,
  LOG_EndTopLevelAction = 24,
  LOG_PrepareTransaction = 25,
  LOG_CommitTransaction = 26,
  LOG_ForgetTransaction = 27,
  LOG_OpenNonresidentAttribute = 28,
  LOG_OpenAttributeTableDump = 29,
  LOG_AttributeNamesDump = 30,
  LOG_DirtyPageTableDump = 31,
  LOG_TransactionTableDump = 32,
  LOG_UpdateRecordDataRoot = 33,
  LOG_UpdateRecordDataAllocation = 34,
  LOG_UpdateRelativeDataInIndex = 35,
  LOG_UpdateRelativeDataInIndex2 = 36,
  LOG_ZeroEndOfFileRecord = 37,
};
inline constexpr uint16_t LOG_MAX_OP = 37;

// The operation's name ("an unknown operation" above 37).
const char* lfs_op_name(uint16_t op);
// Whether the operation dirties a page (the analysis tracks it, replay redoes
// and undoes it).
bool lfs_op_is_page(uint16_t op);

// ---- LSN arithmetic ---------------------------------------------------------------

// Sequence number bits for a log of `size` bytes (size > 0).
uint32_t lfs_seqbits(uint64_t size);

// Byte offset and sequence of an LSN, for 4 <= seqbits <= 63.
inline uint64_t lfs_lsn_to_offset(uint64_t lsn, uint32_t seqbits) {
  return (lsn << seqbits) >> (seqbits - 3);
}
inline uint64_t lfs_lsn_to_seq(uint64_t lsn, uint32_t seqbits) { return lsn >> (64 - seqbits); }
inline uint64_t lfs_make_lsn(uint64_t seq, uint64_t offset, uint32_t seqbits) {
  return seq << (64 - seqbits) | offset >> 3;
}

inline constexpr uint32_t lfs_align8(uint32_t n) { return (n + 7u) & ~7u; }

// ---- update sequence of log pages ----------------------------------------------

// Whether a 4096-byte page's update sequence checks out: array offset even
// and within 8..492, count 9, and all 8 sector-end words equal the sequence
// number.
bool lfs_usa_check(const uint8_t* page);
// Checks and, when it checks out, puts the saved words back; returns false
// (page unchanged) otherwise.
bool lfs_usa_unfix(uint8_t* page);
// Stamps `usn` into the page whose array offset and count are already in its
// header: saves each sector's last word into the array and writes usn there.
void lfs_usa_stamp(uint8_t* page, uint16_t usn);

// ---- restart pages ---------------------------------------------------------------

// What is wrong with a restart page, in the order the checks run.  The mount
// and the checker share these rules; each says it in its own words.
enum lfs_restart_fault {
  LFS_RESTART_OK = 0,
  LFS_RESTART_MAGIC,           // neither "RSTR" nor "CHKD"
  LFS_RESTART_PAGE_SIZE,       // a page size not a power of two in 512..65536
  LFS_RESTART_POSITION,        // a second page not at the system page size
  LFS_RESTART_USA_COUNT,       // not one word per 512 bytes plus one
  LFS_RESTART_USA_OFFSET,      // the array before 30 or past the first sector
  LFS_RESTART_AREA_OFFSET,     // unaligned, inside the array or past the page
  LFS_RESTART_CHKDSK_LSN,      // an "RSTR" page with a chkdsk LSN
  LFS_RESTART_AREA_IN_SECTOR,  // the area's fixed fields not in the first sector
  LFS_RESTART_VERSION,         // neither 1.1 nor 2.0
  LFS_RESTART_CLIENT_ARRAY,    // client array unaligned or past the first sector
  LFS_RESTART_AREA_BOUNDS,     // area or client array past the page, or too short
  LFS_RESTART_CLIENT_LISTS,    // a list head beyond the client count
  LFS_RESTART_SEQBITS,         // sequence bits not those of the file size
  LFS_RESTART_HEADER_LENGTH,   // record header length not a multiple of 8
  LFS_RESTART_DATA_OFFSET,     // page data offset not a multiple of 8
  LFS_RESTART_CLIENT_CHAIN,    // a client list that loops, leaves the array or
                               // starts at a client with a predecessor
};

// The page header of a restart page found at byte `pos` of the log, from its
// first 512 bytes (update sequence not applied): magic, page sizes, position,
// update sequence array and restart area offset.  A page that passes is a
// restart page whose area's fixed fields lie in its first sector.
lfs_restart_fault lfs_restart_header_check(const uint8_t* sector, uint64_t pos);

// The restart area of a page that passed the header check, from its first
// 512 bytes: version, client array placement, lengths, list heads, sequence
// bits and the record layout fields.
lfs_restart_fault lfs_restart_area_check(const uint8_t* sector);

// The client free and in-use lists of a whole "RSTR" page (update sequence
// applied) that passed both checks above; a page whose in-use list is empty
// is not walked.
lfs_restart_fault lfs_restart_clients_check(const uint8_t* page);

// Whether all `len` bytes are 0xFF (an erased page).
bool lfs_all_ff(const uint8_t* p, size_t len);

#endif  // QM_FSCK_LOGFILE_LFS_FORMAT_H_
