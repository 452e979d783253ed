// Attaching a disk image from the app: attach without mounting, find the
// image's listed volumes, choose one to select (an NTFS volume first), mount
// its volumes of other file systems with diskutil, and detach the image
// again when it holds no usable volume (through the helper, else diskutil).
//
// Paths are compared normalized: absolute, with "." and ".." and symbolic
// links resolved (std::filesystem::weakly_canonical).
//
// Threading: runs on the runtime's executor; tool runs and the helper call
// are the injected calls' (off the executor).
#ifndef QM_QUILLMERECORE_IMAGE_COMMANDS_H_
#define QM_QUILLMERECORE_IMAGE_COMMANDS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/backend.h"
#include "QuillmereCore/helper_runner.h"

namespace qm::core {

// One tool run of the image commands.
struct ToolRun {
  std::string output;  // standard output (and error, merged)
  std::string error;   // standard error when kept apart
  std::optional<int32_t> exitCode;
  bool timedOut = false;
  bool cancelled = false;
  bool truncated = false;
  bool clean() const { return exitCode == 0 && !timedOut && !cancelled && !truncated; }
};
// Runs a tool with a 60 s limit; throws when it cannot be run.
using ImageToolRunner = std::function<Task<ToolRun>(std::string tool, std::vector<std::string> arguments)>;

// The path made absolute and normalized, links resolved where they exist.
std::string normalizedImagePath(const std::string& path);

// Device -> normalized image path of `hdiutil info -plist`; throws
// CocoaError when the bytes are not a property list.
std::map<std::string, std::string> attachedImagesFrom(std::string_view bytes);
// The device of one line of `diskutil image attach` ("/dev/disk6s1\t..."),
// or none.
std::optional<std::string> attachedDevice(std::string_view line);
std::vector<std::string> attachedDevices(std::string_view text);

struct ImageCommands {
  ImageToolRunner run;
  HelperEventCall helperCall;  // may be empty: detach with diskutil
  std::string diskutil = "/usr/sbin/diskutil";
  std::string hdiutil = "/usr/bin/hdiutil";

  // Empty on any failure.
  Task<std::map<std::string, std::string>> attachedImages() const;
  // `listVolumes` is the backend's listing (it may throw).
  Task<AttachResult> attach(std::string path, std::function<Task<std::vector<Volume>>()> listVolumes) const;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_IMAGE_COMMANDS_H_
