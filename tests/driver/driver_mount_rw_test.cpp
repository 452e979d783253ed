// What a read-write mount sets up and changes on the volume, and the remount
// of a writable volume read-only.
//
// A read-write mount and unmount with no file touched changes only what it
// must: the $Volume record (dirty bit set, then cleared), $LogFile (emptied)
// and, where quotas are tracked, the quota defaults entry of $Quota/$Q (the
// out-of-date flag).  Every other byte of the image is the same afterwards;
// fsck_quillmere -n -f says consistent and ntfs-3g mounts it read-write.
// The quota defaults are forged into each state the mount reacts to, and the
// ones it refuses fail the mount with their log lines.
//
// Also: the next free security id (checked against the ids in
// $Secure/$SDS as ntfscat reads them), the change journal stamp, the
// remount of a writable volume read-only, and renaming the volume.

#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vfs_attr.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_secure.h"
#include "ntfs/driver/ntfs_sysfiles.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_endian.h"
#include "ntfs/layout/ntfs_quota.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/fixtures/forge/forge_volume.h"
#include "tests/support/test_support.h"

namespace {

using qm::forge::AttrRef;
using qm::forge::Extent;
using qm::testing::RunCommand;
using qm::testing::ScratchImage;
using qm::testing::TempDir;

constexpr uint32_t kIndexRoot = 0x90;
constexpr uint32_t kVolumeInformation = 0x70;
constexpr uint32_t kIndexAllocation = 0xA0;

// Where the quota defaults entry lies: its record and the offset of its data
// in the record (fixups undone).
struct QuotaDefaultsAt {
  uint64_t record = 0;
  uint32_t entry = 0;
  uint32_t data = 0;
};

// Finds the $INDEX_ROOT named "$Q" in records 16..63 and the entry with
// `key` in it (mkntfs and our formatter keep $Q's few entries in the root).
std::optional<QuotaDefaultsAt> FindQuotaDefaults(const qm::forge::Volume& v, uint32_t key = NTFS_QUOTA_DEFAULTS_ID) {
  for (uint64_t n = 16; n < 64; n++) {
    std::string rec;
    try {
      rec = v.ReadRecord(n);
    } catch (const qm::forge::ForgeError&) {
      continue;
    }
    if (rec.compare(0, 4, "FILE") != 0) continue;
    for (const AttrRef& a : qm::forge::Volume::Attributes(rec, v.record_size())) {
      if (a.type != kIndexRoot || a.name != u"$Q" || a.non_resident) continue;
      const uint32_t value = a.offset + ntfs_get_le16(rec.data() + a.offset + 20);
      const uint32_t header = value + 16;
      uint32_t e = header + ntfs_get_le32(rec.data() + header);
      const uint32_t end = header + ntfs_get_le32(rec.data() + header + 4);
      while (e + 16 <= end) {
        const uint16_t flags = ntfs_get_le16(rec.data() + e + 12);
        if (flags & 2) break;  // the end entry
        if (ntfs_get_le16(rec.data() + e + 10) == 4 && ntfs_get_le32(rec.data() + e + 16) == key) {
          return QuotaDefaultsAt{n, e, static_cast<uint32_t>(e + ntfs_get_le16(rec.data() + e))};
        }
        e += ntfs_get_le16(rec.data() + e + 8);
      }
    }
  }
  return std::nullopt;
}

// The version and flags of the quota defaults entry (or of the entry with
// `key`).
std::pair<uint32_t, uint32_t> QuotaDefaults(const std::string& img, uint32_t key = NTFS_QUOTA_DEFAULTS_ID) {
  qm::forge::Volume v(img, false);
  auto at = FindQuotaDefaults(v, key);
  if (!at) return {0, 0};
  const std::string rec = v.ReadRecord(at->record);
  return {ntfs_get_le32(rec.data() + at->data), ntfs_get_le32(rec.data() + at->data + NTFS_QUOTA_FLAGS_OFFSET)};
}

// How the defaults entry is damaged: its key moved to 2 (the entry is gone),
// or its data length cut to 40 bytes.
enum Damage { kIntact, kKeyMoved, kShortData };

void ForgeQuotaDefaults(const std::string& img, uint32_t version, uint32_t flags, Damage damage) {
  qm::forge::Volume v(img, true);
  auto at = FindQuotaDefaults(v);
  ASSERT_TRUE(at.has_value()) << "no quota defaults entry";
  std::string rec = v.ReadRecord(at->record);
  ntfs_put_le32(rec.data() + at->data, version);
  ntfs_put_le32(rec.data() + at->data + NTFS_QUOTA_FLAGS_OFFSET, flags);
  if (damage == kKeyMoved) ntfs_put_le32(rec.data() + at->entry + 16, 2);
  if (damage == kShortData) ntfs_put_le16(rec.data() + at->entry + 2, 40);
  v.WriteRecord(at->record, rec);
}

// The $Volume information flags as they are on disk.
uint16_t VolumeFlagsOnDisk(const std::string& img) {
  qm::forge::Volume v(img, false);
  const std::string rec = v.ReadRecord(3);
  const AttrRef a = qm::forge::Volume::FindAttribute(rec, v.record_size(), kVolumeInformation);
  return ntfs_get_le16(rec.data() + a.offset + ntfs_get_le16(rec.data() + a.offset + 20) + 10);
}

// A record with its fixups undone and its update sequence array blanked: what
// it holds, whatever the number of times it was written.
std::string RecordContent(const qm::forge::Volume& v, uint64_t n) {
  std::string rec = v.ReadRecord(n);
  const uint16_t usa = ntfs_get_le16(rec.data() + 4), count = ntfs_get_le16(rec.data() + 6);
  if (usa + 2u * count <= rec.size()) rec.replace(usa, 2u * count, 2u * count, '\0');
  return rec;
}

// What a read-write mount changed on an image, compared with a copy taken
// before: the MFT records whose content differs (a record rewritten with
// the same content does not count, nor do its neighbours in the same
// buffer), and image offsets (in 512-byte units) outside $MFT, $MFTMirr,
// $LogFile and the index blocks of `indexed` records that differ.
struct Changes {
  std::set<uint64_t> records;
  std::vector<uint64_t> elsewhere;
};

Changes Compare(const std::string& before_img, const std::string& after_img, const std::vector<uint64_t>& indexed) {
  Changes out;
  qm::forge::Volume was(before_img, false), now(after_img, false);
  std::vector<Extent> skip;
  std::vector<qm::forge::Run> runs;
  uint64_t size = 0;
  now.DataOf(0, &runs, &size);
  for (const Extent& e : now.MapRange(runs, 0, size)) skip.push_back(e);
  for (uint64_t n = 0; n < size / now.record_size(); n++) {
    std::string a, b;
    try {
      a = RecordContent(was, n);
      b = RecordContent(now, n);
    } catch (const qm::forge::ForgeError&) {
      a = was.ReadRecordRaw(n);
      b = now.ReadRecordRaw(n);
    }
    if (a != b) out.records.insert(n);
  }
  for (uint64_t n = 0; n < 4; n++) {
    for (const Extent& e : now.RecordExtents(n, true)) skip.push_back(e);
  }
  now.DataOf(2, &runs, &size);
  for (const Extent& e : now.MapRange(runs, 0, size)) skip.push_back(e);
  for (uint64_t n : indexed) {
    const std::string rec = now.ReadRecord(n);
    for (const AttrRef& a : qm::forge::Volume::Attributes(rec, now.record_size())) {
      if (a.type != kIndexAllocation || !a.non_resident) continue;
      for (const qm::forge::Run& r : qm::forge::Volume::DecodeRuns(rec, a)) {
        if (r.lcn >= 0) skip.push_back({static_cast<uint64_t>(r.lcn) * now.cluster_size(), static_cast<uint64_t>(r.length) * now.cluster_size()});
      }
    }
  }
  const std::string before = qm::testing::ReadFile(before_img), after = qm::testing::ReadFile(after_img);
  if (before.size() != after.size()) return {{}, {~0ull}};
  for (uint64_t at = 0; at < before.size(); at += 512) {
    if (memcmp(before.data() + at, after.data() + at, 512) == 0) continue;
    bool skipped = false;
    for (const Extent& e : skip) skipped = skipped || (at >= e.at && at < e.at + e.length);
    if (!skipped) out.elsewhere.push_back(at);
  }
  return out;
}

void ExpectConsistentAndNtfs3gWrites(const std::string& img, const TempDir& dir) {
  auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;
  EXPECT_NE(std::string::npos, fsck.out.find("The volume appears to be consistent.")) << fsck.out;
  // ntfs-3g mounts it read-write (it refuses a dirty volume or an unclean
  // log) and writes a file on it.
  const std::string mnt = dir.Join("ntfs-3g");
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
  auto mount = RunCommand({"ntfs-3g", "-o", "rw", img, mnt});
  ASSERT_EQ(0, mount.exit_code) << mount.out << mount.err;
  {
    std::ofstream out(mnt + "/after.txt");
    out << "after\n";
    EXPECT_TRUE(out.good());
  }
  EXPECT_EQ(0, RunCommand({"umount", mnt}).exit_code);
}

using MountRwTest = KvfsRwFixture;

// A volume made by our formatter, or a fixture copy.
std::string MakeImage(const std::string& kind, const TempDir& dir) {
  if (kind != "formatted") return ScratchImage(kind, dir);
  const std::string img = dir.Join("formatted.img");
  auto dev = kshim_test::TestDevice::File(img, 32u << 20);
  if (dev == nullptr || kvfs_format_host(dev->host(), "Marks", 4096, 0) != 0) return "";
  return img;
}

constexpr uint32_t kAsBefore = ~0u;

struct QuotaCase {
  const char* name;
  const char* image;
  uint32_t version, flags;  // forged into the defaults entry; version 0: as made
  uint32_t want_flags;      // after the mount and unmount; kAsBefore: unchanged
  int want_mount;           // kvfs_mount's answer
  const char* want_log;     // a line the mount logs, or ""
  Damage damage = kIntact;
  int rw = 1;               // 0: a read-only mount, which writes nothing
};

void PrintTo(const QuotaCase& c, std::ostream* os) { *os << c.name; }

class MountRwQuotaTest : public MountRwTest, public ::testing::WithParamInterface<QuotaCase> {};

// A mount and unmount: the quota defaults as the case says; after a
// read-write one no other record changed but $Volume's (same bytes, new
// sequence numbers) and no byte outside $MFT and $LogFile, the checker and
// ntfs-3g content; a refused mount logs why and leaves the volume marked
// dirty; a read-only mount writes nothing.
TEST_P(MountRwQuotaTest, OnlyTheBytesTheMountOwnsChange) {
  const QuotaCase& c = GetParam();
  TempDir dir;
  const std::string img = MakeImage(c.image, dir);
  ASSERT_FALSE(img.empty());
  if (c.version != 0) ForgeQuotaDefaults(img, c.version, c.flags, c.damage);
  const uint32_t key = c.damage == kKeyMoved ? 2 : NTFS_QUOTA_DEFAULTS_ID;
  const auto [version_before, flags_before] = QuotaDefaults(img, key);
  ASSERT_NE(0u, version_before) << "no quota defaults entry";
  std::optional<QuotaDefaultsAt> at;
  {
    qm::forge::Volume v(img, false);
    at = FindQuotaDefaults(v, key);
  }
  const std::string before = dir.Join("before.img");
  qm::testing::CopySparse(img, before);

  testing::internal::CaptureStderr();
  const int mounted = kvfs_mount(img.c_str(), c.rw, &h_);
  if (mounted == 0) {
    EXPECT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.want_mount, mounted) << log;
  if (*c.want_log != '\0') {
    EXPECT_NE(std::string::npos, log.find(c.want_log)) << log;
  }

  EXPECT_EQ(c.want_flags == kAsBefore ? flags_before : c.want_flags, QuotaDefaults(img, key).second);
  if (c.rw == 0) {
    EXPECT_TRUE(qm::testing::ReadFile(before) == qm::testing::ReadFile(img)) << "a read-only mount wrote";
    return;
  }
  if (mounted != 0) {
    // The refusal comes after the dirty bit was written: the volume stays
    // marked dirty, so that the next mount is read-only until it is checked.
    EXPECT_EQ(1, VolumeFlagsOnDisk(img) & 1) << "the dirty bit of a refused mount";
    return;
  }
  EXPECT_EQ(0, VolumeFlagsOnDisk(img) & 1) << "the dirty bit";
  // A marked entry changes the $Quota record, and $Quota's new times reach
  // its entry in $Extend (record 11 and its index blocks).  $Volume's record
  // holds the same bytes again.
  const bool marked = QuotaDefaults(img).second != flags_before;
  const Changes changes = Compare(before, img, marked ? std::vector<uint64_t>{11} : std::vector<uint64_t>{});
  std::set<uint64_t> allowed = {3};
  if (marked) allowed.insert({at->record, 11});
  for (uint64_t n : changes.records) {
    EXPECT_TRUE(allowed.count(n)) << "record " << n << " changed";
  }
  EXPECT_EQ(marked, changes.records.count(at->record) == 1) << "the $Quota record";
  std::string where;
  for (size_t i = 0; i < changes.elsewhere.size() && i < 8; i++) where += " " + std::to_string(changes.elsewhere[i]);
  EXPECT_TRUE(changes.elsewhere.empty()) << changes.elsewhere.size() << " sectors changed outside $MFT and $LogFile, at bytes" << where;
  ExpectConsistentAndNtfs3gWrites(img, dir);
}

const QuotaCase kQuotaCases[] = {
    {"formatted_as_made", "formatted", 0, 0, kAsBefore, 0, ""},
    {"mkntfs_as_made", "plain", 0, 0, kAsBefore, 0, ""},
    {"tracking_enabled", "plain", 2, NTFS_QUOTA_TRACKING_ENABLED, NTFS_QUOTA_TRACKING_ENABLED | NTFS_QUOTA_OUT_OF_DATE, 0, ""},
    {"tracking_requested", "formatted", 2, NTFS_QUOTA_TRACKING_REQUESTED | 1,
     NTFS_QUOTA_TRACKING_REQUESTED | 1 | NTFS_QUOTA_OUT_OF_DATE, 0, ""},
    {"pending_deletes", "plain", 2, NTFS_QUOTA_PENDING_DELETES, NTFS_QUOTA_PENDING_DELETES | NTFS_QUOTA_OUT_OF_DATE, 0, ""},
    {"already_out_of_date", "plain", 2, NTFS_QUOTA_TRACKING_ENABLED | NTFS_QUOTA_OUT_OF_DATE,
     NTFS_QUOTA_TRACKING_ENABLED | NTFS_QUOTA_OUT_OF_DATE, 0, ""},
    {"not_tracked", "plain", 2, 0x1, 0x1, 0, ""},
    {"version_1_refused", "plain", 1, NTFS_QUOTA_TRACKING_ENABLED, NTFS_QUOTA_TRACKING_ENABLED, Q_EIO,
     "Quota defaults entry version 0x1 is not supported."},
    {"version_3_refused", "formatted", 3, 0, 0, Q_EIO, "Failed to mark quotas out of date.  Run chkdsk."},
    {"no_defaults_entry_refused", "plain", 2, NTFS_QUOTA_TRACKING_ENABLED, NTFS_QUOTA_TRACKING_ENABLED, Q_ENOENT,
     "Quota defaults entry is not present.", kKeyMoved},
    {"short_defaults_entry_refused", "formatted", 2, NTFS_QUOTA_TRACKING_ENABLED, NTFS_QUOTA_TRACKING_ENABLED, Q_EIO,
     "Quota defaults entry size is invalid.  Run chkdsk.", kShortData},
    {"read_only_mount_marks_nothing", "plain", 2, NTFS_QUOTA_TRACKING_ENABLED, NTFS_QUOTA_TRACKING_ENABLED, 0, "",
     kIntact, 0},
};

INSTANTIATE_TEST_SUITE_P(Defaults, MountRwQuotaTest, ::testing::ValuesIn(kQuotaCases),
                         [](const testing::TestParamInfo<QuotaCase>& info) { return std::string(info.param.name); });

// ---- security ---------------------------------------------------------------------------

// The largest security id among the $SDS entries (ntfscat's view), 0 when
// there are none.  Entries are 16-byte aligned; a 256 KiB block is followed
// by its mirror copy.
uint32_t LargestSdsId(const std::string& img) {
  auto cat = RunCommand({"ntfscat", "-f", "-a", "0x80", "-n", "$SDS", img, "$Secure"});
  if (cat.exit_code != 0) return 0;
  const std::string& s = cat.out;
  uint32_t largest = 0;
  for (size_t block = 0; block < s.size(); block += 2 * 262144) {
    for (size_t at = block; at + 20 <= std::min(s.size(), block + 262144);) {
      const uint32_t id = ntfs_get_le32(s.data() + at + 4);
      const uint32_t len = ntfs_get_le32(s.data() + at + 16);
      if (len < 20 || ntfs_get_le64(s.data() + at + 8) != at) break;
      largest = std::max(largest, id);
      at += (len + 15) & ~15u;
    }
  }
  return largest;
}

class MountRwSecurityTest : public MountRwTest, public ::testing::WithParamInterface<const char*> {};

// The next free security id of a read-write mount is one above the largest
// id in use.
TEST_P(MountRwSecurityTest, TheNextSecurityIdFollowsTheLargestInUse) {
  TempDir dir;
  const std::string img = MakeImage(GetParam(), dir);
  ASSERT_FALSE(img.empty());
  const uint32_t largest = LargestSdsId(img);
  ASSERT_GE(largest, NTFS_FIRST_SECURITY_ID) << "no $SDS entries read";
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  ASSERT_EQ(0, kvfs_root(h_, &vp_));
  EXPECT_EQ(largest + 1, NTFS_MP(vnode_mount(vp_))->next_security_id);
}

INSTANTIATE_TEST_SUITE_P(Volumes, MountRwSecurityTest, ::testing::Values("formatted", "plain", "rich"));

// ---- the change journal stamp ----------------------------------------------------------

// The stamp on stand-in streams (no fixture tool writes a $UsnJrnl): a
// non-resident file plays $Max, a small one $J.  The journal id becomes the
// current time in NTFS units, the lowest valid usn $J's size; the rest of
// $Max is kept; a second call on the same mount writes nothing.
TEST_F(MountRwTest, TheStampWritesTheJournalIdAndLowestUsnOncePerMount) {
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  const std::string original = RunCommand({"ntfscat", "-f", img, "dir/data.bin"}).out;
  ASSERT_EQ(100000u, original.size());
  vnode* j = nullptr;
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
  ASSERT_EQ(0, kvfs_namei(h_, "dir/small.txt", &j));
  ntfs_volume* vol = NTFS_MP(vnode_mount(vp_));
  ASSERT_EQ(nullptr, vol->usnjrnl_max_ni) << "the fixture has a journal of its own";
  vol->usnjrnl_max_ni = NTFS_I(vp_);
  vol->usnjrnl_j_ni = NTFS_I(j);
  NVolClearFlags(vol, NTFS_VOL_USNJRNL_STAMPED);
  timespec t0, t1;
  clock_gettime(CLOCK_REALTIME, &t0);
  const int first = ntfs_usnjrnl_stamp(vol);
  clock_gettime(CLOCK_REALTIME, &t1);
  const bool stamped = (vol->flags.load() & NTFS_VOL_USNJRNL_STAMPED) != 0;
  ASSERT_EQ(0, kvfs_write(vp_, 16, "0123456789abcdef", 16, 0));  // overwritten by hand
  const int second = ntfs_usnjrnl_stamp(vol);
  vol->usnjrnl_max_ni = vol->usnjrnl_j_ni = nullptr;
  kvfs_put(j);
  EXPECT_EQ(0, first);
  EXPECT_TRUE(stamped);
  EXPECT_EQ(0, second);
  char now[32];
  uint64_t done = 0;
  ASSERT_EQ(0, kvfs_read(vp_, 0, now, sizeof now, &done));
  EXPECT_EQ(0, memcmp(now + 16, "0123456789abcdef", 16)) << "the second call wrote again";
  kvfs_put(vp_);
  vp_ = nullptr;
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;

  // The first stamp reached the disk before the hand-written bytes did:
  // check it through a volume mounted once more with a fresh stamp.
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
  ASSERT_EQ(0, kvfs_namei(h_, "dir/small.txt", &j));
  vol = NTFS_MP(vnode_mount(vp_));
  vol->usnjrnl_max_ni = NTFS_I(vp_);
  vol->usnjrnl_j_ni = NTFS_I(j);
  NVolClearFlags(vol, NTFS_VOL_USNJRNL_STAMPED);
  clock_gettime(CLOCK_REALTIME, &t0);
  EXPECT_EQ(0, ntfs_usnjrnl_stamp(vol));
  clock_gettime(CLOCK_REALTIME, &t1);
  vol->usnjrnl_max_ni = vol->usnjrnl_j_ni = nullptr;
  kvfs_put(j);
  kvfs_put(vp_);
  vp_ = nullptr;
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  const std::string after = RunCommand({"ntfscat", "-f", img, "dir/data.bin"}).out;
  ASSERT_EQ(original.size(), after.size());
  auto ntfs_time = [](const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100 + 116444736000000000ull;
  };
  const uint64_t id = ntfs_get_le64(after.data() + 16);
  EXPECT_GE(id, ntfs_time(t0) - 1);
  EXPECT_LE(id, ntfs_time(t1));
  EXPECT_EQ(6u, ntfs_get_le64(after.data() + 24)) << "the lowest valid usn: $J's size";
  EXPECT_EQ(original.substr(0, 16), after.substr(0, 16));
  EXPECT_EQ(original.substr(32), after.substr(32));
  auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;
}

// A change journal made for the test: ntfs-3g writes a file "xUsnJrnl" with
// a 32-byte "$Max" stream (maximum size 2 MiB, delta 64 KiB, lowest valid usn
// 0) and a sparse 1 MiB "$J" stream without clusters; its record then takes
// the place of $Extend/$Reparse's, named "$UsnJrnl" (same length, so the
// $Extend index keeps its order).  `max_length` cuts $Max's value.  The first
// file stays in the root: the two records share no clusters.
void ForgeUsnJrnl(const std::string& img, const TempDir& dir, uint32_t max_length) {
  const std::string mnt = dir.Join("usn-mnt");
  ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
  ASSERT_EQ(0, RunCommand({"ntfs-3g", "-o", "streams_interface=windows", img, mnt}).exit_code);
  {
    std::ofstream(mnt + "/xUsnJrnl");
    std::string max(32, '\0');
    ntfs_put_le64(max.data(), 2u << 20);
    ntfs_put_le64(max.data() + 8, 64u << 10);
    std::ofstream(mnt + "/xUsnJrnl:$Max", std::ios::binary) << max;
    std::ofstream(mnt + "/xUsnJrnl:$J");
    ASSERT_EQ(0, truncate((mnt + "/xUsnJrnl:$J").c_str(), 1 << 20));
  }
  ASSERT_EQ(0, RunCommand({"umount", mnt}).exit_code);
  // ntfs-3g writes the rest of the volume after the kernel let go of it.
  for (int i = 0; i < 500 && RunCommand({"fuser", "-s", img}).exit_code == 0; i++) usleep(10000);

  qm::forge::Volume v(img, true);
  auto file_name = [&](const std::string& rec) {
    const AttrRef a = qm::forge::Volume::FindAttribute(rec, v.record_size(), 0x30);
    return a.offset + ntfs_get_le16(rec.data() + a.offset + 20);
  };
  uint64_t source = 0, target = 0;
  for (uint64_t n = 16; n < 256 && (source == 0 || target == 0); n++) {
    std::string rec;
    try {
      rec = v.ReadRecord(n);
    } catch (const qm::forge::ForgeError&) {
      continue;
    }
    if (rec.compare(0, 4, "FILE") != 0 || !(ntfs_get_le16(rec.data() + 22) & 1)) continue;
    for (const AttrRef& a : qm::forge::Volume::Attributes(rec, v.record_size())) {
      if (a.type == kIndexRoot && a.name == u"$R") target = n;
    }
    const uint32_t fn = file_name(rec);
    if (rec[fn + 64] == 8 && rec.compare(fn + 66, 16, std::string("x\0U\0s\0n\0J\0r\0n\0l\0", 16)) == 0) source = n;
  }
  ASSERT_NE(0u, source);
  ASSERT_NE(0u, target);
  std::string rec = v.ReadRecord(source);
  const std::string old = v.ReadRecord(target);
  const std::string extend = v.ReadRecord(11);
  memcpy(rec.data() + 16, old.data() + 16, 2);                     // the sequence number $Extend names
  ntfs_put_le32(rec.data() + 44, static_cast<uint32_t>(target));  // the record's own number
  const uint32_t fn = file_name(rec);
  ntfs_put_le64(rec.data() + fn, 11 | static_cast<uint64_t>(ntfs_get_le16(extend.data() + 16)) << 48);
  rec[fn + 66] = '$';
  if (max_length != 32) {
    const AttrRef max = qm::forge::Volume::FindAttribute(rec, v.record_size(), 0x80, u"$Max");
    ntfs_put_le32(rec.data() + max.offset + 16, max_length);
  }
  v.WriteRecord(target, rec);
  // $Extend's entry for the record gets the new name (the whole key).
  std::string ext = extend;
  const AttrRef root = qm::forge::Volume::FindAttribute(ext, v.record_size(), kIndexRoot, u"$I30");
  const uint32_t header = root.offset + ntfs_get_le16(ext.data() + root.offset + 20) + 16;
  bool renamed = false;
  for (uint32_t e = header + ntfs_get_le32(ext.data() + header); !(ntfs_get_le16(ext.data() + e + 12) & 2);
       e += ntfs_get_le16(ext.data() + e + 8)) {
    if ((ntfs_get_le64(ext.data() + e) & 0xFFFFFFFFFFFFull) == target) {
      ASSERT_EQ(82, ntfs_get_le16(ext.data() + e + 10));
      ext.replace(e + 16, 82, rec, fn, 82);
      renamed = true;
    }
  }
  ASSERT_TRUE(renamed);
  v.WriteRecord(11, ext);
}

// The first read-write mount stamps $Max: the journal id is the time of the
// mount, the lowest valid usn $J's size; the rest of $Max is kept; the
// checker is content.  A $Max shorter than its header refuses the mount.
TEST_F(MountRwTest, AChangeJournalIsStampedAtTheReadWriteMount) {
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  ForgeUsnJrnl(img, dir, 32);
  auto max = [&] { return RunCommand({"ntfscat", "-f", "-a", "0x80", "-n", "$Max", img, "$Extend/$UsnJrnl"}).out; };
  const std::string before = max();
  ASSERT_EQ(32u, before.size());
  ASSERT_EQ(0u, ntfs_get_le64(before.data() + 24));
  timespec t0, t1;
  clock_gettime(CLOCK_REALTIME, &t0);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  clock_gettime(CLOCK_REALTIME, &t1);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  const std::string after = max();
  ASSERT_EQ(32u, after.size());
  auto ntfs_time = [](const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 10000000 + t.tv_nsec / 100 + 116444736000000000ull;
  };
  EXPECT_EQ(before.substr(0, 16), after.substr(0, 16));
  EXPECT_GE(ntfs_get_le64(after.data() + 16), ntfs_time(t0) - 1);
  EXPECT_LE(ntfs_get_le64(after.data() + 16), ntfs_time(t1));
  EXPECT_EQ(1u << 20, ntfs_get_le64(after.data() + 24)) << "the lowest valid usn";
  auto fsck = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
  EXPECT_EQ(0, fsck.exit_code) << fsck.out << fsck.err;

  // A read-write mount of the stamped volume finds nothing to stamp.
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  EXPECT_EQ(after, max());

  TempDir dir2;
  const std::string bad = ScratchImage("plain", dir2);
  ForgeUsnJrnl(bad, dir2, 16);
  testing::internal::CaptureStderr();
  const int refused = kvfs_mount(bad.c_str(), 1, &h_);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Q_EIO, refused) << log;
  EXPECT_NE(std::string::npos, log.find("Found corrupt $UsnJrnl/$DATA/$Max attribute")) << log;
  EXPECT_NE(std::string::npos, log.find("Failed to load $UsnJrnl.  Run chkdsk.")) << log;
}

