// The helper requests that stage an update on the test channel, as lab
// tools: updateStageLocal stages a local archive and its signed manifest
// named by the request; updateStageOffer stages an offer (version, build,
// archive address and manifest text) carried by the request, downloading
// the archive over HTTPS (update_download.h).  Both go through the same
// stager, with the test channel's keys.
//
// The manifest is read without following a link or blocking (a FIFO is
// refused, not waited on) and only up to the manifest's size limit; the
// archive is opened the same way and copied only up to the manifest's
// size.  The staging runs on a global queue; the answer waits for it at
// most `timeoutSeconds` and says "timed out" after that (the staging goes
// on and ends in the journal).
//
// A test build's profile may name the test channel's release key and the
// loopback server a download reaches (helper_configuration.h); nothing a
// request carries changes either.

#ifndef QM_QUILLMEREHELPER_UPDATE_REQUESTS_H_
#define QM_QUILLMEREHELPER_UPDATE_REQUESTS_H_

#include <functional>
#include <optional>
#include <string>

#include "QuillmereHelper/update_bundle_check.h"
#include "QuillmereHelper/update_download.h"
#include "QuillmereHelper/update_stager.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_request.h"

namespace qm::helper {

struct HelperConfiguration;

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
  CurlDownloadOptions download;  // updateStageOffer's downloads

  // The helper's own: its channel, program, keys, trust and paths, with
  // the test build's key and download overrides of `configuration`.
  static UpdateStageLocalSettings system(const HelperConfiguration& configuration);
};

// The app bundle around a program (.../X.app/Contents/MacOS/program), or
// none when the program does not sit there.
std::optional<std::string> appBundleOf(const std::optional<std::string>& executable);

helperkit::HelperEvent updateStageLocalAnswer(const helperkit::HelperRequest& request,
                                              const UpdateStageLocalSettings& settings);
helperkit::HelperEvent updateStageOfferAnswer(const helperkit::HelperRequest& request,
                                              const UpdateStageLocalSettings& settings);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_REQUESTS_H_
