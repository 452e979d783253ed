// The live backend end to end on the disk lab with the real helper daemon:
// a USB lab disk with an NTFS and an ext4 partition is plugged; the
// backend's watcher (over the lab's event log) announces the disk and its
// next listing shows both volumes with their kinds, sizes, connection and
// state; the disk is ejected and the listing drops it.  The NTFS volume is
// mounted read-write through the daemon (the module's FUSE program),
// written and unmounted, and ntfs-3g's ntfscat reads the file back.
//
// The daemon serves one non-root user; the backend's client, in this root
// process, reaches it through a relay whose connecting thread takes that
// user's id for the connect.  Needs root, /dev/fuse, loop devices and the
// formatters; skips otherwise.  Nothing of the lab is left behind.  The
// app model runs headless over the same backend in one case.

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "QuillmereCore/activity_store.h"
#include "QuillmereCore/app_model.h"
#include "QuillmereCore/system_calls.h"
#include "QuillmereCore/system_lab_watcher.h"
#include "QuillmereHelper/testing/daemon_sandbox.h"
#include "disklab/testing/lab_images.h"
#include "platform/mounts/mount_table.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;
using helper::testing::Child;
using helper::testing::DaemonSandbox;
using helper::testing::kTestUID;

std::string backendLiveSkipReason() {
  if (::geteuid() != 0) return "needs root (loop devices, mounts, a daemon serving another user)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse on this machine";
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control on this machine";
  for (const char* tool : {"/usr/sbin/losetup", "/usr/sbin/mkntfs", "/usr/sbin/mkfs.ext4", "/usr/bin/ntfscat",
                           "/usr/bin/lsof"}) {
    if (::access(tool, X_OK) != 0) return std::string("needs ") + tool;
  }
  return "";
}

std::pair<std::string, int> runTo(const std::vector<std::string>& argv) {
  Child c(argv);
  std::string out;
  for (const std::string& l : c.readAll(60)) out += l + "\n";
  return {out, c.wait()};
}

bool isMountedAt(const std::string& path) {
  for (const mounts::MountEntry& m : mounts::ReadMountTable().value_or(std::vector<mounts::MountEntry>{}))
    if (m.mountedOn == path) return true;
  return false;
}

// Copies bytes both ways between two sockets until both ends are done.
void pump(int a, int b) {
  bool open[2] = {true, true};
  int fds[2] = {a, b};
  char buffer[65536];
  while (open[0] || open[1]) {
    pollfd p[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
    if (::poll(p, 2, 1000) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n <= 0 || ::send(fds[1 - i], buffer, size_t(n), MSG_NOSIGNAL) != n) {
        open[i] = false;
        ::shutdown(fds[1 - i], SHUT_WR);
      }
    }
  }
}

// Listens at `path` and hands each connection on to the daemon at `target`,
// connecting as the daemon's one user.
class UserRelay {
 public:
  UserRelay(std::string path, std::string target) : target_(std::move(target)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 8);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~UserRelay() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : pumps_) t.join();
    ::close(listenFd_);
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      pumps_.emplace_back([this, client] {
        int upstream = connectAsUser();
        if (upstream >= 0) {
          pump(client, upstream);
          ::close(upstream);
        }
        ::close(client);
      });
    }
  }
  // The raw system call changes this thread's credentials only (the C
  // library's wrapper would change every thread's).
  int connectAsUser() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, target_.c_str(), sizeof address.sun_path - 1);
    if (::syscall(SYS_setresuid, -1, kTestUID, -1) != 0) {
      ::close(fd);
      return -1;
    }
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    (void)!::syscall(SYS_setresuid, -1, 0, -1);
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::string target_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // the acceptor's only until joined
};

