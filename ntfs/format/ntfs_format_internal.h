// Pieces the formatter's files share: the MFT record writer, index roots,
// entries and blocks, the security descriptors, the boot sector and the
// $LogFile image.  Everything is written through the on-disk structs of
// ntfs/layout; this header only fixes the values a new volume gets.  Not
// for use outside ntfs/format.

#ifndef QM_NTFS_FORMAT_NTFS_FORMAT_INTERNAL_H_
#define QM_NTFS_FORMAT_NTFS_FORMAT_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "ntfs/format/ntfs_format.h"
#include "ntfs/format/ntfs_format_files.h"
#include "ntfs/layout/ntfs_attr_record.h"

namespace ntfs_fmt {

// MFT records of a new volume are 1024 bytes with the update sequence array
// at 48 and the first attribute at 56.
inline constexpr uint32_t kRecordSize = 1024;
inline constexpr uint16_t kFirstAttribute = 56;
// Index blocks are 4096 bytes.
inline constexpr uint32_t kIndexBlockSize = 4096;

// Hidden and system: the file attributes of every system file.
inline constexpr uint32_t kSystemFileAttributes = FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM;

// A name of an attribute or a system file, as UTF-16 units.
std::vector<uint16_t> Utf16(std::string_view ascii);

// One run of a new attribute: lcn -1 is a hole.
struct Run {
  int64_t lcn;
  uint64_t length;
};

// Appends attribute records to a new MFT record.  An attribute that would
// leave no room for the end marker marks the record as overflowed and is
// not written; finish() writes the end marker and protects the record.
class RecordWriter {
 public:
  // Lays out an empty record: "FILE", update sequence array at 48 (count 3),
  // attributes from 56, 1024 bytes allocated.
  RecordWriter(uint8_t* rec, uint32_t number, uint16_t seq, uint16_t links, uint16_t flags,
               uint16_t next_instance);

  // Free records point the name offset of unnamed attributes at 24 instead
  // of 0.
  void set_unnamed_name_offset(uint16_t offset) { unnamed_name_offset_ = offset; }

  // A resident attribute: the name at 24, the value after it on an 8-byte
  // boundary.
  void Resident(uint32_t type, const std::vector<uint16_t>& name, const void* value, uint32_t length,
                uint16_t instance, bool indexed = false);
  void Resident(uint32_t type, const std::vector<uint16_t>& name, const std::vector<uint8_t>& value,
                uint16_t instance, bool indexed = false) {
    Resident(type, name, value.data(), static_cast<uint32_t>(value.size()), instance, indexed);
  }
  // A non-resident attribute of one extent: the name at 64, the mapping
  // pairs after it on an 8-byte boundary.
  void NonResident(uint32_t type, const std::vector<uint16_t>& name, const std::vector<Run>& runs,
                   uint64_t allocated, uint64_t data, uint64_t initialized, uint16_t instance);
  // The end marker, bytes in use, and the update sequence (number 1).
  void Finish();

  bool overflowed() const { return overflow_; }

 private:
  uint8_t* Append(uint32_t length);  // null when it does not fit
  // The common header and the name (at header_size) of an attribute at p.
  ntfs_attr_record* Header(uint8_t* p, uint32_t type, uint32_t length, bool non_resident,
                           const std::vector<uint16_t>& name, uint32_t header_size, uint16_t instance) const;

  uint8_t* rec_;
  uint32_t pos_ = kFirstAttribute;
  bool overflow_ = false;
  uint16_t unnamed_name_offset_ = 0;
};

// ---- indexes -------------------------------------------------------------------

// An $INDEX_ROOT value: the root header, `entries` (already laid out), and
// the end entry (24 bytes with a child VCN in a large index, else 16).
std::vector<uint8_t> IndexRoot(uint32_t type, uint32_t collation, uint8_t clusters_per_block, bool large,
                               const std::vector<uint8_t>& entries);
// Appends a directory entry for `mref` keyed by a $FILE_NAME value.
void AppendNameEntry(std::vector<uint8_t>& out, uint64_t mref, const std::vector<uint8_t>& file_name);
// Appends a view entry: key at 16, data at data_offset, `length` bytes.
void AppendViewEntry(std::vector<uint8_t>& out, const void* key, uint32_t key_length, const void* data,
                     uint32_t data_length, uint32_t data_offset, uint32_t length);
// Fills a 4096-byte "INDX" block of VCN 0: entries from 24 + entries_offset,
// then the end entry, then the update sequence (number 1).  Q_ENOSPC when the
// entries do not fit.
int IndexBlock(uint8_t* block, uint32_t entries_offset, const std::vector<uint8_t>& entries);

// ---- security ------------------------------------------------------------------

// The three descriptors of a new volume: 256 (read-only system files),
// 257 (the others) and the root directory's.
std::vector<uint8_t> Descriptor256();
std::vector<uint8_t> Descriptor257();
std::vector<uint8_t> DescriptorRoot();
// The SID S-1-5-<sub...> (NT authority).
void AppendSid(std::vector<uint8_t>& out, std::initializer_list<uint32_t> sub);

// The 20-byte $SDS entry header of one descriptor: hash, id, offset, length.
struct SdsHeader {
  uint8_t bytes[20];
};
// Fills the $SDS image (both copies) and returns the headers of its two
// entries (ids 256 and 257).
void BuildSds(ntfs_format_image* sds, const std::vector<uint8_t>& sd256, const std::vector<uint8_t>& sd257,
              SdsHeader headers[2]);
// The $SDH index block: {hash, id} keys for the two entries.
int BuildSdhBlock(ntfs_format_image* sdh, const SdsHeader headers[2]);

// ---- the boot sector and $LogFile ----------------------------------------------

// The first sector of the boot region (the rest of the region stays zero).
void BuildBootSector(const ntfs_format_layout& g, uint32_t sector_size, uint64_t hidden_sectors,
                     uint64_t serial, uint8_t* sector);
// The first 64 KiB of a clean $LogFile.  0 or Q_EIO.
int BuildLogImage(const ntfs_format_layout& g, ntfs_format_image* log);

}  // namespace ntfs_fmt

#endif  // QM_NTFS_FORMAT_NTFS_FORMAT_INTERNAL_H_