// ---- remount read-only ------------------------------------------------------------------

// Data written and not synced reaches the disk, the dirty bit is cleared,
// later writes answer EROFS, reads go on; the volume is consistent.
// With errors found on the volume the dirty bit stays, for the checker.
class MountRwRemountTest : public MountRwTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MountRwRemountTest, RemountReadOnlyWritesBackClearsTheDirtyBitAndRefusesWrites) {
  const bool errors = GetParam();
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  ASSERT_EQ(0, kvfs_namei(h_, "dir/data.bin", &vp_));
  EXPECT_EQ(1, VolumeFlagsOnDisk(img) & 1) << "a writable volume is marked dirty";
  const std::string bytes(30000, 'q');
  ASSERT_EQ(0, kvfs_write(vp_, 90000, bytes.data(), bytes.size(), 0));

  mount_t mp = vnode_mount(vp_);
  if (errors) NVolSetErrors(NTFS_MP(mp), "test", 1);
  testing::internal::CaptureStderr();
  vfs_setflags(mp, MNT_RDONLY | MNT_UPDATE);
  const int err = ntfs_mount(mp, nullptr, 0, nullptr);
  vfs_clearflags(mp, MNT_UPDATE);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(0, err) << log;
  EXPECT_TRUE(NVolReadOnly(NTFS_MP(mp)));
  EXPECT_EQ(errors, log.find("Volume has errors.  Leaving volume marked dirty.  Run chkdsk.") != std::string::npos) << log;

