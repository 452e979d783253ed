// Canonical Unicode data for name normalisation (NFD out, NFC in): canonical
// decompositions (no compatibility mappings), canonical combining classes and
// primary composites (canonical pairs minus composition exclusions).
//
// Pure data, generated from the Unicode Character Database by
// tools/unicode/gen_unicode_tables.py into unicode_tables.cpp; a test pins the
// generated file's checksum.  Each table is sorted for binary search.  The
// name converters of the reader and of the kernel emulation layer each apply
// these tables with their own rules.

#ifndef QM_PLATFORM_UNICODE_UNICODE_TABLES_H_
#define QM_PLATFORM_UNICODE_UNICODE_TABLES_H_

#include <cstddef>
#include <cstdint>

namespace qm::unicode {

// code_point -> first [, second]; second is 0 for a single-character mapping.
// Mappings are not pre-expanded: apply them recursively.  Sorted by code_point.
struct Decomposition {
  uint32_t code_point;
  uint32_t first;
  uint32_t second;
};

// Sorted by code_point; code points not listed have class 0.
struct CombiningClass {
  uint32_t code_point;
  uint8_t combining_class;
};

// first + second -> composite.  Sorted by first, then second.
struct Composition {
  uint32_t first;
  uint32_t second;
  uint32_t composite;
};

extern const Decomposition kDecompositions[];
extern const size_t kDecompositionCount;
extern const CombiningClass kCombiningClasses[];
extern const size_t kCombiningClassCount;
extern const Composition kCompositions[];
extern const size_t kCompositionCount;

// The Unicode version the tables were generated from ("15.0.0").
extern const char kUnicodeVersion[];

}  // namespace qm::unicode

#endif  // QM_PLATFORM_UNICODE_UNICODE_TABLES_H_
