// Damage to what every other place is found through: the boot sector and
// the system records $MFTMirr holds.  Where a sound copy exists (the backup
// boot sector in the volume's last sector, the $MFTMirr copy of a record, or
// the other way round) -y puts it back and keeps every file; judged from
// outside: the files ntfs-3g read before read the same bytes after, through
// ntfs-3g and through our mount; -n -f exits 0; ntfs-3g mounts the volume;
// a second -y writes nothing.  Where no sound copy exists, -y refuses and
// writes nothing.  A system record is never freed.  Our mount reads through a damaged primary boot sector
// read-only and read-write.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/fsck/filled_image_fixture.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_boot_sector.h"
#include "ntfs/layout/ntfs_endian.h"
#include "tests/fsck/fsck_image_util.h"
#include "tests/module/mount_util.h"

namespace fsck_test {
namespace {

const char* kSysPopulate = R"(
set -e
mkdir -p d/sub
for i in $(seq 1 300); do echo "file $i" > d/f$i; done
dd if=/dev/urandom of=big bs=1M count=5 status=none
dd if=/dev/urandom of=d/sub/mid bs=1k count=700 status=none
echo small > small
)";

const std::vector<std::string> kSysWatched = {"big", "d/sub/mid", "d/f1", "d/f300", "small"};

std::string Ntfs3gContent(const std::string& img, const std::string& path) {
  Result r = Run({"ntfscat", img, "/" + path});
  return r.status == 0 ? r.out : "<unreadable through ntfscat: " + r.err + ">";
}

std::string FileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<cannot open " + path + ">";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int Forge(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QNTFS_FORGE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv).status;
}

class FsckSysFileTest : public FilledImageFixture<FsckSysFileTest> {
 public:
  static constexpr const char* kName = "sysfile";
  static constexpr int kSizeMb = 64;
  static const char* Script() { return kSysPopulate; }

 protected:
  // What ntfs-3g reads of the watched files on the undamaged volume.
  static const std::map<std::string, std::string>& Before() {
    static std::map<std::string, std::string> before;
    if (before.empty())
      for (const std::string& f : kSysWatched) before[f] = Ntfs3gContent(Base(), f);
    return before;
  }
  // Every watched file read through a mount of ours (read-only, or with
  // `options`), or why not.
  static void ExpectOurMountReads(const std::string& img, const std::string& what, const std::string& options = "") {
    if (!qm::mounttest::MountUnavailable().empty()) return;
    qm::testing::TempDir dir;
    qm::mounttest::MountPoint mp(dir, "m");
    auto m = qm::mounttest::MountQntfs(img, mp.path(), options);
    ASSERT_EQ(m.exit_code, 0) << what << ": our mount (" << options << ") refused the volume\n" << m.err;
    for (const std::string& f : kSysWatched) EXPECT_EQ(FileContent(mp / f), Before().at(f)) << what << ": " << f;
  }
  // After a repair: a second -y changes no byte, -n -f calls the volume
  // consistent, ntfs-3g reads every watched file as before and mounts the
  // volume to list and write it.
  static void ExpectRepairSettled(const std::string& img) {
    const std::string repaired = Sha256(img);
    Result again = Fsck({"-y", img});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(Sha256(img), repaired) << "a second -y changed the volume\n" << again.out;
    Result after = Fsck({"-n", "-f", img});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    for (const std::string& f : kSysWatched) EXPECT_EQ(Ntfs3gContent(img, f), Before().at(f)) << f;
    EXPECT_EQ(Populate(img, "ls -R > /dev/null && touch written-after-repair"), 0) << "ntfs-3g mount";
  }
};

struct SysCase {
  const char* what;
  std::vector<std::vector<std::string>> forge;  // forge commands after the image ("IMG")
  std::vector<std::string> lines;               // lines -y must print
};

