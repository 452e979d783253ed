// P-256 ECDSA keys with SHA-256, through OpenSSL 3 (EVP): verifying the
// signatures of release manifests and code seals, and making them for the
// signer tool and for tests.
//
// Keys come as PEM text (a SubjectPublicKeyInfo or a PKCS #8 private key)
// and must be EC keys on the P-256 curve; any other key is refused, so a
// weaker key cannot stand in for one.  Signatures are DER sequences of two
// integers; verify accepts only a signature that is exactly one such
// sequence, with nothing after it.

#ifndef QM_QUILLMEREHELPERKIT_P256_H_
#define QM_QUILLMEREHELPERKIT_P256_H_

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::helperkit {

class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class P256PublicKey {
 public:
  // Throws KeyError for text that is no P-256 public key.
  static P256PublicKey fromPEM(std::string_view pem);

  // Whether `signature` (DER) is this key's signature over `message`.
  bool verify(std::string_view message, std::string_view signature) const;
  std::string pem() const;

 private:
  explicit P256PublicKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
  friend class P256PrivateKey;
  std::shared_ptr<void> key_;  // EVP_PKEY
};

class P256PrivateKey {
 public:
  static P256PrivateKey generate();
  // Throws KeyError for text that is no P-256 private key.
  static P256PrivateKey fromPEM(std::string_view pem);

  // A DER signature over `message`.
  std::string sign(std::string_view message) const;
  P256PublicKey publicKey() const;
  // PKCS #8 PEM: a secret, to be written only to a private file.
  std::string pem() const;

 private:
  explicit P256PrivateKey(std::shared_ptr<void> key) : key_(std::move(key)) {}
  std::shared_ptr<void> key_;  // EVP_PKEY
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_P256_H_
