// The request loop on a real FUSE mount of a tiny file system: a request
// that keeps its worker busy (asleep or computing) does not hold up the
// requests behind it, deferred work runs when no request waits, a piece at
// a time, and holds none up either, the loop uses no processor time once
// requests stop and is not woken between requests that come with pauses
// between them, and it ends both when the file system is unmounted and
// when the session is told to exit while a worker waits in the kernel.

#define FUSE_USE_VERSION 312

#include "platform/fskit/fuse/fuse_loop.h"

#include <dirent.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fskit/fskit_idle.h"
#include "tests/support/test_support.h"

namespace qm::fskit::fuse {
namespace {

constexpr fuse_ino_t kSlow = 2;  // "slow": its getattr waits until released

struct TinyFs final : DeferredWork {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool slowEntered = false;
  bool released = false;
  // "slow"'s getattr computes until released instead of waiting asleep.
  bool slowComputes = false;  // guarded by mu
  // Deferred pieces: a lookup of "defer" puts off two, the first of which
  // waits until released as "slow" does.  `loop` is told of them.
  int queued = 0;       // guarded by mu
  int deferredRan = 0;  // guarded by mu
  bool overdue = false;  // guarded by mu
  int ranBeforeRoot = -1;  // guarded by mu: deferredRan when the root's getattr came
  // When set, every piece takes this long instead (outside the lock), and
  // the most pieces ever running at once are counted.
  int pieceMs = 0;     // guarded by mu
  int running = 0;     // guarded by mu
  int mostRunning = 0;  // guarded by mu
  RequestLoop* loop = nullptr;
  bool Pending() const override {
    std::lock_guard<std::mutex> g(mu);
    return queued > 0;
  }
  bool Overdue() const override {
    std::lock_guard<std::mutex> g(mu);
    return overdue;
  }
  void RunOne() override {
    std::unique_lock<std::mutex> l(mu);
    if (queued == 0) return;
    --queued;
    if (pieceMs > 0) {
      mostRunning = std::max(mostRunning, ++running);
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(pieceMs));
      l.lock();
      --running;
    } else if (deferredRan == 0) {
      slowEntered = true;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
    }
    ++deferredRan;
    cv.notify_all();
  }
};

TinyFs* Fs(fuse_req_t req) { return static_cast<TinyFs*>(fuse_req_userdata(req)); }

struct stat Attr(fuse_ino_t ino) {
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = ino == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  st.st_nlink = 1;
  return st;
}

void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (std::strcmp(name, "defer") == 0) {
    // Long enough for the standby to take over and wait in read(): the
    // work put off now has to reach it there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TinyFs* fs = Fs(req);
    {
      std::lock_guard<std::mutex> g(fs->mu);
      fs->queued += 2;
    }
    fs->loop->WorkDeferred();
    fuse_reply_err(req, ENOENT);
    return;
  }
  if (parent != FUSE_ROOT_ID || std::strcmp(name, "slow") != 0) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_entry_param e{};
  e.ino = kSlow;
  e.attr = Attr(kSlow);
  fuse_reply_entry(req, &e);  // attributes not kept: stat asks getattr
}

void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  if (ino == FUSE_ROOT_ID) {
    TinyFs* fs = Fs(req);
    std::lock_guard<std::mutex> g(fs->mu);
    if (fs->ranBeforeRoot < 0) fs->ranBeforeRoot = fs->deferredRan;
  }
  if (ino == kSlow) {
    TinyFs* fs = Fs(req);
    std::unique_lock<std::mutex> l(fs->mu);
    fs->slowEntered = true;
    fs->cv.notify_all();
    if (fs->slowComputes) {
      while (!fs->released) {
        l.unlock();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < until) {
        }
        l.lock();
      }
    } else {
      fs->cv.wait(l, [&] { return fs->released; });
    }
  }
  struct stat st = Attr(ino);
  fuse_reply_attr(req, &st, 0);
}

class FuseLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
    mountpoint_ = dir_.path() + "/m";
    ASSERT_EQ(::mkdir(mountpoint_.c_str(), 0755), 0);
    fuse_lowlevel_ops ops{};
    ops.lookup = Lookup;
    ops.getattr = Getattr;
    std::vector<std::string> argv_s = {"fuse_loop_test", "-o", "fsname=fuse_loop_test"};
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    se_ = fuse_session_new(&args, &ops, sizeof ops, &fs_);
    fuse_opt_free_args(&args);
    ASSERT_NE(se_, nullptr);
    ASSERT_EQ(fuse_session_mount(se_, mountpoint_.c_str()), 0);
    mounted_ = true;
  }
  // The loop ends first (told to stop, it stops the worker waiting in the
  // kernel), so that no worker reads the session's descriptor while the
  // unmount closes it.
  void TearDown() override {
    Release();
    if (loop_) loop_->Stop();
    if (thread_.joinable()) thread_.join();
    if (mounted_) fuse_session_unmount(se_);
    if (se_ != nullptr) fuse_session_destroy(se_);
  }

  void StartLoop(unsigned workers) {
    loop_ = std::make_unique<RequestLoop>(se_, workers, &fs_, &giveBacks_);
    fs_.loop = loop_.get();
    thread_ = std::thread([this] { result_ = loop_->Run(); });
  }
  void Release() {
    std::lock_guard<std::mutex> g(fs_.mu);
    fs_.released = true;
    fs_.cv.notify_all();
  }
  bool WaitSlowEntered() {
    std::unique_lock<std::mutex> l(fs_.mu);
    return fs_.cv.wait_for(l, std::chrono::seconds(30), [&] { return fs_.slowEntered; });
  }
  // stat() of a path on its own thread: its errno (0 on success), or
  // ETIMEDOUT when it has not answered within `seconds`.
  static int StatWithin(const std::string& path, int seconds) {
    auto done = std::make_shared<std::promise<int>>();
    auto answer = done->get_future();
    std::thread([path, done] {
      struct stat st {};
      done->set_value(::stat(path.c_str(), &st) == 0 ? 0 : errno);
    }).detach();
    if (answer.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) return ETIMEDOUT;
    return answer.get();
  }

  qm::testing::TempDir dir_;
  std::string mountpoint_;
  TinyFs fs_;
  qm::fskit::IdleGiveBacks giveBacks_;  // the loop's, run in its quiet spells
  fuse_session* se_ = nullptr;
  bool mounted_ = false;
  std::unique_ptr<RequestLoop> loop_;
  std::thread thread_;
  std::atomic<int> result_{-1};
};

// Whether the long request waits asleep or computes.
TEST_F(FuseLoopTest, ARequestThatKeepsItsWorkerBusyDoesNotHoldUpOthers) {
  StartLoop(4);
  for (const bool computes : {false, true}) {
    SCOPED_TRACE(computes ? "computing" : "asleep");
    {
      std::lock_guard<std::mutex> g(fs_.mu);
      fs_.slowComputes = computes;
      fs_.slowEntered = false;
      fs_.released = false;
    }
    auto slow = std::async(std::launch::async, [this] { return StatWithin(mountpoint_ + "/slow", 60); });
    ASSERT_TRUE(WaitSlowEntered());
    // The root's attributes come while "slow" is still being served.
    EXPECT_EQ(StatWithin(mountpoint_, 20), 0);
    EXPECT_EQ(StatWithin(mountpoint_ + "/missing", 20), ENOENT);
    Release();
    EXPECT_EQ(slow.get(), 0);
  }
  // The worker that was held up serves again, as do the others.
  EXPECT_EQ(StatWithin(mountpoint_ + "/slow", 20), 0);
}

TEST_F(FuseLoopTest, DeferredWorkRunsWhenNoRequestWaitsAndHoldsNoneUp) {
  StartLoop(4);
  EXPECT_EQ(StatWithin(mountpoint_ + "/defer", 20), ENOENT);
  // No request follows: the reader takes the work up on its own.
  ASSERT_TRUE(WaitSlowEntered());
  // A piece that takes long holds up no request.
  EXPECT_EQ(StatWithin(mountpoint_, 20), 0);
  Release();
  std::unique_lock<std::mutex> l(fs_.mu);
  EXPECT_TRUE(fs_.cv.wait_for(l, std::chrono::seconds(30), [&] { return fs_.deferredRan == 2; }));
  EXPECT_EQ(fs_.queued, 0);
}