  EXPECT_EQ(errors ? 1 : 0, VolumeFlagsOnDisk(img) & 1) << "the dirty bit after the remount";
  auto cat = RunCommand({"ntfscat", "-f", img, "dir/data.bin"});
  ASSERT_EQ(0, cat.exit_code) << cat.err;
  ASSERT_EQ(120000u, cat.out.size());
  EXPECT_EQ(bytes, cat.out.substr(90000));

  EXPECT_EQ(Q_EROFS, kvfs_write(vp_, 0, "x", 1, 0));
  EXPECT_EQ(Q_EROFS, kvfs_truncate(vp_, 10));
  char back[4] = {};
  uint64_t done = 0;
  EXPECT_EQ(0, kvfs_read(vp_, 90000, back, sizeof back, &done));
  EXPECT_EQ(0, memcmp(back, "qqqq", 4));
  // A second read-only request has nothing to do; read-write is refused.
  vfs_setflags(mp, MNT_RDONLY | MNT_UPDATE);
  EXPECT_EQ(0, ntfs_mount(mp, nullptr, 0, nullptr));
  vfs_clearflags(mp, MNT_RDONLY);
  EXPECT_EQ(Q_EROFS, ntfs_mount(mp, nullptr, 0, nullptr));
  vfs_clearflags(mp, MNT_UPDATE);
  vfs_setflags(mp, MNT_RDONLY);

