// The coded forms of the volume model that the volume cache keeps in the
// preferences; they must stay stable, or earlier caches become unreadable.
//
// Connection: one member named after the case, whose value is an object;
// the four speed cases write "gigabits" when the speed is known:
//   {"usb3":{"gigabits":10}}, {"usb4":{}}, {"sdCard":{}}.
// Reading takes the members whose names are case names (others ignored);
// exactly one must be present ("Invalid number of keys found, expected
// one."), its value must be an object; "gigabits" may be missing or null,
// else an integer.  Access, MountState, Health and Issue are their raw text
// (helper kit JsonValue over their enum tables).  Errors are DecodeError
// with the coding path.
#ifndef QM_QUILLMERECORE_MODEL_CODING_H_
#define QM_QUILLMERECORE_MODEL_CODING_H_

#include "QuillmereCore/volume_model.h"
#include "QuillmereHelperKit/json_record.h"

namespace qm::helperkit {
template <>
struct JsonValue<core::Connection> {
  static core::Connection decode(const Json& v);
  static Json encode(const core::Connection& c);
};
template <>
struct EnumTraits<core::Connection::Kind> {
  static constexpr std::array<EnumCase<core::Connection::Kind>, 11> kCases{{
      {core::Connection::Kind::usb3, "usb3"},
      {core::Connection::Kind::usb4, "usb4"},
      {core::Connection::Kind::thunderbolt4, "thunderbolt4"},
      {core::Connection::Kind::thunderbolt5, "thunderbolt5"},
      {core::Connection::Kind::usb, "usb"},
      {core::Connection::Kind::thunderbolt, "thunderbolt"},
      {core::Connection::Kind::thunderboltUSB4, "thunderboltUSB4"},
      {core::Connection::Kind::sdCard, "sdCard"},
      {core::Connection::Kind::internalDisk, "internalDisk"},
      {core::Connection::Kind::diskImage, "diskImage"},
      {core::Connection::Kind::unknown, "unknown"},
  }};
};
}  // namespace qm::helperkit

namespace qm::core {
inline Json encodeConnection(const Connection& c) { return helperkit::JsonValue<Connection>::encode(c); }
inline Connection decodeConnection(const Json& v) { return helperkit::JsonValue<Connection>::decode(v); }
}  // namespace qm::core

#endif  // QM_QUILLMERECORE_MODEL_CODING_H_
