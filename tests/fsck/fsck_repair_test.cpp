// fsck_quillmere -y as a user meets it: one kind of damage per row, forged
// on a copy of a filled volume; the repair prints its passes and exits 0;
// then our check calls the volume consistent, ntfsfix -n is satisfied,
// ntfs-3g mounts it read-write, the files the damage did not touch read as
// before, and lost names are under found.000.  Then the same damage with the
// repair cut at every flush in turn: the next run finishes the work.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/testing/fsck_test_host.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/crash_device.h"
#include "tests/fsck/filled_image_fixture.h"
#include "tests/fsck/fsck_image_util.h"
#include "tests/support/test_support.h"

namespace fsck_test {
namespace {

const char* kPopulate = R"(
set -e
mkdir -p a/b/c big ord
echo hello > a/one.txt
echo f1 > a/f1
for i in $(seq 1 200); do ln a/f1 a/hl$i; done
for i in $(seq 1 400); do echo $i > big/file_with_a_long_name_$i.txt; done
dd if=/dev/urandom of=a/rand bs=1k count=300 status=none
truncate -s 3M a/sparse
echo x > a/LongFileName.txt
setfattr -n system.ntfs_dos_name -v LONGFI~1.TXT a/LongFileName.txt
echo o > objf
setfattr -n system.ntfs_object_id -v 0x0102030405060708090a0b0c0d0e0f10 objf
echo r > rfile
setfattr -n system.ntfs_reparse_data -v 0x0c0000a0240000000000100010000800000000005c003f003f005c0043003a005c00780043003a005c007800 rfile
echo t > torn.txt
echo g > gone.txt
echo 1 > dupA.txt
echo 2 > dupB.txt
dd if=/dev/urandom of=fragmented bs=4k count=30 status=none
echo 1 > ord/x1
echo 2 > ord/x2
echo u > used.txt
echo n > number.txt
touch empty.txt
echo e > ext.txt
)";

// Files whose contents are compared before and after (unless a row touches them).
const std::vector<std::string> kWatched = {"a/rand", "a/one.txt", "a/sparse", "fragmented", "big/file_with_a_long_name_7.txt",
                                           "ord/x1", "dupA.txt", "objf"};

std::string Content(const std::string& img, const std::string& path) {
  Result r = Run({"ntfscat", img, "/" + path});
  return r.status == 0 ? r.out : "<unreadable: " + r.err + ">";
}

std::vector<std::string> Listing(const std::string& img, const std::string& dir) {
  Result r = Run({"ntfsls", "-p", "/" + dir, img});
  std::vector<std::string> names;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t nl = r.out.find('\n', at);
    std::string line = r.out.substr(at, nl - at);
    if (!line.empty() && line != "." && line != "..") names.push_back(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return names;
}

// The $FILE_NAME value of a record image (first one).
uint8_t* FileName(uint8_t* r, uint32_t size) {
  uint8_t* fn = FindAttr(r, size, AT_FILE_NAME);
  return fn ? fn + ntfs_get_le16(fn + 20) : nullptr;
}

void DropAttr(uint8_t* r, uint8_t* a) {
  uint32_t len = ntfs_get_le32(a + 4), biu = ntfs_get_le32(r + 24);
  size_t off = static_cast<size_t>(a - r);
  memmove(a, a + len, biu - off - len);
  memset(r + biu - len, 0, len);
  ntfs_put_le32(r + 24, biu - len);
}

// Changes character `at` of an entry's key in the root directory's index
// (its root or one of its blocks) from the name `name`.
void RenameInRootIndex(const std::string& img, const std::string& name, size_t at, char16_t to) {
  auto rename = [&](uint8_t* ih) {
    for (uint8_t* e = ih + ntfs_get_le32(ih); !(ntfs_get_le16(e + 12) & 2); e += ntfs_get_le16(e + 8)) {
      if (e[16 + 64] != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < name.size() && same; i++) same = ntfs_get_le16(e + 16 + 66 + 2 * i) == name[i];
      if (!same) continue;
      ntfs_put_le16(e + 16 + 66 + 2 * at, to);
      return true;
    }
    return false;
  };
  bool done = false;
  EditRecord(img, 5, [&](uint8_t* r, uint32_t size) {
    uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
    done = rename(root + ntfs_get_le16(root + 20) + 16);
  });
  if (done) return;
  WithVolume(img, [&](fsck_volume* vol) {
    std::vector<uint8_t> rec(vol->record_size), blk(vol->index_block_size);
    ASSERT_EQ(fsck_mft_read_record(vol, 5, rec.data(), 0), 0);
    uint8_t* ia = FindAttrNamed(rec.data(), vol->record_size, AT_INDEX_ALLOCATION, "$I30");
    fsck_runlist rl;
    ASSERT_TRUE(ia && fsck_rl_decode(ia, &rl) == 0);
    for (int64_t at_byte = 0; !done && at_byte < fsck_attr_data_size(ia); at_byte += static_cast<int64_t>(blk.size())) {
      if (fsck_rl_rw(vol, &rl, at_byte, blk.data(), blk.size(), 0) != 0 || memcmp(blk.data(), "INDX", 4) != 0 ||
          fsck_mst_unfix(blk.data(), blk.size()) != 0 || !rename(blk.data() + 24))
        continue;
      ASSERT_EQ(fsck_mst_fix(blk.data(), blk.size()), 0);
      ASSERT_EQ(fsck_rl_rw(vol, &rl, at_byte, blk.data(), blk.size(), 1), 0);
      done = true;
    }
  });
  EXPECT_TRUE(done) << name << " in the root's index";
}

struct Row {
  const char* what;
  std::vector<std::string> touched;  // watched files the damage reaches
  std::vector<std::string> lines;    // lines -y must print
  std::vector<std::string> found;    // names under found.000 afterwards
  std::function<void(const std::string& img)> forge;
};

uint64_t Rec(const std::string& img, const std::string& path) {
  int64_t n = RecordOf(img, path);
  EXPECT_GE(n, 0) << path;
  return static_cast<uint64_t>(n);
}

std::vector<Row> Rows() {
  return {
      {"torn record", {}, {"** Removed 1 dangling directory entries.\n"}, {}, [](const std::string& img) {
         EditRecord(img, Rec(img, "torn.txt"), [](uint8_t* r, uint32_t) { r[510] ^= 0xFF; }, true);
       }},
      {"wrong link count", {}, {"** Fixed 1 link counts and bitmap ranges.\n"}, {}, [](const std::string& img) {
         EditRecord(img, Rec(img, "a/one.txt"), [](uint8_t* r, uint32_t) { ntfs_put_le16(r + 18, 3); });
       }},
      {"bitmap bit cleared under a used cluster and set over a free one", {},
       {"** Fixed 2 link counts and bitmap ranges.\n"}, {}, [](const std::string& img) {
         int64_t lcn = FirstLcn(img, Rec(img, "a/rand"));
         SetClusterBit(img, lcn, false);
         SetClusterBit(img, 8000, true);  // far past the data on a fresh 32 MiB volume
       }},
      {"index entry naming a free record", {}, {"** Removed 1 dangling directory entries.\n"}, {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "gone.txt"), [](uint8_t* r, uint32_t) { r[22] &= static_cast<uint8_t>(~1u); });
       }},
      {"index entry missing", {}, {"** Rebuilt 1 directory indexes.\n"}, {}, [](const std::string& img) {
         EditRecord(img, Rec(img, "ord"), [](uint8_t* r, uint32_t size) {
           uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
           uint8_t* ih = root + ntfs_get_le16(root + 20) + 16;
           uint8_t* e1 = ih + ntfs_get_le32(ih);
           uint8_t* e2 = e1 + ntfs_get_le16(e1 + 8);
           uint32_t l2 = ntfs_get_le16(e2 + 8), biu = ntfs_get_le32(r + 24);
           memmove(e2, e2 + l2, biu - static_cast<size_t>(e2 - r) - l2);
           memset(r + biu - l2, 0, l2);
           ntfs_put_le32(r + 24, biu - l2);
           ntfs_put_le32(root + 4, ntfs_get_le32(root + 4) - l2);
           ntfs_put_le32(root + 16, ntfs_get_le32(root + 16) - l2);
           ntfs_put_le32(ih + 4, ntfs_get_le32(ih + 4) - l2);
           ntfs_put_le32(ih + 8, ntfs_get_le32(ih + 8) - l2);
         });
       }},
      {"duplicate name", {"dupA.txt"}, {"** Moved 1 lost names.\n"}, {"dir0000.chk"}, [](const std::string& img) {
         // Both copies of the name, the record's and the index entry's (with
         // the index's copy intact the checker keeps that one instead): two
         // files then claim dupA.txt alike, and the newer keeps it.
         EditRecord(img, Rec(img, "dupB.txt"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le16(FileName(r, size) + 66 + 2 * 3, 'A');  // dupB.txt -> dupA.txt
         });
         RenameInRootIndex(img, "dupB.txt", 3, 'A');
       }},
      {"directory loop", {}, {"** Removed 1 directory names that broke the directory tree.\n", "** Moved 1 lost names.\n"},
       {"dir0000.chk"}, [](const std::string& img) {
         // a/b's parent becomes its own child a/b/c.
         uint64_t b = Rec(img, "a/b"), c = Rec(img, "a/b/c");
         EditRecord(img, b, [c](uint8_t* r, uint32_t size) { ntfs_put_le64(FileName(r, size), c); });
       }},
      {"orphaned file and directory", {"a/one.txt"}, {"** Moved 2 lost names.\n"}, {"dir0000.chk", "file0000.chk"},
       [](const std::string& img) {
         // Their link counts gone too: a record that still counts its names
         // gets them back from its entries (fsck_keep_test) instead.
         for (const char* p : {"a/one.txt", "a/b/c"})
           EditRecord(img, Rec(img, p), [](uint8_t* r, uint32_t size) {
             DropAttr(r, FindAttr(r, size, AT_FILE_NAME));
             ntfs_put_le16(r + 18, 0);
           });
       }},
      {"cross-linked clusters", {"fragmented"}, {"** Emptied the cross-linked data of 1 files.\n"}, {},
       [](const std::string& img) {
         int64_t lcn = FirstLcn(img, Rec(img, "a/rand"));
         EditRecord(img, Rec(img, "fragmented"), [lcn](uint8_t* r, uint32_t size) {
           uint8_t* d = FindAttr(r, size, AT_DATA);
           uint8_t* mp = d + ntfs_get_le16(d + 32);
           memset(mp, 0, ntfs_get_le32(d + 4) - ntfs_get_le16(d + 32));
           mp[0] = 0x41;  // one run: 30 clusters at a/rand's first cluster
           mp[1] = 30;
           ntfs_put_le32(mp + 2, static_cast<uint32_t>(lcn));
         });
       }},
      {"stale $O and $R entries", {"objf"},
       {"** Removed 1 stale $Reparse/$R entries.\n", "** Removed 1 stale $ObjId/$O entries.\n"}, {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "objf"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le32(FindAttr(r, size, AT_OBJECT_ID), AT_LOGGED_UTILITY_STREAM);
         });
         EditRecord(img, Rec(img, "rfile"), [](uint8_t* r, uint32_t size) {
           ntfs_put_le32(FindAttr(r, size, AT_REPARSE_POINT), AT_LOGGED_UTILITY_STREAM);
         });
       }},
      {"bad attribute", {}, {"** Removed 1 corrupt attributes.\n"}, {}, [](const std::string& img) {
         EditRecord(img, Rec(img, "a/LongFileName.txt"), [](uint8_t* r, uint32_t size) {
           uint8_t* fn = FindAttr(r, size, AT_FILE_NAME);
           fn += ntfs_get_le32(fn + 4);  // the second name
           ntfs_put_le32(fn + 16, 40);
         });
       }},
      {"broken attribute list", {}, {"** Deleted 1 corrupt records.\n"}, {}, [](const std::string& img) {
         // The list names an extension record that is not one.
         uint64_t n = Rec(img, "a/f1");
         WithVolume(img, [n](fsck_volume* vol) {
           std::vector<uint8_t> rec(vol->record_size), list;
           ASSERT_EQ(fsck_mft_read_record(vol, n, rec.data(), 0), 0);
           const uint8_t* al = fsck_attr_find(rec.data(), rec.size(), AT_ATTRIBUTE_LIST);
           ASSERT_TRUE(al && fsck_attr_nonres(al)) << "200 names make a non-resident list";
           fsck_runlist rl;
           ASSERT_EQ(fsck_rl_decode(al, &rl), 0);
           ASSERT_EQ(fsck_attr_value_read(vol, al, &rl, &list), 0);
           for (size_t at = 0; at + 26 <= list.size(); at += ntfs_get_le16(list.data() + at + 4)) {
             uint8_t* e = list.data() + at;
             if (ntfs_mref_record(ntfs_get_le64(e + 16)) == n) continue;
             ntfs_put_le64(e + 16, ntfs_get_le64(e + 16) + 300);
             ASSERT_EQ(fsck_rl_rw(vol, &rl, static_cast<int64_t>(at + 16), e + 16, 8, 1), 0);
             return;
           }
           FAIL() << "no extension in the list";
         });
       }},
      {"damaged index block", {}, {"** Rebuilt 1 directory indexes.\n"}, {}, [](const std::string& img) {
         WithVolume(img, [&](fsck_volume* vol) {
           std::vector<uint8_t> rec(vol->record_size);
           fsck_mft_read_record(vol, Rec(img, "big"), rec.data(), 0);
           uint8_t* ia = FindAttrNamed(rec.data(), vol->record_size, AT_INDEX_ALLOCATION, "$I30");
           fsck_runlist rl;
           ASSERT_EQ(fsck_rl_decode(ia, &rl), 0);
           uint8_t b;
           fsck_rl_rw(vol, &rl, 1022, &b, 1, 0);  // the end of the first block's second sector
           b ^= 0x55;
           fsck_rl_rw(vol, &rl, 1022, &b, 1, 1);
         });
       }},
      {"next attribute instance", {}, {"** Fixed the next attribute instance of 1 records.\n"}, {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "a/one.txt"), [](uint8_t* r, uint32_t) { ntfs_put_le16(r + 40, 0); });
       }},
      {"bytes in use past the end marker", {}, {"** Set the bytes in use of 1 records.\n"}, {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "used.txt"), [](uint8_t* r, uint32_t) { ntfs_put_le32(r + 24, ntfs_get_le32(r + 24) + 8); });
       }},
      {"record number in the header", {}, {"** Set the bytes in use of 1 records.\n"}, {}, [](const std::string& img) {
         EditRecord(img, Rec(img, "number.txt"), [](uint8_t* r, uint32_t) { ntfs_put_le32(r + 44, ntfs_get_le32(r + 44) + 1); });
       }},
      {"empty value inside the attribute header", {}, {"** Moved the value of attributes in 1 records to the end of their headers.\n"}, {},
       [](const std::string& img) {
         EditRecord(img, Rec(img, "empty.txt"), [](uint8_t* r, uint32_t size) {
           uint8_t* d = FindAttr(r, size, AT_DATA);
           ASSERT_TRUE(d && d[8] == 0 && ntfs_get_le32(d + 16) == 0) << "an empty resident $DATA";
           ntfs_put_le16(d + 20, 16);
         });
       }},
      {"orphan extension record", {}, {"** Removed 1 dangling directory entries.\n", "** Freed 1 orphan extension records.\n"},
       {}, [](const std::string& img) {
         // ext.txt's record becomes an empty extension of a record past the end of $MFT.
         EditRecord(img, Rec(img, "ext.txt"), [](uint8_t* r, uint32_t size) {
           uint16_t first = ntfs_get_le16(r + 20);
           memset(r + first, 0, size - first);
           ntfs_put_le32(r + first, AT_TERMINATOR);
           ntfs_put_le32(r + 24, first + 8u);
           ntfs_put_le64(r + 32, 1000000);
         });
       }},
      {"$R entry with a bad data offset", {}, {"** Fixed 1 $Reparse/$R entries.\n"}, {}, [](const std::string& img) {
         EditRecord(img, Rec(img, "$Extend/$Reparse"), [](uint8_t* r, uint32_t size) {
           uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$R");
           ASSERT_NE(root, nullptr);
           uint8_t* ih = root + ntfs_get_le16(root + 20) + 16;
           uint8_t* e = ih + ntfs_get_le32(ih);
           ASSERT_FALSE(ntfs_get_le16(e + 12) & 2) << "rfile's entry";
           ntfs_put_le16(e, static_cast<uint16_t>(ntfs_get_le16(e) + 4));
         });
       }},
      {"torn $Volume record", {}, {"** Copied $Volume from $MFTMirr to $MFT.\n"}, {}, [](const std::string& img) {
         ASSERT_EQ(fsck_test::Run({QNTFS_FORGE_BIN, "tear", img, "3"}).status, 0);
       }},
      {"torn $MFT record 0", {}, {"** Copied $MFT record 0 from $MFTMirr to $MFT.\n"}, {}, [](const std::string& img) {
         ASSERT_EQ(fsck_test::Run({QNTFS_FORGE_BIN, "tear", img, "0"}).status, 0);
       }},
      {"$LogFile without a valid restart page", {},
       {"$LogFile has no valid restart page.\n", "** $LogFile had no valid restart page; emptied.\n",
        "** $LogFile: new LFS 1.1 log, clean checkpoint at "},
       {}, [](const std::string& img) { ASSERT_EQ(fsck_test::Run({QNTFS_FORGE_BIN, "log", img, "no-restart"}).status, 0); }},
      {"$MFTMirr differs", {}, {"** Copied $MFT records 0-3 to $MFTMirr.\n"}, {}, [](const std::string& img) {
         WithVolume(img, [&](fsck_volume* vol) {
           int64_t pos = vol->mftmirr_lcn * vol->cluster_size + 3 * vol->record_size + 200;
           uint8_t b;
           fsck_dev_read(vol, pos, &b, 1);
           b ^= 0xFF;
           fsck_dev_write(vol, pos, &b, 1);
         });
       }},
  };
}

