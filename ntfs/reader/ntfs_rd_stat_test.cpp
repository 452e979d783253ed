// File status, links and extended attributes: BSD flags, the hidden root,
// Finder information, the three kinds of links, refused and hidden stream
// names, short buffers.

#include "ntfs/reader/ntfs_rd_stat.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/testing/rd_test_util.h"

namespace {

using rdtest::MemDevice;
using rdtest::Reader;

class StatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = std::make_unique<MemDevice>(rdtest::FixtureImage("rich"));
    ASSERT_EQ(r_.Open(*dev_), 0);
  }
  uint64_t Ref(const std::string& path) {
    uint64_t ref = 0;
    EXPECT_EQ(ntfs_rd_resolve(r_.get(), path.c_str(), &ref), 0) << path;
    return ref;
  }
  ntfs_rd_stat Stat(const std::string& path) {
    ntfs_rd_stat st{};
    EXPECT_EQ(ntfs_rd_entry_get(r_.get(), Ref(path), &st, nullptr), 0) << path;
    return st;
  }
  std::string Link(const std::string& path) {
    char buf[1100];
    uint64_t len = 0;
    EXPECT_EQ(ntfs_rd_readlink(r_.get(), Ref(path), buf, sizeof(buf), &len), 0) << path;
    return std::string(buf, len);
  }
  std::vector<std::string> List(const std::string& path) {
    uint64_t len = 0;
    EXPECT_EQ(ntfs_rd_listxattr(r_.get(), Ref(path), nullptr, &len), 0);
    std::vector<char> buf(len);
    EXPECT_EQ(ntfs_rd_listxattr(r_.get(), Ref(path), buf.data(), &len), 0);
    std::vector<std::string> names;
    for (uint64_t i = 0; i < len; i += std::strlen(buf.data() + i) + 1) names.push_back(buf.data() + i);
    return names;
  }
  std::unique_ptr<MemDevice> dev_;
  Reader r_;
};

TEST_F(StatTest, ModesFlagsAndMarks) {
  struct Case {
    const char* path;
    uint32_t mode;
    uint32_t flags;  // BSD flags expected, exactly
    uint32_t attr;   // attribute bits that must be set
  } cases[] = {
      {"attrs/readonly.txt", NTFS_RD_MODE_FILE, NTFS_RD_UF_IMMUTABLE | NTFS_RD_SF_ARCHIVED, 0x1},
      {"attrs/hidden.txt", NTFS_RD_MODE_FILE, NTFS_RD_UF_HIDDEN | NTFS_RD_SF_ARCHIVED, 0x2},
      {"attrs/archive.txt", NTFS_RD_MODE_FILE, 0, 0x20},
      {"attrs", NTFS_RD_MODE_DIR, 0, 0},  // a directory without the archive bit has no flag
      {"streams/hidden-by-finder.txt", NTFS_RD_MODE_FILE, NTFS_RD_UF_HIDDEN, 0x2},  // Finder invisible
      {"reparse/junction", NTFS_RD_MODE_DIR, 0, 0x400},
      {"reparse/sym-rel-file", NTFS_RD_MODE_SYMLINK, 0, 0x400},
      {"reparse/lx-symlink", NTFS_RD_MODE_SYMLINK, 0, 0x400},
      {"streams/finder-link", NTFS_RD_MODE_SYMLINK, 0, 0},
      {"reparse/ntfs3g-symlink", NTFS_RD_MODE_SYMLINK, 0, 0x4},  // an Interix link
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ntfs_rd_stat st = Stat(c.path);
    EXPECT_EQ(st.mode, c.mode);
    EXPECT_EQ(st.flags & ~NTFS_RD_SF_ARCHIVED, c.flags & ~NTFS_RD_SF_ARCHIVED);
    if (c.mode == NTFS_RD_MODE_DIR || c.path == std::string("attrs/archive.txt")) {
      EXPECT_EQ(st.flags, c.flags);
    }
    EXPECT_EQ(st.attributes & c.attr, c.attr);
  }
  // The root is hidden (and a system file) but carries no hidden flag.
  ntfs_rd_stat root{};
  ASSERT_EQ(ntfs_rd_entry_get(r_.get(), NTFS_RD_ROOT, &root, nullptr), 0);
  EXPECT_EQ(root.mode, NTFS_RD_MODE_DIR);
  EXPECT_EQ(root.flags & NTFS_RD_UF_HIDDEN, 0u);
  EXPECT_EQ(root.nlink, 1u);
  // Compressed, sparse, resident, direct.
  ntfs_rd_stat c = Stat("compressed/text.txt");
  EXPECT_TRUE(c.compressed);
  EXPECT_EQ(c.direct, 0);
  EXPECT_LT(c.allocated, c.size);
  ntfs_rd_stat s = Stat("sparse/hole-10m.bin");
  EXPECT_TRUE(s.sparse);
  EXPECT_EQ(s.direct, 1);
  ntfs_rd_stat tiny = Stat("plain/size-1.bin");
  EXPECT_TRUE(tiny.resident);
  EXPECT_EQ(tiny.direct, 0);
  EXPECT_EQ(Stat("reparse/wof-0.bin").direct, 0);
  EXPECT_EQ(Stat("reparse/offline-dedup").direct, 0);
  EXPECT_EQ(Stat("links/many/original.txt").nlink, 65u);
  EXPECT_EQ(Stat("attrs/hidden.txt").parent, Ref("attrs") & 0xFFFFFFFFFFFF);
}

