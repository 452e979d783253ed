// Write-ahead: the order of home writes and log writes (see ntfs_journal.h).
//
// A block is "unlogged" while it sits in the current capture pool, or in
// the committing pool while its commit runs.  Its shadow is the undo image
// the capture kept: the committing pool's image when the block was in it,
// else the block as it was before its first change in the pool, which is
// either home already or in a logged transaction.  The committing pool is
// asked first, so a block in both pools goes home as it was before either.
//
// Save slots, the save area and the pins change only under the state mutex;
// vnode_rele never runs with it held.

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vnode.h"
#include "ntfs/core/ntfs_log.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_journal_state.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

// Size of the stack array that a taker fills under state_lock and releases after unlocking. Both
// takers loop until TakePins answers 0, so this value sets the length of one lock hold, not how
// many pins can be released.
constexpr uint32_t kUnpinBatch = 64;
constexpr int kReleaseRounds = 3;
constexpr int kQuietTries = 100;
constexpr int kLoggedWaits = 10;

// The pool that decides a block's shadow: the committing one first.
// REQUIRES: state_lock.
const j_pool* RecordPool(const ntfs_journal* j, uint64_t mft_no, int64_t* at) {
  // The committing pool counts only while J_COMMITTING is set; outside a commit the block is
  // looked up in the current pool alone. The answer and `*at` hold only as long as state_lock
  // stays held, because a swap changes what both pointers mean.
  if ((j->flags & J_COMMITTING) != 0) {
    *at = j_pool_find_record(j->committing, mft_no);
    if (*at >= 0) return j->committing;
  }
  *at = j_pool_find_record(j->current, mft_no);
  return *at >= 0 ? j->current : nullptr;
}

// The same choice for pages, by attribute index and byte offset of the page. `*at` is a position
// in the pool that is returned and must not be used with the other one; it is negative when the
// answer is null. REQUIRES: state_lock.
const j_pool* PagePool(const ntfs_journal* j, uint32_t attr, uint64_t offset, int64_t* at) {
  if ((j->flags & J_COMMITTING) != 0) {
    *at = j_pool_find_page(j->committing, attr, offset);
    if (*at >= 0) return j->committing;
  }
  *at = j_pool_find_page(j->current, attr, offset);
  return *at >= 0 ? j->current : nullptr;
}

void UnpinCall(thread_call_param_t p0, thread_call_param_t /*p1*/);

// Takes up to kUnpinBatch pins (all when `all`, else those of processed
// tickets) off the table into `out`.  REQUIRES: state_lock.
uint32_t TakePins(ntfs_journal* j, bool all, vnode_t* out) {
  uint32_t n = 0;
  // Walks down from the end because a taken entry is replaced by the last one. With 5 pins and
  // entry 2 due, entry 4 moves to position 2; it was already looked at and kept, so nothing is
  // skipped or tested twice.
  for (uint32_t i = j->nr_pins; i-- > 0 && n < kUnpinBatch;) {
    j_pin& p = j->pins[i];
    if (!all && p.ticket > j->processed_ticket) continue;
    // `wal_pin` is the 1-based position of the inode's pin, 0 for none. It is cleared here, under
    // the lock, so that a later j_wal_pin takes a new reference instead of renewing an entry that
    // is gone.
    if (p.ni != nullptr) p.ni->wal_pin = 0;
    // The vnode is null for a pin that j_inode_gone emptied. It still counts in the answer,
    // because a 0 would tell the callers that nothing is left to take.
    out[n++] = p.vn;
    const uint32_t last = --j->nr_pins;
    if (i != last) {
      // The inode of the moved pin must learn its new position, or its next renewal or removal
      // would change another inode's pin.
      p = j->pins[last];
      if (p.ni != nullptr) p.ni->wal_pin = i + 1;
    }
  }
  return n;
}

// Gives back the use references that TakePins handed over and counts those really released;
// emptied pins are passed over. Call it without state_lock.
void Rele(vnode_t* vns, uint32_t n) {
  uint32_t released = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (vns[i] == nullptr) continue;
    vnode_rele(vns[i]);
    released++;
  }
  ntfs_stat_add(NTFS_STAT_journal_wal_unpins, static_cast<int32_t>(released));
}

