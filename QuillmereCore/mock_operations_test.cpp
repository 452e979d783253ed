/*
 * Tests the mock's operations from start to result: attaching images, mount phases, unlocking, the
 * three erases and the settings. The start() helper leaves an operation at its first wait so that
 * a test can inspect the state halfway, while finish() moves the virtual clock until the result is
 * there. Cases are set up by writing the backend's public fields, such as the one-shot outcome,
 * and checked against both the result and the stored volumes. The attach tests also create real
 * directories, because they depend on symbolic links being resolved.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "QuillmereCore/mock_backend.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// The backend's initializer uses `runtime`, so it has to stay declared after it.
struct OpsDemo {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  std::shared_ptr<MockBackend> backend = MockBackend::make(runtime, {});
  ~OpsDemo() { runtime.shutdown(); }

  // Returns a copy, so a test must call it again to see what an operation changed. An unknown id
  // is recorded as a failure and yields a default volume, which lets the test go on.
  Volume volume(const std::string& id) {
    for (const Volume& v : backend->volumes) {
      if (v.id == id) return v;
    }
    ADD_FAILURE() << "no volume " << id;
    return {};
  }
  // Runs the task up to its first wait without moving the clock; refusals made before any wait are
  // therefore already done.
  template <typename T>
  async::TaskHandle<T> start(Task<T> t) {
    auto h = async::spawn(runtime, std::move(t));
    executor.runUntilIdle();
    return h;
  }
  // Advances in steps of 100 ms, at most 200 of them, so an operation has 20 virtual seconds; the
  // whole-disk erase needs 6.2. Background tasks that fall due in that time run too. A task that
  // is done at once leaves the clock where it was.
  template <typename T>
  T finish(Task<T> t) {
    auto h = start(std::move(t));
    for (int i = 0; i < 200 && !h.done(); i++) clock.advance(100ms);
    EXPECT_TRUE(h.done());
    return *h.result();
  }
};

class MockAttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm_attach_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directory(dir_ + "/real");
    // Gives one directory two spellings, which the path comparison has to treat as the same.
    std::filesystem::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(MockAttachTest, ResolvedPathsMatchAndTheTemplateVolume) {
  OpsDemo d;
  // Decides the mount policy of the volume the attach creates, checked below.
  d.backend->attachedMountPolicy = MountPolicy::readOnly;
  // The file need not exist.
  auto h = d.start(d.backend->attachImage(dir_ + "/real/Disk.img"));
  EXPECT_FALSE(h.done());
  d.clock.advance(1s);  // the attach wait is the delay scale, 1 s
  ASSERT_TRUE(h.done());
  AttachResult first = *h.result();
  EXPECT_EQ(first.result.summary, "Image attached.");
  EXPECT_EQ(first.result.title, "Image attached");
  EXPECT_EQ(first.result.output, "MOCK BACKEND — " + dir_ + "/real/Disk.img\n/dev/disk10s1\tWindows_NTFS");
  ASSERT_TRUE(first.volumeID);
  const Volume& v = d.backend->volumes.back();
  EXPECT_EQ(v.id, *first.volumeID);
  // The volume takes its name from the file name without the extension.
  EXPECT_EQ(v.name, "Disk");
  EXPECT_EQ(v.device, "disk10s1");
  EXPECT_EQ(v.capacity, 16000000000);
  EXPECT_EQ(v.state, MountState::unmounted);
  EXPECT_EQ(v.mountPolicy, MountPolicy::readOnly);
  EXPECT_EQ(v.connection, Connection::of(Connection::Kind::diskImage));
  EXPECT_FALSE(v.used);

  // Both spellings lead to real/Disk.img: the second reduces to link/Disk.img, and the link points
  // to "real". Only the directories exist, so resolving must also work when the last component is
  // missing.
  for (std::string other : {dir_ + "/link/Disk.img", dir_ + "/real/../link/./Disk.img"}) {
    auto again = d.start(d.backend->attachImage(other));
    ASSERT_TRUE(again.done());  // found before any wait
    EXPECT_EQ(again.result()->result.summary, "Image already attached.");
    EXPECT_EQ(again.result()->volumeID, first.volumeID);
  }
  // Eight samples plus one attached volume; the repeated attaches added nothing.
  EXPECT_EQ(d.backend->volumes.size(), 9u);
}

TEST_F(MockAttachTest, RefusalsAndOutcomes) {
  OpsDemo d;
  // The upper-case extension is recognised too, and the refusal comes before any wait.
  auto vmdk = d.start(d.backend->attachImage(dir_ + "/x.VMDK"));
  ASSERT_TRUE(vmdk.done());
  EXPECT_EQ(vmdk.result()->result.code, MDCode::M110);
  EXPECT_FALSE(vmdk.result()->volumeID);

  // The path now belongs to the exFAT sample, so it is found in the list but refused for its file
  // system instead of being reported as already attached.
  d.backend->volumes[7].imagePath = dir_ + "/real/fat.img";
  auto fat = d.start(d.backend->attachImage(dir_ + "/real/fat.img"));
  EXPECT_EQ(fat.result()->result.summary, "This image has no NTFS volume.");

  // An attach reacts only to `fail`. Any `problems` outcome is left armed for a later operation,
  // while the `fail` set next is used up.
  d.backend->nextOutcome = MockOutcome::problems;
  auto ok = d.finish(d.backend->attachImage(dir_ + "/a.img"));
  EXPECT_EQ(ok.result.exitCode, 0);
  EXPECT_EQ(d.backend->nextOutcome, MockOutcome::problems);
  d.backend->nextOutcome = MockOutcome::fail;
  auto failed = d.finish(d.backend->attachImage(dir_ + "/b.img"));
  EXPECT_EQ(failed.result.summary, "Could not attach this image");
  EXPECT_EQ(failed.result.output, "MOCK BACKEND — simulated attach failure");
  EXPECT_FALSE(d.backend->nextOutcome);

  // A successful attach with this flag arms `nextOutcome` with `fail`, which the following mount
  // then consumes. The flag itself stays set, so it applies to later attaches as well.
  d.backend->failMountAfterAttach = true;
  auto armed = d.finish(d.backend->attachImage(dir_ + "/c.img"));
  EXPECT_EQ(d.backend->nextOutcome, MockOutcome::fail);
  auto mount = d.finish(d.backend->mount(d.volume(*armed.volumeID), FileSystemEngine::fskit, Access::readWrite, false));
  EXPECT_EQ(mount.exitCode, 8);
  EXPECT_TRUE(d.backend->failMountAfterAttach);
}

// Logs before it sleeps, so the log shows which phase is being waited for. Being a separate
// coroutine with its own copies of the parameters, it does not depend on the lambda that calls it.
Task<void> phaseWait(std::vector<std::string>* log, std::string, MountPhase phase) {
  log->push_back("delay " + std::string(phase == MountPhase::repair ? "repair" : "mount"));
  co_await async::sleepFor(1s);
}

TEST(MockVolumeOpsTest, MountReportsPhasesInOrder) {
  OpsDemo d;
  std::vector<std::string> log;
  // Only the first and last lines are phases: matching is case-sensitive, so "@phase Mount" is
  // passed over like the progress line.
  d.backend->mountPhaseLines["archive"] = {"@phase repair", "@phase Mount", "progress 50%", "@phase mount"};
  d.backend->setOnMountPhase([&log](const std::string& id, MountPhase p) {
    log.push_back(id + (p == MountPhase::repair ? " repair" : " mount"));
  });
  d.backend->phaseDelay = [&log](std::string id, MountPhase p) { return phaseWait(&log, id, p); };
  auto h = d.start(d.backend->mount(d.volume("archive"), FileSystemEngine::kext, Access::readWrite, false));
  // The callback comes before the delay, and the second phase is not reported until the first
  // delay has ended.
  EXPECT_EQ(log, (std::vector<std::string>{"archive repair", "delay repair"}));
  d.clock.advance(1s);
  // Two entries per phase, a report and a delay, make four.
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "archive mount");
  EXPECT_EQ(d.volume("archive").state, MountState::unmounted);  // the simulation has not begun
  d.clock.advance(1s);
  EXPECT_EQ(d.volume("archive").state, MountState::busy);
  // The simulated mount takes 2.2 seconds after the two phase delays of one second each, 4.2 in
  // all.
  d.clock.advance(2200ms);
  ASSERT_TRUE(h.done());
  EXPECT_EQ(h.result()->summary, "Mounted · Read & Write");
  log.clear();
  // No phase lines are set for this volume, so neither the callback nor the delay is used.
  d.finish(d.backend->mount(d.volume("shared"), FileSystemEngine::kext, Access::readWrite, false));
  EXPECT_TRUE(log.empty());
}

TEST(MockVolumeOpsTest, Unlock) {
  OpsDemo d;
  Volume locked = d.volume("exfat");
  // The stored volume and the caller's copy are both marked locked, which leaves the file system
  // as the reason for the refusal.
  d.backend->volumes[7].isLocked = true;
  locked.isLocked = true;
  EXPECT_EQ(d.finish(d.backend->unlock(locked)).code, MDCode::M106);  // not APFS
  d.backend->volumes[7].fileSystemType = "APFS";
  d.backend->volumes[7].fileSystem = "APFS";
  locked = d.volume("exfat");
  // Applies to one unlock only. The cancelled attempt leaves the volume locked, so the same copy
  // can be used for the retry.
  d.backend->nextUnlockCancelled = true;
  auto cancelled = d.finish(d.backend->unlock(locked));
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.status, OperationStatus::interrupted);
  EXPECT_EQ(cancelled.summary, "Unlock cancelled");
  auto r = d.finish(d.backend->unlock(locked));
  EXPECT_EQ(r.summary, "“External” unlocked");
  EXPECT_FALSE(d.volume("exfat").isLocked);
  EXPECT_EQ(d.volume("exfat").mountPoint, "/Volumes/External");
  Volume unlockedAlready = d.volume("exfat");
  // An unlocked volume gets the same code as one that is not APFS.
  EXPECT_EQ(d.finish(d.backend->unlock(unlockedAlready)).code, MDCode::M106);
}

// Puts the first two samples on one disk. The erase finds its volumes by that disk id, so disk()
// only has to carry the matching "disk4".
struct DiskFixture : OpsDemo {
  DiskFixture() {
    backend->volumes[0].physicalDisk = "disk4";
    backend->volumes[1].physicalDisk = "disk4";
  }
  PhysicalDisk disk() { return PhysicalDisk{"disk4", "T7", 2000000000000, PhysicalDisk::Kind::drive}; }
};

TEST(MockEraseTest, WholeDiskEraseReplacesItsVolumes) {
  DiskFixture d;
  auto h = d.start(d.backend->eraseDisk(d.disk(), " Fresh ", EraseFormat::fat, PartitionScheme::mbr));
  EXPECT_EQ(d.volume("shared").state, MountState::busy);
  EXPECT_EQ(d.volume("archive").state, MountState::busy);
  // The wait is 6.2 x 1 s = 6200 ms, so the erase is still pending at 6199.
  d.clock.advance(6199ms);
  EXPECT_FALSE(h.done());
  d.clock.advance(1ms);
  ASSERT_TRUE(h.done());
  EXPECT_EQ(h.result()->summary, "The disk was erased as MS-DOS (FAT) and mounted");
  EXPECT_EQ(h.result()->output, "MOCK BACKEND — no disks accessed\nAction: eraseDisk\nDisk: /dev/disk4");
  // Eight samples, minus the two on the disk, plus the new volume.
  ASSERT_EQ(d.backend->volumes.size(), 7u);
  const Volume& n = d.backend->volumes.back();
  EXPECT_EQ(n.device, "disk4s2");
  EXPECT_EQ(n.name, "Fresh");
  EXPECT_EQ(n.fileSystem, "MS-DOS (FAT)");
  EXPECT_EQ(n.fileSystemType, "msdos");
  EXPECT_EQ(n.capacity, 2000000000000 - 209715200);
  EXPECT_EQ(n.used, 100000000);
  EXPECT_EQ(n.mountPoint, "/Volumes/Fresh");
  EXPECT_EQ(n.physicalDiskScheme, PartitionScheme::mbr);
  // Taken over from "shared", the first of the replaced volumes.
  EXPECT_EQ(n.connection, Connection::usb3(10));
}

TEST(MockEraseTest, WholeDiskEraseFailureAndCancellationRestore) {
  DiskFixture d;
  // Comparing the whole list later also catches a leftover busy state and any change to volumes on
  // other disks.
  std::vector<Volume> before = d.backend->volumes;
  d.backend->nextOutcome = MockOutcome::fail;
  auto failed = d.finish(d.backend->eraseDisk(d.disk(), "X", EraseFormat::ntfs, PartitionScheme::gpt));
  EXPECT_EQ(failed.exitCode, 8);
  EXPECT_EQ(failed.summary, "Erase failed: simulated device I/O error.");
  EXPECT_EQ(d.backend->volumes, before);
  EXPECT_FALSE(d.backend->nextOutcome);

  // This outcome would not make the erase fail; it is here to show that cancelling does not give
  // it back.
  d.backend->nextOutcome = MockOutcome::problems;
  auto h = d.start(d.backend->eraseDisk(d.disk(), "X", EraseFormat::ntfs, PartitionScheme::gpt));
  // Cancels one second into the 6.2-second wait, when the volumes are already marked busy.
  d.clock.advance(1s);
  h.cancel();
  d.executor.runUntilIdle();
  EXPECT_EQ(h.result()->exitCode, 130);
  EXPECT_EQ(d.backend->volumes, before);
  EXPECT_FALSE(d.backend->nextOutcome);  // stays consumed
}

TEST(MockEraseTest, WholeDiskEraseRefusals) {
  DiskFixture d;
  PhysicalDisk none{"disk99", "", 1, PhysicalDisk::Kind::drive};
  EXPECT_EQ(d.finish(d.backend->eraseDisk(none, "X", EraseFormat::ntfs, PartitionScheme::gpt)).exitCode, 6);
  EXPECT_EQ(d.finish(d.backend->eraseDisk(d.disk(), "a/b", EraseFormat::ntfs, PartitionScheme::gpt)).exitCode, 22);
  // The mount point alone makes this volume count as internal.
  d.backend->volumes[1].mountPoint = "/";
  auto internal = d.finish(d.backend->eraseDisk(d.disk(), "a/b", EraseFormat::ntfs, PartitionScheme::gpt));
  EXPECT_EQ(internal.summary, "Internal disks cannot be erased in Marrowby Drive.");  // before the name check
  // Clears the internal case so that the in-use check is reached.
  d.backend->volumes[1].mountPoint.reset();
  d.backend->volumes[1].inUse = true;
  d.backend->nextOutcome = MockOutcome::fail;
  auto busy = d.finish(d.backend->eraseDisk(d.disk(), "X", EraseFormat::ntfs, PartitionScheme::gpt));
  EXPECT_EQ(busy.exitCode, 16);
  // The in-use refusal comes before the outcome is taken, so it is still armed.
  EXPECT_EQ(d.backend->nextOutcome, MockOutcome::fail);
  // Three seconds is the default release delay, started by the refused erase.
  d.clock.advance(3s);
  EXPECT_FALSE(d.volume("archive").inUse);
}

TEST(MockEraseTest, VolumeEraseRefusals) {
  OpsDemo d;
  EXPECT_EQ(d.finish(d.backend->erase(d.volume("macintosh"), "X", EraseFormat::ntfs)).summary,
            "Internal volumes cannot be erased in Marrowby Drive.");
  // Changing the displayed file system is enough for the volume to count as APFS; its type is left
  // as it was.
  d.backend->volumes[7].fileSystem = "APFS";
  EXPECT_EQ(d.finish(d.backend->erase(d.volume("exfat"), "X", EraseFormat::ntfs)).summary,
            "Erase APFS volumes in Disk Utility.");
  EXPECT_EQ(d.finish(d.backend->erase(d.volume("archive"), ":", EraseFormat::ntfs)).exitCode, 22);
  // Without a format argument the erase uses NTFS.
  auto ntfs = d.finish(d.backend->erase(d.volume("archive"), "New"));
  EXPECT_EQ(ntfs.summary, "Erased as NTFS");
}

TEST(MockEraseTest, APFSEraseInPlace) {
  OpsDemo d;
  Volume& v = d.backend->volumes[7];
  v.fileSystem = "APFS";
  v.fileSystemType = "apfs";
  // This copy keeps the old id, which the last check relies on.
  Volume apfs = v;
  // The name is valid here; the refusal is caused by a format that is not APFS.
  EXPECT_EQ(d.finish(d.backend->eraseAPFSVolume(apfs, "New", EraseFormat::ntfs)).summary, "Invalid volume name.");
  EXPECT_EQ(d.finish(d.backend->eraseAPFSVolume(d.volume("archive"), "New", EraseFormat::apfs)).summary,
            "This APFS volume cannot be erased here.");
  auto h = d.start(d.backend->eraseAPFSVolume(apfs, " Clean ", EraseFormat::apfsCaseSensitive));
  // The in-place erase waits 3 x the delay of 1 s.
  d.clock.advance(3s);
  ASSERT_TRUE(h.done());
  EXPECT_EQ(h.result()->summary, "Erased as APFS (Case-sensitive) and mounted");
  EXPECT_EQ(h.result()->output, "MOCK BACKEND — no disks accessed\nAction: eraseAPFSVolume\nDevice: /dev/disk11s1");
  // Looked up by position because the erase gave the volume a new id but kept its place in the
  // list.
  const Volume& after = d.backend->volumes[7];
  EXPECT_NE(after.id, "exfat");
  EXPECT_EQ(after.name, "Clean");
  EXPECT_EQ(after.used, 1000000);
  EXPECT_EQ(after.fileSystemType, "apfs");
  // The old id no longer exists, so the erased volume counts as disconnected.
  EXPECT_EQ(d.finish(d.backend->eraseAPFSVolume(apfs, "Again", EraseFormat::apfs)).summary, "Drive disconnected");
}

TEST(MockSettingsTest, SleepAndUnlockAfterSleep) {
  OpsDemo d;
  EXPECT_EQ(d.finish(d.backend->sleepUnmount()), std::optional<bool>(false));
  EXPECT_EQ(d.finish(d.backend->setSleepUnmount(true)).output, "MOCK BACKEND");
  EXPECT_EQ(d.finish(d.backend->sleepUnmount()), std::optional<bool>(true));
  // The failure leaves the preference off and is used up, so the same call then succeeds.
  d.backend->nextOutcome = MockOutcome::fail;
  auto failed = d.finish(d.backend->setSleepExternal(true));
  EXPECT_EQ(failed.summary, "Could not change sleep preference");
  EXPECT_FALSE(d.backend->sleepExternalEnabled);
  EXPECT_FALSE(d.backend->nextOutcome);
  EXPECT_EQ(d.finish(d.backend->setSleepExternal(true)).summary, "Sleep preference updated");

  const std::string uuid = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
  // Two entries share a UUID to show what one unlock does with duplicates: it reports the first
  // name, "Vault", and removes both, leaving only "other".
  d.backend->sleepLockedVolumes = {{uuid, "Vault"}, {"other", "Other"}, {uuid, "Vault again"}};
  // The lower-case spelling of the same UUID is refused, so callers must pass the text as it is
  // stored.
  EXPECT_EQ(d.finish(d.backend->unlockAfterSleep("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9")).exitCode, 22);
  auto ok = d.finish(d.backend->unlockAfterSleep(uuid));
  EXPECT_EQ(ok.summary, "“Vault” unlocked");
  ASSERT_EQ(d.backend->sleepLockedVolumes.size(), 1u);
  EXPECT_EQ(d.finish(d.backend->unlockAfterSleep(uuid)).summary, "This volume is no longer locked after sleep.");
}

// Returns fewer than n lists if the stream ends first. The caller keeps the stream, which must
// outlive the task.
Task<std::vector<std::vector<Volume>>> nextLists(AsyncStream<std::vector<Volume>>* s, size_t n) {
  std::vector<std::vector<Volume>> got;
  while (got.size() < n) {
    auto v = co_await s->next();
    if (!v) break;
    got.push_back(*v);
  }
  co_return got;
}

TEST(MockSettingsTest, SpotlightAndMountPolicy) {
  OpsDemo d;
  EXPECT_EQ(d.finish(d.backend->spotlightStatus(d.volume("shared"))), SpotlightState::off);
  // This sample starts unmounted, so its Spotlight state is not known and changing it is refused.
  EXPECT_EQ(d.finish(d.backend->spotlightStatus(d.volume("archive"))), SpotlightState::unknown);
  EXPECT_EQ(d.finish(d.backend->setSpotlight(d.volume("archive"), true)).code, MDCode::M106);
  EXPECT_EQ(d.finish(d.backend->setSpotlight(d.volume("shared"), true)).summary, "Spotlight preference updated");
  EXPECT_EQ(d.finish(d.backend->spotlightStatus(d.volume("shared"))), SpotlightState::on);

  // The id "shared" is not a UUID, which setting a policy requires; the same volume is accepted
  // below once its id is one.
  EXPECT_EQ(d.finish(d.backend->setMountPolicy(d.volume("shared"), MountPolicy::off)).exitCode, 22);
  EXPECT_EQ(d.finish(d.backend->setMountPolicy(d.volume("exfat"), MountPolicy::off)).code, MDCode::M106);
  const std::string uuid = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
  Volume gone = d.volume("shared");
  // A well-formed id that no stored volume has, so the answer is a disconnected drive and not an
  // invalid argument.
  gone.id = uuid;
  auto missing = d.finish(d.backend->setMountPolicy(gone, MountPolicy::off));
  EXPECT_EQ(missing.exitCode, 6);
  EXPECT_EQ(missing.status, OperationStatus::interrupted);
  d.backend->volumes[0].id = uuid;
  // Opened before the change, the stream holds the current list and then the changed one until
  // they are read below. Each list is a snapshot, so the first still shows the old policy.
  auto stream = d.backend->observeVolumes();
  auto ok = d.finish(d.backend->setMountPolicy(gone, MountPolicy::off));
  EXPECT_EQ(ok.summary, "Mount preference updated");
  EXPECT_EQ(d.backend->volumes[0].mountPolicy, MountPolicy::off);
  // Only the volume with the matching id is changed.
  EXPECT_EQ(d.backend->volumes[1].mountPolicy, MountPolicy::readWrite);
  auto lists = d.finish(nextLists(&stream, 2));
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0][0].mountPolicy, MountPolicy::readWrite);
  EXPECT_EQ(lists[1][0].mountPolicy, MountPolicy::off);
}

}  // namespace
}  // namespace qm::core
