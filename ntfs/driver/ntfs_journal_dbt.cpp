// The dirty block table: every block a commit logged and that has not gone
// home since (see ntfs_journal.h).  A commit stages the blocks it logs and
// merges them in when it is in the log; a sync or a waited page-out that
// wrote a block as new as its last commit takes it out; the blocks of a
// stream whose delete is logged go with that commit.  Each entry keeps the
// start of the first commit that logged it since it was last home, where a
// replay would have to begin for it; fuzzy checkpoints dump the table.
//
// The table, its hash and chains, the commit marks and the deleted-stream
// notes change only under the state mutex; the staging list belongs to the
// commit (commit mutex).  Page queries and syncs run without either, and
// removals look each entry up again afterwards.

#include <algorithm>
#include <cstring>
#include <vector>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_journal_state.h"
#include "ntfs/driver/ntfs_page.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kHomePasses = 16;
// Diagnostic ring events for the $Extend\$Deleted index: a page of it
// queried by a home pass, a block of it removed after a page-out.
constexpr uint32_t kJdiagDeletedPageQueried = 49;
constexpr uint32_t kJdiagDeletedEntryRemoved = 50;
constexpr uint32_t kHomeBatch = 2048;
constexpr int32_t kReviewHomeLoggedOnly = 2048;
constexpr int32_t kReviewPresyncedRecordOnly = 8192;
constexpr uint64_t kFirstUnreservedRecord = NTFS_SYSTEM_RECORDS;

// The inode whose data the calling thread's sync pass wrote just before the
// inode's own bracket (j_sync_presynced), or null.
thread_local ntfs_inode* t_presynced = nullptr;

uint32_t HomeSlot(uint16_t attr, uint64_t vcn) {
  return static_cast<uint32_t>((((uint64_t{attr} ^ (vcn << 11)) * 0x3779B97F4A7C15ull) >> 40) & (J_DBT_HASH - 1));
}

// The hash slot of {attr, vcn}, or -1.  REQUIRES: state_lock.
int64_t FindSlot(const ntfs_journal* j, uint16_t attr, uint64_t vcn) {
  uint32_t s = HomeSlot(attr, vcn);
  for (uint32_t n = 0; n < J_DBT_HASH; n++, s = (s + 1) & (J_DBT_HASH - 1)) {
    const uint32_t v = j->dbt_hash[s];
    if (v == 0) return -1;
    const j_dbt_entry& e = j->dbt[v - 1];
    if (e.attr == attr && e.vcn == vcn) return s;
  }
  return -1;
}

void SetLost(ntfs_journal* j) {
  if (j->dbt_lost) return;
  j->dbt_lost = 1;
  ntfs_stat_inc(NTFS_STAT_journal_dbt_lost);
}

void Add(ntfs_journal* j, uint16_t attr, uint64_t vcn, uint64_t lcn, uint64_t first_lsn, uint64_t commit_lsn) {
  const uint32_t pos = j->nr_dbt++;
  j_dbt_entry& e = j->dbt[pos];
  e = j_dbt_entry{attr, j->dbt_heads[attr], 0, vcn, lcn, first_lsn, commit_lsn};
  if (e.next != 0) j->dbt[e.next - 1].prev = pos + 1;
  j->dbt_heads[attr] = pos + 1;
  uint32_t s = HomeSlot(attr, vcn);
  while (j->dbt_hash[s] != 0) s = (s + 1) & (J_DBT_HASH - 1);
  j->dbt_hash[s] = pos + 1;
}

// The entry at 1-based position `pos` moves to `to` (1-based): its
// neighbours, its chain head and its hash slot follow.
void Move(ntfs_journal* j, uint32_t pos, uint32_t to) {
  j_dbt_entry& e = j->dbt[pos - 1];
  if (e.prev != 0) {
    j->dbt[e.prev - 1].next = to;
  } else {
    j->dbt_heads[e.attr] = to;
  }
  if (e.next != 0) j->dbt[e.next - 1].prev = to;
  const int64_t s = FindSlot(j, e.attr, e.vcn);
  if (s >= 0) j->dbt_hash[s] = to;
  j->dbt[to - 1] = e;
}

