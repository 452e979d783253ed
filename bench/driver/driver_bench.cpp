// The driver against the reader and the raw image, side by side in one run:
// a sequential read of a large file and a listing with every entry's status
// of the 50,000-entry directory.
//
// Images: "seq256" (a 256 MiB file written in one piece, the reader
// benchmark's image: made on first use in $QM_BENCH_DIR, default
// /tmp/qm-bench, with mkntfs and ntfs-3g) and the fixture "bigdir" (big/,
// 50,000 entries) from $QM_FIXTURE_DIR.
//
// Paths compared (over a warm page cache of the image file; the listings
// after one untimed listing, so that both sides' caches, of the same size,
// hold the directory):
//   Raw/...     pread of the file's clusters, extent by extent, in the same
//               request size: the ceiling.
//   Reader/...  qntfs_file_read through the reader's block cache; its listing
//               with ntfs_rd_readdir_batch and ntfs_rd_getattr per entry.
//   Driver/...  kvfs_read of the file mounted through kvfs_mount (page cache,
//               cluster I/O, the device I/O engine); its listing with
//               kvfs_readdir_attr (the driver's bulk attribute listing: names
//               with their status, without a vnode per entry).
//   Driver/Seq256Offloaded  the read as the read-write volume serves a large
//               file: kvfs_koio_map gives the file's extents, and the device
//               is read straight into the caller's buffer (here pread of the
//               image, as the operating system's own read would be).
//   Driver/List50kLookupStatus  the listing as a caller without the bulk
//               listing makes it: kvfs_readdir, then kvfs_lookup and
//               kvfs_getattr per entry.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "kvfs/kpi/buf.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "kvfs/kvfs_koio.h"
#include "ntfs/reader/ntfs_rd_data.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_rd_stat.h"
#include "ntfs/reader/qntfs_cache.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kCacheBytes = 128 << 20;

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

std::string SeqImage() {
  const char* d = std::getenv("QM_BENCH_DIR");
  const std::string dir = d && *d ? d : "/tmp/qm-bench";
  ::mkdir(dir.c_str(), 0755);
  const std::string img = dir + "/seq256.img";
  struct stat st;
  if (::stat((img + ".done").c_str(), &st) == 0) return img;
  const std::string mnt = dir + "/mnt";
  ::mkdir(mnt.c_str(), 0755);
  Run("rm -f '" + img + "' && truncate -s 320M '" + img + "' && mkntfs -F -Q -q -c 4096 '" + img + "' >/dev/null");
  Run("ntfs-3g '" + img + "' '" + mnt + "'");
  Run("head -c 268435456 /dev/urandom > '" + mnt + "/big.bin'; umount '" + mnt + "'");
  Run("touch '" + img + ".done'");
  return img;
}

std::string BigDirImage() {
  const char* d = std::getenv("QM_FIXTURE_DIR");
  const std::string path = std::string(d && *d ? d : "build/default/fixtures") + "/bigdir.img";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no fixture image " + path);
  return path;
}

// The image through the reader (and its file descriptor for raw reads).
struct ReaderVolume {
  int fd = -1;
  qntfs_cache* cache = nullptr;
  qntfs_source src{};
  ntfs_reader* reader = nullptr;

