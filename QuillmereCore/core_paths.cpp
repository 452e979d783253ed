/*
 * Turns an EnvironmentLookup into the app's folder paths and opens its preferences store in one of
 * them. Both folder functions go through base, so the same absolute-path rule and HOME fallback
 * apply to each.
 */
#include "QuillmereCore/core_paths.h"

#include <cstdlib>

#include "QuillmereHelperKit/product_ids.h"

namespace qm::core {

EnvironmentLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, since a later setenv may invalidate the pointer from getenv.
    return std::string(v);
  };
}

namespace {
std::string base(const EnvironmentLookup& env, const char* variable, const char* fallback) {
  // An unset, empty or relative value falls through to HOME.
  std::optional<std::string> v = env(variable);
  if (v && !v->empty() && (*v)[0] == '/') return *v;
  return env("HOME").value_or("") + fallback;
}
}  // namespace

std::string preferencesFolder(const EnvironmentLookup& env) {
  return base(env, "XDG_CONFIG_HOME", "/.config") + "/Marrowby Drive";
}

std::string dataFolder(const EnvironmentLookup& env) {
  return base(env, "XDG_DATA_HOME", "/.local/share") + "/Marrowby Drive";
}

std::unique_ptr<helperkit::PreferencesStore> appPreferences(const EnvironmentLookup& env) {
  return std::make_unique<helperkit::FilePreferencesStore>(preferencesFolder(env),
                                                           std::string(helperkit::ProductIDs::app));
}

}  // namespace qm::core
