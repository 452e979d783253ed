/*
 * Installs a kext and its file-system bundle as one transaction: copy both beside their targets,
 * check the copies, rename them into place, and undo the renames when a later one fails.
 * installDriverAnswer settles the source, the UUID, the authorization and the updating flag in
 * that order, then runs installKextDriver and turns its text or its exception into an event. What
 * touches the server, the tools or the client comes in through the function members of
 * DriverHandlers, which liveDriverHandlers fills for the daemon.
 */
#include "QuillmereHelper/driver_install.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelperKit/addon_descriptor.h"
#include "QuillmereHelperKit/addon_trust.h"
#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/driver_files.h"

namespace qm::helper {

using helperkit::AddonDescriptor;
using helperkit::DriverFiles;
using helperkit::FileSystemEngine;
using helperkit::HelperEvent;
using helperkit::MDCode;
using helperkit::UUID;
namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a symbolic link to a folder counts as absent, as does a path
// that cannot be examined.
bool isDriverFolderEntry(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string uuidPrefix(const UUID& u) { return u.text().substr(0, 8); }

// Works on the text alone and resolves no links. The trailing slash has to go because parent_path
// of "a/b/" is "a/b", which would shift the climb to the add-on folder by one level; a lone "/"
// stays.
std::string standardDriverPath(const std::string& path) {
  std::string s = fs::path(path).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool sipDisabledFrom(const helperkit::ToolCheck& run, const std::vector<std::string>& lines) {
  // exitCode is optional, and an empty one also differs from 0, so a tool that never ran reads as
  // protection still on.
  if (run.exitCode != 0 || run.timedOut) return false;
  for (const std::string& l : lines) {
    if (l.find("status: disabled") != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> appDriverFolder(const std::optional<std::string>& executable) {
  if (!executable) return std::nullopt;
  std::error_code ec;
  // Links are resolved before the names are tested, so a helper started through a link elsewhere
  // is still found inside its app bundle.
  const fs::path exe = fs::weakly_canonical(*executable, ec);
  if (ec) return std::nullopt;
  const fs::path contents = exe.parent_path().parent_path();
  if (exe.filename() != "quillmere-helper" || exe.parent_path().filename() != "MacOS" ||
      contents.filename() != "Contents" || contents.parent_path().extension() != ".app") {
    return std::nullopt;
  }
  return (contents.parent_path() / DriverFiles::bundledFolder).string();
}

// Throws before anything is installed when a check fails; once the swap has begun, a failure first
// undoes the steps already done. Both bundle paths are derived from the two folders, so nothing
// else may write the ".new" names there during a call.
std::string installKextDriver(const std::string& source, const UUID& expected, const std::string& extensionsFolder,
                              const std::string& filesystemsFolder, const DriverInstallTools& tools,
                              std::optional<FileSystemEngine> engine, const BundleLog& line) {
  // 1. A driver folder inside an add-on counts only when the add-on names
  // it and carries our team's seal.
  const fs::path addon = fs::path(standardDriverPath(source)).parent_path().parent_path().parent_path();
  // Three levels up from X/Contents/Resources/Driver is X. For an app its extension is ".app", so
  // the add-on checks are skipped.
  const bool fromAddon = addon.extension() == "." + std::string(AddonDescriptor::pathExtension);
  // The folder the add-on itself names must be the one given, and a missing verifier refuses just
  // as a failed one does.
  if (fromAddon) {
    std::optional<AddonDescriptor> d = AddonDescriptor::parse(addon.string());
    if (!d || standardDriverPath(d->driverFolder) != standardDriverPath(source) || !tools.addonVerifies ||
        !tools.addonVerifies(addon.string())) {
      throw UpdateError(MDCode::A107, "driver add-on signature/team is invalid");
    }
  }
  // Asked before any file is copied; a missing check counts as protection on.
  if (!tools.sipDisabled || !tools.sipDisabled()) {
    throw UpdateError(MDCode::K106, "SIP is not disabled, an ad-hoc signed kext would not load");
  }
  const std::string kextName(DriverFiles::kextName);
  const std::string fsName(DriverFiles::fsName);
  if (!isDriverFolderEntry(source) || !isDriverFolderEntry(source + "/" + kextName) || !isDriverFolderEntry(source + "/" + fsName)) {
    throw UpdateError(MDCode::K102, "the app carries no driver at " + source);
  }

  const std::string K = extensionsFolder + "/" + kextName;
  const std::string P = filesystemsFolder + "/" + fsName;
  // With only a parked bundle present, the update goes to the parked name and does not bring the
  // bundle back into use. If both names exist or neither does, the plain name is used.
  const std::string L = !isDriverFolderEntry(P) && isDriverFolderEntry(P + ".parked") ? P + ".parked" : P;
  const std::string pending = P + ".pending";
  // Staged copies lie in the folder of their target, so the final step is a rename within one file
  // system and never a half-finished copy under the real name.
  const std::string stagedKext = K + ".new";
  const std::string stagedFS = L + ".new";
  auto discardStaged = [&] {
    discardIfPresent(stagedKext);
    discardIfPresent(stagedFS);
  };
  // Copies left by an interrupted run are cleared first.
  discardStaged();
  try {
    fixBundleOwnership(source + "/" + kextName, stagedKext, tools.changesOwner);
    fixBundleOwnership(source + "/" + fsName, stagedFS, tools.changesOwner);
  } catch (...) {
    discardStaged();
    throw;
  }

  UUID stagedUUID;
  std::string appFP;
  std::optional<std::string> version;
  try {
    // This and the checks below read the staged copies, the files that will be renamed into place,
    // so a change to the source after the copying has no effect on what was checked.
    if (fromAddon && (!tools.driverVerifies || !tools.driverVerifies(stagedKext, stagedFS))) {
      throw UpdateError(MDCode::A107, "staged add-on driver signature/team is invalid");
    }
    std::optional<DriverFiles::KextInfo> info = DriverFiles::kextInfo(stagedKext);
    if (!info || info->bundleID != DriverFiles::kextBundleID) {
      throw UpdateError(MDCode::K102, "the kext in the app is not " + std::string(DriverFiles::kextBundleID));
    }
    version = info->version;
    std::optional<UUID> uuid = DriverFiles::kextUUID(stagedKext);
    if (!uuid) throw UpdateError(MDCode::K102, "cannot read the kext's UUID");
    // The whole UUIDs are compared; the eight-character prefixes serve only the message.
    if (*uuid != expected) {
      throw UpdateError(MDCode::K108, "the kext in the helper's app (" + uuidPrefix(*uuid) +
                                          ") is not the one this app carries (" + uuidPrefix(expected) +
                                          "): update the helper first");
    }
    stagedUUID = *uuid;
    std::optional<std::string> fp = DriverFiles::fsFingerprint(stagedFS);
    if (!fp) throw UpdateError(MDCode::K102, "cannot read quillmere.fs in the app");
    appFP = *fp;
  } catch (...) {
    discardStaged();
    throw;
  }

  // What is installed now, and what moves.
  const std::optional<UUID> installedUUID = isDriverFolderEntry(K) ? DriverFiles::kextUUID(K) : std::nullopt;
  const std::optional<std::string> installedFP = isDriverFolderEntry(L) ? DriverFiles::fsFingerprint(L) : std::nullopt;
  // An absent or unreadable kext gives an empty value, which never equals the staged UUID, so it
  // counts as different and is replaced. The fingerprint comparison below works the same way.
  const bool kextSame = installedUUID == std::optional<UUID>(stagedUUID);
  bool bundleInPlace = installedFP == appFP;
  if (!bundleInPlace && isDriverFolderEntry(pending)) bundleInPlace = DriverFiles::fsFingerprint(pending) == appFP;
  const bool installBundle = !bundleInPlace;
  // The bundle waits only when a working pair would otherwise be split. With a readable old kext
  // and bundle that both differ, the new bundle goes to pending; if the old kext is missing or
  // unreadable, or the kext stays the same, the bundle is installed at once.
  const bool toPending = installBundle && !kextSame && installedUUID && installedFP;

  // Parking is still brought in line here, because the active engine may have changed since the
  // last install. The restart function is handed over in this call; the full path below leaves it
  // out and decides on the restart itself.
  if (kextSame && !installBundle) {
    discardStaged();
    reconcileParkedFSBundle(engine, filesystemsFolder, line, tools.restartStorageKit);
    return "already installed";
  }

  // Each finished step adds its own undo, so the list holds exactly what has to be taken back.
  std::vector<std::function<void()>> undo;
  try {
    if (!kextSame) {
      undo.push_back(installStagedBundle(stagedKext, K));
      line("kext " + uuidPrefix(stagedUUID) + " installed, the old one kept as " + kextName + ".prev");
    }
    if (installBundle && toPending) {
      // rename cannot replace a folder that has contents, so an earlier pending bundle must go
      // first.
      discardIfPresent(pending);
      if (::rename(stagedFS.c_str(), pending.c_str()) != 0) {
        throw UpdateError(MDCode::K101, "cannot stage " + pending + ": " + std::strerror(errno));
      }
      // Registered before the time stamp is set, so that a failed stamp also removes the pending
      // bundle.
      undo.push_back([pending] { discardIfPresent(pending); });
      // The rename leaves the folder's own modification time as it was, so the current time has to
      // be set separately.
      if (::utimes(pending.c_str(), nullptr) != 0) {
        throw UpdateError(MDCode::K101, "cannot stamp " + pending + ": " + std::strerror(errno));
      }
      line(fsName + " staged as " + fsName + ".pending, it is swapped in at the restart");
    } else if (installBundle) {
      undo.push_back(installStagedBundle(stagedFS, L));
      line(fsName + " installed, the old one kept as " + fsName + ".prev");
    }
  } catch (const std::exception& e) {
    // If the bundle cannot be moved after the kext was swapped, this puts the old kext back. The
    // exception goes on unchanged, so the caller can still read its code.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    discardStaged();
    line(std::string("rolled back: ") + e.what());
    throw;
  }
  // When only one of the two bundles moved, the staged copy of the other is still here.
  discardStaged();
  // A bundle installed directly replaces any older pending one, which would otherwise overwrite it
  // at a later swap. When no bundle was installed the pending one stays, as it may be the match
  // that made this unnecessary.
  if (installBundle && !toPending) discardIfPresent(pending);

  if (!kextSame && tools.load) {
    helperkit::ToolCheck run = tools.load(K, line);
    line("kmutil load: exit " + (run.exitCode ? std::to_string(*run.exitCode) : std::string("none")) +
         " (expected to fail while the old kext is loaded)");
  }
  const bool renamed = reconcileParkedFSBundle(engine, filesystemsFolder, line);
  // With the new bundle only pending and nothing renamed by the parking, the bundle in use is
  // unchanged and no restart is needed.
  if ((!toPending || renamed) && tools.restartStorageKit) tools.restartStorageKit();

  std::vector<std::string> parts;
  if (!kextSame) parts.push_back("kext " + version.value_or("?") + " (" + uuidPrefix(stagedUUID) + ")");
  if (installBundle) parts.push_back(fsName);
  // `parts` cannot be empty: the case where neither bundle moves has already returned "already
  // installed".
  std::string text = parts.size() == 2 ? parts[0] + " and " + parts[1] : parts[0];
  if (toPending) text += "; the disk tools wait for the restart";
  return text;
}

HelperEvent installDriverAnswer(const helperkit::HelperRequest& request, const DriverHandlers& h) {
  const std::optional<std::string> source = h.source ? h.source() : std::nullopt;
  if (!source) return HelperEvent::failure(MDCode::K102, "driver install requires a helper running from an app bundle");
  const std::optional<UUID> expected = request.driverUUID ? UUID::parse(*request.driverUUID) : std::nullopt;
  if (!expected) return HelperEvent::failure(MDCode::K108, "not a driver UUID");
  if (!h.authorize || !h.authorize(request.authorization)) return HelperEvent::failure(MDCode::H101, "not authorized");
  // The flag is taken last, so a request refused for its source, UUID or authorization never
  // blocks another update. `begin` and `end` are called without a null check and must be set.
  if (auto refusal = h.begin()) return HelperEvent::failure(refusal->first, refusal->second);
  // Created only after `begin` succeeded, so `end` is never called for a flag this request does
  // not hold. It runs on each way out, after the returned event has been built and the install
  // lines have been sent.
  struct End {
    const DriverHandlers& h;
    ~End() {
      if (h.finished) h.finished();
      h.end();
    }
  } end{h};
  const BundleLog line = [&h](const std::string& text) {
    if (h.toClient) h.toClient(text);
    if (h.log) h.log("installDriver: " + text);
  };
  try {
    const std::string text = installKextDriver(*source, *expected, h.extensionsFolder, h.filesystemsFolder, h.tools,
                                               h.activeEngine ? h.activeEngine() : std::nullopt, line);
    if (h.log) h.log("installDriver: " + text);
    HelperEvent e{.kind = HelperEvent::Kind::result, .ok = true};
    e.installed = text;
    return e;
  } catch (const std::exception& e) {
    if (h.log) h.log(std::string("installDriver refused: ") + e.what());
    // The text of the exception becomes the client's error message, so what installKextDriver
    // throws must be fit to show.
    return HelperEvent::failure(failureCode(e), e.what());
  }
}

// The handlers hold references to the server, its configuration, the runner and the log, which
// must all outlive them; the writer is shared and kept alive by them.
DriverHandlers liveDriverHandlers(HelperServer& server, const ToolRunner& runner, const HelperLog& log,
                                  const std::shared_ptr<OutputWriter>& writer, uid_t peer) {
  const HelperConfiguration& c = server.configuration();
  DriverHandlers h;
  // Resolved anew for each request, so an add-on installed or removed while the daemon runs is
  // taken into account.
  h.source = [bundled = c.driverSource] {
    return helperkit::AddonDriverSource::resolve(bundled, helperkit::AddonTrust::system());
  };
  h.authorize = [&c, peer](const std::optional<helperkit::SecretText>& form) {
    return c.authorize && c.authorize(form, peer, true);
  };
  h.begin = [&server]() -> std::optional<std::pair<MDCode, std::string>> {
    // The server's lock is held only while the flag is claimed, not during the install.
    std::lock_guard<std::mutex> g(server.lock());
    if (auto refusal = server.beginDriverInstallLocked()) return std::make_pair(refusal->code, refusal->text);
    return std::nullopt;
  };
  h.end = [&server] { server.endUpdateStep(); };
  h.activeEngine = [uid = c.allowedUID] { return activeEngine(uid); };
  h.extensionsFolder = c.extensionsFolder;
  h.filesystemsFolder = c.filesystemsFolder;
  h.tools.sipDisabled = [&runner, tool = c.csrutil] {
    auto lines = std::make_shared<LineCollector>();
    helperkit::ToolCheck run = runner.runCollectingLines(tool, {"status"}, std::nullopt, 10, lines);
    return sipDisabledFrom(run, lines->items());
  };
  h.tools.load = [&runner, tool = c.kmutil.path](const std::string& kext, const BundleLog& line) {
    return runner.run(tool, {"load", "-p", kext}, std::nullopt, 60, line);
  };
  // The module's mounts need no storage service restarted here.
  h.tools.restartStorageKit = [] {};
  // Only root may give files to another owner, so without root the copies keep the owner of the
  // process.
  h.tools.changesOwner = ::geteuid() == 0;
  h.tools.addonVerifies = [](const std::string& addon) {
    return helperkit::AddonTrust::system().verifies(addon, helperkit::CodeSignatures::system().ownTeam());
  };
  h.tools.driverVerifies = [](const std::string& kext, const std::string& fs) {
    return helperkit::AddonTrust::system().driverVerifies(kext, fs, helperkit::CodeSignatures::system().ownTeam());
  };
  h.toClient = [writer](const std::string& line) { writer->write(line); };
  h.log = [&log](const std::string& line) { log.write(line); };
  h.finished = [writer] { writer->finish(); };
  return h;
}

}  // namespace qm::helper
