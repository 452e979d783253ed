// Edits of one MFT record image.  See fsck_recedit.h.

#include "fsck/fsck_recedit.h"

#include <cstring>

#include "fsck/fsck_volume.h"

namespace {

// Moves the bytes from at to the end of bytes in use by delta (either way),
// zeroing what is freed or opened, and sets bytes in use.
int shift(uint8_t* rec, size_t size, size_t at, int64_t delta) {
  const uint32_t biu = fsck_rec_bytes_in_use(rec);
  const uint32_t alloc = fsck_rec_bytes_alloc(rec);
  // The bounds are checked before a byte moves, so a refusal leaves the image untouched; at may
  // equal bytes in use, which gives an empty tail.
  if (biu > size || alloc > size || at > biu) return -1;
  int64_t nbiu = static_cast<int64_t>(biu) + delta;
  if (nbiu > static_cast<int64_t>(alloc) || static_cast<int64_t>(at) + delta < 0) return -1;
  // With 400 bytes in use, at 200 and delta -80, the 200 tail bytes move to offset 120, bytes in
  // use become 320 and bytes 320 to 399 are zeroed.
  size_t tail = biu - at;
  uint8_t* from = rec + at;
  uint8_t* to = rec + static_cast<int64_t>(at) + delta;
  // Source and destination overlap whenever the tail is longer than the move, so memcpy would not
  // do.
  memmove(to, from, tail);
  if (delta > 0) {
    memset(from, 0, static_cast<size_t>(delta));
  } else if (delta < 0) {
    memset(rec + nbiu, 0, static_cast<size_t>(-delta));
  }
  FSCK_PUT(ntfs_mft_record, bytes_in_use, rec, static_cast<uint32_t>(nbiu));
  return 0;
}

bool inside(const uint8_t* rec, const uint8_t* attr) {
  size_t off = static_cast<size_t>(attr - rec);
  // The 24 header bytes must lie within the bytes in use before the length field in them is read
  // and tested.
  return attr >= rec && off + 24 <= fsck_rec_bytes_in_use(rec) &&
         off + fsck_attr_len(attr) <= fsck_rec_bytes_in_use(rec);
}

}  // namespace

int fsck_rec_attr_remove(uint8_t* rec, size_t size, uint8_t* attr) {
  if (!inside(rec, attr)) return -1;
  size_t off = static_cast<size_t>(attr - rec);
  uint32_t len = fsck_attr_len(attr);
  // The move starts at the attribute's end, so what follows slides down over the attribute itself.
  return shift(rec, size, off + len, -static_cast<int64_t>(len));
}

int fsck_rec_attr_set_len(uint8_t* rec, size_t size, uint8_t* attr, uint32_t len) {
  if (!inside(rec, attr) || len < 24 || len % 8 != 0) return -1;
  size_t off = static_cast<size_t>(attr - rec);
  uint32_t old = fsck_attr_len(attr);
  // Growth opens zeroed bytes at the attribute's old end and shrinking cuts from there; the length
  // field changes only once the move has succeeded.
  if (shift(rec, size, off + old, static_cast<int64_t>(len) - old) != 0) return -1;
  FSCK_PUT(ntfs_attr_record, length, attr, len);
  return 0;
}

int fsck_rec_attr_resize(uint8_t* rec, size_t size, uint8_t* attr, int32_t delta) {
  if (!inside(rec, attr) || fsck_attr_nonres(attr) || delta % 8 != 0) return -1;
  int64_t vlen = static_cast<int64_t>(fsck_attr_value_len(attr)) + delta;
  int64_t len = static_cast<int64_t>(fsck_attr_len(attr)) + delta;
  // A 10-byte value at offset 24 in a 40-byte attribute, with delta 8, becomes 18 bytes in 48; 24
  // + 18 = 42 still fits.
  if (vlen < 0 || len < 24 || len % 8 != 0 || fsck_attr_value_ofs(attr) + vlen > len) return -1;
  if (fsck_rec_attr_set_len(rec, size, attr, static_cast<uint32_t>(len)) != 0) return -1;
  FSCK_PUT(ntfs_attr_record, resident.value_length, attr, static_cast<uint32_t>(vlen));
  return 0;
}

size_t fsck_rec_attr_insert_pos(const uint8_t* rec, size_t size, uint32_t type) {
  const uint8_t* last = nullptr;
  for (const uint8_t* a = fsck_attr_next(rec, size, nullptr); a; a = fsck_attr_next(rec, size, a)) {
    // Only a greater type stops the walk, so a new attribute goes after existing ones of its own
    // type.
    if (fsck_attr_type(a) > type) return static_cast<size_t>(a - rec);
    last = a;
  }
  return last ? static_cast<size_t>(last - rec) + fsck_attr_len(last) : fsck_rec_attrs_ofs(rec);
}

int fsck_rec_attr_insert(uint8_t* rec, size_t size, size_t pos, uint32_t len) {
  // Only the lower bound is tested here; shift refuses a pos past the bytes in use. The caller
  // must fill in type and length before the attributes are walked again, because the gap is all
  // zeros.
  if (len % 8 != 0 || pos < fsck_rec_attrs_ofs(rec)) return -1;
  return shift(rec, size, pos, len);
}

uint8_t* fsck_rec_i30_find(uint8_t* rec, size_t size, uint32_t type) {
  static const char16_t kI30[] = u"$I30";
  for (const uint8_t* a = fsck_attr_next(rec, size, nullptr); a; a = fsck_attr_next(rec, size, a))
    if (fsck_attr_type(a) == type && fsck_attr_name_is(a, kI30, 4)) return const_cast<uint8_t*>(a);
  return nullptr;
}

void fsck_put_empty_i30_root(uint8_t* v, uint32_t index_block_size, uint32_t cluster_size) {
  const uint32_t bs = index_block_size;
  FSCK_PUT(ntfs_index_root, type, v, static_cast<uint32_t>(AT_FILE_NAME));
  FSCK_PUT(ntfs_index_root, collation_rule, v, static_cast<uint32_t>(COLLATION_FILENAME));
  FSCK_PUT(ntfs_index_root, index_block_size, v, bs);
  // Blocks smaller than a cluster are counted in 512-byte units: 4096 gives 8 with 64 KiB
  // clusters, but 1 with 4 KiB clusters.
  FSCK_PUT(ntfs_index_root, clusters_per_index_block, v,
           static_cast<uint8_t>(bs < cluster_size ? bs / 512 : bs / cluster_size));
  // These three count from the index header, not from v: 16 header bytes and then the 16-byte END
  // entry make 32. Fields not set here keep what v held, so v should be zeroed beforehand.
  FSCK_PUT(ntfs_index_root, index.entries_offset, v, static_cast<uint32_t>(16));
  FSCK_PUT(ntfs_index_root, index.index_length, v, static_cast<uint32_t>(32));
  FSCK_PUT(ntfs_index_root, index.allocated_size, v, static_cast<uint32_t>(32));
  uint8_t* end = v + sizeof(ntfs_index_root);
  FSCK_PUT(ntfs_index_entry, length, end, static_cast<uint16_t>(16));
  FSCK_PUT(ntfs_index_entry, flags, end, static_cast<uint16_t>(INDEX_ENTRY_END));
}
