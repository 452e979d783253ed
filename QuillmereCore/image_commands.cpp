// Disk image commands (image_commands.h).  Tool arguments are built as
// named vectors: g++ 12 cannot take a braced list inside co_await.  The attach, step by step:
//   1. refuse vhd/vhdx/vmdk, relative paths, NUL bytes and folders;
//   2. already attached (hdiutil info): select its volume, mount nothing;
//   3. diskutil image attach --noMount; the slices (else the whole disk)
//      are the candidates; the listing gives their volumes;
//   4. mount the other file systems' volumes, choose NTFS first;
//   5. no volume (or no listing): detach by the whole disk and fail.
#include "QuillmereCore/image_commands.h"

#include <filesystem>

#include "QuillmereCore/disk_parser.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "platform/unicode/utf8.h"

namespace qm::core {

using helperkit::PropertyList;

namespace {

// Attaches a disk image and picks the volume to select, or undoes the attach and returns a
// failure. ImageCommands::attach first asks attachedImages, which passes hdiutil's output to
// attachedImagesFrom, whether the image is attached already; if not, diskutil's output goes
// through attachedDevices to get the new device names. Both paths match names against the caller's
// listing and end in chooseVolume. Image paths are comparable only once both sides went through
// normalizedImagePath. Cancelled tool runs and listings are rethrown, while other errors there
// become text, a code or an empty result.
OperationResult attachFailed(std::string summary, int32_t exitCode, std::string output, std::optional<MDCode> code) {
  OperationResult r(std::move(summary), exitCode, std::move(output), OperationStatus::failed, "Attach failed");
  r.code = code;
  return r;
}

// The type is lower-cased first, so the case in which a listing spells it does not affect the
// lookup.
bool isModuleType(const std::string& type) {
  return FileSystemModules::moduleForType(helperkit::asciiLowercased(type)) != nullptr;
}

// The first volume with a module type wins wherever it stands; without one, the first candidate is
// taken. Null comes back just for an empty list. The result points into the caller's volumes, so
// these must outlive it.
const Volume* chooseVolume(const std::vector<const Volume*>& candidates) {
  for (const Volume* v : candidates) {
    if (isModuleType(v->fileSystemType)) return v;
  }
  return candidates.empty() ? nullptr : candidates.front();
}

// Each stream is repaired to valid UTF-8, and a newline is added just when both have text: "a" and
// "b" give "a\nb", while an empty output and "b" give "b".
std::string toolText(const ToolRun& run) {
  std::string text = unicode::RepairUTF8(run.output);
  std::string err = unicode::RepairUTF8(run.error);
  if (!err.empty()) text += (text.empty() ? "" : "\n") + err;
  return text;
}

// Skips the four letters of "disk", which contain an s themselves: disk4s1 leaves "4s1" and is a
// slice, disk4 leaves "4" and is not. The name needs at least four characters, because substr
// throws on a shorter one.
bool isSlice(const std::string& device) { return device.substr(4).find('s') != std::string::npos; }

// The backend's listing, or the text of what it threw instead (a
// cancellation is passed on: it ends the command, it is no listing error).
struct Listing {
  std::vector<Volume> volumes;
  // Tells a failed listing from one that worked and found no volumes; the two lead to different
  // codes.
  std::optional<std::string> error;
};

// Takes the callback by reference, so the caller has to keep it alive until the task has finished,
// as attach does by awaiting it at once.
Task<Listing> listingOrError(const std::function<Task<std::vector<Volume>>()>& listVolumes) {
  Listing out;
  try {
    auto volumes = co_await listVolumes();
    out.volumes = std::move(volumes);
  } catch (const async::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

}  // namespace

// weakly_canonical resolves links in the part of the path that exists and keeps the rest, so the
// file need not exist. On an error the path is tidied as text alone: /a/./b/../c.dmg becomes
// /a/c.dmg.
std::string normalizedImagePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  if (ec) return std::filesystem::path(path).lexically_normal().string();
  return p.string();
}

// Maps each device name to the normalized path of its image. Bytes that are no property list
// throw, whereas a list of another shape gives an empty map.
std::map<std::string, std::string> attachedImagesFrom(std::string_view bytes) {
  std::optional<PropertyList> plist = PropertyList::parse(bytes);
  if (!plist) throw CocoaError(CocoaError::kPropertyListReadCorrupt, "The image list is not a property list.");
  std::map<std::string, std::string> out;
  if (plist->dictionary() == nullptr) return out;
  const PropertyList* images = plist->find("images");
  const auto* list = images ? std::get_if<PropertyList::Array>(&images->value) : nullptr;
  if (list == nullptr) return out;
  for (const PropertyList& image : *list) {
    // One entry that is no dictionary discards the whole answer. This pass runs before the map is
    // filled, so no partial map is returned.
    if (image.dictionary() == nullptr) return {};
  }
  for (const PropertyList& image : *list) {
    std::optional<std::string> path = image.text("image-path");
    if (!path) continue;
    std::string normalized = normalizedImagePath(*path);
    const PropertyList* entities = image.find("system-entities");
    const auto* ents = entities ? std::get_if<PropertyList::Array>(&entities->value) : nullptr;
    if (ents == nullptr) continue;
    for (const PropertyList& e : *ents) {
      std::optional<std::string> dev = e.text("dev-entry");
      // Drops the five characters of "/dev/", so /dev/disk4s1 is stored as disk4s1, the form in
      // which attach looks up a volume's device.
      if (dev && dev->rfind("/dev/", 0) == 0) out[dev->substr(5)] = normalized;
    }
  }
  return out;
}

std::optional<std::string> attachedDevice(std::string_view line) {
  // Keeps the first tab-separated column; a line without a tab is taken whole, because find then
  // returns npos.
  std::string_view first = line.substr(0, line.find('\t'));
  std::string field = helperkit::trimmingWhitespaceAndNewlines(first);
  if (field.rfind("/dev/", 0) != 0) return std::nullopt;
  std::string device = field.substr(5);
  if (!isDeviceName(device)) {
    // Longer digit runs than isDeviceName allows are still device names.
    std::optional<std::string> disk = DiskParser::wholeDiskPrefix(device);
    if (!disk) return std::nullopt;
    // What follows the whole-disk part must be groups of an s and at least one digit. For
    // disk4s1s2 the walk goes from 5 to 7 to 9 and accepts; disk4x fails at the x, and disk4s
    // fails for want of a digit.
    size_t i = disk->size();
    while (i < device.size()) {
      if (device[i] != 's') return std::nullopt;
      size_t j = i + 1;
      while (j < device.size() && device[j] >= '0' && device[j] <= '9') j++;
      if (j == i + 1) return std::nullopt;
      i = j;
    }
  }
  return device;
}

// Other lines of the tool's text are skipped and the order is kept, which attach relies on when it
// takes the first whole disk.
std::vector<std::string> attachedDevices(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : helperkit::nonEmptyLines(text)) {
    if (std::optional<std::string> d = attachedDevice(line)) out.push_back(*d);
  }
  return out;
}

// Failing to run the tool, an unclean end and an unreadable list all give an empty map. To attach
// that means "not attached yet", so it goes on to a real attach instead of failing.
Task<std::map<std::string, std::string>> ImageCommands::attachedImages() const {
  std::optional<ToolRun> r;
  try {
    std::vector<std::string> args{"info", "-plist"};
    auto ran = co_await run(hdiutil, args);
    r = std::move(ran);
  } catch (const async::CancellationError&) {
    throw;
  } catch (const std::exception&) {
    co_return std::map<std::string, std::string>{};
  }
  if (!r->clean()) co_return std::map<std::string, std::string>{};
  try {
    co_return attachedImagesFrom(r->output);
  } catch (const CocoaError&) {
    co_return std::map<std::string, std::string>{};
  }
}

// Path and callback are taken by value, so they live in the coroutine's frame across every
// co_await.
Task<AttachResult> ImageCommands::attach(std::string path, std::function<Task<std::vector<Volume>>()> listVolumes) const {
  if (std::optional<OperationResult> refused = unsupportedImage(path)) co_return AttachResult{*refused, std::nullopt};
  const OperationResult chooseFile = attachFailed("Choose a disk image file.", 1, "", MDCode::M112);
  // A std::string can hold a NUL byte, but a path handed to the system would end there and name
  // another file.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) co_return AttachResult{chooseFile, std::nullopt};
  std::string normalized = normalizedImagePath(path);
  std::error_code ec;
  // With an error code given, a failed look-up answers false, so a missing file passes this check.
  if (std::filesystem::is_directory(normalized, ec)) co_return AttachResult{chooseFile, std::nullopt};

  // Already attached: select its volume.
  auto images = co_await attachedImages();
  bool attached = false;
  // The map is keyed by device and one image can own several, so the path is searched among the
  // values.
  for (const auto& [dev, p] : images) attached = attached || p == normalized;
  if (attached) {
    Listing listing = co_await listingOrError(listVolumes);
    if (listing.error) {
      co_return AttachResult{attachFailed("Could not read attached volumes", 1, *listing.error, MDCode::M111),
                             std::nullopt};
    }
    std::vector<Volume>& listed = listing.volumes;
    std::vector<const Volume*> candidates;
    for (const Volume& v : listed) {
      // Selects just the volumes that belong to this image; the listing may hold those of other
      // disks too.
      auto it = images.find(v.device);
      if (it != images.end() && it->second == normalized) candidates.push_back(&v);
    }
    const Volume* chosen = chooseVolume(candidates);
    if (chosen == nullptr) {
      co_return AttachResult{attachFailed("This image has no volumes.", 1, "", MDCode::M109), std::nullopt};
    }
    // The chosen id is read while the listing it points into is still in scope. The message
    // carries the normalized path, not the one passed in.
    co_return AttachResult{OperationResult("Image already attached.", 0, normalized, OperationStatus::success, "Image attached"),
                           chosen->id};
  }

  // The attach itself.
  std::optional<ToolRun> attachRun;
  std::optional<std::string> runError;
  std::optional<MDCode> runCode;
  try {
    std::vector<std::string> args{"image", "attach", "--noMount", normalized};
    auto ran = co_await run(diskutil, args);
    attachRun = std::move(ran);
  } catch (const async::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    runError = e.what();
    runCode = appFailureCode(e);
  }
  if (runError) {
    co_return AttachResult{attachFailed("Could not attach this image", 1, *runError, runCode.value_or(MDCode::H127)),
                           std::nullopt};
  }
  std::string text = toolText(*attachRun);
  if (!attachRun->clean()) {
    if (attachRun->timedOut) text += "\nCommand timed out after 60 seconds.";
    // A time-out takes precedence over a cancelled run, and both over the general M107. A run
    // without an exit code is reported as -1.
    MDCode code = attachRun->timedOut ? MDCode::X102 : attachRun->cancelled ? MDCode::X101 : MDCode::M107;
    co_return AttachResult{attachFailed("Could not attach this image", attachRun->exitCode.value_or(-1), text, code),
                           std::nullopt};
  }
  std::vector<std::string> devices = attachedDevices(text);
  std::optional<std::string> wholeDisk;
  // Keeps the first name that is no slice; the undo at the end needs it, because ejecting works on
  // the whole disk.
  for (const std::string& d : devices) {
    if (!isSlice(d)) {
      wholeDisk = d;
      break;
    }
  }
  std::vector<std::string> candidates;
  for (const std::string& d : devices) {
    if (isSlice(d)) candidates.push_back(d);
  }
  // An image without slices can hold a volume right on the disk. From disk4, disk4s1 and disk4s2
  // the candidates are the two slices; from disk4 alone it is disk4.
  if (candidates.empty()) {
    for (const std::string& d : devices) {
      if (d == wholeDisk) candidates.push_back(d);
    }
  }

  std::string pendingSummary;
  MDCode pendingCode = MDCode::M109;
  Listing listing = co_await listingOrError(listVolumes);
  std::vector<Volume>& listed = listing.volumes;
  if (listing.error) {
    // The image is attached by now, so a listing error does not return here but goes on to the
    // detach below.
    text += "\n" + *listing.error;
    pendingSummary = "Could not read attached volumes";
    pendingCode = MDCode::M111;
  } else {
    std::vector<const Volume*> matched;
    for (const std::string& d : candidates) {
      // Walks the candidates and not the listing, so the order of the tool's output decides which
      // volume comes first in chooseVolume.
      auto it = std::find_if(listed.begin(), listed.end(), [&](const Volume& v) { return v.device == d; });
      if (it != listed.end()) matched.push_back(&*it);
    }
    const Volume* chosen = chooseVolume(matched);
    if (chosen != nullptr) {
      for (const Volume* v : matched) {
        // Volumes with a module type stay unmounted here, even when chosen, and mounted ones need
        // no second mount.
        if (isModuleType(v->fileSystemType) || v->state == MountState::mounted) continue;
        std::optional<ToolRun> mounted;
        try {
          std::vector<std::string> args{"mount", v->device};
          auto m = co_await run(diskutil, args);
          mounted = std::move(m);
        } catch (const async::CancellationError&) {
          throw;
        } catch (const std::exception&) {
          mounted.reset();  // a failed mount of another file system does not fail the attach
        }
        if (mounted) text += "\n" + unicode::RepairUTF8(mounted->output + mounted->error);
      }
      co_return AttachResult{OperationResult("Image attached.", 0, text, OperationStatus::success, "Image attached"),
                             chosen->id};
    }
    pendingSummary = "This image has no volumes.";
    pendingCode = MDCode::M109;
  }

  // Undo the attach by its whole disk.
  if (!wholeDisk) co_return AttachResult{attachFailed(pendingSummary, 1, text, pendingCode), std::nullopt};
  // Starts as the reason for the undo and is replaced when the detach fails as well; the summary
  // keeps naming the first problem.
  std::optional<MDCode> code = pendingCode;
  const std::string manual = "\nCould not detach the image; eject " + *wholeDisk + " manually.";
  BridgedAnswer answer;
  std::optional<std::string> detachError;
  // The helper is asked first if there is one. If it answers without a tool result, the diskutil
  // eject further down runs instead.
  if (helperCall) {
    helperkit::HelperRequest request;
    request.action = helperkit::HelperAction::eject;
    request.device = *wholeDisk;
    request.externalVolume = true;
    request.imageDisk = true;
    try {
      auto a = co_await runBridged(helperCall, request);
      answer = std::move(a);
    } catch (const std::exception& e) {
      // An exception from the helper call ends the detach with advice to eject by hand; diskutil
      // is not tried after it.
      detachError = e.what();
      code = appFailureCode(e).value_or(MDCode::M108);
    }
  }
  if (detachError) {
    text += "\nCould not detach the image: " + *detachError + ". Eject " + *wholeDisk + " manually.";
  } else if (answer && answer->first.tool) {
    const helperkit::ToolCheck& tool = *answer->first.tool;
    if (!answer->second.empty()) text += "\n" + joinedLines(answer->second);
    // A zero exit code is not enough: a run that timed out, got stuck or was cancelled also counts
    // as not detached.
    if (tool.exitCode != 0 || tool.timedOut || tool.stuck || tool.cancelled) {
      text += manual;
      std::optional<MDCode> c;
      if (answer->first.code) c = helperkit::fromRawValue<MDCode>(*answer->first.code);
      // The answer's own code comes first, then the tool's, then M108.
      if (!c && tool.code) c = helperkit::fromRawValue<MDCode>(*tool.code);
      code = c.value_or(MDCode::M108);
    }
  } else {
    std::optional<ToolRun> ejected;
    std::optional<std::string> ejectError;
    try {
      std::vector<std::string> args{"eject", *wholeDisk};
      auto e = co_await run(diskutil, args);
      ejected = std::move(e);
    } catch (const async::CancellationError&) {
      throw;
    } catch (const std::exception& e) {
      ejectError = e.what();
      code = appFailureCode(e).value_or(MDCode::M108);
    }
    if (ejectError) {
      text += "\nCould not detach the image: " + *ejectError + ". Eject " + *wholeDisk + " manually.";
    } else {
      text += "\n" + unicode::RepairUTF8(ejected->output + ejected->error);
      // A clean eject leaves the code as it was, so the result still tells why the image could not
      // be used.
      if (!ejected->clean()) {
        text += manual;
        code = MDCode::M108;
      }
    }
  }
  // A successful detach is still a failed attach, so the exit code is 1 and no volume id is
  // returned.
  co_return AttachResult{attachFailed(pendingSummary, 1, text, code), std::nullopt};
}

}  // namespace qm::core
