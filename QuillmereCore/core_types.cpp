/*
 * Supplies random UUIDs from the kernel, an ASCII case-blind search and a strict check of disk
 * names.
 */
#include "QuillmereCore/core_types.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

UUID randomUUID() {
  UUID u;
  size_t got = 0;
  while (got < u.bytes.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `got` until all are filled.
    ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for a UUID");
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version 4 and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string randomUUIDText() { return randomUUID().text(); }

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  return helperkit::asciiLowercased(haystack).find(helperkit::asciiLowercased(needle)) !=
         std::string::npos;
}

namespace {
// Skips one to four digits at `i`; the index after them, or npos.
size_t digits(std::string_view s, size_t i) {
  // Counts as far as five so that a fifth digit is noticed: disk12345 ends with n = 5 and is
  // refused.
  size_t n = 0;
  while (i + n < s.size() && n < 5 && s[i + n] >= '0' && s[i + n] <= '9') n++;
  if (n < 1 || n > 4) return std::string_view::npos;
  return i + n;
}
}  // namespace

bool isDeviceName(std::string_view name) {
  if (name.substr(0, 4) != "disk") return false;
  size_t i = digits(name, 4);
  if (i == std::string_view::npos) return false;
  if (i == name.size()) return true;
  if (name[i] != 's') return false;
  i = digits(name, i + 1);
  return i == name.size();
}

}  // namespace qm::core
