// Attribute lists: the vnode attributes a list needs, the fixed size of an
// entry, and the layout of a packed entry.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kshim_test_support.h"
#include "platform/errno/qerrno.h"

namespace {

using kshim_test::KshimTest;

// Checks the two halves of attribute-list handling against each other: the setup call that turns a
// list into wanted vnode attributes and a fixed entry size, and the pack call that writes the
// entry through a uio. Both tests start from the same list, so the 76 fixed bytes that setup
// reports for a regular file are the base of the 88-byte entry that packing must produce. Lists
// that setup must refuse and a buffer too short for the entry are covered too.
class AttrListTest : public KshimTest {};

// Asks for directory and file attributes at once; only the group that fits the vnode's type adds
// to the entry, so one list serves both types.
constexpr attrlist kList{ATTR_BIT_MAP_COUNT, 0,
                         ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | ATTR_CMN_MODTIME |
                             ATTR_CMN_FLAGS | ATTR_CMN_FILEID,
                         0, ATTR_DIR_LINKCOUNT, ATTR_FILE_LINKCOUNT | ATTR_FILE_DATALENGTH, 0};

TEST_F(AttrListTest, SetupMarksWhatTheListNeedsAndSizesAnEntry) {
  struct Case {
    vtype type;
    ssize_t fixed;
  } cases[] = {
      // length 4 + returned 20 + name 8 + type 4 + time 16 + flags 4 + id 8, then the group
      {VREG, 64 + 4 + 8},
      {VDIR, 64 + 4},
  };
  for (const Case& c : cases) {
    // The call takes a non-const pointer, so each case works on its own copy of the constant list.
    attrlist al = kList;
    vnode_attr va{};
    ssize_t fixed = 0;
    ASSERT_EQ(vfs_setup_vattr_from_attrlist(&al, &va, c.type, &fixed, nullptr), 0);
    EXPECT_EQ(fixed, c.fixed) << c.type;
    EXPECT_TRUE(VATTR_IS_ACTIVE(&va, va_name));
    EXPECT_TRUE(VATTR_IS_ACTIVE(&va, va_modify_time));
    EXPECT_TRUE(VATTR_IS_ACTIVE(&va, va_nlink));
    // Not in the list, so setup must not simply mark everything.
    EXPECT_FALSE(VATTR_IS_ACTIVE(&va, va_create_time));
  }
  // Lists this layer cannot pack.
  for (attrlist bad : {attrlist{4, 0, ATTR_CMN_NAME, 0, 0, 0, 0},
                       attrlist{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_FNDRINFO, 0, 0, 0, 0},
                       attrlist{ATTR_BIT_MAP_COUNT, 0, ATTR_CMN_NAME, 1, 0, 0, 0},
                       attrlist{ATTR_BIT_MAP_COUNT, 0, 0, 0, 0, 0x1000, 0}}) {
    vnode_attr va{};
    ssize_t fixed = 0;
    EXPECT_EQ(vfs_setup_vattr_from_attrlist(&bad, &va, VREG, &fixed, nullptr), Q_EINVAL);
  }
}

TEST_F(AttrListTest, PackedEntryHoldsAskedSlotsZerosForMissingOnesAndTheName) {
  attrlist al = kList;
  vnode_attr va{};
  char name[1024] = "hello.txt";
  va.va_name = name;
  VATTR_SET_SUPPORTED(&va, va_name);
  VATTR_RETURN(&va, va_type, VREG);
  // The parentheses keep the comma inside the braces from splitting the macro argument.
  VATTR_RETURN(&va, va_modify_time, (timespec{1700000000, 500}));
  VATTR_RETURN(&va, va_fileid, uint64_t{77});
  VATTR_RETURN(&va, va_nlink, uint64_t{3});
  // No flags and no data length: packed as zeros, left out of the returned set.
  va.va_flags = 0xFFFF;
  // The nonzero fill makes the zeros checked below prove that the packer wrote them.
  std::vector<uint8_t> buf(256, 0xEE);
  uio_t uio = uio_create(1, 0, UIO_SYSSPACE, UIO_READ);
  uio_addiov(uio, CAST_USER_ADDR_T(buf.data()), buf.size());
  ASSERT_EQ(vfs_attr_pack(nullptr, nullptr, uio, &al, 0, &va, nullptr, nullptr), 0);
  const size_t used = buf.size() - static_cast<size_t>(uio_resid(uio));
  uint32_t len;
  std::memcpy(&len, buf.data(), 4);
  // 76 fixed + "hello.txt\0" padded to 12 = 88, a multiple of 8.
  EXPECT_EQ(len, 88u);
  EXPECT_EQ(used, 88u);
  attribute_set_t ret;
  std::memcpy(&ret, buf.data() + 4, sizeof(ret));
  EXPECT_EQ(ret.commonattr, ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME | ATTR_CMN_OBJTYPE | ATTR_CMN_MODTIME |
                                ATTR_CMN_FILEID);
  EXPECT_EQ(ret.fileattr, ATTR_FILE_LINKCOUNT);
  attrreference_t ref;
  std::memcpy(&ref, buf.data() + 24, sizeof(ref));
  // The data offset counts from the reference itself, at byte 24, not from the start of the entry.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data() + 24 + ref.attr_dataoffset)), "hello.txt");
  // Nine characters and the terminator; the two padding bytes are not counted.
  EXPECT_EQ(ref.attr_length, 10u);
  uint32_t type, flags, nlink;
  int64_t sec, nsec, size;
  uint64_t id;
  std::memcpy(&type, buf.data() + 32, 4);
  // Offset 36 is not a multiple of 8, so the fields are copied out rather than read through a cast
  // pointer.
  std::memcpy(&sec, buf.data() + 36, 8);
  std::memcpy(&nsec, buf.data() + 44, 8);
  std::memcpy(&flags, buf.data() + 52, 4);
  std::memcpy(&id, buf.data() + 56, 8);
  std::memcpy(&nlink, buf.data() + 64, 4);
  std::memcpy(&size, buf.data() + 68, 8);
  EXPECT_EQ(type, static_cast<uint32_t>(VREG));
  EXPECT_EQ(sec, 1700000000);
  EXPECT_EQ(nsec, 500);
  // The field holds 0xFFFF but was never marked supported, so its value must not leak into the
  // entry.
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(nlink, 3u);
  EXPECT_EQ(size, 0);
  // An entry that does not fit packs nothing.
  uio_reset(uio, 0, UIO_SYSSPACE, UIO_READ);
  // One byte less than the 88 the entry needs.
  uio_addiov(uio, CAST_USER_ADDR_T(buf.data()), 87);
  std::vector<uint8_t> before = buf;
  // Too little room is not an error: the call returns 0, and only the unchanged residual shows
  // that nothing was packed.
  ASSERT_EQ(vfs_attr_pack(nullptr, nullptr, uio, &al, 0, &va, nullptr, nullptr), 0);
  EXPECT_EQ(uio_resid(uio), 87);
  EXPECT_EQ(buf, before);
  kshim_free(uio);
}

}  // namespace
