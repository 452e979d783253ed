// Kernel I/O vectors over memory of this process.

#include <cstring>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kshim_fatal.h"
#include "platform/errno/qerrno.h"

namespace {

// The slot array sits directly behind the header in one allocation, so both sizes enter the
// address arithmetic. A vector of 3 slots takes 40 + 3 * 16 = 88 bytes.
static_assert(sizeof(uio) == 40 && sizeof(uio_iov) == 16, "uio layout");

uio_iov* Slots(uio_t u) { return reinterpret_cast<uio_iov*>(u + 1); }

void CheckKind(int space, int direction) {
  if (space != UIO_SYSSPACE && space != UIO_SYSSPACE32) {
    panic("uio: unsupported address space %d", space);
  }
  if (direction < 0 || direction > UIO_WRITE) panic("uio: invalid direction %d", direction);
}

}  // namespace

// Leaves resid, used and current unassigned, so the block has to come zeroed from kshim_alloc. The
// kind is checked before the slot count: a bad space panics even when slots is negative.
uio_t uio_create(int slots, int64_t offset, int space, int direction) {
  CheckKind(space, direction);
  if (slots < 0) return nullptr;
  auto u = static_cast<uio_t>(
      kshim_alloc(sizeof(uio) + static_cast<size_t>(slots) * sizeof(uio_iov)));
  if (u == nullptr) return nullptr;
  u->offset = offset;
  u->capacity = slots;
  u->space = space;
  u->direction = direction;
  return u;
}

void uio_reset(uio_t u, int64_t offset, int space, int direction) {
  CheckKind(space, direction);
  if (u == nullptr) return;
  memset(Slots(u), 0, static_cast<size_t>(u->capacity) * sizeof(uio_iov));
  u->offset = offset;
  u->resid = 0;
  u->used = 0;
  u->current = 0;
  u->space = space;
  u->direction = direction;
}

// All checks come before the first store, so a refused call leaves the vector as it was. Capping
// length at INT64_MAX keeps the cast to signed exact.
int uio_addiov(uio_t u, user_addr_t base, user_size_t length) {
  if (u == nullptr || length > static_cast<user_size_t>(INT64_MAX) || u->used >= u->capacity) {
    return Q_EINVAL;
  }
  int64_t resid;
  if (u->resid < 0 || __builtin_add_overflow(u->resid, static_cast<int64_t>(length), &resid)) {
    return Q_EINVAL;
  }
  Slots(u)[u->used++] = {base, length};
  u->resid = resid;
  return 0;
}

int64_t uio_offset(uio_t u) { return u != nullptr ? u->offset : 0; }

void uio_setoffset(uio_t u, int64_t offset) {
  if (u != nullptr) u->offset = offset;
}

user_ssize_t uio_resid(uio_t u) { return u != nullptr ? u->resid : 0; }

void uio_setresid(uio_t u, user_ssize_t resid) {
  if (u != nullptr) u->resid = resid;
}

int uiomove(const char* data, int n, uio_t u) {
  if (u == nullptr) return Q_EINVAL;
  CheckKind(u->space, u->direction);
  if (n < 0) return Q_EINVAL;
  while (n > 0 && u->resid > 0) {
    while (u->current < u->used && Slots(u)[u->current].length == 0) ++u->current;
    // Running out of slots is not an error even with n and resid above zero; the caller learns how
    // much moved from the change in resid.
    if (u->current >= u->used) return 0;
    uio_iov& slot = Slots(u)[u->current];
    uint64_t len = static_cast<uint64_t>(n);
    if (static_cast<uint64_t>(u->resid) < len) len = static_cast<uint64_t>(u->resid);
    if (slot.length < len) len = slot.length;
    if (data == nullptr || slot.base == 0) return Q_EFAULT;
    int64_t end;
    // Tested before the copy, so a failing chunk changes nothing, but chunks moved earlier in the
    // same call stay moved and counted.
    if (__builtin_add_overflow(u->offset, static_cast<int64_t>(len), &end)) return Q_EINVAL;
    auto* base = reinterpret_cast<char*>(static_cast<uintptr_t>(slot.base));
    if (u->direction == UIO_READ) {
      memmove(base, data, len);
    } else {
      memmove(const_cast<char*>(data), base, len);
    }
    // Slots are consumed in place, so the next call resumes mid-slot. Moving the same memory again
    // needs a reset and fresh slots.
    slot.base += len;
    slot.length -= len;
    u->offset = end;
    u->resid -= static_cast<int64_t>(len);
    n -= static_cast<int>(len);
    data += len;
  }
  return 0;
}
