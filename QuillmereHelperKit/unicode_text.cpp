#include "QuillmereHelperKit/unicode_text.h"

#include <optional>

#include "platform/unicode/unicode_categories.h"
#include "platform/unicode/utf8.h"

namespace qm::helperkit {

namespace {

// Code points with the byte offset at which each starts; the last entry
// marks the end.  None for text that is not UTF-8.
struct Decoded {
  std::vector<uint32_t> cps;
  std::vector<size_t> starts;
};

std::optional<Decoded> decode(std::string_view text) {
  std::optional<std::vector<uint32_t>> cps = unicode::DecodeUTF8(text);
  if (!cps) return std::nullopt;
  Decoded d{std::move(*cps), {}};
  d.starts.reserve(d.cps.size() + 1);
  for (size_t i = 0; i < text.size(); i++) {
    if ((static_cast<uint8_t>(text[i]) & 0xC0) != 0x80) d.starts.push_back(i);
  }
  d.starts.push_back(text.size());
  return d;
}

bool isASCIIBlank(char c) { return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r'); }

// Splits at code points for which `cut` holds, dropping empty pieces.
template <typename Cut>
std::vector<std::string> split(std::string_view text, Cut cut) {
  std::vector<std::string> out;
  std::optional<Decoded> d = decode(text);
  if (!d) {
    // Not UTF-8: split at ASCII separators only.
    std::string piece;
    for (char c : text) {
      if (static_cast<uint8_t>(c) < 0x80 && cut(static_cast<uint32_t>(c))) {
        if (!piece.empty()) out.push_back(std::move(piece));
        piece.clear();
      } else {
        piece += c;
      }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
  }
  size_t start = 0;
  for (size_t i = 0; i <= d->cps.size(); i++) {
    if (i == d->cps.size() || cut(d->cps[i])) {
      if (i > start) {
        out.emplace_back(text.substr(d->starts[start], d->starts[i] - d->starts[start]));
      }
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

bool isWhitespace(uint32_t cp) { return cp == '\t' || unicode::IsSpaceSeparator(cp); }

bool isLineBreak(uint32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  std::optional<Decoded> d = decode(text);
  if (!d) {
    size_t b = 0, e = text.size();
    while (b < e && isASCIIBlank(text[b])) b++;
    while (e > b && isASCIIBlank(text[e - 1])) e--;
    return std::string(text.substr(b, e - b));
  }
  size_t b = 0, e = d->cps.size();
  auto blank = [](uint32_t cp) { return isWhitespace(cp) || isLineBreak(cp); };
  while (b < e && blank(d->cps[b])) b++;
  while (e > b && blank(d->cps[e - 1])) e--;
  return std::string(text.substr(d->starts[b], d->starts[e] - d->starts[b]));
}

std::vector<std::string> nonEmptyLines(std::string_view text) {
  // Line breaks are cut one by one; the empty piece between a carriage
  // return and its line feed is dropped like any empty line.
  return split(text, isLineBreak);
}

std::vector<std::string> whitespaceFields(std::string_view line) {
  return split(line, isWhitespace);
}

std::string asciiUppercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qm::helperkit
