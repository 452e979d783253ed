// The lab's approval round-trip and claims, against scripted approvers on
// real Unix sockets in a temporary state folder (no disks needed).

#include "disklab/arbitration.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

namespace {

using qm::disklab::AskApprovers;
using qm::disklab::ClaimedBy;
using qm::disklab::Lab;
using qm::disklab::LabDevice;
using qm::disklab::Profile;

// An approver: listens on `path`, answers one request with `reply` (none:
// says nothing and closes after `silence`), keeps the request it read.
class ScriptedApprover {
 public:
  // `uid`: the user the approver listens as (the lab reads it back through
  // SO_PEERCRED); changed for one thread only, so it needs root.
  ScriptedApprover(const std::string& path, std::optional<std::string> reply,
                   std::chrono::milliseconds silence = std::chrono::milliseconds(0), uid_t uid = 0) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    // The kernel records a listener's credentials at listen(), so the user change has to surround
    // that call; bind stays outside and runs as the test's own user. The join ensures that the
    // socket is listening before the constructor returns, so a test can connect at once.
    std::thread([&] {
      // The raw call: glibc's setresuid would change every thread.
      if (uid != 0) {
        // The saved id stays 0, which is what lets the thread return to root afterwards.
        EXPECT_EQ(syscall(SYS_setresuid, uid, uid, 0), 0);
      }
      EXPECT_EQ(listen(fd_, 1), 0);
      if (uid != 0) {
        EXPECT_EQ(syscall(SYS_setresuid, 0, 0, 0), 0);
      }
    }).join();
    // Serves a single connection in the background while the test thread is inside AskApprovers.
    // The 5 s poll limit keeps the join from hanging when nobody connects.
    thread_ = std::thread([this, reply, silence] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return;
      int c = accept(fd_, nullptr, nullptr);
      char buf[4096];
      ssize_t n;
      // A stream may deliver the line in pieces, so reading goes on until the newline. A peer that
      // closes without writing ends the loop too and leaves the request empty.
      while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
        request_.append(buf, size_t(n));
        if (request_.find('\n') != std::string::npos) break;
      }
      if (reply) {
        // The peer may have closed already, as it does with an approver that may not answer.
        // MSG_NOSIGNAL turns the SIGPIPE that would end the test program into an ignored error.
        std::string line = *reply + "\n";
        (void)!send(c, line.data(), line.size(), MSG_NOSIGNAL);
      } else {
        // Keeps the connection open, so that the lab runs into its own deadline instead of seeing
        // a close.
        std::this_thread::sleep_for(silence);
      }
      close(c);
    });
  }
  ~ScriptedApprover() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  // Joining first makes the thread's writes to request_ visible without a lock. It also means that
  // a silent approver's request is available only after its silence has passed.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::string request_;
};

class DiskLabArbitration : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/disklab-arbitration-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    setenv("QNTFS_LAB_STATE", folder_.c_str(), 1);
    std::string error;
    auto lab = Lab::Open(&error);
    ASSERT_TRUE(lab) << error;
    lab_.emplace(*lab);
    // Owned by the user running the test, so approvers listening as that user count even without
    // root.
    std::filesystem::create_directory(folder_ + "/approvers");
    // A USB whole disk with no loop behind it: the probe finds nothing.
    device_.disk = {"disk7", "/nonexistent/loop", "/nonexistent/image", Profile::usb};
    // No partition is set, so this size, 1048576 bytes, is what the request carries as
    // DAMediaSize.
    device_.diskBytes = 1 << 20;
  }
  void TearDown() override {
    unsetenv("QNTFS_LAB_STATE");
    std::filesystem::remove_all(folder_);
  }
  std::string approver(const std::string& name) { return folder_ + "/approvers/" + name + ".sock"; }

  std::string folder_;
  std::optional<Lab> lab_;
  LabDevice device_;
};

