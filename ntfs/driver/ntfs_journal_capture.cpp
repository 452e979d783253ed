// Journal capture: every change to journaled metadata is copied into the
// current capture pool before it can reach the disk: whole 1 KiB MFT record
// images, and whole page images of the journaled streams ($Bitmap's data,
// $Secure's $SDS, every $INDEX_ALLOCATION and $BITMAP).  A snapshot swaps the
// current pool with the empty second one at a quiet moment; the swapped pool
// becomes one transaction (ntfs_journal_commit.cpp).  Each capture keeps the
// block's previous image too, the undo image.
//
// A capture never allocates and never fails the operation: a full pool or
// table only marks the pool overflowed (it is then never logged) and drops
// protection, so the volume's dirty bit goes to disk instead.
//
// Everything here runs under the journal's state mutex, inside every metadata
// change: a hash probe and one copy.  The only other lock touched, a stream's
// runlist lock, is tried and never waited for (the capturing operation may
// hold it).

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_journal_state.h"
#include "ntfs/driver/ntfs_runlist.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace {

constexpr uint32_t kJdiagIndexPageCaptured = 40;

uint32_t RecordSlot(uint64_t mft_no) { return static_cast<uint32_t>((mft_no * 14769) & (J_RECORD_HASH - 1)); }
uint32_t PageSlot(uint32_t attr, uint64_t offset) {
  return static_cast<uint32_t>(((attr * 433u) ^ ((offset >> PAGE_SHIFT) * 619u)) & (J_PAGE_HASH - 1));
}

// Position of the record in the pool, or -1; *slot gets the hash slot where
// it is or would go.
int64_t FindRecord(const j_pool* p, uint64_t mft_no, uint32_t* slot) {
  uint32_t s = RecordSlot(mft_no);
  for (uint32_t n = 0; n < J_RECORD_HASH; n++, s = (s + 1) & (J_RECORD_HASH - 1)) {
    const uint32_t v = p->record_hash[s];
    if (v == 0) break;
    if (p->record_no[v - 1] == mft_no) {
      if (slot != nullptr) *slot = s;
      return v - 1;
    }
  }
  if (slot != nullptr) *slot = s;
  return -1;
}

int64_t FindPage(const j_pool* p, uint32_t attr, uint64_t offset, uint32_t* slot) {
  uint32_t s = PageSlot(attr, offset);
  for (uint32_t n = 0; n < J_PAGE_HASH; n++, s = (s + 1) & (J_PAGE_HASH - 1)) {
    const uint32_t v = p->page_hash[s];
    if (v == 0) break;
    if (p->page[v - 1].attr == attr && p->page[v - 1].offset == offset) {
      if (slot != nullptr) *slot = s;
      return v - 1;
    }
  }
  if (slot != nullptr) *slot = s;
  return -1;
}

// The stream identity of an inode as the log names it.
struct StreamId {
  uint64_t file_reference;
  uint32_t type;
  uint32_t index_block_size;
  const uint8_t* name;
  uint32_t name_bytes;
};

StreamId IdOf(const ntfs_inode* ni) {
  const ntfs_inode* base = NInoAttrInode(ni) && ni->base_ni != nullptr ? ni->base_ni : ni;
  StreamId id{};
  id.file_reference = (uint64_t{base->seq_no} << 48) | (ni->mft_no & 0xFFFFFFFFFFFFull);
  id.type = ni->type;
  id.index_block_size = ni->type == AT_INDEX_ALLOCATION ? ni->block_size : 0;
  id.name = reinterpret_cast<const uint8_t*>(ni->name);
  id.name_bytes = ni->name_len * 2;
  return id;
}

bool Journaled(const ntfs_inode* ni) { return j_journaled(ni); }

