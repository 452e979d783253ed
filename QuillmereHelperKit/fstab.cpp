/*
 * Finds a volume's line in fstab text and reduces its options to a mount policy. policyFor asks
 * lineFor for the volume's own UUID and, when no line is found, for the one legacyUUID computes
 * from the serial number inside it. The fields found are views into the caller's text, which must
 * stay alive meanwhile.
 */
#include "QuillmereHelperKit/fstab.h"

#include <cstdint>
#include <vector>

#include "QuillmereHelperKit/digest.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "QuillmereHelperKit/uuid.h"

namespace qm::helperkit {

namespace {

constexpr std::string_view kOwnPrefix = "514E5446-5300-4000-";
constexpr std::string_view kLegacyNamespace = "B3E20F39-F292-11D6-97A4-00306543ECAC";

// Empty pieces are dropped, so ",,ro," gives just "ro" and a run of blanks separates like a single
// one.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(separators, pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// The fields of the first line that names `uuid`; none when no line does.
std::optional<std::vector<std::string_view>> lineFor(std::string_view uuid, std::string_view text) {
  std::string wanted = "uuid=" + asciiLowercased(uuid);
  for (std::string_view line : split(text, "\n")) {
    std::vector<std::string_view> fields = split(line, " \t");
    if (fields.empty() || fields[0].front() == '#') continue;
    if (asciiLowercased(fields[0]) == wanted) return fields;
  }
  return std::nullopt;
}

}  // namespace

MountPolicy Fstab::policyFor(std::string_view uuid, std::string_view fstabText) {
  std::optional<std::vector<std::string_view>> fields = lineFor(uuid, fstabText);
  if (!fields) {
    if (std::optional<std::string> legacy = legacyUUID(uuid)) fields = lineFor(*legacy, fstabText);
  }
  // A line found with under four fields settles the matter as readWrite; the legacy line is not
  // tried after it.
  if (!fields || fields->size() < 4) return MountPolicy::readWrite;
  bool readOnly = false;
  for (std::string_view option : split((*fields)[3], ",")) {
    // Wins wherever it stands: in "ro,noauto" the ro is only remembered, and this return overrides
    // it.
    if (option == "noauto") return MountPolicy::off;
    if (option == "ro") readOnly = true;
  }
  return readOnly ? MountPolicy::readOnly : MountPolicy::readWrite;
}

std::optional<std::string> Fstab::legacyUUID(std::string_view uuid) {
  std::string upper = asciiUppercased(uuid);
  if (!UUID::parse(upper) || upper.compare(0, kOwnPrefix.size(), kOwnPrefix) != 0) {
    return std::nullopt;
  }
  std::optional<UUID> own = UUID::parse(upper);
  uint64_t serial = 0;
  // Bytes 8 to 15 follow the prefix, most significant first: 0123-456789ABCDEF becomes
  // 0x0123456789ABCDEF.
  for (size_t i = 8; i < 16; i++) serial = (serial << 8) | own->bytes[i];
  if (serial == 0) return std::nullopt;

  std::string name;
  const UUID space = *UUID::parse(kLegacyNamespace);
  name.append(reinterpret_cast<const char*>(space.bytes.data()), space.bytes.size());
  name += "NTFS";
  // Shifting from the low end turns that serial into the bytes EF CD AB 89 67 45 23 01.
  for (int i = 0; i < 8; i++) name += static_cast<char>((serial >> (8 * i)) & 0xFF);

  SHA1Digest digest = sha1(name);
  UUID out;
  std::copy(digest.begin(), digest.begin() + 16, out.bytes.begin());
  // Of the 20 digest bytes 16 are kept; the high nibble of byte 6 becomes 5, the version, and the
  // top two bits of byte 8 become 10, the variant.
  out.bytes[6] = static_cast<uint8_t>((out.bytes[6] & 0x0F) | 0x50);
  out.bytes[8] = static_cast<uint8_t>((out.bytes[8] & 0x3F) | 0x80);
  return out.text();
}

}  // namespace qm::helperkit
