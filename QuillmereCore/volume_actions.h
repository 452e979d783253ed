// Unmount, eject and mount of NTFS volumes through the helper.
//
// VolumeActions: the helper's unmount, eject and whole-disk eject, and the
// mapping that tells the user what kept a volume (busy processes, a
// dissenting program, Spotlight, the FSKit module turned off or faulty).
// MountEngine: the mount request for either engine (FSKit or the kernel
// extension), relaying the helper's "@phase" lines to the app in order and
// before the result is returned, unmounting a mounted volume first, and
// looking at a read-write mount again to report a read-only outcome.
//
// Threading: the operations run on the runtime's executor; each helper call
// runs on a thread of its own through the runner (helper_runner.h).  The
// injected calls are blocking and run on that thread.
#ifndef QM_QUILLMERECORE_VOLUME_ACTIONS_H_
#define QM_QUILLMERECORE_VOLUME_ACTIONS_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/backend.h"
#include "QuillmereCore/helper_runner.h"

namespace qm::core {

using VolumeActionCall =
    std::function<helperkit::HelperClient::VolumeActionResult(const std::string& device, const HelperOutput&)>;

// The result of an unmount or eject from the tool record, the busy
// processes and the output lines.
OperationResult unmountOrEjectResult(const helperkit::ToolCheck& tool, const std::vector<std::string>& busyProcesses,
                                     const Volume& volume, bool eject, const HelperLines& output);

namespace SpotlightUnmount {
// "Spotlight is still indexing “NAME”."
std::string summary(const std::string& volumeName);
bool isRefusal(const OperationResult& result);
}  // namespace SpotlightUnmount

struct VolumeActions {
  VolumeActionCall unmountCall;
  VolumeActionCall ejectCall;
  VolumeActionCall wholeDiskEjectCall;

  // The calls of a helper client.
  static VolumeActions of(const helperkit::HelperClient& client);

  Task<OperationResult> unmount(Volume volume) const;
  // A whole-disk eject names the physical disk, else the volume's device.
  Task<OperationResult> eject(Volume volume, bool wholeDisk) const;
};

using MountCall = std::function<helperkit::HelperClient::VolumeActionResult(
    const std::string& device, const std::string& engine, bool readOnly, bool noReplay, const HelperOutput&)>;
// The fresh reading of one device (null volume: none), for the read-only
// check after a read-write mount.
using ReadVolumeCall = std::function<Task<std::optional<Volume>>(std::string device)>;

struct MountEngine {
  MountCall mountCall;
  VolumeActions actions;
  ReadVolumeCall readVolume;  // may be empty: no read-only check

  Task<OperationResult> mount(Volume volume, FileSystemEngine engine, bool readOnly, bool noReplay,
                              std::function<void(MountPhase)> onPhase) const;
};

// The mapping of a mount's tool record.
OperationResult mountResult(const helperkit::ToolCheck& tool, const HelperLines& lines);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_VOLUME_ACTIONS_H_
