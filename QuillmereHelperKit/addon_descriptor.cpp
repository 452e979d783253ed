/*
 * Decides whether a folder is a well-formed add-on and turns it into a descriptor, which can be
 * written to JSON and read back. Parsing goes from cheap to costly: the folder's name, a bounded
 * walk over the tree, the add-on's property list, then the driver's bundles and executables, and
 * the first failure ends it with none. The version and UUID read from the add-on's own list are
 * the reference that the driver's parts must agree with. The file URL functions carry the driver
 * folder through JSON, and two small policies choose a driver source and refuse removals.
 */
#include "QuillmereHelperKit/addon_descriptor.h"
#include "QuillmereHelperKit/unicode_text.h"

#include <sys/stat.h>
#include <unistd.h>

#include "QuillmereHelperKit/driver_files.h"
#include "QuillmereHelperKit/helper_version.h"
#include "QuillmereHelperKit/mach_o_uuid.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/tree_walk.h"

namespace qm::helperkit {

namespace {

// A failed read, bytes that do not parse and a list whose root is no dictionary all give none, so
// callers need a single test before asking for keys.
std::optional<PropertyList> readDictionary(const std::string& path) {
  std::optional<std::string> bytes = readWholeFileCapped(path, PropertyList::kMaxBytes);
  if (!bytes) return std::nullopt;
  std::optional<PropertyList> p = PropertyList::parse(*bytes);
  if (!p || p->dictionary() == nullptr) return std::nullopt;
  return p;
}

std::optional<UUID> machOUUIDOf(const std::string& path) {
  std::optional<std::string> bytes = readWholeFileCapped(path, DriverFiles::kMaxExecutableBytes);
  if (!bytes) return std::nullopt;
  return MachOUUID::read(*bytes);
}

// Parts split at "." with empty parts kept.
size_t dottedParts(std::string_view text) {
  // Counting starts at one because n dots separate n + 1 parts: "1.2.3" has two dots and gives 3.
  // "1..3" also gives 3, so rejecting the empty part is left to the version parser.
  size_t n = 1;
  for (char c : text) n += c == '.';
  return n;
}

// "%", "?" and "#" are missing from the set on purpose: left bare, they would read back as an
// escape, a query or a fragment. Bytes from 0x80 up match no range and are escaped too.
bool unreservedInPath(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

}  // namespace

std::string_view AddonDescriptor::identifier() { return ProductIDs::addonKext; }

const std::string& AddonDescriptor::installedURL() {
  // Resolved once, at the first call, and kept for the life of the process. The path root must
  // therefore be configured before anyone asks for this path.
  static const std::string p =
      PathRoot::resolve("/Library/Application Support/Marrowby Drive/AddOns/kext.mdaddon");
  return p;
}

bool AddonDescriptor::realDirectory(const std::string& path) {
  struct stat st;
  // lstat reports a link as a link, where stat would report the folder behind it.
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<AddonDescriptor> AddonDescriptor::parse(const std::string& path) {
  // 1-2. A real folder named *.mdaddon (exactly, case-sensitive).
  std::string_view folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  size_t slash = folder.rfind('/');
  std::string_view name = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
  // The last dot decides, so "a.b.mdaddon" passes. A dot at position 0 means there is no name
  // before the extension, and "/" leaves an empty name without a dot; both give none.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != pathExtension) {
    return std::nullopt;
  }
  // Built from the text without trailing slashes, because lstat on "x.mdaddon/" would follow a
  // link named x.mdaddon and the folder test would then pass.
  const std::string root(folder);
  if (!realDirectory(root)) return std::nullopt;

  // 3. Nothing but files and folders anywhere below it.
  TreeWalkLimits limits{kMaxDepth, kMaxEntries};
  // Runs before any file inside is opened, so a link or pipe that the walk meets ends the parse
  // before anything is read.
  if (!walkTree(root, limits, [](const std::string&, const struct stat& st) {
        return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
      })) {
    return std::nullopt;
  }

  // 4-9. The add-on's own property list.
  std::optional<PropertyList> info = readDictionary(root + "/Contents/Info.plist");
  if (!info) return std::nullopt;
  if (info->text("CFBundleIdentifier") != std::string(identifier())) return std::nullopt;
  if (info->text("CFBundlePackageType") != "BNDL") return std::nullopt;
  if (info->text("QuillmereAddon") != "kext") return std::nullopt;
  std::optional<std::string> version = info->text("CFBundleShortVersionString");
  if (!version || dottedParts(*version) != 3 || !HelperVersion::parse(*version)) {
    return std::nullopt;
  }
  std::optional<std::string> uuidText = info->text("QuillmereKextUUID");
  // Held as a value, not as text, so the letter case used in the property list does not matter
  // when it is compared with the executable's UUID.
  std::optional<UUID> kextUUID = uuidText ? UUID::parse(*uuidText) : std::nullopt;
  if (!kextUUID) return std::nullopt;

  // 10. The driver folder and its two bundles.
  const std::string driver = root + "/" + std::string(DriverFiles::bundledFolder);
  const std::string kext = driver + "/" + std::string(DriverFiles::kextName);
  const std::string fs = driver + "/" + std::string(DriverFiles::fsName);
  if (!realDirectory(driver) || !realDirectory(kext) || !realDirectory(fs)) return std::nullopt;

  // 11-12. The kernel extension: identity, version and its executable's UUID.
  std::optional<DriverFiles::KextInfo> kextInfo = DriverFiles::kextInfo(kext);
  if (!kextInfo || kextInfo->bundleID != DriverFiles::kextBundleID ||
      kextInfo->version != *version) {
    return std::nullopt;
  }
  // An executable that cannot be read or has no UUID yields an empty optional, which is unequal to
  // every UUID and so fails here without a separate test.
  if (machOUUIDOf(kext + "/Contents/MacOS/" + kextInfo->executable) != *kextUUID) {
    return std::nullopt;
  }

  // 13-14. The file-system bundle: a fingerprint, identity and version.
  if (!DriverFiles::fsFingerprint(fs)) return std::nullopt;
  // The raw text is compared here, so " 1.2.3" does not match "1.2.3".
  std::optional<PropertyList> fsInfo = readDictionary(fs + "/Contents/Info.plist");
  if (!fsInfo || fsInfo->text("CFBundleIdentifier") != "com.marrowbylabs.quillmere.fs" ||
      fsInfo->text("CFBundleVersion") != *version) {
    return std::nullopt;
  }

  // 15. Its four tools: Mach-O files with a UUID that we may run.
  for (std::string_view tool : toolNames) {
    std::string toolPath = fs + "/Contents/Resources/" + std::string(tool);
    if (!machOUUIDOf(toolPath)) return std::nullopt;
    if (access(toolPath.c_str(), X_OK) != 0) return std::nullopt;
  }

  return AddonDescriptor{FileSystemEngine::kext, *version, *kextUUID, driver};
}

Json AddonDescriptor::toJSON() const {
  Json j = Json::object();
  putField(j, "kind", kind);
  putField(j, "version", version);
  putField(j, "kextUUID", kextUUID);
  // The field holds the folder without a trailing slash and the URL has one; fromJSON drops it
  // again, so a round trip gives an equal descriptor.
  putField(j, "driverFolder", fileURLText(driverFolder, true));
  return j;
}

AddonDescriptor AddonDescriptor::fromJSON(const Json& value) {
  ObjectReader r(value);
  AddonDescriptor d;
  d.kind = r.required<FileSystemEngine>("kind");
  d.version = r.required<std::string>("version");
  d.kextUUID = r.required<UUID>("kextUUID");
  std::optional<std::string> folder = pathOfFileURL(r.required<std::string>("driverFolder"));
  if (!folder) throw DecodeError("driverFolder", "is not an absolute file URL");
  d.driverFolder = *folder;
  return d;
}

std::string fileURLText(std::string_view absolutePath, bool isDirectory) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (char ch : absolutePath) {
    // Plain char may be signed; a negative value would make the shift below index before the digit
    // table. As unsigned, 0xC3 gives digits 12 and 3, written "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (unreservedInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (isDirectory && (out.size() == 7 || out.back() != '/')) out += '/';
  return out;
}

std::optional<std::string> pathOfFileURL(std::string_view text) {
  constexpr std::string_view kScheme = "file://";
  if (text.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  text.remove_prefix(kScheme.size());
  // Whatever follows the host must start with "/", so "localhostx/a" and "host/a" both fail at the
  // next test.
  if (text.substr(0, 9) == "localhost") text.remove_prefix(9);
  if (text.empty() || text.front() != '/') return std::nullopt;
  std::string path;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '?' || c == '#') return std::nullopt;
    if (c != '%') {
      path += c;
      continue;
    }
    // Both digits must exist: in "/a/%2" the sign is at index 3 and the size is 5, so 3 + 2 is
    // already out of range.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // No "." or ".." components: the path names what it shows.
  size_t start = 1;
  // Components are split after decoding, so "%2E%2E" is caught like ".." and a decoded "%2F"
  // separates parts like a plain slash.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part = std::string_view(path).substr(start, end - start);
    if (part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  return path;
}

std::optional<std::string> AddonDriverSource::resolve(
    const std::optional<AddonDescriptor>& installed, const std::optional<std::string>& bundled) {
  if (installed) return installed->driverFolder;
  return bundled;
}

std::optional<std::string> AddonRemovalPolicy::refusal(std::optional<FileSystemEngine> activeEngine,
                                                       bool kextMounted,
                                                       std::optional<bool> kextLoaded) {
  // The order decides which single reason is shown: the load state comes first, and not knowing it
  // refuses just as a loaded kext does. Mounted volumes are named only once the kext is known to
  // be unloaded and another engine is active.
  if (!kextLoaded) return "Cannot determine whether the kext is loaded; restart first.";
  if (*kextLoaded) return "The kext is loaded; restart first with FSKit selected.";
  if (!activeEngine) return "Cannot determine the active engine.";
  if (*activeEngine == FileSystemEngine::kext) {
    return "Select FSKit before removing the kext add-on.";
  }
  if (kextMounted) return "Unmount kext-served volumes before removing the add-on.";
  return std::nullopt;
}

}  // namespace qm::helperkit
