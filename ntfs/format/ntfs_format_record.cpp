// MFT records of a new volume, written through ntfs_mft_record and
// ntfs_attr_record, with mapping pairs from ntfs_mapping_pairs.

#include <cstring>

#include "ntfs/format/ntfs_format_internal.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_usa.h"

namespace ntfs_fmt {
namespace {

// Room for attributes: the end marker needs the last 8 bytes.
constexpr uint32_t kAttributeLimit = kRecordSize - 8;

// The mapping pairs of `runs` from VCN 0, with the closing 0.  A hole has no
// LCN change (a version 3 volume).
std::vector<uint8_t> MappingPairs(const std::vector<Run>& runs) {
  // Each LCN is stored as the change from the last run that had one, the first as a change from 0.
  // Runs at 100, a hole, then 90 give 100, no LCN, then -10; a hole leaves `prev` alone.
  std::vector<uint8_t> mp;
  int64_t prev = 0;
  for (const Run& r : runs) {
    const int64_t length = static_cast<int64_t>(r.length);
    const bool has_lcn = r.lcn >= 0;
    const int64_t delta = has_lcn ? r.lcn - prev : 0;
    if (has_lcn) prev = r.lcn;
    // Room for the longest pair: one header byte, up to 8 bytes of length and up to 8 of LCN
    // change.
    uint8_t pair[17];
    const unsigned n = ntfs_mp_pair_encode(pair, sizeof pair, length, has_lcn, delta);
    mp.insert(mp.end(), pair, pair + n);
  }
  mp.push_back(0);
  return mp;
}

}  // namespace

// Each char widens to one unit with no decoding, so the input must be plain ASCII.
std::vector<uint16_t> Utf16(std::string_view ascii) { return std::vector<uint16_t>(ascii.begin(), ascii.end()); }

// `rec` must have room for 1024 bytes and outlive the writer. next_instance is stored as given, so
// the caller must pass a number above every instance it uses.
RecordWriter::RecordWriter(uint8_t* rec, uint32_t number, uint16_t seq, uint16_t links, uint16_t flags,
                           uint16_t next_instance)
    : rec_(rec) {
  // Later steps rely on these zeros: the padding between attributes, header fields that are not
  // set, and the update sequence array that Finish() stamps.
  std::memset(rec_, 0, kRecordSize);
  auto* h = reinterpret_cast<ntfs_mft_record*>(rec_);
  h->magic = NTFS_MAGIC_FILE;
  h->usa_ofs = NTFS_MFT_RECORD_USA_OFFSET;
  h->usa_count = kRecordSize / NTFS_BLOCK_SIZE + 1;
  h->sequence_number = seq;
  h->link_count = links;
  h->attrs_offset = kFirstAttribute;
  h->flags = flags;
  h->bytes_allocated = kRecordSize;
  h->next_attr_instance = next_instance;
  h->mft_record_number = number;
}

// Overflow is sticky: after one attribute fails, later ones are refused too, even if they would
// fit. Attributes may fill bytes 56 to 1015, 960 in all. Callers pass lengths rounded up to 8,
// which keeps pos_ aligned.
uint8_t* RecordWriter::Append(uint32_t length) {
  if (overflow_ || pos_ + length > kAttributeLimit) {
    overflow_ = true;
    return nullptr;
  }
  uint8_t* a = rec_ + pos_;
  pos_ += length;
  return a;
}

ntfs_attr_record* RecordWriter::Header(uint8_t* p, uint32_t type, uint32_t length, bool non_resident,
                                       const std::vector<uint16_t>& name, uint32_t header_size,
                                       uint16_t instance) const {
  auto* a = reinterpret_cast<ntfs_attr_record*>(p);
  a->type = type;
  a->length = length;
  a->non_resident = non_resident ? 1 : 0;
  // Counted in UTF-16 units, not bytes, and held in 8 bits, so a name may have at most 255 units.
  a->name_length = static_cast<uint8_t>(name.size());
  a->name_offset = name.empty() ? unnamed_name_offset_ : static_cast<uint16_t>(header_size);
  a->instance = instance;
  for (size_t i = 0; i < name.size(); i++) ntfs_put_le16(p + header_size + 2 * i, name[i]);
  return a;
}

// Returns nothing on overflow, so the caller has to ask overflowed() once the attributes are
// added.
void RecordWriter::Resident(uint32_t type, const std::vector<uint16_t>& name, const void* value,
                            uint32_t length, uint16_t instance, bool indexed) {
  const uint32_t name_bytes = 2 * static_cast<uint32_t>(name.size());
  // A 4-unit name takes 8 bytes, so the value starts at 24 + 8 = 32. A 5-byte value then ends at
  // 37 and the record is 40 long, while value_length stays 5.
  const uint32_t value_offset = ntfs_align8(NTFS_ATTR_RESIDENT_HEADER_SIZE + name_bytes);
  const uint32_t record_length = ntfs_align8(value_offset + length);
  uint8_t* p = Append(record_length);
  if (p == nullptr) return;
  ntfs_attr_record* a = Header(p, type, record_length, false, name, NTFS_ATTR_RESIDENT_HEADER_SIZE, instance);
  a->resident.value_length = length;
  a->resident.value_offset = static_cast<uint16_t>(value_offset);
  a->resident.resident_flags = indexed ? RESIDENT_ATTR_IS_INDEXED : 0;
  // An empty vector may hand over a null pointer, which memcpy must not get even for 0 bytes.
  if (length != 0) std::memcpy(p + value_offset, value, length);
}

void RecordWriter::NonResident(uint32_t type, const std::vector<uint16_t>& name, const std::vector<Run>& runs,
                               uint64_t allocated, uint64_t data, uint64_t initialized, uint16_t instance) {
  // Encoded first because the size of the pairs decides the record length that Append() has to
  // reserve.
  const std::vector<uint8_t> mp = MappingPairs(runs);
  const uint32_t name_bytes = 2 * static_cast<uint32_t>(name.size());
  const uint32_t mp_offset = ntfs_align8(NTFS_ATTR_NONRES_HEADER_SIZE + name_bytes);
  const uint32_t record_length = ntfs_align8(mp_offset + static_cast<uint32_t>(mp.size()));
  uint8_t* p = Append(record_length);
  if (p == nullptr) return;
  // Holes count too, since they take up VCNs: runs of 4 and 2 clusters give highest_vcn 5, and no
  // runs give -1. The three sizes are stored as passed, so the caller must keep them in step with
  // the runs.
  uint64_t clusters = 0;
  for (const Run& run : runs) clusters += run.length;
  ntfs_attr_record* a = Header(p, type, record_length, true, name, NTFS_ATTR_NONRES_HEADER_SIZE, instance);
  a->nonres.lowest_vcn = 0;
  a->nonres.highest_vcn = static_cast<int64_t>(clusters) - 1;
  a->nonres.mapping_pairs_offset = static_cast<uint16_t>(mp_offset);
  a->nonres.allocated_size = static_cast<int64_t>(allocated);
  a->nonres.data_size = static_cast<int64_t>(data);
  a->nonres.initialized_size = static_cast<int64_t>(initialized);
  std::memcpy(p + mp_offset, mp.data(), mp.size());
}

// Call once, after the last attribute: the stamp replaces the last two bytes of each 512-byte
// unit, so a later write there would break the protection. kAttributeLimit keeps pos_ at 1016 or
// less, so the marker fits even in a full record.
void RecordWriter::Finish() {
  ntfs_put_le32(rec_ + pos_, AT_TERMINATOR);
  // The marker is 4 bytes but counts as 8, which keeps the size a multiple of 8. A record without
  // attributes uses 56 + 8 = 64 bytes.
  reinterpret_cast<ntfs_mft_record*>(rec_)->bytes_in_use = pos_ + 8;
  // The array holds 0 here, so the stamp gives update sequence number 1.
  ntfs_usa_stamp_before_write(rec_, kRecordSize);
}

}  // namespace ntfs_fmt
