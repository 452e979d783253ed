/*
 * Removes private details from text line by line, keeping the rest readable. A line is first
 * measured for an overlong token and dropped whole if it has one; otherwise it passes through
 * hideNames, ActivityStore::scrub and scrubHomes in turn. Lengths count perceived characters,
 * while the replacements work on bytes. No state is kept between calls.
 */
#include "QuillmereCore/diagnostics_filter.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "QuillmereCore/activity_store.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "platform/unicode/utf8.h"

namespace qm::core {

namespace {

bool extendsCharacter(uint32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         (cp >= 0xE0100 && cp <= 0xE01EF) || (cp >= 0x1F3FB && cp <= 0x1F3FF) || cp == 0x200D;
}

// The code points of a line; bytes of malformed text count one each.
std::vector<uint32_t> codePoints(std::string_view text) {
  // The fallback gives values up to 0xFF, below the ranges of extendsCharacter, so malformed text
  // is still measured and can still be dropped.
  if (auto cps = unicode::DecodeUTF8(text)) return *cps;
  std::vector<uint32_t> bytes;
  for (unsigned char c : text) bytes.push_back(c);
  return bytes;
}

bool hasLongToken(std::string_view line) {
  size_t run = 0;
  uint32_t previous = 0;
  for (uint32_t cp : codePoints(line)) {
    if (cp == ' ' || cp == '\t') {
      run = 0;
    } else if (!extendsCharacter(cp) && previous != 0x200D && !(previous == '\r' && cp == '\n')) {
      // The 201st character of a run decides, and the rest of the line is not looked at.
      if (++run > kLongestKeptToken) return true;
    }
    previous = cp;
  }
  return false;
}

// Bytes from 0x80 up belong to non-ASCII characters in UTF-8 and count as part of a word.
bool isWordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// \bname=\S+ -> name=…
std::string hideNames(std::string_view line) {
  static constexpr std::string_view kKey = "name=";
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    bool boundary = i == 0 || !isWordByte(static_cast<unsigned char>(line[i - 1]));
    if (boundary && line.substr(i, kKey.size()) == kKey) {
      size_t j = i + kKey.size();
      size_t k = j;
      // A line feed need not be tested, as privacyFilter passes single lines.
      while (k < line.size() && line[k] != ' ' && line[k] != '\t' && line[k] != '\r' && line[k] != '\f' &&
             line[k] != '\v') {
        ++k;
      }
      // A "name=" without a value is copied as it stands.
      if (k > j) {
        out += "name=…";
        i = k;
        continue;
      }
    }
    out.push_back(line[i]);
    ++i;
  }
  return out;
}

// "/home/<user>" (and "/root") -> "~", as the account rule does for /Users.
std::string scrubHomes(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto endOfName = [&](size_t k) {
    while (k < s.size() && s[k] != '/' && s[k] != ')' && s[k] != ' ' && s[k] != '\t' && s[k] != '\n' &&
           s[k] != '"' && s[k] != '\'') {
      ++k;
    }
    return k;
  };
  while (i < s.size()) {
    // A path's start: not inside a longer name ("/usr/home/x" stays).
    bool start = i == 0 || (!isWordByte(static_cast<unsigned char>(s[i - 1])) && s[i - 1] != '.');
    if (start && s.substr(i, 6) == "/home/") {
      size_t k = endOfName(i + 6);
      if (k > i + 6) {
        out.push_back('~');
        i = k;
        continue;
      }
    }
    // The name must end right after "/root": in "/rootfs" endOfName runs on past "fs", so the text
    // stays.
    if (start && s.substr(i, 5) == "/root" && endOfName(i + 5) == i + 5) {
      out.push_back('~');
      i += 5;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

}  // namespace

size_t perceivedCharacters(std::string_view utf8) {
  size_t n = 0;
  uint32_t previous = 0;
  for (uint32_t cp : codePoints(utf8)) {
    if (!extendsCharacter(cp) && previous != 0x200D && !(previous == '\r' && cp == '\n')) ++n;
    previous = cp;
  }
  return n;
}

std::string privacyFilter(std::string_view text) {
  std::string out;
  bool first = true;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!hasLongToken(line)) {
      // The line feed goes before each kept line except the first, so a dropped line leaves no
      // blank one behind.
      if (!first) out.push_back('\n');
      out += scrubHomes(ActivityStore::scrub(hideNames(line)));
      first = false;
    }
    // A text that ends in a line feed has an empty last line, and keeping that line preserves the
    // line feed.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace qm::core
