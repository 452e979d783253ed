// Spotlight on NTFS volumes: indexing is switched off after the helper
// mounts a volume unless the user chose it on for that volume; the choices
// file remembers the volumes with indexing on; spotlightStatus and
// setSpotlight read and change one mounted volume's state through mdutil.
//
// The choices file is one JSON array of upper-case volume UUIDs, sorted;
// at most 1 MiB is read; it is replaced atomically (temporary file in the
// same folder, synced, renamed).  While the file does not exist the legacy
// path (when one is set) is read; it is never written.  mdutil runs as the
// console user (launchctl asuser UID mdutil ...) when one is logged in.

#ifndef QM_QUILLMEREHELPER_SPOTLIGHT_CONTROL_H_
#define QM_QUILLMEREHELPER_SPOTLIGHT_CONTROL_H_

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/helper_configuration.h"
#include "QuillmereHelper/helper_log.h"
#include "QuillmereHelper/tool_runner.h"

namespace qm::helper {

inline constexpr size_t kMaxSpotlightChoicesBytes = 1048576;

// "on", "off", "excluded" or "unknown" from the text of `mdutil -s`.
std::string spotlightState(const std::string& text);

class SpotlightPreferences {
 public:
  SpotlightPreferences(std::string path, std::string legacyPath = "")
      : path_(std::move(path)), legacyPath_(std::move(legacyPath)) {}
  // Serialises every read-modify-write; callers hold it around each call.
  std::mutex& lock() { return mu_; }
  // The remembered set; throws UpdateError (MD-S108 unreadable, MD-S107
  // too large or not an array of texts).
  std::set<std::string> enabledUUIDs() const;
  // Adds (on) or removes (off) the upper-cased UUID; throws UpdateError
  // (MD-S109 when the file cannot be written).
  void remember(bool on, const std::string& uuid);

 private:
  std::string path_;
  std::string legacyPath_;
  std::mutex mu_;
};

// Whether `path` is a direct child of `root` (one step, not "." or "..").
bool isDirectMountUnder(const std::string& root, const std::string& path);

// mdutil's command line for `arguments`, as the console user when one is
// logged in.
ToolProbe mdutilCommand(const HelperConfiguration& c, const std::vector<std::string>& arguments);

// Indexing off after a mount of `device`, unless the user chose it on
// (every problem is one "Spotlight: " log line).
void applySpotlightPreference(const std::string& device, const HelperConfiguration& c, const ToolRunner& runner,
                              SpotlightPreferences& preferences, const HelperLog& log);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_SPOTLIGHT_CONTROL_H_
