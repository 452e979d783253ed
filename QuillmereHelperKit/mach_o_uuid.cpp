/*
 * Finds the UUID load command of an ARM64 Mach-O image held in memory and returns its 16 bytes.
 * examine picks the layout by the magic number: a fat file goes to examineFat, which hands each
 * matching ARM64E slice back to examine, and a thin one to examineThin, which walks the load
 * commands. Offsets and sizes come from the input, so they are checked against the enclosing range
 * before use, and malformed data gives none.
 */
#include "QuillmereHelperKit/mach_o_uuid.h"

#include <cstdint>
#include <cstring>

namespace qm::helperkit {

namespace {

constexpr uint32_t kCPUTypeARM64 = 0x0100000C;
constexpr uint32_t kCPUSubtypeARM64E = 2;
constexpr uint32_t kLoadCommandUUID = 0x1B;

// Holds a view, so the underlying bytes must outlive it.
class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}

  // Whether [at, at + size) lies inside the bytes.
  bool has(uint64_t at, uint64_t size) const { return at <= s_.size() && size <= s_.size() - at; }

  // Takes the most significant byte first in either order: 78 56 34 12 read as little-endian gives
  // 0x12345678. The result has room for `size` up to 8.
  std::optional<uint64_t> read(uint64_t at, size_t size, bool bigEndian) const {
    if (!has(at, size)) return std::nullopt;
    uint64_t n = 0;
    for (size_t i = 0; i < size; i++) {
      uint8_t b = static_cast<uint8_t>(s_[at + (bigEndian ? i : size - 1 - i)]);
      n = (n << 8) | b;
    }
    return n;
  }
  std::optional<uint32_t> u32(uint64_t at, bool bigEndian) const {
    std::optional<uint64_t> n = read(at, 4, bigEndian);
    if (!n) return std::nullopt;
    return static_cast<uint32_t>(*n);
  }

  // Does not check the range beyond what substr does, so callers ask has() first.
  std::string_view slice(uint64_t at, size_t size) const { return s_.substr(at, size); }

 private:
  std::string_view s_;
};

struct FatKind {
  uint32_t magic;
  bool bigEndian;
  uint64_t entrySize;
  bool offsets64;
};

// Magic numbers are listed as the first four bytes read big-endian, so a byte-swapped one marks a
// file whose fields are little-endian.
constexpr FatKind kFatKinds[] = {
    {0xCAFEBABE, true, 20, false},
    {0xBEBAFECA, false, 20, false},
    {0xCAFEBABF, true, 32, true},
    {0xBFBAFECA, false, 32, true},
};

struct ThinKind {
  uint32_t magic;
  bool bigEndian;
  uint64_t headerSize;
};

constexpr ThinKind kThinKinds[] = {
    {0xFEEDFACE, true, 28},
    {0xCEFAEDFE, false, 28},
    {0xFEEDFACF, true, 32},
    {0xCFFAEDFE, false, 32},
};

std::optional<UUID> examine(const Bytes& b, uint64_t start, uint64_t length, bool allowFat);

