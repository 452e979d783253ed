// The signed release manifest that comes with every update archive, and
// the trust the running build puts in its signers.
//
// Text form: base64url(payload) "." base64url(signature), blanks and line
// breaks allowed only around it, at most maxTextBytes.  The payload is a
// JSON object; the signature is a DER ECDSA signature, made with the P-256
// key that the payload's "kid" names, over the payload bytes with SHA-256.
// parse checks, in order: the form, that "kid" is trusted, the signature,
// the payload's members and types, then each field; the first failure
// decides the error.  The only field read before the signature is "kid".
//
// Archive names are used as one path component inside the staging folder,
// so besides the rules of the format ("/" and a leading "." refused, ".zip"
// at the end) a name with a control character or NUL is refused too.

#ifndef QM_QUILLMEREHELPERKIT_RELEASE_MANIFEST_H_
#define QM_QUILLMEREHELPERKIT_RELEASE_MANIFEST_H_

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereHelperKit/enum_table.h"
#include "QuillmereHelperKit/p256.h"
#include "QuillmereHelperKit/utc_time.h"

namespace qm::helperkit {

enum class ReleaseChannel : uint8_t { test, live };

template <>
struct EnumTraits<ReleaseChannel> {
  static constexpr std::array<EnumCase<ReleaseChannel>, 2> kCases{{
      {ReleaseChannel::test, "test"},
      {ReleaseChannel::live, "live"},
  }};
};

// Key identifier to public key.
using TrustedKeys = std::map<std::string, P256PublicKey>;

class ReleaseManifestError : public std::runtime_error {
 public:
  enum class Kind : uint8_t { unknownKey, invalidPayload, archiveMismatch, invalidFormat, invalidSignature };

  static ReleaseManifestError unknownKey(std::string kid) { return {Kind::unknownKey, std::move(kid)}; }
  static ReleaseManifestError invalidPayload(std::string detail) {
    return {Kind::invalidPayload, std::move(detail)};
  }
  static ReleaseManifestError archiveMismatch(std::string detail) {
    return {Kind::archiveMismatch, std::move(detail)};
  }
  static ReleaseManifestError invalidFormat() { return {Kind::invalidFormat, ""}; }
  static ReleaseManifestError invalidSignature() { return {Kind::invalidSignature, ""}; }

  Kind kind() const { return kind_; }
  // The key identifier or the detail; empty for the cases without one.
  const std::string& detail() const { return detail_; }
  // The text shown to the user (also what()).
  std::string errorDescription() const { return what(); }

  friend bool operator==(const ReleaseManifestError& a, const ReleaseManifestError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

 private:
  ReleaseManifestError(Kind kind, std::string detail);
  Kind kind_;
  std::string detail_;
};

struct ReleaseManifest {
  static constexpr std::string_view product = "drive";
  static constexpr size_t maxTextBytes = 16384;

  std::string kid;
  std::string version;
  int64_t build = 0;
  UTCSeconds buildDate;
  std::string minMacOS;
  std::string bundleID;
  std::string teamID;
  std::string helperVersion;
  std::string archive;
  int64_t size = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
  UTCSeconds issued;

  // Throws ReleaseManifestError.
  static ReleaseManifest parse(std::string_view text, const TrustedKeys& trusted);

  // Whether the file at `path` has the manifest's size and SHA-256.  The
  // file is opened once, not through a link, and measured and hashed (in
  // 1 MiB pieces) through that one descriptor; a file that changes size
  // while it is read does not match.  Throws ReleaseManifestError
  // (archiveMismatch) or std::system_error when the file cannot be opened
  // or read.
  void verifyArchive(const std::string& path) const;

  bool isNewerThanBuild(int64_t installedBuild) const { return build > installedBuild; }

  friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

struct ReleaseKeys {
  // Every release key the product knows, loaded anew on each call.  Throws
  // KeyError when a stored key does not load.
  static TrustedKeys publicKeys();
};

struct ReleaseTrust {
  // The key identifiers a channel trusts.
  static const std::vector<std::string>& releaseKids(ReleaseChannel channel);
  // The keys of those identifiers that the key table holds.  Throws
  // KeyError when the table does not load.
  static TrustedKeys keysFor(ReleaseChannel channel);
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_RELEASE_MANIFEST_H_
