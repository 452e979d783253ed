/*
 * Exercises the mock backend's sample list, delay clamping, first-listing wait, observation
 * streams, driver facts and update system. A manual executor and a virtual clock replace real
 * time, so a simulated wait ends only when a test advances the clock. Tests build a Demo, start
 * coroutines through its run(), then read the task handle or the backend's public fields directly.
 * The update system is called without a coroutine, because its closures act at once on the state
 * they share with the backend.
 */
#include "QuillmereCore/mock_backend.h"

#include <gtest/gtest.h>

#include "QuillmereHelperKit/helper_client_error.h"
#include "QuillmereHelperKit/helper_protocol.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;
using async::Instant;

// Member order matters: the clock is built on the executor, the runtime on both, and the backend
// on the runtime. The destructor shuts the runtime down while all four members still exist.
struct Demo {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  std::shared_ptr<MockBackend> backend;
  explicit Demo(MockBackend::Options o = {}) : backend(MockBackend::make(runtime, std::move(o))) {}
  ~Demo() { runtime.shutdown(); }
  // Runs whatever is ready but does not move the clock, so a task that reaches a simulated wait
  // comes back with done() false.
  template <typename T>
  async::TaskHandle<T> run(Task<T> t) {
    auto h = async::spawn(runtime, std::move(t));
    executor.runUntilIdle();
    return h;
  }
};

TEST(MockBackendTest, SamplesInOrder) {
  Demo d;
  const std::vector<std::string> ids{"shared", "archive", "camera", "projects", "games", "travel", "macintosh", "exfat"};
  ASSERT_EQ(d.backend->volumes.size(), 8u);
  for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(d.backend->volumes[i].id, ids[i]);
  const Volume& shared = d.backend->volumes[0];
  EXPECT_EQ(shared.connection, Connection::usb3(10));
  EXPECT_EQ(shared.health, Health::noProblems);
  EXPECT_EQ(shared.mountPoint, "/Volumes/Windows Shared");
  // The exact comparison below works because nothing advances the virtual clock after the backend
  // took its samples; 86400 seconds is one day.
  Date wall(std::chrono::duration<double>(d.clock.wallNow().time_since_epoch()));
  EXPECT_EQ(*shared.checkedAt, wall - std::chrono::duration<double>(86400));
  EXPECT_FALSE(d.backend->volumes[6].isExternalActionEligible);
  EXPECT_TRUE(d.backend->volumes[3].inUse);
  EXPECT_EQ(d.backend->volumes[2].issue, Issue::needsRepair);
  // Two reads differ only in sample 1's checkedAt.
  auto a = MockBackend::samples(dateFromSeconds(0));
  auto b = MockBackend::samples(dateFromSeconds(5));
  EXPECT_NE(a, b);
  // Evens out the one expected difference, so the comparison that follows covers the other fields
  // and the other seven volumes.
  b[0].checkedAt = a[0].checkedAt;
  EXPECT_EQ(a, b);
}

TEST(MockBackendTest, ConstructorClampsDelays) {
  // An engaged but empty list means no volumes at all, while leaving `volumes` unset would give
  // the samples. The unset initial delay is derived from the scale, so it ends at 0 as well.
  Demo negative({.volumes = std::vector<Volume>{}, .delayScale = -1, .reconnectDelay = -2, .busyReleaseDelay = -3});
  EXPECT_EQ(negative.backend->delay(), 0);
  EXPECT_EQ(negative.backend->initialLoadDelay(), 0);
  EXPECT_EQ(negative.backend->reconnectDelay(), 0);
  EXPECT_EQ(negative.backend->busyReleaseDelay(), 0);
  // NaN compares false with every number, so it needs its own case besides the negative ones.
  Demo nan({.delayScale = std::nan("")});
  EXPECT_EQ(nan.backend->delay(), 0);
  // Derived from the scale, the initial delay would have been 0.6 x 0.01 = 0.006.
  Demo selfTest({.delayScale = 0.01, .reconnectDelay = 0.25, .busyReleaseDelay = 0.25, .initialLoadDelay = 0.9});
  EXPECT_EQ(selfTest.backend->initialLoadDelay(), 0.9);  // a given value is not scaled
  Demo demo;
  EXPECT_DOUBLE_EQ(demo.backend->initialLoadDelay(), 0.6);
}

TEST(MockBackendTest, FirstListingWaitsExactlyOnce) {
  Demo d;
  auto first = d.run(d.backend->listVolumes());
  // Finishing at once shows that the initial wait is claimed when the first listing starts, not
  // when it ends.
  auto second = d.run(d.backend->listVolumes());  // made while the first still waits
  EXPECT_TRUE(second.done());
  EXPECT_EQ(second.result()->size(), 8u);
  EXPECT_FALSE(first.done());
  // The wait is 0.6 x 1 s = 600 ms: still pending at 599, done one millisecond later.
  d.clock.advance(599ms);
  EXPECT_FALSE(first.done());
  d.clock.advance(1ms);
  ASSERT_TRUE(first.done());
  EXPECT_EQ(d.clock.now(), Instant(600ms));
  EXPECT_EQ(first.result()->size(), 8u);
}

TEST(MockBackendTest, CancelledFirstListingThrowsAndTheNextReturnsAtOnce) {
  Demo d;
  auto first = d.run(d.backend->listVolumes());
  first.cancel();
  // The cancelled wait resumes and throws only when the executor runs.
  d.executor.runUntilIdle();
  ASSERT_TRUE(first.done());
  EXPECT_THROW(std::rethrow_exception(first.error()), async::CancellationError);
  // The initial read counts as made even though it was cancelled, so the next listing has nothing
  // to wait for.
  EXPECT_TRUE(d.backend->didInitialRead());
  EXPECT_TRUE(d.run(d.backend->listVolumes()).done());
}

