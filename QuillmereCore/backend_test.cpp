/*
 * Runs the interface's default members on a backend that overrides just the required ones. A
 * fixture drives each coroutine to its end on a manual executor, so no test waits for real time.
 * The fake records which overload was reached and can make its engine list fail, which lets the
 * tests follow a forwarded call or an error from the default member down to the override.
 */
#include "QuillmereCore/backend.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace backend_test {
namespace {

// A backend that defines only what it must; everything else is the
// interface's default.
class BareBackend final : public Backend {
 public:
  using Backend::Backend;
  std::vector<DriverInformation> engines;
  // Read when engineInformation runs; the exception is raised inside the coroutine and so ends up
  // in its task.
  bool engineFails = false;
  int ejects = 0;
  // Stays empty until the three-argument erase runs, so a test can tell "not called" from a
  // format.
  std::optional<EraseFormat> erasedAs;

  Task<AttachResult> attachImage(std::string) override { co_return AttachResult{OperationResult::onlyNTFS(), {}}; }
  Task<std::vector<Volume>> listVolumes() override { co_return std::vector<Volume>{}; }
  AsyncStream<std::vector<Volume>> observeVolumes() override {
    return AsyncStream<std::vector<Volume>>::make(runtime().executor(), nullptr);
  }
  Task<std::vector<DriverInformation>> engineInformation() override {
    if (engineFails) throw std::runtime_error("no engines");
    co_return engines;
  }
  Task<OperationResult> mount(Volume, FileSystemEngine, Access, bool) override { co_return ok(); }
  Task<std::optional<bool>> sleepUnmount() override { co_return std::nullopt; }
  Task<OperationResult> setSleepUnmount(bool) override { co_return ok(); }
  Task<OperationResult> setMountPolicy(Volume, MountPolicy) override { co_return ok(); }
  Task<OperationResult> unmount(Volume) override { co_return ok(); }
  // Declaring this overload hides the inherited eject with the whole-disk flag; the
  // using-declaration after it makes that one callable again on this class. The erase pair below
  // needs the same.
  Task<OperationResult> eject(Volume) override {
    ejects++;
    co_return ok();
  }
  using Backend::eject;
  Task<OperationResult> verify(Volume) override { co_return ok(); }
  Task<OperationResult> repair(Volume) override { co_return ok(); }
  Task<OperationResult> erase(Volume, std::string, EraseFormat format) override {
    erasedAs = format;
    co_return ok();
  }
  using Backend::erase;