class FsckRepairTest : public FilledImageFixture<FsckRepairTest> {
 public:
  static constexpr const char* kName = "repair";
  static constexpr int kSizeMb = 32;
  static const char* Script() { return kPopulate; }
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(FsckRepairTest, EveryRepairRowLeavesAConsistentVolume) {
  std::string base = Copy();
  std::map<std::string, std::string> before;
  for (const std::string& f : kWatched) before[f] = Content(base, f);
  for (Row& row : Rows()) {
    std::string img = Copy();
    row.forge(img);
    Result n = Fsck({"-n", "-f", img});
    ASSERT_EQ(n.status, 4) << row.what << ": the damage must be a finding\n" << n.out;
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << row.what << "\n" << y.out << y.err;
    for (const std::string& l : row.lines) EXPECT_TRUE(Has(y.out, l)) << row.what << ": missing " << l << y.out;
    EXPECT_TRUE(Has(y.out, "** The volume is consistent.\n")) << row.what << "\n" << y.out;
    Result after = Fsck({"-n", "-f", img});
    EXPECT_EQ(after.status, 0) << row.what << "\n" << after.out;
    EXPECT_TRUE(Has(after.out, "** The volume appears to be consistent.\n")) << row.what << "\n" << after.out;
    Result fix = fsck_test::Run({"ntfsfix", "-n", img});
    EXPECT_EQ(fix.status, 0) << row.what << "\n" << fix.out << fix.err;
    EXPECT_EQ(Populate(img, "ls -R > /dev/null && touch written-after-repair"), 0) << row.what << ": ntfs-3g mount";
    for (const std::string& f : kWatched) {
      bool touched = false;
      for (const std::string& t : row.touched) touched = touched || t == f;
      if (!touched) {
        EXPECT_EQ(Content(img, f), before[f]) << row.what << ": " << f;
      }
    }
    std::vector<std::string> found = row.found.empty() ? std::vector<std::string>{} : Listing(img, "found.000");
    for (const std::string& name : row.found) {
      bool there = false;
      for (const std::string& l : found) there = there || l == name;
      EXPECT_TRUE(there) << row.what << ": " << name << " not under found.000";
    }
  }
}

// The repair cut at each of its flushes (the process ends there): the next
// -y finishes the work and the volume checks consistent.  Outside a whole
// crash sweep every eighth flush is cut, and always the first and the last.
TEST_F(FsckRepairTest, ARepairCutAtAnyFlushIsFinishedByTheNextRun) {
  const int stride = static_cast<int>(qm::testing::SweepStride(8));
  for (Row& row : Rows()) {
    std::string img = Copy();
    row.forge(img);
    std::string damaged = ScratchDir("damaged") + "/d.img";
    CopyFile(img, damaged);
    // Runs -y stopped at flush n; true when the run had that many flushes.
    auto cut_at = [&](int n) {
      CopyFile(damaged, img);
      Result cut = fsck_test::Run({"env", "QUILLMERE_FLUSH_STOP=" + std::to_string(n), FSCK_QUILLMERE_BIN, "-y", img});
      if (cut.status != 99) {
        EXPECT_EQ(cut.status, 0) << row.what << ": flush " << n << "\n" << cut.out << cut.err;
        return false;
      }
      return true;
    };
    auto finish = [&](int n) {
      Result again = Fsck({"-y", img});
      EXPECT_TRUE(again.status == 0 || again.status == 4) << row.what << ": cut at flush " << n << "\n" << again.out;
      Result check = Fsck({"-n", "-f", img});
      EXPECT_EQ(check.status, 0) << row.what << ": cut at flush " << n << "\n" << again.out << check.out;
    };
    int last_cut = 0;
    for (int n = 1;; n += stride) {
      if (!cut_at(n)) {
        // The run had fewer flushes: its last one lies between the last cut
        // and n.
        for (int m = n - 1; m > last_cut; m--) {
          if (cut_at(m)) {
            finish(m);
            break;
          }
        }
        break;
      }
      finish(n);
      last_cut = n;
      if (HasFailure()) return;
    }
    if (HasFailure()) return;
  }
}

// A torn or damaged $MFT record 0 or $Volume is read from $MFTMirr: -n
// reports it; -n and the pre-mount -D write nothing (-D used to copy a record
// 0 with sound fixups but a damaged header over its whole mirror copy); with
// both copies damaged the volume cannot be loaded.  (-y is a repair row.)
TEST_F(FsckRepairTest, DamagedSystemRecordIsReadFromTheMirror) {
  struct Case {
    const char* record;
    std::vector<std::string> mft_only, both;  // forge arguments after the image
    const char* warning;
    const char* unreadable;
  };
  const char* mft_warning = "warning: $MFT record 0 is damaged in $MFT; its $MFTMirr copy is used\n";
  const Case cases[] = {
      {"0", {"tear", "0"}, {"tear", "0", "--also-mirror"}, mft_warning, "$MFT record 0 is unreadable\n"},
      {"0", {"corrupt", "0", "bytes-in-use", "16", "--no-mirror"}, {"corrupt", "0", "bytes-in-use", "16"},
       mft_warning, "$MFT record 0 is unreadable\n"},
      {"3", {"tear", "3"}, {"tear", "3", "--also-mirror"},
       "warning: $Volume is damaged in $MFT; its $MFTMirr copy is used\n", "$Volume is unreadable\n"},
  };
  auto forge = [](const std::string& img, const std::vector<std::string>& args) {
    std::vector<std::string> argv{QNTFS_FORGE_BIN, args[0], img};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    return fsck_test::Run(argv).status;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mft_only[0] + " record " + c.record);
    std::string img = Copy();
    ASSERT_EQ(forge(img, c.mft_only), 0);
    std::string before = Sha256(img);
    Result n = Fsck({"-n", "-f", img});
    EXPECT_EQ(n.status, 4) << n.out << n.err;
    EXPECT_TRUE(Has(n.err, c.warning)) << n.err;
    EXPECT_TRUE(Has(n.out, std::string("$MFTMirr record ") + c.record + " differs from $MFT.\n")) << n.out;
    Result d = Fsck({"-D", img});
    EXPECT_EQ(d.status, 0) << d.out << d.err;
    EXPECT_EQ(Sha256(img), before);

    img = Copy();
    ASSERT_EQ(forge(img, c.both), 0);
    before = Sha256(img);
    for (const char* mode : {"-n", "-y"}) {
      Result r = Fsck({mode, "-f", img});
      EXPECT_EQ(r.status, 8) << mode << "\n" << r.out << r.err;
      EXPECT_TRUE(Has(r.err, c.unreadable)) << mode << "\n" << r.err;
    }
    EXPECT_EQ(Sha256(img), before);
  }
}

