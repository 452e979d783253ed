/*
 * Reduces several comparisons to one update verdict. On the driver side, kextVerdict and fsVerdict
 * judge one part each and assessDriverUpdate merges them; assessUpdate then joins that result with
 * the helper comparison, whose answer is looked at first. The checks inside these functions are
 * ordered, so an earlier return hides the later cases. The other functions pick or shorten texts,
 * build the notice key and decide on prompts.
 */
#include "QuillmereCore/update_rules.h"

#include "QuillmereHelperKit/helper_version.h"

namespace qm::core {

using helperkit::HelperVersion;

HelperCompare compareHelper(const std::optional<std::string>& installed, const std::string& carried) {
  if (!installed) return HelperCompare::unavailable;
  auto have = HelperVersion::parse(*installed);
  auto app = HelperVersion::parse(carried);
  if (!have || !app) return HelperCompare::unknown;
  if (*have == *app) return HelperCompare::upToDate;
  return *have < *app ? HelperCompare::available : HelperCompare::older;
}

DriverUpdateFacts mockAvailableDriverFacts() {
  // Only the carried side is replaced, so the loaded and installed values of mockCurrent() now
  // differ from it in both parts.
  DriverUpdateFacts f = DriverUpdateFacts::mockCurrent();
  f.bundledKext = *UUID::parse("12345678-ABCD-4321-8765-0123456789AB");
  f.bundledVersion = "0.8.13";
  f.bundledFS = "0.8.13|bbbbbbbbbbbb|mount_quillmere=22222222";
  return f;
}

namespace {

enum class KextVerdict : uint8_t { current, restartPending, changes };
enum class FsVerdict : uint8_t { none, current, staged, changes };

// False also covers a version that is absent or cannot be parsed, so it does not prove that the
// carried driver is the same or newer.
bool olderThanRunning(const DriverUpdateFacts& f) {
  if (!f.bundledVersion || !f.loadedVersion) return false;
  auto carried = HelperVersion::parse(*f.bundledVersion);
  auto loaded = HelperVersion::parse(*f.loadedVersion);
  return carried && loaded && *carried < *loaded;
}

// Needs a present bundledKext, which assessDriverUpdate checks first; otherwise two empty values
// would compare equal and read as current.
KextVerdict kextVerdict(const DriverUpdateFacts& f) {
  bool installedIsCarried = f.installedKext == f.bundledKext;
  if (f.loadedKext == f.bundledKext) return KextVerdict::current;
  // An unknown boot time is an empty optional and not equal to true, so that case falls through to
  // restartPending.
  if (!f.loadedKext && installedIsCarried && f.installedBeforeBoot == true) return KextVerdict::current;
  if (installedIsCarried) return KextVerdict::restartPending;
  return KextVerdict::changes;
}

FsVerdict fsVerdict(const DriverUpdateFacts& f) {
  if (!f.bundledFS) return FsVerdict::none;
  if (f.installedFS == f.bundledFS) return FsVerdict::current;
  // Reached only when the installed copy differs, so a leftover pending copy does not matter once
  // the carried bundle is in place.
  if (f.pendingFS == f.bundledFS) return FsVerdict::staged;
  return FsVerdict::changes;
}

}  // namespace

DriverUpdateAssessment assessDriverUpdate(const DriverUpdateFacts& f) {
  if (!f.bundledKext) return {DriverUpdateState::noDriverInBundle};
  if (!f.loadedKnown) return {DriverUpdateState::unknown};
  KextVerdict kext = kextVerdict(f);
  FsVerdict fs = fsVerdict(f);
  bool kextChanges = kext == KextVerdict::changes;
  bool fsChanges = fs == FsVerdict::changes;
  if (!kextChanges && !fsChanges) {
    // No part needs installing, but a staged bundle or a kext waiting for a restart still keeps
    // the state from being upToDate.
    bool settled = kext == KextVerdict::current && (fs == FsVerdict::none || fs == FsVerdict::current);
    return {settled ? DriverUpdateState::upToDate : DriverUpdateState::pendingRestart};
  }
  return {DriverUpdateState::available, kextChanges, fsChanges, olderThanRunning(f)};
}

std::optional<std::string> newestVersion(const std::vector<std::optional<std::string>>& texts) {
  auto asVersion = [](const std::string& t) {
    auto v = HelperVersion::parse(t);
    return v ? *v : *HelperVersion::parse("0.0.0");
  };
  std::optional<std::string> choice;
  for (const auto& t : texts) {
    if (!t) continue;
    // The strict comparison keeps the earlier of two equal entries, and the original text is
    // returned: "1.0" before "1.0.0" gives "1.0".
    if (!choice || asVersion(*choice) < asVersion(*t)) choice = t;
  }
  return choice;
}

std::string shortKext(const std::optional<UUID>& uuid) { return uuid ? uuid->text().substr(0, 8) : "?"; }

std::string shortFingerprint(const std::optional<std::string>& fingerprint) {
  if (!fingerprint) return "none";
  std::vector<std::string> pieces;
  size_t start = 0;
  // The end of the text serves as a last bar, after which start is size + 1 and the loop ends.
  // "||x||hash" gives the pieces "x" and "hash".
  while (start <= fingerprint->size()) {
    size_t bar = fingerprint->find('|', start);
    if (bar == std::string::npos) bar = fingerprint->size();
    if (bar > start) pieces.push_back(fingerprint->substr(start, bar - start));
    start = bar + 1;
  }
  const std::string& pick = pieces.size() >= 2 ? pieces[1] : *fingerprint;
  return pick.substr(0, 8);
}

QuillmereUpdateState assessUpdate(HelperCompare helper, const DriverUpdateAssessment& driver) {
  using Kind = QuillmereUpdateState::Kind;
  // Stays 0 unless the driver state is available, so change flags set beside another state are
  // ignored.
  int64_t driverParts = 0;
  if (driver.state == DriverUpdateState::available) {
    if (driver.kextChanges) driverParts |= UpdateParts::kext;
    if (driver.fsChanges) driverParts |= UpdateParts::fs;
  }
  switch (helper) {
    case HelperCompare::unknown:
      return QuillmereUpdateState::of(Kind::unknown);
    case HelperCompare::unavailable:
      return QuillmereUpdateState::of(Kind::unavailable);
    case HelperCompare::available:
    case HelperCompare::older:
      // A helper that differs is offered even while the driver is unknown or waits for a restart;
      // that driver state is then not reported.
      return QuillmereUpdateState::availableParts(UpdateParts::helper | driverParts);
    case HelperCompare::upToDate:
      break;
  }
  switch (driver.state) {
    case DriverUpdateState::available:
      // An offer without any changed part would be empty, so it counts as up to date.
      return driverParts ? QuillmereUpdateState::availableParts(driverParts) : QuillmereUpdateState::of(Kind::upToDate);
    case DriverUpdateState::pendingRestart:
      return QuillmereUpdateState::of(Kind::pendingRestart);
    case DriverUpdateState::unknown:
      return QuillmereUpdateState::of(Kind::unknown);
    case DriverUpdateState::upToDate:
    case DriverUpdateState::noDriverInBundle:
      break;
  }
  return QuillmereUpdateState::of(Kind::upToDate);
}

std::string updateNoticeKey(const std::string& helperVersion, const DriverUpdateFacts& facts) {
  return helperVersion + "|" + (facts.bundledKext ? facts.bundledKext->text() : "") + "|" + facts.bundledFS.value_or("");
}

UpdatePromptAction updatePrompt(bool available, bool busy, const std::optional<std::string>& recordedKey,
                                const std::string& key) {
  if (!available || busy) return UpdatePromptAction::none;
  // With no recorded key the comparison is false even for an empty key, so a first offer is
  // announced.
  return recordedKey == key ? UpdatePromptAction::none : UpdatePromptAction::notify;
}

AppRestartAction appRestartPrompt(bool appReady, bool windowOpen, bool busy, bool installing) {
  return appReady && !windowOpen && !busy && !installing ? AppRestartAction::relaunchUnseen : AppRestartAction::none;
}

}  // namespace qm::core
