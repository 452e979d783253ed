// The small values the app model keeps: activity entries and their stored
// form, the sheet over the main window, the actions a volume offers with
// their texts, and the erase choices.  Plain values, copied freely.
//
// ActionRequest is the user action that the volume operations (the
// operation queue and runner, later) build; only the fields the model's
// texts and sheets read are here.
#ifndef QM_QUILLMERECORE_APP_MODEL_TYPES_H_
#define QM_QUILLMERECORE_APP_MODEL_TYPES_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "QuillmereCore/activity_store.h"
#include "QuillmereCore/operation_records.h"

namespace qm::core {

// The name the app's own activity lines carry as their volume name.
inline constexpr std::string_view kProductName = "Marrowby Drive";

// One line of the activity list.  No equality: `id` is its identity.
struct ActivityEntry {
  UUID id = randomUUID();
  std::optional<OperationKind> kind;  // none: a line the app writes about itself
  std::string volumeName;
  std::string title;
  Date started;
  std::optional<OperationResult> result;  // none while the operation runs
  std::optional<MDCode> code;

  // Stores the result; the code follows it (none without a result).
  void setResult(std::optional<OperationResult> r);

  // The stored form; none for an entry without a result (own notes and
  // running operations are never written).
  std::optional<ActivityRecord> record() const;
  // From the stored form: unknown kinds, statuses and codes load as none.
  static ActivityEntry fromRecord(const ActivityRecord& record);
};

struct ActionRequest {
  UUID id = randomUUID();
  OperationKind kind = OperationKind::mount;
  Volume volume;
  std::optional<PhysicalDisk> physicalDisk;
  std::optional<EraseLevel> eraseLevel;
  bool eraseSimple = false;

  // The name the operation sheet shows for the request.
  std::string targetName() const;
  // The disk's name when `wholeDisk` and the request has a disk (the same
  // exception as targetName), else `fallback`.
  std::string targetName(bool wholeDisk, const std::string& fallback) const;

 private:
  bool namesDisk() const;
};

// The sheet over the main window.  No equality: `id()` is its identity.
struct AppSheet {
  struct Action {
    ActionRequest request;
  };
  struct Busy {
    ActionRequest request;
    OperationResult result;
  };
  struct Result {
    OperationResult result;
  };
  std::variant<Action, Busy, Result> value;

  static AppSheet action(ActionRequest r) { return {Action{std::move(r)}}; }
  static AppSheet busy(ActionRequest r, OperationResult res) { return {Busy{std::move(r), std::move(res)}}; }
  static AppSheet result(OperationResult res) { return {Result{std::move(res)}}; }

  // The request's id for action and busy, the result's for result.
  UUID id() const;
  // "sheet.<kind>", "sheet.busy", "sheet.result".
  std::string accessibilityIdentifier() const;
};

enum class VolumeAction : uint8_t {
  mount, unlock, unmount, eject, verify, repair, discardHibernation, erase, changeAccess,
};
// "Mount", ..., "Discard Hibernation", "Erase", "Change Access".
std::string_view displayName(VolumeAction action);
// The menu title; "…" where the action asks first.
std::string_view menuTitle(VolumeAction action);
// The kind the action runs as (changeAccess runs as a mount).
OperationKind operationKind(VolumeAction action);

struct EraseOffer {
  std::vector<EraseLevel> levels;
  std::optional<PhysicalDisk> disk;
  bool simple = false;
  static const EraseOffer& empty();
  friend bool operator==(const EraseOffer&, const EraseOffer&) = default;
};

struct EraseLevelOption {
  EraseLevel level = EraseLevel::volume;
  std::string title;
  std::vector<Volume> volumes;
  std::vector<EraseFormat> formats;
  std::vector<std::string> timeMachineVolumes;
  std::optional<std::string> disabledReason;
  std::optional<std::string> confirmationName;
  EraseLevel id() const { return level; }
  friend bool operator==(const EraseLevelOption&, const EraseLevelOption&) = default;
};

}  // namespace qm::core

namespace qm::helperkit {
template <>
struct EnumTraits<core::VolumeAction> {
  static constexpr std::array<EnumCase<core::VolumeAction>, 9> kCases{{
      {core::VolumeAction::mount, "mount"},
      {core::VolumeAction::unlock, "unlock"},
      {core::VolumeAction::unmount, "unmount"},
      {core::VolumeAction::eject, "eject"},
      {core::VolumeAction::verify, "verify"},
      {core::VolumeAction::repair, "repair"},
      {core::VolumeAction::discardHibernation, "discardHibernation"},
      {core::VolumeAction::erase, "erase"},
      {core::VolumeAction::changeAccess, "changeAccess"},
  }};
};
}  // namespace qm::helperkit

#endif  // QM_QUILLMERECORE_APP_MODEL_TYPES_H_
