/*
 * Judges the console session list, answering "locked" whenever the list does not settle it.
 */
#include "QuillmereCore/automount_console_lock.h"

namespace qm::core {
namespace {

}  // namespace

bool consoleScreenLocked(const std::optional<helperkit::PropertyList>& consoleUsers) {
  if (!consoleUsers) return true;
  const auto* sessions = std::get_if<helperkit::PropertyList::Array>(&consoleUsers->value);
  if (!sessions) return true;
  // Checked ahead of the search, so a malformed entry gives locked even when it follows an
  // unlocked console session.
  for (const auto& s : *sessions) {
    if (!s.dictionary()) return true;  // not an array of dictionaries
  }
  for (const auto& s : *sessions) {
    if (s.boolean("kCGSSessionOnConsoleKey") != true) continue;
    return s.boolean("CGSSessionScreenIsLocked").value_or(false);
  }
  return true;
}

}  // namespace qm::core
