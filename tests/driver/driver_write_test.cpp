// Writes into existing files through the kvfs calls on read-write mounts of
// fixture copies: overwrites, appends, gaps, truncation both ways, resident
// files growing past the record, writes across cluster and page boundaries,
// times and flags, fsync.  Each scenario is also played on a model of the
// file's bytes; after the unmount the image is judged from outside:
// fsck_quillmere -n -f says consistent, ntfs-3g's ntfscat reads the model's
// bytes, the read-only reader sees the model's size and bytes, and our own
// driver, mounted again, reads them too.
//
// Then: durability of fsync'ed data under a crash at every later flush,
// ENOSPC on a full volume, and the errno answers of the calls.

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_attr.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/alloc_testing.h"
#include "ntfs/driver/testing/driver_log.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/crash_device.h"
#include "platform/blockdev/testing/test_device.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/fixtures/forge/forge_volume.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::RunCommand;
using qm::testing::ScratchImage;
using qm::testing::Sha256Hex;
using qm::testing::TempDir;

// Deterministic bytes for a write: differ by seed and position.
std::string Pattern(uint64_t length, int seed) {
  std::string s(length, '\0');
  for (uint64_t i = 0; i < length; i++) s[i] = static_cast<char>((seed * 131 + i * 7 + (i >> 9)) & 0xFF);
  return s;
}

// One step of a scenario: done to the file through kvfs and to the model.
struct Step {
  enum Kind { kWrite, kSyncWrite, kAppendChunks, kTruncate, kRead, kFsync, kRemount } kind;
  uint64_t offset = 0;  // kWrite: offset; kTruncate: size; kRead: offset
  uint64_t length = 0;  // kWrite, kRead; kAppendChunks: chunk size
  int seed = 0;         // kWrite; kAppendChunks: number of chunks
};
Step Write(uint64_t offset, uint64_t length, int seed) { return {Step::kWrite, offset, length, seed}; }
Step SyncWrite(uint64_t offset, uint64_t length, int seed) { return {Step::kSyncWrite, offset, length, seed}; }
Step AppendChunks(uint64_t chunk, int count) { return {Step::kAppendChunks, 0, chunk, count}; }
Step Truncate(uint64_t size) { return {Step::kTruncate, size, 0, 0}; }
Step Read(uint64_t offset, uint64_t length) { return {Step::kRead, offset, length, 0}; }
Step Fsync() { return {Step::kFsync, 0, 0, 0}; }
Step Remount() { return {Step::kRemount, 0, 0, 0}; }

struct Case {
  const char* name;
  const char* image;
  const char* path;
  std::vector<Step> steps;
  // A counter of the driver that the scenario must raise (its path was
  // taken), or NTFS_STAT_COUNT for none.
  ntfs_stat_id raises;
};

// A volume of `size` bytes made by our formatter (4 KiB clusters) with files
// put on it by an ntfs-3g mount: "data.bin" (100,000 bytes of
// Pattern(100000, 99)) and "small.txt" ("small\n").  Answers the image's
// path, or "" on failure.
std::string FormattedImage(const TempDir& dir, uint64_t size) {
  const std::string img = dir.Join("formatted.img");
  {
    auto dev = kshim_test::TestDevice::File(img, size);
    if (dev == nullptr || kvfs_format_host(dev->host(), "Written", 4096, 0) != 0) return "";
  }
  const std::string mnt = dir.Join("mnt");
  const std::string pidfile = dir.Join("ntfs-3g.pid");
  if (mkdir(mnt.c_str(), 0700) != 0) return "";
  const std::string start =
      "ntfs-3g -o no_detach '" + img + "' '" + mnt + "' >/dev/null 2>&1 & echo $! > '" + pidfile + "'";
  if (std::system(start.c_str()) != 0) return "";
  const std::string pid = qm::testing::ReadFile(pidfile);
  bool mounted = false;
  for (int i = 0; i < 500 && !mounted; i++) {
    mounted = qm::testing::ReadFile("/proc/mounts").find(" " + mnt + " ") != std::string::npos;
    if (!mounted) usleep(10000);
  }
  if (!mounted) return "";
  {
    std::ofstream(mnt + "/data.bin", std::ios::binary) << Pattern(100000, 99);
    std::ofstream(mnt + "/small.txt", std::ios::binary) << "small\n";
  }
  if (RunCommand({"umount", mnt}).exit_code != 0) return "";
  // ntfs-3g writes the rest of the volume after the kernel let go of it.
  const std::string alive = "kill -0 " + pid.substr(0, pid.find('\n')) + " 2>/dev/null";
  for (int i = 0; i < 500 && std::system(alive.c_str()) == 0; i++) usleep(10000);
  return img;
}

// Rewrites the resident unnamed $DATA of `path` on an unmounted image as an
// empty non-resident stream: lowest VCN 0, highest VCN -1, no run but the
// end marker, every size 0 (the form other writers leave an emptied stream
// in).  Answers false when the file's record cannot be found or edited.
bool ForgeEmptyNonResidentData(const std::string& img, const std::string& path) {
  uint64_t record = 0;
  {
    kvfs* h = nullptr;
    if (kvfs_mount(img.c_str(), 0, &h) != 0) return false;
    vnode* vp = nullptr;
    kvfs_attr attr{};
    const bool found = kvfs_namei(h, path.c_str(), &vp) == 0 && kvfs_getattr(vp, &attr) == 0;
    if (vp != nullptr) kvfs_put(vp);
    if (kvfs_unmount(h, 0) != 0 || !found) return false;
    record = attr.fileid;
  }
  qm::forge::Volume vol(img, true);
  std::string rec = vol.ReadRecord(record);
  const qm::forge::AttrRef data = qm::forge::Volume::FindAttribute(rec, vol.record_size(), AT_DATA);
  if (data.non_resident) return false;
  std::string empty(NTFS_ATTR_NONRES_HEADER_SIZE + 8, '\0');  // the header, the end marker and its padding
  auto* a = reinterpret_cast<ntfs_attr_record*>(empty.data());
  a->type = AT_DATA;
  a->length = static_cast<uint32_t>(empty.size());
  a->non_resident = 1;
  a->instance = reinterpret_cast<const ntfs_attr_record*>(rec.data() + data.offset)->instance;
  a->nonres.lowest_vcn = 0;
  a->nonres.highest_vcn = -1;
  a->nonres.mapping_pairs_offset = NTFS_ATTR_NONRES_HEADER_SIZE;
  auto* m = reinterpret_cast<ntfs_mft_record*>(rec.data());
  const uint32_t in_use = m->bytes_in_use - data.length + a->length;
  if (in_use > m->bytes_allocated) return false;
  rec.replace(data.offset, data.length, empty);
  rec.resize(vol.record_size(), '\0');
  reinterpret_cast<ntfs_mft_record*>(rec.data())->bytes_in_use = in_use;
  vol.WriteRecord(record, rec);
  return true;
}

void ApplyToModel(std::string* model, uint64_t offset, const std::string& bytes) {
  if (model->size() < offset + bytes.size()) model->resize(offset + bytes.size(), '\0');
  model->replace(offset, bytes.size(), bytes);
}