  kvfs_put(vp_);
  vp_ = nullptr;
  const std::string at_remount = qm::testing::ReadFile(img);
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  EXPECT_TRUE(at_remount == qm::testing::ReadFile(img)) << "the unmount of the read-only volume wrote";
  if (!errors) ExpectConsistentAndNtfs3gWrites(img, dir);
}

INSTANTIATE_TEST_SUITE_P(Volumes, MountRwRemountTest, ::testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "with_errors" : "clean"; });

// ---- renaming the volume ------------------------------------------------------------------

// The volume's name as the driver reports it.
std::string DriverVolumeName(mount_t mp) {
  std::vector<char> name(1024, '\0');
  vfs_attr fsa{};
  fsa.f_active = VFSATTR_f_vol_name;
  fsa.f_vol_name = name.data();
  EXPECT_EQ(0, ntfs_vfsops.vfs_getattr(mp, &fsa, nullptr));
  EXPECT_NE(0u, fsa.f_supported & VFSATTR_f_vol_name);
  return name.data();
}

int RenameVolume(mount_t mp, const std::string& name) {
  std::string copy = name;
  vfs_attr fsa{};
  fsa.f_active = VFSATTR_f_vol_name;
  fsa.f_vol_name = copy.data();
  const int err = ntfs_vfsops.vfs_setattr(mp, &fsa, nullptr);
  EXPECT_EQ(err == 0, (fsa.f_supported & VFSATTR_f_vol_name) != 0) << name;
  return err;
}

