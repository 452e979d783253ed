/*
 * Reads and changes the Spotlight indexing state of mounted NTFS volumes by running mdutil. There
 * are two ways in: applySpotlightPreference after a mount, and HelperServer::spotlight for a
 * client's request. Both find the device's mount entry, build the command with mdutilCommand, and
 * read status output through spotlightState. They share the remembered choices, keyed by
 * upper-case volume UUID and used under the preferences' lock. The mount path only reads the
 * choices and logs its problems; the request path claims the device first and records a choice
 * once mdutil has succeeded.
 */
#include "QuillmereHelper/spotlight_control.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/fskit_mount.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::helper {

using helperkit::HelperAction;
using helperkit::HelperEvent;
using helperkit::HelperRequest;
using helperkit::MDCode;
using helperkit::ToolCheck;

namespace {

// Applies to each mdutil run separately, so the pass after a mount can spend it twice: once for
// the status, once for switching off.
constexpr double kMdutilLimit = 10;

// A run without an exit code counts as failed, and so does one that timed out or got stuck, even
// if it reports exit code 0.
bool failed(const ToolCheck& t) { return !t.exitCode || *t.exitCode != 0 || t.timedOut || t.stuck; }

// The first mount entry of the device when it is an NTFS-module volume
// mounted directly under the volumes root.
std::optional<MountEntry> spotlightVolume(const HelperConfiguration& c, const std::string& device) {
  for (const MountEntry& m : c.mountTable()) {
    if (m.device != c.devicePrefix + device) continue;
    if (!helperkit::FileSystemModules::moduleForType(m.fileSystem) || !isDirectMountUnder(c.volumesRoot, m.path)) {
      // The search stops at the device's first entry; a later mount of the same device is not
      // considered, even if it would qualify.
      return std::nullopt;
    }
    return m;
  }
  return std::nullopt;
}

}  // namespace

// The first line ending in a colon is taken as the volume's heading, and the next non-blank line
// decides. For example "/Volumes/Data:\n\tIndexing enabled.\n" becomes two trimmed lines and gives
// "on".
std::string spotlightState(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r') {
      // Blank lines are dropped, so "\r\n" adds no empty entry and back() below has a character to
      // look at.
      if (!helperkit::trimmingWhitespaceAndNewlines(line).empty()) lines.push_back(helperkit::trimmingWhitespaceAndNewlines(line));
      line.clear();
    } else {
      line += ch;
    }
  }
  // The last line may come without a line break.
  if (!helperkit::trimmingWhitespaceAndNewlines(line).empty()) lines.push_back(helperkit::trimmingWhitespaceAndNewlines(line));
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].back() != ':') continue;
    if (i + 1 == lines.size()) return "unknown";
    const std::string& next = lines[i + 1];
    if (next == "Indexing enabled.") return "on";
    if (next == "Indexing disabled.") return "off";
    if (next == "Indexing and searching disabled.") return "excluded";
    return "unknown";
  }
  return "unknown";
}

std::set<std::string> SpotlightPreferences::enabledUUIDs() const {
  using Status = helperkit::CappedRead::Status;
  helperkit::CappedRead read = helperkit::readFileCapped(path_, kMaxSpotlightChoicesBytes);
  // Only a missing file leads to the legacy path; a damaged or oversized current file is an error
  // and does not bring old choices back.
  if (read.status == Status::missing && !legacyPath_.empty()) {
    read = helperkit::readFileCapped(legacyPath_, kMaxSpotlightChoicesBytes);
  }
  switch (read.status) {
    case Status::missing:
      return {};
    case Status::tooLarge:
      throw UpdateError(MDCode::S107, "File too large");
    case Status::notRegular:
    case Status::failed:
      throw UpdateError(MDCode::S108, "the Spotlight choices cannot be read");
    case Status::ok:
      break;
  }
  std::set<std::string> out;
  try {
    helperkit::Json j = helperkit::Json::parse(read.bytes);
    if (!j.is_array()) throw UpdateError(MDCode::S107, "the Spotlight choices are not a list of volumes");
    for (const auto& v : j) {
      if (!v.is_string()) throw UpdateError(MDCode::S107, "the Spotlight choices are not a list of volumes");
      // Lookups use upper case too, so a lower-case entry in the file still matches, and entries
      // differing only in case merge.
      out.insert(helperkit::asciiUppercased(v.get<std::string>()));
    }
  } catch (const UpdateError&) {
    // Shape errors raised above pass through unchanged; the handler below turns the JSON parser's
    // own exceptions into S107.
    throw;
  } catch (const std::exception& e) {
    throw UpdateError(MDCode::S107, e.what());
  }
  return out;
}

void SpotlightPreferences::remember(bool on, const std::string& uuid) {
  // Neither method takes the lock itself: the caller already holds it, and std::mutex is not
  // recursive. If this read throws, nothing is written and the existing file stays. The first
  // write also carries legacy choices over to the current path.
  std::set<std::string> set = enabledUUIDs();
  if (on) {
    set.insert(helperkit::asciiUppercased(uuid));
  } else {
    set.erase(helperkit::asciiUppercased(uuid));
  }
  helperkit::Json list = helperkit::Json::array();
  for (const std::string& u : set) list.push_back(u);
  try {
    helperkit::SafeWriteOptions options;
    options.createFolders = 0755;
    helperkit::writeFileAtomically(path_, list.dump(), options);
  } catch (const std::exception& e) {
    throw UpdateError(MDCode::S109, e.what());
  }
}

