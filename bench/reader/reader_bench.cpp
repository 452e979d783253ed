// Sequential file reads and a large directory listing through the reader,
// side by side with reading the same bytes straight from the image file.
//
// Images: "seq256" (a 256 MiB file written in one piece on a 320 MiB volume)
// is made on first use in $QM_BENCH_DIR (default /tmp/qm-bench) with mkntfs
// and ntfs-3g (root and /dev/fuse needed); "fragmented" (big.bin, 8 MiB in
// hundreds of runs) and "bigdir" (big/, 50,000 entries) are the test
// fixtures, found in $QM_FIXTURE_DIR (make them with
// `ctest --preset default -R fixtures.make_images`).
//
// Paths compared (all over a warm page cache of the image file):
//   Raw/...       pread of the file's clusters, extent by extent, in the
//                 same request size: the ceiling.
//   Reader/...    qntfs_file_read through the block cache over pread.
//   Session/...   qntfs_file_read through a reader session: the module's
//                 path, with the framework device's asynchronous reads and
//                 bounce buffers.
// Request sizes: 1 MiB (large reads bypass the cache) and 128 KiB (through
// the cache, with "seq" read-ahead).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_session.h"
#include "ntfs/reader/ntfs_rd_data.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_rd_stat.h"
#include "ntfs/reader/qntfs_cache.h"
#include "platform/fskit/fskit_resource.h"

namespace {

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

std::string BenchImage() {
  const char* d = std::getenv("QM_BENCH_DIR");
  std::string dir = d && *d ? d : "/tmp/qm-bench";
  ::mkdir(dir.c_str(), 0755);
  std::string img = dir + "/seq256.img";
  struct stat st;
  if (::stat((img + ".done").c_str(), &st) == 0) return img;
  std::string mnt = dir + "/mnt";
  ::mkdir(mnt.c_str(), 0755);
  Run("rm -f '" + img + "' && truncate -s 320M '" + img + "' && mkntfs -F -Q -q -c 4096 '" + img + "' >/dev/null");
  Run("ntfs-3g '" + img + "' '" + mnt + "'");
  Run("head -c 268435456 /dev/urandom > '" + mnt + "/big.bin'; umount '" + mnt + "'");
  Run("touch '" + img + ".done'");
  return img;
}

std::string Fixture(const char* name) {
  const char* d = std::getenv("QM_FIXTURE_DIR");
  std::string path = std::string(d && *d ? d : "build/default/fixtures") + "/" + name + ".img";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no fixture image " + path);
  return path;
}

// An image opened three ways.
struct Volume {
  int fd = -1;
  uint64_t size = 0;
  qntfs_cache* cache = nullptr;
  qntfs_source src{};
  ntfs_reader* reader = nullptr;
  std::shared_ptr<qm::module::NTFSSession> session;

  static int Pread(void* ctx, uint64_t off, void* buf, uint64_t len) {
    auto* v = static_cast<Volume*>(ctx);
    auto* p = static_cast<uint8_t*>(buf);
    while (len) {
      ssize_t n = ::pread(v->fd, p, len, static_cast<off_t>(off));
      if (n <= 0) return Q_EIO;
      p += n;
      off += static_cast<uint64_t>(n);
      len -= static_cast<uint64_t>(n);
    }
    return 0;
  }