  static int Pread(void* ctx, uint64_t off, void* buf, uint64_t len) {
    auto* v = static_cast<ReaderVolume*>(ctx);
    auto* p = static_cast<uint8_t*>(buf);
    while (len) {
      const ssize_t n = ::pread(v->fd, p, len, static_cast<off_t>(off));
      if (n <= 0) return Q_EIO;
      p += n;
      off += static_cast<uint64_t>(n);
      len -= static_cast<uint64_t>(n);
    }
    return 0;
  }
  explicit ReaderVolume(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY);
    struct stat st;
    ::fstat(fd, &st);
    cache = qntfs_cache_create(512, kCacheBytes);
    src = qntfs_source{this, 512, static_cast<uint64_t>(st.st_size), &Pread, cache};
    ntfs_rd_io_ops ops{&src, qntfs_read, qntfs_alloc, qntfs_free, nullptr};
    if (ntfs_rd_open(&ops, &reader) != 0) throw std::runtime_error("cannot open " + path);
    qntfs_cache_set_mft(cache, reader);
    qntfs_cache_tune(cache, QNTFS_RA_SEQ, 0, 0);
  }
  ~ReaderVolume() {
    ntfs_rd_close(reader);
    qntfs_cache_destroy(cache);
    ::close(fd);
  }
  uint64_t Ref(const char* path) const {
    uint64_t ref = 0;
    if (ntfs_rd_resolve(reader, path, &ref) != 0) throw std::runtime_error(std::string("no ") + path);
    return ref;
  }
  // The file's data as device byte ranges, in file order.
  std::vector<std::pair<uint64_t, uint64_t>> Extents(const char* path) const {
    ntfs_reader_inode ino{};
    ntfs_rd_inode_open(reader, Ref(path), &ino);
    ntfs_reader_attr a{};
    ntfs_rd_attr_find(reader, &ino, 0x80, nullptr, 0, &a);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const uint64_t cs = reader->info.cluster_size;
    uint64_t left = a.data_size;
    for (uint64_t i = 0; i < a.run_count && left; i++) {
      const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(a.runs[i].length) * cs, left);
      out.emplace_back(static_cast<uint64_t>(a.runs[i].lcn) * cs, n);
      left -= n;
    }
    ntfs_rd_attr_close(reader, &a);
    ntfs_rd_inode_close(reader, &ino);
    return out;
  }
};

// The image mounted through the driver (one volume per process: mounted for
// one benchmark at a time).
struct DriverVolume {
  kvfs* handle = nullptr;
  explicit DriverVolume(const std::string& path) {
    kvfs_set_fatal_mode(1);
    // The same cache size as the reader's.
    kvfs_set_buf_budget(kCacheBytes);
    if (kvfs_mount(path.c_str(), 0, &handle) != 0) throw std::runtime_error("cannot mount " + path);
  }
  ~DriverVolume() { kvfs_unmount(handle, 0); }
  vnode* Get(const char* path) const {
    vnode* vp = nullptr;
    if (kvfs_namei(handle, path, &vp) != 0) throw std::runtime_error(std::string("no ") + path);
    return vp;
  }
};

constexpr uint64_t kChunk = 1 << 20;

