/*
 * Reads property lists in their binary, XML and old text forms into one value tree, and writes
 * that tree back as XML. parse picks the binary or XML reader by the first eight bytes, and
 * parseAnyForm falls back to the text reader. Each reader runs once over a view of the caller's
 * bytes and gives up with no value at the first fault, so a partial tree is not returned. All
 * three count nesting from 1 at the root against kMaxNesting, which bounds their recursion, and
 * build dictionaries through DictionaryBuilder.
 */
#include "QuillmereHelperKit/property_list.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/utc_time.h"
#include "platform/unicode/utf8.h"

namespace qm::helperkit {

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the property lists' epoch.
constexpr int64_t kSecondsTo2001 = 978307200;

// Builds a dictionary in which a repeated key replaces the earlier value.
class DictionaryBuilder {
 public:
  // index_ maps a key to its place in the two parallel lists. Adding a=1, b=2, a=3 gives the keys
  // a, b with the values 3, 2: the repeated key keeps its first position and takes the last value.
  void add(std::string key, PropertyList value) {
    auto [it, fresh] = index_.try_emplace(key, dict_.keys.size());
    if (!fresh) {
      dict_.values[it->second] = std::move(value);
      return;
    }
    dict_.keys.push_back(std::move(key));
    dict_.values.push_back(std::move(value));
  }
  PropertyList::Dictionary take() { return std::move(dict_); }

 private:
  PropertyList::Dictionary dict_;
  std::unordered_map<std::string, size_t> index_;
};

// Surrogates (D800 to DFFF) are halves of UTF-16 pairs and not characters, so they have no valid
// UTF-8 form.
bool validCodePoint(uint64_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Takes an optional sign, then decimal digits or "0x" and hexadecimal digits: "-0x10" gives -16. A
// bare "0x" is too short to count as a prefix, so it is read as decimal and fails at the "x".
std::optional<int64_t> parseInteger(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  unsigned base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Tests before multiplying whether n * base + d would pass the 64-bit maximum; testing
    // afterwards would see a number that has already wrapped.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return std::nullopt;
    n = n * base + d;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further than the positive one. The magnitude
    // 9223372036854775808 is returned as the minimum directly, because it does not fit an int64_t
    // and could not be negated there.
    if (n > kMax + 1) return std::nullopt;
    return n == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  if (n > kMax) return std::nullopt;
  return static_cast<int64_t>(n);
}

std::optional<double> parseReal(std::string_view t) {
  if (t.empty() || t.size() > 64) return std::nullopt;
  std::string s(t);
  // The special values are matched by name first, since the character filter below lets no such
  // letters through.
  if (s == "nan" || s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "inf" || s == "+inf" || s == "infinity") return std::numeric_limits<double>::infinity();
  if (s == "-inf" || s == "-infinity") return -std::numeric_limits<double>::infinity();
  // strtod would also accept leading spaces, hexadecimal floats and further spellings of its own,
  // so only the characters of a decimal number reach it.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  double d = strtod(s.c_str(), &end);
  // The whole text must be consumed: "1.5.2" passes the filter, but strtod stops at the second
  // dot.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// Base64 as the XML form writes data: the standard alphabet, padding, and
// white space anywhere.
std::optional<std::vector<uint8_t>> decodeDataText(std::string_view t) {
  // acc collects 6 bits for each character and gives up a byte as soon as it has 8. For "TWE=": T
  // and W (19, 22) make 12 bits, which yield 77 and leave 4 bits; E (4) makes 10 bits, which yield
  // 97 and leave 2. Leftover bits are dropped, and the amount of padding is not checked.
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : t) {
    int v;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    // After the first "=" only more padding or white space may follow.
    if (padding) return std::nullopt;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

// ---- The XML form ----

class XMLReader {
 public:
  // Keeps a view and no copy, so the bytes must outlive the reader.
  explicit XMLReader(std::string_view s) : s_(s) {}

  // Accepts a value wrapped in <plist> or standing alone as the root element. A <plist> must hold
  // exactly one value, and after the root only white space, comments and processing instructions
  // may remain up to the last byte.
  std::optional<PropertyList> document() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    if (!skipMisc(/*allowDoctype=*/true)) return std::nullopt;
    Tag tag;
    if (!startTag(&tag)) return std::nullopt;
    std::optional<PropertyList> root;
    if (tag.name == "plist") {
      if (tag.empty || !skipMisc(false)) return std::nullopt;
      Tag inner;
      if (!startTag(&inner)) return std::nullopt;
      root = value(inner, 1);
      if (!root || !skipMisc(false) || !endTag("plist")) return std::nullopt;
    } else {
      root = value(tag, 1);
      if (!root) return std::nullopt;
    }
    if (!skipMisc(false) || pos_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  // The name is a view into the input, so a Tag stays usable while the reader moves on.
  struct Tag {
    std::string_view name;
    bool empty = false;  // <name/>
  };

  bool startsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }

  bool skipPast(std::string_view end) {
    size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      pos_++;
    }
  }

  // White space, comments, processing instructions and (in the prolog) the
  // document type declaration.
  bool skipMisc(bool allowDoctype) {
    while (true) {
      skipSpace();
      if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else if (startsWith("<!--")) {
        // Steps over the opening first, so that its own dashes cannot serve as part of the closing
        // "-->".
        pos_ += 4;
        if (!skipPast("-->")) return false;
      } else if (allowDoctype && startsWith("<!DOCTYPE")) {
        // An internal subset in brackets can hold declarations with their own ">", as in
        // "<!DOCTYPE plist [<!ENTITY a \"b\">]>". Only a ">" outside the brackets ends the
        // declaration.
        int brackets = 0;
        for (pos_ += 9; pos_ < s_.size(); pos_++) {
          char c = s_[pos_];
          if (c == '[') brackets++;
          if (c == ']') brackets--;
          if (c == '>' && brackets <= 0) break;
        }
        if (pos_ >= s_.size()) return false;
        pos_++;
      } else {
        return true;
      }
    }
  }

  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == ':' || c == '-' || c == '.';
  }

  std::string_view name() {
    size_t start = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) pos_++;
    return s_.substr(start, pos_ - start);
  }

  // "<name attributes...>" or "<name .../>"; attributes are skipped.
  bool startTag(Tag* tag) {
    if (!startsWith("<") || startsWith("</")) return false;
    pos_++;
    tag->name = name();
    if (tag->name.empty()) return false;
    // Holds the open quote character while inside an attribute value, where ">" and "/" are plain
    // text and do not end the tag.
    char quote = 0;
    for (; pos_ < s_.size(); pos_++) {
      char c = s_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        // The character just before ">" decides: "/" marks an element without content or end tag.
        tag->empty = s_[pos_ - 1] == '/';
        pos_++;
        return true;
      } else if (c == '<') {
        return false;
      }
    }
    return false;
  }

