// The removable-volume consent request: which node it opens, and that it
// returns at the open's end or at the time limit, once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "QuillmereCore/system_backend.h"

namespace qm::core {
namespace {

struct Opener {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened;
  bool hold = false;  // the open waits until released
};

struct AccessFixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  std::shared_ptr<Opener> opener = std::make_shared<Opener>();
  std::shared_ptr<SystemBackend> backend;

  AccessFixture() {
    SystemBackend::Calls calls;
    calls.mountCheckReader = MountCheckReader("/nonexistent-mount-checks");
    calls.openRawDevice = [o = opener](const std::string& path) {
      std::unique_lock<std::mutex> lock(o->mu);
      o->opened.push_back(path);
      o->cv.notify_all();
      o->cv.wait(lock, [&] { return !o->hold; });
    };
    backend = SystemBackend::make(runtime, std::move(calls));
  }
  ~AccessFixture() {
    release();
    runtime.shutdown();
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(opener->mu);
      opener->hold = false;
    }
    opener->cv.notify_all();
  }
  // Runs the executor for up to `seconds` of real time or until done.
  bool runUntil(const async::TaskHandle<void>& h, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!h.done() && std::chrono::steady_clock::now() < until) {
      executor.runUntilIdle();
      if (!h.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return h.done();
  }
};

TEST(RemovableVolumeAccess, OpensTheRawNodeOfAVolumeNameOnly) {
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {"disk4s2", {"/dev/rdisk4s2"}}, {"disk4", {"/dev/rdisk4"}},   {std::nullopt, {}},
      {"rdisk4s2", {}},               {"/dev/disk4s2", {}},         {"disk4s2 ", {}},
  };
  for (const auto& [device, opened] : cases) {
    AccessFixture f;
    auto h = async::spawn(f.runtime, f.backend->requestRemovableVolumeAccess("disk9", device, 120));
    EXPECT_TRUE(f.runUntil(h, 5)) << device.value_or("(none)");
    EXPECT_EQ(f.opener->opened, opened) << device.value_or("(none)");
  }
}

TEST(RemovableVolumeAccess, ReturnsAtTheTimeLimitWhileThePromptIsUpAndOnlyOnce) {
  AccessFixture f;
  f.opener->hold = true;
  auto h = async::spawn(f.runtime, f.backend->requestRemovableVolumeAccess("disk4", "disk4s2", 120));
  f.executor.runUntilIdle();
  {
    std::unique_lock<std::mutex> lock(f.opener->mu);
    ASSERT_TRUE(f.opener->cv.wait_for(lock, std::chrono::seconds(3), [&] { return !f.opener->opened.empty(); }));
  }
  f.clock.advance(async::seconds(119));
  EXPECT_FALSE(f.runUntil(h, 0.05));
  f.clock.advance(async::seconds(1));
  EXPECT_TRUE(f.runUntil(h, 2));
  // The prompt answered afterwards resumes nothing a second time.
  f.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  f.executor.runUntilIdle();

  // An open that returns at once ends the request at once.
  AccessFixture g;
  auto quick = async::spawn(g.runtime, g.backend->requestRemovableVolumeAccess("disk4", "disk4s2", 120));
  EXPECT_TRUE(g.runUntil(quick, 5));
}

}  // namespace
}  // namespace qm::core
