// File-system registration, vnode-operation dispatch and the small kernel
// services.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim.h"
#include "kvfs/kshim_testing.h"
#include "platform/errno/qerrno.h"

namespace {

// Filled in by vfs_fsadd and never reset between tests, so each later registration replaces a
// vector that is already there.
vnop_handler_t* g_vec_a;
vnop_handler_t* g_vec_b;

// Returning the slot plus 1000 proves two things at once: this handler ran, and the record named
// the right operation. A read in slot 1 gives 1001.
int Seen(void* args) {
  // The dispatcher stores the descriptor in the record's first field.
  return static_cast<vnodeop_desc*>(*static_cast<void**>(args))->vdesc_offset + 1000;
}
// A fixed value below 1000 cannot be mistaken for a result of Seen.
int Default(void*) { return 77; }

vfsops g_ops{};

// Two vectors: A lists "vnop_default" and two operations, B only lookup.
const vnodeopv_entry_desc kA[] = {
    {&vnop_default_desc, Default}, {&vnop_read_desc, Seen}, {&vnop_lookup_desc, Seen}, {nullptr, nullptr}};
// Without a default, every slot other than lookup's stays null in this vector.
const vnodeopv_entry_desc kB[] = {{&vnop_lookup_desc, Seen}, {nullptr, nullptr}};
vnodeopv_desc g_desc_a = {&g_vec_a, kA};
vnodeopv_desc g_desc_b = {&g_vec_b, kB};
vnodeopv_desc* g_descs[] = {&g_desc_a, &g_desc_b};

// The struct starts zeroed and strncpy stops one byte short of the field, so the name is always
// terminated.
vfs_fsentry Entry() {
  vfs_fsentry fe{};
  fe.vfe_vfsops = &g_ops;
  fe.vfe_vopcnt = 2;
  fe.vfe_opvdescs = g_descs;
  strncpy(fe.vfe_fsname, "testfs", sizeof fe.vfe_fsname - 1);
  return fe;
}

// Registration is process-wide, so each test has to leave none behind, or the next vfs_fsadd would
// return Q_EEXIST.
class VfsRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    kshim_fatal_test_reset();
    vfs_fsentry fe = Entry();
    ASSERT_EQ(0, vfs_fsadd(&fe, &handle_));
  }
  // Harmless after a test that has already removed the file system, since vfs_fsremove returns 0
  // then too.
  void TearDown() override { vfs_fsremove(handle_); }
  vfstable_t handle_ = nullptr;
};

TEST_F(VfsRegistrationTest, OneFileSystemAtATime) {
  vfs_fsentry fe = Entry();
  vfstable_t other;
  EXPECT_EQ(Q_EEXIST, vfs_fsadd(&fe, &other));
  EXPECT_EQ(&g_ops, kshim_vfsops());
  EXPECT_STREQ("testfs", kshim_vfs_fsname());
  EXPECT_EQ(0, vfs_fsremove(handle_));
  EXPECT_EQ(nullptr, kshim_vfsops());
  // Registering again works, and keeps the slots numbered the first time.
  int lookup_slot = vnop_lookup_desc.vdesc_offset;
  EXPECT_EQ(0, vfs_fsadd(&fe, &handle_));
  EXPECT_EQ(lookup_slot, vnop_lookup_desc.vdesc_offset);
}

// The numbers 0, 1 and 2 hold only if g_descs is the first table registered in the process. A test
// that registered other operations earlier would shift them.
TEST_F(VfsRegistrationTest, DispatchUsesSlotsDefaultAndMissingHandlers) {
  // Slots are numbered in the order the first registration lists them.
  EXPECT_EQ(0, vnop_default_desc.vdesc_offset);
  EXPECT_EQ(1, vnop_read_desc.vdesc_offset);
  EXPECT_EQ(2, vnop_lookup_desc.vdesc_offset);
  // No table registered so far lists write, so it still has its initial -1.
  EXPECT_EQ(-1, vnop_write_desc.vdesc_offset);

  struct Case {
    vnop_handler_t* vector;
    vnodeop_desc* desc;
    int expected;
  } cases[] = {
      {g_vec_a, &vnop_read_desc, 1001},     // listed: the record carries its descriptor
      {g_vec_a, &vnop_lookup_desc, 1002},
      {g_vec_a, &vnop_default_desc, 77},    // the default handler's own slot
      {g_vec_a, &vnop_write_desc, Q_ENOTSUP},  // no slot at all
      {g_vec_b, &vnop_lookup_desc, 1002},
      {g_vec_b, &vnop_read_desc, Q_ENOTSUP},   // a slot, but B has no handler nor default
      {nullptr, &vnop_lookup_desc, Q_ENOTSUP},
  };
  for (const Case& c : cases) {
    vnop_generic_args args{};
    EXPECT_EQ(c.expected, kshim_vop_call(c.vector, c.desc, &args)) << c.desc->vdesc_name;
  }
}