// The thread call behind j_wal_unpin_kick: takes the due pins in batches under the lock and
// releases each batch with the lock dropped.
void UnpinCall(thread_call_param_t p0, thread_call_param_t /*p1*/) {
  auto* j = static_cast<ntfs_journal*>(p0);
  vnode_t vns[kUnpinBatch];
  for (;;) {
    lck_mtx_lock(j->state_lock);
    const uint32_t n = TakePins(j, false, vns);
    // The flag is cleared in the same lock hold that found no due pin. A ticket processed later
    // therefore finds it 0, and the next kick starts a new run. The wakeup is for j_wal_free and
    // ntfs_wal_unpin, which sleep on this flag.
    if (n == 0) {
      j->unpin_running = 0;
      wakeup(&j->unpin_running);
      lck_mtx_unlock(j->state_lock);
      return;
    }
    lck_mtx_unlock(j->state_lock);
    Rele(vns, n);
  }
}

}  // namespace

// ---- set-up ------------------------------------------------------------------------------

int j_wal_setup(ntfs_journal* j) {
  // Each piece is allocated only when missing, so set-up can be repeated after a partial failure.
  // On Q_ENOMEM the pieces that were obtained stay in place until j_wal_free.
  if (j->pins == nullptr) j->pins = static_cast<j_pin*>(kshim_alloc(sizeof(j_pin) * J_PINS));
  if (j->save_area == nullptr) j->save_area = static_cast<uint8_t*>(kshim_alloc_pages(size_t{J_WAL_SLOTS} * PAGE_SIZE));
  if (j->unpin_call == nullptr) j->unpin_call = thread_call_allocate(UnpinCall, j);
  const int err = j_dbt_setup(j);
  return j->pins != nullptr && j->save_area != nullptr && j->unpin_call != nullptr && err == 0 ? 0 : Q_ENOMEM;
}

void j_wal_free(ntfs_journal* j) {
  if (j->unpin_call != nullptr) {
    lck_mtx_lock(j->state_lock);
    while (j->unpin_running) msleep(&j->unpin_running, j->state_lock, 0, "ntfs_wal_pin", nullptr);
    lck_mtx_unlock(j->state_lock);
    // Done without state_lock: UnpinCall takes that lock itself, so waiting for it here with the
    // lock held would never end.
    thread_call_cancel_wait(j->unpin_call);
    thread_call_free(j->unpin_call);
    j->unpin_call = nullptr;
  }
  kshim_free(j->pins);
  j->pins = nullptr;
  // Forgets the entries without a vnode_rele, so the pins have to be given back through
  // ntfs_wal_unpin before this runs.
  j->nr_pins = 0;
  kshim_free_pages(j->save_area, size_t{J_WAL_SLOTS} * PAGE_SIZE);
  j->save_area = nullptr;
  j_dbt_free(j);
}

// ---- predicates -----------------------------------------------------------------------------

bool j_wal_enabled_locked(const ntfs_journal* j) {
  // Both level bits must be set, hence the comparison with the whole mask instead of a test for
  // nonzero. Capture being on, the journal unbroken, the log open and write-ahead not stopped are
  // needed as well.
  return (j->flags & J_CAPTURE_ON) != 0 && !j->broken && j->log.open && !j->wal_stopped &&
         (j_level() & (J_LEVEL_COMMIT | J_LEVEL_WAL)) == (J_LEVEL_COMMIT | J_LEVEL_WAL);
}

// ---- $MFT buffers ---------------------------------------------------------------------------