std::vector<SysCase> RestorableCases() {
  const std::string mirror_copied = "** Copied $MFT records 0-3 to $MFTMirr.\n";
  const std::string boot_copied = "** Copied the backup boot sector over the damaged primary boot sector.\n";
  return {
      {"$MFT record 0 zeroed in $MFT", {{"zero", "IMG", "0"}}, {"** Copied $MFT record 0 from $MFTMirr to $MFT.\n"}},
      {"$MFTMirr's record zeroed in $MFT", {{"zero", "IMG", "1"}},
       {"** Copied $MFTMirr's own record from $MFTMirr to $MFT.\n"}},
      {"$LogFile's record zeroed in $MFT", {{"zero", "IMG", "2"}}, {"** Copied $LogFile from $MFTMirr to $MFT.\n"}},
      {"$Volume's record zeroed in $MFT", {{"zero", "IMG", "3"}}, {"** Copied $Volume from $MFTMirr to $MFT.\n"}},
      {"$MFTMirr's and $LogFile's records zeroed in $MFT", {{"zero", "IMG", "2"}, {"zero", "IMG", "1"}},
       {"** Copied $MFTMirr's own record from $MFTMirr to $MFT.\n", "** Copied $LogFile from $MFTMirr to $MFT.\n"}},
      {"$LogFile's record torn in $MFT", {{"tear", "IMG", "2"}}, {"** Copied $LogFile from $MFTMirr to $MFT.\n"}},
      {"$LogFile's record not in use in $MFT", {{"corrupt", "IMG", "2", "flags", "0", "--no-mirror"}},
       {"** Copied $LogFile from $MFTMirr to $MFT.\n"}},
      // A highest VCN past the runs of $MFT's data (at 256 in record 0 of a
      // 64 MiB volume mkntfs made), of $MFT's bitmap (at 328) or of
      // $MFTMirr's data (at 264 in record 1), in $MFT's copy alone: the
      // runs the load needs do not decode there, and the mirror's copy
      // stands for the record (the load used to fail, or call the record
      // unreadable in both copies).
      {"$MFT's data with a highest VCN past its runs in $MFT",
       {{"corrupt", "IMG", "0", "u64@280", "0x10000000000", "--no-mirror"}},
       {"** Copied $MFT record 0 from $MFTMirr to $MFT.\n"}},
      {"$MFT's bitmap with a highest VCN past its runs in $MFT",
       {{"corrupt", "IMG", "0", "u64@352", "0x10000000000", "--no-mirror"}},
       {"** Copied $MFT record 0 from $MFTMirr to $MFT.\n"}},
      {"$MFTMirr's data with a highest VCN past its runs in $MFT",
       {{"corrupt", "IMG", "1", "u64@288", "0x10000000000", "--no-mirror"}},
       {"** Copied $MFTMirr's own record from $MFTMirr to $MFT.\n"}},
      {"$MFTMirr's copy of its own record zeroed", {{"zero", "IMG", "1", "--mirror-only"}}, {mirror_copied}},
      {"$MFTMirr's copy of $LogFile's record zeroed", {{"zero", "IMG", "2", "--mirror-only"}}, {mirror_copied}},
      {"boot sector without its end marker", {{"set-field", "IMG", "--offset", "510", "--bytes", "0000"}},
       {boot_copied}},
      {"boot sector with 3 sectors per cluster", {{"set-field", "IMG", "--offset", "13", "--bytes", "03"}},
       {boot_copied}},
      {"boot sector with 0 bytes per sector", {{"set-field", "IMG", "--offset", "11", "--bytes", "0000"}},
       {boot_copied}},
      {"boot sector with $MFT past the end", {{"set-field", "IMG", "--offset", "48", "--bytes", "ffffff0000000000"}},
       {boot_copied}},
      {"boot sector and $LogFile's record damaged",
       {{"zero", "IMG", "2"}, {"set-field", "IMG", "--offset", "13", "--bytes", "03"}},
       {boot_copied, "** Copied $LogFile from $MFTMirr to $MFT.\n"}},
  };
}

