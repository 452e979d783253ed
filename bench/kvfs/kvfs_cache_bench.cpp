// Hot paths of the emulation layer's caches and device I/O: a buffer-cache
// hit, a page-cache lookup, a cached 4 KiB read and a small file's first
// write, device throughput through the I/O engine against plain pread/pwrite
// on the same image file, and how many 4 KiB sequential asynchronous writes
// the gatherer merges into one device write.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_objects.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kImageSize = 256ull << 20;
constexpr uint64_t kMiB = 1 << 20;

// An image file under $TMPDIR (or /tmp) with a plain pread/pwrite host, the
// same calls the raw benchmarks make.
struct Image {
  Image() {
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/kvfs-bench-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    fd = mkstemp(buf.data());
    if (fd < 0) abort();
    unlink(buf.data());
    if (ftruncate(fd, static_cast<off_t>(kImageSize)) != 0) abort();
    std::vector<uint8_t> fill(kMiB, 0x5A);
    for (uint64_t off = 0; off < kImageSize; off += kMiB) {
      if (pwrite(fd, fill.data(), kMiB, static_cast<off_t>(off)) != static_cast<ssize_t>(kMiB)) abort();
    }
    host.ctx = this;
    host.size = kImageSize;
    host.align = 512;
    host.read = [](void* ctx, uint64_t off, void* b, uint64_t len) -> int {
      auto* im = static_cast<Image*>(ctx);
      if (off > kImageSize || len > kImageSize - off) return Q_EIO;
      return pread(im->fd, b, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len) ? 0 : Q_EIO;
    };
    host.write = [](void* ctx, uint64_t off, const void* b, uint64_t len) -> int {
      auto* im = static_cast<Image*>(ctx);
      if (off > kImageSize || len > kImageSize - off) return Q_EIO;
      return pwrite(im->fd, b, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len) ? 0 : Q_EIO;
    };
    host.flush = nullptr;
    mp = kshim_mount_alloc();
    vfsioattr io{};
    io.io_devblocksize = 512;
    vfs_setioattr(mp, &io);
    devvp = kshim_devvp_create(mp, &host);
  }
  int fd;
  kvfs_host host{};
  mount_t mp;
  vnode_t devvp;
};

Image& TheImage() {
  static Image* image = new Image();
  return *image;
}

// Threads of this process (the engine's workers among them).
int ThreadCount() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

void BM_BufferCacheHit(benchmark::State& state) {
  Image& im = TheImage();
  buf_t bp;
  buf_meta_bread(im.devvp, 64, 4096, nullptr, &bp);
  buf_brelse(bp);
  for (auto _ : state) {
    buf_meta_bread(im.devvp, 64, 4096, nullptr, &bp);
    benchmark::DoNotOptimize(buf_dataptr(bp));
    buf_brelse(bp);
  }
}
BENCHMARK(BM_BufferCacheHit);

// A file vnode with pages 0..63 cached (1 MiB).
vnode_t CachedFile() {
  static vnode_t vp = [] {
    Image& im = TheImage();
    vnode_fsparam p{};
    p.vnfs_mp = im.mp;
    p.vnfs_vtype = VREG;
    p.vnfs_filesize = static_cast<off_t>(kMiB);
    vnode_t v;
    if (vnode_create(VNCREATE_FLAVOR, sizeof p, &p, &v) != 0) abort();
    upl_t upl;
    if (ubc_create_upl(v, 0, static_cast<int>(kMiB), &upl, nullptr, 0) != 0) abort();
    ubc_upl_commit(upl);
    return v;
  }();
  return vp;
}

void BM_PageCacheLookup(benchmark::State& state) {
  vnode_t vp = CachedFile();
  int flags;
  off_t off = 0;
  for (auto _ : state) {
    ubc_page_op(vp, off, 0, nullptr, &flags);
    benchmark::DoNotOptimize(flags);
    off = (off + PAGE_SIZE) & (static_cast<off_t>(kMiB) - 1);
  }
}
BENCHMARK(BM_PageCacheLookup);