int ntfs_wal_save(ntfs_volume* vol, buf_t bp, uint8_t* data, uint64_t first, uint32_t count, uint64_t* lsn) {
  // Swaps the unlogged records of an $MFT buffer for their shadows before its write. Answer 1
  // means `data` was changed and a slot is held until ntfs_journal_wal_buf_done is called for the
  // same `bp`; 0 means no slot is held. The limit on `count` keeps the copy within one page of the
  // save area: 4 records with 4 KiB pages, 16 with 16 KiB pages.
  ntfs_journal* j = vol->journal;
  if (j == nullptr || j->save_area == nullptr || count == 0 || count > PAGE_SIZE / J_RECORD_BYTES) return 0;
  lck_mtx_lock(j->state_lock);
  uint32_t k = 0;
  // msleep lets go of state_lock, so after each wait everything is tested again: write-ahead may
  // have stopped, or the records may have been logged and need no slot any more.
  for (;;) {
    if (!j_wal_enabled_locked(j)) {
      lck_mtx_unlock(j->state_lock);
      return 0;
    }
    bool captured = false;
    for (uint32_t i = 0; i < count && !captured; i++) {
      int64_t at = -1;
      captured = RecordPool(j, first + i, &at) != nullptr;
    }
    if (!captured) {
      lck_mtx_unlock(j->state_lock);
      return 0;
    }
    if (j->slots_used < J_WAL_SLOTS) break;
    j->save_waiter = 1;
    ntfs_stat_inc(NTFS_STAT_journal_wal_save_waits);
    msleep(&j->slots_used, j->state_lock, 0, "ntfs_wal_save", nullptr);
  }
  while (j->slots[k].bp != nullptr) k++;
  // Fewer than J_WAL_SLOTS slots are used here, so the search for a free one ended inside the
  // array. The whole buffer is saved, but only the records in `mask` are copied back later.
  uint8_t* saved = j->save_area + size_t{k} * PAGE_SIZE;
  memcpy(saved, data, size_t{count} * J_RECORD_BYTES);
  uint32_t mask = 0, shadows = 0, violations = 0;
  for (uint32_t i = 0; i < count; i++) {
    int64_t at = -1;
    const j_pool* p = RecordPool(j, first + i, &at);
    if (p == nullptr) continue;
    if (p->record_has_undo[at]) {
      memcpy(data + size_t{i} * J_RECORD_BYTES, p->record_undo + size_t(at) * J_RECORD_BYTES, J_RECORD_BYTES);
      mask |= 1u << i;
      shadows++;
    } else {
      // Captured, but without an undo image: there is no shadow to write, so the record stays in
      // the buffer as it is and protection is dropped below.
      violations++;
    }
  }
  // The slot is taken only if a record was replaced. Otherwise it stays free, and the saved copy
  // means nothing.
  if (mask != 0) {
    j->slots[k] = j_wal_slot{bp, mask, ++j->save_tickets};
    j->slots_used++;
  }
  if (violations != 0) j_drop_protection(j, J_RISK_WAL_RECORD);
  *lsn = std::min(*lsn, j->commit_lsn);
  lck_mtx_unlock(j->state_lock);
  ntfs_stat_add(NTFS_STAT_journal_wal_rec_shadows, static_cast<int32_t>(shadows));
  ntfs_stat_add(NTFS_STAT_journal_wal_violations, static_cast<int32_t>(violations));
  return mask != 0 ? 1 : 0;
}

// Ends the write of a buffer that ntfs_wal_save may have changed. Answers 1 when the newest
// records are back in `data`, 0 when no slot belongs to `bp` or the buffer could not be mapped. It
// does not ask whether write-ahead is still enabled, so a slot taken before a stop is still
// restored.
int ntfs_journal_wal_buf_done(ntfs_volume* vol, buf_t bp, uint8_t* data) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || j->save_area == nullptr) return 0;
  lck_mtx_lock(j->state_lock);
  uint32_t k = 0;
  while (k < J_WAL_SLOTS && j->slots[k].bp != bp) k++;
  if (k == J_WAL_SLOTS || j->slots_used == 0) {
    lck_mtx_unlock(j->state_lock);
    return 0;
  }
  j_wal_slot& s = j->slots[k];
  const uint8_t* saved = j->save_area + size_t{k} * PAGE_SIZE;
  if (data != nullptr) {
    // Copies back the replaced records only: mask 0x5 restores records 0 and 2, bytes 0 to 1023
    // and 2048 to 3071. The others keep what the buffer holds now.
    for (uint32_t i = 0; i < 32; i++) {
      if ((s.mask & (1u << i)) != 0) {
        memcpy(data + size_t{i} * J_RECORD_BYTES, saved + size_t{i} * J_RECORD_BYTES, J_RECORD_BYTES);
      }
    }
  }
  // The slot is freed even when `data` is null; otherwise savers and drains would wait for it
  // without end. Both sleep on `slots_used` and test their own condition again after the wakeup.
  s = j_wal_slot{};
  j->slots_used--;
  j->save_waiter = 0;
  wakeup(&j->slots_used);
  lck_mtx_unlock(j->state_lock);
  if (data == nullptr) {
    ntfs_log_error("ntfs_journal_wal_buf_done", vol->mp,
                   "Cannot map $MFT buffer to put its newest records back.  Unmount and run fsck.");
    return 0;
  }
  return 1;
}