// Mounting, reading back and judging an image from outside.
class WriteFixture : public KvfsRwFixture {
 protected:
  void Mount(const std::string& img, const std::string& path, int rw) {
    ASSERT_EQ(0, kvfs_mount(img.c_str(), rw, &h_));
    ASSERT_EQ(0, kvfs_namei(h_, path.c_str(), &vp_)) << path;
  }
  void Unmount() {
    kvfs_put(vp_);
    vp_ = nullptr;
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
  }
  std::string ReadAll(uint64_t size) {
    std::string out(size, '\0');
    uint64_t done = 0;
    EXPECT_EQ(0, kvfs_read(vp_, 0, out.data(), size + 1, &done));
    out.resize(done);
    return out;
  }

  // The checks from outside on an unmounted image: the checker, ntfs-3g,
  // the reader, our driver read-only.
  void ExpectImageHolds(const std::string& img, const std::string& path, const std::string& model) {
    auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
    EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;
    EXPECT_NE(std::string::npos, fsck.out.find("The volume appears to be consistent.")) << fsck.out;

    auto cat = RunCommand({"ntfscat", "-f", img, path});
    EXPECT_EQ(0, cat.exit_code) << cat.err;
    EXPECT_EQ(model.size(), cat.out.size());
    EXPECT_EQ(Sha256Hex(model), Sha256Hex(cat.out)) << "ntfscat";

    auto walk = RunCommand({std::string(QM_TEST_BUILD_DIR) + "/tests/driver/reader_walk", img});
    EXPECT_EQ(0, walk.exit_code) << walk.err;
    std::istringstream lines(walk.out);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
      if (line.compare(0, path.size() + 1, path + "\t") != 0) continue;
      found = true;
      std::vector<std::string> f;
      std::istringstream cols(line);
      for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
      ASSERT_GE(f.size(), 8u) << line;
      EXPECT_EQ(std::to_string(model.size()), f[2]) << "reader size";
      EXPECT_EQ(Sha256Hex(model), f[7]) << "reader bytes";
      reader_mtime_ = std::stoll(f[4]);
      reader_atime_ = std::stoll(f[5]);
    }
    EXPECT_TRUE(found) << path << " not in the reader's walk";

    EXPECT_EQ(static_cast<int64_t>(model.size()), ListedSize(img, path)) << "the directory entry's size";

    Mount(img, path, 0);
    kvfs_attr a{};
    ASSERT_EQ(0, kvfs_getattr(vp_, &a));
    EXPECT_EQ(model.size(), a.size);
    EXPECT_EQ(Sha256Hex(model), Sha256Hex(ReadAll(model.size()))) << "driver";
    Unmount();
  }

  // The size column of `name` in ntfs-3g's listing of its directory (the
  // directory entry's view), or -1.
  int64_t ListedSize(const std::string& img, const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "/" : "/" + path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto ls = RunCommand({"ntfsls", "-f", "-l", "-p", dir, img});
    std::istringstream lines(ls.out);
    for (std::string line; std::getline(lines, line);) {
      const std::string tail = " " + name;
      if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), std::string::npos, tail) == 0) {
        return std::stoll(line);
      }
    }
    return -1;
  }

  int64_t reader_mtime_ = 0, reader_atime_ = 0;
};

class DriverWriteTest : public WriteFixture, public ::testing::WithParamInterface<Case> {};

// Every scenario's steps on the file and on its model, then the image judged.
TEST_P(DriverWriteTest, TheFileHoldsWhatWasWrittenAfterUnmount) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string image = c.image;
  const std::string img = image == "formatted" || image == "formatted_empty_stream" ? FormattedImage(dir, 32u << 20)
                          : image == "formatted_big"                                 ? FormattedImage(dir, 320u << 20)
                                                                                     : ScratchImage(c.image, dir);
  ASSERT_FALSE(img.empty()) << "no formatted volume with files";
  if (image == "formatted_empty_stream") {
    // An empty stream in non-resident form reads as empty everywhere, and
    // the checker takes it as it is.
    ASSERT_TRUE(ForgeEmptyNonResidentData(img, c.path));
    auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
    EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;
  }
  auto before = RunCommand({"ntfscat", "-f", img, c.path});
  ASSERT_EQ(0, before.exit_code) << before.err;
  std::string model = before.out;
  if (image == "formatted_empty_stream") {
    ASSERT_EQ("", model) << "ntfs-3g reads the forged stream as empty";
  }
  const int32_t counter_before = c.raises < NTFS_STAT_COUNT ? ntfs_stats[c.raises] : 0;
  const int64_t started = static_cast<int64_t>(time(nullptr)) * 1000000000;

  Mount(img, c.path, 1);
  for (const Step& s : c.steps) {
    SCOPED_TRACE(testing::Message() << "step kind " << s.kind << " at " << s.offset);
    switch (s.kind) {
      case Step::kWrite:
      case Step::kSyncWrite: {
        const std::string bytes = Pattern(s.length, s.seed);
        ASSERT_EQ(0, kvfs_write(vp_, s.offset, bytes.data(), bytes.size(), s.kind == Step::kSyncWrite));
        ApplyToModel(&model, s.offset, bytes);
        break;
      }
      case Step::kAppendChunks:
        for (int i = 0; i < s.seed; i++) {
          const std::string bytes = Pattern(s.length, 100 + i);
          ASSERT_EQ(0, kvfs_write(vp_, model.size(), bytes.data(), bytes.size(), 0));
          ApplyToModel(&model, model.size(), bytes);
        }
        break;
      case Step::kTruncate:
        ASSERT_EQ(0, kvfs_truncate(vp_, s.offset));
        model.resize(s.offset, '\0');
        break;
      case Step::kRead: {
        std::string got(s.length, '\0');
        uint64_t done = 0;
        ASSERT_EQ(0, kvfs_read(vp_, s.offset, got.data(), s.length, &done));
        const std::string want = s.offset < model.size() ? model.substr(s.offset, s.length) : "";
        EXPECT_EQ(want, got.substr(0, done));
        break;
      }
      case Step::kFsync: ASSERT_EQ(0, kvfs_fsync(vp_)); break;
      case Step::kRemount:
        Unmount();
        Mount(img, c.path, 1);
        break;
    }
    // What the mount reads back is the model at every step.
    kvfs_attr a{};
    ASSERT_EQ(0, kvfs_getattr(vp_, &a));
    ASSERT_EQ(model.size(), a.size);
    ASSERT_EQ(Sha256Hex(model), Sha256Hex(ReadAll(model.size())));
  }
  if (c.raises < NTFS_STAT_COUNT) {
    EXPECT_GT(ntfs_stats[c.raises], counter_before) << "path not taken";
  }
  Unmount();

  ExpectImageHolds(img, c.path, model);
  EXPECT_GE(reader_mtime_, started) << "the modification time of a written file";
}

