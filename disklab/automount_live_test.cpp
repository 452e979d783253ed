// End to end on Linux: a lab disk with an NTFS volume is plugged as a USB
// disk with the system's automount on; the app's automount coordinator,
// over the lab arbitration session, dissents from the system mount, claims
// the disk, and its queue mounts the volume read-write through the real
// helper daemon (quillmere-helper serve, with the lab's tools in its
// profile), which runs the module's FUSE program as the console user;
// unplugging releases and forgets it.  The module is installed in the lab's
// plug-in registry and enabled in the user's module settings; its readiness
// fact comes from that registry, as the app's sensor reads it, and a
// readiness watch retries parked volumes when the facts turn ready.  With
// the module uninstalled the volume is parked and mounted once it is back.
// Every case ends by checking that nothing of it is left (mounts, loop
// devices, lab disks, claims, queue entries) before the clean-up runs.
// Needs root, /dev/loop-control and /dev/fuse; skips otherwise.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

extern char** environ;

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QuillmereCore/arbitration_lab_session.h"
#include "QuillmereCore/automount_coordinator.h"
#include "QuillmereCore/automount_module_enablement.h"
#include "QuillmereCore/automount_readiness_watch.h"
#include "QuillmereCore/disk_parser.h"
#include "QuillmereCore/failure_codes.h"
#include "QuillmereCore/lab_console_users.h"
#include "QuillmereCore/volume_actions.h"
#include "QuillmereHelperKit/helper_client.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/safe_file.h"
#include "disklab/mount_table.h"
#include "disklab/registry.h"
#include "disklab/run_tool.h"
#include "disklab/testing/lab_images.h"
#include "platform/mounts/mount_table.h"
#include "platform/process/process.h"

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

// The user the app runs as (the console's owner), who alone may ask the
// helper.
constexpr uid_t kConsoleUID = 4242;