void j_wal_drain_locked(ntfs_journal* j) {
  // The newest ticket at entry bounds the wait, so buffers saved later cannot prolong it. With a
  // mark of 7, a slot with ticket 6 is waited for and one with ticket 9 is not.
  const uint64_t mark = j->save_tickets;
  for (;;) {
    bool older = false;
    for (const j_wal_slot& s : j->slots) older |= s.bp != nullptr && s.ticket <= mark;
    if (!older) return;
    j->save_waiter = 1;
    msleep(&j->slots_used, j->state_lock, 0, "ntfs_wal_drain", nullptr);
  }
}

// ---- pages ------------------------------------------------------------------------------------

int j_page_shadow(ntfs_inode* ni, int64_t offset, uint8_t* shadow) {
  // Answers 1 when the page has a shadow (copied if `shadow` is given), -1 when it is captured
  // without one, and 0 when it is not captured or write-ahead does not apply. A null `shadow` only
  // asks: it neither drops protection nor counts a violation.
  ntfs_journal* j = ni->vol->journal;
  if (j == nullptr || !NIno(ni, NInoNonResident) || !j_journaled(ni)) return 0;
  lck_mtx_lock(j->state_lock);
  int answer = 0;
  if (j_wal_enabled_locked(j)) {
    const int32_t attr = j_attr_find(j, ni);
    int64_t at = -1;
    const j_pool* p = attr >= 0 ? PagePool(j, static_cast<uint32_t>(attr), static_cast<uint64_t>(offset), &at) : nullptr;
    if (p != nullptr && p->page_has_undo[at]) {
      answer = 1;
      if (shadow != nullptr) memcpy(shadow, p->page_undo + size_t(at) * PAGE_SIZE, PAGE_SIZE);
    } else if (p != nullptr) {
      answer = -1;
      if (shadow != nullptr) j_drop_protection(j, J_RISK_WAL_PAGE);
    }
  }
  lck_mtx_unlock(j->state_lock);
  if (answer < 0 && shadow != nullptr) ntfs_stat_inc(NTFS_STAT_journal_wal_violations);
  return answer;
}

// ---- traps --------------------------------------------------------------------------------

namespace {

// The callers of waited writes the traps met: {first caller, second caller,
// count, kind}, the first 16 distinct ones.
struct WalCaller {
  uint64_t first, second;
  uint32_t count;
  char kind;
};
constexpr int kWalCallers = 16;
// Guarded by CallersLock. Entries fill from the front and a count of 0 marks a free one, so both
// users of the table can stop at the first free entry.
WalCaller g_wal_callers[kWalCallers];

lck_mtx_t* CallersLock() {
  static lck_mtx_t* lock = lck_mtx_alloc_init(nullptr, nullptr);
  return lock;
}

// Notes the two nearest return addresses above the trap that lie in the
// driver's own image (the module that holds it).
__attribute__((noinline)) void NoteCallers(char kind) {
  // The routine is kept from being inlined so that it has a frame of its own; the loop below
  // relies on that when it starts at frame 2.
  void* frames[24];
  const int n = backtrace(frames, 24);
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&j_wal_check_record), &self) == 0) return;
  uint64_t callers[2] = {0, 0};
  int found = 0;
  // Frame 0 is this routine, frame 1 the trap.
  for (int i = 2; i < n && found < 2; i++) {
    Dl_info where{};
    if (dladdr(frames[i], &where) != 0 && where.dli_fbase == self.dli_fbase) {
      callers[found++] = reinterpret_cast<uintptr_t>(frames[i]);
    }
  }
  lck_mtx_lock(CallersLock());
  for (WalCaller& c : g_wal_callers) {
    // Passes over used entries with another kind or caller pair and stops at a match or at the
    // first free entry. Once all 16 are taken, a new pair is not recorded.
    if (c.count != 0 && (c.kind != kind || c.first != callers[0] || c.second != callers[1])) continue;
    if (c.count == 0) c = WalCaller{callers[0], callers[1], 0, kind};
    c.count++;
    break;
  }
  lck_mtx_unlock(CallersLock());
}

}  // namespace