// Pieces that keep the reader away longer than the standby waits run one
// after another: the standby reads meanwhile instead of starting the next
// piece beside the first, and every piece still runs.
TEST_F(FuseLoopTest, DeferredPiecesRunOneAtATime) {
  StartLoop(4);
  {
    std::lock_guard<std::mutex> g(fs_.mu);
    fs_.pieceMs = 5;
    fs_.queued = 6;
  }
  loop_->WorkDeferred();
  EXPECT_EQ(StatWithin(mountpoint_, 20), 0);
  std::unique_lock<std::mutex> l(fs_.mu);
  EXPECT_TRUE(fs_.cv.wait_for(l, std::chrono::seconds(30), [&] { return fs_.deferredRan == 6; }));
  EXPECT_EQ(fs_.mostRunning, 1);
}

TEST_F(FuseLoopTest, OverdueDeferredWorkGoesAheadOfWaitingRequests) {
  StartLoop(1);  // one worker: no standby reads while it serves
  auto slow = std::async(std::launch::async, [this] { return StatWithin(mountpoint_ + "/slow", 60); });
  ASSERT_TRUE(WaitSlowEntered());
  {
    std::lock_guard<std::mutex> g(fs_.mu);
    fs_.queued = 2;
    fs_.overdue = true;
    fs_.ranBeforeRoot = -1;
  }
  // The root's getattr waits in the kernel while the worker is held.
  auto root = std::async(std::launch::async, [this] { return StatWithin(mountpoint_, 60); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Release();
  EXPECT_EQ(slow.get(), 0);
  EXPECT_EQ(root.get(), 0);
  std::lock_guard<std::mutex> g(fs_.mu);
  EXPECT_EQ(fs_.ranBeforeRoot, 2) << "the overdue work waited behind the request";
}

// Once requests stop, no worker keeps a processor busy.
TEST_F(FuseLoopTest, TheLoopGoesQuietWhenRequestsStop) {
  StartLoop(4);
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    ASSERT_EQ(::stat(mountpoint_.c_str(), &st), 0) << std::strerror(errno);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto cpu = [] {
    timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
  };
  const double before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(cpu() - before, 30.0) << "ms of processor time in 300 ms without requests";
}

// The heap goes back to the system once per quiet spell: after the requests
// stop, not again while none come, and again after the next ones; the
// volumes' give-backs run just before each time.
TEST_F(FuseLoopTest, TheHeapIsGivenBackOnceEachTimeRequestsStop) {
  std::atomic<uint64_t> giveBacks{0};
  const int key = 0;
  giveBacks_.Add(&key, [&giveBacks] {
    giveBacks.fetch_add(1);
    return uint64_t{0};
  });
  struct Unregister {
    qm::fskit::IdleGiveBacks& registry;
    const void* key;
    ~Unregister() { registry.Remove(key); }
  } unregister{giveBacks_, &key};
  StartLoop(4);
  struct stat st {};
  auto trimsReach = [this](uint64_t n) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (loop_->IdleTrims() < n && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return loop_->IdleTrims();
  };
  for (int i = 0; i < 50; ++i) ASSERT_EQ(::stat(mountpoint_.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(trimsReach(1), 1u);
  EXPECT_EQ(giveBacks.load(), 1u);
  // Quiet for longer than the loop's idle time and its once-a-second look.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(loop_->IdleTrims(), 1u) << "given back again without a request in between";
  EXPECT_EQ(giveBacks.load(), 1u);
  ASSERT_EQ(::stat(mountpoint_.c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(trimsReach(2), 2u);
  EXPECT_EQ(giveBacks.load(), 2u);
}

// Voluntary context switches of every thread of this process but the
// calling one: how often the loop's threads slept and were woken (a thread
// that loses its processor to the caller it answered is not counted).
long SwitchesOfOtherThreads() {
  const pid_t self = static_cast<pid_t>(::gettid());
  long total = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == self) continue;
    std::ifstream status(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::atol(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  ::closedir(tasks);
  return total;
}

// Requests that come one at a time with short pauses between them (a
// program working through many small files) wake the loop about once each:
// the standby that takes over from a reader held up by a long request looks
// at most every millisecond or two, not every few hundred microseconds.
TEST_F(FuseLoopTest, RequestsWithPausesBetweenThemWakeTheLoopAboutOnceEach) {
  StartLoop(4);
  struct stat st {};
  for (int i = 0; i < 20; ++i) ASSERT_EQ(::stat(mountpoint_.c_str(), &st), 0) << std::strerror(errno);
  constexpr long kRequests = 400;
  const long before = SwitchesOfOtherThreads();
  ASSERT_GE(before, 0);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < kRequests; ++i) {
    ASSERT_EQ(::stat(mountpoint_.c_str(), &st), 0) << std::strerror(errno);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const long woken = SwitchesOfOtherThreads() - before;
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
  // One wake-up per request, one look per millisecond at most, and some to spare.
  EXPECT_LT(woken, kRequests + ms + 100) << "wake-ups of the loop's threads for " << kRequests
                                         << " requests in " << ms << " ms";
}

// The standby's steps, one look after another (times in microseconds past
// an origin; the note it keeps carried from row to row).  On a mount that
// is never idle the reader is away at most looks; the take-over time of a
// request that is over by then must not become a wait for the take-over
// time of the next request, and the next, which would wake the standby
// every request or two instead of once per look.
TEST(StandbyStepTest, TheStandbyWaitsForOneRequestsTakeOverTimePerLook) {
  constexpr uint64_t kOrigin = 1000000000000;  // ns
  const auto at = [](uint64_t us) { return us == 0 ? 0 : kOrigin + us * 1000; };
  struct Row {
    const char* what;
    uint64_t now, goneAt, lastRequest;  // us past the origin; goneAt 0: nobody reads
    bool reading;
    StandbyStep::Kind kind;
    uint64_t waitUs;
  };
  using K = StandbyStep;
  const Row rows[] = {
      {"reader in read(), a request 1 ms ago: the next look", 10000, 9000, 9000, true, K::kWait, 2000},
      {"the reader away 50 us: wait for its take-over time", 10050, 10000, 10000, false, K::kWait, 150},
      {"woken early, the same request: the rest of its time", 10120, 10000, 10000, false, K::kWait, 80},
      {"its take-over time met, the reader back and away again: the next look", 10200, 10170, 10170, false,
       K::kWait, 2000},
      {"a look finds that request still served: take over", 12200, 10170, 10170, false, K::kTakeOver, 0},
      {"a look finds another request served: wait for its time", 14200, 14100, 14100, false, K::kWait, 100},
      {"its time met with the reader back in read(): the next look", 14300, 14100, 14250, true, K::kWait, 2000},
      {"a look finds the reader away for exactly the take-over time", 16300, 16100, 16100, false, K::kTakeOver,
       0},
      {"a look 4 ms after the last request: sleep until woken", 20350, 16350, 16350, true, K::kSleep, 0},
      {"woken by a request that took the reader away", 20400, 20390, 20390, false, K::kWait, 190},
      {"its take-over time met with the reader still away: take over", 20590, 20390, 20390, false, K::kTakeOver,
       0},
      {"nobody has read yet", 30000, 0, 0, false, K::kTakeOver, 0},
  };
  uint64_t armed = 0;
  for (const Row& r : rows) {
    const StandbyStep step = NextStandbyStep(at(r.now), r.reading, at(r.goneAt), at(r.lastRequest), &armed);
    EXPECT_EQ(step.kind, r.kind) << r.what;
    if (r.kind == K::kWait) {
      EXPECT_EQ(step.waitNs, r.waitUs * 1000) << r.what;
    }
  }
}

TEST_F(FuseLoopTest, EndsWhenTheFileSystemIsUnmounted) {
  StartLoop(4);
  EXPECT_EQ(StatWithin(mountpoint_, 20), 0);
  ASSERT_EQ(::umount2(mountpoint_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  thread_.join();
  EXPECT_EQ(result_.load(), 0);
}

TEST_F(FuseLoopTest, EndsWhenTheSessionIsToldToExitWhileAWorkerWaitsForARequest) {
  StartLoop(2);
  EXPECT_EQ(StatWithin(mountpoint_, 20), 0);
  fuse_session_exit(se_);  // as the signal handlers do
  auto ended = std::async(std::launch::async, [this] { thread_.join(); });
  EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result_.load(), 0);
}

}  // namespace
}  // namespace qm::fskit::fuse
