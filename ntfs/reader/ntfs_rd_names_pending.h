// The reader's name conversion now lives in ntfs_rd_names.h; this header
// remains so that existing includes keep working.

#ifndef QM_NTFS_READER_NTFS_RD_NAMES_PENDING_H_
#define QM_NTFS_READER_NTFS_RD_NAMES_PENDING_H_

#include "ntfs/reader/ntfs_rd_names.h"

#endif  // QM_NTFS_READER_NTFS_RD_NAMES_PENDING_H_
