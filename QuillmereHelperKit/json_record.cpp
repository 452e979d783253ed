/*
 * Checks parsed JSON values and turns them into C++ values, reporting failures as DecodeError. The
 * decoders here see a value but not where it sits, so they throw with an empty key. The templates
 * in the header catch that error, add their own key or index through within() and throw it on, so
 * the full path builds up from the inside out.
 */
#include "QuillmereHelperKit/json_record.h"

#include <algorithm>

namespace qm::helperkit {

namespace {

// An empty key stands for the top level: "nests too deeply" then reads "the document nests too
// deeply".
std::string message(const std::string& key, const std::string& problem) {
  if (key.empty()) return "the document " + problem;
  return "the key \"" + key + "\" " + problem;
}

// The library calls integers and fractions alike "number", so 1.5 given for an integer needs
// wording of its own.
const char* typeName(const Json& v) {
  if (v.is_number_float()) return "a number with a fraction";
  return v.type_name();
}

[[noreturn]] void wrongType(const Json& v, const char* expected) {
  throw DecodeError("", std::string("is ") + typeName(v) + ", not " + expected);
}

// The deepest nesting of arrays and objects in `text`, brackets inside texts
// not counted; stops counting once past `limit`.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped unseen, so the quote in "a\"[" does not end the
      // text and the bracket stays uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // One level past the limit already decides the answer for parseObject.
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return deepest;
}

}  // namespace

DecodeError::DecodeError(std::string key, const std::string& problem)
    : std::runtime_error(message(key, problem)), key_(std::move(key)), problem_(problem) {}

// Rebuilds from the bare problem_, as what() already has the key worked in. "path" within "0"
// gives "0.path", and that within "tools" gives "tools.0.path".
DecodeError DecodeError::within(std::string_view outerKey) const {
  std::string key(outerKey);
  if (!key_.empty()) key += "." + key_;
  return DecodeError(std::move(key), problem_);
}

Json parseObject(std::string_view text) {
  // Runs before the parser, so text that is too deep never becomes a tree.
  if (nestingDepth(text, kMaxJsonNesting) > kMaxJsonNesting) {
    throw DecodeError("", "nests too deeply");
  }
  // With exceptions off, bad text yields a discarded value, which becomes a DecodeError like other
  // failures.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw DecodeError("", "is not valid JSON");
  if (!doc.is_object()) throw DecodeError("", std::string("is ") + doc.type_name() + ", not an object");
  return doc;
}

std::string compactText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string JsonValue<std::string>::decode(const Json& v) {
  if (!v.is_string()) wrongType(v, "a text");
  return v.get<std::string>();
}

bool JsonValue<bool>::decode(const Json& v) {
  if (!v.is_boolean()) wrongType(v, "a Boolean");
  return v.get<bool>();
}

double JsonValue<double>::decode(const Json& v) {
  // Integers pass too: 3 decodes as 3.0.
  if (!v.is_number()) wrongType(v, "a number");
  return v.get<double>();
}

int64_t decodeSignedInteger(const Json& v, int64_t min, int64_t max) {
  if (!v.is_number_integer()) wrongType(v, "an integer");
  // The parser stores integers without a minus sign as unsigned. `min` is not looked at here,
  // which fits callers whose `min` is zero or below.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // A negative `max` is tested first, since its cast would give a huge limit.
    if (max < 0 || n > static_cast<uint64_t>(max)) throw DecodeError("", "is out of range");
    return static_cast<int64_t>(n);
  }
  int64_t n = v.get<int64_t>();
  if (n < min || n > max) throw DecodeError("", "is out of range");
  return n;
}

uint64_t decodeUnsignedInteger(const Json& v, uint64_t max) {
  if (!v.is_number_integer()) wrongType(v, "an integer");
  if (!v.is_number_unsigned()) throw DecodeError("", "is negative");
  uint64_t n = v.get<uint64_t>();
  if (n > max) throw DecodeError("", "is out of range");
  return n;
}

// The view points into `v`, so it must be used while `v` is alive and unchanged.
std::string_view decodeEnumText(const Json& v) {
  if (!v.is_string()) wrongType(v, "a text");
  return v.get_ref<const std::string&>();
}

void throwUnknownCase(std::string_view text) {
  throw DecodeError("", "has the unknown value \"" + std::string(text) + "\"");
}

void requireArray(const Json& v) {
  if (!v.is_array()) wrongType(v, "a list");
}

void requireObject(const Json& v) {
  if (!v.is_object()) wrongType(v, "an object");
}

// Keeps a reference, not a copy: the value must outlive the reader.
ObjectReader::ObjectReader(const Json& value) : object_(value) {
  if (!value.is_object()) wrongType(value, "an object");
}

const Json* ObjectReader::find(const char* key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace qm::helperkit
