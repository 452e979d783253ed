// The lab's disk arbitration: mount approval with dissent, claims, and the
// simulated system automount that both can stop.
//
// Protocol (files in the state folder, so that any process can take part):
// - An approver listens on a Unix stream socket <state>/approvers/NAME.sock.
//   For each mount the lab's system automount is about to make it connects,
//   writes one JSON line {"device", "blockDevice", "description",
//   "wholeDescription"} and reads one JSON line back: {"dissent": false} or
//   {"dissent": true, "status": N, "message": "..."}.  An approver that does
//   not answer within the wait approves (as the platform's service does); a
//   socket nobody listens on is skipped.  Only an approver served by root or
//   by the owner of the approvers folder (SO_PEERCRED of the listener) is
//   asked: the folder may be handed to the console user's app, and nobody
//   else may refuse mounts.
// - A claim is the file <state>/claims/DEVICE holding the claimer's process
//   id; it counts while that process lives.
// - The system automount (`qntfs-lab plug --automount`) mounts each NTFS
//   volume of a new disk read-only through the module's mount.qntfs under
//   <state>/volumes/DEVICE, unless the device is claimed or an approver
//   dissents.  `diskutil mount` asks the approvers the same way.  A dissent
//   logs "dissented"; every change of a lab device's mount point, whoever
//   made it, logs "changed" (Lab::noteMountChanges).

#ifndef QM_DISKLAB_ARBITRATION_H_
#define QM_DISKLAB_ARBITRATION_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "disklab/registry.h"

namespace qm::disklab {

struct LabDissent {
  uint32_t status = 0;
  std::string message;
};

// The description keys of a device and of its whole disk, as the platform's
// arbitration service names them (DAVolumeKind, DAVolumeUUID, DAVolumeName,
// DAMediaSize; DADeviceProtocol, DADeviceInternal, DADeviceModel).
nlohmann::json DeviceDescription(const LabDevice& device);
nlohmann::json WholeDiskDescription(const LabDisk& disk);

// Asks every approver about mounting `device`; the first dissent, or none.
std::optional<LabDissent> AskApprovers(const Lab& lab, const LabDevice& device, int waitMilliseconds = 3000);

// The approval every mount the lab makes asks for: false, with `why`
// ("mount refused (0xSTATUS MESSAGE)"), after logging "dissented" for the
// device, when an approver dissents.
bool ApproveMount(const Lab& lab, const LabDevice& device, std::string* why);

// The live process that claims `device`, or 0.
int ClaimedBy(const Lab& lab, const std::string& device);

// The system automount of one device: true when it mounted it, false with
// `why` when it did not (not NTFS, claimed, dissented, mount failed).
bool SystemMount(const Lab& lab, const std::string& device, std::string* why);

}  // namespace qm::disklab

#endif  // QM_DISKLAB_ARBITRATION_H_
