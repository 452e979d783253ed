// Enumerations whose wire form is a text (their raw value).
//
// Each such enumeration is an enum class whose enumerators are declared in
// the record's declaration order, and a specialisation of EnumTraits that
// lists every case with its raw value in that same order:
//
//   template <> struct EnumTraits<PartitionScheme> {
//     static constexpr std::array<EnumCase<PartitionScheme>, 2> kCases{{
//         {PartitionScheme::gpt, "gpt"}, {PartitionScheme::mbr, "mbr"}}};
//   };
//
// rawValue, fromRawValue and allCases then work for it.  fromRawValue
// matches exactly: case-sensitive, nothing trimmed.

#ifndef QM_QUILLMEREHELPERKIT_ENUM_TABLE_H_
#define QM_QUILLMEREHELPERKIT_ENUM_TABLE_H_

#include <array>
#include <optional>
#include <string_view>

namespace qm::helperkit {

template <typename E>
struct EnumCase {
  E value;
  std::string_view rawValue;
};

template <typename E>
struct EnumTraits;

template <typename E>
concept RawValueEnum = requires { EnumTraits<E>::kCases; };

// The wire name of a case.
template <RawValueEnum E>
constexpr std::string_view rawValue(E value) {
  for (const auto& c : EnumTraits<E>::kCases) {
    if (c.value == value) return c.rawValue;
  }
  return {};
}

// The case whose wire name equals `text` exactly, or none.
template <RawValueEnum E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (const auto& c : EnumTraits<E>::kCases) {
    if (c.rawValue == text) return c.value;
  }
  return std::nullopt;
}

// Every case, in declaration order.
template <RawValueEnum E>
constexpr auto allCases() {
  constexpr auto& cases = EnumTraits<E>::kCases;
  std::array<E, cases.size()> out{};
  for (size_t i = 0; i < cases.size(); i++) out[i] = cases[i].value;
  return out;
}

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_ENUM_TABLE_H_
