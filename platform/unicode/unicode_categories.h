// General categories of Unicode code points that name rules need: Cc
// (control), Cf (format) and Zs (space separator).
//
// The range tables are data, generated from the Unicode Character Database by
// tools/unicode/gen_unicode_categories.py into unicode_categories.cpp; a test
// pins the generated file's checksum and another regenerates it.  Each table
// is sorted, its ranges inclusive and disjoint.

#ifndef QM_PLATFORM_UNICODE_UNICODE_CATEGORIES_H_
#define QM_PLATFORM_UNICODE_UNICODE_CATEGORIES_H_

#include <cstddef>
#include <cstdint>

namespace qm::unicode {

struct CodePointRange {
  uint32_t first;
  uint32_t last;  // inclusive
};

extern const CodePointRange kControlRanges[];
extern const size_t kControlRangeCount;
extern const CodePointRange kFormatRanges[];
extern const size_t kFormatRangeCount;
extern const CodePointRange kSpaceSeparatorRanges[];
extern const size_t kSpaceSeparatorRangeCount;

bool IsControl(uint32_t cp);         // Cc
bool IsFormat(uint32_t cp);          // Cf
bool IsSpaceSeparator(uint32_t cp);  // Zs

}  // namespace qm::unicode

#endif  // QM_PLATFORM_UNICODE_UNICODE_CATEGORIES_H_
