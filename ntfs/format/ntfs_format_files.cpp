// System files of a new volume.  All structures are the NTFS 3.1 on-disk
// forms (ntfs/layout); this file fixes the values the formatter writes.
//
// MFT records are 1024 bytes: "FILE", update sequence at 48 (count 3,
// number 1), attributes from 56, appended in the order given with fixed
// instance numbers; the record ends with 0xFFFFFFFF and bytes in use counts
// the marker.  Records 16 to 23 stay zero below 64 KiB clusters; with larger
// clusters every unlisted record in the $MFT cluster is a free record.

#include "ntfs/format/ntfs_format_files.h"

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "fsck/journal/lfsw.h"
#include "fsck/journal/nl_log.h"
#include "ntfs/format/ntfs_upcase.h"
#include "ntfs/layout/ntfs_attrdef.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kRecord = 1024;
constexpr uint32_t kRecordLimit = kRecord - 8;  // room for the end marker
constexpr uint32_t kBlock = 4096;

// Attribute types and values used here.
constexpr uint32_t AT_STANDARD_INFORMATION = 0x10, AT_FILE_NAME = 0x30, AT_SECURITY_DESCRIPTOR = 0x50,
                   AT_VOLUME_NAME = 0x60, AT_VOLUME_INFORMATION = 0x70, AT_DATA = 0x80, AT_INDEX_ROOT = 0x90,
                   AT_INDEX_ALLOCATION = 0xA0, AT_BITMAP = 0xB0;
constexpr uint32_t kHiddenSystem = 0x6, kDirectory = 0x10000000, kViewIndex = 0x20000000;
constexpr uint16_t kInUse = 1, kIsDirectory = 2, kViewFlags = 0x0D;

void put16(uint8_t* p, uint32_t v) { ntfs_put_le16(p, static_cast<uint16_t>(v)); }
void put32(uint8_t* p, uint32_t v) { ntfs_put_le32(p, v); }
void put64(uint8_t* p, uint64_t v) { ntfs_put_le64(p, v); }

std::vector<uint16_t> u16(std::string_view s) { return std::vector<uint16_t>(s.begin(), s.end()); }

bool alloc_image(ntfs_format_image* img, size_t size) {
  img->bytes.reset(new (std::nothrow) uint8_t[size]);
  if (!img->bytes) return false;
  std::memset(img->bytes.get(), 0, size);
  img->size = size;
  return true;
}

// Applies the update sequence with number 1 over `sectors` 512-byte units.
void stamp_usn1(uint8_t* block, uint32_t usa_ofs, uint32_t sectors) {
  put16(block + usa_ofs, 1);
  for (uint32_t i = 1; i <= sectors; i++) {
    std::memcpy(block + usa_ofs + 2 * i, block + i * 512 - 2, 2);
    put16(block + i * 512 - 2, 1);
  }
}

// ---- security descriptors ---------------------------------------------------------

void put_sid(std::vector<uint8_t>& v, std::initializer_list<uint32_t> sub) {
  v.push_back(1);
  v.push_back(static_cast<uint8_t>(sub.size()));
  for (int i = 0; i < 5; i++) v.push_back(0);
  v.push_back(5);  // NT authority
  for (uint32_t s : sub) {
    for (int i = 0; i < 4; i++) v.push_back(static_cast<uint8_t>(s >> (8 * i)));
  }
}

struct Ace {
  uint32_t mask;
  uint8_t flags;
  std::initializer_list<uint32_t> sid;
};

std::vector<uint8_t> descriptor(std::initializer_list<Ace> aces, std::initializer_list<uint32_t> owner,
                                std::initializer_list<uint32_t> group) {
  std::vector<uint8_t> acl;
  for (const Ace& a : aces) {
    std::vector<uint8_t> sid;
    put_sid(sid, a.sid);
    uint16_t size = static_cast<uint16_t>(8 + sid.size());
    uint8_t hdr[8] = {0, a.flags, static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)};
    put32(hdr + 4, a.mask);
    acl.insert(acl.end(), hdr, hdr + 8);
    acl.insert(acl.end(), sid.begin(), sid.end());
  }
  std::vector<uint8_t> sd(20, 0);
  sd[0] = 1;           // revision
  put16(&sd[2], 0x8004);  // self-relative, DACL present
  put32(&sd[16], 20);  // DACL offset
  uint8_t acl_hdr[8] = {2, 0};
  put16(acl_hdr + 2, static_cast<uint32_t>(8 + acl.size()));
  put16(acl_hdr + 4, static_cast<uint32_t>(aces.size()));
  sd.insert(sd.end(), acl_hdr, acl_hdr + 8);
  sd.insert(sd.end(), acl.begin(), acl.end());
  put32(&sd[4], static_cast<uint32_t>(sd.size()));  // owner
  put_sid(sd, owner);
  put32(&sd[8], static_cast<uint32_t>(sd.size()));  // group
  put_sid(sd, group);
  return sd;
}

