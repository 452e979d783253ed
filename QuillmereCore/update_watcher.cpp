/*
 * Joins a thread that blocks on inotify to tasks on the runtime's executor. The reader thread
 * reports a batch of changes through a closure that posts to the executor, where poke() replaces
 * the pending settle task with a fresh one; the poll loop ends in the same poke(). Both tasks work
 * from copies of their settings and take a strong reference to the watcher just for short steps.
 * The reader likewise gets its descriptors by value and is ended through an eventfd.
 */
#include "QuillmereCore/update_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/clock/clock.h"

namespace qm::core {

// Negative retries become 0, so settle() still makes its first call.
UpdateWatcher::UpdateWatcher(async::Runtime& runtime, async::Duration quiet, async::Duration poll, int retries,
                             std::shared_ptr<WatchHandle> events, OnQuiet onQuiet)
    : runtime_(runtime),
      quiet_(quiet),
      poll_(poll),
      retries_(retries < 0 ? 0 : retries),
      events_(std::move(events)),
      onQuiet_(std::move(onQuiet)) {}

// Tasks still asleep hold weak references; they find the watcher gone when they wake and end by
// themselves.
UpdateWatcher::~UpdateWatcher() {
  if (events_) events_->stop();
}

void UpdateWatcher::start() {
  if (events_) {
    std::weak_ptr<UpdateWatcher> weak = weak_from_this();
    async::Executor* executor = &runtime_.executor();
    // This closure runs on the event source's thread, so it touches nothing of the watcher. The
    // weak pointer is locked on the executor: if that reference turns out to be the last, the
    // destructor runs there and not on the reader thread, which could not join itself.
    events_->start([weak, executor] {
      executor->post([weak] {
        if (auto self = weak.lock()) self->poke();
      });
    });
  }
  if (!polling_.valid()) polling_ = async::spawn(runtime_, pollLoop(weak_from_this(), poll_));
}

// The new task starts with a full quiet period and all its retries. The poll pokes too, so the
// poll interval has to be longer than the quiet period, or each poll would cancel the settle
// before it fires.
void UpdateWatcher::poke() {
  debounce_.cancel();
  debounce_ = async::spawn(runtime_, settle(weak_from_this(), quiet_, retries_));
}

void UpdateWatcher::stop() {
  if (events_) events_->stop();
  polling_.cancel();
  polling_ = {};
  debounce_.cancel();
  debounce_ = {};
}

async::Task<void> UpdateWatcher::settle(std::weak_ptr<UpdateWatcher> self, async::Duration quiet, int retries) {
  async::TaskContext& ctx = co_await async::currentTask();
  // Each attempt waits first: with 3 s and 10 retries there are up to 11 calls, the last at least
  // 33 s after the poke.
  for (int attempt = 0; attempt <= retries; ++attempt) {
    try {
      co_await async::sleepFor(quiet);
    } catch (const async::CancellationError&) {
      // An interrupted wait counts as finished; the test below ends it.
    }
    OnQuiet call;
    {
      // The strong reference ends with this block, before the callback is awaited, so a slow
      // callback does not keep the watcher alive. That is why the callback is copied out.
      auto watcher = self.lock();
      if (ctx.isCancelled() || !watcher) co_return;
      ++watcher->settledCalls_;
      call = watcher->onQuiet_;
    }
    bool settled = co_await call();
    if (settled || ctx.isCancelled()) co_return;
  }
}

async::Task<void> UpdateWatcher::pollLoop(std::weak_ptr<UpdateWatcher> self, async::Duration poll) {
  async::TaskContext& ctx = co_await async::currentTask();
  for (;;) {
    try {
      co_await async::sleepFor(poll);
    } catch (const async::CancellationError&) {
    }
    if (ctx.isCancelled()) co_return;
    auto watcher = self.lock();
    if (!watcher) co_return;
    watcher->poke();
  }
}

// --- inotify

namespace {

// IN_CLOSE_WRITE reports a write when the file is closed, not at each chunk. IN_ONLYDIR makes
// adding a watch fail for anything but a folder.
constexpr uint32_t kWatchMask = IN_ONLYDIR | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

bool endsWithApp(const std::string& name) {
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0;
}

// Every folder below `dir` (not following links), at most `room` of them.
void collectFolders(const std::string& dir, std::vector<std::string>& out, size_t room) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // `out` already holds folders from earlier bundles, and they count towards `room`.
    if (name == "." || name == ".." || out.size() >= room) continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(path);
    collectFolders(path, out, room);
  }
  ::closedir(d);
}

}  // namespace

