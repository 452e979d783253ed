// WOF: the reparse data (first 24 bytes), then a file size and a range
// (3 x 4 bytes), then the "WofCompressedData" stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/reader/ntfs_rd_wof.h"
#include "platform/errno/qerrno.h"

namespace {

struct Stream {
  const uint8_t* p;
  size_t n;
};

int Read(void* ctx, uint64_t offset, void* buf, size_t len) {
  const auto* s = static_cast<const Stream*>(ctx);
  // Testing offset first keeps the subtraction from wrapping. With 100 bytes, offset 90 and len
  // 20, only 10 remain, so the read fails with Q_EIO.
  if (offset > s->n || len > s->n - offset) return Q_EIO;
  if (len != 0) std::memcpy(buf, s->p + offset, len);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 36) return 0;
  uint32_t algorithm = 0, chunk = 0;
  ntfs_wof_reparse_parse(data, 24, &algorithm, &chunk);
  const uint64_t file_size = ntfs_get_le32(data + 24) & 0x3FFFF;  // up to 256 KiB
  // The + 1 avoids a modulo by zero for an empty file and lets offset equal file_size. With
  // file_size 10 and offset 7, len comes out as 0 to 3.
  const uint64_t offset = ntfs_get_le32(data + 28) % (file_size + 1);
  const uint64_t len = ntfs_get_le32(data + 32) % (file_size - offset + 1);
  std::vector<uint8_t> stream(data + 36, data + size);
  Stream s{stream.data(), stream.size()};
  ntfs_rd_wof_stream ws{&s, Read, stream.size()};
  std::vector<uint8_t> work(NTFS_RD_WOF_WORK_SIZE), out(len);
  // The second argument comes from byte 20, not from the parse above, so the read is tried even
  // when the parse fails.
  ntfs_rd_wof_read(&ws, data[20] & 3, file_size, offset, out.data(), len, work.data(), work.size());
  return 0;
}
