#include "disklab/partition_table.h"

#include <cstdio>
#include <cstring>
#include <optional>

namespace qm::disklab {
namespace {

constexpr uint64_t kSector = 512;

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t(Le32(p + 4)) << 32; }

// Mixed-endian GUID bytes as text: the first three fields little-endian.
std::string GuidText(const uint8_t* g) {
  char s[37];
  std::snprintf(s, sizeof s, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Le32(g),
                g[4] | g[5] << 8, g[6] | g[7] << 8, g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                g[15]);
  return s;
}

std::string GptContent(const std::string& type) {
  static const struct { const char* guid; const char* name; } kTypes[] = {
      {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft Basic Data"},
      {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI"},
      {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux Filesystem"},
      {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple_APFS"},
      {"48465300-0000-11AA-AA11-00306543ECAC", "Apple_HFS"},
  };
  for (const auto& t : kTypes)
    if (type == t.guid) return t.name;
  return type;
}

std::string MbrContent(uint8_t type) {
  switch (type) {
    case 0x07: return "Windows_NTFS";
    case 0x0B: case 0x0C: return "DOS_FAT_32";
    case 0x83: return "Linux";
    case 0xEF: return "EFI";
    default: {
      char s[8];
      std::snprintf(s, sizeof s, "0x%02X", type);
      return s;
    }
  }
}

// A boot sector of a file system, not a partition table, despite its 55 AA.
bool IsVolumeBootSector(const uint8_t* s) {
  return std::memcmp(s + 3, "NTFS    ", 8) == 0 || std::memcmp(s + 3, "EXFAT   ", 8) == 0 ||
         std::memcmp(s + 54, "FAT", 3) == 0 || std::memcmp(s + 82, "FAT32", 5) == 0;
}

bool IsExtended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// The logical drives of the extended partition at `first` (sectors), as the
// kernel numbers them: from `*number` on, in the order of the chain of
// extended boot records.  A record's data entries start at that record; its
// link to the next record is relative to the extended partition's start.
// The chain must move forward inside the extended partition (so a loop ends
// it), and a logical drive must lie inside the extended partition.
void ReadLogicalDrives(const ReadAt& read, uint64_t diskBytes, uint64_t first, uint64_t sectors, int* number,
                       std::vector<Partition>* found) {
  constexpr int kMaxLogicalDrives = 128;
  const uint64_t end = first + sectors;
  uint64_t record = first;
  for (int n = 0; n < kMaxLogicalDrives; ++n) {
    uint8_t b[kSector];
    if (!read(record * kSector, kSector, b) || b[510] != 0x55 || b[511] != 0xAA) return;
    const uint8_t* slots = b + 0x1BE;
    std::optional<uint64_t> next;
    for (int i = 0; i < 4; ++i) {
      const uint8_t* e = slots + i * 16;
      uint64_t start = Le32(e + 8), count = Le32(e + 12);
      if (e[4] == 0 || count == 0) continue;
      if (IsExtended(e[4])) {
        if (!next) next = first + start;
        continue;
      }
      uint64_t at = record + start;
      if (start == 0 || at + count > end || (at + count) * kSector > diskBytes) continue;
      Partition p;
      p.number = (*number)++;
      p.firstByte = at * kSector;
      p.bytes = count * kSector;
      p.mbrType = e[4];
      p.content = MbrContent(e[4]);
      found->push_back(p);
    }
    if (!next || *next <= record || *next >= end) return;
    record = *next;
  }
}

bool ReadGpt(const ReadAt& read, uint64_t diskBytes, PartitionTable* table) {
  uint8_t h[kSector];
  if (!read(kSector, kSector, h) || std::memcmp(h, "EFI PART", 8) != 0) return false;
  uint32_t headerSize = Le32(h + 12);
  if (headerSize < 92 || headerSize > kSector) return false;
  uint8_t copy[kSector];
  std::memcpy(copy, h, headerSize);
  std::memset(copy + 16, 0, 4);
  if (Crc32(copy, headerSize) != Le32(h + 16)) return false;
  uint64_t entriesLba = Le64(h + 72);
  uint32_t count = Le32(h + 80), entrySize = Le32(h + 84);
  if (entrySize < 128 || entrySize % 8 != 0 || count == 0 || count > 1024) return false;
  uint64_t arrayBytes = uint64_t(count) * entrySize;
  if (entriesLba * kSector + arrayBytes > diskBytes) return false;
  std::vector<uint8_t> entries(arrayBytes);
  if (!read(entriesLba * kSector, entries.size(), entries.data())) return false;
  if (Crc32(entries.data(), entries.size()) != Le32(h + 88)) return false;
  static const uint8_t kUnused[16] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = entries.data() + uint64_t(i) * entrySize;
    if (std::memcmp(e, kUnused, 16) == 0) continue;
    uint64_t first = Le64(e + 32), last = Le64(e + 40);
    if (last < first || (last + 1) * kSector > diskBytes) continue;
    Partition p;
    p.number = int(i) + 1;
    p.firstByte = first * kSector;
    p.bytes = (last - first + 1) * kSector;
    p.typeGuid = GuidText(e);
    p.partitionGuid = GuidText(e + 16);
    p.content = GptContent(p.typeGuid);
    table->partitions.push_back(p);
  }
  table->scheme = TableScheme::gpt;
  return true;
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

std::string PartitionTable::contentName() const {
  switch (scheme) {
    case TableScheme::gpt: return "GUID_partition_scheme";
    case TableScheme::mbr: return "FDisk_partition_scheme";
    case TableScheme::none: break;
  }
  return "";
}

PartitionTable ReadPartitionTable(const ReadAt& read, uint64_t diskBytes) {
  PartitionTable table;
  uint8_t s[kSector];
  if (diskBytes < 2 * kSector || !read(0, kSector, s)) return table;
  if (s[510] != 0x55 || s[511] != 0xAA || IsVolumeBootSector(s)) return table;
  const uint8_t* slots = s + 0x1BE;
  for (int i = 0; i < 4; ++i)
    if (slots[i * 16 + 4] == 0xEE) {
      // A protective MBR: the GPT or nothing.
      if (!ReadGpt(read, diskBytes, &table)) table = PartitionTable{};
      return table;
    }
  std::vector<Partition> found;
  int logical = 5;  // the kernel numbers logical drives from 5
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = slots + i * 16;
    if (e[0] != 0 && e[0] != 0x80) return table;  // not a partition table
    uint8_t type = e[4];
    uint64_t start = Le32(e + 8), sectors = Le32(e + 12);
    if (type == 0 || sectors == 0) continue;
    if ((start + sectors) * kSector > diskBytes) continue;
    if (IsExtended(type)) {
      // The container holds no volume: only its logical drives are listed.
      if (start != 0) ReadLogicalDrives(read, diskBytes, start, sectors, &logical, &found);
      continue;
    }
    Partition p;
    p.number = i + 1;
    p.firstByte = start * kSector;
    p.bytes = sectors * kSector;
    p.mbrType = type;
    p.content = MbrContent(type);
    found.push_back(p);
  }
  table.scheme = TableScheme::mbr;
  table.partitions = std::move(found);
  return table;
}

}  // namespace qm::disklab