// The attribute index of a stream, added when new: -1 when the table is full
// or the name too long.  REQUIRES: state_lock.
int32_t AttrLookup(ntfs_journal* j, const StreamId& id, bool add) {
  for (uint32_t i = 0; i < j->nr_attrs; i++) {
    const j_attr& a = j->attrs[i];
    if (a.file_reference == id.file_reference && a.type == id.type && a.name_bytes == id.name_bytes &&
        (id.name_bytes == 0 || memcmp(a.name, id.name, id.name_bytes) == 0)) {
      return static_cast<int32_t>(i);
    }
  }
  if (!add) return -1;
  if (j->nr_attrs >= J_ATTRS_NEAR_FULL) {
    j->flags |= J_ATTRS_FULLISH;
    j_drop_protection(j, J_RISK_ATTR_FULLISH);
  }
  if (j->nr_attrs >= J_ATTRS || id.name_bytes > sizeof(j_attr::name)) return -1;
  j_attr& a = j->attrs[j->nr_attrs];
  a = j_attr{};
  a.file_reference = id.file_reference;
  a.type = id.type;
  a.index_block_size = id.index_block_size;
  a.name_bytes = id.name_bytes;
  if (id.name_bytes != 0) memcpy(a.name, id.name, id.name_bytes);
  ntfs_stat_max(NTFS_STAT_journal_attr_max, static_cast<int32_t>(j->nr_attrs + 1));
  return static_cast<int32_t>(j->nr_attrs++);
}

void PoolOverflow(ntfs_journal* j, j_pool* p) {
  p->overflow = 1;
  if (!p->overflow_noted) {
    p->overflow_noted = 1;
    ntfs_stat_inc(NTFS_STAT_journal_overflows);
  }
  j_drop_protection(j, J_RISK_POOL_OVERFLOW);
}

// After every capture: count it, and ask for a snapshot when the pool grows
// large, else make sure the timer runs.  REQUIRES: state_lock.
void Captured(ntfs_journal* j) {
  j->captures++;
  if ((j_level() & J_LEVEL_COMMIT) == 0 || (j->flags & J_STOPPING) != 0) return;
  const j_pool* p = j->current;
  if ((j->flags & J_SNAPSHOT_WANTED) == 0 && (p->records > J_POOL_RECORDS_WANT || p->pages > J_POOL_PAGES_WANT)) {
    j->flags |= J_SNAPSHOT_WANTED;
    j->wanted_at_ns = j_now_ns();
    j_arm_timer(j, 0);
  } else if ((j->flags & J_TIMER_ARMED) == 0) {
    j_arm_timer(j, static_cast<uint32_t>(ntfs_tunable(NTFS_TUN_journal_period_ms)));
  }
}

bool CaptureOn(const ntfs_journal* j) { return (j->flags & J_CAPTURE_ON) != 0 && !j->broken; }

}  // namespace

bool j_journaled(const ntfs_inode* ni) {
  if (ni->type == AT_INDEX_ALLOCATION || ni->type == AT_BITMAP) return true;
  if (ni->type != AT_DATA) return false;
  if (ni->mft_no == FILE_Bitmap) return ni->name_len == 0;
  return ni->mft_no == FILE_Secure && ni->name_len > 0;
}

int64_t j_pool_find_record(const j_pool* p, uint64_t mft_no) { return FindRecord(p, mft_no, nullptr); }

int64_t j_pool_find_page(const j_pool* p, uint32_t attr, uint64_t offset) {
  return FindPage(p, attr, offset, nullptr);
}

int32_t j_attr_find(ntfs_journal* j, const ntfs_inode* ni) { return AttrLookup(j, IdOf(ni), false); }

// ---- set-up ------------------------------------------------------------------------------

namespace {
constexpr size_t kRecordsBytes = size_t{J_POOL_RECORDS} * J_RECORD_BYTES;  // a pool's records or their undo
constexpr size_t kPagesBytes = size_t{J_POOL_PAGES} * PAGE_SIZE;         // a pool's pages or their undo
}  // namespace

