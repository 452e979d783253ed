// The helper requests that install an update and rehearse its freeze, and
// the finish of an install when the daemon starts.
//
// updateInstall runs the installer (update_installer.h) on the request's
// thread with the updating flag set; a stopped install clears the flag and
// answers the stop's report, an exchanged one keeps the flag and answers
// installed = "swapped", after which the dispatcher ends the process so
// that the supervisor starts the new helper.  updateRehearse (test channel
// only) freezes and mounts back without installing and leaves the journal
// as it found it.  The lab options (forced failure, hold points) are
// honoured on the test channel only.  A helper that does not run from an
// app bundle has nothing to install: both requests are refused there and
// nothing is finished at its start.
//
// Every effect goes through UpdateHandlers, so the requests run against
// test doubles; liveUpdateHandlers (update_live.cpp) builds the daemon's.

#ifndef QM_QUILLMEREHELPER_UPDATE_HANDLERS_H_
#define QM_QUILLMEREHELPER_UPDATE_HANDLERS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "QuillmereHelper/update_freezer.h"
#include "QuillmereHelper/update_system.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_request.h"
#include "QuillmereHelperKit/release_manifest.h"

namespace qm::helper {

class HelperServer;
class HelperLog;
class ToolRunner;

struct UpdateHandlers {
  // The release channel; throws when it cannot be read.
  std::function<helperkit::ReleaseChannel()> channel;
  // Sets the updating flag unless an update step, a device action or
  // another request runs; false when busy.
  std::function<bool()> beginUpdating;
  std::function<void()> endUpdating;
  // Built anew for every step.  An empty installedApp means the helper does
  // not run from an app bundle.
  std::function<UpdateSystem()> system;
  // The freeze before the exchange; its onDown is set by the request.
  std::function<UpdateFreezer()> freezer;
  // The build of the running helper's app bundle, 0 when unknown.
  int64_t runningBuild = 0;
};

helperkit::HelperEvent updateInstallAnswer(const helperkit::HelperRequest& request, const UpdateHandlers& handlers);
helperkit::HelperEvent updateRehearseAnswer(const UpdateHandlers& handlers);
// Finishes or undoes an install found in the journal; true when the
// process must end now (status 0) so that the previous helper finishes it.
bool finishUpdateAtStart(const UpdateHandlers& handlers);

// The daemon's operations (update_live.cpp).
UpdateHandlers liveUpdateHandlers(HelperServer& server, const ToolRunner& runner, const HelperLog& log);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_HANDLERS_H_
