/*
 * Reads identity facts out of driver bundles and reduces a file-system bundle to a fingerprint
 * that can be compared. infoPlist reads and parses the property list, kextInfo checks the values
 * taken from it, and kextUUID uses the checked executable name to find the Mach-O file.
 * fsFingerprint reads the list's bytes itself, because it hashes the raw text once
 * withoutQuillmereVersion has cut the version entry. A new QuillmereVersion alone therefore leaves
 * the fingerprint as it was.
 */
#include "QuillmereHelperKit/driver_files.h"

#include <dirent.h>

#include <algorithm>
#include <vector>

#include "QuillmereHelperKit/digest.h"
#include "QuillmereHelperKit/mach_o_uuid.h"
#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "platform/unicode/utf8.h"

namespace qm::helperkit {

namespace {

std::optional<PropertyList> parseDictionary(std::string_view bytes) {
  std::optional<PropertyList> p = PropertyList::parse(bytes);
  if (!p || p->dictionary() == nullptr) return std::nullopt;
  return p;
}

// Whether the names in `folder` could be listed; they come sorted by their
// bytes, which is the order of their code points.
bool listNames(const std::string& folder, std::vector<std::string>* names) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return false;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names->push_back(std::move(n));
  }
  closedir(d);
  // readdir promises no order; unsorted, the same bundle could give different fingerprints.
  std::sort(names->begin(), names->end());
  return true;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }
// The range from tab to carriage return takes in line feed, vertical tab and form feed.
bool isRegexSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<PropertyList> DriverFiles::infoPlist(const std::string& bundle) {
  std::optional<std::string> bytes = readWholeFileCapped(bundle + "/Contents/Info.plist", PropertyList::kMaxBytes);
  if (!bytes) return std::nullopt;
  return parseDictionary(*bytes);
}

std::optional<DriverFiles::KextInfo> DriverFiles::kextInfo(const std::string& kext) {
  std::optional<PropertyList> plist = infoPlist(kext);
  if (!plist) return std::nullopt;
  KextInfo info;
  std::optional<std::string> id = plist->text("CFBundleIdentifier");
  if (!id) return std::nullopt;
  info.bundleID = std::move(*id);
  // A missing key keeps the default name, while a key with an empty text replaces it and is
  // refused below.
  if (std::optional<std::string> exe = plist->text("CFBundleExecutable")) info.executable = *exe;
  const std::string& exe = info.executable;
  // A NUL would cut the path short, so it is refused like a "/".
  if (exe.empty() || exe == "." || exe == ".." || exe.find('/') != std::string::npos ||
      exe.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  if (std::optional<std::string> v = plist->text("CFBundleShortVersionString")) {
    std::string trimmed = trimmingWhitespaceAndNewlines(*v);
    if (!trimmed.empty()) info.version = std::move(trimmed);
  }
  return info;
}

std::optional<UUID> DriverFiles::kextUUID(const std::string& kext) {
  std::optional<KextInfo> info = kextInfo(kext);
  if (!info) return std::nullopt;
  // kextInfo has refused "/", "." and "..", so the name can only be an entry directly in
  // Contents/MacOS.
  std::optional<std::string> bytes =
      readWholeFileCapped(kext + "/Contents/MacOS/" + info->executable, kMaxExecutableBytes);
  if (!bytes) return std::nullopt;
  return MachOUUID::read(*bytes);
}

std::optional<std::string> DriverFiles::quillmereVersion(const std::string& bundle) {
  std::optional<PropertyList> plist = infoPlist(bundle);
  if (!plist) return std::nullopt;
  std::optional<std::string> v = plist->text(quillmereVersionKey);
  if (!v) return std::nullopt;
  std::string trimmed = trimmingWhitespaceAndNewlines(*v);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string DriverFiles::withoutQuillmereVersion(std::string_view text) {
  if (!unicode::DecodeUTF8(text)) return std::string(text);
  static constexpr std::string_view kKey = "<key>QuillmereVersion</key>";
  for (size_t at = text.find(kKey); at != std::string_view::npos;
       at = text.find(kKey, at + 1)) {
    size_t begin = at;
    while (begin > 0 && isSpaceOrTab(text[begin - 1])) begin--;
    size_t p = at + kKey.size();
    while (p < text.size() && isRegexSpace(text[p])) p++;
    // substr stops at the end of the text, so a text cut short just fails the comparison. The
    // search then goes on behind this key for a later, whole entry.
    if (text.substr(p, 8) != "<string>") continue;
    // The value ends at its first "<", which must begin "</string>"; "<string>a<b</string>" is
    // therefore no entry and stays.
    size_t close = text.find('<', p + 8);
    if (close == std::string_view::npos || text.substr(close, 9) != "</string>") continue;
    p = close + 9;
    while (p < text.size() && isSpaceOrTab(text[p])) p++;
    // One line break at most: with "\n\ny" after the entry, "\ny" is kept.
    if (p < text.size() && text[p] == '\n') p++;
    return std::string(text.substr(0, begin)) + std::string(text.substr(p));
  }
  return std::string(text);
}

std::optional<std::string> DriverFiles::fsFingerprint(const std::string& fs) {
  std::optional<std::string> bytes = readWholeFileCapped(fs + "/Contents/Info.plist", PropertyList::kMaxBytes);
  if (!bytes) return std::nullopt;
  std::optional<PropertyList> plist = parseDictionary(*bytes);
  if (!plist) return std::nullopt;
  std::string version = plist->text("CFBundleVersion").value_or("?");
  SHA256Digest digest = sha256(withoutQuillmereVersion(*bytes));
  std::string hash = lowerHex(digest.data(), 6);

  std::string tools;
  std::string resources = fs + "/Contents/Resources";
  std::vector<std::string> names;
  // The result is not checked: without a Resources folder the names stay empty and the fingerprint
  // ends in "|".
  listNames(resources, &names);
  for (const std::string& name : names) {
    // Regular files only, not followed through a link, of at most 64 MiB.
    std::optional<std::string> file = readWholeFileCapped(resources + "/" + name, kMaxExecutableBytes);
    if (!file) continue;
    std::optional<UUID> uuid = MachOUUID::read(*file);
    // Scripts, texts and other files without a Mach-O UUID do not count as tools, so changing them
    // leaves the fingerprint alone.
    if (!uuid) continue;
    if (!tools.empty()) tools += ",";
    tools += name + "=" + uuid->text().substr(0, 8);
  }
  return version + "|" + hash + "|" + tools;
}

}  // namespace qm::helperkit
