// The boot hold in the daemon: BootHold (boot_hold.h) fed by the disk
// service's mount approvals and disappeared disks, a login watch that
// ticks it, and the mount requests of the released volumes.
//
// On Linux the disk service is the disk lab, whose protocol lives in files
// of one folder (the profile's "arbitration" entry, the lab's state folder):
// - Approval: the hold listens on <folder>/approvers/quillmere-helper.sock
//   (mode 0600).  Each connection carries one JSON line {"device",
//   "description", "wholeDescription"} (the keys DAVolumeKind,
//   DADeviceProtocol, DADeviceModel, DAMediaName, DAVolumePath) and gets one
//   line back: {"dissent": false} or {"dissent": true, "status": 0xF8DA0008,
//   "message": BootHold::kDissent}.  Only requests from root peers are
//   read: a held name is mounted later by root, so no other user may put
//   names there.  A device that is not a disk name is approved.
// - Disappeared: <folder>/events.jsonl is followed from its end at start;
//   each "disappeared" device leaves the held set.
// - The login watch ticks every `tick` seconds on the process's monotonic
//   clock, from start until the release.
// - A released name's mount request: unless the server is updating or the
//   name is busy (then "boot hold: skipped NAME, updating or busy"), it is
//   claimed in the server's busy devices; with a console user, the node
//   under the device prefix present and the volume not in the mount table,
//   `diskutil mount NAME` runs (30 s); the claim is then freed.  One thread
//   per name.
//
// Threads: one serves the socket, one follows the events and ticks, one per
// mount request.  withdraw() ends the first two and removes the socket;
// stop() also waits for the mount requests.

#ifndef QM_QUILLMEREHELPER_BOOT_HOLD_SERVICE_H_
#define QM_QUILLMEREHELPER_BOOT_HOLD_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereHelper/boot_hold.h"
#include "QuillmereHelper/helper_log.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelper/tool_runner.h"

namespace qm::helper {

struct BootHoldTiming {
  double tick = BootHold::kTick;
  double releaseDelay = 8;
};

// What the disk service asks about a mount, as a HoldDisk pair (the volume
// and its whole disk); none for a line that is no such request.
struct HoldApprovalRequest {
  HoldDisk disk;
  HoldDisk whole;
};
std::optional<HoldApprovalRequest> parseHoldApprovalRequest(const std::string& line);

class BootHoldService {
 public:
  static constexpr uint32_t kNotPermitted = 0xF8DA0008;
  static constexpr double kMountRequestLimit = 30;

  // Starts the hold for `server` over the arbitration folder; none (with
  // the reason logged) when the approval socket cannot be made: then there
  // is no boot hold.  The server, runner and log must outlive the service.
  static std::unique_ptr<BootHoldService> start(HelperServer& server, const ToolRunner& runner, const HelperLog& log,
                                                const std::string& arbitrationFolder, BootHoldTiming timing = {});
  ~BootHoldService();
  BootHoldService(const BootHoldService&) = delete;
  BootHoldService& operator=(const BootHoldService&) = delete;

  // Ends the approvals and the login watch and removes the socket; mount
  // requests under way go on.  For the daemon's end.
  void withdraw();
  // withdraw(), then waits for the mount requests.
  void stop();
  BootHold& hold() { return *hold_; }
  const std::string& socketPath() const { return socketPath_; }

 private:
  BootHoldService(HelperServer& server, const ToolRunner& runner, const HelperLog& log, std::string folder,
                  BootHoldTiming timing);
  void serve();
  void answer(int fd);
  void watch();
  void followEvents();
  void requestMount(const std::string& name);

  HelperServer& server_;
  const ToolRunner& runner_;
  const HelperLog& log_;
  const std::string folder_;
  const BootHoldTiming timing_;
  std::string socketPath_;
  int listener_ = -1;
  uint64_t eventsOffset_ = 0;  // the events follower's only
  std::unique_ptr<BootHold> hold_;
  std::atomic<bool> stopped_{false};
  std::mutex stopLock_;  // withdraw() once at a time; before mountsLock_
  std::thread server_thread_, watch_thread_;
  std::mutex mountsLock_;
  std::vector<std::thread> mounts_;  // guarded by mountsLock_
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_BOOT_HOLD_SERVICE_H_
