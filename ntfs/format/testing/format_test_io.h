// Header-only, for tests: the formatter's I/O record (ntfs_format_io) over
// the platform's block devices (platform/blockdev), so that a format runs
// onto a memory device, an image file, a TestDevice that counts, records and
// fails calls, or a CrashDevice.

#ifndef QM_NTFS_FORMAT_TESTING_FORMAT_TEST_IO_H_
#define QM_NTFS_FORMAT_TESTING_FORMAT_TEST_IO_H_

#include <cstddef>
#include <cstdint>

#include "ntfs/format/ntfs_format.h"
#include "platform/blockdev/blockdev.h"

// The I/O record over `dev`, which must outlive the format.
inline ntfs_format_io FormatIoFor(qm::blockdev::BlockDevice* dev) {
  struct Calls {
    static int Write(void* ctx, uint64_t offset, const void* buf, size_t len) {
      return static_cast<qm::blockdev::BlockDevice*>(ctx)->Write(offset, buf, len);
    }
    static int Flush(void* ctx) { return static_cast<qm::blockdev::BlockDevice*>(ctx)->Flush(); }
  };
  return ntfs_format_io{dev, Calls::Write, Calls::Flush};
}

#endif  // QM_NTFS_FORMAT_TESTING_FORMAT_TEST_IO_H_