// Counts captured records that go home in their newest form; it changes neither the buffer nor the
// pools. Call it after ntfs_wal_save, whose slot shows which records went as shadows.
void j_wal_check_record(ntfs_volume* vol, buf_t bp, uint64_t mft_no, bool waited) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || (j_level() & J_LEVEL_COMMIT) == 0) return;
  lck_mtx_lock(j->state_lock);
  int64_t at = -1;
  bool newest = (j->flags & J_CAPTURE_ON) != 0 && RecordPool(j, mft_no, &at) != nullptr;
  // A record that went as its shadow is not going home newest.
  const uint64_t first = static_cast<uint64_t>(buf_lblkno(bp));
  // The buffer's logical block number serves as its first record number: with 40 there, record 42
  // is bit 2 of the mask. The subtraction is unsigned, so a record below the first gives a huge
  // value and fails the test against 32, which also keeps the shift in range.
  for (const j_wal_slot& slot : j->slots) {
    if (newest && slot.bp == bp && mft_no - first < 32 && (slot.mask & (1u << (mft_no - first))) != 0) newest = false;
  }
  lck_mtx_unlock(j->state_lock);
  if (!newest) return;
  ntfs_stat_inc(waited ? NTFS_STAT_journal_wal_rec_sync : NTFS_STAT_journal_wal_rec_async);
  ntfs_stat_set(NTFS_STAT_journal_wal_dbg_ino, static_cast<int32_t>(mft_no));
  if (waited) NoteCallers('r');
}

void j_wal_check_page(ntfs_inode* ni, int64_t offset, int64_t length, bool waited) {
  ntfs_volume* vol = ni->vol;
  ntfs_journal* j = vol->journal;
  if (j == nullptr || (j_level() & J_LEVEL_COMMIT) == 0) return;
  if (ni->mft_no == FILE_MFT && !NIno(ni, NInoAttr)) {
    ntfs_stat_inc(NTFS_STAT_journal_wal_mft_pageout);
    return;
  }
  if (!NIno(ni, NInoNonResident) || !j_journaled(ni) || length <= 0) return;
  int32_t newest = 0;
  lck_mtx_lock(j->state_lock);
  const int32_t attr = (j->flags & J_CAPTURE_ON) != 0 ? j_attr_find(j, ni) : -1;
  // With write-ahead in force a captured page goes as its shadow, or waits
  // for its commit; only one without a shadow goes newest.
  const bool wal = j_wal_enabled_locked(j);
  // Starts at the page that holds `offset`. With 4 KiB pages, offset 5000 and length 4000 cover
  // the pages at 4096 and 8192. A stream without an attribute index skips the loop.
  for (int64_t p = offset & ~static_cast<int64_t>(PAGE_MASK); attr >= 0 && p < offset + length; p += PAGE_SIZE) {
    int64_t at = -1;
    const j_pool* pool = PagePool(j, static_cast<uint32_t>(attr), static_cast<uint64_t>(p), &at);
    if (pool != nullptr && (!wal || !pool->page_has_undo[at])) newest++;
  }
  lck_mtx_unlock(j->state_lock);
  if (newest == 0) return;
  ntfs_stat_add(waited ? NTFS_STAT_journal_wal_pg_sync : NTFS_STAT_journal_wal_pg_async, newest);
  ntfs_stat_set(NTFS_STAT_journal_wal_dbg_ino, static_cast<int32_t>(ni->mft_no));
  if (waited) NoteCallers('p');
}

int j_wal_callers_report(char* buf, int size) {
  int n = 0;
  if (size > 0) buf[0] = '\0';
  lck_mtx_lock(CallersLock());
  for (const WalCaller& c : g_wal_callers) {
    // A line takes at most 51 characters (a 10-digit count and two addresses of 18), so 64 free
    // bytes always hold it with its terminator. snprintf thus never cuts a line, and `n` stays the
    // true length.
    if (c.count == 0 || size - n < 64) break;
    n += snprintf(buf + n, static_cast<size_t>(size - n), "%c %u 0x%llx 0x%llx\n", c.kind, c.count,
                  static_cast<unsigned long long>(c.first), static_cast<unsigned long long>(c.second));
  }
  lck_mtx_unlock(CallersLock());
  return n;
}

