// DiskParser: pure readers that turn what the system says about disks (the
// property lists diskutil prints for "list -plist" and "info -plist", and a
// disk's DiskArbitration-style description) into the model's values.  They
// touch no state and start nothing; the live backend's listing calls them.
//
// A description is a property-list dictionary (text keys to values), the
// shape the disk lab's tools print for a disk.  A key whose value has
// another type than the one read counts as absent.
//
// ServiceImage: the system's own disk images, told by the path of the image
// file behind a disk; they are never listed nor announced.
#ifndef QM_QUILLMERECORE_DISK_PARSER_H_
#define QM_QUILLMERECORE_DISK_PARSER_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/quick_entry.h"
#include "QuillmereCore/volume_model.h"
#include "QuillmereHelperKit/property_list.h"

namespace qm::core {

// A read error with the system's error number: 3840 for a property list
// that cannot be read or has the wrong top level, 256 for a failed listing.
class CocoaError : public std::runtime_error {
 public:
  static constexpr int kPropertyListReadCorrupt = 3840;
  static constexpr int kFileReadUnknown = 256;
  CocoaError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

namespace DiskParser {

// "This volume is mounted read-only."
inline constexpr std::string_view genericReadOnlyReason = "This volume is mounted read-only.";

// The Volume one "info -plist" output describes, or none when the device is
// not to be listed (a system volume, a hidden partition, no type or no
// device).  Throws CocoaError when the bytes are not a property list or its
// top level is not a dictionary.
std::optional<Volume> volume(std::string_view infoBytes, const helperkit::PropertyList& description);

// For the volume mounted at "/" from an APFS snapshot device (disk3s1s1):
// the same volume with the identity and device of its parent (disk3s1),
// from the parent's "info -plist" output; none when any rule fails.
std::optional<Volume> rootVolume(const Volume& root, std::string_view parentInfoBytes);

// How a disk is attached; `info` is an "info -plist" dictionary (or the
// listing's substitute), `description` the disk's description; either may
// be empty (or not a dictionary).  Never fails.
Connection connection(const helperkit::PropertyList& info, const helperkit::PropertyList& description);

// The device identifiers of a "list -plist" output: "AllDisks" as given, or
// every "DeviceIdentifier" anywhere, de-duplicated and sorted.  Throws
// CocoaError when the bytes are not a property list.
std::vector<std::string> devices(std::string_view listBytes);

// The cheap first listing from a "list -plist" output; unreadable input
// gives none.
std::vector<QuickEntry> quickEntries(std::string_view listBytes);

// One quick entry from a partition or APFS-volume dictionary on the whole
// disk `physicalDisk`; none without a device, a disk UUID or a disk.
std::optional<QuickEntry> quickEntry(const helperkit::PropertyList& entry,
                                     const std::optional<std::string>& physicalDisk);

// "disk4" of "disk4s2" (the first match of ^disk[0-9]+), or none.
std::optional<std::string> wholeDiskPrefix(std::string_view device);

// The parent volume "disk3s1" of an APFS snapshot device "disk3s1s1", or none.
std::optional<std::string> snapshotParent(std::string_view device);

}  // namespace DiskParser

namespace ServiceImage {

// Whether an image path names one of the system's own images (a plain,
// case-sensitive prefix test: /System/, /usr/, /private/var/db/, /var/db/,
// /Library/Apple/).  An absent or empty path is not.
bool isMacOSOwn(const std::optional<std::string>& imagePath);

// The image path a disk's "image-path" property gives: data up to its first
// zero byte, decoded as UTF-8 with invalid sequences replaced, or a text as
// is; none for an absent value or one of another type.
std::optional<std::string> imagePath(const helperkit::PropertyList* property);

}  // namespace ServiceImage

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_DISK_PARSER_H_
