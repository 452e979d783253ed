/*
 * Reads a dotted numeric text into three integers and writes them back, so a short or zero-padded
 * version returns in full: "01.2" becomes "1.2.0".
 */
#include "QuillmereHelperKit/helper_version.h"

#include <limits>

namespace qm::helperkit {

std::optional<HelperVersion> HelperVersion::parse(std::string_view text) {
  HelperVersion v;
  size_t pos = 0;
  while (true) {
    size_t dot = text.find('.', pos);
    std::string_view part = text.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    // An empty part covers "", "1." and "1..2"; the size test stops a fourth part before it is
    // added.
    if (part.empty() || v.parts.size() == 3) return std::nullopt;
    int64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      int digit = c - '0';
      // Checked before multiplying, since signed overflow is undefined: at n = 922337203685477580
      // a digit 7 still fits and an 8 is refused.
      if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
    }
    v.parts.push_back(n);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  v.parts.resize(3, 0);
  return v;
}

std::string HelperVersion::description() const {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '.';
    out += std::to_string(parts[i]);
  }
  return out;
}

}  // namespace qm::helperkit