// A recovery point advanced past a sync that made home everything logged up
// to `home`: the entry was logged again after it, so its replay may start at
// the first commit after `home`.
void Advance(ntfs_journal* j, j_dbt_entry* e, uint64_t home) {
  uint64_t first = 0;
  bool covered = false;
  for (uint32_t k = 0; k < j->nr_marks; k++) {
    const j_ckpt_mark& m = j->marks[k];
    if (m.commit_lsn <= home) {
      covered = true;
    } else if (first == 0 || m.first_lsn < first) {
      first = m.first_lsn;
    }
  }
  if (covered && first > e->first_lsn) e->first_lsn = first;
}

// Whether the table may be used for this stream's blocks.
bool TrackedStream(const ntfs_inode* ni) {
  return NIno(ni, NInoNonResident) && j_journaled(ni);
}

bool IsMft(const ntfs_inode* ni) { return ni->mft_no == FILE_MFT && !NIno(ni, NInoAttr); }

// The blocks of stream `attr` leave the table with the commit that carries
// the running snapshot (its delete).  A stream noted already keeps its note.
// REQUIRES: state_lock.
void NoteDeleted(ntfs_journal* j, uint16_t attr) {
  for (uint32_t k = 0; k < j->nr_deleted; k++) {
    if (j->deleted[k].attr == attr) return;
  }
  if (j->nr_deleted < J_DELETED_NOTES) j->deleted[j->nr_deleted++] = j_deleted_note{attr, j->tx_count + 1};
}

}  // namespace

// ---- set-up ------------------------------------------------------------------------------

int j_dbt_setup(ntfs_journal* j) {
  if (j->staging == nullptr) j->staging = static_cast<j_staged*>(kshim_alloc_pages(sizeof(j_staged) * J_STAGING));
  j->nr_staged = 0;
  j->staging_lost = 0;
  j->nr_deleted = 0;
  return j->staging != nullptr ? 0 : Q_ENOMEM;
}

void j_dbt_free(ntfs_journal* j) {
  kshim_free_pages(j->staging, sizeof(j_staged) * J_STAGING);
  j->staging = nullptr;
  j->nr_staged = 0;
}

// ---- commit ------------------------------------------------------------------------------

void j_dbt_stage(ntfs_journal* j, uint32_t attr, uint64_t vcn, int64_t lcn) {
  if (j->staging == nullptr) return;
  if (j->nr_staged >= J_STAGING) {
    j->staging_lost = 1;
    return;
  }
  j->staging[j->nr_staged++] = j_staged{static_cast<uint16_t>(attr), vcn, static_cast<uint64_t>(lcn)};
}

