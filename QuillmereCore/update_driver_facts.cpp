/*
 * Builds the driver snapshot in two steps. Blocking file reads run first on a thread of their own;
 * the kernel listing follows as a child command, and only if the folder carries a kext with the
 * expected bundle ID. Paths, tool and boot time come in through `DriverFactSources`.
 */
#include "QuillmereCore/update_driver_facts.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "QuillmereCore/driver_command.h"
#include "QuillmereCore/helper_runner.h"
#include "QuillmereCore/update_rules.h"
#include "QuillmereHelperKit/driver_files.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "platform/unicode/utf8.h"

namespace qm::core {

using helperkit::DriverFiles;

// The first two-field "btime" line decides. "btime 1700" gives 1700; "btime 17x" gives none,
// because the parse stops after two of three characters. Text that is no number or overflows
// throws and also gives none.
std::optional<int64_t> bootTimeFromProcStat(std::string_view stat) {
  for (const std::string& line : helperkit::nonEmptyLines(stat)) {
    std::vector<std::string> f = helperkit::whitespaceFields(line);
    if (f.size() == 2 && f[0] == "btime") {
      try {
        size_t used = 0;
        int64_t v = std::stoll(f[1], &used);
        if (used == f[1].size()) return v;
      } catch (const std::exception&) {
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

DriverFactSources DriverFactSources::system() {
  DriverFactSources s;
  s.installedKext = std::string(DriverFiles::installedKext);
  s.installedFS = std::string(DriverFiles::installedFS);
  s.bootTime = []() -> std::optional<int64_t> {
    std::ifstream in("/proc/stat");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return bootTimeFromProcStat(text.str());
  };
  return s;
}

// Uses the status-change time, which a copy that preserves modification times cannot carry over.
// With a boot at 1000, 999 is before it and 1000 is not.
std::optional<bool> changedBeforeBoot(const std::string& path, std::optional<int64_t> bootSeconds) {
  struct stat st;
  if (!bootSeconds || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_ctim.tv_sec) < *bootSeconds;
}

namespace {

DriverUpdateFacts fileFacts(const std::optional<std::string>& folder, const DriverFactSources& s) {
  DriverUpdateFacts f;
  if (folder) {
    std::string kext = *folder + "/" + std::string(DriverFiles::kextName);
    auto info = DriverFiles::kextInfo(kext);
    // Another bundle under this name leaves the bundled kext empty, which also skips the kernel
    // listing later.
    if (info && info->bundleID == DriverFiles::kextBundleID) {
      f.bundledKext = DriverFiles::kextUUID(kext);
      f.bundledVersion = info->version;
    }
    f.bundledFS = DriverFiles::fsFingerprint(*folder + "/" + std::string(DriverFiles::fsName));
  }
  f.installedKext = DriverFiles::kextUUID(s.installedKext);
  f.installedFS = DriverFiles::fsFingerprint(s.installedFS);
  // The parked copy stands in only when the installed place gives no fingerprint; the version
  // below falls back the same way.
  if (!f.installedFS) f.installedFS = DriverFiles::fsFingerprint(s.installedFS + ".parked");
  f.pendingFS = DriverFiles::fsFingerprint(s.installedFS + ".pending");
  auto fsVersion = DriverFiles::quillmereVersion(s.installedFS);
  if (!fsVersion) fsVersion = DriverFiles::quillmereVersion(s.installedFS + ".parked");
  f.installedQuillmere = newestVersion({DriverFiles::quillmereVersion(s.installedKext), fsVersion});
  f.installedBeforeBoot = changedBeforeBoot(s.installedKext, s.bootTime ? s.bootTime() : std::nullopt);
  return f;
}

}  // namespace

async::Task<DriverUpdateFacts> readDriverUpdateFacts(std::optional<std::string> driverFolder,
                                                     DriverFactSources sources) {
  std::function<DriverUpdateFacts()> body = [driverFolder, sources] { return fileFacts(driverFolder, sources); };
  OnThread<DriverUpdateFacts> files(std::move(body));
  DriverUpdateFacts facts = co_await files;
  if (!facts.bundledKext) co_return facts;
  std::optional<DriverCommandResult> listing;
  try {
    DriverCommandResult run =
        co_await runDriverCommand(sources.listingTool, sources.listingArguments, sources.listingSeconds);
    listing = run;
  } catch (const std::system_error&) {
  }
  // Cut-off output could lack the driver's entry and look like a driver that is not loaded, so it
  // counts as unknown, like a failed run.
  if (!listing || !listing->exitCode || *listing->exitCode != 0 || listing->timedOut || listing->cancelled ||
      listing->truncated) {
    facts.loadedKnown = false;
    co_return facts;
  }
  if (auto loaded = loadedDriverFromListing(unicode::RepairUTF8(listing->output))) {
    facts.loadedKext = loaded->uuid;
    facts.loadedVersion = loaded->version;
  }
  co_return facts;
}

}  // namespace qm::core
