// Helpers shared by the emulation's own source files; not for callers of the
// layer.

#ifndef QM_KVFS_KSHIM_INTERNAL_H_
#define QM_KVFS_KSHIM_INTERNAL_H_

#include <cstdint>

// Sleeps `nanos` on the layer's clock (a test's ManualClock moves it).
void kshim_sleep_ns(uint64_t nanos);

#endif  // QM_KVFS_KSHIM_INTERNAL_H_
