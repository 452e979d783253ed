#include "disklab/plist_writer.h"

#include <cstdint>
#include <type_traits>

namespace qm::disklab {
namespace {

using helperkit::PropertyList;

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void Write(const PropertyList& v, int depth, std::string& out) {
  std::string pad(size_t(depth), '\t');
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += pad + "<string>" + Escaped(x) + "</string>\n";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += pad + "<integer>" + std::to_string(x) + "</integer>\n";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += pad + (x ? "<true/>\n" : "<false/>\n");
        } else if constexpr (std::is_same_v<T, double>) {
          out += pad + "<real>" + std::to_string(x) + "</real>\n";
        } else if constexpr (std::is_same_v<T, PropertyList::Array>) {
          out += pad + "<array>\n";
          for (const auto& e : x) Write(e, depth + 1, out);
          out += pad + "</array>\n";
        } else if constexpr (std::is_same_v<T, PropertyList::Dictionary>) {
          out += pad + "<dict>\n";
          for (size_t i = 0; i < x.keys.size(); ++i) {
            out += pad + "\t<key>" + Escaped(x.keys[i]) + "</key>\n";
            Write(x.values[i], depth + 1, out);
          }
          out += pad + "</dict>\n";
        } else {
          // Data and dates: the lab prints none.
          out += pad + "<string></string>\n";
        }
      },
      v.value);
}

}  // namespace

std::string XmlPropertyList(const PropertyList& value) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  Write(value, 0, out);
  out += "</plist>\n";
  return out;
}

void Put(PropertyList::Dictionary& d, std::string key, PropertyList value) {
  d.keys.push_back(std::move(key));
  d.values.push_back(std::move(value));
}

}  // namespace qm::disklab
