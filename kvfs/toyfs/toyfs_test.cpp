// toyfs end to end: the life cycle of files and vnodes, caching, write
// gathering and the fatal paths, through a registered file system over a
// device image.

#include "kvfs/toyfs/toyfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kshim.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kshim_test_device.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"

namespace toyfs {
namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
  return v;
}

class ToyfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    kshim_fatal_test_reset();
    kvfs_set_wait_limit(60);
    capture_ = std::make_shared<qm::log::CaptureSink>();
    qm::log::AddSink(capture_);
    dev_ = kshim_test::TestDevice::Memory(32 << 20);
    ASSERT_EQ(0, Format(dev_->host(), 64, 64));
    ASSERT_EQ(0, Mount(dev_->host(), true, &tm_));
  }
  void TearDown() override {
    if (tm_ != nullptr && !kvfs_poisoned()) {
      EXPECT_EQ(0, Unmount(tm_, false));
    }
    qm::log::RemoveSink(capture_);
  }
  std::shared_ptr<qm::log::CaptureSink> capture_;
  std::unique_ptr<kshim_test::TestDevice> dev_;
  ToyMount* tm_ = nullptr;
};

TEST_F(ToyfsTest, WrittenDataSurvivesUnmountAndMount) {
  vnode_t vp;
  ASSERT_EQ(0, Create(tm_, "a", &vp));
  auto data = Pattern(100000, 3);
  ASSERT_EQ(0, Write(vp, 0, data.data(), data.size(), false));
  std::vector<uint8_t> back(data.size());
  uint64_t done = 0;
  ASSERT_EQ(0, Read(vp, 0, back.data(), back.size(), &done));
  EXPECT_EQ(data.size(), done);
  EXPECT_EQ(data, back);
  Put(vp);
  ASSERT_EQ(0, Unmount(tm_, false));
  tm_ = nullptr;
  ASSERT_EQ(0, Mount(dev_->host(), true, &tm_));
  ASSERT_EQ(0, Lookup(tm_, "a", &vp));
  std::fill(back.begin(), back.end(), 0);
  ASSERT_EQ(0, Read(vp, 0, back.data(), back.size(), &done));
  EXPECT_EQ(data.size(), done);
  EXPECT_EQ(data, back);
  Put(vp);
}

}  // namespace
}  // namespace toyfs
