// fsck_quillmere as a user meets it: the program runs as a child process over
// images that mkntfs made and ntfs-3g filled, and over copies with forged
// corruptions.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fsck/fsck_volume.h"
#include "tests/fsck/filled_image_fixture.h"
#include "tests/fsck/fsck_image_util.h"

namespace fsck_test {
namespace {

// Runs the checker as a child process and judges it by its exit status, its printed lines and the
// SHA-256 of the image before and after. Tests start from a private copy of one volume filled by
// kPopulate, or build a small image of their own when they need another geometry or other files.
// Damage is forged by looking up a file's record by path and editing its bytes, and the hash is
// taken after that. In these tests 0 means nothing is wrong, 3 a dirty or hibernated volume, 4
// problems found and 8 a refusal to run.
const char* kUsage =
    "usage: fsck_quillmere [-f] [-m] [-v] (-q | -n | -y | -p | -j | -a | -J | -R | -L | -D) "
    "<device | image>\n";
// The closing line of a read-only check. A repairing run words it differently ("is consistent"),
// so the test for -n -p spells that text out itself.
const char* kConsistent = "** The volume appears to be consistent.\n";
const char* kProblems = "** Problems were found (not fixed: -n).\n";

// A volume filled with the kinds of files ntfs-3g writes: nested directories,
// a large directory, hard links (enough for an attribute list), a DOS name, an
// object id, a symbolic link, a named stream, sparse and fragmented data.
const char* kPopulate = R"(
set -e
mkdir -p a/b/c big
echo hello > a/one.txt
echo f1 > a/f1
for i in $(seq 1 300); do ln a/f1 a/hl$i; done
for i in $(seq 1 600); do echo $i > big/file_with_a_long_name_$i.txt; done
dd if=/dev/urandom of=a/rand bs=1k count=300 status=none
truncate -s 10M a/sparse
echo x > a/LongFileName.txt
setfattr -n system.ntfs_dos_name -v LONGFI~1.TXT a/LongFileName.txt
echo o > objf
setfattr -n system.ntfs_object_id -v 0x0102030405060708090a0b0c0d0e0f10 objf
ln -s a/one.txt sym
echo s > a/stream
setfattr -n user.foo -v bar a/stream
echo t > torn.txt
echo g > gone.txt
echo 1 > dupA.txt
echo 2 > dupB.txt
for i in $(seq 1 40); do dd if=/dev/urandom of=frag$i bs=4k count=1 status=none; done
for i in $(seq 1 40 2); do rm frag$i; done
dd if=/dev/urandom of=fragmented bs=4k count=30 status=none
mkdir ord lost deldir
echo 1 > ord/x1
echo 2 > ord/x2
for i in $(seq 1 25); do echo $i > lost/f$i; done
echo c > deldir/child
)";

class FsckCliTest : public FilledImageFixture<FsckCliTest> {
 public:
  // These three members must be public: the base template is not a friend of the suite and reads
  // them through its Suite parameter.
  static constexpr const char* kName = "base";
  static constexpr int kSizeMb = 64;
  static const char* Script() { return kPopulate; }

};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(FsckCliTest, OptionsFollowTheUsageRules) {
  // One copy serves the whole table, since none of these runs should change it: they are usage
  // errors, quick looks or read-only checks.
  std::string img = Copy();
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage;
  } cases[] = {
      {{"-y", "-n", img}, 8, true},           // two different modes
      {{"-p", "-n", img}, 8, true},           // -p is y, so -n differs
      {{img}, 8, true},                       // no mode
      {{"-n", img, img}, 8, true},            // two operands
      {{"-n"}, 8, true},                      // no operand
      {{"-x", "-n", img}, 8, true},           // unknown option
      {{"-q", img, "-n"}, 8, true},           // options after the operand are refused
      {{"-q", "-q", img}, 0, false},          // the same letter twice
      {{"-n", "-f", "-n", img}, 0, false},
      {{"-f", "-m", "-v", "-q", img}, 0, false},
  };
  for (auto& c : cases) {
    Result r = Fsck(c.args);
    std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    // The whole of standard error must equal the usage text when usage is expected. Otherwise it
    // may hold anything but exactly that text.
    EXPECT_EQ(r.err == kUsage, c.usage) << what << "\n" << r.err;
  }
  // -n -p selects the repairing mode, not a usage error: a consistent volume
  // is left as it is.
  std::string before = Sha256(img);
  // The order of the letters matters: -p followed by -n is refused in the table above, while -n
  // followed by -p is accepted and runs as a repair.
  Result r = Fsck({"-n", "-p", img});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("** The volume is consistent.\n"), std::string::npos) << r.out;
  EXPECT_EQ(Sha256(img), before);
  r = Fsck({"-q", "/nonexistent/volume.img"});
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "fsck_quillmere: cannot resolve /nonexistent/volume.img\n");
}

