#include "QuillmereHelperKit/authorization.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/safe_file.h"
#include "platform/log/log.h"

namespace qm::helperkit {

namespace {

// Part of the input of every code, so changing this text makes forms minted with the old one fail
// as forged.
constexpr char kMacDomain[] = "quillmere-authorization-v1";
// The fields sit at offsets 0, 8 and 12, and the code follows at 16. mint, mac and verify all rely
// on this layout.
constexpr size_t kHeadBytes = 16;  // nonce, expiry, uid

const log::Logger& logger() {
  // Allocated once and never destroyed, so code that runs during static destruction can still log.
  static const log::Logger* l = new log::Logger(std::string(ProductIDs::helper), "authorization");
  return *l;
}

// Most significant byte first whatever the machine's order: 300 is 0x12C and is stored as 00 00 01
// 2C.
void putBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t getBE32(const uint8_t* p) {
  // Widened before shifting, because a uint8_t promotes to int and a first byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The key file's bytes, made (random, mode 0600) when there is none.
std::array<uint8_t, AuthorizationAuthority::kKeyBytes> loadKey(const std::string& path,
                                                               uid_t owner) {
  // Not initialised here: the paths below either fill it or throw.
  std::array<uint8_t, AuthorizationAuthority::kKeyBytes> key;
  try {
    // An empty result means there is no key file yet and leads to a new key; an unsuitable file
    // arrives as SafeFileError instead. The mask is 077, so a file of mode 0640 is refused for its
    // 040 bit.
    std::optional<std::string> bytes =
        readTrustedFile(path, owner, S_IRWXG | S_IRWXO, key.size());
    if (!bytes) {
      if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw AuthorizationKeyError("no random bytes for a new key");
      }
      SafeWriteOptions options;
      options.mode = 0600;
      options.folderOwner = owner;
      writeFileAtomically(path, std::string_view(reinterpret_cast<char*>(key.data()), key.size()),
                          options);
      return key;
    }
    bool whole = bytes->size() == key.size();
    if (whole) std::memcpy(key.data(), bytes->data(), key.size());
    // Wiped before the size is acted on, so the bytes do not linger when the file turns out to
    // have the wrong length.
    wipe(*bytes);
    if (!whole) throw AuthorizationKeyError(path + " does not hold a key");
    return key;
  } catch (const SafeFileError& e) {
    // The key may already hold random bytes if writing the new file failed. The error is turned
    // into AuthorizationKeyError, the type that callers of open expect.
    OPENSSL_cleanse(key.data(), key.size());
    throw AuthorizationKeyError(e.what());
  }
}

class AuthorityRef final : public AuthorizationRef {
 public:
  AuthorityRef(std::shared_ptr<AuthorizationAuthority> authority,
               const AuthorityServices::Prompt& prompt, uid_t uid)
      : authority_(std::move(authority)), prompt_(prompt), uid_(uid) {}

  int32_t copyRights(std::string_view right, std::string_view prompt, uint32_t flags) override {
    // Without permission to interact, or without a prompt function, nobody is asked. The other
    // flags have no effect here: 19 (1 + 2 + 16) reaches the prompt, 18 does not.
    if (!(flags & kAuthorizationFlagInteractionAllowed) || !prompt_) {
      return kAuthorizationInteractionNotAllowed;
    }
    switch (prompt_(right, prompt)) {
      case AuthorizationPromptAnswer::approve:
        // Holds a single right: a later approval replaces it, while a cancelled or denied request
        // leaves it as it was.
        granted_ = std::string(right);
        return kAuthorizationSuccess;
      case AuthorizationPromptAnswer::cancel:
        return kAuthorizationCanceled;
      case AuthorizationPromptAnswer::deny:
        // Leaves the switch for the denial below, where an answer outside the enumerators ends up
        // too.
        break;
    }
    return kAuthorizationDenied;
  }

  int32_t makeExternalForm(AuthorizationExternalForm* form) override {
    *form = authority_->mint(uid_, granted_);
    return kAuthorizationSuccess;
  }

