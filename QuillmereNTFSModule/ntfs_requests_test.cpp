// The file-system object's check and format requests: what their options
// mean, what they refuse (with the message, code and error), what a run
// reports to the task and the log, and that a run that writes flushes the
// device before it reports.

#include "QuillmereNTFSModule/ntfs_requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_filesystem.h"
#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/testing/fake_device.h"
#include "QuillmereNTFSModule/testing/volume_fixture.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace qm::module {
namespace {

using fakes::Call;
using fakes::CountingDevice;

// A task that can be waited for.
class WaitTask final : public fskit::Task {
 public:
  // The predicate also covers a task that completed before this call. The limit of 120 s turns a
  // completion that never comes into a test failure instead of a hang.
  void Wait() {
    std::unique_lock<std::mutex> g(mu_);
    ASSERT_TRUE(cv_.wait_for(g, std::chrono::seconds(120), [this] { return done_; }));
  }

 protected:
  void onComplete(const std::optional<fskit::Error>&) override {
    // The flag changes under the mutex, so a waiter cannot miss it between testing the predicate
    // and going to sleep.
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Matches a fragment anywhere in a line, so a case can name the telling part without the rest of
// the checker's wording.
bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(RequestOptionsTest, CheckOptionsChooseOneModeAndTheForceFlag) {
  // The pairs with -y and -q in both orders show that the last mode wins. The last case has -f
  // between two modes: it sets the flag and leaves the choice of H to the final option.
  struct Case {
    std::vector<std::string> options;
    char mode;
    bool force;
  } cases[] = {
      {{}, 'n', false},           {{"-y", "-q"}, 'q', false}, {{"-q", "-y"}, 'y', false},
      {{"-p"}, 'y', false},       {{"-f"}, 'n', true},        {{"-W", "-f", "-H"}, 'H', true},
  };
  for (const auto& c : cases) {
    std::string bad;
    auto o = ParseCheckOptions(c.options, &bad);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->mode, c.mode);
    EXPECT_EQ(o->force, c.force);
  }
  std::string bad;
  // The unknown option is reported although a valid one comes before it and another after it.
  EXPECT_FALSE(ParseCheckOptions({"-n", "-x", "-y"}, &bad).has_value());
  EXPECT_EQ(bad, "-x");
  EXPECT_FALSE(ParseCheckOptions({"-fy"}, &bad).has_value());  // one option per string
  EXPECT_EQ(bad, "-fy");
}

TEST(RequestOptionsTest, FormatOptionsAndTheirRefusals) {
  // In {"-v", "-c"} the label is "-c", because -v takes the next string whatever it looks like. A
  // separate "6144" is refused by the parser, while the attached "-c6144" is passed on. 4294967296
  // is 2^32, a power of two that no longer fits in 32 bits.
  struct Case {
    std::vector<std::string> options;
    std::string label;
    uint32_t cluster;
    std::string refusal;  // "" when accepted
  } cases[] = {
      {{"-v", "DATA", "-c", "8192"}, "DATA", 8192, ""},
      {{"-vDATA"}, "DATA", 0, ""},
      {{"-c", "0"}, "", 0, ""},
      {{"-c", "+65536", "-c", "4096"}, "", 4096, ""},
      {{"-v", "-c"}, "-c", 0, ""},
      {{"-c6144"}, "", 6144, ""},  // attached: the formatter judges it
      {{"-c", "-0"}, "", 0, ""},
      {{"-c", "6144"}, "", 0, "[MD-F139] qntfs: cluster size '6144' is not a power of two of at least 4096"},
      {{"-c", "2048"}, "", 0, "[MD-F139] qntfs: cluster size '2048' is not a power of two of at least 4096"},
      {{"-c", "abc"}, "", 0, "[MD-F139] qntfs: cluster size 'abc' is not a power of two of at least 4096"},
      {{"-c", "4294967296"}, "", 0, "[MD-F139] qntfs: cluster size '4294967296' is not a power of two of at least 4096"},
      {{"-cabc"}, "", 0, "[MD-F139] qntfs: option '-cabc' not recognized (use -v label, -c cluster)"},
      {{"-L", "x"}, "", 0, "[MD-F139] qntfs: option '-L' not recognized (use -v label, -c cluster)"},
      {{"-v", "A", "-v"}, "", 0, "[MD-F139] qntfs: option -v needs a value"},
      {{"-c"}, "", 0, "[MD-F139] qntfs: option -c needs a value"},
  };
  for (const auto& c : cases) {
    std::string message;
    auto o = ParseFormatOptions(c.options, &message);
    // An empty refusal marks a case that must be accepted; the others must give exactly this
    // message.
    if (c.refusal.empty()) {
      ASSERT_TRUE(o.has_value()) << message;
      EXPECT_EQ(o->label, c.label);
      EXPECT_EQ(o->clusterSize, c.cluster);
    } else {
      EXPECT_FALSE(o.has_value());
      EXPECT_EQ(message, c.refusal);
    }
  }
  // A sign alone, a value below zero, trailing letters and a leading space are refused, as is
  // 2^32, one more than the largest value accepted below.
  for (const char* bad : {"", "+", "-", "-1", "12a", " 1", "4294967296"}) {
    EXPECT_FALSE(ParseFormatNumber(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseFormatNumber("4294967295"), 4294967295u);
  // A minus sign is allowed here because the value is still zero.
  EXPECT_EQ(ParseFormatNumber("-000"), 0u);
}

TEST(RequestOptionsTest, HiddenSectorsFromThePartitionsStart) {
  qm::testing::TempDir dir;
  // "sdb" gets a directory but no start file, which is how a whole disk looks to HiddenSectors.
  for (const char* d : {"/sdb", "/sdb1", "/sdb2"}) ::mkdir((dir.path() + d).c_str(), 0755);
  std::ofstream(dir.path() + "/sdb1/start") << "2048\n";
  std::ofstream(dir.path() + "/sdb2/start") << "63\n";
  EXPECT_EQ(HiddenSectors("sdb1", 512, dir.path()), 2048u);
  // The start file counts 512-byte units: 2048 * 512 = 1048576 bytes, and divided by 4096 that is
  // 256 sectors.
  EXPECT_EQ(HiddenSectors("sdb1", 4096, dir.path()), 256u);
  // 63 * 512 = 32256 bytes, which is 7.875 sectors of 4096, so the answer falls back to 0 instead
  // of a rounded value.
  EXPECT_EQ(HiddenSectors("sdb2", 4096, dir.path()), 0u);  // not a multiple of the sector
  EXPECT_EQ(HiddenSectors("sdb", 512, dir.path()), 0u);    // a whole disk
  // The directory named here does hold a start file of 2048; the answer is 0 because a name that
  // is a path is taken for an image.
  EXPECT_EQ(HiddenSectors(dir.path() + "/sdb1", 512, dir.path()), 0u);  // an image path
}

// Runs requests against a scratch image through one file-system object, with the mount table's
// answer replaced by `use_`. The usual order is Scratch, Device, Probe, Run: the probe is what
// gives a later request its device.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The closure reads `use_` when it is called, so a test can change the answer between
    // requests.
    Environment().deviceUse = [this](const std::string&) { return use_; };
  }
  // The environment outlives the fixture, and its closure holds `this`; without the reset a later
  // test could call into a destroyed fixture.
  void TearDown() override { ResetEnvironment(); }

  // A private copy of a fixture image.
  std::string Scratch(const std::string& image) {
    // The name is fixed, so a test has one scratch image at a time, and a second call reuses the
    // path.
    const std::string path = dir_.Join("volume.img");
    qm::testing::CopySparse(qm::testing::FixturePath(image), path);
    return path;
  }
  std::shared_ptr<CountingDevice> Device(const std::string& path, bool writable) {
    fskit::FileBlockDeviceResource::Options o;
    o.writable = writable;
    auto r = fskit::FileBlockDeviceResource::Open(path, o);
    EXPECT_TRUE(r.ok()) << path;
    // The wrapper counts writes and flushes, which is how the tests see whether a request touched
    // the device.
    return std::make_shared<CountingDevice>(r.value());
  }
  void Probe(const std::shared_ptr<fskit::Resource>& r) {
    auto p = Call<fskit::ProbeResult>([&](fskit::Reply<fskit::ProbeResult> reply) { fs_->probeResource(r, reply); });
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(p.ok());
  }
  // Starts a request; waits for the task when it started.
  fskit::Result<std::shared_ptr<fskit::Progress>> Run(bool check, std::vector<std::string> options,
                                                      const std::shared_ptr<WaitTask>& task) {
    fskit::TaskOptions o{std::move(options)};
    auto r = check ? fs_->startCheck(task, o) : fs_->startFormat(task, o);
    // Only a request that started is waited for. A refusal shows in the returned result, and the
    // caller checks it there. For a started one the progress must end at 1 of 1, whether the task
    // succeeded or failed.
    if (r.ok()) {
      task->Wait();
      EXPECT_EQ(r.value()->completed(), 1);
      EXPECT_EQ(r.value()->total(), 1);
    }
    return r;
  }

  qm::testing::TempDir dir_;
  log::ScopedCapture log_;
  // What the replaced device-use question answers; free unless a test sets it.
  DeviceUse use_ = DeviceUse::kFree;
  // Remembers the last probed or loaded device between calls, so a test that needs a clean start
  // must create a new one.
  std::shared_ptr<NTFSFileSystem> fs_ = NTFSFileSystem::Create();
};

TEST_F(RequestTest, ChecksRunTheCheckerInTheModeTheOptionsChoose) {
  // The dirty image with {"-y", "-q"} runs in mode q, so it is only reported, with exit 3, and not
  // repaired. The read-only cases keep to modes that do not write; the one with -p needs a
  // writable device.
  struct Case {
    std::string image;
    bool writable;
    std::vector<std::string> options;
    int exit;
    std::string exitLine;  // after the device path's "check -"
    std::string taskLine;
  } cases[] = {
      {"plain", false, {"-f"}, 0, "n -f", "The volume appears to be consistent."},
      {"plain", false, {}, 0, "n", "Volume is clean; use -f to check it anyway."},
      {"forged/dirty", false, {"-y", "-q"}, 3, "q", "volume is dirty"},
      {"forged/replay", false, {"-q"}, 3, "q", "volume is clean; $LogFile: records after the checkpoint"},
      {"plain", false, {"-W"}, 0, "W", "Windows hibernation: not hibernated."},
      {"plain", true, {"-p"}, 0, "y", "$LogFile:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image + " " + std::to_string(c.options.size()));
    const std::string path = Scratch(c.image);
    auto device = Device(path, c.writable);
    Probe(device);
    // Taken before the run, because the code is counted across cases and only the difference
    // belongs to this one.
    const uint64_t f151 = codeCount("MD-F151");
    auto task = std::make_shared<WaitTask>();
    ASSERT_TRUE(Run(true, c.options, task).ok());
    // The checker's exit code arrives as the completion error's code, and no error stands for exit
    // 0.
    const int got = task->completionError() ? task->completionError()->code : 0;
    EXPECT_EQ(got, c.exit);
    EXPECT_TRUE(HasLine(task->messages(), c.taskLine));
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // first message begins with the device path.
    EXPECT_EQ(task->messages().front().rfind("** " + path + ": ", 0), 0u) << task->messages().front();
    // Only a nonzero exit carries the code. The dirty image gives "[MD-F151] qntfs: check -q", the
    // path and ": exit 3"; a clean forced run gives "qntfs: check -n -f", the path and ": exit 0".
    const std::string line = (c.exit ? "[MD-F151] " : "") + std::string("qntfs: check -") + c.exitLine +
                             " " + path + ": exit " + std::to_string(c.exit);
    EXPECT_EQ(log_->Messages(kLogSubsystem, "check").back(), line);
    EXPECT_EQ(codeCount("MD-F151"), f151 + (c.exit ? 1 : 0));
    // Only a repair is handed a way to write, and it flushes what it wrote.
    if (!c.writable) {
      EXPECT_EQ(device->writes.load(), 0);
    }
    // A repair that finds nothing to change may write nothing, so a flush is demanded only after a
    // write.
    if (device->writes.load() > 0) {
      EXPECT_GT(device->flushes.load(), 0);
    }
  }
}

TEST_F(RequestTest, ARepairClearsTheDirtyFlagAndFlushes) {
  const std::string path = Scratch("forged/dirty");
  auto device = Device(path, true);
  Probe(device);
  auto task = std::make_shared<WaitTask>();
  ASSERT_TRUE(Run(true, {"-y"}, task).ok());
  // On failure the checker's last line is printed, which says more than the missing success.
  EXPECT_FALSE(task->completionError().has_value()) << task->messages().back();
  EXPECT_GT(device->writes.load(), 0);
  EXPECT_GT(device->flushes.load(), 0);
  auto again = std::make_shared<WaitTask>();
  // The quick report ends with exit 3 on this image before a repair, so finishing without an error
  // shows that the flag is gone from the device. The device is not probed again; the file system
  // still remembers it.
  ASSERT_TRUE(Run(true, {"-q"}, again).ok());
  EXPECT_FALSE(again->completionError().has_value());
  EXPECT_TRUE(HasLine(again->messages(), "volume is clean"));
}

TEST_F(RequestTest, RefusalsSendOneMessageAndRunNothing) {
  const std::string path = Scratch("plain");
  // `probe` tells whether the file system is shown the device before the request. Leaving it out
  // produces the two ENODEV cases, while `use` and `writable` set up the EBUSY and EROFS ones.
  // Mode n beside a read-write mount is refused although it would not write.
  struct Case {
    bool check;
    bool probe;
    bool writable;
    DeviceUse use;
    std::vector<std::string> options;
    int error;
    const char* code;
    std::string message;
  } cases[] = {
      {true, true, true, DeviceUse::kFree, {"-n", "-x"}, Q_EINVAL, "MD-F139",
       "[MD-F139] qntfs: option '-x' not recognized (use -q, -n, -y, -p, -f, -W, -H)"},
      {true, false, true, DeviceUse::kFree, {}, Q_ENODEV, "MD-F131", "[MD-F131] qntfs: no volume to check"},
      {true, true, false, DeviceUse::kFree, {"-y"}, Q_EROFS, "MD-F137",
       "[MD-F137] qntfs: the device is read-only; cannot repair"},
      {true, true, false, DeviceUse::kFree, {"-H"}, Q_EROFS, "MD-F137",
       "[MD-F137] qntfs: the device is read-only; cannot discard the hibernation"},
      {true, true, true, DeviceUse::kMountedReadOnly, {"-p"}, Q_EBUSY, "MD-F106",
       "[MD-F106] qntfs: the volume is mounted; unmount it first"},
      {true, true, true, DeviceUse::kMountedReadWrite, {"-n"}, Q_EBUSY, "MD-F106",
       "[MD-F106] qntfs: the volume is mounted read-write; unmount it first"},
      {true, true, true, DeviceUse::kUnknown, {"-y"}, Q_EBUSY, "MD-F106", kMountTableUnreadable},
      {false, true, true, DeviceUse::kFree, {"-c", "6144"}, Q_EINVAL, "MD-F139",
       "[MD-F139] qntfs: cluster size '6144' is not a power of two of at least 4096"},
      {false, false, true, DeviceUse::kFree, {}, Q_ENODEV, "MD-F131", "[MD-F131] qntfs: no device to format"},
      {false, true, true, DeviceUse::kMountedReadOnly, {}, Q_EBUSY, "MD-F106",
       "[MD-F106] qntfs: the volume is mounted; unmount it first"},
      {false, true, true, DeviceUse::kUnknown, {}, Q_EBUSY, "MD-F106", kMountTableUnreadable},
      {false, true, false, DeviceUse::kFree, {"-v", "X"}, Q_EROFS, "MD-F137",
       "[MD-F137] qntfs: the device is read-only; cannot format"},
  };
  // Taken once before the cases and compared after them, so a refusal that changed even one byte
  // of the image is caught.
  const std::string before = qm::testing::Sha256Hex(qm::testing::ReadFile(path));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new object for each case; otherwise a case without a probe would find the device
    // remembered from the case before.
    fs_ = NTFSFileSystem::Create();
    use_ = c.use;
    auto device = Device(path, c.writable);
    if (c.probe) Probe(device);
    const uint64_t count = codeCount(c.code);
    auto task = std::make_shared<WaitTask>();
    auto r = Run(c.check, c.options, task);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().isPosix(c.error)) << r.error().description();
    // Comparing the whole list also catches a second message or checker output after the refusal.
    EXPECT_EQ(task->messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(codeCount(c.code), count + 1);
    // The task counts as started even though the request was refused.
    EXPECT_TRUE(fs_->taskStarted());
  }
  EXPECT_EQ(qm::testing::Sha256Hex(qm::testing::ReadFile(path)), before);

  // Modes that only read run beside a read-only mount; a read-write mount
  // leaves only the quick report.
  for (auto [use, options] : {std::pair{DeviceUse::kMountedReadOnly, std::vector<std::string>{"-n"}},
                              std::pair{DeviceUse::kMountedReadOnly, std::vector<std::string>{"-W"}},
                              std::pair{DeviceUse::kMountedReadWrite, std::vector<std::string>{"-q"}},
                              std::pair{DeviceUse::kUnknown, std::vector<std::string>{"-n", "-f"}}}) {
    // The file system is the one left by the last refusal; the probe below gives it this
    // iteration's read-only device.
    use_ = use;
    auto device = Device(path, false);
    Probe(device);
    auto task = std::make_shared<WaitTask>();
    // Only the start is tested here. The checker's exit code is left to the test of the modes.
    EXPECT_TRUE(Run(true, options, task).ok()) << options.front();
  }
}

// `use_` stays free in this test, so the refusals can come only from the module's own record of
// its mounted volume, not from the mount table.
TEST_F(RequestTest, AMountedVolumeOfThisModuleRefusesRepairAndFormat) {
  // The device is also read-only, yet the repair below must answer EBUSY and not EROFS: the
  // mounted volume is the refusal that comes first.
  auto device = Device(Scratch("plain"), false);
  auto loaded = Call<fskit::VolumePtr>([&](fskit::Reply<fskit::VolumePtr> reply) {
    fs_->loadResource(device, fskit::TaskOptions{{"-o", "ro"}}, reply);
  });
  ASSERT_TRUE(loaded.ok());
  // The loaded volume is handed out by its base type; activation and deactivation belong to this
  // interface.
  auto* ops = dynamic_cast<fskit::VolumeOperations*>(loaded.value().get());
  // The load alone is not enough for this test, which needs the volume in use; activation follows
  // it with the same read-only option.
  ASSERT_TRUE(Call<fskit::ItemPtr>([&](fskit::Reply<fskit::ItemPtr> reply) {
                ops->activate(fskit::TaskOptions{{"-o", "ro"}}, reply);
              }).ok());
  auto repair = std::make_shared<WaitTask>();
  auto r = Run(true, {"-y"}, repair);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().isPosix(Q_EBUSY));
  EXPECT_EQ(repair->messages().front(), "[MD-F106] qntfs: the volume is mounted; unmount it first");
  auto format = std::make_shared<WaitTask>();
  r = Run(false, {}, format);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().isPosix(Q_EBUSY));
  auto check = std::make_shared<WaitTask>();
  EXPECT_TRUE(Run(true, {"-n", "-f"}, check).ok());  // reading beside our own read-only mount
  EXPECT_FALSE(check->completionError().has_value());
  // Ends the use of the volume before the fixture goes away, and shows that the refused requests
  // and the check left it in a state that can still be deactivated.
  EXPECT_TRUE(Call<void>([&](fskit::Reply<void> reply) {
                ops->deactivate(fskit::DeactivateOptions::kNone, reply);
              }).ok());
}