TEST_F(StatTest, GetattrFillsOnlyItsFieldsAndLeavesThemOnFailure) {
  ntfs_rd_stat st;
  std::memset(&st, 0xAB, sizeof(st));
  ASSERT_EQ(ntfs_rd_getattr(r_.get(), Ref("plain/size-4097.bin"), &st), 0);
  EXPECT_EQ(st.size, 4097u);
  EXPECT_EQ(st.parent, 0xABABABABABABABABull);
  EXPECT_EQ(st.direct, 0xAB);
  std::memset(&st, 0xCD, sizeof(st));
  EXPECT_EQ(ntfs_rd_getattr(r_.get(), 0x0001000000FFFFFFull, &st), Q_ENOENT);
  EXPECT_EQ(st.size, 0xCDCDCDCDCDCDCDCDull);
  ntfs_reader_attr data{};
  ASSERT_EQ(ntfs_rd_entry_get(r_.get(), Ref("plain/size-4097.bin"), &st, &data), 0);
  EXPECT_EQ(data.type, 0x80u);
  EXPECT_EQ(data.data_size, 4097u);
  ntfs_rd_attr_close(r_.get(), &data);
}

TEST_F(StatTest, LinkTargetsOfEveryKind) {
  EXPECT_EQ(Link("reparse/sym-rel-file"), "target.txt");
  EXPECT_EQ(Link("reparse/sym-rel-up"), "../reparse/target.txt");
  EXPECT_EQ(Link("reparse/sym-abs-file"), "C:/Windows/win.ini");  // the drive form stays
  EXPECT_EQ(Link("reparse/sym-rel-dir"), "targetdir");
  EXPECT_EQ(Link("reparse/lx-symlink"), "target.txt");
  EXPECT_EQ(Link("streams/finder-link"), "target.txt");
  EXPECT_EQ(Link("reparse/ntfs3g-symlink"), "target.txt");  // an Interix link
  // Length only; a short buffer gets a prefix without NUL.
  uint64_t len = 0;
  EXPECT_EQ(ntfs_rd_readlink(r_.get(), Ref("reparse/sym-rel-up"), nullptr, 0, &len), 0);
  EXPECT_EQ(len, 21u);
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(ntfs_rd_readlink(r_.get(), Ref("reparse/sym-rel-up"), buf, 3, &len), 0);
  EXPECT_EQ(std::string(buf, 4), "../x");
  // Junctions, plain files and directories are not links.
  for (const char* p : {"reparse/junction", "attrs/hidden.txt", "attrs"}) {
    EXPECT_EQ(ntfs_rd_readlink(r_.get(), Ref(p), buf, sizeof(buf), &len), Q_EINVAL) << p;
  }
}