void ApplyForge(const std::string& img, const SysCase& c) {
  for (std::vector<std::string> cmd : c.forge) {
    for (std::string& a : cmd)
      if (a == "IMG") a = img;
    ASSERT_EQ(Forge(cmd), 0) << c.what << ": " << cmd[0];
  }
}

TEST_F(FsckSysFileTest, DamageWithASoundCopyIsRepairedAndKeepsEveryFile) {
  Before();
  for (const SysCase& c : RestorableCases()) {
    SCOPED_TRACE(c.what);
    std::string img = Copy();
    ApplyForge(img, c);
    if (HasFatalFailure()) return;
    Result n = Fsck({"-n", "-f", img});
    EXPECT_EQ(n.status, 4) << "the damage must be a finding\n" << n.out << n.err;
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out << y.err;
    for (const std::string& l : c.lines) EXPECT_TRUE(Contains(y.out, l)) << "missing " << l << y.out;
    EXPECT_TRUE(Contains(y.out, "** The volume is consistent.\n")) << y.out;
    EXPECT_FALSE(Contains(y.out, "dangling")) << "no system file is unlinked\n" << y.out;
    EXPECT_FALSE(Contains(y.out, "Clusters 0x")) << "no system file's clusters are freed\n" << y.out;
    ExpectRepairSettled(img);
    Result fix = fsck_test::Run({"ntfsfix", "-n", img});
    EXPECT_EQ(fix.status, 0) << fix.out << fix.err;
    ExpectOurMountReads(img, c.what);
    if (HasFailure()) return;
  }
}

