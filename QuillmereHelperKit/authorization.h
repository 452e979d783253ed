// Destructive authorization: how the app obtains proof that the user
// allowed a destructive action, and how the helper checks that proof.
//
// The proof is a 32-byte external form, sent in a request's
// "authorization" field as standard Base64.  Here it is minted by an
// AuthorizationAuthority that holds a key only root can read:
//
//   nonce (8) | expiry, seconds since 1970, big-endian (4) |
//   uid, big-endian (4) | HMAC-SHA-256 truncated to 16 bytes (16)
//
// The MAC covers a domain tag, the first 16 bytes and the name of the right
// granted (empty for a bare form, which grants nothing).  The helper accepts
// a form only for the right it needs, from the uid it was minted for,
// before it expires, and once.  Forms are secrets: never logged, and wiped
// when no longer needed.
//
// The app side goes through AuthorizationServices, the seam of the
// platform's authorization calls (create, copy rights, make the external
// form, free); AuthorityServices is the Linux-backed version, which mints
// through an authority after asking the user through a prompt.

#ifndef QM_QUILLMEREHELPERKIT_AUTHORIZATION_H_
#define QM_QUILLMEREHELPERKIT_AUTHORIZATION_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "QuillmereHelperKit/helper_client_error.h"
#include "QuillmereHelperKit/secret_text.h"
#include "platform/clock/clock.h"

namespace qm::helperkit {

using AuthorizationExternalForm = std::array<uint8_t, 32>;

// Authorization statuses, with the platform's numbers.
inline constexpr int32_t kAuthorizationSuccess = 0;
inline constexpr int32_t kAuthorizationInvalidRef = -60002;
inline constexpr int32_t kAuthorizationDenied = -60005;
inline constexpr int32_t kAuthorizationCanceled = -60006;
inline constexpr int32_t kAuthorizationInteractionNotAllowed = -60007;
inline constexpr int32_t kAuthorizationInternal = -60008;

// Flags of copyRights.
inline constexpr uint32_t kAuthorizationFlagInteractionAllowed = 1;
inline constexpr uint32_t kAuthorizationFlagExtendRights = 2;
inline constexpr uint32_t kAuthorizationFlagPreAuthorize = 16;

// The text for a status; "authorization error <n>" for one without a text.
std::string authorizationMessage(int32_t status);

// One authorization session.  Destroying it frees it (rights already granted
// are not withdrawn).
class AuthorizationRef {
 public:
  virtual ~AuthorizationRef() = default;
  // Asks for one right; may ask the user when the flags allow interaction,
  // showing `prompt` (the caller's sentence; "" for none).
  virtual int32_t copyRights(std::string_view right, std::string_view prompt, uint32_t flags) = 0;
  // The external form of the session and the rights it holds.
  virtual int32_t makeExternalForm(AuthorizationExternalForm* form) = 0;
};

class AuthorizationServices {
 public:
  virtual ~AuthorizationServices() = default;
  // A session without rights.
  virtual int32_t create(std::unique_ptr<AuthorizationRef>* ref) = 0;
};

// The authorization services the app uses by default; none is installed
// until setDefaultAuthorizationServices is called (the app does at start),
// and until then every destructive authorization is refused.
AuthorizationServices& defaultAuthorizationServices();
void setDefaultAuthorizationServices(std::shared_ptr<AuthorizationServices> services);

// Creates a session; when `askUser`, asks for the destructive right with
// interaction allowed (the user may be prompted); makes the external form
// and calls `body` with it.  The form is wiped and the session freed
// afterwards.  A cancelled prompt throws HelperClientError::cancelled and
// never calls `body`; any other failure throws rejected with
// authorizationMessage.  Without `askUser` the bare form (no right) is
// passed on.
void withDestructiveAuthorizationImpl(bool askUser,
                                      const std::function<void(const AuthorizationExternalForm&)>& body,
                                      AuthorizationServices& services);
// The same with the user always asked, the prompt showing `prompt`.
void withPromptedAuthorizationImpl(std::string_view prompt,
                                   const std::function<void(const AuthorizationExternalForm&)>& body,
                                   AuthorizationServices& services);

namespace authorization_detail {
template <typename Body, typename Run>
auto withForm(Body&& body, Run&& run) -> decltype(body(std::declval<const AuthorizationExternalForm&>())) {
  using Result = decltype(body(std::declval<const AuthorizationExternalForm&>()));
  if constexpr (std::is_void_v<Result>) {
    run([&](const AuthorizationExternalForm& form) { body(form); });
  } else {
    std::optional<Result> result;
    run([&](const AuthorizationExternalForm& form) { result.emplace(body(form)); });
    return std::move(*result);
  }
}
}  // namespace authorization_detail

template <typename Body>
auto withDestructiveAuthorization(bool askUser, Body&& body,
                                  AuthorizationServices& services = defaultAuthorizationServices())
    -> decltype(body(std::declval<const AuthorizationExternalForm&>())) {
  return authorization_detail::withForm(body, [&](const std::function<void(const AuthorizationExternalForm&)>& b) {
    withDestructiveAuthorizationImpl(askUser, b, services);
  });
}

// Asks for the destructive right with the caller's sentence in the prompt
// (for example "Unlock “Backup”"), then runs `body` with the external form
// and returns its value.  Errors as withDestructiveAuthorization's; a
// cancelled prompt never reaches `body`.
template <typename Body>
auto withPromptedAuthorization(std::string_view prompt, Body&& body,
                               AuthorizationServices& services = defaultAuthorizationServices())
    -> decltype(body(std::declval<const AuthorizationExternalForm&>())) {
  return authorization_detail::withForm(body, [&](const std::function<void(const AuthorizationExternalForm&)>& b) {
    withPromptedAuthorizationImpl(prompt, b, services);
  });
}

// A key file that is unsafe to trust, or cannot be read or made.
class AuthorizationKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Mints and verifies external forms.  Thread-safe.
class AuthorizationAuthority {
 public:
  static constexpr uint32_t kLifetimeSeconds = 300;
  static constexpr size_t kKeyBytes = 32;

