// End to end on Linux: a lab disk with an NTFS volume is plugged as a USB
// disk with the system's automount on; the app's automount coordinator,
// over the lab arbitration session, dissents from the system mount, claims
// the disk, and its queue mounts the volume read-write through the lab's
// mount tool (the module's FUSE program); unplugging releases and forgets
// it.  Needs root, /dev/loop-control and /dev/fuse; skips otherwise.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QuillmereCore/arbitration_lab_session.h"
#include "QuillmereCore/automount_coordinator.h"
#include "disklab/mount_table.h"
#include "disklab/run_tool.h"
#include "disklab/testing/lab_images.h"

namespace {

using namespace std::chrono_literals;
using qm::disklab::RunTool;
using qm::disklab::ToolResult;
namespace core = qm::core;
namespace async = qm::core::async;

std::string AutomountSkipReason() {
  if (geteuid() != 0) return "needs root (loop devices and mounts)";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control on this machine";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse on this machine";
  if (access("/usr/sbin/losetup", X_OK) != 0) return "needs /usr/sbin/losetup";
  return "";
}

async::Task<core::OperationResult> MountWithLabTool(std::string device, std::string point, bool readOnly) {
  auto run = std::make_shared<std::future<ToolResult>>(std::async(std::launch::async, [=] {
    mkdir(point.c_str(), 0755);
    return RunTool({std::string(QNTFS_LAB_LIBEXEC) + "/mount", "-F", "-t", "qntfs", "-o",
                    readOnly ? "rdonly" : "rw", "/dev/" + device, point});
  }));
  while (run->wait_for(0s) != std::future_status::ready) co_await async::sleepFor(10ms);
  ToolResult r = run->get();
  co_return core::OperationResult(r.exitStatus == 0 ? "Mounted" : "Mount failed", r.exitStatus, r.output,
                                  r.exitStatus == 0 ? core::OperationStatus::success : core::OperationStatus::failed);
}

class AutomountLive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = AutomountSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    char folder[] = "/tmp/automount-live-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    temp_ = folder;
    state_ = temp_ + "/state";
    volumes_ = temp_ + "/Volumes";
    ASSERT_EQ(mkdir(volumes_.c_str(), 0755), 0);
    setenv("QNTFS_LAB_STATE", state_.c_str(), 1);
    setenv("QNTFS_LAB_READER", QNTFS_LAB_READER_PROGRAM, 1);
    setenv("QNTFS_LAB_MODULE_BIN", QNTFS_LAB_MODULE_BIN, 1);
    image_ = NtfsImage();
  }

  void TearDown() override {
    if (temp_.empty()) return;
    automount_.reset();
    session_ = nullptr;
    auto mounts = qm::disklab::ReadMountTable();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
      if (it->mountPoint.rfind(temp_, 0) == 0) umount2(it->mountPoint.c_str(), MNT_DETACH);
    Lab({"reset"});
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
    unsetenv("QNTFS_LAB_STATE");
    unsetenv("QNTFS_LAB_MODULE_BIN");
    unsetenv("QNTFS_LAB_READER");
  }

  // The kinds of the lab's events for `device`, in order.
  std::vector<std::string> EventsOf(const std::string& device) {
    std::vector<std::string> kinds;
    std::ifstream in(state_ + "/events.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("device", "") == device) kinds.push_back(j.value("event", ""));
    }
    return kinds;
  }

  ToolResult Lab(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QNTFS_LAB_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  }

  // A 32 MiB GPT image whose one partition the project's formatter made NTFS
  // ("E2EDISK"), through the lab's newfs tool.
  std::string NtfsImage() {
    std::string path = temp_ + "/e2e.img";
    uint64_t sectors = 32 << 11;
    auto head = qm::disklab::testing::LabGptHead(sectors, {{2048, sectors - 40, false}});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(head.data()),
                                                std::streamsize(head.size()));
    std::filesystem::resize_file(path, 32 << 20);
    ToolResult plug = Lab({"plug", path, "--as", "usb"});
    EXPECT_EQ(plug.exitStatus, 0) << plug.output;
    std::string disk = plug.output.substr(0, plug.output.find('\t'));
    ToolResult made = RunTool({std::string(QNTFS_LAB_LIBEXEC) + "/newfs_fskit", "-t", "qntfs", "-v", "E2EDISK",
                               "/dev/" + disk + "s1"});
    EXPECT_EQ(made.exitStatus, 0) << made.output;
    EXPECT_EQ(Lab({"unplug", disk}).exitStatus, 0);
    return path;
  }

  // The app's side: the coordinator over the lab session, enabled, FSKit
  // chosen, every readiness fact unknown (nothing blocks), screen unlocked.
  void StartCoordinator() {
    std::string error;
    core::FSKitAutomount::Environment env;
    env.openSession = [this, &error]() -> std::unique_ptr<core::ArbitrationSession> {
      auto s = core::LabArbitrationSession::open(executor_, state_, &error);
      session_ = s.get();
      return s;
    };
    env.availableEngines = [] { return std::vector<core::FileSystemEngine>{core::FileSystemEngine::fskit}; };
    env.activeEngine = [] { return core::FileSystemEngine::fskit; };
    env.enabled = [] { return true; };
    env.snapshot = [this] { return bus_.snapshot(); };
    env.completed = [this](const core::Volume& v, const core::OperationResult& r) {
      completed_.push_back(v.device + " " + r.summary);
    };
    env.consoleUsers = [] {
      using PL = qm::helperkit::PropertyList;
      PL::Dictionary d;
      d.keys.push_back("kCGSSessionOnConsoleKey");
      d.values.push_back(PL{true});
      return std::optional<PL>(PL{PL::Array{PL{std::move(d)}}});
    };
    env.fstab = [] { return std::string(); };
    env.mountPolicyStore = [] { return qm::helperkit::MountPolicyStore(); };
    env.mount = [this](core::Volume v, core::Access a) {
      return MountWithLabTool(v.device, volumes_ + "/" + v.device, a == core::Access::readOnly);
    };
    env.unmount = [](core::Volume) -> async::Task<core::OperationResult> {
      co_return core::OperationResult("Unmounted", 0, "", core::OperationStatus::success);
    };
    mkdir(state_.c_str(), 0700);
    automount_ = core::FSKitAutomount::create(runtime_, std::move(env));
    ASSERT_TRUE(automount_) << error;
  }

  // Runs the app side until `done` or `limit` of real time; the virtual
  // clock follows real time, `fast` moves it a second per step.
  template <typename F>
  bool Drive(F done, std::chrono::milliseconds limit, bool fast = false) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      executor_.runUntilIdle();
      std::this_thread::sleep_for(10ms);
      clock_.advance(fast ? async::Duration(1s) : async::Duration(10ms));
    }
    return true;
  }

  std::string temp_, state_, volumes_, image_;
  async::ManualExecutor executor_;
  async::VirtualClock clock_{executor_};
  async::Runtime runtime_{executor_, clock_};
  core::ReadinessBus bus_{[this] {
    return core::Date(std::chrono::duration<double>(clock_.wallNow().time_since_epoch()));
  }};
  core::LabArbitrationSession* session_ = nullptr;
  std::shared_ptr<core::FSKitAutomount> automount_;
  std::vector<std::string> completed_;
};

