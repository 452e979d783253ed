// The sysctl registry: lookups by full name and by suffix, get and set, and
// calls of a leaf's handler.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kvfs/kpi/sysctl.h"
#include "kvfs/kshim_test_support.h"

namespace {

using kshim_test::KshimTest;

int g_journal = 2047;
int g_ra_alloc = 0;
int64_t g_big = 0;
int g_sub_journal = 5;
char g_text[8] = "abc";
int g_readonly = 7;

// vfs.generic.quillmere.{journal,mft_ra_alloc,big,nodata,text,sub.journal}
SYSCTL_NODE(_vfs_generic, OID_AUTO, quillmere, CTLFLAG_RW, nullptr, "the driver");
SYSCTL_INT(_vfs_generic_quillmere, OID_AUTO, journal, CTLFLAG_RW, &g_journal, 0, "journal level");
SYSCTL_INT(_vfs_generic_quillmere, OID_AUTO, mft_ra_alloc, CTLFLAG_RW, &g_ra_alloc, 0, "ra");
SYSCTL_QUAD(_vfs_generic_quillmere, OID_AUTO, big, CTLFLAG_RW, &g_big, "a 64-bit value");
SYSCTL_OID(_vfs_generic_quillmere, OID_AUTO, nodata, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
           sysctl_handle_int, "I", "no variable");
SYSCTL_OID(_vfs_generic_quillmere, OID_AUTO, text, CTLTYPE_STRING | CTLFLAG_RW, g_text,
           sizeof g_text, sysctl_handle_string, "A", "a string");
SYSCTL_INT(_vfs_generic_quillmere, OID_AUTO, readonly, CTLFLAG_RD, &g_readonly, 0, "read-only");
SYSCTL_NODE(_vfs_generic_quillmere, OID_AUTO, sub, CTLFLAG_RW, nullptr, "a sub-tree");
SYSCTL_INT(_vfs_generic_quillmere_sub, OID_AUTO, journal, CTLFLAG_RW, &g_sub_journal, 0,
           "a second leaf named journal, registered last");

struct sysctl_oid* const kTree[] = {
    &sysctl__vfs_generic_quillmere,       &sysctl__vfs_generic_quillmere_journal,
    &sysctl__vfs_generic_quillmere_mft_ra_alloc, &sysctl__vfs_generic_quillmere_big,
    &sysctl__vfs_generic_quillmere_nodata, &sysctl__vfs_generic_quillmere_text,
    &sysctl__vfs_generic_quillmere_readonly,
    &sysctl__vfs_generic_quillmere_sub,   &sysctl__vfs_generic_quillmere_sub_journal,
};

class SysctlTest : public KshimTest {
 protected:
  void SetUp() override {
    KshimTest::SetUp();
    // The values every case starts from.
    g_journal = 2047;
    g_ra_alloc = 0;
    g_big = 0;
    g_sub_journal = 5;
    g_readonly = 7;
    std::strcpy(g_text, "abc");
    for (auto* node : kTree) sysctl_register_oid(node);
  }
  void TearDown() override {
    for (auto* node : kTree) sysctl_unregister_oid(node);
    KshimTest::TearDown();
  }
};

TEST_F(SysctlTest, LookupByFullNameAndSuffix) {
  struct {
    const char* name;
    struct sysctl_oid* node;
  } cases[] = {
      {"quillmere.journal", &sysctl__vfs_generic_quillmere_journal},
      {"vfs.generic.quillmere.journal", &sysctl__vfs_generic_quillmere_journal},
      {"journal", &sysctl__vfs_generic_quillmere_sub_journal},  // registered last
      {"sub.journal", &sysctl__vfs_generic_quillmere_sub_journal},
      {"quillmere.sub.journal", &sysctl__vfs_generic_quillmere_sub_journal},
      {"vfs.generic.quillmere.sub.journal", &sysctl__vfs_generic_quillmere_sub_journal},
      {"mft_ra_alloc", &sysctl__vfs_generic_quillmere_mft_ra_alloc},
      {"quillmere", &sysctl__vfs_generic_quillmere},
      {"vfs.generic.quillmere", &sysctl__vfs_generic_quillmere},
      {"generic.quillmere.journal", nullptr},
      {"vfs.generic.journal", nullptr},
      {"xquillmere.journal", nullptr},
      {"quillmere.", nullptr},
      {".journal", nullptr},
      {"urnal", nullptr},
      {"", nullptr},
      {"nosuch", nullptr},
      {nullptr, nullptr},
  };
  for (auto& c : cases) {
    EXPECT_EQ(kshim_sysctl_lookup(c.name), c.node) << (c.name ? c.name : "(null)");
  }
}

TEST_F(SysctlTest, GetAndSet) {
  int64_t v = 0;
  ASSERT_EQ(kvfs_sysctl_get("journal", &v), 0);
  EXPECT_EQ(v, 5);
  ASSERT_EQ(kvfs_sysctl_get("quillmere.journal", &v), 0);
  EXPECT_EQ(v, 2047);

  // A 32-bit leaf keeps the low 32 bits and reads back sign-extended.
  ASSERT_EQ(kvfs_sysctl_set("mft_ra_alloc", 0x100000001), 0);
  EXPECT_EQ(g_ra_alloc, 1);
  ASSERT_EQ(kvfs_sysctl_set("mft_ra_alloc", -7), 0);
  ASSERT_EQ(kvfs_sysctl_get("vfs.generic.quillmere.mft_ra_alloc", &v), 0);
  EXPECT_EQ(v, -7);

  // A quad leaf takes all 64 bits.
  ASSERT_EQ(kvfs_sysctl_set("big", 0x100000001), 0);
  EXPECT_EQ(g_big, 0x100000001);
  ASSERT_EQ(kvfs_sysctl_get("big", &v), 0);
  EXPECT_EQ(v, 0x100000001);
}

TEST_F(SysctlTest, WhatHasNoIntegerVariableAnswersEnoent) {
  int64_t v = 99;
  for (const char* name : {"nosuch", "generic.quillmere.journal", "nodata", "text", "quillmere",
                           "sub"}) {
    EXPECT_EQ(kvfs_sysctl_get(name, &v), Q_ENOENT) << name;
    EXPECT_EQ(kvfs_sysctl_set(name, 1), Q_ENOENT) << name;
  }
  EXPECT_EQ(v, 99);
  EXPECT_STREQ(g_text, "abc");
  // The tree below a node that was "set" is intact.
  EXPECT_EQ(kshim_sysctl_lookup("quillmere.sub.journal"), &sysctl__vfs_generic_quillmere_sub_journal);
}

TEST_F(SysctlTest, RegistrationIsOnceAndUnregistrationRemoves) {
  sysctl_register_oid(&sysctl__vfs_generic_quillmere_journal);  // again: still one entry
  sysctl_unregister_oid(&sysctl__vfs_generic_quillmere_sub_journal);
  EXPECT_EQ(kshim_sysctl_lookup("journal"), &sysctl__vfs_generic_quillmere_journal);
  sysctl_unregister_oid(&sysctl__vfs_generic_quillmere_journal);
  EXPECT_EQ(kshim_sysctl_lookup("journal"), nullptr);
  // A leaf whose parent node is not registered is found only by its bare name.
  sysctl_register_oid(&sysctl__vfs_generic_quillmere_sub_journal);
  sysctl_unregister_oid(&sysctl__vfs_generic_quillmere_sub);
  EXPECT_EQ(kshim_sysctl_lookup("journal"), &sysctl__vfs_generic_quillmere_sub_journal);
  EXPECT_EQ(kshim_sysctl_lookup("sub.journal"), nullptr);
}

// kvfs_sysctl_call runs the leaf's handler: the platform's integer, quad
// and string handlers copy the variable out (and a new value in), and a
// request without room measures the value.
TEST_F(SysctlTest, CallRunsTheLeafsHandler) {
  struct Case {
    const char* name;
    int64_t new_value;  // INT64_MIN: none
    int err;
    std::string out;  // the bytes the handler made
  } cases[] = {
      {"quillmere.journal", INT64_MIN, 0, std::string("\xff\x07\0\0", 4)},
      {"quillmere.journal", 9, 0, std::string("\xff\x07\0\0", 4)},  // the old value comes out
      {"quillmere.journal", INT64_MIN, 0, std::string("\x09\0\0\0", 4)},
      {"big", 0x100000002, 0, std::string(8, '\0')},
      {"big", INT64_MIN, 0, std::string("\x02\0\0\0\x01\0\0\0", 8)},
      {"nodata", INT64_MIN, 0, std::string(4, '\0')},  // an integer leaf without a variable answers arg2
      {"nodata", 3, Q_EPERM, std::string(4, '\0')},
      {"readonly", 3, Q_EPERM, ""},                    // refused before the handler runs
      {"text", INT64_MIN, 0, std::string("abc\0", 4)},
      {"text", 1, Q_EINVAL, ""},                       // only integers take a new value
      {"quillmere", INT64_MIN, Q_ENOENT, ""},          // a node
      {"nosuch", INT64_MIN, Q_ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " " << c.new_value);
    char buf[16] = {};
    size_t size = 99;
    const int64_t v = c.new_value;
    EXPECT_EQ(kvfs_sysctl_call(c.name, buf, sizeof buf, &size, v == INT64_MIN ? nullptr : &v), c.err);
    if (!c.out.empty()) {
      EXPECT_EQ(size, c.out.size());
      EXPECT_EQ(std::string(buf, c.out.size()), c.out);
    }
  }
  EXPECT_EQ(g_journal, 9);
  EXPECT_EQ(g_big, 0x100000002);
  EXPECT_EQ(g_readonly, 7);

  // Measuring, then a buffer too small: the whole length either way, and
  // ENOMEM with the part that fits.
  size_t size = 0;
  EXPECT_EQ(kvfs_sysctl_call("text", nullptr, 0, &size, nullptr), 0);
  EXPECT_EQ(size, 4u);
  char two[2] = {};
  EXPECT_EQ(kvfs_sysctl_call("text", two, sizeof two, &size, nullptr), Q_ENOMEM);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(two, 2), "ab");
}

}  // namespace
