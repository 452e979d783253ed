/*
 * Refuses mounts until tick() sees a console user and keeps the refused names for one later
 * release. approveMount() fills held_, diskDisappeared() takes names out, and release() empties
 * it. loginSeen_ and released_ only go from false to true, so the hold never starts again. Methods
 * take mu_ in short pieces because the tools may be slow or call back.
 */
#include "QuillmereHelper/boot_hold.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "QuillmereHelperKit/fskit_module_report.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/property_list.h"

namespace qm::helper {

namespace {

// The cast matters: std::tolower is undefined for negative values, which a plain char can have.
std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One byte less than 1 MiB (1,048,575), so a size equal to it is still accepted.
constexpr size_t kMaxModulesFile = 0xFFFFF;

}  // namespace

bool isVirtualOrImage(const HoldDisk& disk) {
  std::string protocol = lower(disk.deviceProtocol);
  return protocol.find("virtual interface") != std::string::npos || protocol.find("disk image") != std::string::npos ||
         lower(disk.deviceModel).find("disk image") != std::string::npos ||
         lower(disk.mediaName).find("disk image") != std::string::npos;
}

// A report of this user decides alone, also when it says no; the file is read only without one.
// Whatever cannot be looked up, opened or understood counts as not enabled.
bool isModuleEnabledFor(uid_t uid, const std::string& reportPath, const std::string& homeFolder) {
  if (auto report = helperkit::FSKitModuleReport::read(reportPath); report && report->uid == uid)
    return report->enabled;
  std::string home = homeFolder;
  if (home.empty()) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !pw.pw_dir) return false;
    // pw_dir points into `buffer`, so it is copied before the buffer goes.
    home = pw.pw_dir;
  }
  std::string path = home + "/Library/Group Containers/group.com.apple.fskit.settings/enabledModules.plist";
  // Not a link, not a FIFO (that would block the read), not too large.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  std::string bytes;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= kMaxModulesFile) {
    // One byte more than fstat() told, to notice a file that grew meanwhile: at 1,048,575 bytes
    // the buffer holds 1,048,576, and filling it exceeds the limit and drops the content.
    bytes.resize(size_t(st.st_size) + 1);
    ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n < 0 ? 0 : size_t(n));
    if (bytes.size() > kMaxModulesFile) bytes.clear();
  }
  close(fd);
  auto plist = helperkit::PropertyList::parse(bytes);
  if (!plist) return false;
  const auto* array = std::get_if<helperkit::PropertyList::Array>(&plist->value);
  if (!array) return false;
  // No early exit on a match, as a later item that is not a string still rejects the whole list.
  bool found = false;
  for (const auto& item : *array) {
    const auto* s = std::get_if<std::string>(&item.value);
    if (!s) return false;  // an array of strings, or nothing
    found = found || *s == helperkit::ProductIDs::ntfsModule;
  }
  return found;
}

// Asked once here so that approvals arriving before the first tick have an answer.
BootHold::BootHold(BootHoldTools tools) : tools_(std::move(tools)) {
  moduleEnabled_ = tools_.moduleEnabled && tools_.moduleEnabled();
}

bool BootHold::approveMount(const std::optional<HoldDisk>& disk, const std::optional<HoldDisk>& whole) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (loginSeen_) return false;
  }
  if (tools_.updating && tools_.updating()) return false;
  if (!disk || !whole || disk->bsdName.empty()) return false;
  // Asked directly because loginSeen_ lags behind the login until the next tick.
  if (tools_.consoleUser && tools_.consoleUser()) return false;
  if (disk->volumeKind != "ntfs") return false;
  std::lock_guard<std::mutex> g(mu_);
  // The whole disk is checked too, since the image or virtual mark may stand only there.
  if (isVirtualOrImage(*disk) || isVirtualOrImage(*whole) || !moduleEnabled_) return false;
  // A repeated request is refused again but logged once.
  if (held_.insert(disk->bsdName).second && tools_.log) tools_.log("boot hold: held " + disk->bsdName);
  return true;
}

void BootHold::diskDisappeared(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  held_.erase(name);
}

std::set<std::string> BootHold::held() {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

// With the 8 s delay, a tick at 10 that sees the user sets releaseAt_ to 18; ticks at 12, 14 and
// 16 only wait, and the one at 18 releases and returns false.
bool BootHold::tick(double now) {
  bool releaseNow = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (released_) return false;
    if (loginSeen_) releaseNow = releaseAt_ && now >= *releaseAt_;
  }
  // Outside the lock, as release() takes mu_ itself and std::mutex is not recursive.
  if (releaseNow) {
    release();
    return false;
  }
  bool seen;
  {
    std::lock_guard<std::mutex> g(mu_);
    seen = loginSeen_;
  }
  if (seen) return true;
  auto user = tools_.consoleUser ? tools_.consoleUser() : std::nullopt;
  bool enabled = !user && tools_.moduleEnabled && tools_.moduleEnabled();
  std::lock_guard<std::mutex> g(mu_);
  if (user) {
    loginSeen_ = true;
    releaseAt_ = now + tools_.releaseDelay;
  } else {
    moduleEnabled_ = enabled;
  }
  return true;
}

void BootHold::release() {
  std::set<std::string> names;
  {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    // Taken out in one step, so both early returns below drop the names for good.
    names.swap(held_);
  }
  auto log = [this](const std::string& l) {
    if (tools_.log) tools_.log(l);
  };
  if (tools_.updating && tools_.updating()) return log("boot hold: release skipped while updating");
  if (!tools_.consoleUser || !tools_.consoleUser()) return log("boot hold: release skipped after logout");
  int count = 0;
  for (const auto& name : names) {  // std::set: in name order
    // Looked up afresh, since a volume may have gone or been mounted since it was held.
    auto disk = tools_.find ? tools_.find(name) : std::nullopt;
    if (!disk || disk->mounted) continue;
    count++;
    if (tools_.requestMount) tools_.requestMount(name);
  }
  log("boot hold: released " + std::to_string(count) + " after login");
}

}  // namespace qm::helper
