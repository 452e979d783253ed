// $Extend\$Deleted clean-up.  See fsck_deleted.h.

#include "fsck/fsck_deleted.h"

#include <cstring>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_journal.h"
#include "fsck/fsck_replay.h"
#include "fsck/logfile/lfs_reader.h"

namespace {

using ull = unsigned long long;

// Record number of $Extend. Parent references are compared with it by record number alone; their
// sequence part is ignored.
constexpr uint64_t kExtend = 11;
const char16_t kDeleted[] = u"$Deleted";
constexpr size_t kDeletedLen = 8;

// Takes the value of a $FILE_NAME attribute, not the attribute header. The match is exact, case
// included, and the cheap tests on parent and length come before the characters are read.
bool is_deleted_name(const uint8_t* fn_value) {
  if (ntfs_mref_record(FSCK_GET(ntfs_file_name_attr, parent_directory, fn_value)) != kExtend ||
      fsck_fn_name_len(fn_value) != kDeletedLen)
    return false;
  for (size_t i = 0; i < kDeletedLen; i++)
    if (ntfs_get_le16(fsck_fn_name(fn_value) + 2 * i) != static_cast<uint16_t>(kDeleted[i])) return false;
  return true;
}

// Frees one parked record: its clusters and $MFT bit too while free_bits
// holds (a failure there only switches free_bits off).  0 or -1.
int entry_free(fsck_volume* vol, uint64_t n, uint8_t* rec) {
  const size_t rs = vol->record_size;
  // rec is only a work buffer: whatever the caller had in it is replaced by record n.
  if (fsck_mft_read_record(vol, n, rec, 0) != 0 || !fsck_rec_sane(rec, rs)) return -1;
  // A record no longer in use counts as success, and its sequence number is not raised a second
  // time.
  if (!(fsck_rec_flags(rec) & MFT_RECORD_IN_USE)) return 0;
  if (vol->free_bits) {
    bool error = false;
    const size_t len = static_cast<size_t>(vol->bitmap_size);
    // The runs must be walked while the attributes are at hand. Resident attributes hold no
    // clusters, and a runlist that does not decode is passed over, so its clusters stay allocated.
    for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a && !error; a = fsck_attr_next(rec, rs, a)) {
      fsck_runlist rl;
      if (!fsck_attr_nonres(a) || fsck_rl_decode(a, &rl) != 0) continue;
      for (int32_t i = 0; i < rl.count && !error; i++) {
        const fsck_run& r = rl.runs[i];
        // Sparse runs have a negative lcn and own no clusters. The upper bound is written as a
        // subtraction so that lcn + length cannot overflow: with 1000 clusters, a run of 10 may
        // start at 990 but not at 991.
        if (r.lcn < 0 || r.length <= 0 || r.lcn > vol->total_clusters - r.length) continue;
        if (fsck_bitmap_clear_range(vol, &vol->bitmap_runs, vol->bitmap.data(), len, static_cast<uint64_t>(r.lcn),
                                    static_cast<uint64_t>(r.length)) != 0)
          error = true;
      }
    }
    // The switch lives in the volume, so it also holds for the records freed after this one. This
    // record is still marked free below; its remaining bits just stay set.
    if (error) vol->free_bits = 0;
  }
  uint16_t seq = fsck_rec_sequence(rec);
  FSCK_PUT(ntfs_mft_record, flags, rec, static_cast<uint16_t>(fsck_rec_flags(rec) & ~MFT_RECORD_IN_USE));
  // A new sequence number makes old references to this record stale. 5 becomes 6, and 0xFFFF wraps
  // to 1 because 0 is not used as a sequence number.
  FSCK_PUT(ntfs_mft_record, sequence_number, rec, static_cast<uint16_t>(seq == 0xFFFF ? 1 : seq + 1));
  if (fsck_mft_write_record(vol, n, rec) != 0) return -1;
  // The $MFT bit is cleared only once the record itself is written as free, so a failed write
  // never leaves a record in use with a clear bit.
  if (vol->free_bits && fsck_bitmap_clear_range(vol, &vol->mft_bitmap_runs, vol->mft_bitmap,
                                                static_cast<size_t>(vol->mft_bitmap_size), n, 1) != 0)
    vol->free_bits = 0;
  return 0;
}

