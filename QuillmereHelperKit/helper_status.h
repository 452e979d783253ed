// What the helper says about itself: its status (the answer of the status
// action) and the snapshots of the watch stream, with the small records
// inside them.

#ifndef QM_QUILLMEREHELPERKIT_HELPER_STATUS_H_
#define QM_QUILLMEREHELPERKIT_HELPER_STATUS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereHelperKit/addon_descriptor.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/tool_check.h"

namespace qm::helperkit {

// The state of the Disk Utility personality (the file-system bundle in the
// system's file-systems folder).
enum class PersonalityState : uint8_t {
  installed,   // matches the app's, already or after the helper copied it
  missing,     // none is installed
  outdated,    // one is installed but differs from the app's
  refused,     // the system refused the helper's copy; the app offers to install it
  notBundled,  // the app carries none
};

template <>
struct EnumTraits<PersonalityState> {
  static constexpr std::array<EnumCase<PersonalityState>, 5> kCases{{
      {PersonalityState::installed, "installed"},
      {PersonalityState::missing, "missing"},
      {PersonalityState::outdated, "outdated"},
      {PersonalityState::refused, "refused"},
      {PersonalityState::notBundled, "notBundled"},
  }};
};

// A volume that stayed locked after wake.
struct LockedVolume {
  std::string uuid;
  std::string name;

  Json toJSON() const;
  static LockedVolume fromJSON(const Json& value);
  friend bool operator==(const LockedVolume&, const LockedVolume&) = default;
};

struct HelperStatus {
  std::string helperVersion;  // HelperProtocol::helperVersion of the helper
  std::optional<PersonalityState> personality;  // absent until determined
  uint32_t uid = 0;   // real user id of the helper process
  uint32_t euid = 0;  // its effective user id
  int32_t pid = 0;
  double startedAt = 0;  // seconds since 1970-01-01 UTC, with fraction
  std::vector<ToolCheck> tools;  // one per configured tool, in configuration order
  std::optional<int64_t> spotlightPolicyVersion;  // this helper sends 1
  // The sleep fields are present together, or absent together when the
  // helper runs without its sleep handling.
  std::optional<bool> sleepUnmount;
  std::optional<bool> sleepExternal;
  std::optional<std::vector<LockedVolume>> lockedAfterSleep;
  std::optional<AddonDescriptor> installedAddon;  // absent when none is installed
  std::optional<std::vector<std::string>> mountingAfterSleep;

  Json toJSON() const;
  static HelperStatus fromJSON(const Json& value);
  friend bool operator==(const HelperStatus&, const HelperStatus&) = default;
};

struct HelperWatchSnapshot {
  std::string helperVersion;
  int32_t pid = 0;
  double startedAt = 0;
  bool updating = false;  // installing an update, the driver or an add-on
  std::vector<std::string> busyDevices;  // BSD names with an action running
  std::optional<std::vector<LockedVolume>> lockedAfterSleep;
  std::optional<std::vector<std::string>> mountingAfterSleep;
  int64_t sequence = 0;  // 1 for the first snapshot of a stream

  Json toJSON() const;
  static HelperWatchSnapshot fromJSON(const Json& value);
  friend bool operator==(const HelperWatchSnapshot&, const HelperWatchSnapshot&) = default;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_HELPER_STATUS_H_