void j_pool_empty(j_pool* p) {
  p->records = 0;
  p->pages = 0;
  p->overflow = 0;
  p->unresolved = 0;
  p->overflow_noted = 0;
  memset(p->record_hash, 0, sizeof p->record_hash);
  memset(p->page_hash, 0, sizeof p->page_hash);
}

size_t j_pool_give_back(j_pool* p) {
  // Only the images below the counts were written since the pool was last
  // given back (a pool fills from its first slot).  The areas are whole pages
  // of their own, so the used part rounded up to 64 KiB (any page size) stays
  // inside them.  The first part of each stays: every snapshot writes it
  // again, and given back it would be faulted in again by the next one.
  constexpr size_t kRound = size_t{1} << 16;
  auto used = [](size_t bytes, size_t area) { return std::min(area, (bytes + kRound - 1) & ~(kRound - 1)); };
  const size_t records = used(size_t{p->records} * J_RECORD_BYTES, kRecordsBytes);
  const size_t pages = used(size_t{p->pages} * PAGE_SIZE, kPagesBytes);
  constexpr size_t kKeepRecords = size_t{J_POOL_RECORDS_KEEP} * J_RECORD_BYTES;
  const size_t keep_pages = size_t{J_POOL_PAGES_KEEP} * PAGE_SIZE;
  j_pool_empty(p);
  size_t bytes = 0;
  if (records > kKeepRecords) {
    const size_t n = records - kKeepRecords;
    bytes += kshim_give_back(p->record_images + kKeepRecords, n) + kshim_give_back(p->record_undo + kKeepRecords, n);
  }
  if (pages > keep_pages) {
    const size_t n = pages - keep_pages;
    bytes += kshim_give_back(p->page_images + keep_pages, n) + kshim_give_back(p->page_undo + keep_pages, n);
  }
  return bytes;
}

size_t j_pools_give_back(ntfs_journal* j) {
  if ((j->flags & J_COMMITTING) != 0) return 0;
  size_t bytes = 0;
  for (j_pool* p : {j->current, j->committing}) {
    if (p == nullptr || !j_pool_is_empty(p)) continue;
    bytes += kshim_give_back(p->record_images, kRecordsBytes);
    bytes += kshim_give_back(p->record_undo, kRecordsBytes);
    bytes += kshim_give_back(p->page_images, kPagesBytes);
    bytes += kshim_give_back(p->page_undo, kPagesBytes);
  }
  return bytes;
}

