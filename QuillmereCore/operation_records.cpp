/*
 * Builds the results, labels and choices that volume operations report. An OperationResult holds
 * its output as given; technicalOutput filters a copy of it through the line helpers in the
 * unnamed namespace. The erase functions build on each other, since defaultFormat picks from the
 * list that formats returns. Nothing here runs a command or keeps state between calls.
 */
#include "QuillmereCore/operation_records.h"

#include <charconv>

#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

std::string displayName(OperationKind kind) {
  if (kind == OperationKind::discardHibernation) return "Discard hibernation";
  // The offset needs a raw value that starts with an ASCII lower-case letter: "mount" becomes
  // "Mount". A kind of several words needs its own branch above, or its capitals would stay inside
  // the name.
  std::string s(rawValue(kind));
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

OperationResult::OperationResult(std::string summary_, int32_t exitCode_, std::string output_,
                                 OperationStatus status_, std::string title_)
    : title(std::move(title_)),
      summary(std::move(summary_)),
      exitCode(exitCode_),
      output(std::move(output_)),
      status(status_) {}

OperationResult OperationResult::withCode(std::optional<MDCode> c) const {
  OperationResult copy = *this;
  if (c) copy.code = c;
  return copy;
}

namespace {

std::string_view trimHorizontal(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// from_chars accepts a minus but no plus, so one leading plus is stripped first. The whole text
// must then be a number in int32 range: "+4" passes, while "++4", "12x", "99999999999" and an
// empty text fail.
bool isInt32Text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  int32_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool repeatsExitStatus(std::string_view line) {
  std::string_view t = trimHorizontal(line);
  for (std::string_view prefix : {std::string_view("Exit code:"), std::string_view("Exit:")}) {
    if (t.substr(0, prefix.size()) == prefix) return isInt32Text(trimHorizontal(t.substr(prefix.size())));
  }
  return false;
}

}  // namespace

// Walks the output line by line, so "a\nExit: 12\nb" with exit code 1 gives "a\nb\nExit code: 1":
// the stored exitCode replaces whatever number the text claimed.
std::string OperationResult::technicalOutput() const {
  std::string kept;
  size_t start = 0;
  // kept.empty() could not stand in for this flag: after one kept blank line the text is still
  // empty, yet the next line needs its newline.
  bool first = true;
  while (true) {
    size_t nl = output.find('\n', start);
    std::string_view line = std::string_view(output).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!repeatsExitStatus(line)) {
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string text = helperkit::trimmingWhitespaceAndNewlines(kept);
  if (!text.empty()) text += '\n';
  return text + "Exit code: " + std::to_string(exitCode);
}

OperationResult OperationResult::onlyNTFS() {
  OperationResult r("Marrowby Drive works only with NTFS volumes.", 1, "No command was executed.",
                    OperationStatus::failed);
  r.code = MDCode::M106;
  return r;
}

OperationResult OperationResult::notImplemented() {
  OperationResult r("Not implemented yet (needs the privileged helper). Nothing was changed.", 78,
                    "SystemBackend is read-only. No command was executed.", OperationStatus::failed);
  r.code = MDCode::H113;
  return r;
}

std::vector<EraseFormat> formats(EraseLevel level, const Volume& volume) {
  auto all = allCases<EraseFormat>();
  std::vector<EraseFormat> every(all.begin(), all.end());
  if (level == EraseLevel::disk) return every;
  if (volume.isAPFS()) {
    return {volume.isCaseSensitive() ? EraseFormat::apfsCaseSensitive : EraseFormat::apfs};
  }
  return every;
}

EraseFormat defaultFormat(EraseLevel level, const Volume& volume) {
  std::vector<EraseFormat> list = formats(level, volume);
  for (EraseFormat f : list) {
    if (f == EraseFormat::ntfs) return f;
  }
  // Reached for an APFS volume, where the list holds exactly one format, so it is never empty
  // here.
  return list.front();
}

bool TimeMachineState::isDestination(const Volume& volume) const {
  if (destinations.empty()) return false;
  // A volume with a mount point is matched by that path alone; names decide only when the path is
  // missing or empty.
  bool hasMountPoint = volume.mountPoint && !volume.mountPoint->empty();
  for (const Destination& d : destinations) {
    if (hasMountPoint) {
      if (d.mountPoint && *d.mountPoint == *volume.mountPoint) return true;
    } else if (d.name == volume.name) {
      return true;
    }
  }
  return false;
}

HibernationState hibernationState(const helperkit::ToolCheck& tool) {
  // Must come before the exit code, because a run that was killed or timed out can still carry a 0
  // or 3.
  if (!tool.started || tool.stuck || tool.timedOut || tool.signal || !tool.exitCode) {
    return HibernationState::unknown;
  }
  if (*tool.exitCode == 0) return HibernationState::notHibernated;
  if (*tool.exitCode == 3) return HibernationState::hibernated;
  return HibernationState::unknown;
}

std::string eraseSummaryDone(EraseFormat format, bool wholeDisk) {
  std::string text = std::string(wholeDisk ? "The disk was erased as " : "Erased as ") +
                     std::string(helperkit::title(format));
  if (format != EraseFormat::ntfs) text += " and mounted";
  return text;
}

std::optional<OperationResult> unsupportedImage(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // A dot at the start of the name begins no extension, so "/a/.vmdk" is not refused.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext = helperkit::asciiLowercased(name.substr(dot + 1));
  if (ext != "vhd" && ext != "vhdx" && ext != "vmdk") return std::nullopt;
  OperationResult r("Marrowby Drive can’t attach this type of image. Use a raw image or a .dmg.", 1, "",
                    OperationStatus::failed, "Attach failed");
  r.code = MDCode::M110;
  return r;
}

}  // namespace qm::core
