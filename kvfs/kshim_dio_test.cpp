// The device I/O engine, aligned device I/O, gathering of asynchronous
// writes, device ioctls and the trace file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kvfs/kpi/disk.h"
#include "kvfs/kshim_test_fs.h"

namespace kshim_test {
namespace {

using Op = TestDevice::Op;

class DeviceIoTest : public KshimCacheTest {
 protected:
  void SetUp() override {
    KshimCacheTest::SetUp();
    dev_ = TestDevice::Memory(4 << 20);
    mp_ = NewMount(dev_.get());
    devvp_ = mp_->mnt_devvp;
  }
  void TearDown() override {
    kshim_dio_test_spin_clock(nullptr);
    kvfs_set_dio_mode(2);
    kvfs_set_dio_spin(300);
    kvfs_set_awrite(1);
    kvfs_set_aw_gather(50000);
    kvfs_set_dio_trace(nullptr);
    if (!kvfs_poisoned()) {
      kshim_devvp_free(devvp_);
      EXPECT_EQ(0, kshim_mount_free(mp_));
    } else {
      KeepForever(mp_);
      KeepForever(dev_.release());
    }
    KshimCacheTest::TearDown();
  }
  // A device-vnode buffer written asynchronously (handed to the gatherer).
  void AsyncWrite(uint64_t offset, uint32_t length, uint8_t fill) {
    buf_t bp = buf_getblk(devvp_, static_cast<daddr64_t>(offset / 512), static_cast<int>(length), 0, 0, 0);
    memset(reinterpret_cast<void*>(buf_dataptr(bp)), fill, length);
    buf_setflags(bp, B_ASYNC);
    ASSERT_EQ(0, buf_bwrite(bp));
  }
  // Runs `call` (device reads that the device holds) on a thread of its own
  // until the engine's wait runs out: the call answers EIO, the fatal names
  // `reason`, `requests` more requests and one more time-out are counted, and
  // the held reads finish after the caller has gone.
  void ExpectK13(int held, uint64_t requests, const char* reason,
                 const std::function<int()>& call) {
    UseManualClock();
    ASSERT_EQ(0, kvfs_set_wait_limit(1));
    dev_->Hold(TestDevice::kRead);
    uint64_t before[4];
    kvfs_dio_counters(before);
    std::atomic<bool> done{false};
    std::atomic<int> answer{0};
    std::thread caller([&] {
      answer = Guarded(call);
      done = true;
    });
    ASSERT_TRUE(dev_->WaitHeld(held));
    AdvanceUntil([&] { return done.load(); });
    caller.join();
    EXPECT_EQ(Q_EIO, answer.load());
    EXPECT_STREQ(reason, kvfs_fatal_reason());
    uint64_t after[4];
    kvfs_dio_counters(after);
    EXPECT_EQ(before[0] + requests, after[0]);
    EXPECT_EQ(before[2] + 1, after[2]);
    dev_->Release();
    EXPECT_TRUE(dev_->WaitQuiet());  // the workers finish the abandoned reads
    kshim_fatal_test_reset();
  }
  std::unique_ptr<TestDevice> dev_;
  mount_t mp_ = nullptr;
  vnode_t devvp_ = nullptr;
};

bool SameOps(const std::vector<Op>& a, const std::vector<Op>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].offset != b[i].offset || a[i].length != b[i].length) return false;
  }
  return true;
}

std::string Show(const std::vector<Op>& ops) {
  std::string s;
  for (const Op& op : ops) {
    s += "RWF"[op.kind];
    s += " " + std::to_string(op.offset) + "/" + std::to_string(op.length) + " ";
  }
  return s;
}

TEST_F(DeviceIoTest, UnalignedTransfersAreWidenedToTheAlignment) {
  const auto R = TestDevice::kRead;
  const auto W = TestDevice::kWrite;
  struct Case {
    uint32_t align;
    bool write;
    uint64_t offset;
    uint64_t length;
    std::vector<Op> ops;
  } cases[] = {
      {512, true, 700, 100, {{R, 512, 512}, {W, 512, 512}}},
      {512, true, 510, 4, {{R, 0, 1024}, {W, 0, 1024}}},
      {512, true, 1024, 512, {{W, 1024, 512}}},  // aligned: no read
      {0, true, 700, 100, {{R, 512, 512}, {W, 512, 512}}},  // 0 means 512
      {4096, true, 1000, 100, {{R, 0, 4096}, {W, 0, 4096}}},
      {512, false, 700, 100, {{R, 512, 512}}},
      {4096, false, 8192, 4096, {{R, 8192, 4096}}},
  };
  for (const Case& c : cases) {
    dev_->host()->align = c.align;
    dev_->ResetCounters();
    std::vector<uint8_t> before(8192), data(c.length, 0xC7), after(8192);
    dev_->Peek(0, before.data(), before.size());
    EXPECT_EQ(0, kshim_device_io(devvp_, c.write ? 1 : 0, c.offset, data.data(), c.length));
    EXPECT_TRUE(SameOps(c.ops, dev_->ops())) << c.align << " " << c.offset << ": " << Show(dev_->ops());
    dev_->Peek(0, after.data(), after.size());
    for (uint64_t i = 0; i < after.size(); ++i) {
      bool inside = c.write && i >= c.offset && i < c.offset + c.length;
      ASSERT_EQ(inside ? 0xC7 : before[i], after[i]) << "byte " << i;
    }
  }
}

TEST_F(DeviceIoTest, TransfersPastTheDeviceEndAnswerEioWithoutCallingTheHost) {
  uint8_t buf[1024] = {};
  uint64_t size = dev_->size();
  struct Case {
    int write;
    uint64_t offset;
    uint64_t length;
  } cases[] = {
      {1, size - 100, 200}, {1, size - 100, 101}, {0, size, 1}, {1, UINT64_MAX - 10, 20},
      {0, UINT64_MAX - 600, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Q_EIO, kshim_device_io(devvp_, c.write, c.offset, buf, c.length)) << c.offset;
  }
  EXPECT_TRUE(dev_->ops().empty()) << Show(dev_->ops());
  EXPECT_EQ(0, kshim_device_io(devvp_, 1, size - 512, buf, 512));  // the last block is fine
}

