// WOF-compressed files: the "WofCompressedData" stream holds the file in
// independent chunks (see ntfs/layout/ntfs_compressed.h for the chunk table).

#include "ntfs/driver/ntfs_compress.h"
#include "ntfs/layout/ntfs_compressed.h"
#include "platform/errno/qerrno.h"

int ntfs_wof_decompress_chunk(uint32_t algorithm, const uint8_t* in, size_t in_len,
                              uint8_t* out, size_t out_len, void* tables) {
  switch (algorithm) {
    case NTFS_WOF_XPRESS4K:
    case NTFS_WOF_XPRESS8K:
    case NTFS_WOF_XPRESS16K:
      return ntfs_xpress_decompress(in, in_len, out, out_len, tables);
    case NTFS_WOF_LZX32K:
      return ntfs_lzx_decompress(in, in_len, out, out_len, tables);
    default:
      return Q_ENOTSUP;
  }
}