int j_capture_setup(ntfs_journal* j) {
  ntfs_volume* vol = j->vol;
  if (vol->cluster_size != J_CHUNK || vol->mft_record_size != J_RECORD_BYTES ||
      (PAGE_SIZE != 4096 && PAGE_SIZE != 8192 && PAGE_SIZE != 16384)) {
    ntfs_stat_inc(NTFS_STAT_journal_unsupported);
    return Q_ENOTSUP;
  }
  if (vol->mft_io_size > static_cast<uint32_t>(PAGE_SIZE)) return Q_ENOTSUP;
  // Tables made here come zeroed, which is what emptying them would write:
  // a mount does not clear (and so touch) memory it may never use.  The
  // large ones (the pools' 40 MiB of images, the dirty block table, the
  // dumps, the attribute table, the shadows' spare pages) are pages of their
  // own (kshim_alloc_pages), which take memory only as the volume fills
  // them; from the heap they were cleared by hand whenever it served them
  // from memory it held (the 64 spare pages alone were 64 page faults and
  // clears on every read-write mount, for buffers that a shadow's copy
  // fills before anyone reads them).  Only tables kept from an earlier
  // set-up are emptied.
  if (j->attrs == nullptr) j->attrs = static_cast<j_attr*>(kshim_alloc_pages(sizeof(j_attr) * J_ATTRS));
  bool pool_fresh[2] = {false, false};
  const bool dbt_fresh = j->dbt_hash == nullptr && j->dbt_heads == nullptr;
  for (int i = 0; i < 2; ++i) {
    j_pool** pp = i == 0 ? &j->current : &j->committing;
    if (*pp != nullptr) continue;
    auto* p = static_cast<j_pool*>(kshim_alloc_pages(sizeof(j_pool)));
    if (p == nullptr) break;
    *pp = p;
    pool_fresh[i] = true;
    p->record_images = static_cast<uint8_t*>(kshim_alloc_pages(kRecordsBytes));
    p->record_undo = static_cast<uint8_t*>(kshim_alloc_pages(kRecordsBytes));
    p->page_images = static_cast<uint8_t*>(kshim_alloc_pages(kPagesBytes));
    p->page_undo = static_cast<uint8_t*>(kshim_alloc_pages(kPagesBytes));
  }
  if (j->spare_pages == nullptr) j->spare_pages = static_cast<uint8_t*>(kshim_alloc_pages(size_t{J_MAPPED} * PAGE_SIZE));
  if (j->dbt == nullptr) j->dbt = static_cast<j_dbt_entry*>(kshim_alloc_pages(sizeof(j_dbt_entry) * J_DBT));
  if (j->dbt_hash == nullptr) j->dbt_hash = static_cast<uint32_t*>(kshim_alloc_pages(sizeof(uint32_t) * J_DBT_HASH));
  if (j->dbt_heads == nullptr) j->dbt_heads = static_cast<uint32_t*>(kshim_alloc(sizeof(uint32_t) * J_ATTRS));
  if (j->dump == nullptr) j->dump = static_cast<uint8_t*>(kshim_alloc_pages(J_DUMP_BYTES));
  if (j->dump_scratch == nullptr) j->dump_scratch = static_cast<uint8_t*>(kshim_alloc(J_DUMP_SCRATCH));
  bool ok = j->attrs != nullptr && j->spare_pages != nullptr && j->dump != nullptr && j->dump_scratch != nullptr &&
            j->dbt != nullptr && j->dbt_hash != nullptr && j->dbt_heads != nullptr;
  for (j_pool* p : {j->current, j->committing}) {
    ok = ok && p != nullptr && p->record_images != nullptr && p->record_undo != nullptr &&
         p->page_images != nullptr && p->page_undo != nullptr;
  }
  if (!ok) return Q_ENOMEM;
  lck_mtx_lock(j->state_lock);
  if (!pool_fresh[0]) j_pool_empty(j->current);
  if (!pool_fresh[1]) j_pool_empty(j->committing);
  j->flags &= ~(J_COMMITTING | J_SNAPSHOT_WANTED | J_ATTRS_FULLISH);
  j->nr_mapped = 0;
  // No page is mapped now, so no shadow is out: every spare page is free.
  for (uint32_t i = 0; i < J_MAPPED; i++) j->spare[i] = j->spare_pages + size_t{i} * PAGE_SIZE;
  j->nr_spare = J_MAPPED;
  j_dbt_empty(j, dbt_fresh);
  j->nr_marks = 0;
  // Entry 0 is always $MFT's $DATA.
  j->attrs[0] = j_attr{};
  j->attrs[0].file_reference = (uint64_t{vol->mft_ni != nullptr ? vol->mft_ni->seq_no : 1u} << 48) | FILE_MFT;
  j->attrs[0].type = AT_DATA;
  j->nr_attrs = 1;
  j->flags |= J_CAPTURE_ON;
  lck_mtx_unlock(j->state_lock);
  return 0;
}

