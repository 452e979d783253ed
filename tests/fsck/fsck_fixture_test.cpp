// fsck_quillmere over every shared fixture image (mkntfs made, ntfs-3g
// filled): each is consistent under -n -f, answers its dirty flag to -q, is left
// byte-for-byte as it was, and -W tells the hibernated image apart.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "tests/fsck/fsck_image_util.h"
#include "tests/support/test_support.h"

namespace fsck_test {
namespace {

TEST(FsckFixtureTest, EveryFixtureImageIsConsistent) {
  std::string dir = qm::testing::FixtureDir();
  std::set<std::string> images;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".img") images.insert(e.path().string());
  if (images.empty()) GTEST_SKIP() << "no fixture images in " << dir;
  for (const std::string& img : images) {
    std::string before = Sha256(img);
    Result r = Fsck({"-n", "-f", img});
    EXPECT_EQ(r.status, 0) << img << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("** The volume appears to be consistent.\n"), std::string::npos)
        << img << "\n" << r.out;
    // -q answers the dirty flag, which some images carry on purpose.
    std::string name = std::filesystem::path(img).stem().string();
    const nlohmann::json& facts = qm::testing::Manifest(name)["facts"];
    bool dirty = facts.is_object() && facts.value("dirty", false);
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

}  // namespace
}  // namespace fsck_test
