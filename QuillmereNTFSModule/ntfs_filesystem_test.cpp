// The file-system object: probe, load with its admission, the device claim
// (EBUSY, "loaded again"), unload, container status, and the load watch on
// the test clock.

#include "QuillmereNTFSModule/ntfs_filesystem.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "QuillmereNTFSModule/ntfs_active_volume.h"
#include "QuillmereNTFSModule/ntfs_session.h"
#include "QuillmereNTFSModule/ntfs_volume.h"
#include "QuillmereNTFSModule/testing/fake_device.h"
#include "QuillmereNTFSModule/testing/volume_fixture.h"
#include "QuillmereNTFSModule/testing/watch_env.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"

namespace qm::module {
namespace {

using fakes::Call;

// Each fixture test drives an NTFSFileSystem through its reply-style calls and checks three
// things: the returned result, the captured log lines and the growth of the code counts. The
// helpers wrap a call so that its reply comes back as a value, and a volume has to be loaded
// before it can be activated. The file systems here have no write-volume factory, so the loads run
// as for read-only devices. Time for the load watch moves only when a test advances it through
// env_. Code counts do not belong to a file-system object, so tests read them first and compare
// the difference.
class NotABlockDevice final : public fskit::Resource {};

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

class FileSystemTest : public ::testing::Test {
 protected:
  // With no options this is a load for a mount, which is screened and then followed by the load
  // watch. Options such as "-n" make it a load for a check.
  fskit::Result<fskit::VolumePtr> Load(const std::shared_ptr<fskit::Resource>& r,
                                       std::vector<std::string> options = {}) {
    return Call<fskit::VolumePtr>([&](fskit::Reply<fskit::VolumePtr> reply) {
      fs_->loadResource(r, fskit::TaskOptions{std::move(options)}, reply);
    });
  }
  // If the reply is an error, the failure is recorded and a default result returned, so the test
  // can go on to its other expectations.
  fskit::ProbeResult Probe(const std::shared_ptr<fskit::Resource>& r) {
    auto p = Call<fskit::ProbeResult>(
        [&](fskit::Reply<fskit::ProbeResult> reply) { fs_->probeResource(r, reply); });
    EXPECT_TRUE(p.ok());  // a probe never fails
    return p.ok() ? p.value() : fskit::ProbeResult{};
  }
  // The reply is success even when an active volume is kept, so a test must look at loaded() to
  // learn what the unload did.
  void Unload(const std::shared_ptr<fskit::Resource>& r) {
    EXPECT_TRUE(Call<void>([&](fskit::Reply<void> reply) {
                  fs_->unloadResource(r, fskit::TaskOptions{}, reply);
                }).ok());
  }
  // Hands the result back unjudged because several tests expect a refusal. The volume must come
  // from a successful load and implement VolumeOperations, which is reached by a cast from the
  // base handle.
  fskit::Result<fskit::ItemPtr> Activate(const fskit::VolumePtr& v, std::vector<std::string> opts) {
    auto* ops = dynamic_cast<fskit::VolumeOperations*>(v.get());
    return Call<fskit::ItemPtr>([&](fskit::Reply<fskit::ItemPtr> reply) {
      ops->activate(fskit::TaskOptions{std::move(opts)}, reply);
    });
  }
  void Deactivate(const fskit::VolumePtr& v) {
    auto* ops = dynamic_cast<fskit::VolumeOperations*>(v.get());
    EXPECT_TRUE(Call<void>([&](fskit::Reply<void> reply) {
                  ops->deactivate(fskit::DeactivateOptions::kNone, reply);
                }).ok());
  }

