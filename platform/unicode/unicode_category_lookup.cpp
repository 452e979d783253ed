/*
 * Answers the category questions with one binary search over a table of inclusive ranges, which
 * must be sorted and disjoint.
 */
#include <algorithm>

#include "platform/unicode/unicode_categories.h"

namespace qm::unicode {

namespace {

bool InRanges(const CodePointRange* table, size_t count, uint32_t cp) {
  const CodePointRange* end = table + count;
  // The first range whose last code point is not below cp.
  const CodePointRange* r = std::lower_bound(
      table, end, cp, [](const CodePointRange& range, uint32_t v) { return range.last < v; });
  // For a cp in a gap the search stops at the next range, so that range's start must be checked
  // too.
  return r != end && r->first <= cp;
}

}  // namespace

bool IsControl(uint32_t cp) { return InRanges(kControlRanges, kControlRangeCount, cp); }
bool IsFormat(uint32_t cp) { return InRanges(kFormatRanges, kFormatRangeCount, cp); }
bool IsSpaceSeparator(uint32_t cp) {
  return InRanges(kSpaceSeparatorRanges, kSpaceSeparatorRangeCount, cp);
}

}  // namespace qm::unicode
