/*
 * Checks what PropertyList reads from the XML, binary and old text forms, and what it writes as
 * XML. XML and old text inputs are spelled out as literals. Binary ones are put together with
 * BinaryPlistBuilder: an add call returns an object's index, later arrays and dictionaries refer
 * to it, and finish() makes the bytes with the given index as the top object. Good input must give
 * the expected values, mostly compared with the defaulted ==, and malformed input must give
 * nullopt. The tests share no state and can run in any order.
 */
#include "QuillmereHelperKit/property_list.h"

#include <limits>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/testing/binary_plist_builder.h"

namespace qm::helperkit {
namespace {

using testing::BinaryPlistBuilder;

// Taking a std::string settles which alternative of the variant is held, so expected values can be
// written from plain literals.
PropertyList text(std::string s) { return PropertyList{std::move(s)}; }

TEST(PropertyListTest, ReadsEveryValueOfTheXMLForm) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- a comment -->
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.marrowbylabs.quillmere.kext</string>
	<key>Escaped</key><string>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; &#65;&#x42; <![CDATA[<raw>]]></string>
	<key>Empty</key><string/>
	<key>Count</key><integer> -42 </integer>
	<key>Hex</key><integer>0x1F</integer>
	<key>Ratio</key><real>2.5</real>
	<key>Yes</key><true/>
	<key>No</key><false/>
	<key>Blob</key><data>
	AAEC
	/w==
	</data>
	<key>When</key><date>2001-01-01T00:01:00Z</date>
	<key>List</key><array><string>x</string><dict/><array/></array>
	<key>Twice</key><string>first</string>
	<key>Twice</key><string>second</string>
</dict>
</plist>
)";
  std::optional<PropertyList> p = PropertyList::parse(xml);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->text("CFBundleIdentifier"), "com.marrowbylabs.quillmere.kext");
  // The numeric references are decimal 65 and hexadecimal 42, hence "AB"; inside CDATA the angle
  // brackets are plain text.
  EXPECT_EQ(p->text("Escaped"), "a <b> & \"c\" 'd' AB <raw>");
  EXPECT_EQ(p->text("Empty"), "");
  EXPECT_EQ(*p->find("Count"), PropertyList{int64_t{-42}});
  EXPECT_EQ(*p->find("Hex"), PropertyList{int64_t{31}});
  EXPECT_EQ(*p->find("Ratio"), PropertyList{2.5});
  EXPECT_EQ(*p->find("Yes"), PropertyList{true});
  EXPECT_EQ(*p->find("No"), PropertyList{false});
  // The base64 is split over two lines, so whitespace within it must be skipped: AAEC gives 0, 1,
  // 2 and /w== gives 255.
  EXPECT_EQ(*p->find("Blob"), (PropertyList{PropertyList::Data{{0, 1, 2, 255}}}));
  EXPECT_EQ(*p->find("When"), (PropertyList{PropertyList::Date{60}}));
  EXPECT_EQ(*p->find("List"),
            (PropertyList{PropertyList::Array{text("x"), PropertyList{PropertyList::Dictionary{}},
                                              PropertyList{PropertyList::Array{}}}}));
  EXPECT_EQ(p->text("Twice"), "second");
  // The file has 13 key elements, but "Twice" is counted once.
  EXPECT_EQ(p->dictionary()->keys.size(), 12u);
  // A value of another type is no text.
  EXPECT_EQ(p->text("Count"), std::nullopt);
  EXPECT_EQ(p->text("Missing"), std::nullopt);
}

