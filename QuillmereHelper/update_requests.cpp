#include "QuillmereHelper/update_requests.h"

#include <filesystem>
#include <memory>

#include "QuillmereHelper/bounded_wait.h"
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

constexpr const char* kDefaultBundleID = "com.marrowbylabs.quillmere";

std::string percentEncoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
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

UpdateStageLocalSettings UpdateStageLocalSettings::system() {
  UpdateStageLocalSettings s;
  s.channel = releaseChannel;
  s.executable = helperkit::FileSystemModules::executableURL();
  s.testKeys = [] { return helperkit::ReleaseTrust::keysFor(helperkit::ReleaseChannel::test); };
  s.trust = &helperkit::AddonTrust::system();
  s.ownTeam = helperkit::CodeSignatures::system().ownTeam();
  s.staging = helperkit::UpdateJournal::stagingDirectory();
  s.journalPath = helperkit::UpdateJournal::path();
  // XXX: Linux has no platform version that release manifests name; the
  // minimum is compared against this build's own floor.
  s.osVersion = {15, 0, 0};
  return s;
}

HelperEvent updateStageLocalAnswer(const helperkit::HelperRequest& request, const UpdateStageLocalSettings& settings) {
  bool test = false;
  try {
    test = settings.channel() == helperkit::ReleaseChannel::test;
  } catch (const std::exception&) {
    test = false;
  }
  if (!test) return HelperEvent::failure(MDCode::H135, "local staging is a lab tool of the test channel only");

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

  const std::optional<std::string> bundle = appBundleOf(settings.executable);
  const std::optional<int64_t> running = bundle ? bundleBuildOf(*bundle) : std::nullopt;
  if (!running) return HelperEvent::failure(MDCode::H135, "the helper does not run from an app bundle");
  std::string bundleID = kDefaultBundleID;
  if (auto bytes = helperkit::readWholeFileCapped(*bundle + "/Contents/Info.plist",
                                                  helperkit::PropertyList::kMaxBytes)) {
    if (auto plist = helperkit::PropertyList::parse(*bytes)) {
      bundleID = plist->text("CFBundleIdentifier").value_or(kDefaultBundleID);
    }
  }

  helperkit::UpdateOffer offer{manifest.version, manifest.build,
                               std::string("https://") + kUpdateDownloadHost + "/downloads/drive-test/" +
                                   percentEncoded(manifest.archive),
                               *text};
  UpdateStagerSettings s;
  s.staging = settings.staging;
  s.journalPath = settings.journalPath;
  s.trusted = keys;
  s.ownTeam = settings.ownTeam;
  s.runningBuild = *running;
  s.bundleID = bundleID;
  s.osVersion = settings.osVersion;
  s.downloader = std::make_shared<LocalFileDownloader>(*request.updateArchivePath);
  s.unpacker = std::make_shared<ArchiveUnpacker>();
  s.checker = std::make_shared<SystemUpdateBundleChecker>(*settings.trust, "test");
  auto stager = std::make_shared<UpdateStager>(std::move(s));
  std::optional<helperkit::UpdateJournal> journal = runAsyncWaiting<helperkit::UpdateJournal>(
      settings.timeoutSeconds, [stager, offer] { return stager->stage(offer); });
  HelperEvent answer{.kind = HelperEvent::Kind::result, .ok = true};
  answer.installed = journal ? journalSummary(*journal) : "timed out";
  return answer;
}

}  // namespace qm::helper
