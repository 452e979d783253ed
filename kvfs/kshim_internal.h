// Helpers shared by the emulation's own source files; not for callers of the
// layer.

#ifndef QM_KVFS_KSHIM_INTERNAL_H_
#define QM_KVFS_KSHIM_INTERNAL_H_

#include <cstddef>
#include <cstdint>

// Sleeps `nanos` on the layer's clock (a test's ManualClock moves it).
void kshim_sleep_ns(uint64_t nanos);

// Blocks the device reads into (cached pages, buffers, page-list mappings):
// on a cache line, which the system's copy into user memory needs for its
// full speed on some processors (a plain allocation starts 16 bytes into
// one, and reads into it took up to three times as long).  Zeroed with
// `zero`; null when memory is short; freed with kshim_io_block_free (never
// free(): the block does not start where malloc's does).  The resize keeps
// the first min(old_size, size) bytes, zeroes the rest and frees the old
// block.
uint8_t* kshim_io_block(size_t size, bool zero);
uint8_t* kshim_io_block_resize(uint8_t* block, size_t old_size, size_t size);
// Null does nothing.
void kshim_io_block_free(uint8_t* block);

#endif  // QM_KVFS_KSHIM_INTERNAL_H_