void j_capture_free(ntfs_journal* j) {
  if (j->state_lock != nullptr) lck_mtx_lock(j->state_lock);
  j->flags &= ~J_CAPTURE_ON;
  j->nr_mapped = 0;
  if (j->state_lock != nullptr) lck_mtx_unlock(j->state_lock);
  for (j_pool** pp : {&j->current, &j->committing}) {
    j_pool* p = *pp;
    if (p == nullptr) continue;
    kshim_free_pages(p->record_images, kRecordsBytes);
    kshim_free_pages(p->record_undo, kRecordsBytes);
    kshim_free_pages(p->page_images, kPagesBytes);
    kshim_free_pages(p->page_undo, kPagesBytes);
    kshim_free_pages(p, sizeof(j_pool));
    *pp = nullptr;
  }
  kshim_free_pages(j->spare_pages, size_t{J_MAPPED} * PAGE_SIZE);
  j->spare_pages = nullptr;
  j->nr_spare = 0;
  kshim_free_pages(j->attrs, sizeof(j_attr) * J_ATTRS);
  j->attrs = nullptr;
  kshim_free_pages(j->dump, J_DUMP_BYTES);
  kshim_free(j->dump_scratch);
  kshim_free_pages(j->dbt, sizeof(j_dbt_entry) * J_DBT);
  kshim_free_pages(j->dbt_hash, sizeof(uint32_t) * J_DBT_HASH);
  kshim_free(j->dbt_heads);
  j->dump = nullptr;
  j->dump_scratch = nullptr;
  j->dbt = nullptr;
  j->dbt_hash = nullptr;
  j->dbt_heads = nullptr;
  j->nr_attrs = 0;
}

// ---- records -------------------------------------------------------------------------------

int64_t j_mft_record_lcn(ntfs_volume* vol, uint64_t mft_no) {
  ntfs_inode* mft = vol->mft_ni;
  if (mft == nullptr || mft->rl.lock == nullptr) return LCN_ENOENT;
  const int64_t vcn = static_cast<int64_t>((mft_no * J_RECORD_BYTES) >> vol->cluster_size_shift);
  // A growth of $MFT captures records while it holds the lock exclusively.
  if (kshim_rw_owned_exclusive(mft->rl.lock)) return ntfs_rl_vcn_to_lcn(mft->rl.rl.rl, vcn, nullptr);
  if (!lck_rw_try_lock(mft->rl.lock, LCK_RW_TYPE_SHARED)) return LCN_RL_NOT_MAPPED;
  const int64_t lcn = ntfs_rl_vcn_to_lcn(mft->rl.rl.rl, vcn, nullptr);
  lck_rw_unlock_shared(mft->rl.lock);
  return lcn;
}

void j_capture_record(ntfs_volume* vol, uint64_t mft_no, const uint8_t* image, const uint8_t* previous) {
  ntfs_journal* j = vol->journal;
  // Capture runs only on volumes of 1 KiB records (see j_capture_setup).
  if (j == nullptr || (j->flags & J_CAPTURE_ON) == 0) return;
  if (mft_no == FILE_Volume && vol->nodirty) return;  // the dirty bit is written outside the log
  lck_mtx_lock(j->state_lock);
  if (!CaptureOn(j)) {
    lck_mtx_unlock(j->state_lock);
    return;
  }
  j_pool* p = j->current;
  p->mft_attr = 0;
  uint32_t slot = 0;
  int64_t at = FindRecord(p, mft_no, &slot);
  if (at < 0) {
    if (p->records >= J_POOL_RECORDS) {
      ntfs_stat_inc(NTFS_STAT_journal_ovf_rec);
      PoolOverflow(j, p);
      lck_mtx_unlock(j->state_lock);
      return;
    }
    if (p->records >= J_POOL_RECORDS_RISK) j_drop_protection(j, J_RISK_RECORDS);
    at = p->records++;
    p->record_no[at] = mft_no;
    // Taken now, so that the commit need not wait for $MFT's runlist lock:
    // a thread holding it may be waiting for that commit.  The lock is only
    // tried (the state mutex is held).
    p->record_lcn[at] = j_mft_record_lcn(vol, mft_no);
    p->record_hash[slot] = static_cast<uint32_t>(at + 1);
    // The undo image: what the committing pool logs for the record, else the
    // image this change replaced.
    const uint8_t* undo = previous;
    if ((j->flags & J_COMMITTING) != 0) {
      const int64_t c = FindRecord(j->committing, mft_no, nullptr);
      if (c >= 0) undo = j->committing->record_images + size_t(c) * J_RECORD_BYTES;
    }
    p->record_has_undo[at] = undo != nullptr;
    if (undo != nullptr) memcpy(p->record_undo + size_t(at) * J_RECORD_BYTES, undo, J_RECORD_BYTES);
  } else if (p->record_lcn[at] == LCN_RL_NOT_MAPPED) {
    p->record_lcn[at] = j_mft_record_lcn(vol, mft_no);
  }
  memcpy(p->record_images + size_t(at) * J_RECORD_BYTES, image, J_RECORD_BYTES);
  Captured(j);
  lck_mtx_unlock(j->state_lock);
}