TEST_F(FsckCliTest, CleanVolumesOfEveryGeometryAreConsistent) {
  struct Case {
    const char* mkntfs;
    // An unfilled volume holds just what mkntfs creates, which tests the metadata of that geometry
    // on its own.
    bool fill;
  } cases[] = {
      {"-c 512", true}, {"-c 1024", false}, {"-c 4096", true},
      {"-c 65536", true}, {"-s 4096 -c 4096", true}, {"-c 2048 -s 2048", false},
  };
  for (auto& c : cases) {
    std::string img = ScratchDir("geo") + "/g.img";
    ASSERT_TRUE(MakeImage(img, 64, c.mkntfs)) << c.mkntfs;
    if (c.fill) {
      ASSERT_EQ(Populate(img, kPopulate), 0) << c.mkntfs;
    }
    // Hashed after filling, since the ntfs-3g mount writes to the image. From here on only the
    // checker could change it.
    std::string before = Sha256(img);
    Result r = Fsck({"-n", "-f", img});
    EXPECT_EQ(r.status, 0) << c.mkntfs << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, kConsistent)) << c.mkntfs << "\n" << r.out;
    EXPECT_EQ(Sha256(img), before) << c.mkntfs;
  }
  std::string img = Copy();
  std::string before = Sha256(img);
  // The options that add output must change neither the verdict nor the image.
  Result r = Fsck({"-n", "-f", "-v", "-m", img});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, kConsistent)) << r.out;
  EXPECT_EQ(Sha256(img), before);
}

TEST_F(FsckCliTest, QuickModeAnswersTheDirtyFlag) {
  std::string img = Copy();
  Result r = Fsck({"-q", img});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, "mft records, volume is clean.\n")) << r.out;
  r = Fsck({"-n", img});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, "** Volume is clean; use -f to check it anyway.\n")) << r.out;
  // This line belongs to a full check, so its absence shows that a clean volume was answered from
  // its flag without being examined.
  EXPECT_FALSE(Has(r.out, "records in use")) << r.out;

  // Bit 0 of the volume flags is the NTFS dirty flag. Nothing else on the volume is damaged.
  ASSERT_TRUE(SetVolumeFlags(img, 1));
  r = Fsck({"-q", img});
  EXPECT_EQ(r.status, 3);
  EXPECT_TRUE(Has(r.out, "volume is dirty.\n")) << r.out;
  // A dirty volume is checked without -f.
  r = Fsck({"-n", img});
  // Being dirty is a reason to check, not a problem in itself, so a sound volume still ends with 0
  // here although -q answered 3.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, kConsistent)) << r.out;
  ASSERT_TRUE(SetVolumeFlags(img, 0));
  EXPECT_EQ(Fsck({"-q", img}).status, 0);
}

