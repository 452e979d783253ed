// The calling side of the helper protocol.  Every call opens a fresh
// connection to the helper's socket, writes one request line, reads event
// lines until the one result, and closes the connection.  perform carries
// ordinary actions, watch the long-lived watch stream; the verbs (one per
// action, helper_client_verbs.cpp) are thin builders over perform.
//
// Before anything is written the client checks who serves the socket: a
// socket served by another user than the expected one (root) is
// "unavailable", so a request, and the authorization form it may carry,
// never goes to an impostor.
//
// Threading: a HelperClient is an immutable value; any number of threads
// may call it at once, each call with its own socket.  onOutput, onSnapshot
// and shouldStop run on the calling thread, between reads.

#ifndef QM_QUILLMEREHELPERKIT_HELPER_CLIENT_H_
#define QM_QUILLMEREHELPERKIT_HELPER_CLIENT_H_

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereHelperKit/erase_parameters.h"
#include "QuillmereHelperKit/helper_client_error.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_request.h"
#include "QuillmereHelperKit/line_socket.h"
#include "QuillmereHelperKit/mount_policy.h"
#include "QuillmereHelperKit/peer_credentials.h"

namespace qm::helperkit {

// The 32-byte authorization external form (authorization.h makes one).
using AuthorizationExternalForm = std::array<uint8_t, 32>;

class HelperClient {
 public:
  // Turns a failed result into the error the call throws.
  using Rejection = std::function<std::exception_ptr(const HelperEvent&)>;
  using OutputFn = std::function<void(const std::string& line)>;

  // What a volume action answers.
  struct VolumeActionResult {
    ToolCheck tool;                          // as tool(in:) returns it
    std::vector<std::string> busyProcesses;  // empty when the event has none
    friend bool operator==(const VolumeActionResult&, const VolumeActionResult&) = default;
  };

  HelperClient(std::string socketPath, Rejection rejection);

  // The same client with another environment (clock and poll) for its
  // sockets; `env` must outlive the client.
  HelperClient withEnvironment(const LineSocketEnv& env) const;
  // The same client expecting the socket to be served by `uid` (root by
  // default), as told by `peers`; `peers` must outlive the client.
  HelperClient withServer(uid_t uid,
                          const PeerCredentialSource& peers = PeerCredentialSource::system()) const;

  const std::string& socketPath() const { return socketPath_; }

  // The rejection used for the legacy status fallback: rejected with the
  // event's error, or "no reason given".
  static std::exception_ptr rejectWithEventError(const HelperEvent& event);

  // One request cycle.  Returns the result event whose ok is true; a
  // failed result throws what the rejection makes of it; everything else
  // throws HelperClientError (timedOut, unavailable, badResponse).
  HelperEvent perform(const HelperRequest& request, double timeout,
                      const OutputFn& onOutput = nullptr) const;

  // Follows the watch stream until onSnapshot returns false or shouldStop
  // returns true (consulted about four times a second).  No line within
  // `silence` seconds throws timedOut; an older helper's refusal ("MD-H120",
  // "MD-H121") throws HelperWatchUnsupported.
  void watch(double silence, const std::function<bool()>& shouldStop,
             const std::function<bool(const HelperWatchSnapshot&)>& onSnapshot) const;

  // The tool outcome of a result; its code falls back to the event's.
  // Throws badResponse when the event carries no tool.
  static ToolCheck tool(const HelperEvent& event);

  // ---- One verb per action (helper_client_verbs.cpp). ----
  HelperStatus status(double timeout) const;
  HelperStatus statusForUpdate(double timeout) const;
  bool checkAuthorization(const AuthorizationExternalForm& externalForm, double timeout) const;
  void restartForUpdate(double timeout) const;
  void reportModuleEnabled(bool enabled) const;
  ToolCheck verify(const std::string& device, const OutputFn& onOutput = nullptr) const;
  ToolCheck verifyOther(const std::string& device, const std::string& volumeUUID,
                        const OutputFn& onOutput = nullptr) const;
  ToolCheck repair(const std::string& device, const AuthorizationExternalForm& externalForm,
                   const OutputFn& onOutput = nullptr) const;
  ToolCheck hibernationState(const std::string& device, const OutputFn& onOutput = nullptr) const;
  ToolCheck discardHibernation(const std::string& device,
                               const AuthorizationExternalForm& externalForm,
                               const OutputFn& onOutput = nullptr) const;
  // The device's disk-information property list (at most 65536 bytes).
  std::vector<uint8_t> diskInfo(const std::string& device) const;
  VolumeActionResult mount(const std::string& device, const std::string& engine, bool readOnly,
                           bool noReplay, const OutputFn& onOutput = nullptr) const;
  VolumeActionResult unmount(const std::string& device, const OutputFn& onOutput = nullptr) const;
  VolumeActionResult eject(const std::string& device, bool wholeDisk,
                           const OutputFn& onOutput = nullptr) const;
  VolumeActionResult erase(const std::string& device, const std::optional<std::string>& volumeUUID,
                           const std::string& name, EraseFormat format,
                           const AuthorizationExternalForm& externalForm,
                           const OutputFn& onOutput = nullptr) const;
  VolumeActionResult eraseAPFSVolume(const std::string& device,
                                     const std::optional<std::string>& volumeUUID,
                                     const std::string& name, EraseFormat format,
                                     const AuthorizationExternalForm& externalForm,
                                     const OutputFn& onOutput = nullptr) const;
  VolumeActionResult eraseDisk(const std::string& device, const std::string& name,
                               EraseFormat format, PartitionScheme scheme,
                               std::optional<uint64_t> diskSize,
                               const std::optional<std::string>& mediaName,
                               const AuthorizationExternalForm& externalForm,
                               const OutputFn& onOutput = nullptr) const;
  void setMountPolicy(const std::string& device, MountPolicy policy, double timeout) const;
  void setSleepUnmount(bool enabled, double timeout) const;
  void setSleepExternal(bool enabled, double timeout) const;
  void unlockAfterSleep(const std::string& volumeUUID,
                        const AuthorizationExternalForm& externalForm, double timeout) const;
  void unlockVolume(const std::string& volumeUUID, const AuthorizationExternalForm& externalForm,
                    double timeout) const;
  // The freeze report of the result, which may be absent.
  std::optional<UpdateFreezeReport> updateRehearse(double timeout) const;
  std::optional<UpdateFreezeReport> updateInstall(bool labFailFinish,
                                                  const std::optional<std::string>& labHold,
                                                  double timeout) const;
  std::string updateStageLocal(const std::string& archive, const std::string& manifest,
                               double timeout) const;
  // The journal summary after staging the offer (downloaded by the helper).
  std::string updateStageOffer(const UpdateOffer& offer, double timeout) const;
  std::string selfUpdate(const AuthorizationExternalForm& externalForm, double timeout) const;
  std::string installDriver(const std::string& driverUUID,
                            const AuthorizationExternalForm& externalForm, double timeout,
                            const OutputFn& onOutput = nullptr) const;
  // The add-on as the helper installed it; badResponse when absent.
  AddonDescriptor installAddon(const std::string& path,
                               const AuthorizationExternalForm& externalForm) const;
  void removeAddon(const AuthorizationExternalForm& externalForm) const;
  bool reconcileFSBundle() const;

 private:
  // Connects and checks the server; throws unavailable.
  std::unique_ptr<LineSocket> open() const;

  std::string socketPath_;
  Rejection rejection_;
  const LineSocketEnv* env_;
  uid_t serverUID_ = 0;
  const PeerCredentialSource* peers_;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_HELPER_CLIENT_H_