  explicit Volume(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY);
    struct stat st;
    ::fstat(fd, &st);
    size = static_cast<uint64_t>(st.st_size);
    cache = qntfs_cache_create(512, 128 << 20);
    src = qntfs_source{this, 512, size, &Pread, cache};
    ntfs_rd_io_ops ops{&src, qntfs_read, qntfs_alloc, qntfs_free, nullptr};
    if (ntfs_rd_open(&ops, &reader) != 0) throw std::runtime_error("cannot open " + path);
    qntfs_cache_set_mft(cache, reader);
    qntfs_cache_tune(cache, QNTFS_RA_SEQ, 0, 0);
    auto dev = qm::fskit::FileBlockDeviceResource::Open(path, {});
    if (!dev.ok()) throw std::runtime_error("cannot open device " + path);
    auto opened = qm::module::NTFSSession::Open(dev.value());
    if (!opened.session) throw std::runtime_error("cannot open a session on " + path);
    session = opened.session;
    qntfs_cache_tune(session->cache(), QNTFS_RA_SEQ, 0, 0);
  }
  ~Volume() {
    ntfs_rd_close(reader);
    qntfs_cache_destroy(cache);
    ::close(fd);
  }
  uint64_t Ref(ntfs_reader* r, const char* path) const {
    uint64_t ref = 0;
    if (ntfs_rd_resolve(r, path, &ref) != 0) throw std::runtime_error(std::string("no ") + path);
    return ref;
  }
  // The file's data as device byte ranges, in file order.
  std::vector<std::pair<uint64_t, uint64_t>> Extents(const char* path) const {
    ntfs_reader_inode ino{};
    ntfs_rd_inode_open(reader, Ref(reader, path), &ino);
    ntfs_reader_attr a{};
    ntfs_rd_attr_find(reader, &ino, 0x80, nullptr, 0, &a);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    const uint64_t cs = reader->info.cluster_size;
    uint64_t left = a.data_size;
    for (uint64_t i = 0; i < a.run_count && left; i++) {
      uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(a.runs[i].length) * cs, left);
      out.emplace_back(static_cast<uint64_t>(a.runs[i].lcn) * cs, n);
      left -= n;
    }
    ntfs_rd_attr_close(reader, &a);
    ntfs_rd_inode_close(reader, &ino);
    return out;
  }
  uint64_t FileSize(const char* path) const {
    uint64_t total = 0;
    for (const auto& e : Extents(path)) total += e.second;
    return total;
  }
};

Volume& Seq() {
  static Volume v(BenchImage());
  return v;
}
Volume& Frag() {
  static Volume v(Fixture("fragmented"));
  return v;
}
Volume& BigDir() {
  static Volume v(Fixture("bigdir"));
  return v;
}

