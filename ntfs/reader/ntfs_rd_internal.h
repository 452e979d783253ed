// Helpers shared by the reader's own files; not part of its interface.
//
// Little-endian field access, overflow-checked arithmetic, the bounded
// device read, owned buffers taken through the reader's callbacks, and the
// attribute-record and runlist primitives that several reader files use.

#ifndef QM_NTFS_READER_NTFS_RD_INTERNAL_H_
#define QM_NTFS_READER_NTFS_RD_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ntfs/reader/ntfs_reader.h"

namespace ntfs_rd {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Le64(const uint8_t* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}
inline int64_t Les64(const uint8_t* p) { return static_cast<int64_t>(Le64(p)); }

// True on overflow, as the compiler builtins.
inline bool AddOverflow(uint64_t a, uint64_t b, uint64_t* r) { return __builtin_add_overflow(a, b, r); }
inline bool MulOverflow(uint64_t a, uint64_t b, uint64_t* r) { return __builtin_mul_overflow(a, b, r); }

inline constexpr uint64_t kRefMask = 0xFFFFFFFFFFFFull;  // record number bits of a reference
inline uint64_t RefNumber(uint64_t ref) { return ref & kRefMask; }
inline uint16_t RefSequence(uint64_t ref) { return static_cast<uint16_t>(ref >> 48); }

// Attribute types the reader reads.
enum : uint32_t {
  kAtStandardInformation = 0x10,
  kAtAttributeList = 0x20,
  kAtFileName = 0x30,
  kAtVolumeName = 0x60,
  kAtVolumeInformation = 0x70,
  kAtData = 0x80,
  kAtIndexRoot = 0x90,
  kAtIndexAllocation = 0xA0,
  kAtBitmap = 0xB0,
  kAtReparsePoint = 0xC0,
  kAtEnd = 0xFFFFFFFF,
};

// Attribute flags.
enum : uint16_t {
  kAttrCompressionMask = 0x00FF,
  kAttrEncrypted = 0x4000,
  kAttrSparse = 0x8000,
};

// MFT record header fields.
enum : uint32_t {
  kRecSequence = 16,
  kRecLinkCount = 18,
  kRecAttrOffset = 20,
  kRecFlags = 22,
  kRecBytesInUse = 24,
  kRecBytesAllocated = 28,
  kRecBaseRef = 32,
};
enum : uint16_t { kRecInUse = 1, kRecDirectory = 2 };

inline const uint8_t* InodeRecord(const ntfs_reader* r, const ntfs_reader_inode* ino, uint32_t i) {
  return ino->records + static_cast<size_t>(i) * r->info.record_size;
}
inline bool InodeIsDirectory(const ntfs_reader* r, const ntfs_reader_inode* ino) {
  return (Le16(InodeRecord(r, ino, 0) + kRecFlags) & kRecDirectory) != 0;
}

// The one routine through which the reader touches the device: checks the
// range, counts the read for the calling thread, and maps a negative result
// of the callback to EIO.
int DeviceRead(ntfs_reader* r, uint64_t offset, void* buf, uint64_t len);

// A buffer taken through the reader's callbacks, released on scope exit.
class Buffer {
 public:
  explicit Buffer(ntfs_reader* r) : r_(r) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Reset(); }
  // Takes size bytes (ENOMEM when that fails); any earlier buffer is freed.
  int Take(uint64_t size) {
    Reset();
    p_ = static_cast<uint8_t*>(ntfs_rd_alloc(r_, size));
    if (!p_) return Q_ENOMEM;
    size_ = size;
    return 0;
  }
  void Reset() {
    ntfs_rd_free(r_, p_);
    p_ = nullptr;
    size_ = 0;
  }
  uint8_t* get() const { return p_; }
  uint64_t size() const { return size_; }
  // Hands the memory over to the caller.
  uint8_t* Release() {
    uint8_t* p = p_;
    p_ = nullptr;
    size_ = 0;
    return p;
  }

 private:
  ntfs_reader* r_;
  uint8_t* p_ = nullptr;
  uint64_t size_ = 0;
};

// Closes an attribute record on scope exit.
class AttrGuard {
 public:
  AttrGuard(ntfs_reader* r, ntfs_reader_attr* a) : r_(r), a_(a) {}
  AttrGuard(const AttrGuard&) = delete;
  AttrGuard& operator=(const AttrGuard&) = delete;
  ~AttrGuard() { ntfs_rd_attr_close(r_, a_); }

 private:
  ntfs_reader* r_;
  ntfs_reader_attr* a_;
};

// Closes an inode on scope exit.
class InodeGuard {
 public:
  InodeGuard(ntfs_reader* r, ntfs_reader_inode* i) : r_(r), i_(i) {}
  InodeGuard(const InodeGuard&) = delete;
  InodeGuard& operator=(const InodeGuard&) = delete;
  ~InodeGuard() { ntfs_rd_inode_close(r_, i_); }

 private:
  ntfs_reader* r_;
  ntfs_reader_inode* i_;
};

