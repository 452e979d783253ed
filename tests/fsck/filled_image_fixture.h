// Test support: a fixture whose tests each work on a private copy of one
// filled volume, made with mkntfs and filled through an ntfs-3g mount by the
// suite's script.  CTest runs every test case in a process of its own: the
// filled volume is made once for all of them (SharedFilledImage) rather than
// once per process.  The suite names itself:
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
  // The filled volume (made on first use), shared with the suite's other
  // processes: read it or copy it, never write to it.
  static const std::string& Base() {
    if (!base_) {
      base_ = new std::string(SharedFilledImage(Suite::kName, Suite::kSizeMb, Suite::Script()));
      EXPECT_FALSE(base_->empty()) << "the filled volume \"" << Suite::kName << "\" could not be made";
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
