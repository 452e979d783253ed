// A small XML element tree for the installer's distribution file: parse
// (elements, attributes, text, comments, CDATA; the prolog is skipped),
// find and remove children by name, append elements with attributes in a
// given order, and print with indentation.  Whitespace-only text between
// elements is dropped.  No DTD, no namespaces beyond names with colons.
#ifndef QM_QUILLMERECORE_AUTOMOUNT_PACKAGE_XML_H_
#define QM_QUILLMERECORE_AUTOMOUNT_PACKAGE_XML_H_

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::core {

class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct XmlNode {
  enum class Kind : uint8_t { element, text, comment };
  Kind kind = Kind::element;
  std::string name;                                         // element
  std::vector<std::pair<std::string, std::string>> attributes;  // element, in order
  std::vector<XmlNode> children;                            // element
  std::string text;                                         // text, comment

  static XmlNode element(std::string name, std::vector<std::pair<std::string, std::string>> attributes = {});
  static XmlNode textNode(std::string text);

  // Removes the child elements whose name is one of `names`.
  void removeChildren(const std::vector<std::string>& names);
  // The first child element with that name, or null.
  const XmlNode* child(std::string_view name) const;
};

inline constexpr int kXmlMaxDepth = 256;

// The document's root element.  Throws XmlError for text that is not
// well-formed (as far as this reader checks) or nests deeper than
// kXmlMaxDepth.
XmlNode parseXml(std::string_view text);
// An XML declaration, then the element indented by four spaces per level.
std::string printXml(const XmlNode& root);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_AUTOMOUNT_PACKAGE_XML_H_
