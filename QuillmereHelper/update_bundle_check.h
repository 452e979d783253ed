// Whether a staged app may be installed, and the release channel of the
// app the helper runs from.
//
// A staged app must be sealed by the expected team under the manifest's
// bundle identifier, carry exactly the manifest's identifier, version and
// build in Contents/Info.plist, and (when the checker knows the running
// channel) name that channel under "MarrowbyReleaseChannel" both in its own
// Info.plist and in its NTFS module's.  The code seal is this system's
// maker signature; an extra assessment step (the platform's own verdict on
// the app) runs only when one is given.
//
// The channel decides which release keys are trusted and whether the lab
// tools run, so it fails closed: an app bundle whose Info.plist has no
// channel entry is live, and a helper that runs outside an app bundle is on
// the channel the build says for that case (test only for development and
// test builds).  A channel text other than "test" or "live" is an error,
// which every caller treats as not test.

#ifndef QM_QUILLMEREHELPER_UPDATE_BUNDLE_CHECK_H_
#define QM_QUILLMEREHELPER_UPDATE_BUNDLE_CHECK_H_

#include <functional>
#include <optional>
#include <string>

#include "QuillmereHelperKit/addon_trust.h"
#include "QuillmereHelperKit/release_manifest.h"

namespace qm::helper {

class UpdateBundleChecking {
 public:
  virtual ~UpdateBundleChecking() = default;
  // Throws UpdateStageError::bundle when the app at `app` fails.
  virtual void check(const std::string& app, const helperkit::ReleaseManifest& manifest,
                     const std::optional<std::string>& team) const = 0;
};

class SystemUpdateBundleChecker final : public UpdateBundleChecking {
 public:
  // Payloads of the bundle errors.
  static constexpr const char* kSignatureFailure = "code signature, Team ID or bundle id";
  static constexpr const char* kVersionFailure = "version or build differs from the manifest";
  static constexpr const char* kAssessmentFailure = "not notarized (Gatekeeper refused it)";
  static constexpr const char* kModulePlist = "Contents/Extensions/QuillmereNTFSModule.appex/Contents/Info.plist";

  // `trust` must outlive this.  `channel`: the running app's channel
  // ("test" or "live"), none to skip that step.  `assess`: true when the
  // platform accepts the app; none to skip that step.
  SystemUpdateBundleChecker(const helperkit::AddonTrust& trust, std::optional<std::string> channel,
                            std::function<bool(const std::string& app)> assess = {});

  void check(const std::string& app, const helperkit::ReleaseManifest& manifest,
             const std::optional<std::string>& team) const override;

 private:
  const helperkit::AddonTrust& trust_;
  std::optional<std::string> channel_;
  std::function<bool(const std::string&)> assess_;
};

// The channel of the app bundle around `executable` (.../X.app/Contents/
// MacOS/program), as described above; `outsideBundle` when there is no
// executable or it is not in an app bundle.  Throws UpdateError (MD-H135)
// when the Info.plist cannot be read or parsed, or names another channel.
helperkit::ReleaseChannel releaseChannelOf(const std::optional<std::string>& executable,
                                           helperkit::ReleaseChannel outsideBundle);

// The running helper's channel: releaseChannelOf its own executable, where
// a helper outside an app bundle is on the test channel only in builds made
// for testing (QM_TEST_CHANNEL), and live otherwise.
helperkit::ReleaseChannel releaseChannel();

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_BUNDLE_CHECK_H_