// ---- pages -----------------------------------------------------------------------------------

void j_page_mapped(ntfs_inode* ni, int64_t offset, upl_t upl, const uint8_t* data) {
  ntfs_volume* vol = ni->vol;
  ntfs_journal* j = vol->journal;
  if (j == nullptr || (j->flags & J_CAPTURE_ON) == 0 || !Journaled(ni)) return;
  lck_mtx_lock(j->state_lock);
  if (!CaptureOn(j)) {
    lck_mtx_unlock(j->state_lock);
    return;
  }
  if (j->nr_mapped >= J_MAPPED) {
    ntfs_stat_inc(NTFS_STAT_journal_ovf_map);
    j->current->overflow = 1;
    j_drop_protection(j, J_RISK_MAPS_FULL);
    lck_mtx_unlock(j->state_lock);
    return;
  }
  uint8_t* shadow = nullptr;
  if ((j_level() & J_LEVEL_WAL) != 0 && j->nr_spare > 0) {
    // A page the current pool holds already has its undo image there.
    const int32_t attr = AttrLookup(j, IdOf(ni), false);
    if (attr < 0 || FindPage(j->current, static_cast<uint32_t>(attr), static_cast<uint64_t>(offset), nullptr) < 0) {
      shadow = j->spare[--j->nr_spare];
      memcpy(shadow, data, PAGE_SIZE);
    }
  }
  j->mapped[j->nr_mapped++] = j_mapped_page{upl, ni, offset, data, shadow};
  if (j->nr_mapped >= J_MAPPED_RISK) j_drop_protection(j, J_RISK_MAPS);
  lck_mtx_unlock(j->state_lock);
}

