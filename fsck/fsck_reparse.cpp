// The two view indexes in $Extend that name files: $R of $Reparse (key: the
// reparse tag and the file reference) and $O of $ObjId (key: the object id;
// data: the file reference).  Their entries are checked against the record
// table; a $R data offset that Windows calls corrupt is counted (and, when
// fixing, rewritten).

#include <cstring>

#include "fsck/fsck_check.h"
#include "fsck/fsck_idxedit.h"
#include "fsck/fsck_repair.h"

namespace {

using ull = unsigned long long;

bool objid_root_is(const uint8_t* index_root_attr);
bool reparse_entry_stale(const fsck_volume* vol, const uint8_t* entry, const char** reason);
bool objid_entry_stale(const fsck_volume* vol, const uint8_t* entry);

// The file reference of a $R key: after the 32-bit reparse tag.
uint64_t reparse_key_ref(const uint8_t* e) { return ntfs_get_le64(fsck_ie_key(e) + 4); }

// The three pointers point into rec, so rec must not be resized or reused while they are in use.
// check_view also edits the resident root through this buffer and then writes the whole record
// back.
struct view_index {
  uint64_t record = 0;
  std::vector<uint8_t> rec;
  const uint8_t* root = nullptr;   // resident $INDEX_ROOT
  const uint8_t* alloc = nullptr;  // non-resident $INDEX_ALLOCATION, or none
  const uint8_t* bitmap = nullptr; // $BITMAP of that name, or none
};

// Finds the index named name ("$R" or "$O") in records 16..63.
bool find_index(fsck_volume* vol, const char16_t* name, bool objid, view_index* vi) {
  if (vol->record_count < 17) return false;
  vi->rec.resize(vol->record_size);
  uint8_t* r = vi->rec.data();
  const size_t rs = vi->rec.size();
  for (uint64_t n = 16; n < 64 && n < vol->record_count; n++) {
    if (fsck_mft_read_record(vol, n, r, 0) != 0) continue;
    // Extension records are passed over, so only attributes held in a base record are seen.
    if (!(fsck_rec_flags(r) & MFT_RECORD_IN_USE) || fsck_rec_base_ref(r) != 0) continue;
    const uint8_t *root = nullptr, *alloc = nullptr, *bm = nullptr;
    for (const uint8_t* a = fsck_attr_next(r, rs, nullptr); a; a = fsck_attr_next(r, rs, a)) {
      if (!fsck_attr_name_is(a, name, 2)) continue;
      if (fsck_attr_type(a) == AT_INDEX_ROOT && !fsck_attr_nonres(a) && !root) {
        // $Quota also has an index named $O, keyed by SID; the collation rule tells the two apart.
        if (objid && !objid_root_is(a)) continue;
        root = a;
      } else if (fsck_attr_type(a) == AT_INDEX_ALLOCATION && fsck_attr_nonres(a) && !alloc) {
        alloc = a;
      } else if (fsck_attr_type(a) == AT_BITMAP && !bm) {
        bm = a;
      }
    }
    if (!root) continue;
    vi->record = n;
    vi->root = root;
    vi->alloc = alloc;
    vi->bitmap = bm;
    return true;
  }
  return false;
}

// Checks one node: the number of bad $R data offsets in it, or -1 when corrupt.
int check_node(fsck_volume* vol, uint8_t* hdr, size_t room, bool is_r, int fixing) {
  uint32_t eo = fsck_ih_entries_ofs(hdr), il = fsck_ih_index_len(hdr);
  if (eo < 16 || il > room) return -1;
  int bad = 0;
  size_t off = eo;
  while (off + 16 <= il) {
    uint8_t* e = hdr + off;
    uint16_t len = fsck_ie_len(e), klen = fsck_ie_key_len(e), fl = fsck_ie_flags(e);
    // A length of at least 16 that stays within the node keeps the walk moving forward and inside
    // the buffer.
    if (len < 16 || len % 8 != 0 || len > il - off) return -1;
    // The end entry carries no key, so it must be recognised before the key length is tested.
    if (fl & INDEX_ENTRY_END) return bad;
    // Twelve bytes are the 4-byte tag plus the 8-byte reference, so reparse_key_ref can read
    // without leaving the entry.
    if (klen < 12 || 16u + klen > len) return -1;
    if (!is_r) {
      if (objid_entry_stale(vol, e)) vol->objid_stale++;
    } else {
      vol->reparse_seen++;
      // The expected offset is the 16-byte entry header plus the key, rounded up to a multiple of
      // 4: a key of 12 gives 31 & ~3 = 28, a key of 13 gives 32.
      uint16_t want = static_cast<uint16_t>((klen + 19) & ~3u);
      if (fsck_ie_data_len(e) == 0 && fsck_ie_data_ofs(e) != want) {
        bad++;
        if (fixing) FSCK_PUT(ntfs_index_entry, view.data_offset, e, want);
      }
      const char* why = nullptr;
      if (reparse_entry_stale(vol, e, &why)) {
        // Details are printed for the first eight stale entries only; the counter goes on.
        if (vol->reparse_stale < 8) {
          uint64_t ref = reparse_key_ref(e);
          fsck_out_printf("   $R entry tag 0x%08x record %llu seq %llu: %s\n", ntfs_get_le32(fsck_ie_key(e)),
                          static_cast<ull>(ntfs_mref_record(ref)), static_cast<ull>(ntfs_mref_seq(ref)), why);
        }
        vol->reparse_stale++;
      }
    }
    off += len;
  }
  return bad;
}

// Checks the root node first, then each allocated index block. An absent index gives 0; a corrupt
// root or a failed write gives -1, while a corrupt or unreadable block is counted and skipped.
// count grows only after the node holding the corrections has been written.
int check_view(fsck_volume* vol, bool is_r, int fixing, uint64_t* count) {
  const char* label = is_r ? "$R" : "$O";
  view_index vi;
  if (!find_index(vol, is_r ? u"$R" : u"$O", !is_r, &vi)) return 0;
  // The counters on the volume are added to, so the earlier values are kept to report just this
  // run's share.
  uint64_t stale_before = is_r ? vol->reparse_stale : vol->objid_stale;
  uint64_t bad_before = vol->reparse_bad_offset;
  uint8_t* root_val = vi.rec.data() + (vi.root - vi.rec.data()) + fsck_attr_value_ofs(vi.root);
  uint32_t vlen = fsck_attr_value_len(vi.root);
  // The value needs 16 bytes of index root fields and 16 of index header before a node can be
  // checked.
  int rb = vlen >= 32 ? check_node(vol, root_val + 16, vlen - 16, is_r, fixing) : -1;
  if (rb < 0) {
    fsck_out_printf("%s: corrupt index root.\n", label);
    vol->structure++;
    return -1;
  }
  vol->reparse_bad_offset += static_cast<uint64_t>(rb);
  if (fixing && rb > 0) {
    if (fsck_mft_write_record(vol, vi.record, vi.rec.data()) != 0) return -1;
    *count += static_cast<uint64_t>(rb);
  }
  uint32_t bs = FSCK_GET(ntfs_index_root, index_block_size, root_val);
  std::vector<uint8_t> bm;
  bool have_bm = false;
  if (vi.bitmap) {
    if (!fsck_attr_nonres(vi.bitmap)) {
      bm.assign(vi.bitmap + fsck_attr_value_ofs(vi.bitmap),
                vi.bitmap + fsck_attr_value_ofs(vi.bitmap) + fsck_attr_value_len(vi.bitmap));
      have_bm = true;
    } else {
      int64_t ds = fsck_attr_data_size(vi.bitmap);
      fsck_runlist rl;
      // A bitmap that is empty, 16 MiB or larger, or unreadable leaves have_bm false, and then
      // every block is examined.
      if (ds >= 1 && ds < 16 * 1024 * 1024 && fsck_rl_decode(vi.bitmap, &rl) == 0) {
        bm.assign(static_cast<size_t>(ds), 0);
        have_bm = fsck_rl_rw(vol, &rl, 0, bm.data(), bm.size(), 0) == 0;
      }
      fsck_rl_free(&rl);
    }
  }
  if (vi.alloc && bs >= 512 && bs <= 65536) {
    fsck_runlist rl;
    if (fsck_rl_decode(vi.alloc, &rl) == 0) {
      int64_t size = fsck_attr_data_size(vi.alloc);
      std::vector<uint8_t> blk(bs);
      // A partial block at the end is left out: with size 10000 and 4096-byte blocks, only
      // positions 0 and 4096 are visited.
      for (int64_t pos = 0, i = 0; size >= 0 && pos + bs <= size; pos += bs, i++) {
        // Block i is bit i % 8 of byte i / 8, so block 10 is bit 2 of byte 1. A block past the end
        // of the bitmap counts as free.
        if (have_bm && (static_cast<size_t>(i / 8) >= bm.size() || !(bm[static_cast<size_t>(i / 8)] & (1u << (i % 8)))))
          continue;
        if (fsck_rl_rw(vol, &rl, pos, blk.data(), bs, 0) != 0) {
          vol->read_errors++;
          continue;
        }
        if (memcmp(blk.data(), "INDX", 4) != 0) continue;
        // The fixups replace the last two bytes of each sector, so they must be undone before
        // entries are read.
        if (fsck_mst_unfix(blk.data(), bs) != 0) {
          fsck_out_printf("%s: index block at 0x%llx is corrupt.\n", label, static_cast<ull>(pos));
          vol->structure++;
          continue;
        }
        // The index header starts 24 bytes into an INDX block.
        int b = check_node(vol, blk.data() + 24, bs - 24, is_r, fixing);
        if (b < 0) {
          fsck_out_printf("%s: corrupt index block at 0x%llx.\n", label, static_cast<ull>(pos));
          vol->structure++;
          continue;
        }
        vol->reparse_bad_offset += static_cast<uint64_t>(b);
        if (fixing && b > 0) {
          // Fixups go back in before the write. A failure here ends the run, with earlier
          // corrections already on disk.
          if (fsck_mst_fix(blk.data(), bs) != 0 || fsck_rl_rw(vol, &rl, pos, blk.data(), bs, 1) != 0) {
            fsck_rl_free(&rl);
            return -1;
          }
          *count += static_cast<uint64_t>(b);
        }
      }
    }
    fsck_rl_free(&rl);
  }
  if (!fixing) {
    if (!is_r && vol->objid_stale > stale_before)
      fsck_out_printf("$ObjId/$O: %llu entries name a file that is not in use or has no object id.\n",
                      static_cast<ull>(vol->objid_stale - stale_before));
    if (is_r && vol->reparse_bad_offset > bad_before)
      fsck_out_printf("$Reparse/$R: %llu entries have a data offset Windows calls corrupt.\n",
                      static_cast<ull>(vol->reparse_bad_offset - bad_before));
    if (is_r && vol->reparse_stale > stale_before)
      fsck_out_printf("$Reparse/$R: %llu entries name a file that is not in use or has no reparse point.\n",
                      static_cast<ull>(vol->reparse_stale - stale_before));
  }
  return 0;
}

// The range test comes first because the record number indexes the table. why is set only when the
// answer is true.
bool stale_ref(const fsck_volume* vol, uint64_t ref, uint16_t need, const char** why) {
  uint64_t n = ntfs_mref_record(ref);
  if (n >= vol->record_count) {
    *why = "out of range";
    return true;
  }
  const fsck_record& r = vol->records[n];
  if (!(r.flags & FSCK_REC_IN_USE)) {
    *why = "record not in use";
    return true;
  }
  if (!(r.flags & need)) {
    *why = need == FSCK_REC_HAS_REPARSE ? "no reparse point" : "no object id";
    return true;
  }
  // A sequence number of zero in the reference matches any record; otherwise 3 against a record's
  // 4 is stale.
  if (ntfs_mref_seq(ref) && ntfs_mref_seq(ref) != r.sequence) {
    *why = "sequence differs";
    return true;
  }
  return false;
}

bool objid_root_is(const uint8_t* a) {
  // The collation rule is the second 32-bit field of the root, hence the 8 bytes.
  if (fsck_attr_nonres(a) || fsck_attr_value_len(a) < 8) return false;
  return FSCK_GET(ntfs_index_root, collation_rule, a + fsck_attr_value_ofs(a)) == COLLATION_NTOFS_ULONGS;
}

bool reparse_entry_stale(const fsck_volume* vol, const uint8_t* e, const char** reason) {
  const char* why = nullptr;
  bool s = stale_ref(vol, reparse_key_ref(e), FSCK_REC_HAS_REPARSE, &why);
  if (reason) *reason = why;
  return s;
}

// An entry whose data is shorter than a reference or runs past the entry is not called stale, so
// the removal below does not select it either.
bool objid_entry_stale(const fsck_volume* vol, const uint8_t* e) {
  uint16_t doff = fsck_ie_data_ofs(e), dlen = fsck_ie_data_len(e), len = fsck_ie_len(e);
  if (dlen < 8 || static_cast<uint32_t>(doff) + dlen > len) return false;
  const char* why = nullptr;
  return stale_ref(vol, ntfs_get_le64(e + doff), FSCK_REC_HAS_OBJID, &why);
}

}  // namespace