std::vector<uint8_t> descriptor_256() {
  return descriptor({{0x00120089, 0, {18}}, {0x00120089, 0, {32, 544}}}, {20}, {32, 544});
}
std::vector<uint8_t> descriptor_257() {
  return descriptor({{0x0012019F, 0, {18}}, {0x0012019F, 0, {32, 544}}}, {20}, {32, 544});
}
std::vector<uint8_t> descriptor_root() {
  return descriptor({{0x001F01FF, 0, {32, 544}},
                     {0x10000000, 0x0B, {32, 544}},
                     {0x001F01FF, 0, {18}},
                     {0x10000000, 0x0B, {18}},
                     {0x001301BF, 0, {11}},
                     {0xE0010000, 0x0B, {11}},
                     {0x001200A9, 0, {32, 545}},
                     {0xA0000000, 0x0B, {32, 545}}},
                    {20}, {20});
}

// ---- MFT records ------------------------------------------------------------------

struct Run {
  int64_t lcn;  // -1: sparse
  uint64_t length;
};

uint32_t signed_bytes(int64_t v) {
  uint32_t n = 1;
  while (n < 8 && (v < -(int64_t{1} << (8 * n - 1)) || v >= (int64_t{1} << (8 * n - 1)))) n++;
  return n;
}

std::vector<uint8_t> mapping_pairs(const std::vector<Run>& runs) {
  std::vector<uint8_t> mp;
  int64_t prev = 0;
  for (const Run& r : runs) {
    int64_t len = static_cast<int64_t>(r.length);
    uint32_t lb = signed_bytes(len);
    uint32_t ob = 0;
    int64_t delta = 0;
    if (r.lcn >= 0) {
      delta = r.lcn - prev;
      ob = signed_bytes(delta);
      prev = r.lcn;
    }
    mp.push_back(static_cast<uint8_t>(lb | ob << 4));
    for (uint32_t i = 0; i < lb; i++) mp.push_back(static_cast<uint8_t>(static_cast<uint64_t>(len) >> (8 * i)));
    for (uint32_t i = 0; i < ob; i++) mp.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
  }
  mp.push_back(0);
  return mp;
}

struct Record {
  uint8_t* r;
  uint32_t pos = 56;
  bool overflow = false;
  uint16_t unnamed_name_ofs = 0;  // 24 in free records

  Record(uint8_t* rec, uint32_t number, uint16_t seq, uint16_t links, uint16_t flags, uint16_t next_instance)
      : r(rec) {
    std::memset(r, 0, kRecord);
    std::memcpy(r, "FILE", 4);
    put16(r + 4, 48);
    put16(r + 6, 3);
    put16(r + 16, seq);
    put16(r + 18, links);
    put16(r + 20, 56);
    put16(r + 22, flags);
    put32(r + 28, kRecord);
    put16(r + 40, next_instance);
    put32(r + 44, number);
  }

  uint8_t* start(uint32_t len) {
    if (overflow || pos + len > kRecordLimit) {
      overflow = true;
      return nullptr;
    }
    uint8_t* a = r + pos;
    pos += len;
    return a;
  }

  void resident(uint32_t type, const std::vector<uint16_t>& name, const void* value, uint32_t vlen,
                uint16_t instance, bool indexed = false) {
    uint32_t value_ofs = ntfs_align8(24 + 2 * static_cast<uint32_t>(name.size()));
    uint32_t len = ntfs_align8(value_ofs + vlen);
    uint8_t* a = start(len);
    if (a == nullptr) return;
    put32(a, type);
    put32(a + 4, len);
    a[8] = 0;
    a[9] = static_cast<uint8_t>(name.size());
    put16(a + 10, name.empty() ? unnamed_name_ofs : 24);
    put16(a + 14, instance);
    put32(a + 16, vlen);
    put16(a + 20, value_ofs);
    a[22] = indexed ? 1 : 0;
    for (size_t i = 0; i < name.size(); i++) put16(a + 24 + 2 * i, name[i]);
    if (vlen != 0) std::memcpy(a + value_ofs, value, vlen);
  }

