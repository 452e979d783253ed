// Property lists, the bundles' description files (Info.plist and the like),
// read from the XML form ("<plist version="1.0">...") or the binary form
// ("bplist00").
//
// The reader is strict and bounded, since the helper parses property lists
// of bundles a user picked: text must be well-formed UTF-8, nesting is at
// most kMaxNesting deep, a binary list may not refer to an object inside
// itself, and the objects a binary list expands to are capped, so that a
// small file cannot unfold into a large tree.  Anything it cannot read
// gives none; it never says why, and callers word their own message.

#ifndef QM_QUILLMEREHELPERKIT_PROPERTY_LIST_H_
#define QM_QUILLMEREHELPERKIT_PROPERTY_LIST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::helperkit {

struct PropertyList {
  struct Data {
    std::vector<uint8_t> bytes;
    friend bool operator==(const Data&, const Data&) = default;
  };
  struct Date {
    double secondsSince2001 = 0;  // since 2001-01-01 00:00:00 UTC
    friend bool operator==(const Date&, const Date&) = default;
  };
  using Array = std::vector<PropertyList>;
  // Keys in file order; a key given twice keeps its last value.
  struct Dictionary {
    std::vector<std::string> keys;
    std::vector<PropertyList> values;
    friend bool operator==(const Dictionary&, const Dictionary&) = default;
  };

  std::variant<std::string, int64_t, double, bool, Data, Date, Array, Dictionary> value;

  // Files are read with this cap before they are parsed.
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr int kMaxNesting = 512;

  static std::optional<PropertyList> parse(std::string_view bytes);
  // parse(), else the old text form ({ Key = value; }, ( a, b ), "quoted"
  // strings, <hex data>), in which every scalar is a string: the form some
  // system tools print.  Bounded and strict like parse().
  static std::optional<PropertyList> parseAnyForm(std::string_view bytes);

  // The value as an XML property list, in the form diskutil and hdiutil
  // print (declaration, DOCTYPE, one element a line, tab-indented), which
  // parse() reads back.  A real that is not finite is written as 0.
  std::string xml() const;

  // The dictionary, or null when the value is something else.
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }
  // In a dictionary: the value under `key`, or null (also when this is not
  // a dictionary).
  const PropertyList* find(std::string_view key) const;
  // In a dictionary: the value under `key` when it is a text.
  std::optional<std::string> text(std::string_view key) const;
  // In a dictionary: the value under `key` when it is a boolean.
  std::optional<bool> boolean(std::string_view key) const;

  friend bool operator==(const PropertyList&, const PropertyList&) = default;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_PROPERTY_LIST_H_
