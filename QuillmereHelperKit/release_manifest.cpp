/*
 * Reads the signed manifest of an update, checks a downloaded archive against it and supplies the
 * public keys for each release channel. ReleaseTrust::keysFor builds a key table, parse takes such
 * a table with the manifest text and either returns a ReleaseManifest or throws, and verifyArchive
 * then compares a file with the size and digest held in that manifest. Between JSON and
 * ReleaseManifest stands Wire, whose members have the right types but unchecked values. No state
 * is kept between calls apart from two constant identifier lists.
 */
#include "QuillmereHelperKit/release_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/digest.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "platform/unicode/unicode_categories.h"
#include "platform/unicode/utf8.h"

namespace qm::helperkit {

namespace {

// The maker's release keys.  Their private halves are kept by the release
// tooling, never here.
constexpr std::string_view kReleaseKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEN82uDE/c9nUAs1gyqM165OGni0aT\n"
    "t3MufOZ+wrEyr9ITdPZ6m/A26B/hJ+kdLg8Ob7fEaAZUB75mlDQi/D202A==\n"
    "-----END PUBLIC KEY-----";
constexpr std::string_view kTestChannelKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEAScXhlei1rUpd0gJsbzwbWJmTRdP\n"
    "0qwbFOC4aQ6VO/l3PS1aywysA85/ElF/xeh7i23LCr+acBzm74LeY72LFA==\n"
    "-----END PUBLIC KEY-----";

std::string describe(ReleaseManifestError::Kind kind, const std::string& detail) {
  using K = ReleaseManifestError::Kind;
  switch (kind) {
    case K::unknownKey:
      return "The release manifest is signed with a key that is not trusted (" + detail + ").";
    case K::invalidPayload:
      return "The release manifest is not valid: " + detail + ".";
    case K::archiveMismatch:
      return "The downloaded update does not match its manifest: " + detail + ".";
    case K::invalidFormat:
      return "The release manifest is not in the expected format.";
    case K::invalidSignature:
      return "The release manifest's signature does not verify.";
  }
  return {};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One or more ASCII digits from `at`; the position after them, or npos.
size_t digits(std::string_view t, size_t at) {
  size_t start = at;
  while (at < t.size() && isDigit(t[at])) at++;
  return at > start ? at : std::string_view::npos;
}

// Runs of digits joined by single dots, between `min` and `max` runs.
bool dottedDigits(std::string_view t, size_t min, size_t max) {
  size_t runs = 0, at = 0;
  while (true) {
    // A dot must be followed by a digit: for "1.2." the last call starts at the end of the text,
    // finds none and gives npos, so the text is refused, as is an empty one.
    at = digits(t, at);
    if (at == std::string_view::npos) return false;
    runs++;
    if (at == t.size()) return runs >= min && runs <= max;
    if (t[at] != '.') return false;
    at++;
  }
}

// True for an empty text, so callers test for emptiness or an exact length themselves.
bool allOf(std::string_view t, bool (*ok)(char)) {
  for (char c : t) {
    if (!ok(c)) return false;
  }
  return true;
}

bool archiveNameOK(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) return false;
  // The length test comes first because size() - 4 would wrap round for a shorter name.
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) return false;
  // Control characters also exist outside ASCII: the bytes C2 85 are the one character U+0085,
  // which only decoding brings to light. A name that is not valid UTF-8 is refused.
  std::optional<std::vector<uint32_t>> cps = unicode::DecodeUTF8(name);
  if (!cps) return false;
  for (uint32_t cp : *cps) {
    if (cp == 0 || unicode::IsControl(cp)) return false;
  }
  return true;
}

struct Wire {
  int64_t v;
  std::string kind, kid, product, version;
  int64_t build;
  std::string buildDate, minMacOS, bundleID, teamID, helper, archive;
  int64_t size;
  std::string sha256, issued;

