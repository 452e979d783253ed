/*
 * Tests LineSocket over real Unix sockets, with the peer's end driven directly by the test. Cases
 * about waiting use SimulatedTime, whose recorded poll timeouts show how long the socket would
 * have waited. Cases where timing depends on a real peer or a large transfer use the system clock,
 * with polls counted where needed. The connect tests bind listeners in a temporary folder to check
 * path limits and error texts.
 */
#include "QuillmereHelperKit/line_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/testing/test_support.h"

#include "QuillmereHelperKit/testing/scripted_helper.h"

namespace qm::helperkit {
namespace {

using testing::SimulatedTime;

// The system clock, counting polls; for cases with a peer thread that
// writes, where simulated time would run ahead of the writer.
class CountingEnv {
 public:
  CountingEnv() {
    env_.clock = &clock::SystemClock();
    // The lambda holds `this`, so the object has to stay where it was built.
    env_.poll = [this](struct pollfd* fds, nfds_t n, int ms) {
      polls_++;
      return ::poll(fds, n, ms);
    };
  }
  const LineSocketEnv& env() const { return env_; }
  int polls() const { return polls_; }
  uint64_t after(double seconds) const { return env_.deadlineAfter(seconds); }

 private:
  LineSocketEnv env_;
  std::atomic<int> polls_{0};
};

// A connected pair: `sock` under test and the scripted peer's descriptor.
struct Pair {
  // The socket under test owns fds[0] and closes it; the other end belongs to this struct. It
  // stays a blocking descriptor, so send() below waits when the buffer is full.
  explicit Pair(const LineSocketEnv& env) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    sock = std::make_unique<LineSocket>(fds[0], env);
    peer = fds[1];
  }
  ~Pair() { closePeer(); }
  void send(std::string_view bytes) const {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(peer, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  // Drains what has already arrived and stops instead of waiting, so it suits data that was
  // written before the call.
  std::string receive() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
    return out;
  }
  // Resetting to -1 lets a test close the peer early without the destructor closing the same
  // number again.
  void closePeer() {
    if (peer >= 0) close(peer);
    peer = -1;
  }
  std::unique_ptr<LineSocket> sock;
  int peer = -1;
};

// Other exception types pass through and fail the test themselves. The value after ADD_FAILURE
// just satisfies the return type.
LineSocketError::Kind kindOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const LineSocketError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no LineSocketError";
  return LineSocketError::Kind::system;
}

TEST(LineSocketTest, ReadsLinesOfOneChunkWithoutTouchingTheSocketAgain) {
  SimulatedTime t;
  Pair p(t.env());
  p.send("first\n\nthird\r\n");
  EXPECT_EQ(p.sock->readLine(t.after(1)), "first");
  // Taken after the first read, which pulled in all three lines; an unchanged count below shows
  // that the rest came from the buffer.
  size_t polls = t.timeouts().size();
  EXPECT_EQ(p.sock->readLine(t.after(1)), "");        // an empty line
  EXPECT_EQ(p.sock->readLine(t.after(1)), "third\r");  // CR stays part of the line
  EXPECT_EQ(t.timeouts().size(), polls);
}

TEST(LineSocketTest, LineLimit) {
  CountingEnv t;
  Pair p(t.env());
  // Everything is queued before the first read (it fits into the socket's
  // buffer), so every read takes a whole chunk and the long line arrives
  // whole.
  int room = 1 << 20;
  // The lines add up to 65537 + 65538 + 5 = 131080 bytes. The peer's sends block and nothing reads
  // until they are done, so without enough room the test would hang.
  setsockopt(p.peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  p.send(std::string(65536, 'a') + "\n" + std::string(65537, 'b') + "\nnext\n");
  EXPECT_EQ(p.sock->readLine(t.after(10)), std::string(65536, 'a'));
  // One byte over the limit. Reading the first line took five chunks (81920 bytes) and left 16383
  // of this one; three more make 65535, still within the limit, and the fourth brings the line
  // feed. So the line is refused as a complete one and removed.
  EXPECT_EQ(kindOf([&] { p.sock->readLine(t.after(10)); }), LineSocketError::Kind::tooLong);
  EXPECT_EQ(p.sock->readLine(t.after(10)), "next");  // the long line was consumed
}

TEST(LineSocketTest, EndlessLineStopsAtTheLimit) {
  CountingEnv t;
  Pair p(t.env());
  // Needs its own thread: 1 MiB without a line feed can fill the buffers and block the sender
  // while the reader is still at work.
  std::thread writer([&] {
    std::string mib(1 << 20, 'x');
    size_t off = 0;
    while (off < mib.size()) {  // ends with EPIPE once the reader gives up
      ssize_t n = ::send(p.peer, mib.data() + off, mib.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  EXPECT_EQ(kindOf([&] { p.sock->readLine(t.after(10)); }), LineSocketError::Kind::tooLong);
  // Still too long on the next call, with no further read.
  int polls = t.polls();
  // The tail is still in the buffer, and its size is checked before any wait, hence no new poll.
  EXPECT_EQ(kindOf([&] { p.sock->readLine(t.after(10)); }), LineSocketError::Kind::tooLong);
  EXPECT_EQ(t.polls(), polls);
  // Closing the reader's end makes a blocked send fail. It has to come before join, which could
  // otherwise wait forever.
  p.sock.reset();
  writer.join();
}

TEST(LineSocketTest, PeerClosingMidLineLosesTheHalfLine) {
  SimulatedTime t;
  Pair p(t.env());
  p.send("whole\nhal");
  p.closePeer();
  EXPECT_EQ(p.sock->readLine(t.after(1)), "whole");
  // "hal" came in together with the first line, but has no line feed, so this call reads again and
  // meets the end of the stream.
  EXPECT_EQ(kindOf([&] { p.sock->readLine(t.after(1)); }), LineSocketError::Kind::closed);
}

TEST(LineSocketTest, PastDeadlineStillServesWhatNeedsNoWait) {
  SimulatedTime t;
  Pair p(t.env());
  p.send("first\nbuffered\n");
  EXPECT_EQ(p.sock->readLine(t.after(1)), "first");
  // One nanosecond before the simulated present, so any step that has to wait must fail at once.
  uint64_t past = t.clock().UptimeNanos() - 1;
  EXPECT_EQ(p.sock->readLine(past), "buffered");
  // The short line fits into the send buffer, so the first send takes it and the deadline is not
  // consulted.
  p.sock->writeLine(R"({"kind":"result","ok":true})", past);
  EXPECT_EQ(p.receive(), "{\"kind\":\"result\",\"ok\":true}\n");
  uint64_t before = t.clock().UptimeNanos();
  EXPECT_EQ(kindOf([&] { p.sock->readLine(past); }), LineSocketError::Kind::timedOut);
  EXPECT_EQ(t.clock().UptimeNanos(), before);  // no wait at all
}

TEST(LineSocketTest, LongDeadlineIsWaitedForInSlices) {
  SimulatedTime t;
  Pair p(t.env());
  uint64_t start = t.clock().UptimeNanos();
  EXPECT_EQ(kindOf([&] { p.sock->readLine(t.after(300)); }), LineSocketError::Kind::timedOut);
  // 300 s in slices of 60 s makes five polls, the last ending exactly at the deadline.
  EXPECT_EQ(t.timeouts(), (std::vector<int>{60000, 60000, 60000, 60000, 60000}));
  EXPECT_EQ(t.clock().UptimeNanos() - start, 300 * clock::kNanosPerSecond);

  // A fraction of a millisecond still waits one whole millisecond.
  SimulatedTime u;
  Pair q(u.env());
  // 0.0101 s is 10.1 ms, rounded up to 11.
  EXPECT_EQ(kindOf([&] { q.sock->readLine(u.after(0.0101)); }), LineSocketError::Kind::timedOut);
  EXPECT_EQ(u.timeouts(), (std::vector<int>{11}));
}

TEST(LineSocketTest, WriterWaitsForRoomUntilTheDeadline) {
  SimulatedTime t;
  Pair p(t.env());
  // Nobody reads: the send buffer fills and the writer has to wait.
  EXPECT_EQ(kindOf([&] { p.sock->writeLine(std::string(8 << 20, 'w'), t.after(2)); }),
            LineSocketError::Kind::timedOut);
  // The 8 MiB line is cut short by a full buffer; one poll of 2000 ms then uses up the whole
  // deadline.
  EXPECT_EQ(t.timeouts(), (std::vector<int>{2000}));
}

// The send fails outright, so no wait takes place and the real clock costs no time. MSG_NOSIGNAL
// matters here, as SIGPIPE would by default end the test process.
TEST(LineSocketTest, WritingToAClosedPeerFailsWithEPIPE) {
  Pair p(LineSocketEnv::system());
  p.closePeer();
  try {
    p.sock->writeLine("x", LineSocketEnv::system().deadlineAfter(1));
    ADD_FAILURE() << "written";
  } catch (const LineSocketError& e) {
    EXPECT_EQ(e.kind(), LineSocketError::Kind::system);
    EXPECT_EQ(e.err(), EPIPE);
  }
}

TEST(LineSocketTest, PeerClosed) {
  SimulatedTime t;
  Pair p(t.env());
  EXPECT_FALSE(p.sock->peerClosed());
  p.send("unread\n");
  p.closePeer();
  EXPECT_FALSE(p.sock->peerClosed());  // data is still waiting
  EXPECT_EQ(p.sock->readLine(t.after(1)), "unread");
  // With the data read, poll still reports the socket readable, but the peek finds the end of the
  // stream.
  EXPECT_TRUE(p.sock->peerClosed());
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = folder_.path(); }

  // A listening socket whose path has exactly `length` bytes.
  int listenAt(size_t length, std::string* path) {
    std::string folder = dir_ + "/";
    // Pads the folder name, keeping two bytes for "/s". With a 20-byte dir_ and length 103, 103 -
    // 21 - 2 = 80 letters give 101 + 2 = 103. The subtraction is unsigned, so dir_ must be shorter
    // than `length` by at least four bytes.
    folder += std::string(length - folder.size() - 2, 'd');
    std::filesystem::create_directory(folder);
    *path = folder + "/s";
    EXPECT_EQ(path->size(), length);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto bound = withUnixAddress(*path, [&](const struct sockaddr* a, socklen_t l) {
      return bind(fd, a, l) == 0 && listen(fd, 4) == 0;
    });
    // A path refused by withUnixAddress gives none, which counts as a failed bind here.
    EXPECT_TRUE(bound.value_or(false));
    return fd;
  }

  testing::TempFolder folder_;
  std::string dir_;
};

TEST_F(ConnectTest, PathLengthLimit) {
  std::string path;
  int listener = listenAt(103, &path);
  // Succeeds before accept is called, because the listener's backlog holds the connection.
  auto sock = LineSocket::connect(path);
  int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  sock->writeLine("hello", LineSocketEnv::system().deadlineAfter(5));
  char buf[16] = {};
  EXPECT_EQ(read(served, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello\n");
  close(served);
  close(listener);

  // 104 bytes, the shortest length that is refused.
  std::string tooLong = path + "x";
  try {
    LineSocket::connect(tooLong);
    ADD_FAILURE() << "connected";
  } catch (const LineSocketConnectError& e) {
    EXPECT_STREQ(e.what(), "socket path too long");
  }
  // The body would return a value, so an empty result shows that it was not called.
  EXPECT_FALSE(withUnixAddress(tooLong, [](const struct sockaddr*, socklen_t) { return 0; }));
}

TEST_F(ConnectTest, FailuresCarryTheSystemText) {
  try {
    LineSocket::connect(dir_ + "/nobody-listens");
    ADD_FAILURE() << "connected";
  } catch (const LineSocketConnectError& e) {
    EXPECT_STREQ(e.what(), strerror(ENOENT));
  }
  try {
    // The explicit length keeps the NUL and the "b" after it; without it the string would end at
    // "/tmp/a".
    LineSocket::connect(std::string("/tmp/a\0b", 8));
    ADD_FAILURE() << "connected";
  } catch (const LineSocketConnectError& e) {
    EXPECT_STREQ(e.what(), "socket path holds a NUL byte");
  }
}

}  // namespace
}  // namespace qm::helperkit