// The $MFTMirr records that differ from a whole $MFT are copied from $MFT;
// answers the number copied.  *wrote: whether it wrote at all (a copy that
// failed part way counts).
int mirror_refresh(fsck_volume* vol, bool* wrote) {
  std::vector<uint8_t> a(vol->record_size), b(vol->record_size);
  int differ = 0;
  bool error = false;
  for (int32_t n = 0; n < vol->mirror_records && !error; n++) {
    // Byte position of mirror record n. With mftmirr_lcn 2, 4096-byte clusters and 1024-byte
    // records, record 3 lies at 8192 + 3072 = 11264.
    int64_t pos = vol->mftmirr_lcn * static_cast<int64_t>(vol->cluster_size) + static_cast<int64_t>(n) * vol->record_size;
    if (fsck_mft_read_record(vol, static_cast<uint64_t>(n), a.data(), 1) != 0 ||
        fsck_dev_read(vol, pos, b.data(), b.size()) != 0) {
      error = true;
      break;
    }
    // Both buffers are compared before any fixups are undone; fsck_mst_unfix below runs on a only
    // after this test.
    if (a == b) continue;
    differ++;
    // One differing $MFT record that is not whole calls off the entire copy, since it would
    // overwrite a mirror record that may be the good one.
    if (memcmp(a.data(), "FILE", 4) != 0 || fsck_mst_unfix(a.data(), a.size()) != 0) error = true;
  }
  if (differ == 0 || error) return 0;
  // Hibernation is looked at only when there is something to write. Both a hibernated volume and
  // an unclear answer forbid the write, and the volume remembers which it was.
  int h = fsck_check_hibernated(vol);
  if (h != 0) {
    if (h > 0)
      vol->hibernated = 1;
    else
      vol->hiber_unknown = 1;
    return 0;
  }
  *wrote = true;
  if (fsck_mftmirr_sync(vol) != 0 || fsck_dev_flush(vol) != 0) {
    fsck_out_fprintf(stderr, "fsck_quillmere: cannot write $MFTMirr\n");
    return 0;
  }
  fsck_out_printf("** $MFTMirr: %d record(s) differed from a whole $MFT; copied from $MFT.\n", differ);
  return differ;
}

}  // namespace

int fsck_bitmap_clear_range(fsck_volume* vol, const fsck_runlist* rl, uint8_t* image, size_t length, uint64_t first,
                            uint64_t count) {
  if (count == 0) return 0;
  const uint64_t last = first + count - 1;
  // last < first catches a first + count that wrapped past 64 bits. Nothing is changed in the
  // image when the range is refused.
  if (last < first || last / 8 >= length) return -1;
  // The image changes before the write, so after a failed write it no longer matches the disk.
  for (uint64_t i = first; i <= last; i++) image[i >> 3] = static_cast<uint8_t>(image[i >> 3] & ~(1u << (i & 7)));
  // Whole bytes are written, so the image must hold the right values for the neighbouring bits
  // too. Clearing 8 bits from bit 10 gives last = 17 and writes bytes 1 and 2.
  const size_t b0 = static_cast<size_t>(first / 8), b1 = static_cast<size_t>(last / 8);
  return fsck_rl_rw(vol, rl, static_cast<int64_t>(b0), image + b0, b1 - b0 + 1, 1) == 0 ? 0 : -1;
}

int fsck_deleted_nonempty_quick(fsck_volume* vol) {
  return fsck_guard(vol, [vol] {
    const uint64_t end = vol->record_count < 256 ? vol->record_count : 256;
    std::vector<uint8_t> buf(vol->record_size);
    uint8_t* rec = buf.data();
    const size_t rs = buf.size();
    static const char16_t kI30[] = u"$I30";
    for (uint64_t n = 16; n < end; n++) {
      if (fsck_mft_read_record(vol, n, rec, 0) != 0 || !fsck_rec_sane(rec, rs)) continue;
      const uint16_t fl = fsck_rec_flags(rec);
      // A nonzero base reference marks an extension record, which cannot be the directory itself.
      if (!(fl & MFT_RECORD_IN_USE) || !(fl & MFT_RECORD_IS_DIRECTORY) || fsck_rec_base_ref(rec) != 0) continue;
      const uint8_t* root = nullptr;
      bool named = false;
      // The index root and the name may come in either order, so the verdict waits until all
      // attributes are seen.
      for (const uint8_t* a = fsck_attr_next(rec, rs, nullptr); a; a = fsck_attr_next(rec, rs, a)) {
        if (fsck_attr_type(a) == AT_INDEX_ROOT && !fsck_attr_nonres(a) && fsck_attr_name_is(a, kI30, 4)) root = a;
        if (fsck_attr_type(a) == AT_FILE_NAME && !fsck_fn_attr_corrupt(a) && is_deleted_name(a + fsck_attr_value_ofs(a)))
          named = true;
      }
      if (!named) continue;
      if (!root || fsck_attr_value_len(root) < sizeof(ntfs_index_root) + 16) return 0;
      const uint8_t* ih = root + fsck_attr_value_ofs(root) + offsetof(ntfs_index_root, index);
      uint32_t eo = fsck_ih_entries_ofs(ih);
      if (eo < 16 || eo + 16 > fsck_attr_value_len(root) - offsetof(ntfs_index_root, index)) return 0;
      // Only the first entry matters. A lone end entry means empty, but an end entry that also has
      // the subnode bit (value 3) leads to further index blocks and counts as not empty.
      return (fsck_ie_flags(ih + eo) & 3) == INDEX_ENTRY_END ? 0 : 1;
    }
    return 0;
  }) == 1;
}

