// The live backend's three erases (a volume, an APFS volume in place, a
// whole disk).  Every refusal (internal or system volumes, APFS, names the
// format does not allow, a slice given as a disk) happens in the app before
// the password prompt and before any request: nothing is asked of the user
// and nothing reaches the helper.  Then the prompted authorization and the
// helper's erase run on the runner's thread.
//
// The prompt names the volume or disk.  A volume's name is outside input
// (any disk's label), so the prompt shows it without control characters,
// line or paragraph separators and bidirectional controls, and at most 64
// characters long; results keep the name as it is.
#ifndef QM_QUILLMERECORE_ERASE_CALLS_H_
#define QM_QUILLMERECORE_ERASE_CALLS_H_

#include <functional>
#include <optional>
#include <string>

#include "QuillmereCore/helper_runner.h"
#include "QuillmereCore/volume_model.h"

namespace qm::core {

using async::Task;
using EraseResult = helperkit::HelperClient::VolumeActionResult;

struct EraseCalls {
  // Device, volume UUID text, trimmed name, format, prompt, output.
  std::function<EraseResult(const std::string&, const std::optional<std::string>&, const std::string&, EraseFormat,
                            const std::string&, const HelperOutput&)>
      eraseCall;
  // Volume, trimmed name, format, prompt, output.
  std::function<EraseResult(const Volume&, const std::string&, EraseFormat, const std::string&, const HelperOutput&)>
      eraseAPFSVolumeCall;
  // Disk, trimmed name, format, scheme, prompt, output.
  std::function<EraseResult(const PhysicalDisk&, const std::string&, EraseFormat, PartitionScheme, const std::string&,
                            const HelperOutput&)>
      eraseDiskCall;

  Task<OperationResult> erase(Volume volume, std::string name, EraseFormat format) const;
  Task<OperationResult> eraseAPFSVolume(Volume volume, std::string name, EraseFormat format) const;
  Task<OperationResult> eraseDisk(PhysicalDisk disk, std::string name, EraseFormat format, PartitionScheme scheme) const;
};

// The refusal of an erase before anything is asked, or none.
std::optional<OperationResult> eraseVolumeRefusal(const Volume& volume, const std::string& trimmedName, EraseFormat format);
std::optional<OperationResult> eraseAPFSVolumeRefusal(const Volume& volume, const std::string& trimmedName,
                                                      EraseFormat format);
std::optional<OperationResult> eraseDiskRefusal(const PhysicalDisk& disk, const std::string& trimmedName,
                                                EraseFormat format);

// A name as the password prompt shows it (see the header comment).
std::string promptSafeName(std::string_view name);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_ERASE_CALLS_H_
