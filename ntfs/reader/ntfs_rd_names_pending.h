// XXX Temporary: the reader's name conversion is being written separately;
// these declarations and the plain implementation behind them go away when
// it lands.

#ifndef QM_NTFS_READER_NTFS_RD_NAMES_PENDING_H_
#define QM_NTFS_READER_NTFS_RD_NAMES_PENDING_H_

#include <cstdint>

#include "ntfs/reader/ntfs_reader.h"

int ntfs_utf8(ntfs_reader* reader, const uint16_t* units, uint32_t count, char* buf, uint64_t buf_len);
int ntfs_utf16(ntfs_reader* reader, const char* utf8, uint16_t* units, uint32_t* capacity);
int ntfs_name_compare(ntfs_reader* reader, const uint16_t* a, uint32_t a_len, const uint16_t* b,
                      uint32_t b_len, int exact);

#endif  // QM_NTFS_READER_NTFS_RD_NAMES_PENDING_H_
