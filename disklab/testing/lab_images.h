// Test images for the disk lab: sparse files with a GPT or an MBR written
// byte by byte, so that the reader under test is not its own oracle.

#ifndef QM_DISKLAB_TESTING_LAB_IMAGES_H_
#define QM_DISKLAB_TESTING_LAB_IMAGES_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disklab/partition_table.h"

namespace qm::disklab::testing {

inline void LabPutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void LabPutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

struct LabGptPartition {
  uint64_t firstSector, lastSector;
  bool linux;  // Linux file system, else Microsoft Basic Data
};

// The first 34 sectors of a disk: protective MBR, GPT header, 128 entries.
// (No backup GPT: the lab reads the primary only.)
inline std::vector<uint8_t> LabGptHead(uint64_t diskSectors,
                                        const std::vector<LabGptPartition>& parts) {
  static const uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  static const uint8_t kLinux[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                     0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
  std::vector<uint8_t> d(34 * 512);
  d[0x1BE + 4] = 0xEE;
  LabPutLe32(&d[0x1BE + 8], 1);
  LabPutLe32(&d[0x1BE + 12], uint32_t(diskSectors - 1));
  d[510] = 0x55;
  d[511] = 0xAA;
  uint8_t* entries = &d[2 * 512];
  for (size_t i = 0; i < parts.size(); ++i) {
    uint8_t* e = entries + i * 128;
    std::memcpy(e, parts[i].linux ? kLinux : kBasicData, 16);
    for (int k = 0; k < 16; ++k) e[16 + k] = uint8_t(0xA0 + i * 16 + k);
    LabPutLe64(e + 32, parts[i].firstSector);
    LabPutLe64(e + 40, parts[i].lastSector);
  }
  uint8_t* h = &d[512];
  std::memcpy(h, "EFI PART", 8);
  LabPutLe32(h + 8, 0x00010000);
  LabPutLe32(h + 12, 92);
  LabPutLe64(h + 24, 1);
  LabPutLe64(h + 32, diskSectors - 1);
  LabPutLe64(h + 40, 34);
  LabPutLe64(h + 48, diskSectors - 34);
  LabPutLe64(h + 72, 2);
  LabPutLe32(h + 80, 128);
  LabPutLe32(h + 84, 128);
  LabPutLe32(h + 88, Crc32(entries, 128 * 128));
  LabPutLe32(h + 16, Crc32(h, 92));
  return d;
}

}  // namespace qm::disklab::testing

#endif  // QM_DISKLAB_TESTING_LAB_IMAGES_H_
