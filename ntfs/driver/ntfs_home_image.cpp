// What protected blocks look like on disk (see ntfs_home_image.h).
//
// A table is an open-addressed hash of block numbers (linear probing, grown
// at three quarters full).  Entries are never removed: a forgotten block
// keeps its slot, marked unknown, until it is noted again.

#include "ntfs/driver/ntfs_home_image.h"

#include <algorithm>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/locks.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "ntfs/layout/ntfs_usa.h"

struct ntfs_home_entry {
  uint64_t digest;
  uint64_t lsn;
  uint32_t key;    // block number + 1; 0 = empty slot
  uint16_t usn;
  uint8_t known;   // 0: the disk's content is not known
  uint8_t unused;
};
static_assert(sizeof(ntfs_home_entry) == 24, "a home image entry is 24 bytes");

// Set once on the inode (ntfs_inode::home) and freed with it.  The lock
// guards the rest; it is a leaf: nothing but the allocator is called under
// it, so that it may be taken wherever a block is read or written (under the
// block's buffer or pages, inode locks and the journal's mutexes).
struct ntfs_home_table {
  lck_mtx_t* lock;
  ntfs_home_entry* slots;  // lock
  uint32_t capacity;       // lock; a power of two
  uint32_t used;           // lock
};

namespace {

constexpr uint32_t kLsnOffset = 8;
constexpr uint32_t kFirstCapacity = 64;

uint64_t Rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

// One step per 64-bit word.  For a fixed word the step is a bijection of the
// state, so two contents that differ in one word never meet.
uint64_t Step(uint64_t h, uint64_t w) { return Rotl(h ^ (w * 0x9E3779B97F4A7C15ull), 29) * 0xBF58476D1CE4E5B9ull; }

uint64_t Bytes(uint64_t h, const uint8_t* p, uint32_t n) {
  h = Step(h, n);
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    h = Step(h, w);
  }
  if (i < n) {
    uint64_t w = 0;
    memcpy(&w, p + i, n - i);
    h = Step(h, w);
  }
  return h;
}

// The array of a block the keep can work with: inside the block, after the
// LSN field.
bool Usa(const uint8_t* block, uint32_t size, uint32_t* ofs, uint32_t* end) {
  if (size == 0 || size % NTFS_BLOCK_SIZE != 0) return false;
  const uint32_t o = ntfs_get_le16(block + 4), count = ntfs_get_le16(block + 6);
  if ((o & 1) != 0 || o < kLsnOffset + 8 || count != size / NTFS_BLOCK_SIZE + 1 || o + 2 * count > size) {
    return false;
  }
  *ofs = o;
  *end = o + 2 * count;
  return true;
}

uint32_t Home(uint32_t key, uint32_t capacity) {
  return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (capacity - 1);
}

// The entry of `key`, or the empty slot where it goes.  REQUIRES: t->lock.
ntfs_home_entry* Slot(ntfs_home_table* t, uint32_t key) {
  for (uint32_t i = Home(key, t->capacity);; i = (i + 1) & (t->capacity - 1)) {
    ntfs_home_entry* e = &t->slots[i];
    if (e->key == key || e->key == 0) return e;
  }
}

// Room for one more key.  REQUIRES: t->lock.
bool Grow(ntfs_home_table* t) {
  if (t->slots != nullptr && (t->used + 1) * 4 <= t->capacity * 3) return true;
  const uint32_t capacity = t->slots == nullptr ? kFirstCapacity : t->capacity * 2;
  auto* slots = static_cast<ntfs_home_entry*>(kshim_alloc(sizeof(ntfs_home_entry) * capacity));
  if (slots == nullptr) return false;
  memset(slots, 0, sizeof(ntfs_home_entry) * capacity);
  ntfs_home_entry* old = t->slots;
  const uint32_t old_capacity = t->capacity;
  t->slots = slots;
  t->capacity = capacity;
  for (uint32_t i = 0; i < old_capacity; i++) {
    if (old[i].key != 0) *Slot(t, old[i].key) = old[i];
  }
  kshim_free(old);
  return true;
}

void FreeTable(ntfs_home_table* t) {
  lck_mtx_free(t->lock, ntfs_lock_grp);
  kshim_free(t->slots);
  kshim_free(t);
}

// The table of `ni`, made when there is none yet; null when memory is short.
// Of two threads that make one at once, the first to publish it wins and the
// other frees its own.
ntfs_home_table* MadeTable(ntfs_inode* ni) {
  ntfs_home_table* t = ni->home.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  auto* fresh = static_cast<ntfs_home_table*>(kshim_alloc(sizeof(ntfs_home_table)));
  if (fresh == nullptr) return nullptr;
  *fresh = ntfs_home_table{lck_mtx_alloc_init(ntfs_lock_grp, ntfs_lock_attr), nullptr, 0, 0};
  if (ni->home.compare_exchange_strong(t, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return fresh;
  }
  FreeTable(fresh);
  return t;
}

}  // namespace

