/*
 * Reads from an app bundle on disk what it offers as an update. BundleUpdateSource::read() works
 * in a fixed order: version and build from Info.plist, then the signature, then the rest of the
 * package, and the first failure ends it with its own text and code. newestResult() hands a copy
 * of the source to OnThread to do that reading, and newest() reduces the outcome to a package or
 * nothing. The static functions read or check single facts about a bundle and can be used without
 * a source.
 */
#include "QuillmereCore/update_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>

#include "QuillmereCore/driver_command.h"
#include "QuillmereCore/helper_runner.h"
#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "QuillmereHelperKit/utc_time.h"

namespace qm::core {

using helperkit::MDCode;
using helperkit::PropertyList;

namespace {

const char kVersionMissing[] =
    "The source bundle's version information is missing or incomplete. It may still be being written.";
const char kSignatureInvalid[] =
    "The source bundle's signature could not be verified. It may still be being written or have an invalid "
    "signature.";
const char kNoPackage[] = "The update source did not provide a readable, verified package.";

// An unreadable file, a root that is no dictionary and an empty dictionary all give the same empty
// result.
std::optional<PropertyList> infoPlist(const std::string& bundle) {
  auto bytes = helperkit::readWholeFileCapped(bundle + "/Contents/Info.plist", PropertyList::kMaxBytes);
  if (!bytes) return std::nullopt;
  auto plist = PropertyList::parse(*bytes);
  if (!plist || !plist->dictionary() || plist->dictionary()->keys.empty()) return std::nullopt;
  return plist;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Accepts one optional sign and decimal digits, nothing else: "+12" gives 12 and "-3" gives -3,
// while "+-3", "12a" and a text with spaces are refused.
std::optional<int64_t> parseBuildNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    // std::from_chars takes a minus but no plus, so the plus has to go first.
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone do not guarantee a result; a number too large for int64_t is refused here.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<BuildDate> parseInternetDate(std::string_view text) {
  // 19 characters of date and time plus at least one for the zone. Fractions of a second are
  // refused, since the zone must start at position 19.
  if (text.size() < 20) return std::nullopt;
  std::string utc(text.substr(0, 19));
  std::string_view zone = text.substr(19);
  auto base = helperkit::parseUTCTimestamp(utc + "Z");
  if (!base) return std::nullopt;
  if (zone == "Z") return *base;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(zone[1]) || !digit(zone[2]) || !digit(zone[4]) || !digit(zone[5])) return std::nullopt;
  int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  std::chrono::seconds offset((hours * 60 + minutes) * 60);
  // Local time runs ahead of UTC for a plus offset, so it is subtracted: 12:00:00+02:00 is
  // 10:00:00 UTC.
  return zone[0] == '+' ? *base - offset : *base + offset;
}

// newest() gives no reason for a missing package, so every such case gets the same general
// failure.
async::Task<UpdateSourceResult> UpdateSource::newestResult() {
  std::optional<UpdatePackage> package = co_await newest();
  if (!package) co_return UpdateSourceFailure{kNoPackage, MDCode::H115};
  co_return *package;
}

// verify and helperVersion are called without a check and must be set; driverFolder may be empty.
BundleUpdateSource::BundleUpdateSource(std::string bundle, Verify verify, HelperVersionProbe helperVersion,
                                       DriverFolderChoice driverFolder)
    : bundle_(std::move(bundle)),
      verify_(std::move(verify)),
      helperVersion_(std::move(helperVersion)),
      driverFolder_(std::move(driverFolder)) {}

UpdateSourceResult BundleUpdateSource::read() const {
  std::optional<BundleInfo> version = info(bundle_);
  if (!version) {
    // Both keys present means the values are wrong, not that the file is
    // still being written.
    auto plist = infoPlist(bundle_);
    // A build number such as "12a" gives H117, and a missing CFBundleVersion gives H116. The
    // message text is the same for both.
    bool bothKeys = plist && plist->find("CFBundleShortVersionString") && plist->find("CFBundleVersion");
    return UpdateSourceFailure{kVersionMissing, bothKeys ? MDCode::H117 : MDCode::H116};
  }
  // Has to stay ahead of helperVersion_: a probe like siblingHelperVersion starts a program from
  // the bundle, which must not happen before the signature was checked.
  if (!verify_(bundle_)) return UpdateSourceFailure{kSignatureInvalid, MDCode::H118};
  std::string driver = bundle_ + "/Contents/Resources/Driver";
  // The folder choice is also called when the bundle has no driver folder; it then receives an
  // empty value and has the last word.
  std::optional<std::string> candidate = isDirectory(driver) ? std::optional(driver) : std::nullopt;
  UpdatePackage package;
  package.version = version->version;
  package.build = version->build;
  package.helperVersion = helperVersion_(bundle_);
  package.driverFolder = driverFolder_ ? driverFolder_(candidate) : candidate;
  package.buildDate = buildDate(bundle_);
  return package;
}

async::Task<UpdateSourceResult> BundleUpdateSource::newestResult() {
  // Captures a copy of the source, so the work does not depend on this object staying alive.
  std::function<UpdateSourceResult()> body = [self = *this] { return self.read(); };
  OnThread<UpdateSourceResult> work(std::move(body));
  UpdateSourceResult result = co_await work;
  co_return result;
}

async::Task<std::optional<UpdatePackage>> BundleUpdateSource::newest() {
  // Relies on this class having its own newestResult(). The inherited one calls newest(), and the
  // two would call each other without end.
  UpdateSourceResult result = co_await newestResult();
  if (auto* package = std::get_if<UpdatePackage>(&result)) co_return *package;
  co_return std::nullopt;
}

std::optional<BundleInfo> BundleUpdateSource::info(const std::string& bundle) {
  auto plist = infoPlist(bundle);
  if (!plist) return std::nullopt;
  auto version = plist->text("CFBundleShortVersionString");
  auto buildText = plist->text("CFBundleVersion");
  // An empty version text is refused here, an empty build text by parseBuildNumber.
  if (!version || version->empty() || !buildText) return std::nullopt;
  auto build = parseBuildNumber(*buildText);
  if (!build) return std::nullopt;
  return BundleInfo{*version, *build};
}

// A missing or malformed date gives an empty value and does not make read() fail.
std::optional<BuildDate> BundleUpdateSource::buildDate(const std::string& bundle) {
  auto plist = infoPlist(bundle);
  if (!plist) return std::nullopt;
  auto text = plist->text("QuillmereBuildDate");
  return text ? parseInternetDate(*text) : std::nullopt;
}

std::optional<std::string> BundleUpdateSource::helperBinary(const std::string& bundle) {
  std::string path = bundle + "/Contents/MacOS/quillmere-helper";
  struct stat st;
  // Directories can pass the X_OK test too, so the regular-file check is needed as well.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> BundleUpdateSource::parseHelperVersion(std::string_view output) {
  // Line breaks separate words too.
  std::vector<std::string> pieces;
  for (const auto& line : helperkit::nonEmptyLines(std::string(output))) {
    for (auto& w : helperkit::whitespaceFields(line)) pieces.push_back(std::move(w));
  }
  // Only the first two words matter: "quillmere-helper 0.31.31" gives "0.31.31", and later words
  // are ignored.
  if (pieces.size() < 2 || pieces[0] != "quillmere-helper") return std::nullopt;
  const std::string& v = pieces[1];
  // run counts the digits of the current part. "1..3" fails at the second dot, "1.2." at the end
  // with run 0, and "1.2" because it has two parts.
  int parts = 1;
  size_t run = 0;
  for (char c : v) {
    if (c == '.') {
      if (run == 0) return std::nullopt;
      ++parts;
      run = 0;
    } else if (c >= '0' && c <= '9') {
      ++run;
    } else {
      return std::nullopt;
    }
  }
  if (parts != 3 || run == 0) return std::nullopt;
  return v;
}

std::optional<std::string> BundleUpdateSource::siblingHelperVersion(const std::string& bundle, double limitSeconds) {
  auto binary = helperBinary(bundle);
  if (!binary) return std::nullopt;
  try {
    DriverCommandResult r = runDriverCommandBlocking(*binary, {"version"}, limitSeconds);
    return parseHelperVersion(r.output);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool BundleUpdateSource::signatureVerifies(const std::string& bundle) {
  return helperkit::CodeSignatures::system().validSignature(bundle).has_value();
}

// Unlike info(), gives an answer for any bundle: each value falls back on its own, so a bad build
// number becomes 0 while the version is kept.
BundleInfo BundleUpdateSource::launchInfo(const std::string& bundle) {
  BundleInfo result{"0.1.0", 0};
  auto plist = infoPlist(bundle);
  if (!plist) return result;
  if (auto v = plist->text("CFBundleShortVersionString")) result.version = *v;
  if (auto b = plist->text("CFBundleVersion")) result.build = parseBuildNumber(*b).value_or(0);
  return result;
}

}  // namespace qm::core
