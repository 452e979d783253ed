// The volume state probe over a mutated volume with a forged $LogFile:
// restart pages, tail copies, LFS records and the checkpoint, then
// hiberfil.sys.

#include "fuzz/reader/fuzz_rd_image.h"
#include "ntfs/reader/ntfs_rd_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzrd::Device dev;
  if (!dev.Load(data, size)) {
    ntfs_rd_hiber_header(data, size);
    return 0;
  }
  ntfs_rd_io_ops ops = dev.Ops();
  ntfs_reader* r = nullptr;
  if (ntfs_rd_open(&ops, &r) != 0) return 0;
  ntfs_rd_vol_status st;
  ntfs_rd_log_state(r, &st);
  ntfs_rd_close(r);
  return 0;
}
