// Installing the kernel-extension add-on ("kext.mdaddon") at its one fixed
// place, and removing it.
//
// An install checks the add-on and its signature (by the helper's own
// team), makes sure every folder above the destination is a real folder
// owned by root that group and others cannot write (creating missing ones
// 0755), copies it beside the destination through fixBundleOwnership
// (links and special files refused, modes masked), checks the copy again
// and exchanges it with the installed one in one rename, so that the
// destination always names a whole add-on.  Nothing is left at the staging
// path.
//
// A removal is refused while the kernel extension is chosen, loaded, not
// known to be unloaded, or serving a mounted volume; it removes the
// engine's file-system bundles in every state, then the add-on.

#ifndef QM_QUILLMEREHELPER_ADDON_INSTALL_H_
#define QM_QUILLMEREHELPER_ADDON_INSTALL_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelperKit/addon_descriptor.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_request.h"

namespace qm::helper {

// Throws UpdateError (MD-A102, A106, A107, A112, K101).
helperkit::AddonDescriptor installAddon(const std::string& source, const std::string& destination, bool changesOwner,
                                        const std::function<bool(const std::string&)>& verify);
// Throws UpdateError (MD-A106).
void removeAddon(const std::string& destination, const std::string& filesystemsFolder,
                 const std::function<void()>& onRemoved);
// Whether a listing of loaded extensions names the product's extension as
// one whitespace-separated piece; none when the listing tool failed.
std::optional<bool> productKextLoaded(bool exitedZero, const std::vector<std::string>& lines);

struct AddonHandlers {
  // Sets the updating flag; a refusal otherwise.
  std::function<std::optional<std::pair<helperkit::MDCode, std::string>>()> begin;
  std::function<void()> end;
  std::string destination;
  std::string filesystemsFolder;
  bool changesOwner = false;
  std::function<bool(const std::string&)> verify;
  std::function<std::optional<helperkit::FileSystemEngine>()> activeEngine;
  std::function<std::optional<bool>()> kextLoaded;
  std::function<std::vector<MountEntry>()> mountTable;
  std::function<void()> restartStorageKit;
  std::function<void(const std::string&)> log;
};

// installAddon and removeAddon, after the destructive right was granted.
helperkit::HelperEvent addonAnswer(const helperkit::HelperRequest& request, const AddonHandlers& handlers);

class HelperServer;
class ToolRunner;
class HelperLog;
// The daemon's: its guard, the fixed place, its team's seal check, the
// user's engine, kmutil's listing (10 s) and the mount table.
AddonHandlers liveAddonHandlers(HelperServer& server, const ToolRunner& runner, const HelperLog& log);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_ADDON_INSTALL_H_
