/*
 * Wraps OpenSSL's EVP calls for P-256 signing and verifying. Both key classes hold an EVP_PKEY
 * behind a shared void pointer, which keeps OpenSSL types out of the header. PEM text comes in
 * through loadPEM, which checks the curve, and goes out through writePEM, each taking the OpenSSL
 * function for the kind of key. Text that is no fitting key throws KeyError, while a signature
 * that does not verify is just false.
 */
#include "QuillmereHelperKit/p256.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

namespace qm::helperkit {

namespace {

// Borrows the pointer without taking a reference, so the shared pointer must outlive its use.
EVP_PKEY* raw(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

// Takes ownership. Copies of a key object share one EVP_PKEY, freed with the last of them.
std::shared_ptr<void> owned(EVP_PKEY* key) {
  return std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
}

// Compares with "prime256v1", the name OpenSSL reports for the curve that generate requests as
// "P-256".
bool isP256(EVP_PKEY* key) {
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
  return std::string_view(group, len) == "prime256v1";
}

using PEMReader = EVP_PKEY* (*)(BIO*, EVP_PKEY**, pem_password_cb*, void*);

std::shared_ptr<void> loadPEM(std::string_view pem, PEMReader read, const char* what) {
  // The limit is 65536 bytes, which also keeps the size within int for the cast below.
  if (pem.size() > 1 << 16) throw KeyError(std::string("not a ") + what);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) throw std::bad_alloc();
  // A private key never asks for a pass phrase here.
  EVP_PKEY* key = read(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  if (key == nullptr) throw KeyError(std::string("not a ") + what);
  // Owned before the curve check, so the throw on the next line still frees the key.
  std::shared_ptr<void> out = owned(key);
  if (!isP256(key)) throw KeyError(std::string("not a P-256 ") + what);
  return out;
}

using PEMWriter = int (*)(BIO*, const EVP_PKEY*);

std::string writePEM(EVP_PKEY* key, PEMWriter write) {
  BIO* bio = BIO_new(BIO_s_mem());
  // BIO_free accepts null, so one branch serves both a failed allocation and a failed write.
  if (bio == nullptr || write(bio, key) != 1) {
    BIO_free(bio);
    throw std::bad_alloc();
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer leads into the BIO's own memory, so the bytes are copied before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

P256PublicKey P256PublicKey::fromPEM(std::string_view pem) {
  return P256PublicKey(loadPEM(pem, PEM_read_bio_PUBKEY, "public key"));
}

bool P256PublicKey::verify(std::string_view message, std::string_view signature) const {
  // Exactly one DER sequence of two integers, nothing after it.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(signature.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
  if (sig == nullptr) return false;
  // Parsing moves p just past the sequence. With one extra byte after a 70-byte sequence, p stops
  // at 70 of 71 and the signature is refused.
  bool whole = p == reinterpret_cast<const unsigned char*>(signature.data()) + signature.size();
  ECDSA_SIG_free(sig);
  if (!whole) return false;

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  // Only a result of 1 counts, because EVP_DigestVerify gives 0 for a mismatch and may give a
  // negative value for other errors.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, raw(key_)) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string P256PublicKey::pem() const {
  return writePEM(raw(key_), [](BIO* b, const EVP_PKEY* k) { return PEM_write_bio_PUBKEY(b, k); });
}

P256PrivateKey P256PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) throw std::bad_alloc();
  return P256PrivateKey(owned(key));
}

P256PrivateKey P256PrivateKey::fromPEM(std::string_view pem) {
  return P256PrivateKey(loadPEM(pem, PEM_read_bio_PrivateKey, "private key"));
}

std::string P256PrivateKey::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  // This size is an upper bound, as the DER length varies with the two integers. len goes in as
  // the room available and comes back as the bytes used, which the resize below trims to.
  std::string sig(static_cast<size_t>(EVP_PKEY_get_size(raw(key_))), '\0');
  size_t len = sig.size();
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, raw(key_)) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // Thrown only after the context is freed, so a failure does not leak it.
  if (!ok) throw std::runtime_error("signing failed");
  sig.resize(len);
  return sig;
}

P256PublicKey P256PrivateKey::publicKey() const {
  // Going through public PEM gives a separate EVP_PKEY without the private half.
  return P256PublicKey::fromPEM(writePEM(
      raw(key_), [](BIO* b, const EVP_PKEY* k) { return PEM_write_bio_PUBKEY(b, k); }));
}

std::string P256PrivateKey::pem() const {
  return writePEM(raw(key_), [](BIO* b, const EVP_PKEY* k) {
    // The null cipher and pass phrase arguments mean the key text is written unencrypted.
    return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace qm::helperkit