const Case kCases[] = {
    {"overwrite_in_place", "plain", "dir/data.bin", {Write(1000, 5000, 1), Fsync()}, NTFS_STAT_COUNT},
    {"small_overwrite_of_a_cached_page", "plain", "dir/data.bin", {Read(49152, 16384), Write(50000, 100, 2)},
     NTFS_STAT_write_ubc_hits},
    {"append_allocates_ahead", "plain", "dir/data.bin", {Write(100000, 30000, 3)}, NTFS_STAT_prealloc_hits},
    {"appends_in_small_chunks", "c1k", "files/size-1025.bin", {AppendChunks(777, 40), Fsync()},
     NTFS_STAT_lazy_size_hits},
    {"append_survives_a_remount", "plain", "dir/data.bin",
     {Write(100000, 20000, 4), Remount(), Write(120000, 20000, 5)}, NTFS_STAT_COUNT},
    {"gap_reads_as_zeros", "plain", "dir/data.bin", {Write(300000, 10, 6), Fsync()}, NTFS_STAT_COUNT},
    {"synchronous_write_past_the_end", "plain", "dir/data.bin", {SyncWrite(99000, 9000, 7)}, NTFS_STAT_COUNT},
    {"truncate_down_then_up", "plain", "dir/data.bin", {Truncate(40000), Truncate(70000), Fsync()},
     NTFS_STAT_COUNT},
    {"truncate_to_zero_then_write", "plain", "dir/data.bin", {Truncate(0), Write(0, 5000, 8)}, NTFS_STAT_COUNT},
    {"resident_overwrite_keeps_the_rest", "plain", "hello.txt", {Write(5, 2, 9), Fsync()}, NTFS_STAT_COUNT},
    {"resident_grows_past_the_record", "plain", "hello.txt", {Write(13, 5000, 10)}, NTFS_STAT_COUNT},
    {"resident_truncated_up_and_written", "plain", "dir/small.txt", {Truncate(300), Write(250, 100, 11)},
     NTFS_STAT_COUNT},
    {"empty_file_written_whole", "c512", "files/size-0.bin", {Write(0, 70000, 12), Fsync()}, NTFS_STAT_COUNT},
    {"across_clusters_and_pages", "c512", "files/size-200000.bin", {Write(16384 - 100, 40000, 13), Fsync()},
     NTFS_STAT_COUNT},
    {"unaligned_pieces_on_small_clusters", "c512", "files/size-1541.bin",
     {Write(511, 2, 14), Write(1540, 600, 15), Write(16383, 3, 16)}, NTFS_STAT_COUNT},
    {"formatted_volume_append_and_overwrite", "formatted", "data.bin",
     {Write(100000, 50000, 22), Write(10, 20000, 23), Fsync()}, NTFS_STAT_COUNT},
    {"far_gap_zeroed_in_chunks", "formatted_big", "data.bin", {Write(150u << 20, 100, 26)},
     NTFS_STAT_al_vdl_write_chunks},
    {"truncated_far_up_and_zeroed_in_chunks", "formatted_big", "data.bin",
     {Truncate(150u << 20), Write((150u << 20) - 10, 20, 27)}, NTFS_STAT_al_vdl_write_chunks},
    {"formatted_volume_resident_file", "formatted", "small.txt", {Write(3, 4000, 24)}, NTFS_STAT_COUNT},
    {"empty_non_resident_stream_grows", "formatted_empty_stream", "small.txt",
     {Read(0, 100), Write(0, 5000, 32), Fsync()}, NTFS_STAT_COUNT},
    {"empty_non_resident_stream_truncated_up_written_and_remounted", "formatted_empty_stream", "small.txt",
     {Truncate(9000), Write(8000, 3000, 33), Remount(), Write(20000, 10, 34)}, NTFS_STAT_COUNT},
    {"hard_linked_file", "c1k", "files/size-100.bin", {Write(50, 1000, 18), Fsync()}, NTFS_STAT_COUNT},
    {"file_with_an_attribute_list", "fragmented", "big.bin", {Write((1 << 20) + 77, 300000, 28), Fsync()},
     NTFS_STAT_COUNT},
    {"file_with_an_attribute_list_appended", "fragmented", "big.bin", {Write(8u << 20, 5000, 29)}, NTFS_STAT_COUNT},
    {"named_in_an_index_block", "c512", "dir300/name-150", {Write(0, 5000, 25), Fsync()}, NTFS_STAT_COUNT},
    {"into_sparse_holes", "c512", "files/sparse.bin",
     {Write(4000, 300, 19), Write((1 << 20) - 100, 200, 20), Write((1 << 20) + 4096, 10, 21)}, NTFS_STAT_COUNT},
    {"across_large_clusters_and_appended", "c8k", "files/size-8193.bin", {Write(8192 - 100, 30000, 30), Fsync()},
     NTFS_STAT_COUNT},
    {"into_a_sparse_hole_of_huge_clusters", "c64k", "files/sparse.bin", {Write(70000, 5000, 31), Fsync()},
     NTFS_STAT_COUNT},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, DriverWriteTest, ::testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- times, flags and mode -------------------------------------------------------------

class DriverWriteAttrTest : public WriteFixture {};

// ntfsinfo's rendering of a time: "Sat Feb  3 04:05:06 2001 UTC".
std::string InfoTime(int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof(buf), "%a %b %e %H:%M:%S %Y UTC", &tm);
  return buf;
}

TEST_F(DriverWriteAttrTest, TimesAndFlagsAreKeptAndModeIsNotHonoured) {
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  Mount(img, "hello.txt", 1);
  kvfs_attr before{};
  ASSERT_EQ(0, kvfs_getattr(vp_, &before));
  kvfs_attr want{};
  want.mtime = {981173106, 123456789};  // stored in 100 ns units
  want.atime = {1262304000, 500};
  want.crtime = {946684800, 0};
  want.flags = UF_HIDDEN | UF_IMMUTABLE;
  want.mode = 0600;
  ASSERT_EQ(0, kvfs_setattr(vp_, KVFS_SET_MTIME | KVFS_SET_ATIME | KVFS_SET_CRTIME | KVFS_SET_FLAGS | KVFS_SET_MODE,
                            &want));
  auto expect_kept = [&](const kvfs_attr& got) {
    EXPECT_EQ(981173106, got.mtime.sec);
    EXPECT_EQ(123456700, got.mtime.nsec);
    EXPECT_EQ(1262304000, got.atime.sec);
    EXPECT_EQ(500, got.atime.nsec);
    EXPECT_EQ(946684800, got.crtime.sec);
    EXPECT_EQ(UF_HIDDEN | UF_IMMUTABLE, got.flags & (UF_HIDDEN | UF_IMMUTABLE));
    EXPECT_EQ(0u, got.flags & SF_ARCHIVED);
    EXPECT_EQ(before.mode, got.mode);
  };
  kvfs_attr got{};
  ASSERT_EQ(0, kvfs_getattr(vp_, &got));
  expect_kept(got);
  // A modification time before the creation time takes the creation time
  // along.
  kvfs_attr earlier{};
  earlier.mtime = {900000000, 0};
  ASSERT_EQ(0, kvfs_setattr(vp_, KVFS_SET_MTIME, &earlier));
  ASSERT_EQ(0, kvfs_getattr(vp_, &got));
  EXPECT_EQ(900000000, got.crtime.sec);
  ASSERT_EQ(0, kvfs_setattr(vp_, KVFS_SET_MTIME | KVFS_SET_CRTIME, &want));
  ASSERT_EQ(0, kvfs_fsync(vp_));
  Unmount();

  auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;
  auto info = RunCommand({"ntfsinfo", "-f", "-F", "hello.txt", img});
  ASSERT_EQ(0, info.exit_code) << info.err;
  const std::string si = info.out.substr(0, info.out.find("$FILE_NAME"));
  EXPECT_NE(std::string::npos, si.find("File Altered Time:\t " + InfoTime(981173106))) << si;
  EXPECT_NE(std::string::npos, si.find("Last Accessed Time:\t " + InfoTime(1262304000))) << si;
  EXPECT_NE(std::string::npos, si.find("File Creation Time:\t " + InfoTime(946684800))) << si;
  EXPECT_NE(std::string::npos, si.find("(0x00000023)")) << "read-only, hidden, archive: " << si;
  ExpectImageHolds(img, "hello.txt", "hello, world\n");
  EXPECT_EQ(981173106123456700, reader_mtime_);
  EXPECT_EQ(1262304000000000500, reader_atime_);

  Mount(img, "hello.txt", 0);
  ASSERT_EQ(0, kvfs_getattr(vp_, &got));
  expect_kept(got);
  Unmount();
}

