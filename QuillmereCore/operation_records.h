// What a volume operation produced (OperationResult, with OperationKind and
// OperationStatus), and the small answers operations ask for: erase levels
// and formats, Time Machine destinations, hibernation and Spotlight states,
// the rule for new volume names.  Plain values.
#ifndef QM_QUILLMERECORE_OPERATION_RECORDS_H_
#define QM_QUILLMERECORE_OPERATION_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/volume_model.h"
#include "QuillmereHelperKit/tool_check.h"

namespace qm::core {

enum class OperationKind : uint8_t {
  mount, unlock, unmount, eject, verify, repair, erase, attach, discardHibernation,
};
// "Mount", ..., "Discard hibernation".
std::string displayName(OperationKind kind);

enum class OperationStatus : uint8_t { running, success, warning, failed, interrupted };

// One operation's outcome.  Not comparable for equality: every result has
// its own id.
struct OperationResult {
  UUID id = randomUUID();
  std::string title;
  std::string summary;
  int32_t exitCode = 0;
  std::string output;
  OperationStatus status = OperationStatus::failed;
  std::optional<MDCode> code;
  std::optional<Health> healthUpdate;
  bool openDiskUtility = false;
  bool cancelled = false;

  OperationResult(std::string summary, int32_t exitCode, std::string output, OperationStatus status,
                  std::string title = "");

  // A copy (same id) whose code is `code` when given; none keeps the code.
  OperationResult withCode(std::optional<MDCode> code) const;
  // The output without "Exit:"/"Exit code:" lines that repeat a number, and
  // "Exit code: N" at the end.
  std::string technicalOutput() const;

  // The refusal of an operation only NTFS volumes support ("MD-M106").
  static OperationResult onlyNTFS();
  // The refusal of an operation the backend cannot carry out ("MD-H113",
  // exit code 78).
  static OperationResult notImplemented();
};

enum class EraseLevel : uint8_t { volume, disk };
std::vector<EraseFormat> formats(EraseLevel level, const Volume& volume);
EraseFormat defaultFormat(EraseLevel level, const Volume& volume);

struct TimeMachineState {
  struct Destination {
    std::string name;
    std::optional<std::string> mountPoint;
    friend bool operator==(const Destination&, const Destination&) = default;
  };
  std::vector<Destination> destinations;
  bool backupRunning = false;

  bool isDestination(const Volume& volume) const;
  friend bool operator==(const TimeMachineState&, const TimeMachineState&) = default;
};

enum class HibernationState : uint8_t { hibernated, notHibernated, unknown };
inline constexpr std::string_view kHibernationReadOnlyHint =
    "Windows is hibernated (or Fast Startup is on) on this volume, so it is read-only. To write, "
    "start Windows and shut it down fully, or discard the hibernation.";
// From the helper's hibernation query: 0 not hibernated, 3 hibernated, any
// run that did not end normally or another status unknown.
HibernationState hibernationState(const helperkit::ToolCheck& tool);

enum class SpotlightState : uint8_t { on, off, unknown, excluded };

struct VolumeName {
  static bool isValid(std::string_view name, EraseFormat format) { return EraseName::isValid(name, format); }
};

// The success summary of an erase ("The disk was erased as ExFAT and
// mounted", "Erased as NTFS").
std::string eraseSummaryDone(EraseFormat format, bool wholeDisk);

// The refusal of an image type that cannot be attached (vhd, vhdx, vmdk in
// any case), or none.
std::optional<OperationResult> unsupportedImage(std::string_view path);

}  // namespace qm::core

namespace qm::helperkit {
template <>
struct EnumTraits<core::OperationKind> {
  static constexpr std::array<EnumCase<core::OperationKind>, 9> kCases{{
      {core::OperationKind::mount, "mount"},
      {core::OperationKind::unlock, "unlock"},
      {core::OperationKind::unmount, "unmount"},
      {core::OperationKind::eject, "eject"},
      {core::OperationKind::verify, "verify"},
      {core::OperationKind::repair, "repair"},
      {core::OperationKind::erase, "erase"},
      {core::OperationKind::attach, "attach"},
      {core::OperationKind::discardHibernation, "discardHibernation"},
  }};
};
template <>
struct EnumTraits<core::OperationStatus> {
  static constexpr std::array<EnumCase<core::OperationStatus>, 5> kCases{{
      {core::OperationStatus::running, "running"},
      {core::OperationStatus::success, "success"},
      {core::OperationStatus::warning, "warning"},
      {core::OperationStatus::failed, "failed"},
      {core::OperationStatus::interrupted, "interrupted"},
  }};
};
template <>
struct EnumTraits<core::EraseLevel> {
  static constexpr std::array<EnumCase<core::EraseLevel>, 2> kCases{{
      {core::EraseLevel::volume, "volume"},
      {core::EraseLevel::disk, "disk"},
  }};
};
template <>
struct EnumTraits<core::SpotlightState> {
  static constexpr std::array<EnumCase<core::SpotlightState>, 4> kCases{{
      {core::SpotlightState::on, "on"},
      {core::SpotlightState::off, "off"},
      {core::SpotlightState::unknown, "unknown"},
      {core::SpotlightState::excluded, "excluded"},
  }};
};
}  // namespace qm::helperkit

#endif  // QM_QUILLMERECORE_OPERATION_RECORDS_H_
