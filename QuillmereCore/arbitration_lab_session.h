// The arbitration session on Linux: the coordinator's ArbitrationSession
// over the disk lab's file and socket protocol (the lab's arbitration.h
// describes it; this side shares no code with the lab).
//
// - Approval: the session listens on <state>/approvers/app-PID.sock.  Each
//   request (one JSON line: device, blockDevice, description,
//   wholeDescription) is handed to the approval handler on the executor; the
//   answer goes back as one JSON line.  With no handler, or when the
//   executor does not answer within 2 s, the session approves.  Requests
//   are read only from root or this process's own user (SO_PEERCRED); the
//   lab in turn asks only approvers served by root or by the owner of the
//   approvers folder.
// - Disappeared: a thread follows <state>/events.jsonl from the end it found
//   at open and hands every "disappeared" device to the handler (executor);
//   each write to the log wakes it (LabEventLogWake).
// - Claims: the file <state>/claims/DEVICE holding this process's id.
// - A disk's description is the one of its request plus DAVolumePath, read
//   from /proc/self/mountinfo at each call (a mount whose source is the
//   disk's block device or /dev/DEVICE).
//
// Threading: setters, claim and unclaim on the executor's thread; two
// threads of the session's own read the socket and the log and only post to
// the executor.  Jobs still queued after the session is gone do nothing.
#ifndef QM_QUILLMERECORE_ARBITRATION_LAB_SESSION_H_
#define QM_QUILLMERECORE_ARBITRATION_LAB_SESSION_H_

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "QuillmereCore/automount_coordinator.h"
#include "QuillmereCore/core_async.h"

namespace qm::core {

class LabArbitrationSession final : public ArbitrationSession {
 public:
  // None (with `error`) when the state folder is missing or the socket
  // cannot be made.
  static std::unique_ptr<LabArbitrationSession> open(async::Executor& executor, const std::string& stateFolder,
                                                     std::string* error);
  ~LabArbitrationSession() override;
  LabArbitrationSession(const LabArbitrationSession&) = delete;
  LabArbitrationSession& operator=(const LabArbitrationSession&) = delete;

  void setMountApproval(ApprovalHandler handler) override;
  void setDiskDisappeared(DisappearedHandler handler) override;
  void claim(const std::shared_ptr<ArbitrationDisk>& disk) override;
  void unclaim(const std::shared_ptr<ArbitrationDisk>& disk) override;

  const std::string& socketPath() const;

  // The mount point of `blockDevice` (or of "/dev/" + device) in a mountinfo
  // text, unescaped; "" when none.
  static std::string mountPointIn(std::string_view mountinfo, const std::string& blockDevice,
                                  const std::string& device);

  struct Shared;

 private:
  explicit LabArbitrationSession(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread listener_;
  std::thread follower_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_ARBITRATION_LAB_SESSION_H_