// A file's vnode recycled while its directory is held (as when the recycle
// happens inside an operation on that directory): its sync cannot lock the
// directory, so the updates of its directory entries wait for a thread call.
// Both names (two directories) end up with the file's size and times; the
// checker finds no stale entry.
TEST_F(DriverWriteAttrTest, ARecycledFileWhoseDirectoryIsHeldGetsItsEntriesUpdatedLater) {
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_root(h_, &root));
  vnode *a = nullptr, *b = nullptr, *f = nullptr;
  ASSERT_EQ(0, kvfs_mkdir(root, "held", 0755, &a));
  ASSERT_EQ(0, kvfs_mkdir(root, "other", 0755, &b));
  ASSERT_EQ(0, kvfs_create(a, "file", 0644, &f));
  ASSERT_EQ(0, kvfs_link(f, b, "link"));
  const std::string data(70000, 'z');
  ASSERT_EQ(0, kvfs_write(f, 0, data.data(), data.size(), 0));
  const int32_t queued = ntfs_stat_get(NTFS_STAT_names_queued);

  ntfs_inode* held = NTFS_I(a);
  lck_rw_lock_exclusive(held->lock);
  vnode_recycle(f);
  kvfs_put(f);  // the last reference: the reclaim runs here, under the lock
  lck_rw_unlock_exclusive(held->lock);
  EXPECT_LT(queued, ntfs_stat_get(NTFS_STAT_names_queued));
  kvfs_put(a);
  kvfs_put(b);
  kvfs_put(root);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;

  auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", "-v", img});
  EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;
  EXPECT_EQ(std::string::npos, fsck.out.find("stale")) << fsck.out;
  EXPECT_EQ(70000, ListedSize(img, "held/file"));
  EXPECT_EQ(70000, ListedSize(img, "other/link"));
}

// Overwrites of disjoint ranges from several threads (the shared lock), an
// appending thread (the exclusive lock, the allocation ahead) and fsyncs
// between them: every range holds its thread's last bytes.  An fsync may
// answer ENXIO while a writer holds the file (its page-out does not wait).
class DriverWriteConcurrencyTest : public WriteFixture {};

TEST_F(DriverWriteConcurrencyTest, ConcurrentWritersAndFsyncsKeepEveryRange) {
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  std::string model = RunCommand({"ntfscat", "-f", img, "dir/data.bin"}).out;
  std::string appended;
  Mount(img, "dir/data.bin", 1);
  vnode* other = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "hello.txt", &other));
  constexpr int kWriters = 3, kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int t = 0; t < kWriters; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        const std::string bytes = Pattern(20000, t * 1000 + r);
        if (kvfs_write(vp_, static_cast<uint64_t>(t) * 30000, bytes.data(), bytes.size(), 0) != 0) errors++;
      }
    });
  }
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; r++) {
      const std::string bytes = Pattern(3000, 500 + r);
      if (kvfs_write(other, 13 + appended.size(), bytes.data(), bytes.size(), 0) != 0) errors++;
      appended += bytes;
    }
  });
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; r++) {
      for (vnode* vp : {vp_, other}) {
        const int e = kvfs_fsync(vp);
        if (e != 0 && e != Q_ENXIO) errors++;
      }
    }
  });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(0, errors.load());
  for (int t = 0; t < kWriters; t++) {
    ApplyToModel(&model, static_cast<uint64_t>(t) * 30000, Pattern(20000, t * 1000 + kRounds - 1));
  }
  ASSERT_EQ(0, kvfs_fsync(vp_));
  ASSERT_EQ(0, kvfs_fsync(other));
  kvfs_put(other);
  Unmount();
  ExpectImageHolds(img, "hello.txt", "hello, world\n" + appended);
  ExpectImageHolds(img, "dir/data.bin", model);
}

// A time set after a write stays: neither the page-out of the written pages
// nor the give-back of the allocation ahead once the file is let go stamps
// the file again.
TEST_F(DriverWriteAttrTest, TimesSetAfterWritesSurviveThePageOutAndTheGiveBack) {
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  const char* paths[] = {"hello.txt", "dir/data.bin"};
  std::map<std::string, std::string> models;
  const int32_t trims = ntfs_stats[NTFS_STAT_prealloc_trims];
  for (const char* path : paths) {
    std::string model = RunCommand({"ntfscat", "-f", img, path}).out;
    Mount(img, path, 1);
    ASSERT_EQ(0, kvfs_open(vp_, 1));
    const std::string bytes = Pattern(30000, 30);
    ASSERT_EQ(0, kvfs_write(vp_, model.size(), bytes.data(), bytes.size(), 0));  // an append
    ApplyToModel(&model, model.size(), bytes);
    kvfs_attr t{};
    t.mtime = {981173106, 0};
    t.ctime = {981173107, 0};
    ASSERT_EQ(0, kvfs_setattr(vp_, KVFS_SET_MTIME | KVFS_SET_CTIME, &t));
    ASSERT_EQ(0, kvfs_fsync(vp_));
    // Closed and let go: the allocation ahead goes back while the file
    // stays known to the mount.
    ASSERT_EQ(0, kvfs_close(vp_, 1));
    kvfs_put(vp_);
    ASSERT_EQ(0, kvfs_namei(h_, path, &vp_));
    kvfs_attr got{};
    ASSERT_EQ(0, kvfs_getattr(vp_, &got));
    EXPECT_EQ(981173106, got.mtime.sec);
    EXPECT_EQ(981173107, got.ctime.sec);
    Unmount();
    models[path] = model;
  }
  EXPECT_GT(ntfs_stats[NTFS_STAT_prealloc_trims], trims) << "an allocation ahead was given back";
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    ExpectImageHolds(img, path, models[path]);
    EXPECT_EQ(981173106000000000, reader_mtime_);
    Mount(img, path, 0);
    kvfs_attr got{};
    ASSERT_EQ(0, kvfs_getattr(vp_, &got));
    EXPECT_EQ(981173107, got.ctime.sec);
    Unmount();
  }
}