bool ntfs_home_digest(const uint8_t* block, uint32_t size, uint64_t* digest) {
  uint32_t ofs, end;
  if (!Usa(block, size, &ofs, &end)) return false;
  uint64_t h = Bytes(0x243F6A8885A308D3ull, block, kLsnOffset);
  h = Bytes(h, block + kLsnOffset + 8, ofs - (kLsnOffset + 8));
  h = Bytes(h, block + end, size - end);
  h ^= h >> 31;
  h *= 0x94D049BB133111EBull;
  *digest = h ^ (h >> 29);
  return true;
}

void ntfs_home_note(ntfs_inode* ni, uint64_t block_no, uint64_t digest, const uint8_t* block) {
  if (block_no >= UINT32_MAX) return;
  const uint32_t key = static_cast<uint32_t>(block_no) + 1;
  const uint16_t usn = ntfs_get_le16(block + ntfs_get_le16(block + 4));
  const uint64_t lsn = ntfs_get_le64(block + kLsnOffset);
  ntfs_home_table* t = MadeTable(ni);
  if (t == nullptr) return;
  lck_mtx_lock(t->lock);
  ntfs_home_entry* e = t->slots != nullptr ? Slot(t, key) : nullptr;
  if (e != nullptr && e->key == 0) e = nullptr;
  if (e == nullptr && Grow(t)) {
    e = Slot(t, key);
    t->used++;
  }
  if (e != nullptr) *e = ntfs_home_entry{digest, lsn, key, usn, 1, 0};
  lck_mtx_unlock(t->lock);
}

void ntfs_home_note_read(ntfs_inode* ni, uint64_t block_no, const uint8_t* block, uint32_t size, bool intact) {
  const uint32_t magic = ntfs_get_le32(block);
  uint64_t digest = 0;
  if (intact && (magic == NTFS_MAGIC_FILE || magic == NTFS_MAGIC_INDX) && ntfs_home_digest(block, size, &digest)) {
    ntfs_home_note(ni, block_no, digest, block);
  } else {
    ntfs_home_forget(ni, block_no, 1);
  }
}

bool ntfs_home_keep(ntfs_inode* ni, uint64_t block_no, uint64_t digest, uint8_t* block) {
  if (block_no >= UINT32_MAX) return false;
  const uint32_t key = static_cast<uint32_t>(block_no) + 1;
  bool keep = false;
  uint64_t lsn = 0;
  uint16_t usn = 0;
  ntfs_home_table* t = ni->home.load(std::memory_order_acquire);
  if (t == nullptr) return false;
  lck_mtx_lock(t->lock);
  if (t->slots != nullptr) {
    const ntfs_home_entry* e = Slot(t, key);
    // The stamp renews the number to one above the one it finds, never to 0
    // or 0xFFFF: a block the disk holds with either cannot be kept.
    keep = e->key == key && e->known && e->digest == digest && e->usn != 0 && e->usn != 0xFFFF;
    lsn = e->lsn;
    usn = e->usn;
  }
  lck_mtx_unlock(t->lock);
  if (!keep) return false;
  ntfs_put_le64(block + kLsnOffset, lsn);
  ntfs_put_le16(block + ntfs_get_le16(block + 4), usn == 1 ? 0xFFFE : static_cast<uint16_t>(usn - 1));
  return true;
}

void ntfs_home_forget(ntfs_inode* ni, uint64_t first, uint64_t count) {
  ntfs_home_table* t = ni->home.load(std::memory_order_acquire);
  if (t == nullptr) return;
  lck_mtx_lock(t->lock);
  if (t->slots != nullptr) {
    if (count == 0 || count > t->used) {
      for (uint32_t i = 0; i < t->capacity; i++) {
        ntfs_home_entry& e = t->slots[i];
        if (e.key != 0 && (count == 0 || (e.key - 1 >= first && e.key - 1 - first < count))) e.known = 0;
      }
    } else {
      for (uint64_t b = first; b < first + count && b < UINT32_MAX; b++) {
        ntfs_home_entry* e = Slot(t, static_cast<uint32_t>(b) + 1);
        if (e->key != 0) e->known = 0;
      }
    }
  }
  lck_mtx_unlock(t->lock);
}

void ntfs_home_free(ntfs_inode* ni) {
  ntfs_home_table* t = ni->home.exchange(nullptr, std::memory_order_acq_rel);
  if (t != nullptr) FreeTable(t);
}

size_t ntfs_home_bytes(ntfs_inode* ni) {
  ntfs_home_table* t = ni->home.load(std::memory_order_acquire);
  if (t == nullptr) return 0;
  lck_mtx_lock(t->lock);
  const size_t bytes = sizeof(ntfs_home_table) + sizeof(ntfs_home_entry) * t->capacity;
  lck_mtx_unlock(t->lock);
  return bytes;
}