int fsck_check_objid(fsck_volume* vol) {
  uint64_t none = 0;
  return check_view(vol, false, 0, &none);
}

// count is added to, not cleared, so the caller sets its starting value.
int fsck_check_reparse(fsck_volume* vol, int fixing, uint64_t* count) {
  return check_view(vol, true, fixing, count);
}

// ---- removing stale entries -----------------------------------------------------

namespace {

// Uses the same test as the check, so both agree on which entries are stale; no reason text is
// needed here.
bool reparse_bad(fsck_volume* vol, const fsck_idx_handle*, const uint8_t* e) {
  return reparse_entry_stale(vol, e, nullptr);
}

bool objid_bad(fsck_volume* vol, const fsck_idx_handle*, const uint8_t* e) { return objid_entry_stale(vol, e); }

// Finds the index as the check does, with a sane record, and runs the
// removal engine over it.
int remove_stale(fsck_volume* vol, bool is_r, uint64_t limit, uint64_t* count) {
  view_index vi;
  if (!find_index(vol, is_r ? u"$R" : u"$O", !is_r, &vi) || !fsck_rec_sane(vi.rec.data(), vi.rec.size())) return -1;
  fsck_runlist rl;
  int64_t size = 0;
  if (vi.alloc) {
    if (fsck_rl_decode(vi.alloc, &rl) != 0) return -1;
    size = fsck_attr_data_size(vi.alloc);
  }
  fsck_idx_handle h;
  h.vol = vol;
  h.record = vi.record;
  h.kind = is_r ? FSCK_IDX_R : FSCK_IDX_O;
  // A null alloc stands for an index that has only its root.
  h.alloc = vi.alloc ? &rl : nullptr;
  h.alloc_size = size;
  h.bad = is_r ? reparse_bad : objid_bad;
  return fsck_idx_remove_bad(&h, limit, count);
}

}  // namespace

int fsck_repair_reparse_stale(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  // The limit is the stale count left by the check plus 8, so 5 stale entries give 13; the check
  // has to run first for it to reflect what was found.
  return fsck_guard(vol, [&] { return remove_stale(vol, true, vol->reparse_stale + 8, count); });
}

int fsck_repair_objid_stale(fsck_volume* vol, uint64_t* count) {
  *count = 0;
  return fsck_guard(vol, [&] { return remove_stale(vol, false, vol->objid_stale + 8, count); });
}
