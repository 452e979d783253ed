// fsck_quillmere over every shared fixture image (mkntfs made, ntfs-3g
// filled): each is consistent under -n -f, answers its dirty flag to -q, is left
// byte-for-byte as it was, and -W tells the hibernated image apart.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "fsck/fsck_check.h"
#include "fsck/fsck_volume.h"
#include "tests/fsck/fsck_image_util.h"
#include "tests/support/test_support.h"

namespace fsck_test {
namespace {

TEST(FsckFixtureTest, EveryFixtureImageIsConsistent) {
  std::string dir = qm::testing::FixtureDir();
  std::set<std::string> images;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.path().extension() == ".img") images.insert(e.path().string());
  if (images.empty()) GTEST_SKIP() << "no fixture images in " << dir;
  for (const std::string& img : images) {
    std::string before = Sha256(img);
    Result r = Fsck({"-n", "-f", img});
    EXPECT_EQ(r.status, 0) << img << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("** The volume appears to be consistent.\n"), std::string::npos)
        << img << "\n" << r.out;
    // -q answers the dirty flag, which some images carry on purpose.
    std::filesystem::path mp(img);
    mp.replace_extension(".manifest.json");
    nlohmann::json manifest = nlohmann::json::parse(qm::testing::ReadFile(mp.string()), nullptr, false);
    bool dirty = manifest.is_object() && manifest.contains("facts") &&
                 manifest["facts"].is_object() && manifest["facts"].value("dirty", false);
    r = Fsck({"-q", img});
    EXPECT_EQ(r.status, dirty ? 3 : 0) << img << "\n" << r.out;
    EXPECT_EQ(Sha256(img), before) << img;
  }
}

TEST(FsckFixtureTest, HibernationStateOfTheHiberImages) {
  // hiber-short holds 300 bytes: too small to tell, so the checker calls it
  // not hibernated.
  struct Case {
    const char* image;
    int status;
  } cases[] = {{"hiber", 3}, {"hiber-wake", 0}, {"hiber-zero", 0}, {"hiber-short", 0}, {"plain", 0}};
  for (auto& c : cases) {
    std::string img = qm::testing::FixturePath(c.image);
    if (!std::filesystem::exists(img)) GTEST_SKIP() << "missing " << img;
    Result r = Fsck({"-W", img});
    EXPECT_EQ(r.status, c.status) << c.image << "\n" << r.out << r.err;
  }
}

// The record (16..63) holding the $INDEX_ROOT of a view index, or -1.
int64_t ViewIndexRecord(const std::string& img, const char* name) {
  for (uint64_t n = 16; n < 64; n++) {
    int64_t found = -1;
    EditRecord(img, n, [&](uint8_t* r, uint32_t size) {
      if (FindAttrNamed(r, size, AT_INDEX_ROOT, name)) found = static_cast<int64_t>(n);
    });
    if (found >= 0) return found;
  }
  return -1;
}

TEST(FsckFixtureTest, ReparseIndexFindings) {
  if (!std::filesystem::exists(qm::testing::FixturePath("rich"))) GTEST_SKIP() << "no rich.img";
  qm::testing::TempDir dir;
  std::string img = qm::testing::ScratchImage("rich", dir);
  int64_t idx = ViewIndexRecord(img, "$R");
  ASSERT_GE(idx, 0);
  uint64_t target = 0;
  uint32_t tag = 0;
  // The first entry of the root: its data offset becomes 0 (Windows calls that corrupt).
  ASSERT_TRUE(EditRecord(img, static_cast<uint64_t>(idx), [&](uint8_t* r, uint32_t size) {
    uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$R");
    uint8_t* hdr = root + ntfs_get_le16(root + 20) + 16;
    uint8_t* e = hdr + ntfs_get_le32(hdr);
    ASSERT_FALSE(ntfs_get_le16(e + 12) & INDEX_ENTRY_END) << "the root holds no entry";
    ntfs_put_le16(e, 0);
    tag = ntfs_get_le32(e + 16);
    target = ntfs_get_le64(e + 20);
  }));
  // The file that entry names loses its reparse point.
  ASSERT_TRUE(EditRecord(img, ntfs_mref_record(target), [](uint8_t* r, uint32_t size) {
    ntfs_put_le32(FindAttr(r, size, AT_REPARSE_POINT), AT_LOGGED_UTILITY_STREAM);
  }));
  std::string before = Sha256(img);
  Result r = Fsck({"-n", "-f", img});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  char line[128];
  snprintf(line, sizeof line, "   $R entry tag 0x%08x record %llu seq %llu: no reparse point\n", tag,
           static_cast<unsigned long long>(ntfs_mref_record(target)),
           static_cast<unsigned long long>(ntfs_mref_seq(target)));
  for (std::string l : {std::string(line),
                        std::string("$Reparse/$R: 1 entries have a data offset Windows calls corrupt.\n"),
                        std::string("$Reparse/$R: 1 entries name a file that is not in use or has "
                                    "no reparse point.\n")})
    EXPECT_NE(r.out.find(l), std::string::npos) << "missing " << l << r.out;
  EXPECT_EQ(Sha256(img), before);
}