  void nonresident(uint32_t type, const std::vector<uint16_t>& name, const std::vector<Run>& runs,
                   uint64_t allocated, uint64_t data, uint64_t initialized, uint16_t instance) {
    std::vector<uint8_t> mp = mapping_pairs(runs);
    uint32_t mp_ofs = ntfs_align8(64 + 2 * static_cast<uint32_t>(name.size()));
    uint32_t len = ntfs_align8(mp_ofs + static_cast<uint32_t>(mp.size()));
    uint8_t* a = start(len);
    if (a == nullptr) return;
    uint64_t clusters = 0;
    for (const Run& run : runs) clusters += run.length;
    put32(a, type);
    put32(a + 4, len);
    a[8] = 1;
    a[9] = static_cast<uint8_t>(name.size());
    put16(a + 10, name.empty() ? unnamed_name_ofs : 64);
    put16(a + 14, instance);
    put64(a + 16, 0);
    put64(a + 24, clusters - 1);
    put16(a + 32, mp_ofs);
    put64(a + 40, allocated);
    put64(a + 48, data);
    put64(a + 56, initialized);
    for (size_t i = 0; i < name.size(); i++) put16(a + 64 + 2 * i, name[i]);
    std::memcpy(a + mp_ofs, mp.data(), mp.size());
  }

  void finish() {
    put32(r + pos, 0xFFFFFFFF);
    put32(r + 24, pos + 8);
    stamp_usn1(r, 48, 2);
  }
};

// ---- the builder ------------------------------------------------------------------

struct Builder {
  const ntfs_format_layout& g;
  uint32_t sector_size;
  uint64_t time;
  uint64_t L;

  uint64_t clusters(uint64_t bytes) const { return (bytes + L - 1) / L; }
  uint16_t seq(uint32_t rec) const {
    if (rec <= 1) return 1;
    if (rec >= 24 && rec <= 26 && L < 65536) return 1;
    return static_cast<uint16_t>(rec);
  }
  uint64_t mref(uint32_t rec) const { return static_cast<uint64_t>(rec) | static_cast<uint64_t>(seq(rec)) << 48; }

  std::vector<uint8_t> std_info(uint32_t attrs, uint32_t security_id) const {
    std::vector<uint8_t> v(security_id ? 72 : 48, 0);
    for (int i = 0; i < 4; i++) put64(&v[8 * i], time);
    put32(&v[32], attrs);
    if (security_id) put32(&v[52], security_id);
    return v;
  }

  std::vector<uint8_t> file_name(uint32_t rec, std::string_view name, uint64_t data_size, uint32_t attrs) const {
    std::vector<uint8_t> v(66 + 2 * name.size(), 0);
    put64(&v[0], rec >= 24 ? mref(11) : mref(5));
    for (int i = 0; i < 4; i++) put64(&v[8 + 8 * i], time);
    put64(&v[40], clusters(data_size) * L);
    put64(&v[48], data_size);
    put32(&v[56], attrs);
    v[64] = static_cast<uint8_t>(name.size());
    v[65] = rec >= 24 ? 0 : 3;
    for (size_t i = 0; i < name.size(); i++) put16(&v[66 + 2 * i], static_cast<uint8_t>(name[i]));
    return v;
  }

  uint8_t clusters_per_index_block() const { return L == 4096 ? 1 : static_cast<uint8_t>(kBlock / sector_size); }

  // An index root value: header, then `entries` (already laid out), then END.
  std::vector<uint8_t> index_root(uint32_t type, uint32_t collation, bool large,
                                  const std::vector<uint8_t>& entries) const {
    uint32_t end_len = large ? 24 : 16;
    uint32_t index_len = 16 + static_cast<uint32_t>(entries.size()) + end_len;
    std::vector<uint8_t> v(16 + index_len, 0);
    put32(&v[0], type);
    put32(&v[4], collation);
    put32(&v[8], kBlock);
    v[12] = clusters_per_index_block();
    put32(&v[16], 16);
    put32(&v[20], index_len);
    put32(&v[24], index_len);
    v[28] = large ? 1 : 0;
    if (!entries.empty()) std::memcpy(&v[32], entries.data(), entries.size());
    uint8_t* end = &v[32 + entries.size()];
    put16(end + 8, end_len);
    put16(end + 12, large ? 3 : 2);
    return v;
  }

  // A $FILE_NAME index entry for `rec`.
  void name_entry(std::vector<uint8_t>& out, uint32_t rec, const std::vector<uint8_t>& fn) const {
    uint32_t len = 16 + ntfs_align8(static_cast<uint32_t>(fn.size()));
    size_t at = out.size();
    out.resize(at + len, 0);
    put64(&out[at], mref(rec));
    put16(&out[at + 8], len);
    put16(&out[at + 10], static_cast<uint32_t>(fn.size()));
    std::memcpy(&out[at + 16], fn.data(), fn.size());
  }