int fsck_deleted_free(fsck_volume* vol, int counting, uint64_t* freed, uint64_t* left) {
  *freed = *left = 0;
  return fsck_guard(vol, [&] {
    uint64_t dir = UINT64_MAX;
    // The directory is found through the check's name table, and s.base is range-checked before it
    // indexes the records. Without the directory there is nothing to free and both counts stay 0.
    for (const fsck_name& s : vol->names) {
      if (ntfs_mref_record(s.parent_ref) != kExtend || s.name_length != kDeletedLen) continue;
      bool same = true;
      for (size_t i = 0; i < kDeletedLen && same; i++)
        same = vol->name_pool[s.chars + i] == static_cast<uint16_t>(kDeleted[i]);
      if (same && s.base < vol->record_count && (vol->records[s.base].flags & FSCK_REC_DIRECTORY)) {
        dir = s.base;
        break;
      }
    }
    if (dir == UINT64_MAX) return 0;
    vol->free_bits = 0;
    // Bits are cleared only if the check found no damage that could make its view of cluster
    // ownership doubtful, and both bitmaps are loaded with runlists to write through. Otherwise
    // records are freed and their bits stay set.
    if (!counting && !vol->bitmap.empty() && vol->mft_bitmap && !vol->mft_bitmap_resident &&
        vol->mft_bitmap_runs.count > 0 && vol->bitmap_runs.count > 0 && vol->corrupt_records == 0 &&
        vol->read_errors == 0 && vol->structure == 0 && vol->clusters_bad == 0)
      vol->free_bits = 1;
    int rc = 0;
    std::vector<uint8_t> buf(vol->record_size);
    for (uint64_t n = 0; n < vol->record_count; n++) {
      const fsck_record& r = vol->records[n];
      // Only base records in use are candidates. Records without names must be skipped here, as
      // the loop below would find nothing against them and call them parked.
      if (n == dir || (r.flags & (FSCK_REC_IN_USE | FSCK_REC_EXTENSION)) != FSCK_REC_IN_USE || r.name_count == 0)
        continue;
      bool parked = true;
      // One name outside the directory is enough to keep the file, so a hard link elsewhere
      // protects it.
      for (int32_t i = 0; i < r.name_count && parked; i++)
        parked = ntfs_mref_record(vol->names[static_cast<size_t>(r.first_name + i)].parent_ref) == dir;
      if (!parked) continue;
      if (fsck_mft_read_record(vol, n, buf.data(), 0) != 0 || !fsck_rec_sane(buf.data(), buf.size())) {
        (*left)++;
        rc = -1;
        continue;
      }
      // A directory that is still the parent of some name is left, since freeing it would orphan
      // its children. That counts as left but is no error.
      bool holds = false;
      if (r.flags & FSCK_REC_DIRECTORY)
        for (const fsck_name& s : vol->names) holds = holds || ntfs_mref_record(s.parent_ref) == n;
      if (holds) {
        (*left)++;
        continue;
      }
      // Counting applies the same tests as freeing and stops just short of the first write.
      if (counting) {
        (*freed)++;
        continue;
      }
      // Extension records go before their base. entry_free reuses buf for each of them, so the
      // attribute list is looked for first and the base is read again by the last call.
      if (fsck_attr_find(buf.data(), buf.size(), AT_ATTRIBUTE_LIST)) {
        for (uint64_t x = 0; x < vol->record_count; x++) {
          const fsck_record& e = vol->records[x];
          if ((e.flags & (FSCK_REC_IN_USE | FSCK_REC_EXTENSION)) == (FSCK_REC_IN_USE | FSCK_REC_EXTENSION) &&
              ntfs_mref_record(e.base_ref) == n && entry_free(vol, x, buf.data()) != 0)
            rc = -1;
        }
      }
      if (entry_free(vol, n, buf.data()) != 0) {
        rc = -1;
        continue;
      }
      (*freed)++;
    }
    // The permission holds for this pass only.
    vol->free_bits = 0;
    return rc;
  });
}

