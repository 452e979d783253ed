// The first attributes and the in-memory inode of a new base record: what
// the record allocation writes into a freshly laid-out record for a new
// file, directory, device, socket, FIFO or symbolic link, before the create
// path adds the $FILE_NAME and the directory entry.
//
// A new record holds, in this order:
//   $STANDARD_INFORMATION   resident, 72 bytes with a security id, else 48
//   $SECURITY_DESCRIPTOR    resident, one of the default descriptors, only
//                           when the volume gives no security id
//   $INDEX_ROOT "$I30"      directories and directory links: empty
//   $DATA                   other types: resident, empty but for devices
//                           (24 bytes) and sockets (1 byte)
// The caller inserts $FILE_NAME (0x30) right after $STANDARD_INFORMATION,
// where the out attribute of the allocation points.

#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kshim_fatal.h"

#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_secure.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/layout/ntfs_index.h"
#include "platform/errno/qerrno.h"

namespace {

// The record's end marker: where the next attribute goes.
ntfs_attr_record* RecordEnd(ntfs_mft_record* m) {
  return reinterpret_cast<ntfs_attr_record*>(reinterpret_cast<uint8_t*>(m) + m->bytes_in_use - 8);
}

uint8_t* ValueOf(ntfs_attr_record* a) { return reinterpret_cast<uint8_t*>(a) + a->resident.value_offset; }

// File attributes of the new file from its parent directory's.
uint32_t FileAttributesFor(enum vtype type, bool dir_link, uint32_t parent) {
  if (dir_link) return parent & 0x2200;
  switch (type) {
    case VDIR:
      return parent & 0x6A00;
    case VBLK:
    case VCHR:
    case VSOCK:
    case VFIFO:
      return (parent & 0x2200) | FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM;
    default:
      return (parent & 0x2200) | FILE_ATTR_ARCHIVE;
  }
}

// The security id a new record carries, or 0 for none (it then embeds a
// default descriptor).
uint32_t SecurityIdFor(ntfs_volume* vol, bool directory) {
  if (vol->flags.load() & NTFS_VOL_SECURE_HANDLED) return 0;
  lck_spin_lock(vol->secure_spin);
  uint32_t id = directory ? vol->default_dir_security_id : vol->default_file_security_id;
  lck_spin_unlock(vol->secure_spin);
  if (id == 0 && ntfs_default_security_id_wait(vol, directory, &id) != 0) id = 0;
  return id;
}

}  // namespace

int ntfs_standard_info_attribute_insert(ntfs_mft_record* m, uint64_t time, uint32_t file_attributes,
                                        uint32_t security_id) {
  const uint32_t size = security_id != 0 ? NTFS_STANDARD_INFORMATION_SIZE_V3 : NTFS_STANDARD_INFORMATION_SIZE_V1;
  ntfs_attr_record* a = RecordEnd(m);
  const int err = ntfs_attr_record_put(m, a, AT_STANDARD_INFORMATION, nullptr, 0, size);
  if (err != 0) return err;
  uint8_t* v = ValueOf(a);
  std::memset(v, 0, size);
  for (int i = 0; i < 4; i++) ntfs_put_le64(v + 8 * i, time);
  ntfs_put_le32(v + offsetof(ntfs_standard_information, file_attributes), file_attributes);
  if (security_id != 0) ntfs_put_le32(v + offsetof(ntfs_standard_information, security_id), security_id);
  return 0;
}

int ntfs_sd_attribute_insert(ntfs_mft_record* m, bool directory, uint8_t major_ver) {
  ntfs_attr_record* a = RecordEnd(m);
  const int err = ntfs_attr_record_put(m, a, AT_SECURITY_DESCRIPTOR, nullptr, 0, NTFS_DEFAULT_SD_SIZE);
  if (err != 0) return err;
  std::memcpy(ValueOf(a), ntfs_default_sds_entry(directory, major_ver) + NTFS_DEFAULT_SD_OFFSET,
              NTFS_DEFAULT_SD_SIZE);
  return 0;
}

int ntfs_index_root_attribute_insert(const ntfs_volume* vol, ntfs_mft_record* m) {
  constexpr uint32_t kValue = sizeof(ntfs_index_root) + NTFS_INDEX_ENTRY_HEADER_SIZE;
  ntfs_attr_record* a = RecordEnd(m);
  const int err = ntfs_attr_record_put(m, a, AT_INDEX_ROOT, NTFS_I30, NTFS_I30_LEN, kValue);
  if (err != 0) return err;
  auto* ir = reinterpret_cast<ntfs_index_root*>(ValueOf(a));
  std::memset(ir, 0, kValue);
  ir->type = AT_FILE_NAME;
  ir->collation_rule = COLLATION_FILENAME;
  ir->index_block_size = vol->index_block_size;
  ir->clusters_per_index_block = vol->index_block_clusters;
  ir->index.entries_offset = sizeof(ntfs_index_header);
  ir->index.index_length = sizeof(ntfs_index_header) + NTFS_INDEX_ENTRY_HEADER_SIZE;
  ir->index.allocated_size = ir->index.index_length;
  auto* end = reinterpret_cast<ntfs_index_entry*>(ir + 1);
  end->length = NTFS_INDEX_ENTRY_HEADER_SIZE;
  end->flags = INDEX_ENTRY_END;
  return 0;
}

