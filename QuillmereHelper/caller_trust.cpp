/*
 * Decides whether a connecting process runs an accepted program, whether the bundled checker may
 * run, and whether a user may take destructive actions. callerRequirement writes a requirement as
 * text and readRequirement parses it back for callerCodeCheck, so the two must agree to the
 * character. The destructive right rests on a policy file that registerDestructiveRight maintains
 * and policyGrants consults, both through readPolicy and its ownership checks. isAuthorized tests
 * a form's shape, then the form itself, then the policy, and uses the form up last.
 */
#include "QuillmereHelper/caller_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <sstream>
#include <vector>

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/helper_protocol.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::helper {

using helperkit::MDCode;

namespace {

// Shared by the writer and the parser of requirements. The trailing space is part of the match, as
// the quoted team follows at once.
constexpr std::string_view kOpening = "anchor apple generic and certificate leaf[subject.OU] = ";
// Both compared with and written to the policy file, so a registration finds its own earlier
// result already configured.
constexpr std::string_view kDestructiveRule = "authenticate-admin-nonshared";
constexpr size_t kMaxPolicyBytes = 65536;

// The policy file's text: a regular root-owned file (not a link) that group
// and others cannot write, of at most 64 KiB; none otherwise.
std::optional<std::string> readPolicy(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO from stalling it. The
  // checks that follow use the open descriptor, so the file examined is the file read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // The mask 022 picks the write bits of group and others: 0644 passes, 0666 does not.
  bool safe = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
              st.st_size <= static_cast<off_t>(kMaxPolicyBytes);
  std::string text;
  if (safe) {
    text.resize(static_cast<size_t>(st.st_size));
    // A read shorter than the recorded size counts as a failure. An empty file passes with 0 == 0
    // and yields empty text, which is not the same as none.
    safe = ::read(fd, text.data(), text.size()) == st.st_size;
  }
  ::close(fd);
  if (!safe) return std::nullopt;
  return text;
}

// Runs of white space count as one separator. A blank line gives an empty list, so callers test
// the size before they index.
std::vector<std::string> wordsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The lines of a policy text, split into words.
std::vector<std::vector<std::string>> policyLines(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) out.push_back(wordsOf(l));
  return out;
}

// The parsed requirement. The identifiers are alternatives, and a successful parse yields at least
// one.
struct Requirement {
  std::string team;
  std::vector<std::string> identifiers;
};

// Reads `"text"` at `pos`; advances past it.
std::optional<std::string> quoted(std::string_view s, size_t& pos) {
  // There are no escapes: the next quote ends the text. With "AB" at position 0 the result is AB
  // and pos becomes 4. On failure pos stays where it was.
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  size_t end = s.find('"', pos + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string out(s.substr(pos + 1, end - pos - 1));
  pos = end + 1;
  return out;
}

// Advances only past matched text, so pos cannot pass the end, where substr would throw. At the
// end itself the piece is empty and no word matches.
bool literal(std::string_view s, size_t& pos, std::string_view word) {
  if (s.substr(pos, word.size()) != word) return false;
  pos += word.size();
  return true;
}

std::optional<Requirement> readRequirement(std::string_view s) {
  Requirement r;
  size_t pos = 0;
  if (!literal(s, pos, kOpening)) return std::nullopt;
  std::optional<std::string> team = quoted(s, pos);
  if (!team || !literal(s, pos, " and (")) return std::nullopt;
  r.team = *team;
  // Each round reads one identifier, then either the closing bracket, which ends the list, or " or
  // ", which demands another.
  for (;;) {
    if (!literal(s, pos, "identifier ")) return std::nullopt;
    std::optional<std::string> id = quoted(s, pos);
    if (!id) return std::nullopt;
    r.identifiers.push_back(*id);
    if (literal(s, pos, ")")) break;
    if (!literal(s, pos, " or ")) return std::nullopt;
  }
  // Text after the bracket could add a condition that this parser does not know, so the whole
  // requirement is refused.
  if (pos != s.size()) return std::nullopt;
  return r;
}

}  // namespace

std::optional<std::string> callerRequirement(const std::optional<std::string>& team) {
  if (!team || team->empty()) return std::nullopt;
  // The team is placed between quotes, and a quote inside it would end it early when the text is
  // parsed. The unsigned type matters because isalnum is undefined for negative values.
  for (unsigned char c : *team) {
    if (!std::isalnum(c)) return std::nullopt;
  }
  std::string ids = "identifier \"" + std::string(helperkit::ProductIDs::app) + "\" or identifier \"" +
                    std::string(helperkit::ProductIDs::helper) + "\"";
  return std::string(kOpening) + "\"" + *team + "\" and (" + ids + ")";
}

std::optional<MDCode> callerCodeCheck(const std::string& requirement, pid_t pid,
                                      const helperkit::CodeSignatures& signatures,
                                      const std::string& procRoot) {
  std::optional<Requirement> req = readRequirement(requirement);
  // Refuses an unreadable requirement before the process is looked at. A pid of 0 or less names no
  // single process.
  if (!req || pid <= 0) return MDCode::H103;
  std::string exeLink = procRoot + "/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(exeLink.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return MDCode::H103;
  // readlink adds no terminator, so the string is built from the returned length.
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this suffix to the link text once the running file has been unlinked. It is
  // tested before the stat calls.
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return MDCode::H104;
  }
  struct stat running, onDisk;
  // Following the exe link reaches the image that is really running, even if another file now has
  // its path.
  if (::stat(exeLink.c_str(), &running) != 0) return MDCode::H103;
  // Device and inode together identify a file. After an update has put a new file at the path the
  // inodes differ, and since the seal below is checked by path, it would otherwise vouch for a
  // program that is not the one running.
  if (::stat(path.c_str(), &onDisk) != 0 || running.st_dev != onDisk.st_dev || running.st_ino != onDisk.st_ino) {
    return MDCode::H104;
  }
  std::optional<helperkit::CodeSigningInformation> info = signatures.validSignature(path);
  // A seal without a team compares unequal to the required team and is refused as well.
  if (!info || info->teamIdentifier != req->team) return MDCode::H105;
  for (const std::string& id : req->identifiers) {
    if (info->identifier == id) return std::nullopt;
  }
  return MDCode::H105;
}

