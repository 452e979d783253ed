#include "QuillmereCore/automount_console_lock.h"

namespace qm::core {
namespace {

std::optional<bool> booleanAt(const helperkit::PropertyList& dict, const char* key) {
  const helperkit::PropertyList* v = dict.find(key);
  if (!v) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&v->value)) return *b;
  return std::nullopt;
}

}  // namespace

bool consoleScreenLocked(const std::optional<helperkit::PropertyList>& consoleUsers) {
  if (!consoleUsers) return true;
  const auto* sessions = std::get_if<helperkit::PropertyList::Array>(&consoleUsers->value);
  if (!sessions) return true;
  for (const auto& s : *sessions) {
    if (!s.dictionary()) return true;  // not an array of dictionaries
  }
  for (const auto& s : *sessions) {
    if (booleanAt(s, "kCGSSessionOnConsoleKey") != true) continue;
    return booleanAt(s, "CGSSessionScreenIsLocked").value_or(false);
  }
  return true;
}

}  // namespace qm::core