void j_page_unmapped(ntfs_inode* ni, upl_t upl, bool dirty) {
  ntfs_volume* vol = ni->vol;
  ntfs_journal* j = vol->journal;
  if (j == nullptr || !Journaled(ni)) return;
  lck_mtx_lock(j->state_lock);
  uint32_t k = 0;
  while (k < j->nr_mapped && j->mapped[k].upl != upl) k++;
  if (k == j->nr_mapped) {
    lck_mtx_unlock(j->state_lock);
    return;
  }
  const j_mapped_page e = j->mapped[k];
  j->mapped[k] = j->mapped[--j->nr_mapped];
  if (dirty && CaptureOn(j) && NInoNonResidentData(ni)) {
    j_pool* p = j->current;
    const int32_t attr = AttrLookup(j, IdOf(ni), true);
    if (attr < 0) {
      ntfs_stat_inc(NTFS_STAT_journal_ovf_attr);
      p->overflow = 1;
      j_drop_protection(j, J_RISK_ATTR_SLOT);
    } else {
      const uint64_t offset = static_cast<uint64_t>(e.offset);
      uint32_t slot = 0;
      int64_t at = FindPage(p, static_cast<uint32_t>(attr), offset, &slot);
      bool ok = true;
      if (at < 0) {
        if (p->pages >= J_POOL_PAGES) {
          ntfs_stat_inc(NTFS_STAT_journal_ovf_pg);
          PoolOverflow(j, p);
          ok = false;
        } else {
          if (p->pages > J_POOL_PAGES_RISK) j_drop_protection(j, J_RISK_PAGES);
          at = p->pages++;
          p->page_hash[slot] = static_cast<uint32_t>(at + 1);
          j_page& pg = p->page[at];
          pg = j_page{};
          pg.attr = static_cast<uint16_t>(attr);
          pg.offset = offset;
          const uint8_t* undo = e.shadow;
          if ((j->flags & J_COMMITTING) != 0) {
            const int64_t c = FindPage(j->committing, static_cast<uint32_t>(attr), offset, nullptr);
            if (c >= 0) undo = j->committing->page_images + size_t(c) * PAGE_SIZE;
          }
          p->page_has_undo[at] = undo != nullptr;
          if (undo != nullptr) memcpy(p->page_undo + size_t(at) * PAGE_SIZE, undo, PAGE_SIZE);
        }
      }
      if (ok) {
        j_page& pg = p->page[at];
        pg.is_index = ni->type == AT_INDEX_ALLOCATION;
        const int64_t size = ntfs_inode_sizes_get(ni).data;
        pg.valid = static_cast<uint32_t>(std::clamp<int64_t>(size - e.offset, 0, PAGE_SIZE));
        memcpy(p->page_images + size_t(at) * PAGE_SIZE, e.data, PAGE_SIZE);
        if (pg.is_index) {
          jdiag_event(kJdiagIndexPageCaptured, static_cast<uint32_t>(j->tx_count + 1),
                      ni->mft_no << 24 | ((offset >> 12) & 0xFFFFFF),
                      uint64_t{p->page_has_undo[at]} | (e.shadow != nullptr ? 2u : 0u));
        }
        for (int64_t& l : pg.lcn) l = LCN_RL_NOT_MAPPED;
        if (lck_rw_try_lock(ni->rl.lock, LCK_RW_TYPE_SHARED)) {
          const uint8_t shift = vol->cluster_size_shift;
          for (uint32_t c = 0; c < 4 && int64_t{c} * J_CHUNK < PAGE_SIZE; c++) {
            const int64_t vcn = (e.offset + int64_t{c} * J_CHUNK) >> shift;
            const int64_t lcn = ntfs_rl_vcn_to_lcn(ni->rl.rl.rl, vcn, nullptr);
            pg.lcn[c] = lcn;
            if (lcn < LCN_HOLE && int64_t{c} * J_CHUNK < pg.valid) {
              ntfs_stat_set(NTFS_STAT_journal_dbg_lcn, static_cast<int32_t>(lcn));
              ntfs_stat_set(NTFS_STAT_journal_dbg_ino, static_cast<int32_t>(ni->mft_no));
              ntfs_stat_set(NTFS_STAT_journal_dbg_type, static_cast<int32_t>(ni->type));
            }
          }
          lck_rw_unlock_shared(ni->rl.lock);
        } else {
          ntfs_stat_inc(NTFS_STAT_journal_dbg_trylock);
          ntfs_stat_set(NTFS_STAT_journal_dbg_ino, static_cast<int32_t>(ni->mft_no));
          ntfs_stat_set(NTFS_STAT_journal_dbg_type, static_cast<int32_t>(ni->type));
        }
        // Its newest pages stay in memory until they are logged.
        if (j_wal_enabled_locked(j)) j_wal_pin(j, ni);
        Captured(j);
      }
    }
  }
  if (e.shadow != nullptr) j->spare[j->nr_spare++] = e.shadow;
  lck_mtx_unlock(j->state_lock);
}

// ---- snapshots -----------------------------------------------------------------------------

void j_swap(ntfs_journal* j) {
  j_pool* done = j->current;
  j->current = j->committing;
  j->committing = done;
  j_pool_empty(j->current);
  j->flags |= J_COMMITTING;
  j->swap_attrs = j->nr_attrs;
  j->committing_ticket = ++j->tx_count;
  j->swap_at_ns = j_now_ns();
  j->progress++;
}