  bool endTag(std::string_view expected) {
    if (!startsWith("</")) return false;
    pos_ += 2;
    // An end tag that does not match the open element makes the whole document fail.
    if (name() != expected) return false;
    skipSpace();
    if (!startsWith(">")) return false;
    pos_++;
    return true;
  }

  bool entity(std::string* out) {
    // pos_ stands on the "&". The ";" must come within 14 characters, so a stray "&" does not
    // cause a search through the rest of the document.
    size_t semi = s_.substr(pos_, 14).find(';');
    if (semi == std::string_view::npos) return false;
    semi += pos_;
    std::string_view e = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (e == "lt") *out += '<';
    else if (e == "gt") *out += '>';
    else if (e == "amp") *out += '&';
    else if (e == "quot") *out += '"';
    else if (e == "apos") *out += '\'';
    else if (e.size() >= 2 && e[0] == '#') {
      bool hex = e[1] == 'x';
      std::string_view digits = e.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      uint64_t cp = 0;
      for (char c : digits) {
        int d = (c >= '0' && c <= '9') ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
        if (d < 0) return false;
        cp = cp * (hex ? 16 : 10) + static_cast<uint64_t>(d);
        // Checked after every digit, so cp stays small enough that the next multiplication cannot
        // overflow, however many leading zeros there are.
        if (cp > 0x10FFFF) return false;
      }
      // "&#0;" is refused along with surrogates and "&#xD800;" therefore fails the document.
      if (!validCodePoint(cp) || cp == 0) return false;
      unicode::AppendUTF8(*out, static_cast<uint32_t>(cp));
    } else {
      return false;
    }
    return true;
  }