  // A view index entry.
  void view_entry(std::vector<uint8_t>& out, const void* key, uint32_t key_len, const void* data,
                  uint32_t data_len, uint32_t data_ofs, uint32_t len) const {
    size_t at = out.size();
    out.resize(at + len, 0);
    put16(&out[at], data_ofs);
    put16(&out[at + 2], data_len);
    put16(&out[at + 8], len);
    put16(&out[at + 10], key_len);
    std::memcpy(&out[at + 16], key, key_len);
    std::memcpy(&out[at + data_ofs], data, data_len);
  }
};

struct SystemFile {
  uint32_t rec;
  const char* name;
  uint64_t data_size;
  uint32_t fn_attrs;
};

void write_free_record(const Builder& b, uint8_t* rec, uint32_t number, const std::vector<uint8_t>& sd257) {
  Record r(rec, number, static_cast<uint16_t>(number), 0, 0, 3);
  r.unnamed_name_ofs = 24;
  std::vector<uint8_t> si = b.std_info(kHiddenSystem, 0);
  r.resident(AT_STANDARD_INFORMATION, {}, si.data(), static_cast<uint32_t>(si.size()), 0);
  r.resident(AT_SECURITY_DESCRIPTOR, {}, sd257.data(), static_cast<uint32_t>(sd257.size()), 2);
  r.resident(AT_DATA, {}, nullptr, 0, 1);
  r.finish();
}

int build_log(const ntfs_format_layout& g, ntfs_format_image* log) {
  std::memset(log->bytes.get(), 0xFF, log->size);
  struct Mem {
    static int Read(void* c, uint64_t off, void* buf, uint32_t len) {
      auto* img = static_cast<ntfs_format_image*>(c);
      if (off > img->size || len > img->size - off) return -1;
      std::memcpy(buf, img->bytes.get() + off, len);
      return 0;
    }
    static int Write(void* c, uint64_t off, const void* buf, uint32_t len) {
      auto* img = static_cast<ntfs_format_image*>(c);
      if (off > img->size || len > img->size - off) return -1;
      std::memcpy(img->bytes.get() + off, buf, len);
      return 0;
    }
    static int Flush(void*) { return 0; }
    static void* Alloc(void*, uint64_t n) { return new (std::nothrow) uint8_t[n]; }
    static void Free(void*, void* p, uint64_t) { delete[] static_cast<uint8_t*>(p); }
  };
  lfsw_io io{log, Mem::Read, Mem::Write, Mem::Flush, Mem::Alloc, Mem::Free, nullptr};
  lfsw_state w;
  int rc = lfsw_format(&w, &io, g.log_size, 1, 1, 0);
  if (rc == 0) rc = nl_clean_checkpoint(&w, nullptr, g.cluster_size, nullptr);
  lfsw_close(&w);
  return rc == 0 ? 0 : Q_EIO;
}

void build_boot(const ntfs_format_layout& g, uint32_t sector_size, uint64_t hidden, uint64_t serial, uint8_t* b) {
  static const uint8_t kCode[33] = {0xFA, 0x31, 0xC0, 0x8E, 0xD8, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0xFB,
                                    0xFC, 0xBE, 0x77, 0x7C, 0xAC, 0x84, 0xC0, 0x74, 0x09, 0xB4, 0x0E,
                                    0xBB, 0x07, 0x00, 0xCD, 0x10, 0xEB, 0xF2, 0xFA, 0xF4, 0xEB, 0xFD};
  static const char kText[] = "Not a bootable disk\r\n";
  b[0] = 0xEB;
  b[1] = 0x52;
  b[2] = 0x90;
  std::memcpy(b + 3, "NTFS    ", 8);
  put16(b + 11, sector_size);
  uint32_t spc = g.cluster_size / sector_size;
  b[13] = spc <= 128 ? static_cast<uint8_t>(spc) : static_cast<uint8_t>(256 - __builtin_ctz(spc));
  b[21] = 0xF8;
  put16(b + 24, 63);
  put16(b + 26, 255);
  put32(b + 28, static_cast<uint32_t>(hidden));
  b[36] = 0x80;
  b[38] = 0x80;
  put64(b + 40, g.total_sectors);
  put64(b + 48, g.mft_lcn);
  put64(b + 56, g.mftmirr_lcn);
  b[64] = 0xF6;
  b[68] = g.cluster_size == 4096 ? 1 : 0xF4;
  put64(b + 72, serial);
  std::memcpy(b + 84, kCode, sizeof kCode);
  std::memcpy(b + 119, kText, sizeof kText);  // with its 0 byte
  b[510] = 0x55;
  b[511] = 0xAA;
}

}  // namespace

uint32_t ntfs_security_hash(const uint8_t* sd, size_t len) {
  uint32_t h = 0;
  for (size_t i = 0; i + 4 <= len; i += 4) h = ((h << 3) | (h >> 29)) + ntfs_get_le32(sd + i);
  return h;
}

