/*
 * Turns a staging request into a single answer event. Both entry points check the channel first,
 * then load the test keys, and hand an offer and a downloader to stagedAnswer, which builds the
 * stager and waits for its journal. The local request gets its offer from the manifest it has just
 * verified, while the other request brings its own. A refusal before the stager runs is a failure
 * event with H135. Once the stager has run, the answer is ok even when the staging failed, and the
 * outcome stands in its `installed` text.
 */
#include "QuillmereHelper/update_requests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "QuillmereHelper/bounded_wait.h"
#include "QuillmereHelper/helper_configuration.h"
#include "QuillmereHelper/update_system.h"
#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::helper {

using helperkit::HelperEvent;
using helperkit::MDCode;
using helperkit::ReleaseManifest;

namespace {

// Used when the running bundle's Info.plist cannot be read or parsed, or has no
// CFBundleIdentifier.
constexpr const char* kDefaultBundleID = "com.marrowbylabs.quillmere";
constexpr const char* kTestReleaseKid = "reltest-1";

// Keeps letters, digits and "-._~" and writes every other byte as % and two uppercase hex digits:
// "a b/c" becomes "a%20b%2Fc". A slash is encoded too, so an archive name stays one path segment
// of the address.
std::string percentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum and as indexes into `hex`: 0xC3
  // gives 12 and 3, so "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Works on the text of the path alone and never looks at the disk: "/A/X.app/Contents/MacOS/h"
// gives "/A/X.app", and "/bin/h" gives none.
std::optional<std::string> appBundleOf(const std::optional<std::string>& executable) {
  if (!executable) return std::nullopt;
  const std::filesystem::path exe(*executable);
  const std::filesystem::path contents = exe.parent_path().parent_path();
  if (exe.parent_path().filename() != "MacOS" || contents.filename() != "Contents" ||
      contents.parent_path().extension() != ".app") {
    return std::nullopt;
  }
  return contents.parent_path().string();
}

// Only the path of the profile's key is taken here. The file is read when testKeys is called, so a
// bad key shows up as an exception there and not in this function.
UpdateStageLocalSettings UpdateStageLocalSettings::system(const HelperConfiguration& configuration) {
  UpdateStageLocalSettings s;
  s.channel = releaseChannel;
  s.executable = helperkit::FileSystemModules::executableURL();
  // The path is captured by value, so the function stays usable after `configuration` is gone.
  s.testKeys = [keyFile = configuration.testReleaseKey] {
    helperkit::TrustedKeys keys = helperkit::ReleaseTrust::keysFor(helperkit::ReleaseChannel::test);
    if (!keyFile.empty()) {
      // Read as the profile's other trusted files are: root's, when root.
      std::optional<std::string> pem =
          ::geteuid() == 0 ? helperkit::readTrustedFile(keyFile, 0, S_IWGRP | S_IWOTH, 4096)
                           : helperkit::readWholeFileCapped(keyFile, 4096);
      // A key file that is named but cannot be read is an error; falling back to the shipped key
      // would hide a wrong profile.
      if (!pem) throw std::runtime_error("no test release key at " + keyFile);
      // Replaces the shipped key under this id and leaves the others. A plain insert would keep
      // the shipped one when the id is already there.
      keys.insert_or_assign(kTestReleaseKid, helperkit::P256PublicKey::fromPEM(*pem));
    }
    return keys;
  };
  // Only the address is kept, so the trust object has to outlive these settings.
  s.trust = &helperkit::AddonTrust::system();
  s.ownTeam = helperkit::CodeSignatures::system().ownTeam();
  s.staging = helperkit::UpdateJournal::stagingDirectory();
  s.journalPath = helperkit::UpdateJournal::path();
  // XXX: Linux has no platform version that release manifests name; the
  // minimum is compared against this build's own floor.
  s.osVersion = {15, 0, 0};
  if (!configuration.testDownloadConnectTo.empty()) s.download.connectTo = configuration.testDownloadConnectTo;
  if (!configuration.testDownloadCAFile.empty()) s.download.caFile = configuration.testDownloadCAFile;
  return s;
}

namespace {

// A channel that throws counts as not the test channel, so an unreadable channel refuses the
// staging.
bool onTestChannel(const UpdateStageLocalSettings& settings) {
  try {
    return settings.channel() == helperkit::ReleaseChannel::test;
  } catch (const std::exception&) {
    return false;
  }
}

// Stages `offer` with the test channel's keys and checks, fetched by
// `downloader`, and answers the journal's summary.
HelperEvent stagedAnswer(const UpdateStageLocalSettings& settings, const helperkit::TrustedKeys& keys,
                         const helperkit::UpdateOffer& offer, std::shared_ptr<UpdateDownloading> downloader) {
  const std::optional<std::string> bundle = appBundleOf(settings.executable);
  // Having no bundle and having a bundle without a readable build end in the same refusal, because
  // the stager needs a running build to compare the offer with.
  const std::optional<int64_t> running = bundle ? bundleBuildOf(*bundle) : std::nullopt;
  if (!running) return HelperEvent::failure(MDCode::H135, "the helper does not run from an app bundle");
  std::string bundleID = kDefaultBundleID;
  if (auto bytes = helperkit::readWholeFileCapped(*bundle + "/Contents/Info.plist",
                                                  helperkit::PropertyList::kMaxBytes)) {
    if (auto plist = helperkit::PropertyList::parse(*bytes)) {
      bundleID = plist->text("CFBundleIdentifier").value_or(kDefaultBundleID);
    }
  }

  UpdateStagerSettings s;
  s.staging = settings.staging;
  s.journalPath = settings.journalPath;
  s.trusted = keys;
  s.ownTeam = settings.ownTeam;
  s.runningBuild = *running;
  s.bundleID = bundleID;
  s.osVersion = settings.osVersion;
  s.downloader = std::move(downloader);
  s.unpacker = std::make_shared<ArchiveUnpacker>();
  s.checker = std::make_shared<SystemUpdateBundleChecker>(*settings.trust, "test");
  auto stager = std::make_shared<UpdateStager>(std::move(s));
  // The closure owns a share of the stager and its own copy of the offer, since the staging may go
  // on after the wait has timed out and this function has returned. Capturing either by reference
  // would leave it dangling.
  std::optional<helperkit::UpdateJournal> journal = runAsyncWaiting<helperkit::UpdateJournal>(
      settings.timeoutSeconds, [stager, offer] { return stager->stage(offer); });
  HelperEvent answer{.kind = HelperEvent::Kind::result, .ok = true};
  // An empty result means the wait ran out, not that the staging failed; a failed staging still
  // has a journal, whose summary begins with "failed".
  answer.installed = journal ? journalSummary(*journal) : "timed out";
  return answer;
}

}  // namespace

HelperEvent updateStageLocalAnswer(const helperkit::HelperRequest& request, const UpdateStageLocalSettings& settings) {
  if (!onTestChannel(settings)) {
    return HelperEvent::failure(MDCode::H135, "local staging is a lab tool of the test channel only");
  }
  // One answer serves a missing path, an unreadable manifest, keys that do not load and a manifest
  // that does not parse with them.
  const HelperEvent unreadable =
      HelperEvent::failure(MDCode::H135, "no readable zip and manifest signed with a release key");
  if (!request.updateArchivePath || !request.updateManifestPath) return unreadable;
  std::optional<std::string> text =
      helperkit::readWholeFileCapped(*request.updateManifestPath, ReleaseManifest::maxTextBytes + 4096);
  if (!text) return unreadable;
  helperkit::TrustedKeys keys;
  ReleaseManifest manifest;
  try {
    keys = settings.testKeys();
    manifest = ReleaseManifest::parse(*text, keys);
  } catch (const std::exception&) {
    return unreadable;
  }
  // Version, build and archive name come from the parsed manifest, so the offer agrees with it. An
  // archive "Drive 1.zip" ends the address as "/downloads/drive-test/Drive%201.zip", though the
  // bytes come from the request's local path.
  helperkit::UpdateOffer offer{manifest.version, manifest.build,
                               std::string("https://") + kUpdateDownloadHost + "/downloads/drive-test/" +
                                   percentEncoded(manifest.archive),
                               *text};
  // The archive has not been looked at yet; an unusable one appears as a "failed" summary in an ok
  // answer.
  return stagedAnswer(settings, keys, offer, std::make_shared<LocalFileDownloader>(*request.updateArchivePath));
}

HelperEvent updateStageOfferAnswer(const helperkit::HelperRequest& request, const UpdateStageLocalSettings& settings) {
  if (!onTestChannel(settings)) {
    return HelperEvent::failure(MDCode::H135, "staging an offer is a lab tool of the test channel only");
  }
  if (!request.updateOffer) return HelperEvent::failure(MDCode::H135, "the request carries no update offer");
  helperkit::TrustedKeys keys;
  try {
    keys = settings.testKeys();
  } catch (const std::exception& e) {
    // Unlike the local request, this one passes on the reason why the keys did not load.
    return HelperEvent::failure(MDCode::H135, std::string("the test channel's release keys did not load: ") + e.what());
  }
  // The offer itself (its manifest, address and builds) is checked by the
  // stager before anything is fetched.
  return stagedAnswer(settings, keys, *request.updateOffer, std::make_shared<CurlUpdateDownloader>(settings.download));
}

}  // namespace qm::helper
