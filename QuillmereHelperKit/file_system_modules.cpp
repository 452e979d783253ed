/*
 * Holds the table that ties file-system type names to engines, tools and preference keys, and the
 * lookups over it. makeNTFS fills the one record, ntfs() keeps it in a static, and all() holds a
 * copy that the lookups by type or id walk. A mounted type goes through moduleForType, which
 * ignores case, and then engineMountedAs, which doesn't. The user's engine choice passes through
 * store and engineFor, which must agree on the module key and the shared active key. Input that is
 * absent or malformed falls back to a default: kext for the stored choice, fskit for erasing.
 */
#include "QuillmereHelperKit/file_system_modules.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "platform/fskit/fskit_xattr_names.h"

namespace qm::helperkit {

namespace {

// Fields not set here stay empty on purpose for their readers: kext has no poison check, format
// command or dissent kinds, and fskit has no fstab type.
FileSystemModule makeNTFS() {
  FileSystemModule m;
  m.id = "ntfs";
  m.displayName = "NTFS";
  // Entries must be lower case, because owns() lowers only the queried name. "ntfs" is owned but
  // is neither engine's mountedType, so it finds the module and no engine.
  m.ownedTypes = {"ntfs", "quillmere", "qntfs"};
  m.kext.mountedType = "quillmere";
  m.kext.mountCommand = "/usr/sbin/diskutil";
  m.kext.mountArguments = {"mount"};
  m.kext.fstabType = "quillmere";
  m.fskit.mountedType = "qntfs";
  m.fskit.mountCommand = "/sbin/mount";
  m.fskit.mountArguments = {"-F", "-t", "qntfs"};
  m.fskit.dissentVolumeKinds = {"quillmere", "ntfs", "qntfs"};
  m.fskit.poisonCheck = FileSystemModule::PoisonCheck{fskit::kMountedStatisticsXattr, "k6_poisoned"};
  // "-v" has to stay last, since argumentsLabel appends the volume label directly after it.
  m.fskit.formatCommand = FileSystemModule::FormatCommand{"/sbin/newfs_fskit", {"-t", "qntfs", "-v"}};
  m.fsck.path = "/sbin/fsck_fskit";
  m.fsck.legacyPath = "/Library/Filesystems/quillmere.fs/Contents/Resources/fsck_quillmere";
  m.fsck.verifyArguments = {"-t", "qntfs", "-f", "-n"};
  m.fsck.repairArguments = {"-t", "qntfs", "-y"};
  m.fsck.probeArguments = {"-t", "qntfs", "-q"};
  m.fsck.hibernationArguments = {"-t", "qntfs", "-W"};
  m.fsck.discardHibernationArguments = {"-t", "qntfs", "-H"};
  m.mountToolPath = "/Library/Filesystems/quillmere.fs/Contents/Resources/mount_quillmere";
  return m;
}

// The components of an absolute path with "." and ".." resolved by name.
std::vector<std::string> standardComponents(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  // Each round takes the text up to the next slash, and empty parts from doubled or outer slashes
  // are dropped. "/a/./b/../c" gives "a", "c". At the end of the path pos becomes size + 1, which
  // ends the loop.
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is ignored.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    pos = end + 1;
  }
  return parts;
}

std::string lastComponent(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string_view label(FileSystemEngine engine) {
  return engine == FileSystemEngine::kext ? "Kernel extension" : "FSKit";
}

std::optional<FileSystemEngine> mountedByFileSystemType(std::string_view type) {
  const FileSystemModule* m = FileSystemModules::moduleForType(type);
  if (m == nullptr) return std::nullopt;
  return m->engineMountedAs(type);
}

bool FileSystemModule::PoisonCheck::isPoisoned(std::string_view statistics) const {
  for (const std::string& line : nonEmptyLines(statistics)) {
    std::vector<std::string> fields = whitespaceFields(line);
    // Fields are compared as text, so "01" doesn't count as 1, and a third field on the line rules
    // it out.
    if (fields.size() == 2 && fields[0] == counter && fields[1] == "1") return true;
  }
  return false;
}

std::vector<std::string> FileSystemModule::FormatCommand::argumentsLabel(
    const std::string& label) const {
  std::vector<std::string> out = arguments;
  out.push_back(label);
  return out;
}

std::optional<std::string> FileSystemModule::CheckTool::bundledPath(
    const std::optional<std::string>& helperExecutable) const {
  // A relative path is refused here because standardComponents drops the leading slash, after
  // which it would look absolute.
  if (!helperExecutable || helperExecutable->empty() || helperExecutable->front() != '/') {
    return std::nullopt;
  }
  std::vector<std::string> parts = standardComponents(*helperExecutable);
  // Four parts are needed for app, Contents, MacOS and helper; with fewer, the unsigned n - 4
  // below would wrap round.
  if (parts.size() < 4) return std::nullopt;
  size_t n = parts.size();
  const std::string& app = parts[n - 4];
  // The length test comes before compare so that its offset can't wrap, and it also refuses a
  // folder named just ".app".
  if (parts[n - 1] != "quillmere-helper" || parts[n - 2] != "MacOS" || parts[n - 3] != "Contents" ||
      app.size() <= 4 || app.compare(app.size() - 4, 4, ".app") != 0) {
    return std::nullopt;
  }
  std::string contents;
  // Stops before the last two parts, MacOS and the helper: of Applications, X.app, Contents,
  // MacOS, quillmere-helper it keeps "/Applications/X.app/Contents".
  for (size_t i = 0; i + 2 < n; i++) contents += "/" + parts[i];
  return contents + "/Helpers/" + lastComponent(legacyPath);
}

std::string FileSystemModule::CheckTool::resolvedPath(
    const std::optional<std::string>& helperExecutable,
    const std::function<bool(const std::string&)>& fileExists) const {
  std::optional<std::string> bundled = bundledPath(helperExecutable);
  // fileExists is asked only about the bundled path; legacyPath is returned without a check, so
  // the caller may get a path where no file exists.
  if (bundled && fileExists(*bundled)) return *bundled;
  return legacyPath;
}

const FileSystemModule& FileSystemModule::ntfs() {
  static const FileSystemModule module = makeNTFS();
  return module;
}

std::optional<FileSystemEngine> FileSystemModule::engineMountedAs(std::string_view type) const {
  if (type == kext.mountedType) return FileSystemEngine::kext;
  if (type == fskit.mountedType) return FileSystemEngine::fskit;
  return std::nullopt;
}

bool FileSystemModule::owns(std::string_view type) const {
  return ownedTypes.count(asciiLowercased(type)) > 0;
}

const FileSystemModule::EngineDescription& FileSystemModule::descriptionFor(
    FileSystemEngine engine) const {
  return engine == FileSystemEngine::kext ? kext : fskit;
}

std::string FileSystemModule::engineKey() const { return "engine." + id; }

FileSystemEngine FileSystemModule::eraseEngine(bool legacyBundleExists,
                                               const std::optional<std::string>& infoPlist) const {
  // Each missing link, from the bundle to the personality, ends in fskit, so kext is reached only
  // when the whole chain holds.
  if (!legacyBundleExists || !infoPlist) return FileSystemEngine::fskit;
  std::optional<PropertyList> plist = PropertyList::parse(*infoPlist);
  if (!plist) return FileSystemEngine::fskit;
  const PropertyList* personalities = plist->find("FSPersonalities");
  if (personalities == nullptr) return FileSystemEngine::fskit;
  const PropertyList* ours = personalities->find("QUILLMERE");
  if (ours == nullptr || ours->dictionary() == nullptr) return FileSystemEngine::fskit;
  return FileSystemEngine::kext;
}

// The list holds a copy of ntfs(), so the two differ in address. Compare modules by id, as store
// and engineFor do.
const std::vector<FileSystemModule>& FileSystemModules::all() {
  static const std::vector<FileSystemModule> modules{FileSystemModule::ntfs()};
  return modules;
}

const FileSystemModule* FileSystemModules::moduleForType(std::string_view type) {
  for (const FileSystemModule& m : all()) {
    if (m.owns(type)) return &m;
  }
  return nullptr;
}

const FileSystemModule* FileSystemModules::moduleID(std::string_view id) {
  for (const FileSystemModule& m : all()) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

bool FileSystemModules::owns(std::string_view type) { return moduleForType(type) != nullptr; }

std::optional<std::string> FileSystemModules::executableURL() {
  char buf[PATH_MAX + 1];
  // readlink writes no terminator, hence the spare byte in buf and the explicit NUL below.
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  char resolved[PATH_MAX];
  // When the target can't be resolved, for instance because the executable was deleted, the link
  // text itself is returned.
  if (realpath(buf, resolved) == nullptr) return std::string(buf, static_cast<size_t>(n));
  return std::string(resolved);
}

void FileSystemModules::store(FileSystemEngine engine, const FileSystemModule& module,
                              PreferencesStore& preferences) {
  Json value = std::string(rawValue(engine));
  preferences.set(value, module.engineKey());
  // Only NTFS writes the shared key, so storing a choice for another module leaves it unchanged.
  if (module.id == FileSystemModule::ntfs().id) {
    preferences.set(value, std::string(activeEngineKey));
  }
  preferences.synchronize();
}

FileSystemEngine FileSystemModules::engineFor(const FileSystemModule& module,
                                              PreferencesStore& preferences) {
  std::optional<std::string> key;
  // Presence decides, not type: a number under the module key still hides the shared key, and as
  // it isn't "fskit" the result is kext.
  if (preferences.object(module.engineKey())) {
    key = module.engineKey();
  } else if (module.id == FileSystemModule::ntfs().id) {
    key = std::string(activeEngineKey);
  }
  if (key && preferences.string(*key) == "fskit") return FileSystemEngine::fskit;
  return FileSystemEngine::kext;
}

}  // namespace qm::helperkit