void Quiet(void*, const char*) {}

// The library's -y over a device (every line dropped).
int RepairOn(qm::blockdev::BlockDevice* dev, char mode) {
  return quillmere_check(fsck_test_host_ctx(dev), fsck_test_host_io, fsck_test_host_flush, dev->Size(), 512, "vol",
                         mode, 1, Quiet, nullptr);
}

// The same cut with the writes since the last flush torn at sector
// granularity (some sectors of one write new, some old; the writes before it
// whole; those after it lost), as a disk losing power does (every eighth
// flush outside a whole crash sweep, and always the first and the last).
TEST_F(FsckRepairTest, TornWritesAtAnyFlushAreFinishedByTheNextRun) {
  for (Row& row : Rows()) {
    std::string img = Copy();
    row.forge(img);
    std::string raw = qm::testing::ReadFile(img);
    const std::vector<uint8_t> bytes(raw.begin(), raw.end());
    uint64_t flushes;
    {
      qm::blockdev::MemoryDevice media(bytes);
      qm::blockdev::CrashDevice dev(&media);
      ASSERT_EQ(RepairOn(&dev, 'y'), 0) << row.what;
      flushes = dev.flushes();
    }
    for (const uint64_t n : qm::testing::SweepPoints(flushes, 8)) {
      qm::blockdev::MemoryDevice media(bytes);
      {
        qm::blockdev::CrashDevice dev(&media);
        dev.CrashAtFlush(n, qm::blockdev::CrashPolicy::Random(n * 7919 + row.lines.size()));
        RepairOn(&dev, 'y');
        ASSERT_TRUE(dev.crashed()) << row.what << ": flush " << n;
      }
      int again = RepairOn(&media, 'y');
      EXPECT_TRUE(again == 0 || again == 4) << row.what << ": torn at flush " << n << ", then " << again;
      EXPECT_EQ(RepairOn(&media, 'n'), 0) << row.what << ": torn at flush " << n;
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace fsck_test

namespace fsck_test {
namespace {

bool Parked(const std::string& img, const std::string& name) {
  for (const std::string& l : Listing(img, "$Extend/$Deleted"))
    if (l == name) return true;
  return false;
}

// -D before a read-write mount: parked files are freed when nothing else
// names them, directories only when empty; a $Deleted the quick look cannot
// see (past record 255) is left; with a log in use only $MFTMirr is
// refreshed.
TEST_F(FsckRepairTest, PreMountCleanUpFreesWhatOnlyDeletedNames) {
  const char* fixture = getenv("QM_FIXTURE_DIR");
  if (!fixture) GTEST_SKIP() << "fixture images not built";
  const std::string deleted = std::string(fixture) + "/deleted.img";
  const std::string f1 = "0001000000000041ABCDEF01", f2 = "0001000000000042ABCDEF02",
                    empty = "0001000000000043ABCDEF03", full = "0001000000000044ABCDEF04";

  std::string img = ScratchDir("deleted") + "/d.img";
  CopyFile(deleted, img);
  std::string keep = Content(img, "f2b");
  Result d = Fsck({"-D", img});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_TRUE(Has(d.out, "** $Extend\\$Deleted: 2 file(s) freed, 1 left.\n")) << d.out;
  EXPECT_FALSE(Parked(img, f1));
  EXPECT_TRUE(Parked(img, f2));  // its other name f2b still names it
  EXPECT_FALSE(Parked(img, empty));
  EXPECT_TRUE(Parked(img, full));
  EXPECT_EQ(Content(img, "f2b"), keep);
  EXPECT_EQ(Fsck({"-n", "-f", img}).status, 0);
  EXPECT_EQ(fsck_test::Run({"ntfsfix", "-n", img}).status, 0);

  // A log in use with nothing to replay: the mirror is refreshed, nothing freed.
  CopyFile(deleted, img);
  ASSERT_EQ(fsck_test::Run({QNTFS_FORGE_BIN, "log", img, "idle"}).status, 0);
  WithVolume(img, [](fsck_volume* vol) {
    int64_t pos = vol->mftmirr_lcn * vol->cluster_size + 3 * vol->record_size + 200;
    uint8_t b;
    fsck_dev_read(vol, pos, &b, 1);
    b ^= 0xFF;
    fsck_dev_write(vol, pos, &b, 1);
  });
  d = Fsck({"-D", img});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_TRUE(Has(d.out, "** $MFTMirr: 1 record(s) differed from a whole $MFT; copied from $MFT.\n")) << d.out;
  EXPECT_TRUE(Parked(img, f1));
  EXPECT_FALSE(Has(Fsck({"-n", "-f", img}).out, "$MFTMirr record 3 differs"));

  // $Deleted past record 255.
  std::string late = ScratchDir("late") + "/l.img";
  ASSERT_TRUE(MakeImage(late, 16));
  ASSERT_EQ(Populate(late, "set -e; for i in $(seq 1 250); do echo $i > pad$i; done; mkdir xdel; "
                           "mv xdel '$Extend/$Deleted'; echo p > p; mv p '$Extend/$Deleted/" + f1 + "'"),
            0);
  ASSERT_GT(RecordOf(late, "$Extend/$Deleted"), 255);
  std::string before = Sha256(late);
  d = Fsck({"-D", late});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_TRUE(Parked(late, f1));
  EXPECT_EQ(Sha256(late), before);
}

}  // namespace
}  // namespace fsck_test