  // A member that is missing or has another type ends the reading with DecodeError, which parse
  // reports as "fields". Dates stay text until parse converts them.
  static Wire fromJSON(const Json& doc) {
    ObjectReader r(doc);
    Wire w;
    w.v = r.required<int64_t>("v");
    w.kind = r.required<std::string>("kind");
    w.kid = r.required<std::string>("kid");
    w.product = r.required<std::string>("product");
    w.version = r.required<std::string>("version");
    w.build = r.required<int64_t>("build");
    w.buildDate = r.required<std::string>("build_date");
    w.minMacOS = r.required<std::string>("min_macos");
    w.bundleID = r.required<std::string>("bundle_id");
    w.teamID = r.required<std::string>("team_id");
    w.helper = r.required<std::string>("helper");
    w.archive = r.required<std::string>("archive");
    w.size = r.required<int64_t>("size");
    w.sha256 = r.required<std::string>("sha256");
    w.issued = r.required<std::string>("issued");
    return w;
  }
};

[[noreturn]] void invalid(const std::string& detail) {
  throw ReleaseManifestError::invalidPayload(detail);
}

}  // namespace

// The base class is initialised before the members, so describe reads the detail before it is
// moved into detail_.
ReleaseManifestError::ReleaseManifestError(Kind kind, std::string detail)
    : std::runtime_error(describe(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

ReleaseManifest ReleaseManifest::parse(std::string_view text, const TrustedKeys& trusted) {
  // The length is checked before anything is decoded; the ASCII blanks
  // around the text are dropped first so that a huge text is refused
  // without looking at its characters.
  size_t b = 0, e = text.size();
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (b < e && blank(text[b])) b++;
  while (e > b && blank(text[e - 1])) e--;
  // A loose first bound of 65536 bytes, which leaves room for the trimming below to remove more.
  // The exact limit of 16384 applies to what remains.
  if (e - b > 4 * maxTextBytes) throw ReleaseManifestError::invalidFormat();
  std::string trimmed = trimmingWhitespaceAndNewlines(text.substr(b, e - b));
  if (trimmed.size() > maxTextBytes) throw ReleaseManifestError::invalidFormat();

  size_t dot = trimmed.find('.');
  if (dot == std::string::npos || trimmed.find('.', dot + 1) != std::string::npos) {
    throw ReleaseManifestError::invalidFormat();
  }
  std::optional<std::string> payload = base64URLDecode(std::string_view(trimmed).substr(0, dot));
  std::optional<std::string> signature = base64URLDecode(std::string_view(trimmed).substr(dot + 1));
  if (!payload || !signature) throw ReleaseManifestError::invalidFormat();

  Json doc;
  try {
    // Parsing has to come before the signature check because "kid", which chooses the key, is
    // inside the payload.
    doc = parseObject(*payload);
  } catch (const DecodeError&) {
    throw ReleaseManifestError::invalidFormat();
  }
  // Looked up by hand so that a missing or non-text "kid" counts as a format error and not as a
  // wrong field.
  auto kid = doc.find("kid");
  if (kid == doc.end() || !kid->is_string()) throw ReleaseManifestError::invalidFormat();
  auto key = trusted.find(kid->get<std::string>());
  if (key == trusted.end()) throw ReleaseManifestError::unknownKey(kid->get<std::string>());
  // The signature covers the decoded bytes, the same ones doc was parsed from, not the base64url
  // text.
  if (!key->second.verify(*payload, *signature)) throw ReleaseManifestError::invalidSignature();

  Wire w;
  try {
    w = Wire::fromJSON(doc);
  } catch (const DecodeError&) {
    invalid("fields");
  }
  auto upperOrDigit = [](char c) { return (c >= 'A' && c <= 'Z') || isDigit(c); };
  auto bundleChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '.' || c == '-';
  };
  // Upper case is refused because verifyArchive compares the digest as text with the output of
  // lowerHex.
  auto lowerHexDigit = [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
  if (w.v != 1) invalid("version " + std::to_string(w.v));
  if (w.kind != "release") invalid("kind " + w.kind);
  if (w.product != product) invalid("product " + w.product);
  if (!dottedDigits(w.version, 3, 4)) invalid("app version");
  if (w.build < 1) invalid("build");
  if (!dottedDigits(w.minMacOS, 1, 3)) invalid("minimum macOS");
  if (w.bundleID.empty() || !allOf(w.bundleID, bundleChar)) invalid("bundle id");
  if (w.teamID.size() != 10 || !allOf(w.teamID, upperOrDigit)) invalid("team id");
  if (w.helper.empty()) invalid("helper version");
  if (!archiveNameOK(w.archive)) invalid("archive name");
  if (w.size < 1) invalid("size");
  if (w.sha256.size() != 64 || !allOf(w.sha256, lowerHexDigit)) invalid("sha256");
  std::optional<UTCSeconds> buildDate = parseUTCTimestamp(w.buildDate);
  std::optional<UTCSeconds> issued = parseUTCTimestamp(w.issued);
  if (!buildDate || !issued) invalid("dates");

  // The values fill the members in their declared order. Many neighbours are strings, so swapping
  // two here or in the struct would still compile and fill the wrong fields.
  return ReleaseManifest{w.kid,     w.version, w.build,   *buildDate, w.minMacOS, w.bundleID,
                         w.teamID,  w.helper,  w.archive, w.size,     w.sha256,   *issued};
}

void ReleaseManifest::verifyArchive(const std::string& path) const {
  // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link; links
  // in the folders before it are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), path);
  // A folder can be opened for reading, so it is refused here, with EINVAL.
  if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path);
  if (st.st_size != size) {
    throw ReleaseManifestError::archiveMismatch("size " + std::to_string(st.st_size) +
                                                ", expected " + std::to_string(size));
  }
  SHA256Stream hash;
  std::vector<char> chunk(1 << 20);
  int64_t total = 0;
  while (true) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), path);
    if (n == 0) break;
    hash.update(chunk.data(), static_cast<size_t>(n));
    total += n;
  }
  // The file may have changed since fstat: if it had 1042 bytes then and was cut to 1000 during
  // the reading, total is 1000 and the digest is not consulted.
  if (total != size) {
    throw ReleaseManifestError::archiveMismatch("size " + std::to_string(total) + ", expected " +
                                                std::to_string(size));
  }
  if (lowerHex(hash.finish()) != sha256) {
    throw ReleaseManifestError::archiveMismatch("SHA-256 differs");
  }
}

// One key that does not load fails the whole table, so keysFor throws even when that key is not
// one its channel would get.
TrustedKeys ReleaseKeys::publicKeys() {
  TrustedKeys keys;
  keys.emplace("rel-1", P256PublicKey::fromPEM(kReleaseKey));
  keys.emplace("reltest-1", P256PublicKey::fromPEM(kTestChannelKey));
  return keys;
}

// The lists are built once, on first use, and last until the program ends, so the returned
// reference stays valid.
const std::vector<std::string>& ReleaseTrust::releaseKids(ReleaseChannel channel) {
  static const std::vector<std::string> test{"rel-1", "reltest-1"};
  static const std::vector<std::string> live{"rel-1"};
  return channel == ReleaseChannel::test ? test : live;
}

TrustedKeys ReleaseTrust::keysFor(ReleaseChannel channel) {
  TrustedKeys all = ReleaseKeys::publicKeys();
  TrustedKeys out;
  for (const std::string& kid : releaseKids(channel)) {
    auto it = all.find(kid);
    // An identifier without a key in the table is left out silently; a manifest that names it then
    // fails in parse with unknownKey.
    if (it != all.end()) out.emplace(kid, it->second);
  }
  return out;
}

}  // namespace qm::helperkit