// A mirrored system record whose non-resident attribute's highest VCN reads
// -1, or whose allocated size lies past its runs, where the runs and the
// other field agree: ntfs-3g and our read-only mount read such a record, our
// read-write driver refuses it.  The runs prove the field, so -y sets it
// back in both copies and keeps every file, and our read-write mount then
// takes the volume.  It used to call the record corrupt, and then
// unreadable in both copies even where the $MFTMirr copy was sound, and
// refuse to repair; or, for $MFT's bitmap's allocation, call the volume
// consistent.
TEST_F(FsckSysFileTest, AMirroredRecordsHighestVcnOrAllocationTheRunsProveIsSetBack) {
  Before();
  const size_t kHighest = offsetof(ntfs_attr_record, nonres.highest_vcn);
  const size_t kAllocated = offsetof(ntfs_attr_record, nonres.allocated_size);
  const struct {
    const char* what;
    uint64_t record;
    uint32_t type;
    size_t field;
    uint64_t value;
    bool mirror_too;  // the $MFTMirr copy damaged as well
    const char* line;
  } cases[] = {
      {"$MFTMirr's data, its highest VCN -1 in both copies", 1, AT_DATA, kHighest, ~uint64_t{0}, true,
       "Record 0x1 \"/$MFTMirr\": attribute 0x80: set its highest VCN to the last VCN its runs map.\n"},
      {"$LogFile's data, its highest VCN -1 in both copies", 2, AT_DATA, kHighest, ~uint64_t{0}, true,
       "Record 0x2 \"/$LogFile\": attribute 0x80: set its highest VCN to the last VCN its runs map.\n"},
      {"$MFT's bitmap, its highest VCN -1 in both copies", 0, AT_BITMAP, kHighest, ~uint64_t{0}, true,
       "Record 0x0 \"/$MFT\": attribute 0xb0: set its highest VCN to the last VCN its runs map.\n"},
      {"$MFT's data, its highest VCN -1 in $MFT only", 0, AT_DATA, kHighest, ~uint64_t{0}, false,
       "Record 0x0 \"/$MFT\": attribute 0x80: set its highest VCN to the last VCN its runs map.\n"},
      {"$MFT's data, its allocated size 2^50 in both copies", 0, AT_DATA, kAllocated, uint64_t{1} << 50, true,
       "Record 0x0 \"/$MFT\": attribute 0x80: set its allocated size to the clusters its runs map.\n"},
      {"$MFT's bitmap, its allocated size 2^50 in both copies", 0, AT_BITMAP, kAllocated, uint64_t{1} << 50, true,
       "Record 0x0 \"/$MFT\": attribute 0xb0: set its allocated size to the clusters its runs map.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string img = Copy();
    ASSERT_TRUE(EditRecord(
        img, c.record,
        [&c](uint8_t* r, uint32_t size) {
          uint8_t* a = FindAttr(r, size, c.type);
          ASSERT_TRUE(a != nullptr && a[8] == 1) << "a non-resident attribute";
          ntfs_put_le64(a + c.field, c.value);
        },
        !c.mirror_too));
    Result n = Fsck({"-n", "-f", img});
    EXPECT_EQ(n.status, 4) << "the damage must be a finding\n" << n.out << n.err;
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out << y.err;
    EXPECT_TRUE(Contains(y.out, c.line)) << "missing " << c.line << y.out;
    EXPECT_FALSE(Contains(y.out, "is unreadable")) << y.out;
    ExpectRepairSettled(img);
    ExpectOurMountReads(img, c.what);
    ExpectOurMountReads(img, c.what, "rw");
    if (HasFailure()) return;
  }
}

// Both copies damaged: nothing can stand for the record, so -y refuses and
// writes nothing (it used to take the file's directory entry and clusters).
TEST_F(FsckSysFileTest, ASystemRecordLostInBothCopiesStopsTheRepair) {
  const SysCase cases[] = {
      {"$LogFile's record zeroed in both copies", {{"zero", "IMG", "2", "--also-mirror"}}, {}},
      {"$LogFile's record zeroed in $MFT and torn in $MFTMirr",
       {{"tear", "IMG", "2", "--also-mirror"}, {"zero", "IMG", "2"}}, {}},
      {"$MFTMirr's record zeroed in both copies", {{"zero", "IMG", "1", "--also-mirror"}}, {}},
      // Its $DATA (at 264 in a 64 MiB volume mkntfs made) with a highest
      // VCN past its runs in both copies: the mirror's runs do not load, so
      // no mend of the field could reach both copies (one used to reach
      // $MFT's alone and leave the mirror differing).
      {"$MFTMirr's highest VCN past its runs in both copies", {{"corrupt", "IMG", "1", "u64@288", "0x10000000000"}},
       {}},
  };
  for (const SysCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string img = Copy();
    ApplyForge(img, c);
    if (HasFatalFailure()) return;
    const std::string damaged = Sha256(img);
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 4) << y.out << y.err;
    EXPECT_TRUE(Contains(y.out, "is unreadable in $MFT and in $MFTMirr.\n")) << y.out;
    EXPECT_TRUE(Contains(y.out, "** A system file is unreadable in every copy; not repairing.\n")) << y.out;
    EXPECT_EQ(Sha256(img), damaged) << "the refused repair wrote to the volume";
  }
}

