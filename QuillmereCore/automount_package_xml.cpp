/*
 * Parses XML text into a tree of XmlNode values and prints such a tree as indented text. A Reader
 * descends recursively with one byte cursor, i_, that moves only forward: each helper consumes
 * what it recognises, and fail() throws with the cursor's position. print() walks the finished
 * tree the same way and escapes again what decode() unescaped. A round trip keeps the content but
 * not the bytes, since processing instructions and blank text are dropped and CDATA comes back as
 * escaped text.
 */
#include "QuillmereCore/automount_package_xml.h"

#include <algorithm>
#include <cstdint>

#include "platform/unicode/utf8.h"

namespace qm::core {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Bytes from 0x80 up are accepted, so UTF-8 names pass through undecoded; the cast matters where
// char is signed. The first character gets no stricter test than the rest.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  XmlNode document() {
    skipMisc();
    if (!peek("<")) fail("no root element");
    XmlNode root = element(0);
    skipMisc();
    // Only white space and markup that skipMisc() knows may follow the root: "<a/><b/>" stops here
    // at byte 4.
    if (i_ != s_.size()) fail("content after the root element");
    return root;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw XmlError("XML error at byte " + std::to_string(i_) + ": " + what);
  }
  // At the end of the input substr gives an empty view, so this answers false instead of throwing.
  // That holds because no step moves i_ beyond s_.size().
  bool peek(std::string_view t) const { return s_.substr(i_, t.size()) == t; }
  void expect(std::string_view t) {
    if (!peek(t)) fail("expected \"" + std::string(t) + "\"");
    i_ += t.size();
  }
  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) i_++;
  }
  void skipPast(std::string_view end) {
    size_t j = s_.find(end, i_);
    if (j == std::string_view::npos) fail("unterminated markup");
    i_ = j + end.size();
  }
  // Declarations, processing instructions, comments and white space.
  void skipMisc() {
    for (;;) {
      skipSpace();
      if (peek("<?")) {
        skipPast("?>");
      } else if (peek("<!--")) {
        skipPast("-->");
      } else if (peek("<!DOCTYPE")) {
        skipPast(">");
      } else {
        return;
      }
    }
  }
  std::string name() {
    size_t start = i_;
    while (i_ < s_.size() && isNameChar(s_[i_])) i_++;
    if (i_ == start) fail("expected a name");
    return std::string(s_.substr(start, i_ - start));
  }
  std::string decode(std::string_view raw) {
    std::string out;
    for (size_t k = 0; k < raw.size(); k++) {
      if (raw[k] != '&') {
        out += raw[k];
        continue;
      }
      size_t semi = raw.find(';', k);
      if (semi == std::string_view::npos) fail("unterminated entity");
      std::string_view e = raw.substr(k + 1, semi - k - 1);
      if (e == "lt") out += '<';
      else if (e == "gt") out += '>';
      else if (e == "amp") out += '&';
      else if (e == "quot") out += '"';
      else if (e == "apos") out += '\'';
      else if (e.size() > 1 && e[0] == '#') {
        bool hex = e[1] == 'x';
        std::string digits(e.substr(hex ? 2 : 1));
        // Eight digits at most keep the value within 32 bits, so stoul cannot overflow.
        if (digits.empty() || digits.size() > 8) fail("bad character reference");
        size_t used = 0;
        unsigned long cp = std::stoul(digits, &used, hex ? 16 : 10);
        // stoul stops quietly at the first character it cannot use, so comparing the count rejects
        // "&#x4g;", where it reads one digit of two. "&#x41;" passes as 65, the letter A.
        if (used != digits.size() || cp == 0 || cp > 0x10FFFF) fail("bad character reference");
        unicode::AppendUTF8(out, static_cast<uint32_t>(cp));
      } else {
        fail("unknown entity");
      }
      // The loop's own increment then steps past the semicolon.
      k = semi;
    }
    return out;
  }
  XmlNode element(int depth) {
    // The root is at depth 0, so 256 nested elements pass and the 257th fails. The limit bounds
    // the recursion, and with it the stack.
    if (depth >= kXmlMaxDepth) fail("nesting too deep");
    expect("<");
    XmlNode node = XmlNode::element(name());
    for (;;) {
      skipSpace();
      if (peek("/>")) {
        i_ += 2;
        return node;
      }
      if (peek(">")) {
        i_++;
        break;
      }
      std::string key = name();
      skipSpace();
      expect("=");
      skipSpace();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) fail("expected a quoted value");
      // Only the same quote character closes the value, so the other kind may appear inside it.
      char quote = s_[i_++];
      size_t end = s_.find(quote, i_);
      if (end == std::string_view::npos) fail("unterminated attribute");
      node.attributes.emplace_back(key, decode(s_.substr(i_, end - i_)));
      i_ = end + 1;
    }
    for (;;) {
      if (i_ >= s_.size()) fail("unterminated element " + node.name);
      // The end tag, comment, CDATA and "<?" tests must come before the bare "<" test, because all
      // of them begin with that character.
      if (peek("</")) {
        i_ += 2;
        if (name() != node.name) fail("mismatched end tag of " + node.name);
        skipSpace();
        expect(">");
        return node;
      }
      if (peek("<!--")) {
        size_t start = i_ + 4;
        skipPast("-->");
        XmlNode c;
        c.kind = XmlNode::Kind::comment;
        c.text = std::string(s_.substr(start, i_ - 3 - start));
        node.children.push_back(std::move(c));
      } else if (peek("<![CDATA[")) {
        // The opening marker has 9 characters and the closing one 3, so "<![CDATA[<raw>]]>" yields
        // "<raw>". The text bypasses decode(), as CDATA has no entities, and is kept even when
        // blank.
        size_t start = i_ + 9;
        skipPast("]]>");
        node.children.push_back(XmlNode::textNode(std::string(s_.substr(start, i_ - 3 - start))));
      } else if (peek("<?")) {
        skipPast("?>");
      } else if (peek("<")) {
        node.children.push_back(element(depth + 1));
      } else {
        size_t end = s_.find('<', i_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view raw = s_.substr(i_, end - i_);
        i_ = end;
        // Blankness is judged before decoding, so a space written as "&#32;" survives as text.
        if (std::all_of(raw.begin(), raw.end(), isSpace)) continue;
        node.children.push_back(XmlNode::textNode(decode(raw)));
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Double quotes need escaping only in attributes, which print() always delimits with them;
// apostrophes can therefore stay as they are.
std::string escape(std::string_view s, bool attribute) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
  return out;
}

void print(const XmlNode& n, int level, std::string& out) {
  std::string indent(static_cast<size_t>(level) * 4, ' ');
  if (n.kind == XmlNode::Kind::text) {
    out += indent + escape(n.text, false) + "\n";
    return;
  }
  if (n.kind == XmlNode::Kind::comment) {
    out += indent + "<!--" + n.text + "-->\n";
    return;
  }
  out += indent + "<" + n.name;
  for (const auto& [k, v] : n.attributes) out += " " + k + "=\"" + escape(v, true) + "\"";
  if (n.children.empty()) {
    out += "/>\n";
  } else if (n.children.size() == 1 && n.children[0].kind == XmlNode::Kind::text) {
    // A lone text child stays on the tag's line, so no white space is added to its content. Text
    // among other children gets its own indented line.
    out += ">" + escape(n.children[0].text, false) + "</" + n.name + ">\n";
  } else {
    out += ">\n";
    for (const XmlNode& c : n.children) print(c, level + 1, out);
    out += indent + "</" + n.name + ">\n";
  }
}

}  // namespace

XmlNode XmlNode::element(std::string name, std::vector<std::pair<std::string, std::string>> attributes) {
  XmlNode n;
  n.name = std::move(name);
  n.attributes = std::move(attributes);
  return n;
}

XmlNode XmlNode::textNode(std::string text) {
  XmlNode n;
  n.kind = Kind::text;
  n.text = std::move(text);
  return n;
}

// Looks at direct children only and keeps the order of those that remain.
void XmlNode::removeChildren(const std::vector<std::string>& names) {
  std::erase_if(children, [&](const XmlNode& c) {
    return c.kind == Kind::element && std::find(names.begin(), names.end(), c.name) != names.end();
  });
}

const XmlNode* XmlNode::child(std::string_view n) const {
  for (const XmlNode& c : children) {
    // The pointer refers into children, so adding or removing children can invalidate it.
    if (c.kind == Kind::element && c.name == n) return &c;
  }
  return nullptr;
}

// The Reader only views the text, but the nodes own copies, so the result may outlive the input.
XmlNode parseXml(std::string_view text) { return Reader(text).document(); }

std::string printXml(const XmlNode& root) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  print(root, 0, out);
  return out;
}

}  // namespace qm::core
