// The serving process's heap in transparent huge pages, where the system
// gives them only to memory that asks for them ("always [madvise] never").
//
// What a small file written through the mount costs the process most is
// fresh memory: the caches filling to their budgets, each 4 KiB page a
// fault of its own (10-60 us on a virtual machine).  glibc can back its heap
// with huge pages itself (the glibc.malloc.hugetlb tunable), but it reads
// the tunable only when a process starts, and starting the mount helper over
// to set it costs a whole second process start on every mount.  The same is
// done here in the running process:
// - UseLargePageHeap() has the heap grow in steps of kLargePageHeapStep past
//   what it needs (M_TOP_PAD).  A setting made also stops glibc raising the
//   size from which a block gets a mapping of its own (128 KiB) as such
//   blocks are freed: those stay in small pages, as they did unless 2 MiB
//   or more.  Large blocks the heap's top serves are cleared by hand even
//   where never used (calloc), so tables that are mostly never written take
//   pages of their own (kshim_alloc_pages: the journal's).
// - AdviseHeapGrowth() marks the heap's part past what it marked last for
//   huge pages (MADV_HUGEPAGE).  The kernel makes every growth of the heap a
//   mapping of its own without the mark, so the request loop calls it after
//   each request: of each growth only the pages touched before that, and
//   the 2 MiB where it meets the growth before, are small; the rest of the
//   step is taken in huge pages as it is first used.  The heap grows by 4-5
//   steps in an untar of 10,000 small files.
//
// Before UseLargePageHeap() (and in sanitizer builds, whose allocator is not
// glibc's) AdviseHeapGrowth() does nothing.  Thread-safe.

#ifndef QM_PLATFORM_FSKIT_FUSE_FUSE_HEAP_H_
#define QM_PLATFORM_FSKIT_FUSE_FUSE_HEAP_H_

#include <cstddef>

namespace qm::fskit::fuse {

// Whether the process's heap is glibc's (not a sanitizer's allocator).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kGlibcHeap = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kGlibcHeap = false;
#else
inline constexpr bool kGlibcHeap = true;
#endif
#else
inline constexpr bool kGlibcHeap = true;
#endif

// Smaller steps leave more of the heap in small pages (an untar of 10,000
// small files: 2.1 new small pages per file at 4 MiB, 0.9 at 16 MiB, 0.5-0.7
// at 32 MiB; 0.25 with glibc's own tunable).
constexpr size_t kLargePageHeapStep = size_t{32} << 20;

// Sets the heap up as above; false where it cannot (a sanitizer build, or
// glibc refused a setting), and then the heap is as it was.
bool UseLargePageHeap();

// Marks what the heap grew since the last call; cheap when it did not grow
// (one load and compare).
void AdviseHeapGrowth();

}  // namespace qm::fskit::fuse

#endif  // QM_PLATFORM_FSKIT_FUSE_FUSE_HEAP_H_
