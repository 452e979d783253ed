// The one strict UTF-8 decoder (and encoder) of the project's upper layers.
//
// Well-formed UTF-8 only: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF, no truncated sequence.  NUL is an ordinary
// character here; callers that refuse it say so.

#ifndef QM_PLATFORM_UNICODE_UTF8_H_
#define QM_PLATFORM_UNICODE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::unicode {

// The code points of `text`, or none when it is not well-formed UTF-8.
std::optional<std::vector<uint32_t>> DecodeUTF8(std::string_view text);

// Decodes the one code point that starts at text[*pos] and moves *pos past
// it; false, with *pos unchanged, for an ill-formed or truncated sequence (or
// *pos at the end).  Allocates nothing: for callers that decode as they go.
bool DecodeUTF8At(std::string_view text, size_t* pos, uint32_t* codePoint);

// The number of UTF-16 code units the code points need (2 for each one
// outside the Basic Multilingual Plane).
size_t UTF16Length(const std::vector<uint32_t>& codePoints);

// `text` with every ill-formed sequence replaced by U+FFFD: each maximal
// prefix of a valid sequence that breaks off (and each stray byte) becomes
// one replacement character, as the Unicode standard recommends.  Valid text
// comes back unchanged.  For output of other programs that must be shown or
// sent on, never refused.
std::string RepairUTF8(std::string_view text);

// Appends the UTF-8 form of one code point (the caller passes a valid one:
// at most U+10FFFF, not a surrogate).
void AppendUTF8(std::string& out, uint32_t codePoint);

}  // namespace qm::unicode

#endif  // QM_PLATFORM_UNICODE_UTF8_H_
