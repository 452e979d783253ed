// What protected blocks look like on disk (see ntfs_home_image.h).
//
// A table keeps its blocks in groups of 64 consecutive numbers, found
// through an open-addressed hash of group numbers (linear probing, grown at
// three quarters full).  A group holds the entries of its noted blocks only,
// in block order, in an array grown and shrunk in steps of 8: a stream read
// from start to end ($MFT's records) costs about 19 bytes a block, scattered
// blocks under 64.  A forgotten block's entry goes, and with the last one
// its group's array; forgetting every block frees the groups too.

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

// What the disk holds of one block: 18 bytes, packed.
struct __attribute__((packed)) ntfs_home_entry {
  uint64_t digest;
  uint64_t lsn;
  uint16_t usn;
};
static_assert(sizeof(ntfs_home_entry) == 18, "a home image entry is 18 bytes");

// The noted blocks among 64 consecutive ones: their entries in block order,
// one bit per block in `present`.
struct ntfs_home_group {
  uint64_t present;
  ntfs_home_entry* entries;  // `capacity` of them, the first `count` used
  uint32_t key;              // group number + 1; 0 = empty slot
  uint8_t count;
  uint8_t capacity;
};
static_assert(sizeof(ntfs_home_group) == 24, "a home image group is 24 bytes");

// Set once on the inode (ntfs_inode::home) and freed with it.  The lock
// guards the rest; it is a leaf: nothing but the allocator is called under
// it, so that it may be taken wherever a block is read or written (under the
// block's buffer or pages, inode locks and the journal's mutexes).
struct ntfs_home_table {
  lck_mtx_t* lock;
  ntfs_home_group* slots;  // lock
  uint32_t capacity;       // lock; a power of two
  uint32_t used;           // lock: slots with a key
  size_t entry_bytes;      // lock: the groups' entry arrays
};