std::optional<std::pair<MDCode, std::string>> checkerTrustRefusal(const std::string& path,
                                                                 const helperkit::CodeSignatures& signatures) {
  // The reasons end in an opening bracket, which the path and the closing characters complete.
  auto refusal = [&](MDCode code, const std::string& reason) {
    return std::make_optional(std::make_pair(code, "Refusing bundled fsck: " + reason + path + ")."));
  };
  if (::access(path.c_str(), R_OK) != 0) return refusal(MDCode::H128, "cannot read code signature (");
  std::optional<helperkit::CodeSigningInformation> info = signatures.validSignature(path);
  if (!info) return refusal(MDCode::H129, "invalid or missing code signature (");
  if (info->teamIdentifier != signatures.ownTeam()) {
    return refusal(MDCode::H131, "signing team differs from the running helper (");
  }
  return std::nullopt;
}

std::shared_ptr<helperkit::AuthorizationAuthority> DestructiveAuthorization::authority() {
  std::lock_guard<std::mutex> g(mu_);
  // A failed open leaves the pointer empty, so the next request tries again. The returned copy
  // keeps the authority alive for use outside the lock.
  if (!authority_) {
    try {
      authority_ = helperkit::AuthorizationAuthority::open(keyPath_, 0);
    } catch (const std::exception& e) {
      log_.write(std::string("authorization: no authority (") + e.what() + ")");
    }
  }
  return authority_;
}

bool DestructiveAuthorization::policyGrants(uid_t peer) const {
  // Read anew for every request, so a change to the grants takes effect without a restart.
  std::optional<std::string> text = readPolicy(policyPath_);
  if (!text) return false;
  for (const std::vector<std::string>& words : policyLines(*text)) {
    // A grant has exactly two words, so the three-word rule line cannot pass for one. The uid is
    // compared as text: 01000 does not grant 1000.
    if (words.size() == 2 && words[0] == helperkit::HelperProtocol::destructiveRight && words[1] == std::to_string(peer)) {
      return true;
    }
  }
  return false;
}

