/*
 * Runs a LabArbitrationSession on a temporary state folder and plays the lab's part by hand:
 * requests go in over the approval socket, lines are appended to the event log, and claim files
 * are read back. The session posts its work to a manual executor, so a handler runs only while a
 * test drives that executor, through ask(), runUntil() or directly. Handlers thus run on the
 * test's own thread and can write to its local variables without a lock. The mount table lookup
 * needs no session and is tested on a fixed text.
 */
#include "QuillmereCore/arbitration_lab_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace qm::core {
namespace {

using namespace std::chrono_literals;

struct SessionFixture {
  std::string folder;
  async::ManualExecutor executor;
  std::unique_ptr<LabArbitrationSession> session;

  SessionFixture() {
    char f[] = "/tmp/lab-session-XXXXXX";
    folder = mkdtemp(f);
    // This event is in the log before the session opens, so it must not be reported: the
    // disappeared test would otherwise find disk3 in its list.
    std::ofstream(folder + "/events.jsonl") << R"({"event":"disappeared","device":"disk3"})" << "\n";
    std::string error;
    session = LabArbitrationSession::open(executor, folder, &error);
    EXPECT_TRUE(session) << error;
  }
  ~SessionFixture() {
    // The session goes first, while the folder its threads read and the executor they post to
    // still exist.
    session.reset();
    std::filesystem::remove_all(folder);
  }
  // Runs the executor until `done` or 5 s.
  template <typename F>
  bool runUntil(F done) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The condition is tested before the executor runs, so one that already holds runs no job.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      executor.runUntilIdle();
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // What the lab's system automount sends; the reply line.  `uid`: the user
  // the asking thread connects as (changed for that thread only; needs root).
  std::string ask(const std::string& request, uid_t uid = 0) {
    // The client needs a thread of its own: the answer comes from a job on the executor, which the
    // calling thread drives below. A blocking read on that thread would hold the job up until the
    // session's 2 s limit approved without the handler.
    auto reply = std::async(std::launch::async, [&] {
      // The raw call: glibc's setresuid would change every thread.
      if (uid != 0 && syscall(SYS_setresuid, uid, uid, 0) != 0) return std::string("no setresuid");
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, session->socketPath().c_str(), sizeof a.sun_path - 1);
      int connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // SO_PEERCRED reports the credentials held at connect, so the session still sees `uid` after
      // this switch. The way back works because the first call left 0 as the saved user id.
      if (uid != 0 && syscall(SYS_setresuid, 0, 0, 0) != 0) return std::string("no way back");
      if (connected != 0) return std::string("no connect");
      std::string line = request + "\n";
      (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      std::string out;
      char buf[512];
      // Reads until the session closes the connection. A request it drops without an answer
      // therefore gives "", which the tests tell apart from "no connect".
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
      close(fd);
      return out;
    });
    runUntil([&] { return reply.wait_for(0s) == std::future_status::ready; });
    return reply.get();
  }
};

TEST(LabArbitrationSessionTest, ApprovalRequestsReachTheHandlerAndItsDissentGoesBack) {
  SessionFixture f;
  ASSERT_TRUE(f.session);
  EXPECT_EQ(f.session->socketPath(), f.folder + "/approvers/app-" + std::to_string(getpid()) + ".sock");
  const std::string request =
      R"({"device":"disk5s1","blockDevice":"/dev/loop9p1",)"
      R"("description":{"DAVolumeKind":"ntfs","DAMediaSize":1048576,"DAMediaWhole":false},)"
      R"("wholeDescription":{"DADeviceProtocol":"USB","DADeviceInternal":false}})";
  // No handler yet: approved.
  EXPECT_EQ(nlohmann::json::parse(f.ask(request)), nlohmann::json::parse(R"({"dissent":false})"));

  std::vector<std::string> seen;
  f.session->setMountApproval([&](const std::shared_ptr<ArbitrationDisk>& disk) -> std::optional<MountDissent> {
    auto d = disk->description();
    auto w = disk->wholeDisk()->description();
    seen.push_back(disk->bsdName().value_or("?") + " " + d->text("DAVolumeKind").value_or("-") + " " +
                   disk->wholeDisk()->bsdName().value_or("?") + " " + w->text("DADeviceProtocol").value_or("-"));
    if (disk->bsdName() == "disk5s1") return MountDissent{0xF8DA0008, "ours"};
    return std::nullopt;
  });
  auto reply = nlohmann::json::parse(f.ask(request));
  EXPECT_EQ(reply["dissent"], true);
  // The value is above the signed 32-bit range, so this also shows that the status is not sent as
  // a negative number.
  EXPECT_EQ(reply["status"], 0xF8DA0008u);
  EXPECT_EQ(reply["message"], "ours");
  // A whole disk is its own whole disk, with the device facts merged in.
  reply = nlohmann::json::parse(
      f.ask(R"({"device":"disk5","description":{"DAVolumeKind":"ext4"},"wholeDescription":{"DADeviceProtocol":"USB"}})"));
  EXPECT_EQ(reply["dissent"], false);
  // Requests the handler never sees: bad device names, not JSON.
  EXPECT_EQ(f.ask(R"({"device":"../etc","description":{}})"), "");
  EXPECT_EQ(f.ask("nonsense"), "");
  // Two entries for the five requests so far: the first came before there was a handler, and the
  // last two were refused before reaching it. "disk5s1" got "disk5" as its whole disk, and "disk5"
  // got itself.
  EXPECT_EQ(seen, (std::vector<std::string>{"disk5s1 ntfs disk5 USB", "disk5 ext4 disk5 USB"}));
  // Fields of the wrong type are read as missing, never thrown on the
  // listening thread.
  reply = nlohmann::json::parse(f.ask(R"({"device":"disk5s1","blockDevice":5,"description":[],"wholeDescription":1})"));
  // The dissent proves that the handler was asked: it decides by the device name alone, which was
  // valid here.
  EXPECT_EQ(reply["dissent"], true);
}

TEST(LabArbitrationSessionTest, RequestsFromAnotherUserAreNotAnswered) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  SessionFixture f;
  ASSERT_TRUE(f.session);
  int asked = 0;
  f.session->setMountApproval([&](const std::shared_ptr<ArbitrationDisk>&) -> std::optional<MountDissent> {
    ++asked;
    return MountDissent{1, "ours"};
  });
  // Opened up, so that only the credential check stands in the way.
  chmod(f.folder.c_str(), 0711);
  chmod((f.folder + "/approvers").c_str(), 0711);
  // Connecting to a Unix socket needs write permission on it, and search permission on the folders
  // above.
  chmod(f.session->socketPath().c_str(), 0666);
  const std::string request = R"({"device":"disk5s1","description":{}})";
  // An empty reply, not "no connect", means that the connection was made and then closed
  // unanswered.
  EXPECT_EQ(f.ask(request, 65534), "");
  EXPECT_EQ(asked, 0);
  // The same request from root is answered, so the silence above was due to the user id.
  EXPECT_EQ(nlohmann::json::parse(f.ask(request))["dissent"], true);
  EXPECT_EQ(asked, 1);
}

