// Strict JSON reading and compact writing of the wire records and files.
//
// Decoding is all or nothing: a required key that is missing or null, a
// value of the wrong JSON type, an integer outside its type's range (or
// written with a fraction or exponent), or an enumeration text that is not a
// wire name throws DecodeError naming the key ("status.tools.0.path" for a
// nested one).  An optional key that is missing or null is absent; keys that
// a record does not name are ignored.
//
// A record type R takes part by providing
//   static R fromJSON(const Json& value);   // throws DecodeError
//   Json toJSON() const;                    // never throws
// and can then be nested in other records and in lists.

#ifndef QM_QUILLMEREHELPERKIT_JSON_RECORD_H_
#define QM_QUILLMEREHELPERKIT_JSON_RECORD_H_

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "QuillmereHelperKit/enum_table.h"

namespace qm::helperkit {

using Json = nlohmann::json;

class DecodeError : public std::runtime_error {
 public:
  DecodeError(std::string key, const std::string& problem);
  // The key that failed, with the keys of the records around it joined by
  // "." (list elements by their index); empty for the document itself.
  const std::string& key() const { return key_; }
  // The same error one record further out.
  DecodeError within(std::string_view outerKey) const;

 private:
  std::string key_;
  std::string problem_;
};

// Arrays and objects may nest at most this deep, as in the platform's own
// decoder; deeper text fails as a whole.
inline constexpr int kMaxJsonNesting = 512;

// Parses one JSON text whose top level must be an object.  Throws
// DecodeError for anything else (not JSON, invalid UTF-8, an array, nesting
// deeper than kMaxJsonNesting, ...).
Json parseObject(std::string_view text);

// The compact text of a value: no spaces or line breaks, object keys in byte
// order.  Invalid UTF-8 inside a text is replaced, so writing never throws.
std::string compactText(const Json& value);

template <typename T>
struct JsonValue;  // static T decode(const Json&); static Json encode(const T&)

template <typename T>
concept JsonRecord = requires(const Json& j, const T& t) {
  { T::fromJSON(j) } -> std::same_as<T>;
  { t.toJSON() } -> std::same_as<Json>;
};

template <>
struct JsonValue<std::string> {
  static std::string decode(const Json& v);
  static Json encode(const std::string& s) { return s; }
};

template <>
struct JsonValue<bool> {
  static bool decode(const Json& v);
  static Json encode(bool b) { return b; }
};

template <>
struct JsonValue<double> {
  static double decode(const Json& v);
  static Json encode(double d) { return d; }
};

// Integer limits are checked in 64-bit arithmetic on either signedness.
int64_t decodeSignedInteger(const Json& v, int64_t min, int64_t max);
uint64_t decodeUnsignedInteger(const Json& v, uint64_t max);

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct JsonValue<T> {
  static T decode(const Json& v) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(decodeSignedInteger(v, std::numeric_limits<T>::min(),
                                                std::numeric_limits<T>::max()));
    } else {
      return static_cast<T>(decodeUnsignedInteger(v, std::numeric_limits<T>::max()));
    }
  }
  static Json encode(T n) { return n; }
};

std::string_view decodeEnumText(const Json& v);
[[noreturn]] void throwUnknownCase(std::string_view text);

// An enumeration whose traits name a fallback case
//   static constexpr E kUnknownCase = E::unknown;
// reads a text that names no case as that case; only a value that is not
// text fails.  The update records use this, so that an older reader keeps a
// record whose reason or outcome a newer writer added.
template <typename E>
concept TolerantEnum = RawValueEnum<E> && requires { EnumTraits<E>::kUnknownCase; };

template <RawValueEnum E>
struct JsonValue<E> {
  static E decode(const Json& v) {
    std::string_view text = decodeEnumText(v);
    std::optional<E> e = fromRawValue<E>(text);
    if constexpr (TolerantEnum<E>) {
      return e.value_or(EnumTraits<E>::kUnknownCase);
    } else {
      if (!e) throwUnknownCase(text);
      return *e;
    }
  }
  static Json encode(E e) { return std::string(rawValue(e)); }
};

template <JsonRecord R>
struct JsonValue<R> {
  static R decode(const Json& v) { return R::fromJSON(v); }
  static Json encode(const R& r) { return r.toJSON(); }
};

void requireArray(const Json& v);

template <typename T>
struct JsonValue<std::vector<T>> {
  static std::vector<T> decode(const Json& v) {
    requireArray(v);
    std::vector<T> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); i++) {
      try {
        out.push_back(JsonValue<T>::decode(v[i]));
      } catch (const DecodeError& e) {
        throw e.within(std::to_string(i));
      }
    }
    return out;
  }
  static Json encode(const std::vector<T>& list) {
    Json out = Json::array();
    for (const T& t : list) out.push_back(JsonValue<T>::encode(t));
    return out;
  }
};

void requireObject(const Json& v);

// A map from text to values is a JSON object; each member must decode.
template <typename T>
struct JsonValue<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Json& v) {
    requireObject(v);
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.items()) {
      try {
        out.emplace(key, JsonValue<T>::decode(item));
      } catch (const DecodeError& e) {
        throw e.within(key);
      }
    }
    return out;
  }
  static Json encode(const std::map<std::string, T>& map) {
    Json out = Json::object();
    for (const auto& [key, item] : map) out[key] = JsonValue<T>::encode(item);
    return out;
  }
};

// Reads the fields of one JSON object.
class ObjectReader {
 public:
  // Throws DecodeError when `value` is not an object.
  explicit ObjectReader(const Json& value);

  template <typename T>
  T required(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr) throw DecodeError(key, "is missing");
    return decodeAt<T>(key, *v);
  }

  template <typename T>
  std::optional<T> optional(const char* key) const {
    const Json* v = find(key);
    if (v == nullptr) return std::nullopt;
    return decodeAt<T>(key, *v);
  }

 private:
  // The value under `key`, or null when it is missing or JSON null.
  const Json* find(const char* key) const;

  template <typename T>
  static T decodeAt(const char* key, const Json& v) {
    try {
      return JsonValue<T>::decode(v);
    } catch (const DecodeError& e) {
      throw e.within(key);
    }
  }

  const Json& object_;
};

// Writes a field that is always present.
template <typename T>
void putField(Json& object, const char* key, const T& value) {
  object[key] = JsonValue<T>::encode(value);
}

// Writes an optional field only when it is present; an absent one leaves
// the key out (never null).
template <typename T>
void putField(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = JsonValue<T>::encode(*value);
}

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_JSON_RECORD_H_