  // The order of these members matters: env_ and log_ are built before fs_ and destroyed after it,
  // so the file system is created with the test environment already in place.
  fakes::WatchEnv env_;
  log::ScopedCapture log_;
  std::shared_ptr<NTFSFileSystem> fs_ = NTFSFileSystem::Create();
};

TEST_F(FileSystemTest, ProbeRecognisesNtfsAndKeepsOnlyTheDevice) {
  auto plain = fakes::OpenImage("plain");
  auto p = Probe(plain);
  EXPECT_EQ(p.kind, fskit::ProbeResult::Kind::kUsable);
  EXPECT_EQ(p.name, "Plain");
  // rfind with position 0 can match only at the start, so this compares the fixed front of the
  // identifier and leaves the rest open.
  EXPECT_EQ(p.containerID.text().rfind("514E5446-5300-4000-", 0), 0u);
  EXPECT_EQ(fs_->lastResource(), plain);
  EXPECT_EQ(fs_->loaded(), nullptr);

  // Read after the first probe, so the totals at the end cover the four probes that follow.
  uint64_t f138 = codeCount("MD-F138"), f140 = codeCount("MD-F140");
  // 8192 blocks of 512 bytes make up the 4 MiB of zeros, so the device is complete and fails only
  // for its content.
  auto zeros = std::make_shared<fakes::FakeDevice>(512, 512, 8192, std::vector<uint8_t>(4 << 20),
                                                   "disk9s1");
  EXPECT_EQ(Probe(zeros).kind, fskit::ProbeResult::Kind::kNotRecognized);
  EXPECT_TRUE(log_->Contains("[MD-F138] qntfs: /dev/disk9s1 is not recognized as NTFS"));
  log_->Clear();
  // An image cut in half is still the volume, read as far as it goes, and
  // says so, as the checker does.
  std::string half = qm::testing::ReadFile(qm::testing::FixturePath("plain"));
  half.resize(half.size() / 2);
  auto cut = std::make_shared<fakes::FakeDevice>(512, 512, half.size() / 512,
                                                 std::vector<uint8_t>(half.begin(), half.end()), "disk9s2");
  auto pc = Probe(cut);
  EXPECT_EQ(pc.kind, fskit::ProbeResult::Kind::kUsable);
  EXPECT_EQ(pc.name, "Plain");
  EXPECT_TRUE(log_->Contains("qntfs: /dev/disk9s2 is shorter than its boot sector claims (" +
                             std::to_string(half.size()) + " bytes; the volume needs "))
      << log_->Messages().back();
  log_->Clear();
  // Cut before its $MFT, nothing of it reads: not recognized, and why.
  auto stub = std::make_shared<fakes::FakeDevice>(512, 512, 16, std::vector<uint8_t>(half.begin(), half.begin() + 8192),
                                                  "disk9s3");
  // 8192 bytes are 16 blocks of 512. The boot sector is still there to state the volume's size, so
  // the message gives the shortfall instead of the general "not recognized" text, under the same
  // code.
  EXPECT_EQ(Probe(stub).kind, fskit::ProbeResult::Kind::kNotRecognized);
  EXPECT_TRUE(log_->Contains("[MD-F138] qntfs: /dev/disk9s3 is shorter than its boot sector claims (8192 bytes; the "
                             "volume needs "))
      << log_->Messages().back();
  EXPECT_FALSE(log_->Contains("is not recognized as NTFS"));
  log_->Clear();
  // A probe of something that is not a block device raises MD-F140 but logs nothing, whereas a
  // load of the same resource also logs it.
  EXPECT_EQ(Probe(std::make_shared<NotABlockDevice>()).kind,
            fskit::ProbeResult::Kind::kNotRecognized);
  EXPECT_TRUE(log_->Messages().empty());
  // The two are the zeroed device and the stub. The half image was usable and added none.
  EXPECT_EQ(codeCount("MD-F138"), f138 + 2);
  EXPECT_EQ(codeCount("MD-F140"), f140 + 1);
  // Probes are counted whatever their outcome: plain, zeros, cut, stub and the resource that is no
  // block device make 5.
  EXPECT_EQ(fs_->counters()->statisticsText().rfind("probe 5\n", 0), 0u);
}

TEST_F(FileSystemTest, LoadFailuresReplyTheirErrors) {
  uint64_t f122 = codeCount("MD-F122"), f140 = codeCount("MD-F140");
  auto zeros = std::make_shared<fakes::FakeDevice>(512, 512, 8192, std::vector<uint8_t>(4 << 20),
                                                   "disk9s1");
  auto r = Load(zeros);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().isPosix(Q_EINVAL));  // the session's error: no NTFS boot sector
  EXPECT_EQ(codeCount("MD-F122"), f122 + 1);
  EXPECT_TRUE(log_->Contains("[MD-F122] qntfs: /dev/disk9s1 could not be opened as NTFS: "));
  // This line appears although the load fails.
  EXPECT_TRUE(log_->Contains("qntfs: load /dev/disk9s1 writable=false options="));
  EXPECT_EQ(fs_->lastResource(), zeros);  // it got past the block-device test
  EXPECT_EQ(fs_->loaded(), nullptr);