struct VolumeNameCase {
  const char* what;
  std::string name;   // asked for
  int err;            // the rename's answer
  std::string shown;  // the name after it, as ntfsinfo and our driver read it after the unmount
  bool attribute;     // whether $Volume keeps a $VOLUME_NAME
};

// Each rename on a mount of its own, in order; after each unmount ntfs-3g's
// ntfsinfo reads the name (and whether $Volume holds the attribute), our
// driver mounted again reads the same, and at the end the volume is
// consistent and ntfs-3g writes to it.
TEST_F(MountRwTest, RenamingTheVolumeStoresTheComposedNameOrRefusesIt) {
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  const std::string longest(128, 'x');
  const VolumeNameCase cases[] = {
      {"plain", "Archive 2026", 0, "Archive 2026", true},
      {"its own name again", "Archive 2026", 0, "Archive 2026", true},
      {"stored composed", "Cafe\xCC\x81 Fotos", 0, "Caf\xC3\xA9 Fotos", true},
      {"the longest $AttrDef allows", longest, 0, longest, true},
      {"one unit longer", longest + "y", Q_ENAMETOOLONG, longest, true},
      {"more units than any name", std::string(300, 'z'), Q_ENAMETOOLONG, longest, true},
      {"malformed UTF-8", "bad\xFF\xFE", Q_EINVAL, longest, true},
      {"shorter again", "Ab", 0, "Ab", true},
      {"empty: the attribute goes", "", 0, "", false},
      {"a name again after none", "Back", 0, "Back", true},
  };
  for (const VolumeNameCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
    mount_t mp = h_->mp;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.err, RenameVolume(mp, c.name));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.err != 0, log.find("Failed to set the name of the volume to") != std::string::npos) << log;
    if (c.err == 0) {
      EXPECT_EQ(c.name, DriverVolumeName(mp));
    }
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;

    auto info = RunCommand({"ntfsinfo", "-m", img});
    ASSERT_EQ(0, info.exit_code) << info.err;
    EXPECT_NE(std::string::npos, info.out.find("\tVolume Name: " + c.shown + "\n")) << info.out;
    auto record = RunCommand({"ntfsinfo", "-i", "3", img});
    ASSERT_EQ(0, record.exit_code) << record.err;
    EXPECT_EQ(c.attribute, record.out.find("$VOLUME_NAME") != std::string::npos) << record.out;
    ASSERT_EQ(0, kvfs_mount(img.c_str(), 0, &h_));
    EXPECT_EQ(c.shown, DriverVolumeName(h_->mp));
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
  }
  ExpectConsistentAndNtfs3gWrites(img, dir);
}

