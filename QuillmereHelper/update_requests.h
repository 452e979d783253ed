// The helper request that stages a local update archive (a lab tool of the
// test channel): the archive and its signed manifest named by the request
// go through the same stager as a download, with the test channel's keys.
//
// The manifest is read without following a link or blocking (a FIFO is
// refused, not waited on) and only up to the manifest's size limit; the
// archive is opened the same way and copied only up to the manifest's
// size.  The staging runs on a global queue; the answer waits for it at
// most `timeoutSeconds` and says "timed out" after that (the staging goes
// on and ends in the journal).

#ifndef QM_QUILLMEREHELPER_UPDATE_REQUESTS_H_
#define QM_QUILLMEREHELPER_UPDATE_REQUESTS_H_

#include <functional>
#include <optional>
#include <string>

#include "QuillmereHelper/update_bundle_check.h"
#include "QuillmereHelper/update_stager.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_request.h"

namespace qm::helper {

struct UpdateStageLocalSettings {
  std::function<helperkit::ReleaseChannel()> channel;  // throws UpdateError when unknown
  std::optional<std::string> executable;               // the running helper's program
  std::function<helperkit::TrustedKeys()> testKeys;    // throws when they do not load
  const helperkit::AddonTrust* trust = nullptr;
  std::optional<std::string> ownTeam;
  std::string staging;
  std::string journalPath;
  OSVersion osVersion;
  double timeoutSeconds = 240;

  // The helper's own: its channel, program, keys, trust and paths.
  static UpdateStageLocalSettings system();
};

// The app bundle around a program (.../X.app/Contents/MacOS/program), or
// none when the program does not sit there.
std::optional<std::string> appBundleOf(const std::optional<std::string>& executable);

helperkit::HelperEvent updateStageLocalAnswer(const helperkit::HelperRequest& request,
                                              const UpdateStageLocalSettings& settings);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_REQUESTS_H_
