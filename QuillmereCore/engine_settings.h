// Which mount engines this copy of the app offers, whether the user may
// choose between them, which one is active, and whether texts should name
// the engine at all.  The choice lives in the user's preferences through
// FileSystemModules (the helper reads the same keys).
//
// One EngineSettings per app (no process-wide state): it is built with what
// the running app knows of itself (its information property list, whether
// the lab module is inside it, whether a valid add-on is installed).
// namesEngine is worked out once, on first use from any thread, and kept for
// the object's life; availableEngines is worked out anew on every use.
#ifndef QM_QUILLMERECORE_ENGINE_SETTINGS_H_
#define QM_QUILLMERECORE_ENGINE_SETTINGS_H_

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/core_types.h"
#include "QuillmereHelperKit/preferences_store.h"
#include "QuillmereHelperKit/property_list.h"

namespace qm::core {

class EngineSettings {
 public:
  struct App {
    // The app's information property list, none when it cannot be read.
    std::function<std::optional<helperkit::PropertyList>()> info;
    // Whether the add-on at its install place parses and verifies.
    std::function<bool()> addonInstalled;
    // Whether "Contents/Extensions/QFSLabModule.appex" exists in the app.
    std::function<bool()> labModuleExists;
  };

  explicit EngineSettings(App app) : app_(std::move(app)) {}

  // "QuillmereEngines" of `info` (a value that is not a list of texts is an
  // empty list), else kext (plus fskit when legacy selection is allowed);
  // kext also when the add-on is installed; in case order, each once.
  static std::vector<FileSystemEngine> availableEngines(const helperkit::PropertyList* info, bool addonInstalled,
                                                        bool legacySelectionAllowed);
  static bool namesEngine(const std::vector<FileSystemEngine>& engines) { return engines.size() > 1; }
  // The stored choice when offered, else the first offered engine; kext
  // when nothing is offered.
  static FileSystemEngine activeEngine(helperkit::PreferencesStore& preferences,
                                       const std::vector<FileSystemEngine>& availableEngines);
  // Writes the choice under "engine.ntfs" and "engine.active".
  static void store(FileSystemEngine engine, helperkit::PreferencesStore& preferences);
  // "engine.ntfs".
  static const std::string& activeEngineKey();

  std::vector<FileSystemEngine> availableEngines() const;
  bool allowsEngineSelection() const;
  bool namesEngine() const;

 private:
  App app_;
  mutable std::once_flag namesOnce_;
  mutable bool names_ = false;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_ENGINE_SETTINGS_H_
