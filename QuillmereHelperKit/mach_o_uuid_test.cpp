/*
 * Tests the UUID reader on images built in memory, so no fixture files are needed. thin() makes a
 * one-architecture image that ends in an LC_UUID command, and testing::universal wraps such images
 * as slices. The tests either feed these bytes to MachOUUID::read as built or first overwrite
 * single header bytes at fixed offsets. kA marks the UUID that may be found and kB marks images
 * that must be passed over, so reading the wrong slice shows as a wrong value.
 */
#include "QuillmereHelperKit/mach_o_uuid.h"

#include <gtest/gtest.h>

#include "QuillmereHelperKit/testing/mach_o_builder.h"

namespace qm::helperkit {
namespace {

using testing::FatSlice;
using testing::ThinImage;
using testing::kCPUArm64;
using testing::kCPUX86_64;
using testing::kSubtypeArm64;
using testing::kSubtypeArm64E;

const UUID kA = *UUID::parse("12345678-9ABC-DEF0-1122-334455667788");
const UUID kB = *UUID::parse("9ABCDEF0-0000-4000-8000-00000000000B");

// The defaults give a plain arm64 image. The LC_UUID command must stay last, because tests reach
// it with commands.back() and remove it with commands.pop_back().
ThinImage thin(const UUID& u, bool is64, bool bigEndian, uint32_t cpu = kCPUArm64,
               uint32_t subtype = kSubtypeArm64) {
  ThinImage image;
  image.cpu = cpu;
  image.subtype = subtype;
  image.is64 = is64;
  image.bigEndian = bigEndian;
  // The 0x19 command in front takes 48 bytes, 8 of head and 40 of body, so the reader has to step
  // over a command by its size to find the UUID.
  image.commands = {{0x19, std::string(40, 'x')}, testing::uuidCommand(u)};
  return image;
}

TEST(MachOUUIDTest, ThinArm64InEveryHeaderFormGivesItsUUID) {
  for (bool is64 : {true, false}) {
    for (bool bigEndian : {true, false}) {
      // 0x80000002 is the arm64e subtype 2 with a capability bit set in the top byte.
      for (uint32_t subtype : {kSubtypeArm64, kSubtypeArm64E, 0x80000002u}) {
        std::string bytes = thin(kA, is64, bigEndian, kCPUArm64, subtype).bytes();
        EXPECT_EQ(MachOUUID::read(bytes), kA) << is64 << bigEndian << subtype;
      }
    }
  }
}

TEST(MachOUUIDTest, UniversalFilesGiveTheFirstArm64ESliceWithAUUID) {
  // The x86_64 and arm64 slices carry kB, so choosing one of them cannot pass for a correct
  // result.
  const std::string x86 = thin(kB, true, false, kCPUX86_64).bytes();
  const std::string arm64 = thin(kB, true, false).bytes();
  const std::string arm64e = thin(kA, true, false, kCPUArm64, kSubtypeArm64E).bytes();
  ThinImage noUUID = thin(kA, true, false);
  noUUID.commands.pop_back();
  for (bool fat64 : {false, true}) {
    for (bool bigEndian : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "fat64 " << fat64 << " big-endian " << bigEndian);
      auto fat = [&](std::vector<FatSlice> s) { return testing::universal(s, fat64, bigEndian); };
      EXPECT_EQ(MachOUUID::read(fat({{kCPUX86_64, 3, x86}, {kCPUArm64, kSubtypeArm64E, arm64e}})),
                kA);
      // The subtype's capability bits (top byte) do not matter.
      EXPECT_EQ(MachOUUID::read(fat({{kCPUArm64, 0x80000002, arm64e}})), kA);
      // A plain arm64 slice is never examined, even with a UUID.
      EXPECT_EQ(MachOUUID::read(fat({{kCPUArm64, kSubtypeArm64, arm64}})), std::nullopt);
      // The first arm64e slice without a UUID is passed over for the next.
      EXPECT_EQ(MachOUUID::read(fat({{kCPUArm64, kSubtypeArm64E, noUUID.bytes()},
                                     {kCPUArm64, kSubtypeArm64E, arm64e}})),
                kA);
      // A universal file inside a slice is not opened again.
      EXPECT_EQ(MachOUUID::read(fat({{kCPUArm64, kSubtypeArm64E,
                                      fat({{kCPUArm64, kSubtypeArm64E, arm64e}})}})),
                std::nullopt);
    }
  }
}

TEST(MachOUUIDTest, MalformedOrForeignBytesGiveNone) {
  const std::string good = thin(kA, true, false).bytes();
  const std::string arm64e = thin(kA, true, false, kCPUArm64, kSubtypeArm64E).bytes();
  ThinImage bigUUID = thin(kA, true, false);
  // The 16-byte body grows to 24, and with the 8-byte head the command says 32 instead of 24.
  bigUUID.commands.back().body += std::string(8, '\0');  // LC_UUID of size 32
  ThinImage tinyCommand = thin(kA, true, false);
  tinyCommand.commands.insert(tinyCommand.commands.begin(), {0x2, ""});
  std::string tinySize = tinyCommand.bytes();
  // The 64-bit header takes 32 bytes and the size follows the 4-byte command number; little-endian
  // puts its low byte first.
  tinySize[32 + 4] = 4;  // the first command says it is 4 bytes long
  std::string tooManyCommands = good;
  tooManyCommands[16] = 100;  // more commands than their total size holds
  std::string pastEnd = good;
  pastEnd[20] = static_cast<char>(0xFF);  // commands size beyond the file
  pastEnd[21] = static_cast<char>(0xFF);
  std::string headerOnly = good.substr(0, 32);
  std::string slicePastEnd = testing::universal({{kCPUArm64, kSubtypeArm64E, arm64e}}, false, true);
  // An 8-byte header, then 12 bytes of entry before the size; being big-endian, its low byte is
  // the fourth.
  slicePastEnd[8 + 12 + 3] = static_cast<char>(0xFF);  // the slice's size
  std::string sliceOffsetPastEnd = testing::universal({{kCPUArm64, kSubtypeArm64E, arm64e}}, true, false);
  // The 8-byte offset becomes 2^64 - 1, so adding the slice size to it would wrap around to a
  // small number.
  for (int i = 8 + 8; i < 8 + 16; i++) sliceOffsetPastEnd[i] = static_cast<char>(0xFF);

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"three bytes", good.substr(0, 3)},
      {"x86_64", thin(kA, true, false, kCPUX86_64).bytes()},
      {"no LC_UUID", [] { ThinImage t = thin(kA, true, false); t.commands.pop_back(); return t.bytes(); }()},
      {"LC_UUID of size 32", bigUUID.bytes()},
      {"command smaller than its head", tinySize},
      {"more commands than their size holds", tooManyCommands},
      {"commands past the end", pastEnd},
      {"header cut short", good.substr(0, 31)},
      {"header alone that announces commands", headerOnly},
      {"truncated inside the UUID", good.substr(0, good.size() - 16 - 8)},
      {"unknown magic", "\x7F" "ELF" + good.substr(4)},
      {"more slices than the file holds",
       testing::universal({{kCPUArm64, kSubtypeArm64E, arm64e}}, false, true, 1000)},
      {"no slices", testing::universal({}, false, true)},
      {"slice size past the end", slicePastEnd},
      {"slice offset past the end", sliceOffsetPastEnd},
      {"universal header alone", testing::universal({}, true, false, 1).substr(0, 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(MachOUUID::read(c.bytes), std::nullopt) << c.name;
}

// A prefix may give no UUID or the right one, but never kB from the x86_64 slice.
TEST(MachOUUIDTest, EveryTruncationOfAUniversalFileIsHandled) {
  std::string fat = testing::universal(
      {{kCPUX86_64, 3, thin(kB, true, false, kCPUX86_64).bytes()},
       {kCPUArm64, kSubtypeArm64E, thin(kA, true, true, kCPUArm64, kSubtypeArm64E).bytes()}},
      true, false);
  // Stops the test here if the whole file does not give kA, since the loop would then prove
  // little.
  ASSERT_EQ(MachOUUID::read(fat), kA);
  for (size_t n = 0; n < fat.size(); n++) {
    std::optional<UUID> u = MachOUUID::read(std::string_view(fat).substr(0, n));
    EXPECT_TRUE(!u || *u == kA) << n;
  }
}

}  // namespace
}  // namespace qm::helperkit
