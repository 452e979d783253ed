// qm-helper-test-client: a raw client of the helper's socket for tests,
// run as a process of its own (so the daemon sees a real peer).
//
//   qm-helper-test-client --socket PATH [--uid N] [--send TEXT] [--no-newline]
//                         [--hold] [--timeout SECONDS]
//
// --uid N        drops to user and group N before connecting
// --send TEXT    writes TEXT (and a line feed unless --no-newline)
// --hold         after the first line received, also watches its standard
//                input: a byte there is sent on to the daemon, the end of
//                it (the test closes it) closes the connection; without
//                it, reads until the daemon closes
// --timeout S    gives up after S seconds with nothing received (120: longer
//                than the helper's own deadlines for a tool, such as the
//                unmount's 60 s, so that a slow tool on a loaded machine is
//                waited for and only a daemon that hangs is not)
// Every line received is printed to standard output as it arrives.  Exit
// status 0, or 2 when the connection could not be made.

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QuillmereHelperKit/line_socket.h"

int main(int argc, char** argv) {
  std::string socketPath, send;
  bool haveSend = false, newline = true, hold = false;
  int uid = -1;
  int timeoutMs = 120000;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--socket") socketPath = next();
    else if (a == "--uid") uid = std::atoi(next().c_str());
    else if (a == "--send") send = next(), haveSend = true;
    else if (a == "--no-newline") newline = false;
    else if (a == "--hold") hold = true;
    else if (a == "--timeout") timeoutMs = std::atoi(next().c_str()) * 1000;
  }
  if (uid >= 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      std::perror("drop privileges");
      return 2;
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto connected = qm::helperkit::withUnixAddress(socketPath, [&](const struct sockaddr* a, socklen_t n) {
    return ::connect(fd, a, n) == 0;
  });
  if (!connected || !*connected) {
    std::perror("connect");
    return 2;
  }
  if (haveSend) {
    std::string data = send + (newline ? "\n" : "");
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  std::string pending;
  bool sawLine = false;
  char buf[65536];
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    int count = hold && sawLine ? 2 : 1;
    int r = ::poll(p, count, timeoutMs);
    if (r <= 0) break;
    if (count == 2 && p[1].revents) {
      char c;
      if (::read(0, &c, 1) <= 0) break;  // the test let go
      (void)!::send(fd, &c, 1, MSG_NOSIGNAL);
    }
    if (!p[0].revents) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      sawLine = true;
    }
  }
  ::close(fd);
  return 0;
}
