// Fuzzes the checker's volume open and load (boot sector, $MFT extents and
// bitmap, $MFTMirr, $Volume, $UpCase) and the $LogFile hand-over.

#include "fuzz/fsck/fuzz_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fsck_fuzz::Device device(data, size);
  std::vector<uint8_t>& dev = *device.bytes();
  fsck_out_sink(fsck_fuzz::Quiet, nullptr);
  fsck_volume vol;
  if (fsck_vol_open_host(&vol, &dev, fsck_fuzz::DevIo, nullptr, dev.size(), 512, 1) == 0 &&
      fsck_vol_load(&vol) == 0) {
    char text[96];
    fsck_logfile_state(&vol, text, sizeof text);
  }
  fsck_vol_close(&vol);
  fsck_out_sink(nullptr, nullptr);
  return 0;
}
