#include "QuillmereCore/update_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "QuillmereHelperKit/testing/bundle_builder.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::core {
namespace {

using async::seconds;
using helperkit::testing::putFile;
using helperkit::testing::TempFolder;

class FakeWatchHandle final : public WatchHandle {
 public:
  void start(std::function<void()> changed) override {
    if (!changed_) changed_ = std::move(changed);
    ++starts;
  }
  void stop() override {
    changed_ = nullptr;
    ++stops;
  }
  void fire() {
    if (changed_) changed_();
  }
  int starts = 0, stops = 0;

 private:
  std::function<void()> changed_;
};

// The watcher on a virtual clock, with a callback that records when it ran.
class UpdateWatcherTest : public ::testing::Test {
 protected:
  async::ManualExecutor ex;
  async::VirtualClock clk{ex};
  async::Runtime rt{ex, clk};
  std::shared_ptr<FakeWatchHandle> events = std::make_shared<FakeWatchHandle>();
  std::vector<async::Instant> calls;
  bool answer = true;

  static async::Task<bool> record(UpdateWatcherTest* t) {
    t->calls.push_back(t->clk.now());
    co_return t->answer;
  }
  std::shared_ptr<UpdateWatcher> make(int retries, double poll = 600) {
    return std::make_shared<UpdateWatcher>(rt, seconds(3), seconds(poll), retries, events,
                                           [this] { return record(this); });
  }
  void advance(double s) { clk.advance(seconds(s)); }
};

TEST_F(UpdateWatcherTest, PokesRestartTheQuietPeriod) {
  auto w = make(10);
  w->start();
  for (int i = 0; i < 3; ++i) {
    events->fire();  // from the event source, as a batch would
    advance(1);
  }
  advance(1.5);
  EXPECT_TRUE(calls.empty());
  advance(0.5);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], seconds(5));  // 3 s after the third poke at 2 s
  advance(100);
  EXPECT_EQ(w->settledCalls(), 1);
}

TEST_F(UpdateWatcherTest, RetriesWhileUnsettled) {
  answer = false;
  for (int retries : {0, 10}) {
    calls.clear();
    auto w = make(retries);
    w->poke();
    advance(200);
    EXPECT_EQ(w->settledCalls(), retries + 1);
    ASSERT_EQ(calls.size(), static_cast<size_t>(retries + 1));
    EXPECT_EQ(calls.back() - calls.front(), seconds(3 * retries));
    w->stop();
  }
}

TEST_F(UpdateWatcherTest, PollStopAndRestart) {
  auto w = make(0, 600);
  w->start();
  w->start();  // no second poll loop
  EXPECT_EQ(events->starts, 2);
  advance(602);
  EXPECT_TRUE(calls.empty());
  advance(1);
  EXPECT_EQ(calls.size(), 1u);  // the first poll comes 600 s after start
  advance(603);
  EXPECT_EQ(calls.size(), 2u);

  // A stop during the quiet period: nothing more, events included.
  w->poke();
  advance(1);
  w->stop();
  events->fire();
  advance(2000);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(events->stops, 1);

  w->start();
  events->fire();
  advance(3);
  EXPECT_EQ(calls.size(), 3u);
}

// Waits up to `limit` for the counter to reach `want`.
bool reaches(const std::atomic<int>& counter, int want, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (counter.load() < want && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return counter.load() >= want;
}

// Waits until the counter has not moved for `quiet` (more than two gathering
// windows), up to `limit`, and returns where it stopped. A loaded machine
// may deliver a batch late; fixed sleeps would read the counter mid-batch.
int settled(const std::atomic<int>& counter, std::chrono::milliseconds quiet = std::chrono::milliseconds(1200),
            std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  int seen = counter.load();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = counter.load();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      break;
    }
  }
  return seen;
}

TEST(InotifyFolderEventsTest, NestedWritesAndABundleSwap) {
  TempFolder dir;
  const std::string apps = dir / "Applications";
  const std::string bundle = apps + "/Quillmere.app";
  putFile(bundle + "/Contents/Info.plist", "old");
  putFile(dir / "elsewhere/file", "x");
  std::atomic<int> batches{0};
  InotifyFolderEvents events({apps});
  events.start([&] { ++batches; });
  events.start([] { ADD_FAILURE() << "a second start replaced the closure"; });

  // A write deep in the bundle.
  putFile(bundle + "/Contents/Info.plist", "new");
  ASSERT_TRUE(reaches(batches, 1, std::chrono::milliseconds(5000)));
  const int afterWrite = settled(batches);

  // The helper's swap: a new tree renamed over the old one, the old one
  // moved out of the watched folder.
  putFile(apps + "/.Quillmere.app.new/Contents/Info.plist", "swapped");
  std::filesystem::rename(bundle, dir / "old.app");
  std::filesystem::rename(apps + "/.Quillmere.app.new", bundle);
  ASSERT_TRUE(reaches(batches, afterWrite + 1, std::chrono::milliseconds(5000)));
  const int afterSwap = settled(batches);

  // A write in the old tree is no longer seen; one in a folder made inside
  // the new tree is.
  putFile(dir / "old.app/Contents/Info.plist", "stale");
  EXPECT_EQ(settled(batches), afterSwap);
  putFile(bundle + "/Contents/Resources/Driver/x", "new file in a new folder");
  ASSERT_TRUE(reaches(batches, afterSwap + 1, std::chrono::milliseconds(5000)));
  const int afterNewFolder = settled(batches);
  putFile(bundle + "/Contents/Resources/Driver/x", "written again");
  EXPECT_TRUE(reaches(batches, afterNewFolder + 1, std::chrono::milliseconds(5000)));
  settled(batches);

  events.stop();
  int stopped = batches.load();
  putFile(bundle + "/Contents/Info.plist", "after stop");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(batches.load(), stopped);
}

}  // namespace
}  // namespace qm::core