// The real helper daemon over the lab: its profile names wrappers that hand
// the lab's programs the lab's state and the folder of the module's programs
// (the helper gives its tools nothing but PATH).
class LabHelper {
 public:
  LabHelper(const std::string& folder, const std::string& state, const std::string& moduleBin) : folder_(folder) {
    mkdir(folder_.c_str(), 0711);
    for (const char* sub : {"/tools", "/Volumes", "/dev"}) mkdir((folder_ + sub).c_str(), 0711);
    mkdir((folder_ + "/auth").c_str(), 0700);
    std::ofstream(folder_ + "/auth/policy") << "com.marrowbylabs.quillmere.destructive " << kConsoleUID << "\n";
    std::ofstream(folder_ + "/console") << "";
    EXPECT_EQ(chown((folder_ + "/console").c_str(), kConsoleUID, kConsoleUID), 0);
    nlohmann::json tools = {{"lsof", "/usr/bin/lsof"}};
    for (const char* name : {"diskutil", "launchctl", "mount", "fsck_fskit"}) {
      std::string path = folder_ + "/tools/" + name;
      std::ofstream(path) << "#!/bin/sh\n"
                          << "export QNTFS_LAB_STATE='" << state << "' QNTFS_LAB_READER='" << QNTFS_LAB_READER_PROGRAM
                          << "' QNTFS_LAB_MODULE_BIN='" << moduleBin << "'\n"
                          << "exec '" << QNTFS_LAB_LIBEXEC << "/" << name << "' \"$@\"\n";
      chmod(path.c_str(), 0755);
      tools[name] = path;
    }
    nlohmann::json profile = {
        {"tools", tools},
        {"log", log()},
        {"authorizationKey", folder_ + "/auth/authorization.key"},
        {"authorizationPolicy", folder_ + "/auth/policy"},
        {"moduleReport", folder_ + "/fskit-module.json"},
        {"console", folder_ + "/console"},
        {"volumesRoot", volumes()},
        {"devicePrefix", folder_ + "/dev/"},
        {"mountPolicyStore", folder_ + "/mount-policy.json"},
    };
    std::ofstream(folder_ + "/profile.json") << profile.dump();
  }
  ~LabHelper() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // Starts the daemon; false when it did not say it serves within 10 s.
  bool start() {
    std::vector<std::string> argv = {QM_HELPER_PROGRAM, "serve", "--allowed-uid", std::to_string(kConsoleUID),
                                     "--socket", socket(), "--profile", folder_ + "/profile.json"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out = open(log().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out);
    for (int i = 0; pid_ > 0 && i < 200; ++i) {
      if (logText().find(" allows uid ") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The lab has no /dev/diskN nodes: the helper's node folder gets a link
  // to the device's loop device.
  void linkNode(const std::string& device) {
    std::string error;
    auto lab = qm::disklab::Lab::Open(&error);
    auto resolved = lab ? lab->resolve(device, &error) : std::nullopt;
    ASSERT_TRUE(resolved) << error;
    std::string node = folder_ + "/dev/" + device;
    unlink(node.c_str());
    ASSERT_EQ(symlink(resolved->blockDevice().c_str(), node.c_str()), 0) << node;
  }

  std::string socket() const { return folder_ + "/helper.sock"; }
  std::string volumes() const { return folder_ + "/Volumes"; }
  std::string log() const { return folder_ + "/helper.log"; }
  std::string logText() const {
    std::ifstream in(log());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The app's mount: the FSKit engine through the helper, asked as the
  // console user (this worker thread alone takes that user's id while it
  // talks to the helper; the raw call, since glibc's would change every
  // thread).
  async::Task<core::OperationResult> mount(core::Volume volume, core::Access access) {
    linkNode(volume.device);
    qm::helperkit::HelperClient client(socket(), [](const qm::helperkit::HelperEvent& e) {
      return std::make_exception_ptr(core::AppHelperRejection(e));
    });
    core::MountEngine engine;
    engine.actions = core::VolumeActions::of(client);
    engine.mountCall = [client](const std::string& device, const std::string& word, bool readOnly, bool noReplay,
                                const core::HelperOutput& out) {
      if (syscall(SYS_setresuid, -1, kConsoleUID, -1) != 0) throw std::runtime_error("cannot act as the console user");
      struct Back {
        ~Back() { (void)!syscall(SYS_setresuid, -1, 0, -1); }
      } back;
      return client.mount(device, word, readOnly, noReplay, out);
    };
    co_return co_await engine.mount(std::move(volume), core::FileSystemEngine::fskit,
                                    access == core::Access::readOnly, false, nullptr);
  }

 private:
  std::string folder_;
  pid_t pid_ = -1;
};

// The module's bundle identifier, as the registry and the settings name it.
const std::string kModuleID(qm::helperkit::ProductIDs::ntfsModule);

// The readiness watch's retry, as the app makes it: the volumes it knows go
// back to the queue, which takes up those that are parked or pending.
async::Task<void> RetryKnownVolumes(std::shared_ptr<core::FSKitAutomount> automount,
                                    std::vector<core::Volume> volumes, core::AutomountRetryTrigger trigger) {
  if (automount) automount->retryPending(volumes, trigger);
  co_return;
}

class AutomountLive : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;
  using PL = qm::helperkit::PropertyList;

  void SetUp() override {
    std::string why = AutomountSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    char folder[] = "/tmp/automount-live-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    temp_ = folder;
    state_ = temp_ + "/state";
    chmod(temp_.c_str(), 0711);  // the console user reaches the helper's socket
    setenv("QNTFS_LAB_STATE", state_.c_str(), 1);
    setenv("QNTFS_LAB_READER", QNTFS_LAB_READER_PROGRAM, 1);
    setenv("QNTFS_LAB_MODULE_BIN", QNTFS_LAB_MODULE_BIN, 1);
    image_ = NtfsImage();
  }

  void TearDown() override {
    if (temp_.empty()) return;
    watch_.reset();
    automount_.reset();
    session_ = nullptr;
    helper_.reset();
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

  std::string EventLog() const { return state_ + "/events.jsonl"; }
  std::streamoff EventLogSize() const {
    std::error_code ec;
    auto size = std::filesystem::file_size(EventLog(), ec);
    return ec ? 0 : std::streamoff(size);
  }

  // The kinds of the lab's events for `device` (all of them, or those a
  // device appeared with when `device` is empty), in order, from byte
  // `from` of the log on.
  std::vector<std::string> EventsOf(const std::string& device, std::streamoff from = 0) {
    std::vector<std::string> kinds;
    std::ifstream in(EventLog());
    in.seekg(from);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && (device.empty() || j.value("device", "") == device)) kinds.push_back(j.value("event", ""));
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

  // The module as the lab's plug-in registry lists it: a bundle under
  // <state>/fskit-modules whose Info.plist names it and whose Contents/MacOS
  // links to the module's programs, where the helper's mount tool runs them
  // from.  Taking the bundle away uninstalls the module, programs and all.
  std::string ModuleBundle() const { return state_ + "/fskit-modules/QuillmereNTFS.appex"; }
  std::string ModuleBin() const { return ModuleBundle() + "/Contents/MacOS"; }
  void InstallModule() {
    std::filesystem::create_directories(ModuleBin());
    for (const char* program : {"mount.qntfs", "fsck.qntfs", "mkfs.qntfs"})
      std::filesystem::create_symlink(std::string(QNTFS_LAB_MODULE_BIN) + "/" + program, ModuleBin() + "/" + program);
    PL::Dictionary info;
    info.keys = {"CFBundleIdentifier", "CFBundleVersion"};
    info.values = {PL{kModuleID}, PL{std::string("1")}};
    std::ofstream(ModuleBundle() + "/Contents/Info.plist") << PL{info}.xml();
  }
  void SetModuleInstalled(bool installed) {
    const std::string away = temp_ + "/QuillmereNTFS.appex";
    std::filesystem::rename(installed ? away : ModuleBundle(), installed ? ModuleBundle() : away);
  }

  // The module enabled in the console user's settings, as the app does at
  // start-up (Linux has no module agent to restart: a script answers the
  // restart), and the query the app's sensor makes, over the lab's plug-in
  // registry and those settings.
  void EnableModule() {
    agentRunner_.add("/bin/launchctl", std::nullopt,
                     {{}, qm::process::ProcessOutcome{.started = true, .exitCode = 0}});
    auto settings = core::FSKitModuleEnablement::forUser(temp_ + "/home", agentRunner_, "/bin/launchctl", kConsoleUID);
    ASSERT_EQ(core::FSKitModuleEnablement(settings).ensureEnabled(kModuleID).kind,
              core::FSKitModuleEnablement::Result::Kind::enabled);
    moduleState_ = core::FSKitModuleState::fromRegistry(
        core::FSKitModuleState::kFirstWithModuleList, settings,
        [](const std::string& path, const std::vector<std::string>& args) -> std::optional<std::string> {
          if (path != "/usr/bin/pluginkit") return std::nullopt;
          std::vector<std::string> argv{std::string(QNTFS_LAB_LIBEXEC) + "/pluginkit"};
          argv.insert(argv.end(), args.begin(), args.end());
          ToolResult listed = RunTool(argv);
          if (listed.exitStatus != 0) return std::nullopt;
          return listed.output;
        },
        [](const std::string& path) { return qm::helperkit::readWholeFileCapped(path, PL::kMaxBytes); });
  }

  // The app's module sensor: the registry's answer as the module.enabled
  // fact; no answer (a module that is not installed) is unknown.
  void PublishModuleState() {
    std::optional<bool> on = core::FSKitModuleState::ourModuleEnabled(moduleState_, kModuleID);
    bus_.publish(core::ReadinessFactID::moduleEnabled,
                 !on   ? core::ReadinessState::unknown()
                 : *on ? core::ReadinessState::ready()
                       : core::ReadinessState::notReady("Marrowby Drive NTFS is off"));
  }

  core::Date Wall() const { return core::Date(std::chrono::duration<double>(clock_.wallNow().time_since_epoch())); }

  // The app's side: the coordinator over the lab session, enabled, FSKit
  // chosen, screen unlocked; the facts automount waits for ready (the
  // module's from the registry) and a readiness watch that retries the
  // queue's parked volumes when one of them turns ready.
  void StartCoordinator() {
    ASSERT_NO_FATAL_FAILURE(InstallModule());
    ASSERT_NO_FATAL_FAILURE(EnableModule());
    helper_ = std::make_unique<LabHelper>(temp_ + "/helper", state_, ModuleBin());
    ASSERT_TRUE(helper_->start()) << helper_->logText();
    // This run has no sensors for the other facts: the helper is registered
    // and answers, no update is under way, the app bundle is the running one.
    using F = core::ReadinessFactID;
    for (F id : {F::helperRegistration, F::helperLink, F::updateChannel, F::appBundleCurrent})
      bus_.publish(id, core::ReadinessState::ready());
    PublishModuleState();
    ASSERT_TRUE(bus_.fact(F::moduleEnabled).state.is(core::ReadinessState::Kind::ready));

    std::string error;
    core::FSKitAutomount::Environment env;
    env.openSession = [this, &error]() -> std::unique_ptr<core::ArbitrationSession> {
      auto s = core::LabArbitrationSession::open(executor_, state_, &error);
      session_ = s.get();
      return s;
    };
    env.availableEngines = [] { return std::vector<core::FileSystemEngine>{core::FileSystemEngine::fskit}; };
    env.activeEngine = [] { return core::FileSystemEngine::fskit; };
    // The gate stays open: a module that is not ready shows when its mount
    // fails (the app's gate over the facts is the model's own test).
    env.enabled = [] { return true; };
    env.snapshot = [this] { return bus_.snapshot(); };
    env.completed = [this](const core::Volume& v, const core::OperationResult& r) {
      completed_.push_back(v.device + " " + r.summary);
    };
    // The console user at an unlocked screen, through the lab's stand-in.
    ToolResult console = Lab({"console", std::to_string(kConsoleUID)});
    ASSERT_EQ(console.exitStatus, 0) << console.output;
    ASSERT_EQ(Lab({"unlock"}).exitStatus, 0);
    env.consoleUsers = [this] { return std::optional(core::labConsoleUsers(state_)); };
    env.fstab = [] { return std::string(); };
    env.mountPolicyStore = [] { return qm::helperkit::MountPolicyStore(); };
    env.mount = [this](core::Volume v, core::Access a) {
      mounted_.push_back(v);
      mountAsked_ = Clock::now();
      return helper_->mount(std::move(v), a);
    };
    env.unmount = [](core::Volume) -> async::Task<core::OperationResult> {
      co_return core::OperationResult("Unmounted", 0, "", core::OperationStatus::success);
    };
    mkdir(state_.c_str(), 0700);
    automount_ = core::FSKitAutomount::create(runtime_, std::move(env));
    ASSERT_TRUE(automount_) << error;

    core::ReadinessAutomountWatch::Callbacks callbacks;
    callbacks.changed = [this](const core::ReadinessEvent& e) {
      if (automount_) automount_->readinessChanged(e.id);
    };
    callbacks.reconcile = [this](core::AutomountRetryTrigger trigger) {
      return RetryKnownVolumes(automount_, mounted_, trigger);
    };
    watch_ = core::ReadinessAutomountWatch::make(runtime_, bus_, std::move(callbacks), Wall(), [this] { return Wall(); });
  }

  // Runs the app side until `done` or `limit` of real time; the virtual
  // clock follows real time, `fast` moves it a second per step.
  template <typename F>
  bool Drive(F done, std::chrono::milliseconds limit, bool fast = false) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      executor_.runUntilIdle();
      std::this_thread::sleep_for(10ms);
      clock_.advance(fast ? async::Duration(1s) : async::Duration(10ms));
    }
    return true;
  }

  // The mount at `point`, as the kernel's table has it.
  static std::optional<qm::mounts::MountEntry> MountAt(const std::string& point) {
    auto table = qm::mounts::ReadMountTable();
    if (table)
      for (const auto& m : *table)
        if (m.mountedOn == point) return m;
    return std::nullopt;
  }

  static std::string BlockDeviceOf(const std::string& device) {
    std::string error;
    auto lab = qm::disklab::Lab::Open(&error);
    auto resolved = lab ? lab->resolve(device, &error) : std::nullopt;
    return resolved ? resolved->blockDevice() : error;
  }

  // Nothing of a finished case may stay: no mount under the test's folder,
  // no loop device on the image, no disk in the lab, no claim, nothing the
  // queue remembers of the device.  Checked before TearDown cleans up, so that a leak fails.
  void ExpectNothingLeft() {
    auto table = qm::mounts::ReadMountTable();
    ASSERT_TRUE(table);
    for (const auto& m : *table)
      EXPECT_NE(m.mountedOn.rfind(temp_, 0), 0u) << "left mounted: " << m.mountedOn << " (" << m.type << ")";
    EXPECT_EQ(RunTool({"/usr/sbin/losetup", "-j", image_}).output, "");
    std::string error;
    auto lab = qm::disklab::Lab::Open(&error);
    ASSERT_TRUE(lab) << error;
    for (const auto& disk : lab->disks()) ADD_FAILURE() << "lab disk left: " << disk.name << " on " << disk.loop;
    EXPECT_TRUE(!std::filesystem::exists(state_ + "/claims") || std::filesystem::is_empty(state_ + "/claims"));
    if (automount_) {
      EXPECT_TRUE(automount_->queue().pending().empty());
      EXPECT_TRUE(automount_->queue().readinessPending().empty());
      EXPECT_TRUE(automount_->queue().lastFailure().empty());
      EXPECT_TRUE(automount_->queue().manual().empty());
      EXPECT_FALSE(automount_->isRunning());
    }
  }

  // The one-minute load average per processor this process may use; none
  // when it cannot be read.
  static std::optional<double> LoadPerProcessor() {
    double load = 0;
    std::ifstream in("/proc/loadavg");
    cpu_set_t cpus;
    if (!(in >> load) || sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) == 0) return std::nullopt;
    return load / CPU_COUNT(&cpus);
  }

  // Seconds between two instants.
  static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  // One plug, automatic mount and unplug over the running helper and
  // coordinator, checked on the way and for leftovers at the end.  With
  // `releaseByWatch` the claim is left to go by itself (5 s after the mount
  // path shows) before the unplug; otherwise the disk is unplugged while
  // still claimed and the disappearance releases it at once.  Sets the
  // seconds from the appear event to the mount, and of the whole cycle.
  void PlugMountUnplug(bool releaseByWatch, double* appearToMount, double* whole) {
    const auto start = Clock::now();
    const std::streamoff logStart = EventLogSize();
    completed_.clear();
    mounted_.clear();
    const std::string point = helper_->volumes() + "/E2EDISK";
    // The appear event came after the last look at the lab's log that did not
    // show it, and the mount before the first look that shows it: the time
    // between the two is never shorter than the real one.
    Clock::time_point notYetAppeared = start;
    std::optional<Clock::time_point> appeared, mountSeen;
    auto mountSeenVirtual = clock_.now();
    auto look = [&] {
      const auto now = Clock::now();
      if (!appeared) {
        auto kinds = EventsOf("", logStart);
        if (std::find(kinds.begin(), kinds.end(), "appeared") != kinds.end()) {
          appeared = notYetAppeared;
        } else {
          notYetAppeared = now;
        }
      }
      if (appeared && !mountSeen && MountAt(point)) {
        mountSeen = Clock::now();
        mountSeenVirtual = clock_.now();
      }
      return mountSeen.has_value();
    };
    auto plug = std::async(std::launch::async, [this] { return Lab({"plug", image_, "--as", "usb", "--automount"}); });
    ASSERT_TRUE(Drive(
        [&] {
          look();
          return plug.wait_for(0s) == std::future_status::ready;
        },
        10s));
    ToolResult plugged = plug.get();
    const auto plugReturned = Clock::now();
    ASSERT_EQ(plugged.exitStatus, 0) << plugged.output;
    std::string disk = plugged.output.substr(0, plugged.output.find('\t'));
    std::string device = disk + "s1";
    // Mounted by the queue's first attempt (a retry waits a minute), through
    // the helper.
    ASSERT_TRUE(Drive(look, 30s)) << "not mounted\n" << helper_->logText();
    ASSERT_TRUE(appeared);
    *appearToMount = Seconds(*mountSeen - *appeared);
    std::printf("mounted %.2f s after the appear event (plug returned at %.2f s, helper asked at %.2f s)\n",
                *appearToMount, Seconds(plugReturned - *appeared), Seconds(mountAsked_ - *appeared));
    // Five programs start between the two (the lab's diskutil and reader
    // twice, launchctl, the mount tool, the module's FUSE program), so on a
    // machine with more runnable work than processors the time says more
    // about the machine than about the path: there it is printed only.
    if (std::optional<double> load = LoadPerProcessor(); load && *load < 1) {
      EXPECT_LT(*appearToMount, 5.0) << helper_->logText();
    } else {
      std::printf("not held to 5 s: %.1f runnable tasks per processor\n", load.value_or(-1));
    }

    // The system's mount was refused with the coordinator's dissent, and the
    // disk is claimed.
    EXPECT_NE(plugged.output.find(device + "\tnot mounted: " + device +
                                  ": mount refused (0xF8DA0008 Marrowby Drive mounts this volume through FSKit)"),
              std::string::npos)
        << plugged.output;
    EXPECT_FALSE(std::filesystem::exists(state_ + "/volumes/" + device));
    EXPECT_TRUE(automount_->isClaimed(device));
    EXPECT_TRUE(std::filesystem::exists(state_ + "/claims/" + device));

    // Through the module's FUSE program, read-write, on the lab's device.  A
    // block-device source is mounted as FUSE's block-device type, so that
    // the kernel holds the device for the module while it is mounted.
    std::optional<qm::mounts::MountEntry> mount = MountAt(point);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->type, "fuseblk.qntfs");
    EXPECT_FALSE(mount->readOnly()) << mount->options;
    EXPECT_EQ(mount->mountedFrom, BlockDeviceOf(device));
    ASSERT_TRUE(Drive([&] { return !completed_.empty(); }, 5s));
    EXPECT_EQ(completed_, (std::vector<std::string>{device + " Mounted"}));
    {
      std::ofstream(point + "/hello.txt") << "through the module\n";
      std::ifstream in(point + "/hello.txt");
      std::string line;
      std::getline(in, line);
      EXPECT_EQ(line, "through the module");
    }

    if (releaseByWatch) {
      // The claim's watch lets the disk go 5 s after it saw the mount path
      // (it looks once a second); the mount stays.
      ASSERT_TRUE(Drive([&] { return !automount_->isClaimed(device); }, 15s, true));
      const auto held = clock_.now() - mountSeenVirtual;
      EXPECT_GE(held, async::Duration(4900ms));
      EXPECT_LE(held, async::Duration(7s));
      EXPECT_FALSE(std::filesystem::exists(state_ + "/claims/" + device));
      EXPECT_TRUE(MountAt(point));
    } else {
      EXPECT_TRUE(automount_->isClaimed(device));
    }
    // Unplugged: the disappearance releases a claim at once and the queue
    // forgets the device.
    ToolResult unplug = Lab({"unplug", disk});
    ASSERT_EQ(unplug.exitStatus, 0) << unplug.output;
    ASSERT_TRUE(Drive([&] { return !automount_->isClaimed(device); }, 3s));
    if (!releaseByWatch) {
      EXPECT_LT(clock_.now() - mountSeenVirtual, async::Duration(5s));
    }
    EXPECT_EQ(EventsOf(device, logStart), (std::vector<std::string>{"appeared", "dissented", "disappeared"}));
    EXPECT_FALSE(MountAt(point));
    ExpectNothingLeft();
    *whole = Seconds(Clock::now() - start);
    EXPECT_LT(*whole, 60.0);
  }

  std::string temp_, state_, image_;
  std::unique_ptr<LabHelper> helper_;
  qm::process::ScriptedProcessRunner agentRunner_;
  core::FSKitModuleState::Environment moduleState_;
  std::vector<core::Volume> mounted_;  // every volume the queue asked to mount
  Clock::time_point mountAsked_;       // when it last asked
  async::ManualExecutor executor_;
  async::VirtualClock clock_{executor_};
  async::Runtime runtime_{executor_, clock_};
  core::ReadinessBus bus_{[this] { return Wall(); }};
  core::LabArbitrationSession* session_ = nullptr;
  std::shared_ptr<core::FSKitAutomount> automount_;
  std::shared_ptr<core::ReadinessAutomountWatch> watch_;  // subscribed to bus_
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
  ExpectNothingLeft();
}

// Three plug/mount/unplug cycles over one helper and one coordinator, each
// mounted within 5 s of its appear event and done within 60 s; the second
// lets the claim go by its watch before the unplug.
TEST_F(AutomountLive, ThreeRunsInARowEachPluggedVolumeIsClaimedMountedReadWriteAndReleased) {
  ASSERT_NO_FATAL_FAILURE(StartCoordinator());
  ASSERT_NE(session_, nullptr);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    double appearToMount = 0, whole = 0;
    ASSERT_NO_FATAL_FAILURE(PlugMountUnplug(run == 2, &appearToMount, &whole));
    std::printf("run %d: mounted %.2f s after the appear event, cycle %.2f s\n", run, appearToMount, whole);
  }
  std::string socket = session_->socketPath();
  watch_.reset();
  automount_.reset();  // and with it the session
  session_ = nullptr;
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(std::filesystem::is_empty(state_ + "/claims"));
}

