/*
 * Checks the platform errno numbers against literals, then the texts and names, then translation
 * in both directions. The expectations are written out by hand and not read from the table, so
 * changing a number, text or mapping covered here shows up as a failure. The tests share no state
 * and can run in any order.
 */
#include "platform/errno/qerrno.h"

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// The numbers callers and stored texts depend on.
TEST(QErrnoTest, PlatformNumbersArePinned) {
  // The first column comes from the enum and the second is a plain literal, so renumbering the
  // enum fails here even if the table was changed to match.
  struct { int value; int expected; const char* name; } cases[] = {
      {Q_EPERM, 1, "EPERM"},        {Q_ENOENT, 2, "ENOENT"},
      {Q_EIO, 5, "EIO"},            {Q_ENOMEM, 12, "ENOMEM"},
      {Q_EACCES, 13, "EACCES"},     {Q_EBUSY, 16, "EBUSY"},
      {Q_EEXIST, 17, "EEXIST"},     {Q_ENODEV, 19, "ENODEV"},
      {Q_EINVAL, 22, "EINVAL"},     {Q_EFBIG, 27, "EFBIG"},
      {Q_ENOSPC, 28, "ENOSPC"},     {Q_EROFS, 30, "EROFS"},
      {Q_ERANGE, 34, "ERANGE"},     {Q_EAGAIN, 35, "EAGAIN"},
      {Q_ENOTSUP, 45, "ENOTSUP"},   {Q_ELOOP, 62, "ELOOP"},
      {Q_ENAMETOOLONG, 63, "ENAMETOOLONG"}, {Q_ENOTEMPTY, 66, "ENOTEMPTY"},
      {Q_ESTALE, 70, "ESTALE"},     {Q_EOVERFLOW, 84, "EOVERFLOW"},
      {Q_EILSEQ, 92, "EILSEQ"},     {Q_ENOATTR, 93, "ENOATTR"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value, c.expected) << c.name;
    EXPECT_STREQ(q_errno_name(c.value), c.name);
  }
  EXPECT_EQ(Q_EWOULDBLOCK, Q_EAGAIN);
  EXPECT_EQ(Q_EJUSTRETURN, -2);
}

TEST(QErrnoTest, TextsAreThePlatformsOwn) {
  EXPECT_STREQ(q_strerror(Q_EIO), "Input/output error");
  EXPECT_STREQ(q_strerror(Q_ENOTSUP), "Operation not supported");
  EXPECT_STREQ(q_strerror(Q_ENOATTR), "Attribute not found");
  EXPECT_STREQ(q_strerror(Q_EBUSY), "Resource busy");
  EXPECT_STREQ(q_strerror(Q_ENODEV), "Operation not supported by device");
  EXPECT_STREQ(q_strerror(Q_ESTALE), "Stale NFS file handle");
  // Numbers outside the table take the formatting path; each comparison ends before the next call
  // reuses the thread's buffer.
  EXPECT_STREQ(q_strerror(9999), "Unknown error: 9999");
  EXPECT_STREQ(q_strerror(-7), "Unknown error: -7");
  // 0 has a text but no name, and 107 is the first number past Q_ELAST.
  EXPECT_EQ(q_errno_name(0), nullptr);
  EXPECT_EQ(q_errno_name(107), nullptr);
}

TEST(QErrnoTest, TranslatesToAndFromLinux) {
  // A pair belongs here only if it maps back to itself. Q_ENODATA does not, because ENODATA comes
  // back as Q_ENOATTR.
  struct { int q; int host; } both_ways[] = {
      {Q_EIO, EIO},           {Q_EAGAIN, EAGAIN},         {Q_ENOTSUP, ENOTSUP},
      {Q_ELOOP, ELOOP},       {Q_ENAMETOOLONG, ENAMETOOLONG}, {Q_ENOTEMPTY, ENOTEMPTY},
      {Q_ESTALE, ESTALE},     {Q_EOVERFLOW, EOVERFLOW},   {Q_EILSEQ, EILSEQ},
      {Q_ENOATTR, ENODATA},   {Q_EDEADLK, EDEADLK},       {Q_ETIMEDOUT, ETIMEDOUT},
      {Q_EROFS, EROFS},       {Q_ENOSPC, ENOSPC},         {0, 0},
  };
  for (const auto& c : both_ways) {
    EXPECT_EQ(q_errno_to_host(c.q), c.host) << q_errno_name(c.q);
    EXPECT_EQ(q_errno_from_host(c.host), c.q) << std::strerror(c.host);
  }
  // One-way cases.
  EXPECT_EQ(q_errno_from_host(EOPNOTSUPP), Q_ENOTSUP);
  EXPECT_EQ(q_errno_to_host(Q_EOPNOTSUPP), EOPNOTSUPP);
  EXPECT_EQ(q_errno_to_host(Q_ENODATA), ENODATA);
  EXPECT_EQ(q_errno_to_host(Q_EFTYPE), EIO);        // Linux has no such value
  EXPECT_EQ(q_errno_to_host(Q_EJUSTRETURN), EIO);   // internal values never leak
  EXPECT_EQ(q_errno_to_host(5000), EIO);
  // A real Linux errno that has no row in the table.
  EXPECT_EQ(q_errno_from_host(EKEYREVOKED), Q_EIO);
}

}  // namespace