// What xml() writes, parse() reads back as the same value: every type, text
// that needs escaping, and nesting; the layout is the one diskutil prints.
TEST(PropertyListTest, WritesTheXMLFormItReads) {
  PropertyList::Dictionary inner;
  inner.keys = {"Empty"};
  inner.values = {PropertyList{PropertyList::Array{}}};
  // Keys and values are parallel: values[i] belongs to keys[i], so both lists must keep the same
  // order and length.
  PropertyList::Dictionary d;
  d.keys = {"Name", "Count", "Ratio", "Yes", "No", "Blob", "When", "List", "Tom & <Jerry>"};
  d.values = {text("caf\xC3\xA9 & <b> \"q\""),
              PropertyList{int64_t{-42}},
              PropertyList{0.1},
              PropertyList{true},
              PropertyList{false},
              PropertyList{PropertyList::Data{{0, 1, 2, 255}}},
              PropertyList{PropertyList::Date{60}},
              PropertyList{PropertyList::Array{text("x"), PropertyList{inner}}},
              text("")};
  const PropertyList value{d};
  const std::string xml = value.xml();
  std::optional<PropertyList> back = PropertyList::parse(xml);
  ASSERT_TRUE(back.has_value()) << xml;
  // Dictionaries compare their keys as a vector, so a changed key order fails here too. 0.1 has no
  // exact binary form and matches only if the digits written read back as the same double.
  EXPECT_EQ(*back, value) << xml;
  EXPECT_NE(xml.find("<plist version=\"1.0\">\n<dict>\n\t<key>Name</key>\n\t<string>caf"), std::string::npos) << xml;
  EXPECT_NE(xml.find("\t<key>Tom &amp; &lt;Jerry&gt;</key>\n"), std::string::npos) << xml;
  // The dictionary sits in the "List" array, so it is two tabs deep and its key three. An empty
  // array is still written as a start and an end tag on lines of their own.
  EXPECT_NE(xml.find("\t\t<dict>\n\t\t\t<key>Empty</key>\n\t\t\t<array>\n\t\t\t</array>\n"), std::string::npos) << xml;
  EXPECT_NE(PropertyList{std::numeric_limits<double>::infinity()}.xml().find("<real>0</real>"), std::string::npos);
}

