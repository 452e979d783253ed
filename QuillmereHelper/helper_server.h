// The daemon's one long-lived object: the socket, the intake of every
// connection, the dispatch of its request and the small shared state that
// concurrent requests coordinate through (busy devices, the updating flag,
// the count of running requests).
//
// Threads: one accept thread (polls the listening socket every 200 ms);
// one detached thread per served connection, at most maxConnections (32)
// at a time, each holding a reference to the server; a 33rd connection is
// answered MD-H109 "too many connections" on the accept thread (0.2 s
// write limit) and closed.  Tools block their connection's thread.
//
// Intake order of a connection: peer uid (SO_PEERCRED) -> one request line
// within clientDeadline (5 s; at most 64 KiB) -> JSON decode (nesting
// bounded by the shared decoder, so a deep line is "not a known request")
// -> protocol version -> caller code (when the helper is sealed by a team)
// -> the updating guard and the count of running requests -> dispatch ->
// the one result line -> log rotation.
//
// Dispatch goes through one table (kActions in helper_dispatch.cpp): per
// action whether the intake guards apply, whether the destructive right is
// asked first, and the handler.  Actions whose handlers live elsewhere and
// are not built into this helper answer MD-H114 "<action> is not available
// in this helper" (after the authorization step when the action needs the
// right), never a crash.
//
// Socket set-up: the socket file is made under umask 077, given mode 0600
// and, as root, to the allowed user; as root the folder that holds it must
// belong to root and be writable by root only, so that nobody can swap a
// link in between the bind and the chown.  Every descriptor is
// close-on-exec (accept4, SOCK_CLOEXEC), so no tool inherits the listening
// socket or another client's connection.
//
// Lock order: lock_ alone (held only for short reads and updates, never
// while a tool runs or a line is written); an OutputWriter's lock alone.

#ifndef QM_QUILLMEREHELPER_HELPER_SERVER_H_
#define QM_QUILLMEREHELPER_HELPER_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereHelper/helper_configuration.h"
#include "QuillmereHelper/helper_log.h"
#include "QuillmereHelper/spotlight_control.h"
#include "QuillmereHelper/tool_runner.h"
#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_request.h"
#include "QuillmereHelperKit/helper_status.h"
#include "QuillmereHelperKit/line_socket.h"
#include "QuillmereHelperKit/md_code.h"
#include "QuillmereHelperKit/peer_credentials.h"

namespace qm::helper {

// The one error of listen(): "cannot open the socket: " + reason.
class HelperServerError : public std::runtime_error {
 public:
  explicit HelperServerError(const std::string& reason)
      : std::runtime_error("cannot open the socket: " + reason) {}
};

// A guard's refusal: the code and the text.
struct GuardRefusal {
  helperkit::MDCode code;
  std::string text;
};

class HelperServer : public std::enable_shared_from_this<HelperServer> {
 public:
  // Every reference must outlive the server.
  HelperServer(HelperConfiguration configuration, const ToolRunner& runner, const HelperLog& log,
               LogRotation& rotation,
               const helperkit::PeerCredentialSource& peers = helperkit::PeerCredentialSource::system(),
               const helperkit::CodeSignatures& signatures = helperkit::CodeSignatures::system());
  ~HelperServer();

  // Opens the socket and starts the accept thread.  Throws HelperServerError.
  void listen();
  // Ends the accept loop and every watch stream (tests; the daemon never
  // stops) and waits for the accept thread.
  void stop();

  const HelperConfiguration& configuration() const { return configuration_; }
  double startedAt() const { return startedAt_; }

  // ---- intake (connection threads) ----
  void handle(int fd);
  // Logs a coded event first; true when the whole line was written.
  bool sendEvent(const helperkit::HelperEvent& event, helperkit::LineSocket& connection, uint64_t deadline,
                 const std::optional<std::string>& label);

  // ---- answers of the dispatcher ----
  helperkit::HelperStatus status();
  helperkit::HelperWatchSnapshot watchSnapshot();

