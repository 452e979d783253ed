// Device and memory benchmarks of the control attributes.
//
// The device benchmark times single reads of a chosen size at random (or
// 200 KiB-strided) positions of the device, through the session's device
// read or the framework's metadata read.  Every position is checked against
// the device end before it is read: one that does not fit counts as a failed
// read and never reaches the device.

#include "QuillmereNTFSModule/ntfs_bench.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_session.h"

namespace qm::module {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kStride = 200 * 1024;
// Sixteen times the 4096 bytes copied into a granule. With count / 16 large copies,
// memoryBenchmark moves about as many bytes in its second phase as in its first.
constexpr uint64_t kPatternSize = 64 * 1024;

// MemAvailable from /proc/meminfo, in bytes; nothing when it cannot be read.
std::optional<uint64_t> AvailableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit) {
    if (key == "MemAvailable:") return kib * 1024;
  }
  return std::nullopt;
}

double Micros(uint64_t nanos) { return static_cast<double>(nanos) / 1000.0; }

}  // namespace

uint64_t RandomBelow(uint64_t bound) {
  // Without this, bound - 1 would wrap to the largest 64-bit value.
  if (bound == 0) return 0;
  // One source per thread, so concurrent callers share no generator object.
  thread_local std::random_device device;
  std::uniform_int_distribution<uint64_t> dist(0, bound - 1);
  return dist(device);
}

std::string NTFSSession::deviceBenchmark(const std::string& argument) {
  return DeviceBenchmark(*device_, argument);
}

std::string DeviceBenchmark(NTFSDevice& device, const std::string& argument) {
  static const char kUsage[] = "usage: qntfs.devbench.<read|meta>.<KiB>.<count>\n";
  std::vector<std::string> fields;
  size_t i = 0;
  // Splits at the dots and drops empty pieces: "read..64.100" gives the same three fields as
  // "read.64.100".
  while (i <= argument.size()) {
    size_t j = argument.find('.', i);
    if (j == std::string::npos) j = argument.size();
    if (j > i) fields.push_back(argument.substr(i, j - i));
    i = j + 1;
  }
  if (fields.size() != 3) return kUsage;
  auto kib = NTFSSession::DecimalField(fields[1]);
  auto count = NTFSSession::DecimalField(fields[2]);
  if (!kib || !count || *kib < 1 || *kib > 8192 || *count < 1 || *count > 10000) return kUsage;
  const std::string& mode = fields[0];
  // Modes are matched by parts of the name: a "meta" prefix selects metadataRead and a final "u"
  // shifts the random offsets, so "metau" does both. "strd" walks in strides, and other names read
  // through the device at whole MiB.
  const bool metadata = mode.rfind("meta", 0) == 0;
  const bool unaligned = !mode.empty() && mode.back() == 'u';
  const bool strided = mode == "strd";

  const auto& resource = device.resource();
  const uint64_t logical = resource->blockSize();
  const uint64_t e = std::max(logical, resource->physicalBlockSize());
  const uint64_t len = static_cast<uint64_t>(*kib) * 1024;
  // With 4096-byte physical blocks, 6 KiB is turned down, since 6144 % 4096 is 2048, while 8 KiB
  // passes.
  if (e == 0 || len % e != 0) {
    return "length must be a multiple of " + std::to_string(e) + "\n";
  }
  uint64_t d = 0;
  // The test d < len must come before d - len, which would otherwise wrap. The 2 MiB of slack
  // leaves span at 1 MiB or more, so span_mib is at least 1.
  if (__builtin_mul_overflow(logical, resource->blockCount(), &d) || d < len || d - len < 2 * kMiB) {
    return "no room\n";
  }
  // For a 100 MiB device and 64 KiB reads, span is 98.9375 MiB and span_mib 98, so random offsets
  // run from 0 to 97 MiB and the reads end well before the device does.
  const uint64_t span = d - len - kMiB;
  const uint64_t span_mib = span / kMiB;

  // posix_memalign wants a power of two that is a multiple of the pointer size; the floor of 16
  // meets this for tiny block sizes.
  const size_t align = e > 16 ? static_cast<size_t>(e) : 16;
  void* buf = nullptr;
  if (posix_memalign(&buf, align, len) != 0) return "no memory for a buffer of " + std::to_string(len) + " bytes\n";

  // Strides begin in the first half of the span to leave room for the walk; in the 100 MiB example
  // the start lies between 0 and 48 MiB.
  const uint64_t start = RandomBelow(std::max(span, 2 * kMiB) / (2 * kMiB)) * kMiB;
  int failed = 0;
  double sum = 0, lo = std::numeric_limits<double>::infinity(), hi = 0;
  for (int64_t k = 0; k < *count; ++k) {
    uint64_t off;
    if (strided) {
      off = start + static_cast<uint64_t>(k) * kStride;
    } else {
      off = RandomBelow(span_mib) * kMiB;
      // Adds 4 KiB to 508 KiB, so the offset is off the MiB boundary but stays inside the same
      // MiB.
      if (unaligned) off += (RandomBelow(127) + 1) * 4096;
    }
    const uint64_t t0 = ModuleClockNanos();
    bool ok;
    // Testing off > d first keeps d - off from wrapping. Long strided walks on a small device can
    // end up here.
    if (off > d || len > d - off) {
      ok = false;  // past the device end: never sent to the device
    } else if (metadata) {
      ok = resource->metadataRead(buf, off, len).ok();
    } else {
      ok = device.read(off, buf, len) == 0;
    }
    // Failed reads are timed as well and enter the mean, minimum and maximum.
    const double us = Micros(ModuleClockNanos() - t0);
    if (!ok) ++failed;
    sum += us;
    lo = std::min(lo, us);
    hi = std::max(hi, us);
  }
  std::free(buf);
  char out[256];
  std::snprintf(out, sizeof out,
                "mode %s kib %d count %d failed %d mean_us %.1f min_us %.1f max_us %.1f\n",
                mode.c_str(), static_cast<int>(*kib), static_cast<int>(*count), failed,
                sum / static_cast<double>(*count), lo, hi);
  return out;
}

