// Fuzzes the consistency check over forged records: record scan, attribute
// lists, directory indexes and index blocks, the name and tree checks,
// $Bitmap, $MFTMirr, hibernation probes and the $Reparse/$ObjId indexes.

#include "fuzz/fsck/fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fsck_fuzz::Device device(data, size);
  std::vector<uint8_t>& dev = *device.bytes();
  fsck_out_sink(fsck_fuzz::Quiet, nullptr);
  fsck_volume vol;
  vol.verbose = 1;
  vol.link_report = 1;
  if (fsck_vol_open_host(&vol, &dev, fsck_fuzz::DevIo, nullptr, dev.size(), 512, 1) == 0 &&
      fsck_vol_load(&vol) == 0) {
    fsck_check_all(&vol);
    fsck_check_report(&vol);
    fsck_check_problems(&vol);
    fsck_check_free(&vol);
    fsck_check_hibernated(&vol);
  }
  fsck_check_free(&vol);
  fsck_vol_close(&vol);
  fsck_out_sink(nullptr, nullptr);
  return 0;
}