namespace {

bool Quiet(const ntfs_volume* vol) { return vol->dirty_holders == 0 && vol->busy_brackets == 0; }

// REQUIRES: the dirty-window mutex and state_lock.
void QuietSwapLocked(ntfs_volume* vol, ntfs_journal* j) {
  if ((j->flags & J_SNAPSHOT_WANTED) == 0 || !CaptureOn(j)) return;
  if (vol->dirty_state != NTFS_DIRTY_DIRTY && vol->dirty_state != NTFS_DIRTY_CLEAN) return;
  const j_pool* p = j->current;
  const bool empty = j_pool_is_empty(p);
  if ((j->flags & (J_STOPPING | J_COMMITTING)) == 0 && !empty) {
    j_raise_max(NTFS_TUN_journal_want_max_ms, static_cast<int32_t>((j_now_ns() - j->wanted_at_ns) / 1000000));
    j_swap(j);
    ntfs_stat_inc(NTFS_STAT_journal_quiet_swaps);
    thread_call_enter(j->log_call);
    j->flags &= ~J_SNAPSHOT_WANTED;
  } else if (empty) {
    j->flags &= ~J_SNAPSHOT_WANTED;
  }
  if (vol->jnl_gate != 0 && (j->flags & J_SNAPSHOT_WANTED) == 0) {
    vol->jnl_gate = 0;
    wakeup(&vol->jnl_gate);
  }
}

}  // namespace

void j_quiet_swap(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || (j->flags & J_CAPTURE_ON) == 0) return;
  lck_mtx_lock(j->state_lock);
  QuietSwapLocked(vol, j);
  lck_mtx_unlock(j->state_lock);
}

uint64_t j_snapshot_now(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return 0;
  lck_mtx_lock(j->state_lock);
  if (CaptureOn(j) && !j_pool_is_empty(j->current) && (j->flags & J_STOPPING) == 0) {
    if ((j->flags & J_SNAPSHOT_WANTED) == 0) {
      j->flags |= J_SNAPSHOT_WANTED;
      j->wanted_at_ns = j_now_ns();
    }
    if (Quiet(vol)) QuietSwapLocked(vol, j);
  }
  const uint64_t ticket = (j->flags & J_COMMITTING) != 0 ? j->committing_ticket : 0;
  lck_mtx_unlock(j->state_lock);
  return ticket;
}

void j_flush(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || (j->flags & J_CAPTURE_ON) == 0 || !j->log.open) return;
  lck_mtx_lock(j->commit_lock);
  j_log_com(j, true);
  lck_mtx_lock(j->state_lock);
  if (CaptureOn(j) && (j->flags & J_COMMITTING) == 0 &&
      !j_pool_is_empty(j->current)) {
    j_swap(j);
  }
  j->flags &= ~J_SNAPSHOT_WANTED;
  lck_mtx_unlock(j->state_lock);
  j_log_com(j, true);
  lck_mtx_unlock(j->commit_lock);
}

uint64_t j_capture_count(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return 0;
  lck_mtx_lock(j->state_lock);
  const uint64_t n = j->captures;
  lck_mtx_unlock(j->state_lock);
  return n;
}

uint32_t j_split_mode(ntfs_volume* vol) {
  const ntfs_journal* j = vol->journal;
  if (j == nullptr || (j->flags & (J_CAPTURE_ON | J_STOPPING)) != J_CAPTURE_ON) return 0;
  return static_cast<uint32_t>(ntfs_tunable(NTFS_TUN_journal_split));
}

bool j_capture_idle(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return true;
  lck_mtx_lock(j->state_lock);
  const bool idle = (j->flags & J_CAPTURE_ON) == 0 || j->broken ||
                    ((j->flags & J_COMMITTING) == 0 && j_pool_is_empty(j->current));
  lck_mtx_unlock(j->state_lock);
  return idle;
}