void ntfs_mft_base_record_fill(ntfs_volume* vol, const ntfs_inode* parent, vnode_attr* va, bool dir_link,
                               ntfs_mft_record* m, ntfs_inode* ni) {
  static const char fn[] = "ntfs_mft_record_alloc";
  const enum vtype type = va->va_type;
  const uint16_t type_bits = type == VBAD ? 0 : static_cast<uint16_t>(vttoif(type));
  if (type_bits == 0 || (dir_link && type != VLNK)) {
    panic("%s(): Should never have gotten here for va->va_type 0x%x.\n", fn, static_cast<unsigned>(type));
  }
  const bool directory = type == VDIR;
  const bool dir_layout = directory || dir_link;
  const uint32_t file_attrs = FileAttributesFor(type, dir_link, parent->file_attributes);
  if (!directory && (file_attrs & FILE_ATTR_ENCRYPTED)) panic("%s(): file_attrs & FILE_ATTR_ENCRYPTED\n", fn);
  if (!directory && (file_attrs & FILE_ATTR_COMPRESSED)) panic("%s(): file_attrs & FILE_ATTR_COMPRESSED\n", fn);

  struct timespec now {};
  if (VATTR_IS_ACTIVE(va, va_create_time)) {
    now = va->va_create_time;
  } else {
    kshim_nanotime(&now);
  }
  const ntfs_time created{now.tv_sec, now.tv_nsec};
  const uint64_t ntfs_now = utc2ntfs(created);

  m->flags = static_cast<uint16_t>(m->flags | MFT_RECORD_IN_USE | (dir_layout ? MFT_RECORD_IS_DIRECTORY : 0));
  const uint32_t security_id = SecurityIdFor(vol, dir_layout);
  if (ntfs_standard_info_attribute_insert(m, ntfs_now, file_attrs, security_id) != 0) {
    panic("%s(): Failed to insert standard information attribute.\n", fn);
  }
  if (security_id == 0 && ntfs_sd_attribute_insert(m, dir_layout, vol->major_ver) != 0) {
    panic("%s(): Failed to insert security descriptor attribute.\n", fn);
  }
  uint32_t data_len = 0;
  if (dir_layout) {
    if (ntfs_index_root_attribute_insert(vol, m) != 0) panic("%s(): Failed to insert index root attribute.\n", fn);
  } else {
    data_len = type == VBLK || type == VCHR ? 24 : type == VSOCK ? 1 : 0;
    ntfs_attr_record* a = RecordEnd(m);
    if (ntfs_attr_record_put(m, a, AT_DATA, nullptr, 0, data_len) != 0) {
      panic("%s(): Failed to insert resident data attribute.\n", fn);
    }
    if (type == VBLK || type == VCHR) {
      uint8_t* v = ValueOf(a);
      std::memcpy(v, type == VBLK ? "IntxBLK" : "IntxCHR", 8);
      // The major and the minor number, each in eight bytes.
      ntfs_put_le64(v + 8, major(va->va_rdev));
      ntfs_put_le64(v + 16, minor(va->va_rdev));
    }
    lck_spin_lock(ni->size_lock);
    ni->data_size = ni->initialized_size = data_len;
    ni->allocated_size = a->length - a->resident.value_offset;
    lck_spin_unlock(ni->size_lock);
  }

  ni->seq_no = m->sequence_number;
  uint16_t mode = static_cast<uint16_t>(type_bits | 0777);
  if (directory) {
    mode = static_cast<uint16_t>(mode & ~vol->dmask);
  } else if (type != VLNK) {
    mode = static_cast<uint16_t>(mode & ~vol->fmask);
  }
  ni->mode = mode;
  if (type == VBLK || type == VCHR) ni->rdev = va->va_rdev;
  if (directory) {
    NInoSet(ni, NInoMstRecords);
    ni->type = AT_INDEX_ALLOCATION;
    ni->name = NTFS_I30;
    ni->name_len = NTFS_I30_LEN;
  } else {
    ni->type = AT_DATA;
  }
  ni->file_attributes = file_attrs;
  if (file_attrs & FILE_ATTR_COMPRESSED) NInoSet(ni, NInoCompressed);
  if (file_attrs & FILE_ATTR_ENCRYPTED) NInoSet(ni, NInoEncrypted);
  if (file_attrs & FILE_ATTR_SPARSE_FILE) NInoSet(ni, NInoSparse);
  ni->creation_time = ni->last_data_change_time = ni->last_mft_change_time = ni->last_access_time = created;
  ntfs_inode_afpinfo_cache(ni, nullptr, 0);
  if (type == VLNK) std::memcpy(ni->finder_info, "slnkrhap", 8);

  va->va_mode = mode;
  va->va_flags = 0;
  if (!(file_attrs & FILE_ATTR_ARCHIVE)) va->va_flags |= SF_ARCHIVED;
  if (file_attrs & FILE_ATTR_HIDDEN) va->va_flags |= UF_HIDDEN;
  if (file_attrs & FILE_ATTR_READONLY) va->va_flags |= UF_IMMUTABLE;
}
