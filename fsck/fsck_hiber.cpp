// Windows hibernation: a hiberfil.sys in the root directory whose first bytes
// hold a saved Windows session.  The checker never writes such a volume; mode
// W reports the state and mode H discards it by zeroing the first 4 KiB of
// hiberfil.sys, after which Windows starts fresh.

#include <cstring>

#include "fsck/fsck_check.h"

namespace {

// Decides from the first 512 bytes of hiberfil.sys whether a Windows session is saved on the
// volume, and can wipe that file's start. Names found under the root lead to base records, and
// each is probed through its own $DATA or that of an extension record. Results gather in the marks
// hibernated, hiber_unknown and hiberfil_record of the volume; data that cannot be read sets
// hiber_unknown instead of passing for "not hibernated". The search needs the names and records of
// a finished record scan, and the discard needs the hiberfil_record left by an earlier probe.
int hiber_data_head(fsck_volume* vol, const uint8_t* rec, uint8_t* buf);

// -1 cannot tell, 2 no unnamed $DATA, 3 too small, 4 read (see hiber_data_head).
int probe_extensions(fsck_volume* vol, uint64_t n, uint8_t* buf) {
  std::vector<uint8_t> rec(vol->record_size);
  for (uint64_t x = 0; x < vol->record_count; x++) {
    const fsck_record& r = vol->records[x];
    if ((r.flags & (FSCK_REC_IN_USE | FSCK_REC_EXTENSION)) != (FSCK_REC_IN_USE | FSCK_REC_EXTENSION) ||
        ntfs_mref_record(r.base_ref) != n)
      continue;
    if (fsck_mft_read_record(vol, x, rec.data(), 0) != 0 || !fsck_rec_sane(rec.data(), rec.size())) return -1;
    int a = hiber_data_head(vol, rec.data(), buf);
    // Only 2 lets the search go on to the next extension; any other answer, doubt included, is
    // final.
    if (a != 2) return a;
  }
  // The caller comes here only when an attribute list exists, so finding no $DATA in any extension
  // means doubt, not absence.
  return -1;
}

}  // namespace

// The name is UTF-16LE and units counts 16-bit units, not bytes. Only ASCII capitals are folded,
// so 'H' (0x48) matches 'h' (0x68).
bool fsck_is_hiberfil_name(const uint8_t* name, size_t units) {
  static const char kName[] = "hiberfil.sys";
  if (units != 12) return false;
  for (size_t i = 0; i < 12; i++) {
    uint16_t c = ntfs_get_le16(name + 2 * i);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint16_t>(c - 'A' + 'a');
    if (c != static_cast<uint8_t>(kName[i])) return false;
  }
  return true;
}

namespace {

// The first 512 bytes of the record's unnamed $DATA: 4 read, 3 too small,
// 2 no such attribute here, -1 cannot tell.
int hiber_data_head(fsck_volume* vol, const uint8_t* rec, uint8_t* buf) {
  const size_t rs = vol->record_size;
  const uint8_t* d = nullptr;
  for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a; a = fsck_attr_next(rec, rs, a)) {
    if (fsck_attr_type(a) != AT_DATA || fsck_attr_name_len(a) != 0) continue;
    // A $DATA split over several records has its start only in the piece whose lowest VCN is 0;
    // later pieces are passed over.
    if (fsck_attr_nonres(a) && fsck_attr_lowest_vcn(a) != 0) continue;
    d = a;
    break;
  }
  if (!d) return 2;
  if (!fsck_attr_nonres(d)) {
    if (fsck_attr_value_len(d) < 512) return 3;
    memcpy(buf, d + fsck_attr_value_ofs(d), 512);
    return 4;
  }
  // Bytes beyond the initialized size read as zeros whatever the clusters hold, so both sizes must
  // cover the 512 bytes.
  if (fsck_attr_data_size(d) < 512 || fsck_attr_init_size(d) < 512) return 3;
  // For these forms the clusters read through the runs need not be the file's own bytes, so no
  // verdict is given.
  if (fsck_attr_flags(d) & (ATTR_IS_COMPRESSED | ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) return -1;
  fsck_runlist rl;
  int r = fsck_rl_decode(d, &rl) == 0 && fsck_rl_rw(vol, &rl, 0, buf, 512, 0) == 0 ? 4 : -1;
  fsck_rl_free(&rl);
  return r;
}

}  // namespace

