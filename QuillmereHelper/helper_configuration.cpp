/*
 * Builds the tool profile: the shipped paths, overlaid with the entries of a JSON file and then
 * checked as a whole. load() takes the defaults, reads the file through readProfile(), copies the
 * known keys and checks the merged tool table last, so shipped tools pass the same tests as
 * redirected ones. Any refusal is a ProfileError, and no half-filled profile reaches the caller.
 */
#include "QuillmereHelper/helper_configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QuillmereHelperKit/fskit_module_report.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/mount_policy_store.h"
#include "QuillmereHelperKit/product_ids.h"

namespace qm::helper {

namespace {

// Owned by root and not writable by group or others.
bool rootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

std::string readProfile(const std::string& path, bool requireRootOwned) {
  // O_NOFOLLOW refuses a link as the last path step, and O_NONBLOCK keeps the open from hanging on
  // a named pipe, which the regular-file test below then turns away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw ProfileError("cannot open the profile " + path + ": " + std::strerror(errno));
  struct stat st;
  // Asks the open descriptor and not the path, so the file that is checked is the very file that
  // is read, even if the path is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    ::close(fd);
    throw ProfileError("the profile " + path + " is not a regular file of at most 1 MiB");
  }
  if (requireRootOwned) {
    size_t slash = path.rfind('/');
    // The folder counts too, since whoever can write there can replace the file: /etc/x/p.json is
    // checked with /etc/x, and /p.json with /.
    std::string folder = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    struct stat fst;
    if (!rootOnly(st) || ::stat(folder.c_str(), &fst) != 0 || !rootOnly(fst)) {
      ::close(fd);
      throw ProfileError("the profile " + path + " and its folder must belong to root and be writable by root only");
    }
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  // A file that shrank after fstat gives fewer bytes than expected and is refused, not parsed in
  // part.
  if (n != st.st_size) throw ProfileError("cannot read the profile " + path);
  return text;
}

}  // namespace

ToolProfile ToolProfile::defaults() {
  ToolProfile p;
  p.tools = {
      {"diskutil", "/usr/sbin/diskutil"},
      {"hdiutil", "/usr/bin/hdiutil"},
      {"fsck_fskit", "/sbin/fsck_fskit"},
      {"mount_quillmere", "/Library/Filesystems/quillmere.fs/Contents/Resources/mount_quillmere"},
      {"mount", "/sbin/mount"},
      {"newfs_fskit", "/sbin/newfs_fskit"},
      {"mdutil", "/usr/bin/mdutil"},
      {"lsof", "/usr/sbin/lsof"},
      {"tmutil", "/usr/bin/tmutil"},
      {"security", "/usr/bin/security"},
      {"launchctl", "/bin/launchctl"},
  };
  p.authorizationKey = "/var/db/com.marrowbylabs.quillmere.helper-authorization.key";
  p.authorizationPolicy = "/etc/marrowby-drive/authorization-policy";
  p.moduleReport = helperkit::FSKitModuleReport::path();
  p.lifsFolder = "/etc/marrowby-drive/lifs";
  p.sleepState = helperkit::ProductIDs::sleepState();
  p.mountPolicyStore = helperkit::MountPolicyStore::defaultPath();
  return p;
}

// An unknown name gives an empty string, not an error. load() only adds or replaces entries, so
// the default names stay present.
std::string ToolProfile::tool(const std::string& name) const {
  auto it = tools.find(name);
  return it == tools.end() ? "" : it->second;
}

ToolProfile ToolProfile::load(const std::string& path, bool requireRootOwned) {
  ToolProfile p = defaults();
  helperkit::Json j;
  try {
    // A ProfileError from readProfile() passes this catch and keeps its more exact message.
    j = helperkit::parseObject(readProfile(path, requireRootOwned));
  } catch (const helperkit::DecodeError& e) {
    throw ProfileError("the profile " + path + " is not a JSON object");
  }
  // A missing key leaves the default alone, but a value of the wrong type stops the load. An empty
  // text is accepted and replaces the default.
  auto text = [&](const char* key, std::string& into) {
    if (!j.contains(key)) return;
    if (!j[key].is_string()) throw ProfileError(std::string("profile: ") + key + " must be a text");
    into = j[key].get<std::string>();
  };
  text("log", p.logPath);
  text("devicePrefix", p.devicePrefix);
  text("authorizationKey", p.authorizationKey);
  text("authorizationPolicy", p.authorizationPolicy);
  text("moduleReport", p.moduleReport);
  text("lifsFolder", p.lifsFolder);
  text("sleepState", p.sleepState);
  text("powerEvents", p.powerEvents);
  text("screenLock", p.screenLock);
  text("arbitration", p.arbitration);
  text("console", p.consolePath);
  text("volumesRoot", p.volumesRoot);
  text("mountPolicyStore", p.mountPolicyStore);
  text("spotlightState", p.spotlightState);
  text("filesystemsFolder", p.filesystemsFolder);
  text("extensionsFolder", p.extensionsFolder);
#ifdef QM_TEST_CHANNEL
  // Unlike the text keys, a test switch of the wrong type is ignored and the default stays.
  if (j.contains("testHoldRestart") && j["testHoldRestart"].is_boolean()) {
    p.testHoldRestart = j["testHoldRestart"].get<bool>();
  }
  text("testReleaseKey", p.testReleaseKey);
  if (j.contains("testDownload") && j["testDownload"].is_object()) {
    const helperkit::Json& d = j["testDownload"];
    if (d.contains("connectTo") && d["connectTo"].is_string()) p.testDownloadConnectTo = d["connectTo"].get<std::string>();
    if (d.contains("caFile") && d["caFile"].is_string()) p.testDownloadCAFile = d["caFile"].get<std::string>();
  }
  // What decides which manifests and servers are trusted is root's, as the
  // tools are.
  for (const std::string* trusted : {&p.testReleaseKey, &p.testDownloadCAFile}) {
    struct stat st;
    // A named file that does not exist is refused here, whereas a missing tool is let through
    // below. An empty path means the override is not used.
    if (requireRootOwned && !trusted->empty() && (::stat(trusted->c_str(), &st) != 0 || !rootOnly(st))) {
      throw ProfileError("profile: " + *trusted + " must belong to root and be writable by root only");
    }
  }
  if (j.contains("testBootHoldTiming") && j["testBootHoldTiming"].is_object()) {
    const helperkit::Json& t = j["testBootHoldTiming"];
    // The tick must be above 0 while the release delay may be 0; with "tick": 0 the default of 2
    // stays.
    if (t.contains("tick") && t["tick"].is_number() && t["tick"].get<double>() > 0)
      p.bootHoldTick = t["tick"].get<double>();
    if (t.contains("releaseDelay") && t["releaseDelay"].is_number() && t["releaseDelay"].get<double>() >= 0)
      p.bootHoldReleaseDelay = t["releaseDelay"].get<double>();
  }
#endif
  if (j.contains("tools")) {
    if (!j["tools"].is_object()) throw ProfileError("profile: tools must be an object");
    for (auto& [name, value] : j["tools"].items()) {
      if (!value.is_string()) throw ProfileError("profile: the tool " + name + " must be a path");
      // Replaces a shipped path or adds a new name; names are not compared with the default table.
      p.tools[name] = value.get<std::string>();
    }
  }
  for (const auto& [name, tool] : p.tools) {
    // Holds for unprivileged runs too; only the ownership test below depends on requireRootOwned.
    if (tool.empty() || tool[0] != '/') throw ProfileError("profile: the tool " + name + " is not an absolute path");
    if (!requireRootOwned) continue;
    struct stat st;
    // A tool that is not there yet is refused when it runs; one that is
    // there must be root's.
    if (::stat(tool.c_str(), &st) == 0 && !rootOnly(st)) {
      throw ProfileError("profile: the tool " + tool + " must belong to root and be writable by root only");
    }
  }
  return p;
}

}  // namespace qm::helper