// Runs each kind of answer through a real socket. Only a JSON object whose "dissent" is the
// boolean true refuses; a message of the wrong type is dropped but the refusal stands. The request
// is checked in every case, including those that approve.
TEST_F(DiskLabArbitration, FirstDissentRefusesAndTheRequestDescribesTheDisk) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    bool dissent;
    const char* message;
  };
  const Case cases[] = {
      {"dissent", R"({"dissent":true,"status":4175036424,"message":"mounted elsewhere"})", true, "mounted elsewhere"},
      {"a message that is no text", R"({"dissent":true,"status":4175036424,"message":7})", true, ""},
      {"approve", R"({"dissent":false})", false, ""},
      {"dissent as a word", R"({"dissent":"yes"})", false, ""},
      {"garbage", "not json", false, ""},
      {"silent", std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = approver("b");
    // The previous round's socket file is still there, and bind fails on an existing path.
    unlink(path.c_str());
    // The 600 ms silence outlasts the 300 ms wait given below, so the silent case really tests the
    // timeout.
    ScriptedApprover a(path, c.reply, std::chrono::milliseconds(600));
    auto start = std::chrono::steady_clock::now();
    auto answer = AskApprovers(*lab_, device_, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(answer.has_value(), c.dissent);
    if (answer) {
      // 4175036424 in the replies is the same number in decimal.
      EXPECT_EQ(answer->status, 0xF8DA0008u);
      EXPECT_EQ(answer->message, c.message);
    }
    auto request = nlohmann::json::parse(a.request(), nullptr, false);
    ASSERT_TRUE(request.is_object());
    EXPECT_EQ(request["device"], "disk7");
    EXPECT_EQ(request["blockDevice"], "/nonexistent/loop");
    EXPECT_EQ(request["wholeDescription"]["DADeviceProtocol"], "USB");
    EXPECT_EQ(request["wholeDescription"]["DADeviceInternal"], false);
    EXPECT_EQ(request["description"]["DAMediaSize"], 1 << 20);
  }
}

TEST_F(DiskLabArbitration, AnApproverThatEndedIsSkippedAndTheNextOneAsked) {
  // "a.sock" is left by a process that ended: nobody listens on it.
  {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, approver("a").c_str(), sizeof a.sun_path - 1);
    // Bound but never listened on: closing the descriptor leaves the file behind, and connecting
    // to it is refused. Its name sorts before b.sock, so the lab meets it first.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(fd);
  }
  ScriptedApprover b(approver("b"), R"({"dissent":true,"status":1,"message":"no"})");
  auto answer = AskApprovers(*lab_, device_, 1000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->message, "no");
}

// Pairs a folder owner with a listener's user and expects a dissent to count only for root or that
// owner. The last case shows that being an ordinary user is not enough: 65533 is refused in a
// folder owned by 65534.
TEST_F(DiskLabArbitration, OnlyRootOrTheApproversFolderOwnerMayDissent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  struct Case {
    const char* name;
    uid_t folderOwner;
    uid_t listener;
    bool counted;
  };
  const Case cases[] = {
      {"root listens", 0, 0, true},
      {"a stranger listens in root's folder", 0, 65534, false},
      {"the folder's owner listens", 65534, 65534, true},
      {"another user in that owner's folder", 65534, 65533, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Done before each lookup, since AskApprovers reads the folder's owner anew on every call.
    ASSERT_EQ(chown((folder_ + "/approvers").c_str(), c.folderOwner, 0), 0);
    std::string path = approver("u");
    unlink(path.c_str());
    ScriptedApprover a(path, R"({"dissent":true,"status":1,"message":"no"})", std::chrono::milliseconds(0),
                       c.listener);
    auto answer = AskApprovers(*lab_, device_, 1000);
    EXPECT_EQ(answer.has_value(), c.counted);
    // An approver whose answer would not count is not even told about the disk.
    EXPECT_EQ(a.request().empty(), !c.counted);
  }
}

// Covers the ways a claim can be read: a live process, a number without a process, text that is no
// number, no file, and a name that is no device.
TEST_F(DiskLabArbitration, ClaimsCountWhileTheClaimerLives) {
  std::filesystem::create_directory(folder_ + "/claims");
  auto write = [&](const std::string& device, const std::string& text) {
    std::ofstream(folder_ + "/claims/" + device) << text;
  };
  // The test's own process is certain to be alive during the check.
  write("disk7s1", std::to_string(getpid()) + "\n");
  // It still fits an int, so it parses and is turned down by the liveness test, not by the
  // reading.
  write("disk7s2", "999999999\n");  // beyond any process id
  write("disk7s3", "nonsense");
  EXPECT_EQ(ClaimedBy(*lab_, "disk7s1"), getpid());
  EXPECT_EQ(ClaimedBy(*lab_, "disk7s2"), 0);
  EXPECT_EQ(ClaimedBy(*lab_, "disk7s3"), 0);
  EXPECT_EQ(ClaimedBy(*lab_, "disk7s4"), 0);
  // This path would lead to the live claim written above, so the 0 can come only from the check of
  // the name.
  EXPECT_EQ(ClaimedBy(*lab_, "../claims/disk7s1"), 0);
}

}  // namespace