TEST_F(DeviceIoTest, TheModeDecidesWhichThreadCallsTheHost) {
  struct Case {
    int mode;
    bool guarded;
    bool direct;
  } cases[] = {
      {0, false, true}, {0, true, true}, {1, false, false}, {1, true, false},
      {2, false, true}, {2, true, false}, {4, false, true}, {4, true, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, kvfs_set_dio_mode(c.mode));
    EXPECT_EQ(c.mode, kvfs_dio_mode());
    uint64_t direct = kvfs_dio_direct();
    uint64_t counters[4];
    kvfs_dio_counters(counters);
    uint8_t buf[512];
    auto read = [&] { return kshim_dio(dev_->host(), KSHIM_DIO_READ, 0, buf, sizeof buf); };
    EXPECT_EQ(0, c.guarded ? Guarded(read) : read());
    EXPECT_EQ(direct + (c.direct ? 1 : 0), kvfs_dio_direct()) << c.mode << " " << c.guarded;
    uint64_t after[4];
    kvfs_dio_counters(after);
    EXPECT_EQ(counters[0] + 1, after[0]);
  }
  int32_t diag[2];
  kvfs_dio_diag(diag);
  EXPECT_EQ(25, diag[1]);  // the last worker run was at user-initiated QoS
}

// A host that holds its first 64 KiB in memory (filled with 0xAB, the
// device below holds zeros): reads of that range are answered there, on the
// caller's thread, in every mode but 0; a read that reaches past it is
// refused after scribbling on the buffer, and the device's bytes replace the
// scribble.  Pieces read together go to the device only where not held.
TEST_F(DeviceIoTest, ReadsTheHostHoldsInMemoryAreAnsweredWithoutTheDevice) {
  struct Memory {
    const kvfs_host* below;
    std::atomic<int> asked{0};
    static int ReadCached(void* ctx, uint64_t offset, void* buffer, uint64_t length) {
      auto* m = static_cast<Memory*>(ctx);
      ++m->asked;
      memset(buffer, offset + length <= 65536 ? 0xAB : 0xEE, length);
      return offset + length <= 65536 ? 0 : Q_EAGAIN;
    }
    static int Read(void* ctx, uint64_t offset, void* buffer, uint64_t length) {
      const kvfs_host* b = static_cast<Memory*>(ctx)->below;
      return b->read(b->ctx, offset, buffer, length);
    }
  } memory{dev_->host()};
  kvfs_host host = *dev_->host();
  host.ctx = &memory;
  host.read = Memory::Read;
  host.write = nullptr;
  host.read_cached = Memory::ReadCached;

  struct Case {
    int mode;
    bool guarded;
    uint64_t offset;
    bool fromMemory;
  } cases[] = {
      {2, true, 0, true},      {2, false, 61440, true}, {1, true, 4096, true},   {4, true, 8192, true},
      {2, true, 65536, false}, {2, true, 61952, false}, {1, false, 1 << 20, false},
      {0, true, 0, false},  // direct: the host's read, not asked
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, kvfs_set_dio_mode(c.mode));
    const uint64_t reads = dev_->reads();
    const uint64_t fromMemory = kvfs_dio_from_memory();
    std::vector<uint8_t> buf(4096, 0x55);
    auto read = [&] { return kshim_dio(&host, KSHIM_DIO_READ, c.offset, buf.data(), buf.size()); };
    EXPECT_EQ(0, c.guarded ? Guarded(read) : read()) << c.mode << " " << c.offset;
    const uint8_t want = c.fromMemory ? 0xAB : 0x00;
    EXPECT_EQ(std::vector<uint8_t>(4096, want), buf) << c.mode << " " << c.offset;
    EXPECT_EQ(reads + (c.fromMemory ? 0 : 1), dev_->reads()) << c.mode << " " << c.offset;
    EXPECT_EQ(fromMemory + (c.fromMemory ? 1 : 0), kvfs_dio_from_memory()) << c.mode << " " << c.offset;
  }
  EXPECT_EQ(7, memory.asked.load()) << "every queued mode asks first; mode 0 never";

  // Five pieces, the second and the fifth past the memory's end.
  ASSERT_EQ(0, kvfs_set_dio_mode(2));
  std::vector<std::vector<uint8_t>> bufs(5, std::vector<uint8_t>(512, 0x55));
  const uint64_t offsets[] = {0, 65536, 1024, 4096, 131072};
  kshim_dio_piece pieces[5];
  for (int i = 0; i < 5; ++i) pieces[i] = {offsets[i], bufs[static_cast<size_t>(i)].data(), 512};
  const uint64_t reads = dev_->reads();
  EXPECT_EQ(0, Guarded([&] { return kshim_dio_engine_many(&host, KSHIM_DIO_READ, pieces, 5); }));
  EXPECT_EQ(reads + 2, dev_->reads()) << "only the two pieces not held";
  for (int i = 0; i < 5; ++i) {
    const uint8_t want = offsets[i] < 65536 ? 0xAB : 0x00;
    EXPECT_EQ(std::vector<uint8_t>(512, want), bufs[static_cast<size_t>(i)]) << offsets[i];
  }
}

// Many threads at once through the queued modes, with spinning on and with
// spinning paused: every caller gets its own answer, in its own buffer.  A
// caller that sees its request done while spinning returns without the
// engine mutex and may end its thread (freeing its reusable request) at once.
TEST_F(DeviceIoTest, ConcurrentQueuedRequestsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  constexpr uint32_t kBlock = 4096;
  struct Case {
    int mode;
    uint32_t spin_us;
  } cases[] = {{2, 300}, {2, 0}, {1, 300}, {4, 300}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, kvfs_set_dio_mode(c.mode));
    ASSERT_EQ(0, kvfs_set_dio_spin(c.spin_us));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::vector<uint8_t> out(kBlock), in(kBlock);
        for (int i = 0; i < kRounds; ++i) {
          uint64_t offset = static_cast<uint64_t>(t) * kBlock;
          memset(out.data(), (t * kRounds + i) & 0xFF, kBlock);
          int we = Guarded([&] { return kshim_device_io(devvp_, 1, offset, out.data(), kBlock); });
          int re = Guarded([&] { return kshim_device_io(devvp_, 0, offset, in.data(), kBlock); });
          if (we != 0 || re != 0 || in != out) ++wrong;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, wrong.load()) << "mode " << c.mode << ", spin " << c.spin_us << " us";
  }
}

