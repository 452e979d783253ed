/*
 * Exercises the driver's sysctl tree from outside: the fixture registers the tree, and the tests
 * read, write or look up leaves by name through the kvfs and kshim calls and compare the answers
 * with fixed numbers or with what the tunable and statistics accessors give. The tunables and
 * counters are global to the process, so state can pass from one test to the next. The fixture
 * puts the tunables back to their defaults and unregisters the tree after a test, but it does not
 * reset the counters.
 */
#include "ntfs/driver/ntfs_sysctl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvfs/kpi/sysctl.h"
#include "platform/errno/qerrno.h"

namespace {

class NtfsSysctlTest : public ::testing::Test {
 protected:
  void SetUp() override { ntfs_sysctl_register(); }
  void TearDown() override {
    for (int i = 0; i < NTFS_TUN_COUNT; i++) {
      auto id = static_cast<ntfs_tunable_id>(i);
      ntfs_tunables[id] = ntfs_tunable_default(id);
    }
    ntfs_sysctl_unregister();
  }
  // The start value is one that no test expects, so a read that leaves v alone fails the caller's
  // comparison as well as the check here. EXPECT does not stop the test.
  static int64_t Get(const std::string& name) {
    int64_t v = -12345;
    EXPECT_EQ(0, kvfs_sysctl_get(name.c_str(), &v)) << name;
    return v;
  }
};

#ifdef QM_TEST_CHANNEL
// A test build has exactly one leaf more, text_ref, hence 382 nodes against 381 below.
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

TEST_F(NtfsSysctlTest, TheTreeHasOneNodeAndItsLeaves) {
  EXPECT_EQ(kTestBuild ? 382 : 381, ntfs_sysctl_node_count());
  EXPECT_EQ(55, NTFS_TUN_COUNT);  // plus the handler leaf journal_jdiag: 56 read-write leaves
  EXPECT_EQ(317, NTFS_STAT_COUNT);
  EXPECT_NE(nullptr, kshim_sysctl_lookup("vfs.generic.quillmere"));
  EXPECT_EQ(2047, Get("vfs.generic.quillmere.journal"));
  // A path is accepted in full, from quillmere on, or as the bare leaf name the later tests use. A
  // path cut at another point, such as generic.quillmere.journal, is not found.
  EXPECT_EQ(2047, Get("quillmere.journal"));
  EXPECT_EQ(-1, Get("vfs.generic.quillmere.journal_dev_features"));
  int64_t v;
  EXPECT_EQ(Q_ENOENT, kvfs_sysctl_get("generic.quillmere.journal", &v));
}

TEST_F(NtfsSysctlTest, EveryTunableReadsItsDefaultByItsFullName) {
  const struct {
    const char* name;
    int64_t value;
  } defaults[] = {{"c3_order", 2043}, {"c3_mft_chunk", 64}, {"journal_review", 32767},
                  {"journal_split", 15}, {"close_sync", 2}, {"write_ubc", 16384},
                  {"prealloc", 16777216}, {"idle_ms", 2000}, {"al", 3}, {"al_strategy", 2},
                  {"al_threshold", 262144}, {"trim", 1048576}, {"mft_ra", 32}, {"idx_ra", 16},
                  {"mft_ra_alloc", 0}, {"journal_trap_cut", 0}};
  for (const auto& d : defaults) EXPECT_EQ(d.value, Get(std::string("vfs.generic.quillmere.") + d.name));
  // The table above pins chosen defaults to literal numbers; this loop covers the rest against
  // their own definitions. A default outside its own range would be clamped on read and never be
  // seen.
  for (int i = 0; i < NTFS_TUN_COUNT; i++) {
    auto id = static_cast<ntfs_tunable_id>(i);
    EXPECT_EQ(ntfs_tunable_default(id), Get(std::string("vfs.generic.quillmere.") + ntfs_tunable_name(id)));
    EXPECT_LE(ntfs_tunable_min(id), ntfs_tunable_default(id));
    EXPECT_GE(ntfs_tunable_max(id), ntfs_tunable_default(id));
  }
}

TEST_F(NtfsSysctlTest, CountersStartAtZeroAndLeavesWithoutAVariableAnswerNotFound) {
  EXPECT_EQ(0, Get("mft_ra_reads"));
  EXPECT_EQ(0, Get("dbg_errors_count"));
  EXPECT_EQ(0, Get("journal_ckpt_lsn"));  // 64-bit leaf
  int64_t v;
  // These leaves are in the tree, so the lookup finds them, but there is no variable behind them
  // for a plain get to read. HandlerLeavesAnswerThroughACall reaches the first four with a call
  // instead.
  for (const char* name : {"journal_busy", "journal_wal_callers", "journal_jdiag", "journal_jdiag_ring",
                           "dbg_errors_file"}) {
    EXPECT_EQ(Q_ENOENT, kvfs_sysctl_get(name, &v)) << name;
    EXPECT_NE(nullptr, kshim_sysctl_lookup(name)) << name;
  }
}

// The run-time address of driver code is published for tests only.
TEST_F(NtfsSysctlTest, AShippedBuildPublishesNoCodeAddress) {
  ntfs_text_ref = 0x1234;
  int64_t v = 0;
  EXPECT_EQ(kTestBuild ? 0 : Q_ENOENT, kvfs_sysctl_get("text_ref", &v));
  EXPECT_EQ(kTestBuild ? 0x1234 : 0, v);
  EXPECT_EQ(kTestBuild, kshim_sysctl_lookup("text_ref") != nullptr);
  // Reset by hand, because TearDown restores only the tunables.
  ntfs_text_ref = 0;
}

TEST_F(NtfsSysctlTest, ATunableIsClampedToItsRangeWhenRead) {
  const struct {
    const char* name;
    ntfs_tunable_id id;
    int64_t written;
    int32_t read;
  } cases[] = {
      {"c3_mft_chunk", NTFS_TUN_c3_mft_chunk, 5, 16},
      {"c3_mft_chunk", NTFS_TUN_c3_mft_chunk, 5000, 1024},
      {"c3_mft_chunk", NTFS_TUN_c3_mft_chunk, 128, 128},
      {"mft_ra", NTFS_TUN_mft_ra, 1000, 64},
      {"idx_ra", NTFS_TUN_idx_ra, -3, 0},
      {"close_sync", NTFS_TUN_close_sync, 7, 2},
      {"journal", NTFS_TUN_journal, 0x100000001, 1},  // a 32-bit leaf keeps the low bits
      {"al_fill", NTFS_TUN_al_fill, 250, 100},
      {"prealloc", NTFS_TUN_prealloc, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The write succeeds even when the value is out of range: 5 is accepted for c3_mft_chunk, and
    // only the read through ntfs_tunable turns it into 16.
    ASSERT_EQ(0, kvfs_sysctl_set(c.name, c.written));
    EXPECT_EQ(c.read, ntfs_tunable(c.id));
  }
}

TEST_F(NtfsSysctlTest, StatisticsChangeAtomicallyAndKeepMaxima) {
  // Measured as a difference, since earlier work in the process may have counted already: 1 and
  // then 4 make before + 5.
  const int32_t before = ntfs_stat_get(NTFS_STAT_vn_reclaims);
  ntfs_stat_inc(NTFS_STAT_vn_reclaims);
  ntfs_stat_add(NTFS_STAT_vn_reclaims, 4);
  EXPECT_EQ(before + 5, Get("vn_reclaims"));
  ntfs_stat_max(NTFS_STAT_reclaim_wait_max_ms, 30);
  ntfs_stat_max(NTFS_STAT_reclaim_wait_max_ms, 10);
  EXPECT_EQ(30, Get("reclaim_wait_max_ms"));
}

TEST_F(NtfsSysctlTest, UnregisteringRemovesEveryNode) {
  ntfs_sysctl_unregister();
  int64_t v;
  EXPECT_EQ(Q_ENOENT, kvfs_sysctl_get("journal", &v));
  EXPECT_EQ(nullptr, kshim_sysctl_lookup("vfs.generic.quillmere"));
  // Registered again so that TearDown has a tree to unregister.
  ntfs_sysctl_register();
}

// The leaves whose value their handler makes, reached through the
// emulation layer's handler call: the two text reports, the ring's switch
// and the ring's image.
TEST_F(NtfsSysctlTest, HandlerLeavesAnswerThroughACall) {
  // Asks for the size with no buffer first, then calls again with a buffer of that size. The new
  // value goes only into the second call, so it is applied once, and the result is cut to the size
  // really returned.
  auto call = [](const char* name, const int64_t* new_value, std::string* out) {
    size_t size = 0;
    int err = kvfs_sysctl_call(name, nullptr, 0, &size, nullptr);
    if (err != 0) return err;
    out->assign(size, '\0');
    err = kvfs_sysctl_call(name, out->data(), out->size(), &size, new_value);
    if (err == 0) out->resize(size);
    return err;
  };
  std::string text;
  ASSERT_EQ(0, call("journal_busy", nullptr, &text));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\0', text.back()) << "a text goes out with its terminator";
  // Searching backwards from position 0 can match only at the start, so this tests the report's
  // first lines.
  EXPECT_EQ(0u, text.rfind("kind n maxcap maxms gto ovf\nsync ", 0)) << text;
  EXPECT_NE(std::string::npos, text.find("\nsync_tail ")) << text;
  EXPECT_NE(std::string::npos, text.find("\novf ")) << text;
  ASSERT_EQ(0, call("journal_wal_callers", nullptr, &text));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ('\0', text.back());

  // The ring: off reads as its 8-byte header alone; switched on, the
  // header counts every slot and the slots follow; off again, 8 bytes.
  const int64_t on = 1, off = 0;
  ASSERT_EQ(0, call("journal_jdiag", nullptr, &text));
  EXPECT_EQ(std::string(4, '\0'), text);
  ASSERT_EQ(0, call("journal_jdiag_ring", nullptr, &text));
  EXPECT_EQ(8u, text.size());
  ASSERT_EQ(0, call("journal_jdiag", &on, &text));
  ASSERT_EQ(0, call("journal_jdiag", nullptr, &text));
  EXPECT_EQ(std::string("\x01\0\0\0", 4), text);
  ASSERT_EQ(0, call("journal_jdiag_ring", nullptr, &text));
  // 131072 slots of 24 bytes and the 8-byte header make 3145736 bytes.
  ASSERT_EQ(8u + size_t{131072} * 24, text.size());
  uint32_t count = 0;
  std::memcpy(&count, text.data() + 4, 4);
  EXPECT_EQ(131072u, count);
  // Also leaves the ring off for later tests, as the fixture does not touch this switch.
  ASSERT_EQ(0, call("journal_jdiag", &off, &text));
  ASSERT_EQ(0, call("journal_jdiag_ring", nullptr, &text));
  EXPECT_EQ(8u, text.size());
  // A report takes no new value.
  EXPECT_EQ(Q_EPERM, call("journal_busy", &on, &text));
}

}  // namespace
