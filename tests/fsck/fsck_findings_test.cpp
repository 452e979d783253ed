// Every record or index entry our reader must refuse is a finding of the
// checker: for each kind of damage, forged on a copy of a small filled
// volume, `fsck_quillmere -n -f` exits 4 with its line and writes nothing,
// and the reader refuses the damaged file (or leaves it out of its
// directory's listing).  The boot sector the checker refuses is one the
// reader refuses too.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fsck/fsck_volume.h"
#include "ntfs/reader/ntfs_rd_probe.h"
#include "ntfs/reader/testing/rd_test_util.h"
#include "tests/fsck/filled_image_fixture.h"
#include "tests/fsck/fsck_image_util.h"

namespace fsck_test {
namespace {

const char* kPopulate = R"(
set -e
mkdir a ord
echo hello > a/one.txt
dd if=/dev/urandom of=a/rand bs=1k count=64 status=none
echo s > a/stream
setfattr -n user.foo -v bar a/stream
for i in 1 2 3; do echo $i > ord/x$i; done
)";

// What our reader says about a path: 0 when it opens, lists and reads it
// whole, else the first error; "left out" counts as a refusal.
int ReaderVerdict(const std::string& img, const std::string& path) {
  rdtest::MemDevice dev(img);
  rdtest::Reader r;
  if (int err = r.Open(dev)) return err;
  uint64_t ref = 0;
  if (int err = ntfs_rd_resolve(r.get(), path.c_str(), &ref)) return err;
  ntfs_reader_inode ino;
  if (int err = ntfs_rd_inode_open(r.get(), ref, &ino)) return err;
  int err = 0;
  uint64_t cursor = 0;
  ntfs_reader_attr a;
  while (err == 0 && (err = ntfs_rd_attr_next(r.get(), &ino, &cursor, &a)) == 0) {
    if (a.type == AT_DATA && a.name_len == 0 && a.data_size < (1u << 24)) {
      std::vector<uint8_t> buf(a.data_size + 1);
      err = ntfs_rd_attr_read(r.get(), &a, 0, buf.data(), a.data_size);
    }
    ntfs_rd_attr_close(r.get(), &a);
  }
  if (err == Q_ENOENT) err = 0;
  bool dir = false;
  for (uint32_t i = 0; i < ino.record_count; i++)
    dir = dir || (fsck_rec_flags(ino.records + static_cast<size_t>(i) * r->info.record_size) &
                  MFT_RECORD_IS_DIRECTORY);
  ntfs_rd_inode_close(r.get(), &ino);
  if (err) return err;
  if (dir) {
    uint64_t cookie = 0;
    ntfs_rd_dirent* e = new ntfs_rd_dirent;
    while ((err = ntfs_rd_readdir(r.get(), ref, &cookie, e)) == 0) {
    }
    delete e;
    if (err != Q_ENOENT) return err;
  }
  return 0;
}

class FsckFindingsTest : public FilledImageFixture<FsckFindingsTest> {
 public:
  static constexpr const char* kName = "findings";
  static constexpr int kSizeMb = 16;
  static const char* Script() { return kPopulate; }
};

// Edits one attribute of a record: the first of a type.
bool EditAttr(const std::string& img, const std::string& path, uint32_t type,
              const std::function<void(uint8_t* rec, uint8_t* attr)>& edit) {
  int64_t n = RecordOf(img, path);
  if (n < 0) return false;
  bool found = false;
  EditRecord(img, static_cast<uint64_t>(n), [&](uint8_t* r, uint32_t size) {
    uint8_t* a = FindAttr(r, size, type);
    if (!a) return;
    found = true;
    edit(r, a);
  });
  return found;
}

TEST_F(FsckFindingsTest, WhatTheReaderRefusesTheCheckerFinds) {
  struct Case {
    const char* what;
    const char* path;  // the file the reader must refuse
    // Forges the damage on the copy; answers the line the check must print
    // (with the record number put in for %s).
    std::function<std::string(const std::string& img, const std::string& rec)> forge;
  } cases[] = {
      {"attribute type not in $AttrDef", "a/one.txt", [](const std::string& img, const std::string& rec) {
         EXPECT_TRUE(EditAttr(img, "a/one.txt", AT_STANDARD_INFORMATION,
                              [](uint8_t*, uint8_t* a) { ntfs_put_le32(a, 0x1000); }));
         // Found as what it held: the record lacks that type.
         return "Record " + rec + ": attribute 0x1000 at 56 holds the record's $STANDARD_INFORMATION: its type was "
                "damaged.\n";
       }},
      {"record number field wrong", "a/one.txt", [](const std::string& img, const std::string& rec) {
         EditRecord(img, static_cast<uint64_t>(RecordOf(img, "a/one.txt")),
                    [](uint8_t* r, uint32_t) { ntfs_put_le32(r + 44, ntfs_get_le32(r + 44) + 1); });
         return "Record " + rec + ": its header names record ";
       }},
      {"directory flag without an index", "a/one.txt", [](const std::string& img, const std::string& rec) {
         EditRecord(img, static_cast<uint64_t>(RecordOf(img, "a/one.txt")),
                    [](uint8_t* r, uint32_t) { ntfs_put_le16(r + 22, ntfs_get_le16(r + 22) | 2); });
         return "Record " + rec + ": its header says directory, but it holds an unnamed $DATA and no $I30 index";
       }},
      {"bytes in use past the end marker", "a/one.txt", [](const std::string& img, const std::string& rec) {
         EditRecord(img, static_cast<uint64_t>(RecordOf(img, "a/one.txt")),
                    [](uint8_t* r, uint32_t) { ntfs_put_le32(r + 24, ntfs_get_le32(r + 24) + 8); });
         return "Record " + rec + ": bytes in use ";
       }},
      {"bytes in use not a multiple of 8", "a/one.txt", [](const std::string& img, const std::string& rec) {
         EditRecord(img, static_cast<uint64_t>(RecordOf(img, "a/one.txt")),
                    [](uint8_t* r, uint32_t) { ntfs_put_le32(r + 24, ntfs_get_le32(r + 24) + 4); });
         return "Record " + rec + ": bytes in use ";
       }},
      {"attribute flags with unknown bits", "a/rand", [](const std::string& img, const std::string& rec) {
         EXPECT_TRUE(EditAttr(img, "a/rand", AT_DATA,
                              [](uint8_t*, uint8_t* a) { ntfs_put_le16(a + 12, 0x0100); }));
         return "Record " + rec + ": attribute 0x80: its flags have unknown bits.\n";
       }},
      {"compression unit other than 0 or 4", "a/rand", [](const std::string& img, const std::string& rec) {
         EXPECT_TRUE(EditAttr(img, "a/rand", AT_DATA, [](uint8_t*, uint8_t* a) { a[34] = 2; }));
         return "Record " + rec + ": attribute 0x80: its compression unit is not 0 or 4.\n";
       }},
      {"name overlapping the value", "a/stream", [](const std::string& img, const std::string& rec) {
         int64_t n = RecordOf(img, "a/stream");
         EditRecord(img, static_cast<uint64_t>(n), [](uint8_t* r, uint32_t size) {
           uint8_t* a = FindAttrNamed(r, size, AT_DATA, "foo");
           ASSERT_NE(a, nullptr);
           ntfs_put_le16(a + 10, ntfs_get_le16(a + 20));  // the name starts where the value does
         });
         return "Record " + rec + ": attribute 0x80 has its value inside its header.\n";
       }},
      {"two attributes with one instance", "a/one.txt", [](const std::string& img, const std::string& rec) {
         int64_t n = RecordOf(img, "a/one.txt");
         EditRecord(img, static_cast<uint64_t>(n), [](uint8_t* r, uint32_t size) {
           uint16_t si = ntfs_get_le16(FindAttr(r, size, AT_STANDARD_INFORMATION) + 14);
           ntfs_put_le16(FindAttr(r, size, AT_FILE_NAME) + 14, si);
         });
         return "Record " + rec + ": attributes 0x10 and 0x30 share instance ";
       }},
      {"index entry with unknown flags", "ord", [](const std::string& img, const std::string& rec) {
         EditRecord(img, static_cast<uint64_t>(RecordOf(img, "ord")), [](uint8_t* r, uint32_t size) {
           uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
           uint8_t* hdr = root + ntfs_get_le16(root + 20) + 16;
           uint8_t* e = hdr + ntfs_get_le32(hdr);
           ntfs_put_le16(e + 12, ntfs_get_le16(e + 12) | 4);
         });
         return "Directory " + rec + ": corrupt index node.\n";
       }},
      {"end entry with a key", "ord", [](const std::string& img, const std::string& rec) {
         EditRecord(img, static_cast<uint64_t>(RecordOf(img, "ord")), [](uint8_t* r, uint32_t size) {
           uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
           uint8_t* hdr = root + ntfs_get_le16(root + 20) + 16;
           uint8_t* e = hdr + ntfs_get_le32(hdr);
           while (!(ntfs_get_le16(e + 12) & 2)) e += ntfs_get_le16(e + 8);
           ntfs_put_le16(e + 10, 8);
         });
         return "Directory " + rec + ": corrupt index node.\n";
       }},
  };
  // Kinds of damage our reader does not refuse yet (the reader's owner
  // closes them); a row that starts being refused must leave this list.
  const std::set<std::string> reader_gaps = {
      "attribute type not in $AttrDef",   "record number field wrong",
      "bytes in use past the end marker", "bytes in use not a multiple of 8",
      "attribute flags with unknown bits", "name overlapping the value",
      "two attributes with one instance", "compression unit other than 0 or 4",
  };
  for (auto& c : cases) {
    std::string img = Copy();
    ASSERT_EQ(ReaderVerdict(img, c.path), 0) << c.what << ": the clean copy must read";
    std::string line = c.forge(img, Hex(static_cast<uint64_t>(RecordOf(Base(), c.path))));
    std::string before = Sha256(img);
    Result r = Fsck({"-n", "-f", img});
    EXPECT_EQ(r.status, 4) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(line), std::string::npos) << c.what << ": missing " << line << "\n" << r.out;
    EXPECT_NE(r.out.find("** Problems were found (not fixed: -n).\n"), std::string::npos) << c.what;
    EXPECT_EQ(Sha256(img), before) << c.what;
    bool refused = ReaderVerdict(img, c.path) != 0;
    if (reader_gaps.count(c.what))
      EXPECT_FALSE(refused) << c.what << ": the reader refuses it now; take it off the gap list";
    else
      EXPECT_TRUE(refused) << c.what << ": the reader reads what the checker calls damaged";
  }
}