TEST_F(AutomountLive, WithoutTheAppTheSystemMountsTheVolumeReadOnly) {
  ToolResult plug = Lab({"plug", image_, "--as", "usb", "--automount"});
  ASSERT_EQ(plug.exitStatus, 0) << plug.output;
  std::string disk = plug.output.substr(0, plug.output.find('\t'));
  std::string point = state_ + "/volumes/" + disk + "s1";
  EXPECT_NE(plug.output.find(disk + "s1\tmounted " + point), std::string::npos) << plug.output;
  bool found = false;
  for (const auto& m : qm::disklab::ReadMountTable())
    if (m.mountPoint == point) found = m.readOnly;
  EXPECT_TRUE(found) << "no read-only system mount at " << point;
  ASSERT_EQ(Lab({"unplug", disk}).exitStatus, 0);
  EXPECT_FALSE(std::filesystem::exists(point));
  // The image was plugged once before, to format it.
  EXPECT_EQ(EventsOf(disk + "s1"),
            (std::vector<std::string>{"appeared", "disappeared", "appeared", "changed", "disappeared"}));
}

TEST_F(AutomountLive, ThePluggedVolumeIsClaimedMountedReadWriteAndReleasedOnUnplug) {
  StartCoordinator();
  ASSERT_NE(session_, nullptr);
  auto start = std::chrono::steady_clock::now();
  auto plug = std::async(std::launch::async, [this] { return Lab({"plug", image_, "--as", "usb", "--automount"}); });
  ASSERT_TRUE(Drive([&] { return plug.wait_for(0s) == std::future_status::ready; }, 10s));
  ToolResult plugged = plug.get();
  ASSERT_EQ(plugged.exitStatus, 0) << plugged.output;
  std::string disk = plugged.output.substr(0, plugged.output.find('\t'));
  std::string device = disk + "s1";
  // The system's mount was refused with the coordinator's dissent, and the
  // disk is claimed.
  EXPECT_NE(plugged.output.find(device + "\tnot mounted: " + device +
                                ": mount refused (0xF8DA0008 Marrowby Drive mounts this volume through FSKit)"),
            std::string::npos)
      << plugged.output;
  EXPECT_FALSE(std::filesystem::exists(state_ + "/volumes/" + device));
  EXPECT_TRUE(automount_->isClaimed(device));
  EXPECT_TRUE(std::filesystem::exists(state_ + "/claims/" + device));

  // Mounted read-write by the queue within 5 s of the plug.
  std::string point = volumes_ + "/" + device;
  auto isMounted = [&] {
    for (const auto& m : qm::disklab::ReadMountTable())
      if (m.mountPoint == point) return true;
    return false;
  };
  ASSERT_TRUE(Drive(isMounted, 10s)) << "not mounted";
  auto took = std::chrono::steady_clock::now() - start;
  std::printf("mounted %.2f s after the plug started\n", std::chrono::duration<double>(took).count());
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(Drive([&] { return !completed_.empty(); }, 5s));
  EXPECT_EQ(completed_, (std::vector<std::string>{device + " Mounted"}));
  for (const auto& m : qm::disklab::ReadMountTable()) {
    if (m.mountPoint == point) {
      EXPECT_FALSE(m.readOnly);
    }
  }
  {
    std::ofstream(point + "/hello.txt") << "through the module\n";
    std::ifstream in(point + "/hello.txt");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "through the module");
  }

  // Unplugged while still claimed (the claim would go 5 s after the mount
  // path showed): the disappearance releases it at once.
  EXPECT_TRUE(automount_->isClaimed(device));
  auto mountSeen = clock_.now();
  ToolResult unplug = Lab({"unplug", disk});
  ASSERT_EQ(unplug.exitStatus, 0) << unplug.output;
  ASSERT_TRUE(Drive([&] { return !automount_->isClaimed(device); }, 3s));
  EXPECT_LT(clock_.now() - mountSeen, async::Duration(5s));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/claims/" + device));
  EXPECT_TRUE(automount_->queue().pending().empty());
  EXPECT_EQ(EventsOf(device),
            (std::vector<std::string>{"appeared", "disappeared", "appeared", "dissented", "disappeared"}));
  EXPECT_FALSE(isMounted());
  EXPECT_EQ(RunTool({"/usr/sbin/losetup", "-j", image_}).output, "");
  std::string socket = session_->socketPath();
  automount_.reset();  // and with it the session
  session_ = nullptr;
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(std::filesystem::is_empty(state_ + "/claims"));
}

}  // namespace
