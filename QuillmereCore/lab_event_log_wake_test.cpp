// The wake of the lab event log's followers: a write to the log wakes a
// waiter at once (also one written before the wait began), writes to the
// folder's other files do not, stop() ends every wait, and without a watch
// the waiter falls back to looking every 100 ms.
#include "QuillmereCore/lab_event_log_wake.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace qm::core {
namespace lab_event_log_wake_test {
namespace {

using Woken = LabEventLogWake::Woken;

// Long enough that a limit reached means the wake did not come.
constexpr int kNeverMillis = 20000;

class LabEventLogWakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/lab-log-wake-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  void append(const std::string& file, const std::string& text) {
    std::ofstream(folder_ + "/" + file, std::ios::app) << text;
  }

  std::string folder_;
};

TEST_F(LabEventLogWakeTest, WritesToTheLogWakeAndOtherFilesDoNot) {
  LabEventLogWake wake(folder_, "events.jsonl");
  ASSERT_TRUE(wake.pushed());

  // Another file of the folder only: the wait runs to its limit.
  append("mounts.json", "{}\n");
  append("power.jsonl", "{\"event\":\"will-sleep\"}\n");
  EXPECT_EQ(wake.wait(300), Woken::limit);

  // The log's creation by a writer on another thread wakes a waiter without a limit.
  auto writer = std::async(std::launch::async, [&] { append("events.jsonl", "{\"event\":\"appeared\"}\n"); });
  EXPECT_EQ(wake.wait(kNeverMillis), Woken::written);
  writer.get();

  // A line written between two waits is not lost: the next wait ends at once.
  append("events.jsonl", "{\"event\":\"changed\"}\n");
  EXPECT_EQ(wake.wait(kNeverMillis), Woken::written);
  // ...and is consumed by it.
  EXPECT_EQ(wake.wait(200), Woken::limit);

  // A log renamed into place wakes too.
  append("events.jsonl.new", "{\"event\":\"disappeared\"}\n");
  std::filesystem::rename(folder_ + "/events.jsonl.new", folder_ + "/events.jsonl");
  EXPECT_EQ(wake.wait(kNeverMillis), Woken::written);
}

TEST_F(LabEventLogWakeTest, StopEndsTheCurrentWaitAndEveryLaterOne) {
  LabEventLogWake wake(folder_, "events.jsonl");
  auto waiter = std::async(std::launch::async, [&] { return wake.wait(); });
  wake.stop();
  EXPECT_EQ(waiter.get(), Woken::stopped);
  append("events.jsonl", "{\"event\":\"appeared\"}\n");
  EXPECT_EQ(wake.wait(), Woken::stopped);
}

TEST_F(LabEventLogWakeTest, WithoutAWatchEachWaitEndsAfterTheFallbackLook) {
  LabEventLogWake wake(folder_ + "/missing", "events.jsonl");
  EXPECT_FALSE(wake.pushed());
  EXPECT_EQ(wake.wait(), Woken::written);
  EXPECT_EQ(wake.wait(kNeverMillis), Woken::written);
  wake.stop();
  EXPECT_EQ(wake.wait(), Woken::stopped);
}

}  // namespace
}  // namespace lab_event_log_wake_test
}  // namespace qm::core