// The header of a directory's index root, each field forged in turn on a
// copy: -n -f finds it (exit 4, nothing written); where the reader needs the
// field it refuses the directory.  -y lays the fixed fields (the indexed
// type, the order, the block size and the block size in units) out again
// with the rebuilt index, the block size the volume's.
TEST_F(FsckFindingsTest, IndexRootHeaderIsChecked) {
  struct Case {
    const char* what;
    std::function<void(uint8_t* value)> forge;  // over the $INDEX_ROOT value
    bool reader_refuses;
  } cases[] = {
      {"indexed type not $FILE_NAME", [](uint8_t* v) { ntfs_put_le32(v, AT_STANDARD_INFORMATION); }, true},
      {"collation rule binary", [](uint8_t* v) { ntfs_put_le32(v + 4, COLLATION_BINARY); }, true},
      {"collation rule unknown", [](uint8_t* v) { ntfs_put_le32(v + 4, 0x77); }, true},
      {"block size not a power of two", [](uint8_t* v) { ntfs_put_le32(v + 8, 4096 + 512); }, true},
      {"block size below 512", [](uint8_t* v) { ntfs_put_le32(v + 8, 256); }, true},
      {"block size not the volume's", [](uint8_t* v) { ntfs_put_le32(v + 8, 8192); }, false},
      {"clusters per block 0", [](uint8_t* v) { v[12] = 0; }, false},
      {"clusters per block 3", [](uint8_t* v) { v[12] = 3; }, false},
  };
  std::string line;
  for (auto& c : cases) {
    std::string img = Copy();
    line = "Directory " + Hex(static_cast<uint64_t>(RecordOf(img, "ord"))) + ": $INDEX_ROOT is corrupt.\n";
    ASSERT_TRUE(EditRecord(img, static_cast<uint64_t>(RecordOf(img, "ord")), [&](uint8_t* r, uint32_t size) {
      uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
      ASSERT_NE(root, nullptr);
      c.forge(root + ntfs_get_le16(root + 20));
    }));
    std::string before = Sha256(img);
    Result r = Fsck({"-n", "-f", img});
    EXPECT_EQ(r.status, 4) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(line), std::string::npos) << c.what << ": missing " << line << "\n" << r.out;
    EXPECT_EQ(Sha256(img), before) << c.what;
    EXPECT_EQ(ReaderVerdict(img, "ord") != 0, c.reader_refuses) << c.what;
    r = Fsck({"-y", img});
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(line), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find("** Rebuilt 1 directory indexes.\n"), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(Fsck({"-n", "-f", img}).status, 0) << c.what;
    EXPECT_EQ(ReaderVerdict(img, "ord"), 0) << c.what;
  }
  // Blocks counted in clusters (1 KiB clusters) and in 512-byte units (8 KiB
  // clusters) are both sound.
  for (const char* opts : {"-c 1024", "-c 8192"}) {
    std::string img = ScratchDir("clusters") + "/v.img";
    ASSERT_TRUE(MakeImage(img, 16, opts));
    Result r = Fsck({"-n", "-f", img});
    EXPECT_EQ(r.status, 0) << opts << "\n" << r.out << r.err;
  }
}

