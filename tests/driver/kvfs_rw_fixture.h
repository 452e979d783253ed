// The fixture of the tests that mount a volume read-write through kvfs: the
// layer traps instead of ending the process, the pre-mount clean-up and log
// preparation are off (the tests judge the volume as they left it), and
// whatever a test leaves held or mounted is put and unmounted at its end.

#ifndef QM_TESTS_DRIVER_KVFS_RW_FIXTURE_H_
#define QM_TESTS_DRIVER_KVFS_RW_FIXTURE_H_

#include <cstdlib>

#include <gtest/gtest.h>

#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"

class KvfsRwFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    setenv("KVFS_NO_DELETED", "1", 1);
    setenv("KVFS_NO_LOG_PREPARE", "1", 1);
  }
  void TearDown() override {
    if (vp_ != nullptr) kvfs_put(vp_);
    if (h_ != nullptr) {
      EXPECT_EQ(0, kvfs_unmount(h_, 0));
    }
  }
  kvfs* h_ = nullptr;
  vnode* vp_ = nullptr;
};

#endif  // QM_TESTS_DRIVER_KVFS_RW_FIXTURE_H_
