#include "QuillmereCore/lab_event_log_wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace qm::core {

LabEventLogWake::LabEventLogWake(const std::string& folder, std::string fileName)
    : fileName_(std::move(fileName)) {
  stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd_ < 0) return;  // no way to end a wait without a limit: look every 100 ms
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  if (::inotify_add_watch(fd, folder.c_str(), IN_ONLYDIR | IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(fd);
    return;
  }
  inotifyFd_ = fd;
}

LabEventLogWake::~LabEventLogWake() {
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void LabEventLogWake::stop() {
  uint64_t one = 1;
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
}

bool LabEventLogWake::consumeLogEvents() {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  bool named = false;
  for (;;) {
    ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return named;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      // An overflowed queue may have dropped the log's own event.
      if ((e->mask & IN_Q_OVERFLOW) || (e->len > 0 && fileName_ == e->name)) named = true;
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
}

LabEventLogWake::Woken LabEventLogWake::wait(int limitMillis) {
  if (inotifyFd_ < 0) limitMillis = limitMillis < 0 ? kFallbackMillis : std::min(limitMillis, kFallbackMillis);
  for (;;) {
    pollfd p[2] = {{stopFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    int n = ::poll(p, inotifyFd_ >= 0 ? 2 : 1, limitMillis);  // a stop descriptor of -1 is skipped
    if (n < 0 && errno == EINTR) continue;
    if (p[0].revents & POLLIN) return Woken::stopped;
    if (n <= 0) return inotifyFd_ < 0 ? Woken::written : Woken::limit;
    if (consumeLogEvents()) return Woken::written;
    // Only other files of the folder changed: wait on (the limit restarts,
    // which only lengthens a wait that has no deadline to keep).
  }
}

}  // namespace qm::core
