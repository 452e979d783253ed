// Header-only, for the driver's allocation tests: a tunable set for the
// length of a scope, and a runlist as text.

#ifndef QM_NTFS_DRIVER_TESTING_ALLOC_TESTING_H_
#define QM_NTFS_DRIVER_TESTING_ALLOC_TESTING_H_

#include <cstdint>
#include <string>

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

}  // namespace ntfs_test

#endif  // QM_NTFS_DRIVER_TESTING_ALLOC_TESTING_H_