TEST_F(AutomountLive, WithTheModuleMissingTheVolumeIsParkedAndMountedAtTheNextReadinessChange) {
  ASSERT_NO_FATAL_FAILURE(StartCoordinator());
  ASSERT_NE(session_, nullptr);
  // The module is uninstalled, and the app's sensor finds no such module in
  // the registry: its fact is no longer known.
  SetModuleInstalled(false);
  PublishModuleState();
  EXPECT_TRUE(bus_.fact(core::ReadinessFactID::moduleEnabled).state.is(core::ReadinessState::Kind::unknown));
  auto plug = std::async(std::launch::async, [this] { return Lab({"plug", image_, "--as", "usb", "--automount"}); });
  ASSERT_TRUE(Drive([&] { return plug.wait_for(0s) == std::future_status::ready; }, 10s));
  ToolResult plugged = plug.get();
  ASSERT_EQ(plugged.exitStatus, 0) << plugged.output;
  std::string disk = plugged.output.substr(0, plugged.output.find('\t'));
  std::string device = disk + "s1";

  // The helper ran the mount tool, which found no module (exit 69), and
  // gave up after its re-runs; the queue parked the volume, still claimed,
  // and told the user once.
  ASSERT_TRUE(Drive([&] { return !completed_.empty(); }, 20s)) << helper_->logText();
  EXPECT_EQ(completed_, (std::vector<std::string>{device + " Could not mount this volume"}));
  ASSERT_EQ(automount_->queue().readinessPending().size(), 1u);
  EXPECT_EQ(automount_->queue().readinessPending().begin()->first.device, device);
  EXPECT_TRUE(automount_->queue().pending().empty());
  EXPECT_TRUE(automount_->isClaimed(device));
  std::string point = helper_->volumes() + "/E2EDISK";
  EXPECT_FALSE(MountAt(point));

  // The module is installed again; the sensor's answer turns its fact ready,
  // and the readiness watch retries the parked volume a second later: it is
  // mounted read-write without any user action.
  SetModuleInstalled(true);
  PublishModuleState();
  EXPECT_TRUE(bus_.fact(core::ReadinessFactID::moduleEnabled).state.is(core::ReadinessState::Kind::ready));
  auto mountedReadWrite = [&] {
    auto m = MountAt(point);
    return m && m->type == "fuseblk.qntfs" && !m->readOnly();
  };
  ASSERT_TRUE(Drive(mountedReadWrite, 30s)) << helper_->logText();
  ASSERT_TRUE(Drive([&] { return completed_.size() == 2; }, 5s));
  EXPECT_EQ(completed_.back(), device + " Mounted");
  EXPECT_TRUE(automount_->queue().readinessPending().empty());

  ASSERT_EQ(Lab({"unplug", disk}).exitStatus, 0);
  ASSERT_TRUE(Drive([&] { return !automount_->isClaimed(device); }, 3s));
  EXPECT_FALSE(MountAt(point));
  ExpectNothingLeft();
}