  auto other = Load(std::make_shared<NotABlockDevice>());
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().isFSKit(fskit::kErrorResourceUnrecognized));
  EXPECT_EQ(codeCount("MD-F140"), f140 + 1);
  EXPECT_TRUE(log_->Contains("[MD-F140] qntfs: the resource is not a block device"));
}

TEST_F(FileSystemTest, OneDeviceAtATimeAndReloadsOfTheSame) {
  // Taken before the first load, because an unload is expected to bring back exactly this status.
  const fskit::ContainerStatus initial = fs_->containerStatus();
  auto plain = fakes::OpenImage("plain");
  auto other = fakes::OpenImage("c1k");
  auto first = Load(plain);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(fs_->containerStatus(), fskit::ContainerStatus::Ready());
  EXPECT_EQ(fs_->loadedDevice(), plain->bsdName());

  uint64_t busy = codeCount("MD-F106");
  auto refused = Load(other);  // another device, the first one inactive
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().isPosix(Q_EBUSY));
  EXPECT_EQ(codeCount("MD-F106"), busy + 1);
  EXPECT_TRUE(log_->Contains("refused: this module already serves another device or an active volume"));
  EXPECT_EQ(fs_->loaded(), first.value());

  auto second = Load(plain);  // the same device again: the first load is dropped
  ASSERT_TRUE(second.ok());
  // `first` still holds the earlier volume, so its address cannot have been reused and unequal
  // pointers do mean a new object.
  EXPECT_NE(second.value(), first.value());
  EXPECT_EQ(fs_->loaded(), second.value());
  EXPECT_TRUE(log_->Contains("qntfs: " + plain->bsdName() +
                             " loaded again; the earlier load was never mounted"));

  // Activation turns the claim from "same device may reload" into "nothing may load", which the
  // loop checks for both devices.
  ASSERT_TRUE(Activate(second.value(), {"-o", "ro"}).ok());
  for (const auto& dev : {plain, other}) {  // an active volume: nothing else loads
    auto r = Load(dev);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().isPosix(Q_EBUSY));
  }
  // One refusal came before the reload and two from the loop, which gives 3. The permitted reload
  // of the same device added none.
  EXPECT_EQ(codeCount("MD-F106"), busy + 3);

  Unload(plain);  // active: kept
  EXPECT_EQ(fs_->loaded(), second.value());
  // The container status goes back even though the active volume is kept, so status and loaded()
  // can disagree after an unload.
  EXPECT_EQ(fs_->containerStatus(), initial);
  Deactivate(second.value());
  Unload(plain);  // inactive: forgotten
  EXPECT_EQ(fs_->loaded(), nullptr);
  EXPECT_FALSE(fs_->loadedDevice().has_value());
  // With volume and device name both forgotten, the device that was refused earlier can now be
  // claimed.
  EXPECT_TRUE(Load(other).ok());
}

