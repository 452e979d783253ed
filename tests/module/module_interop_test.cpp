// Every fixture image mounted with mount.qntfs beside an ntfs-3g read-only
// mount of the same image: the two trees agree after name normalisation
// (paths, types, sizes, link counts, times, contents, symbolic-link targets,
// extended attributes), and our contents agree with the image's manifest.
//
// The differences that remain are between the two implementations, each
// listed below with its reason.  Damaged copies of the rich image are
// compared the same way (SeededDamageNeverEndsAListingEarly).

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

namespace qm::mounttest {
namespace {

std::vector<std::string> TopLevelImages() {
  std::vector<std::string> names;
  DIR* d = ::opendir(qm::testing::FixtureDir().c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".img") == 0) names.push_back(n.substr(0, n.size() - 4));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(InteropTest, EveryImageAgreesWithNtfs3g) {
  std::string why = MountUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  auto images = TopLevelImages();
  ASSERT_GE(images.size(), 10u);
  for (const auto& image : images) {
    SCOPED_TRACE(image);
    qm::testing::TempDir dir;
    MountPoint ours(dir, "ours"), peer(dir, "peer");
    const std::string path = qm::testing::FixturePath(image);
    auto m = MountQntfs(path, ours.path());
    ASSERT_EQ(m.exit_code, 0) << m.err;
    std::string source;
    ASSERT_TRUE(IsMounted(ours.path(), &source));
    EXPECT_EQ(source, path);  // the device, so that the watchdog finds it
    // ntfs-3g holds the image it mounts exclusively: it mounts a private
    // copy, so that the ntfs-3g tools of tests running beside this one can
    // still open the shared image.
    auto p = MountNtfs3g(qm::testing::ScratchImage(image, dir), peer.path());
    ASSERT_EQ(p.exit_code, 0) << p.err;

    auto c = qm::testing::RunCommand(
        WithManifest({"timeout", "600", "python3", CompareScript(), ours.path(), peer.path()}, image));
    EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
    // Something was compared.
    EXPECT_NE(c.out.find("compared "), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("compared 0 paths"), std::string::npos) << c.out;
  }
}

// Seeded damage to a filled volume (MFT records, their attributes and
// runlists, index blocks and roots, index entries' sequence numbers,
// compressed data, $LogFile), each mutant read through our mount beside
// ntfs-3g and judged by the checker: no listing of ours ends early with
// success; where ntfs-3g lists a directory whole, so does our mount, or the
// difference is one that damaged_volumes.py lists with its reason; and the
// checker never passes a volume on which our mount answers EIO.  CI runs a
// few fixed seeds; QM_MUTANTS=N (and QM_MUTANT_SEED) run more by hand.
TEST(InteropTest, SeededDamageNeverEndsAListingEarly) {
  std::string why = MountUnavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const char* count = std::getenv("QM_MUTANTS");
  const char* seed = std::getenv("QM_MUTANT_SEED");
  qm::testing::TempDir dir;
  const std::string build = QM_BUILD_DIR_FOR_TESTS;
  auto r = qm::testing::RunCommand(
      {"timeout", "7200", "python3", std::string(QM_SOURCE_DIR_FOR_TESTS) + "/tests/module/damaged_volumes.py",
       "--image", qm::testing::FixturePath("rich"), "--mount-helper", MountHelper(), "--checker",
       build + "/fsck/fsck_quillmere", "--forge", qm::testing::ForgePath(), "--work", dir.Join("work"),
       "--count", count ? count : "10", "--seed", seed ? seed : "1"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" mutants, 0 with problems"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qm::mounttest