class SystemBackendLive : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = backendLiveSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    box = std::make_unique<DaemonSandbox>();
    root = box->root();
    state = root + "/state";
    std::filesystem::create_directories(state);
    ::chmod(state.c_str(), 0700);
    std::filesystem::create_directories(root + "/dev");
    std::filesystem::create_directories(root + "/Volumes");
    std::ofstream(root + "/console") << "";
    ::chown((root + "/console").c_str(), kTestUID, kTestUID);
    ::setenv("QNTFS_LAB_STATE", state.c_str(), 1);
    ::setenv("QNTFS_LAB_READER", QNTFS_LAB_READER_PROGRAM, 1);

    // The lab's programs for the daemon and for the backend, through
    // wrappers that hand them the lab's state.
    std::filesystem::create_directories(root + "/lab");
    nlohmann::json tools = {{"lsof", "/usr/bin/lsof"}, {"mount_quillmere", box->tools().tool("mount_quillmere")}};
    for (const char* name : {"diskutil", "launchctl", "mount", "fsck_fskit"}) {
      std::string path = root + "/lab/" + name;
      std::ofstream(path) << "#!/bin/sh\n"
                          << "export QNTFS_LAB_STATE='" << state << "' QNTFS_LAB_READER='" << QNTFS_LAB_READER_PROGRAM
                          << "' QNTFS_LAB_MODULE_BIN='" << QNTFS_LAB_MODULE_BIN << "'\n"
                          << "exec '" << QNTFS_LAB_LIBEXEC << "/" << name << "' \"$@\"\n";
      ::chmod(path.c_str(), 0755);
      tools[name] = path;
    }
    nlohmann::json profile = {
        {"tools", tools},
        {"log", box->logPath()},
        {"authorizationKey", root + "/auth/authorization.key"},
        {"authorizationPolicy", root + "/auth/policy"},
        {"moduleReport", root + "/report/fskit-module.json"},
        {"lifsFolder", root + "/lifs"},
        {"devicePrefix", root + "/dev/"},
        {"console", root + "/console"},
        {"volumesRoot", root + "/Volumes"},
        {"mountPolicyStore", root + "/policy/mount-policy.json"},
    };
    std::ofstream(root + "/profile.json", std::ios::trunc) << profile.dump();
    ASSERT_TRUE(box->start()) << box->log();
    relay = std::make_unique<UserRelay>(root + "/app.sock", box->socketPath());

    SystemTools systemTools;
    systemTools.diskutil = root + "/lab/diskutil";
    systemTools.fstab = root + "/fstab";
    systemTools.labState = state;
    helperkit::HelperClient client(root + "/app.sock", helperkit::HelperClient::rejectWithEventError);
    SystemBackend::Calls calls = liveSystemCalls(processes, systemTools, client);
    calls.mountCheckReader = MountCheckReader(root + "/mount-checks");
    calls.mountPolicyStoreReader = [] { return helperkit::MountPolicyStore(); };
    backend = SystemBackend::make(runtime, std::move(calls));
  }

  void TearDown() override {
    if (!box) return;
    volumeStream.cancel();
    arrivalStream.cancel();
    // The hibernation questions of the listings end on this executor.
    if (backend) drive([&] { return backend->hibernationAsking.empty(); }, 10s);
    executor.runUntilIdle();
    backend.reset();
    executor.runUntilIdle();
    relay.reset();
    box->stop();
    std::vector<mounts::MountEntry> all = mounts::ReadMountTable().value_or(std::vector<mounts::MountEntry>{});
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->mountedOn.rfind(root + "/", 0) == 0) ::umount2(it->mountedOn.c_str(), MNT_DETACH);
    runTo({QNTFS_LAB_PROGRAM, "reset"});
    ::unsetenv("QNTFS_LAB_STATE");
    ::unsetenv("QNTFS_LAB_READER");
    box.reset();
  }

  // A 48 MiB GPT image: NTFS "Backend Files" and ext4 "LINUXSIDE", made on
  // a first plug and unplugged again, so that its events are the test's.
  void makeImage() {
    image = root + "/disk.img";
    uint64_t sectors = uint64_t{48} << 11;
    auto head = disklab::testing::LabGptHead(
        sectors, {{2048, sectors - (16 << 11) - 1, false}, {sectors - (16 << 11), sectors - 40, true}});
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    std::filesystem::resize_file(image, uint64_t{48} << 20);
    auto [plugged, status] = runTo({QNTFS_LAB_PROGRAM, "plug", image, "--as", "usb"});
    ASSERT_EQ(status, 0) << plugged;
    std::string disk, loop;
    std::istringstream(plugged) >> disk >> loop;
    auto [ntfs, ntfsStatus] = runTo({"/usr/sbin/mkntfs", "-f", "-q", "-L", "Backend Files", loop + "p1"});
    ASSERT_EQ(ntfsStatus, 0) << ntfs;
    auto [ext4, ext4Status] = runTo({"/usr/sbin/mkfs.ext4", "-q", "-F", "-L", "LINUXSIDE", loop + "p2"});
    ASSERT_EQ(ext4Status, 0) << ext4;
    auto [unplugged, unplugStatus] = runTo({QNTFS_LAB_PROGRAM, "unplug", disk});
    ASSERT_EQ(unplugStatus, 0) << unplugged;
  }

  // Plugs the image as a USB disk: `disk` and its loop device, with the
  // device nodes the daemon opens.
  void plug(std::string* loop) {
    auto [plugged, status] = runTo({QNTFS_LAB_PROGRAM, "plug", image, "--as", "usb"});
    ASSERT_EQ(status, 0) << plugged;
    std::istringstream(plugged) >> disk >> *loop;
    std::filesystem::create_symlink(*loop, root + "/dev/" + disk);
    std::filesystem::create_symlink(*loop + "p1", root + "/dev/" + disk + "s1");
  }

  // Runs the executor with the virtual clock following real time until
  // `done` or `limit`.
  template <typename F>
  bool drive(F done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      executor.runUntilIdle();
      std::this_thread::sleep_for(5ms);
      clock.advance(async::Duration(5ms));
    }
    return true;
  }

  OperationResult finish(Task<OperationResult> task, std::chrono::milliseconds limit = 20s) {
    auto h = async::spawn(runtime, std::move(task));
    if (!drive([&] { return h.done(); }, limit) || h.error())
      return OperationResult("the operation did not finish", -1, "", OperationStatus::failed);
    return *h.result();
  }

  // The lab disk's volumes in a listing asked for now (the lab tells no
  // one of the mounts it did not make itself, so no change is announced).
  std::vector<Volume> listNow() {
    auto h = async::spawn(runtime, backend->listVolumes());
    std::vector<Volume> out;
    if (!drive([&] { return h.done(); }, 10s) || h.error()) {
      ADD_FAILURE() << "the listing did not finish";
      return out;
    }
    for (const Volume& v : *h.result())
      if (v.physicalDisk == disk) out.push_back(v);
    return out;
  }

  // The backend's streams into `lists` and `arrivals`.
  void observe() {
    auto collectLists = [](AsyncStream<std::vector<Volume>> s,
                           std::shared_ptr<std::vector<std::vector<Volume>>> out) -> Task<void> {
      while (auto v = co_await s.next()) out->push_back(std::move(*v));
    };
    auto collectArrivals = [](AsyncStream<DiskArrivalEvent> s,
                              std::shared_ptr<std::vector<DiskArrivalEvent>> out) -> Task<void> {
      while (auto e = co_await s.next()) out->push_back(std::move(*e));
    };
    volumeStream = async::spawn(runtime, collectLists(backend->observeVolumes(), lists));
    arrivalStream = async::spawn(runtime, collectArrivals(backend->observeDiskArrivals(), arrivals));
  }

  // The lab disk's volumes in the latest list.
  std::vector<Volume> labVolumes() const {
    std::vector<Volume> out;
    if (lists->empty()) return out;
    for (const Volume& v : lists->back())
      if (v.physicalDisk == disk) out.push_back(v);
    return out;
  }

  std::unique_ptr<DaemonSandbox> box;
  std::unique_ptr<UserRelay> relay;
  std::string root, state, image, disk;
  std::shared_ptr<process::ProcessRunner> processes = std::make_shared<process::PosixProcessRunner>();
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  std::shared_ptr<SystemBackend> backend;
  std::shared_ptr<std::vector<std::vector<Volume>>> lists = std::make_shared<std::vector<std::vector<Volume>>>();
  std::shared_ptr<std::vector<DiskArrivalEvent>> arrivals = std::make_shared<std::vector<DiskArrivalEvent>>();
  async::TaskHandle<void> volumeStream, arrivalStream;
};

