/*
 * Converts activity entries to and from their storable records, and supplies the names, titles and
 * ids shown for disk actions. A live entry holds typed enums and an optional result, while a
 * record holds raw strings, so the two conversions go through rawValue and fromRawValue. Target
 * naming rests on one test of whether a request should be described by its disk or its volume.
 */
#include "QuillmereCore/app_model_types.h"

#include <chrono>

namespace qm::core {

// Replaces the result and its copied code together, so clearing the result also clears the code.
void ActivityEntry::setResult(std::optional<OperationResult> r) {
  result = std::move(r);
  code = result ? result->code : std::nullopt;
}

// An entry without a result yields no record, so unfinished work is not turned into one.
std::optional<ActivityRecord> ActivityEntry::record() const {
  if (!result) return std::nullopt;
  ActivityRecord r;
  r.id = id;
  r.kind = kind ? std::optional<std::string>(std::string(rawValue(*kind))) : std::nullopt;
  r.volumeName = volumeName;
  r.title = title;
  // Fractions of a second are dropped: a start at 12.9 s is recorded as 12 s.
  r.started = std::chrono::floor<std::chrono::seconds>(started);
  r.status = std::string(rawValue(result->status));
  r.summary = result->summary;
  r.exitCode = result->exitCode;
  r.output = result->output;
  // The entry's own code wins; the result's code is only a fallback.
  std::optional<MDCode> c = code ? code : result->code;
  if (c) r.code = std::string(rawValue(*c));
  return r;
}

ActivityEntry ActivityEntry::fromRecord(const ActivityRecord& record) {
  ActivityEntry e;
  e.id = record.id;
  e.started = Date(record.started);
  e.volumeName = record.volumeName;
  e.title = record.title;
  if (record.kind) e.kind = fromRawValue<OperationKind>(*record.kind);
  std::optional<MDCode> code = record.code ? fromRawValue<MDCode>(*record.code) : std::nullopt;
  std::optional<OperationStatus> status =
      record.status ? fromRawValue<OperationStatus>(*record.status) : std::nullopt;
  // A missing or unrecognised status leaves the entry without a result, so calling record() on it
  // gives nothing, though its code is still restored.
  if (status) {
    OperationResult r(record.summary.value_or(""), record.exitCode.value_or(0), record.output.value_or(""), *status,
                      record.title);
    r.code = code;
    e.result = std::move(r);
  }
  e.code = code;
  return e;
}

// With eraseSimple set, a disk of size 500 and no image path gives false, so the volume's name is
// used; size 0 gives true. A true return also guarantees physicalDisk is set, which both
// targetName overloads rely on before dereferencing it.
bool ActionRequest::namesDisk() const {
  if (!physicalDisk) return false;
  bool simpleKnownDisk = eraseSimple && physicalDisk->size > 0 && !physicalDisk->imagePath;
  return !simpleKnownDisk;
}

std::string ActionRequest::targetName() const {
  if (eraseLevel == EraseLevel::disk && namesDisk()) return physicalDisk->displayName();
  return volume.name;
}

std::string ActionRequest::targetName(bool wholeDisk, const std::string& fallback) const {
  if (wholeDisk && namesDisk()) return physicalDisk->displayName();
  return fallback;
}

// Action and Busy both use the request's id, so a sheet moving between them for one request keeps
// its identity.
UUID AppSheet::id() const {
  if (auto* a = std::get_if<Action>(&value)) return a->request.id;
  if (auto* b = std::get_if<Busy>(&value)) return b->request.id;
  return std::get<Result>(value).result.id;
}

std::string AppSheet::accessibilityIdentifier() const {
  if (auto* a = std::get_if<Action>(&value)) return "sheet." + std::string(rawValue(a->request.kind));
  if (std::holds_alternative<Busy>(value)) return "sheet.busy";
  return "sheet.result";
}

std::string_view displayName(VolumeAction action) {
  switch (action) {
    case VolumeAction::mount: return "Mount";
    case VolumeAction::unlock: return "Unlock";
    case VolumeAction::unmount: return "Unmount";
    case VolumeAction::eject: return "Eject";
    case VolumeAction::verify: return "Verify";
    case VolumeAction::repair: return "Repair";
    case VolumeAction::discardHibernation: return "Discard Hibernation";
    case VolumeAction::erase: return "Erase";
    case VolumeAction::changeAccess: return "Change Access";
  }
  // Reached only by a value outside the listed enumerators.
  return "";
}

std::string_view menuTitle(VolumeAction action) {
  switch (action) {
    case VolumeAction::mount: return "Mount…";
    case VolumeAction::unlock: return "Unlock…";
    case VolumeAction::unmount: return "Unmount";
    case VolumeAction::eject: return "Eject";
    case VolumeAction::verify: return "Verify";
    case VolumeAction::repair: return "Repair…";
    case VolumeAction::discardHibernation: return "Discard Hibernation…";
    case VolumeAction::erase: return "Erase…";
    case VolumeAction::changeAccess: return "Change access…";
  }
  return "";
}

OperationKind operationKind(VolumeAction action) {
  if (action == VolumeAction::changeAccess) return OperationKind::mount;
  // Apart from changeAccess, every action's raw value must also be an OperationKind raw value,
  // because the optional is dereferenced unchecked.
  return *fromRawValue<OperationKind>(rawValue(action));
}

const EraseOffer& EraseOffer::empty() {
  // Built once on first call and kept until program exit, so the returned reference stays valid
  // for callers.
  static const EraseOffer offer;
  return offer;
}

}  // namespace qm::core