void RawRead(benchmark::State& state, Volume& v, const char* path) {
  const uint64_t chunk = static_cast<uint64_t>(state.range(0));
  auto extents = v.Extents(path);
  std::vector<uint8_t> buf(chunk);
  uint64_t total = 0;
  for (auto _ : state) {
    for (const auto& [off, len] : extents) {
      for (uint64_t p = 0; p < len; p += chunk) {
        uint64_t n = std::min(chunk, len - p);
        if (Volume::Pread(&v, off + p, buf.data(), n) != 0) state.SkipWithError("pread");
      }
      total += len;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void ReaderRead(benchmark::State& state, ntfs_reader* r, uint64_t ref, uint64_t size) {
  const uint64_t chunk = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> buf(chunk);
  uint64_t total = 0;
  for (auto _ : state) {
    for (uint64_t off = 0; off < size;) {
      uint64_t done = 0;
      if (qntfs_file_read(r, ref, off, buf.data(), chunk, &done) != 0 || done == 0) {
        state.SkipWithError("read");
        break;
      }
      off += done;
      total += done;
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}

void BM_Raw_Seq256(benchmark::State& s) { RawRead(s, Seq(), "big.bin"); }
void BM_Reader_Seq256(benchmark::State& s) {
  ReaderRead(s, Seq().reader, Seq().Ref(Seq().reader, "big.bin"), Seq().FileSize("big.bin"));
}
void BM_Session_Seq256(benchmark::State& s) {
  ntfs_reader* r = Seq().session->core();
  ReaderRead(s, r, Seq().Ref(r, "big.bin"), Seq().FileSize("big.bin"));
}
// The session with the read-ahead window raised to 1 MiB (what
// "qntfs.tune.seq.1024" sets): a quarter of the device reads, so a quarter
// of the asynchronous hops and bounce buffers.
void BM_Session_Seq256_Window1M(benchmark::State& s) {
  ntfs_reader* r = Seq().session->core();
  qntfs_cache_tune(Seq().session->cache(), QNTFS_RA_SEQ, 1 << 20, 0);
  ReaderRead(s, r, Seq().Ref(r, "big.bin"), Seq().FileSize("big.bin"));
  qntfs_cache_tune(Seq().session->cache(), QNTFS_RA_SEQ, 256 << 10, 0);
}
void BM_Raw_Fragmented(benchmark::State& s) { RawRead(s, Frag(), "big.bin"); }
void BM_Reader_Fragmented(benchmark::State& s) {
  ReaderRead(s, Frag().reader, Frag().Ref(Frag().reader, "big.bin"), Frag().FileSize("big.bin"));
}
void BM_Session_Fragmented(benchmark::State& s) {
  ntfs_reader* r = Frag().session->core();
  ReaderRead(s, r, Frag().Ref(r, "big.bin"), Frag().FileSize("big.bin"));
}

BENCHMARK(BM_Raw_Seq256)->Arg(1 << 20)->Arg(128 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reader_Seq256)->Arg(1 << 20)->Arg(128 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Session_Seq256)->Arg(1 << 20)->Arg(128 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Session_Seq256_Window1M)->Arg(128 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Raw_Fragmented)->Arg(1 << 20)->Arg(128 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Reader_Fragmented)->Arg(1 << 20)->Arg(128 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Session_Fragmented)->Arg(1 << 20)->Arg(128 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Listing the 50,000-entry directory in batches of 256, as the read-only
// volume does, each batch inside a bulk section.
int Count(void* h, const ntfs_rd_dirent*, uint64_t, uint64_t) {
  auto* n = static_cast<uint64_t*>(h);
  if (*n % 256 == 255) {
    ++*n;
    return 1;
  }
  ++*n;
  return 0;
}

void ListBig(benchmark::State& state, ntfs_reader* r) {
  const uint64_t dir = BigDir().Ref(r, "big");
  uint64_t entries = 0;
  for (auto _ : state) {
    uint64_t cookie = 0, n = 0;
    int err = 0;
    while (err == 0) {
      qntfs_bulk_begin();
      err = ntfs_rd_readdir_batch(r, dir, &cookie, Count, &n);
      qntfs_bulk_end();
    }
    // Refused entries were counted and are delivered again.
    entries = n - n / 256;
  }
  state.counters["entries"] = static_cast<double>(entries);
}
void BM_List50k_Reader(benchmark::State& s) { ListBig(s, BigDir().reader); }
void BM_List50k_Session(benchmark::State& s) { ListBig(s, BigDir().session->core()); }
BENCHMARK(BM_List50k_Reader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_List50k_Session)->Unit(benchmark::kMillisecond)->UseRealTime();

// Listing the 50,000-entry directory with every entry's status, as the
// read-only volume answers a listing with attributes: batches of 256
// entries, each batch's MFT records prefetched into the block cache, then
// the full status of each entry.  "Warm": the block cache already holds the
// records (after the first iteration); "Cold": a fresh block cache and
// reader for every iteration (the image's pages stay in the host's cache,
// so what is measured is the reader's own work per record).
struct Batch {
  std::vector<uint64_t> refs;
};
int Collect(void* h, const ntfs_rd_dirent* e, uint64_t, uint64_t) {
  auto* b = static_cast<Batch*>(h);
  if (b->refs.size() == 256) return 1;
  b->refs.push_back(e->reference);
  return 0;
}

void PrefetchRecords(qntfs_source* src, ntfs_reader* r, const std::vector<uint64_t>& refs) {
  // As the session does: the records' blocks in device order, neighbours merged.
  std::vector<qntfs_range> blocks;
  for (uint64_t ref : refs) {
    uint64_t off = 0;
    if (ntfs_rd_mft_record_offset(r, ref & 0xFFFFFFFFFFFFull, &off) != 0) continue;
    const uint64_t first = off - off % 4096;
    const uint64_t end = (off + r->info.record_size + 4095) / 4096 * 4096;
    blocks.push_back(qntfs_range{first, end - first});
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const qntfs_range& a, const qntfs_range& b) { return a.offset < b.offset; });
  std::vector<qntfs_range> ranges;
  for (const auto& b : blocks) {
    if (!ranges.empty() && b.offset <= ranges.back().offset + ranges.back().length) {
      ranges.back().length =
          std::max(ranges.back().offset + ranges.back().length, b.offset + b.length) - ranges.back().offset;
    } else {
      ranges.push_back(b);
    }
  }
  std::vector<qntfs_range> todo;
  for (const auto& range : ranges) {
    if (!qntfs_cached(src, range.offset, range.length)) todo.push_back(range);
  }
  if (!todo.empty()) qntfs_prefetch(src, todo.data(), todo.size());
}

// Device reads of the three steps of a listing with status.
struct StepReads {
  uint64_t listing = 0, prefetch = 0, status = 0;
};

uint64_t ListWithStatus(benchmark::State& state, qntfs_source* src, ntfs_reader* r, uint64_t dir,
                        StepReads* reads = nullptr) {
  uint64_t cookie = 0, n = 0;
  Batch b;
  int err = 0;
  auto now = [&] { return qntfs_cache_stat(src->cache, QNTFS_STAT_READS); };
  while (err == 0) {
    b.refs.clear();
    qntfs_bulk_begin();
    uint64_t t0 = now();
    err = ntfs_rd_readdir_batch(r, dir, &cookie, Collect, &b);
    uint64_t t1 = now();
    PrefetchRecords(src, r, b.refs);
    uint64_t t2 = now();
    for (uint64_t ref : b.refs) {
      ntfs_rd_stat st{};
      if (ntfs_rd_entry_get(r, ref, &st, nullptr) != 0) state.SkipWithError("entry_get");
      benchmark::DoNotOptimize(st);
    }
    if (reads) {
      reads->listing += t1 - t0;
      reads->prefetch += t2 - t1;
      reads->status += now() - t2;
    }
    qntfs_bulk_end();
    n += b.refs.size();
  }
  return n;
}

void BM_List50kStat_Warm(benchmark::State& state) {
  Volume& v = BigDir();
  const uint64_t dir = v.Ref(v.reader, "big");
  uint64_t n = 0;
  n = ListWithStatus(state, &v.src, v.reader, dir);  // fills the block cache
  const uint64_t misses = qntfs_cache_stat(v.cache, QNTFS_STAT_MISSES);
  for (auto _ : state) n = ListWithStatus(state, &v.src, v.reader, dir);
  state.counters["entries"] = static_cast<double>(n);
  state.counters["misses"] = benchmark::Counter(
      static_cast<double>(qntfs_cache_stat(v.cache, QNTFS_STAT_MISSES) - misses), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_List50kStat_Warm)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_List50kStat_Cold(benchmark::State& state) {
  Volume& v = BigDir();
  uint64_t n = 0, reads = 0;
  StepReads steps;
  for (auto _ : state) {
    state.PauseTiming();
    qntfs_cache* cache = qntfs_cache_create(512, 128 << 20);
    qntfs_source src{&v, 512, v.size, &Volume::Pread, cache};
    ntfs_rd_io_ops ops{&src, qntfs_read, qntfs_alloc, qntfs_free, nullptr};
    ntfs_reader* r = nullptr;
    if (ntfs_rd_open(&ops, &r) != 0) throw std::runtime_error("cannot open bigdir");
    qntfs_cache_set_mft(cache, r);
    const uint64_t dir = v.Ref(r, "big");
    const uint64_t before = qntfs_cache_stat(cache, QNTFS_STAT_READS);
    state.ResumeTiming();
    n = ListWithStatus(state, &src, r, dir, &steps);
    state.PauseTiming();
    reads = qntfs_cache_stat(cache, QNTFS_STAT_READS) - before;
    ntfs_rd_close(r);
    qntfs_cache_destroy(cache);
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(n);
  state.counters["device_reads"] = static_cast<double>(reads);
  state.counters["reads_listing"] = benchmark::Counter(static_cast<double>(steps.listing), benchmark::Counter::kAvgIterations);
  state.counters["reads_prefetch"] = benchmark::Counter(static_cast<double>(steps.prefetch), benchmark::Counter::kAvgIterations);
  state.counters["reads_status"] = benchmark::Counter(static_cast<double>(steps.status), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_List50kStat_Cold)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same listing through a fresh reader session for every iteration:
// the module's own path (the framework device, the session's block cache
// and its parallel record prefetch), without the host's requests.  Arg 1
// also drops the image's pages from the host's page cache first.
void BM_List50kStat_SessionCold(benchmark::State& state) {
  const std::string path = Fixture("bigdir");
  qm::module::NTFSCounters counters;
  uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dev = qm::fskit::FileBlockDeviceResource::Open(path, {});
    if (!dev.ok()) throw std::runtime_error("cannot open device " + path);
    auto opened = qm::module::NTFSSession::Open(dev.value());
    if (!opened.session) throw std::runtime_error("cannot open a session on " + path);
    auto session = opened.session;
    ntfs_reader* r = session->core();
    uint64_t dir = 0;
    if (ntfs_rd_resolve(r, "big", &dir) != 0) throw std::runtime_error("no big/");
    if (state.range(0)) {
      // Drops the image's pages from the host's cache, as a fresh mount
      // after boot would find them.
      int fd = ::open(path.c_str(), O_RDONLY);
      if (fd >= 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
      }
    }
    state.ResumeTiming();
    uint64_t cookie = 0;
    Batch b;
    int err = 0;
    n = 0;
    while (err == 0) {
      b.refs.clear();
      qntfs_bulk_begin();
      err = ntfs_rd_readdir_batch(r, dir, &cookie, Collect, &b);
      session->prefetchRecords(b.refs, counters);
      for (uint64_t ref : b.refs) {
        ntfs_rd_stat st{};
        if (ntfs_rd_entry_get(r, ref, &st, nullptr) != 0) state.SkipWithError("entry_get");
        benchmark::DoNotOptimize(st);
      }
      qntfs_bulk_end();
      n += b.refs.size();
    }
    state.PauseTiming();
    session.reset();
    opened.session.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_List50kStat_SessionCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Looking up 1,000 names spread over the 50,000-entry directory, with the
// block cache warm: what a name costs the reader itself.
void BM_Lookup50k(benchmark::State& state) {
  Volume& v = BigDir();
  const uint64_t dir = v.Ref(v.reader, "big");
  std::vector<std::string> names;
  for (int i = 0; i < 50000; i += 50) {
    char name[32];
    std::snprintf(name, sizeof name, "entry-%05d.txt", i);
    names.emplace_back(name);
  }
  ntfs_rd_dirent d;
  for (auto _ : state) {
    for (const auto& n : names) {
      if (ntfs_rd_lookup(v.reader, dir, n.c_str(), &d) != 0) state.SkipWithError("lookup");
    }
  }
  state.counters["lookups"] = benchmark::Counter(static_cast<double>(names.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Lookup50k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The raw floor of a listing: reading the directory's index blocks.
void BM_List50k_RawIndexBlocks(benchmark::State& state) {
  Volume& v = BigDir();
  ntfs_reader_inode ino{};
  ntfs_rd_inode_open(v.reader, v.Ref(v.reader, "big"), &ino);
  const uint16_t i30[] = {'$', 'I', '3', '0'};
  ntfs_reader_attr a{};
  ntfs_rd_attr_find(v.reader, &ino, 0xA0, i30, 4, &a);
  std::vector<std::pair<uint64_t, uint64_t>> extents;
  const uint64_t cs = v.reader->info.cluster_size;
  for (uint64_t i = 0; i < a.run_count; i++) {
    if (!a.runs[i].hole) extents.emplace_back(static_cast<uint64_t>(a.runs[i].lcn) * cs, a.runs[i].length * cs);
  }
  ntfs_rd_attr_close(v.reader, &a);
  ntfs_rd_inode_close(v.reader, &ino);
  std::vector<uint8_t> buf(4096);
  for (auto _ : state) {
    for (const auto& [off, len] : extents) {
      for (uint64_t p = 0; p < len; p += 4096) Volume::Pread(&v, off + p, buf.data(), 4096);
    }
  }
}
BENCHMARK(BM_List50k_RawIndexBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
