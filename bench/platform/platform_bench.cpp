// Costs of the platform stand-ins that sit on hot paths: rendering a log
// line, a log call nobody listens to, handing work to a queue and getting
// the answer back, and a sixteen-way concurrent perform.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <memory>

#include "platform/dispatch/dispatch.h"
#include "platform/log/log.h"

namespace {

using qm::dispatch::ConcurrentPerform;
using qm::dispatch::Queue;
using qm::dispatch::Semaphore;
using qm::log::Level;
using qm::log::Logger;

// Accepts every record and keeps none.
class NullSink final : public qm::log::Sink {
 public:
  void Write(const qm::log::Record& r) override { benchmark::DoNotOptimize(r.message.data()); }
};

void BM_LogFormat(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = qm::log::Format(
        "[%{public}s] qntfs: /dev/%{public}s was loaded for a mount %{public}ld s ago and "
        "%{public}s; ending this module process so fskitd releases it",
        "MD-F122", "disk4s1", 60L, "never activated or unloaded");
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_LogFormat);

void BM_LogFormatNumbers(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = qm::log::Format("mft_no 0x%llx type 0x%x offset 0x%llx err %{errno}d ok %{bool}d",
                                     0x1234ULL, 0x80u, 0x4000ULL, 5, 1);
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_LogFormatNumbers);

void BM_LogToSink(benchmark::State& state) {
  auto sink = std::make_shared<NullSink>();
  qm::log::RemoveDefaultSink();
  qm::log::AddSink(sink);
  Logger log("com.marrowbylabs.quillmere.ntfsmodule", "mount");
  for (auto _ : state) {
    log.Notice("qntfs: load /dev/%{public}s writable=%{bool,public}d options=%{public}s", "disk4s1",
               1, "");
  }
  qm::log::RemoveSink(sink);
  qm::log::RestoreDefaultSink();
}
BENCHMARK(BM_LogToSink)->ThreadRange(1, 4);

void BM_LogFiltered(benchmark::State& state) {
  // A debug line with only the default stderr sink (threshold "default"):
  // the record is dropped before formatting.
  Logger log("com.marrowbylabs.quillmere.ntfsmodule", "kext");
  for (auto _ : state) log.Debug("page 0x%llx of %{public}s", 0x1000ULL, "$MFT");
}
BENCHMARK(BM_LogFiltered);

// The floor for a hand-off to another thread and back: a bare thread and a
// mutex/condition-variable ping-pong.  Queue round trips are reported
// against it.
void BM_RawThreadPingPong(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t sent = 0, answered = 0;
  bool stop = false;
  std::thread peer([&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || sent != answered; });
      if (stop) return;
      answered = sent;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mu);
    ++sent;
    cv.notify_all();
    cv.wait(lock, [&] { return answered == sent; });
  }
  {
    std::lock_guard<std::mutex> g(mu);
    stop = true;
    cv.notify_all();
  }
  peer.join();
}
BENCHMARK(BM_RawThreadPingPong)->UseRealTime();

void BM_SerialAsyncRoundTrip(benchmark::State& state) {
  auto q = Queue::Serial("bench.serial");
  Semaphore done;
  for (auto _ : state) {
    q->Async([&] { done.Signal(); });
    done.Wait();
  }
}
BENCHMARK(BM_SerialAsyncRoundTrip)->UseRealTime();

void BM_SerialSync(benchmark::State& state) {
  auto q = Queue::Serial("bench.sync");
  int n = 0;
  for (auto _ : state) q->Sync([&] { ++n; });
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_SerialSync)->UseRealTime();

void BM_SerialAsyncBatch(benchmark::State& state) {
  // Throughput of a busy lane: 1000 items queued, then drained.
  auto q = Queue::Serial("bench.batch");
  std::atomic<int> n{0};
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) q->Async([&] { n.fetch_add(1, std::memory_order_relaxed); });
    q->Drain();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SerialAsyncBatch)->UseRealTime();

void BM_GlobalAsyncRoundTrip(benchmark::State& state) {
  Queue& q = qm::dispatch::Global(qm::dispatch::Qos::kUtility);
  Semaphore done;
  for (auto _ : state) {
    q.Async([&] { done.Signal(); });
    done.Wait();
  }
}
BENCHMARK(BM_GlobalAsyncRoundTrip)->UseRealTime();

void BM_ConcurrentPerform16(benchmark::State& state) {
  std::atomic<size_t> sum{0};
  for (auto _ : state) {
    ConcurrentPerform(16, [&](size_t i) { sum.fetch_add(i, std::memory_order_relaxed); });
  }
  benchmark::DoNotOptimize(sum.load());
}
BENCHMARK(BM_ConcurrentPerform16)->UseRealTime();

}  // namespace
