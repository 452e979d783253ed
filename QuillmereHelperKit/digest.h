// Message digests through OpenSSL's EVP interface, and their hexadecimal
// text.

#ifndef QM_QUILLMEREHELPERKIT_DIGEST_H_
#define QM_QUILLMEREHELPERKIT_DIGEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qm::helperkit {

using SHA256Digest = std::array<uint8_t, 32>;
using SHA1Digest = std::array<uint8_t, 20>;

SHA256Digest sha256(std::string_view bytes);
SHA1Digest sha1(std::string_view bytes);

// Two lower-case hexadecimal digits per byte, in byte order.
std::string lowerHex(const uint8_t* bytes, size_t size);
template <size_t N>
std::string lowerHex(const std::array<uint8_t, N>& bytes) {
  return lowerHex(bytes.data(), N);
}

// SHA-256 over data that arrives in pieces.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;

  void update(const void* data, size_t size);
  // The digest of everything given; the stream is spent afterwards.
  SHA256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_DIGEST_H_
