// Security descriptors of a new volume, $Secure's $SDS stream and its $SDH
// index block.
//
// A descriptor is self-relative: a 20-byte header (revision 1, control
// 0x8004 = self-relative with a DACL, offsets of owner, group and DACL), the
// DACL (revision 2, its size and ACE count, then ACEs of type 0 "allow": 8
// header bytes and a SID), then the owner and group SIDs.

#include <cstring>

#include "ntfs/format/ntfs_format_internal.h"
#include "ntfs/layout/ntfs_endian.h"

namespace ntfs_fmt {
namespace {

struct Ace {
  uint32_t mask;
  uint8_t flags;
  std::initializer_list<uint32_t> sid;
};

std::vector<uint8_t> Descriptor(std::initializer_list<Ace> aces, std::initializer_list<uint32_t> owner,
                                std::initializer_list<uint32_t> group) {
  std::vector<uint8_t> acl;
  for (const Ace& a : aces) {
    std::vector<uint8_t> sid;
    AppendSid(sid, a.sid);
    const uint16_t size = static_cast<uint16_t>(8 + sid.size());
    uint8_t header[8] = {0, a.flags, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)};
    ntfs_put_le32(header + 4, a.mask);
    acl.insert(acl.end(), header, header + 8);
    acl.insert(acl.end(), sid.begin(), sid.end());
  }
  std::vector<uint8_t> sd(20, 0);
  sd[0] = 1;                       // revision
  ntfs_put_le16(&sd[2], 0x8004);   // self-relative, DACL present
  ntfs_put_le32(&sd[16], 20);      // DACL offset
  uint8_t acl_header[8] = {2, 0};
  ntfs_put_le16(acl_header + 2, static_cast<uint16_t>(8 + acl.size()));
  ntfs_put_le16(acl_header + 4, static_cast<uint16_t>(aces.size()));
  sd.insert(sd.end(), acl_header, acl_header + 8);
  sd.insert(sd.end(), acl.begin(), acl.end());
  ntfs_put_le32(&sd[4], static_cast<uint32_t>(sd.size()));  // owner
  AppendSid(sd, owner);
  ntfs_put_le32(&sd[8], static_cast<uint32_t>(sd.size()));  // group
  AppendSid(sd, group);
  return sd;
}

// $SDS keeps every entry twice, the copy 256 KiB further on.
constexpr uint32_t kSdsMirror = 262144;
// Entries start on 16-byte boundaries; ours are 120 bytes long.
constexpr uint32_t kSdsEntryStride = 128;
constexpr uint32_t kSdsEntryLength = 120;

}  // namespace

void AppendSid(std::vector<uint8_t>& out, std::initializer_list<uint32_t> sub) {
  out.push_back(1);  // revision
  out.push_back(static_cast<uint8_t>(sub.size()));
  for (int i = 0; i < 5; i++) out.push_back(0);
  out.push_back(5);  // NT authority
  for (uint32_t s : sub) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(s >> (8 * i)));
  }
}

std::vector<uint8_t> Descriptor256() {
  return Descriptor({{0x00120089, 0, {18}}, {0x00120089, 0, {32, 544}}}, {20}, {32, 544});
}

std::vector<uint8_t> Descriptor257() {
  return Descriptor({{0x0012019F, 0, {18}}, {0x0012019F, 0, {32, 544}}}, {20}, {32, 544});
}

std::vector<uint8_t> DescriptorRoot() {
  return Descriptor({{0x001F01FF, 0, {32, 544}},
                     {0x10000000, 0x0B, {32, 544}},
                     {0x001F01FF, 0, {18}},
                     {0x10000000, 0x0B, {18}},
                     {0x001301BF, 0, {11}},
                     {0xE0010000, 0x0B, {11}},
                     {0x001200A9, 0, {32, 545}},
                     {0xA0000000, 0x0B, {32, 545}}},
                    {20}, {20});
}

void BuildSds(ntfs_format_image* sds, const std::vector<uint8_t>& sd256, const std::vector<uint8_t>& sd257,
              SdsHeader headers[2]) {
  for (uint32_t k = 0; k < 2; k++) {
    const std::vector<uint8_t>& sd = k == 0 ? sd256 : sd257;
    const uint32_t at = kSdsEntryStride * k;
    uint8_t* h = headers[k].bytes;
    ntfs_put_le32(h, ntfs_security_hash(sd.data(), sd.size()));
    ntfs_put_le32(h + 4, 256 + k);  // security id
    ntfs_put_le64(h + 8, at);       // offset of the entry in $SDS
    ntfs_put_le32(h + 16, kSdsEntryLength);
    for (uint32_t base : {0u, kSdsMirror}) {
      uint8_t* e = sds->bytes.get() + base + at;
      std::memcpy(e, h, sizeof headers[k].bytes);
      ntfs_put_le64(e + 8, base + at);
      std::memcpy(e + sizeof headers[k].bytes, sd.data(), sd.size());
    }
  }
}

int BuildSdhBlock(ntfs_format_image* sdh, const SdsHeader headers[2]) {
  // Keys {hash, id}; the data is the entry's header and 4 zero bytes.
  std::vector<uint8_t> entries;
  for (int k = 0; k < 2; k++) {
    AppendViewEntry(entries, headers[k].bytes, 8, headers[k].bytes, sizeof headers[k].bytes, 24, 48);
  }
  return IndexBlock(sdh->bytes.get(), 40, entries);
}

}  // namespace ntfs_fmt

uint32_t ntfs_security_hash(const uint8_t* sd, size_t len) {
  uint32_t h = 0;
  for (size_t i = 0; i + 4 <= len; i += 4) h = ((h << 3) | (h >> 29)) + ntfs_get_le32(sd + i);
  return h;
}
