/*
 * Sends and receives newline-ended lines over a non-blocking Unix socket. Reading and writing
 * share one pattern: try the call, and when the kernel has no data or no room, go through
 * waitReady, which polls until the deadline and leaves the caller to try again. Received bytes
 * collect in buffer_, which carries whatever follows one line over to the next readLine. Clock and
 * poll come from the environment, so waits can be simulated.
 */
#include "QuillmereHelperKit/line_socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "QuillmereHelperKit/secret_text.h"

namespace qm::helperkit {

// Sockets hold a reference to their environment, so the shared one is a static built on first use,
// not a temporary.
const LineSocketEnv& LineSocketEnv::system() {
  static const LineSocketEnv env{&clock::SystemClock(), [](struct pollfd* fds, nfds_t n, int ms) {
                                   return ::poll(fds, n, ms);
                                 }};
  return env;
}

uint64_t LineSocketEnv::deadlineAfter(double seconds) const {
  uint64_t now = clock->UptimeNanos();
  // Written as a negation so that NaN, which fails every comparison, also ends up here.
  if (!(seconds > 0)) return now;
  double nanos = seconds * static_cast<double>(clock::kNanosPerSecond);
  // Compared as doubles before the cast, because converting a double too large for uint64_t is
  // undefined. Infinity takes this exit too.
  if (nanos >= static_cast<double>(clock::kForever - now)) return clock::kForever;
  return now + static_cast<uint64_t>(nanos);
}

LineSocketError LineSocketError::systemError(int err) {
  return LineSocketError(Kind::system, err, std::string("socket error: ") + strerror(err));
}
LineSocketError LineSocketError::timedOut() {
  return LineSocketError(Kind::timedOut, 0, "the deadline passed");
}
LineSocketError LineSocketError::closed() {
  return LineSocketError(Kind::closed, 0, "the peer closed the connection");
}
LineSocketError LineSocketError::tooLong() {
  return LineSocketError(Kind::tooLong, 0, "a line is longer than 65536 bytes");
}

// `env` is kept by reference and must outlive the socket.
LineSocket::LineSocket(int fd, const LineSocketEnv& env) : fd_(fd), env_(env) {
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

LineSocket::~LineSocket() {
  if (fd_ >= 0) close(fd_);
  wipe(buffer_);  // a request line may have held an authorization form
}

void LineSocket::waitReady(short events, uint64_t deadline) {
  while (true) {
    uint64_t now = env_.clock->UptimeNanos();
    if (now >= deadline) throw LineSocketError::timedOut();
    uint64_t remaining = deadline - now;
    // Rounds up: 10.1 ms left becomes 11. Rounding down would turn the last part of a millisecond
    // into a zero timeout and spin until the deadline.
    uint64_t ms = (remaining + clock::kNanosPerMilli - 1) / clock::kNanosPerMilli;
    int slice = ms > static_cast<uint64_t>(kMaxPollSliceMs) ? kMaxPollSliceMs
                                                             : static_cast<int>(ms);
    struct pollfd p = {fd_, events, 0};
    int r = env_.poll(&p, 1, slice);
    if (r > 0) return;  // ready, hung up or failed: the next call tells
    // A slice that ran out (0) and an interrupted poll both loop, and the time left is worked out
    // afresh from the clock.
    if (r < 0 && errno != EINTR) throw LineSocketError::systemError(errno);
  }
}

void LineSocket::writeLine(std::string_view data, uint64_t deadline) {
  // A copy with the line feed, sent as one block; wiped afterwards, as the
  // line may hold an authorization form.
  std::string framed;
  // Room for everything up front keeps the appends from reallocating, which would leave an unwiped
  // copy of the line in freed memory.
  framed.reserve(data.size() + 1);
  framed.append(data);
  framed.push_back('\n');
  size_t sent = 0;
  try {
    while (sent < framed.size()) {
      ssize_t n = send(fd_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        // The kernel may take just part of the block; the next round continues from here.
        sent += static_cast<size_t>(n);
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitReady(POLLOUT, deadline);
      } else {
        throw LineSocketError::systemError(errno);
      }
    }
  } catch (...) {
    wipe(framed);
    throw;
  }
  wipe(framed);
}

std::string LineSocket::readLine(uint64_t deadline) {
  char chunk[kReadChunk];
  while (true) {
    size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      // Removed before the size check, so that after tooLong the next call starts at the following
      // line.
      buffer_.erase(0, lf + 1);
      if (line.size() > kMaxLine) throw LineSocketError::tooLong();
      return line;
    }
    // Checked before each read, so the buffer grows to at most 65536 + 16384 = 81920 bytes.
    if (buffer_.size() > kMaxLine) throw LineSocketError::tooLong();
    waitReady(POLLIN, deadline);
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      throw LineSocketError::closed();
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw LineSocketError::systemError(errno);
    }
  }
}

bool LineSocket::peerClosed() const {
  struct pollfd p = {fd_, POLLIN, 0};
  if (env_.poll(&p, 1, 0) < 1) return false;
  if (p.revents & (POLLERR | POLLNVAL)) return true;
  // Linux reports a hang-up together with data still waiting; the peer
  // counts as gone only once nothing is left to read.
  if (!(p.revents & POLLIN)) return (p.revents & POLLHUP) != 0;
  // Peeking leaves the byte for readLine; a result of 0 means end of stream.
  char c;
  return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::unique_ptr<LineSocket> LineSocket::connect(const std::string& path,
                                                const LineSocketEnv& env) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw LineSocketConnectError(strerror(errno));
  // Wrapped before connecting, so the descriptor is closed on every throw below.
  auto sock = std::make_unique<LineSocket>(fd, env);
  // Three outcomes: none when the path was refused, 0 when connected, otherwise the errno, taken
  // inside the callback before another call can change it.
  std::optional<int> r = withUnixAddress(path, [&](const struct sockaddr* addr, socklen_t len) {
    return ::connect(fd, addr, len) == 0 ? 0 : errno;
  });
  if (!r) {
    throw LineSocketConnectError(path.find('\0') != std::string::npos
                                     ? "socket path holds a NUL byte"
                                     : "socket path too long");
  }
  if (*r != 0) throw LineSocketConnectError(strerror(*r));
  return sock;
}

}  // namespace qm::helperkit
