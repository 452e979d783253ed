// A volume's mount policy: how the system treats an NTFS volume it finds.
// Its wire and file form is the raw value as a JSON string; construction
// from text is exact ("RW" or " rw" is no policy).

#ifndef QM_QUILLMEREHELPERKIT_MOUNT_POLICY_H_
#define QM_QUILLMEREHELPERKIT_MOUNT_POLICY_H_

#include <array>
#include <cstdint>

#include "QuillmereHelperKit/enum_table.h"

namespace qm::helperkit {

enum class MountPolicy : uint8_t {
  readWrite,  // "rw"
  readOnly,   // "ro"
  off,        // "off": not mounted automatically (fstab "noauto")
};

template <>
struct EnumTraits<MountPolicy> {
  static constexpr std::array<EnumCase<MountPolicy>, 3> kCases{{
      {MountPolicy::readWrite, "rw"},
      {MountPolicy::readOnly, "ro"},
      {MountPolicy::off, "off"},
  }};
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_MOUNT_POLICY_H_
