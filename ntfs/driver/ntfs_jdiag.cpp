// The journal diagnostic ring.

#include "ntfs/driver/ntfs_jdiag.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "platform/errno/qerrno.h"

namespace {

// Allocated by the first start and kept when recording stops, so the last run stays readable until
// jdiag_release takes the ring away.
std::atomic<jdiag_event_rec*> g_ring{nullptr};
std::atomic<uint32_t> g_on{0};
// Counts events, not filled slots, so it runs on past JDIAG_SLOTS.
std::atomic<uint32_t> g_count{0};

}  // namespace

void jdiag_event(uint32_t kind, uint32_t value, uint64_t a, uint64_t b) {
  if (g_on.load(std::memory_order_acquire) == 0) return;
  jdiag_event_rec* ring = g_ring.load(std::memory_order_acquire);
  if (ring == nullptr) return;
  const uint32_t n = g_count.fetch_add(1, std::memory_order_relaxed);
  // The mask acts as a modulo because JDIAG_SLOTS is a power of two: event 131073 lands in slot 1,
  // over event 1.
  jdiag_event_rec& e = ring[n & (JDIAG_SLOTS - 1)];
  __atomic_store_n(&e.kind, kind, __ATOMIC_RELAXED);
  __atomic_store_n(&e.value, value, __ATOMIC_RELAXED);
  __atomic_store_n(&e.a, a, __ATOMIC_RELAXED);
  __atomic_store_n(&e.b, b, __ATOMIC_RELAXED);
}

int jdiag_switch(bool on) {
  jdiag_event_rec* ring = g_ring.load();
  if (on && ring == nullptr) {
    ring = static_cast<jdiag_event_rec*>(kshim_alloc(size_t{JDIAG_SLOTS} * sizeof(jdiag_event_rec)));
    if (ring == nullptr) {
      g_on.store(0);
      return Q_ENOMEM;
    }
    jdiag_event_rec* expected = nullptr;
    // Two first starts may both allocate. The loser frees its own ring and goes on with the
    // winner's, which the failed exchange left in `expected`.
    if (!g_ring.compare_exchange_strong(expected, ring)) {
      kshim_free(ring);
      ring = expected;
    }
  }
  g_on.store(0);
  if (on) {
    for (uint32_t i = 0; i < JDIAG_SLOTS; i++) {
      __atomic_store_n(&ring[i].kind, 0u, __ATOMIC_RELAXED);
      __atomic_store_n(&ring[i].value, 0u, __ATOMIC_RELAXED);
      __atomic_store_n(&ring[i].a, uint64_t{0}, __ATOMIC_RELAXED);
      __atomic_store_n(&ring[i].b, uint64_t{0}, __ATOMIC_RELAXED);
    }
    g_count.store(0);
    // Set last, with release order: a writer that loads 1 in jdiag_event also sees the cleared
    // slots and the zeroed count.
    g_on.store(1, std::memory_order_release);
  }
  return 0;
}

bool jdiag_on(void) { return g_on.load() != 0; }

// The result is the live ring, not a copy: writers may still change it, and jdiag_release frees
// it.
const jdiag_event_rec* jdiag_snapshot(uint32_t* head) {
  *head = g_count.load();
  return g_ring.load();
}

// The exchange hands the ring to one caller only, so a second release finds null and frees
// nothing. Afterwards the image is a bare header again.
void jdiag_release(void) {
  g_on.store(0);
  jdiag_event_rec* ring = g_ring.exchange(nullptr);
  if (ring != nullptr) kshim_free(ring);
  g_count.store(0);
}

void jdiag_read_image(uint64_t offset, void* buffer, uint64_t length, uint64_t* copied,
                      uint64_t* image_size) {
  uint32_t head = 0;
  const jdiag_event_rec* ring = jdiag_snapshot(&head);
  const uint32_t slots = ring != nullptr ? JDIAG_SLOTS : 0;
  const uint64_t size = 8 + uint64_t{slots} * sizeof(jdiag_event_rec);
  *image_size = size;
  *copied = 0;
  if (offset >= size || length == 0) return;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t pos = offset;
  const uint64_t end = std::min(size, offset + length);
  uint8_t header[8];
  memcpy(header, &head, 4);
  memcpy(header + 4, &slots, 4);
  while (pos < end && pos < 8) *out++ = header[pos++];
  // Without a ring the size is 8, so `end` cannot pass the header and the null `ring` is not read.
  if (pos < end) {
    // Slots are copied field by field so that concurrent writers race only
    // on whole fields.
    for (; pos < end;) {
      // A read may begin or end inside a slot. From offset 20, `rel` is 12, slot 0, `in` 12: at
      // most the slot's last 12 bytes are copied, then slot 1 follows from its start.
      const uint64_t rel = pos - 8;
      const uint64_t slot = rel / sizeof(jdiag_event_rec);
      jdiag_event_rec e;
      e.kind = __atomic_load_n(&ring[slot].kind, __ATOMIC_RELAXED);
      e.value = __atomic_load_n(&ring[slot].value, __ATOMIC_RELAXED);
      e.a = __atomic_load_n(&ring[slot].a, __ATOMIC_RELAXED);
      e.b = __atomic_load_n(&ring[slot].b, __ATOMIC_RELAXED);
      const uint64_t in = rel % sizeof(jdiag_event_rec);
      const uint64_t n = std::min<uint64_t>(sizeof(jdiag_event_rec) - in, end - pos);
      memcpy(out, reinterpret_cast<const uint8_t*>(&e) + in, n);
      out += n;
      pos += n;
    }
  }
  *copied = pos - offset;
}