// The allocated size of a file's $DATA as ntfsinfo reads the image (a
// mounted one too: -f); -1 when it shows none.
int64_t AllocatedOnDisk(const std::string& img, const std::string& path) {
  auto info = RunCommand({"ntfsinfo", "-f", "-F", path, img});
  std::istringstream lines(info.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("llocated size:");
    if (at != std::string::npos) return std::strtoll(line.c_str() + at + 14, nullptr, 10);
  }
  ADD_FAILURE() << info.out << info.err;
  return -1;
}

// A file a FUSE host knows keeps one use reference, so its close leaves the
// allocation ahead in place; the unmount's waited sync gives it back before
// it writes the records, and the record it writes has the trimmed size.
// Ordinary syncs of a mounted volume leave it alone.
TEST_F(DriverWriteAttrTest, TheUnmountsSyncGivesBackTheAllocationAheadOfClosedFiles) {
  HoldIdleTimer();  // its give-back pass would count as the syncs' own
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  std::string model = RunCommand({"ntfscat", "-f", img, "dir/data.bin"}).out;
  Mount(img, "dir/data.bin", 1);
  ASSERT_EQ(0, kvfs_ref(vp_));  // as the FUSE host keeps every file it knows
  ASSERT_EQ(0, kvfs_open(vp_, 1));
  const std::string bytes = Pattern(30000, 7);
  ASSERT_EQ(0, kvfs_write(vp_, model.size(), bytes.data(), bytes.size(), 0));
  ApplyToModel(&model, model.size(), bytes);
  ASSERT_EQ(0, kvfs_close(vp_, 1));
  ntfs_inode* ni = NTFS_I(vp_);
  const int64_t needed = static_cast<int64_t>((model.size() + 4095) & ~size_t{4095});
  ASSERT_TRUE(NIno(ni, NInoPreallocated)) << "the append allocated ahead";
  ASSERT_GT(ntfs_inode_sizes_get(ni).allocated, needed);

  const int32_t trims = ntfs_stats[NTFS_STAT_prealloc_trims];
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  EXPECT_EQ(trims, ntfs_stats[NTFS_STAT_prealloc_trims]) << "a sync of the mounted volume gave back";
  EXPECT_TRUE(NIno(ni, NInoPreallocated));

  h_->mp->mnt_unmounting.store(1);  // as the layer's unmount marks it before its waited sync
  const int err = kvfs_sync(h_, 1);
  h_->mp->mnt_unmounting.store(0);
  ASSERT_EQ(0, err);
  EXPECT_EQ(trims + 1, ntfs_stats[NTFS_STAT_prealloc_trims]);
  EXPECT_FALSE(NIno(ni, NInoPreallocated));
  EXPECT_EQ(needed, ntfs_inode_sizes_get(ni).allocated);
  EXPECT_EQ(needed, AllocatedOnDisk(img, "dir/data.bin")) << "the record the sync wrote";

  kvfs_rele(vp_);
  Unmount();
  ExpectImageHolds(img, "dir/data.bin", model);
}

// ---- durability ---------------------------------------------------------------------------

class DriverWriteCrashTest : public WriteFixture {};

// F_FULLFSYNC as the module's fsync asks for it.
int FullFsync(vnode* vp) {
  return kshim_guard(Q_EIO, [&] { return VNOP_IOCTL(vp, 51, nullptr, 0, vfs_context_current()); });
}

// Data written and made durable by F_FULLFSYNC is on the media after the
// power is cut at any later flush (the checker repairs what the cut left
// half done).
TEST_F(DriverWriteCrashTest, FullyFsyncedDataSurvivesACutAtEveryLaterFlush) {
  const std::string image = qm::testing::ReadFile(qm::testing::FixturePath("plain"));
  const std::string original = RunCommand({"ntfscat", "-f", qm::testing::FixturePath("plain"), "dir/data.bin"}).out;
  ASSERT_EQ(100000u, original.size());
  std::string durable = original;
  ApplyToModel(&durable, 3000, Pattern(20000, 1));
  ApplyToModel(&durable, durable.size(), Pattern(300000, 2));
  uint64_t later_flushes = 0;
  for (uint64_t cut = 0;; cut++) {
    SCOPED_TRACE(testing::Message() << "cut at later flush " << cut);
    qm::blockdev::MemoryDevice media(image.size());
    ASSERT_EQ(0, media.Write(0, image.data(), image.size()));
    {
      qm::blockdev::CrashDevice dev(&media);
      kshim_test::GatedHost host(&dev);
      ASSERT_EQ(0, kvfs_mount_host(host.host(), "crash", 1, &h_));
      ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
      std::string bytes = Pattern(20000, 1);
      ASSERT_EQ(0, kvfs_write(vp_, 3000, bytes.data(), bytes.size(), 0));
      bytes = Pattern(300000, 2);
      ASSERT_EQ(0, kvfs_write(vp_, 100000, bytes.data(), bytes.size(), 0));
      ASSERT_EQ(0, FullFsync(vp_));
      const uint64_t base = dev.flushes();
      if (cut > 0) dev.CrashAtFlush(base + cut, qm::blockdev::CrashPolicy::Drop());
      // Later work that the cut may lose: more bytes and a shorter file.
      bytes = Pattern(50000, 3);
      kvfs_write(vp_, 400000, bytes.data(), bytes.size(), 0);
      kvfs_truncate(vp_, 420000);
      kvfs_put(vp_);
      vp_ = nullptr;
      const int unmounted = kvfs_unmount(h_, 0);
      if (cut == 0) {
        ASSERT_EQ(0, unmounted);
        later_flushes = dev.flushes() - base;
        ASSERT_GT(later_flushes, 0u);
      } else if (unmounted != 0) {
        kshim_fatal_test_reset();
        kvfs_host_test_reset();
      }
      h_ = nullptr;
      if (cut > 0) {
        EXPECT_TRUE(dev.crashed());
      }
    }
    kvfs_host host = kshim_test::HostFor(&media);
    std::string lines;
    Check(host, 'y', &lines);
    lines.clear();
    EXPECT_EQ(0, Check(host, 'n', &lines)) << lines;
    ASSERT_EQ(0, kvfs_mount_host(&host, "crash", 0, &h_));
    ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
    kvfs_attr a{};
    ASSERT_EQ(0, kvfs_getattr(vp_, &a));
    ASSERT_GE(a.size, durable.size());
    std::string got(durable.size(), '\0');
    uint64_t done = 0;
    ASSERT_EQ(0, kvfs_read(vp_, 0, got.data(), got.size(), &done));
    EXPECT_EQ(durable.size(), done);
    EXPECT_EQ(Sha256Hex(durable), Sha256Hex(got));
    Unmount();
    if (cut > 0 && cut >= later_flushes) break;
  }
}