bool isDirectMountUnder(const std::string& root, const std::string& path) {
  // The length test comes first, so path[root.size()] is in range. With root "/Volumes" (8
  // characters), "/Volumes/Data" passes with name "Data", while "/Volumes/" is too short and
  // "/VolumesX/a" has no slash at index 8. A root ending in a slash would match no ordinary child.
  if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') {
    return false;
  }
  std::string name = path.substr(root.size() + 1);
  return name.find('/') == std::string::npos && name != "." && name != "..";
}

ToolProbe mdutilCommand(const HelperConfiguration& c, const std::vector<std::string>& arguments) {
  std::optional<uid_t> uid = consoleUserID(c.consolePath);
  // With no console user, mdutil runs directly under the helper's own identity.
  if (!uid) return {c.mdutil, arguments};
  std::vector<std::string> a = {"asuser", std::to_string(*uid), c.mdutil};
  a.insert(a.end(), arguments.begin(), arguments.end());
  return {c.launchctl, a};
}

void applySpotlightPreference(const std::string& device, const HelperConfiguration& c, const ToolRunner& runner,
                              SpotlightPreferences& preferences, const HelperLog& log) {
  auto say = [&](const std::string& text) { log.writeLine("Spotlight: " + escapeLogMessage(text)); };
  std::optional<MountEntry> volume = spotlightVolume(c, device);
  if (!volume) return;
  std::optional<std::string> uuid = c.volumeUUID ? c.volumeUUID(device) : std::nullopt;
  if (!uuid) return;
  bool chosenOn;
  try {
    std::lock_guard<std::mutex> g(preferences.lock());
    chosenOn = preferences.enabledUUIDs().count(helperkit::asciiUppercased(*uuid)) > 0;
  } catch (const std::exception& e) {
    say("preferences for " + device + ": " + e.what());
    // With the choices unreadable, indexing is left as it is, since the user may have chosen it
    // on.
    return;
  }
  if (chosenOn) return;
  auto lines = std::make_shared<LineCollector>();
  ToolProbe status = mdutilCommand(c, {"-s", volume->path});
  ToolCheck t = runner.runCollectingLines(status.path, status.arguments, std::nullopt, kMdutilLimit, lines);
  if (failed(t)) return say("status failed for " + device);
  std::string text;
  for (const std::string& l : lines->items()) text += l + "\n";
  std::string state = spotlightState(text);
  if (state == "unknown") say("unknown indexing state for " + device);
  // Only "on" needs changing; "off" and "excluded" are already not indexing, and "unknown" is left
  // alone.
  if (state != "on") return;
  ToolProbe off = mdutilCommand(c, {"-i", "off", volume->path});
  if (failed(runner.runQuietly(off.path, off.arguments, std::nullopt, kMdutilLimit))) {
    say("default off failed for " + device);
  }
}

HelperEvent HelperServer::spotlight(const HelperRequest& request) {
  const HelperConfiguration& c = configuration_;
  if (!request.device || !isDeviceName(*request.device)) return HelperEvent::failure(MDCode::M123, "not a device name");
  const std::string& device = *request.device;
  if (std::optional<HelperEvent> refusal = blockDeviceRefusal(c.devicePrefix + device, "not a block device")) {
    return *refusal;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    // From a successful claim on, the device must be released, so the work runs in a lambda whose
    // early returns all lead to releaseDevices below.
    if (std::optional<MDCode> code = claimDevicesLocked({device})) return HelperEvent::failure(*code, "device is busy");
  }
  bool stuck = false;
  auto answer = [&]() -> HelperEvent {
    std::optional<MountEntry> volume = spotlightVolume(c, device);
    if (!volume) {
      return HelperEvent::failure(MDCode::S112, "Spotlight requires an NTFS volume mounted directly under /Volumes");
    }
    const bool set = request.action == HelperAction::setSpotlight;
    std::optional<std::string> uuid;
    std::vector<std::string> args;
    if (set) {
      if (!request.enabled) return HelperEvent::failure(MDCode::S112, "no Spotlight value");
      uuid = c.volumeUUID ? c.volumeUUID(device) : std::nullopt;
      // Checked before mdutil runs, so no state is changed that could not be remembered
      // afterwards.
      if (!uuid) return HelperEvent::failure(MDCode::S113, "no volume UUID");
      args = {"-i", *request.enabled ? "on" : "off", volume->path};
    } else {
      args = {"-s", volume->path};
    }
    auto lines = std::make_shared<LineCollector>();
    ToolProbe command = mdutilCommand(c, args);
    ToolCheck t = runner_.runCollectingLines(command.path, command.arguments, std::nullopt, kMdutilLimit, lines);
    // Kept outside the lambda because releaseDevices needs to know of a stuck tool whichever
    // answer is returned.
    stuck = t.stuck;
    HelperEvent e{.kind = HelperEvent::Kind::result, .ok = true, .tool = t};
    // A failed mdutil run is still a result event: the tool field carries the failure and
    // spotlightState stays unset.
    if (failed(t)) return e;
    if (set) {
      try {
        // Reached only after mdutil succeeded. If saving fails, the client gets a failure although
        // the volume's indexing has already been switched.
        std::lock_guard<std::mutex> g(spotlightPreferences_.lock());
        spotlightPreferences_.remember(*request.enabled, *uuid);
      } catch (const std::exception& err) {
        return HelperEvent::failure(failureCode(err), std::string("cannot remember Spotlight choice: ") + err.what());
      }
      // The state reported is the one requested; mdutil is not asked again.
      e.spotlightState = *request.enabled ? "on" : "off";
      return e;
    }
    std::string text;
    for (const std::string& l : lines->items()) text += l + "\n";
    e.spotlightState = spotlightState(text);
    return e;
  };
  HelperEvent e = answer();
  releaseDevices({device}, nullptr, stuck);
  return e;
}

}  // namespace qm::helper
