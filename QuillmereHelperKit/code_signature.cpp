/*
 * Making and checking a seal both start from sealPlace, which hashes what is on disk into a map
 * from path to digest. Signing serialises that map with the identifier and team, signs the bytes
 * and writes the seal; checking builds the map afresh, reads the seal, picks the key by the team
 * it names, verifies the signature and compares the two maps. A failed check yields none, while a
 * failed signing throws. Only the program's own team is kept between calls.
 */
#include "QuillmereHelperKit/code_signature.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <stdexcept>

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/digest.h"
#include "QuillmereHelperKit/driver_files.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/tree_walk.h"

namespace qm::helperkit {

namespace {

using FileDigests = std::map<std::string, std::string>;

// Besides the format, this keeps team names fit for keyOf, which builds a file name from them: no
// "/" or "." can pass, and "none" can never be a team.
bool validTeam(std::string_view team) {
  if (team.size() != 10) return false;
  for (char c : team) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The file is read whole into memory before hashing, so one that does not read as ok within the
// cap has no digest and its code can be neither sealed nor validated.
std::optional<std::string> digestOf(const std::string& path) {
  CappedRead r = readFileCapped(path, DriverFiles::kMaxExecutableBytes);
  if (r.status != CappedRead::Status::ok) return std::nullopt;
  return lowerHex(sha256(r.bytes));
}

// Every regular file below `folder` by its relative path, except `skip`;
// false for a link, a special file, an unreadable file or a tree beyond the
// bounds.
bool collectFiles(const std::string& folder, const std::string& skip, FileDigests* out) {
  return walkTree(folder, {32, CodeSeal::kMaxFiles},
                  [&](const std::string& relative, const struct stat& st) {
                    if (S_ISDIR(st.st_mode)) return true;
                    if (!S_ISREG(st.st_mode)) return false;
                    // A seal cannot contain its own digest. Skipping it also lets a bundle be
                    // sealed again with the old seal still in place.
                    if (relative == skip) return true;
                    std::optional<std::string> digest = digestOf(folder + "/" + relative);
                    if (!digest) return false;
                    (*out)[relative] = *digest;
                    return true;
                  });
}

// Where the seal of the code at `path` lives and what it must name; none
// when `path` is neither a real folder nor a regular file.
struct SealPlace {
  std::string sealPath;
  // Keys are relative to the folder for a bundle, and the bare file name for a single file.
  FileDigests files;
};

std::optional<SealPlace> sealPlace(const std::string& path) {
  struct stat st;
  // lstat does not follow a link, so a link given as the path itself is refused by the type checks
  // below.
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  SealPlace place;
  if (S_ISDIR(st.st_mode)) {
    place.sealPath = path + "/" + std::string(CodeSeal::bundleSealPath);
    if (!collectFiles(path, std::string(CodeSeal::bundleSealPath), &place.files)) {
      return std::nullopt;
    }
    return place;
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // Only the last path component is sealed: "/opt/tool" is recorded as "tool" with its seal at
  // "/opt/tool.seal". The pair can move to another folder together, but renaming the file breaks
  // the match.
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::optional<std::string> digest = digestOf(path);
  if (!digest) return std::nullopt;
  place.sealPath = path + std::string(CodeSeal::fileSealSuffix);
  place.files[name] = *digest;
  return place;
}

}  // namespace

std::optional<CodeSeal> CodeSeal::read(std::string_view text) {
  if (text.size() > kMaxSealBytes) return std::nullopt;
  // Base64url has no ".", so the first one is the separator; a second would land in the signature
  // part and be refused there.
  size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  CodeSeal seal;
  std::optional<std::string> payload = base64URLDecode(text.substr(0, dot));
  std::optional<std::string> signature = base64URLDecode(text.substr(dot + 1));
  if (!payload || !signature) return std::nullopt;
  // The decoded bytes are kept as they came, because the signature covers them and not the parsed
  // JSON, which could serialise differently.
  seal.payload = std::move(*payload);
  seal.signature = std::move(*signature);
  try {
    Json doc = parseObject(seal.payload);
    ObjectReader reader(doc);
    if (reader.required<int64_t>("v") != 1) return std::nullopt;
    seal.information.identifier = reader.required<std::string>("identifier");
    seal.information.teamIdentifier = reader.optional<std::string>("team");
    seal.files = reader.required<std::map<std::string, std::string>>("files");
  } catch (const DecodeError&) {
    return std::nullopt;
  }
  const std::optional<std::string>& team = seal.information.teamIdentifier;
  // Must stay ahead of any key lookup, since the team is still an unverified claim when keyOf uses
  // it.
  if (team && !validTeam(*team)) return std::nullopt;
  return seal;
}

void CodeSeal::sign(const std::string& path, const std::string& identifier,
                    const std::optional<std::string>& team, const P256PrivateKey& key) {
  if (team && !validTeam(*team)) throw std::runtime_error("not a team identifier: " + *team);
  // All digests are taken before the seal is written, so a failure here leaves an earlier seal
  // untouched.
  std::optional<SealPlace> place = sealPlace(path);
  if (!place) throw std::runtime_error("cannot seal " + path);
  Json payload = Json::object();
  payload["v"] = 1;
  payload["identifier"] = identifier;
  if (team) payload["team"] = *team;
  payload["files"] = place->files;
  std::string bytes = compactText(payload);
  // The same string is encoded and signed; serialising twice would risk a signature over different
  // bytes.
  std::string seal = base64URLEncode(bytes) + "." + base64URLEncode(key.sign(bytes));
  SafeWriteOptions options;
  options.folderOwner = std::nullopt;  // fixtures and build trees of any user
  options.createFolders = 0755;
  writeFileAtomically(place->sealPath, seal, options);
}

SealedCodeSignatures::SealedCodeSignatures(std::string trustStore, std::string program,
                                           uid_t owner)
    : trustStore_(std::move(trustStore)), program_(std::move(program)), owner_(owner) {}

std::optional<P256PublicKey> SealedCodeSignatures::keyOf(
    const std::optional<std::string>& team) const {
  // Code without a team is looked up under a fixed name, so it too needs a key in the trust store.
  const std::string name = team ? *team : "none";
  try {
    std::optional<std::string> pem =
        readTrustedFile(trustStore_ + "/" + name + ".pem", owner_, S_IWGRP | S_IWOTH, 4096);
    if (!pem) return std::nullopt;
    return P256PublicKey::fromPEM(*pem);
  } catch (const SafeFileError&) {
    // An untrusted key file and a malformed key both end as no key, so validSignature reports none
    // instead of throwing.
    return std::nullopt;
  } catch (const KeyError&) {
    return std::nullopt;
  }
}

std::optional<CodeSigningInformation> SealedCodeSignatures::validSignature(
    const std::string& path) const {
  std::optional<SealPlace> place = sealPlace(path);
  if (!place) return std::nullopt;
  CappedRead r = readFileCapped(place->sealPath, CodeSeal::kMaxSealBytes);
  if (r.status != CappedRead::Status::ok) return std::nullopt;
  std::optional<CodeSeal> seal = CodeSeal::read(r.bytes);
  if (!seal) return std::nullopt;
  // The team comes from the seal itself and only selects which key to try. Nothing from the
  // payload is returned until that key has verified it and the file maps agree.
  std::optional<P256PublicKey> key = keyOf(seal->information.teamIdentifier);
  if (!key || !key->verify(seal->payload, seal->signature)) return std::nullopt;
  // Strict: exactly the files there are, each with its digest.
  if (seal->files != place->files) return std::nullopt;
  return seal->information;
}

std::optional<std::string> SealedCodeSignatures::ownTeam() const {
  // The result is kept even when it is none, so a seal or key added later is not noticed by this
  // object. The flag also makes concurrent first calls wait for one computation.
  std::call_once(ownTeamOnce_, [this] {
    char target[4096];
    ssize_t n = readlink(program_.c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so the length comes from n. Resolving first is needed
    // because sealPlace refuses links and looks for the seal beside the real file; a program path
    // that is not a link is used as given.
    std::string program = n > 0 ? std::string(target, static_cast<size_t>(n)) : program_;
    std::optional<CodeSigningInformation> info = validSignature(program);
    if (info) ownTeam_ = info->teamIdentifier;
  });
  return ownTeam_;
}

bool SealedCodeSignatures::allowsUnteamed() const {
  struct stat st;
  std::string marker = trustStore_ + "/development";
  try {
    // The folder is checked before the marker, since a marker means something only where others
    // cannot create one.
    checkTrustedFolder(trustStore_, owner_);
  } catch (const SafeFileError&) {
    return false;
  }
  // The marker must be a real file belonging to the owner; a link with that name does not count.
  return lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner_;
}

const CodeSignatures& CodeSignatures::system() {
  // Built on the first call and shared afterwards, so the path root is resolved once and the
  // cached team serves the whole process.
  static const SealedCodeSignatures signatures(
      PathRoot::resolve("/etc/marrowby-drive/trusted-teams"), "/proc/self/exe");
  return signatures;
}

}  // namespace qm::helperkit