 private:
  std::shared_ptr<AuthorizationAuthority> authority_;
  AuthorityServices::Prompt prompt_;
  uid_t uid_;
  std::string granted_;  // "" until the user approved a right
};

// Refuses every session: no services were installed.
class NoAuthorizationServices final : public AuthorizationServices {
 public:
  // Leaves the caller's pointer untouched, so the status has to be looked at before the session is
  // used.
  int32_t create(std::unique_ptr<AuthorizationRef>*) override { return kAuthorizationInternal; }
};

std::mutex& defaultServicesLock() {
  // Never destroyed, for the same reason as the logger.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Starts with the refusing services, so the pointer is never null. Access it with
// defaultServicesLock held.
std::shared_ptr<AuthorizationServices>& defaultServicesSlot() {
  static auto* slot =
      new std::shared_ptr<AuthorizationServices>(std::make_shared<NoAuthorizationServices>());
  return *slot;
}

}  // namespace

std::string authorizationMessage(int32_t status) {
  switch (status) {
    // The header has no named constant for this status.
    case -60001:
      return "The authorization rights are invalid.";
    case kAuthorizationInvalidRef:
      return "The authorization reference is invalid.";
    case kAuthorizationDenied:
      return "The authorization was denied.";
    case kAuthorizationCanceled:
      return "The authorization was canceled by the user.";
    case kAuthorizationInteractionNotAllowed:
      return "The authorization needs the user's interaction, which is not allowed here.";
    case kAuthorizationInternal:
      return "An internal authorization error occurred.";
    default:
      // Success has no text of its own either, so 0 gives "authorization error 0".
      return "authorization error " + std::to_string(status);
  }
}

AuthorizationServices& defaultAuthorizationServices() {
  std::lock_guard<std::mutex> lock(defaultServicesLock());
  return *defaultServicesSlot();
}

void setDefaultAuthorizationServices(std::shared_ptr<AuthorizationServices> services) {
  std::lock_guard<std::mutex> lock(defaultServicesLock());
  // A null argument brings the refusing services back, which keeps the slot dereferenceable.
  defaultServicesSlot() =
      services ? std::move(services) : std::make_shared<NoAuthorizationServices>();
}

namespace {

void authorizeAndRun(bool askUser, std::string_view prompt,
                     const std::function<void(const AuthorizationExternalForm&)>& body,
                     AuthorizationServices& services) {
  std::unique_ptr<AuthorizationRef> ref;
  int32_t status = services.create(&ref);
  // Both conditions matter, as the session is dereferenced below.
  if (status != kAuthorizationSuccess || !ref) {
    throw HelperClientError::rejected(authorizationMessage(status));
  }
  // `ref` frees the session on every way out from here.
  if (askUser) {
    status = ref->copyRights(ProductIDs::destructiveRight, prompt,
                             kAuthorizationFlagInteractionAllowed |
                                 kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize);
    // Kept apart from the other failures so that callers can tell a user who changed their mind
    // from a refusal.
    if (status == kAuthorizationCanceled) throw HelperClientError::cancelled();
    if (status != kAuthorizationSuccess) {
      throw HelperClientError::rejected(authorizationMessage(status));
    }
  }
  AuthorizationExternalForm form{};
  status = ref->makeExternalForm(&form);
  if (status != kAuthorizationSuccess) {
    OPENSSL_cleanse(form.data(), form.size());
    throw HelperClientError::rejected(authorizationMessage(status));
  }
  try {
    // The body gets a reference to a buffer that is wiped when it returns, so it must copy
    // whatever it needs for later.
    body(form);
  } catch (...) {
    // Wipes the form before the exception travels on; the bare throw keeps the exception's own
    // type.
    OPENSSL_cleanse(form.data(), form.size());
    throw;
  }
  OPENSSL_cleanse(form.data(), form.size());
}

}  // namespace

void withDestructiveAuthorizationImpl(
    bool askUser, const std::function<void(const AuthorizationExternalForm&)>& body,
    AuthorizationServices& services) {
  // The empty prompt means that the caller has no sentence to show.
  authorizeAndRun(askUser, "", body, services);
}

void withPromptedAuthorizationImpl(std::string_view prompt,
                                   const std::function<void(const AuthorizationExternalForm&)>& body,
                                   AuthorizationServices& services) {
  authorizeAndRun(true, prompt, body, services);
}

std::string AuthorizationAuthority::defaultKeyPath() {
  return PathRoot::resolve("/var/db/" + std::string(ProductIDs::helper) + "-authorization.key");
}

std::shared_ptr<AuthorizationAuthority> AuthorizationAuthority::open(const std::string& keyPath,
                                                                     uid_t owner,
                                                                     clock::Clock& clock) {
  std::array<uint8_t, kKeyBytes> key = loadKey(keyPath, owner);
  // The constructor is private, which rules out std::make_shared.
  auto authority = std::shared_ptr<AuthorizationAuthority>(new AuthorizationAuthority(key, clock));
  OPENSSL_cleanse(key.data(), key.size());
  return authority;
}

// Holds the clock by reference, so the clock must outlive the authority.
AuthorizationAuthority::AuthorizationAuthority(std::array<uint8_t, kKeyBytes> key,
                                               clock::Clock& clock)
    : key_(key), clock_(clock) {}

AuthorizationAuthority::~AuthorizationAuthority() { OPENSSL_cleanse(key_.data(), key_.size()); }

uint32_t AuthorizationAuthority::nowSeconds() const {
  // Whole seconds, rounded down: 1,700,000,000.5 seconds gives 1700000000. Times before 1970
  // become 0 and those beyond 32 bits become the largest value, so the cast cannot wrap.
  int64_t s = clock_.WallNanos() / static_cast<int64_t>(clock::kNanosPerSecond);
  if (s < 0) return 0;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

std::optional<std::array<uint8_t, 16>> AuthorizationAuthority::mac(
    const uint8_t* head, std::string_view right) const {
  // The domain takes 27 bytes with its NUL and the head 16, so the right begins at byte 43. As the
  // variable part comes last, no length field is needed to keep two different inputs apart.
  std::vector<uint8_t> data(kMacDomain, kMacDomain + sizeof kMacDomain);  // NUL included
  data.insert(data.end(), head, head + kHeadBytes);
  data.insert(data.end(), right.begin(), right.end());
  uint8_t full[EVP_MAX_MD_SIZE];
  size_t len = 0;
  std::optional<std::array<uint8_t, 16>> out;
  // SHA-256 gives 32 bytes, of which the first 16 are kept. A failed computation leaves the result
  // empty, and callers must treat that as a failure.
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_.data(), key_.size(),
                data.data(), data.size(), full, sizeof full, &len) != nullptr &&
      len >= 16) {
    out.emplace();
    std::memcpy(out->data(), full, out->size());
  }
  OPENSSL_cleanse(full, sizeof full);
  return out;
}

AuthorizationExternalForm AuthorizationAuthority::mint(uid_t uid, std::string_view right) {
  AuthorizationExternalForm form{};
  // The nonce makes two forms for the same user, right and second differ, and it is what verify
  // remembers to notice a second use.
  if (RAND_bytes(form.data(), 8) != 1) throw AuthorizationKeyError("no random bytes for a nonce");
  putBE32(form.data() + 8, nowSeconds() + kLifetimeSeconds);
  putBE32(form.data() + 12, static_cast<uint32_t>(uid));
  // Computed after the nonce, expiry and uid are in place, since it covers those bytes. A form
  // minted at 1700000000 carries the expiry 1700000300.
  std::optional<std::array<uint8_t, 16>> tag = mac(form.data(), right);
  if (!tag) throw AuthorizationKeyError("cannot compute an authorization code");
  std::memcpy(form.data() + kHeadBytes, tag->data(), tag->size());
  return form;
}

// The code is checked first because the expiry and uid mean nothing until it matches. Forms that
// are expired or belong to another user are refused before the nonce table is touched, so a wrong
// peer cannot use up somebody's form.
AuthorizationAuthority::Verdict AuthorizationAuthority::verify(
    const AuthorizationExternalForm& form, uid_t peerUID, std::string_view right, bool consume) {
  Verdict verdict = Verdict::granted;
  std::optional<std::array<uint8_t, 16>> tag = mac(form.data(), right);
  uint32_t now = nowSeconds();
  uint32_t expiry = getBE32(form.data() + 8);
  // A code that cannot be computed counts as a mismatch. CRYPTO_memcmp takes the same time
  // wherever the bytes differ.
  if (!tag || CRYPTO_memcmp(tag->data(), form.data() + kHeadBytes, tag->size()) != 0) {
    verdict = Verdict::forged;
  } else if (now >= expiry) {
    verdict = Verdict::expired;
  } else if (getBE32(form.data() + 12) != static_cast<uint32_t>(peerUID)) {
    verdict = Verdict::otherUser;
  } else {
    uint64_t nonce = 0;
    // Read in the machine's own byte order, which is enough for a map key that stays in this
    // process.
    std::memcpy(&nonce, form.data(), sizeof nonce);
    std::lock_guard<std::mutex> lock(mu_);
    // Entries past their expiry can go, because such forms are refused above without a lookup.
    // This keeps the table from growing with every form ever used.
    for (auto it = used_.begin(); it != used_.end();) {
      it = it->second <= now ? used_.erase(it) : std::next(it);
    }
    // When consuming, emplace looks up and records in one step under the lock, so of two threads
    // with the same form one is refused. Without consuming, the nonce is looked up but not
    // recorded.
    if (consume ? !used_.emplace(nonce, expiry).second : used_.count(nonce) != 0) {
      verdict = Verdict::replayed;
    }
  }
  if (verdict != Verdict::granted) {
    // The right is copied into a std::string because a string_view need not end in NUL, which %s
    // requires.
    logger().Error("refused an authorization for the right %{public}s from uid %u: %{public}s",
                   std::string(right).c_str(), static_cast<unsigned>(peerUID),
                   verdictName(verdict));
  }
  return verdict;
}

AuthorizationAuthority::Verdict AuthorizationAuthority::verifyText(const SecretText& text,
                                                                   uid_t peerUID,
                                                                   std::string_view right,
                                                                   bool consume) {
  std::optional<std::vector<uint8_t>> bytes = base64Decode(text.reveal(), 64);
  if (!bytes || bytes->size() != AuthorizationExternalForm{}.size()) {
    // Bytes of the wrong length may still contain part of a real form, so they are wiped too.
    if (bytes) wipe(*bytes);
    // Logged here because this path does not reach the logging in verify.
    logger().Error("refused an authorization for the right %{public}s from uid %u: %{public}s",
                   std::string(right).c_str(), static_cast<unsigned>(peerUID),
                   verdictName(Verdict::malformed));
    return Verdict::malformed;
  }
  AuthorizationExternalForm form;
  std::memcpy(form.data(), bytes->data(), form.size());
  wipe(*bytes);
  Verdict v = verify(form, peerUID, right, consume);
  OPENSSL_cleanse(form.data(), form.size());
  return v;
}

const char* verdictName(AuthorizationAuthority::Verdict verdict) {
  // There is no default label, so a compiler can warn about a verdict without a text; the return
  // after the switch serves values outside the enumerators.
  switch (verdict) {
    case AuthorizationAuthority::Verdict::granted:
      return "granted";
    case AuthorizationAuthority::Verdict::malformed:
      return "malformed";
    case AuthorizationAuthority::Verdict::forged:
      return "not minted for this right";
    case AuthorizationAuthority::Verdict::expired:
      return "expired";
    case AuthorizationAuthority::Verdict::otherUser:
      return "minted for another user";
    case AuthorizationAuthority::Verdict::replayed:
      return "already used";
  }
  return "unknown";
}

AuthorityServices::AuthorityServices(std::shared_ptr<AuthorizationAuthority> authority,
                                     Prompt prompt, uid_t uid)
    : authority_(std::move(authority)), prompt_(std::move(prompt)), uid_(uid) {}

// Each session keeps its own granted right but shares the authority, and with it the key and the
// table of used nonces.
int32_t AuthorityServices::create(std::unique_ptr<AuthorizationRef>* ref) {
  *ref = std::make_unique<AuthorityRef>(authority_, prompt_, uid_);
  return kAuthorizationSuccess;
}

}  // namespace qm::helperkit