// Each forged corruption is found, named with its line, answered with 4, and
// the check writes nothing.
TEST_F(FsckCliTest, ForgedCorruptionsAreFoundWithoutWriting) {
  struct Case {
    const char* what;
    // Options added to -n -f for this case; the wrong link count is tested together with -m.
    std::vector<std::string> extra;
    // Edits the copy; answers the lines the check must print.
    std::function<std::vector<std::string>(const std::string& img)> forge;
  } cases[] = {
      {"torn record", {}, [](const std::string& img) -> std::vector<std::string> {
         int64_t n = RecordOf(img, "torn.txt");
         // Bytes 510 and 511 end the record's first sector, where NTFS keeps a copy of the update
         // sequence number. Flipping one makes the sector disagree with the record header, as
         // after a write that was cut short.
         EditRecord(img, static_cast<uint64_t>(n), [](uint8_t* r, uint32_t) { r[510] ^= 0xFF; },
                    true);
         // One unreadable record shows up twice: the $MFT bitmap still marks it as used, and the
         // root directory, record 5, still has an entry for it.
         return {"Record " + Hex(n) + " is free but marked as used.\n",
                 "Directory 0x5: entry \"torn.txt\" -> record " + Hex(n) + ": record not in use.\n"};
       }},
      {"wrong link count", {"-m"}, [](const std::string& img) -> std::vector<std::string> {
         int64_t n = RecordOf(img, "a/one.txt");
         // Offset 18 of a file record is its link count. The file has a single name, so 2 cannot
         // be right.
         EditRecord(img, static_cast<uint64_t>(n), [](uint8_t* r, uint32_t) { ntfs_put_le16(r + 18, 2); });
         return {"Record " + Hex(n) + ": link count 2, 1 names in indexes.\n",
                 "1 records have a wrong link count.\n"};
       }},
      {"bitmap bit cleared under a used cluster", {}, [](const std::string& img) -> std::vector<std::string> {
         int64_t n = RecordOf(img, "a/rand");
         int64_t lcn = FirstLcn(img, static_cast<uint64_t>(n));
         SetClusterBit(img, lcn, false);
         // The range starts and ends at the same cluster because a single bit was cleared.
         return {"Clusters " + Hex(lcn) + " - " + Hex(lcn) + " are in use but marked as free.\n"};
       }},
      {"index entry pointing at a free record", {}, [](const std::string& img) -> std::vector<std::string> {
         int64_t n = RecordOf(img, "gone.txt");
         // Offset 22 holds the record flags, and bit 0 means in use. The index entry and the
         // bitmap bit stay as they were, hence the two findings.
         EditRecord(img, static_cast<uint64_t>(n),
                    [](uint8_t* r, uint32_t) { ntfs_put_le16(r + 22, ntfs_get_le16(r + 22) & ~1u); });
         return {"Directory 0x5: entry \"gone.txt\" -> record " + Hex(n) + ": record not in use.\n",
                 "Record " + Hex(n) + " is free but marked as used.\n"};
       }},
      {"directory loop", {}, [](const std::string& img) -> std::vector<std::string> {
         int64_t a = RecordOf(img, "a"), b = RecordOf(img, "a/b");
         EditRecord(img, static_cast<uint64_t>(a), [b](uint8_t* r, uint32_t size) {
           uint8_t* fn = FindAttr(r, size, AT_FILE_NAME);
           // Offset 20 of a resident attribute gives the start of its value, and a file name value
           // begins with the reference to the parent directory. Directory a now names b as its
           // parent while b still names a, which closes the loop.
           ntfs_put_le64(fn + ntfs_get_le16(fn + 20), static_cast<uint64_t>(b));
         });
         return {"Directory " + Hex(a) + " \"a\" in " + Hex(b) + ": the parents go round in a loop.\n",
                 "1 directory names break the directory tree (-y removes them).\n"};
       }},
      {"duplicate name", {}, [](const std::string& img) -> std::vector<std::string> {
         int64_t a = RecordOf(img, "dupA.txt"), b = RecordOf(img, "dupB.txt");
         EditRecord(img, static_cast<uint64_t>(b), [](uint8_t* r, uint32_t size) {
           uint8_t* fn = FindAttr(r, size, AT_FILE_NAME);
           // The name starts 66 bytes into the value with two bytes to a character, so the fourth
           // letter is at 66 + 6 = 72. "dupB.txt" becomes "dupA.txt" in the record, while the
           // directory index keeps the old name.
           ntfs_put_le16(fn + ntfs_get_le16(fn + 20) + 66 + 2 * 3, 'A');
         });
         return {"Directory 0x5: name \"dupA.txt\" of record " + Hex(b) + " is used by record " +
                     Hex(a) + " too.\n",
                 "1 names are used twice in their directory (-y moves the extra one to found.NNN).\n"};
       }},
      {"two files claim the same clusters", {}, [](const std::string& img) -> std::vector<std::string> {
         int64_t a = RecordOf(img, "a/rand"), b = RecordOf(img, "fragmented");
         int64_t lcn = FirstLcn(img, static_cast<uint64_t>(a));
         EditRecord(img, static_cast<uint64_t>(b), [lcn](uint8_t* r, uint32_t size) {
           uint8_t* d = FindAttr(r, size, AT_DATA);
           uint8_t* mp = d + ntfs_get_le16(d + 32);
           // Offset 32 of a non-resident attribute locates its run list. Clearing it up to the
           // attribute's end removes the old runs and leaves the zero byte that must end the new
           // list.
           memset(mp, 0, ntfs_get_le32(d + 4) - ntfs_get_le16(d + 32));
           // The low digit of 0x41 says the length takes one byte, the high digit that the
           // position takes four. The first position in a run list counts from zero, so it is the
           // cluster number itself. The length of 30 matches the file's size of 30 blocks of 4
           // KiB.
           mp[0] = 0x41;  // one run: 30 clusters at a/rand's first cluster
           mp[1] = 30;
           ntfs_put_le32(mp + 2, static_cast<uint32_t>(lcn));
         });
         return {"30 clusters are claimed twice or lie beyond the volume.\n"};
       }},
      {"equal keys in one index", {}, [](const std::string& img) -> std::vector<std::string> {
         int64_t d = RecordOf(img, "ord");
         EditRecord(img, static_cast<uint64_t>(d), [](uint8_t* r, uint32_t size) {
           uint8_t* root = FindAttrNamed(r, size, AT_INDEX_ROOT, "$I30");
           // The index header follows 16 bytes of index root, and its first field is the offset of
           // the first entry, counted from the header. Bytes 8 and 9 of an entry hold its length,
           // which leads to the second one. With only two short names, the entries are expected in
           // the root itself.
           uint8_t* hdr = root + ntfs_get_le16(root + 20) + 16;
           uint8_t* e1 = hdr + ntfs_get_le32(hdr);
           uint8_t* e2 = e1 + ntfs_get_le16(e1 + 8);
           // The key starts 16 bytes into the entry and its name 66 bytes into the key; two more
           // bytes reach the second letter. Keys must rise strictly, so two equal ones count as
           // out of order.
           ntfs_put_le16(e2 + 16 + 66 + 2, '1');  // "x2" becomes "x1"
         });
         return {"Directory " + Hex(d) + ": index entries out of order.\n",
                 "Directory " + Hex(d) + ": entry \"x1\" -> record "};
       }},
      {"parent directory deleted", {}, [](const std::string& img) -> std::vector<std::string> {
         int64_t d = RecordOf(img, "deldir"), c = RecordOf(img, "deldir/child");
         EditRecord(img, static_cast<uint64_t>(d), [](uint8_t* r, uint32_t) {
           ntfs_put_le16(r + 22, ntfs_get_le16(r + 22) & ~1u);
           // Offset 16 is the sequence number. The child's reference still carries the old one,
           // which tells a deleted parent from a lost one: clearing only the in-use flag, as the
           // test of repeated lines does, is reported as "is gone" instead.
           ntfs_put_le16(r + 16, static_cast<uint16_t>(ntfs_get_le16(r + 16) + 1));
         });
         return {"Record " + Hex(c) + " \"child\": parent directory " + Hex(d) + " was deleted.\n",
                 "1 names are in deleted directories (-y moves them to found.NNN, as chkdsk does).\n"};
       }},
      {"object id index names a file without one", {}, [](const std::string& img) -> std::vector<std::string> {
         int64_t n = RecordOf(img, "objf");
         EditRecord(img, static_cast<uint64_t>(n), [](uint8_t* r, uint32_t size) {
           // Retyping the attribute in place hides the object id from the checker without moving
           // any bytes, while the entry in the $O index still points to the file.
           ntfs_put_le32(FindAttr(r, size, AT_OBJECT_ID), AT_LOGGED_UTILITY_STREAM);
         });
         return {"$ObjId/$O: 1 entries name a file that is not in use or has no object id.\n"};
       }},
  };
  for (auto& c : cases) {
    std::string img = Copy();
    std::vector<std::string> lines = c.forge(img);
    // Taken after the forgery, so a difference later can only come from the checker.
    std::string before = Sha256(img);
    // -f is needed because the forgeries leave the volume flags alone. The volume still counts as
    // clean, and a plain -n would stop before finding anything.
    std::vector<std::string> args = {"-n", "-f"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(img);
    Result r = Fsck(args);
    EXPECT_EQ(r.status, 4) << c.what << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, kProblems)) << c.what << "\n" << r.out;
    // The lines need only be present: one forgery may lead to further findings that are not
    // listed.
    for (auto& l : lines) EXPECT_TRUE(Has(r.out, l)) << c.what << ": missing " << l << r.out;
    EXPECT_EQ(Sha256(img), before) << c.what;
  }
}

