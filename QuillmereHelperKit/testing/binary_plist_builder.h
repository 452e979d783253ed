// Binary property lists for tests, written object by object: each add*
// call appends one object and returns its reference; finish() writes the
// offset table and trailer.  Objects may refer to any reference, also
// forward or to themselves, so that malformed lists can be made too.

#ifndef QM_QUILLMEREHELPERKIT_TESTING_BINARY_PLIST_BUILDER_H_
#define QM_QUILLMEREHELPERKIT_TESTING_BINARY_PLIST_BUILDER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::helperkit::testing {

class BinaryPlistBuilder {
 public:
  size_t addRaw(std::string bytes) {
    objects_.push_back(std::move(bytes));
    return objects_.size() - 1;
  }
  size_t addBool(bool b) { return addRaw(std::string(1, b ? '\x09' : '\x08')); }
  size_t addInteger(uint64_t v) { return addRaw(marker(0x1, 3) + be(v, 8)); }
  size_t addASCII(std::string_view s) { return addRaw(counted(0x5, s.size()) + std::string(s)); }
  size_t addUTF16(const std::vector<uint16_t>& units) {
    std::string body;
    for (uint16_t u : units) body += be(u, 2);
    return addRaw(counted(0x6, units.size()) + body);
  }
  size_t addData(std::string_view d) { return addRaw(counted(0x4, d.size()) + std::string(d)); }
  size_t addArray(const std::vector<size_t>& refs) {
    std::string body = counted(0xA, refs.size());
    for (size_t r : refs) body += be(r, 2);
    return addRaw(body);
  }
  size_t addDictionary(const std::vector<size_t>& keys, const std::vector<size_t>& values) {
    std::string body = counted(0xD, keys.size());
    for (size_t r : keys) body += be(r, 2);
    for (size_t r : values) body += be(r, 2);
    return addRaw(body);
  }

  std::string finish(size_t top) const {
    std::string out = "bplist00";
    std::vector<size_t> offsets;
    for (const std::string& o : objects_) {
      offsets.push_back(out.size());
      out += o;
    }
    size_t table = out.size();
    for (size_t off : offsets) out += be(off, 4);
    out += std::string(6, '\0');
    out += '\x04';  // offset size
    out += '\x02';  // reference size
    out += be(objects_.size(), 8);
    out += be(top, 8);
    out += be(table, 8);
    return out;
  }

  static std::string be(uint64_t v, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; i++) out += static_cast<char>((v >> (8 * (size - 1 - i))) & 0xFF);
    return out;
  }

 private:
  static std::string marker(uint8_t type, uint8_t info) {
    return std::string(1, static_cast<char>(type << 4 | info));
  }
  static std::string counted(uint8_t type, size_t n) {
    if (n < 15) return marker(type, static_cast<uint8_t>(n));
    return marker(type, 0xF) + marker(0x1, 3) + be(n, 8);
  }

  std::vector<std::string> objects_;
};

}  // namespace qm::helperkit::testing

#endif  // QM_QUILLMEREHELPERKIT_TESTING_BINARY_PLIST_BUILDER_H_