  // The character data up to the end tag of `element`.
  std::optional<std::string> text(std::string_view element) {
    // Collects plain characters, entities and CDATA sections into one string; comments are left
    // out, so "a<!--x-->b" gives "ab". Any other "<" must begin the matching end tag, which means
    // that child elements are refused here.
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '&') {
        if (!entity(&out)) return std::nullopt;
      } else if (c == '<') {
        if (startsWith("<![CDATA[")) {
          size_t start = pos_ + 9;
          pos_ = start;
          if (!skipPast("]]>")) return std::nullopt;
          // CDATA is copied as it stands, without entities. pos_ is already past "]]>", hence the
          // 3 taken off the length.
          out.append(s_.substr(start, pos_ - 3 - start));
        } else if (startsWith("<!--")) {
          pos_ += 4;
          if (!skipPast("-->")) return std::nullopt;
        } else {
          if (!endTag(element)) return std::nullopt;
          // The check covers the finished text, so bytes copied from the input must form valid
          // UTF-8 as well.
          if (!unicode::DecodeUTF8(out)) return std::nullopt;
          return out;
        }
      } else {
        out += c;
        pos_++;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> content(const Tag& tag) {
    if (tag.empty) return std::string();
    return text(tag.name);
  }

  // The start tag has been consumed on entry, and the value's end tag has been consumed when this
  // succeeds. An unknown element name gives no value, which fails the document.
  std::optional<PropertyList> value(const Tag& tag, int depth) {
    if (depth > PropertyList::kMaxNesting) return std::nullopt;
    std::string_view n = tag.name;
    if (n == "dict") return dictionary(tag, depth);
    if (n == "array") return array(tag, depth);
    if (n == "true" || n == "false") {
      // Accepts "<true></true>" beside "<true/>", but nothing between the two tags, not even a
      // space.
      if (!tag.empty && !endTag(n)) return std::nullopt;
      return PropertyList{n == "true"};
    }
    std::optional<std::string> t = content(tag);
    if (!t) return std::nullopt;
    // Strings keep their surrounding white space; the number and date elements below are trimmed
    // before they are parsed.
    if (n == "string") return PropertyList{std::move(*t)};
    if (n == "integer") {
      std::optional<int64_t> i = parseInteger(trim(*t));
      if (!i) return std::nullopt;
      return PropertyList{*i};
    }
    if (n == "real") {
      std::optional<double> d = parseReal(trim(*t));
      if (!d) return std::nullopt;
      return PropertyList{*d};
    }
    if (n == "date") {
      std::optional<UTCSeconds> at = parseUTCTimestamp(trim(*t));
      if (!at) return std::nullopt;
      // Dates are kept relative to 2001: 2001-01-02T00:00:00Z is 978393600 in Unix time and
      // becomes 86400.
      double since = static_cast<double>(at->time_since_epoch().count() - kSecondsTo2001);
      return PropertyList{PropertyList::Date{since}};
    }
    if (n == "data") {
      std::optional<std::vector<uint8_t>> bytes = decodeDataText(*t);
      if (!bytes) return std::nullopt;
      return PropertyList{PropertyList::Data{std::move(*bytes)}};
    }
    return std::nullopt;
  }

  static std::string_view trim(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r' ||
                          t.front() == '\n')) {
      t.remove_prefix(1);
    }
    while (!t.empty() &&
           (t.back() == ' ' || t.back() == '\t' || t.back() == '\r' || t.back() == '\n')) {
      t.remove_suffix(1);
    }
    return t;
  }

  // Reads pairs of a <key> and one value until </dict>. A key without a value fails, because the
  // end tag found in its place is no start tag. Values go one level deeper than the dictionary
  // itself.
  std::optional<PropertyList> dictionary(const Tag& tag, int depth) {
    DictionaryBuilder dict;
    if (!tag.empty) {
      while (true) {
        if (!skipMisc(false)) return std::nullopt;
        if (startsWith("</")) {
          if (!endTag("dict")) return std::nullopt;
          break;
        }
        Tag keyTag, valueTag;
        if (!startTag(&keyTag) || keyTag.name != "key") return std::nullopt;
        std::optional<std::string> key = content(keyTag);
        if (!key || !skipMisc(false) || !startTag(&valueTag)) return std::nullopt;
        std::optional<PropertyList> v = value(valueTag, depth + 1);
        if (!v) return std::nullopt;
        dict.add(std::move(*key), std::move(*v));
      }
    }
    return PropertyList{dict.take()};
  }

  std::optional<PropertyList> array(const Tag& tag, int depth) {
    PropertyList::Array items;
    if (!tag.empty) {
      while (true) {
        if (!skipMisc(false)) return std::nullopt;
        if (startsWith("</")) {
          if (!endTag("array")) return std::nullopt;
          break;
        }
        Tag itemTag;
        if (!startTag(&itemTag)) return std::nullopt;
        std::optional<PropertyList> v = value(itemTag, depth + 1);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
    }
    return PropertyList{std::move(items)};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---- The binary form ----
//
//   "bplist00" | objects | offset table | trailer (32 bytes)
//
// The trailer: 6 unused bytes, the size of an offset table entry (1), the
// size of an object reference (1), the number of objects (8), the top
// object (8) and the offset of the offset table (8), big-endian.  An object
// starts with a marker byte: its type in the high nibble, a size or count in
// the low nibble (0xF: an integer object with the count follows).

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view s) : s_(s) {}

  // Reads the trailer from the fixed place at the end and checks its numbers against the file
  // before any object is touched. The later bounds checks rest on these: table_ lies between the
  // header and the trailer, and the whole offset table fits before the trailer.
  std::optional<PropertyList> document() {
    // The 8-byte header and the 32-byte trailer are the least there can be; below that the
    // subtraction on the next line would wrap.
    if (s_.size() < 8 + 32) return std::nullopt;
    size_t trailer = s_.size() - 32;
    offsetSize_ = byte(trailer + 6);
    refSize_ = byte(trailer + 7);
    count_ = number(trailer + 8, 8);
    uint64_t top = number(trailer + 16, 8);
    table_ = number(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return std::nullopt;
    if (count_ < 1 || top >= count_ || table_ < 8 || table_ > trailer) return std::nullopt;
    // Written as a division because count_ * offsetSize_ could overflow. It also limits count_ by
    // the file's size before onPath_ is allocated with that many entries.
    if (count_ > (trailer - table_) / offsetSize_) return std::nullopt;
    onPath_.assign(count_, false);
    return object(top, 1);
  }

 private:
  // Objects a document may expand to, and bytes of texts and data it may
  // copy, counting every reference again.
  static constexpr size_t kMaxObjects = 1 << 17;
  // 16777216 bytes. A small file can refer to one large object many times, and each reference
  // makes a new copy, so the file's size alone does not bound the result.
  static constexpr size_t kMaxCopiedBytes = 16 << 20;

  uint8_t byte(size_t at) const { return static_cast<uint8_t>(s_[at]); }

  // A big-endian number of `size` bytes (the caller checked the range).
  uint64_t number(size_t at, size_t size) const {
    uint64_t n = 0;
    for (size_t i = 0; i < size; i++) n = (n << 8) | byte(at + i);
    return n;
  }

  // Whether [at, at + size) lies inside the objects.
  bool inObjects(uint64_t at, uint64_t size) const { return at <= table_ && size <= table_ - at; }

  // Needs ref < count_, which object has checked, so that the entry lies inside the table. The
  // offset must point past the 8-byte header and before the table.
  std::optional<uint64_t> offsetOf(uint64_t ref) const {
    uint64_t off = number(table_ + ref * offsetSize_, offsetSize_);
    if (off < 8 || off >= table_) return std::nullopt;
    return off;
  }

  // The count in a marker's low nibble, or in the integer object after it.
  // `at` moves past what was read.
  std::optional<uint64_t> count(uint8_t info, uint64_t* at) const {
    // Counts below 15 sit in the marker. Otherwise an integer object follows: the bytes 5F 10 12
    // mean a text whose count is in a 1-byte integer, here 18.
    if (info != 0x0F) return info;
    if (!inObjects(*at, 1)) return std::nullopt;
    uint8_t marker = byte(*at);
    // Only integer objects of 1, 2, 4 or 8 bytes can hold a count.
    if (marker >> 4 != 0x1 || (marker & 0x0F) > 3) return std::nullopt;
    uint64_t size = uint64_t{1} << (marker & 0x0F);
    if (!inObjects(*at + 1, size)) return std::nullopt;
    uint64_t n = number(*at + 1, size);
    *at += 1 + size;
    return n;
  }

  bool spend(uint64_t bytes) {
    // copied_ never exceeds the limit, so the subtraction cannot wrap, whereas adding a huge
    // `bytes` to copied_ could.
    if (++objects_ > kMaxObjects || bytes > kMaxCopiedBytes - copied_) return false;
    copied_ += bytes;
    return true;
  }

  // onPath_ marks the objects between the root and this one. A container that refers back to one
  // of them is refused, while two separate references to the same object are fine, because the
  // mark is removed once the object has been read.
  std::optional<PropertyList> object(uint64_t ref, int depth) {
    if (ref >= count_ || depth > PropertyList::kMaxNesting || onPath_[ref]) return std::nullopt;
    std::optional<uint64_t> off = offsetOf(ref);
    if (!off) return std::nullopt;
    onPath_[ref] = true;
    std::optional<PropertyList> v = objectAt(*off, depth);
    onPath_[ref] = false;
    return v;
  }

  // Reads the object whose marker byte is at `off`; `at` then moves to its content. Each type
  // checks its range with inObjects before reading, so content cannot run into the offset table.
  std::optional<PropertyList> objectAt(uint64_t off, int depth) {
    uint8_t marker = byte(off);
    uint8_t type = marker >> 4, info = marker & 0x0F;
    uint64_t at = off + 1;
    // Counts the object alone. Texts and data call spend again with their length and so count
    // twice against the object limit.
    if (!spend(0)) return std::nullopt;
    switch (type) {
      case 0x0:
        if (info == 0x8 || info == 0x9) return PropertyList{info == 0x9};
        return std::nullopt;
      case 0x1: {
        if (info > 3) return std::nullopt;
        uint64_t size = uint64_t{1} << info;
        if (!inObjects(at, size)) return std::nullopt;
        uint64_t n = number(at, size);
        // Shorter integers are not sign-extended: the bytes 10 FF give 255, and only the 8-byte
        // form can be negative.
        return PropertyList{static_cast<int64_t>(n)};  // 8 bytes: two's complement
      }
      case 0x2:
      case 0x3: {
        // Dates exist only as 8-byte doubles, reals as 4 or 8 bytes.
        if (type == 0x3 ? info != 3 : (info != 2 && info != 3)) return std::nullopt;
        uint64_t size = uint64_t{1} << info;
        if (!inObjects(at, size)) return std::nullopt;
        double d;
        if (size == 4) {
          uint32_t bits = static_cast<uint32_t>(number(at, 4));
          float f;
          // Copies the bit pattern, since a cast would convert the number. number has already
          // turned the big-endian bytes into a native integer.
          memcpy(&f, &bits, 4);
          d = f;
        } else {
          uint64_t bits = number(at, 8);
          memcpy(&d, &bits, 8);
        }
        if (type == 0x3) return PropertyList{PropertyList::Date{d}};
        return PropertyList{d};
      }
      case 0x4:
      case 0x5: {
        std::optional<uint64_t> n = count(info, &at);
        // The range and the budget are both checked before anything is copied.
        if (!n || !inObjects(at, *n) || !spend(*n)) return std::nullopt;
        std::string_view bytes = s_.substr(at, *n);
        if (type == 0x4) {
          return PropertyList{PropertyList::Data{std::vector<uint8_t>(bytes.begin(), bytes.end())}};
        }
        for (char c : bytes) {
          // This string type is ASCII; other characters belong in the UTF-16 type below.
          if (static_cast<uint8_t>(c) >= 0x80) return std::nullopt;
        }
        return PropertyList{std::string(bytes)};
      }
      case 0x6: {
        std::optional<uint64_t> n = count(info, &at);
        // n counts 16-bit units. The test against table_ / 2 comes first so that n * 2 and n * 3
        // cannot overflow. Three is the most UTF-8 bytes one unit can need; a surrogate pair takes
        // four for its two units.
        if (!n || *n > table_ / 2 || !inObjects(at, *n * 2) || !spend(*n * 3)) return std::nullopt;
        std::string out;
        for (uint64_t i = 0; i < *n; i++) {
          uint32_t unit = static_cast<uint32_t>(number(at + 2 * i, 2));
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (++i >= *n) return std::nullopt;
            uint32_t low = static_cast<uint32_t>(number(at + 2 * i, 2));
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // Joins a surrogate pair, for example D83D DE00: 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. A high half without a low one, or a low half alone, is refused.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return std::nullopt;
          }
          unicode::AppendUTF8(out, unit);
        }
        return PropertyList{std::move(out)};
      }
      case 0xA:
      case 0xD: {
        std::optional<uint64_t> n = count(info, &at);
        uint64_t refs = type == 0xD ? 2 : 1;
        // A dictionary holds two references for each entry, an array one. Dividing first keeps the
        // product in the following range check from overflowing.
        if (!n || *n > table_ / refSize_ / refs || !inObjects(at, *n * refs * refSize_)) {
          return std::nullopt;
        }
        if (type == 0xA) {
          PropertyList::Array items;
          for (uint64_t i = 0; i < *n; i++) {
            std::optional<PropertyList> v = object(number(at + i * refSize_, refSize_), depth + 1);
            if (!v) return std::nullopt;
            items.push_back(std::move(*v));
          }
          return PropertyList{std::move(items)};
        }
        DictionaryBuilder dict;
        // The n key references come first and the n value references after them, so entry i finds
        // its value at position n + i. Keys must be texts.
        for (uint64_t i = 0; i < *n; i++) {
          std::optional<PropertyList> k = object(number(at + i * refSize_, refSize_), depth + 1);
          if (!k || !std::holds_alternative<std::string>(k->value)) return std::nullopt;
          std::optional<PropertyList> v =
              object(number(at + (*n + i) * refSize_, refSize_), depth + 1);
          if (!v) return std::nullopt;
          dict.add(std::get<std::string>(std::move(k->value)), std::move(*v));
        }
        return PropertyList{dict.take()};
      }
      default:
        return std::nullopt;
    }
  }

  std::string_view s_;
  uint8_t offsetSize_ = 0;
  uint8_t refSize_ = 0;
  uint64_t count_ = 0;
  // Start of the offset table and at the same time the end of the objects.
  uint64_t table_ = 0;
  std::vector<bool> onPath_;  // objects being read: a reference back to one is a loop
  size_t objects_ = 0;
  uint64_t copied_ = 0;
};