// Repeated lines stop at 20 unless -v; the counters count everything.
TEST_F(FsckCliTest, RepeatedLinesAreCappedWithoutVerbose) {
  std::string img = Copy();
  int64_t d = RecordOf(img, "lost");
  // The directory loses its in-use flag but keeps its sequence number, so each of the 25 files in
  // it is reported as having a parent that is gone.
  ASSERT_TRUE(EditRecord(img, static_cast<uint64_t>(d), [](uint8_t* r, uint32_t) {
    ntfs_put_le16(r + 22, ntfs_get_le16(r + 22) & ~1u);
  }));
  // Counts the lines that name this directory. Each search resumes one character after the last
  // match, so no line is counted twice.
  auto count = [&](const std::string& out) {
    size_t n = 0;
    for (size_t p = 0; (p = out.find(": parent directory " + Hex(d) + " is gone.\n", p)) != std::string::npos; p++)
      n++;
    return n;
  };
  Result r = Fsck({"-n", "-f", img});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(count(r.out), 20u) << r.out;
  // The total comes from the counter, so it says 25 although only 20 lines were printed.
  EXPECT_NE(r.out.find("25 names have lost their parent directory.\n"), std::string::npos) << r.out;
  r = Fsck({"-n", "-f", "-v", img});
  EXPECT_EQ(count(r.out), 25u) << r.out;
}

