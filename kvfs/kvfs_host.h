// The device below the emulated kernel: a record of callbacks that the module
// glue (or a test) hands to the layer.  Every byte the device I/O engine
// moves ends in `read`, `write` or `flush` (kvfs/kshim_dio.h).
//
// Callbacks answer platform errno values (0 success).  A callback must refuse
// an offset or length beyond `size` itself (EIO) rather than pass it on.

#ifndef QM_KVFS_KVFS_HOST_H_
#define QM_KVFS_KVFS_HOST_H_

#include <cstdint>

struct kvfs_host {
  void* ctx;       // passed back to every callback
  uint64_t size;   // device size in bytes; 0 is refused
  uint32_t align;  // I/O alignment (the sector size): 0 (meaning 512) or a power of two
  // Reads `length` bytes at byte `offset`; required.
  int (*read)(void* ctx, uint64_t offset, void* buffer, uint64_t length);
  // Writes; required for read-write use.
  int (*write)(void* ctx, uint64_t offset, const void* buffer, uint64_t length);
  // Makes written data durable; may be null.
  int (*flush)(void* ctx);
};

#endif  // QM_KVFS_KVFS_HOST_H_
