// Commands for volumes of other file systems (system_external_commands.h).
#include "QuillmereCore/system_external_commands.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

#include "QuillmereCore/disk_parser.h"
#include "QuillmereCore/volume_actions.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "platform/unicode/utf8.h"

namespace qm::core {

namespace {

// Carries out mount, unmount and eject in stages: the volume is checked first, unmount and eject
// then go to the helper, and diskutil runs for a mount or when the helper gave no usable answer.
// Whatever comes back is mapped to one OperationResult. The tmutil side sends its runs through one
// wrapper that turns a failure into an absent answer, and its parsers share one dictionary reader.
// Nothing is kept between calls, so the steps inside runAction are the only order to respect.
// Cancellation passes through as an exception, while other exceptions from a run become results or
// empty answers.
OperationResult refused(std::string summary, MDCode code) {
  return OperationResult(std::move(summary), 22, "No command was executed.", OperationStatus::failed).withCode(code);
}

// Keeps the exception's text as the output; the code falls back to H127 when appFailureCode does
// not recognise the exception.
OperationResult couldNot(const std::string& action, const std::exception& e) {
  return OperationResult("Could not " + action + " this volume", 78, e.what(), OperationStatus::failed)
      .withCode(appFailureCode(e).value_or(MDCode::H127));
}

// The whole disk of an image's volume: its physical disk, else the device
// without its first "sN..." part.
std::string wholeDiskOf(const Volume& volume) {
  if (volume.physicalDisk) return *volume.physicalDisk;
  std::optional<std::string> prefix = DiskParser::wholeDiskPrefix(volume.device);
  return prefix.value_or(volume.device);
}

// Tries the value's possible types in turn. A missing key or another type, such as a date, counts
// as not running.
bool runningIn(const helperkit::PropertyList& top) {
  const helperkit::PropertyList* running = top.find("Running");
  if (running == nullptr) return false;
  if (const auto* n = std::get_if<int64_t>(&running->value)) return *n != 0;
  if (const auto* r = std::get_if<double>(&running->value)) return *r != 0;
  if (const auto* b = std::get_if<bool>(&running->value)) return *b;
  if (const auto* t = std::get_if<std::string>(&running->value)) {
    std::string lower = *t;
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return lower == "1" || lower == "true" || lower == "yes";
  }
  return false;
}

// Bytes that do not parse and a top level that is no dictionary both give none, so callers need a
// single test.
std::optional<helperkit::PropertyList> dictionaryIn(std::string_view bytes) {
  std::optional<helperkit::PropertyList> top = helperkit::PropertyList::parseAnyForm(bytes);
  if (!top || top->dictionary() == nullptr) return std::nullopt;
  return top;
}

}  // namespace

std::vector<TimeMachineState::Destination> timeMachineDestinations(const std::string& output) {
  std::vector<TimeMachineState::Destination> out;
  std::optional<helperkit::PropertyList> top = dictionaryIn(output);
  // Points into `top`, which therefore has to stay alive until the loops below are done.
  const helperkit::PropertyList* listed = top ? top->find("Destinations") : nullptr;
  const auto* entries = listed ? std::get_if<helperkit::PropertyList::Array>(&listed->value) : nullptr;
  if (entries == nullptr) return out;
  // Checked in a pass of its own, so that one odd entry empties the whole answer instead of
  // leaving a partial list.
  for (const helperkit::PropertyList& e : *entries) {
    if (e.dictionary() == nullptr) return {};
  }
  for (const helperkit::PropertyList& e : *entries) {
    std::optional<std::string> name = e.text("Name");
    if (!name || name->empty()) continue;
    std::optional<std::string> mountPoint = e.text("MountPoint");
    if (mountPoint && mountPoint->empty()) mountPoint.reset();
    out.push_back({*name, mountPoint});
  }
  return out;
}

bool timeMachineRunning(const std::string& output) {
  std::optional<helperkit::PropertyList> top = dictionaryIn(output);
  return top && runningIn(*top);
}

std::set<std::string> runningBackupIDs(const std::string& output) {
  // Repaired before the search, so that the cut and the parser both work on valid UTF-8.
  std::string text = unicode::RepairUTF8(output);
  // First "{" and last "}" keep nested dictionaries whole: in "x { A = { B = 1; }; } y" the inner
  // brace does not end the cut.
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  // A last "}" before the first "{" leaves no dictionary part: the whole
  // text is read (and is no property list).
  if (open != std::string::npos && close != std::string::npos && open < close)
    text = text.substr(open, close - open + 1);
  std::optional<helperkit::PropertyList> top = dictionaryIn(text);
  // The output can name a destination while Running is 0, so the keys below count only for a
  // running backup.
  if (!top || !runningIn(*top)) return {};
  std::set<std::string> ids;
  for (const char* key : {"DestinationID", "DestinationVolumeUUID", "DestinationMountPoint",
                          "DestinationDeviceIdentifier"}) {
    std::optional<std::string> v = top->text(key);
    if (v && !v->empty()) ids.insert(*v);
  }
  return ids;
}

namespace {

// The output of a clean tmutil run, or none (not run, failed, not clean).
Task<std::optional<std::string>> cleanToolOutput(
    std::function<Task<ToolRun>(std::string, std::vector<std::string>, double)> run, std::string tool,
    std::vector<std::string> arguments) {
  std::optional<std::string> out;
  try {
    // An empty function is treated like a run that failed.
    if (run) {
      ToolRun r = co_await run(tool, std::move(arguments), ExternalVolumeCommands::kTimeMachineSeconds);
      // Output of an unclean run is dropped even when it would parse, since it may be cut short.
      if (r.clean()) out = std::move(r.output);
    }
  } catch (const async::CancellationError&) {
    // Passed on ahead of the general handler, so a cancelled caller does not mistake it for an
    // empty answer.
    throw;
  } catch (const std::exception&) {
    out.reset();
  }
  co_return out;
}

}  // namespace

// The two questions are independent: when one fails, its field keeps its default and the other is
// still filled.
Task<TimeMachineState> ExternalVolumeCommands::timeMachineState() const {
  TimeMachineState state;
  std::vector<std::string> destinationInfo{"destinationinfo", "-X"};
  std::optional<std::string> destinations = co_await cleanToolOutput(run, tmutil, std::move(destinationInfo));
  if (destinations) state.destinations = timeMachineDestinations(*destinations);
  std::vector<std::string> statusPlist{"status", "-X"};
  std::optional<std::string> status = co_await cleanToolOutput(run, tmutil, std::move(statusPlist));
  if (status) state.backupRunning = timeMachineRunning(*status);
  co_return state;
}

Task<std::set<std::string>> ExternalVolumeCommands::runningBackupVolumeIDs() const {
  std::vector<std::string> statusText{"status"};
  std::optional<std::string> status = co_await cleanToolOutput(run, tmutil, std::move(statusText));
  co_return status ? runningBackupIDs(*status) : std::set<std::string>{};
}

// Accepts "disk", a number, then any count of "s" and number pairs, with nothing left over.
bool isExternalDeviceName(const std::string& device) {
  if (device.rfind("disk", 0) != 0) return false;
  size_t i = 4;
  bool first = true;
  // `first` forces one pass even for a bare "disk", which then fails for want of digits; without
  // it the loop would be skipped and the name accepted.
  while (i < device.size() || first) {
    if (!first) {
      if (device[i] != 's') return false;
      i++;
    }
    size_t start = i;
    while (i < device.size() && device[i] >= '0' && device[i] <= '9') i++;
    if (i == start) return false;
    first = false;
  }
  return true;
}

std::vector<std::string> lsofCommandNames(const std::string& output) {
  std::set<std::string> names;
  std::string line;
  std::istringstream in(output);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With -F each line starts with its field letter, so process lines such as "p101" are passed
    // over and "czsh" gives "zsh".
    if (line.size() > 1 && line[0] == 'c') names.insert(line.substr(1));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

Task<OperationResult> ExternalVolumeCommands::runAction(std::string action, Volume volume) const {
  if (!volume.isExternalActionEligible || volume.connection.kind == Connection::Kind::internalDisk ||
      volume.mountPoint == "/") {
    co_return OperationResult::onlyNTFS();
  }
  // Only a mount is stopped by the lock; a locked volume can still be unmounted or ejected.
  if (action == "mount" && volume.isLocked) {
    co_return refused("This action is not available for this volume.", MDCode::M113);
  }
  // Has to come before the name is put into a helper request or a diskutil argument.
  if (!isExternalDeviceName(volume.device)) co_return refused("Invalid volume device.", MDCode::M123);

  if (action != "mount" && helperCall) {
    // Only an eject widens to the whole disk; unmounting an image's volume still names that volume
    // alone.
    bool image = action == "eject" && volume.connection.kind == Connection::Kind::diskImage;
    helperkit::HelperRequest request;
    request.action = action == "eject" ? helperkit::HelperAction::eject : helperkit::HelperAction::unmount;
    request.device = image ? wholeDiskOf(volume) : volume.device;
    request.externalVolume = true;
    request.imageDisk = image;
    BridgedAnswer answer;
    std::optional<OperationResult> failed;
    try {
      auto a = co_await runBridged(helperCall, request);
      answer = std::move(a);
    } catch (const async::CancellationError&) {
      throw;
    } catch (const std::exception& e) {
      failed = couldNot(action, e);
    }
    if (failed) co_return *failed;
    // No answer, or an event without a tool result, falls through to diskutil below.
    if (answer && answer->first.tool) {
      const helperkit::HelperEvent& event = answer->first;
      OperationResult r = unmountOrEjectResult(*event.tool, event.busyProcesses.value_or(std::vector<std::string>{}),
                                               volume, action == "eject", answer->second);
      // A code the helper sent replaces the mapped one, but an unknown raw value leaves the
      // mapping's code in place.
      if (event.code) {
        if (std::optional<MDCode> own = helperkit::fromRawValue<MDCode>(*event.code)) r.code = own;
      }
      co_return r;
    }
  }

  // diskutil run by the app itself.
  ToolRun ran;
  std::optional<OperationResult> failed;
  try {
    std::vector<std::string> arguments{action, volume.device};
    // The limit is repeated in the timeout text below; change both together.
    auto r = co_await run(diskutil, arguments, 60);
    ran = std::move(r);
  } catch (const async::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    failed = couldNot(action, e);
  }
  if (failed) co_return *failed;
  std::string text = ran.output;
  if (!ran.error.empty()) text += (text.empty() ? "" : "\n") + ran.error;
  if (ran.timedOut) text += "\nCommand timed out after 60 seconds.";
  if (ran.clean()) {
    co_return OperationResult(action == "mount" ? "Mounted" : action == "unmount" ? "Unmounted" : "Ejected", 0, text,
                              OperationStatus::success);
  }
  // An unclean run may still have exit code 0, for example when its output was truncated. It
  // becomes -1 so that a failure does not carry the success code.
  int32_t exit = ran.exitCode && *ran.exitCode != 0 ? *ran.exitCode : -1;
  std::vector<std::string> holders;
  if (action == "unmount" && volume.mountPoint && volume.mountPoint->rfind("/Volumes/", 0) == 0) {
    try {
      // -b avoids kernel calls that might block, -w silences warnings, and "--" ends the options
      // before the path.
      std::vector<std::string> arguments{"-b", "-w", "-F", "c", "--", *volume.mountPoint};
      auto l = co_await run(lsof, arguments, 3);
      // The exit code is not consulted: names that were printed count even if lsof reports an
      // error.
      if (!l.timedOut) holders = lsofCommandNames(l.output);
    } catch (const async::CancellationError&) {
      throw;
    } catch (const std::exception&) {
      // Holders only improve the message, so a failed lookup leaves diskutil's own text as the
      // summary.
      holders.clear();
    }
  }
  std::string summary;
  if (!holders.empty()) {
    std::string joined;
    for (const std::string& h : holders) joined += (joined.empty() ? "" : ", ") + h;
    summary = "\u201c" + volume.name + "\u201d is in use by " + joined + ".";
    exit = 16;
  } else {
    // Only the summary is trimmed; the result's output keeps the text as collected.
    summary = helperkit::trimmingWhitespaceAndNewlines(text);
    if (summary.empty()) summary = "Could not " + action + " this volume";
  }
  OperationResult r(summary, exit, text, OperationStatus::failed);
  // The order decides: a timeout wins over a cancelled run, and the text is interpreted only when
  // neither applies.
  r.code = ran.timedOut    ? MDCode::X102
           : ran.cancelled ? MDCode::X101
                           : volumeActionFailureCode(action, text, !holders.empty());
  co_return r;
}

}  // namespace qm::core
