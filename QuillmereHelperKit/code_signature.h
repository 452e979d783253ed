// Code signatures, in the form this system gives them on Linux: a detached
// seal per bundle or executable, made by a team's P-256 key and checked
// against a trust store that only root can change.
//
// A seal is one file: base64url(payload) "." base64url(DER signature), the
// signature made over the payload bytes with SHA-256.  The payload is a
// JSON object {"v":1,"identifier":"<signing identifier>","team":"<team>",
// "files":{"<relative path>":"<SHA-256, 64 lower-case hex digits>",...}}
// ("team" left out for code signed without one).  A bundle folder keeps its
// seal at Contents/_CodeSignature/Seal and the seal names every regular file
// below the folder but itself; a single file keeps it beside itself, as
// "<name>.seal", naming that one file.
//
// Checking is strict: the seal must verify with the trust store's key of
// its team ("<TEAM>.pem"; "none.pem" for seals without a team), every file
// it names must be there with its digest, and the folder must hold no
// other file, no link and nothing that is neither file nor folder.  Team
// identifiers are 10 upper-case letters or digits.
//
// The trust store is a folder owned by root that group and others cannot
// write; its key files must be owned by root and not writable by others.
// Trusting code signed without a team (which any key holder could make
// look like ours) takes an explicit development configuration: a file
// named "development" in the trust store.

#ifndef QM_QUILLMEREHELPERKIT_CODE_SIGNATURE_H_
#define QM_QUILLMEREHELPERKIT_CODE_SIGNATURE_H_

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/p256.h"

namespace qm::helperkit {

struct CodeSigningInformation {
  std::string identifier;
  std::optional<std::string> teamIdentifier;

  friend bool operator==(const CodeSigningInformation&, const CodeSigningInformation&) = default;
};

struct CodeSeal {
  static constexpr std::string_view bundleSealPath = "Contents/_CodeSignature/Seal";
  static constexpr std::string_view fileSealSuffix = ".seal";
  static constexpr size_t kMaxSealBytes = 4 << 20;
  static constexpr size_t kMaxFiles = 10000;

  // What a seal's text says, not yet checked against any key or file: the
  // payload bytes and signature, the signing information and the digests
  // by relative path.  None for text that is not a seal.
  std::string payload;
  std::string signature;
  CodeSigningInformation information;
  std::map<std::string, std::string> files;
  static std::optional<CodeSeal> read(std::string_view text);

  // Seals the bundle folder or single file at `path` with `key`, replacing
  // an earlier seal.  Throws std::runtime_error when the code cannot be
  // read or holds a link or special file.
  static void sign(const std::string& path, const std::string& identifier,
                   const std::optional<std::string>& team, const P256PrivateKey& key);
};

// The seam through which the add-on and update checks ask about code.
class CodeSignatures {
 public:
  virtual ~CodeSignatures() = default;
  // The signing information of the code at `path` when its signature is
  // valid (strictly, as above); none otherwise.
  virtual std::optional<CodeSigningInformation> validSignature(const std::string& path) const = 0;
  // The team of the running program's own signature; none when it has no
  // valid signature or no team.
  virtual std::optional<std::string> ownTeam() const = 0;
  // Whether code without a team may be trusted by a program without one.
  virtual bool allowsUnteamed() const = 0;

  // The system's: the trust store "/etc/marrowby-drive/trusted-teams" under
  // the path root, and the running program /proc/self/exe.
  static const CodeSignatures& system();
};

class SealedCodeSignatures final : public CodeSignatures {
 public:
  // `trustStore` must belong to `owner`; `program` is the running program.
  SealedCodeSignatures(std::string trustStore, std::string program, uid_t owner = 0);

  std::optional<CodeSigningInformation> validSignature(const std::string& path) const override;
  // Worked out on first use and kept.
  std::optional<std::string> ownTeam() const override;
  bool allowsUnteamed() const override;

 private:
  std::optional<P256PublicKey> keyOf(const std::optional<std::string>& team) const;

  std::string trustStore_;
  std::string program_;
  uid_t owner_;
  mutable std::once_flag ownTeamOnce_;
  mutable std::optional<std::string> ownTeam_;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_CODE_SIGNATURE_H_
