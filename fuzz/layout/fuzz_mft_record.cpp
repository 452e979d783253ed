// An MFT record after a read: multi-sector check, record validity, then a
// walk over its attributes, their mapping pairs and attribute-list entries.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ntfs/layout/ntfs_attr_list.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mapping_pairs.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_usa.h"

// Only a record that passes the multi-sector and validity checks has its attributes walked; the
// two traps catch a walk that does not stop.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<uint8_t> rec(data, data + size);
  // 5000 bytes are checked as a 4096-byte record, 3000 bytes as a 1024-byte one.
  const uint32_t record_size = size >= 4096 ? 4096 : 1024;
  std::vector<uint8_t> strict = rec;
  ntfs_usa_fixup_strict(strict.data(), strict.size());
  if (ntfs_usa_check_after_read(rec.data(), rec.size()) != 0) return 0;
  // The reader check is told record_size, not the buffer's length, so a shorter input must not get
  // here.
  if (rec.size() >= record_size) ntfs_mft_record_reader_check(rec.data(), record_size);
  if (!ntfs_mft_record_is_valid(rec.data(), rec.size(), record_size)) return 0;
  ntfs_attr_iter it;
  if (ntfs_attr_iter_init(&it, rec.data(), rec.size(), record_size) != 0) return 0;
  const ntfs_attr_record* a;
  int steps = 0;
  while (ntfs_attr_iter_next(&it, &a) == 0) {
    if (++steps > 4096) __builtin_trap();  // the walk must end
    const auto* base = reinterpret_cast<const uint8_t*>(a);
    if (a->non_resident) {
      // An offset at or past the attribute's length would start the cursor at or beyond its end.
      if (a->nonres.mapping_pairs_offset >= a->length) continue;
      ntfs_mp_cursor c;
      ntfs_mp_cursor_init(&c, base + a->nonres.mapping_pairs_offset, base + a->length, a->nonres.lowest_vcn);
      ntfs_mp_run run;
      int runs = 0;
      while (ntfs_mp_next_run(&c, &run) == 0) {
        if (++runs > 65536) __builtin_trap();
      }
    } else if (a->type == AT_ATTRIBUTE_LIST) {
      const uint8_t* v = ntfs_attr_value(a);
      const size_t len = a->resident.value_length;
      for (size_t off = 0; off < len;) {
        if (ntfs_attr_list_entry_check(v, len, off) != 0) break;
        // There is no step cap here: a zero length that passed the entry check would keep off in
        // place for ever.
        off += reinterpret_cast<const ntfs_attr_list_entry*>(v + off)->length;
      }
    }
  }
  std::vector<uint8_t> copy = rec;
  if (ntfs_usa_stamp_before_write(copy.data(), copy.size()) == 0) {
    // Only a copy that was stamped is restored; rec stays as it was.
    ntfs_usa_restore_after_write(copy.data(), copy.size());
  }
  return 0;
}