int ntfs_format_build(const ntfs_format_layout& g, uint32_t sector_size, uint64_t hidden_sectors,
                      const uint16_t* label, uint32_t label_bytes, uint64_t serial, uint64_t time,
                      ntfs_format_images* out) {
  const uint64_t L = g.cluster_size;
  Builder b{g, sector_size, time, L};
  ntfs_format_images& im = *out;
  if (!alloc_image(&im.boot, 8192) || !alloc_image(&im.mft, g.mft_size) || !alloc_image(&im.mftmirr, L) ||
      !alloc_image(&im.upcase, NTFS_UPCASE_BYTES) || !alloc_image(&im.attrdef, NTFS_FORMAT_ATTRDEF_SIZE) ||
      !alloc_image(&im.root_index, kBlock) || !alloc_image(&im.mft_bitmap, kBlock) ||
      !alloc_image(&im.zero_block, kBlock) || !alloc_image(&im.sds, NTFS_FORMAT_SDS_SIZE) ||
      !alloc_image(&im.sdh, kBlock) || !alloc_image(&im.log, NTFS_FORMAT_LOG_IMAGE))
    return Q_ENOMEM;

  build_boot(g, sector_size, hidden_sectors, serial, im.boot.bytes.get());
  ntfs_upcase_build(im.upcase.bytes.get());
  ntfs_attrdef_default_build(im.attrdef.bytes.get(), im.attrdef.size);
  if (int rc = build_log(g, &im.log)) return rc;

  const std::vector<uint8_t> sd256 = descriptor_256(), sd257 = descriptor_257(), sdroot = descriptor_root();
  const uint32_t h256 = ntfs_security_hash(sd256.data(), sd256.size());
  const uint32_t h257 = ntfs_security_hash(sd257.data(), sd257.size());

  // $SDS: each entry a 20-byte header {hash, id, offset, length 120} and its
  // descriptor, at 0 and 128, mirrored 256 KiB further on.
  uint8_t sds_hdr[2][20];
  for (int k = 0; k < 2; k++) {
    const std::vector<uint8_t>& sd = k == 0 ? sd256 : sd257;
    uint32_t at = 128 * k;
    put32(sds_hdr[k], k == 0 ? h256 : h257);
    put32(sds_hdr[k] + 4, 256 + k);
    put64(sds_hdr[k] + 8, at);
    put32(sds_hdr[k] + 16, 120);
    for (uint32_t base : {0u, 262144u}) {
      uint8_t* e = im.sds.bytes.get() + base + at;
      std::memcpy(e, sds_hdr[k], 20);
      put64(e + 8, base + at);
      std::memcpy(e + 20, sd.data(), sd.size());
    }
  }
  // The $SII and $SDH data name the first copy.
  // $SDH block: entries {hash, id} -> header + 4 zero bytes, then END.
  {
    uint8_t* blk = im.sdh.bytes.get();
    std::memcpy(blk, "INDX", 4);
    put16(blk + 4, 40);
    put16(blk + 6, 9);
    put32(blk + 24, 40);
    put32(blk + 24 + 8, kBlock - 24);
    uint8_t* e = blk + 64;
    for (int k = 0; k < 2; k++, e += 48) {
      put16(e, 24);
      put16(e + 2, 20);
      put16(e + 8, 48);
      put16(e + 10, 8);
      put32(e + 16, k == 0 ? h256 : h257);
      put32(e + 20, 256 + k);
      std::memcpy(e + 24, sds_hdr[k], 20);
    }
    put16(e + 8, 16);
    put16(e + 12, 2);
    put32(blk + 24 + 4, static_cast<uint32_t>(e + 16 - blk - 24));
    stamp_usn1(blk, 40, 8);
  }

  const SystemFile kFiles[] = {
      {0, "$MFT", g.mft_size, kHiddenSystem},
      {1, "$MFTMirr", L, kHiddenSystem},
      {2, "$LogFile", g.log_size, kHiddenSystem},
      {3, "$Volume", 0, kHiddenSystem},
      {4, "$AttrDef", NTFS_FORMAT_ATTRDEF_SIZE, kHiddenSystem},
      {5, ".", 0, kDirectory | kHiddenSystem},
      {6, "$Bitmap", g.bitmap_size, kHiddenSystem},
      {7, "$Boot", L > 8192 ? L : 8192, kHiddenSystem},
      {8, "$BadClus", 0, kHiddenSystem},
      {9, "$Secure", 0, kViewIndex | kHiddenSystem},
      {10, "$UpCase", NTFS_UPCASE_BYTES, kHiddenSystem},
      {11, "$Extend", 0, kDirectory | kHiddenSystem},
      {24, "$Quota", 0, kViewIndex | kHiddenSystem},
      {25, "$ObjId", 0, kViewIndex | kHiddenSystem},
      {26, "$Reparse", 0, kViewIndex | kHiddenSystem},
  };
  std::vector<uint8_t> fn[27];
  for (const SystemFile& f : kFiles) fn[f.rec] = b.file_name(f.rec, f.name, f.data_size, f.fn_attrs);

  uint8_t* mft = im.mft.bytes.get();
  auto rec = [&](uint32_t n) { return mft + static_cast<size_t>(n) * kRecord; };
  bool overflow = false;
  auto si = [&](uint32_t n, uint32_t id) {
    uint32_t attrs = kHiddenSystem | ((n == 9 || n >= 24) ? kViewIndex : 0);
    return b.std_info(attrs, id);
  };
  auto add_si_fn = [&](Record& r, uint32_t n, uint32_t id, uint16_t fn_instance) {
    std::vector<uint8_t> s = si(n, id);
    r.resident(AT_STANDARD_INFORMATION, {}, s.data(), static_cast<uint32_t>(s.size()), 0);
    r.resident(AT_FILE_NAME, {}, fn[n].data(), static_cast<uint32_t>(fn[n].size()), fn_instance, true);
  };
  auto done = [&](Record& r) {
    overflow |= r.overflow;
    r.finish();
  };
  const std::vector<uint16_t> kNone, kI30 = u16("$I30"), kSDH = u16("$SDH"), kSII = u16("$SII");

  {  // 0 $MFT
    Record r(rec(0), 0, b.seq(0), 1, kInUse, 7);
    add_si_fn(r, 0, 256, 3);
    uint64_t mc = b.clusters(g.mft_size);
    r.nonresident(AT_DATA, kNone, {{static_cast<int64_t>(g.mft_lcn), mc}}, mc * L, g.mft_size, g.mft_size, 6);
    std::vector<Run> bm = {{static_cast<int64_t>(g.mft_bitmap_lcn), 1}};
    if (g.mft_bitmap2_lcn >= 0) bm.push_back({g.mft_bitmap2_lcn, 1});
    r.nonresident(AT_BITMAP, kNone, bm, bm.size() * L, g.mft_bitmap_size, g.mft_bitmap_size, 5);
    done(r);
  }
  {  // 1 $MFTMirr
    Record r(rec(1), 1, b.seq(1), 1, kInUse, 4);
    add_si_fn(r, 1, 256, 2);
    r.nonresident(AT_DATA, kNone, {{static_cast<int64_t>(g.mftmirr_lcn), 1}}, L, L, L, 1);
    done(r);
  }
  {  // 2 $LogFile
    Record r(rec(2), 2, b.seq(2), 1, kInUse, 4);
    add_si_fn(r, 2, 256, 2);
    uint64_t lc = g.log_size / L;
    r.nonresident(AT_DATA, kNone, {{static_cast<int64_t>(g.log_lcn), lc}}, lc * L, g.log_size, g.log_size, 1);
    done(r);
  }
  {  // 3 $Volume
    Record r(rec(3), 3, b.seq(3), 1, kInUse, 6);
    add_si_fn(r, 3, 257, 1);
    r.resident(AT_VOLUME_NAME, kNone, label, label_bytes, 4);
    uint8_t vi[12] = {};
    vi[8] = 3;
    vi[9] = 1;
    r.resident(AT_VOLUME_INFORMATION, kNone, vi, sizeof vi, 5);
    r.resident(AT_DATA, kNone, nullptr, 0, 3);
    done(r);
  }
  {  // 4 $AttrDef
    Record r(rec(4), 4, b.seq(4), 1, kInUse, 4);
    add_si_fn(r, 4, 256, 2);
    r.nonresident(AT_DATA, kNone, {{static_cast<int64_t>(g.attrdef_lcn), 1}}, L, NTFS_FORMAT_ATTRDEF_SIZE,
                  NTFS_FORMAT_ATTRDEF_SIZE, 1);
    done(r);
  }
  {  // 5 the root directory
    Record r(rec(5), 5, b.seq(5), 1, kInUse | kIsDirectory, 9);
    add_si_fn(r, 5, 0, 1);
    r.resident(AT_SECURITY_DESCRIPTOR, kNone, sdroot.data(), static_cast<uint32_t>(sdroot.size()), 2);
    std::vector<uint8_t> root = b.index_root(AT_FILE_NAME, 1, true, {});
    r.resident(AT_INDEX_ROOT, kI30, root.data(), static_cast<uint32_t>(root.size()), 6);
    r.nonresident(AT_INDEX_ALLOCATION, kI30, {{static_cast<int64_t>(g.root_index_lcn), 1}}, L, kBlock, kBlock, 8);
    uint8_t bits[8] = {1};
    r.resident(AT_BITMAP, kI30, bits, sizeof bits, 7);
    done(r);
  }
  {  // 6 $Bitmap
    Record r(rec(6), 6, b.seq(6), 1, kInUse, 5);
    add_si_fn(r, 6, 256, 2);
    uint64_t bc = b.clusters(g.bitmap_size);
    r.nonresident(AT_DATA, kNone, {{static_cast<int64_t>(g.bitmap_lcn), bc}}, bc * L, g.bitmap_size, g.bitmap_size, 4);
    done(r);
  }
  {  // 7 $Boot
    Record r(rec(7), 7, b.seq(7), 1, kInUse, 4);
    add_si_fn(r, 7, 0, 2);
    r.resident(AT_SECURITY_DESCRIPTOR, kNone, sd256.data(), static_cast<uint32_t>(sd256.size()), 3);
    uint64_t bc = b.clusters(8192), size = L > 8192 ? L : 8192;
    r.nonresident(AT_DATA, kNone, {{0, bc}}, bc * L, size, size, 1);
    done(r);
  }
  {  // 8 $BadClus: $Bad is one sparse run over the whole volume
    Record r(rec(8), 8, b.seq(8), 1, kInUse, 5);
    add_si_fn(r, 8, 256, 3);
    r.resident(AT_DATA, kNone, nullptr, 0, 2);
    r.nonresident(AT_DATA, u16("$Bad"), {{-1, g.clusters}}, g.clusters * L, g.clusters * L, 0, 1);
    done(r);
  }
  {  // 9 $Secure
    Record r(rec(9), 9, b.seq(9), 1, 9, 12);
    add_si_fn(r, 9, 257, 7);
    uint64_t sc = b.clusters(NTFS_FORMAT_SDS_SIZE);
    r.nonresident(AT_DATA, u16("$SDS"), {{static_cast<int64_t>(g.sds_lcn), sc}}, sc * L, NTFS_FORMAT_SDS_SIZE,
                  NTFS_FORMAT_SDS_SIZE, 8);
    std::vector<uint8_t> sdh_root = b.index_root(0, 18, true, {});
    r.resident(AT_INDEX_ROOT, kSDH, sdh_root.data(), static_cast<uint32_t>(sdh_root.size()), 11);
    std::vector<uint8_t> sii;
    for (int k = 0; k < 2; k++) {
      uint8_t key[4];
      put32(key, 256 + k);
      b.view_entry(sii, key, 4, sds_hdr[k], 20, 20, 40);
    }
    std::vector<uint8_t> sii_root = b.index_root(0, 16, false, sii);
    r.resident(AT_INDEX_ROOT, kSII, sii_root.data(), static_cast<uint32_t>(sii_root.size()), 5);
    r.nonresident(AT_INDEX_ALLOCATION, kSDH, {{static_cast<int64_t>(g.sdh_lcn), 1}}, L, L, L, 9);
    uint8_t bits[8] = {1};
    r.resident(AT_BITMAP, kSDH, bits, sizeof bits, 10);
    done(r);
  }
  {  // 10 $UpCase
    Record r(rec(10), 10, b.seq(10), 1, kInUse, 5);
    add_si_fn(r, 10, 256, 2);
    uint64_t uc = b.clusters(NTFS_UPCASE_BYTES);
    r.nonresident(AT_DATA, kNone, {{static_cast<int64_t>(g.upcase_lcn), uc}}, uc * L, NTFS_UPCASE_BYTES,
                  NTFS_UPCASE_BYTES, 1);
    uint8_t info[32] = {};
    put32(info, 32);
    put64(info + 8, ntfs_crc64_nvme(im.upcase.bytes.get(), NTFS_UPCASE_BYTES));
    r.resident(AT_DATA, u16("$Info"), info, sizeof info, 4);
    done(r);
  }
  {  // 11 $Extend
    Record r(rec(11), 11, b.seq(11), 1, kInUse | kIsDirectory, 5);
    add_si_fn(r, 11, 257, 3);
    std::vector<uint8_t> entries;
    for (uint32_t n : {25u, 24u, 26u}) b.name_entry(entries, n, fn[n]);
    std::vector<uint8_t> root = b.index_root(AT_FILE_NAME, 1, false, entries);
    r.resident(AT_INDEX_ROOT, kI30, root.data(), static_cast<uint32_t>(root.size()), 4);
    done(r);
  }
  for (uint32_t n = 12; n <= 15; n++) {  // reserved, in use, without names
    Record r(rec(n), n, b.seq(n), 0, kInUse, 3);
    std::vector<uint8_t> s = b.std_info(kHiddenSystem, 0);
    r.resident(AT_STANDARD_INFORMATION, kNone, s.data(), static_cast<uint32_t>(s.size()), 0);
    r.resident(AT_SECURITY_DESCRIPTOR, kNone, sd257.data(), static_cast<uint32_t>(sd257.size()), 2);
    r.resident(AT_DATA, kNone, nullptr, 0, 1);
    done(r);
  }
  // The SID S-1-5-32-544, key of $Quota's $O and part of its $Q data.
  std::vector<uint8_t> admins;
  put_sid(admins, {32, 544});
  {  // 24 $Quota
    Record r(rec(24), 24, b.seq(24), 1, kViewFlags, 4);
    add_si_fn(r, 24, 257, 1);
    std::vector<uint8_t> o;
    uint8_t owner[4];
    put32(owner, 256);
    b.view_entry(o, admins.data(), static_cast<uint32_t>(admins.size()), owner, 4, 32, 40);
    std::vector<uint8_t> o_root = b.index_root(0, 17, false, o);
    r.resident(AT_INDEX_ROOT, u16("$O"), o_root.data(), static_cast<uint32_t>(o_root.size()), 3);
    std::vector<uint8_t> q;
    for (uint32_t id : {1u, 256u}) {
      std::vector<uint8_t> data(48, 0);
      put32(&data[0], 2);
      put32(&data[4], 1);
      put64(&data[16], time);
      put64(&data[24], ~0ull);
      put64(&data[32], ~0ull);
      if (id == 256) data.insert(data.end(), admins.begin(), admins.end());
      uint8_t key[4];
      put32(key, id);
      b.view_entry(q, key, 4, data.data(), static_cast<uint32_t>(data.size()), 20, id == 1 ? 72 : 88);
    }
    std::vector<uint8_t> q_root = b.index_root(0, 16, false, q);
    r.resident(AT_INDEX_ROOT, u16("$Q"), q_root.data(), static_cast<uint32_t>(q_root.size()), 2);
    done(r);
  }
  for (uint32_t n : {25u, 26u}) {  // $ObjId and $Reparse: empty view indexes
    Record r(rec(n), n, b.seq(n), 1, kViewFlags, 3);
    add_si_fn(r, n, 257, 1);
    std::vector<uint8_t> root = b.index_root(0, 19, false, {});
    r.resident(AT_INDEX_ROOT, u16(n == 25 ? "$O" : "$R"), root.data(), static_cast<uint32_t>(root.size()), 2);
    done(r);
  }
  if (overflow) return Q_ENOSPC;

  // With 64 KiB clusters and more, the $MFT region is one cluster and every
  // record in it that is not a system file is a free record.
  uint32_t records = static_cast<uint32_t>(g.mft_size / kRecord);
  if (L >= 65536) {
    for (uint32_t n = 16; n < records; n++) {
      if (n < 24 || n > 26) write_free_record(b, rec(n), n, sd257);
    }
  }

  // $MFT bitmap: records 0 to 15 and 24 to 26.
  uint8_t* mb = im.mft_bitmap.bytes.get();
  mb[0] = 0xFF;
  mb[1] = 0xFF;
  mb[3] = 0x07;

  // Root directory index block: the twelve system names in collation order.
  {
    uint8_t* blk = im.root_index.bytes.get();
    std::memcpy(blk, "INDX", 4);
    put16(blk + 4, 40);
    put16(blk + 6, 9);
    put32(blk + 24, 64);
    put32(blk + 24 + 8, kBlock - 24);
    std::vector<uint8_t> entries;
    for (uint32_t n : {4u, 8u, 6u, 7u, 11u, 2u, 0u, 1u, 9u, 10u, 3u, 5u}) b.name_entry(entries, n, fn[n]);
    if (88 + entries.size() + 16 > kBlock - 8) return Q_ENOSPC;
    std::memcpy(blk + 88, entries.data(), entries.size());
    uint8_t* end = blk + 88 + entries.size();
    put16(end + 8, 16);
    put16(end + 12, 2);
    put32(blk + 24 + 4, static_cast<uint32_t>(end + 16 - blk - 24));
    stamp_usn1(blk, 40, 8);
  }

  // $MFTMirr: the first cluster of $MFT; with 64 KiB clusters and more its
  // records from 24 on are free records.
  std::memcpy(im.mftmirr.bytes.get(), mft, L);
  if (L >= 65536) {
    for (uint32_t n = 24; n < L / kRecord; n++)
      write_free_record(b, im.mftmirr.bytes.get() + static_cast<size_t>(n) * kRecord, n, sd257);
  }
  return 0;
}
