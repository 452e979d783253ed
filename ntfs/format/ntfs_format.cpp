// The formatter: checks, regions and the write order.  Geometry is in
// ntfs_format_plan.cpp, the contents of the system files in
// ntfs_format_files.cpp (one builder per MFT record) and the files beside it
// (records, indexes, security, boot sector, $LogFile).

#include "ntfs/format/ntfs_format.h"

#include <sys/random.h>

#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "ntfs/format/ntfs_format_files.h"
#include "platform/clock/clock.h"
#include "platform/errno/qerrno.h"
#include "platform/unicode/utf8.h"

namespace {

constexpr uint32_t kChunk = 1u << 20;
constexpr uint64_t kNtfsEpochOffset = 116444736000000000ull;

enum class Fill { kZero, kLog, kBitmap };

struct Region {
  uint64_t lcn = 0;
  uint64_t clusters = 0;
  const ntfs_format_image* image = nullptr;
  Fill fill = Fill::kZero;
};

struct Regions {
  Region r[NTFS_FORMAT_MAX_REGIONS];
  uint32_t n = 0;

  int add(uint64_t lcn, uint64_t clusters, uint64_t total, const ntfs_format_image* image, Fill fill = Fill::kZero) {
    if (n == NTFS_FORMAT_MAX_REGIONS) return Q_EOVERFLOW;
    if (clusters == 0 || lcn >= total || clusters > total - lcn) return Q_ENOSPC;
    for (uint32_t i = 0; i < n; i++) {
      if (lcn < r[i].lcn + r[i].clusters && r[i].lcn < lcn + clusters) return Q_EINVAL;
    }
    r[n++] = Region{lcn, clusters, image, fill};
    return 0;
  }
};

int system_random(void*, void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t got = getrandom(p, len, 0);
    if (got < 0) return -1;
    p += got;
    len -= static_cast<size_t>(got);
  }
  return 0;
}

int system_now(void*, int64_t* unix_nanos) {
  *unix_nanos = qm::clock::SystemClock().WallNanos();
  return *unix_nanos > 0 ? 0 : -1;
}

// Zeroes the first and last sectors so a device that was not finished does
// not look like NTFS.
int zero_ends(const ntfs_format_io* io, uint8_t* buf, uint64_t device_size, uint32_t sector) {
  std::memset(buf, 0, sector);
  int rc = io->write(io->ctx, 0, buf, sector);
  if (rc == 0) rc = io->write(io->ctx, device_size - sector, buf, sector);
  if (rc == 0) rc = io->flush(io->ctx);
  return rc;
}

void set_bits(uint8_t* piece, uint64_t piece_first_bit, uint64_t piece_bits, uint64_t from, uint64_t count) {
  uint64_t lo = from > piece_first_bit ? from : piece_first_bit;
  uint64_t hi = from + count < piece_first_bit + piece_bits ? from + count : piece_first_bit + piece_bits;
  for (uint64_t b = lo; b < hi; b++) {
    uint64_t i = b - piece_first_bit;
    piece[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
}

// Writes one region in pieces of at most 1 MiB.
int write_region(const ntfs_format_io* io, const Regions& all, const Region& reg, const ntfs_format_layout& g,
                 uint8_t* buf) {
  const uint64_t L = g.cluster_size;
  uint64_t bytes = reg.clusters * L;
  for (uint64_t pos = 0; pos < bytes; pos += kChunk) {
    uint32_t n = bytes - pos < kChunk ? static_cast<uint32_t>(bytes - pos) : kChunk;
    std::memset(buf, reg.fill == Fill::kLog ? 0xFF : 0, n);
    if (reg.image != nullptr && pos < reg.image->size) {
      uint64_t take = reg.image->size - pos < n ? reg.image->size - pos : n;
      std::memcpy(buf, reg.image->bytes.get() + pos, take);
    }
    if (reg.fill == Fill::kBitmap) {
      uint64_t first_bit = pos * 8, bits = static_cast<uint64_t>(n) * 8;
      uint64_t limit = g.bitmap_size * 8;
      if (first_bit < limit) {
        for (uint32_t i = 0; i < all.n; i++) set_bits(buf, first_bit, bits, all.r[i].lcn, all.r[i].clusters);
        // Bits past the last cluster up to the end of the $Bitmap bytes.
        set_bits(buf, first_bit, bits, g.clusters, limit - g.clusters);
      }
    }
    if (int rc = io->write(io->ctx, reg.lcn * L + pos, buf, n)) return rc;
  }
  return 0;
}

}  // namespace

int label_to_utf16(const char* label, uint16_t* out, uint32_t* bytes) {
  *bytes = 0;
  if (label == nullptr) return 0;
  const std::optional<std::vector<uint32_t>> cps = qm::unicode::DecodeUTF8(label);
  if (!cps) return Q_EILSEQ;
  // The first character refused decides the answer.
  uint32_t units = 0;
  for (uint32_t cp : *cps) {
    if (cp < 0x20 || (cp < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<int>(cp)) != nullptr)) return Q_EINVAL;
    const uint32_t need = cp >= 0x10000 ? 2 : 1;
    if (units + need > 32) return Q_ENAMETOOLONG;
    if (need == 2) {
      cp -= 0x10000;
      out[units++] = static_cast<uint16_t>(0xD800 | cp >> 10);
      out[units++] = static_cast<uint16_t>(0xDC00 | (cp & 0x3FF));
    } else {
      out[units++] = static_cast<uint16_t>(cp);
    }
  }
  *bytes = units * 2;
  return 0;
}

