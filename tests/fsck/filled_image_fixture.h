// Test support: a fixture whose tests each work on a private copy of one
// filled volume, made once per suite with mkntfs and filled through an
// ntfs-3g mount by the suite's script.  The suite names itself:
//
//   class MyTest : public FilledImageFixture<MyTest> {
//    public:
//     static constexpr const char* kName = "my";  // scratch folder of the base
//     static constexpr int kSizeMb = 16;
//     static const char* Script() { return kPopulate; }
//   };
//
// Tests are skipped where ntfs-3g mounts cannot be made.

#ifndef QM_TESTS_FSCK_FILLED_IMAGE_FIXTURE_H_
#define QM_TESTS_FSCK_FILLED_IMAGE_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "tests/fsck/fsck_image_util.h"

namespace fsck_test {

template <class Suite>
class FilledImageFixture : public testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete base_;
    base_ = nullptr;
  }
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "needs root, /dev/fuse, mkntfs and ntfs-3g";
  }
  // The filled volume (made on first use).
  static const std::string& Base() {
    if (!base_) {
      base_ = new std::string(ScratchDir(Suite::kName) + "/base.img");
      EXPECT_TRUE(MakeImage(*base_, Suite::kSizeMb));
      EXPECT_EQ(Populate(*base_, Suite::Script()), 0);
    }
    return *base_;
  }
  // A private copy of the filled volume.
  std::string Copy() {
    std::string p = ScratchDir("copy") + "/v.img";
    CopyFile(Base(), p);
    return p;
  }

 private:
  inline static std::string* base_ = nullptr;
};

}  // namespace fsck_test

#endif  // QM_TESTS_FSCK_FILLED_IMAGE_FIXTURE_H_
