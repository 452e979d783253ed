/*
 * Merges the old domain into a copy of the new one in memory and stores keys and marker in a
 * single write, so neither is saved without the other.
 */
#include "QuillmereHelperKit/product_defaults_migration.h"

namespace qm::helperkit {

void ProductDefaultsMigration::migrate(const std::string& oldDomain, const std::string& newDomain,
                                       PreferencesStore& defaults) {
  const std::string done(doneKey);
  Json current = defaults.persistentDomain(newDomain).value_or(Json::object());
  if (current.contains(done)) return;
  Json earlier = defaults.persistentDomain(oldDomain).value_or(Json::object());
  for (auto it = earlier.begin(); it != earlier.end(); ++it) {
    // An old marker must not travel, and keys already present keep their value.
    if (it.key() == done || current.contains(it.key())) continue;
    current[it.key()] = it.value();
  }
  current[done] = true;
  try {
    defaults.setPersistentDomain(current, newDomain);
  } catch (const std::exception&) {
    // Not marked as done, so the next start tries again.
  }
}

}  // namespace qm::helperkit
