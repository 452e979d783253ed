/*
 * Describes the driver's state and supplies the operations an update needs. Raw text comes in
 * through driverInstallation, which reads an Info.plist, and loadedDriverFromListing, which reads
 * a listing of loaded extensions; both keep "not there" apart from "there, but details unknown".
 * DriverInformation's methods derive short texts and the restart question from those facts.
 * QuillmereUpdateSystem is a set of replaceable callbacks, either bound to the helper client or
 * failing as offline.
 */
#include "QuillmereCore/driver_records.h"

#include <thread>

#include "QuillmereCore/failure_codes.h"
#include "QuillmereHelperKit/authorization.h"
#include "QuillmereHelperKit/helper_client.h"
#include "QuillmereHelperKit/helper_client_error.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

// The parse result is dereferenced unchecked, so the literal must remain a valid UUID.
UUID mockKextUUID() { return *UUID::parse("D8B84ECA-F57C-3E07-B507-F82C253F15AE"); }

// Loaded and installed UUIDs are equal here, so restartNeeded is false.
DriverInformation DriverInformation::mock() {
  DriverInformation d;
  d.engine = FileSystemEngine::kext;
  d.installation = Installed{"0.8.7"};
  d.status = DriverStatus::running;
  d.kext.loaded = LoadedDriver{"0.8.7", mockKextUUID()};
  d.kext.installedKextUUID = mockKextUUID();
  return d;
}

// Only the installed UUID differs from mock(), while both versions stay 0.8.7; that alone makes
// restartNeeded true.
DriverInformation DriverInformation::mockMismatch() {
  DriverInformation d = mock();
  d.kext.installedKextUUID = UUID::parse("12345678-ABCD-4321-8765-0123456789AB");
  return d;
}

// Compares UUIDs, not versions. If either one is unknown the answer is false, so missing facts
// never ask for a restart.
bool DriverInformation::KextInformation::restartNeeded() const {
  return installedKextUUID && loaded && loaded->uuid && *loaded->uuid != *installedKextUUID;
}

// An installation that could not be read does not count as idle; it must be known to be installed.
bool DriverInformation::isIdle() const {
  return status == DriverStatus::notRunning && !kext.loaded && std::holds_alternative<Installed>(installation);
}

std::optional<std::string> DriverInformation::loadedUUIDPrefix() const {
  // A driver can be loaded with no known UUID, so both levels are checked.
  if (!kext.loaded || !kext.loaded->uuid) return std::nullopt;
  return kext.loaded->uuid->text().substr(0, 8);
}

std::string DriverInformation::summary() const {
  // Order matters: a driver that is still loaded after its files are gone skips this text and is
  // described by its status below.
  if (std::holds_alternative<NotInstalled>(installation) && !kext.loaded) return "Driver not installed";
  if (isIdle()) return "Driver ready";
  switch (status) {
    case DriverStatus::running:
      return "Driver running";
    case DriverStatus::notRunning:
      return "Driver not running";
    // Leaves the switch for the shared fallback text after it.
    case DriverStatus::unknown:
      break;
  }
  return "Driver status unavailable";
}

std::string installationLabel(const DriverInformation::Installation& installation) {
  if (const auto* i = std::get_if<DriverInformation::Installed>(&installation)) {
    // Installed without a version is still an installation, unlike the Unavailable case at the
    // end.
    return i->version.value_or("Version unavailable");
  }
  if (std::holds_alternative<DriverInformation::NotInstalled>(installation)) return "Not installed";
  return "Installation unavailable";
}

DriverInformation::Installation driverInstallation(const std::optional<std::string>& infoPlist, bool missing) {
  // The missing flag wins over any text passed in; absent text without the flag means the file
  // could not be read.
  if (missing) return DriverInformation::NotInstalled{};
  if (!infoPlist) return DriverInformation::Unavailable{};
  auto plist = helperkit::PropertyList::parse(*infoPlist);
  if (!plist || !plist->dictionary()) return DriverInformation::Unavailable{};
  if (auto version = plist->text("CFBundleShortVersionString")) {
    std::string trimmed = helperkit::trimmingWhitespaceAndNewlines(*version);
    // Surrounding whitespace is dropped, so " 0.8.7 " becomes "0.8.7". A blank or absent version
    // falls through to Installed with no version.
    if (!trimmed.empty()) return DriverInformation::Installed{trimmed};
  }
  return DriverInformation::Installed{};
}