// For callers that do not hold state_lock, which j_drop_protection requires. Does nothing unless
// bit 8 of the journal_review tunable is set.
void j_drop_protection_ext(ntfs_volume* vol, uint32_t reason) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr || (ntfs_tunable(NTFS_TUN_journal_review) & 8) == 0) return;
  lck_mtx_lock(j->state_lock);
  j_drop_protection(j, reason);
  lck_mtx_unlock(j->state_lock);
}

void j_wal_home_commit(ntfs_volume* vol) {
  if (vol->journal == nullptr || (j_level() & J_LEVEL_IN_USE) != 0 || !j_wal_enabled(vol) || j_capture_idle(vol)) {
    return;
  }
  j_flush(vol);
}

// ---- pins -------------------------------------------------------------------------------------

void j_wal_pin(ntfs_journal* j, ntfs_inode* ni) {
  if (j->pins == nullptr || j->wal_closing) return;
  // The current pool gets its ticket at the next swap, which will be tx_count + 1. With tx_count 7
  // the pin carries 8 and falls due once processed_ticket reaches 8.
  const uint64_t ticket = j->tx_count + 1;
  // An inode holds one pin and one use reference at most; a further change only moves the ticket
  // forward.
  if (ni->wal_pin != 0) {
    j_pin& p = j->pins[ni->wal_pin - 1];
    p.ticket = std::max(p.ticket, ticket);
    return;
  }
  vnode_t vn = ni->vn;
  if (vn == nullptr || vnode_issystem(vn)) return;
  if (j->nr_pins < J_PINS && vnode_ref(vn) == 0) {
    j->pins[j->nr_pins++] = j_pin{ni, vn, ticket};
    // Read after the increment, so the stored position is 1-based and never 0, which means no pin.
    ni->wal_pin = j->nr_pins;
    ntfs_stat_inc(NTFS_STAT_journal_wal_pins);
    return;
  }
  ntfs_stat_inc(NTFS_STAT_journal_wal_pin_fails);
  if ((ntfs_tunable(NTFS_TUN_journal_review) & 8) != 0) j_drop_protection(j, J_RISK_WAL_PAGE);
}

void j_wal_unpin_kick(ntfs_journal* j) {
  if (j->unpin_running || j->unpin_call == nullptr) return;
  bool due = false;
  for (uint32_t i = 0; i < j->nr_pins && !due; i++) due = j->pins[i].ticket <= j->processed_ticket;
  if (!due) return;
  // Set under state_lock before the call is entered, so whoever waits for the flag also waits for
  // a run that has not begun yet. UnpinCall clears it.
  j->unpin_running = 1;
  if (thread_call_enter(j->unpin_call)) return;  // already pending: it runs anyway
}

// Takes state_lock itself and may sleep, so call it without that lock. The wait for the unpin
// thread comes first because that thread takes pins off the table before it releases them: an
// empty table alone does not prove that the references are gone.
void ntfs_wal_unpin(ntfs_journal* j) {
  if (j->pins == nullptr) return;
  vnode_t vns[kUnpinBatch];
  for (;;) {
    lck_mtx_lock(j->state_lock);
    while (j->unpin_running) msleep(&j->unpin_running, j->state_lock, 0, "ntfs_wal_unpin", nullptr);
    const uint32_t n = TakePins(j, true, vns);
    lck_mtx_unlock(j->state_lock);
    if (n == 0) return;
    Rele(vns, n);
  }
}

void j_inode_gone(ntfs_inode* ni) {
  ntfs_journal* j = ni->vol != nullptr ? ni->vol->journal : nullptr;
  if (j == nullptr || j->pins == nullptr) return;
  lck_mtx_lock(j->state_lock);
  if ((j->flags & J_CAPTURE_ON) != 0) j_dbt_note_deleted(j, ni);
  if (ni->wal_pin != 0) {
    // Only a forced close takes the vnode from under its pin: the use
    // reference is gone with it, so the pin holds nothing any more.
    j_pin& p = j->pins[ni->wal_pin - 1];
    p.ni = nullptr;
    p.vn = nullptr;
    // Ticket 0 is due at once, so the next TakePins recycles the entry; its null vnode is then
    // passed over by Rele.
    p.ticket = 0;
    ni->wal_pin = 0;
  }
  lck_mtx_unlock(j->state_lock);
}