// A system record whose base-record reference holds a stray value is a base
// record all the same: -y sets the field to 0 and keeps the record in use
// (the reserved record 12 used to be freed as an orphaned extension); every
// file reads as before, -n -f then exits 0, ntfs-3g mounts the volume and a
// second -y writes nothing.
TEST_F(FsckSysFileTest, ASystemRecordWithAStrayBaseReferenceIsNeverFreed) {
  Before();
  const struct {
    const char* record;
    const char* name;  // what -y prints for it
  } cases[] = {{"5", "Record 0x5"}, {"6", "Record 0x6"}, {"9", "Record 0x9"}, {"12", "Record 0xc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("record ") + c.record);
    std::string img = Copy();
    ASSERT_EQ(Forge({"corrupt", img, c.record, "base-record", "0x0001000000000fff"}), 0);
    Result n = Fsck({"-n", "-f", img});
    EXPECT_EQ(n.status, 4) << "the damage must be a finding\n" << n.out << n.err;
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out << y.err;
    EXPECT_TRUE(Contains(y.out, std::string(c.name) + " ")) << y.out;
    EXPECT_TRUE(Contains(y.out, "base-record reference 0x1000000000fff set to 0")) << y.out;
    EXPECT_FALSE(Contains(y.out, "orphan extension")) << "a system record was freed\n" << y.out;
    Result dump = fsck_test::Run({QNTFS_FORGE_BIN, "dump-record", img, c.record});
    const size_t at = dump.out.find(" flags 0x");
    ASSERT_NE(at, std::string::npos) << dump.out;
    EXPECT_EQ(std::stoul(dump.out.substr(at + 9), nullptr, 16) & 1, 1u) << "the record is not in use\n" << dump.out;
    EXPECT_TRUE(Contains(dump.out, " base_record 0x0 ")) << dump.out;
    ExpectRepairSettled(img);
    if (HasFailure()) return;
  }
}

// A system record that is corrupt beyond dropping one attribute (here its
// file name's length is 0) has no copy to come back from: -y refuses and
// writes nothing.  It used to free $Secure as an orphaned extension, or
// rebuild the root's index without $Bitmap's name.
TEST_F(FsckSysFileTest, ACorruptSystemRecordStopsTheRepairInsteadOfLosingIt) {
  const SysCase cases[] = {
      {"$Secure with a stray base reference and an empty name",
       {{"corrupt", "IMG", "9", "base-record", "0x0001000000000fff"}, {"corrupt", "IMG", "9", "byte@240", "0"}},
       {"System record 0x9 ($Secure) is unreadable.\n"}},
      {"$Bitmap with an empty name", {{"corrupt", "IMG", "6", "byte@240", "0"}},
       {"System record 0x6 ($Bitmap) is unreadable.\n"}},
  };
  for (const SysCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string img = Copy();
    ApplyForge(img, c);
    if (HasFatalFailure()) return;
    const std::string damaged = Sha256(img);
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 4) << y.out << y.err;
    for (const std::string& l : c.lines) EXPECT_TRUE(Contains(y.out, l)) << "missing " << l << y.out;
    EXPECT_TRUE(Contains(y.out, "** A system file is unreadable in every copy; not repairing.\n")) << y.out;
    EXPECT_EQ(Sha256(img), damaged) << "the refused repair wrote to the volume";
  }
}

