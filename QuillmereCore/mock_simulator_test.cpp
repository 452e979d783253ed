/*
 * Checks the simulated volume operations of the demo backend on virtual time, so that waits of
 * many seconds take no real time. Each test builds its own backend with the sample volumes, starts
 * operations as tasks and moves the clock, either until the operation ends or by exact steps
 * around a deadline. Results are read from the returned OperationResult and from fresh copies of
 * the volumes. Some tests change the backend's public state first, such as the armed outcome or a
 * volume's disk, to reach a certain path.
 */
#include <gtest/gtest.h>

#include "QuillmereCore/mock_backend.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// The member order matters: the clock needs the executor, the runtime needs both, and the backend
// needs the runtime. The destructor shuts the runtime down while all of them are still alive, so
// pending background tasks end before their clock goes.
struct SimDemo {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  std::shared_ptr<MockBackend> backend = MockBackend::make(runtime, {});
  ~SimDemo() { runtime.shutdown(); }

  // Returns a copy, so a volume fetched before an operation keeps its old values and a later check
  // must fetch it again. An unknown id records a failure and yields an empty volume.
  Volume volume(const std::string& id) {
    for (const Volume& v : backend->volumes) {
      if (v.id == id) return v;
    }
    ADD_FAILURE() << "no volume " << id;
    return {};
  }
  bool listed(const std::string& id) {
    for (const Volume& v : backend->volumes) {
      if (v.id == id) return true;
    }
    return false;
  }
  // Runs the task as far as it gets without the clock moving: a refusal is already done on return,
  // while a normal operation is parked in its wait with the volume busy.
  async::TaskHandle<OperationResult> start(Task<OperationResult> t) {
    auto h = async::spawn(runtime, std::move(t));
    executor.runUntilIdle();
    return h;
  }
  // Runs the operation to its end, moving the clock as far as needed.
  OperationResult finish(Task<OperationResult> t) {
    auto h = start(std::move(t));
    // At most 200 steps of 100 ms, or 20 seconds, which covers the longest base wait of 11 seconds
    // for a repair. The clock stops at the step that completes the operation, and an immediate
    // refusal does not move it at all.
    for (int i = 0; i < 200 && !h.done(); i++) clock.advance(100ms);
    EXPECT_TRUE(h.done());
    return *h.result();
  }
};

// Follows a volume that needs repair from start to end with no outcome armed: the mount fails and
// makes it unavailable, the verify finds problems, and the repair clears the issue and the mount
// error and leaves it unmounted.
TEST(MockSimulatorTest, CameraFailsToMountAndVerifiesWithProblems) {
  SimDemo d;
  auto r = d.finish(d.backend->mount(d.volume("camera"), FileSystemEngine::fskit, Access::readWrite, false));
  EXPECT_EQ(r.summary, "Mount failed: simulated device I/O error.");
  EXPECT_EQ(r.exitCode, 8);
  EXPECT_EQ(r.status, OperationStatus::failed);
  EXPECT_EQ(d.volume("camera").state, MountState::unavailable);
  EXPECT_EQ(d.volume("camera").mountError, r.summary);
  auto v = d.finish(d.backend->verify(d.volume("camera")));
  EXPECT_EQ(v.summary, "Problems found");
  EXPECT_EQ(v.exitCode, 1);
  EXPECT_EQ(v.status, OperationStatus::warning);
  EXPECT_EQ(d.volume("camera").health, Health::problems);
  EXPECT_TRUE(d.volume("camera").checkedAt);
  auto rep = d.finish(d.backend->repair(d.volume("camera")));
  EXPECT_EQ(rep.summary, "Repair completed");
  Volume repaired = d.volume("camera");
  EXPECT_EQ(repaired.health, Health::repaired);
  EXPECT_EQ(repaired.state, MountState::unmounted);
  EXPECT_FALSE(repaired.issue || repaired.mountError);
}