// The volume-wide fsync of the module: what was written before it is on the
// media when the power goes right after it.
TEST_F(DriverWriteCrashTest, AnFsyncCommitMakesTheWrittenFilesDurable) {
  const std::string image = qm::testing::ReadFile(qm::testing::FixturePath("plain"));
  qm::blockdev::MemoryDevice media(image.size());
  ASSERT_EQ(0, media.Write(0, image.data(), image.size()));
  std::string model = RunCommand({"ntfscat", "-f", qm::testing::FixturePath("plain"), "dir/data.bin"}).out;
  uint64_t before[7], after[7];
  kvfs_fsync_counters(before);
  {
    qm::blockdev::CrashDevice dev(&media);
    kshim_test::GatedHost host(&dev);
    ASSERT_EQ(0, kvfs_mount_host(host.host(), "commit", 1, &h_));
    ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
    const std::string bytes = Pattern(150000, 5);
    ASSERT_EQ(0, kvfs_write(vp_, 50000, bytes.data(), bytes.size(), 0));
    ApplyToModel(&model, 50000, bytes);
    ASSERT_EQ(0, kvfs_fsync_commit(h_));
    kvfs_fsync_counters(after);
    EXPECT_EQ(before[6] + 1, after[6]) << "without a journal: a full sync";
    EXPECT_EQ(before[3] + 1, after[3]) << "and the fallback";
    dev.Crash(qm::blockdev::CrashPolicy::Drop());
    UnmountAfterCut();
  }
  kvfs_host host = kshim_test::HostFor(&media);
  std::string lines;
  Check(host, 'y', &lines);
  lines.clear();
  EXPECT_EQ(0, Check(host, 'n', &lines)) << lines;
  ASSERT_EQ(0, kvfs_mount_host(&host, "commit", 0, &h_));
  ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
  EXPECT_EQ(Sha256Hex(model), Sha256Hex(ReadAll(model.size())));
  Unmount();
}

// ---- unmount -------------------------------------------------------------------------------

// The unmount's waited sync against a device that refuses writes with
// ENXIO.  The journal is off and the idle timer stopped, so that only the
// test's passes write.
class DriverWriteUnmountTest : public WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    ASSERT_EQ(0, kvfs_driver_start());
    journal_ = std::make_unique<ntfs_test::TunableGuard>(NTFS_TUN_journal, 0);
  }
  void TearDown() override {
    WriteFixture::TearDown();
    journal_.reset();
  }

  // Mounts a scratch copy of the plain image read-write through dev_,
  // overwrites the first kWritten bytes of dir/data.bin (model_ follows)
  // and lets go of the file, then stops the idle timer.  Those bytes lie on
  // the device from data_ on.
  void MountAndWrite(const TempDir& dir) {
    HoldIdleTimer();  // its sync would write the bytes before the device refuses them
    img_ = ScratchImage("plain", dir);
    model_ = RunCommand({"ntfscat", "-f", img_, "dir/data.bin"}).out;
    ASSERT_EQ(100000u, model_.size());
    ASSERT_EQ(0, qm::blockdev::OpenFile(img_, {true, 0}, &file_));
    dev_ = std::make_unique<qm::blockdev::TestDevice>(file_.get());
    host_ = std::make_unique<kshim_test::GatedHost>(dev_.get());
    ASSERT_EQ(0, kvfs_mount_host(host_->host(), "retry", 1, &h_));
    ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
    const std::string bytes = Pattern(kWritten, 11);
    ASSERT_EQ(0, kvfs_write(vp_, 0, bytes.data(), bytes.size(), 0));
    ApplyToModel(&model_, 0, bytes);
    vol_ = NTFS_MP(h_->mp);
    ntfs_inode* ni = NTFS_I(vp_);
    lck_rw_lock_shared(ni->rl.lock);
    int64_t clusters = 0;
    const LCN lcn = ntfs_attr_vcn_to_lcn_nolock(ni, 0, false, &clusters);
    lck_rw_unlock_shared(ni->rl.lock);
    ASSERT_GE(lcn, 0);
    ASSERT_GE(clusters * vol_->cluster_size, static_cast<int64_t>(kWritten)) << "one run holds the bytes";
    data_ = static_cast<uint64_t>(lcn * vol_->cluster_size);
    kvfs_put(vp_);
    vp_ = nullptr;
    ntfs_dirty_window_stop(vol_);
  }

  // The driver's sync as the layer's unmount runs it (the mount marked as
  // being unmounted, by force when `force`): its answer.
  int SyncAsUnmount(bool force) {
    h_->mp->mnt_unmounting.store(1);
    if (force) h_->mp->mnt_forced.store(1);
    const int err = kshim_guard(Q_EIO, [&] { return ntfs_sync(h_->mp, MNT_WAIT, vfs_context_current()); });
    h_->mp->mnt_forced.store(0);
    h_->mp->mnt_unmounting.store(0);
    return err;
  }

  // Unmounts and lets go of the device; an unmount that fails (a volume
  // whose device is gone) leaves the layer poisoned, which is reset.
  void UnmountAndClose(bool must_succeed) {
    const int err = kvfs_unmount(h_, 0);
    h_ = nullptr;
    if (must_succeed) {
      EXPECT_EQ(0, err);
    } else if (err != 0) {
      kshim_fatal_test_reset();
      kvfs_host_test_reset();
    }
    host_.reset();
    dev_.reset();
    file_.reset();
  }

  static constexpr uint64_t kWritten = 40000;
  const std::string kFailed = "Failed to sync volume (error " + std::to_string(Q_ENXIO) + ").";
  std::unique_ptr<ntfs_test::TunableGuard> journal_;
  std::string img_, model_;
  std::unique_ptr<qm::blockdev::BlockDevice> file_;
  std::unique_ptr<qm::blockdev::TestDevice> dev_;
  std::unique_ptr<kshim_test::GatedHost> host_;  // shut before dev_ goes
  ntfs_volume* vol_ = nullptr;
  uint64_t data_ = 0;
};

// A device that went away for a moment refuses the first write of the
// file's data with ENXIO: the unmount's pass runs again 20 ms later, the
// data reaches the disk, the unmount succeeds, the volume is whole and the
// refusal was not logged.
TEST_F(DriverWriteUnmountTest, TheUnmountsSyncTriesAgainAfterAnENXIOAndTheDataIsWhole) {
  TempDir dir;
  MountAndWrite(dir);
  const int32_t retries = ntfs_stats[NTFS_STAT_unmount_sync_retries];
  ntfs_test::DriverLog log;
  dev_->FailRange(qm::blockdev::TestDevice::kWrite, data_, kWritten, Q_ENXIO);
  UnmountAndClose(true);
  EXPECT_EQ(1, ntfs_stats[NTFS_STAT_unmount_sync_retries] - retries);
  EXPECT_TRUE(log.Messages("ntfs_sync").empty());
  ExpectImageHolds(img_, "dir/data.bin", model_);
}