void j_dbt_merge(ntfs_journal* j, uint64_t start_lsn, uint64_t commit_lsn, uint64_t ticket) {
  // Without write-ahead, blocks go home whenever they are written, and a
  // sync before a checkpoint makes them all home: nothing to track.
  if (j->dbt == nullptr || !j_wal_enabled_locked(j)) {
    if (j->nr_staged != 0 || j->staging_lost) j->untracked++;
    j->nr_staged = 0;
    j->staging_lost = 0;
    return;
  }
  if (j->staging_lost) SetLost(j);
  for (uint32_t i = 0; i < j->nr_staged && !j->dbt_lost; i++) {
    const j_staged& b = j->staging[i];
    const int64_t s = FindSlot(j, b.attr, b.vcn);
    if (s >= 0) {
      j_dbt_entry& e = j->dbt[j->dbt_hash[s] - 1];
      e.commit_lsn = commit_lsn;
      e.lcn = b.lcn;
    } else if (j->nr_dbt >= J_DBT) {
      SetLost(j);
    } else {
      Add(j, b.attr, b.vcn, b.lcn, start_lsn, commit_lsn);
    }
  }
  // Streams whose delete this commit covers hold the log no more.
  for (uint32_t k = 0; k < j->nr_deleted;) {
    if (j->deleted[k].ticket > ticket) {
      k++;
      continue;
    }
    const uint16_t attr = j->deleted[k].attr;
    uint32_t dropped = 0;
    while (j->dbt_heads[attr] != 0) {
      const j_dbt_entry& e = j->dbt[j->dbt_heads[attr] - 1];
      const int64_t s = FindSlot(j, e.attr, e.vcn);
      if (s < 0) break;
      j_dbt_remove(j, static_cast<uint32_t>(s));
      dropped++;
    }
    ntfs_stat_add(NTFS_STAT_journal_dbt_drops, static_cast<int32_t>(dropped));
    j->deleted[k] = j->deleted[--j->nr_deleted];
  }
  ntfs_stat_set(NTFS_STAT_journal_dbt_n, static_cast<int32_t>(j->nr_dbt));
  ntfs_stat_max(NTFS_STAT_journal_dbt_max, static_cast<int32_t>(j->nr_dbt));
  j->marks[j->marks_head] = j_ckpt_mark{start_lsn, commit_lsn, ticket};
  j->marks_head = (j->marks_head + 1) % J_CKPT_MARKS;
  j->nr_marks = std::min(j->nr_marks + 1, J_CKPT_MARKS);
  j->nr_staged = 0;
  j->staging_lost = 0;
}

void j_dbt_merge_none(ntfs_journal* j) {
  j->nr_staged = 0;
  j->staging_lost = 0;
}

void j_dbt_remove(ntfs_journal* j, uint32_t slot) {
  const uint32_t pos = j->dbt_hash[slot];
  j_dbt_entry& e = j->dbt[pos - 1];
  if (e.prev != 0) {
    j->dbt[e.prev - 1].next = e.next;
  } else {
    j->dbt_heads[e.attr] = e.next;
  }
  if (e.next != 0) j->dbt[e.next - 1].prev = e.prev;
  // Backward shift: the probe run after the hole closes up.
  uint32_t hole = slot;
  j->dbt_hash[hole] = 0;
  for (uint32_t s = (hole + 1) & (J_DBT_HASH - 1); j->dbt_hash[s] != 0; s = (s + 1) & (J_DBT_HASH - 1)) {
    const j_dbt_entry& o = j->dbt[j->dbt_hash[s] - 1];
    const uint32_t home = HomeSlot(o.attr, o.vcn);
    // Stays when its home lies cyclically in (hole, s].
    const bool stays = hole <= s ? (hole < home && home <= s) : (hole < home || home <= s);
    if (stays) continue;
    j->dbt_hash[hole] = j->dbt_hash[s];
    j->dbt_hash[s] = 0;
    hole = s;
  }
  const uint32_t last = j->nr_dbt;
  if (pos != last) Move(j, last, pos);
  j->nr_dbt--;
}

bool j_dbt_block_home(ntfs_journal* j, uint16_t attr, uint64_t vcn, uint64_t home) {
  const int64_t s = FindSlot(j, attr, vcn);
  if (s < 0) return false;
  j_dbt_entry& e = j->dbt[j->dbt_hash[s] - 1];
  if (e.commit_lsn > home) {
    Advance(j, &e, home);
    return false;
  }
  j_dbt_remove(j, static_cast<uint32_t>(s));
  return true;
}

void j_dbt_note_deleted(ntfs_journal* j, ntfs_inode* ni) {
  if (j->dbt == nullptr || !TrackedStream(ni) || IsMft(ni)) return;
  const ntfs_inode* base = NIno(ni, NInoAttr) && ni->base_ni != nullptr ? ni->base_ni : ni;
  if (!NIno(ni, NInoDeleted) && !NIno(base, NInoDeleted)) return;
  const int32_t attr = j_attr_find(j, ni);
  if (attr > 0) NoteDeleted(j, static_cast<uint16_t>(attr));
}

