// The volume model's small enumerations: mount state, access, issue and
// health, with their raw texts and labels, and the model's point in time.
//
// Raw texts are the case names except Access ("rw", "ro"); building one from
// an unknown text gives none (fromRawValue), never a default case.  Their
// JSON form is the raw text (JsonValue of the helper kit's enum tables).
#ifndef QM_QUILLMERECORE_VOLUME_ENUMS_H_
#define QM_QUILLMERECORE_VOLUME_ENUMS_H_

#include <chrono>
#include <cstdint>
#include <string_view>

#include "QuillmereCore/core_types.h"

namespace qm::core {

// A point in time with fractions of a second (seconds since 1970 UTC).
using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

inline Date dateFromSeconds(double secondsSince1970) {
  return Date(std::chrono::duration<double>(secondsSince1970));
}
inline double secondsSince1970(Date d) { return d.time_since_epoch().count(); }

enum class MountState : uint8_t { mounted, unmounted, unavailable, busy };
enum class Access : uint8_t { readWrite, readOnly };
enum class Issue : uint8_t { hibernated, dirtyJournal, needsRepair };
enum class Health : uint8_t { notChecked, noProblems, problems, repaired, repairIncomplete, couldNotCheck };

// "Read & Write", "Read-only".
std::string_view label(Access access);
// "Not fully checked", "No problems found", ...
std::string_view label(Health health);

}  // namespace qm::core

namespace qm::helperkit {
template <>
struct EnumTraits<core::MountState> {
  static constexpr std::array<EnumCase<core::MountState>, 4> kCases{{
      {core::MountState::mounted, "mounted"},
      {core::MountState::unmounted, "unmounted"},
      {core::MountState::unavailable, "unavailable"},
      {core::MountState::busy, "busy"},
  }};
};
template <>
struct EnumTraits<core::Access> {
  static constexpr std::array<EnumCase<core::Access>, 2> kCases{{
      {core::Access::readWrite, "rw"},
      {core::Access::readOnly, "ro"},
  }};
};
template <>
struct EnumTraits<core::Issue> {
  static constexpr std::array<EnumCase<core::Issue>, 3> kCases{{
      {core::Issue::hibernated, "hibernated"},
      {core::Issue::dirtyJournal, "dirtyJournal"},
      {core::Issue::needsRepair, "needsRepair"},
  }};
};
template <>
struct EnumTraits<core::Health> {
  static constexpr std::array<EnumCase<core::Health>, 6> kCases{{
      {core::Health::notChecked, "notChecked"},
      {core::Health::noProblems, "noProblems"},
      {core::Health::problems, "problems"},
      {core::Health::repaired, "repaired"},
      {core::Health::repairIncomplete, "repairIncomplete"},
      {core::Health::couldNotCheck, "couldNotCheck"},
  }};
};
}  // namespace qm::helperkit

#endif  // QM_QUILLMERECORE_VOLUME_ENUMS_H_
