// Re-creating $LogFile on a real volume, above the highest LSN it carries.

#include "fsck/fsck_journal.h"

#include <gtest/gtest.h>

#include <string>

#include "fsck/fsck_check.h"
#include "fsck/fsck_volume.h"
#include "fsck/logfile/lfs_format.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::RunCommand;

// Builds a fresh 64 MiB NTFS image and, once per log version, plants a known LSN in an MFT record,
// expects the volume scan to report it as the maximum, and formats a log that must start above it
// and read back as clean.
TEST(FsckLogformatTest, LogfileFormatStartsAboveTheHighestLsnOnTheVolume) {
  qm::testing::TempDir dir;
  std::string img = dir.Join("v.img");
  ASSERT_EQ(RunCommand({"truncate", "-s", "64M", img}).exit_code, 0);
  ASSERT_EQ(RunCommand({"mkntfs", "-F", "-Q", "-q", img}).exit_code, 0);

  // Both passes share one image, so version 2 replaces the log version 1 wrote.
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    fsck_volume vol;
    ASSERT_EQ(fsck_vol_open(&vol, img.c_str(), 0), 0);
    ASSERT_EQ(fsck_vol_load(&vol), 0);
    // Stamp a high LSN on record 7 ($Boot); the LSN lies clear of the fixups.
    std::vector<uint8_t> raw(vol.record_size);
    ASSERT_EQ(fsck_mft_read_record(&vol, 7, raw.data(), 1), 0);
    // Doubling gives 0x0000246800000020 in the second pass, so a maximum left over from the first
    // fails the equality check.
    uint64_t stamped = 0x0000123400000010ull * static_cast<uint64_t>(version);
    lfs_st64(raw.data() + 8, stamped);
    // Written back without fsck_mst_fix, since bytes 8 to 15 miss the sector-end words.
    ASSERT_EQ(fsck_rl_rw(&vol, &vol.mft_runs, 7 * static_cast<int64_t>(vol.record_size), raw.data(), raw.size(), 1), 0);

    uint64_t max = 0, records = 0, blocks = 0;
    ASSERT_EQ(fsck_volume_max_lsn(&vol, &max, &records, &blocks), 0);
    EXPECT_EQ(max, stamped);
    EXPECT_GE(records, 16u);
    EXPECT_GE(blocks, 1u);  // the root directory's index block

    uint64_t lsn = 0;
    ASSERT_EQ(fsck_logfile_format(&vol, max, version, &lsn), 0);
    EXPECT_GT(lsn, max);
    char text[96];
    EXPECT_EQ(fsck_logfile_state(&vol, text, sizeof text), 0);
    EXPECT_STREQ(text, "clean");
    fsck_vol_close(&vol);
  }
  // Runs after the loop, so ntfsfix judges only the version 2 log.
  auto r = RunCommand({"ntfsfix", "-n", img});
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

}  // namespace