TEST_F(SystemBackendLive, APluggedDiskIsAnnouncedListedAndGoneAfterItsEject) {
  ASSERT_NO_FATAL_FAILURE(makeImage());
  observe();
  ASSERT_TRUE(drive([&] { return !lists->empty(); }, 30s)) << "no first list";
  ASSERT_TRUE(backend->watching());

  // Plugged: announced, and listed with both volumes.  Each of the lab's
  // tool runs takes about 0.4 s under the address sanitizer on a quiet
  // machine (a listing makes four: the list and three reads, of which up to
  // four at once), and many times that on a small machine running other
  // tests beside this one; the bound only catches a listing that never
  // comes.  The time is printed; bench/core's listing benchmark measures it.
  std::string loop;
  ASSERT_NO_FATAL_FAILURE(plug(&loop));
  auto pluggedAt = std::chrono::steady_clock::now();
  size_t listsBefore = lists->size();
  ASSERT_TRUE(drive([&] { return lists->size() > listsBefore && labVolumes().size() == 2; }, 30s))
      << "the plugged disk was not listed";
  auto listedAfter = std::chrono::steady_clock::now() - pluggedAt;
  std::cout << "plugged disk listed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(listedAfter).count() << " ms\n";
  ASSERT_FALSE(arrivals->empty());
  EXPECT_EQ(arrivals->front(),
            DiskArrivalEvent::appeared(ArrivingDisk{disk, "disk.img", Connection::of(Connection::Kind::usb)}));

  std::vector<Volume> volumes = labVolumes();
  const Volume* ntfs = nullptr;
  const Volume* ext4 = nullptr;
  for (const Volume& v : volumes) (v.device == disk + "s1" ? ntfs : ext4) = &v;
  ASSERT_TRUE(ntfs && ext4);
  EXPECT_EQ(ntfs->physicalDiskName, "disk.img");

  // The whole disk's description says what the lab's diskutil says of it.
  auto [info, infoStatus] = runTo({root + "/lab/diskutil", "info", "-plist", disk});
  ASSERT_EQ(infoStatus, 0) << info;
  std::optional<helperkit::PropertyList> told = helperkit::PropertyList::parse(info);
  ASSERT_TRUE(told);
  helperkit::PropertyList described = labWholeDiskDescription(state, disk);
  for (auto [da, key] : std::vector<std::pair<const char*, const char*>>{{"DADeviceProtocol", "BusProtocol"},
                                                                          {"DADeviceInternal", "Internal"},
                                                                          {"DAMediaRemovable", "RemovableMedia"},
                                                                          {"DAMediaEjectable", "Ejectable"},
                                                                          {"DAMediaName", "MediaName"},
                                                                          {"DAMediaSize", "Size"}}) {
    ASSERT_TRUE(described.find(da) && told->find(key)) << da;
    EXPECT_EQ(*described.find(da), *told->find(key)) << da;
  }
  EXPECT_EQ(ntfs->name, "Backend Files");
  EXPECT_TRUE(ntfs->isNTFS());
  EXPECT_EQ(ntfs->capacity, int64_t(31) << 20);
  EXPECT_EQ(ntfs->state, MountState::unmounted);
  EXPECT_EQ(ntfs->connection.kind, Connection::Kind::usb);
  EXPECT_EQ(ext4->device, disk + "s2");
  EXPECT_EQ(ext4->name, "LINUXSIDE");
  EXPECT_FALSE(ext4->isNTFS());
  EXPECT_EQ(ext4->capacity, (int64_t(16) << 20) - 39 * 512);
  EXPECT_EQ(ext4->state, MountState::unmounted);
  EXPECT_EQ(ext4->connection.kind, Connection::Kind::usb);

  // Ejected through the daemon: the disk goes from the lab, and the
  // removal is announced and listed.
  OperationResult ejected = finish(backend->eject(*ntfs, true));
  EXPECT_EQ(ejected.status, OperationStatus::success) << ejected.summary << "\n" << ejected.output;
  ASSERT_TRUE(drive(
      [&] {
        return labVolumes().empty() && !arrivals->empty() && arrivals->back() == DiskArrivalEvent::removed(disk);
      },
      30s))
      << "the ejected disk stayed";
  EXPECT_FALSE(std::filesystem::exists(state + "/" + disk + ".json"));
  auto [attached, losetupStatus] = runTo({"/usr/sbin/losetup", "-j", image});
  EXPECT_EQ(attached, "");
}