// A fake clock for the engine's spins: a shared base that only the test
// moves, plus a per-thread part that every reading moves on by the thread's
// step (1 µs).  So only the test's own thread, with a larger step, finds
// itself off its processor; the workers never do.
std::atomic<uint64_t> g_fake_base{1'000'000'000};
thread_local uint64_t t_fake_own = 0;
thread_local uint64_t t_fake_step = 1'000;
uint64_t FakeSpinNow() {
  t_fake_own += t_fake_step;
  return g_fake_base.load() + t_fake_own;
}

// A spin that finds itself off its processor for more than 0.5 ms pauses
// spinning; meanwhile requests are answered through the sleeping path.  The
// pause lasts 1 ms, doubles when the next loss follows soon after it ended,
// and is back to 1 ms after a calm spell.
TEST_F(DeviceIoTest, ASpinThatLostItsProcessorPausesSpinning) {
  ASSERT_EQ(0, kvfs_set_dio_mode(2));
  ASSERT_EQ(0, kvfs_set_dio_spin(0));  // workers go to sleep at once
  kshim_dio_test_spin_clock(FakeSpinNow);
  std::vector<uint8_t> data(512, 0x3C), in(512);
  dev_->Poke(8192, data.data(), data.size());
  auto read = [&] {
    std::fill(in.begin(), in.end(), 0);
    return Guarded([&] { return kshim_device_io(devvp_, 0, 8192, in.data(), in.size()); }) == 0 &&
           in == data;
  };
  auto lose_processor = [&] {  // one read whose spin finds 1 ms between two readings
    t_fake_step = 1'000'000;
    bool ok = read();
    t_fake_step = 1'000;
    return ok;
  };
  auto advance_us = [](uint64_t us) { g_fake_base += us * 1000; };

  EXPECT_TRUE(read());
  EXPECT_EQ(0, kshim_dio_spin_paused());  // 1 µs between readings: never off the processor

  EXPECT_TRUE(lose_processor());
  EXPECT_EQ(1, kshim_dio_spin_paused());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(read()) << i;
  EXPECT_EQ(1, kshim_dio_spin_paused());
  advance_us(1'100);
  EXPECT_EQ(0, kshim_dio_spin_paused());

  // Lost again soon after: 2 ms.
  EXPECT_TRUE(lose_processor());
  advance_us(1'500);
  EXPECT_EQ(1, kshim_dio_spin_paused());
  advance_us(600);
  EXPECT_EQ(0, kshim_dio_spin_paused());

  // After a calm spell: 1 ms again.
  advance_us(100'000);
  EXPECT_TRUE(lose_processor());
  EXPECT_EQ(1, kshim_dio_spin_paused());
  advance_us(1'100);
  EXPECT_EQ(0, kshim_dio_spin_paused());
  EXPECT_TRUE(read());
}

// A clock for the engine's spins that counts the readings of each thread:
// a thread that read it spun (every spin reads it first), one that did not
// waited asleep.  Real time otherwise, so that spins end as they would.
thread_local int t_spin_readings = 0;
uint64_t CountedSpinNow() {
  ++t_spin_readings;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The caller of a cache flush sleeps until a worker has it done, instead of
// spinning for it as for a read or a write: a flush (an fsync's, a journal
// commit's, an unmount's) is a device round trip that mostly outlasts a
// spin, and while the machine is busy a spinning caller takes the processor
// its worker needs.  The flush still runs on a worker, and its answer (an
// error too) reaches the caller.
TEST_F(DeviceIoTest, ACacheFlushIsWaitedForAsleep) {
  struct Forward {
    const kvfs_host* below;
    std::atomic<int> flushes{0};
    std::atomic<int> answer{0};
    std::thread::id on;
    static int Read(void* ctx, uint64_t offset, void* buffer, uint64_t length) {
      const kvfs_host* b = static_cast<Forward*>(ctx)->below;
      return b->read(b->ctx, offset, buffer, length);
    }
    static int Write(void* ctx, uint64_t offset, const void* buffer, uint64_t length) {
      const kvfs_host* b = static_cast<Forward*>(ctx)->below;
      return b->write(b->ctx, offset, buffer, length);
    }
    static int Flush(void* ctx) {
      auto* f = static_cast<Forward*>(ctx);
      f->on = std::this_thread::get_id();
      ++f->flushes;
      return f->answer.load();
    }
  } forward{dev_->host()};
  kvfs_host host = *dev_->host();
  host.ctx = &forward;
  host.read = Forward::Read;
  host.write = Forward::Write;
  host.flush = Forward::Flush;
  host.unmap = nullptr;
  host.read_cached = nullptr;

  ASSERT_EQ(0, kvfs_set_dio_mode(2));
  ASSERT_EQ(0, kvfs_set_dio_spin(300));
  struct Case {
    int kind;
    int answer;  // the host's flush answer
    bool spins;
  } cases[] = {
      {KSHIM_DIO_READ, 0, true},
      {KSHIM_DIO_WRITE, 0, true},
      {KSHIM_DIO_FLUSH, 0, false},
      {KSHIM_DIO_FLUSH, Q_EIO, false},
  };
  std::vector<uint8_t> buf(512, 0x5A);
  for (const Case& c : cases) {
    kshim_dio_test_spin_clock(CountedSpinNow);  // nothing learned: a caller that spins spins now
    forward.answer = c.answer;
    const int flushes = forward.flushes.load();
    forward.on = std::this_thread::get_id();
    uint64_t before[4];
    kvfs_dio_counters(before);
    t_spin_readings = 0;
    const int e = Guarded([&] {
      return c.kind == KSHIM_DIO_FLUSH ? kshim_dio_flush(&host)
                                       : kshim_dio(&host, c.kind, 4096, buf.data(), buf.size());
    });
    const int readings = t_spin_readings;
    EXPECT_EQ(c.answer, e) << c.kind;
    EXPECT_EQ(c.spins, readings > 0) << c.kind << ": " << readings << " readings of the spin clock";
    uint64_t after[4];
    kvfs_dio_counters(after);
    EXPECT_EQ(before[0] + 1, after[0]) << c.kind;
    if (c.kind == KSHIM_DIO_FLUSH) {
      EXPECT_EQ(flushes + 1, forward.flushes.load());
      EXPECT_NE(std::this_thread::get_id(), forward.on) << "the flush runs on a worker";
      EXPECT_EQ(before[3], after[3]) << "not counted as done while spinning";
    }
  }
}

// A worker that served a flush goes to sleep without spinning for the next
// request (what follows a flush comes later than a spin pays for), while one
// that served a read spins first.  The clock counts only the readings of the
// worker that served the request; the test waits until every worker sleeps.
std::atomic<std::thread::id> g_counted_worker{};
std::atomic<int> g_worker_readings{0};
uint64_t WorkerCountedSpinNow() {
  if (std::this_thread::get_id() == g_counted_worker.load()) ++g_worker_readings;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

TEST_F(DeviceIoTest, AWorkerSleepsRightAfterAFlush) {
  struct Forward {
    const kvfs_host* below;
    static int Read(void* ctx, uint64_t offset, void* buffer, uint64_t length) {
      g_counted_worker = std::this_thread::get_id();
      const kvfs_host* b = static_cast<Forward*>(ctx)->below;
      return b->read(b->ctx, offset, buffer, length);
    }
    static int Flush(void*) {
      g_counted_worker = std::this_thread::get_id();
      return 0;
    }
  } forward{dev_->host()};
  kvfs_host host = *dev_->host();
  host.ctx = &forward;
  host.read = Forward::Read;
  host.write = nullptr;
  host.flush = Forward::Flush;
  host.unmap = nullptr;
  host.read_cached = nullptr;
  auto all_asleep = [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int w[3];
    do {
      kshim_dio_test_workers(w);
      if (w[0] == w[1]) return true;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
  };
  ASSERT_EQ(0, kvfs_set_dio_mode(2));
  ASSERT_EQ(0, kvfs_set_dio_spin(300));
  std::vector<uint8_t> buf(512);
  struct Case {
    int kind;
    bool spins;
  } cases[] = {{KSHIM_DIO_FLUSH, false}, {KSHIM_DIO_READ, true}, {KSHIM_DIO_FLUSH, false}};
  for (const Case& c : cases) {
    kshim_dio_test_spin_clock(WorkerCountedSpinNow);  // nothing learned: a worker that spins spins now
    ASSERT_TRUE(all_asleep());
    g_counted_worker = std::thread::id();
    g_worker_readings = 0;
    EXPECT_EQ(0, Guarded([&] {
      return c.kind == KSHIM_DIO_FLUSH ? kshim_dio_flush(&host)
                                       : kshim_dio(&host, c.kind, 4096, buf.data(), buf.size());
    }));
    ASSERT_TRUE(all_asleep());
    EXPECT_EQ(c.spins, g_worker_readings.load() > 0) << c.kind << ": " << g_worker_readings.load();
  }
  g_counted_worker = std::thread::id();
}

// A clock for the engine's spins that stands still: a spin ends only when
// what it waits for has come (never by running out, never by a lost
// processor), so that a worker spinning for work still spins when the test's
// next request comes.  A thread can read it ahead by a constant of its own:
// to it, the spinner's last look for work is that long ago.
thread_local uint64_t t_still_ahead = 0;
uint64_t StillSpinNow() { return 1'000'000'000 + t_still_ahead; }

// Of the workers that finish together only one spins for the next request,
// the others sleep; and a request that a spinning worker takes wakes no
// sleeping one (which would only find the queue empty and spin beside it),
// unless the spinner has not looked for work lately (it lost its processor).
TEST_F(DeviceIoTest, OneWorkerSpinsForWorkAndTakesTheNextRequestWithoutAWakeUp) {
  ASSERT_EQ(0, kvfs_set_dio_mode(2));
  ASSERT_EQ(0, kvfs_set_dio_spin(300));
  std::vector<uint8_t> disk(1024);
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i * 13 + 1);
  dev_->Poke(8192, disk.data(), disk.size());
  // Waits until every worker sleeps or spins for work (or, with `asleep`,
  // until every one sleeps: a worker on its way to sleep passes through a
  // spin of no length); answers how many spin.
  auto settled_spinners = [](bool asleep = false) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int w[3];
    do {
      kshim_dio_test_workers(w);
      if (w[1] + w[2] == w[0] && (!asleep || w[2] == 0)) return w[2];
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return -1;
  };
  kshim_dio_test_spin_clock(StillSpinNow);

  // Two workers busy at once: the device holds both pieces until both are in flight.
  std::vector<uint8_t> a(512), b(512);
  kshim_dio_piece two[] = {{8192, a.data(), 512}, {8704, b.data(), 512}};
  dev_->Hold(TestDevice::kRead);
  std::atomic<int> answer{-1};
  std::thread caller([&] { answer = Guarded([&] { return kshim_device_read_pieces(devvp_, two, 2); }); });
  const bool both_in_flight = dev_->WaitHeld(2);
  dev_->Release();
  caller.join();
  ASSERT_TRUE(both_in_flight);
  EXPECT_EQ(0, answer.load());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), disk.begin()));
  EXPECT_TRUE(std::equal(b.begin(), b.end(), disk.begin() + 512));
  EXPECT_EQ(1, settled_spinners()) << "workers that finished together: one spins, the others sleep";

  // Each next request goes to the spinner: no sleeper is woken for it.
  const uint64_t woken = kshim_dio_test_wakeups();
  for (uint64_t at : {0, 512, 0}) {
    std::vector<uint8_t> in(512);
    EXPECT_EQ(0, Guarded([&] { return kshim_device_io(devvp_, 0, 8192 + at, in.data(), in.size()); }));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), disk.begin() + static_cast<long>(at))) << at;
    EXPECT_EQ(1, settled_spinners()) << at;
  }
  EXPECT_EQ(woken, kshim_dio_test_wakeups());

  // A spinner whose last look is 1 ms old to the caller covers nothing: a
  // sleeper is woken for the request.
  t_still_ahead = 1'000'000;
  {
    std::vector<uint8_t> in(512);
    EXPECT_EQ(0, Guarded([&] { return kshim_device_io(devvp_, 0, 8192, in.data(), in.size()); }));
    EXPECT_TRUE(std::equal(in.begin(), in.end(), disk.begin()));
  }
  t_still_ahead = 0;
  EXPECT_EQ(woken + 1, kshim_dio_test_wakeups());
  EXPECT_EQ(1, settled_spinners());

  // Real time again: the spinner finds itself off its processor since its
  // last look (the clock jumped) and sleeps; the pause that this starts is
  // ended too.
  kshim_dio_test_spin_clock(nullptr);
  EXPECT_EQ(0, settled_spinners(true));
  kshim_dio_test_spin_clock(nullptr);
}

TEST_F(DeviceIoTest, SettingsOutsideTheirRangeAreRefused) {
  for (int mode : {3, 5, -1, 100}) EXPECT_EQ(Q_EINVAL, kvfs_set_dio_mode(mode)) << mode;
  EXPECT_EQ(2, kvfs_dio_mode());
  EXPECT_EQ(Q_EINVAL, kvfs_set_dio_spin(10001));
  EXPECT_EQ(0, kvfs_set_dio_spin(10000));
  EXPECT_EQ(0, kvfs_set_dio_spin(0));
}

TEST_F(DeviceIoTest, CheckerEntryRefusesWhatTheHostCannotDo) {
  uint8_t buf[512];
  kvfs_host host = *dev_->host();
  host.write = nullptr;
  host.flush = nullptr;
  EXPECT_EQ(Q_EROFS, kshim_dio(&host, KSHIM_DIO_WRITE, 0, buf, 512));
  EXPECT_EQ(Q_EROFS, kshim_dev_io(&host, KSHIM_DIO_FLUSH, 0, nullptr, 0));
  EXPECT_EQ(0, kshim_dio_flush(&host));  // nothing to flush
  EXPECT_EQ(0, kshim_dio(&host, KSHIM_DIO_READ, 0, buf, 512));
  EXPECT_EQ(0, kshim_dev_flush(dev_->host()));
  EXPECT_EQ(1u, dev_->flushes());
  Guarded([] {
    panic("poison for the test");
    return 0;
  });
  EXPECT_EQ(Q_EIO, kshim_dio(dev_->host(), KSHIM_DIO_READ, 0, buf, 512));
  EXPECT_EQ(Q_EIO, kshim_device_io(devvp_, 0, 0, buf, 512));
  kshim_fatal_test_reset();
}

// Pieces read together land where single reads would put them, in every
// mode; a piece past the device end or a failed piece fails the whole read.
TEST_F(DeviceIoTest, PiecesReadTogetherAreCheckedAndPlacedLikeSingleReads) {
  std::vector<uint8_t> disk(64 * 1024);
  for (size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  dev_->Poke(0, disk.data(), disk.size());
  struct Piece {
    uint64_t offset;
    uint64_t length;
  };
  // Out of order, one unaligned (widened into a bounce buffer), one empty,
  // and more than the engine has in flight for one caller at once.
  std::vector<Piece> pieces = {{40960, 4096}, {700, 100}, {8192, 0}, {0, 512}};
  for (uint64_t k = 0; k < KSHIM_DIO_MAX_PIECES + 3; ++k) pieces.push_back({12288 + k * 1024, 512});
  for (int mode : {0, 1, 2}) {
    ASSERT_EQ(0, kvfs_set_dio_mode(mode));
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<kshim_dio_piece> io;
    for (const Piece& p : pieces) bufs.emplace_back(p.length + 1, 0xEE);
    for (size_t i = 0; i < pieces.size(); ++i) io.push_back({pieces[i].offset, bufs[i].data(), pieces[i].length});
    dev_->ResetCounters();
    ASSERT_EQ(0, kshim_device_read_pieces(devvp_, io.data(), io.size())) << mode;
    EXPECT_EQ(pieces.size() - 1, dev_->reads()) << mode;
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::vector<uint8_t> want(disk.begin() + static_cast<long>(pieces[i].offset),
                                disk.begin() + static_cast<long>(pieces[i].offset + pieces[i].length));
      want.push_back(0xEE);  // nothing written past the piece
      EXPECT_EQ(want, bufs[i]) << "mode " << mode << " piece " << i;
    }

    // The third piece fails: the read fails.
    dev_->ResetCounters();
    dev_->FailNth(TestDevice::kRead, 3, Q_EIO);
    EXPECT_EQ(Q_EIO, kshim_device_read_pieces(devvp_, io.data(), 6)) << mode;
    dev_->ClearFault();
  }
  // A piece past the device end: nothing is read.
  uint8_t a[512], b[512];
  kshim_dio_piece past[] = {{0, a, 512}, {dev_->size() - 256, b, 512}};
  dev_->ResetCounters();
  EXPECT_EQ(Q_EIO, kshim_device_read_pieces(devvp_, past, 2));
  EXPECT_EQ(0u, dev_->reads());
}

TEST_F(DeviceIoTest, AQueuedReadThatNeverReturnsEndsInK13) {
  ASSERT_EQ(0, kvfs_set_dio_mode(1));
  static uint8_t buf[512];  // the held worker writes into it after the caller has gone
  ExpectK13(1, 1, "K13: device read of 512 bytes at 1024 did not return in 2 s",
            [&] { return kshim_device_io(devvp_, 0, 1024, buf, 512); });
}

TEST_F(DeviceIoTest, PiecesThatNeverComeBackEndInK13) {
  static uint8_t bufs[3][512];  // held workers write into them after the caller has gone
  static kshim_dio_piece io[] = {{8192, bufs[0], 512}, {0, bufs[1], 512}, {4096, bufs[2], 512}};
  ExpectK13(3, 3, "K13: device read of 512 bytes at 8192 did not return in 2 s",
            [&] { return kshim_device_read_pieces(devvp_, io, 3); });
}

// A thread outside every guarded call (the write gatherer, a thread call)
// calls the host itself in mode 2; a watch keeps the time-out of a call that
// never comes back: past the wait limit it raises the K13 fatal (the volume
// is poisoned) and the late answer is EIO.  Afterwards a new watch serves the
// next direct call.
TEST_F(DeviceIoTest, ADirectCallThatNeverReturnsEndsInK13ThroughTheWatch) {
  ASSERT_EQ(2, kvfs_dio_mode());
  UseManualClock();
  ASSERT_EQ(0, kvfs_set_wait_limit(1));
  dev_->Hold(TestDevice::kRead);
  uint64_t before[4];
  kvfs_dio_counters(before);
  const uint64_t direct = kvfs_dio_direct();
  std::atomic<bool> done{false};
  std::atomic<int> answer{-1};
  std::thread caller([&] {
    uint8_t buf[512];
    answer = kshim_device_io(devvp_, 0, 1024, buf, sizeof buf);
    done = true;
  });
  ASSERT_TRUE(dev_->WaitHeld(1));
  EXPECT_EQ(direct + 1, kvfs_dio_direct()) << "the read runs on its caller's thread";
  AdvanceUntil([] { return kvfs_poisoned() != 0; });
  ASSERT_EQ(1, kvfs_poisoned());
  const std::string reason = kvfs_fatal_reason();
  EXPECT_EQ(0u, reason.find("K13: device read of 512 bytes at 1024 did not return in ")) << reason;
  uint64_t after[4];
  kvfs_dio_counters(after);
  EXPECT_EQ(before[2] + 1, after[2]);
  EXPECT_FALSE(done.load()) << "the caller is still in the host";
  dev_->Release();
  caller.join();
  EXPECT_EQ(Q_EIO, answer.load()) << "an answer after the time-out";
  kshim_fatal_test_reset();

  uint8_t buf[512];
  EXPECT_EQ(0, kshim_device_io(devvp_, 0, 0, buf, sizeof buf));
  EXPECT_EQ(direct + 2, kvfs_dio_direct());
  EXPECT_EQ(0, kvfs_poisoned());
}

// Callers and idle workers each keep spinning only while their spins mostly
// pay, look again now and then, and spin a few times as long as the answers
// they saw needed.  Side 0 is callers, side 1 idle workers; the spin setting
// is 300 µs.
TEST_F(DeviceIoTest, SpinsThatDoNotPayAreSkippedUntilAProbePays) {
  ASSERT_EQ(0, kvfs_set_dio_spin(300));
  struct Step {
    char outcome;  // 'p' paid (after ns), 'm' ran out, '-' nothing
    uint64_t ns;
    uint64_t next_length;  // the next wait's spin
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"nothing learned: the whole spin", {{'-', 0, 300'000}}},
      {"answers after 10 µs: 40 µs", {{'p', 10'000, 40'000}}},
      {"answers after 2 µs: never below 20 µs", {{'p', 2'000, 20'000}}},
      {"a moving average of the answers",
       {{'p', 10'000, 40'000}, {'p', 90'000, 80'000}, {'p', 1'000'000, 300'000}}},
      {"three misses in a row still spin", {{'m', 0, 300'000}, {'m', 0, 300'000}, {'m', 0, 300'000}}},
      {"the fourth miss stops spinning",
       {{'m', 0, 300'000}, {'m', 0, 300'000}, {'m', 0, 300'000}, {'m', 0, 0}}},
      {"a paid spin does not make up for four misses",
       {{'p', 10'000, 40'000}, {'m', 0, 40'000}, {'m', 0, 40'000}, {'m', 0, 40'000}, {'m', 0, 0}}},
      {"four paid spins make up for one miss",
       {{'m', 0, 300'000}, {'m', 0, 300'000}, {'m', 0, 300'000}, {'p', 10'000, 40'000},
        {'p', 10'000, 40'000}, {'p', 10'000, 40'000}, {'p', 10'000, 40'000}, {'m', 0, 40'000},
        {'m', 0, 0}}},
  };
  for (int side : {0, 1}) {
    for (const Case& c : cases) {
      kshim_dio_test_spin_clock(nullptr);  // forgets what was learned
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& st = c.steps[i];
        if (st.outcome != '-') kshim_dio_test_spin_outcome(side, st.outcome == 'p', st.ns);
        EXPECT_EQ(st.next_length, kshim_dio_test_spin_length(side))
            << "side " << side << ", " << c.what << ", step " << i;
      }
    }
  }

  // Once spinning stopped, every 16th wait spins the whole length to look;
  // a probe that pays turns spinning on again, one that runs out does not.
  kshim_dio_test_spin_clock(nullptr);
  for (int i = 0; i < 4; ++i) kshim_dio_test_spin_outcome(0, 0, 0);
  for (int round = 0; round < 2; ++round) {
    for (int i = 1; i < 16; ++i) EXPECT_EQ(0u, kshim_dio_test_spin_length(0)) << round << " " << i;
    EXPECT_EQ(300'000u, kshim_dio_test_spin_length(0)) << "the probe of round " << round;
    kshim_dio_test_spin_outcome(0, round == 1, 50'000);
  }
  EXPECT_EQ(200'000u, kshim_dio_test_spin_length(0)) << "spinning again, 4 × 50 µs";
  EXPECT_EQ(300'000u, kshim_dio_test_spin_length(1)) << "workers learned nothing";
}

TEST_F(DeviceIoTest, K6InjectionReachesTheDeviceWrites) {
  uint8_t buf[512] = {};
  // Kind 1: the (n+1)-th write is a fatal.
  ASSERT_EQ(0, kvfs_k6_inject(1, 1));
  EXPECT_EQ(0, Guarded([&] { return kshim_device_io(devvp_, 1, 0, buf, 512); }));
  EXPECT_EQ(Q_EIO, Guarded([&] { return kshim_device_io(devvp_, 1, 0, buf, 512); }));
  EXPECT_STREQ("K6 inject: fatal at a device write", kvfs_fatal_reason());
  EXPECT_EQ(1u, dev_->writes());
  kshim_fatal_test_reset();

  // Kind 3: the engine thread carrying the write hangs; the caller's wait
  // runs into the device time-out.
  UseManualClock();
  ASSERT_EQ(0, kvfs_set_wait_limit(1));
  ASSERT_EQ(0, kvfs_k6_inject(3, 0));
  static uint8_t hung[512];
  std::atomic<bool> done{false};
  std::atomic<int> answer{0};
  std::thread caller([&] {
    answer = Guarded([&] { return kshim_device_io(devvp_, 1, 4096, hung, 512); });
    done = true;
  });
  AdvanceUntil([&] { return done.load(); });
  caller.join();
  EXPECT_EQ(Q_EIO, answer.load());
  EXPECT_STREQ("K13: device write of 512 bytes at 4096 did not return in 2 s", kvfs_fatal_reason());
  EXPECT_EQ(1u, dev_->writes());  // the hung write never reached the host
  kshim_fatal_test_reset();
  KeepForever(dev_.release());  // the parked engine thread still points at its host record
}

TEST_F(DeviceIoTest, GatheredWritesAreSortedAndContiguousOnesMerged) {
  struct W {
    uint64_t offset;
    uint32_t length;
  };
  struct Case {
    const char* what;
    std::vector<W> writes;
    std::vector<W> device;
  } cases[] = {
      {"three contiguous, out of order", {{8192, 4096}, {0, 4096}, {4096, 4096}}, {{0, 12288}}},
      {"a gap splits", {{0, 4096}, {12288, 4096}, {4096, 4096}}, {{0, 8192}, {12288, 4096}}},
      {"overlapping: queue order, nothing merged",
       {{4096, 4096}, {2048, 4096}, {8192, 4096}}, {{4096, 4096}, {2048, 4096}, {8192, 4096}}},
  };
  const uint64_t kPlug = 3 << 20;
  for (const Case& c : cases) {
    // A first write held in the device keeps the gatherer busy while the
    // case's writes queue up, so that they are gathered in one round.
    dev_->ResetCounters();
    dev_->Hold(TestDevice::kWrite);
    AsyncWrite(kPlug, 4096, 0xEE);
    ASSERT_TRUE(dev_->WaitHeld(1));
    uint64_t stats[3];
    kvfs_aw_stats(stats);
    uint8_t fill = 1;
    for (const W& w : c.writes) AsyncWrite(w.offset, w.length, fill++);
    dev_->Release();
    kshim_wait_vnode_writes(devvp_, 0);
    std::vector<Op> got = dev_->writes_log();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(kPlug, got[0].offset);
    got.erase(got.begin());
    std::vector<Op> want;
    for (const W& w : c.device) want.push_back(Op{TestDevice::kWrite, w.offset, w.length});
    EXPECT_TRUE(SameOps(want, got)) << c.what << ": " << Show(got);
    uint64_t after[3];
    kvfs_aw_stats(after);
    EXPECT_EQ(stats[0] + c.writes.size(), after[0]) << c.what;
    EXPECT_EQ(stats[1] + 1 + c.device.size(), after[1]) << c.what;
    // The last write wins where two overlap; every byte is where it belongs.
    std::vector<uint8_t> disk(16384);
    dev_->Peek(0, disk.data(), disk.size());
    fill = 1;
    for (const W& w : c.writes) {
      bool later_overlap = false;
      for (size_t k = static_cast<size_t>(fill); k < c.writes.size(); ++k) {
        if (c.writes[k].offset < w.offset + w.length && w.offset < c.writes[k].offset + c.writes[k].length) {
          later_overlap = true;
        }
      }
      if (!later_overlap) {
        EXPECT_EQ(fill, disk[w.offset]) << c.what;
      }
      ++fill;
    }
    buf_invalidateblks(devvp_, 0, 0, 0);
  }
}

TEST_F(DeviceIoTest, AMergedWriteStaysWithinOneMegabyte) {
  dev_->Hold(TestDevice::kWrite);
  AsyncWrite(3 << 20, 4096, 0xEE);
  ASSERT_TRUE(dev_->WaitHeld(1));
  for (uint64_t i = 0; i < 257; ++i) AsyncWrite(i * 4096, 4096, static_cast<uint8_t>(i));
  dev_->Release();
  kshim_wait_vnode_writes(devvp_, 0);
  auto got = dev_->writes_log();
  ASSERT_EQ(3u, got.size()) << Show(got);
  EXPECT_EQ(0u, got[1].offset);
  EXPECT_EQ(1u << 20, got[1].length);
  EXPECT_EQ(1u << 20, got[2].offset);
  EXPECT_EQ(4096u, got[2].length);
  buf_invalidateblks(devvp_, 0, 0, 0);
}

// The process's processor time so far (every thread), in microseconds.
uint64_t ProcessCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// While a burst settles the gatherer sleeps: the writers, and whoever else
// needs a processor, have it meanwhile.  A gather time of 800 ms makes its
// settling step 200 ms long: a gatherer that spun through it would take
// about that much processor time, a sleeping one almost none.
TEST_F(DeviceIoTest, TheGathererSleepsWhileABurstSettles) {
  AsyncWrite(0, 4096, 1);  // the gatherer started and idle again
  kshim_wait_vnode_writes(devvp_, 0);
  kvfs_set_aw_gather(800000000);
  const uint64_t cpu0 = ProcessCpuMicros();
  const auto t0 = std::chrono::steady_clock::now();
  AsyncWrite(8192, 4096, 2);
  AsyncWrite(4096, 4096, 3);
  kshim_wait_vnode_writes(devvp_, 0);
  const uint64_t cpu = ProcessCpuMicros() - cpu0;
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(200)) << "the settling step was not waited for";
  EXPECT_LT(cpu, 60000u) << "processor time (us) while the burst settled";
  std::vector<uint8_t> disk(12288);
  dev_->Peek(0, disk.data(), disk.size());
  EXPECT_EQ(1, disk[0]);
  EXPECT_EQ(3, disk[4096]);
  EXPECT_EQ(2, disk[8192]);
  buf_invalidateblks(devvp_, 0, 0, 0);
}

TEST_F(DeviceIoTest, WithGatheringOffAsyncWritesGoStraightToTheDevice) {
  kvfs_set_awrite(0);
  uint64_t stats[3];
  kvfs_aw_stats(stats);
  AsyncWrite(0, 4096, 1);
  AsyncWrite(4096, 4096, 2);
  EXPECT_EQ(2u, dev_->writes_log().size());  // done by the time bwrite answered
  uint64_t after[3];
  kvfs_aw_stats(after);
  EXPECT_EQ(stats[0], after[0]);
  buf_invalidateblks(devvp_, 0, 0, 0);
}

TEST_F(DeviceIoTest, TheDeviceVnodeAnswersDiskIoctls) {
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  auto ioctl = [&](unsigned long cmd, void* data) {
    return VNOP_IOCTL(devvp_, cmd, static_cast<caddr_t>(data), 0, kshim_vfs_context());
  };
  EXPECT_EQ(0, ioctl(DKIOCGETBLOCKSIZE, &u32));
  EXPECT_EQ(512u, u32);
  EXPECT_EQ(0, ioctl(DKIOCGETBLOCKCOUNT, &u64));
  EXPECT_EQ(dev_->size() / 512, u64);
  EXPECT_EQ(0, ioctl(DKIOCGETFEATURES, &u32));
  EXPECT_EQ(uint32_t{DK_FEATURE_UNMAP}, u32);  // the test device's host can unmap
  u32 = 7;
  EXPECT_EQ(0, ioctl(DKIOCGETPHYSICALBLOCKSIZE, &u32));
  EXPECT_EQ(0u, u32);
  struct Set {
    uint32_t size;
    int error;
  } sets[] = {{1000, Q_EINVAL}, {256, Q_EINVAL}, {0, Q_EINVAL}, {4096, 0}};
  for (const Set& s : sets) {
    u32 = s.size;
    EXPECT_EQ(s.error, ioctl(DKIOCSETBLOCKSIZE, &u32)) << s.size;
  }
  EXPECT_EQ(0, ioctl(DKIOCGETBLOCKSIZE, &u32));
  EXPECT_EQ(4096u, u32);
  EXPECT_EQ(0, ioctl(DKIOCGETBLOCKCOUNT, &u64));
  EXPECT_EQ(dev_->size() / 4096, u64);
  EXPECT_EQ(Q_ENOTTY, ioctl(0x12345678, &u64));
  EXPECT_EQ(Q_EINVAL, ioctl(DKIOCGETBLOCKSIZE, nullptr));
  EXPECT_EQ(0, ioctl(DKIOCSYNCHRONIZECACHE, nullptr));
  EXPECT_EQ(0, ioctl(DKIOCSYNCHRONIZE, &u64));
  EXPECT_EQ(2u, dev_->flushes());
  dev_->DropFlush();
  EXPECT_EQ(0, ioctl(DKIOCSYNCHRONIZECACHE, nullptr));
  EXPECT_EQ(2u, dev_->flushes());
  // Other vnodes get their own ioctl operation (none here: 45).
  VnodeSpec s;
  vnode_t vp = NewVnode(mp_, s);
  EXPECT_EQ(Q_ENOTSUP, VNOP_IOCTL(vp, DKIOCGETBLOCKSIZE, reinterpret_cast<caddr_t>(&u32), 0, nullptr));
  vnode_recycle(vp);
  vnode_put(vp);
}

TEST_F(DeviceIoTest, UnmapGoesToTheHostExtentByExtent) {
  auto ioctl = [&](unsigned long cmd, void* data) {
    return VNOP_IOCTL(devvp_, cmd, static_cast<caddr_t>(data), 0, kshim_vfs_context());
  };
  const uint64_t size = dev_->size();
  std::vector<uint8_t> ones(8192, 0xAB);
  dev_->Poke(0, ones.data(), ones.size());
  dk_extent_t extents[] = {{4096, 4096}, {0, 0}, {1 << 20, 65536}};
  dk_unmap_t req{extents, 3, 0};
  ASSERT_EQ(0, ioctl(DKIOCUNMAP, &req));
  auto unmapped = dev_->unmapped();
  ASSERT_EQ(2u, unmapped.size());  // the empty extent is not sent
  EXPECT_EQ(4096u, unmapped[0].offset);
  EXPECT_EQ(4096u, unmapped[0].length);
  EXPECT_EQ(uint64_t{1} << 20, unmapped[1].offset);
  EXPECT_EQ(65536u, unmapped[1].length);
  uint8_t check[8192];
  dev_->Peek(0, check, sizeof check);
  EXPECT_EQ(0xAB, check[4095]);
  EXPECT_EQ(0, check[4096]);  // the memory device reads an unmapped range as zeros

  // Refusals: no argument, an extent array missing, an extent past the end
  // or wrapping around (nothing is sent then), a failing host.
  EXPECT_EQ(Q_EINVAL, ioctl(DKIOCUNMAP, nullptr));
  dk_unmap_t missing{nullptr, 1, 0};
  EXPECT_EQ(Q_EINVAL, ioctl(DKIOCUNMAP, &missing));
  dk_extent_t past[] = {{0, 4096}, {size - 4096, 8192}};
  dk_unmap_t past_req{past, 2, 0};
  EXPECT_EQ(Q_EINVAL, ioctl(DKIOCUNMAP, &past_req));
  dk_extent_t wrap[] = {{UINT64_MAX - 511, 4096}};
  dk_unmap_t wrap_req{wrap, 1, 0};
  EXPECT_EQ(Q_EINVAL, ioctl(DKIOCUNMAP, &wrap_req));
  EXPECT_EQ(2u, dev_->unmaps());
  dev_->FailNth(TestDevice::kUnmap, 3, Q_EIO);
  EXPECT_EQ(Q_EIO, ioctl(DKIOCUNMAP, &req));
  EXPECT_EQ(3u, dev_->unmaps());  // the first failure ends the request
  dev_->ClearFault();
}

TEST_F(DeviceIoTest, AHostWithoutUnmapOrWritesOffersNoUnmap) {
  uint32_t features = 0;
  dk_extent_t extent{0, 4096};
  dk_unmap_t req{&extent, 1, 0};
  struct Case {
    bool unmap, write;
    uint32_t features;
    int error;
  } cases[] = {{true, true, DK_FEATURE_UNMAP, 0},
               {false, true, 0, Q_ENOTSUP},
               {true, false, 0, Q_EROFS}};
  for (const Case& c : cases) {
    kvfs_host host = *dev_->host();
    if (!c.unmap) host.unmap = nullptr;
    if (!c.write) host.write = nullptr;
    vnode_t devvp = kshim_devvp_create(mp_, &host);
    ASSERT_NE(nullptr, devvp);
    EXPECT_EQ(0, VNOP_IOCTL(devvp, DKIOCGETFEATURES, reinterpret_cast<caddr_t>(&features), 0, nullptr));
    EXPECT_EQ(c.features, features) << c.unmap << c.write;
    EXPECT_EQ(c.error, VNOP_IOCTL(devvp, DKIOCUNMAP, reinterpret_cast<caddr_t>(&req), 0, nullptr));
    kshim_devvp_free(devvp);
  }
  EXPECT_EQ(1u, dev_->unmaps());
}

class TraceFileTest : public DeviceIoTest {
 protected:
  void SetUp() override {
    DeviceIoTest::SetUp();
    const char* tmp = getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/kvfs-trace-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    ASSERT_NE(nullptr, mkdtemp(buf.data()));
    dir_ = buf.data();
  }
  void TearDown() override {
    kvfs_set_dio_trace(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
    DeviceIoTest::TearDown();
  }
  std::string dir_;
};

TEST_F(TraceFileTest, EveryRequestIsTracedToAPrivateFile) {
  std::string path = dir_ + "/trace";
  ASSERT_EQ(0, kvfs_set_dio_trace(path.c_str()));
  uint8_t buf[512] = {};
  ASSERT_EQ(0, kshim_device_io(devvp_, 0, 1024, buf, 512));
  ASSERT_EQ(0, kshim_device_io(devvp_, 1, 2048, buf, 100));
  ASSERT_EQ(0, kvfs_set_dio_trace(nullptr));
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(0u, first.rfind("r 1024 512", 0)) << first;
  EXPECT_EQ(0u, second.rfind("w 2048 100", 0)) << second;
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(TraceFileTest, UnsafePlacesAreRefused) {
  std::string target = dir_ + "/target";
  std::string link = dir_ + "/link";
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_EQ(Q_ELOOP, kvfs_set_dio_trace(link.c_str()));  // a link is not followed
  struct stat st;
  EXPECT_NE(0, stat(target.c_str(), &st));

  std::string shared = dir_ + "/shared";
  ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
  ASSERT_EQ(0, chmod(shared.c_str(), 0777));
  EXPECT_EQ(Q_EACCES, kvfs_set_dio_trace((shared + "/trace").c_str()));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));  // sticky is not enough: others can still create
  EXPECT_EQ(Q_EACCES, kvfs_set_dio_trace((shared + "/trace").c_str()));
  EXPECT_EQ(Q_ENOENT, kvfs_set_dio_trace((dir_ + "/missing/trace").c_str()));
  EXPECT_EQ(Q_EINVAL, kvfs_set_dio_trace((dir_ + "/").c_str()));
}

}  // namespace
}  // namespace kshim_test
