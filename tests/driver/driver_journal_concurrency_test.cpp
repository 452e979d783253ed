// The journal under 8 writer threads (also run under ThreadSanitizer):
// appends to eight files of a fixture copy while the journal captures,
// swaps and commits at once (a commit period of 0 keeps the timer, the gate
// and the log thread busy) and a ninth thread syncs the volume (write-ahead
// shadows of what the journal has not logged yet).  Afterwards the volume
// is consistent and its log clean.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/sysctl.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "platform/blockdev/blockdev.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace {

void Collect(void* ctx, const char* line) { *static_cast<std::string*>(ctx) += std::string(line) + "\n"; }

class JournalConcurrencyTest : public KvfsRwFixture {
 protected:
  void SetUp() override {
    KvfsRwFixture::SetUp();
    unsetenv("KVFS_NO_LOG_PREPARE");
    ASSERT_EQ(0, kvfs_driver_start());
    kvfs_sysctl_get("vfs.generic.quillmere.journal_period_ms", &period_);
  }
  void TearDown() override {
    KvfsRwFixture::TearDown();
    kvfs_sysctl_set("vfs.generic.quillmere.journal_period_ms", period_);
  }
  int64_t period_ = 1000;
};

TEST_F(JournalConcurrencyTest, EightWritersLeaveAConsistentVolumeAndACleanLog) {
  qm::testing::TempDir dir;
  const std::string img = qm::testing::ScratchImage("rich", dir);
  ASSERT_EQ(0, kvfs_sysctl_set("vfs.generic.quillmere.journal_period_ms", 0));
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  const int32_t commits = ntfs_stat_get(NTFS_STAT_journal_commits);
  const int32_t shadows = ntfs_stat_get(NTFS_STAT_journal_wal_rec_shadows);
  const char* files[] = {"plain/size-0.bin",    "plain/size-1.bin",    "plain/size-511.bin", "plain/size-512.bin",
                         "plain/size-4096.bin", "plain/size-8192.bin", "plain/size-65536.bin", "plain/text.txt"};
  std::vector<vnode*> vps;
  for (const char* f : files) {
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_namei(h_, f, &vp)) << f;
    vps.push_back(vp);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (size_t t = 0; t < vps.size(); t++) {
    writers.emplace_back([&, t] {
      const std::string chunk(20000, static_cast<char>('a' + t));
      for (int i = 0; i < 24; i++) {
        kvfs_attr a{};
        if (kvfs_getattr(vps[t], &a) != 0 || kvfs_write(vps[t], a.size, chunk.data(), chunk.size(), 0) != 0) {
          failures++;
        }
      }
    });
  }
  // Waited syncs meanwhile send records and pages home while the journal
  // holds them: as their logged shadows, with the newest put back.
  std::atomic<bool> writing{true};
  std::thread syncer([&] {
    while (writing.load()) {
      if (kvfs_sync(h_, 1) != 0) failures++;
    }
  });
  for (auto& w : writers) w.join();
  writing = false;
  syncer.join();
  EXPECT_EQ(0, failures.load());
  for (vnode* vp : vps) kvfs_put(vp);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  EXPECT_GT(ntfs_stat_get(NTFS_STAT_journal_commits), commits);
  EXPECT_GT(ntfs_stat_get(NTFS_STAT_journal_wal_rec_shadows), shadows);
  std::unique_ptr<qm::blockdev::BlockDevice> file;
  ASSERT_EQ(0, qm::blockdev::OpenFile(img, {true, 0}, &file));
  const kvfs_host host = kshim_test::HostFor(file.get());
  std::string lines;
  EXPECT_EQ(0, kvfs_check_host(&host, "eight", 'n', 1, Collect, &lines)) << lines;
  EXPECT_NE(std::string::npos, lines.find("** $LogFile: clean")) << lines;
}

}  // namespace