// Start-up reconcile: a volume plugged while the app was not running, which
// nothing mounted, is mounted once the coordinator reconciles the listing
// (the volume as the app's parser reads the lab's diskutil), with no
// approval request and no claim.
TEST_F(AutomountLive, AtStartUpTheReconcileMountsAVolumePluggedBeforeTheApp) {
  ToolResult plug = Lab({"plug", image_, "--as", "usb"});
  ASSERT_EQ(plug.exitStatus, 0) << plug.output;
  std::string disk = plug.output.substr(0, plug.output.find('\t'));
  std::string device = disk + "s1";
  ASSERT_NO_FATAL_FAILURE(StartCoordinator());
  ToolResult info = RunTool({std::string(QNTFS_LAB_LIBEXEC) + "/diskutil", "info", "-plist", device});
  ASSERT_EQ(info.exitStatus, 0) << info.output;
  std::optional<core::Volume> volume = core::DiskParser::volume(info.output, PL{PL::Dictionary{}});
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->device, device);
  EXPECT_EQ(volume->state, core::MountState::unmounted);

  automount_->reconcile({*volume});
  std::string point = helper_->volumes() + "/E2EDISK";
  ASSERT_TRUE(Drive(
      [&] {
        auto m = MountAt(point);
        return m && m->type == "fuseblk.qntfs" && !m->readOnly();
      },
      30s))
      << helper_->logText();
  ASSERT_TRUE(Drive([&] { return !completed_.empty(); }, 5s));
  EXPECT_EQ(completed_, (std::vector<std::string>{device + " Mounted"}));
  EXPECT_FALSE(automount_->isClaimed(device));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/claims/" + device));

  ASSERT_EQ(Lab({"unplug", disk}).exitStatus, 0);
  EXPECT_FALSE(MountAt(point));
  ExpectNothingLeft();
}

}  // namespace
