// The one rule by which the text of /etc/fstab gives a volume's mount
// policy, and the legacy form of a volume UUID that fstab lines may use.
//
// A line names a volume when its first field (fields split at spaces and
// tabs) is "UUID=" and the volume's UUID, both in any case, and it is not a
// comment (first field starting with "#").  The first line for the volume's
// own UUID decides; only when there is none does the first line for its
// legacy UUID.  Options are the fourth field split at commas, compared
// exactly: "noauto" gives off, else "ro" gives readOnly, else readWrite.
// No line gives readWrite.

#ifndef QM_QUILLMEREHELPERKIT_FSTAB_H_
#define QM_QUILLMEREHELPERKIT_FSTAB_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/mount_policy.h"

namespace qm::helperkit {

// The error of reading /etc/fstab for the rule: a conflicting or
// unreadable mount preference there.  It carries no code of its own; the
// helper reports it as MD-S102.
class FstabError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Fstab {
  static MountPolicy policyFor(std::string_view uuid, std::string_view fstabText);

  // The system's own UUID of an NTFS volume is "514E5446-5300-4000-"
  // followed by the 64-bit volume serial number (4 and 12 hexadecimal
  // digits).  Its legacy form is the name-based (SHA-1, version 5) UUID in
  // the namespace B3E20F39-F292-11D6-97A4-00306543ECAC of the name "NTFS"
  // followed by the serial number, least significant byte first.  None for
  // text that is not a UUID of that form, or for serial number 0.
  static std::optional<std::string> legacyUUID(std::string_view uuid);
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_FSTAB_H_
