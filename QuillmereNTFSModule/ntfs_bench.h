// The memory benchmark of the control attributes ("qntfs.membench.<count>"):
// allocation and copying of cache-sized granules.  The device benchmark is
// NTFSSession::deviceBenchmark.  Both answer one line of text, or a usage
// line when their arguments are wrong.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_BENCH_H_
#define QM_QUILLMERENTFSMODULE_NTFS_BENCH_H_

#include <cstdint>
#include <string>

namespace qm::module {

inline constexpr int kMemBenchMaxCount = 200000;
inline constexpr uint64_t kGranuleSize = 4144;

// "<count>" -> "granule_alloc_copy_us ... count N\n".  The count actually
// run is capped to half of the memory the system says is available; an
// allocation failure frees what was taken and answers
// "allocation failed after N granules\n".
std::string memoryBenchmark(const std::string& argument);

class NTFSDevice;

// The device benchmark over a device: "<mode>.<KiB>.<count>" -> one line of
// results, or the usage text (NTFSSession::deviceBenchmark on its device).
std::string DeviceBenchmark(NTFSDevice& device, const std::string& argument);

// A uniformly distributed whole number below `bound` (0 when bound is 0),
// from the system's random source, without modulo bias.
uint64_t RandomBelow(uint64_t bound);

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_BENCH_H_