  // ---- busy guards; the ...Locked ones need lock() held ----
  std::mutex& lock() { return lock_; }
  std::optional<helperkit::MDCode> claimDevicesLocked(const std::set<std::string>& devices);
  std::optional<helperkit::MDCode> claimForHibernationProbeLocked(const std::string& device);
  // Marks the writer finished; frees the devices unless a tool on them was
  // stuck (then they stay busy until the daemon restarts).
  void releaseDevices(const std::set<std::string>& devices, OutputWriter* writer, bool stuck);
  // A whole disk's erase: refuses (MD-H135, MD-H107) when updating or when
  // a busy name is one of `disks` or a partition of one ("diskNs..."), else
  // claims every name of `names`.
  std::optional<helperkit::MDCode> claimWholeDisksLocked(const std::set<std::string>& names,
                                                         const std::vector<std::string>& disks);
  // Adds `device` to a request's claim: true when the claim holds it already
  // or it was free (then it is claimed and added); false when another
  // request holds it.  Takes the lock.
  bool claimAdditionalDevice(const std::string& device, std::set<std::string>& claimed);
  helperkit::HelperEvent beginRestartForUpdateLocked();
  std::optional<GuardRefusal> beginDriverInstallLocked();
  std::optional<GuardRefusal> beginAddonChangeLocked();
  // An update install, rehearsal or finish: false while updating, while a
  // device is busy or while another request runs; else sets updating.
  bool beginUpdateStep();
  void endUpdateStep();
  // The Disk Utility personality's state for the status answer.
  void setPersonalityState(std::optional<helperkit::PersonalityState> state);
  std::optional<helperkit::PersonalityState> personalityState();

  // ---- volume actions (volume_actions.cpp), on the connection's thread ----
  // mount, unmount and eject.
  helperkit::HelperEvent mountAction(const helperkit::HelperRequest& request, helperkit::LineSocket& connection);
  helperkit::HelperEvent setMountPolicy(const helperkit::HelperRequest& request);
  // verify, repair, hibernationState and discardHibernation (the right for
  // repair and discard is asked by the dispatcher first).
  helperkit::HelperEvent checkAction(const helperkit::HelperRequest& request, helperkit::LineSocket& connection);
  // spotlightStatus and setSpotlight (spotlight_control.cpp).
  helperkit::HelperEvent spotlight(const helperkit::HelperRequest& request);
  // verifyOther: diskutil verifyVolume of a volume that is not NTFS.
  helperkit::HelperEvent verifyOther(const helperkit::HelperRequest& request, helperkit::LineSocket& connection);

  // The Spotlight choices (they take their own lock, never with lock()).
  SpotlightPreferences& spotlightPreferences() { return spotlightPreferences_; }

  // Counters for tests and the benchmark.
  int connections();
  int activeRequests();

 private:

  void acceptLoop();
  void serveConnection(int fd);
  // The result of the request; none for watch (the stream ended it).
  std::optional<helperkit::HelperEvent> dispatch(const helperkit::HelperRequest& request,
                                                 helperkit::LineSocket& connection, uid_t peer);
  void watch(helperkit::LineSocket& connection);
  helperkit::HelperEvent reportModuleEnabled(const helperkit::HelperRequest& request, uid_t peer);
  helperkit::HelperEvent unlockAfterSleep(const helperkit::HelperRequest& request, uid_t peer);
  void afterResult(const helperkit::HelperRequest& request, const helperkit::HelperEvent& result,
                   bool written);
  bool isStopped();
  struct UnmountInput;
  helperkit::HelperEvent unmountVolume(const UnmountInput& in);
  void refuse(helperkit::LineSocket& connection, helperkit::MDCode code, const std::string& text,
              double seconds);

  const HelperConfiguration configuration_;
  const ToolRunner& runner_;
  const HelperLog& log_;
  LogRotation& rotation_;
  const helperkit::PeerCredentialSource& peers_;
  const helperkit::CodeSignatures& signatures_;
  const double startedAt_;

  std::mutex lock_;
  int connections_ = 0;                   // guarded by lock_
  bool stopped_ = false;                  // guarded by lock_
  std::set<std::string> busyDevices_;     // guarded by lock_
  std::set<std::string> hibernationProbes_;  // guarded by lock_
  bool updating_ = false;                 // guarded by lock_
  int activeRequests_ = 0;                // guarded by lock_
  std::optional<helperkit::PersonalityState> personalityState_;  // guarded by lock_
  // Held for the whole read-modify-write of the mount-policy file; never
  // together with lock_.
  std::mutex mountPolicyLock_;
  // The Spotlight choices, with their own lock (never with lock_).
  SpotlightPreferences spotlightPreferences_;

  int listener_ = -1;  // set once before the accept thread starts
  std::thread acceptThread_;
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_HELPER_SERVER_H_
