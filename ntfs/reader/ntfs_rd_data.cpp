// File data: compressed, sparse, WOF and offline files, device extents.

#include "ntfs/reader/ntfs_rd_internal.h"

namespace ntfs_rd {

int CompressedRead(ntfs_reader* r, const ntfs_reader_attr* a, uint64_t offset, uint8_t* buf,
                   uint64_t len) {
  (void)r; (void)a; (void)offset; (void)buf; (void)len;
  return Q_ENOTSUP;
}

}  // namespace ntfs_rd