// A read-only mount refuses a new name and keeps the old one; a request
// without a name changes nothing.
TEST_F(MountRwTest, RenamingTheVolumeNeedsAWritableMountAndAName) {
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 0, &h_));
  const std::string before = DriverVolumeName(h_->mp);
  EXPECT_EQ(Q_EROFS, RenameVolume(h_->mp, before + "2"));
  EXPECT_EQ(0, RenameVolume(h_->mp, before)) << "the name it has needs no write";
  EXPECT_EQ(before, DriverVolumeName(h_->mp));
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;

  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  vfs_attr fsa{};
  fsa.f_active = VFSATTR_f_blocks;
  EXPECT_EQ(0, ntfs_vfsops.vfs_setattr(h_->mp, &fsa, nullptr));
  EXPECT_EQ(0u, fsa.f_supported);
  EXPECT_EQ(before, DriverVolumeName(h_->mp));
}

// A volume without an object id has the name-based UUID of its serial
// number, derived when it is asked for (that the mount takes no digest is
// module_rw_mount_test's RwMountTest.AnIdleReadWriteMountOpensNoDigestLibrary).
TEST_F(MountRwTest, TheUuidOfAVolumeWithoutObjectIdComesFromItsSerialNumber) {
  TempDir dir;
  const std::string img = ScratchImage("plain", dir);
  std::ifstream in(img, std::ios::binary);
  uint8_t boot[512];
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(boot), sizeof boot));
  ASSERT_EQ(0, kvfs_mount(img.c_str(), 1, &h_));
  vfs_attr fsa{};
  fsa.f_active = VFSATTR_f_uuid;
  ASSERT_EQ(0, ntfs_vfsops.vfs_getattr(h_->mp, &fsa, nullptr));
  ASSERT_NE(0u, fsa.f_supported & VFSATTR_f_uuid);
  // SHA-1 over the namespace, "NTFS" and the serial number (boot sector
  // offset 0x48, little-endian as on disk), as a version 5 UUID.
  static const uint8_t ns[16] = {0xb3, 0xe2, 0x0f, 0x39, 0xf2, 0x92, 0x11, 0xd6,
                                 0x97, 0xa4, 0x00, 0x30, 0x65, 0x43, 0xec, 0xac};
  kshim_sha1_ctx sha;
  unsigned char digest[CC_SHA1_DIGEST_LENGTH];
  kshim_sha1_init(&sha);
  kshim_sha1_update(&sha, ns, sizeof ns);
  kshim_sha1_update(&sha, "NTFS", 4);
  kshim_sha1_update(&sha, boot + 0x48, 8);
  kshim_sha1_final(digest, &sha);
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
  EXPECT_EQ(0, std::memcmp(fsa.f_uuid, digest, 16));
  vfs_attr again{};
  again.f_active = VFSATTR_f_uuid;
  ASSERT_EQ(0, ntfs_vfsops.vfs_getattr(h_->mp, &again, nullptr));
  EXPECT_EQ(0, std::memcmp(again.f_uuid, digest, 16));
}

}  // namespace
