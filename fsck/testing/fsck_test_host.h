// Header-only, for tests: the checker's host I/O (fsck_host_io_fn,
// fsck_host_flush_fn) over the platform's block devices (platform/blockdev),
// so that the checker runs over a memory device, an image file, a TestDevice
// that counts, records and fails calls, or a CrashDevice.
//
//   qm::blockdev::MemoryDevice mem(bytes);
//   fsck_vol_open_host(&vol, fsck_test_host_ctx(&mem), fsck_test_host_io, fsck_test_host_flush,
//                      mem.Size(), 512, 1);

#ifndef QM_FSCK_TESTING_FSCK_TEST_HOST_H_
#define QM_FSCK_TESTING_FSCK_TEST_HOST_H_

#include <cstdint>

#include "fsck/fsck_volume.h"
#include "platform/blockdev/blockdev.h"

// The host context for a device: the BlockDevice pointer itself (converted
// here, so that a device of any derived type arrives as a BlockDevice).
inline void* fsck_test_host_ctx(qm::blockdev::BlockDevice* dev) { return dev; }

// ctx comes from fsck_test_host_ctx; kind 0 reads, 1 writes.
inline int fsck_test_host_io(void* ctx, int kind, uint64_t offset, void* buf, uint64_t len) {
  auto* dev = static_cast<qm::blockdev::BlockDevice*>(ctx);
  return kind == 0 ? dev->Read(offset, buf, len) : dev->Write(offset, buf, len);
}

inline int fsck_test_host_flush(void* ctx) {
  return static_cast<qm::blockdev::BlockDevice*>(ctx)->Flush();
}

#endif  // QM_FSCK_TESTING_FSCK_TEST_HOST_H_