 private:
  static OperationResult ok() { return OperationResult("done", 0, "", OperationStatus::success); }
};

// The order of the members matters: the clock refers to the executor, the runtime to both, and the
// backend to the runtime. They are built in this order and destroyed in reverse.
struct Bare {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  BareBackend backend{runtime};
  template <typename T>
  async::TaskHandle<T> run(Task<T> t) {
    auto h = async::spawn(runtime, std::move(t));
    executor.runUntilIdle();
    // A task still waiting once the executor is idle would fail here. A task that ended with an
    // exception counts as done, and its error stays in the handle.
    EXPECT_TRUE(h.done());
    return h;
  }
};

// The stream is taken by value, so the coroutine owns it across its suspensions.
Task<int> countArrivals(AsyncStream<DiskArrivalEvent> s) {
  int n = 0;
  while (true) {
    auto e = co_await s.next();
    if (!e) break;
    n++;
  }
  co_return n;
}

TEST(BackendDefaultsTest, QueriesAnswerNotKnown) {
  Bare b;
  // Zero alone is not the whole check: a stream that never ended would already fail the done()
  // expectation in run().
  EXPECT_EQ(*b.run(countArrivals(b.backend.observeDiskArrivals())).result(), 0);
  EXPECT_FALSE(b.backend.supportsQuickListing());
  // The star takes the value out of the finished task; the none compared here is the query's own
  // answer.
  EXPECT_EQ(*b.run(b.backend.quickListing()).result(), std::nullopt);
  EXPECT_EQ(*b.run(b.backend.sleepExternal()).result(), std::nullopt);
  EXPECT_TRUE(b.run(b.backend.lockedAfterSleep()).result()->empty());
  EXPECT_TRUE(b.run(b.backend.mountingAfterSleep()).result()->empty());
  EXPECT_TRUE(b.run(b.backend.runningBackupVolumeIDs()).result()->empty());
  EXPECT_EQ(*b.run(b.backend.spotlightStatus(Volume())).result(), SpotlightState::unknown);
  EXPECT_EQ(*b.run(b.backend.timeMachineState()).result(), TimeMachineState{});
  EXPECT_EQ(*b.run(b.backend.driverUpdateFacts()).result(), DriverUpdateFacts::noDriver());
}

TEST(BackendDefaultsTest, ChangesAreRefusedAsNotImplemented) {
  Bare b;
  std::vector<async::TaskHandle<OperationResult>> results;
  results.push_back(b.run(b.backend.setSleepExternal(true)));
  results.push_back(b.run(b.backend.unlockAfterSleep("x")));
  results.push_back(b.run(b.backend.setSpotlight(Volume(), true)));
  results.push_back(b.run(b.backend.unlock(Volume())));
  results.push_back(b.run(b.backend.discardHibernation(Volume())));
  results.push_back(b.run(b.backend.eraseDisk(PhysicalDisk(), "x", EraseFormat::ntfs, PartitionScheme::gpt)));
  results.push_back(b.run(b.backend.eraseAPFSVolume(Volume(), "x", EraseFormat::apfs)));
  for (const auto& h : results) {
    // Failed with H113 is also what fskitNotReady accepts, so changing these values would change
    // how automount classifies such a result.
    EXPECT_EQ(h.result()->exitCode, 78);
    EXPECT_EQ(h.result()->code, MDCode::H113);
    EXPECT_EQ(h.result()->status, OperationStatus::failed);
  }
  // Two refusals carry different ids, so the result is made anew for each call and is not one
  // shared constant.
  EXPECT_NE(results[0].result()->id, results[1].result()->id);
}

TEST(BackendDefaultsTest, WholeDiskEjectAndNTFSErase) {
  Bare b;
  // The flag is dropped on the way; the count of 1 shows that the call arrived at the one-argument
  // override.
  b.run(b.backend.eject(Volume(), true));
  EXPECT_EQ(b.backend.ejects, 1);
  b.run(b.backend.erase(Volume(), "x"));
  EXPECT_EQ(b.backend.erasedAs, EraseFormat::ntfs);
}

TEST(BackendDefaultsTest, DriverInformationFromEngines) {
  Bare b;
  DriverInformation fskit;
  fskit.engine = FileSystemEngine::fskit;
  fskit.status = DriverStatus::running;
  // The only entry is a running FSKit engine. The expected notRunning shows that its status is not
  // borrowed for the kext record.
  b.backend.engines = {fskit};
  DriverInformation synthetic = *b.run(b.backend.driverInformation()).result();
  EXPECT_EQ(synthetic.engine, FileSystemEngine::kext);
  EXPECT_EQ(synthetic.status, DriverStatus::notRunning);
  EXPECT_EQ(synthetic.installation, DriverInformation::Installation(DriverInformation::NotInstalled{}));
  EXPECT_FALSE(synthetic.kext.loaded || synthetic.kext.installedKextUUID);
  // Added behind the FSKit entry, so the search has to pass over the first element to find it.
  b.backend.engines.push_back(DriverInformation::mock());
  EXPECT_EQ(*b.run(b.backend.driverInformation()).result(), DriverInformation::mock());
  // The list still holds a kext entry, but the exception comes before it is returned. The error
  // crosses driverInformation and driverStatus and is then read from the handle.
  b.backend.engineFails = true;
  auto failed = b.run(b.backend.driverStatus());
  EXPECT_THROW(std::rethrow_exception(failed.error()), std::runtime_error);
}

}  // namespace
}  // namespace backend_test
}  // namespace qm::core
