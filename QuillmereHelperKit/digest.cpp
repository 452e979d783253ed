/*
 * Computes SHA-256 and SHA-1 through OpenSSL, with sha256 as a one-piece run of SHA256Stream:
 * construct, update as often as needed, finish once; a failure inside OpenSSL comes out as
 * std::bad_alloc.
 */
#include "QuillmereHelperKit/digest.h"

#include <openssl/evp.h>

#include <new>

namespace qm::helperkit {

struct SHA256Stream::Context {
  EVP_MD_CTX* ctx = nullptr;
};

SHA256Stream::SHA256Stream() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when the constructor throws, so the context is freed here;
    // freeing null does nothing.
    EVP_MD_CTX_free(context_->ctx);
    throw std::bad_alloc();
  }
}

SHA256Stream::~SHA256Stream() { EVP_MD_CTX_free(context_->ctx); }

void SHA256Stream::update(const void* data, size_t size) {
  // An empty piece never reaches OpenSSL, so its pointer may be null.
  if (size > 0 && EVP_DigestUpdate(context_->ctx, data, size) != 1) throw std::bad_alloc();
}

SHA256Digest SHA256Stream::finish() {
  SHA256Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(context_->ctx, out.data(), &n) != 1 || n != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

SHA256Digest sha256(std::string_view bytes) {
  SHA256Stream s;
  s.update(bytes.data(), bytes.size());
  return s.finish();
}

SHA1Digest sha1(std::string_view bytes) {
  SHA1Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha1(), nullptr) != 1 ||
      n != out.size()) {
    throw std::bad_alloc();
  }
  return out;
}

std::string lowerHex(const uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; i++) {
    // High half first: 0x9A becomes "9a".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace qm::helperkit