void j_inode_freed(ntfs_inode* ni) {
  ntfs_journal* j = ni->vol->journal;
  if (j == nullptr || j->dbt == nullptr) return;
  const uint64_t mref = ntfs_mref_make(ni->mft_no, ni->seq_no);
  lck_mtx_lock(j->state_lock);
  if ((j->flags & J_CAPTURE_ON) != 0) {
    // Index and bitmap streams are the ones the table tracks outside the
    // system files; a stream without blocks in the table needs no note.
    for (uint32_t i = 1; i < j->nr_attrs; i++) {
      const j_attr& a = j->attrs[i];
      if (a.file_reference == mref && (a.type == AT_INDEX_ALLOCATION || a.type == AT_BITMAP) &&
          j->dbt_heads[i] != 0) {
        NoteDeleted(j, static_cast<uint16_t>(i));
      }
    }
  }
  lck_mtx_unlock(j->state_lock);
}

// ---- home ----------------------------------------------------------------------------------

uint64_t j_home_mark(ntfs_inode* ni) {
  ntfs_journal* j = ni->vol->journal;
  if (j == nullptr || (!IsMft(ni) && !TrackedStream(ni))) return 0;
  lck_mtx_lock(j->state_lock);
  uint64_t mark = 0;
  if (j->dbt != nullptr && j_wal_enabled_locked(j) && j->nr_dbt > 0) mark = j->commit_lsn;
  // The $MFT buffers written as shadows so far are done before the sync.
  if (mark != 0 && IsMft(ni)) j_wal_drain_locked(j);
  lck_mtx_unlock(j->state_lock);
  return mark;
}