// The first line with a matching word decides and later ones are not looked at. If the words after
// it are "(0.8.7) D8B84ECA-F57C-3E07-B507-F82C253F15AE", the parentheses sit at 0 and 6, giving
// version "0.8.7", and the next word is parsed as the UUID.
std::optional<DriverInformation::LoadedDriver> loadedDriverFromListing(std::string_view listing) {
  for (const std::string& line : helperkit::nonEmptyLines(listing)) {
    std::vector<std::string> words = helperkit::whitespaceFields(line);
    size_t at = 0;
    while (at < words.size() && !helperkit::ProductIDs::isLoadedKext(words[at])) ++at;
    if (at == words.size()) continue;
    std::string rest;
    // Joins only the words after the match, so a parenthesis earlier in the line cannot be taken
    // for the version.
    for (size_t i = at + 1; i < words.size(); ++i) rest += (rest.empty() ? "" : " ") + words[i];
    DriverInformation::LoadedDriver loaded;
    size_t open = rest.find('(');
    size_t close = open == std::string::npos ? std::string::npos : rest.find(')', open);
    // Without a complete pair of parentheses the driver still counts as loaded, with neither
    // version nor UUID.
    if (close == std::string::npos) return loaded;
    std::string version = helperkit::trimmingWhitespaceAndNewlines(rest.substr(open + 1, close - open - 1));
    if (!version.empty()) loaded.version = version;
    std::vector<std::string> after = helperkit::whitespaceFields(rest.substr(close + 1));
    // A word that does not parse leaves the UUID empty, which restartNeeded treats as unknown.
    if (!after.empty()) loaded.uuid = UUID::parse(after.front());
    return loaded;
  }
  return std::nullopt;
}

DriverUpdateFacts DriverUpdateFacts::noDriver() { return DriverUpdateFacts{}; }

// Bundled, loaded and installed facts all agree, so comparing them finds no difference.
DriverUpdateFacts DriverUpdateFacts::mockCurrent() {
  DriverUpdateFacts f;
  f.bundledKext = mockKextUUID();
  f.loadedKext = mockKextUUID();
  f.installedKext = mockKextUUID();
  f.bundledVersion = "0.8.7";
  f.loadedVersion = "0.8.7";
  f.loadedKnown = true;
  f.bundledFS = "0.8.7|aaaaaaaaaaaa|mount_quillmere=11111111";
  f.installedFS = f.bundledFS;
  f.installedQuillmere = "0.1.0";
  return f;
}

QuillmereUpdateSystem QuillmereUpdateSystem::live() {
  // Refused requests come back as AppHelperRejection (appHelperClient).
  QuillmereUpdateSystem s;
  s.readHelper = [] { return appHelperClient().statusForUpdate(5); };
  // The body runs inside the helper kit's callback and gets its own byte copy of the form.
  s.authorize = [](const std::string& prompt, const std::function<void(const Authorization&)>& body) {
    helperkit::withPromptedAuthorization(prompt, [&](const helperkit::AuthorizationExternalForm& form) {
      body(Authorization(form.begin(), form.end()));
    });
  };
  s.restartForUpdate = [] { appHelperClient().restartForUpdate(10); };
  s.installDriver = [](const Authorization& form, const UUID& kextUUID) {
    helperkit::AuthorizationExternalForm external{};
    // The size is checked before the copy because the target is a fixed-size array: a longer form
    // would write past its end and a shorter one would leave zero bytes behind.
    if (form.size() != external.size()) {
      throw helperkit::HelperClientError::rejected("The authorization is not valid.");
    }
    std::copy(form.begin(), form.end(), external.begin());
    return appHelperClient().installDriver(kextUUID.text(), external, 150);
  };
  // Whole seconds, as the helper's waits count them.
  s.sleep = [](std::chrono::nanoseconds d) {
    // The cast cuts toward zero: 1.9 seconds sleeps for 1, and anything under a second does not
    // sleep.
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::seconds>(d));
  };
  return s;
}

QuillmereUpdateSystem QuillmereUpdateSystem::offline() {
  // Builds a new error for each call; the callbacks hold copies of it, so they do not depend on
  // this function's locals.
  auto offline = [] { return helperkit::HelperClientError::unavailable("offline"); };
  QuillmereUpdateSystem s;
  // The return type is spelled out because a lambda that only throws would deduce void and not fit
  // the callback.
  s.readHelper = [offline]() -> helperkit::HelperStatus { throw offline(); };
  s.authorize = [offline](const std::string&, const std::function<void(const Authorization&)>&) { throw offline(); };
  s.restartForUpdate = [offline] { throw offline(); };
  s.installDriver = [offline](const Authorization&, const UUID&) -> std::string { throw offline(); };
  // Returns at once, so code that waits between tries does not slow down.
  s.sleep = [](std::chrono::nanoseconds) {};
  return s;
}

}  // namespace qm::core
