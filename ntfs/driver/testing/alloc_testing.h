// Header-only, for the driver's allocation tests: a tunable set for the
// length of a scope, a runlist as text, and the pages of a table in memory.

#ifndef QM_NTFS_DRIVER_TESTING_ALLOC_TESTING_H_
#define QM_NTFS_DRIVER_TESTING_ALLOC_TESTING_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_sysctl.h"

namespace ntfs_test {

// Sets a tunable and puts the old value back at the end of the scope.
class TunableGuard {
 public:
  TunableGuard(ntfs_tunable_id id, int32_t value) : id_(id), old_(ntfs_tunables[id]) { ntfs_tunables[id] = value; }
  ~TunableGuard() { ntfs_tunables[id_] = old_; }
  TunableGuard(const TunableGuard&) = delete;
  TunableGuard& operator=(const TunableGuard&) = delete;

 private:
  ntfs_tunable_id id_;
  int32_t old_;
};

// "{vcn,lcn,length}" for each element.
inline std::string ShowRuns(const ntfs_runlist& rl) {
  std::string s;
  for (uint32_t i = 0; i < rl.elements; i++) {
    s += "{" + std::to_string(rl.rl[i].vcn) + "," + std::to_string(rl.rl[i].lcn) + "," +
         std::to_string(rl.rl[i].length) + "}";
  }
  return s;
}

// Pages of [block, block + size) in memory (the pages that hold any of it);
// SIZE_MAX where the system cannot say.
inline size_t ResidentPages(const void* block, size_t size) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size + page - 1) & ~(page - 1);
  std::vector<unsigned char> in((end - start) / page);
  if (mincore(reinterpret_cast<void*>(start), end - start, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

}  // namespace ntfs_test

#endif  // QM_NTFS_DRIVER_TESTING_ALLOC_TESTING_H_