std::optional<UUID> examineFat(const Bytes& b, uint64_t start, uint64_t length,
                               const FatKind& kind) {
  if (length < 8) return std::nullopt;
  std::optional<uint32_t> count = b.u32(start + 4, kind.bigEndian);
  if (!count) return std::nullopt;
  uint64_t room = length - 8;
  // Divides rather than multiplies to test whether the table fits: with 48 bytes and 20-byte
  // entries, room is 40, so a count of 3 is refused.
  if (room < kind.entrySize || room / kind.entrySize < *count) return std::nullopt;
  for (uint64_t i = 0; i < *count; i++) {
    uint64_t entry = start + 8 + i * kind.entrySize;
    if (!b.has(entry, kind.entrySize)) continue;
    std::optional<uint32_t> cpu = b.u32(entry, kind.bigEndian);
    std::optional<uint32_t> subtype = b.u32(entry + 4, kind.bigEndian);
    // The 64-bit layout widens both fields, which moves the size from byte 12 to byte 16 of the
    // entry.
    std::optional<uint64_t> offset = b.read(entry + 8, kind.offsets64 ? 8 : 4, kind.bigEndian);
    std::optional<uint64_t> size =
        b.read(entry + (kind.offsets64 ? 16 : 12), kind.offsets64 ? 8 : 4, kind.bigEndian);
    if (!cpu || !subtype || !offset || !size) continue;
    // The top byte of the subtype carries flags, so 0x80000002 still matches 2.
    if (*cpu != kCPUTypeARM64 || (*subtype & 0x00FFFFFF) != kCPUSubtypeARM64E) continue;
    // Offsets count from the start of the fat file. Subtracting instead of adding keeps a huge
    // 64-bit size from wrapping round.
    if (*offset > length || *size > length - *offset) continue;
    // `false` forbids a fat file inside a slice, which limits the recursion to one level. A slice
    // without a UUID lets the search go on.
    if (std::optional<UUID> u = examine(b, start + *offset, *size, false)) return u;
  }
  return std::nullopt;
}

std::optional<UUID> examineThin(const Bytes& b, uint64_t start, uint64_t length,
                                const ThinKind& kind) {
  if (length < kind.headerSize) return std::nullopt;
  std::optional<uint32_t> cpu = b.u32(start + 4, kind.bigEndian);
  std::optional<uint32_t> count = b.u32(start + 16, kind.bigEndian);
  std::optional<uint32_t> total = b.u32(start + 20, kind.bigEndian);
  if (!cpu || !count || !total || *cpu != kCPUTypeARM64) return std::nullopt;
  if (length == kind.headerSize ? *total != 0 : length - kind.headerSize < *total) {
    return std::nullopt;
  }
  // A command takes at least 8 bytes, so 40 bytes can hold no more than 5.
  if (*total / 8 < *count) return std::nullopt;
  uint64_t at = start + kind.headerSize;
  uint64_t end = at + *total;
  for (uint32_t i = 0; i < *count; i++) {
    if (end - at < 8) return std::nullopt;
    std::optional<uint32_t> cmd = b.u32(at, kind.bigEndian);
    std::optional<uint32_t> size = b.u32(at + 4, kind.bigEndian);
    // The lower bound makes the walk advance; the upper one keeps `at` from passing `end`, so `end
    // - at` cannot wrap.
    if (!cmd || !size || *size < 8 || *size > end - at) return std::nullopt;
    if (*cmd == kLoadCommandUUID) {
      // Command and size fields take 8 bytes and the UUID 16, hence exactly 24.
      if (*size != 24 || !b.has(at + 8, 16)) return std::nullopt;
      UUID u;
      std::string_view raw = b.slice(at + 8, 16);
      memcpy(u.bytes.data(), raw.data(), 16);
      return u;
    }
    at += *size;
  }
  return std::nullopt;
}

std::optional<UUID> examine(const Bytes& b, uint64_t start, uint64_t length, bool allowFat) {
  if (length < 4 || !b.has(start, length)) return std::nullopt;
  // Read big-endian whatever the file's order, to match how the tables list the values.
  std::optional<uint32_t> magic = b.u32(start, true);
  if (!magic) return std::nullopt;
  if (allowFat) {
    for (const FatKind& k : kFatKinds) {
      if (*magic == k.magic) return examineFat(b, start, length, k);
    }
  }
  for (const ThinKind& k : kThinKinds) {
    if (*magic == k.magic) return examineThin(b, start, length, k);
  }
  return std::nullopt;
}

}  // namespace

std::optional<UUID> MachOUUID::read(std::string_view bytes) {
  Bytes b(bytes);
  return examine(b, 0, bytes.size(), true);
}

}  // namespace qm::helperkit