TEST(StatLinks, SubstituteNameWhenThePrintNameIsEmpty) {
  MemDevice dev(rdtest::FixtureImage("rich"));
  uint64_t ref, off;
  uint32_t rs;
  {
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    ASSERT_EQ(ntfs_rd_resolve(r.get(), "reparse/sym-abs-file", &ref), 0);
    ASSERT_EQ(ntfs_rd_mft_record_offset(r.get(), ref, &off), 0);
    rs = r->info.record_size;
  }
  rdtest::EditProtected(dev.data() + off, rs, [](uint8_t* rec) {
    uint8_t* a = rdtest::FindAttr(rec, 0xC0, "");
    ASSERT_NE(a, nullptr);
    uint8_t* v = a + (a[20] | (a[21] << 8));
    v[8 + 6] = 0;  // print name length
    v[8 + 7] = 0;
  });
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  char buf[100];
  uint64_t len = 0;
  ASSERT_EQ(ntfs_rd_readlink(r.get(), ref, buf, sizeof(buf), &len), 0);
  EXPECT_EQ(std::string(buf, len), "C:/Windows/win.ini");  // "\??\" dropped
}

// The mode pass of a listing gives every entry of the volume the mode and
// the result of the full status, and makes no full pass for a plain file.
TEST_F(StatTest, EntryModeIsTheModeOfTheFullStatus) {
  std::vector<uint64_t> dirs{NTFS_RD_ROOT};
  std::set<uint32_t> modes;
  uint64_t entries = 0;
  while (!dirs.empty()) {
    const uint64_t dir = dirs.back();
    dirs.pop_back();
    uint64_t cookie = 0;
    ntfs_rd_dirent e{};
    while (ntfs_rd_readdir(r_.get(), dir, &cookie, &e) == 0) {
      SCOPED_TRACE(e.name);
      ntfs_rd_stat st{};
      const int full = ntfs_rd_entry_get(r_.get(), e.reference, &st, nullptr);
      uint32_t mode = 0;
      EXPECT_EQ(ntfs_rd_entry_mode(r_.get(), e.reference, &mode), full);
      if (full != 0) continue;
      EXPECT_EQ(mode, st.mode);
      modes.insert(mode);
      entries++;
      if (st.mode == NTFS_RD_MODE_DIR) dirs.push_back(e.reference);
    }
  }
  EXPECT_GT(entries, 100u);
  EXPECT_EQ(modes, (std::set<uint32_t>{NTFS_RD_MODE_FILE, NTFS_RD_MODE_DIR, NTFS_RD_MODE_SYMLINK}));

  // Plain short files (resident and not) without a full pass, with one
  // read of their record and no allocation but a non-resident value's
  // runs; the files that are links or may be, and directories, with one
  // (over the record read once).
  constexpr uint64_t kAny = UINT64_MAX;
  struct Case {
    const char* path;
    uint32_t mode;
    uint64_t passes;
    uint64_t reads, allocs;  // kAny: not looked at
  } cases[] = {
      {"plain/size-1.bin", NTFS_RD_MODE_FILE, 0, 1, 0},  // resident
      {"plain/size-700.bin", NTFS_RD_MODE_FILE, 0, 1, 1},
      {"plain/size-1024.bin", NTFS_RD_MODE_FILE, 0, 1, 1},
      {"plain/text.txt", NTFS_RD_MODE_FILE, 0, 1, 1},
      {"streams/finder-link", NTFS_RD_MODE_SYMLINK, 1, 1, kAny},
      {"streams/finder.txt", NTFS_RD_MODE_FILE, 1, 1, kAny},
      {"reparse/sym-rel-file", NTFS_RD_MODE_SYMLINK, 1, 1, kAny},
      {"reparse/ntfs3g-symlink", NTFS_RD_MODE_SYMLINK, 1, 1, kAny},
      {"attrs", NTFS_RD_MODE_DIR, 1, 1, kAny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const uint64_t ref = Ref(c.path);
    const uint64_t before = ntfs_rd_status_pass_count();
    const uint64_t reads = dev_->reads, allocs = dev_->allocs;
    const int64_t live = dev_->live;
    uint32_t mode = 0;
    ASSERT_EQ(ntfs_rd_entry_mode(r_.get(), ref, &mode), 0);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(ntfs_rd_status_pass_count() - before, c.passes);
    if (c.reads != kAny) {
      EXPECT_EQ(dev_->reads - reads, c.reads);
    }
    if (c.allocs != kAny) {
      EXPECT_EQ(dev_->allocs - allocs, c.allocs);
    }
    EXPECT_EQ(dev_->live, live);  // nothing kept
  }
}

// The mode from a record's device bytes (a listing that read its records
// itself): the mode and result of ntfs_rd_entry_mode, with no read of the
// base record, the caller's bytes left as they were; bytes that do not
// check as the record (torn, stale, of a record past $MFT's end) fail or
// fall back as the read record would.
TEST_F(StatTest, EntryModeFromDeviceBytesReadsNoRecord) {
  const uint32_t rs = r_.get()->info.record_size;
  auto bytesOf = [&](uint64_t ref) {
    uint64_t off = 0;
    EXPECT_EQ(ntfs_rd_mft_record_offset(r_.get(), ref, &off), 0);
    return std::vector<uint8_t>(dev_->data() + off, dev_->data() + off + rs);
  };
  struct Case {
    const char* path;
    uint32_t mode;
  } cases[] = {
      {"plain/size-1.bin", NTFS_RD_MODE_FILE},   {"plain/size-1024.bin", NTFS_RD_MODE_FILE},
      {"streams/finder-link", NTFS_RD_MODE_SYMLINK}, {"streams/finder.txt", NTFS_RD_MODE_FILE},
      {"reparse/sym-rel-file", NTFS_RD_MODE_SYMLINK}, {"reparse/ntfs3g-symlink", NTFS_RD_MODE_SYMLINK},
      {"attrs", NTFS_RD_MODE_DIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const uint64_t ref = Ref(c.path);
    const std::vector<uint8_t> bytes = bytesOf(ref);
    std::vector<uint8_t> given = bytes;
    uint32_t read_mode = 0;
    uint64_t reads = dev_->reads;
    ASSERT_EQ(ntfs_rd_entry_mode(r_.get(), ref, &read_mode), 0);
    const uint64_t reads_when_read = dev_->reads - reads;
    uint32_t mode = 0;
    reads = dev_->reads;
    ASSERT_EQ(ntfs_rd_entry_mode_of(r_.get(), ref, given.data(), &mode), 0);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(mode, read_mode);
    EXPECT_EQ(dev_->reads - reads, reads_when_read - 1);  // all but the base record's read
    EXPECT_EQ(given, bytes);
    // No bytes: the record is read.
    reads = dev_->reads;
    ASSERT_EQ(ntfs_rd_entry_mode_of(r_.get(), ref, nullptr, &mode), 0);
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(dev_->reads - reads, reads_when_read);
  }
  const uint64_t ref = Ref("plain/size-1.bin");
  std::vector<uint8_t> bytes = bytesOf(ref);
  uint32_t mode = 0;
  // A stale reference.
  EXPECT_EQ(ntfs_rd_entry_mode_of(r_.get(), ref + (1ull << 48), bytes.data(), &mode), Q_ESTALE);
  // A record beyond $MFT's end is not taken from the bytes given.
  const uint64_t past = (r_.get()->mft.data_size / rs) | (ref & ~0xFFFFFFFFFFFFull);
  EXPECT_EQ(ntfs_rd_entry_mode_of(r_.get(), past, bytes.data(), &mode), Q_ENOENT);
  // A torn record (the last sector's check value changed).
  std::vector<uint8_t> torn = bytes;
  torn[rs - 2] ^= 0xFF;
  EXPECT_EQ(ntfs_rd_entry_mode_of(r_.get(), ref, torn.data(), &mode), Q_EIO);
  // Bytes of another record: what that record is, as read for this
  // reference (a reused record fails as stale, else its own mode).
  const uint64_t dir = Ref("attrs");
  EXPECT_EQ(ntfs_rd_entry_mode_of(r_.get(), dir & 0xFFFFFFFFFFFFull, bytesOf(dir).data(), &mode), 0);
  EXPECT_EQ(mode, NTFS_RD_MODE_DIR);
}

// Records a plain file's quick answer must not cover: each edit of a short
// file's record gives the mode pass the full status's result and mode.
TEST(StatEntryMode, EditedRecordsAnswerAsTheFullStatus) {
  auto le16 = [](uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v), p[1] = static_cast<uint8_t>(v >> 8); };
  auto value = [](uint8_t* a) { return a + (a[20] | (a[21] << 8)); };
  struct Case {
    const char* what;
    const char* path;
    int want;  // the full status's result
    std::function<void(uint8_t*)> edit;
  } cases[] = {
      {"short $STANDARD_INFORMATION", "plain/size-1.bin", Q_EIO,
       [&](uint8_t* rec) { le16(rdtest::FindAttr(rec, 0x10, "") + 16, 32); }},
      {"no $STANDARD_INFORMATION", "plain/size-1.bin", Q_ENOENT,
       [&](uint8_t* rec) { le16(rdtest::FindAttr(rec, 0x10, ""), 0x100); }},
      {"no $DATA", "plain/size-1.bin", Q_ENOENT,
       [&](uint8_t* rec) { le16(rdtest::FindAttr(rec, 0x80, ""), 0x100); }},
      {"no $FILE_NAME", "plain/size-1.bin", Q_ENOENT,
       [&](uint8_t* rec) { le16(rdtest::FindAttr(rec, 0x30, ""), 0x100); }},
      {"short $FILE_NAME", "plain/size-1.bin", Q_EIO,
       [&](uint8_t* rec) { le16(rdtest::FindAttr(rec, 0x30, "") + 16, 4); }},
      {"$DATA past its record", "plain/size-511.bin", Q_EIO,
       [&](uint8_t* rec) { le16(rdtest::FindAttr(rec, 0x80, "") + 16, 0x3000); }},
      {"a record marked as a directory", "plain/size-1.bin", 0,
       [&](uint8_t* rec) { rec[22] |= 2; }},
      {"the reparse-point attribute without a reparse point", "plain/size-1.bin", 0,
       [&](uint8_t* rec) { value(rdtest::FindAttr(rec, 0x10, ""))[33] |= 0x4; }},  // 0x400
      {"the system attribute", "plain/size-1.bin", 0,
       [&](uint8_t* rec) { value(rdtest::FindAttr(rec, 0x10, ""))[32] |= 0x4; }},
      {"a non-resident $DATA that maps nothing of its size", "plain/size-1024.bin", Q_EIO,
       [&](uint8_t* rec) {
         uint8_t* a = rdtest::FindAttr(rec, 0x80, "");
         ASSERT_NE(a[8], 0);  // non-resident
         le16(a + 48, 0x4000), le16(a + 56, 0);  // data size 16 KiB, one cluster mapped
         le16(a + 40, 0x4000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemDevice dev(rdtest::FixtureImage("rich"));
    rdtest::EditRecord(dev, c.path, c.edit);
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    uint64_t ref = rdtest::Resolve(r.get(), c.path);
    ntfs_rd_stat st{};
    ASSERT_EQ(ntfs_rd_entry_get(r.get(), ref, &st, nullptr), c.want);
    uint32_t mode = 0;
    const uint64_t before = ntfs_rd_status_pass_count();
    ASSERT_EQ(ntfs_rd_entry_mode(r.get(), ref, &mode), c.want);
    EXPECT_EQ(ntfs_rd_status_pass_count() - before, 1u);  // the full pass answered
    if (c.want == 0) {
      EXPECT_EQ(mode, st.mode);
    }
  }
  // A stale reference fails as it does for the full status.
  MemDevice dev(rdtest::FixtureImage("rich"));
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  const uint64_t stale = rdtest::Resolve(r.get(), "plain/size-1.bin") + (1ull << 48);
  ntfs_rd_stat st{};
  uint32_t mode = 0;
  EXPECT_EQ(ntfs_rd_entry_get(r.get(), stale, &st, nullptr), Q_ESTALE);
  EXPECT_EQ(ntfs_rd_entry_mode(r.get(), stale, &mode), Q_ESTALE);
}

TEST_F(StatTest, FinderInformation) {
  uint8_t fi[32];
  uint64_t len = 32;
  ASSERT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/finder.txt"), "com.apple.FinderInfo", fi, &len), 0);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fi), 8), "TEXTttxt");
  // A hidden file's Finder information carries the invisible bit.
  ASSERT_EQ(ntfs_rd_getxattr(r_.get(), Ref("attrs/hidden.txt"), "com.apple.FinderInfo", fi, &len), 0);
  EXPECT_EQ(fi[8] & 0x40, 0x40);
  // Nothing to show: ENOATTR, and not listed.
  len = 32;
  EXPECT_EQ(ntfs_rd_getxattr(r_.get(), Ref("attrs/archive.txt"), "com.apple.FinderInfo", fi, &len), Q_ENOATTR);
  EXPECT_EQ(len, 32u);
  EXPECT_TRUE(List("attrs/archive.txt").empty());
  // The hidden root shows no invisible bit: nothing to show.
  EXPECT_EQ(ntfs_rd_getxattr(r_.get(), NTFS_RD_ROOT, "com.apple.FinderInfo", fi, &len), Q_ENOATTR);
  // A link's type and creator are not shown.
  ASSERT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/finder-link"), "com.apple.FinderInfo", fi, &len), Q_ENOATTR);
  // Too short a buffer.
  len = 31;
  EXPECT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/finder.txt"), "com.apple.FinderInfo", fi, &len), Q_ERANGE);
  EXPECT_EQ(len, 32u);
  len = 0;
  EXPECT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/finder.txt"), "com.apple.FinderInfo", nullptr, &len), 0);
  EXPECT_EQ(len, 32u);
}

TEST_F(StatTest, StreamsAndTheirNames) {
  EXPECT_EQ(List("streams/finder.txt"), (std::vector<std::string>{"com.apple.FinderInfo", "com.apple.ResourceFork"}));
  std::vector<std::string> names = List("streams/file.txt");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"small", "big", "empty", "huge"}));
  EXPECT_EQ(List("reparse/wof-0.bin"), std::vector<std::string>{});  // WofCompressedData is not shown
  uint64_t len = 100;
  char buf[100];
  for (const char* refused : {"AFP_AfpInfo", "afp_afpinfo", "Comments", "AFP_DeskTop", "AFP_IdIndex", "AFP_Resource"}) {
    EXPECT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/finder.txt"), refused, buf, &len), Q_EINVAL) << refused;
  }
  EXPECT_EQ(ntfs_rd_getxattr(r_.get(), Ref("reparse/wof-0.bin"), "WofCompressedData", buf, &len), Q_EINVAL);
  EXPECT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/file.txt"), "missing", buf, &len), Q_ENOATTR);
  EXPECT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/file.txt"), "", buf, &len), Q_EINVAL);
  EXPECT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/file.txt"), "small", buf, nullptr), Q_EINVAL);
  // Stream names compare through the upcase table.
  len = 100;
  ASSERT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/file.txt"), "SMALL", buf, &len), 0);
  EXPECT_EQ(std::string(buf, len), "a small stream");
  // A resource fork read with a small buffer gives its first bytes; another
  // stream gives ERANGE and its size.
  len = 100;
  ASSERT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/finder.txt"), "com.apple.ResourceFork", buf, &len), 0);
  EXPECT_EQ(len, 100u);
  std::string fork(200000, '\0');
  uint64_t flen = fork.size();
  ASSERT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/finder.txt"), "com.apple.ResourceFork", fork.data(), &flen), 0);
  EXPECT_EQ(flen, 200000u);
  EXPECT_EQ(std::memcmp(buf, fork.data(), 100), 0);
  len = 100;
  EXPECT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/file.txt"), "big", buf, &len), Q_ERANGE);
  EXPECT_EQ(len, 60000u);
  // A stream on a directory.
  len = 100;
  ASSERT_EQ(ntfs_rd_getxattr(r_.get(), Ref("streams/dir-with-stream"), "dirstream", buf, &len), 0);
  EXPECT_EQ(len, 23u);
}

TEST_F(StatTest, ListWithABufferOneByteShort) {
  uint64_t total = 0;
  ASSERT_EQ(ntfs_rd_listxattr(r_.get(), Ref("streams/file.txt"), nullptr, &total), 0);
  std::vector<char> buf(total);
  uint64_t len = total - 1;
  EXPECT_EQ(ntfs_rd_listxattr(r_.get(), Ref("streams/file.txt"), buf.data(), &len), Q_ERANGE);
  EXPECT_EQ(len, total);
  // The names that fit whole are there, each with its NUL.
  std::vector<char> full(total);
  uint64_t flen = total;
  ASSERT_EQ(ntfs_rd_listxattr(r_.get(), Ref("streams/file.txt"), full.data(), &flen), 0);
  size_t last = total - 1;
  while (last > 0 && full[last - 1] != '\0') last--;
  EXPECT_EQ(std::memcmp(buf.data(), full.data(), last), 0);
  EXPECT_EQ(ntfs_rd_listxattr(r_.get(), Ref("streams/file.txt"), buf.data(), nullptr), Q_EINVAL);
}

}  // namespace
