// I/O vectors: slot walking, residuals, limits and bad arguments.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvfs/kpi/uio.h"
#include "kvfs/kshim_test_support.h"

namespace {

using kshim_test::KshimTest;

class UioTest : public KshimTest {};

// The first move of 6 bytes takes all 3 of slot a and 3 of the 5 in slot b, leaving a residual of
// 8 - 6 = 2 and an offset of 100 + 6 = 106.
TEST_F(UioTest, MoveWalksTheSlotsInBothDirections) {
  for (int direction : {static_cast<int>(UIO_READ), static_cast<int>(UIO_WRITE)}) {
    SCOPED_TRACE(direction);
    char a[3] = {'a', 'b', 'c'};
    char b[5] = {'d', 'e', 'f', 'g', 'h'};
    char flat[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    uio_t u = uio_create(2, 100, UIO_SYSSPACE, direction);
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(uio_addiov(u, CAST_USER_ADDR_T(a), 3), 0);
    ASSERT_EQ(uio_addiov(u, CAST_USER_ADDR_T(b), 5), 0);
    EXPECT_EQ(uio_resid(u), 8);
    ASSERT_EQ(uiomove(flat, 6, u), 0);
    EXPECT_EQ(uio_resid(u), 2);
    EXPECT_EQ(uio_offset(u), 106);
    // Slot b still holds two bytes, so the index rests on it. An exhausted slot is stepped over
    // only when a later pass looks for data.
    EXPECT_EQ(u->current, 1);
    if (direction == UIO_READ) {
      EXPECT_EQ(std::string(a, 3), "123");
      EXPECT_EQ(std::string(b, 5), "456gh");
    } else {
      EXPECT_EQ(std::string(flat, 8), "abcdef78");
    }
    // More than the residual: only the residual moves.
    ASSERT_EQ(uiomove(flat, 8, u), 0);
    EXPECT_EQ(uio_resid(u), 0);
    EXPECT_EQ(uio_offset(u), 108);
    if (direction == UIO_READ) {
      // Each call reads from the start of flat again, so its first two bytes land in the last two
      // of b.
      EXPECT_EQ(std::string(b, 5), "45612");
    } else {
      // In the write direction the vector is the source, and "gh" overwrites the front of flat
      // while the rest keeps the earlier result.
      EXPECT_EQ(std::string(flat, 8), "ghcdef78");
    }
    // One free is enough because the slots share the header's allocation.
    kshim_free(u);
  }
}

TEST_F(UioTest, EmptySlotsAreSkipped) {
  char out[4] = {};
  uio_t u = uio_create(3, 0, UIO_SYSSPACE32, UIO_READ);
  ASSERT_EQ(uio_addiov(u, CAST_USER_ADDR_T(out), 0), 0);
  ASSERT_EQ(uio_addiov(u, 0, 0), 0);  // an empty slot's base is never used
  ASSERT_EQ(uio_addiov(u, CAST_USER_ADDR_T(out), 4), 0);
  ASSERT_EQ(uiomove("wxyz", 4, u), 0);
  EXPECT_EQ(std::string(out, 4), "wxyz");
  kshim_free(u);
}

TEST_F(UioTest, AddiovRefusals) {
  char buf[8];
  uio_t u = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  EXPECT_EQ(uio_addiov(nullptr, CAST_USER_ADDR_T(buf), 1), Q_EINVAL);
  // 2^63 is one more than INT64_MAX. The vector still has a free slot here, so the length alone
  // causes the refusal.
  EXPECT_EQ(uio_addiov(u, CAST_USER_ADDR_T(buf), uint64_t{1} << 63), Q_EINVAL);
  ASSERT_EQ(uio_addiov(u, CAST_USER_ADDR_T(buf), 8), 0);
  // Full: refused and nothing changes.
  EXPECT_EQ(uio_addiov(u, CAST_USER_ADDR_T(buf), 4), Q_EINVAL);
  EXPECT_EQ(uio_resid(u), 8);
  EXPECT_EQ(u->used, 1);
  kshim_free(u);

  uio_t big = uio_create(2, 0, UIO_SYSSPACE, UIO_READ);
  // The length may exceed buf because adding a slot only records it; nothing is moved through this
  // vector.
  ASSERT_EQ(uio_addiov(big, CAST_USER_ADDR_T(buf), INT64_MAX), 0);
  EXPECT_EQ(uio_addiov(big, CAST_USER_ADDR_T(buf), 1), Q_EINVAL);  // residual would overflow
  // The setter stores any value unchecked, which is how the negative branch of uio_addiov is
  // reached.
  uio_setresid(big, -1);
  EXPECT_EQ(uio_addiov(big, CAST_USER_ADDR_T(buf), 1), Q_EINVAL);  // negative residual
  kshim_free(big);
  // A negative slot count with a valid kind answers null instead of panicking.
  EXPECT_EQ(uio_create(-1, 0, UIO_SYSSPACE, UIO_READ), nullptr);
}

TEST_F(UioTest, MoveRefusals) {
  char buf[8] = {};
  // Each case gets one 8-byte slot, so a count of 4 is what limits the move. INT64_MAX - 2 + 4
  // overflows the offset, while INT64_MAX - 4 + 4 lands exactly on the limit and must pass.
  struct {
    const char* name;
    int64_t offset;
    user_addr_t base;
    const char* data;
    int n;
    int rc;
  } cases[] = {
      {"negative count", 0, CAST_USER_ADDR_T(buf), "abcdefgh", -1, Q_EINVAL},
      {"null data", 0, CAST_USER_ADDR_T(buf), nullptr, 4, Q_EFAULT},
      {"null slot base", 0, 0, "abcdefgh", 4, Q_EFAULT},
      {"offset overflow", INT64_MAX - 2, CAST_USER_ADDR_T(buf), "abcdefgh", 4, Q_EINVAL},
      {"offset up to the limit", INT64_MAX - 4, CAST_USER_ADDR_T(buf), "abcdefgh", 4, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uio_t u = uio_create(1, c.offset, UIO_SYSSPACE, UIO_READ);
    ASSERT_EQ(uio_addiov(u, c.base, 8), 0);
    EXPECT_EQ(uiomove(c.data, c.n, u), c.rc);
    kshim_free(u);
  }
  EXPECT_EQ(uiomove("x", 1, nullptr), Q_EINVAL);
}

TEST_F(UioTest, NullAccessorsAndReset) {
  EXPECT_EQ(uio_offset(nullptr), 0);
  EXPECT_EQ(uio_resid(nullptr), 0);
  uio_setoffset(nullptr, 5);
  uio_setresid(nullptr, 5);
  char buf[4];
  uio_t u = uio_create(2, 10, UIO_SYSSPACE, UIO_WRITE);
  uio_addiov(u, CAST_USER_ADDR_T(buf), 4);
  // Reset drops the slot and the residual but keeps the capacity, so the vector can be filled
  // again without a new allocation.
  uio_reset(u, 77, UIO_SYSSPACE32, UIO_READ);
  EXPECT_EQ(uio_offset(u), 77);
  EXPECT_EQ(uio_resid(u), 0);
  EXPECT_EQ(u->used, 0);
  EXPECT_EQ(u->capacity, 2);
  EXPECT_EQ(u->direction, UIO_READ);
  EXPECT_EQ(uio_addiov(u, CAST_USER_ADDR_T(buf), 4), 0);
  kshim_free(u);
}

TEST_F(UioTest, BadAddressSpaceOrDirectionIsFatal) {
  // The direction case needs a valid space, since the space is checked first and its panic would
  // hide the other.
  struct {
    int space;
    int direction;
    const char* reason;
  } cases[] = {
      {0, UIO_READ, "panic: uio: unsupported address space 0"},
      {8, UIO_READ, "panic: uio: unsupported address space 8"},
      {UIO_SYSSPACE, 2, "panic: uio: invalid direction 2"},
  };
  for (auto& c : cases) {
    kshim_fatal_test_reset();
    // The lambda would return 0 if uio_create came back, so Q_EIO shows that the panic ended it.
    EXPECT_EQ(kshim_guard(Q_EIO, [&] {
                uio_create(1, 0, c.space, c.direction);
                return 0;
              }),
              Q_EIO);
    EXPECT_STREQ(kvfs_fatal_reason(), c.reason);
  }
}

}  // namespace