TEST_F(FsckCliTest, HibernationIsReportedAndDiscarded) {
  struct Case {
    const char* what;
    // Fills a fresh volume. The usual file is 4 + 8188 = 8192 bytes long; the one too small to
    // tell has 4 + 296 = 300. In the zero case the signature comes only after byte 512, where it
    // must not count.
    const char* script;
    int status;
    const char* state;
  } cases[] = {
      {"saved session", "(printf hibr; head -c 8188 /dev/urandom) > hiberfil.sys", 3, "hibernated"},
      {"upper-case name", "(printf hibr; head -c 8188 /dev/urandom) > HIBERFIL.SYS", 3, "hibernated"},
      {"first 512 bytes zero", "(head -c 512 /dev/zero; printf hibr) > hiberfil.sys", 0, "not hibernated"},
      {"woken", "(printf wake; head -c 8188 /dev/urandom) > hiberfil.sys", 0, "not hibernated"},
      {"too small to tell", "(printf hibr; head -c 296 /dev/urandom) > hiberfil.sys", 0, "not hibernated"},
      {"not in the root", "mkdir d && (printf hibr; head -c 8188 /dev/urandom) > d/hiberfil.sys", 0, "not hibernated"},
  };
  for (auto& c : cases) {
    std::string img = ScratchDir("hib") + "/h.img";
    ASSERT_TRUE(MakeImage(img, 32));
    ASSERT_EQ(Populate(img, c.script), 0) << c.what;
    std::string before = Sha256(img);
    Result r = Fsck({"-W", img});
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.out, std::string("** Windows hibernation: ") + c.state)) << c.what << r.out;
    EXPECT_EQ(Sha256(img), before) << c.what;
  }

  std::string img = ScratchDir("hib") + "/h.img";
  ASSERT_TRUE(MakeImage(img, 32));
  // The second file is there to show that discarding the session leaves other data alone; it is
  // searched for its text further down.
  ASSERT_EQ(Populate(img, "(printf hibr; head -c 8188 /dev/urandom) > hiberfil.sys; echo keep > k"), 0);
  std::string mnt = ScratchDir("hmnt");
  // ntfs-3g will not write a hibernated volume.
  if (Sh("ntfs-3g '" + img + "' '" + mnt + "' 2>/dev/null") == 0) {
    // ntfs-3g may refuse the mount or make it read-only, and either will do. Only a write that
    // succeeds is a failure.
    EXPECT_NE(Sh("touch '" + mnt + "/w' 2>/dev/null"), 0);
    // Must come before the next run, because -H refuses a volume that is mounted.
    Sh(Umount(mnt));
  }
  Result r = Fsck({"-H", img});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out,
                  "** Windows hibernation discarded: the first 4 KiB of hiberfil.sys are zero; "
                  "Windows will start fresh (its saved session is lost).\n"))
      << r.out;
  EXPECT_EQ(Fsck({"-W", img}).status, 0);
  // Discarding again is harmless: with the signature gone the tool finds nothing to do and still
  // ends with 0.
  r = Fsck({"-H", img});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Has(r.out, "** Windows is not hibernated on this volume; nothing to discard.\n"));
  // Now the mount has to work and accept writes, the practical proof that the volume no longer
  // counts as hibernated.
  ASSERT_EQ(Sh("ntfs-3g '" + img + "' '" + mnt + "'"), 0);
  EXPECT_EQ(Sh("touch '" + mnt + "/written' && grep -q keep '" + mnt + "/k'"), 0);
  Sh(Umount(mnt));
  EXPECT_EQ(Fsck({"-n", "-f", img}).status, 0);
}

