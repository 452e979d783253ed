// Small kernel services: clocks and the time base, atomics, memory, SHA-1
// and backtraces.

#ifndef QM_KVFS_KPI_KERN_MISC_H_
#define QM_KVFS_KPI_KERN_MISC_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/sysmacros.h>
#include <sys/time.h>

// Device numbers (dev_t) are the host's: major(), minor() and makedev()
// of <sys/sysmacros.h>, with every bit of either number the host keeps.

// Clocks.  Absolute clock ticks count monotonic time; ticks × numerator /
// denominator of the time base are nanoseconds.

// Wall-clock time.
void kshim_nanotime(struct timespec* out);
// Monotonic time in seconds and microseconds.
void kshim_microuptime(struct timeval* out);
// Monotonic time in absolute clock ticks (also stored in *out when not null).
uint64_t kshim_uptime_abs(uint64_t* out);
uint64_t mach_absolute_time(void);
// Conversions between ticks and nanoseconds through the time base, with a
// 128-bit intermediate (results beyond 64 bits saturate).
void kshim_abs_to_ns(uint64_t ticks, uint64_t* out_ns);
void kshim_ns_to_abs(uint64_t nanoseconds, uint64_t* out_ticks);
// Now in ticks plus count × unit nanoseconds (saturating).
void kshim_interval_to_deadline(uint64_t count, uint64_t unit_ns, uint64_t* out_deadline);

// Atomics, sequentially consistent.  The arithmetic and bit operations answer
// the old value; compare-and-swap answers whether it swapped.
int32_t kshim_atomic_add32(int32_t value, volatile int32_t* word);
uint32_t kshim_atomic_add32(uint32_t value, volatile uint32_t* word);
int64_t kshim_atomic_add64(int64_t value, volatile int64_t* word);
uint64_t kshim_atomic_add64(uint64_t value, volatile uint64_t* word);
int32_t kshim_atomic_inc32(volatile int32_t* word);
uint32_t kshim_atomic_inc32(volatile uint32_t* word);
int32_t kshim_atomic_dec32(volatile int32_t* word);
uint32_t kshim_atomic_dec32(volatile uint32_t* word);
uint32_t kshim_atomic_and32(uint32_t mask, volatile uint32_t* word);
uint32_t kshim_atomic_or32(uint32_t mask, volatile uint32_t* word);
bool kshim_atomic_cas32(uint32_t old_value, uint32_t new_value, volatile uint32_t* word);
bool kshim_atomic_cas64(uint64_t old_value, uint64_t new_value, volatile uint64_t* word);

// Memory: zeroed blocks, or null when memory is short (callers answer
// ENOMEM).  The size given to kshim_free is not needed and is ignored.
void* kshim_alloc(size_t size);
void kshim_free(void* block);
void kshim_free(void* block, size_t size);
// Gives the whole pages inside [block, block + size) of a kshim_alloc block
// back to the system: they read as zero afterwards and take memory again
// only when written.  Answers the bytes given back.
size_t kshim_give_back(void* block, size_t size);
// Large zeroed tables that are filled only in part, or only when the volume
// gets busy: whole pages of their own that take memory only as they are
// first written.  A kshim_alloc block that large is cleared by hand whenever
// the heap serves it from memory it already holds, which touches every page
// of it.  Free with kshim_free_pages and the same size; kshim_give_back
// works on them.  Null when memory is short.
void* kshim_alloc_pages(size_t size);
void kshim_free_pages(void* block, size_t size);

// SHA-1 (FIPS 180-4) through OpenSSL.  A context that was initialised must be
// finalised (which releases it).  Any failure of the digest library is fatal.
enum : int { CC_SHA1_DIGEST_LENGTH = 20 };
typedef struct kshim_sha1_ctx {
  void* state;  // the library's SHA_CTX
} kshim_sha1_ctx;
typedef kshim_sha1_ctx CC_SHA1_CTX;

int kshim_sha1_init(kshim_sha1_ctx* context);
int kshim_sha1_update(kshim_sha1_ctx* context, const void* data, uint64_t length);
int kshim_sha1_final(unsigned char digest[CC_SHA1_DIGEST_LENGTH], kshim_sha1_ctx* context);
// The platform's names for the same calls (each answers 1).
int CC_SHA1_Init(CC_SHA1_CTX* context);
int CC_SHA1_Update(CC_SHA1_CTX* context, const void* data, uint32_t length);
unsigned char* CC_SHA1_Final(unsigned char* digest, CC_SHA1_CTX* context);

// Captures at most `max` return addresses of the calling thread; the count.
int kshim_backtrace(void** frames, int max);

#endif  // QM_KVFS_KPI_KERN_MISC_H_