  enum class Verdict {
    granted,
    malformed,  // not Base64, or not 32 bytes
    forged,     // the MAC does not match: not minted here, or for another right
    expired,
    otherUser,  // minted for another uid
    replayed,   // already used once
  };

  // The key file under the path root:
  // /var/db/com.marrowbylabs.quillmere.helper-authorization.key
  static std::string defaultKeyPath();

  // Uses the key at `keyPath`, making it (32 random bytes, mode 0600) when
  // there is none.  The file must be a regular file (not a link) owned by
  // `owner` with no group or other permission, of exactly 32 bytes, in a
  // folder owned by `owner` that group and others cannot write.  Throws
  // AuthorizationKeyError.
  static std::shared_ptr<AuthorizationAuthority> open(const std::string& keyPath,
                                                      uid_t owner = 0,
                                                      clock::Clock& clock = clock::SystemClock());

  // A form for `uid` granting `right` ("" for a bare form), valid for
  // kLifetimeSeconds.
  AuthorizationExternalForm mint(uid_t uid, std::string_view right);

  // Whether `form` grants `right` to the peer `peerUID`.  A granted form is
  // used up unless `consume` is false (the checkAuthorization action only
  // asks, and the same form then goes with the action itself).  Refusals
  // are logged without the form.
  Verdict verify(const AuthorizationExternalForm& form, uid_t peerUID, std::string_view right,
                 bool consume = true);
  // The same for the Base64 text of a request.
  Verdict verifyText(const SecretText& text, uid_t peerUID, std::string_view right,
                     bool consume = true);

  ~AuthorizationAuthority();

 private:
  AuthorizationAuthority(std::array<uint8_t, kKeyBytes> key, clock::Clock& clock);
  // The truncated HMAC of a form's first 16 bytes and a right; none when
  // it cannot be computed.
  std::optional<std::array<uint8_t, 16>> mac(const uint8_t* head, std::string_view right) const;
  uint32_t nowSeconds() const;

  std::array<uint8_t, kKeyBytes> key_;
  clock::Clock& clock_;
  std::mutex mu_;
  std::map<uint64_t, uint32_t> used_;  // guarded by mu_: nonce -> expiry
};

const char* verdictName(AuthorizationAuthority::Verdict verdict);

// What the user answered to a prompt for a right.
enum class AuthorizationPromptAnswer { approve, cancel, deny };

// Authorization services over an authority: copyRights asks `prompt` (when
// interaction is allowed) with the right and the caller's sentence,
// makeExternalForm mints for `uid`.
class AuthorityServices final : public AuthorizationServices {
 public:
  using Prompt = std::function<AuthorizationPromptAnswer(std::string_view right, std::string_view sentence)>;
  AuthorityServices(std::shared_ptr<AuthorizationAuthority> authority, Prompt prompt, uid_t uid);
  int32_t create(std::unique_ptr<AuthorizationRef>* ref) override;

 private:
  std::shared_ptr<AuthorizationAuthority> authority_;
  Prompt prompt_;
  uid_t uid_;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_AUTHORIZATION_H_
