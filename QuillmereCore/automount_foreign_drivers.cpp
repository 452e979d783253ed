/*
 * Finds NTFS drivers of other vendors and names the file system that holds a path. For drivers,
 * installed asks the registry tool for a listing, modulePaths picks the bundle paths out of it,
 * and parse decides from each bundle's property list whether it counts. The tool and file access
 * come in as functions, so the scan itself touches neither; runTool does the bounded run. The
 * mount lookup is separate and works on the text of the mount table.
 */
#include "QuillmereCore/automount_foreign_drivers.h"

#include <limits.h>
#include <stdlib.h>

#include <memory>
#include <mutex>

#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/safe_file.h"
#include "platform/mounts/mount_table.h"
#include "platform/unicode/utf8.h"

namespace qm::core::foreign_drivers {
namespace {

using helperkit::PropertyList;

// Leaves out empty pieces, so "a\t\tb" gives "a" and "b", and callers may use front() on a piece
// unchecked. The pieces are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A plain prefix is not enough: "/Volumes/Lab" must not contain "/Volumes/Label", so the next
// character has to be a slash. The root is handled first because its own slash already ends the
// prefix.
bool contains(const std::string& mountPoint, const std::string& path) {
  if (mountPoint == "/") return true;
  return path == mountPoint || (path.size() > mountPoint.size() && path.compare(0, mountPoint.size(), mountPoint) == 0 &&
                                path[mountPoint.size()] == '/');
}

}  // namespace

const std::set<std::string>& ntfsMediaTypes() {
  static const std::set<std::string> types{"Windows_NTFS", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"};
  return types;
}

std::string displayName(const ForeignNTFSDriver& d) { return d.appName.value_or(d.settingsName); }

std::optional<std::string> runTool(process::ProcessRunner& runner, const std::string& path,
                                   const std::vector<std::string>& arguments) {
  // The reader thread may outlive the run: the collected lines are shared.
  struct Collected {
    std::mutex mu;
    std::string text;
    int64_t lines = 0;
  };
  auto collected = std::make_shared<Collected>();
  process::ProcessSpec spec;
  spec.path = path;
  spec.arguments = arguments;
  spec.deadlineSeconds = kToolSeconds;
  spec.onLine = [collected](const std::string& line) {
    std::lock_guard<std::mutex> l(collected->mu);
    // Lines past the limit are dropped while the tool keeps running; what was collected up to then
    // stays.
    if (collected->lines++ >= kToolLineLimit) return;
    collected->text += line;
    collected->text += '\n';
  };
  process::ProcessOutcome o = runner.run(spec);
  // A killed process has no exit code, and an empty optional compares unequal to 0, so its partial
  // output is discarded too.
  if (!o.started || o.exitCode != 0) return std::nullopt;
  // Still needed after the run, since a late reader thread may be appending.
  std::lock_guard<std::mutex> l(collected->mu);
  return collected->text;
}

std::vector<std::string> modulePaths(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view line : split(output, '\n')) {
    std::vector<std::string_view> fields = split(line, '\t');
    if (fields.empty()) continue;
    std::string_view last = fields.back();
    if (last.front() == '/' && endsWith(last, ".appex")) out.emplace_back(last);
  }
  return out;
}

std::optional<ForeignNTFSDriver> parse(const PropertyList& info, const std::string& bundle) {
  // A missing identifier becomes empty text, which matches neither exclusion, so such a module can
  // still count as a driver.
  std::string identifier = info.text("CFBundleIdentifier").value_or("");
  if (identifier == helperkit::ProductIDs::ntfsModule || identifier.rfind("com.apple.", 0) == 0) return std::nullopt;
  const PropertyList* attributes = info.find("EXAppExtensionAttributes");
  if (!attributes || !attributes->dictionary()) return std::nullopt;
  if (attributes->text("EXExtensionPointIdentifier") != "com.apple.fskit.fsmodule") return std::nullopt;
  std::optional<std::string> shortName = attributes->text("FSShortName");
  if (!shortName || shortName->empty() || FileSystemModules::moduleForType(*shortName)) return std::nullopt;
  const PropertyList* media = attributes->find("FSMediaTypes");
  if (!media || !media->dictionary()) return std::nullopt;
  bool ntfs = false;
  // One NTFS type among several is enough. Just the keys are compared, with exact case.
  for (const std::string& key : media->dictionary()->keys) ntfs = ntfs || ntfsMediaTypes().count(key);
  if (!ntfs) return std::nullopt;

  std::optional<std::string> display = info.text("CFBundleDisplayName");
  ForeignNTFSDriver d{*shortName, display && !display->empty() ? *display : *shortName, std::nullopt};
  // Takes the first component ending in ".app", which is the outermost app: "/Applications/Example
  // NTFS.app/..." gives "Example NTFS". A component that is just ".app" would leave an empty name
  // and is passed over.
  for (std::string_view component : split(bundle, '/')) {
    if (component.size() > 4 && endsWith(component, ".app")) {
      d.appName = std::string(component.substr(0, component.size() - 4));
      break;
    }
  }
  return d;
}

std::map<std::string, ForeignNTFSDriver> installed(const ToolRun& run, const FileRead& read) {
  std::map<std::string, ForeignNTFSDriver> out;
  std::optional<std::string> listing = run("/usr/bin/pluginkit", {"-m", "-p", "com.apple.fskit.fsmodule", "-v"});
  if (!listing) return out;
  for (const std::string& path : modulePaths(*listing)) {
    std::optional<std::string> bytes = read(path + "/Contents/Info.plist");
    if (!bytes) continue;
    std::optional<PropertyList> info = PropertyList::parse(*bytes);
    if (!info || !info->dictionary()) continue;
    if (auto d = parse(*info, path)) out[d->shortName] = *d;
  }
  return out;
}

// The longest mount point containing the path wins, as it is the innermost mount.
std::optional<std::string> mountedTypeIn(std::string_view mountinfo, const std::string& path) {
  std::optional<std::string> best;
  size_t bestLength = 0;
  for (const mounts::MountEntry& m : mounts::ParseMountInfo(mountinfo)) {
    if (!contains(m.mountedOn, path) || m.mountedOn.size() < bestLength) continue;
    // The prefix comes off before the cut, so "fuse.averyveryverylongname" gives
    // "averyveryverylo". The cut counts bytes and may split a character, hence the repair
    // afterwards.
    const std::string type = unicode::RepairUTF8(mounts::WithoutFusePrefix(m.type).substr(0, 15));
    bestLength = m.mountedOn.size();
    best = type;  // a later mount at the same place covers the earlier one
  }
  return best;
}

std::optional<std::string> mountedType(const std::string& path) {
  char resolved[PATH_MAX];
  // Mount points are compared as text, so symbolic links and relative parts have to be resolved
  // first.
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  std::optional<std::string> mountinfo = helperkit::readWholeFileCapped("/proc/self/mountinfo", 4 << 20);
  if (!mountinfo) return std::nullopt;
  return mountedTypeIn(*mountinfo, resolved);
}

}  // namespace qm::core::foreign_drivers
