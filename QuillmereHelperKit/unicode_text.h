// White space and line breaks in texts read from files, by the platform's
// character sets: white space is the Unicode space separators (Zs) and the
// tab; line breaks are U+000A to U+000D, U+0085, U+2028 and U+2029.

#ifndef QM_QUILLMEREHELPERKIT_UNICODE_TEXT_H_
#define QM_QUILLMEREHELPERKIT_UNICODE_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::helperkit {

bool isWhitespace(uint32_t cp);
bool isLineBreak(uint32_t cp);

// `text` without white space and line breaks at either end.  Text that is
// not well-formed UTF-8 is trimmed of ASCII blanks only.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// The lines of `text`, split at every line break (a carriage return
// followed by a line feed counting as one), empty lines dropped.
std::vector<std::string> nonEmptyLines(std::string_view text);

// The fields of `line`, split at runs of white space, empty fields dropped.
std::vector<std::string> whitespaceFields(std::string_view line);

// ASCII letters changed case, every other byte kept: for UUIDs and type
// names, which are ASCII.
std::string asciiUppercased(std::string_view text);
std::string asciiLowercased(std::string_view text);
// The value of a hexadecimal digit in either case, or -1.
int hexDigitValue(char c);

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_UNICODE_TEXT_H_