std::string memoryBenchmark(const std::string& argument) {
  auto n = NTFSSession::DecimalField(argument);
  if (!n || *n < 1 || *n > kMemBenchMaxCount) return "usage: qntfs.membench.<count>\n";
  int64_t count = *n;
  if (auto avail = AvailableMemory()) {
    // With 400 MiB available, half is 209715200 bytes, which allows 50606 granules.
    int64_t cap = static_cast<int64_t>(*avail / 2 / kGranuleSize);
    if (cap < 1) cap = 1;
    count = std::min(count, cap);
  }

  std::vector<unsigned char> pattern(kPatternSize, 1);
  std::vector<unsigned char*> granules;
  granules.reserve(static_cast<size_t>(count));
  auto release = [&] {
    for (auto* g : granules) std::free(g);
    granules.clear();
  };

  const uint64_t t0 = ModuleClockNanos();
  for (int64_t k = 0; k < count; ++k) {
    auto* g = static_cast<unsigned char*>(std::malloc(kGranuleSize));
    if (g == nullptr) {
      // Taken before release(), which empties the vector.
      size_t got = granules.size();
      release();
      return "allocation failed after " + std::to_string(got) + " granules\n";
    }
    // 48 + 4096 is exactly kGranuleSize, so the copy ends at the last byte of the granule.
    std::memcpy(g + 48, pattern.data(), 4096);
    granules.push_back(g);
  }
  const uint64_t t1 = ModuleClockNanos();
  // Below 16 granules this is 0; the loop is skipped and the result line shows 0.0.
  const int64_t big = count / 16;
  for (int64_t k = 0; k < big; ++k) {
    auto* b = static_cast<unsigned char*>(std::malloc(kPatternSize));
    if (b == nullptr) {
      release();
      return "allocation failed after " + std::to_string(count) + " granules\n";
    }
    std::memcpy(b, pattern.data(), kPatternSize);
    // Keep the copy from being optimised away.
    asm volatile("" : : "r"(b) : "memory");
    std::free(b);
  }
  const uint64_t t2 = ModuleClockNanos();
  // The same copies into memory that is already allocated and touched, so this time leaves out
  // malloc and first-touch page faults.
  for (auto* g : granules) std::memcpy(g + 48, pattern.data(), 4096);
  const uint64_t t3 = ModuleClockNanos();
  release();

  const double c = static_cast<double>(count);
  char out[256];
  std::snprintf(out, sizeof out,
                "granule_alloc_copy_us %.2f big64k_alloc_copy_free_us %.2f copy_touched_us %.2f "
                "count %d\n",
                Micros(t1 - t0) / c, big > 0 ? Micros(t2 - t1) / static_cast<double>(big) : 0.0,
                Micros(t3 - t2) / c, static_cast<int>(count));
  return out;
}

}  // namespace qm::module
