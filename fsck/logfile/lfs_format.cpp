#include "fsck/logfile/lfs_format.h"

namespace {

struct OpInfo {
  const char* name;
  bool page;
};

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

constexpr uint32_t kUsaCount = LFS_PAGE_SIZE / LFS_SECTOR_SIZE + 1;  // 9

}  // namespace

const char* lfs_op_name(uint16_t op) {
  return op <= LOG_MAX_OP ? kOps[op].name : "an unknown operation";
}

bool lfs_op_is_page(uint16_t op) { return op <= LOG_MAX_OP && kOps[op].page; }

uint32_t lfs_seqbits(uint64_t size) {
  return size == 0 ? 67u : static_cast<uint32_t>(__builtin_clzll(size)) + 3u;
}

bool lfs_usa_check(const uint8_t* page) {
  uint16_t ofs = lfs_ld16(page + 4);
  uint16_t count = lfs_ld16(page + 6);
  if ((ofs & 1) != 0 || ofs < 8 || ofs > 492 || count != kUsaCount) return false;
  uint16_t usn = lfs_ld16(page + ofs);
  for (uint32_t i = 1; i < kUsaCount; i++) {
    if (lfs_ld16(page + i * LFS_SECTOR_SIZE - 2) != usn) return false;
  }
  return true;
}

bool lfs_usa_unfix(uint8_t* page) {
  if (!lfs_usa_check(page)) return false;
  uint16_t ofs = lfs_ld16(page + 4);
  for (uint32_t i = 1; i < kUsaCount; i++) {
    std::memcpy(page + i * LFS_SECTOR_SIZE - 2, page + ofs + 2 * i, 2);
  }
  return true;
}

void lfs_usa_stamp(uint8_t* page, uint16_t usn) {
  uint16_t ofs = lfs_ld16(page + 4);
  lfs_st16(page + ofs, usn);
  for (uint32_t i = 1; i < kUsaCount; i++) {
    std::memcpy(page + ofs + 2 * i, page + i * LFS_SECTOR_SIZE - 2, 2);
    lfs_st16(page + i * LFS_SECTOR_SIZE - 2, usn);
  }
}

bool lfs_all_ff(const uint8_t* p, size_t len) {
  for (size_t i = 0; i < len; i++) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}
