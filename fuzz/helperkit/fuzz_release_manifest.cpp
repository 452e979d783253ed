// A release manifest as the helper downloads it.  The first byte chooses
// the mode: odd, the rest is a whole manifest text; even, the rest is a
// payload that the target signs with its own trusted key first, so that
// the field checks after the signature are reached too.  A manifest that
// parses must hold fields that passed every rule.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/release_manifest.h"

using qm::helperkit::P256PrivateKey;
using qm::helperkit::ReleaseManifest;
using qm::helperkit::ReleaseManifestError;
using qm::helperkit::TrustedKeys;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const P256PrivateKey key = P256PrivateKey::generate();
  static const TrustedKeys trusted{{"rel-1", key.publicKey()}};
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text(rest);
  if (data[0] % 2 == 0) {
    text = qm::helperkit::base64URLEncode(rest) + "." +
           qm::helperkit::base64URLEncode(key.sign(rest));
  }
  try {
    ReleaseManifest m = ReleaseManifest::parse(text, trusted);
    if (m.build < 1 || m.size < 1 || m.sha256.size() != 64 || m.archive.empty() ||
        m.archive.find('/') != std::string::npos || m.archive.find('\0') != std::string::npos) {
      std::abort();
    }
  } catch (const ReleaseManifestError&) {
  }
  return 0;
}