// Reads up to n lists and stops early if the stream ends. The stream is passed by pointer, so it
// must outlive the task.
Task<std::vector<std::vector<Volume>>> collect(AsyncStream<std::vector<Volume>>* s, size_t n) {
  std::vector<std::vector<Volume>> got;
  while (got.size() < n) {
    auto v = co_await s->next();
    if (!v) break;
    got.push_back(*v);
  }
  co_return got;
}

TEST(MockBackendTest, ObservationYieldsNowThenEachChangeAndForgetsEndedStreams) {
  Demo d;
  {
    auto stream = d.backend->observeVolumes();
    EXPECT_EQ(d.backend->observerCount(), 1u);
    // Three lists are expected: the current one on subscribing, one for "projects" and one for
    // "archive".
    auto h = d.run(collect(&stream, 3));
    d.backend->simulateOpenFiles("projects");  // already in use: still told
    d.backend->simulateOpenFiles("archive");
    d.backend->simulateOpenFiles("nobody");  // nothing, nobody told
    d.executor.runUntilIdle();
    ASSERT_TRUE(h.done());
    const auto& lists = *h.result();
    EXPECT_FALSE(lists[0][1].inUse);
    EXPECT_TRUE(lists[2][1].inUse);
  }
  // The stream has gone out of scope, but its entry is removed by a task that still has to run.
  d.executor.runUntilIdle();
  EXPECT_EQ(d.backend->observerCount(), 0u);
}

TEST(MockBackendTest, EngineInformation) {
  Demo stopped({.status = DriverStatus::notRunning});
  // The mismatch has no effect on a stopped driver, whose kext information stays empty.
  stopped.backend->driverUUIDMismatch = true;
  auto info = stopped.run(stopped.backend->engineInformation());
  ASSERT_EQ(info.result()->size(), 1u);
  const DriverInformation& s = info.result()->front();
  EXPECT_EQ(s.installation, DriverInformation::Installation(DriverInformation::Installed{"0.8.7"}));
  EXPECT_EQ(s.status, DriverStatus::notRunning);
  EXPECT_EQ(s.kext, DriverInformation::KextInformation{});

  Demo running;
  EXPECT_EQ(running.run(running.backend->engineInformation()).result()->front(), DriverInformation::mock());
  running.backend->driverUUIDMismatch = true;
  auto mismatch = running.run(running.backend->engineInformation()).result()->front();
  // Only the installed UUID changes; the loaded one stays the mock's own.
  EXPECT_EQ(mismatch.kext.installedKextUUID->text(), "12345678-ABCD-4321-8765-0123456789AB");
  EXPECT_EQ(mismatch.kext.loaded->uuid, mockKextUUID());
  EXPECT_EQ(*running.run(running.backend->driverStatus()).result(), DriverStatus::running);
}

TEST(MockBackendTest, SimulatedUpdateSystem) {
  Demo d;
  QuillmereUpdateSystem sys = d.backend->updateSystem();
  EXPECT_EQ(sys.readHelper().pid, 100);
  // Changes made through the backend after updateSystem() reach `sys`, as both use the same update
  // state.
  d.backend->setHelperVersion(std::nullopt);
  try {
    sys.readHelper();
    ADD_FAILURE();
  } catch (const helperkit::HelperClientError& e) {
    EXPECT_EQ(e, helperkit::HelperClientError::unavailable("mock helper is not running"));
  }
  // Restarting brings back a helper that was gone and moves the pid from 100 to 101.
  sys.restartForUpdate();
  auto status = sys.readHelper();
  EXPECT_EQ(status.helperVersion, helperkit::HelperProtocol::helperVersion);
  EXPECT_EQ(status.pid, 101);

  std::string done = sys.installDriver({}, mockKextUUID());
  EXPECT_EQ(done, "kext 0.8.7 (" + mockKextUUID().text().substr(0, 8) + ")");
  EXPECT_EQ(d.backend->driverUpdate().installedFS, d.backend->driverUpdate().bundledFS);

  // A refusal is used up by the install it stops, so the same call succeeds the second time.
  d.backend->setNextUpdateFailure("refused once");
  EXPECT_THROW(sys.installDriver({}, mockKextUUID()), helperkit::HelperClientError);
  EXPECT_NO_THROW(sys.installDriver({}, mockKextUUID()));
  EXPECT_THROW(sys.installDriver({}, *UUID::parse("00000000-0000-4000-8000-000000000000")),
               helperkit::HelperClientError);

  // A different kext and a different bundle in place: the new one waits.
  DriverUpdateFacts f = d.backend->driverUpdate();
  f.installedKext = UUID::parse("11111111-1111-4111-8111-111111111111");
  // With both the kext and the bundle differing, the install replaces the kext at once but records
  // the bundle as pending and leaves the installed one alone.
  f.installedFS = "old bundle";
  d.backend->setDriverUpdate(f);
  sys.installDriver({}, mockKextUUID());
  EXPECT_EQ(d.backend->driverUpdate().installedFS, "old bundle");
  EXPECT_EQ(d.backend->driverUpdate().pendingFS, f.bundledFS);
  EXPECT_EQ(d.backend->driverUpdate().installedKext, mockKextUUID());
  int bodyRuns = 0;
  // The body runs before authorize() returns, which is why a local counter can be captured by
  // reference.
  sys.authorize("prompt", [&](const QuillmereUpdateSystem::Authorization& a) {
    EXPECT_TRUE(a.empty());
    bodyRuns++;
  });
  EXPECT_EQ(bodyRuns, 1);
}

}  // namespace
}  // namespace qm::core
