// Who may ask the helper for what, beyond the user id of the connection.
//
// Caller code.  When the helper's own code seal names a team, a caller must
// be the app or the helper program itself, sealed by that team.  The
// requirement keeps the platform's text form
//
//   anchor apple generic and certificate leaf[subject.OU] = "T" and
//   (identifier "com.marrowbylabs.quillmere" or identifier
//   "com.marrowbylabs.quillmere.helper")
//
// and is read here by a small evaluator for exactly that form.  The peer is
// found by SO_PEERCRED (the pid at connect time); its running image is
// /proc/PID/exe, checked with the project's code seals (qm-codeseal,
// QuillmereHelperKit/code_signature.h).  Answers: MD-H103 when the peer or
// its program cannot be found or the requirement does not read; MD-H104 when
// the running image is no longer the file at its path (replaced or deleted
// since it started: an update while the app runs); MD-H105 for every other
// failure.  Linux credentials carry no exec generation: a process could
// connect and then exec the genuine app; the user-id check stays the first
// line of defence.
//
// Destructive right.  The app proves that the user allowed a destructive
// action with a 32-byte authorization form (QuillmereHelperKit/
// authorization.h: minted by the authority, bound to uid, right and expiry,
// used once).  The helper grants the right only when the form verifies for
// the connection's uid and that uid holds the right in the authorization
// policy: a root-owned file, not writable by others, with lines
// "<right> <uid>" (who passed the right's rule, "authenticate-admin-
// nonshared": an administrator granted the right to that user) and the
// right's definition "<right> rule authenticate-admin-nonshared", which the
// daemon writes at start-up when it runs as root (registerDestructiveRight).
// On a desktop system the same check maps to polkit: the app runs
// pkcheck/CheckAuthorization with the action id of the right and
// AllowUserInteraction, and the helper asks polkit for the peer's pid
// without interaction.  Forms never reach a log.

#ifndef QM_QUILLMEREHELPER_CALLER_TRUST_H_
#define QM_QUILLMEREHELPER_CALLER_TRUST_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "QuillmereHelper/helper_log.h"
#include "QuillmereHelperKit/authorization.h"
#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/md_code.h"
#include "QuillmereHelperKit/secret_text.h"

namespace qm::helper {

// The requirement for callers of a helper sealed by `team`; none for no
// team, an empty one, or one with characters other than letters and digits.
std::optional<std::string> callerRequirement(const std::optional<std::string>& team);

// Whether the process `pid` meets the requirement; none when it does, else
// MD-H103, MD-H104 or MD-H105 (above).
std::optional<helperkit::MDCode> callerCodeCheck(const std::string& requirement, pid_t pid,
                                                 const helperkit::CodeSignatures& signatures,
                                                 const std::string& procRoot = "/proc");

// The trust check of the checker inside the app bundle, made before the
// helper runs it as root: none when it may run, else the refusal (MD-H128
// no readable file, MD-H129 no valid seal, MD-H131 a seal of another team
// than the helper's own; a seal without a team passes only for a helper
// without one).  The message reads "Refusing bundled fsck: <reason>
// (<path>).".
std::optional<std::pair<helperkit::MDCode, std::string>> checkerTrustRefusal(
    const std::string& path, const helperkit::CodeSignatures& signatures);

// Defines the destructive right in the policy file: when its one rule line
// already names "authenticate-admin-nonshared" it logs "authorization right
// <right>: already configured" and changes nothing; otherwise the file is
// rewritten (atomically; its grant lines kept, other rule lines of the
// right dropped) and "...: registration result <status>" is logged.  A
// policy file that exists but is unsafe or unreadable logs "...: could not
// create authorization (<status>)" and stays as it is.  Start-up goes on in
// every case.
void registerDestructiveRight(const std::string& policyPath, const HelperLog& log);

class DestructiveAuthorization {
 public:
  DestructiveAuthorization(std::string keyPath, std::string policyPath, const HelperLog& log)
      : keyPath_(std::move(keyPath)), policyPath_(std::move(policyPath)), log_(log) {}

  // The form (Base64 text) grants the destructive right to `peer`.  Absent,
  // not Base64 or not 32 bytes: false without a log line.  A form the
  // authority refuses logs "authorization: external form refused, <status>";
  // a uid the policy does not name logs "authorization: right refused,
  // <status>".
  bool isAuthorized(const std::optional<helperkit::SecretText>& form, uid_t peer, bool consume);

 private:
  std::shared_ptr<helperkit::AuthorizationAuthority> authority();
  bool policyGrants(uid_t peer) const;

  std::string keyPath_;
  std::string policyPath_;
  const HelperLog& log_;
  std::mutex mu_;
  std::shared_ptr<helperkit::AuthorizationAuthority> authority_;  // guarded by mu_, opened on first use
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_CALLER_TRUST_H_
