// The Disk Utility personality: the "qntfs.fs" bundle the app carries in
// Contents/Resources/Filesystems, copied into the system's file-systems
// folder whenever the installed copy differs from the app's.
//
// Sameness is a SHA-256 fingerprint over Contents/Info.plist and everything
// below Contents/Resources (names, kinds and file contents, in a fixed
// order).  A bundle holding a link or a special file is refused outright.
// The copy is staged beside the destination as "qntfs.fs.new", checked
// against the source's fingerprint, given to root with modes masked by
// 0755 (no set-id bits, nothing writable by others), and renamed into
// place with the old copy kept as "qntfs.fs.prev"; a failed rename puts
// the old copy back.  A copy the system refuses (permission) is not a
// failure: the state says "refused" and the app offers its own installer.
//
// Every error is an UpdateError with MD-F135.

#ifndef QM_QUILLMEREHELPER_PERSONALITY_H_
#define QM_QUILLMEREHELPER_PERSONALITY_H_

#include <sys/types.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_status.h"
#include "QuillmereHelperKit/md_code.h"

namespace qm::helper {

inline constexpr const char* kPersonalityName = "qntfs.fs";

// "<X.app>/Contents/Resources/Filesystems/qntfs.fs" for a helper at
// X.app/Contents/MacOS/quillmere-helper, else none.
std::optional<std::string> personalitySource(const std::optional<std::string>& executable);

struct PersonalityItem {
  std::string path;
  mode_t mode = 0;
};
// The bundle first, then depth first, each folder's children by ascending
// name.
std::vector<PersonalityItem> personalityTree(const std::string& bundle);
// 64 lower-case hex digits.
std::string personalityFingerprint(const std::string& bundle);

// Removes the file or folder at `path` when there is one.
void removeIfPresent(const std::string& path);
// A rename that never replaces an existing target.
void renameExclusive(const std::string& from, const std::string& to);
// Whether the error means the system refused access.
bool isPermissionRefusal(const std::exception& error);

struct PersonalityInstall {
  std::string source;
  std::string sourceFingerprint;
  std::string destination;
  std::string folder;  // the file-systems folder
  std::function<void()> onInstalled;
  bool changesOwner = false;
  std::function<void(const std::string& from, const std::string& to)> rename = renameExclusive;
  std::function<void(const std::string& line)> log;
};
void installPersonality(const PersonalityInstall& install);

struct PersonalitySettings {
  std::optional<std::string> source;  // personalitySource of the helper
  std::string filesystemsFolder;
  std::function<void()> onInstalled;
  bool changesOwner = false;
  std::function<void(const std::string& from, const std::string& to)> rename = renameExclusive;
  std::function<void(const std::string& line)> log;
};
// Brings the installed copy in line with the app's and sets `state`;
// throws for failures other than a refused copy (the state then says
// outdated or missing, or is unchanged when the app's copy is unreadable).
void reconcilePersonality(const PersonalitySettings& settings, std::optional<helperkit::PersonalityState>& state);

// The reconcileFSBundle request: the kernel extension's file-system bundle
// parked or restored for the chosen engine, then the personality.
struct FSBundleRequest {
  // Sets the updating flag; a refusal otherwise.
  std::function<std::optional<std::pair<helperkit::MDCode, std::string>>()> begin;
  std::function<void()> end;
  std::function<std::optional<helperkit::FileSystemEngine>()> engine;
  std::string filesystemsFolder;
  std::function<void()> restartStorageKit;
  PersonalitySettings personality;
  std::function<std::optional<helperkit::PersonalityState>()> state;
  std::function<void(std::optional<helperkit::PersonalityState>)> setState;
  std::function<void(const std::string& line)> log;
};
helperkit::HelperEvent reconcileFSBundleAnswer(const FSBundleRequest& request);

class HelperServer;
class HelperLog;
FSBundleRequest liveFSBundleRequest(HelperServer& server, const HelperLog& log);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_PERSONALITY_H_
