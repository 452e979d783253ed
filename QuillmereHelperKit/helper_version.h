// Dotted decimal versions of the helper and of add-on bundles ("0.31.31").
// Only strict, plain numeric texts of one to three components are versions;
// missing components are 0, so "1.2" and "1.2.0" are the same version.

#ifndef QM_QUILLMEREHELPERKIT_HELPER_VERSION_H_
#define QM_QUILLMEREHELPERKIT_HELPER_VERSION_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::helperkit {

struct HelperVersion {
  std::vector<int64_t> parts;  // major first; three entries when parsed

  // The version a text names, or none: one to three components split at
  // ".", each a non-empty run of ASCII digits (leading zeros allowed) of at
  // most 9223372036854775807.  Nothing is trimmed.
  static std::optional<HelperVersion> parse(std::string_view text);

  // The parts in decimal joined with "." ("0.31.31").
  std::string description() const;

  // Element by element from the first; a list that runs out first is the
  // smaller one.
  friend std::strong_ordering operator<=>(const HelperVersion& a, const HelperVersion& b) {
    return std::lexicographical_compare_three_way(a.parts.begin(), a.parts.end(),
                                                  b.parts.begin(), b.parts.end());
  }
  friend bool operator==(const HelperVersion& a, const HelperVersion& b) = default;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_HELPER_VERSION_H_
