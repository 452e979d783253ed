// Kernel I/O vectors (uio) over memory of this process: a scatter list with a
// file offset, a residual byte count and a direction.  uiomove copies between
// a flat buffer and the list and advances both.

#ifndef QM_KVFS_KPI_UIO_H_
#define QM_KVFS_KPI_UIO_H_

#include <cstdint>

typedef uint64_t user_addr_t;
typedef uint64_t user_size_t;
typedef int64_t user_ssize_t;

// A pointer of this process as a slot address.
#define CAST_USER_ADDR_T(p) ((user_addr_t)(uintptr_t)(p))

enum uio_seg_k : int { UIO_SYSSPACE = 2, UIO_SYSSPACE32 = 11 };
enum uio_rw_k : int {
  UIO_READ = 0,   // data flows into the vector
  UIO_WRITE = 1,  // data flows out of the vector
};

struct uio_iov {
  user_addr_t base;
  user_size_t length;
};

// 40 bytes, followed in the same block by `capacity` slots.
struct uio {
  int64_t offset;
  int64_t resid;
  int32_t capacity;   // slots
  int32_t used;       // slots in use
  int32_t current;    // the slot the next move starts at
  int32_t space;      // UIO_SYSSPACE or UIO_SYSSPACE32
  int32_t direction;  // UIO_READ or UIO_WRITE
};
typedef struct uio* uio_t;

// A uio with room for `slots` slots, or null (negative count, no memory).
// An address space other than 2 or 11, or a direction above 1, is a fatal.
// The caller frees it with kshim_free.
uio_t uio_create(int slots, int64_t offset, int space, int direction);
// Clears the slots, the residual and the slot counters and sets the rest,
// with uio_create's checks.
void uio_reset(uio_t uio, int64_t offset, int space, int direction);
// Appends a slot: 0, or 22 for a null uio, a length above 2^63 - 1, a full uio
// or a residual that would pass 2^63 - 1.
int uio_addiov(uio_t uio, user_addr_t base, user_size_t length);

int64_t uio_offset(uio_t uio);                   // 0 for null
void uio_setoffset(uio_t uio, int64_t offset);   // null ignored
user_ssize_t uio_resid(uio_t uio);               // 0 for null
void uio_setresid(uio_t uio, user_ssize_t resid);// null ignored

// Moves min(n, residual) bytes between `data` and the vector (UIO_READ: from
// data into the slots; UIO_WRITE: from the slots into data), advancing the
// slots, the offset and the residual.  0; 22 for a negative n or an offset
// that would pass 2^63 - 1; 14 (EFAULT) for a null data pointer or slot base.
int uiomove(const char* data, int n, uio_t uio);

#endif  // QM_KVFS_KPI_UIO_H_