TEST(PropertyListTest, ReadsTheBinaryForm) {
  BinaryPlistBuilder b;
  size_t k1 = b.addASCII("CFBundleIdentifier"), v1 = b.addASCII("com.example");
  // The last two units are a surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes
  // in UTF-8.
  size_t k2 = b.addASCII("Name"), v2 = b.addUTF16({0x00E9, 0xD83D, 0xDE00});  // é, U+1F600
  // Eight bytes of 0xFF are read as a signed number, so the expected value is -1.
  size_t k3 = b.addASCII("Items"), t = b.addBool(true), n = b.addInteger(UINT64_MAX);
  // v1 is also a value of the top dictionary. Sharing an object is allowed; only an object inside
  // itself is refused.
  size_t v3 = b.addArray({t, n, v1});
  // Twenty bytes are too many for the count in the marker's low four bits, which ends at 14, so
  // this covers a count stored as a separate integer.
  size_t k4 = b.addASCII("Long"), v4 = b.addData(std::string(20, 'z'));
  size_t top = b.addDictionary({k1, k2, k3, k4}, {v1, v2, v3, v4});
  std::optional<PropertyList> p = PropertyList::parse(b.finish(top));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->text("CFBundleIdentifier"), "com.example");
  EXPECT_EQ(p->text("Name"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(*p->find("Items"),
            (PropertyList{PropertyList::Array{PropertyList{true}, PropertyList{int64_t{-1}},
                                              text("com.example")}}));
  EXPECT_EQ(*p->find("Long"),
            (PropertyList{PropertyList::Data{std::vector<uint8_t>(20, 'z')}}));
}

TEST(PropertyListTest, RefusesMalformedXML) {
  // 600 levels are more than kMaxNesting (512). The tags are balanced, so depth is the only thing
  // wrong.
  std::string deep;
  for (int i = 0; i < 600; i++) deep += "<array>";
  for (int i = 0; i < 600; i++) deep += "</array>";
  const char* cases[] = {
      "",
      "<plist version=\"1.0\">",
      "<plist><dict><key>a</key></dict></plist>",               // key without value
      "<plist><dict><string>a</string></dict></plist>",         // value without key
      "<plist><dict><key>a</key><string>b</string></plist>",    // unclosed dict
      "<plist><string>a</strin></plist>",                        // wrong end tag
      "<plist><integer>12x</integer></plist>",
      "<plist><integer>9223372036854775808</integer></plist>",  // past int64
      "<plist><real>1.2.3</real></plist>",
      "<plist><date>2023-02-29T00:00:00Z</date></plist>",
      "<plist><data>AA=A</data></plist>",
      "<plist><unknown/></plist>",
      "<plist><true>x</true></plist>",
      "<plist><string>a &bogus; b</string></plist>",
      "<plist><string>&#0;</string></plist>",
      "<plist><string>&#xD800;</string></plist>",
      "<plist><string>\xC3\x28</string></plist>",  // not UTF-8
      "<plist><string>a</string></plist> trailing",
      "<plist><string>a</string><string>b</string></plist>",
      "<plist><string><![CDATA[open</string></plist>",
      "<plist><!-- open <string>a</string></plist>",
  };
  for (const char* c : cases) EXPECT_EQ(PropertyList::parse(c), std::nullopt) << c;
  EXPECT_EQ(PropertyList::parse("<plist>" + deep + "</plist>"), std::nullopt);
  EXPECT_EQ(PropertyList::parse(std::string(PropertyList::kMaxBytes + 1, ' ')), std::nullopt);
}

TEST(PropertyListTest, ReadsTheOldTextFormOnlyWhenAskedFor) {
  // Once C++ has read the literal, "Tabs" holds the escapes \t, \", \\, octal \101 (65, "A") and
  // \U00e9, which becomes the two bytes C3 A9.
  const std::string status =
      "/* a comment */ {\n    ClientID = \"com.apple.backupd\";\n    Running = 1; // and another\n"
      "    Path = /Volumes/My_Disk-2.1;\n    Tabs = \"a\\tb\\\"c\\\\d\\101\\U00e9\";\n"
      "    List = ( one, \"two words\", ( ), { }, );\n    Bytes = <0fA0 11>;\n    Running = 0;\n}\n";
  std::optional<PropertyList> p = PropertyList::parseAnyForm(status);
  ASSERT_TRUE(p && p->dictionary());
  // "Running" keeps the place of its first appearance, though its value comes from the last.
  EXPECT_EQ(p->dictionary()->keys, (std::vector<std::string>{"ClientID", "Running", "Path", "Tabs", "List", "Bytes"}));
  EXPECT_EQ(p->text("ClientID"), "com.apple.backupd");
  EXPECT_EQ(p->text("Running"), "0");  // a repeated key keeps its last value; scalars are texts
  EXPECT_EQ(p->text("Path"), "/Volumes/My_Disk-2.1");
  EXPECT_EQ(p->text("Tabs"), "a\tb\"c\\dA\xC3\xA9");
  // The comma after the last element is allowed and adds no fifth element.
  EXPECT_EQ(p->find("List")->value,
            (PropertyList{PropertyList::Array{text("one"), text("two words"), PropertyList{PropertyList::Array{}},
                                              PropertyList{PropertyList::Dictionary{}}}}.value));
  EXPECT_EQ(p->find("Bytes")->value, (PropertyList{PropertyList::Data{{0x0F, 0xA0, 0x11}}}.value));
  EXPECT_EQ(PropertyList::parse(status), std::nullopt);  // parse() reads XML and binary only
  // The other forms still come first.
  EXPECT_EQ(PropertyList::parseAnyForm("<plist><integer>1</integer></plist>")->value, PropertyList{int64_t(1)}.value);

  std::string deep;
  for (int i = 0; i < 600; i++) deep += "(";
  for (int i = 0; i < 600; i++) deep += ")";
  // A comma may end a list but not stand without an element before it, and the last entry of a
  // dictionary needs its ";" too. Octal 377 is 0xFF, a byte that UTF-8 never uses.
  const char* bad[] = {
      "",
      "{ a = b }",            // no ";"
      "{ a b; }",             // no "="
      "{ = b; }",             // no key
      "{ a = b; ",            // unclosed
      "( a b )",              // no ","
      "( , )",
      "\"open",
      "\"bad \\U12\"",        // short escape
      "\"\\UD800\"",          // a surrogate
      "\"\\377\"",            // a lone byte that is not UTF-8
      "<0f1>",                // odd digits
      "<0g>",
      "{ a = b; } trailing",
      "/* open comment { a = b; }",
      "\xC3\x28",
  };
  for (const char* c : bad) EXPECT_EQ(PropertyList::parseAnyForm(c), std::nullopt) << c;
  EXPECT_EQ(PropertyList::parseAnyForm(deep), std::nullopt);
  // Braces around blanks are a valid empty dictionary, so only the size, two bytes over the cap,
  // can refuse this.
  EXPECT_EQ(PropertyList::parseAnyForm("{" + std::string(PropertyList::kMaxBytes, ' ') + "}"), std::nullopt);
}

TEST(PropertyListTest, RefusesMalformedBinaryLists) {
  // make_pair takes b by reference and copies it only after both arguments are evaluated, so the
  // copy holds the dictionary whichever argument comes first.
  auto simple = [] {
    BinaryPlistBuilder b;
    size_t k = b.addASCII("k");
    return std::make_pair(b, b.addDictionary({k}, {k}));
  };
  auto [good, top] = simple();
  std::string bytes = good.finish(top);
  // The unpatched bytes must parse, or the refusals of the patched copies below would prove
  // nothing.
  ASSERT_TRUE(PropertyList::parse(bytes).has_value());

  BinaryPlistBuilder loop;
  size_t self = loop.addArray({0});  // refers to itself
  BinaryPlistBuilder numberKey;
  size_t nk = numberKey.addInteger(1);
  size_t nkTop = numberKey.addDictionary({nk}, {nk});
  BinaryPlistBuilder badRef;
  size_t br = badRef.addArray({7});
  BinaryPlistBuilder lone;
  size_t loneTop = lone.addUTF16({0xDC00});
  BinaryPlistBuilder highASCII;
  size_t haTop = highASCII.addASCII("\xE9");
  BinaryPlistBuilder hugeCount;
  // 0x5F marks an ASCII string whose count follows, and 0x13 an integer of eight bytes. With a
  // count this large, position plus count would wrap around, so a bounds check has to compare it
  // with the bytes left.
  size_t hcTop = hugeCount.addRaw("\x5F\x13" + BinaryPlistBuilder::be(UINT64_MAX, 8));
  BinaryPlistBuilder deep;
  size_t d = deep.addArray({});
  // Each array refers only to the one before it, so there is no loop and depth alone is at fault.
  for (int i = 0; i < 600; i++) d = deep.addArray({d});

  // The patches below change one byte each in the 32-byte trailer that ends the file. Its numbers
  // are big-endian: the top object's index ends 9 bytes before the end, and the offset table's
  // position fills the last 8.
  std::string badTop = bytes;
  badTop[bytes.size() - 9] = 9;  // top object past the count
  std::string badOffsetSize = bytes;
  // This byte is the width of an entry in the offset table; at 0 no object could be located.
  badOffsetSize[bytes.size() - 26] = 0;
  std::string tablePastEnd = bytes;
  // The second lowest byte of the table's position: 0x7F here puts it at 32512 or later, far past
  // this small file.
  tablePastEnd[bytes.size() - 2] = 0x7F;

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"header alone", "bplist00"},
      {"cut trailer", bytes.substr(0, bytes.size() - 1)},
      {"top past the count", badTop},
      {"offset size 0", badOffsetSize},
      {"offset table past the end", tablePastEnd},
      {"loop", loop.finish(self)},
      {"key that is no text", numberKey.finish(nkTop)},
      {"reference past the objects", badRef.finish(br)},
      {"lone surrogate", lone.finish(loneTop)},
      {"ASCII string with a high byte", highASCII.finish(haTop)},
      {"count past the end", hugeCount.finish(hcTop)},
      {"nested too deeply", deep.finish(d)},
  };
  for (const auto& c : cases) EXPECT_EQ(PropertyList::parse(c.bytes), std::nullopt) << c.name;
}

TEST(PropertyListTest, SharedObjectsCannotUnfoldBeyondTheCap) {
  // Each level holds the one below twice: 2^40 objects once unfolded.
  BinaryPlistBuilder b;
  // The file itself has just 41 objects, and 40 levels are well within kMaxNesting. With no loop
  // either, what must stop this is the cap on expanded objects.
  size_t level = b.addASCII("leaf");
  for (int i = 0; i < 40; i++) level = b.addArray({level, level});
  EXPECT_EQ(PropertyList::parse(b.finish(level)), std::nullopt);
}

}  // namespace
}  // namespace qm::helperkit