void BM_Raw_Seq256(benchmark::State& state) {
  ReaderVolume v(SeqImage());
  const auto extents = v.Extents("big.bin");
  std::vector<uint8_t> buf(kChunk);
  uint64_t total = 0;
  for (auto _ : state) {
    for (const auto& [off, len] : extents) {
      for (uint64_t p = 0; p < len; p += kChunk) {
        if (ReaderVolume::Pread(&v, off + p, buf.data(), std::min(kChunk, len - p)) != 0) state.SkipWithError("pread");
      }
      total += len;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_Reader_Seq256(benchmark::State& state) {
  ReaderVolume v(SeqImage());
  const uint64_t ref = v.Ref("big.bin");
  std::vector<uint8_t> buf(kChunk);
  uint64_t total = 0;
  for (auto _ : state) {
    for (uint64_t off = 0;;) {
      uint64_t done = 0;
      if (qntfs_file_read(v.reader, ref, off, buf.data(), kChunk, &done) != 0) state.SkipWithError("read");
      if (done == 0) break;
      off += done;
      total += done;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_Driver_Seq256(benchmark::State& state) {
  DriverVolume v(SeqImage());
  vnode* vp = v.Get("big.bin");
  std::vector<uint8_t> buf(kChunk);
  uint64_t total = 0;
  for (auto _ : state) {
    for (uint64_t off = 0;;) {
      uint64_t done = 0;
      if (kvfs_read(vp, off, buf.data(), kChunk, &done) != 0) state.SkipWithError("read");
      if (done == 0) break;
      off += done;
      total += done;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  kvfs_put(vp);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

bool CollectExtent(void* ctx, const kvfs_koio_extent* x) {
  static_cast<std::vector<kvfs_koio_extent>*>(ctx)->push_back(*x);
  return true;
}

void BM_Driver_Seq256Offloaded(benchmark::State& state) {
  const std::string image = SeqImage();
  DriverVolume v(image);
  ReaderVolume device(image);  // only its descriptor: the device the extents point into
  vnode* vp = v.Get("big.bin");
  kvfs_attr a{};
  if (kvfs_getattr(vp, &a) != 0 || kvfs_koio_eligible(vp) != 1) state.SkipWithError("not eligible");
  std::vector<uint8_t> buf(kChunk);
  uint64_t total = 0;
  for (auto _ : state) {
    std::vector<kvfs_koio_extent> extents;
    if (kvfs_koio_map(vp, 0, a.size, 0, CollectExtent, &extents) != 0) state.SkipWithError("map");
    for (const kvfs_koio_extent& x : extents) {
      for (uint64_t p = 0; p < x.length; p += kChunk) {
        const uint64_t n = std::min(kChunk, x.length - p);
        if (x.hole) {
          std::fill_n(buf.begin(), n, 0);
        } else if (ReaderVolume::Pread(&device, x.device_offset + p, buf.data(), n) != 0) {
          state.SkipWithError("pread");
        }
      }
      total += x.length;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  kvfs_put(vp);
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

BENCHMARK(BM_Raw_Seq256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reader_Seq256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Driver_Seq256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Driver_Seq256Offloaded)->Unit(benchmark::kMillisecond)->UseRealTime();

int ReaderCollect(void* h, const ntfs_rd_dirent* e, uint64_t, uint64_t) {
  static_cast<std::vector<uint64_t>*>(h)->push_back(e->reference);
  return 0;
}

void BM_Reader_List50kStatus(benchmark::State& state) {
  ReaderVolume v(BigDirImage());
  const uint64_t dir = v.Ref("big");
  auto list = [&] {
    std::vector<uint64_t> refs;
    uint64_t cookie = 0;
    ntfs_rd_readdir_batch(v.reader, dir, &cookie, ReaderCollect, &refs);
    for (uint64_t ref : refs) {
      ntfs_rd_stat st{};
      if (ntfs_rd_getattr(v.reader, ref, &st) != 0) state.SkipWithError("getattr");
    }
    return refs.size();
  };
  size_t entries = list();  // warm: the caches hold the directory
  for (auto _ : state) entries = list();
  state.counters["entries"] = static_cast<double>(entries);
}

int DriverCollect(void* ctx, const char* name, uint8_t, uint64_t) {
  if (name[0] != '.' || (name[1] != 0 && (name[1] != '.' || name[2] != 0))) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(name);
  }
  return 0;
}

int DriverCollectStatus(void* ctx, const char* name, uint8_t, const kvfs_attr* attr) {
  if (attr == nullptr) return 1;
  static_cast<std::vector<std::string>*>(ctx)->push_back(name);
  return 0;
}

void BM_Driver_List50kStatus(benchmark::State& state) {
  DriverVolume v(BigDirImage());
  vnode* dir = v.Get("big");
  auto list = [&] {
    std::vector<std::string> names;
    if (kvfs_readdir_attr(dir, DriverCollectStatus, &names) != 0) state.SkipWithError("readdir_attr");
    return names.size();
  };
  size_t entries = list();  // warm: the caches hold the directory
  for (auto _ : state) entries = list();
  kvfs_put(dir);
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_Driver_List50kLookupStatus(benchmark::State& state) {
  DriverVolume v(BigDirImage());
  vnode* dir = v.Get("big");
  auto list = [&] {
    std::vector<std::string> names;
    if (kvfs_readdir(dir, DriverCollect, &names) != 0) state.SkipWithError("readdir");
    for (const std::string& n : names) {
      vnode* vp = nullptr;
      kvfs_attr a;
      if (kvfs_lookup(dir, n.c_str(), &vp) != 0 || kvfs_getattr(vp, &a) != 0) state.SkipWithError("stat");
      kvfs_put(vp);
    }
    return names.size();
  };
  size_t entries = list();  // warm: the caches hold the directory
  for (auto _ : state) entries = list();
  kvfs_put(dir);
  state.counters["entries"] = static_cast<double>(entries);
}

BENCHMARK(BM_Reader_List50kStatus)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Driver_List50kStatus)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Driver_List50kLookupStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
