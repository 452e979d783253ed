// File status, symbolic links and extended attributes.
//
// The status pass walks a file's attribute records once and gathers, each
// with its extents merged, the attributes that the host's view needs:
// $STANDARD_INFORMATION, the unnamed $DATA of a file, the "AFP_AfpInfo"
// stream, a directory's "$I30" index allocation, the first $FILE_NAME and
// the unnamed $REPARSE_POINT.

#include "ntfs/reader/ntfs_rd_stat.h"

#include <cstddef>
#include <initializer_list>

#include "ntfs/layout/ntfs_compressed.h"
#include "ntfs/reader/ntfs_rd_data.h"
#include "ntfs/reader/ntfs_rd_internal.h"
#include "ntfs/reader/ntfs_rd_names.h"

using namespace ntfs_rd;

namespace {

constexpr uint32_t kAttrReadOnly = 0x1;
constexpr uint32_t kAttrHidden = 0x2;
constexpr uint32_t kAttrSystem = 0x4;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrSparseFile = 0x200;
constexpr uint32_t kAttrReparsePoint = 0x400;
constexpr uint32_t kAttrCompressed = 0x800;
constexpr uint32_t kAttrEncryptedFile = 0x4000;

constexpr uint64_t kMaxLinkTarget = 1024;
constexpr uint64_t kMaxReparse = 16392;
// An Interix link: a system file whose data is this and the target in UTF-16.
constexpr char kInterixLinkMagic[] = "IntxLNK\1";
constexpr uint64_t kInterixLinkMagicLen = 8;
constexpr uint64_t kFirstUserRecord = 24;  // records below hold metadata files
constexpr uint8_t kInvisible = 0x40;  // in byte 8 of the Finder information
constexpr uint64_t kAfpInfoSize = 60;

const uint16_t kI30[] = {'$', 'I', '3', '0'};
const uint16_t kAfpInfo[] = {'A', 'F', 'P', '_', 'A', 'f', 'p', 'I', 'n', 'f', 'o'};
const uint16_t kAfpResource[] = {'A', 'F', 'P', '_', 'R', 'e', 's', 'o', 'u', 'r', 'c', 'e'};
const uint16_t kAfpDeskTop[] = {'A', 'F', 'P', '_', 'D', 'e', 's', 'k', 'T', 'o', 'p'};
const uint16_t kAfpIdIndex[] = {'A', 'F', 'P', '_', 'I', 'd', 'I', 'n', 'd', 'e', 'x'};
const uint16_t kComments[] = {'C', 'o', 'm', 'm', 'e', 'n', 't', 's'};
const uint16_t kWofStream[] = {'W', 'o', 'f', 'C', 'o', 'm', 'p', 'r', 'e',
                               's', 's', 'e', 'd', 'D', 'a', 't', 'a'};

template <size_t N>
bool NameIs(const ntfs_reader* r, const uint16_t* name, uint32_t len, const uint16_t (&want)[N]) {
  return NameCompare(r, name, len, want, N, false) == 0;
}

// The attributes gathered by one status pass.  Closed on destruction.
struct Gathered {
  explicit Gathered(ntfs_reader* reader) : r(reader) {
    std::memset(&ino, 0, sizeof(ino));
    for (Collector* c : {&si, &data, &afp, &alloc, &fname, &reparse}) CollectorInit(c);
  }
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
  ~Gathered() {
    for (Collector* c : {&si, &data, &afp, &alloc, &fname, &reparse}) ntfs_rd_attr_close(r, &c->attr);
    ntfs_rd_inode_close(r, &ino);
  }
  ntfs_reader* r;
  ntfs_reader_inode ino;
  bool dir = false;
  Collector si, data, afp, alloc, fname, reparse;
  uint16_t afp_name[255];
  uint32_t afp_len = 0;
};

// Walks the records of the open inode g->ino once and collects the
// attributes.
int GatherOpen(ntfs_reader* r, bool want_fname, Gathered* g) {
  int err = 0;
  g->dir = InodeIsDirectory(r, &g->ino);
  const uint32_t rs = r->info.record_size;
  for (uint32_t i = 0; i < g->ino.record_count; i++) {
    const uint8_t* rec = InodeRecord(r, &g->ino, i);
    uint32_t off = 0, len = 0;
    for (;;) {
      err = NextAttrInRecord(rec, rs, &off, &len);
      if (err == Q_ENOENT) break;
      if (err) return err;
      const uint8_t* a = rec + off;
      off += len;
      const uint8_t* dn;
      uint32_t dl;
      if (AttrRecordName(a, len, &dn, &dl)) return Q_EIO;
      uint16_t name[255];
      UnitsFromDisk(dn, dl, name);
      switch (Le32(a)) {
        case kAtStandardInformation:
          if (dl == 0) CollectorAdd(r, &g->si, a, len);
          break;
        case kAtData:
          if (dl == 0) {
            if (!g->dir) CollectorAdd(r, &g->data, a, len);
          } else if (!g->afp.found && NameIs(r, name, dl, kAfpInfo)) {
            std::memcpy(g->afp_name, name, 2ull * dl);
            g->afp_len = dl;
            CollectorAdd(r, &g->afp, a, len);
          } else if (g->afp.found && dl == g->afp_len &&
                     NameCompare(r, name, dl, g->afp_name, g->afp_len, true) == 0) {
            CollectorAdd(r, &g->afp, a, len);
          }
          break;
        case kAtIndexAllocation:
          if (g->dir && dl == 4 && NameCompare(r, name, dl, kI30, 4, true) == 0) {
            CollectorAdd(r, &g->alloc, a, len);
          }
          break;
        case kAtFileName:
          if (want_fname && dl == 0) CollectorAdd(r, &g->fname, a, len);
          break;
        case kAtReparsePoint:
          if (dl == 0) CollectorAdd(r, &g->reparse, a, len);
          break;
        default:
          break;
      }
    }
  }
  return 0;
}

// Opens the inode and collects its attributes.
int Gather(ntfs_reader* r, uint64_t reference, bool want_fname, Gathered* g) {
  int err = ntfs_rd_inode_open(r, reference, &g->ino);
  if (err) return err;
  return GatherOpen(r, want_fname, g);
}

// Finishes a collector that may be absent: 0 with *present set, or an error.
int Optional(ntfs_reader* r, Collector* c, bool* present) {
  *present = false;
  if (!c->found && !c->err) return 0;
  int err = CollectorFinish(r, c);
  if (err) return err;
  *present = true;
  return 0;
}

// The Finder information from an "AFP_AfpInfo" stream (zeros when it does
// not hold one).  file_data_size: the size of the file's unnamed $DATA, or
// UINT64_MAX for a directory or a file without one.
int FinderFromStream(ntfs_reader* r, const ntfs_reader_attr* afp, uint64_t file_data_size,
                     uint8_t out[32]) {
  std::memset(out, 0, 32);
  if (afp->resident && (afp->flags & kAttrEncrypted)) return Q_EIO;
  if (!afp->resident && (afp->flags & (kAttrCompressionMask | kAttrEncrypted)) &&
      file_data_size <= 1024) {
    return 0;
  }
  // The AfpInfo record is 60 bytes long (signature, version, reserved,
  // backup time, 32 bytes of Finder information, ProDOS information, pad);
  // requiring 64 would miss the Finder information of every real stream.
  if (afp->data_size < kAfpInfoSize) return 0;
  uint8_t head[64];
  int err = ntfs_rd_attr_read(r, afp, 0, head, afp->data_size < 64 ? afp->data_size : 64);
  if (err) return err;
  if (std::memcmp(head, "AFP\0", 4) != 0 || Le32(head + 4) != 0x00010000) return 0;
  std::memcpy(out, head + 16, 32);
  return 0;
}

void SetInvisible(uint8_t finder[32], bool hidden) {
  if (hidden) {
    finder[8] |= kInvisible;
  } else {
    finder[8] &= static_cast<uint8_t>(~kInvisible);
  }
}

// Appends one code point as UTF-8; false when it does not fit.
bool PutUtf8(char* out, uint64_t cap, uint64_t* pos, uint32_t c) {
  uint8_t b[4];
  int n;
  if (c < 0x80) {
    b[0] = static_cast<uint8_t>(c);
    n = 1;
  } else if (c < 0x800) {
    b[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    b[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    b[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
    b[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    b[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<uint8_t>(0xF0 | (c >> 18));
    b[1] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
    b[2] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
    b[3] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    n = 4;
  }
  if (*pos + static_cast<uint64_t>(n) > cap) return false;
  std::memcpy(out + *pos, b, static_cast<size_t>(n));
  *pos += static_cast<uint64_t>(n);
  return true;
}

// Parses the link target of a reparse point: *has false when the point is
// not a link (or its target does not qualify); EIO for a malformed
// attribute.  out holds kMaxLinkTarget bytes.
int ReparseTarget(ntfs_reader* r, const ntfs_reader_attr* rp, char* out, uint64_t* out_len, bool* has) {
  *has = false;
  const uint64_t size = rp->data_size;
  if (size < 8) return Q_EIO;
  if (!rp->resident && (size > kMaxReparse || (rp->flags & (kAttrCompressionMask | kAttrEncrypted | kAttrSparse)) ||
                        rp->allocated_size < size)) {
    return Q_EIO;
  }
  if (size > kMaxReparse) return Q_EIO;
  Buffer value(r);
  int err = value.Take(size);
  if (!err) err = ntfs_rd_attr_read(r, rp, 0, value.get(), size);
  if (err) return err;
  const uint8_t* v = value.get();
  const uint32_t tag = Le32(v);
  const uint64_t dlen = Le16(v + 4);
  if (dlen > size - 8) return 0;
  const uint8_t* d = v + 8;
  if (tag == IO_REPARSE_TAG_LX_SYMLINK) {
    if (dlen <= 4) return 0;
    uint64_t n = dlen - 4;
    if (n > kMaxLinkTarget || std::memchr(d + 4, 0, n)) return 0;
    std::memcpy(out, d + 4, n);
    *out_len = n;
    *has = true;
    return 0;
  }
  if (tag != IO_REPARSE_TAG_SYMLINK || dlen <= 11) return 0;
  uint64_t off = Le16(d + 4), len = Le16(d + 6);  // print name
  bool strip = false;
  if (len == 0) {
    off = Le16(d);  // substitute name
    len = Le16(d + 2);
    strip = true;
  }
  if (len == 0 || (len & 1) || 12 + off + len > dlen) return 0;
  const uint8_t* name = d + 12 + off;
  if (strip && len > 6 && Le16(name) == '\\' && Le16(name + 2) == '?' && Le16(name + 4) == '?' &&
      Le16(name + 6) == '\\') {
    name += 8;
    len -= 8;
  }
  uint64_t pos = 0;
  for (uint64_t i = 0; i < len / 2; i++) {
    uint32_t c = Le16(name + 2 * i);
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len / 2) {
      uint32_t lo = Le16(name + 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i++;
      }
    }
    if (c == '\\') c = '/';
    if (!PutUtf8(out, kMaxLinkTarget, &pos, c)) return 0;
  }
  *out_len = pos;
  *has = true;
  return 0;
}

// Parses the target of an Interix link from a system file's unnamed data:
// *has false when the data is no such link or its target does not qualify.
// out holds kMaxLinkTarget bytes.
int InterixTarget(ntfs_reader* r, const ntfs_reader_attr* data, char* out, uint64_t* out_len, bool* has) {
  *has = false;
  const uint64_t size = data->data_size;
  if (size < kInterixLinkMagicLen + 2 || size > kInterixLinkMagicLen + 2 * kMaxLinkTarget || (size & 1) ||
      (!data->resident && (data->flags & (kAttrCompressionMask | kAttrEncrypted)))) {
    return 0;
  }
  Buffer value(r);
  int err = value.Take(size);
  if (!err) err = ntfs_rd_attr_read(r, data, 0, value.get(), size);
  if (err) return err;
  const uint8_t* v = value.get();
  if (std::memcmp(v, kInterixLinkMagic, kInterixLinkMagicLen) != 0) return 0;
  const uint8_t* name = v + kInterixLinkMagicLen;
  const uint64_t units = (size - kInterixLinkMagicLen) / 2;
  uint64_t pos = 0;
  for (uint64_t i = 0; i < units; i++) {
    uint32_t c = Le16(name + 2 * i);
    if (c == 0) return 0;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
      uint32_t lo = Le16(name + 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        i++;
      }
    }
    if (!PutUtf8(out, kMaxLinkTarget, &pos, c)) return 0;
  }
  *out_len = pos;
  *has = true;
  return 0;
}

// The result of a status pass with what later steps need.
struct Status {
  ntfs_rd_stat st;
  uint8_t finder[32];
  bool target_held;
  bool finder_link;
  char target[kMaxLinkTarget];
  uint64_t target_len;
};  // taken through the reader's callbacks; StatusPass sets every field

uint32_t FileFlags(uint32_t attributes) {
  uint32_t f = 0;
  if (attributes & kAttrReadOnly) f |= NTFS_RD_UF_IMMUTABLE;
  if (attributes & kAttrHidden) f |= NTFS_RD_UF_HIDDEN;
  if (!(attributes & kAttrArchive)) f |= NTFS_RD_SF_ARCHIVED;
  return f;
}

int StatusFromGathered(ntfs_reader* r, bool entry, Gathered* g, Status* s);

int StatusPass(ntfs_reader* r, uint64_t reference, bool entry, Gathered* g, Status* s) {
  int err = Gather(r, reference, entry, g);
  if (err) return err;
  return StatusFromGathered(r, entry, g, s);
}

thread_local uint64_t t_status_passes = 0;

// The status from the attributes a gathering collected (entry: with the
// parent from $FILE_NAME, which must then be there).
int StatusFromGathered(ntfs_reader* r, bool entry, Gathered* g, Status* s) {
  t_status_passes++;
  int err = 0;
  ntfs_rd_stat& st = s->st;
  std::memset(&st, 0, sizeof(st));
  std::memset(s->finder, 0, sizeof(s->finder));
  s->target_held = false;
  s->finder_link = false;
  s->target_len = 0;
  // Mandatory attributes.
  err = CollectorFinish(r, &g->si);
  if (err) return err;
  if (!g->si.attr.resident || g->si.attr.data_size <= 35) return Q_EIO;
  bool has_data = false;
  if (!g->dir) {
    if (!g->data.found && !g->data.err) return Q_ENOENT;
    err = CollectorFinish(r, &g->data);
    if (err) return err;
    has_data = true;
  }
  const ntfs_reader_attr& data = g->data.attr;
  const bool data_encrypted = has_data && (data.flags & kAttrEncrypted);
  bool has_afp = false;
  if (!data_encrypted) {
    err = Optional(r, &g->afp, &has_afp);
    if (err) return err;
  }
  if (entry) {
    if (!g->fname.found && !g->fname.err) return Q_ENOENT;
    err = CollectorFinish(r, &g->fname);
    if (err) return err;
    if (g->fname.attr.data_size < 8) return Q_EIO;
    st.parent = RefNumber(Le64(g->fname.attr.value));
  }
  // Identity, mode, links, times, attributes.
  const uint8_t* rec0 = InodeRecord(r, &g->ino, 0);
  const uint8_t* si = g->si.attr.value;
  st.reference = (static_cast<uint64_t>(Le16(rec0 + kRecSequence)) << 48) | g->ino.mft_no;
  st.mode = g->dir ? NTFS_RD_MODE_DIR : NTFS_RD_MODE_FILE;
  st.nlink = g->dir ? 1 : Le16(rec0 + kRecLinkCount);
  st.birthtime_ns = ntfs_rd_time(r, Le64(si));
  st.mtime_ns = ntfs_rd_time(r, Le64(si + 8));
  st.ctime_ns = ntfs_rd_time(r, Le64(si + 16));
  st.atime_ns = ntfs_rd_time(r, Le64(si + 24));
  st.attributes = Le32(si + 32);
  // Finder information.
  if (has_afp) {
    err = FinderFromStream(r, &g->afp.attr, has_data ? data.data_size : UINT64_MAX, s->finder);
    if (err) return err;
  }
  if (st.attributes & kAttrHidden) SetInvisible(s->finder, true);
  if (s->finder[8] & kInvisible) st.attributes |= kAttrHidden;
  // BSD flags and marks.
  const bool root = g->ino.mft_no == NTFS_RD_ROOT;
  if (!g->dir && (st.attributes & kAttrReadOnly)) st.flags |= NTFS_RD_UF_IMMUTABLE;
  if ((st.attributes & kAttrHidden) && !root) st.flags |= NTFS_RD_UF_HIDDEN;
  if (!(st.attributes & kAttrArchive) && (!g->dir || (st.attributes & kAttrEncryptedFile))) {
    st.flags |= NTFS_RD_SF_ARCHIVED;
  }
  st.compressed = (st.attributes & kAttrCompressed) != 0;
  st.sparse = (st.attributes & kAttrSparseFile) != 0;
  st.reparse = (st.attributes & kAttrReparsePoint) != 0;
  if (has_data) {
    st.encrypted = data_encrypted;
    st.data_size = data.data_size;
    st.initialized_size = data.initialized_size;
    st.data_flags = data.flags;
    st.data_resident = data.resident;
  }
  // A symbolic link through a reparse point.
  if (st.attributes & kAttrReparsePoint) {
    bool has_rp = false;
    err = Optional(r, &g->reparse, &has_rp);
    if (err) return err;
    if (has_rp) {
      bool has = false;
      err = ReparseTarget(r, &g->reparse.attr, s->target, &s->target_len, &has);
      if (err) return err;
      if (has) {
        s->target_held = true;
        st.mode = NTFS_RD_MODE_SYMLINK;
        st.nlink = Le16(rec0 + kRecLinkCount);
        st.size = s->target_len;
        st.allocated = 0;
        st.reparse = 1;
        st.flags = FileFlags(st.attributes) & ~(root ? NTFS_RD_UF_HIDDEN : 0u);
        return 0;
      }
    }
  }
  if (!g->dir) {
    st.size = data.data_size;
    st.allocated = data.resident ? 0 : data.allocated_size;
    st.resident = data.resident;
    if (data.flags & kAttrCompressionMask) st.compressed = 1;
    if (data.flags & kAttrSparse) st.sparse = 1;
    st.encrypted = data_encrypted;
    bool interix = false;
    if ((st.attributes & kAttrSystem) && g->ino.mft_no >= kFirstUserRecord) {
      err = InterixTarget(r, &data, s->target, &s->target_len, &interix);
      if (err) return err;
    }
    if (interix) {
      s->target_held = true;
      st.mode = NTFS_RD_MODE_SYMLINK;
      st.size = s->target_len;
      st.allocated = 0;
    } else if (data.data_size <= 1024 && (data.resident || !(data.flags & (kAttrCompressionMask | kAttrEncrypted))) &&
        std::memcmp(s->finder, "slnkrhap", 8) == 0) {
      s->finder_link = true;
      st.mode = NTFS_RD_MODE_SYMLINK;
    }
  } else {
    bool has_alloc = false;
    err = Optional(r, &g->alloc, &has_alloc);
    if (err) return err;
    if (has_alloc) {
      st.size = g->alloc.attr.data_size;
      st.allocated = g->alloc.attr.allocated_size;
    }
  }
  if (st.mode == NTFS_RD_MODE_FILE && !data.resident && !(data.flags & (kAttrCompressionMask | kAttrEncrypted)) &&
      data.initialized_size == data.data_size) {
    st.direct = 1;
    if ((st.attributes & kAttrReparsePoint) &&
        (ntfs_rd_is_wof(r, &g->ino) || ntfs_rd_is_offline(r, &g->ino))) {
      st.direct = 0;
    }
  }
  return 0;
}

// Finds a named $DATA stream: the first whose name equals `name` through
// the upcase table, then all of its extents under its exact name.
int FindStream(ntfs_reader* r, const ntfs_reader_inode* ino, const uint16_t* name, uint32_t len,
               ntfs_reader_attr* out) {
  const uint32_t rs = r->info.record_size;
  for (uint32_t i = 0; i < ino->record_count; i++) {
    const uint8_t* rec = InodeRecord(r, ino, i);
    uint32_t off = 0, alen = 0;
    for (;;) {
      int err = NextAttrInRecord(rec, rs, &off, &alen);
      if (err == Q_ENOENT) break;
      if (err) return err;
      const uint8_t* a = rec + off;
      off += alen;
      if (Le32(a) != kAtData) continue;
      const uint8_t* dn;
      uint32_t dl;
      if (AttrRecordName(a, alen, &dn, &dl)) return Q_EIO;
      if (dl == 0 || !NameEqualsDisk(r, dn, dl, name, len, false)) continue;
      uint16_t exact[255];
      UnitsFromDisk(dn, dl, exact);
      return ntfs_rd_attr_find(r, ino, kAtData, exact, dl, out);
    }
  }
  return Q_ENOENT;
}

// The largest record the mode pass reads onto the stack (larger ones, which
// volumes formatted with 4 KiB sectors may have, through the inode open).
constexpr uint32_t kModeRecordBytes = 4096;

// Whether an inode of one record is a plain file whose entry status pass
// (StatusPass with $FILE_NAME) would succeed with the mode of a regular
// file, told from one walk over its attributes that copies nothing: not a
// directory; no stream named like "AFP_AfpInfo" (so no Finder information
// and no Finder link); one unnamed $STANDARD_INFORMATION, resident, of more
// than 35 bytes, with neither the reparse-point attribute nor, for a file past
// the metadata files, the system attribute (no reparse link, no Interix
// link); one unnamed $DATA that parses whole (a resident value, or one extent
// that carries the sizes and maps all of them); a first unnamed $FILE_NAME
// that is resident and of at least 8 bytes, and no later one that is not
// resident; no attribute list (the inode would be more than this record).
// Every check is one the status pass makes, on the same parser; false for
// anything else, which the full pass answers (with its errors).
bool PlainFileRecord(ntfs_reader* r, const ntfs_reader_inode* ino) {
  if (ino->record_count != 1 || InodeIsDirectory(r, ino)) return false;
  const uint32_t rs = r->info.record_size;
  const uint8_t* rec = InodeRecord(r, ino, 0);
  const uint8_t* si = nullptr;
  uint32_t si_size = 0, data_count = 0, fname_count = 0;
  uint32_t off = 0, len = 0;
  for (;;) {
    int err = NextAttrInRecord(rec, rs, &off, &len);
    if (err == Q_ENOENT) break;
    if (err) return false;
    const uint8_t* a = rec + off;
    off += len;
    const uint8_t* dn;
    uint32_t dl;
    if (AttrRecordName(a, len, &dn, &dl)) return false;
    const uint32_t type = Le32(a);
    if (type == kAtAttributeList) return false;
    if (type == kAtData && dl != 0) {
      uint16_t name[255];
      UnitsFromDisk(dn, dl, name);
      if (NameIs(r, name, dl, kAfpInfo)) return false;
      continue;
    }
    if (dl != 0 || (type != kAtStandardInformation && type != kAtData && type != kAtFileName)) continue;
    if (type == kAtFileName && fname_count++ > 0) {
      if (a[8] != 0) return false;  // a later, non-resident one would be merged
      continue;
    }
    if (type == kAtStandardInformation && si != nullptr) return false;
    if (type == kAtData && data_count++ > 0) return false;
    ntfs_reader_attr parsed;
    if (AttrParse(r, a, len, false, &parsed)) return false;
    bool ok = true;
    if (type == kAtStandardInformation) {
      ok = parsed.resident && parsed.data_size > 35;
      si = parsed.value;
      si_size = static_cast<uint32_t>(parsed.data_size);
    } else if (type == kAtFileName) {
      ok = parsed.resident && parsed.data_size >= 8;
    } else if (!parsed.resident) {
      ok = parsed.has_sizes && RunlistValid(r, &parsed);
    }
    // All a parse of a record's attribute holds (its value points into the
    // record); the close would clear the whole attribute besides.
    ntfs_rd_free(r, parsed.runs);
    if (!ok) return false;
  }
  if (si == nullptr || si_size <= 35 || data_count != 1 || fname_count == 0) return false;
  const uint32_t attributes = Le32(si + 32);
  if (attributes & kAttrReparsePoint) return false;
  if ((attributes & kAttrSystem) && ino->mft_no >= kFirstUserRecord) return false;
  return true;
}

}  // namespace

uint64_t ntfs_rd_status_pass_count() { return t_status_passes; }

namespace {

// The mode of an entry whose base record, checked and fixed up, is in `rec`
// (on the stack, at most kModeRecordBytes); null `rec`: read by the inode
// open.
int ModeOfBaseRecord(ntfs_reader* reader, uint64_t reference, const uint8_t* rec, uint32_t* mode) {
  if (rec != nullptr) {
    uint64_t number = RefNumber(reference);
    const ntfs_reader_inode one{const_cast<uint8_t*>(rec), 1, number, &number, 1};
    if (PlainFileRecord(reader, &one)) {
      *mode = NTFS_RD_MODE_FILE;
      return 0;
    }
  }
  // Anything else through the inode open (with its extent records, over the
  // base record already read) and the full pass.
  ntfs_reader_inode ino;
  int err = rec != nullptr ? InodeOpenOnBase(reader, reference, rec, &ino)
                            : ntfs_rd_inode_open(reader, reference, &ino);
  if (err) return err;
  if (PlainFileRecord(reader, &ino)) {
    ntfs_rd_inode_close(reader, &ino);
    *mode = NTFS_RD_MODE_FILE;
    return 0;
  }
  Gathered g(reader);
  g.ino = ino;  // closed with the gathering from here on
  Buffer sb(reader);
  err = sb.Take(sizeof(Status));
  if (err) return err;
  auto* s = reinterpret_cast<Status*>(sb.get());
  err = GatherOpen(reader, true, &g);
  if (!err) err = StatusFromGathered(reader, true, &g, s);
  if (err) return err;
  *mode = s->st.mode;
  return 0;
}

// Whether the bytes of record `reference` as $MFT reads them are the
// device's bytes at ntfs_rd_mft_record_offset: a plain $MFT (neither
// compressed nor encrypted) and the whole record below its initialized
// size (past it the record reads as zeros).
bool RecordIsDeviceBytes(const ntfs_reader* reader, uint64_t reference) {
  const ntfs_reader_attr& mft = reader->mft;
  const uint64_t rs = reader->info.record_size;
  if (rs == 0 || rs > kModeRecordBytes || mft.resident) return false;
  if (mft.flags & (kAttrCompressionMask | kAttrEncrypted)) return false;
  const uint64_t number = RefNumber(reference);
  if (number >= mft.data_size / rs) return false;
  uint64_t end;
  return !MulOverflow(number, rs, &end) && !AddOverflow(end, rs, &end) && end <= mft.initialized_size;
}

}  // namespace

int ntfs_rd_entry_mode(ntfs_reader* reader, uint64_t reference, uint32_t* mode) {
  if (!reader || !mode) return Q_EINVAL;
  // The base record, read, checked and fixed up as the inode open does it,
  // into memory on the stack: a plain file is told from it with nothing
  // allocated (a listing asks this of every short file).  The open's errors
  // for the base record are this read's.
  alignas(8) uint8_t rec[kModeRecordBytes];
  if (reader->info.record_size > kModeRecordBytes) return ModeOfBaseRecord(reader, reference, nullptr, mode);
  int err = ntfs_rd_record_read(reader, reference, rec);
  if (!err && Le64(rec + kRecBaseRef) != 0) err = Q_EINVAL;
  if (err) return err;
  return ModeOfBaseRecord(reader, reference, rec, mode);
}

int ntfs_rd_entry_mode_of(ntfs_reader* reader, uint64_t reference, const uint8_t* device_bytes, uint32_t* mode) {
  if (!reader || !mode) return Q_EINVAL;
  if (!device_bytes || !RecordIsDeviceBytes(reader, reference)) return ntfs_rd_entry_mode(reader, reference, mode);
  // The record's bytes as ntfs_rd_record_read would have read them: the
  // same checks and fixups, on a copy (the caller's bytes stay the device's).
  alignas(8) uint8_t rec[kModeRecordBytes];
  std::memcpy(rec, device_bytes, reader->info.record_size);
  int err = RecordCheck(reader, rec, reference);
  if (!err && Le64(rec + kRecBaseRef) != 0) err = Q_EINVAL;
  if (err) return err;
  return ModeOfBaseRecord(reader, reference, rec, mode);
}

int ntfs_rd_entry_get(ntfs_reader* reader, uint64_t reference, ntfs_rd_stat* out, ntfs_reader_attr* data) {
  if (!reader || !out) return Q_EINVAL;
  if (data) std::memset(data, 0, sizeof(*data));
  Gathered g(reader);
  Buffer sb(reader);
  int err = sb.Take(sizeof(Status));
  if (err) return err;
  auto* s = reinterpret_cast<Status*>(sb.get());
  err = StatusPass(reader, reference, true, &g, s);
  *out = s->st;
  if (err) return err;
  if (data && !g.dir && g.data.found) {
    err = AttrOwnValue(reader, &g.data.attr);
    if (err) return err;
    *data = g.data.attr;
    std::memset(&g.data.attr, 0, sizeof(g.data.attr));
  }
  return 0;
}

int ntfs_rd_getattr(ntfs_reader* reader, uint64_t reference, ntfs_rd_stat* out) {
  if (!reader || !out) return Q_EINVAL;
  Gathered g(reader);
  Buffer sb(reader);
  int err = sb.Take(sizeof(Status));
  if (err) return err;
  auto* s = reinterpret_cast<Status*>(sb.get());
  err = StatusPass(reader, reference, false, &g, s);
  if (err) return err;
  // Only the fields up to `reparse`; the rest stays as the caller had it.
  std::memcpy(out, &s->st, offsetof(ntfs_rd_stat, reparse) + sizeof(out->reparse));
  return 0;
}

int ntfs_rd_readlink(ntfs_reader* reader, uint64_t reference, char* buf, uint64_t buf_len,
                  uint64_t* length) {
  if (!reader || (buf_len && !buf)) return Q_EINVAL;
  Gathered g(reader);
  Buffer sb(reader);
  int err = sb.Take(sizeof(Status));
  if (err) return err;
  auto* s = reinterpret_cast<Status*>(sb.get());
  err = StatusPass(reader, reference, false, &g, s);
  if (err) return err;
  if (s->st.mode != NTFS_RD_MODE_SYMLINK) return Q_EINVAL;
  const char* target = s->target;
  uint64_t n = s->target_len;
  Buffer data_buf(reader);
  if (!s->target_held) {
    // A Finder link: its data is the target.
    const ntfs_reader_attr& data = g.data.attr;
    if (!s->finder_link || !g.data.found) return Q_EINVAL;
    if (data.data_size == 0) return Q_EINVAL;
    err = data_buf.Take(data.data_size);
    if (!err) err = ntfs_rd_attr_read(reader, &data, 0, data_buf.get(), data.data_size);
    if (err) return err;
    target = reinterpret_cast<const char*>(data_buf.get());
    n = data.data_size;
  }
  if (buf_len) {
    std::memcpy(buf, target, n < buf_len ? n : buf_len);
    if (n < buf_len) buf[n] = 0;
  }
  if (length) *length = n;
  return 0;
}

int ntfs_rd_finderinfo(ntfs_reader* reader, const ntfs_reader_inode* inode, uint32_t attributes,
                    uint8_t encrypted, uint8_t out[32]) {
  if (!reader || !inode || !out) return Q_EINVAL;
  std::memset(out, 0, 32);
  if (!encrypted) {
    ntfs_reader_attr afp;
    int err = FindStream(reader, inode, kAfpInfo, 11, &afp);
    if (err && err != Q_ENOENT) return err;
    if (!err) {
      AttrGuard guard(reader, &afp);
      uint64_t file_size = UINT64_MAX;
      if (!InodeIsDirectory(reader, inode)) {
        ntfs_reader_attr data;
        if (ntfs_rd_attr_find(reader, inode, kAtData, nullptr, 0, &data) == 0) {
          file_size = data.data_size;
          ntfs_rd_attr_close(reader, &data);
        }
      }
      err = FinderFromStream(reader, &afp, file_size, out);
      if (err) return err;
    }
  }
  SetInvisible(out, (attributes & kAttrHidden) != 0);
  return 0;
}

namespace {

// Reads a whole stream (or, for the resource fork, a part) into buf.
int ReadStream(ntfs_reader* r, const ntfs_reader_attr* s, bool partial_ok, void* buf, uint64_t* length) {
  if (!buf) {
    *length = s->data_size;
    return 0;
  }
  if (*length >= s->data_size) {
    int err = ntfs_rd_attr_read(r, s, 0, buf, s->data_size);
    if (err) return err;
    *length = s->data_size;
    return 0;
  }
  if (partial_ok) return ntfs_rd_attr_read(r, s, 0, buf, *length);
  *length = s->data_size;
  return Q_ERANGE;
}

// The Finder information as the extended attribute shows it.
int FinderXattr(ntfs_reader* r, uint64_t reference, const ntfs_reader_inode* ino, uint8_t out[32]) {
  ntfs_rd_stat st;
  int err = ntfs_rd_getattr(r, reference, &st);
  if (err) return err;
  err = ntfs_rd_finderinfo(r, ino, st.attributes, st.encrypted, out);
  if (err) return err;
  if (ino->mft_no == NTFS_RD_ROOT) SetInvisible(out, false);
  if (st.mode == NTFS_RD_MODE_SYMLINK) std::memset(out, 0, 8);
  for (int i = 0; i < 32; i++) {
    if (out[i]) return 0;
  }
  return Q_ENOATTR;
}

bool HiddenStreamName(ntfs_reader* r, const uint16_t* n, uint32_t len, bool wof) {
  return NameIs(r, n, len, kAfpInfo) || NameIs(r, n, len, kAfpDeskTop) || NameIs(r, n, len, kAfpIdIndex) ||
         NameIs(r, n, len, kAfpResource) || NameIs(r, n, len, kComments) || (wof && NameIs(r, n, len, kWofStream));
}

}  // namespace

int ntfs_rd_getxattr(ntfs_reader* reader, uint64_t reference, const char* name, void* buf,
                  uint64_t* length) {
  if (!reader || !name || !*name || !length) return Q_EINVAL;
  ntfs_reader_inode ino;
  int err = ntfs_rd_inode_open(reader, reference, &ino);
  if (err) return err;
  InodeGuard guard(reader, &ino);
  if (std::strcmp(name, "com.apple.FinderInfo") == 0) {
    uint8_t finder[32];
    err = FinderXattr(reader, reference, &ino, finder);
    uint64_t room = *length;
    *length = 32;
    if (err) return err;
    if (buf) {
      if (room < 32) return Q_ERANGE;
      std::memcpy(buf, finder, 32);
    }
    return 0;
  }
  uint16_t units[255];
  uint32_t n = 255;
  bool fork = std::strcmp(name, "com.apple.ResourceFork") == 0;
  if (fork) {
    std::memcpy(units, kAfpResource, sizeof(kAfpResource));
    n = 12;
  } else {
    err = ntfs_rd_utf16(reader, name, units, &n);
    if (err) return err;
    if (HiddenStreamName(reader, units, n, ntfs_rd_is_wof(reader, &ino))) return Q_EINVAL;
  }
  ntfs_reader_attr stream;
  err = FindStream(reader, &ino, units, n, &stream);
  if (err == Q_ENOENT) return Q_ENOATTR;
  if (err) return err;
  AttrGuard stream_guard(reader, &stream);
  return ReadStream(reader, &stream, fork, buf, length);
}

int ntfs_rd_listxattr(ntfs_reader* reader, uint64_t reference, char* buf, uint64_t* length) {
  if (!reader || !length) return Q_EINVAL;
  ntfs_reader_inode ino;
  int err = ntfs_rd_inode_open(reader, reference, &ino);
  if (err) return err;
  InodeGuard guard(reader, &ino);
  const uint64_t room = buf ? *length : 0;
  uint64_t total = 0;
  auto add = [&](const char* s) -> int {
    uint64_t n = std::strlen(s) + 1;
    uint64_t t;
    if (AddOverflow(total, n, &t)) return Q_EOVERFLOW;
    if (t <= room) std::memcpy(buf + total, s, n);
    total = t;
    return 0;
  };
  uint8_t finder[32];
  err = FinderXattr(reader, reference, &ino, finder);
  if (err == 0) {
    err = add("com.apple.FinderInfo");
    if (err) return err;
  } else if (err != Q_ENOATTR) {
    return err;
  }
  const bool wof = ntfs_rd_is_wof(reader, &ino);
  Buffer nb(reader);
  err = nb.Take(4096);
  if (err) return err;
  char* utf8 = reinterpret_cast<char*>(nb.get());
  uint64_t cursor = 0;
  ntfs_reader_attr a;
  while ((err = ntfs_rd_attr_next(reader, &ino, &cursor, &a)) == 0) {
    AttrGuard ag(reader, &a);
    if (a.type != kAtData || a.name_len == 0 || (!a.resident && a.lowest_vcn != 0)) continue;
    if (NameIs(reader, a.name, a.name_len, kAfpResource)) {
      if (a.data_size) {
        err = add("com.apple.ResourceFork");
        if (err) return err;
      }
      continue;
    }
    if (HiddenStreamName(reader, a.name, a.name_len, wof)) continue;
    if (ntfs_rd_utf8(reader, a.name, a.name_len, utf8, 4096)) continue;
    if (std::strncmp(utf8, "com.apple.system.", 17) == 0) continue;
    err = add(utf8);
    if (err) return err;
  }
  if (err != Q_ENOENT) return err;
  *length = total;
  return buf && room < total ? Q_ERANGE : 0;
}
