// The fixture of the tests that mount a volume read-write through kvfs: the
// layer traps instead of ending the process, the pre-mount clean-up and log
// preparation are off (the tests judge the volume as they left it), and
// whatever a test leaves held or mounted is put and unmounted at its end,
// and the tunables it saved are put back.

#ifndef QM_TESTS_DRIVER_KVFS_RW_FIXTURE_H_
#define QM_TESTS_DRIVER_KVFS_RW_FIXTURE_H_

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/sysctl.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/crash_device.h"

// The driver's tunables by their short name ("journal" for
// vfs.generic.quillmere.journal); -1 when there is none.
inline int64_t Tunable(const char* name) {
  int64_t v = -1;
  kvfs_sysctl_get((std::string("vfs.generic.quillmere.") + name).c_str(), &v);
  return v;
}
inline void SetTunable(const char* name, int64_t v) {
  ASSERT_EQ(0, kvfs_sysctl_set((std::string("vfs.generic.quillmere.") + name).c_str(), v)) << name;
}

// Busy brackets of `kind` ("sync", "fsync", ...) closed so far, from the
// journal's busy report.
inline uint64_t BusyBracketsClosed(const char* kind) {
  char text[4096];
  ntfs_journal_busy_report(text, sizeof text);
  const std::string line = std::string("\n") + kind + " ";
  const char* at = std::strstr(text, line.c_str());
  unsigned long long n = 0;
  if (at == nullptr || std::sscanf(at + line.size(), "%llu", &n) != 1) ADD_FAILURE() << text;
  return n;
}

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
    // Newest first: a tunable saved twice gets the value it had before both.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) SetTunable(it->first.c_str(), it->second);
    saved_.clear();
  }
  // Keeps the tunables' present values for the end of the test.
  void SaveTunables(std::initializer_list<const char*> names) {
    for (const char* n : names) saved_.emplace_back(n, Tunable(n));
  }
  // Holds the volume's idle timer off for the rest of the test (it is put
  // back at its end): a test that counts what its own call did, or leaves
  // work for that call, must not have the timer's commit and sync take the
  // work or raise the counter meanwhile (as it does when a loaded machine
  // stalls the test for the idle period).  Set before the mount, so that
  // the mount's first look is armed with it.
  void HoldIdleTimer() {
    SaveTunables({"idle_ms"});
    SetTunable("idle_ms", INT32_MAX);
  }
  // After a cut of the power: lets go of the vnode and the mount; an
  // unmount that fails (its writes cannot reach the device) leaves the layer
  // poisoned, which is reset for the next mount.
  void UnmountAfterCut() {
    if (vp_ != nullptr) kvfs_put(vp_);
    vp_ = nullptr;
    if (kvfs_unmount(h_, 0) != 0) {
      kshim_fatal_test_reset();
      kvfs_host_test_reset();
    }
    h_ = nullptr;
  }
  // Runs the checker over `host` in `mode` (forced): its exit code, its lines
  // appended to *lines.
  static int Check(const kvfs_host& host, char mode, std::string* lines) {
    return kvfs_check_host(&host, "check", mode, 1, [](void* ctx, const char* line) {
      *static_cast<std::string*>(ctx) += std::string(line) + "\n";
    }, lines);
  }
  kvfs* h_ = nullptr;
  vnode* vp_ = nullptr;

 private:
  std::vector<std::pair<std::string, int64_t>> saved_;
};

// The fixture of the tests that cut the power under a read-write mount of a
// copy of an image and judge what reached the media.
class KvfsCrashCopyFixture : public KvfsRwFixture {
 protected:
  // A fresh copy of `image` under a crash device (dev_, over media_),
  // mounted read-write as `name`, `path` looked up into vp_.
  void MountCrashCopy(const std::string& image, const char* name, const std::string& path) {
    crash_host_.reset();
    media_ = std::make_unique<qm::blockdev::MemoryDevice>(image.size());
    ASSERT_EQ(0, media_->Write(0, image.data(), image.size()));
    dev_ = std::make_unique<qm::blockdev::CrashDevice>(media_.get());
    crash_host_ = std::make_unique<kshim_test::GatedHost>(dev_.get());
    ASSERT_EQ(0, kvfs_mount_host(crash_host_->host(), name, 1, &h_));
    ASSERT_EQ(0, kvfs_namei(h_, path.c_str(), &vp_)) << path;
  }
  // The media of MountCrashCopy as the checker leaves it (its replay first
  // when `replay`; then it must find the volume consistent), mounted
  // read-only as `name`, `path` looked up into vp_: 0, or the mount's or the
  // lookup's error.
  int MountMediaBack(const char* name, const std::string& path, bool replay) {
    kvfs_host host = kshim_test::HostFor(media_.get());
    std::string lines;
    if (replay) Check(host, 'y', &lines);
    lines.clear();
    EXPECT_EQ(0, Check(host, 'n', &lines)) << lines;
    if (int err = kvfs_mount_host(&host, name, 0, &h_); err != 0) return err;
    return kvfs_namei(h_, path.c_str(), &vp_);
  }
  // Lets go of vp_ and unmounts.
  void Release() {
    kvfs_put(vp_);
    vp_ = nullptr;
    EXPECT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
  }

  std::unique_ptr<qm::blockdev::MemoryDevice> media_;
  std::unique_ptr<qm::blockdev::CrashDevice> dev_;
  // The mount's way to dev_, shut before dev_ goes (a volume that UnmountAfterCut
  // abandons may still call it).
  std::unique_ptr<kshim_test::GatedHost> crash_host_;
};

// The fixture of the journal's tests: mounts run the log preparation (so
// that the journal continues the clean log it leaves), the driver is started
// (so that its tunables exist).
class KvfsJournalFixture : public KvfsRwFixture {
 protected:
  void SetUp() override {
    KvfsRwFixture::SetUp();
    unsetenv("KVFS_NO_LOG_PREPARE");
    ASSERT_EQ(0, kvfs_driver_start());
  }
};

#endif  // QM_TESTS_DRIVER_KVFS_RW_FIXTURE_H_
