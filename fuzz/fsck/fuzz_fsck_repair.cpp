// Fuzzes the repairs: fsck_quillmere -y through the library over forged
// records (the device of fuzz_volume.h), every pass that the check asks for,
// each followed by its flush and fresh check, then a second check.
//
// What must hold whatever the input: no crash, and no write outside the
// volume the boot sector describes (nor past the device).  The run works on a
// copy of the device, so that the shared buffer stays as the input made it.

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fsck/fuzz_volume.h"
#include "ntfs/layout/ntfs_endian.h"

namespace {

struct Work {
  std::vector<uint8_t> bytes;
  uint64_t volume_end = 0;
};

int WorkIo(void* ctx, int kind, uint64_t off, void* buf, uint64_t len) {
  auto* w = static_cast<Work*>(ctx);
  if (kind != 0 && (off > w->volume_end || len > w->volume_end - off)) __builtin_trap();
  return fsck_fuzz::DevIo(&w->bytes, kind, off, buf, len);
}

// Where the volume ends on the device: its boot sector at 0, or at the first
// MBR partition as the checker finds it, and the sectors that boot sector
// counts, within the device.  The checker writes nothing when the boot
// sector does not load.
uint64_t VolumeEnd(const std::vector<uint8_t>& dev) {
  uint64_t start = 0;
  if (std::memcmp(dev.data() + 3, "NTFS    ", 8) != 0 && dev[510] == 0x55 && dev[511] == 0xAA)
    start = uint64_t{ntfs_get_le32(dev.data() + 0x1C6)} * 512;
  if (start > dev.size() - 512) return dev.size();
  uint64_t sectors = ntfs_get_le64(dev.data() + start + 0x28);
  uint64_t bytes_per_sector = ntfs_get_le16(dev.data() + start + 0x0B);
  if (bytes_per_sector == 0 || sectors > (dev.size() - start) / bytes_per_sector) return dev.size();
  return start + sectors * bytes_per_sector;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fsck_fuzz::Device device(data, size);
  Work work{*device.bytes(), 0};
  work.volume_end = VolumeEnd(work.bytes);
  for (char mode : {'y', 'n'}) {
    quillmere_check(&work, WorkIo, nullptr, work.bytes.size(), 512, "fuzz", mode, 1, fsck_fuzz::Quiet, nullptr);
  }
  return 0;
}