// Covers the branches of applyMount in turn: failed replay, successful replay, read-only by
// choice, and hibernation.
TEST(MockSimulatorTest, MountRules) {
  SimDemo d;
  auto games = d.finish(d.backend->mount(d.volume("games"), FileSystemEngine::kext, Access::readWrite, false));
  EXPECT_EQ(games.summary,
            "Mounted · Read-only. Marrowby Drive could not replay the Windows journal. Mounted read-only to protect "
            "your data. Shut Windows down fully, then try mounting again.");
  EXPECT_EQ(games.status, OperationStatus::warning);
  EXPECT_EQ(d.volume("games").issue, Issue::dirtyJournal);
  EXPECT_EQ(d.volume("games").access, Access::readOnly);

  // The failed replay left the dirty journal in place, so emptying this set is enough for the next
  // mount of the same volume to replay it.
  d.backend->replayFailures.clear();
  d.finish(d.backend->unmount(d.volume("games")));
  auto replayed = d.finish(d.backend->mount(d.volume("games"), FileSystemEngine::kext, Access::readWrite, false));
  EXPECT_EQ(replayed.summary, "Mounted · Read & Write. The Windows journal was replayed before mounting.");
  EXPECT_EQ(replayed.status, OperationStatus::success);
  EXPECT_FALSE(d.volume("games").issue);
  EXPECT_FALSE(d.volume("games").roReason);
  EXPECT_EQ(d.volume("games").mountPoint, "/Volumes/Game Library");

  // Read-only without issue: the expected reason, else the default.
  auto ro = d.finish(d.backend->mount(d.volume("archive"), FileSystemEngine::kext, Access::readOnly, false));
  EXPECT_EQ(ro.summary, "Mounted · Read-only");
  EXPECT_EQ(d.volume("archive").roReason, "You chose read-only access.");
  d.finish(d.backend->unmount(d.volume("archive")));
  // The reason is stored per volume and read at the next read-only mount, so it must be set before
  // that mount.
  d.backend->expectReadOnly("Because the test says so.", d.volume("archive"));
  d.finish(d.backend->mount(d.volume("archive"), FileSystemEngine::kext, Access::readOnly, false));
  EXPECT_EQ(d.volume("archive").roReason, "Because the test says so.");
  // Passing no reason removes the entry again.
  d.backend->expectReadOnly(std::nullopt, d.volume("archive"));
  EXPECT_TRUE(d.backend->expectedReadOnlyReasons.empty());

  // Hibernated: read-only either way; warning only for a read-write request.
  auto hib = d.finish(d.backend->mount(d.volume("travel"), FileSystemEngine::kext, Access::readWrite, false));
  EXPECT_EQ(hib.status, OperationStatus::warning);
  EXPECT_EQ(d.volume("travel").access, Access::readOnly);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the long reason open.
  EXPECT_EQ(hib.summary.rfind("Mounted · Read-only. Windows is hibernated (or Fast Startup is active)", 0), 0u);
  auto hibRO = d.finish(d.backend->mount(d.volume("travel"), FileSystemEngine::kext, Access::readOnly, false));
  EXPECT_EQ(hibRO.status, OperationStatus::success);
}

// With write access requested, the no-replay flag is gone before the simulation sees it: the
// output says false, and the volume mounts read-write where applyMount would have forced
// read-only. With read-only access the flag is kept and explained.
TEST(MockSimulatorTest, ReadWriteMountDropsNoReplay) {
  SimDemo d;
  auto r = d.finish(d.backend->mount(d.volume("archive"), FileSystemEngine::kext, Access::readWrite, true));
  EXPECT_EQ(r.summary, "Mounted · Read & Write");
  EXPECT_NE(r.output.find("No replay: false"), std::string::npos);
  d.finish(d.backend->unmount(d.volume("archive")));
  auto ro = d.finish(d.backend->mount(d.volume("archive"), FileSystemEngine::kext, Access::readOnly, true));
  EXPECT_NE(ro.summary.find(". You chose Do not replay the Windows journal."), std::string::npos);
}

TEST(MockSimulatorTest, RefusalsInCheckOrder) {
  SimDemo d;
  Volume shared = d.volume("shared");
  auto mountedRepair = d.finish(d.backend->repair(shared));
  EXPECT_EQ(mountedRepair.exitCode, 8);
  EXPECT_EQ(mountedRepair.summary, "Unmount the volume first, then repair it.");
  // travel is mounted and hibernated: the mounted check comes first.
  EXPECT_EQ(d.finish(d.backend->repair(d.volume("travel"))).exitCode, 8);
  // Relies on travel being the sixth sample. The state is set directly, which takes away the
  // mounted check and lets the same repair reach the hibernation refusal: 8 before, 30 after.
  d.backend->volumes[5].state = MountState::unmounted;
  EXPECT_EQ(d.finish(d.backend->repair(d.volume("travel"))).exitCode, 30);
  auto notHib = d.finish(d.backend->discardHibernation(shared));
  EXPECT_EQ(notHib.summary, "Windows is not hibernated on this volume. Nothing was changed.");
  EXPECT_EQ(notHib.status, OperationStatus::success);
  // Only the id differs, so the copy passes the file system check and fails at the lookup.
  Volume gone = shared;
  gone.id = "gone";
  auto missing = d.finish(d.backend->unmount(gone));
  EXPECT_EQ(missing.summary, "Drive disconnected");
  EXPECT_EQ(missing.exitCode, 6);
  EXPECT_EQ(missing.status, OperationStatus::interrupted);
  EXPECT_EQ(missing.output, "MOCK BACKEND — no disks accessed\nNo disk command was executed.");
  // Other file systems: verify of exfat refused, its unmount runs; the
  // internal disk refuses all but erase.
  EXPECT_EQ(d.finish(d.backend->verify(d.volume("exfat"))).code, MDCode::M106);
  EXPECT_EQ(d.finish(d.backend->unmount(d.volume("exfat"))).summary, "Unmount completed.");
  EXPECT_EQ(d.finish(d.backend->unmount(d.volume("macintosh"))).code, MDCode::M106);
  // Armed just before an operation that is refused, to show that a refusal returns before the
  // outcome is used up.
  d.backend->nextOutcome = MockOutcome::fail;
  EXPECT_EQ(d.finish(d.backend->unmount(d.volume("macintosh"))).code, MDCode::M106);
  EXPECT_EQ(d.backend->nextOutcome, MockOutcome::fail);  // refusals leave it armed
}

