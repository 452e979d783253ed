#include "platform/fskit/fuse/fuse_heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

// glibc's current end of the heap (what sbrk(0) returns), read without a
// call; written by the allocator under its lock.
extern "C" void* __curbrk;

namespace qm::fskit::fuse {
namespace {

std::atomic<bool> enabled{false};
// The heap's end as last marked; a heap given back below it is marked again
// from its new end as it grows.
std::atomic<uintptr_t> advised{0};

uintptr_t HeapEnd() { return reinterpret_cast<uintptr_t>(__atomic_load_n(&__curbrk, __ATOMIC_RELAXED)); }

}  // namespace

bool UseLargePageHeap() {
  if (!kGlibcHeap) return false;
  if (mallopt(M_TOP_PAD, static_cast<int>(kLargePageHeapStep)) != 1) return false;
  // What the heap holds so far (the start's own blocks) stays in small pages.
  advised.store(reinterpret_cast<uintptr_t>(sbrk(0)));
  enabled.store(true);
  return true;
}

void AdviseHeapGrowth() {
  if (!enabled.load(std::memory_order_relaxed)) return;
  const uintptr_t end = HeapEnd();
  uintptr_t from = advised.load(std::memory_order_relaxed);
  if (end == from) return;
  if (end < from) {  // given back (a trim): the next growth starts here
    advised.compare_exchange_strong(from, end);
    return;
  }
  if (!advised.compare_exchange_strong(from, end)) return;  // another thread marks it
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t start = from & ~(page - 1);
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace qm::fskit::fuse