TEST_F(VfsRegistrationTest, VectorWithDefaultAnswersUnlistedOperations) {
  // An operation numbered by another registration's table lands on A's
  // default handler, which fills every slot A does not list.
  vfs_fsremove(handle_);
  // These are static because the layer keeps pointing at the vector and its descriptors after the
  // test returns.
  static vnop_handler_t* vec_c;
  static const vnodeopv_entry_desc kC[] = {{&vnop_fsync_desc, Seen}, {nullptr, nullptr}};
  static vnodeopv_desc desc_c = {&vec_c, kC};
  static vnodeopv_desc* descs[] = {&g_desc_a, &desc_c};
  vfs_fsentry fe = Entry();
  fe.vfe_opvdescs = descs;
  ASSERT_EQ(0, vfs_fsadd(&fe, &handle_));
  ASSERT_GE(vnop_fsync_desc.vdesc_offset, 0);
  vnop_fsync_args a{};
  // Table A never mentions fsync, yet its default was copied into all 128 slots, including the one
  // that fsync is given while the second description is processed.
  EXPECT_EQ(77, kshim_vop_call(g_vec_a, &vnop_fsync_desc, &a));
  EXPECT_EQ(1000 + vnop_fsync_desc.vdesc_offset, kshim_vop_call(vec_c, &vnop_fsync_desc, &a));
}

TEST(VfsDescriptors, NamesAreThePlatformOperations) {
  // The fixed count and positions make an insertion or a reordering in the descriptor list show up
  // here.
  ASSERT_EQ(56, kshim_vnop_desc_count);
  EXPECT_STREQ("vnop_default", kshim_vnop_descs[0]->vdesc_name);
  EXPECT_STREQ("vnop_getattrlistbulk", kshim_vnop_descs[29]->vdesc_name);
  EXPECT_STREQ("vnop_listxattr", kshim_vnop_descs[55]->vdesc_name);
  for (int i = 0; i < kshim_vnop_desc_count; ++i) {
    EXPECT_EQ(0, strncmp(kshim_vnop_descs[i]->vdesc_name, "vnop_", 5));
  }
}

TEST(VfsDescriptors, MoreThan128OperationsIsFatal) {
  kvfs_set_fatal_mode(1);
  kshim_fatal_test_reset();
  // 130 exceeds the 128 slots, so the panic comes even if nothing has been numbered before.
  static std::vector<vnodeop_desc> extra(130);
  static std::vector<vnodeopv_entry_desc> entries;
  static std::vector<std::string> names;
  // The descriptors keep c_str() pointers into these strings. Without the reserve, growth of the
  // vector would move short strings and leave those pointers dangling.
  names.reserve(extra.size());
  for (size_t i = 0; i < extra.size(); ++i) {
    names.push_back("vnop_extra" + std::to_string(i));
    extra[i] = vnodeop_desc{-1, names.back().c_str()};
    entries.push_back({&extra[i], kshim_vop_nop});
  }
  entries.push_back({nullptr, nullptr});
  static vnop_handler_t* vec;
  static vnodeopv_desc desc = {&vec, entries.data()};
  static vnodeopv_desc* descs[] = {&desc};
  vfs_fsentry fe = Entry();
  fe.vfe_vopcnt = 1;
  fe.vfe_opvdescs = descs;
  vfstable_t handle;
  // If the earlier tests ran first, default, read, lookup and fsync hold slots 0 to 3; the first
  // 124 extras then fill the rest, and the next one panics. kshim_guard turns that into its
  // fallback value, Q_EIO. No file system may be registered at this point, or Q_EEXIST would come
  // first.
  EXPECT_EQ(Q_EIO, kshim_guard(Q_EIO, [&] { return vfs_fsadd(&fe, &handle); }));
  EXPECT_STREQ("panic: too many vnode operations", kvfs_fatal_reason());
}