// A 4 KiB read that the page cache answers (copy out of a cached page).
void BM_PageCacheRead4K(benchmark::State& state) {
  vnode_t vp = CachedFile();
  std::vector<uint8_t> out(4096);
  off_t off = 0;
  for (auto _ : state) {
    uio_t uio = uio_create(1, off, UIO_SYSSPACE, UIO_READ);
    uio_addiov(uio, CAST_USER_ADDR_T(out.data()), out.size());
    int resid = 4096;
    cluster_copy_ubc_data(vp, uio, &resid, 0);
    kshim_free(uio);
    off = (off + 4096) & (static_cast<off_t>(kMiB) - 1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_PageCacheRead4K);

// A small file's first write: 4,500 bytes at the start of a page not yet
// cached, past the end of file (what each file of an untar costs the page
// cache).  After as many writes as the argument says the pages go, outside
// the timing: 1,024 pages (16 MiB) stay in the processor's caches, 8,192
// (128 MiB, the untar's) do not.
void BM_FirstWriteOfASmallFile(benchmark::State& state) {
  const auto pages = static_cast<uint64_t>(state.range(0));
  Image& im = TheImage();
  vnode_fsparam p{};
  p.vnfs_mp = im.mp;
  p.vnfs_vtype = VREG;
  p.vnfs_filesize = 0;
  vnode_t vp;
  if (vnode_create(VNCREATE_FLAVOR, sizeof p, &p, &vp) != 0) abort();
  std::vector<uint8_t> data(4500, 0xA5);
  uint64_t page = 0;
  for (auto _ : state) {
    const auto off = static_cast<off_t>(page * PAGE_SIZE);
    const auto end = off + static_cast<off_t>(data.size());
    uio_t uio = uio_create(1, off, UIO_SYSSPACE, UIO_WRITE);
    uio_addiov(uio, CAST_USER_ADDR_T(data.data()), data.size());
    if (cluster_write(vp, uio, off, end, 0, 0, 0) != 0) state.SkipWithError("write failed");
    kshim_free(uio);
    if (++page == pages) {
      state.PauseTiming();
      ubc_setsize(vp, 0);
      page = 0;
      state.ResumeTiming();
    }
  }
  ubc_setsize(vp, 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_FirstWriteOfASmallFile)->ArgName("pages")->Arg(1024)->Arg(8192);

// 1 MiB transfers on the cached image: arg 0 read, 1 write; the second arg is
// the engine mode (-1: plain pread/pwrite, the floor).  kvfs_dio_bench
// compares the same transfers side by side, round by round, also with the
// page cache out of the way.
void BM_Device1M(benchmark::State& state) {
  Image& im = TheImage();
  bool write = state.range(0) != 0;
  int mode = static_cast<int>(state.range(1));
  if (mode >= 0) kvfs_set_dio_mode(mode);
  void* mem = aligned_alloc(4096, kMiB);
  if (mem == nullptr) abort();
  memset(mem, 0xA5, kMiB);
  auto* buf = static_cast<uint8_t*>(mem);
  uint64_t off = 0;
  for (auto _ : state) {
    int e;
    if (mode < 0) {
      ssize_t n = write ? pwrite(im.fd, buf, kMiB, static_cast<off_t>(off))
                        : pread(im.fd, buf, kMiB, static_cast<off_t>(off));
      e = n == static_cast<ssize_t>(kMiB) ? 0 : Q_EIO;
    } else {
      e = kshim_device_io(im.devvp, write ? 1 : 0, off, buf, kMiB);
    }
    if (e != 0) state.SkipWithError("device I/O failed");
    off = (off + kMiB) % kImageSize;
  }
  kvfs_set_dio_mode(2);
  free(mem);
  state.counters["threads"] = static_cast<double>(ThreadCount());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Device1M)
    ->ArgNames({"write", "mode"})
    ->Args({0, -1})->Args({0, 0})->Args({0, 2})->Args({0, 1})
    ->Args({1, -1})->Args({1, 0})->Args({1, 2})->Args({1, 1})
    ->UseRealTime();

// The engine's own cost: a 4 KiB read from a device that answers at once, so
// all that is measured is the way to the host callback and back (direct, or
// the hand-off to a worker and the wake-up of the caller).  Arg: the mode.
void BM_EngineHandoff(benchmark::State& state) {
  static kvfs_host null_host = [] {
    kvfs_host h{};
    h.size = kImageSize;
    h.align = 512;
    h.read = [](void*, uint64_t, void*, uint64_t) -> int { return 0; };
    return h;
  }();
  int mode = static_cast<int>(state.range(0));
  kvfs_set_dio_mode(mode);
  std::vector<uint8_t> buf(4096);
  for (auto _ : state) {
    if (kshim_dio_engine(&null_host, KSHIM_DIO_READ, 0, buf.data(), buf.size()) != 0) {
      state.SkipWithError("device I/O failed");
    }
  }
  kvfs_set_dio_mode(2);
  state.counters["threads"] = static_cast<double>(ThreadCount());
}
BENCHMARK(BM_EngineHandoff)->ArgName("mode")->Arg(0)->Arg(2)->Arg(1)->UseRealTime();

// 256 sequential 4 KiB asynchronous writes of device-vnode buffers, then a
// wait for them; counter: writes merged into one device write.
void BM_GatherSequential4K(benchmark::State& state) {
  Image& im = TheImage();
  constexpr int kWrites = 256;
  uint64_t before[3];
  kvfs_aw_stats(before);
  daddr64_t base = 128 << 11;  // 128 MiB in 512-byte blocks
  for (auto _ : state) {
    for (int i = 0; i < kWrites; ++i) {
      buf_t bp = buf_getblk(im.devvp, base + i * 8, 4096, 0, 0, 0);
      memset(reinterpret_cast<void*>(buf_dataptr(bp)), i, 4096);
      buf_bawrite(bp);
    }
    kshim_wait_vnode_writes(im.devvp, 0);
  }
  uint64_t after[3];
  kvfs_aw_stats(after);
  double batches = static_cast<double>(after[1] - before[1]);
  state.counters["writes_per_batch"] =
      batches > 0 ? static_cast<double>(after[0] - before[0]) / batches : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kWrites * 4096);
}
BENCHMARK(BM_GatherSequential4K)->UseRealTime();

}  // namespace
