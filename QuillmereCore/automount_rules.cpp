/*
 * Sorts volumes, mount results and update records by plain comparison, keeping nothing between
 * calls. The two start-up rules share one exclusion test and look at opposite mount states, so a
 * volume meets at most one of them. The two result rules read the same code and text fields but
 * differ in which statuses they accept and in how they treat letter case. The update lookup tries
 * its keys in turn through a helper that separates "no match" from "several".
 */
#include "QuillmereCore/automount_rules.h"

#include <algorithm>
#include <cctype>

namespace qm::core {
namespace {

// Either sign of an image is enough: a volume with an image path is excluded even when its
// connection says USB. An unknown connection excludes too, so both start-up rules leave such a
// volume alone.
bool outsideReconcile(const Volume& v) {
  return v.imagePath.has_value() || v.connection.kind == Connection::Kind::diskImage ||
         v.connection.kind == Connection::Kind::unknown;
}

// The cast matters: std::toupper is undefined for negative values other than EOF, and a plain char
// may be negative for non-ASCII bytes.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The only volume matching `pred`, none for zero or several; `several`
// tells the two apart.
template <typename Pred>
std::optional<Volume> single(const std::vector<Volume>& volumes, Pred pred, bool& several) {
  std::optional<Volume> found;
  several = false;
  for (const Volume& v : volumes) {
    if (!pred(v)) continue;
    if (found) {
      several = true;
      return std::nullopt;
    }
    found = v;
  }
  return found;
}

}  // namespace

FSKitAutomountDecision fskitAutomountDecision(FileSystemEngine engine, const std::optional<std::string>& volumeKind,
                                              bool isDiskImage, bool fskitAvailable) {
  // The missing kind must be ruled out here, because the loop below dereferences it.
  if (engine != FileSystemEngine::fskit || !fskitAvailable || isDiskImage || !volumeKind) {
    return FSKitAutomountDecision::allow;
  }
  for (const FileSystemModule& m : FileSystemModules::all()) {
    if (m.fskit.dissentVolumeKinds.count(*volumeKind)) return FSKitAutomountDecision::dissent;
  }
  return FSKitAutomountDecision::allow;
}

std::optional<Access> fskitAutomountAccess(MountPolicy policy) {
  switch (policy) {
    case MountPolicy::readWrite: return Access::readWrite;
    case MountPolicy::readOnly: return Access::readOnly;
    default: return std::nullopt;
  }
}

bool fskitStartupCandidate(const Volume& v) {
  if (v.state != MountState::mounted || outsideReconcile(v)) return false;
  if (const FileSystemModule* m = FileSystemModules::moduleForType(v.fileSystemType)) {
    // Here the type name alone tells the engine; mountedBy is not consulted.
    if (m->engineMountedAs(v.fileSystemType) == FileSystemEngine::kext) return true;
  }
  // An FSKit mount can carry the type "ntfs" as well, so mountedBy decides. An unset mountedBy
  // differs from fskit and therefore counts as the system's driver.
  return v.fileSystemType == kAppleNTFSMountedType && v.mountedBy != FileSystemEngine::fskit;
}

bool fskitUnmountedStartupCandidate(const Volume& v) {
  return v.state == MountState::unmounted && !outsideReconcile(v) &&
         (v.fileSystemType == "ntfs" || v.fileSystemType == "qntfs");
}

bool fskitRetryableFailure(const OperationResult& r) {
  // Warnings go on to the checks below, unlike in fskitNotReady, which takes failed results only.
  if (r.status == OperationStatus::success) return false;
  if (r.code == MDCode::H107 || r.code == MDCode::H135) return true;
  std::string text = r.summary + " " + r.output;
  return text.find("the helper is updating") != std::string::npos ||
         text.find("is busy with another action") != std::string::npos;
}

bool fskitNotReady(const OperationResult& r) {
  if (r.status != OperationStatus::failed || r.cancelled) return false;
  if (r.code == MDCode::H113 || r.code == MDCode::M129 || r.exitCode == 69) return true;
  // The text is lowered first, so the phrases searched for below must be written in lower case.
  std::string text = lower(r.summary + " " + r.output);
  return text.find("unable to invoke task") != std::string::npos ||
         text.find("no extension with fsshortname") != std::string::npos;
}

// For the id 514e5446-5300-4000-abcd-0123456789ef the prefix is cut off the upper-cased text,
// "ABCD-0123456789EF" remains, and without its dash it equals the serial "abcd0123456789ef" once
// that is upper-cased too.
bool fskitLegacySerialMatch(const Volume& volume, std::string_view serial) {
  std::string u = upper(volume.id);
  if (!UUID::parse(u)) return false;
  if (u.rfind(kLegacyVolumeUUIDPrefix, 0) != 0) return false;
  std::string rest = u.substr(kLegacyVolumeUUIDPrefix.size());
  std::erase(rest, '-');
  return rest == upper(serial);
}

std::optional<Volume> fskitVolumeAfterUpdate(const helperkit::UpdateVolumeRecord& record,
                                             const std::vector<Volume>& volumes) {
  bool several = false;
  if (record.serial) {
    auto v = single(volumes, [&](const Volume& x) { return fskitLegacySerialMatch(x, *record.serial); }, several);
    // Only zero matches lead to the next key. An ambiguous serial ends the search, so a weaker key
    // cannot pick one of the candidates.
    if (v || several) return v;
  }
  if (record.volumeUUID) {
    std::string want = upper(*record.volumeUUID);
    auto v = single(volumes, [&](const Volume& x) { return upper(x.id) == want; }, several);
    if (v || several) return v;
  }
  // "/dev/disk5s1" becomes "disk5s1". Without a slash rfind gives npos, and npos + 1 wraps to 0,
  // so "disk7s1" stays whole.
  std::string device = record.device.substr(record.device.rfind('/') + 1);
  return single(volumes, [&](const Volume& x) { return x.device == device; }, several);
}

std::optional<std::string> diskVolumeUUID(const helperkit::PropertyList& description) {
  auto text = description.text("DAVolumeUUID");
  if (!text) return std::nullopt;
  auto uuid = UUID::parse(*text);
  if (!uuid) return std::nullopt;
  // Text made from the parsed value has one spelling, whatever letter case the description used.
  return uuid->text();
}

std::string automountFailureText(const OperationResult& r) {
  if (r.code) return std::string(rawValue(*r.code));
  return "exit-" + std::to_string(r.exitCode);
}

}  // namespace qm::core