TEST(MockSimulatorTest, BusyVolumeRefusesASecondOperation) {
  SimDemo d;
  auto first = d.start(d.backend->unmount(d.volume("shared")));
  EXPECT_EQ(d.volume("shared").state, MountState::busy);
  // The verify is refused at once, so finish does not move the clock and the first operation still
  // has its full 500 ms to go.
  auto second = d.finish(d.backend->verify(d.volume("shared")));
  EXPECT_EQ(second.summary, "An operation is already running on this volume.");
  EXPECT_EQ(second.exitCode, 16);
  d.clock.advance(500ms);
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.result()->summary, "Unmount completed.");
  EXPECT_EQ(first.result()->output,
            "MOCK BACKEND — no disks accessed\nAction: unmount\nDevice: /dev/disk4s2\nAccess: unchanged\nNo replay: false");
}

// The first refusal starts the release at 0 s. The second attempt at 2 s must not restart it, so
// the volume is still in use at 2.999 s and free at 3 s. The attempts use start because they end
// without clock movement.
TEST(MockSimulatorTest, InUseVolumeStartsOneReleaseTask) {
  SimDemo d;
  auto r = d.start(d.backend->unmount(d.volume("projects")));
  EXPECT_EQ(r.result()->summary, "The volume is in use. Close files on it, then try again.");
  EXPECT_EQ(r.result()->exitCode, 16);
  EXPECT_TRUE(d.backend->hasReleaseTask("projects"));
  d.clock.advance(2s);
  auto again = d.start(d.backend->unmount(d.volume("projects")));
  EXPECT_EQ(again.result()->exitCode, 16);
  d.clock.advance(999ms);
  EXPECT_TRUE(d.volume("projects").inUse);  // one task: released at 3 s, not 5 s
  d.clock.advance(1ms);
  EXPECT_FALSE(d.volume("projects").inUse);
  EXPECT_FALSE(d.backend->hasReleaseTask("projects"));
  EXPECT_EQ(d.finish(d.backend->unmount(d.volume("projects"))).summary, "Unmount completed.");
}

TEST(MockSimulatorTest, CancelledOperationRestoresTheVolume) {
  SimDemo d;
  Volume before = d.volume("shared");
  auto h = d.start(d.backend->verify(before));
  // Four seconds into a nine second verify, so the cancellation lands in the middle of the wait.
  d.clock.advance(4s);
  EXPECT_EQ(d.volume("shared").state, MountState::busy);
  h.cancel();
  // Cancelling alone does not finish the task; the executor has to run it so that it can restore
  // the volume.
  d.executor.runUntilIdle();
  ASSERT_TRUE(h.done());
  EXPECT_EQ(h.result()->exitCode, 130);
  EXPECT_EQ(h.result()->summary, "Operation interrupted. Mock state restored.");
  // Compares the whole volume, so a leftover busy mark or a changed health or check time would
  // show.
  EXPECT_EQ(d.volume("shared"), before);
}

TEST(MockSimulatorTest, OperationDelayHookReplacesTheWait) {
  SimDemo d;
  int calls = 0;
  d.backend->operationDelay = [&calls](std::string, OperationKind) -> Task<void> {
    calls++;
    co_return;
  };
  auto h = d.start(d.backend->verify(d.volume("shared")));
  EXPECT_TRUE(h.done());  // no clock movement needed
  EXPECT_EQ(calls, 1);
  // The co_return after the throw is not reached, but it makes the lambda a coroutine, so the
  // exception comes out of the co_await in simulate. There it is handled like a cancellation, and
  // the volume is mounted again afterwards.
  d.backend->operationDelay = [](std::string, OperationKind) -> Task<void> {
    throw std::runtime_error("hook failed");
    co_return;
  };
  auto failed = d.start(d.backend->verify(d.volume("shared")));
  EXPECT_EQ(failed.result()->exitCode, 130);
  EXPECT_EQ(d.volume("shared").state, MountState::mounted);
}

