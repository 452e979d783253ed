// The erases (erase_calls.h).
#include "QuillmereCore/erase_calls.h"

#include "QuillmereHelperKit/erase_parameters.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "platform/unicode/utf8.h"

namespace qm::core {

using helperkit::HelperClientError;

namespace {

// The shape shared by the refusals below: status failed, a fixed output text and the given code,
// built without calling the helper.
OperationResult refusal(std::string summary, int32_t exitCode, MDCode code) {
  OperationResult r(std::move(summary), exitCode, "No command was executed.", OperationStatus::failed);
  r.code = code;
  return r;
}

// Looks at both type fields, since either one alone may carry the name; case is ignored.
bool isAPFSVolume(const Volume& v) {
  return containsIgnoringCase(v.fileSystemType, "apfs") || containsIgnoringCase(v.fileSystem, "apfs");
}

// disk[0-9]{1,4} as a whole.
bool isWholeDiskName(std::string_view id) {
  // Length 5 to 8 means "disk" plus one to four digits. "disk2" passes, "disk12345" has nine
  // characters and fails, and "disk2s1" passes the length check but stops at the "s".
  if (id.substr(0, 4) != "disk" || id.size() < 5 || id.size() > 8) return false;
  for (char c : id.substr(4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Covers control characters including DEL and U+0080 to U+009F, the line and paragraph separators,
// and the marks, embeddings, overrides and isolates that steer text direction. Left in, they could
// reorder or break up the prompt.
bool hiddenInPrompt(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x200E && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x061C;
}

// The erase failure rule (the runner sets the channel's code afterwards).
HelperErrorMap eraseFailureRule(std::string what) {
  // Captures what by value, because the returned rule runs after this function has returned.
  return [what](const HelperClientError& e, const HelperLines& lines) {
    if (e.kind() == HelperClientError::Kind::cancelled) {
      OperationResult r("Erase cancelled", 0, "", OperationStatus::interrupted);
      r.cancelled = true;
      return r;
    }
    // Losing the helper says nothing about the erase itself, so the status is interrupted rather
    // than failed, and the lines received so far are kept below the error text.
    if (e.kind() == HelperClientError::Kind::unavailable) {
      std::string output = e.what();
      if (!lines.empty()) output += "\n" + joinedLines(lines);
      return OperationResult("Lost contact with the helper. The erase may still be running; check the " + what + " later.",
                             78, output, OperationStatus::interrupted);
    }
    return OperationResult(e.what(), 78, joinedLines(lines), OperationStatus::failed);
  };
}

using EraseMap = std::function<OperationResult(const EraseResult&, const HelperLines&)>;

EraseMap eraseMapping(std::string holderName, std::string successSummary, std::string failureSummary) {
  return [holderName, successSummary, failureSummary](const EraseResult& v, const HelperLines& lines) {
    // Has to come first: the lines below dereference exitCode, so a run that ended without one
    // must be dealt with here.
    if (std::optional<OperationResult> f = toolFailureResult(v.tool, "erase", lines)) return *f;
    std::string text = joinedLines(lines);
    if (*v.tool.exitCode == 0) return OperationResult(successSummary, 0, text, OperationStatus::success);
    // Reached after a nonzero exit code. Known busy processes replace the general failure text and
    // the tool's own code with 16 and M102; two of them, "a" and "b", read "a, b".
    if (!v.busyProcesses.empty()) {
      std::string names;
      for (size_t i = 0; i < v.busyProcesses.size(); i++) names += (i ? ", " : "") + v.busyProcesses[i];
      OperationResult r("\u201C" + holderName + "\u201D is in use by " + names + ".", 16, text, OperationStatus::failed);
      r.code = MDCode::M102;
      return r;
    }
    return OperationResult(failureSummary, *v.tool.exitCode, text, OperationStatus::failed);
  };
}

// Parses as a check and hands back the original spelling. An id that is not a UUID becomes none,
// so the helper call gets no UUID instead of a malformed one.
std::optional<std::string> uuidText(const std::string& id) {
  return UUID::parse(id) ? std::optional(id) : std::nullopt;
}

}  // namespace

std::string promptSafeName(std::string_view name) {
  constexpr size_t kMaxCharacters = 64;
  // Repairs first, because a volume label may hold broken UTF-8 and a failed decode would leave
  // the prompt without a name.
  std::optional<std::vector<uint32_t>> points = unicode::DecodeUTF8(unicode::RepairUTF8(name));
  std::string out;
  size_t kept = 0;
  if (!points) return out;
  for (uint32_t c : *points) {
    if (hiddenInPrompt(c)) continue;
    // Tested after the hidden characters are skipped and before appending, so the ellipsis appears
    // just when a 65th visible code point exists. A name of exactly 64 stays whole, even with
    // hidden characters behind it.
    if (kept == kMaxCharacters) {
      out += "\u2026";
      break;
    }
    unicode::AppendUTF8(out, c);
    kept++;
  }
  return out;
}

std::optional<OperationResult> eraseVolumeRefusal(const Volume& volume, const std::string& trimmedName,
                                                  EraseFormat format) {
  // The order decides the code: an internal APFS volume is refused as internal (E122), not as APFS
  // (E101).
  if (volume.connection.kind == Connection::Kind::internalDisk) {
    return refusal("Internal volumes cannot be erased in Marrowby Drive.", 1, MDCode::E122);
  }
  if (isAPFSVolume(volume)) return refusal("Erase APFS volumes in Disk Utility.", 1, MDCode::E101);
  if (!EraseName::isValid(trimmedName, format)) return refusal("Invalid volume name.", 22, MDCode::E115);
  return std::nullopt;
}

std::optional<OperationResult> eraseAPFSVolumeRefusal(const Volume& volume, const std::string& trimmedName,
                                                      EraseFormat format) {
  bool internal = volume.connection.kind == Connection::Kind::internalDisk;
  bool apfs = isAPFSVolume(volume);
  bool root = volume.mountPoint == "/";
  if (internal || !volume.isExternalActionEligible || !apfs || root) {
    // Internal or root takes precedence. Otherwise a volume that is not APFS gets E101, and an
    // APFS one can be here just for not being eligible, hence E112.
    MDCode code = (internal || root) ? MDCode::E122 : (apfs ? MDCode::E112 : MDCode::E101);
    return refusal("This APFS volume cannot be erased in Marrowby Drive.", 1, code);
  }
  if (volume.isLocked) return refusal("Unlock this volume first, then erase it.", 1, MDCode::E113);
  // An erase in place has to keep the volume's case sensitivity, so the requested format must
  // equal the one derived from its current file system text.
  EraseFormat wanted = containsIgnoringCase(volume.fileSystem, "case-sensitive") ? EraseFormat::apfsCaseSensitive
                                                                                   : EraseFormat::apfs;
  bool nameValid = EraseName::isValid(trimmedName, format);
  if (format != wanted || !nameValid) {
    // A bad name outranks a bad format. With a valid name, asking for plain APFS on a
    // case-sensitive volume gives E104, and a format outside APFS gives E109.
    MDCode code = !nameValid ? MDCode::E115 : (helperkit::isAPFS(format) ? MDCode::E104 : MDCode::E109);
    return refusal("Invalid volume name or format.", 22, code);
  }
  return std::nullopt;
}

std::optional<OperationResult> eraseDiskRefusal(const PhysicalDisk& disk, const std::string& trimmedName,
                                                EraseFormat format) {
  // Refuses a slice such as "disk2s1" before the name is looked at, as the request erases
  // everything on the disk.
  if (!isWholeDiskName(disk.id)) return refusal("Not a whole disk.", 22, MDCode::E112);
  if (!EraseName::isValid(trimmedName, format)) return refusal("Invalid volume name.", 22, MDCode::E115);
  return std::nullopt;
}

// The parameters are taken by value because a coroutine keeps its own copies of them; references
// could dangle once it is suspended.
Task<OperationResult> EraseCalls::erase(Volume volume, std::string name, EraseFormat format) const {
  // The same trimmed text is checked and sent, so the helper gets exactly the name that passed the
  // refusal rules.
  std::string trimmed = helperkit::trimmingWhitespaceAndNewlines(name);
  if (std::optional<OperationResult> refused = eraseVolumeRefusal(volume, trimmed, format)) co_return *refused;
  std::string prompt = "Erase \u201C" + promptSafeName(volume.name) + "\u201D";
  auto call = eraseCall;
  // Holds copies of the call and its arguments, so running it does not reach back into this object
  // or the coroutine's locals.
  std::function<EraseResult(const HelperOutput&)> bound = [call, device = volume.device, uuid = uuidText(volume.id),
                                                           trimmed, format, prompt](const HelperOutput& out) {
    return call(device, uuid, trimmed, format, prompt, out);
  };
  // Named task: g++ 12 mishandles temporaries inside co_await.
  Task<OperationResult> task = runHelperOperation<EraseResult>(
      "erase", bound, eraseFailureRule("volume"),
      eraseMapping(volume.name, eraseSummaryDone(format, false), "Could not erase this volume"));
  OperationResult r = co_await std::move(task);
  co_return r;
}

Task<OperationResult> EraseCalls::eraseAPFSVolume(Volume volume, std::string name, EraseFormat format) const {
  std::string trimmed = helperkit::trimmingWhitespaceAndNewlines(name);
  if (std::optional<OperationResult> refused = eraseAPFSVolumeRefusal(volume, trimmed, format)) co_return *refused;
  std::string prompt = "Erase \u201C" + promptSafeName(volume.name) + "\u201D";
  auto call = eraseAPFSVolumeCall;
  // Passes the whole volume, where the plain volume erase passes a device and an optional UUID.
  std::function<EraseResult(const HelperOutput&)> bound = [call, volume, trimmed, format, prompt](const HelperOutput& out) {
    return call(volume, trimmed, format, prompt, out);
  };
  // States that the result is not encrypted, since the volume erased in place may have been
  // encrypted before.
  std::string done = "Erased as " + std::string(helperkit::title(format)) + " and mounted, not encrypted";
  Task<OperationResult> task = runHelperOperation<EraseResult>("erase", bound, eraseFailureRule("volume"),
                                                               eraseMapping(volume.name, done, "Could not erase this volume"));
  OperationResult r = co_await std::move(task);
  co_return r;
}

Task<OperationResult> EraseCalls::eraseDisk(PhysicalDisk disk, std::string name, EraseFormat format,
                                            PartitionScheme scheme) const {
  std::string trimmed = helperkit::trimmingWhitespaceAndNewlines(name);
  if (std::optional<OperationResult> refused = eraseDiskRefusal(disk, trimmed, format)) co_return *refused;
  // The description is made prompt-safe as one piece, so the 64 character limit covers all of it
  // and not just the disk's name.
  std::string prompt = "Erase the whole " + promptSafeName(disk.wholeDescription());
  auto call = eraseDiskCall;
  std::function<EraseResult(const HelperOutput&)> bound = [call, disk, trimmed, format, scheme,
                                                           prompt](const HelperOutput& out) {
    return call(disk, trimmed, format, scheme, prompt, out);
  };
  // The result texts use displayName() without the prompt filter, and "disk" fills the
  // lost-contact message.
  Task<OperationResult> task = runHelperOperation<EraseResult>(
      "erase", bound, eraseFailureRule("disk"),
      eraseMapping(disk.displayName(), eraseSummaryDone(format, true), "Could not erase this disk"));
  OperationResult r = co_await std::move(task);
  co_return r;
}

}  // namespace qm::core