namespace {

constexpr uint32_t kLsnOffset = 8;
constexpr uint32_t kFirstCapacity = 16;
constexpr uint32_t kGroupShift = 6;
constexpr uint32_t kGroupBlocks = 1u << kGroupShift;
constexpr uint32_t kEntryStep = 8;  // entry arrays grow and shrink in steps of 8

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

// The group of `key`, or the empty slot where it goes.  REQUIRES: t->lock,
// t->slots.
ntfs_home_group* Slot(ntfs_home_table* t, uint32_t key) {
  for (uint32_t i = Home(key, t->capacity);; i = (i + 1) & (t->capacity - 1)) {
    ntfs_home_group* g = &t->slots[i];
    if (g->key == key || g->key == 0) return g;
  }
}

// The group of `key` when the table has one, else null.  REQUIRES: t->lock.
ntfs_home_group* Found(ntfs_home_table* t, uint32_t key) {
  if (t->slots == nullptr) return nullptr;
  ntfs_home_group* g = Slot(t, key);
  return g->key == key ? g : nullptr;
}

// Room for one more group.  REQUIRES: t->lock.
bool Grow(ntfs_home_table* t) {
  if (t->slots != nullptr && (t->used + 1) * 4 <= t->capacity * 3) return true;
  const uint32_t capacity = t->slots == nullptr ? kFirstCapacity : t->capacity * 2;
  auto* slots = static_cast<ntfs_home_group*>(kshim_alloc(sizeof(ntfs_home_group) * capacity));
  if (slots == nullptr) return false;
  memset(slots, 0, sizeof(ntfs_home_group) * capacity);
  ntfs_home_group* old = t->slots;
  const uint32_t old_capacity = t->capacity;
  t->slots = slots;
  t->capacity = capacity;
  for (uint32_t i = 0; i < old_capacity; i++) {
    if (old[i].key != 0) *Slot(t, old[i].key) = old[i];
  }
  kshim_free(old);
  return true;
}

// Gives group `g` an entry array of `capacity` entries (its used ones
// moved over, none when 0); false when memory is short, `g` unchanged.
// REQUIRES: t->lock, capacity >= g->count.
bool Resize(ntfs_home_table* t, ntfs_home_group* g, uint32_t capacity) {
  ntfs_home_entry* entries = nullptr;
  if (capacity != 0) {
    entries = static_cast<ntfs_home_entry*>(kshim_alloc(sizeof(ntfs_home_entry) * capacity));
    if (entries == nullptr) return false;
    if (g->count != 0) memcpy(entries, g->entries, sizeof(ntfs_home_entry) * g->count);
  }
  kshim_free(g->entries);
  t->entry_bytes = t->entry_bytes - sizeof(ntfs_home_entry) * g->capacity + sizeof(ntfs_home_entry) * capacity;
  g->entries = entries;
  g->capacity = static_cast<uint8_t>(capacity);
  return true;
}

// The index in its group's array of the entry of the block at `bit`.
uint32_t Rank(const ntfs_home_group* g, uint32_t bit) {
  return static_cast<uint32_t>(__builtin_popcountll(g->present & ((uint64_t{1} << bit) - 1)));
}

// Forgets the blocks of `mask` in group `g` and gives back the room their
// entries took.  REQUIRES: t->lock.
void Drop(ntfs_home_table* t, ntfs_home_group* g, uint64_t mask) {
  mask &= g->present;
  if (mask == 0) return;
  uint32_t kept = 0, i = 0;
  for (uint64_t left = g->present; left != 0; left &= left - 1, i++) {
    if ((mask & (left & -left)) == 0) g->entries[kept++] = g->entries[i];
  }
  g->present &= ~mask;
  g->count = static_cast<uint8_t>(kept);
  const uint32_t fit = (kept + kEntryStep - 1) / kEntryStep * kEntryStep;
  if (fit < g->capacity) (void)Resize(t, g, fit);  // memory short: the larger array stays
}

void FreeGroups(ntfs_home_table* t) {
  for (uint32_t i = 0; i < t->capacity; i++) kshim_free(t->slots[i].entries);
  kshim_free(t->slots);
  t->slots = nullptr;
  t->capacity = 0;
  t->used = 0;
  t->entry_bytes = 0;
}

void FreeTable(ntfs_home_table* t) {
  lck_mtx_free(t->lock, ntfs_lock_grp);
  FreeGroups(t);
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
  *fresh = ntfs_home_table{lck_mtx_alloc_init(ntfs_lock_grp, ntfs_lock_attr), nullptr, 0, 0, 0};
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
  const uint32_t key = static_cast<uint32_t>(block_no >> kGroupShift) + 1;
  const uint32_t bit = static_cast<uint32_t>(block_no) & (kGroupBlocks - 1);
  const ntfs_home_entry entry{digest, ntfs_get_le64(block + kLsnOffset), ntfs_get_le16(block + ntfs_get_le16(block + 4))};
  ntfs_home_table* t = MadeTable(ni);
  if (t == nullptr) return;
  lck_mtx_lock(t->lock);
  ntfs_home_group* g = Found(t, key);
  if (g == nullptr && Grow(t)) {
    g = Slot(t, key);
    g->key = key;
    t->used++;
  }
  // Memory short: the block stays unknown (it was not noted before).
  if (g != nullptr) {
    const uint32_t at = Rank(g, bit);
    if ((g->present >> bit) & 1) {
      g->entries[at] = entry;
    } else if (g->count < g->capacity || Resize(t, g, g->capacity + kEntryStep)) {
      memmove(g->entries + at + 1, g->entries + at, sizeof(ntfs_home_entry) * (g->count - at));
      g->entries[at] = entry;
      g->present |= uint64_t{1} << bit;
      g->count++;
    }
  }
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
  bool keep = false;
  uint64_t lsn = 0;
  uint16_t usn = 0;
  ntfs_home_table* t = ni->home.load(std::memory_order_acquire);
  if (t == nullptr) return false;
  const uint32_t bit = static_cast<uint32_t>(block_no) & (kGroupBlocks - 1);
  lck_mtx_lock(t->lock);
  const ntfs_home_group* g = Found(t, static_cast<uint32_t>(block_no >> kGroupShift) + 1);
  if (g != nullptr && ((g->present >> bit) & 1) != 0) {
    const ntfs_home_entry e = g->entries[Rank(g, bit)];
    // The stamp renews the number to one above the one it finds, never to 0
    // or 0xFFFF: a block the disk holds with either cannot be kept.
    keep = e.digest == digest && e.usn != 0 && e.usn != 0xFFFF;
    lsn = e.lsn;
    usn = e.usn;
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
  if (count == 0) {
    FreeGroups(t);
  } else if (t->slots != nullptr && first < UINT32_MAX) {
    const uint64_t last = std::min<uint64_t>(first + std::min<uint64_t>(count, UINT32_MAX), UINT32_MAX) - 1;
    // The blocks of group `g` (number `n`) in [first, last].
    auto mask = [&](uint64_t n) {
      const uint64_t lo = n << kGroupShift, hi = lo + kGroupBlocks - 1;
      if (hi < first || lo > last) return uint64_t{0};
      const uint32_t from = first > lo ? static_cast<uint32_t>(first - lo) : 0;
      const uint32_t to = last < hi ? static_cast<uint32_t>(last - lo) : kGroupBlocks - 1;
      const uint64_t upto = to == kGroupBlocks - 1 ? ~uint64_t{0} : (uint64_t{1} << (to + 1)) - 1;
      return upto & ~((uint64_t{1} << from) - 1);
    };
    const uint64_t groups = (last >> kGroupShift) - (first >> kGroupShift) + 1;
    if (groups > t->used) {
      for (uint32_t i = 0; i < t->capacity; i++) {
        ntfs_home_group* g = &t->slots[i];
        if (g->key != 0) Drop(t, g, mask(g->key - 1));
      }
    } else {
      for (uint64_t n = first >> kGroupShift; n <= (last >> kGroupShift); n++) {
        ntfs_home_group* g = Found(t, static_cast<uint32_t>(n) + 1);
        if (g != nullptr) Drop(t, g, mask(n));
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
  const size_t bytes = sizeof(ntfs_home_table) + sizeof(ntfs_home_group) * t->capacity + t->entry_bytes;
  lck_mtx_unlock(t->lock);
  return bytes;
}
