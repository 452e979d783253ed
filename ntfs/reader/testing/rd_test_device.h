// Header-only, for tests: the reader's callbacks (ntfs_rd_io_ops) over the
// platform's block devices (platform/blockdev), so that the reader opens a
// memory device, an image file, a TestDevice that counts, records and fails
// reads, or what survived a CrashDevice.  Memory comes from malloc.

#ifndef QM_NTFS_READER_TESTING_RD_TEST_DEVICE_H_
#define QM_NTFS_READER_TESTING_RD_TEST_DEVICE_H_

#include <cstdint>
#include <cstdlib>

#include "ntfs/reader/ntfs_reader.h"
#include "platform/blockdev/blockdev.h"

namespace rdtest {

// The callbacks over `dev`, which must outlive the reader.
inline ntfs_rd_io_ops ReaderOpsFor(qm::blockdev::BlockDevice* dev) {
  struct Calls {
    static int Read(void* ctx, uint64_t offset, void* buf, uint64_t len) {
      return static_cast<qm::blockdev::BlockDevice*>(ctx)->Read(offset, buf, len);
    }
    static void* Alloc(void*, uint64_t size) { return std::malloc(size); }
    static void Free(void*, void* p) { std::free(p); }
  };
  return ntfs_rd_io_ops{dev, Calls::Read, Calls::Alloc, Calls::Free, nullptr};
}

}  // namespace rdtest

#endif  // QM_NTFS_READER_TESTING_RD_TEST_DEVICE_H_