const char* ntfs_format_refusal(const ntfs_format_params* p) {
  if (p == nullptr) return nullptr;
  uint16_t label[32];
  uint32_t label_bytes = 0;
  // The label is checked first, as ntfs_format does.
  switch (label_to_utf16(p->label, label, &label_bytes)) {
    case 0:
      break;
    case Q_EILSEQ:
      return "the label is not valid UTF-8";
    case Q_ENAMETOOLONG:
      return "the label is too long: NTFS labels hold at most 32 UTF-16 units (32 characters, "
             "each character outside the Basic Multilingual Plane counting as two)";
    default:
      return "the label may not hold control characters or any of \" * / : < > ? \\ |";
  }
  if (p->cluster_size > NTFS_FORMAT_MAX_WRITABLE_CLUSTER) {
    return "clusters larger than 64 KiB (65536 bytes) cannot be mounted read-write; choose 65536 or less";
  }
  if (p->device_size != 0 && p->device_size < NTFS_FORMAT_MIN_DEVICE_SIZE) {
    return "the device is too small: an NTFS volume needs at least 20 MiB (20971520 bytes)";
  }
  return nullptr;
}

int ntfs_format(const ntfs_format_params* p, const ntfs_format_io* io, const ntfs_format_env* env) {
  if (p == nullptr || io == nullptr || io->write == nullptr || io->flush == nullptr) return Q_EINVAL;
  uint16_t label[32];
  uint32_t label_bytes = 0;
  if (int rc = label_to_utf16(p->label, label, &label_bytes)) return rc;
  if (p->cluster_size > NTFS_FORMAT_MAX_WRITABLE_CLUSTER) return Q_EINVAL;
  ntfs_format_layout g;
  if (int rc = ntfs_format_plan(p->device_size, p->sector_size, p->hidden_sectors, p->cluster_size, &g)) return rc;

  uint64_t serial = p->serial;
  if (serial == 0) {
    auto random = env != nullptr && env->random != nullptr ? env->random : system_random;
    if (random(env ? env->ctx : nullptr, &serial, sizeof serial) != 0) return Q_EIO;
  }
  uint64_t time = p->time;
  if (time == 0) {
    auto now = env != nullptr && env->now != nullptr ? env->now : system_now;
    int64_t ns = 0;
    if (now(env ? env->ctx : nullptr, &ns) != 0 || ns < 0) return Q_EIO;
    uint64_t u = static_cast<uint64_t>(ns);
    time = u / 1000000000ull * 10000000ull + u % 1000000000ull / 100 + kNtfsEpochOffset;
  }

  ntfs_format_images im;
  if (int rc = ntfs_format_build(g, p->sector_size, p->hidden_sectors, label, label_bytes, serial, time, &im))
    return rc;

  const uint64_t L = g.cluster_size, U = g.clusters;
  auto clusters = [L](uint64_t bytes) { return (bytes + L - 1) / L; };
  Regions regs;
  int rc = 0;
  auto add = [&](uint64_t lcn, uint64_t n, const ntfs_format_image* img, Fill fill = Fill::kZero) {
    if (rc == 0) rc = regs.add(lcn, n, U, img, fill);
  };
  add(g.boot_lcn, clusters(8192), &im.boot);
  add(g.mftmirr_lcn, 1, &im.mftmirr);
  add(g.upcase_lcn, clusters(131072), &im.upcase);
  add(g.attrdef_lcn, 1, &im.attrdef);
  add(g.root_index_lcn, 1, &im.root_index);
  add(g.mft_lcn, clusters(g.mft_size), &im.mft);
  add(g.mft_bitmap_lcn, 1, &im.mft_bitmap);
  if (g.mft_bitmap2_lcn >= 0) add(static_cast<uint64_t>(g.mft_bitmap2_lcn), 1, &im.zero_block);
  add(g.bitmap_lcn, clusters(g.bitmap_size), nullptr, Fill::kBitmap);
  add(g.log_lcn, g.log_size / L, &im.log, Fill::kLog);
  add(g.sds_lcn, clusters(NTFS_FORMAT_SDS_SIZE), &im.sds);
  add(g.sdh_lcn, 1, &im.sdh);
  if (rc != 0) return rc;

  uint8_t* buf = new (std::nothrow) uint8_t[kChunk];
  if (buf == nullptr) return Q_ENOMEM;
  const uint32_t sector = p->sector_size;
  rc = zero_ends(io, buf, p->device_size, sector);
  for (uint32_t i = 1; rc == 0 && i < regs.n; i++) rc = write_region(io, regs, regs.r[i], g, buf);
  if (rc == 0) rc = io->flush(io->ctx);
  // Only now does the device become NTFS: backup boot sector, then the boot
  // region, then a flush.
  if (rc == 0) rc = io->write(io->ctx, p->device_size - sector, im.boot.bytes.get(), sector);
  if (rc == 0) rc = write_region(io, regs, regs.r[0], g, buf);
  if (rc == 0) rc = io->flush(io->ctx);
  if (rc != 0) zero_ends(io, buf, p->device_size, sector);
  delete[] buf;
  if (rc < 0) return Q_EIO;
  return rc;
}