void registerDestructiveRight(const std::string& policyPath, const HelperLog& log) {
  const std::string right(helperkit::HelperProtocol::destructiveRight);
  auto line = [&](const std::string& ending) { log.write("authorization right " + right + ending); };
  std::optional<std::string> text = readPolicy(policyPath);
  struct stat st;
  // readPolicy answers none for absent and refused files alike. This separates them, and errno is
  // read straight after the failed lstat, before another call can change it.
  bool missing = !text && ::lstat(policyPath.c_str(), &st) != 0 && errno == ENOENT;
  if (!text && !missing) {
    line(": could not create authorization (" + std::to_string(helperkit::kAuthorizationInternal) + ")");
    return;
  }
  std::string kept;
  std::vector<std::vector<std::string>> rules;
  std::istringstream lines(text.value_or(""));
  for (std::string l; std::getline(lines, l);) {
    std::vector<std::string> words = wordsOf(l);
    // Takes out the right's definitions whatever their length. A grant has a uid as its second
    // word and falls through to the kept lines.
    if (words.size() >= 2 && words[0] == right && words[1] == "rule") {
      rules.push_back(words);
    } else {
      // Every kept line gets its newline back, so the rule appended later starts on a line of its
      // own even if the file ended without one.
      kept += l + "\n";
    }
  }
  // Two correct rule lines, or one with an extra word, do not match and are reduced to a single
  // definition by the rewrite.
  if (rules.size() == 1 && rules[0] == std::vector<std::string>{right, "rule", std::string(kDestructiveRule)}) {
    line(": already configured");
    return;
  }
  int32_t status = helperkit::kAuthorizationSuccess;
  try {
    // Mode 0644 leaves group and others without write access, as readPolicy demands when the file
    // is read again.
    helperkit::writeFileAtomically(policyPath, kept + right + " rule " + std::string(kDestructiveRule) + "\n",
                                   {.mode = 0644, .folderOwner = 0});
  } catch (const std::exception&) {
    status = helperkit::kAuthorizationInternal;
  }
  line(": registration result " + std::to_string(status));
}

bool DestructiveAuthorization::isAuthorized(const std::optional<helperkit::SecretText>& form, uid_t peer,
                                            bool consume) {
  if (!form) return false;
  std::optional<std::vector<uint8_t>> bytes = helperkit::base64Decode(form->reveal());
  bool shaped = bytes && bytes->size() == 32;
  // The decoded bytes serve only to test the length and are wiped before either outcome returns.
  // The authority gets the text form.
  if (bytes) helperkit::wipe(*bytes);
  if (!shaped) return false;
  std::shared_ptr<helperkit::AuthorizationAuthority> a = authority();
  if (!a) {
    log_.write("authorization: external form refused, " + std::to_string(helperkit::kAuthorizationInternal));
    return false;
  }
  using Verdict = helperkit::AuthorizationAuthority::Verdict;
  // The last argument is false, so this looks at the form without using it up, and a refusal by
  // the policy below does not cost the user the form.
  Verdict v = a->verifyText(*form, peer, helperkit::HelperProtocol::destructiveRight, false);
  if (v == Verdict::otherUser) {
    log_.write("authorization: right refused, " + std::to_string(helperkit::kAuthorizationDenied));
    return false;
  }
  if (v != Verdict::granted) {
    log_.write("authorization: external form refused, " + std::to_string(helperkit::kAuthorizationInvalidRef));
    return false;
  }
  if (!policyGrants(peer)) {
    log_.write("authorization: right refused, " + std::to_string(helperkit::kAuthorizationDenied));
    return false;
  }
  // Used up only once every check passed.
  if (consume && a->verifyText(*form, peer, helperkit::HelperProtocol::destructiveRight, true) != Verdict::granted) {
    // The form was good a moment ago, so something changed in between, for example another request
    // that used it first.
    log_.write("authorization: external form refused, " + std::to_string(helperkit::kAuthorizationInvalidRef));
    return false;
  }
  return true;
}

}  // namespace qm::helper
