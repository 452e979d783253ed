// What the lab's diskutil prints: the information dictionary of one device
// (`diskutil info -plist`) and the listing (`diskutil list -plist`), with the
// keys the helper's and the app's readers take.

#ifndef QM_DISKLAB_DISK_INFO_H_
#define QM_DISKLAB_DISK_INFO_H_

#include <optional>
#include <string>

#include "QuillmereHelperKit/property_list.h"
#include "disklab/registry.h"

namespace qm::disklab {

struct VolumeFacts {
  std::string kind;  // "ntfs", "ext4", "exfat", "msdos" or "" when unknown
  std::string label;
  std::string uuid;  // "" when the file system gives none
};

// Probes the file system of a partition (or of a whole disk without a
// table).  NTFS label and serial come from running the project's reader
// (qntfs-rdr: $QNTFS_LAB_READER, else beside this program).
VolumeFacts ProbeVolume(const LabDevice& device);

// "514E5446-5300-4000-" and the serial number as 4 + 12 hexadecimal digits.
std::string NtfsVolumeUUID(uint64_t serial);

helperkit::PropertyList InfoDictionary(const LabDevice& device);

// All lab disks, or only `disk` when given.
helperkit::PropertyList ListDictionary(const Lab& lab, const std::optional<std::string>& disk,
                                       std::string* error, bool* ok);

// The device of a volume UUID (any case), or none.
std::optional<LabDevice> DeviceWithVolumeUUID(const Lab& lab, const std::string& uuid);

}  // namespace qm::disklab

#endif  // QM_DISKLAB_DISK_INFO_H_
