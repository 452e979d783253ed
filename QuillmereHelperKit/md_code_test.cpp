/*
 * Pins the MD code table and the help topics to literal values, so an accidental change to a code,
 * its topic, severity or wording fails here. The first test walks the whole table for form and
 * order, and later ones sample rows. The same codes then go through text lookup, help links and
 * JSON, which must all agree on one spelling. The tests share no state and can run in any order.
 */
#include "QuillmereHelperKit/md_code.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/json_record.h"

namespace qm::helperkit {
namespace {

TEST(MDCodeTest, TableHoldsEveryCodeOnceInAscendingOrder) {
  constexpr auto codes = allCases<MDCode>();
  ASSERT_EQ(codes.size(), 152u);
  EXPECT_EQ(rawValue(codes.front()), "MD-A101");
  EXPECT_EQ(rawValue(codes.back()), "MD-X108");
  // Counts codes by the letter after the prefix, so "MD-A101" adds one under 'A'.
  std::map<char, int> perFamily;
  std::set<std::string_view> seen;
  for (size_t i = 0; i < codes.size(); i++) {
    std::string_view text = rawValue(codes[i]);
    EXPECT_EQ(text.size(), 7u);
    EXPECT_EQ(text.substr(0, 3), "MD-");
    // The first code has no predecessor. Strict less-than on every later pair rules out equal
    // neighbours as well as disorder.
    if (i > 0) {
      EXPECT_LT(rawValue(codes[i - 1]), text);
    }
    EXPECT_TRUE(seen.insert(text).second) << text;
    EXPECT_EQ(fromRawValue<MDCode>(text), codes[i]) << text;
    perFamily[text[3]]++;
  }
  // These counts add up to the 152 asserted above, so adding or removing a code means changing
  // both places.
  std::map<char, int> expected{{'A', 11}, {'E', 18}, {'F', 26}, {'H', 34}, {'K', 5},
                               {'M', 27}, {'S', 12}, {'V', 13}, {'X', 6}};
  // Comparing whole maps also fails on a family letter that is not expected, not just on a wrong
  // count.
  EXPECT_EQ(perFamily, expected);
}

TEST(MDCodeTest, FromRawValueMatchesExactly) {
  EXPECT_EQ(fromRawValue<MDCode>("MD-M102"), MDCode::M102);
  EXPECT_EQ(topic(MDCode::M102), HelpTopic::diskInUse);
  // Near misses of a real code: wrong case, a number with no code, one digit short or extra, a
  // space at either end, nothing, and the bare prefix.
  for (const char* text : {"md-m102", "MD-m102", "MD-M100", "MD-M10", "MD-M1020", " MD-M102",
                           "MD-M102 ", "", "MD-"}) {
    EXPECT_EQ(fromRawValue<MDCode>(text), std::nullopt) << text;
  }
}

TEST(MDCodeTest, RowsCarryTheirTopicSeverityAndText) {
  struct Row {
    MDCode code;
    std::string_view topic;
    MDCodeSeverity severity;
    std::string_view text;
  };
  const Row rows[] = {
      {MDCode::A101, "addon-invalid", MDCodeSeverity::error,
       "Choose the standard engine before removing this add-on."},
      {MDCode::F136, "fskit-module-error", MDCodeSeverity::warning,
       "Check this volume because the disk engine encountered a fault."},
      {MDCode::H121, "helper-missing", MDCodeSeverity::error,
       "The helper could not understand the request."},
      {MDCode::M108, "disk-image", MDCodeSeverity::error,
       "The disk image could not be detached. Eject it manually."},
      {MDCode::M129, "removable-volumes", MDCodeSeverity::error,
       "macOS has not allowed Marrowby Drive to access external disks. Click Allow Access… on "
       "the main window, or turn on Removable Volumes for Marrowby Drive in System Settings → "
       "Privacy & Security → Files & Folders."},
      {MDCode::V109, "repair-incomplete", MDCodeSeverity::warning,
       "Repair this volume in Windows because some problems remain."},
      {MDCode::X108, "internal-error", MDCodeSeverity::error,
       "Try again or contact support with this code."},
  };
  for (const Row& r : rows) {
    // Names the code in each failure message, since the three checks below would otherwise not say
    // which row failed.
    SCOPED_TRACE(rawValue(r.code));
    EXPECT_EQ(rawValue(topic(r.code)), r.topic);
    EXPECT_EQ(severity(r.code), r.severity);
    EXPECT_EQ(userText(r.code), r.text);
  }
  // The two "shut Windows down" codes say the same thing.
  EXPECT_EQ(userText(MDCode::F150), userText(MDCode::M128));
  EXPECT_EQ(topic(MDCode::F150), topic(MDCode::M128));
  EXPECT_EQ(severity(MDCode::F150), severity(MDCode::M128));
}

TEST(MDCodeTest, HelpURLIsTopicPageAtCodeAnchor) {
  EXPECT_EQ(helpURL(MDCode::F150),
            std::string(kHelpSiteBase) + "windows-fast-startup/#MD-F150");
  EXPECT_EQ(helpURL(MDCode::M102), std::string(kHelpSiteBase) + "disk-in-use/#MD-M102");
  // The expected links append the topic straight to the base, so the base itself has to supply the
  // slash.
  EXPECT_EQ(kHelpSiteBase.back(), '/');
}

TEST(MDCodeTest, HelpTopicsInDeclarationOrder) {
  constexpr auto topics = allCases<HelpTopic>();
  ASSERT_EQ(topics.size(), 23u);
  EXPECT_EQ(rawValue(topics.front()), "disk-in-use");
  // A check inside the list catches a topic inserted or moved before index 18 even when both ends
  // stay the same.
  EXPECT_EQ(rawValue(topics[18]), "fskit-extension-off");
  EXPECT_EQ(rawValue(topics.back()), "internal-error");
  EXPECT_EQ(fromRawValue<HelpTopic>("not-ntfs"), HelpTopic::notNtfs);
  EXPECT_EQ(fromRawValue<HelpTopic>("Not-NTFS"), std::nullopt);
  EXPECT_EQ(fromRawValue<HelpTopic>("not_ntfs"), std::nullopt);
}

TEST(MDCodeTest, JsonFormIsTheCodeText) {
  Json j = JsonValue<MDCode>::encode(MDCode::F131);
  EXPECT_EQ(compactText(j), "\"MD-F131\"");
  EXPECT_EQ(JsonValue<MDCode>::decode(Json("MD-F131")), MDCode::F131);
  // Well formed but not in the table, so decoding throws where fromRawValue would give nullopt.
  // The bare number below fails because a code must be a JSON string.
  EXPECT_THROW(JsonValue<MDCode>::decode(Json("MD-F130")), DecodeError);
  EXPECT_THROW(JsonValue<MDCode>::decode(Json(131)), DecodeError);
  EXPECT_EQ(compactText(JsonValue<MDCodeSeverity>::encode(MDCodeSeverity::warning)),
            "\"warning\"");
}

}  // namespace
}  // namespace qm::helperkit