void j_home_done(ntfs_inode* ni, uint64_t home) {
  ntfs_volume* vol = ni->vol;
  ntfs_journal* j = vol->journal;
  if (home == 0 || j == nullptr || j->dbt == nullptr || ntfs_volume_dead(vol)) return;
  const bool by_pages = !IsMft(ni) && ntfs_tunable(NTFS_TUN_journal_dbt_pageout) != 0 &&
                        (ni->type == AT_INDEX_ALLOCATION || ni->type == AT_BITMAP);
  if (!by_pages) {
    lck_mtx_lock(j->state_lock);
    const int32_t attr = IsMft(ni) ? 0 : j_attr_find(j, ni);
    uint32_t removed = 0;
    std::vector<uint64_t> gone;
    for (uint32_t pos = attr >= 0 ? j->dbt_heads[attr] : 0; pos != 0; pos = j->dbt[pos - 1].next) {
      j_dbt_entry& e = j->dbt[pos - 1];
      if (e.commit_lsn <= home) {
        gone.push_back(e.vcn);
      } else {
        Advance(j, &e, home);
      }
    }
    for (const uint64_t vcn : gone) {
      const int64_t s = FindSlot(j, static_cast<uint16_t>(attr), vcn);
      if (s >= 0) {
        j_dbt_remove(j, static_cast<uint32_t>(s));
        removed++;
      }
    }
    ntfs_stat_set(NTFS_STAT_journal_dbt_n, static_cast<int32_t>(j->nr_dbt));
    lck_mtx_unlock(j->state_lock);
    ntfs_stat_add(NTFS_STAT_journal_dbt_homed, static_cast<int32_t>(removed));
    return;
  }
  // Index and bitmap blocks: home when the page cache holds no newer
  // content for them.
  const uint32_t shift = vol->cluster_size_shift;
  const int64_t block = std::max<int64_t>(vol->cluster_size, 4096);
  for (uint32_t pass = 0; pass < kHomePasses; pass++) {
    std::vector<uint64_t> vcns;
    lck_mtx_lock(j->state_lock);
    const int32_t attr = j_attr_find(j, ni);
    for (uint32_t pos = attr >= 0 ? j->dbt_heads[attr] : 0; pos != 0 && vcns.size() < kHomeBatch;
         pos = j->dbt[pos - 1].next) {
      if (j->dbt[pos - 1].commit_lsn <= home) vcns.push_back(j->dbt[pos - 1].vcn);
    }
    lck_mtx_unlock(j->state_lock);
    if (vcns.empty() || ni->vn == nullptr) return;
    const int64_t cache_size = ubc_getsize(ni->vn);
    std::vector<uint64_t> clean;
    for (const uint64_t vcn : vcns) {
      bool home_now = true;
      const int64_t start = static_cast<int64_t>(vcn << shift);
      for (int64_t at = start & ~static_cast<int64_t>(PAGE_MASK); at < start + block && home_now; at += PAGE_SIZE) {
        int flags = 0;
        const int found = ubc_page_op(ni->vn, at, 0, nullptr, &flags);
        ntfs_page_deleted_index_event(ni, kJdiagDeletedPageQueried, static_cast<uint64_t>(at) >> 12,
                                      (static_cast<uint64_t>(found) & 0xFF) | (static_cast<uint64_t>(flags) & 0xFF) << 8);
        if (found != 0) {
          if (ntfs_tunable(NTFS_TUN_journal_dbt_eof) != 0 && at >= cache_size) {
            ntfs_stat_inc(NTFS_STAT_journal_dbt_eof_keeps);
            home_now = false;
          }
        } else if ((flags & (UPL_POP_DIRTY | UPL_POP_BUSY)) != 0) {
          home_now = false;
        }
      }
      if (home_now) clean.push_back(vcn);
    }
    uint32_t removed = 0;
    lck_mtx_lock(j->state_lock);
    const int32_t a = j_attr_find(j, ni);
    for (const uint64_t vcn : clean) {
      const int64_t s = a >= 0 ? FindSlot(j, static_cast<uint16_t>(a), vcn) : -1;
      if (s >= 0 && j->dbt[j->dbt_hash[s] - 1].commit_lsn <= home) {
        j_dbt_remove(j, static_cast<uint32_t>(s));
        removed++;
      }
    }
    ntfs_stat_set(NTFS_STAT_journal_dbt_n, static_cast<int32_t>(j->nr_dbt));
    lck_mtx_unlock(j->state_lock);
    ntfs_stat_add(NTFS_STAT_journal_dbt_clean, static_cast<int32_t>(removed));
    if (vcns.size() < kHomeBatch) return;
  }
}

bool j_dbt_tracks(ntfs_inode* ni) {
  return ntfs_tunable(NTFS_TUN_journal_dbt_pageout) != 0 && TrackedStream(ni) && ni->vol->journal != nullptr &&
         ni->vol->journal->dbt != nullptr && j_wal_enabled(ni->vol);
}

void j_dbt_pageout_done(ntfs_inode* ni, int64_t offset, int64_t length, uint64_t lsn) {
  ntfs_volume* vol = ni->vol;
  ntfs_journal* j = vol->journal;
  if (lsn == 0 || lsn == ~uint64_t{0} || length < PAGE_SIZE || !j_dbt_tracks(ni) || ntfs_volume_dead(vol)) return;
  const uint32_t shift = vol->cluster_size_shift;
  uint32_t removed = 0;
  lck_mtx_lock(j->state_lock);
  const int32_t attr = j_attr_find(j, ni);
  if (attr >= 0 && j->nr_dbt > 0) {
    const bool deleted_index = ntfs_page_is_deleted_index(ni);
    for (int64_t at = offset; at < offset + length; at += vol->cluster_size) {
      const uint64_t vcn = static_cast<uint64_t>(at) >> shift;
      const int64_t s = deleted_index ? FindSlot(j, static_cast<uint16_t>(attr), vcn) : -1;
      const uint64_t commit_lsn = s >= 0 ? j->dbt[j->dbt_hash[s] - 1].commit_lsn : 0;
      if (!j_dbt_block_home(j, static_cast<uint16_t>(attr), vcn, lsn)) continue;
      removed++;
      if (deleted_index) {
        jdiag_event(kJdiagDeletedEntryRemoved, static_cast<uint32_t>(lsn),
                    ni->mft_no << 24 | ((static_cast<uint64_t>(at) >> 12) & 0xFFFFFF), commit_lsn);
      }
    }
  }
  ntfs_stat_set(NTFS_STAT_journal_dbt_n, static_cast<int32_t>(j->nr_dbt));
  lck_mtx_unlock(j->state_lock);
  ntfs_stat_add(NTFS_STAT_journal_dbt_pgout, static_cast<int32_t>(removed));
}