InotifyFolderEvents::InotifyFolderEvents(std::vector<std::string> paths) : paths_(std::move(paths)) {}

InotifyFolderEvents::~InotifyFolderEvents() { stop(); }

void InotifyFolderEvents::rescan(int inotifyFd, std::map<int, std::string>& watches) const {
  std::vector<std::string> folders;
  for (const std::string& top : paths_) {
    folders.push_back(top);
    DIR* d = ::opendir(top.c_str());
    if (!d) continue;
    std::vector<std::string> bundles;
    while (dirent* e = ::readdir(d)) {
      if (endsWithApp(e->d_name)) bundles.push_back(top + "/" + e->d_name);
    }
    ::closedir(d);
    for (const std::string& b : bundles) {
      struct stat st;
      if (::lstat(b.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      folders.push_back(b);
      collectFolders(b, folders, kMaxWatches);
    }
  }
  std::map<int, std::string> now;
  for (const std::string& f : folders) {
    if (now.size() >= kMaxWatches) break;
    // For a folder that is already watched inotify returns the same descriptor, so a rescan keeps
    // existing watches and a renamed folder just gets its new path.
    int wd = ::inotify_add_watch(inotifyFd, f.c_str(), kWatchMask);
    if (wd >= 0) now[wd] = f;
  }
  // Folders that left the tree (a bundle renamed away) are no longer watched.
  for (const auto& [wd, path] : watches) {
    // Removing a watch queues an IN_IGNORED event, so a scan that drops folders causes one more
    // read and scan, which then finds nothing to drop.
    if (!now.count(wd)) ::inotify_rm_watch(inotifyFd, wd);
  }
  watches = std::move(now);
}

void InotifyFolderEvents::start(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(mu_);
  if (reader_.joinable()) return;
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return;
  int stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd < 0) {
    ::close(in);
    return;
  }
  inotifyFd_ = in;
  stopFd_ = stopFd;
  // The first scan happens before start() returns, so nothing written
  // after it is missed.
  std::map<int, std::string> watches;
  rescan(in, watches);
  reader_ = std::thread([this, in, stopFd, changed = std::move(changed), watches = std::move(watches)]() mutable {
    run(in, stopFd, changed, watches);
  });
}

void InotifyFolderEvents::run(int inotifyFd, int stopFd, const std::function<void()>& changed,
                              std::map<int, std::string>& watches) {
  alignas(inotify_event) char buf[16384];
  // Reads what is pending; false when stop was asked.
  auto waitAndRead = [&](int timeoutMillis, bool& got) {
    pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMillis);
    if (n < 0 && errno != EINTR) return false;
    // Tested before the events are read, so a stop wins over pending changes.
    if (fds[1].revents) return false;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      while (::read(inotifyFd, buf, sizeof buf) > 0) got = true;
      // The events' contents are not looked at; the scan finds out what changed, and new folders
      // are watched before changed() runs.
      if (got) rescan(inotifyFd, watches);
    }
    return true;
  };
  for (;;) {
    bool got = false;
    if (!waitAndRead(-1, got)) return;
    if (!got) continue;
    changed();
    // Gather what follows into batches of kGatherMillis.
    for (;;) {
      bool more = false;
      uint64_t start = clock::SystemClock().UptimeNanos();
      for (;;) {
        // The window is fixed from `start`, not extended by events: after 120 ms the next wait is
        // at most 380 ms. A window without events ends the gathering, and the next change is again
        // reported at once.
        uint64_t spent = (clock::SystemClock().UptimeNanos() - start) / clock::kNanosPerMilli;
        if (spent >= kGatherMillis) break;
        if (!waitAndRead(static_cast<int>(kGatherMillis - spent), more)) return;
      }
      if (!more) break;
      changed();
    }
  }
}

void InotifyFolderEvents::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reader_.joinable()) return;
  uint64_t one = 1;
  (void)::write(stopFd_, &one, sizeof one);
  // The join happens under mu_, which the reader never takes. It must not be reached from the
  // `changed` closure, as the thread would wait for itself. The descriptors are closed afterwards,
  // so the reader can't poll a number that has been reused.
  reader_.join();
  ::close(inotifyFd_);
  ::close(stopFd_);
  inotifyFd_ = stopFd_ = -1;
}

}  // namespace qm::core