// Steps to the next attribute record within one MFT record.  *offset 0
// stands for the record's first attribute; on success *offset is the
// record's position and *length its length; ENOENT at the end marker; EIO
// for a record that does not lie within the bytes in use.
int NextAttrInRecord(const uint8_t* rec, uint32_t record_size, uint32_t* offset, uint32_t* length);

// Reads the name of an attribute record of the given length (already
// bounded by NextAttrInRecord): EIO when the name does not lie inside it.
int AttrRecordName(const uint8_t* a, uint32_t length, const uint8_t** name, uint32_t* name_len);

// Parses one attribute record.  full: a resident value is copied into owned
// memory; otherwise it points into `a`.  On failure the record is emptied.
int AttrParse(ntfs_reader* r, const uint8_t* a, uint32_t length, bool full, ntfs_reader_attr* out);

// Joins an extent's runs into an attribute: both non-resident, the result
// sorted by vcn without overlaps (EIO otherwise).
int RunlistMerge(ntfs_reader* r, ntfs_reader_attr* into, const ntfs_reader_attr* extent);

// Gathers the records of one attribute as `ntfs_rd_attr_find` does: the first
// match is kept, later matches are its extents and are merged, the extent at
// vcn 0 (or a resident one) carries the sizes; for $FILE_NAME the first
// record wins.  The first error is kept and later records are ignored.
struct Collector {
  ntfs_reader_attr attr;
  bool found;
  bool sized;
  int err;
};
void CollectorInit(Collector* c);
// Adds a record known to match the attribute's type and name.
void CollectorAdd(ntfs_reader* r, Collector* c, const uint8_t* a, uint32_t length);
// Ends the gathering: ENOENT without a match, the kept error, EIO without a
// size-carrying extent or for an invalid runlist, ENOMEM; on success the
// value is owned.  The caller closes c->attr in every case.
int CollectorFinish(ntfs_reader* r, Collector* c);

// Whether a non-resident attribute's runlist is sorted, starts at 0, is
// contiguous and covers its data size.
bool RunlistValid(const ntfs_reader* r, const ntfs_reader_attr* a);

// The run holding a vcn, or null.  The runlist must be sorted.
const ntfs_reader_run* RunFind(const ntfs_reader_attr* a, int64_t vcn);

// Copies a resident value that points into a record into owned memory.
int AttrOwnValue(ntfs_reader* r, ntfs_reader_attr* a);

// Compares two UTF-16 names unit by unit (exact) or through the upcase table.
int NameCompare(const ntfs_reader* r, const uint16_t* a, uint32_t a_len, const uint16_t* b,
                uint32_t b_len, bool exact);
// Whether an on-disk name (little-endian units) equals a host name exactly
// or, with !exact, through the upcase table.
bool NameEqualsDisk(const ntfs_reader* r, const uint8_t* disk, uint32_t disk_len,
                    const uint16_t* name, uint32_t name_len, bool exact);
// Copies on-disk little-endian units to host units.
void UnitsFromDisk(const uint8_t* disk, uint32_t n, uint16_t* out);

// Checks a boot sector and fills the geometry of r->info (sector, cluster,
// record and index sizes, total clusters, serial); EINVAL when the sector is
// not an NTFS boot sector the reader accepts.
int BootSectorParse(ntfs_reader* r, const uint8_t* boot, uint64_t* mft_lcn);

// Fixes up and checks a record just read (magic, attribute offset, bytes in
// use and allocated, in-use flag, the reference's sequence number).
int RecordCheck(ntfs_reader* r, uint8_t* buf, uint64_t reference);

// Looks an ASCII name up in a directory (volume open's hidden references):
// the record number of the entry found.
int LookupAscii(ntfs_reader* r, uint64_t dir, const char* name, uint64_t* number);

// The directory cache of a reader handle: made by `ntfs_rd_open` (a handle
// without one simply decodes every directory's index on each use) and
// released by `ntfs_rd_close`.
void DirCacheCreate(ntfs_reader* r);
void DirCacheDestroy(ntfs_reader* r);

// Reads a record in bootstrap mode: merges the unnamed $DATA extents of
// $MFT's extent records into the handle's $MFT attribute as they are read.
int InodeOpenInternal(ntfs_reader* r, uint64_t reference, ntfs_reader_inode* inode);
// The same open over a base record the caller has read and checked
// (`ntfs_rd_record_read` of `reference`): copied, not read again.
int InodeOpenOnBase(ntfs_reader* r, uint64_t reference, const uint8_t* base, ntfs_reader_inode* inode);

// Attribute read of a non-resident attribute with compression flags
// (LZNT1); offset and len already checked against the data size.
int CompressedRead(ntfs_reader* r, const ntfs_reader_attr* a, uint64_t offset, uint8_t* buf,
                   uint64_t len);

}  // namespace ntfs_rd

#endif  // QM_NTFS_READER_NTFS_RD_INTERNAL_H_