bool j_home_skip_data(ntfs_inode* ni) {
  ntfs_volume* vol = ni->vol;
  ntfs_journal* j = vol->journal;
  if (j == nullptr || ni->type != AT_DATA || ni->mft_no < kFirstUnreservedRecord || ni == vol->mft_ni ||
      ni == vol->mftmirr_ni || j_journaled(ni)) {
    return false;
  }
  const int32_t review = ntfs_tunable(NTFS_TUN_journal_review);
  // The home sync exists to bring logged blocks home for a checkpoint; user
  // data is never logged, and an ordinary sync writes it.
  if ((review & kReviewHomeLoggedOnly) != 0 && __atomic_load_n(&j->home_thread, __ATOMIC_ACQUIRE) == current_thread()) {
    return true;
  }
  // A sync pass that wrote the file's data before the file's bracket keeps
  // the bracket to the record update: the journal may take its snapshot
  // while the data goes out, not while the bracket is open.
  return (review & kReviewPresyncedRecordOnly) != 0 && t_presynced == ni && NIno(ni, NInoNonResident) &&
         !NIno(ni, NInoAttr) && !NIno(ni, NInoCompressed) && !NIno(ni, NInoEncrypted);
}

void j_sync_presynced(ntfs_inode* ni) { t_presynced = ni; }

int64_t j_truncate_floor(ntfs_inode* ni, int64_t size) {
  ntfs_volume* vol = ni->vol;
  ntfs_journal* j = vol->journal;
  if (j == nullptr || j->dbt == nullptr || ntfs_tunable(NTFS_TUN_journal_shrink) == 0 || !TrackedStream(ni)) {
    return size;
  }
  lck_mtx_lock(j->state_lock);
  int64_t floor = size;
  if (j->dbt_lost) {
    floor = INT64_MAX;
  } else {
    const int32_t attr = j_attr_find(j, ni);
    const int64_t block = std::max<int64_t>(vol->cluster_size, 4096);
    for (uint32_t pos = attr >= 0 ? j->dbt_heads[attr] : 0; pos != 0; pos = j->dbt[pos - 1].next) {
      floor = std::max(floor, static_cast<int64_t>(j->dbt[pos - 1].vcn << vol->cluster_size_shift) + block);
    }
    for (const j_pool* p : {j->current, (j->flags & J_COMMITTING) != 0 ? j->committing : nullptr}) {
      for (uint32_t k = 0; p != nullptr && attr >= 0 && k < p->pages; k++) {
        if (p->page[k].attr == attr) floor = std::max(floor, static_cast<int64_t>(p->page[k].offset) + PAGE_SIZE);
      }
    }
  }
  lck_mtx_unlock(j->state_lock);
  if (floor == size || floor == INT64_MAX) return floor;
  const int64_t unit = ni->type == AT_INDEX_ALLOCATION ? std::max<int64_t>(vol->cluster_size, ni->block_size)
                                                        : vol->cluster_size;
  return (floor + unit - 1) / unit * unit;
}
