// The transport of the helper protocol: a connected Unix-domain stream
// socket that carries one compact JSON text per line, every blocking step
// bounded by an absolute deadline.  The client and the helper's server use
// the same class.
//
// Framing: the bytes of one line, then one line feed (0x0A); no length
// prefix, no carriage return.  A line holds at most
// HelperProtocol::maxLineBytes (65536) bytes, line feed not counted; the
// reader enforces it, the writer does not.
//
// Deadlines are points on the monotonic clock of the socket's environment
// (so a wall-clock step changes no wait), computed once per exchange by the
// caller and passed to every step.  The descriptor is non-blocking and every
// wait happens inside poll, in slices of at most 60 s.  Writes use
// MSG_NOSIGNAL: a closed peer fails a write with EPIPE, never a signal.
//
// Threading: one thread at a time per socket; no lock.

#ifndef QM_QUILLMEREHELPERKIT_LINE_SOCKET_H_
#define QM_QUILLMEREHELPERKIT_LINE_SOCKET_H_

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"

namespace qm::helperkit {

// The clock and the one system call a test needs to replace: poll.  A test
// pairs a ManualClock with a poll that moves it, so waits of minutes are
// checked without waiting.
struct LineSocketEnv {
  using PollFn = std::function<int(struct pollfd* fds, nfds_t count, int timeoutMs)>;
  clock::Clock* clock = nullptr;
  PollFn poll;

  // The system clock and ::poll.
  static const LineSocketEnv& system();

  // The deadline `seconds` from now on this environment's clock
  // (saturating; negative or NaN seconds give now).
  uint64_t deadlineAfter(double seconds) const;
};

class LineSocketError : public std::runtime_error {
 public:
  enum class Kind { system, timedOut, closed, tooLong };

  static LineSocketError systemError(int err);
  static LineSocketError timedOut();
  static LineSocketError closed();
  static LineSocketError tooLong();

  Kind kind() const { return kind_; }
  int err() const { return err_; }  // the errno of a system error, else 0

 private:
  LineSocketError(Kind kind, int err, const std::string& text)
      : std::runtime_error(text), kind_(kind), err_(err) {}
  Kind kind_;
  int err_;
};

// Why a connection could not be made: the system's text for the failing
// call, or "socket path too long".
class LineSocketConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LineSocket {
 public:
  static constexpr size_t kReadChunk = 16384;
  static constexpr size_t kMaxLine = 65536;
  static constexpr int kMaxPollSliceMs = 60000;
  static constexpr size_t kMaxPathBytes = 103;

  // Takes ownership of a connected socket: makes it non-blocking.  The
  // descriptor is closed when the object is destroyed.
  explicit LineSocket(int fd, const LineSocketEnv& env = LineSocketEnv::system());
  ~LineSocket();
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  int fd() const { return fd_; }

  // Sends `data` and one line feed.  A write is always tried before the
  // deadline is looked at, so a line that fits into the send buffer goes out
  // even past the deadline; only a wait for room throws timedOut.  A closed
  // peer gives a system error with EPIPE.
  void writeLine(std::string_view data, uint64_t deadline);

  // The next line without its line feed.  A line already buffered is
  // returned without touching the socket or the deadline.  A line longer
  // than kMaxLine throws tooLong (and is consumed); so does an unterminated
  // tail longer than kMaxLine (left in place).  End of stream throws closed
  // (a partial line is lost).
  std::string readLine(uint64_t deadline);

  // Whether the peer has hung up, without blocking: false while unread data
  // is waiting.
  bool peerClosed() const;

  // Opens a client connection to the socket at `path`.  Throws
  // LineSocketConnectError.  Never waits: the socket is non-blocking
  // before it connects.
  static std::unique_ptr<LineSocket> connect(const std::string& path,
                                             const LineSocketEnv& env = LineSocketEnv::system());

 private:
  // Waits until `events` are ready or the deadline passes (timedOut).
  void waitReady(short events, uint64_t deadline);

  int fd_;
  const LineSocketEnv& env_;
  std::string buffer_;  // received bytes not yet returned as a line
};

// Builds the address of a Unix-domain socket path and calls `body` with it
// and its length; none (without calling `body`) when the path has more than
// LineSocket::kMaxPathBytes bytes or holds a NUL.
template <typename Body>
auto withUnixAddress(std::string_view path, Body&& body)
    -> std::optional<decltype(body(static_cast<const struct sockaddr*>(nullptr), socklen_t{}))> {
  if (path.size() > LineSocket::kMaxPathBytes || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return body(reinterpret_cast<const struct sockaddr*>(&addr), socklen_t{sizeof addr});
}

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_LINE_SOCKET_H_