TEST(MockSimulatorTest, DisconnectRemovesForGood) {
  SimDemo d;
  d.backend->nextOutcome = MockOutcome::disconnect;
  auto r = d.finish(d.backend->unmount(d.volume("shared")));
  EXPECT_EQ(r.summary, "Drive disconnected. Reconnect it before trying again.");
  EXPECT_EQ(r.exitCode, 6);
  EXPECT_FALSE(d.backend->nextOutcome);
  // Far longer than the five seconds after which an ejected volume returns, so a reconnect task
  // would have shown itself.
  d.clock.advance(60s);
  EXPECT_FALSE(d.listed("shared"));
  Volume old;
  old.id = "shared";
  // An NTFS type gets this bare volume past the first file system check, so that the answer comes
  // from the failed lookup.
  old.fileSystemType = "ntfs";
  EXPECT_EQ(d.finish(d.backend->unmount(old)).summary, "Drive disconnected");
}

TEST(MockSimulatorTest, EjectAndReconnect) {
  SimDemo d;
  auto h = d.start(d.backend->eject(d.volume("shared"), true));
  d.clock.advance(500ms);
  ASSERT_TRUE(h.done());
  EXPECT_EQ(h.result()->summary, "Safe to disconnect Windows Shared. In this mock, it reconnects in a few seconds.");
  EXPECT_EQ(h.result()->output, MockBackend::noCommandOutput());
  EXPECT_FALSE(d.listed("shared"));
  EXPECT_EQ(d.backend->volumes.size(), 7u);  // the samples share no disk
  // The reconnect wait begins when the eject completes, so the volume is still absent after 4999
  // ms and back one millisecond later.
  d.clock.advance(4999ms);
  EXPECT_FALSE(d.listed("shared"));
  d.clock.advance(1ms);
  // Returning volumes are appended, so shared is now last in the list.
  ASSERT_EQ(d.backend->volumes.back().id, "shared");
  const Volume& back = d.backend->volumes.back();
  EXPECT_EQ(back.state, MountState::unmounted);
  EXPECT_FALSE(back.access || back.mountPoint || back.roReason);
  EXPECT_FALSE(d.backend->hasReconnectTask("shared"));
}

TEST(MockSimulatorTest, EjectTakesTheOtherVolumesOfTheDisk) {
  SimDemo d;
  // Puts the first two samples, shared and archive, on one disk. The checks run right after the
  // eject ends, well before the five second reconnect brings both back.
  d.backend->volumes[0].physicalDisk = "disk4";
  d.backend->volumes[1].physicalDisk = "disk4";
  d.finish(d.backend->eject(d.volume("shared")));
  EXPECT_FALSE(d.listed("shared"));
  EXPECT_FALSE(d.listed("archive"));
}

TEST(MockSimulatorTest, EraseReplacesInPlaceWithANewId) {
  SimDemo d;
  auto r = d.finish(d.backend->erase(d.volume("archive"), "  Photos ", EraseFormat::exfat));
  EXPECT_EQ(r.summary, "Erased as ExFAT and mounted");
  // Still index 1, which shows the replacement in place; the old id would no longer find the
  // volume. The spaces around the name were trimmed before the simulation, which stores the name
  // as given.
  const Volume& v = d.backend->volumes[1];
  EXPECT_TRUE(UUID::parse(v.id));
  EXPECT_EQ(v.fileSystem, "ExFAT");
  EXPECT_EQ(v.fileSystemType, "exfat");
  EXPECT_EQ(v.name, "Photos");
  EXPECT_EQ(v.mountPoint, "/Volumes/Photos");
  EXPECT_EQ(v.used, 100000000);
  EXPECT_EQ(v.state, MountState::mounted);
}

TEST(MockSimulatorTest, DiscardHibernationUnmountsTravel) {
  SimDemo d;
  auto h = d.start(d.backend->discardHibernation(d.volume("travel")));
  // Discarding takes 1.5 seconds, so the task is still running one millisecond before that.
  d.clock.advance(1499ms);
  EXPECT_FALSE(h.done());
  d.clock.advance(1ms);
  ASSERT_TRUE(h.done());
  EXPECT_EQ(h.result()->summary,
            "Hibernation discarded. Windows will start fresh. You can mount the volume Read & Write now.");
  EXPECT_EQ(d.volume("travel").state, MountState::unmounted);
  EXPECT_FALSE(d.volume("travel").issue);
}

TEST(MockSimulatorTest, ReleasedBackendEndsItsTasksQuietly) {
  SimDemo d;
  d.finish(d.backend->eject(d.volume("shared")));
  std::weak_ptr<MockBackend> weak = d.backend;
  // The fixture holds the last strong pointer. That the backend expires at once shows that the
  // waiting reconnect task does not keep it alive.
  d.backend.reset();
  EXPECT_TRUE(weak.expired());
  d.clock.advance(10s);  // the reconnect finds no backend and does nothing
}

}  // namespace
}  // namespace qm::core
