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
  if (vol_open_host(&vol, &dev, fsck_fuzz::DevIo, nullptr, dev.size(), 512, 1) == 0 &&
      vol_load(&vol) == 0) {
    check_all(&vol);
    check_report(&vol);
    check_problems(&vol);
    check_free(&vol);
    check_hibernated(&vol);
  }
  check_free(&vol);
  vol_close(&vol);
  fsck_out_sink(nullptr, nullptr);
  return 0;
}
