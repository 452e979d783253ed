// The diagnostics archive's sources on this system.
#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <fstream>
#include <sstream>

#include "QuillmereCore/activity_store.h"
#include "QuillmereCore/core_paths.h"
#include "QuillmereCore/diagnostics_archive.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

namespace {

// A file that cannot be opened gives an empty text, so the callers below need no error path.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

std::string timeZoneText() {
  std::string id;
  char link[PATH_MAX];
  // readlink does not end its result with a zero byte; the returned length marks the end.
  ssize_t n = ::readlink("/etc/localtime", link, sizeof link - 1);
  if (n > 0) {
    std::string target(link, static_cast<size_t>(n));
    size_t at = target.find("zoneinfo/");
    // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris".
    if (at != std::string::npos) id = target.substr(at + 9);
  }
  // Used when /etc/localtime is no link, or one that does not lead through a zoneinfo folder.
  if (id.empty()) id = helperkit::trimmingWhitespaceAndNewlines(fileText("/etc/timezone"));
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return id + " (" + (local.tm_zone ? local.tm_zone : "") + ")";
}

}  // namespace

std::string prettyNameFromOsRelease(std::string_view osRelease) {
  for (const std::string& line : helperkit::nonEmptyLines(osRelease)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    // The size test keeps a lone quote character from being taken for both the opening and the
    // closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

DiagnosticsSources DiagnosticsSources::system() {
  EnvironmentLookup env = processEnvironment();
  std::string home = env("HOME").value_or("/");
  DiagnosticsSources s;
  s.activityPath = ActivityStore::defaultPath();
  s.helperLog = "/var/log/quillmere-helper.log";
  // The user's reports first, then the machine's, then the system's own
  // crash folder; each is searched by the product's report names.
  s.crashFolders = {home + "/Library/Logs/DiagnosticReports",
                    helperkit::PathRoot::resolve("/Library/Logs/DiagnosticReports"), "/var/crash"};
  s.enabledModules = home + "/Library/Group Containers/group.com.apple.fskit.settings/enabledModules.plist";
  s.outputFolder = home + "/Desktop";
  s.run = DiagnosticsBundle::runCommand;
  s.stateFolder = helperkit::PathRoot::resolve("/Library/Application Support/Marrowby Drive");
  // The table is read at each call, so the list shows the mounts at the time of the build and not
  // when the sources were made.
  s.qntfsMounts = [] { return DiagnosticsBundle::qntfsMounts(fileText("/proc/self/mounts")); };
  s.systemLog = {"/usr/bin/journalctl", {"--since=-24h", "--no-pager", "--quiet", "-o", "short-iso"}};
  s.machineModel = {"/bin/cat", {"/sys/devices/virtual/dmi/id/product_name"}};
  s.protection = {"/bin/cat", {"/sys/kernel/security/lockdown"}};
  // The attribute name has to stay the last argument here, because the mount point is added right
  // after it.
  s.moduleStats = {"/usr/bin/getfattr", {"--only-values", "--absolute-names", "-n", "user.qntfs.stats"}};
  // Zeroed first, so the release reads as empty if uname fails.
  struct utsname u {};
  ::uname(&u);
  s.osVersion = prettyNameFromOsRelease(fileText("/etc/os-release")) + " (" + u.release + ")";
  double uptime = 0;
  // The first number is the uptime in seconds: 3725.5 gives 62 minutes. An unreadable file leaves
  // uptime at 0.
  std::istringstream(fileText("/proc/uptime")) >> uptime;
  s.uptimeMinutes = static_cast<int64_t>(uptime / 60);
  s.timeZone = timeZoneText();
  return s;
}

}  // namespace qm::core
