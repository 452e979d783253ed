// The action table and the handlers small enough to live in the
// dispatcher: status, checkAuthorization, reportModuleEnabled, selfUpdate,
// the sleep settings of a helper without a sleep coordinator, diskInfo,
// restartForUpdate and the watch stream.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "QuillmereHelper/addon_install.h"
#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/driver_install.h"
#include "QuillmereHelper/erase_requests.h"
#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/unlock_volume.h"
#include "QuillmereHelper/update_handlers.h"
#include "QuillmereHelper/update_requests.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelper/personality.h"
#include "QuillmereHelperKit/fskit_module_report.h"
#include "QuillmereHelperKit/helper_protocol.h"

namespace qm::helper {

using helperkit::HelperAction;
using helperkit::HelperEvent;
using helperkit::HelperRequest;
using helperkit::LineSocket;
using helperkit::LineSocketEnv;
using helperkit::MDCode;

namespace {

// Names the code that answers an action, not the action itself, so several rows of kActions may
// share a value: mount, unmount and eject all lead to mountAction.
enum class Handler {
  status,
  checkAuthorization,
  reportModuleEnabled,
  selfUpdate,
  restartForUpdate,
  diskInfo,
  mountAction,  // mount, unmount, eject
  setMountPolicy,
  verifyOther,
  spotlight,  // spotlightStatus, setSpotlight
  check,  // verify, repair, hibernationState, discardHibernation
  setSleepUnmount,
  setSleepExternal,
  // With a coordinator this value leads to the full unlock as well: dispatch calls
  // unlockAfterSleep in both cases, and that method decides.
  noSleepCoordinator,  // unlockAfterSleep (answers S110 without a coordinator)
  watch,
  eraseVolume,  // erase_requests.cpp: asks the right itself, after its own checks
  eraseDisk,
  unlockVolume,  // unlock_volume.cpp: asks the right itself, after the UUID check
  updateStageLocal,  // update_requests.cpp
  updateStageOffer,
  updateInstall,  // update_handlers.cpp
  updateRehearse,
  addon,  // addon_install.cpp: installAddon, removeAddon
  reconcileFSBundle,  // personality.cpp
  installDriver,  // driver_install.cpp: asks the right itself, after its own checks
  // Leaves the switch in dispatch and ends in the H114 answer below it.
  notAvailable,  // built in another part of the helper, not in this one
};

struct ActionRow {
  HelperAction action;
  // False does not mean that no right is needed: unlockAfterSleep, for one, has a false row and
  // asks after its own checks, so that a request it would refuse anyway does not ask first.
  bool needsRight;  // the destructive right is asked before the handler
  Handler handler;
};

// One row per action, in the protocol's order.
constexpr std::array<ActionRow, 33> kActions{{
    {HelperAction::status, false, Handler::status},
    {HelperAction::checkAuthorization, false, Handler::checkAuthorization},
    {HelperAction::verify, false, Handler::check},
    {HelperAction::verifyOther, false, Handler::verifyOther},
    {HelperAction::selfUpdate, false, Handler::selfUpdate},
    {HelperAction::restartForUpdate, false, Handler::restartForUpdate},
    {HelperAction::updateRehearse, false, Handler::updateRehearse},
    {HelperAction::updateInstall, false, Handler::updateInstall},
    {HelperAction::updateStageLocal, false, Handler::updateStageLocal},
    {HelperAction::updateStageOffer, false, Handler::updateStageOffer},
    {HelperAction::reportModuleEnabled, false, Handler::reportModuleEnabled},
    {HelperAction::mount, false, Handler::mountAction},
    {HelperAction::unmount, false, Handler::mountAction},
    {HelperAction::eject, false, Handler::mountAction},
    {HelperAction::repair, true, Handler::check},
    {HelperAction::hibernationState, false, Handler::check},
    {HelperAction::diskInfo, false, Handler::diskInfo},
    {HelperAction::discardHibernation, true, Handler::check},
    {HelperAction::setMountPolicy, false, Handler::setMountPolicy},
    {HelperAction::spotlightStatus, false, Handler::spotlight},
    {HelperAction::setSpotlight, false, Handler::spotlight},
    {HelperAction::setSleepUnmount, false, Handler::setSleepUnmount},
    {HelperAction::setSleepExternal, false, Handler::setSleepExternal},
    {HelperAction::unlockAfterSleep, false, Handler::noSleepCoordinator},
    {HelperAction::erase, false, Handler::eraseVolume},
    {HelperAction::unlockVolume, false, Handler::unlockVolume},
    {HelperAction::eraseDisk, false, Handler::eraseDisk},
    {HelperAction::eraseAPFSVolume, true, Handler::notAvailable},
    {HelperAction::installDriver, false, Handler::installDriver},
    {HelperAction::installAddon, true, Handler::addon},
    {HelperAction::reconcileFSBundle, false, Handler::reconcileFSBundle},
    {HelperAction::removeAddon, true, Handler::addon},
    {HelperAction::watch, false, Handler::watch},
}};

// dispatch uses the action's numeric value as the index into kActions, so row i must hold action
// i. Two swapped rows, or a row left out of the 33 (the last one is then zero-filled and holds
// action 0), make this false and stop the build. A new action needs its row at the matching
// position and the array size raised.
constexpr bool tableInProtocolOrder() {
  for (size_t i = 0; i < kActions.size(); i++) {
    if (static_cast<size_t>(kActions[i].action) != i) return false;
  }
  return true;
}
static_assert(tableInProtocolOrder(), "one row per action, in the protocol's order");

HelperEvent okResult() { return HelperEvent{.kind = HelperEvent::Kind::result, .ok = true}; }

}  // namespace

// Runs on the caller's thread and returns the event to send as the answer. An empty optional means
// that the handler has already written its own events to the connection, as watch does.
std::optional<HelperEvent> HelperServer::dispatch(const HelperRequest& request, LineSocket& connection,
                                                  uid_t peer) {
  // Plain indexing without a search or a range check: it relies on the order asserted above and on
  // request.action being one of the table's values.
  const ActionRow& row = kActions[static_cast<size_t>(request.action)];
  // Asked before the switch, so a refused request has not reached its handler. For rows with
  // needsRight false the authorize call is skipped altogether.
  if (row.needsRight && !configuration_.authorize(request.authorization, peer, true)) {
    return HelperEvent::failure(MDCode::H101, "not authorized");
  }
  switch (row.handler) {
    case Handler::status: {
      HelperEvent e = okResult();
      e.status = status();
      return e;
    }
    case Handler::checkAuthorization: {
      HelperEvent e = okResult();
      // The outcome goes into authorized while ok stays true: a refusal is a valid answer to this
      // question, not a failure. The last argument is false here and true where an action is about
      // to be carried out.
      e.authorized = configuration_.authorize(request.authorization, peer, false);
      return e;
    }
    case Handler::reportModuleEnabled:
      return reportModuleEnabled(request, peer);
    case Handler::selfUpdate:
      return HelperEvent::failure(MDCode::H112, "this helper updates by restart");
    case Handler::restartForUpdate: {
      // beginRestartForUpdateLocked expects lock_ to be held; afterResult takes the same lock when
      // it clears updating_.
      std::lock_guard<std::mutex> g(lock_);
      return beginRestartForUpdateLocked();
    }
    case Handler::diskInfo:
      return diskInfo(request.device, runner_, configuration_.diskutil.path, configuration_.diskutil.arguments);
    case Handler::mountAction:
      return mountAction(request, connection);
    case Handler::setMountPolicy:
      return setMountPolicy(request);
    case Handler::spotlight:
      return spotlight(request);
    case Handler::verifyOther:
      return verifyOther(request, connection);
    case Handler::check:
      return checkAction(request, connection);
    case Handler::setSleepUnmount:
    case Handler::setSleepExternal: {
      // Tested before anything else because enabled is dereferenced below; a request without a
      // value gets S106 whether or not there is a coordinator.
      if (!request.enabled) return HelperEvent::failure(MDCode::S106, "no value");
      bool unmount = row.handler == Handler::setSleepUnmount;
      if (!configuration_.sleep) {
        // No coordinator to store the setting: nothing changes.
        if (unmount) return okResult();
        return HelperEvent::failure(MDCode::S110, "no unmount before sleep here");
      }
      // An exception from storing the setting becomes a failure event here, so the client still
      // gets an answer with a code.
      try {
        if (unmount) {
          configuration_.sleep->setUnmountBeforeSleep(*request.enabled);
        } else {
          configuration_.sleep->setUnmountOtherExternal(*request.enabled);
        }
      } catch (const std::exception& e) {
        return HelperEvent::failure(failureCode(e), e.what());
      }
      return okResult();
    }
    case Handler::noSleepCoordinator:
      return unlockAfterSleep(request, peer);
    case Handler::watch:
      // Blocks until the client is done, a send fails or the server stops, so the calling thread
      // is taken for that whole time.
      watch(connection);
      return std::nullopt;
    case Handler::eraseVolume:
      return eraseVolumeRequest(*this, runner_, log_, request, connection, peer);
    case Handler::eraseDisk:
      return eraseDiskRequest(*this, runner_, log_, request, connection, peer);
    case Handler::unlockVolume:
      return unlockVolumeRequest(*this, runner_, log_, request, peer);
    case Handler::updateStageLocal:
      return updateStageLocalAnswer(request, UpdateStageLocalSettings::system(configuration_));
    case Handler::updateStageOffer:
      return updateStageOfferAnswer(request, UpdateStageLocalSettings::system(configuration_));
    case Handler::updateInstall:
      return updateInstallAnswer(request, liveUpdateHandlers(*this, runner_, log_));
    case Handler::updateRehearse:
      return updateRehearseAnswer(liveUpdateHandlers(*this, runner_, log_));
    case Handler::addon:
      return addonAnswer(request, liveAddonHandlers(*this, runner_, log_));
    case Handler::reconcileFSBundle:
      return reconcileFSBundleAnswer(liveFSBundleRequest(*this, log_));
    case Handler::installDriver:
      return installDriverAnswer(
          request, liveDriverHandlers(*this, runner_, log_,
                                      std::make_shared<OutputWriter>(connection, configuration_.clientDeadline), peer));
    case Handler::notAvailable:
      break;
  }
  // eraseAPFSVolume ends here, but its row has needsRight set: a caller without the right gets
  // H101 and does not see this answer.
  return HelperEvent::failure(MDCode::H114,
                              std::string(helperkit::rawValue(request.action)) + " is not available in this helper");
}

// The checks run from cheap to costly: coordinator present, volume in the locked list, then the
// right. A request for some other volume is thus turned away with S111 before authorization is
// asked.
HelperEvent HelperServer::unlockAfterSleep(const HelperRequest& request, uid_t peer) {
  if (!configuration_.sleep) return HelperEvent::failure(MDCode::S110, "no unmount before sleep here");
  auto locked = configuration_.sleep->lockedAfterSleep();
  // The missing UUID is tested first, which makes the dereference in the lambda valid. With an
  // empty list none_of is true, so the answer is S111 then too.
  if (!request.volumeUUID || std::none_of(locked.begin(), locked.end(), [&](const helperkit::LockedVolume& v) {
        return v.uuid == *request.volumeUUID;
      }))
    return HelperEvent::failure(MDCode::S111, "not a volume locked after sleep");
  if (!configuration_.authorize(request.authorization, peer, true))
    return HelperEvent::failure(MDCode::H101, "not authorized");
  // Here a returned code means failure and is passed on to the client; an empty result means the
  // volume was unlocked.
  if (auto code = configuration_.sleep->unlockAfterSleep(*request.volumeUUID))
    return HelperEvent::failure(*code, "could not unlock the volume, see the helper log");
  return okResult();
}

// The report is filed under the uid of the connection's peer, not under anything the request says.
// The time is cut to whole seconds by integer division: 1,999,999,999 ns becomes 1 s.
HelperEvent HelperServer::reportModuleEnabled(const HelperRequest& request, uid_t peer) {
  if (!request.enabled) return HelperEvent::failure(MDCode::M123, "no state");
  helperkit::FSKitModuleReport report{
      .uid = peer,
      .enabled = *request.enabled,
      .at = std::chrono::time_point_cast<std::chrono::seconds>(
          helperkit::UTCSeconds(std::chrono::seconds(log_.clock().WallNanos() / 1000000000)))};
  try {
    report.write(configuration_.fskitModuleReportPath);
  } catch (const std::exception& e) {
    // A stored preference that could not be written (not "the helper is
    // updating", which would send the user to wait for nothing).
    return HelperEvent::failure(MDCode::S109, std::string("module report not written: ") + e.what());
  }
  return okResult();
}

// Must run after the attempt to send the answer, since written tells whether it got out. Only
// updateInstall and restartForUpdate have an effect here; other actions fall through to the early
// return.
void HelperServer::afterResult(const HelperRequest& request, const HelperEvent& result, bool written) {
  // The bundles were exchanged: the new helper takes over whether or not
  // the answer reached the app.
  if (request.action == HelperAction::updateInstall && result.installed == "swapped") {
    // The callback is optional, so it is tested before the call.
    if (configuration_.afterRestart) configuration_.afterRestart();
    return;
  }
  if (request.action != HelperAction::restartForUpdate || result.ok != true) return;
  if (written) {
    if (configuration_.afterRestart) configuration_.afterRestart();
    return;
  }
  // The client did not get the answer, so no restart is started, and updating_ is cleared so that
  // the flag does not outlive the abandoned restart.
  std::lock_guard<std::mutex> g(lock_);
  updating_ = false;
}

// Sends one snapshot at once, then takes a new one each period and sends it if it differs from the
// last one sent or if the heartbeat is due.
void HelperServer::watch(LineSocket& connection) {
  const LineSocketEnv& env = LineSocketEnv::system();
  clock::Clock& clk = *env.clock;
  int64_t sequence = 1;
  helperkit::HelperWatchSnapshot last = watchSnapshot();
  last.sequence = sequence;
  // Each event gets a fresh deadline, so a client that stops reading ends the watch instead of
  // holding it up.
  auto send = [&](const helperkit::HelperWatchSnapshot& s) {
    HelperEvent e{.kind = HelperEvent::Kind::watch, .watch = s};
    return sendEvent(e, connection, env.deadlineAfter(2), std::nullopt);
  };
  auto end = [&] { log_.write("watch ended after " + std::to_string(sequence) + " events"); };
  if (!send(last)) return end();
  uint64_t lastWrite = clk.UptimeNanos();
  // Seconds to milliseconds, kept within 1 to 60000: 0.25 gives 250, 0 gives 1 and 120 gives
  // 60000. The lower bound matters because poll returns at once for 0 and waits without limit for
  // a negative value.
  int periodMs = static_cast<int>(std::clamp(configuration_.watchTick * 1000.0, 1.0, 60000.0));
  // Seconds to nanoseconds, with negative values raised to 0 before the unsigned cast. At 0 the
  // elapsed time is never below the heartbeat, so every period sends an event.
  uint64_t heartbeat = static_cast<uint64_t>(std::max(0.0, configuration_.watchHeartbeat) * 1e9);
  for (;;) {
    if (isStopped()) return end();
    struct pollfd p = {connection.fd(), POLLIN, 0};
    int r = ::poll(&p, 1, periodMs);
    if (r > 0) return end();  // input, hang-up or error: the client is done
    // An interrupted poll is not an end: it falls through and takes the snapshot a little early.
    if (r < 0 && errno != EINTR) return end();
    // Asked again because the server may have stopped during the wait, which can last a full
    // period.
    if (isStopped()) return end();
    helperkit::HelperWatchSnapshot now = watchSnapshot();
    // Gives both snapshots the same number, so that the comparison below sees only differences in
    // content.
    now.sequence = last.sequence;
    // With a heartbeat of 30 s, an unchanged snapshot 12 s after the last event is skipped and one
    // at 30 s is sent; a changed one goes out at the next period.
    if (now == last && clk.UptimeNanos() - lastWrite < heartbeat) continue;
    sequence++;
    now.sequence = sequence;
    if (!send(now)) return end();
    last = now;
    // Reset after changes as well as heartbeats, so the heartbeat measures silence on the
    // connection, not a fixed schedule.
    lastWrite = clk.UptimeNanos();
  }
}

}  // namespace qm::helper