// Our mount reads through a damaged primary boot sector, read-only and
// read-write; what it wrote is there for ntfs-3g once -y has put the primary
// back.  A primary that names another file system is not passed over.
TEST_F(FsckSysFileTest, OurMountFallsBackToTheBackupBootSector) {
  if (!qm::mounttest::MountUnavailable().empty()) GTEST_SKIP() << qm::mounttest::MountUnavailable();
  Before();
  for (const char* bytes : {"03", "00"}) {  // 3 sectors per cluster; no sectors per cluster
    SCOPED_TRACE(std::string("sectors per cluster byte ") + bytes);
    std::string img = Copy();
    ASSERT_EQ(Forge({"set-field", img, "--offset", "13", "--bytes", bytes}), 0);
    ExpectOurMountReads(img, "read-only");
    {
      qm::testing::TempDir dir;
      qm::mounttest::MountPoint mp(dir, "rw");
      auto m = qm::mounttest::MountQntfs(img, mp.path(), "rw");
      ASSERT_EQ(m.exit_code, 0) << m.err;
      EXPECT_EQ(FileContent(mp / "big"), Before().at("big"));
      std::ofstream(mp / "written-through-backup") << "through the backup\n";
    }
    ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(img));
    Result y = Fsck({"-y", img});
    EXPECT_EQ(y.status, 0) << y.out << y.err;
    EXPECT_EQ(Fsck({"-n", "-f", img}).status, 0);
    EXPECT_EQ(Ntfs3gContent(img, "written-through-backup"), "through the backup\n");
    EXPECT_EQ(Ntfs3gContent(img, "big"), Before().at("big"));
  }
  std::string img = Copy();
  ASSERT_EQ(Forge({"set-field", img, "--offset", "3", "--bytes", "6d6b66732e666174"}), 0);  // "mkfs.fat"
  qm::testing::TempDir dir;
  qm::mounttest::MountPoint mp(dir, "m");
  EXPECT_NE(qm::mounttest::MountQntfs(img, mp.path()).exit_code, 0);
  EXPECT_EQ(Fsck({"-n", "-f", img}).status, 8);
}

}  // namespace
// An 8 KiB-cluster volume whose $MFTMirr holds four records (its $DATA
// sizes 4096 in a cluster of eight): the checker and our mount compare the
// same four records, so the volume the checker calls sound mounts
// read-write; a record that truly differs from its mirror copy is found by
// -n -f and mended by -y.
TEST(FsckMirrorSizeTest, FourRecordMirrorInEightKiBClusters) {
  if (!qm::mounttest::MountUnavailable().empty()) GTEST_SKIP() << qm::mounttest::MountUnavailable();
  const std::string img = ScratchDir("mirror-size") + "/v.img";
  ASSERT_TRUE(MakeImage(img, 32, "-c 8192"));
  ASSERT_TRUE(EditRecord(img, 1, [](uint8_t* r, uint32_t size) {
    uint8_t* a = FindAttr(r, size, AT_DATA);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a[offsetof(ntfs_attr_record, non_resident)], 1) << "$MFTMirr's $DATA is resident";
    const size_t nonres = offsetof(ntfs_attr_record, nonres);
    ntfs_put_le64(a + nonres + offsetof(ntfs_attr_non_resident_part, data_size), 4096);
    ntfs_put_le64(a + nonres + offsetof(ntfs_attr_non_resident_part, initialized_size), 4096);
  }));
  // Record 4 of the mirror's cluster differs from $MFT record 4: past the
  // mirror's end, so neither side may compare it.
  {
    std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t lcn[8] = {};
    f.seekg(offsetof(ntfs_boot_sector, mftmirr_lcn));
    f.read(reinterpret_cast<char*>(lcn), sizeof lcn);
    const std::string zeros(4096, '\0');
    f.seekp(static_cast<std::streamoff>(ntfs_get_le64(lcn) * 8192 + 4096));
    ASSERT_TRUE(f.write(zeros.data(), static_cast<std::streamsize>(zeros.size())));
  }
  Result n = Fsck({"-n", "-f", img});
  ASSERT_EQ(n.status, 0) << n.out << n.err;
  auto mount_rw = [&img](const std::string& file) {
    qm::testing::TempDir dir;
    qm::mounttest::MountPoint mp(dir, "rw");
    auto m = qm::mounttest::MountQntfs(img, mp.path(), "rw");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    std::ofstream(mp / file) << file << "\n";
  };
  mount_rw("first");
  ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(img));
  n = Fsck({"-n", "-f", img});
  EXPECT_EQ(n.status, 0) << n.out << n.err;
  EXPECT_EQ(Ntfs3gContent(img, "first"), "first\n");

  // $Volume's record changed in $MFT only: a true mismatch.
  ASSERT_EQ(Forge({"corrupt", img, "3", "lsn", "0x123456", "--no-mirror"}), 0);
  n = Fsck({"-n", "-f", img});
  EXPECT_NE(n.status, 0) << n.out << n.err;
  Result y = Fsck({"-y", img});
  EXPECT_TRUE(Contains(y.out, "** Copied $MFT records 0-3 to $MFTMirr.\n")) << y.out << y.err;
  n = Fsck({"-n", "-f", img});
  EXPECT_EQ(n.status, 0) << n.out << n.err;
  mount_rw("second");
  ASSERT_TRUE(qm::testing::WaitUntilNoProcessHolds(img));
  EXPECT_EQ(Fsck({"-n", "-f", img}).status, 0);
  EXPECT_EQ(Ntfs3gContent(img, "second"), "second\n");
}

}  // namespace fsck_test