TEST(FsckFixtureTest, HibernationModesHeedTheJournalAndTheDirtyFlag) {
  // Images whose states no tool makes lie in the forged/ subfolder.
  std::string replay = qm::testing::FixtureDir() + "/forged/replay.img";
  if (!std::filesystem::exists(replay)) GTEST_SKIP() << "no " << replay;
  Result r = Fsck({"-W", replay});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("** Windows hibernation: not hibernated (journal not replayed: may be stale).\n"),
            std::string::npos)
      << r.out;
  // A hibernated volume that is also dirty is left as it is.
  qm::testing::TempDir dir;
  std::string img = qm::testing::ScratchImage("hiber", dir);
  ASSERT_TRUE(SetVolumeFlags(img, 1));
  std::string before = Sha256(img);
  r = Fsck({"-H", img});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find("** Windows is hibernated, but the journal is not clean or the volume is "
                       "dirty; left as it is.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Sha256(img), before);
}

// A block device with 4096-byte sectors: every transfer of the checker that is
// not sector-aligned goes through whole sectors; a mounted device is refused.
TEST(FsckFixtureTest, LoopDeviceWithLargeSectors) {
  if (!std::filesystem::exists(qm::testing::FixturePath("sector4k")) || !CanMount())
    GTEST_SKIP() << "needs sector4k.img, root and ntfs-3g";
  qm::testing::TempDir dir;
  std::string img = qm::testing::ScratchImage("sector4k", dir);
  std::string loopfile = dir.path() + "/loop";
  if (Sh("losetup -f --show -b 4096 '" + img + "' > '" + loopfile + "' 2>/dev/null") != 0)
    GTEST_SKIP() << "no loop device";
  std::string loop = qm::testing::ReadFile(loopfile);
  loop = loop.substr(0, loop.find('\n'));
  Result r = Fsck({"-n", "-f", loop});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("** The volume appears to be consistent.\n"), std::string::npos) << r.out;
  r = Fsck({"-H", loop});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string mnt = dir.path() + "/m";
  std::filesystem::create_directories(mnt);
  if (Sh("ntfs-3g " + loop + " '" + mnt + "'") == 0) {
    r = Fsck({"-H", loop});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "fsck_quillmere: " + loop + " is mounted read-write\n");
    Sh(Umount(mnt));
  }
  Sh("losetup -d " + loop);
}