// Answers only through the marks in vol. A sequence of 0 or less skips the check for a reused
// record; fsck_hiber_find passes -1.
void fsck_hiber_probe_record(fsck_volume* vol, uint64_t n, int32_t sequence) {
  std::vector<uint8_t> rec(vol->record_size);
  if (n >= vol->record_count || fsck_mft_read_record(vol, n, rec.data(), 0) != 0) {
    vol->hiber_unknown = 1;
    return;
  }
  const uint8_t* r = rec.data();
  const size_t rs = rec.size();
  if (!(fsck_rec_flags(r) & MFT_RECORD_IN_USE)) return;
  if (sequence > 0 && fsck_rec_sequence(r) != sequence) return;
  if (!fsck_rec_sane(r, rs)) {
    vol->hiber_unknown = 1;
    return;
  }
  const uint8_t* last = nullptr;
  bool has_list = false;
  for (const uint8_t* a = fsck_attr_next(r, rs, nullptr); a; a = fsck_attr_next(r, rs, a)) {
    last = a;
    if (fsck_attr_type(a) == AT_ATTRIBUTE_LIST) has_list = true;
    if (fsck_attr_type(a) == AT_FILE_NAME) {
      // The fixed part of a $FILE_NAME is 66 bytes, with the name length in characters at byte 64:
      // a 12-character name needs 66 + 24 = 90 bytes.
      if (fsck_attr_nonres(a) || fsck_attr_value_len(a) < 66 ||
          fsck_attr_value_len(a) < 66u + 2u * a[fsck_attr_value_ofs(a) + 64]) {
        vol->hiber_unknown = 1;
        return;
      }
    }
  }
  // The walk must end exactly at the terminator. If it stopped earlier, a $DATA could lie unseen
  // behind the damage, and its absence would prove nothing.
  size_t end = last ? static_cast<size_t>(last - r) + fsck_attr_len(last) : fsck_rec_attrs_ofs(r);
  if (end + 4 > fsck_rec_bytes_in_use(r) || ntfs_get_le32(r + end) != AT_TERMINATOR) {
    vol->hiber_unknown = 1;
    return;
  }
  uint8_t head[512];
  int a = hiber_data_head(vol, r, head);
  if (a == 2 && has_list) a = probe_extensions(vol, n, head);
  if (a == 2 || a == 3) return;
  if (a < 0) {
    vol->hiber_unknown = 1;
    return;
  }
  // These signatures and an all-zero head mean no saved session; any other content counts as
  // hibernated, recognised or not.
  if (!memcmp(head, "wake", 4) || !memcmp(head, "WAKE", 4) || !memcmp(head, "RSTR", 4)) return;
  bool zero = true;
  for (uint8_t b : head) zero = zero && b == 0;
  if (zero) return;
  vol->hibernated = 1;
  vol->hiberfil_record = static_cast<int64_t>(n);
}

void fsck_hiber_find(fsck_volume* vol) {
  for (const fsck_name& s : vol->names) {
    // Record 5 is the NTFS root directory.
    if (ntfs_mref_record(s.parent_ref) != 5 || s.name_length != 12) continue;
    uint8_t le[24];
    for (unsigned i = 0; i < 12; i++) ntfs_put_le16(le + 2 * i, vol->name_pool[s.chars + i]);
    if (!fsck_is_hiberfil_name(le, 12)) continue;
    uint64_t base = s.base;
    if (base >= vol->record_count || (vol->records[base].flags & FSCK_REC_CORRUPT)) {
      vol->hiber_unknown = 1;
      continue;
    }
    fsck_hiber_probe_record(vol, base, -1);
  }
}

int fsck_check_hibernated(fsck_volume* vol) {
  // Until a probe finds a session this stays -1, which makes fsck_hiber_discard refuse.
  vol->hiberfil_record = -1;
  if (fsck_check_tables_alloc(vol) != 0) return -1;
  int answer = -1;
  if (fsck_record_scan(vol) == 0) {
    fsck_hiber_find(vol);
    // One read error or doubt keeps the answer at -1, even when a saved session was found.
    if (vol->read_errors == 0 && !vol->hiber_unknown) answer = vol->hibernated ? 1 : 0;
  }
  fsck_check_free(vol);
  return answer;
}

int fsck_hiber_discard(fsck_volume* vol) {
  if (vol->hiberfil_record < 0) return -1;
  std::vector<uint8_t> rec(vol->record_size);
  uint8_t* r = rec.data();
  if (fsck_mft_read_record(vol, static_cast<uint64_t>(vol->hiberfil_record), r, 0) != 0 ||
      !fsck_rec_sane(r, rec.size()) || !(fsck_rec_flags(r) & MFT_RECORD_IN_USE)) {
    fsck_out_fprintf(stderr, "fsck_quillmere: cannot read the hiberfil.sys record\n");
    return -1;
  }
  // Extension records are not searched here, unlike in the probe.
  const uint8_t* d = fsck_attr_find(r, rec.size(), AT_DATA);
  if (!d || !fsck_attr_nonres(d) || fsck_attr_lowest_vcn(d) != 0 ||
      (fsck_attr_flags(d) & (ATTR_IS_COMPRESSED | ATTR_IS_ENCRYPTED | ATTR_IS_SPARSE)) ||
      fsck_attr_data_size(d) < 4096 || fsck_attr_init_size(d) < 4096) {
    fsck_out_fprintf(stderr,
                     "fsck_quillmere: hiberfil.sys data is not a plain file of 4 KiB or more; left "
                     "as it is\n");
    return -1;
  }
  fsck_runlist rl;
  std::vector<uint8_t> zero(4096, 0);
  // The last argument 1 makes this a write. Success also needs the flush, so 0 is not returned for
  // zeros that failed to reach the device.
  int rc = fsck_rl_decode(d, &rl) == 0 && fsck_rl_rw(vol, &rl, 0, zero.data(), zero.size(), 1) == 0 &&
                   fsck_dev_flush(vol) == 0
               ? 0
               : -1;
  fsck_rl_free(&rl);
  if (rc != 0) fsck_out_fprintf(stderr, "fsck_quillmere: cannot write hiberfil.sys\n");
  return rc;
}