TEST(KernelServices, Hashinit) {
  struct Case {
    int count;
    unsigned long mask;
  } cases[] = {{100, 63}, {64, 63}, {1, 0}, {65, 63}, {1024, 1023}};
  for (const Case& c : cases) {
    // 12345 is none of the expected masks, so a mask that was not written is noticed.
    unsigned long mask = 12345;
    void* table = hashinit(c.count, 0, &mask);
    ASSERT_NE(nullptr, table);
    EXPECT_EQ(c.mask, mask) << c.count;
    auto* heads = static_cast<void**>(table);
    // The mask is the last valid index, so "<=" visits every bucket, including the single one for
    // a count of 1.
    for (unsigned long i = 0; i <= mask; ++i) EXPECT_EQ(nullptr, heads[i]);
    kshim_free(table);
  }
}

TEST(KernelServices, HashinitOfNothingIsFatal) {
  kvfs_set_fatal_mode(1);
  kshim_fatal_test_reset();
  unsigned long mask;
  for (int count : {0, -3}) {
    // Resetting for each count ensures that the reason read below comes from this call and not
    // from the previous one.
    kshim_fatal_test_reset();
    EXPECT_EQ(Q_EIO, kshim_guard(Q_EIO, [&] {
                hashinit(count, 0, &mask);
                return 0;
              }));
    EXPECT_EQ("panic: hashinit: bad count " + std::to_string(count), kvfs_fatal_reason());
  }
}

TEST(KernelServices, SmallServices) {
  char src[4] = {'a', 'b', 'c', 'd'};
  char dst[4] = {};
  EXPECT_EQ(Q_EFAULT, copyin(0, dst, 4));
  EXPECT_EQ(0, copyin(reinterpret_cast<user_addr_t>(src), dst, 4));
  EXPECT_EQ(0, memcmp(src, dst, 4));

  struct {
    const char* name;
    int expected;
  } names[] = {{"com.apple.system.Security", 1}, {"com.apple.system.", 1},
               {"com.apple.FinderInfo", 0},      {"com.apple.syste", 0},
               {"user.x", 0},                    {nullptr, 0}};
  for (const auto& n : names) EXPECT_EQ(n.expected, xattr_protected(n.name)) << (n.name ? n.name : "null");

  // Only the first word is the uid; the 20 after it must not affect the result.
  uint32_t cred[2] = {501, 20};
  EXPECT_EQ(501u, kshim_cred_uid(reinterpret_cast<kauth_cred_t>(cred)));
  EXPECT_EQ(0u, kshim_cred_uid(nullptr));
  EXPECT_EQ(1, kshim_return_one());
  EXPECT_GT(kshim_selfpid(), 0);
  EXPECT_EQ(vfs_context_current(), kshim_vfs_context());
  // A made-up non-null pointer that is never followed; it shows that the failed lookup really
  // writes null.
  vnode_t vp = reinterpret_cast<vnode_t>(1);
  EXPECT_EQ(Q_ENOENT, vnode_lookup("/x", 0, &vp, nullptr));
  EXPECT_EQ(nullptr, vp);
}

TEST(KernelServices, StockOperations) {
  vnop_generic_args g{};
  EXPECT_EQ(Q_ENOTSUP, kshim_vop_enotsup(&g));
  EXPECT_EQ(0, kshim_vop_nop(&g));
  // The outputs start at values other than the expected ones (0, 9 and 99), so a handler that
  // wrote nothing would fail these checks.
  int eof = 0;
  uint32_t count = 9;
  vnop_readdirattr_args r{};
  r.a_eofflag = &eof;
  r.a_actualcount = &count;
  EXPECT_EQ(0, kshim_vop_readdirattr_none(&r));
  EXPECT_EQ(1, eof);
  EXPECT_EQ(0u, count);
  off_t allocated = 99;
  vnop_allocate_args al{};
  al.a_bytesallocated = &allocated;
  EXPECT_EQ(0, kshim_vop_allocate_none(&al));
  EXPECT_EQ(0, allocated);
}

}  // namespace