TEST_F(RequestTest, AFormatOfABlankDeviceReportsItsLineAndFlushes) {
  const std::string path = dir_.Join("blank.img");
  { std::ofstream(path).flush(); }
  // 32 << 20 is 33554432 bytes, the size the result line must show. Extending the empty file makes
  // it read as zeros, so no file system is found on it.
  ASSERT_EQ(::truncate(path.c_str(), 32 << 20), 0);
  auto device = Device(path, true);
  // Not NTFS: the probe leaves it, a load with the options takes it.
  Probe(device);
  (void)Call<fskit::VolumePtr>([&](fskit::Reply<fskit::VolumePtr> reply) {
    // The result is dropped on purpose: what matters is that the file system now has the device
    // for the format, not whether a blank image yields a volume.
    fs_->loadResource(device, fskit::TaskOptions{{"-v", "DATA"}}, reply);
  });
  auto task = std::make_shared<WaitTask>();
  ASSERT_TRUE(Run(false, {"-v", "DATA", "-c", "8192"}, task).ok());
  EXPECT_FALSE(task->completionError().has_value());
  const std::string line = "qntfs: formatted " + path + " as NTFS 'DATA' (33554432 bytes, hidden sectors 0)";
  // The task gets this one line and nothing else, and the log gets the same text.
  EXPECT_EQ(task->messages(), std::vector<std::string>{line});
  EXPECT_EQ(log_->Messages(kLogSubsystem, "format").back(), line);
  EXPECT_GT(device->flushes.load(), 0);
  // A new object has no memory of the earlier probe or the format, so the name and the usable
  // state must come from what was written to the device.
  auto fresh = NTFSFileSystem::Create();
  auto p = Call<fskit::ProbeResult>([&](fskit::Reply<fskit::ProbeResult> reply) { fresh->probeResource(device, reply); });
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().kind, fskit::ProbeResult::Kind::kUsable);
  EXPECT_EQ(p.value().name, "DATA");

  // No label: no quotes.  An attached size the formatter refuses fails the
  // task with its error.
  auto plain = std::make_shared<WaitTask>();
  // Formats the same device again, now holding a file system, without a new probe or load.
  ASSERT_TRUE(Run(false, {}, plain).ok());
  EXPECT_EQ(plain->messages().front(), "qntfs: formatted " + path + " as NTFS (33554432 bytes, hidden sectors 0)");
  const uint64_t f152 = codeCount("MD-F152");
  auto refused = std::make_shared<WaitTask>();
  // The parser accepts an attached size, so the request starts and Run reports success. The
  // formatter's refusal then arrives as the task's completion error with MD-F152, where a separate
  // "6144" would have been refused at the start with MD-F139.
  ASSERT_TRUE(Run(false, {"-c6144"}, refused).ok());
  ASSERT_TRUE(refused->completionError().has_value());
  EXPECT_TRUE(refused->completionError()->isPosix(Q_EINVAL));
  EXPECT_EQ(refused->messages().front(), "[MD-F152] qntfs: format of " + path + " failed: Invalid argument");
  EXPECT_EQ(codeCount("MD-F152"), f152 + 1);
}

}  // namespace
}  // namespace qm::module