// A pass that meets ENXIO every time is tried three more times and then
// answers ENXIO, silently, while the device is not gone.  With c3_order 8
// the device is gone once the volume saw it go (`dead`) or when the unmount
// is forced: then the pass is not tried again and its failure is logged.
// Without c3_order 8 ENXIO never means gone.  The data stays in memory: once
// the device takes writes again, an ordinary unmount writes it whole.
TEST_F(DriverWriteUnmountTest, APassThatKeepsMeetingENXIOIsTriedThreeTimesUnlessTheDeviceIsGone) {
  const int32_t order = ntfs_tunables[NTFS_TUN_c3_order];
  ASSERT_NE(0, order & 8);
  struct Case {
    const char* what;
    int32_t c3_order;
    bool dead;   // the volume saw the device go
    bool force;  // a forced unmount
    int32_t retries;
  } const cases[] = {
      {"not gone", order, false, false, 3},
      {"seen gone, without c3_order 8", order & ~8, true, false, 3},
      {"seen gone", order, true, false, 0},
      {"a forced unmount", order, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ntfs_test::TunableGuard c3_order(NTFS_TUN_c3_order, c.c3_order);
    MountAndWrite(dir);
    if (c.dead) ntfs_volume_set_dead(vol_, Q_ENXIO);
    const int32_t retries = ntfs_stats[NTFS_STAT_unmount_sync_retries];
    ntfs_test::DriverLog log;
    dev_->FailRange(qm::blockdev::TestDevice::kWrite, data_, kWritten, Q_ENXIO, -1);
    EXPECT_EQ(Q_ENXIO, SyncAsUnmount(c.force));
    EXPECT_EQ(c.retries, ntfs_stats[NTFS_STAT_unmount_sync_retries] - retries);
    const std::vector<std::string> logged = log.Messages("ntfs_sync");
    EXPECT_EQ(c.retries == 0 ? std::vector<std::string>{kFailed} : std::vector<std::string>{}, logged);
    dev_->ClearFault();
    UnmountAndClose(!c.dead);
    if (!c.dead) ExpectImageHolds(img_, "dir/data.bin", model_);
  }
}

// ---- a full volume ------------------------------------------------------------------------

class DriverWriteSpaceTest : public WriteFixture {
 protected:
  uint64_t FreeBlocks() {
    uint64_t out[5] = {};
    EXPECT_EQ(0, kvfs_statfs(h_, out));
    return out[2];
  }
  // ntfsinfo's "Allocated size" of the unnamed $DATA.
  int64_t Allocated(const std::string& img, const std::string& path) {
    auto info = RunCommand({"ntfsinfo", "-f", "-F", path, img});
    const size_t at = info.out.find("Dumping attribute $DATA");
    const size_t k = info.out.find("Allocated size:", at);
    if (at == std::string::npos || k == std::string::npos) return -1;
    return std::stoll(info.out.substr(k + 15));
  }
};

// Writes larger than the free space: the error comes back, the volume
// keeps its free space, the file keeps no clusters past its data.
TEST_F(DriverWriteSpaceTest, AWriteLargerThanTheFreeSpaceFailsAndGivesItsClustersBack) {
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  std::string model = RunCommand({"ntfscat", "-f", img, "dir/data.bin"}).out;
  Mount(img, "dir/data.bin", 1);
  const uint64_t free_before = FreeBlocks();
  const std::string huge = Pattern(64u << 20, 4);
  struct Row {
    const char* what;
    uint64_t offset;
    int ioflags;
    int expect;
    uint64_t written;  // bytes of `huge` the file holds afterwards
  };
  const Row rows[] = {
      {"past the allocation", 102400, 0, Q_ENOSPC, 0},
      {"all or nothing inside the allocation", 100000, IO_UNIT, Q_ENOSPC, 0},
      {"inside the allocation: a short write", 100000, 0, Q_EIO, 2400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int err;
    if (r.ioflags == 0) {
      err = kvfs_write(vp_, r.offset, huge.data(), huge.size(), 0);
    } else {
      err = kshim_guard(Q_EIO, [&]() -> int {
        uio_t uio = uio_create(1, static_cast<int64_t>(r.offset), UIO_SYSSPACE, UIO_WRITE);
        uio_addiov(uio, CAST_USER_ADDR_T(huge.data()), huge.size());
        const int e = VNOP_WRITE(vp_, uio, r.ioflags, vfs_context_current());
        EXPECT_EQ(static_cast<int64_t>(huge.size()), uio_resid(uio)) << "the uio is as it was";
        kshim_free(uio);
        return e;
      });
    }
    EXPECT_EQ(r.expect, err);
    if (r.written != 0) ApplyToModel(&model, r.offset, huge.substr(0, r.written));
    kvfs_attr a{};
    ASSERT_EQ(0, kvfs_getattr(vp_, &a));
    EXPECT_EQ(model.size(), a.size);
    EXPECT_EQ(Sha256Hex(model), Sha256Hex(ReadAll(model.size())));
  }
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  EXPECT_EQ(free_before, FreeBlocks());
  Unmount();
  ExpectImageHolds(img, "dir/data.bin", model);
  EXPECT_EQ(102400, Allocated(img, "dir/data.bin"));
}

// ---- growing a file without writing its new range -----------------------------------------

// A file grown by a truncate took the whole new range in zeros
// written to the device.  Now a truncate raises the data size and allocates
// the clusters, the initialized size stays where it was and reads past it
// give zeros; a later write zeroes only the gap below it.
class DriverWriteExtendTest : public WriteFixture {
 protected:
  static constexpr uint64_t kGiB = uint64_t{1} << 30;

  // A fresh volume a little larger than 1 GiB on an image file, mounted
  // read-write through a device that counts the bytes written, with one
  // file "big.bin" created; vp_ holds it.
  void MountFresh(const TempDir& dir) {
    img_ = dir.Join("grow.img");
    dev_ = kshim_test::TestDevice::File(img_, kGiB + (256u << 20));
    ASSERT_NE(nullptr, dev_);
    ASSERT_EQ(0, kvfs_format_host(dev_->host(), "Grow", 4096, 0));
    ASSERT_EQ(0, kvfs_mount_host(dev_->host(), "grow", 1, &h_));
    vnode* root = nullptr;
    ASSERT_EQ(0, kvfs_root(h_, &root));
    ASSERT_EQ(0, kvfs_create(root, "big.bin", 0644, &vp_));
    kvfs_put(root);
  }
  void UnmountFresh() {
    Unmount();
    dev_.reset();
  }
  uint64_t WrittenBytes() const {
    uint64_t n = 0;
    for (const auto& op : dev_->writes_log()) n += op.length;
    return n;
  }
  // The file's bytes at `offset` through the mount.
  std::string ReadAt(uint64_t offset, uint64_t length) {
    std::string got(length, 'x');
    uint64_t done = 0;
    EXPECT_EQ(0, kvfs_read(vp_, offset, got.data(), length, &done));
    got.resize(done);
    return got;
  }
  // ntfsinfo's field `name` ("Data size:") of big.bin's unnamed $DATA.
  int64_t DataField(const char* name) {
    auto info = RunCommand({"ntfsinfo", "-f", "-F", "big.bin", img_});
    const size_t at = info.out.find("Dumping attribute $DATA");
    const size_t k = info.out.find(name, at);
    if (at == std::string::npos || k == std::string::npos) return -1;
    return std::stoll(info.out.substr(k + std::strlen(name)));
  }
  // The checker calls the unmounted volume consistent, and ntfs-3g reads
  // big.bin as `size` bytes of zeros but for `pieces` (offset, bytes),
  // streamed a MiB at a time (1 GiB through a pipe into a string or cmp
  // takes several seconds).
  void ExpectOutsideReads(uint64_t size, const std::vector<std::pair<uint64_t, std::string>>& pieces) {
    auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img_});
    EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;
    EXPECT_NE(std::string::npos, fsck.out.find("The volume appears to be consistent.")) << fsck.out;
    FILE* cat = popen(("ntfscat -f '" + img_ + "' big.bin").c_str(), "r");
    ASSERT_NE(nullptr, cat);
    std::vector<char> chunk(1u << 20), want(1u << 20);
    uint64_t at = 0;
    bool same = true;
    for (size_t got; same && (got = fread(chunk.data(), 1, chunk.size(), cat)) > 0;) {
      std::fill(want.begin(), want.end(), '\0');
      for (const auto& [off, bytes] : pieces) {
        for (uint64_t i = 0; i < bytes.size(); i++) {
          if (off + i >= at && off + i < at + got) want[off + i - at] = bytes[i];
        }
      }
      same = std::memcmp(chunk.data(), want.data(), got) == 0;
      if (same) at += got;
    }
    EXPECT_EQ(0, pclose(cat));
    EXPECT_TRUE(same) << "ntfscat differs in the MiB at " << at;
    EXPECT_EQ(size, at);
  }

  std::string img_;
  std::unique_ptr<kshim_test::TestDevice> dev_;
};