// ---- stop and release -----------------------------------------------------------------------

void j_wal_quiesce(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return;
  if (j_wal_enabled(vol)) {
    // The flush comes before `wal_closing` is set, and the pins are released after it. From then
    // on j_wal_pin refuses new pins, so none can enter the table once it has been emptied.
    j_flush(vol);
    lck_mtx_lock(j->state_lock);
    j->wal_closing = 1;
    lck_mtx_unlock(j->state_lock);
  }
  ntfs_wal_unpin(j);
}

void j_wal_resume(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return;
  lck_mtx_lock(j->state_lock);
  j->wal_closing = 0;
  j->wal_stopped = 0;
  lck_mtx_unlock(j->state_lock);
}

bool j_wal_closing(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return false;
  lck_mtx_lock(j->state_lock);
  // Closing matters to the caller only while write-ahead is in force; with it off the answer is
  // false even if the flag is set.
  const bool closing = j->wal_closing != 0 && j_wal_enabled_locked(j);
  lck_mtx_unlock(j->state_lock);
  return closing;
}

void j_wal_stop(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return;
  lck_mtx_lock(j->state_lock);
  // From here on j_wal_enabled_locked is false: a later ntfs_wal_save leaves its buffer alone, and
  // j_page_shadow answers 0.
  j->wal_stopped = 1;
  lck_mtx_unlock(j->state_lock);
  ntfs_wal_unpin(j);
}

void ntfs_wal_release(ntfs_volume* vol) {
  ntfs_journal* j = vol->journal;
  if (j == nullptr) return;
  // Each round looks for a moment without dirty holders or busy brackets, up to 100 tries with a 1
  // ms sleep between them, and takes a snapshot in it. If that did not settle things, the round
  // waits for the snapshot's ticket and the next one tries again.
  for (int round = 0; round < kReleaseRounds && j_wal_enabled(vol); round++) {
    uint64_t ticket = 0;
    bool settled = false;
    for (int t = 0; t < kQuietTries; t++) {
      lck_mtx_lock(vol->dirty_lock);
      if (vol->dirty_holders == 0 && vol->busy_brackets == 0) {
        ticket = j_snapshot_now(vol);
        lck_mtx_lock(j->state_lock);
        // Not settled while a commit runs and the current pool holds changes: the pools cannot be
        // swapped then, so those changes are in no snapshot yet. With bit 4 of journal_review set,
        // the ticket must also have been processed. `wal_closing` is set before dirty_lock is
        // dropped, so the quiet state just seen still holds. The lock order is dirty_lock, then
        // state_lock.
        settled = !((j->flags & J_COMMITTING) != 0 && !j_pool_is_empty(j->current)) &&
                  ((ntfs_tunable(NTFS_TUN_journal_review) & 4) == 0 || j->processed_ticket >= ticket);
        if (settled) j->wal_closing = 1;
        lck_mtx_unlock(j->state_lock);
        lck_mtx_unlock(vol->dirty_lock);
        break;
      }
      lck_mtx_unlock(vol->dirty_lock);
      IOSleep(1);
    }
    if (ticket != 0) {
      lck_mtx_lock(j->state_lock);
      // At most 10 sleeps of up to a second each; an early wakeup uses one up too. A broken
      // journal or capture going off ends the wait, since the ticket may then never be processed.
      for (int w = 0; w < kLoggedWaits && j->processed_ticket < ticket && !j->broken &&
                      (j->flags & J_CAPTURE_ON) != 0;
           w++) {
        struct timespec ts = {1, 0};
        msleep(&j->processed_ticket, j->state_lock, 0, "ntfs_wal_release", &ts);
      }
      lck_mtx_unlock(j->state_lock);
    }
    if (settled) {
      ntfs_wal_unpin(j);
      return;
    }
  }
  // No round settled: this is counted, and closing goes ahead anyway. The pins are released below
  // even if their tickets have not been processed.
  if (j_wal_enabled(vol)) {
    ntfs_stat_inc(NTFS_STAT_journal_wal_unquiet);
    lck_mtx_lock(j->state_lock);
    j->wal_closing = 1;
    lck_mtx_unlock(j->state_lock);
  }
  ntfs_wal_unpin(j);
}
