// Device throughput through the I/O engine, side by side with plain
// pread/pwrite on the same image file, in one run.
//
// Each round moves `--per-round` transfers of `--size` bytes with every
// variant in turn (plain call, engine mode 0, mode 2 inside and outside a
// guarded call, mode 1, and mode 4 inside a guarded call), starting with a different variant each round, each
// variant at the next offsets of the image.  Before its timed transfers a
// variant makes one untimed transfer, which wakes a worker that went to
// sleep while the other variants ran: a round measures a stream of
// transfers.  A variant's ratio in a round is the plain call's time over its
// own (throughput ratio: 1.00 is as fast as the plain call), so that load
// that comes and goes on a shared machine moves both sides of a round alike.
// The report gives, per variant, the medians over the rounds of the time
// per transfer, of the time spent inside the host call (on whichever thread
// runs it), of the host call's share of the transfer time and of the
// process's context switches per transfer; the median, 10th and 90th
// percentiles of the ratio; and the whole-run ratio (the plain call's total
// time over the variant's), which the rounds that went badly weigh into.
// The ratio also carries the difference between the processors that the
// caller and a worker happen to run on (on a virtual machine one may copy
// 10% faster than another, either way round); the host call's share is the
// engine's own cost alone: 1.00 means the hand-off costs nothing.  The way
// there (from the caller's call to the start of the host call) and the way
// back (from its end to the caller's return) show where that cost lies.
//
//   kvfs_dio_bench [--backing cached|direct] [--op read|write|both]
//                  [--rounds N] [--per-round N] [--size BYTES] [--spin US]
//
// cached: the image is in the host's page cache, so a transfer is a memory
// copy and the engine's hand-off weighs the most; direct: the image is opened
// with O_DIRECT, so every transfer reaches the disk.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_objects.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint64_t kImageSize = 256ull << 20;

struct Options {
  bool direct = false;
  bool reads = true;
  bool writes = true;
  int rounds = 200;
  int per_round = 8;
  uint64_t size = 1 << 20;
  int spin_us = -1;
};

int g_fd = -1;

double NowUs() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Time spent inside the host callbacks (on whichever thread runs them), so
// that the engine's own share of a transfer shows: written by the thread that
// runs the callback, read by the caller after the engine has returned.
std::atomic<double> g_host_us{0};
// When the last host call began and ended, so that the caller can tell the
// way there (from its call to the start of the host call) from the way back.
std::atomic<double> g_host_began{0}, g_host_ended{0};

