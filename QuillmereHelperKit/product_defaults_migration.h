// Moves the user's preferences once from the product's earlier preferences
// domain into the current one.

#ifndef QM_QUILLMEREHELPERKIT_PRODUCT_DEFAULTS_MIGRATION_H_
#define QM_QUILLMEREHELPERKIT_PRODUCT_DEFAULTS_MIGRATION_H_

#include <string>
#include <string_view>

#include "QuillmereHelperKit/preferences_store.h"

namespace qm::helperkit {

struct ProductDefaultsMigration {
  // Set in the new domain once the migration has run (whatever its value).
  static constexpr std::string_view doneKey = "idMigration.done";

  // Copies every key of `oldDomain` that `newDomain` does not have yet into
  // `newDomain`, sets doneKey to true and writes the new domain back in one
  // call; does nothing when doneKey is already there.  The old domain is
  // left as it is.  Never fails: a domain that cannot be read counts as
  // empty, and a failed write is tried again at the next start.
  static void migrate(const std::string& oldDomain, const std::string& newDomain,
                      PreferencesStore& defaults);
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_PRODUCT_DEFAULTS_MIGRATION_H_
