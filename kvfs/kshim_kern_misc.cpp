// Clocks and the time base, atomics, memory, SHA-1 and backtraces.

#include "kvfs/kpi/kern_misc.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <unistd.h>
// SHA-1's own block functions (deprecated in OpenSSL 3, below).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_internal.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kshim_wait.h"
#include "platform/errno/qerrno.h"

namespace {

// ticks × numer / denom = nanoseconds.  On this platform ticks are
// nanoseconds; tests install other ratios.  Both halves are packed into one
// word so that a reader never sees a torn pair.
std::atomic<uint64_t> g_timebase{(uint64_t{1} << 32) | 1};

void Timebase(uint64_t* numer, uint64_t* denom) {
  uint64_t tb = g_timebase.load();
  *numer = tb >> 32;
  *denom = tb & 0xffffffffu;
}

__extension__ typedef unsigned __int128 u128;

uint64_t MulDiv(uint64_t value, uint64_t mul, uint64_t div) {
  u128 r = static_cast<u128>(value) * mul / div;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(r);
}

}  // namespace

int kshim_set_timebase(uint32_t numer, uint32_t denom) {
  if (numer == 0 || denom == 0) return Q_EINVAL;
  g_timebase.store((uint64_t{numer} << 32) | denom);
  return 0;
}

void kshim_nanotime(struct timespec* out) {
  int64_t wall = kshim_clock().WallNanos();
  int64_t sec = wall / 1000000000;
  int64_t nsec = wall % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  out->tv_sec = static_cast<time_t>(sec);
  out->tv_nsec = static_cast<long>(nsec);
}

void kshim_microuptime(struct timeval* out) {
  uint64_t up = kshim_now_ns();
  out->tv_sec = static_cast<time_t>(up / 1000000000);
  out->tv_usec = static_cast<suseconds_t>((up % 1000000000) / 1000);
}

uint64_t kshim_uptime_abs(uint64_t* out) {
  uint64_t ticks;
  kshim_ns_to_abs(kshim_now_ns(), &ticks);
  if (out != nullptr) *out = ticks;
  return ticks;
}

uint64_t mach_absolute_time(void) { return kshim_uptime_abs(nullptr); }

void kshim_abs_to_ns(uint64_t ticks, uint64_t* out_ns) {
  uint64_t numer, denom;
  Timebase(&numer, &denom);
  *out_ns = MulDiv(ticks, numer, denom);
}

void kshim_ns_to_abs(uint64_t nanoseconds, uint64_t* out_ticks) {
  uint64_t numer, denom;
  Timebase(&numer, &denom);
  *out_ticks = MulDiv(nanoseconds, denom, numer);
}

void kshim_interval_to_deadline(uint64_t count, uint64_t unit_ns, uint64_t* out_deadline) {
  uint64_t ns;
  if (__builtin_mul_overflow(count, unit_ns, &ns)) ns = UINT64_MAX;
  uint64_t ticks;
  kshim_ns_to_abs(ns, &ticks);
  uint64_t now = kshim_uptime_abs(nullptr);
  if (__builtin_add_overflow(now, ticks, out_deadline)) *out_deadline = UINT64_MAX;
}

// --- atomics ---------------------------------------------------------------

