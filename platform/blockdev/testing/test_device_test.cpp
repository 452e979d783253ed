// The test device: counts and the record of calls, fault rules, holds.

#include "platform/blockdev/testing/test_device.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/errno/qerrno.h"

namespace qm::blockdev {
namespace {

TEST(TestDeviceTest, CountsAndRecordsEveryCall) {
  MemoryDevice mem(1 << 16);
  TestDevice dev(&mem);
  uint8_t buf[1024] = {1};
  ASSERT_EQ(dev.Write(512, buf, 1024), 0);
  ASSERT_EQ(dev.Read(0, buf, 512), 0);
  ASSERT_EQ(dev.Flush(), 0);
  ASSERT_EQ(dev.Unmap(8192, 4096), 0);
  EXPECT_EQ(dev.Read(1 << 16, buf, 1), Q_EIO);  // refused by the memory device, still counted
  EXPECT_EQ(dev.reads(), 2u);
  EXPECT_EQ(dev.writes(), 1u);
  EXPECT_EQ(dev.flushes(), 1u);
  EXPECT_EQ(dev.unmaps(), 1u);
  const auto ops = dev.ops();
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0].kind, TestDevice::kWrite);
  EXPECT_EQ(ops[0].offset, 512u);
  EXPECT_EQ(ops[0].length, 1024u);
  EXPECT_EQ(ops[2].kind, TestDevice::kFlush);
  ASSERT_EQ(dev.unmapped().size(), 1u);
  EXPECT_EQ(dev.unmapped()[0].offset, 8192u);
  EXPECT_EQ(dev.unmapped()[0].length, 4096u);
  // Peek and Poke reach the memory without being counted.
  const uint8_t v = 0x5A;
  dev.Poke(100, &v, 1);
  uint8_t w = 0;
  dev.Peek(100, &w, 1);
  EXPECT_EQ(w, 0x5A);
  EXPECT_EQ(dev.ops().size(), 5u);
  dev.ResetCounters();
  EXPECT_EQ(dev.reads(), 0u);
  EXPECT_TRUE(dev.ops().empty());
}

TEST(TestDeviceTest, FaultRules) {
  enum Rule { kNth, kAfter, kRange };
  struct Case {
    const char* what;
    Rule rule;
    uint64_t n_or_skip;  // kRange: the range's first byte
    int count;
    std::vector<int> results;  // of six one-byte writes at bytes 0 to 5
  } const cases[] = {
      {"the third write", kNth, 3, 1, {0, 0, Q_EIO, 0, 0, 0}},
      {"after two more, once", kAfter, 2, 1, {0, 0, Q_EIO, 0, 0, 0}},
      {"after one more, twice", kAfter, 1, 2, {0, Q_EIO, Q_EIO, 0, 0, 0}},
      {"every one from the next", kAfter, 0, -1, {Q_EIO, Q_EIO, Q_EIO, Q_EIO, Q_EIO, Q_EIO}},
      {"the first that touches bytes 3 and 4", kRange, 3, 1, {0, 0, 0, Q_EIO, 0, 0}},
      {"every one that touches bytes 3 and 4", kRange, 3, -1, {0, 0, 0, Q_EIO, Q_EIO, 0}},
  };
  for (const Case& c : cases) {
    MemoryDevice mem(8192);
    TestDevice dev(&mem);
    if (c.rule == kNth) {
      dev.FailNth(TestDevice::kWrite, c.n_or_skip, Q_EIO);
    } else if (c.rule == kAfter) {
      dev.FailAfter(TestDevice::kWrite, static_cast<int>(c.n_or_skip), Q_EIO, c.count);
    } else {
      dev.FailRange(TestDevice::kWrite, c.n_or_skip, 2, Q_EIO, c.count);
    }
    std::vector<int> got;
    const uint8_t v = 1;
    for (int i = 0; i < 6; i++) {
      uint8_t before = 0;
      got.push_back(dev.Write(static_cast<uint64_t>(i), &v, 1));
      dev.Peek(static_cast<uint64_t>(i), &before, 1);
      // A failed write does not reach the memory.
      EXPECT_EQ(before, got.back() == 0 ? 1 : 0) << c.what << " write " << i;
    }
    EXPECT_EQ(got, c.results) << c.what;
    uint8_t b;
    EXPECT_EQ(dev.Read(0, &b, 1), 0) << c.what << ": reads are not affected";
  }
  // FailAfter counts from the moment it is set.
  MemoryDevice mem(8192);
  TestDevice dev(&mem);
  uint8_t b = 0;
  for (int i = 0; i < 3; i++) ASSERT_EQ(dev.Read(0, &b, 1), 0);
  dev.FailAfter(TestDevice::kRead, 1, Q_ENXIO);
  EXPECT_EQ(dev.Read(0, &b, 1), 0);
  EXPECT_EQ(dev.Read(0, &b, 1), Q_ENXIO);
  // A rule set before ResetCounters still points at the same call.
  const uint8_t v = 1;
  ASSERT_EQ(dev.Write(0, &v, 1), 0);
  dev.FailAfter(TestDevice::kWrite, 1, Q_EIO);
  dev.ResetCounters();
  EXPECT_EQ(dev.Write(0, &v, 1), 0);
  EXPECT_EQ(dev.Write(0, &v, 1), Q_EIO);
  EXPECT_EQ(dev.writes(), 2u);
  // A later rule replaces a range: the range no longer limits it.
  dev.FailRange(TestDevice::kWrite, 4096, 512, Q_EIO);
  EXPECT_EQ(dev.Write(4000, &v, 1), 0);
  EXPECT_EQ(dev.Write(4607, &v, 1), Q_EIO);
  dev.FailAfter(TestDevice::kWrite, 0, Q_EIO);
  EXPECT_EQ(dev.Write(0, &v, 1), Q_EIO);
  dev.FailNth(TestDevice::kFlush, 1, Q_EIO);
  dev.ClearFault();
  EXPECT_EQ(dev.Flush(), 0);
}

TEST(TestDeviceTest, HoldKeepsCallsUntilReleased) {
  MemoryDevice mem(8192);
  TestDevice dev(&mem);
  dev.Hold(TestDevice::kWrite);
  std::vector<std::thread> writers;
  std::vector<int> results(2, -1);
  for (int i = 0; i < 2; i++) {
    writers.emplace_back([&, i] {
      const uint8_t v = 7;
      results[static_cast<size_t>(i)] = dev.Write(static_cast<uint64_t>(i), &v, 1);
    });
  }
  ASSERT_TRUE(dev.WaitHeld(2));
  EXPECT_EQ(mem.data()[0], 0);  // held before the memory is touched
  uint8_t b;
  EXPECT_EQ(dev.Read(0, &b, 1), 0);  // other kinds pass
  dev.Release();
  for (auto& t : writers) t.join();
  EXPECT_TRUE(dev.WaitQuiet());
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  EXPECT_EQ(mem.data()[1], 7);
}

}  // namespace
}  // namespace qm::blockdev
