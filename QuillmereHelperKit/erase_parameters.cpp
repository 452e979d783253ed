/*
 * Holds the fixed facts about each erase format and decides whether a volume name may be used with
 * it. The small accessors all read one table through row, and EraseName::isValid takes its length
 * limit from there before it looks at the single characters.
 */
#include "QuillmereHelperKit/erase_parameters.h"

#include "platform/unicode/unicode_categories.h"
#include "platform/unicode/utf8.h"

namespace qm::helperkit {

namespace {

struct FormatRow {
  std::string_view title;
  std::string_view personality;
  int maxNameLength;
  bool isAPFS;
};

// The enumerator's value is the index, so the rows must stay in the order in which EraseFormat
// declares its cases.
const FormatRow& row(EraseFormat format) {
  static constexpr FormatRow kRows[] = {
      {"NTFS", "QUILLMERE", 32, false},
      {"APFS", "APFS", 255, true},
      {"APFS (Case-sensitive)", "APFSX", 255, true},
      {"Mac OS Extended (Journaled)", "JHFS+", 255, false},
      {"ExFAT", "ExFAT", 11, false},
      {"MS-DOS (FAT)", "MS-DOS", 11, false},
  };
  return kRows[static_cast<size_t>(format)];
}

bool isNameWhitespace(uint32_t cp) { return cp == 0x09 || unicode::IsSpaceSeparator(cp); }

bool isFATForbidden(uint32_t cp) {
  static constexpr std::string_view kForbidden = "\"*+,.;<=>?[\\]|";
  // The range test comes first, so the cast to char only sees ASCII.
  return cp > 0x7F || kForbidden.find(static_cast<char>(cp)) != std::string_view::npos;
}

}  // namespace

std::string_view title(EraseFormat format) { return row(format).title; }
std::string_view personality(EraseFormat format) { return row(format).personality; }
int maxNameLength(EraseFormat format) { return row(format).maxNameLength; }
bool isAPFS(EraseFormat format) { return row(format).isAPFS; }

EraseFormat eraseFormatInPlace(bool caseSensitive) {
  return caseSensitive ? EraseFormat::apfsCaseSensitive : EraseFormat::apfs;
}

std::string_view diskutilName(PartitionScheme scheme) {
  return scheme == PartitionScheme::gpt ? "GPT" : "MBR";
}

std::string_view title(PartitionScheme scheme) {
  return scheme == PartitionScheme::gpt ? "GUID Partition Map" : "Master Boot Record";
}

bool EraseName::isValid(std::string_view name, EraseFormat format) {
  std::optional<std::vector<uint32_t>> decoded = unicode::DecodeUTF8(name);
  if (!decoded || decoded->empty()) return false;
  const std::vector<uint32_t>& cps = *decoded;
  // Length counts UTF-16 units, so a character beyond U+FFFF takes two: 17 of them make 34, over
  // the limit of 32 for NTFS.
  if (unicode::UTF16Length(cps) > static_cast<size_t>(maxNameLength(format))) return false;
  // Only the ends are tested here; a space inside a name is allowed.
  if (isNameWhitespace(cps.front()) || isNameWhitespace(cps.back())) return false;
  if (cps.front() == '%' || cps.front() == '-') return false;
  // "." and ".." would name the folder itself or its parent wherever a
  // volume name becomes a path component.
  if (name == "." || name == "..") return false;
  for (uint32_t cp : cps) {
    if (unicode::IsControl(cp) || unicode::IsFormat(cp) || cp == '/' || cp == ':') return false;
    if (format == EraseFormat::fat && isFATForbidden(cp)) return false;
  }
  return true;
}

}  // namespace qm::helperkit
