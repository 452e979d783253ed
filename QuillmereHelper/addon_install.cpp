/*
 * Carries out the add-on requests: addonAnswer claims the update step, runs an install or a
 * removal, and turns a thrown std::exception into a failure event. An install works on a staged
 * copy beside the destination and switches it in at the end, while a removal first collects the
 * engine, the mounts and the loaded state and lets the policy decide. Facts about the system reach
 * addonAnswer through AddonHandlers, which liveAddonHandlers binds to the running daemon. Those
 * bindings keep references to the server, runner and log, which must outlive them.
 */
#include "QuillmereHelper/addon_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/fs_bundle.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelperKit/addon_trust.h"
#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/product_ids.h"

namespace qm::helper {

using helperkit::AddonDescriptor;
using helperkit::FileSystemEngine;
using helperkit::HelperEvent;
using helperkit::MDCode;
namespace fs = std::filesystem;

namespace {

std::string randomName() {
  unsigned char bytes[16] = {};
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(bytes), sizeof bytes);
  std::ostringstream out;
  // Each byte gives two digits, high half first, so 0xA7 becomes "A7" and the name has 32
  // characters.
  for (unsigned char b : bytes) out << "0123456789ABCDEF"[b >> 4] << "0123456789ABCDEF"[b & 15];
  return out.str();
}

void makeSafeParents(const std::string& destination, bool changesOwner) {
  std::vector<std::string> parents;
  // Walks upwards but inserts at the front, so folders are handled from the top down: "/a/b/c"
  // gives "/a", then "/a/b". A parent is thus checked before anything is created inside it. The
  // root itself is left out.
  for (fs::path p = fs::path(destination).parent_path(); p != p.root_path() && !p.empty(); p = p.parent_path()) {
    parents.insert(parents.begin(), p.string());
  }
  for (const std::string& folder : parents) {
    struct stat st {};
    // lstat does not follow links, so a link in the path is seen as a link and fails the directory
    // check below.
    if (::lstat(folder.c_str(), &st) != 0) {
      // The umask can cut the mode given to mkdir, which is why chmod sets 0755 again afterwards.
      if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        throw UpdateError(MDCode::A106, "cannot create " + folder + ": " + std::strerror(errno));
      }
      ::chmod(folder.c_str(), 0755);
      if (changesOwner && ::lchown(folder.c_str(), 0, 0) != 0) {
        throw UpdateError(MDCode::A106, "cannot own " + folder + ": " + std::strerror(errno));
      }
    }
    // Reads the facts afresh, so existing and newly made folders pass the same test. The mask 022
    // covers the write bits of group and others: 0755 passes, 0775 leaves 020 and is refused.
    // Without changesOwner only the directory type counts.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (changesOwner && (st.st_uid != 0 || (st.st_mode & 022) != 0))) {
      throw UpdateError(MDCode::A112, "unsafe add-on parent: " + folder);
    }
  }
}

}  // namespace

AddonDescriptor installAddon(const std::string& source, const std::string& destination, bool changesOwner,
                             const std::function<bool(const std::string&)>& verify) {
  if (!AddonDescriptor::parse(source) || !verify(source)) {
    throw UpdateError(MDCode::A107, "invalid add-on or signature/team");
  }
  makeSafeParents(destination, changesOwner);
  // Staging shares the destination's parent folder so that the final rename can stay within one
  // file system; a rename cannot cross into another.
  const std::string staging =
      fs::path(destination).parent_path().string() + "/stage-" + randomName() + "." +
      std::string(AddonDescriptor::pathExtension);
  // Declared before the copy starts, so a half-made copy is removed on any throw. After an
  // exchange the staging path holds the previous add-on, and this is what deletes it.
  struct Cleanup {
    std::string path;
    ~Cleanup() { discardIfPresent(path); }
  } cleanup{staging};
  fixBundleOwnership(source, staging, changesOwner);
  std::optional<AddonDescriptor> copied = AddonDescriptor::parse(staging);
  // The source may have changed since the first check, so the copy that will really be installed
  // has to pass on its own.
  if (!copied || !verify(staging)) throw UpdateError(MDCode::A107, "copied add-on failed verification");
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw UpdateError(MDCode::A112, "installed add-on is not a regular directory");
    // A plain rename cannot replace a directory that has contents. The exchange swaps both names
    // in one step, so the destination is never missing in between.
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0) {
      throw UpdateError(MDCode::A102, std::string("cannot replace add-on: ") + std::strerror(errno));
    }
  } else if (errno == ENOENT) {
    if (::rename(staging.c_str(), destination.c_str()) != 0) throw UpdateError(MDCode::A102, "cannot install add-on");
  } else {
    throw UpdateError(MDCode::A102, "cannot install add-on");
  }
  // The descriptor was read at the staging path, which no longer holds this add-on, so the driver
  // folder is pointed at the installed place.
  copied->driverFolder = destination + "/Contents/Resources/Driver";
  return *copied;
}

void removeAddon(const std::string& destination, const std::string& filesystemsFolder,
                 const std::function<void()>& onRemoved) {
  // Checked before anything is deleted, so a missing add-on leaves the file-system bundles alone.
  if (!AddonDescriptor::realDirectory(destination)) {
    throw UpdateError(MDCode::A106, "no regular installed add-on directory");
  }
  // Bundles go first: if this throws, the add-on is still there and the removal can be asked for
  // again.
  removeKextFSBundles(filesystemsFolder, onRemoved);
  std::error_code ec;
  fs::remove_all(destination, ec);
  if (ec) throw UpdateError(MDCode::A106, "cannot remove " + destination + ": " + ec.message());
}