int32_t kshim_atomic_add32(int32_t value, volatile int32_t* word) {
  return __atomic_fetch_add(word, value, __ATOMIC_SEQ_CST);
}
uint32_t kshim_atomic_add32(uint32_t value, volatile uint32_t* word) {
  return __atomic_fetch_add(word, value, __ATOMIC_SEQ_CST);
}
int64_t kshim_atomic_add64(int64_t value, volatile int64_t* word) {
  return __atomic_fetch_add(word, value, __ATOMIC_SEQ_CST);
}
uint64_t kshim_atomic_add64(uint64_t value, volatile uint64_t* word) {
  return __atomic_fetch_add(word, value, __ATOMIC_SEQ_CST);
}
int32_t kshim_atomic_inc32(volatile int32_t* word) {
  return __atomic_fetch_add(word, 1, __ATOMIC_SEQ_CST);
}
uint32_t kshim_atomic_inc32(volatile uint32_t* word) {
  return __atomic_fetch_add(word, 1u, __ATOMIC_SEQ_CST);
}
int32_t kshim_atomic_dec32(volatile int32_t* word) {
  return __atomic_fetch_sub(word, 1, __ATOMIC_SEQ_CST);
}
uint32_t kshim_atomic_dec32(volatile uint32_t* word) {
  return __atomic_fetch_sub(word, 1u, __ATOMIC_SEQ_CST);
}
uint32_t kshim_atomic_and32(uint32_t mask, volatile uint32_t* word) {
  return __atomic_fetch_and(word, mask, __ATOMIC_SEQ_CST);
}
uint32_t kshim_atomic_or32(uint32_t mask, volatile uint32_t* word) {
  return __atomic_fetch_or(word, mask, __ATOMIC_SEQ_CST);
}
bool kshim_atomic_cas32(uint32_t old_value, uint32_t new_value, volatile uint32_t* word) {
  return __atomic_compare_exchange_n(word, &old_value, new_value, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}
bool kshim_atomic_cas64(uint64_t old_value, uint64_t new_value, volatile uint64_t* word) {
  return __atomic_compare_exchange_n(word, &old_value, new_value, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

// --- memory ----------------------------------------------------------------

namespace {
// The largest block that the allocator's per-thread caches keep.
constexpr size_t kCachedBlockMax = 1024;
}  // namespace

// Small blocks come from malloc and are cleared here: glibc's calloc never
// takes a block from the calling thread's cache, so every small zeroed block
// went to the shared heap under its lock, through its bins, and paid for
// their consolidation (the heap's own work was the largest part of a removal).
void* kshim_alloc(size_t size) {
  if (size == 0) size = 1;
  if (size > kCachedBlockMax) return calloc(1, size);
  void* block = malloc(size);
  // Hides where the block came from: the compiler would turn a malloc that
  // is cleared at once back into a calloc.
  __asm__ volatile("" : "+r"(block));
  if (block != nullptr) memset(block, 0, size);
  return block;
}
// A device block is a malloc block with room to move its start onto a cache
// line; the address malloc gave is kept in the 8 bytes before that start.
// Not aligned_alloc: glibc's asks the heap for the size plus the alignment
// plus a minimal block and gives the slack back, so a freed block is too
// small for the next request of its own size.  Then a cache that evicts and
// refills never reuses the pages it freed (those holes go to small blocks)
// and takes fresh heap for every new page: 95 MiB more resident after an
// untar of 10,000 small files.  A malloc block of one size serves the next
// request of that size exactly.
namespace {
constexpr size_t kLine = 64;
constexpr size_t kBlockSlack = kLine + sizeof(void*);
}  // namespace

uint8_t* kshim_io_block(size_t size, bool zero) {
  if (size > SIZE_MAX - kLine - kBlockSlack) return nullptr;  // no such block
  const size_t rounded = ((size != 0 ? size : 1) + kLine - 1) & ~(kLine - 1);
  auto* raw = static_cast<uint8_t*>(malloc(rounded + kBlockSlack));
  if (raw == nullptr) return nullptr;
  const uintptr_t at = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + kLine - 1) & ~uintptr_t{kLine - 1};
  uint8_t* block = raw + (at - reinterpret_cast<uintptr_t>(raw));
  memcpy(block - sizeof(void*), &raw, sizeof(void*));
  if (zero) memset(block, 0, rounded);
  return block;
}

void kshim_io_block_free(uint8_t* block) {
  if (block == nullptr) return;
  void* raw = nullptr;
  memcpy(&raw, block - sizeof(void*), sizeof(void*));
  free(raw);
}

uint8_t* kshim_io_block_resize(uint8_t* block, size_t old_size, size_t size) {
  uint8_t* bigger = kshim_io_block(size, false);
  if (bigger == nullptr) return nullptr;
  const size_t kept = block != nullptr ? std::min(old_size, size) : 0;
  if (kept != 0) memcpy(bigger, block, kept);
  if (size > kept) memset(bigger + kept, 0, size - kept);
  kshim_io_block_free(block);
  return bigger;
}

void kshim_free(void* block) { free(block); }

size_t kshim_give_back(void* block, size_t size) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<uintptr_t>(block);
  if (block == nullptr || size < page || start + size < start) return 0;
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t last = (start + size) & ~(page - 1);
  if (last <= first) return 0;
  // Private anonymous memory (the heap or the allocator's own mappings):
  // the pages read as zero afterwards, which the block's owner asked for.
  if (madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED) != 0) return 0;
  return last - first;
}
void kshim_free(void* block, size_t /*size*/) { free(block); }

void* kshim_alloc_pages(size_t size) {
  if (size == 0) size = 1;
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block != MAP_FAILED ? block : nullptr;
}

