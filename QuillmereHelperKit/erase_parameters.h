// The choices of the three erase actions: the file system to create, the
// partition scheme of a whole disk, and the rule for the new volume's name.
// The app applies EraseName before it offers or sends an erase, and the
// helper applies it again before it erases.

#ifndef QM_QUILLMEREHELPERKIT_ERASE_PARAMETERS_H_
#define QM_QUILLMEREHELPERKIT_ERASE_PARAMETERS_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "QuillmereHelperKit/enum_table.h"

namespace qm::helperkit {

enum class EraseFormat : uint8_t { ntfs, apfs, apfsCaseSensitive, hfs, exfat, fat };

template <>
struct EnumTraits<EraseFormat> {
  static constexpr std::array<EnumCase<EraseFormat>, 6> kCases{{
      {EraseFormat::ntfs, "ntfs"},
      {EraseFormat::apfs, "apfs"},
      {EraseFormat::apfsCaseSensitive, "apfsCaseSensitive"},
      {EraseFormat::hfs, "hfs"},
      {EraseFormat::exfat, "exfat"},
      {EraseFormat::fat, "fat"},
  }};
};

// The name shown to the user ("Mac OS Extended (Journaled)").
std::string_view title(EraseFormat format);
// The personality under which the disk tool creates the format ("JHFS+");
// for NTFS that of the product's own file-system bundle.
std::string_view personality(EraseFormat format);
// The most UTF-16 code units a volume name may have.
int maxNameLength(EraseFormat format);
bool isAPFS(EraseFormat format);
// The format of an APFS volume erased in place.
EraseFormat eraseFormatInPlace(bool caseSensitive);

enum class PartitionScheme : uint8_t { gpt, mbr };

template <>
struct EnumTraits<PartitionScheme> {
  static constexpr std::array<EnumCase<PartitionScheme>, 2> kCases{{
      {PartitionScheme::gpt, "gpt"},
      {PartitionScheme::mbr, "mbr"},
  }};
};

std::string_view diskutilName(PartitionScheme scheme);  // "GPT", "MBR"
std::string_view title(PartitionScheme scheme);         // "GUID Partition Map", ...

struct EraseName {
  // Whether `name` (UTF-8) may name a new volume of `format`: not empty; at
  // most maxNameLength UTF-16 code units; no leading or trailing tab or
  // space separator (Zs); not starting with "%" or "-"; no control or
  // format character (Cc, Cf), "/" or ":"; not "." or ".."; for FAT only
  // ASCII without " * + , . ; < = > ? [ \ ] |.  Text that is not UTF-8 is
  // never a valid name.
  static bool isValid(std::string_view name, EraseFormat format);
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_ERASE_PARAMETERS_H_