// The stop hook exists only in builds made for testing; a shipped checker
// ignores the variable and finishes the repair.
TEST_F(FsckCliTest, FlushStopHookEndsTheProcessOnlyInTestBuilds) {
#ifdef QM_TEST_CHANNEL
  const int stopped = 99;
#else
  const int stopped = 0;
#endif
  std::string img = ScratchDir("hook") + "/h.img";
  ASSERT_TRUE(MakeImage(img, 32));
  ASSERT_EQ(Populate(img, "(printf hibr; head -c 8188 /dev/urandom) > hiberfil.sys"), 0);
  // The namespace is spelled out because inside a test body a plain Run would find the member of
  // testing::Test first. env sets the variable for this child alone.
  Result r = fsck_test::Run({"env", "QUILLMERE_FLUSH_STOP=1", FSCK_QUILLMERE_BIN, "-H", img});
  EXPECT_EQ(r.status, stopped) << r.out << r.err;
  // Read-only runs never flush, so the hook never fires.
  r = fsck_test::Run({"env", "QUILLMERE_FLUSH_STOP=1", FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(FsckCliTest, MountedVolumesAreRefused) {
  std::string img = Copy();
  std::string mnt = ScratchDir("m");
  ASSERT_EQ(Sh("ntfs-3g '" + img + "' '" + mnt + "'"), 0);
  Result r = Fsck({"-H", img});
  EXPECT_EQ(r.status, 8);
  EXPECT_TRUE(Has(r.err, "is mounted read-write\n")) << r.err;
  // A volume mounted for writing can change during a check, so even the read-only one is refused,
  // whereas -q is still answered.
  EXPECT_EQ(Fsck({"-n", "-f", img}).status, 8);
  EXPECT_EQ(Fsck({"-q", img}).status, 0);
  Sh(Umount(mnt));

  ASSERT_EQ(Sh("ntfs-3g -o ro '" + img + "' '" + mnt + "'"), 0);
  // With a read-only mount just the writing mode is refused; the check below runs to its end.
  r = Fsck({"-H", img});
  EXPECT_EQ(r.status, 8);
  EXPECT_TRUE(Has(r.err, "fsck_quillmere: " + img)) << r.err;
  EXPECT_TRUE(Has(r.err, " is mounted\n")) << r.err;
  r = Fsck({"-n", "-f", img});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Sh(Umount(mnt));

  // Through a loop device: the mount names /dev/loopN, not the image.
  std::string loopfile = ScratchDir("loop") + "/dev";
  // The device name goes through a file because Sh is used here only for its exit status. Where no
  // loop device can be had, this part is left out.
  if (Sh("losetup -f --show '" + img + "' > '" + loopfile + "' 2>/dev/null") == 0) {
    std::string loop;
    FILE* f = fopen(loopfile.c_str(), "r");
    char buf[64] = {};
    // The name is cut at the newline. If it could not be read, loop stays empty and the mount
    // below fails the test.
    if (f && fgets(buf, sizeof buf, f)) loop = std::string(buf, strcspn(buf, "\n"));
    if (f) fclose(f);
    ASSERT_EQ(Sh("ntfs-3g " + loop + " '" + mnt + "'"), 0);
    // The checker is given the image path, so it has to connect the mounted loop device with the
    // file behind it.
    r = Fsck({"-H", img});
    EXPECT_EQ(r.status, 8);
    EXPECT_TRUE(Has(r.err, "is mounted read-write\n")) << r.err;
    // Unmount first, then detach: the device is in use as long as the mount exists.
    Sh(Umount(mnt));
    Sh("losetup -d " + loop);
  }
}

TEST_F(FsckCliTest, LockedImageIsInUse) {
  std::string img = Copy();
  int fd = open(img.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open descriptor and is held while the child runs, so the child meets
  // a file that is in use.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Result r = Fsck({"-H", img});
  EXPECT_EQ(r.status, 8);
  EXPECT_TRUE(Has(r.err, img + ": in use (")) << r.err;
  // Closing the descriptor drops the lock. The same command then succeeds, which shows that the
  // lock alone caused the refusal.
  close(fd);
  EXPECT_EQ(Fsck({"-H", img}).status, 0);
}

}  // namespace
}  // namespace fsck_test