void kshim_free_pages(void* block, size_t size) {
  if (block != nullptr) (void)munmap(block, size != 0 ? size : 1);
}

// --- SHA-1 -----------------------------------------------------------------
//
// OpenSSL's own SHA-1 block functions, not the EVP interface: the first EVP
// digest of a process reads openssl.cnf and loads the default provider, about
// 1.4 ms on the mount's path (the driver derives the volume's identifier with
// SHA-1 as it mounts) for a digest that takes 20 us.
//
// The library is opened when the first digest is taken, not when a program
// starts: a program linked with it loads 4.7 MB of library whose relocations
// and constructors cost about 125 page faults and 5-10 ms of processor time
// at every start, and many starts of the programs linked with this layer
// never take a digest (the mount helper's help and version, a read-only
// mount, which the reader serves).  A library that cannot be opened fails the
// digest as a failing library would.

namespace {

#define QM_KSHIM_STRINGIFY2(x) #x
#define QM_KSHIM_STRINGIFY(x) QM_KSHIM_STRINGIFY2(x)
constexpr char kCryptoLibrary[] = "libcrypto.so." QM_KSHIM_STRINGIFY(OPENSSL_SHLIB_VERSION);

struct ShaLibrary {
  decltype(&SHA1_Init) init = nullptr;
  decltype(&SHA1_Update) update = nullptr;
  decltype(&SHA1_Final) final = nullptr;
};

ShaLibrary OpenShaLibrary() {
  ShaLibrary lib;
  void* handle = dlopen(kCryptoLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return lib;
  lib.init = reinterpret_cast<decltype(&SHA1_Init)>(dlsym(handle, "SHA1_Init"));
  lib.update = reinterpret_cast<decltype(&SHA1_Update)>(dlsym(handle, "SHA1_Update"));
  lib.final = reinterpret_cast<decltype(&SHA1_Final)>(dlsym(handle, "SHA1_Final"));
  if (lib.init == nullptr || lib.update == nullptr || lib.final == nullptr) lib = ShaLibrary{};
  return lib;  // kept open for the process's life
}

// The library's functions, or nullptr where it cannot be opened.
const ShaLibrary* Library() {
  static const ShaLibrary lib = OpenShaLibrary();
  return lib.init != nullptr ? &lib : nullptr;
}

SHA_CTX* Sha(kshim_sha1_ctx* context) { return static_cast<SHA_CTX*>(context->state); }

}  // namespace

int kshim_sha1_init(kshim_sha1_ctx* context) {
  const ShaLibrary* lib = Library();
  if (lib == nullptr) kshim_fatal("kshim_sha1_init: digest library %s not loaded: %s", kCryptoLibrary, dlerror());
  auto* ctx = static_cast<SHA_CTX*>(std::malloc(sizeof(SHA_CTX)));
  if (ctx == nullptr || lib->init(ctx) != 1) {
    std::free(ctx);
    kshim_fatal("kshim_sha1_init: digest library failure");
  }
  context->state = ctx;
  return 1;
}

int kshim_sha1_update(kshim_sha1_ctx* context, const void* data, uint64_t length) {
  const ShaLibrary* lib = Library();  // opened by the context's init
  const auto* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    uint64_t piece = length > 0xffffffffu ? 0xffffffffu : length;
    if (lib->update(Sha(context), p, piece) != 1) {
      kshim_fatal("kshim_sha1_update: digest library failure");
    }
    p += piece;
    length -= piece;
  }
  return 1;
}

int kshim_sha1_final(unsigned char digest[CC_SHA1_DIGEST_LENGTH], kshim_sha1_ctx* context) {
  const int ok = Library()->final(digest, Sha(context));
  std::free(context->state);
  context->state = nullptr;
  if (ok != 1) kshim_fatal("kshim_sha1_final: digest library failure");
  return 1;
}

int CC_SHA1_Init(CC_SHA1_CTX* context) { return kshim_sha1_init(context); }

int CC_SHA1_Update(CC_SHA1_CTX* context, const void* data, uint32_t length) {
  return kshim_sha1_update(context, data, length);
}

unsigned char* CC_SHA1_Final(unsigned char* digest, CC_SHA1_CTX* context) {
  kshim_sha1_final(digest, context);
  return digest;
}

// --- backtraces ------------------------------------------------------------

int kshim_backtrace(void** frames, int max) {
  if (frames == nullptr || max <= 0) return 0;
  return backtrace(frames, max);
}