TEST_F(SystemBackendLive, AnNtfsVolumeIsMountedReadWriteThroughTheDaemonWrittenAndUnmounted) {
  ASSERT_NO_FATAL_FAILURE(makeImage());
  std::string loop;
  ASSERT_NO_FATAL_FAILURE(plug(&loop));
  Volume ntfs;
  for (const Volume& v : listNow())
    if (v.device == disk + "s1") ntfs = v;
  ASSERT_EQ(ntfs.device, disk + "s1");

  // Mounted read-write through the daemon, at the name of its label.
  const std::string point = root + "/Volumes/Backend Files";
  OperationResult mounted = finish(backend->mount(ntfs, FileSystemEngine::fskit, Access::readWrite, false));
  ASSERT_EQ(mounted.status, OperationStatus::success) << mounted.summary << "\n" << mounted.output << box->log();
  ASSERT_TRUE(isMountedAt(point));
  std::ofstream(point + "/through-the-backend.txt") << "written on the backend's mount\n";

  Volume listed;
  for (const Volume& v : listNow())
    if (v.device == disk + "s1") listed = v;
  ASSERT_EQ(listed.state, MountState::mounted);
  EXPECT_EQ(listed.mountPoint, point);
  EXPECT_EQ(listed.access, Access::readWrite);
  EXPECT_EQ(listed.mountedBy, FileSystemEngine::fskit);

  // Unmounted through the daemon; ntfs-3g reads the file back.
  OperationResult unmounted = finish(backend->unmount(listed));
  EXPECT_EQ(unmounted.status, OperationStatus::success) << unmounted.summary << "\n" << unmounted.output;
  EXPECT_FALSE(isMountedAt(point));
  auto [cat, catStatus] = runTo({"/usr/bin/ntfscat", loop + "p1", "through-the-backend.txt"});
  EXPECT_EQ(catStatus, 0);
  EXPECT_EQ(cat, "written on the backend's mount\n");
}

