/*
 * Keeps one desktop entry file whose presence decides whether the app starts at login. Registering
 * writes the entry anew, unregistering deletes it, and the enabled check reads the file each time
 * instead of remembering an answer, so an edit made elsewhere is seen on the next call.
 */
#include "QuillmereCore/login_item.h"

#include <filesystem>
#include <system_error>

#include "QuillmereHelperKit/safe_file.h"

namespace qm::core {

namespace {
// An entry this size is not one we wrote.
constexpr size_t kMaxEntryBytes = 64 * 1024;

// The Exec key's quoting: a double-quoted argument with \ " ` $ escaped.
std::string quotedArgument(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // The program path /opt/a$b comes out as "/opt/a\$b", quotes included.
    if (c == '\\' || c == '"' || c == '`' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string XdgAutostartLoginItem::defaultEntryPath(const EnvironmentLookup& env) {
  std::filesystem::path config = std::filesystem::path(preferencesFolder(env)).parent_path();
  return (config / "autostart" / "marrowby-drive.desktop").string();
}

bool XdgAutostartLoginItem::enabled() {
  std::optional<std::string> text = helperkit::readWholeFileCapped(entryPath_, kMaxEntryBytes);
  if (!text) return false;
  size_t at = 0;
  while (at < text->size()) {
    // A last line without a newline ends at the text's end; `at` then lands past the size and the
    // loop stops.
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    if (std::string_view(*text).substr(at, end - at) == "Hidden=true") return false;
    at = end + 1;
  }
  return true;
}

std::string XdgAutostartLoginItem::entryText() const {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Marrowby Drive\n"
         "Exec=" + quotedArgument(executable_) + "\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void XdgAutostartLoginItem::registerItem() {
  std::filesystem::path path(entryPath_);
  std::filesystem::create_directories(path.parent_path());  // throws filesystem_error (a system_error)
  helperkit::writeFileAtomically(entryPath_, entryText());
}

void XdgAutostartLoginItem::unregisterItem() {
  std::error_code ec;
  // A missing file makes remove() return false with `ec` clear, so only a failed removal throws.
  std::filesystem::remove(entryPath_, ec);
  if (ec) throw std::system_error(ec, "Could not remove " + entryPath_);
}

}  // namespace qm::core