TEST_F(FileSystemTest, AdmissionAtLoadAndActivation) {
  // Hibernated on a read-only device: loaded; read-only activation with
  // the advice; read-write refused.
  auto hiber = Load(fakes::OpenImage("hiber"));
  ASSERT_TRUE(hiber.ok());
  EXPECT_TRUE(log_->Contains("qntfs: loaded for check/repair only (mount will be refused): "));
  ASSERT_TRUE(Activate(hiber.value(), {"-o", "ro"}).ok());
  EXPECT_TRUE(log_->Contains("; it can be mounted read-only; to write, start Windows"));
  // Back to inactive first, so that the next activation differs from the last only in asking for
  // read-write.
  Deactivate(hiber.value());
  uint64_t f150 = codeCount("MD-F150"), f137 = codeCount("MD-F137");
  auto rw = Activate(hiber.value(), {"-o", "rw"});
  ASSERT_FALSE(rw.ok());
  EXPECT_TRUE(rw.error().isPosix(Q_EROFS));
  // One refused read-write activation raises both codes, MD-F150 and MD-F137.
  EXPECT_EQ(codeCount("MD-F150"), f150 + 1);
  EXPECT_EQ(codeCount("MD-F137"), f137 + 1);

  // A journal to replay, and a dirty volume: refused at the mount load.
  for (const char* image : {"forged/replay", "forged/dirty"}) {
    // A new object for each image: fs_ still holds the hibernated volume, and its device claim
    // would refuse another device with EBUSY before the expected error could show.
    auto fs = NTFSFileSystem::Create();
    uint64_t f101 = codeCount("MD-F101");
    auto r = Call<fskit::VolumePtr>([&](fskit::Reply<fskit::VolumePtr> reply) {
      fs->loadResource(fakes::OpenImage(image), fskit::TaskOptions{}, reply);
    });
    ASSERT_FALSE(r.ok()) << image;
    EXPECT_TRUE(r.error().isFSKit(fskit::kErrorResourceDamaged));
    EXPECT_EQ(codeCount("MD-F101"), f101 + 1);
    EXPECT_EQ(fs->loaded(), nullptr);
  }
  EXPECT_TRUE(log_->Contains("[MD-F101] qntfs: refusing a mount load: "));

  // A load with options (for a check) is not screened, and says so.
  auto fs = NTFSFileSystem::Create();
  // The hibernated load has already logged the same "check/repair only" text. Without this the
  // expectation below would pass on the old line.
  log_->Clear();
  // The image is one that was refused above, so the "-n" option alone makes the difference.
  auto check = Call<fskit::VolumePtr>([&](fskit::Reply<fskit::VolumePtr> reply) {
    fs->loadResource(fakes::OpenImage("forged/replay"), fskit::TaskOptions{{"-n"}}, reply);
  });
  ASSERT_TRUE(check.ok());
  EXPECT_TRUE(log_->Contains("qntfs: loaded for check/repair only (mount will be refused): "));
  // Skipping the screen at load does not admit the volume: the activation gives the same damaged
  // error, even for read-only.
  auto act = Activate(check.value(), {"-o", "ro"});
  ASSERT_FALSE(act.ok());
  EXPECT_TRUE(act.error().isFSKit(fskit::kErrorResourceDamaged));
}

TEST_F(FileSystemTest, LoadWatchEndsAVolumeNeverActivated) {
  auto plain = fakes::OpenImage("plain");
  ASSERT_TRUE(Load(plain).ok());
  // Read after the load, since a load that cannot open its device raises MD-F122 as well.
  uint64_t f122 = codeCount("MD-F122");
  env_.Advance(59);
  // 59 + 1 = 60, which is kLoadWatchSeconds and also the age given in the log message.
  env_.Advance(1);
  // The observer is told of a check after it has acted, so once this wait returns the exit status,
  // the count and the log line can be read.
  EXPECT_TRUE(env_.WaitFor("loadwatch: ending (never activated or unloaded)"));
  EXPECT_EQ(env_.Exits(), std::vector<int>{0});
  EXPECT_EQ(codeCount("MD-F122"), f122 + 1);
  EXPECT_TRUE(log_->Contains("[MD-F122] qntfs: " + plain->bsdName() +
                             " was loaded for a mount 60 s ago and never activated or unloaded; "
                             "ending this module process so fskitd releases it"));
}

