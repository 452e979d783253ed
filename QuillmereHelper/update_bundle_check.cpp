/*
 * Judges a staged app against its release manifest, and derives a release channel from the
 * Info.plist of the bundle around an executable. SystemUpdateBundleChecker::check throws at the
 * first failing step: signature, then identity and version, then channel and assessment where
 * these are configured. releaseChannelOf works from a path, and releaseChannel applies it to the
 * running helper with a fallback fixed at build time. Both sides read the same channel key.
 */
#include "QuillmereHelper/update_bundle_check.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/update_stage_error.h"
#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::helper {

using helperkit::PropertyList;
using helperkit::ReleaseChannel;

namespace {

constexpr const char* kChannelKey = "MarrowbyReleaseChannel";

// The Info.plist at `path` when it reads as a property list.
std::optional<PropertyList> readPlist(const std::string& path) {
  auto bytes = helperkit::readWholeFileCapped(path, PropertyList::kMaxBytes);
  if (!bytes) return std::nullopt;
  return PropertyList::parse(*bytes);
}

std::optional<int64_t> decimal(const std::optional<std::string>& text) {
  // At most 18 digits keeps the value below 10^18, well inside int64_t, so the loop cannot
  // overflow. Signs and spaces are refused; leading zeros are accepted, so "042" gives 42.
  if (!text || text->empty() || text->size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

SystemUpdateBundleChecker::SystemUpdateBundleChecker(const helperkit::AddonTrust& trust,
                                                     std::optional<std::string> channel,
                                                     std::function<bool(const std::string&)> assess)
    : trust_(trust), channel_(std::move(channel)), assess_(std::move(assess)) {}

void SystemUpdateBundleChecker::check(const std::string& app, const helperkit::ReleaseManifest& manifest,
                                      const std::optional<std::string>& team) const {
  // A team passed by the caller takes precedence over the one in the manifest.
  const std::optional<std::string> expected = team ? team : std::optional<std::string>(manifest.teamID);
  if (!trust_.codeVerifies(app, expected, manifest.bundleID)) {
    throw UpdateStageError::bundle(kSignatureFailure);
  }
  const std::optional<PropertyList> info = readPlist(app + "/Contents/Info.plist");
  // An unreadable or unparsable Info.plist is replaced by an empty dictionary, whose missing texts
  // equal nothing in the manifest, so it ends in kVersionFailure.
  const PropertyList empty{PropertyList::Dictionary{}};
  const PropertyList& plist = info ? *info : empty;
  if (plist.text("CFBundleIdentifier") != manifest.bundleID ||
      plist.text("CFBundleShortVersionString") != manifest.version ||
      decimal(plist.text("CFBundleVersion")) != manifest.build) {
    throw UpdateStageError::bundle(kVersionFailure);
  }
  if (channel_) {
    const std::optional<PropertyList> module = readPlist(app + "/" + kModulePlist);
    // A missing entry is a mismatch here, even for a live app, whereas releaseChannelOf reads a
    // missing entry as live.
    if (plist.text(kChannelKey) != *channel_ || !module || module->text(kChannelKey) != *channel_) {
      throw UpdateStageError::bundle("another release channel (this app: " + *channel_ + ")");
    }
  }
  if (assess_ && !assess_(app)) throw UpdateStageError::bundle(kAssessmentFailure);
}

ReleaseChannel releaseChannelOf(const std::optional<std::string>& executable, ReleaseChannel outsideBundle) {
  if (!executable) return outsideBundle;
  const std::filesystem::path exe(*executable);
  const std::filesystem::path macOS = exe.parent_path();
  const std::filesystem::path contents = macOS.parent_path();
  // The test looks at the path's text alone: /Applications/X.app/Contents/MacOS/tool is in a
  // bundle, /Applications/X.app/Contents/Helpers/tool is not.
  if (macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
      contents.parent_path().extension() != ".app") {
    return outsideBundle;
  }
  const std::string plistPath = (contents / "Info.plist").string();
  helperkit::CappedRead read = helperkit::readFileCapped(plistPath, PropertyList::kMaxBytes);
  // Throws instead of returning outsideBundle, which could be test and would let a damaged bundle
  // switch channel.
  if (read.status != helperkit::CappedRead::Status::ok) {
    throw UpdateError(helperkit::MDCode::H135, "The app's Info.plist could not be read.");
  }
  std::optional<PropertyList> plist = PropertyList::parse(read.bytes);
  if (!plist) throw UpdateError(helperkit::MDCode::H135, "The app's Info.plist could not be parsed.");
  // Inside a bundle a missing entry means live: a build that lost its
  // entry must not start trusting the test keys.
  const std::optional<std::string> text = plist->text(kChannelKey);
  if (!text || *text == "live") return ReleaseChannel::live;
  if (*text == "test") return ReleaseChannel::test;
  // The match is exact, so "Live" or an empty text ends here.
  throw UpdateError(helperkit::MDCode::H135, strerror(EINVAL));
}

ReleaseChannel releaseChannel() {
#ifdef QM_TEST_CHANNEL
  constexpr ReleaseChannel outsideBundle = ReleaseChannel::test;
#else
  constexpr ReleaseChannel outsideBundle = ReleaseChannel::live;
#endif
  return releaseChannelOf(helperkit::FileSystemModules::executableURL(), outsideBundle);
}

}  // namespace qm::helper