// The state our mount admits the image in.
uint32_t Admission(const std::string& img) {
  rdtest::MemDevice dev(img);
  rdtest::Reader r;
  if (r.Open(dev) != 0) return ~0u;
  ntfs_rd_vol_status st{};
  if (ntfs_rd_log_state(r.get(), &st) != 0) return ~0u;
  return st.state;
}

// A $LogFile whose restart pages are neither valid nor erased: our mount
// cannot tell the volume's state and refuses it.  -n finds it without
// writing; -y re-creates the log, after which the mount admits the volume.
TEST_F(FsckFindingsTest, LogWithoutARestartPageIsFoundAndRecreated) {
  std::string img = Copy();
  ASSERT_EQ(fsck_test::Run({QNTFS_FORGE_BIN, "log", img, "no-restart"}).status, 0);
  EXPECT_EQ(Admission(img), NTFS_RD_VOL_UNKNOWN);
  std::string before = Sha256(img);
  Result r = Fsck({"-n", "-f", img});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  for (const char* line : {"** $LogFile: no valid restart page.\n", "$LogFile has no valid restart page.\n",
                           "** Problems were found (not fixed: -n).\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_EQ(Sha256(img), before);

  r = Fsck({"-y", img});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("** $LogFile had no valid restart page; emptied.\n"), std::string::npos) << r.out;
  EXPECT_EQ(Admission(img), NTFS_RD_VOL_CLEAN);
  r = Fsck({"-n", "-f", img});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("** $LogFile: clean.\n"), std::string::npos) << r.out;
  EXPECT_EQ(fsck_test::Run({"ntfsfix", "-n", img}).status, 0);
}

// The boot sector: a $MFTMirr cluster past the end of the volume (in the
// backup boot sector too) is refused by the checker (exit 8) and by the reader.
TEST_F(FsckFindingsTest, MirrorPastTheEndIsRefusedByBoth) {
  std::string img = Copy();
  rdtest::MemDevice probe(img);
  uint64_t sectors = ntfs_get_le64(probe.data() + 40);
  uint8_t spc = probe.data()[13];
  int fd = ::open(img.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t lcn[8];
  ntfs_put_le64(lcn, sectors / spc + 10);
  ASSERT_EQ(::pwrite(fd, lcn, 8, 56), 8);
  ASSERT_EQ(::pwrite(fd, lcn, 8, static_cast<off_t>(probe.size() - 512 + 56)), 8);
  ::close(fd);
  Result r = Fsck({"-n", "-f", img});
  EXPECT_EQ(r.status, 8) << r.out << r.err;
  EXPECT_NE(r.err.find("boot sector: $MFT or $MFTMirr outside the volume\n"), std::string::npos) << r.err;
  rdtest::MemDevice dev(img);
  rdtest::Reader rd;
  EXPECT_EQ(rd.Open(dev), Q_EINVAL);
}

}  // namespace
}  // namespace fsck_test