// The app model headless over the live backend: its start lists the lab
// disk; a mount, a write and an unmount made as the operation runner makes
// them (through the model's backend, each recorded in its activity) end in
// the activity file on disk.
TEST_F(SystemBackendLive, AHeadlessModelListsMountsUnmountsAndKeepsItsActivityOnDisk) {
  ASSERT_NO_FATAL_FAILURE(makeImage());
  std::string loop;
  ASSERT_NO_FATAL_FAILURE(plug(&loop));
  helperkit::MemoryPreferencesStore defaults{"app"};
  defaults.set(true, "useRealVolumes");
  AppModel::Options options;
  options.makeLiveBackend = [this] { return backend; };
  options.activityPath = root + "/activity.json";
  std::shared_ptr<AppModel> model = AppModel::make(runtime, defaults, std::move(options));
  auto started = async::spawn(runtime, model->start());
  ASSERT_TRUE(drive([&] { return started.done(); }, 20s)) << "the model did not start";
  ASSERT_TRUE(model->real());
  auto ntfsIn = [&](const std::vector<Volume>& volumes) {
    for (const Volume& v : volumes)
      if (v.device == disk + "s1") return std::optional<Volume>(v);
    return std::optional<Volume>();
  };
  std::optional<Volume> ntfs = ntfsIn(model->volumes());
  ASSERT_TRUE(ntfs) << "the model's list lacks the lab disk's NTFS volume";
  EXPECT_EQ(ntfs->name, "Backend Files");
  EXPECT_EQ(ntfs->state, MountState::unmounted);

  auto note = [&](OperationKind kind, const std::string& title, const OperationResult& result) {
    ActivityEntry entry;
    entry.kind = kind;
    entry.volumeName = ntfs->name;
    entry.title = title;
    entry.setResult(result);
    model->appendActivity(std::move(entry));
  };
  auto record = [&](OperationKind kind, const std::string& title, Task<OperationResult> op) {
    // A loaded machine slows the module's mount a lot under the sanitizer.
    OperationResult result = finish(std::move(op), 60s);
    note(kind, title, result);
    return result;
  };
  auto refreshed = [&] {
    auto h = async::spawn(runtime, model->refresh());
    EXPECT_TRUE(drive([&] { return h.done(); }, 10s)) << "the refresh did not finish";
    return ntfsIn(model->volumes());
  };

  const std::string point = root + "/Volumes/Backend Files";
  // The model's start asks the helper to reconcile the file-system bundle,
  // which the helper runs as an update step: a mount asked for before that
  // ends is refused as "updating" (MD-H135), so it is asked again (the
  // executor driven meanwhile) until the step is over.
  auto mount = [&] {
    return finish(model->backend()->mount(*ntfs, FileSystemEngine::fskit, Access::readWrite, false), 60s);
  };
  OperationResult mounted = mount();
  for (int i = 0; i < 100 && mounted.code == helperkit::MDCode::H135; i++) {
    drive([] { return false; }, 200ms);
    mounted = mount();
  }
  note(OperationKind::mount, "Mount", mounted);
  ASSERT_EQ(mounted.status, OperationStatus::success) << mounted.summary << "\n" << mounted.output << box->log();
  std::ofstream(point + "/through-the-model.txt") << "written while the model watched\n";
  std::optional<Volume> listed = refreshed();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->state, MountState::mounted);
  EXPECT_EQ(listed->access, Access::readWrite);
  OperationResult unmounted = record(OperationKind::unmount, "Unmount", model->backend()->unmount(*listed));
  EXPECT_EQ(unmounted.status, OperationStatus::success) << unmounted.summary << "\n" << unmounted.output;
  EXPECT_FALSE(isMountedAt(point));

  // The save comes a second after the last entry, written off the
  // executor: the file is read until it holds both.
  std::vector<std::string> onDisk;
  drive(
      [&] {
        onDisk.clear();
        for (const ActivityRecord& r : ActivityStore(root + "/activity.json").load())
          onDisk.push_back(r.volumeName + " " + r.title + " " + r.status.value_or("-"));
        return onDisk.size() >= 2;
      },
      5s);
  EXPECT_EQ(onDisk, (std::vector<std::string>{"Backend Files Mount success", "Backend Files Unmount success"}));
  auto [cat, catStatus] = runTo({"/usr/bin/ntfscat", loop + "p1", "through-the-model.txt"});
  EXPECT_EQ(catStatus, 0);
  EXPECT_EQ(cat, "written while the model watched\n");
  model.reset();
  executor.runUntilIdle();
}

}  // namespace
}  // namespace qm::core