// On volumes whose clusters hold more than four records $MFTMirr holds the
// system records of its cluster (up to record 15): one past the fourth that
// differs is a finding, -y copies it back and ntfs-3g then opens the volume.
TEST(FsckFixtureTest, MirrorRecordsPastTheFourthAreCompared) {
  struct Case {
    const char* image;
    int record;
  } cases[] = {{"c512", 3}, {"c8k", 5}, {"c8k", 7}, {"c64k", 5}, {"c64k", 15}};
  qm::testing::TempDir dir;
  for (const Case& c : cases) {
    const std::string what = std::string(c.image) + " record " + std::to_string(c.record);
    std::string img = qm::testing::ScratchImage(c.image, dir);
    ASSERT_TRUE(WithVolume(img, [&](fsck_volume* vol) {
      int64_t pos = vol->mftmirr_lcn * vol->cluster_size + int64_t{c.record} * vol->record_size + 100;
      uint8_t b = 0;
      ASSERT_EQ(fsck_dev_read(vol, pos, &b, 1), 0);
      b ^= 0xFF;
      ASSERT_EQ(fsck_dev_write(vol, pos, &b, 1), 0);
    })) << what;
    Result n = Fsck({"-n", "-f", img});
    EXPECT_EQ(n.status, 4) << what << "\n" << n.out;
    EXPECT_NE(n.out.find("$MFTMirr record " + std::to_string(c.record) + " differs from $MFT.\n"), std::string::npos)
        << what << "\n" << n.out;
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << what << "\n" << y.out << y.err;
    Result after = Fsck({"-n", "-f", img});
    EXPECT_EQ(after.status, 0) << what << "\n" << after.out;
    Result fix = fsck_test::Run({"ntfsfix", "-n", img});
    EXPECT_EQ(fix.status, 0) << what << "\n" << fix.out << fix.err;
  }
}

// The record scan's name tables: every name lies among its record's names
// (first name and count), the table in order of record, and the order by
// parent holds each name once, by parent record and, for one parent, in
// table order.  Names that come in order of record are counted as they
// come; a table that holds a name before the scan (here one of the last
// record, ahead of all the others) is counted again whole after it, as
// names that come out of that order are.
TEST(FsckFixtureTest, ScanNameTablesHoldEveryNameOnceInOrder) {
  qm::testing::TempDir dir;
  for (const char* image : {"rich", "bigdir"}) {
    std::string img = qm::testing::ScratchImage(image, dir);
    for (bool ahead : {false, true}) {
      const std::string what = std::string(image) + (ahead ? ", a name ahead of the scan" : "");
      ASSERT_TRUE(WithVolume(img, [&](fsck_volume* vol) {
        ASSERT_EQ(fsck_check_tables_alloc(vol), 0) << what;
        const uint64_t last = vol->record_count - 1;
        if (ahead) {
          fsck_name early;
          early.base = early.holder = last;
          early.parent_ref = 5;
          vol->names.push_back(early);
        }
        ASSERT_EQ(fsck_record_scan(vol), 0) << what;
        const std::vector<fsck_name>& names = vol->names;
        ASSERT_GT(names.size(), 100u) << what;
        size_t counted = 0;
        for (uint64_t n = 0; n < vol->record_count; n++) {
          const fsck_record& r = vol->records[n];
          counted += static_cast<size_t>(r.name_count);
          for (int32_t i = 0; i < r.name_count; i++)
            ASSERT_EQ(names[static_cast<size_t>(r.first_name + i)].base, n) << what << ": record " << n;
        }
        EXPECT_EQ(counted, names.size()) << what;
        for (size_t i = 1; i < names.size(); i++) ASSERT_LE(names[i - 1].base, names[i].base) << what << ": slot " << i;
        if (ahead) {
          EXPECT_EQ(names.back().base, last) << what;
        }
        const auto parent = [&](uint32_t slot) { return ntfs_mref_record(names[slot].parent_ref); };
        const std::vector<uint32_t>& by_parent = vol->names_by_parent;
        ASSERT_EQ(by_parent.size(), names.size()) << what;
        EXPECT_EQ(std::set<uint32_t>(by_parent.begin(), by_parent.end()).size(), names.size()) << what;
        for (size_t i = 1; i < by_parent.size(); i++) {
          const uint32_t a = by_parent[i - 1], b = by_parent[i];
          ASSERT_TRUE(parent(a) < parent(b) || (parent(a) == parent(b) && a < b))
              << what << ": slots " << a << " and " << b << " out of order by parent";
        }
        fsck_check_free(vol);
      })) << what;
    }
  }
}

}  // namespace
}  // namespace fsck_test