int HostRead(void*, uint64_t off, void* b, uint64_t len) {
  if (off > kImageSize || len > kImageSize - off) return Q_EIO;
  double start = NowUs();
  g_host_began.store(start, std::memory_order_relaxed);
  bool ok = pread(g_fd, b, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
  g_host_ended.store(NowUs(), std::memory_order_relaxed);
  g_host_us.store(g_host_us.load(std::memory_order_relaxed) + NowUs() - start,
                  std::memory_order_relaxed);
  return ok ? 0 : Q_EIO;
}

int HostWrite(void*, uint64_t off, const void* b, uint64_t len) {
  if (off > kImageSize || len > kImageSize - off) return Q_EIO;
  double start = NowUs();
  g_host_began.store(start, std::memory_order_relaxed);
  bool ok = pwrite(g_fd, b, len, static_cast<off_t>(off)) == static_cast<ssize_t>(len);
  g_host_ended.store(NowUs(), std::memory_order_relaxed);
  g_host_us.store(g_host_us.load(std::memory_order_relaxed) + NowUs() - start,
                  std::memory_order_relaxed);
  return ok ? 0 : Q_EIO;
}

// Makes the image under $TMPDIR (or /tmp), filled, and opens it for the run.
void MakeImage(bool direct) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/kvfs-dio-bench-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) {
    perror("mkstemp");
    exit(1);
  }
  std::vector<uint8_t> fill(1 << 20, 0x5A);
  for (uint64_t off = 0; off < kImageSize; off += fill.size()) {
    if (pwrite(fd, fill.data(), fill.size(), static_cast<off_t>(off)) !=
        static_cast<ssize_t>(fill.size())) {
      perror("pwrite");
      exit(1);
    }
  }
  if (fsync(fd) != 0) perror("fsync");
  if (direct) {
    int dfd = open(name.data(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (dfd < 0) {
      perror("open O_DIRECT");
      exit(1);
    }
    close(fd);
    fd = dfd;
  }
  unlink(name.data());
  g_fd = fd;
}

struct Variant {
  const char* name;
  int mode;      // -1: the plain call
  bool guarded;  // the transfer runs inside a guarded kvfs call
};

const Variant kVariants[] = {
    {"plain pread/pwrite", -1, false},
    {"engine mode 0 (direct)", 0, false},
    {"engine mode 2 inside a guarded call (queued, spinning; default)", 2, true},
    {"engine mode 2 outside guarded calls (direct, watched)", 2, false},
    {"engine mode 1 (queued)", 1, false},
    {"engine mode 4 inside a guarded call", 4, true},
};
constexpr int kNumVariants = sizeof kVariants / sizeof kVariants[0];

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Context switches of the whole process so far (every thread, voluntary or
// not): a thread that gives its processor away while it waits shows here.
double ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

void Run(const Options& o, vnode_t devvp, bool write, uint8_t* buf) {
  std::vector<double> us[kNumVariants];
  std::vector<double> host_us[kNumVariants];
  std::vector<double> switches[kNumVariants];
  std::vector<double> ratio[kNumVariants];
  std::vector<double> share[kNumVariants];
  std::vector<double> there_us[kNumVariants];
  std::vector<double> back_us[kNumVariants];
  uint64_t off = 0;
  auto next = [&] {
    uint64_t at = off;
    off += o.size;
    if (off + o.size > kImageSize) off = 0;
    return at;
  };
  // One warm-up round starts the workers and touches every path.
  for (int round = -1; round < o.rounds; ++round) {
    double t[kNumVariants];
    double h[kNumVariants];
    double sw[kNumVariants];
    double there[kNumVariants];
    double back[kNumVariants];
    for (int k = 0; k < kNumVariants; ++k) {
      int v = (k + std::max(round, 0)) % kNumVariants;
      const Variant& var = kVariants[v];
      if (var.mode >= 0) kvfs_set_dio_mode(var.mode);
      double start = 0;
      there[v] = 0;
      back[v] = 0;
      // Transfer -1 is the untimed one.
      for (int i = -1; i < o.per_round; ++i) {
        if (i == 0) {
          g_host_us.store(0);
          sw[v] = ContextSwitches();
          start = NowUs();
        }
        uint64_t at = next();
        int e;
        double called = NowUs();
        if (var.mode < 0) {
          e = write ? HostWrite(nullptr, at, buf, o.size) : HostRead(nullptr, at, buf, o.size);
        } else if (var.guarded) {
          e = kshim_guard(Q_EIO, [&] {
            return kshim_device_io(devvp, write ? 1 : 0, at, buf, o.size);
          });
        } else {
          e = kshim_device_io(devvp, write ? 1 : 0, at, buf, o.size);
        }
        double returned = NowUs();
        if (e != 0) {
          fprintf(stderr, "%s failed: %d\n", var.name, e);
          exit(1);
        }
        if (i >= 0) {
          there[v] += g_host_began.load(std::memory_order_relaxed) - called;
          back[v] += returned - g_host_ended.load(std::memory_order_relaxed);
        }
      }
      t[v] = (NowUs() - start) / o.per_round;
      h[v] = g_host_us.load() / o.per_round;
      sw[v] = (ContextSwitches() - sw[v]) / o.per_round;
    }
    if (round < 0) continue;
    for (int v = 0; v < kNumVariants; ++v) {
      us[v].push_back(t[v]);
      host_us[v].push_back(h[v]);
      switches[v].push_back(sw[v]);
      ratio[v].push_back(t[0] / t[v]);
      share[v].push_back(h[v] / t[v]);
      there_us[v].push_back(there[v] / o.per_round);
      back_us[v].push_back(back[v] / o.per_round);
    }
  }
  kvfs_set_dio_mode(2);
  printf("\n%s, %s image, %llu-byte transfers, %d rounds x %d transfers per variant\n",
         write ? "write" : "read", o.direct ? "O_DIRECT" : "page-cached",
         static_cast<unsigned long long>(o.size), o.rounds, o.per_round);
  printf(
      "| variant | µs per transfer | µs in the host call | host call's share | µs to the host "
      "call | µs back | switches per transfer | median ratio | p10 ratio | p90 ratio | whole-run "
      "ratio |\n");
  printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  double total_plain = 0;
  for (double x : us[0]) total_plain += x;
  for (int v = 0; v < kNumVariants; ++v) {
    double total = 0;
    for (double x : us[v]) total += x;
    printf("| %s | %.1f | %.1f | %.3f | %.2f | %.2f | %.2f | %.3f | %.3f | %.3f | %.3f |\n",
           kVariants[v].name, Percentile(us[v], 0.5), Percentile(host_us[v], 0.5),
           Percentile(share[v], 0.5), Percentile(there_us[v], 0.5), Percentile(back_us[v], 0.5),
           Percentile(switches[v], 0.5),
           Percentile(ratio[v], 0.5), Percentile(ratio[v], 0.1), Percentile(ratio[v], 0.9),
           total_plain / total);
  }
  fflush(stdout);
}

[[noreturn]] void Usage() {
  fprintf(stderr,
          "usage: kvfs_dio_bench [--backing cached|direct] [--op read|write|both] [--rounds N]\n"
          "                      [--per-round N] [--size BYTES] [--spin US]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--backing") {
      if (v != "cached" && v != "direct") Usage();
      o.direct = v == "direct";
    } else if (a == "--op") {
      if (v != "read" && v != "write" && v != "both") Usage();
      o.reads = v != "write";
      o.writes = v != "read";
    } else if (a == "--rounds") {
      o.rounds = atoi(v.c_str());
    } else if (a == "--per-round") {
      o.per_round = atoi(v.c_str());
    } else if (a == "--size") {
      o.size = strtoull(v.c_str(), nullptr, 10);
    } else if (a == "--spin") {
      o.spin_us = atoi(v.c_str());
    } else {
      Usage();
    }
  }
  if (o.rounds < 1 || o.per_round < 1 || o.size == 0 || o.size % 4096 != 0 ||
      o.size > kImageSize / 2) {
    Usage();
  }
  if (o.spin_us >= 0 && kvfs_set_dio_spin(static_cast<uint32_t>(o.spin_us)) != 0) Usage();

  MakeImage(o.direct);
  static kvfs_host host{};
  host.size = kImageSize;
  host.align = 512;
  host.read = HostRead;
  host.write = HostWrite;
  mount_t mp = kshim_mount_alloc();
  vfsioattr io{};
  io.io_devblocksize = 512;
  vfs_setioattr(mp, &io);
  vnode_t devvp = kshim_devvp_create(mp, &host);

  void* mem = aligned_alloc(4096, o.size);
  if (mem == nullptr) return 1;
  memset(mem, 0xA5, o.size);

  char cpu[256] = "?";
  if (FILE* f = fopen("/proc/cpuinfo", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
      if (strncmp(line, "model name", 10) == 0) {
        const char* colon = strchr(line, ':');
        if (colon != nullptr) snprintf(cpu, sizeof cpu, "%s", colon + 2);
        cpu[strcspn(cpu, "\n")] = '\0';
        break;
      }
    }
    fclose(f);
  }
  printf("cpus %d (%s), load before %s\n", get_nprocs(), cpu, LoadAverage().c_str());
  if (o.reads) Run(o, devvp, false, static_cast<uint8_t*>(mem));
  if (o.writes) Run(o, devvp, true, static_cast<uint8_t*>(mem));
  printf("\nload after %s\n", LoadAverage().c_str());
  free(mem);
  return 0;
}