std::optional<bool> productKextLoaded(bool exitedZero, const std::vector<std::string>& lines) {
  if (!exitedZero) return std::nullopt;
  for (const std::string& line : lines) {
    std::istringstream pieces(line);
    std::string piece;
    while (pieces >> piece) {
      // Compares whole pieces of a line, so an identifier is found in whichever column the listing
      // puts it.
      if (helperkit::ProductIDs::isLoadedKext(piece)) return true;
    }
  }
  return false;
}

HelperEvent addonAnswer(const helperkit::HelperRequest& request, const AddonHandlers& h) {
  if (auto refusal = h.begin()) return HelperEvent::failure(refusal->first, refusal->second);
  // Created only after begin has agreed, so a refused request does not end a step it never
  // started. From here on, each return and each exception releases it.
  struct End {
    const AddonHandlers& h;
    ~End() { h.end(); }
  } end{h};
  try {
    // Any other action falls through to the removal below, so callers must pass only the two
    // add-on actions.
    if (request.action == helperkit::HelperAction::installAddon) {
      if (!request.addonPath || request.addonPath->empty() || (*request.addonPath)[0] != '/') {
        return HelperEvent::failure(MDCode::A112, "no absolute add-on path");
      }
      AddonDescriptor installed = installAddon(*request.addonPath, h.destination, h.changesOwner, h.verify);
      const bool renamed = reconcileParkedFSBundle(h.activeEngine(), h.filesystemsFolder, h.log, h.restartStorageKit);
      HelperEvent e{.kind = HelperEvent::Kind::result, .ok = true};
      e.addon = installed;
      e.fsBundleRenamed = renamed;
      return e;
    }
    const std::optional<FileSystemEngine> engine = h.activeEngine();
    bool kextMounted = false;
    for (const MountEntry& m : h.mountTable()) {
      // The lookup can give null for a type that belongs to no module, and such mounts are passed
      // over.
      const helperkit::FileSystemModule* module = helperkit::FileSystemModules::moduleForType(m.fileSystem);
      if (module && module->engineMountedAs(m.fileSystem) == FileSystemEngine::kext) {
        kextMounted = true;
        break;
      }
    }
    const std::optional<bool> loaded = h.kextLoaded();
    if (std::optional<std::string> why = helperkit::AddonRemovalPolicy::refusal(engine, kextMounted, loaded)) {
      // Picks the code for a removal already refused. An unknown loaded state is tested first
      // because the next test reads *loaded, and the missing engine comes before *engine for the
      // same reason. For example, not loaded with the kext engine chosen ends at A101, while an
      // unknown state gives A111 whatever the engine is.
      MDCode code = !loaded                               ? MDCode::A111
                    : *loaded                             ? MDCode::A104
                    : !engine                             ? MDCode::A110
                    : *engine == FileSystemEngine::fskit ? MDCode::A105
                                                          : MDCode::A101;
      return HelperEvent::failure(code, *why);
    }
    removeAddon(h.destination, h.filesystemsFolder, h.restartStorageKit);
    return HelperEvent{.kind = HelperEvent::Kind::result, .ok = true};
  } catch (const std::exception& e) {
    return HelperEvent::failure(failureCode(e), e.what());
  }
}

AddonHandlers liveAddonHandlers(HelperServer& server, const ToolRunner& runner, const HelperLog& log) {
  const HelperConfiguration& c = server.configuration();
  AddonHandlers h;
  h.begin = [&server]() -> std::optional<std::pair<MDCode, std::string>> {
    // The lock is held just for the call that claims the step, not for the whole add-on change.
    std::lock_guard<std::mutex> g(server.lock());
    if (auto refusal = server.beginAddonChangeLocked()) return std::make_pair(refusal->code, refusal->text);
    return std::nullopt;
  };
  h.end = [&server] { server.endUpdateStep(); };
  h.destination = AddonDescriptor::installedURL();
  h.filesystemsFolder = c.filesystemsFolder;
  // Giving files to root takes root's rights, so ownership is only changed and demanded when the
  // process runs as root.
  h.changesOwner = ::geteuid() == 0;
  h.verify = [](const std::string& path) {
    return helperkit::AddonTrust::system().verifies(path, helperkit::CodeSignatures::system().ownTeam());
  };
  h.activeEngine = [uid = c.allowedUID] { return activeEngine(uid); };
  h.kextLoaded = [&runner, tool = c.kmutil] {
    auto lines = std::make_shared<LineCollector>();
    helperkit::ToolCheck run = runner.runCollectingLines(tool.path, tool.arguments, std::nullopt, 10, lines);
    // A listing cut off by the timeout could lack the extension, so a timeout counts as a failed
    // tool and yields none, not "not loaded".
    return productKextLoaded(run.exitCode == 0 && !run.timedOut, lines->items());
  };
  h.mountTable = c.mountTable;
  // The module's mounts need no storage service restarted here.
  h.restartStorageKit = [] {};
  h.log = [&log](const std::string& line) { log.write(line); };
  return h;
}

}  // namespace qm::helper