// ---- The old text form ----
//
//   value  := dict | array | string | data
//   dict   := "{" (string "=" value ";")* "}"
//   array  := "(" [value ("," value)* [","]] ")"
//   string := "quoted, with \\ escapes" | a run of [A-Za-z0-9_$+/:.-]
//   data   := "<" hexadecimal digits and spaces ">"
// with /* */ and // comments as white space.  Every scalar is a string.

class TextReader {
 public:
  explicit TextReader(std::string_view s) : s_(s) {}

  std::optional<PropertyList> document() {
    // Checks the whole input once, so text copied unchanged from it needs no further test; escapes
    // can still add bytes and are checked in string.
    if (!unicode::DecodeUTF8(s_)) return std::nullopt;
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    std::optional<PropertyList> root = value(1);
    if (!root || !skipSpace() || pos_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  static bool bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("_$+/:.-", c) != nullptr;
  }

  // False on an unterminated comment.
  bool skipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        pos_++;
      } else if (s_.substr(pos_, 2) == "//") {
        // A line comment may end with the input instead of a newline. Comments are recognized only
        // between tokens: in the unquoted text a//b the slashes belong to the string.
        size_t end = s_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (s_.substr(pos_, 2) == "/*") {
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return false;
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // Skips white space and comments first and leaves them skipped even when `c` is not there, so
  // callers can try one character after another.
  bool take(char c) {
    if (!skipSpace() || pos_ >= s_.size() || s_[pos_] != c) return false;
    pos_++;
    return true;
  }

  std::optional<PropertyList> value(int depth) {
    if (depth > PropertyList::kMaxNesting || !skipSpace() || pos_ >= s_.size()) return std::nullopt;
    char c = s_[pos_];
    if (c == '{') {
      pos_++;
      DictionaryBuilder dict;
      while (!take('}')) {
        std::optional<std::string> key = string();
        if (!key || !take('=')) return std::nullopt;
        std::optional<PropertyList> v = value(depth + 1);
        // The semicolon is required after the last entry too: "{a=1;}" is read, "{a=1}" is not.
        if (!v || !take(';')) return std::nullopt;
        dict.add(std::move(*key), std::move(*v));
      }
      return PropertyList{dict.take()};
    }
    if (c == '(') {
      pos_++;
      PropertyList::Array items;
      if (take(')')) return PropertyList{std::move(items)};
      for (;;) {
        std::optional<PropertyList> v = value(depth + 1);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
        if (take(')')) return PropertyList{std::move(items)};
        if (!take(',')) return std::nullopt;
        // Allows one trailing comma, as in "(a, b,)". An empty list was handled before the loop,
        // so "(,)" fails for want of a value.
        if (take(')')) return PropertyList{std::move(items)};
      }
    }
    if (c == '<') {
      pos_++;
      PropertyList::Data data;
      // Holds the first digit of a byte until the second arrives, or -1 between bytes. "<0a 1b>"
      // gives 10 and 27, and spaces may even split a pair; an odd number of digits is refused
      // after the loop.
      int high = -1;
      while (take('>') == false) {
        if (pos_ >= s_.size()) return std::nullopt;
        int digit = hexDigit(s_[pos_++]);
        if (digit < 0) return std::nullopt;
        if (high < 0) {
          high = digit;
        } else {
          data.bytes.push_back(uint8_t(high << 4 | digit));
          high = -1;
        }
      }
      if (high >= 0) return std::nullopt;
      return PropertyList{std::move(data)};
    }
    std::optional<std::string> s = string();
    if (!s) return std::nullopt;
    return PropertyList{std::move(*s)};
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::optional<std::string> string() {
    if (!skipSpace() || pos_ >= s_.size()) return std::nullopt;
    // Without an opening quote the string is the longest run of bare characters, and an empty run
    // is an error. Escapes exist only in the quoted form, where "" is a valid empty string.
    if (s_[pos_] != '"') {
      size_t start = pos_;
      while (pos_ < s_.size() && bare(s_[pos_])) pos_++;
      if (pos_ == start) return std::nullopt;
      return std::string(s_.substr(start, pos_ - start));
    }
    pos_++;
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        // Exactly four hexadecimal digits. Surrogates are refused, so characters above FFFF cannot
        // be written as a pair of escapes.
        case 'U': {
          uint32_t cp = 0;
          for (int i = 0; i < 4; i++) {
            int d = pos_ < s_.size() ? hexDigit(s_[pos_++]) : -1;
            if (d < 0) return std::nullopt;
            cp = cp << 4 | uint32_t(d);
          }
          if (!validCodePoint(cp)) return std::nullopt;
          unicode::AppendUTF8(out, cp);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            uint32_t byte = uint32_t(e - '0');
            // Up to two more octal digits: \101 goes 1, 8, 65 and gives "A". Three digits can
            // reach 511, so values above 255 are refused.
            for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; i++)
              byte = byte << 3 | uint32_t(s_[pos_++] - '0');
            if (byte > 0xFF) return std::nullopt;
            out += char(byte);
          } else {
            out += e;  // \\, \" and any other character stand for themselves
          }
      }
    }
    if (pos_ >= s_.size()) return std::nullopt;
    pos_++;
    // Octal escapes add raw bytes, so the result is checked again: a lone \377 is not valid UTF-8
    // and fails the string.
    if (!unicode::DecodeUTF8(out)) return std::nullopt;
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Whatever does not begin with the binary header goes to the XML reader, which refuses what it
// cannot read.
std::optional<PropertyList> PropertyList::parse(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return std::nullopt;
  if (bytes.substr(0, 8) == "bplist00") return BinaryReader(bytes).document();
  return XMLReader(bytes).document();
}

std::optional<PropertyList> PropertyList::parseAnyForm(std::string_view bytes) {
  if (std::optional<PropertyList> v = parse(bytes)) return v;
  // parse gives none both for unreadable and for oversized input, so the size must be tested again
  // before the text reader runs.
  if (bytes.size() > kMaxBytes) return std::nullopt;
  return TextReader(bytes).document();
}

// Searches linearly and returns a pointer into this object, valid while the dictionary is
// unchanged. A value that is no dictionary gives nullptr, like a missing key.
const PropertyList* PropertyList::find(std::string_view key) const {
  const Dictionary* d = dictionary();
  if (d == nullptr) return nullptr;
  for (size_t i = 0; i < d->keys.size(); i++) {
    if (d->keys[i] == key) return &d->values[i];
  }
  return nullptr;
}

namespace {

// Quotes stay as they are, because the result is used as element content and not inside an
// attribute.
std::string xmlEscaped(std::string_view s) {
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

// Appends one element with its line break, indented by `depth` tabs; children go one level deeper,
// in their stored order.
void writeXML(const PropertyList& v, int depth, std::string& out) {
  const std::string pad(static_cast<size_t>(depth), '\t');
  if (const auto* s = std::get_if<std::string>(&v.value)) {
    out += pad + "<string>" + xmlEscaped(*s) + "</string>\n";
  } else if (const auto* i = std::get_if<int64_t>(&v.value)) {
    out += pad + "<integer>" + std::to_string(*i) + "</integer>\n";
  } else if (const auto* r = std::get_if<double>(&v.value)) {
    char buf[64];
    // 17 significant digits are enough to read the same double back. Infinities and NaN are
    // written as 0.
    std::snprintf(buf, sizeof buf, "%.17g", std::isfinite(*r) ? *r : 0.0);
    out += pad + "<real>" + buf + "</real>\n";
  } else if (const auto* b = std::get_if<bool>(&v.value)) {
    out += pad + (*b ? "<true/>\n" : "<false/>\n");
  } else if (const auto* d = std::get_if<PropertyList::Data>(&v.value)) {
    out += pad + "<data>" + base64Encode(d->bytes) + "</data>\n";
  } else if (const auto* t = std::get_if<PropertyList::Date>(&v.value)) {
    // Rounds down, also before 2001: -0.5 becomes -1 and not 0. Fractions of a second are lost in
    // the XML form.
    const double whole = std::isfinite(t->secondsSince2001) ? std::floor(t->secondsSince2001) : 0.0;
    const auto secs = std::chrono::sys_seconds(std::chrono::seconds(kSecondsTo2001 + static_cast<int64_t>(whole)));
    out += pad + "<date>" + formatUTCTimestamp(secs) + "</date>\n";
  } else if (const auto* a = std::get_if<PropertyList::Array>(&v.value)) {
    out += pad + "<array>\n";
    for (const PropertyList& e : *a) writeXML(e, depth + 1, out);
    out += pad + "</array>\n";
  } else if (const auto* dict = v.dictionary()) {
    out += pad + "<dict>\n";
    for (size_t k = 0; k < dict->keys.size(); k++) {
      out += pad + "\t<key>" + xmlEscaped(dict->keys[k]) + "</key>\n";
      writeXML(dict->values[k], depth + 1, out);
    }
    out += pad + "</dict>\n";
  }
}

}  // namespace

std::string PropertyList::xml() const {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  // The root is written at depth 0, so it is not indented inside <plist>.
  writeXML(*this, 0, out);
  return out + "</plist>\n";
}

// A missing key and a value of another type both give none, so a caller cannot tell them apart.
std::optional<std::string> PropertyList::text(std::string_view key) const {
  const PropertyList* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = std::get_if<std::string>(&v->value)) return *s;
  return std::nullopt;
}

// No conversion is made: the text "true" or the integer 1 gives none.
std::optional<bool> PropertyList::boolean(std::string_view key) const {
  const PropertyList* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&v->value)) return *b;
  return std::nullopt;
}

}  // namespace qm::helperkit