// Each case removes one of the conditions for ending the process: still loaded, still inactive, no
// task started. The watch still makes its check at 60 seconds and reports that it kept the
// process.
TEST_F(FileSystemTest, LoadWatchKeepsWhatWasUnloadedActivatedOrChecked) {
  struct Case {
    const char* name;
    std::function<void(const fskit::VolumePtr&, const std::shared_ptr<fskit::Resource>&)> act;
  } cases[] = {
      {"unloaded", [&](const fskit::VolumePtr&, const std::shared_ptr<fskit::Resource>& r) { Unload(r); }},
      {"activated", [&](const fskit::VolumePtr& v, const std::shared_ptr<fskit::Resource>&) {
         // A failed ASSERT here leaves only this lambda, and the loop goes on with the case.
         ASSERT_TRUE(Activate(v, {"--rdonly"}).ok());
       }},
      {"task", [&](const fskit::VolumePtr&, const std::shared_ptr<fskit::Resource>&) { fs_->markTaskStarted(); }},
  };
  env_.SetMountState(kMounted);  // the activated case's watchdog finds its mount
  size_t kept = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The task mark is never cleared, so a reused object would carry it into later cases. The
    // lambdas reach fs_ through the fixture and so act on the new object.
    fs_ = NTFSFileSystem::Create();
    auto dev = fakes::OpenImage("plain");
    auto v = Load(dev);
    ASSERT_TRUE(v.ok());
    c.act(v.value(), dev);
    env_.Advance(60);
    // The three cases produce the same text, so the wait asks for the first, second and then third
    // occurrence.
    EXPECT_TRUE(env_.WaitFor("loadwatch: kept (never activated or unloaded)", ++kept));
    EXPECT_TRUE(env_.Exits().empty());
    if (std::string(c.name) == "activated") Deactivate(v.value());
  }
}

TEST_F(FileSystemTest, RefusedActivationIsCheckedTwoSecondsLater) {
  auto plain = fakes::OpenImage("plain");
  auto v = Load(plain);
  ASSERT_TRUE(v.ok());
  // A failed activation of some other volume schedules nothing.
  auto other = fakes::OpenVolume("c1k", false);
  // Were the hook to react to this volume, a check at 2 s would find the watched one loaded and
  // inactive, and would end the process too early.
  CallActivationFailureHook(other.volume.get());
  env_.Advance(2);
  // The watched volume's activation is refused (read-write asked).
  auto refused = Activate(v.value(), {});
  ASSERT_FALSE(refused.ok());
  env_.Advance(2);
  EXPECT_TRUE(env_.WaitFor("loadwatch: ending (its activation was refused)"));
  EXPECT_FALSE(Has(env_.Events(), "loadwatch: kept (its activation was refused)"));
  EXPECT_EQ(env_.Exits(), std::vector<int>{0});
  // The age counts from the load and not from the refusal: 2 s before the refused activation and 2
  // s after it make 4.
  EXPECT_TRUE(log_->Contains("was loaded for a mount 4 s ago and its activation was refused"));
  EXPECT_FALSE(log_->Contains("was loaded for a mount 2 s ago"));
}

TEST(ActivationHookTest, ReplacingTheHookReleasesItsContext) {
  // Static because the hooks are plain functions made from lambdas without captures, which could
  // not reach a local variable.
  static std::vector<std::string> calls;
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> weak_first = first;
  InstallActivationFailureHook([](NTFSActiveVolume*, void*) { calls.push_back("first"); }, first);
  // From here the slot holds the only strong reference, so weak_first shows exactly when the slot
  // lets go.
  first.reset();
  EXPECT_FALSE(weak_first.expired());  // the slot keeps it
  InstallActivationFailureHook([](NTFSActiveVolume*, void*) { calls.push_back("second"); },
                               std::make_shared<int>(2));
  EXPECT_TRUE(weak_first.expired());
  // A null volume will do, since neither hook looks at its arguments.
  CallActivationFailureHook(nullptr);
  EXPECT_EQ(calls, std::vector<std::string>{"second"});
  // Also leaves the slot empty for whatever test runs next in this process.
  InstallActivationFailureHook(nullptr, nullptr);
  CallActivationFailureHook(nullptr);  // an empty slot does nothing
  EXPECT_EQ(calls.size(), 1u);
}

}  // namespace
}  // namespace qm::module
