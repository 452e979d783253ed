// Test support: a helper stand-in on a real Unix-domain socket in a private
// folder, answering each connection by a script, and simulated time for
// the client's waits.

#ifndef QM_QUILLMEREHELPERKIT_TESTING_SCRIPTED_HELPER_H_
#define QM_QUILLMEREHELPERKIT_TESTING_SCRIPTED_HELPER_H_

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/line_socket.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit::testing {

// Time that moves only inside poll: a poll that finds nothing ready moves the
// manual clock by its whole time-out.  Only for cases where the other side is
// silent (otherwise simulated time would run ahead of it).
class SimulatedTime {
 public:
  SimulatedTime() {
    env_.clock = &clock_;
    env_.poll = [this](struct pollfd* fds, nfds_t n, int ms) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        timeouts_.push_back(ms);
      }
      int r = ::poll(fds, n, 0);
      if (r == 0 && ms > 0) clock_.Advance(static_cast<uint64_t>(ms) * clock::kNanosPerMilli);
      return r;
    };
  }
  const LineSocketEnv& env() const { return env_; }
  clock::ManualClock& clock() { return clock_; }
  double elapsedSeconds() const {
    return static_cast<double>(clock_.UptimeNanos() - kStart) / clock::kNanosPerSecond;
  }
  uint64_t after(double seconds) const { return env_.deadlineAfter(seconds); }
  // The time-out of every poll so far, in milliseconds.
  std::vector<int> timeouts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return timeouts_;
  }

 private:
  static constexpr uint64_t kStart = 1000 * clock::kNanosPerSecond;
  clock::ManualClock clock_{kStart};
  LineSocketEnv env_;
  mutable std::mutex mu_;
  std::vector<int> timeouts_;  // guarded by mu_
};

// What a script does with one accepted connection: `request` is the first
// line the client sent ("" when it sent none before closing).
using Script = std::function<void(int fd, const std::string& request)>;

// Writes bytes to a descriptor, all of them (or until the peer is gone).
inline void sendAll(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

inline Script answerLines(std::vector<std::string> lines) {
  return [lines](int fd, const std::string&) {
    for (const std::string& l : lines) sendAll(fd, l + "\n");
  };
}

class ScriptedHelper {
 public:
  // Listens at `path`, or at a fresh socket in a private folder.
  explicit ScriptedHelper(std::string path = "") {
    if (path.empty()) {
      folder_ = std::make_unique<TempFolder>();
      path = *folder_ / "helper.sock";
    }
    path_ = path;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto ok = withUnixAddress(path_, [&](const struct sockaddr* a, socklen_t l) {
      return bind(listener_, a, l) == 0 && listen(listener_, 8) == 0;
    });
    EXPECT_TRUE(ok.value_or(false)) << path_;
  }
  ~ScriptedHelper() {
    join();
    close(listener_);
    unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  // Serves `count` connections, one after the other, each by `script`.
  // With `readRequest` false the script runs before anything is read.
  void serve(Script script, int count = 1, bool readRequest = true) {
    join();
    thread_ = std::thread([this, script, count, readRequest] {
      for (int i = 0; i < count; i++) {
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string request;
        if (readRequest) request = readOneLine(fd);
        {
          std::lock_guard<std::mutex> lock(mu_);
          requests_.push_back(request);
        }
        script(fd, request);
        close(fd);
      }
    });
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // The request lines received since the last call (after the script is
  // done).
  std::vector<std::string> takeRequests() {
    join();
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(requests_, {});
  }

 private:
  // The first line, read byte by byte so nothing after it is consumed; ""
  // when the client closes first.
  static std::string readOneLine(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

  std::unique_ptr<TempFolder> folder_;  // when the socket is in a folder of its own
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

}  // namespace qm::helperkit::testing

#endif  // QM_QUILLMEREHELPERKIT_TESTING_SCRIPTED_HELPER_H_