TEST(LabArbitrationSessionTest, DisappearedEventsLoggedAfterOpenReachTheHandler) {
  SessionFixture f;
  ASSERT_TRUE(f.session);
  std::vector<std::string> gone;
  f.session->setDiskDisappeared([&](const std::shared_ptr<ArbitrationDisk>& d) { gone.push_back(*d->bsdName()); });
  {
    std::ofstream log(f.folder + "/events.jsonl", std::ios::app);
    log << R"({"event":"appeared","device":"disk6"})" << "\n"
        << R"({"event":"disappeared","device":"disk5s1"})" << "\n"
        << R"({"event":"disappeared","device":"disk5/../x"})" << "\n"
        << R"({"event":"disappeared","dev)";  // a line still being written
  }
  ASSERT_TRUE(f.runUntil([&] { return gone.size() >= 1; }));
  // Gives the follower time to post jobs for the lines it should skip; without the pause a wrong
  // report could arrive after the check and go unseen.
  std::this_thread::sleep_for(300ms);
  f.executor.runUntilIdle();
  EXPECT_EQ(gone, (std::vector<std::string>{"disk5s1"}));
  // Completes the half line: "dev" and "ice" join to "device", and only now may disk5 be reported.
  // A follower that dropped or parsed the fragment early would lose this event.
  std::ofstream(f.folder + "/events.jsonl", std::ios::app) << R"(ice":"disk5"})" << "\n";
  ASSERT_TRUE(f.runUntil([&] { return gone.size() >= 2; }));
  EXPECT_EQ(gone, (std::vector<std::string>{"disk5s1", "disk5"}));
}

TEST(LabArbitrationSessionTest, ClaimsAreFilesNamingThisProcess) {
  SessionFixture f;
  ASSERT_TRUE(f.session);
  // A disk with nothing but a name: claim and unclaim have to work without a description or a
  // whole disk.
  struct Named final : ArbitrationDisk {
    std::string name;
    explicit Named(std::string n) : name(std::move(n)) {}
    std::optional<std::string> bsdName() const override { return name; }
    std::optional<helperkit::PropertyList> description() const override { return std::nullopt; }
    std::shared_ptr<ArbitrationDisk> wholeDisk() const override { return nullptr; }
  };
  auto disk = std::make_shared<Named>("disk5s1");
  f.session->claim(disk);
  std::ifstream in(f.folder + "/claims/disk5s1");
  int pid = 0;
  in >> pid;
  EXPECT_EQ(pid, getpid());
  f.session->unclaim(disk);
  EXPECT_FALSE(std::filesystem::exists(f.folder + "/claims/disk5s1"));
  // Taken as a path from claims/, this name would land beside the state folder; the two checks
  // cover one level up and two.
  f.session->claim(std::make_shared<Named>("../../escape"));
  EXPECT_FALSE(std::filesystem::exists(f.folder + "/escape"));
  EXPECT_FALSE(std::filesystem::exists(f.folder + "/claims/../../escape"));
}

TEST(LabArbitrationSessionTest, MountPointFoundBySourceInTheMountTable) {
  const std::string table =
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "40 22 0:50 / /tmp/state/volumes/My\\040Disk rw,nosuid - fuse.qntfs /dev/loop9p1 rw\n"
      "41 22 0:51 / /Volumes/Other rw - fuse.qntfs /dev/disk8s2 rw\n"
      "bad line\n";
  struct Case {
    const char* block;
    const char* device;
    const char* point;
  };
  // In order: a match by block device, with \040 turned into a space; a match by "/dev/" + device
  // when no block device is given; another partition of the same loop device; and "disk8", which
  // must not match /dev/disk8s2 as a prefix. The last two find nothing.
  const Case cases[] = {
      {"/dev/loop9p1", "disk5s1", "/tmp/state/volumes/My Disk"},
      {"", "disk8s2", "/Volumes/Other"},
      {"/dev/loop9p2", "disk5s2", ""},
      {"", "disk8", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LabArbitrationSession::mountPointIn(table, c.block, c.device), c.point) << c.device;
}

}  // namespace
}  // namespace qm::core
