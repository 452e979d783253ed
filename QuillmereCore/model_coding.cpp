/*
 * Converts a Connection to JSON and back; decode accepts whatever encode writes.
 */
#include "QuillmereCore/model_coding.h"

namespace qm::helperkit {

using core::Connection;

Json JsonValue<Connection>::encode(const Connection& c) {
  Json inner = Json::object();
  // A speed on a kind without speeds is dropped: usb with 5 encodes as {"usb":{}}.
  if (Connection::hasSpeed(c.kind) && c.gigabits) inner["gigabits"] = *c.gigabits;
  Json out = Json::object();
  out[std::string(rawValue(c.kind))] = inner;
  return out;
}

Connection JsonValue<Connection>::decode(const Json& v) {
  requireObject(v);
  std::optional<Connection::Kind> found;
  const Json* value = nullptr;
  int count = 0;
  for (const auto& [key, item] : v.items()) {
    if (auto k = fromRawValue<Connection::Kind>(key)) {
      count++;
      found = k;
      value = &item;
    }
  }
  // Past this check found and value are both set. {"USB":{}} counts 0, since names must match
  // exactly.
  if (count != 1) throw DecodeError("", "Invalid number of keys found, expected one.");
  std::string key(rawValue(*found));
  if (!value->is_object()) throw DecodeError(key, "is not an object");
  Connection c{*found, std::nullopt};
  if (Connection::hasSpeed(*found)) {
    auto it = value->find("gigabits");
    if (it != value->end() && !it->is_null()) {
      try {
        c.gigabits = JsonValue<int64_t>::decode(*it);
      } catch (const DecodeError& e) {
        // The inner name is added first, then the case name around it.
        throw e.within("gigabits").within(key);
      }
    }
  }
  return c;
}

}  // namespace qm::helperkit
