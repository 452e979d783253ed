// Where the app keeps its files on Linux, by the XDG base directories:
// preferences (one JSON file per domain, helperkit::FilePreferencesStore)
// under $XDG_CONFIG_HOME, else ~/.config; data such as the activity list
// under $XDG_DATA_HOME, else ~/.local/share.  Relative XDG values are
// ignored, as the XDG base-directory rules ask.
#ifndef QM_QUILLMERECORE_CORE_PATHS_H_
#define QM_QUILLMERECORE_CORE_PATHS_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuillmereHelperKit/preferences_store.h"

namespace qm::core {

// Reads one environment variable; std::getenv in the app, a table in tests.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvironmentLookup processEnvironment();

// "<config home>/Marrowby Drive".
std::string preferencesFolder(const EnvironmentLookup& env);
// "<data home>/Marrowby Drive".
std::string dataFolder(const EnvironmentLookup& env);

// The app's own preferences (domain ProductIDs::app) in preferencesFolder.
std::unique_ptr<helperkit::PreferencesStore> appPreferences(const EnvironmentLookup& env);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_CORE_PATHS_H_
