#include "QuillmereHelperKit/secret_text.h"

#include <openssl/crypto.h>

namespace qm::helperkit {

void wipe(std::string& text) {
  // The whole buffer: a shorter text may sit in front of older secret bytes.
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void wipe(std::vector<uint8_t>& bytes) {
  bytes.resize(bytes.capacity());
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace qm::helperkit
