// Compressed data forms: native LZNT1 compression of non-resident $DATA, and
// WOF (Windows Overlay Filter) compression, where a reparse point of tag
// 0x80000017 says how the named stream "WofCompressedData" holds the file in
// independent chunks (XPRESS Huffman 4/8/16 KiB or LZX 32 KiB).
//
// Native compression: compression unit 4, so a compression block is 16
// clusters.  A block whose first cluster is a hole is zeros; a block without
// holes is stored plainly; otherwise its allocated clusters hold an LZNT1
// stream of chunks, each producing 4096 bytes:
//   u16 header: bit 15 compressed, bits 0..11 = chunk bytes incl. header - 3;
//   header 0 ends the stream; an uncompressed chunk holds exactly 4096 bytes.
//
// "WofCompressedData": a chunk table of (S - 1) / K entries (one per chunk
// after the first; 4 bytes each, 8 when S > 0xFFFFFFFF), each the end offset
// of one chunk counted from the end of the table, then the chunks.  A chunk
// whose stored size equals its decoded size is stored plainly.

#ifndef QM_NTFS_LAYOUT_NTFS_COMPRESSED_H_
#define QM_NTFS_LAYOUT_NTFS_COMPRESSED_H_

#include <cstddef>
#include <cstdint>

#include "ntfs/layout/ntfs_endian.h"

// Native (LZNT1) compression.
inline constexpr uint8_t NTFS_COMPRESSION_UNIT = 4;          // log2 clusters per block
inline constexpr uint32_t NTFS_COMPRESSION_BLOCK_CLUSTERS = 16;
inline constexpr uint16_t NTFS_COMPRESSION_METHOD_LZNT1 = 1;  // attribute flags bits 0-7
inline constexpr uint32_t NTFS_LZNT1_CHUNK_SIZE = 4096;       // bytes one chunk produces
inline constexpr uint16_t NTFS_LZNT1_CHUNK_COMPRESSED = 0x8000;
inline constexpr uint16_t NTFS_LZNT1_CHUNK_SIZE_MASK = 0x0FFF;
// Bytes of a chunk including its header, from the header.
inline constexpr uint32_t ntfs_lznt1_chunk_bytes(uint16_t header) {
  return (header & NTFS_LZNT1_CHUNK_SIZE_MASK) + 3u;
}

// Reparse tags.
enum : uint32_t {
  IO_REPARSE_TAG_MOUNT_POINT = 0xA0000003,
  IO_REPARSE_TAG_SYMLINK = 0xA000000C,
  IO_REPARSE_TAG_DEDUP = 0x80000013,
  IO_REPARSE_TAG_WOF = 0x80000017,
  IO_REPARSE_TAG_CLOUD = 0x9000001A,  // compared with bits 12..15 ignored
  IO_REPARSE_TAG_CLOUD_MASK = 0xFFFF0FFF,
  IO_REPARSE_TAG_LX_SYMLINK = 0xA000001D,
};

// Offline tags: deduplication, and every cloud-files tag.
inline bool ntfs_reparse_tag_is_offline(uint32_t tag) {
  return tag == IO_REPARSE_TAG_DEDUP || (tag & IO_REPARSE_TAG_CLOUD_MASK) == IO_REPARSE_TAG_CLOUD;
}

#pragma pack(push, 1)
// $REPARSE_POINT value of a WOF-compressed file (at least 24 bytes).
struct ntfs_wof_reparse {
  uint32_t reparse_tag;            // 0: IO_REPARSE_TAG_WOF
  uint16_t reparse_data_length;    // 4: 16
  uint16_t reserved;               // 6: 0
  uint32_t wof_version;            // 8: 1
  uint32_t provider;               // 12: 2 (file provider)
  uint32_t file_provider_version;  // 16: 1
  uint32_t algorithm;              // 20: NTFS_WOF_*
};
#pragma pack(pop)
static_assert(sizeof(ntfs_wof_reparse) == 24);

inline constexpr uint16_t NTFS_WOF_REPARSE_DATA_LENGTH = 16;
inline constexpr uint32_t NTFS_WOF_VERSION = 1;
inline constexpr uint32_t NTFS_WOF_PROVIDER_FILE = 2;
inline constexpr uint32_t NTFS_WOF_FILE_PROVIDER_VERSION = 1;
inline constexpr char NTFS_WOF_STREAM_NAME[] = "WofCompressedData";

// WOF algorithms.
enum : uint32_t {
  NTFS_WOF_XPRESS4K = 0,
  NTFS_WOF_LZX32K = 1,
  NTFS_WOF_XPRESS8K = 2,
  NTFS_WOF_XPRESS16K = 3,
};

// Chunk size of a WOF algorithm, 0 for an unknown one.
inline constexpr uint32_t ntfs_wof_chunk_size(uint32_t algorithm) {
  switch (algorithm) {
    case NTFS_WOF_XPRESS4K: return 4096;
    case NTFS_WOF_LZX32K: return 32768;
    case NTFS_WOF_XPRESS8K: return 8192;
    case NTFS_WOF_XPRESS16K: return 16384;
    default: return 0;
  }
}

// Parses WOF reparse data (len bytes).  Q_EIO for fewer than 24 bytes, a tag
// other than 0x80000017, a data length other than 16, a non-zero reserved
// field, a WOF version or file provider version other than 1; Q_ENOTSUP for a
// provider other than 2 or an algorithm above 3.  On success *algorithm and
// *chunk_size are set.
int ntfs_wof_reparse_parse(const uint8_t* buf, size_t len, uint32_t* algorithm,
                           uint32_t* chunk_size);

// Chunk table geometry for a file of `size` bytes in chunks of chunk_size.
struct ntfs_wof_table {
  uint64_t chunks;      // ceil(size / chunk_size)
  uint32_t entry_size;  // 4, or 8 when size > 0xFFFFFFFF
  uint64_t table_size;  // (chunks - 1) * entry_size bytes (0 for 0 or 1 chunk)
};
// Q_EINVAL for chunk_size 0.
int ntfs_wof_table_geometry(uint64_t size, uint32_t chunk_size, ntfs_wof_table* out);

// Byte offset in the stream of the table entry that ends chunk n (n < chunks - 1).
inline uint64_t ntfs_wof_entry_offset(const ntfs_wof_table* t, uint64_t n) {
  return n * t->entry_size;
}

// Stored span of chunk n, given the entry that ends chunk n - 1 (`start`, 0
// for chunk 0) and the entry that ends chunk n (`end`, or the data area size
// for the last chunk), both measured from the end of the table.  The chunk
// decodes to `decoded` bytes.  Q_EINVAL unless start <= end <= data_area and
// end - start <= decoded.
int ntfs_wof_chunk_span(uint64_t start, uint64_t end, uint64_t data_area, uint64_t decoded,
                        uint64_t* stored);

#endif  // QM_NTFS_LAYOUT_NTFS_COMPRESSED_H_