TEST_F(DriverWriteExtendTest, ATruncatedUpFileReadsZerosWithoutThemBeingWritten) {
  constexpr uint64_t kAt = 4u << 20;  // the later write's offset
  TempDir dir;
  MountFresh(dir);
  const std::string head = Pattern(10000, 41);  // non-resident from the start
  ASSERT_EQ(0, kvfs_write(vp_, 0, head.data(), head.size(), 0));
  ASSERT_EQ(0, kvfs_fsync(vp_));

  dev_->ResetCounters();
  ASSERT_EQ(0, kvfs_truncate(vp_, kGiB));
  ASSERT_EQ(0, kvfs_fsync(vp_));
  EXPECT_LT(WrittenBytes(), uint64_t{8} << 20) << "the grown range was written";
  kvfs_attr a{};
  ASSERT_EQ(0, kvfs_getattr(vp_, &a));
  EXPECT_EQ(kGiB, a.size);
  // Reads across and far past the initialized size.
  EXPECT_EQ(head.substr(9000) + std::string(8192 - 1000, '\0'), ReadAt(9000, 8192));
  EXPECT_EQ(std::string(65536, '\0'), ReadAt(512u << 20, 65536));
  EXPECT_EQ(std::string(4096, '\0'), ReadAt(kGiB - 4096, 8192));

  // A write past the initialized size zeroes the gap below it, no more.
  dev_->ResetCounters();
  const std::string tail = Pattern(100, 42);
  ASSERT_EQ(0, kvfs_write(vp_, kAt, tail.data(), tail.size(), 0));
  ASSERT_EQ(0, kvfs_fsync(vp_));
  EXPECT_LT(WrittenBytes(), kAt + (uint64_t{8} << 20));
  UnmountFresh();

  EXPECT_EQ(static_cast<int64_t>(kGiB), DataField("Data size:"));
  EXPECT_EQ(static_cast<int64_t>(kGiB), DataField("Allocated size:"));
  EXPECT_LT(DataField("Initialized size:"), static_cast<int64_t>(kAt + (1u << 20)));
  ExpectOutsideReads(kGiB, {{0, head}, {kAt, tail}});
}

// ---- what the calls answer ----------------------------------------------------------------

struct ErrnoRow {
  const char* name;
  int rw;
  const char* path;
  std::function<int(vnode*)> call;
  int expect;
};

int WriteAt(vnode* vp, uint64_t offset, uint64_t length) {
  const std::string bytes(length, 'x');
  return kvfs_write(vp, offset, bytes.data(), length, 0);
}
int SetFlags(vnode* vp, uint32_t flags) {
  kvfs_attr a{};
  a.flags = flags;
  return kvfs_setattr(vp, KVFS_SET_FLAGS, &a);
}
int SetMtime(vnode* vp) {
  kvfs_attr a{};
  a.mtime = {1000000000, 0};
  return kvfs_setattr(vp, KVFS_SET_MTIME, &a);
}

class DriverWriteErrnoTest : public WriteFixture {};

TEST_F(DriverWriteErrnoTest, CallsAnswerTheirErrors) {
  const ErrnoRow rows[] = {
      {"write to a directory", 1, "dir300", [](vnode* vp) { return WriteAt(vp, 0, 10); }, Q_EISDIR},
      {"truncate of a directory", 1, "dir300", [](vnode* vp) { return kvfs_truncate(vp, 0); }, Q_EPERM},
      {"write on a read-only mount", 0, "files/size-100.bin", [](vnode* vp) { return WriteAt(vp, 0, 10); },
       Q_EROFS},
      {"truncate on a read-only mount", 0, "files/size-100.bin", [](vnode* vp) { return kvfs_truncate(vp, 5); },
       Q_EROFS},
      {"times on a read-only mount", 0, "files/size-100.bin", SetMtime, Q_EROFS},
      {"fsync on a read-only mount", 0, "files/size-100.bin", kvfs_fsync, 0},
      {"write to a compressed file", 1, "compressed/text.txt", [](vnode* vp) { return WriteAt(vp, 0, 10); },
       Q_ENOTSUP},
      {"truncate of a compressed file", 1, "compressed/text.txt", [](vnode* vp) { return kvfs_truncate(vp, 5); },
       Q_ENOTSUP},
      {"truncate of a sparse file", 1, "files/sparse.bin", [](vnode* vp) { return kvfs_truncate(vp, 5); }, 0},
      {"a flag NTFS cannot keep", 1, "files/size-100.bin", [](vnode* vp) { return SetFlags(vp, UF_APPEND); },
       Q_EINVAL},
      {"hidden on the root: nothing to change", 1, "", [](vnode* vp) { return SetFlags(vp, UF_HIDDEN); }, 0},
      {"a write of nothing", 1, "files/size-100.bin", [](vnode* vp) { return WriteAt(vp, 1 << 20, 0); }, 0},
      {"a write whose end passes the largest offset", 1, "files/size-100.bin",
       [](vnode* vp) { return WriteAt(vp, (uint64_t{1} << 63) - 10, 100); }, Q_EFBIG},
      {"a negative offset", 1, "files/size-100.bin", [](vnode* vp) { return WriteAt(vp, uint64_t{1} << 63, 1); },
       Q_EINVAL},
  };
  TempDir dir;
  const std::string img = ScratchImage("c512", dir);
  const std::string before = Sha256Hex(RunCommand({"ntfscat", "-f", img, "files/size-100.bin"}).out);
  for (const ErrnoRow& r : rows) {
    SCOPED_TRACE(r.name);
    Mount(img, r.path, r.rw);
    EXPECT_EQ(r.expect, r.call(vp_));
    Unmount();
  }
  auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;
  EXPECT_EQ(before, Sha256Hex(RunCommand({"ntfscat", "-f", img, "files/size-100.bin"}).out));
}

}  // namespace
