/*
 * Pins the codec from both sides: known texts must convert exactly in each direction, and near
 * misses of valid texts must be refused rather than repaired. The size bound is tested at the
 * exact decoded length and one below it.
 */
#include "QuillmereHelperKit/base64.h"

#include <gtest/gtest.h>

namespace qm::helperkit {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64Test, KnownVectorsBothWays) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (auto [plain, text] : vectors) {
    EXPECT_EQ(base64Encode(bytes(plain)), text);
    EXPECT_EQ(base64Decode(text), bytes(plain)) << text;
  }
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  // 32 bytes make 11 groups, the last one padded, so 11 * 4 = 44 characters.
  std::vector<uint8_t> form(32, 0xA5);
  EXPECT_EQ(base64Encode(form).size(), 44u);
}

TEST(Base64Test, LenientFormsAreRefused) {
  for (std::string_view text : std::initializer_list<std::string_view>{"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "====", "Zm9v\n",
                                " Zm9v", "Zm 9v", "Zm9v=", "Zh==", "Zm9=", "Zm-_",
                                std::string_view("Zm9v\0\0\0\0", 8)}) {
    // PrintToString escapes newlines and zero bytes, so a failing case stays readable.
    EXPECT_EQ(base64Decode(text), std::nullopt) << ::testing::PrintToString(text);
  }
}

TEST(Base64Test, SizeBoundIsCheckedFirst) {
  EXPECT_TRUE(base64Decode("Zm9vYmFy", 6).has_value());
  EXPECT_EQ(base64Decode("Zm9vYmFy", 5), std::nullopt);
  // The bound counts bytes after padding: 8 / 4 * 3 - 2 = 4.
  EXPECT_TRUE(base64Decode("Zm9vYg==", 4).has_value());
  EXPECT_EQ(base64Decode("Zm9vYg==", 3), std::nullopt);
}

}  // namespace
}  // namespace qm::helperkit
