/*
 * Exercises both functions of Fstab on text built in memory, so the system's own fstab plays no
 * part. One table pins legacy UUIDs to known results, another varies the options on a fixed line,
 * and the last varies the lines themselves.
 */
#include "QuillmereHelperKit/fstab.h"

#include <gtest/gtest.h>

namespace qm::helperkit {
namespace {

// The eight serial bytes, 01 to EF, all differ, so a wrong byte order in the hashed name would
// change the legacy UUID.
constexpr const char* kOwn = "514E5446-5300-4000-0123-456789ABCDEF";
constexpr const char* kLegacy = "B2DD6CEB-AE68-5372-B190-9FC2C3FEFE13";

TEST(FstabTest, LegacyUUIDIsTheNameBasedFormOfTheSerialNumber) {
  const struct {
    const char* uuid;
    std::optional<std::string> legacy;
  } cases[] = {
      {kOwn, kLegacy},
      {"514e5446-5300-4000-0123-456789abcdef", kLegacy},  // prefix in lower case
      {"514E5446-5300-4000-0000-000000000001", "2E8393BE-A49C-53F4-B725-71DE1C4E8B25"},
      {"514E5446-5300-4000-0000-000000000000", std::nullopt},  // serial number 0
      {"12345678-5300-4000-0123-456789ABCDEF", std::nullopt},  // not the system's form
      {"514E5446-5300-4000-0123-456789ABCDE", std::nullopt},   // not a UUID
      {"514E5446-5300-4000-0123456789ABCDEF", std::nullopt},
      {"", std::nullopt},
  };
  // The short, hyphenless and empty texts do not parse as UUIDs; the one starting with 12345678
  // parses but lacks the prefix; serial number 0 passes both checks and is turned away after them.
  for (const auto& c : cases) EXPECT_EQ(Fstab::legacyUUID(c.uuid), c.legacy) << c.uuid;
}

TEST(FstabTest, OptionsOfTheMatchingLineGiveThePolicy) {
  const struct {
    const char* options;
    MountPolicy policy;
  } cases[] = {
      {"ro,noauto", MountPolicy::off}, {"noauto", MountPolicy::off},
      {"rw,noauto", MountPolicy::off}, {"ro", MountPolicy::readOnly},
      {"rw,ro", MountPolicy::readOnly}, {",,ro,", MountPolicy::readOnly},
      {"RO", MountPolicy::readWrite},  {"rw", MountPolicy::readWrite},
      {"defaults", MountPolicy::readWrite},
  };
  // "RO" and "defaults" match neither option exactly, so readWrite stands, while the empty pieces
  // of ",,ro," are skipped.
  for (const auto& c : cases) {
    std::string fstab = std::string("UUID=") + kOwn + " none ntfs " + c.options + " 0 0\n";
    EXPECT_EQ(Fstab::policyFor(kOwn, fstab), c.policy) << c.options;
  }
}

TEST(FstabTest, FindsTheLineThatNamesTheVolume) {
  const std::string own = std::string("UUID=") + kOwn;
  const std::string legacy = std::string("uuid=") + kLegacy;
  const struct {
    const char* name;
    std::string fstab;
    MountPolicy policy;
  } cases[] = {
      {"no line", "UUID=other none ntfs ro\n", MountPolicy::readWrite},
      {"three fields", own + " none ntfs\n", MountPolicy::readWrite},
      {"tabs and runs of blanks", "  " + own + "\t\t none   ntfs \t ro  0 0", MountPolicy::readOnly},
      {"any case of the key and UUID", "uUiD=514e5446-5300-4000-0123-456789abcdef x y ro",
       MountPolicy::readOnly},
      {"commented line", "#" + own + " none ntfs ro\n", MountPolicy::readWrite},
      {"lone # first", "# " + own + " none ntfs ro\n", MountPolicy::readWrite},
      {"# later in the line", own + " none ntfs ro # noauto\n", MountPolicy::readOnly},
      {"first line wins", own + " a b ro\n" + own + " a b noauto\n", MountPolicy::readOnly},
      {"own line beats an earlier legacy line", legacy + " a b noauto\n" + own + " a b ro\n",
       MountPolicy::readOnly},
      {"legacy line decides alone", "\n\n" + legacy + " a b noauto\n", MountPolicy::off},
      {"carriage returns stay in the field", own + " a b ro\r\n", MountPolicy::readWrite},
  };
  // A carriage return is no separator, so the last case's option is "ro" plus that character,
  // which is not "ro". In "ro # noauto" the last two are fields five and six, past the options. An
  // earlier legacy line loses because the whole text is searched for the own UUID first.
  for (const auto& c : cases) EXPECT_EQ(Fstab::policyFor(kOwn, c.fstab), c.policy) << c.name;
}

}  // namespace
}  // namespace qm::helperkit