int fsck_deleted_premount(fsck_volume* vol, const char* path, int state, int nonempty) {
  bool dirty = vol->volume_flags & 1;
  vol->mirror_copied = 0;
  // A record the load took from $MFTMirr (its $MFT copy damaged) is the only
  // whole copy: the mirror is then not refreshed from $MFT.
  bool mirror_in_use = vol->from_mirror != 0;
  bool wrote = false;
  // The mirror may be refreshed in log state 0 or 1, while the freeing further down asks for state
  // 0.
  if ((state == 0 || state == 1) && !dirty && vol->mirror_records > 0 && !mirror_in_use)
    vol->mirror_copied = mirror_refresh(vol, &wrote);
  // The caller's look stands while nothing was written since it; an empty
  // $Extend\$Deleted then leaves nothing to do whatever the log says, so
  // neither the log's looks nor a second walk over the records are made.
  if (wrote) nonempty = -1;
  if (nonempty == 0) return 0;
  if (state != 0 || dirty || fsck_with_log(vol, logfile_version) > 1 || fsck_with_log(vol, logfile_emptying) == 1)
    return 0;
  // Reached with 1 or -1; only -1 costs a fresh look at the records.
  if (nonempty != 1 && !fsck_deleted_nonempty_quick(vol)) return 0;
  int r = fsck_journal(vol, path, 0, FSCK_JOURNAL_SETTLE);
  // A plain -1 from the journal becomes exit status 4; other results pass through.
  return r == -1 ? 4 : r;
}

int quillmere_deleted_premount(void* host_ctx, fsck_host_io_fn host_io, fsck_host_flush_fn host_flush,
                               uint64_t dev_size, uint32_t sector_size, char* text, size_t text_size) {
  fsck_volume vol;
  if (!host_io ||
      fsck_guard(&vol, [&] {
        return fsck_vol_open_host(&vol, host_ctx, host_io, host_flush, dev_size, sector_size, 0);
      }) != 0 ||
      fsck_vol_load(&vol) != 0) {
    snprintf(text, text_size, "cannot read the volume");
    fsck_vol_close(&vol);
    return 8;
  }
  int result = fsck_guard(&vol, [&] {
    char state_text[96];
    int state = fsck_logfile_state(&vol, state_text, sizeof state_text);
    if (vol.out_of_memory) return -1;
    // Taken before the clean-up, so that the text can tell a directory that was emptied from one
    // that was empty all along.
    bool had = fsck_deleted_nonempty_quick(&vol);
    int r = fsck_deleted_premount(&vol, nullptr, state, had ? 1 : 0);
    char mirror[80] = "";
    if (vol.mirror_copied > 0)
      snprintf(mirror, sizeof mirror, "; $MFTMirr: %d record(s) copied from $MFT", vol.mirror_copied);
    // An error status is reported first. With status 0 a second look decides: entries still there
    // mean the clean-up declined, none mean it did its work.
    if (had)
      snprintf(text, text_size, "$Extend\\$Deleted had entries ($LogFile %s): %s%s", state_text,
               r != 0                              ? "left as it is (problems, or an error)"
               : fsck_deleted_nonempty_quick(&vol) ? "left (journal not clean, dirty volume or LFS 2.0)"
                                                   : "freed and repaired",
               mirror);
    else
      snprintf(text, text_size, "$Extend\\$Deleted empty%s", mirror);
    return r;
  });
  fsck_check_free(&vol);
  fsck_vol_close(&vol);
  // Tested last so that it overrides both the text and the result, including the -1 the lambda
  // gives when memory runs out.
  if (vol.out_of_memory) {
    snprintf(text, text_size, "out of memory");
    return 8;
  }
  return result;
}
