// Erasing lab disks and volumes: what the lab's `diskutil eraseDisk` and
// `diskutil eraseVolume` do.
//
// eraseDisk writes a new partition table with sfdisk (Debian's fdisk
// package): GPT holds one data partition (and, on disks of 2 GiB or more, a
// 200 MiB EFI system partition before it); MBR holds one primary partition.
// The lab then re-reads the table with its own reader and gives the loop
// device the new partitions (Lab::rereadPartitions, with events), and
// formats the data partition.  eraseVolume formats one partition in place
// (its partition type stays as it is).
//
// File systems, by the personality diskutil takes (compared without regard
// to case):
//   QUILLMERE, NTFS      the NTFS module's formatter, through the lab's
//                        newfs_fskit adapter (beside this program)
//   ExFAT                mkfs.exfat (exfatprogs)
//   MS-DOS, MS-DOS FAT32, FAT32   mkfs.fat (dosfstools; it picks the FAT size)
//   ext4                 mkfs.ext4 (Linux only; for lab tests)
// APFS and Mac OS Extended do not exist on Linux: refused, never faked.
//
// Mounted volumes of the target are unmounted first (not forced); a busy one
// refuses the erase before anything is written.  `made` gets the name of the
// new volume's partition; the lab's diskutil then mounts it, as diskutil
// does.

#ifndef QM_DISKLAB_ERASE_H_
#define QM_DISKLAB_ERASE_H_

#include <functional>
#include <string>

#include "disklab/registry.h"

namespace qm::disklab {

using EraseProgress = std::function<void(const std::string& line)>;

// `scheme` is "GPT" or "MBR" (any case); `disk` is diskN or /dev/diskN.
bool EraseDisk(Lab& lab, const std::string& personality, const std::string& name,
               const std::string& scheme, const std::string& disk, const EraseProgress& say,
               std::string* error, std::string* made);
// `device` is diskNsM or /dev/diskNsM.
bool EraseVolume(Lab& lab, const std::string& personality, const std::string& name,
                 const std::string& device, const EraseProgress& say, std::string* error,
                 std::string* made);

}  // namespace qm::disklab

#endif  // QM_DISKLAB_ERASE_H_
