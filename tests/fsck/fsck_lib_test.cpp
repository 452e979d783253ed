// The checker's library entry point over a volume reached through host I/O
// callbacks (as the file-system module calls it): every line reaches the
// line callback, the last one included; modes it does not serve answer 8
// without a line; a hibernation discard writes through the host.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_deleted.h"
#include "fsck/fsck_journal.h"
#include "fsck/testing/fsck_test_host.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/test_device.h"
#include "tests/support/test_support.h"

namespace {

// The volume in memory under the platform's test device, which counts the
// writes and flushes the checker makes.
struct Host {
  // Declared before dev, which holds a raw pointer to it: members are destroyed in reverse order,
  // so the wrapper goes first.
  std::unique_ptr<qm::blockdev::MemoryDevice> mem;
  std::unique_ptr<qm::blockdev::TestDevice> dev;
  explicit Host(std::vector<uint8_t> bytes = {}) { Set(std::move(bytes)); }
  // Copies the bytes only. The copy gets devices of its own, so editing it leaves the source image
  // as it was.
  Host(const Host& other) { Set(other.mem->bytes()); }
  void Set(std::vector<uint8_t> bytes) {
    // The old wrapper is dropped before the memory it points to is replaced, so it is at no time
    // left with a dangling pointer.
    dev.reset();
    mem = std::make_unique<qm::blockdev::MemoryDevice>(std::move(bytes));
    dev = std::make_unique<qm::blockdev::TestDevice>(mem.get());
  }
  uint8_t* bytes() { return mem->data(); }
  uint64_t size() const { return mem->Size(); }
  int writes() const { return static_cast<int>(dev->writes()); }
  int flushes() const { return static_cast<int>(dev->flushes()); }
};

std::vector<std::string> g_lines;
// Keeps its own copy of the text, so a line stays readable after the checker has reused or freed
// its buffer. The context argument is ignored, as Check passes null for it.
void Collect(void*, const char* line) { g_lines.emplace_back(line); }

// Answers false and leaves the host untouched when the image is absent; the callers then skip
// their test instead of failing it.
bool Load(const char* image, Host* h) {
  std::string p = qm::testing::FixturePath(image);
  if (!std::filesystem::exists(p)) return false;
  const std::string bytes = qm::testing::ReadFile(p);
  h->Set(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  return true;
}

int Check(Host* h, char mode, int force) {
  // Emptied first, so g_lines holds the lines of the latest call alone. The device's counters are
  // not reset here and add up over calls on one host.
  g_lines.clear();
  return quillmere_check(fsck_test_host_ctx(h->dev.get()), fsck_test_host_io, fsck_test_host_flush,
                         h->size(), 512, "vol", mode, force, Collect, nullptr);
}

TEST(FsckLibTest, ReadOnlyModesDeliverEveryLine) {
  Host h;
  if (!Load("plain", &h)) GTEST_SKIP() << "fixture images not built";
  EXPECT_EQ(Check(&h, 'q', 0), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "** vol: volume is clean; $LogFile: empty.");

  EXPECT_EQ(Check(&h, 'n', 1), 0);
  ASSERT_FALSE(g_lines.empty());
  // rfind with start position 0 can match at index 0 only, which makes this a starts-with test;
  // the rest of the line is left open.
  EXPECT_EQ(g_lines.front().rfind("** vol: NTFS 3.1, 4096-byte clusters, ", 0), 0u) << g_lines.front();
  EXPECT_EQ(g_lines.back(), "** The volume appears to be consistent.");

  EXPECT_EQ(Check(&h, 'W', 0), 0);
  EXPECT_EQ(g_lines.back(), "** Windows hibernation: not hibernated.");
  // The counters have run since Load, so zero here covers the q, n and W calls together.
  EXPECT_EQ(h.writes(), 0);
  EXPECT_EQ(h.flushes(), 0);
}

TEST(FsckLibTest, UnservedModesAndUnreadableVolumesAnswerEight) {
  Host h;
  if (!Load("plain", &h)) GTEST_SKIP() << "fixture images not built";
  for (char mode : {'J', 'j', 'D', 'x', '\0'}) {
    EXPECT_EQ(Check(&h, mode, 0), 8) << mode;
    EXPECT_TRUE(g_lines.empty()) << mode;
  }
  // A megabyte of zeros has no boot sector to recognise. The answer is 8, the same as for an
  // unserved mode, but here a line gives the reason.
  Host blank(std::vector<uint8_t>(1 << 20, 0));
  EXPECT_EQ(Check(&blank, 'n', 1), 8);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(g_lines.back(), "** vol: cannot read an NTFS volume.");
}

TEST(FsckLibTest, DirtyVolumeAnswersThreeToQ) {
  Host h;
  if (!Load("plain", &h)) GTEST_SKIP() << "fixture images not built";
  fsck_volume vol;
  ASSERT_EQ(fsck_vol_open_host(&vol, fsck_test_host_ctx(h.dev.get()), fsck_test_host_io,
                               fsck_test_host_flush, h.size(), 512, 0),
            0);
  ASSERT_EQ(fsck_vol_load(&vol), 0);
  // Flag 1 is NTFS's dirty bit. It is written through the same device that the check below reads,
  // so the q call meets it as stored on the volume.
  ASSERT_EQ(fsck_volume_flags_write(&vol, 1), 0);
  fsck_vol_close(&vol);
  EXPECT_EQ(Check(&h, 'q', 0), 3);
  EXPECT_EQ(g_lines.back(), "** vol: volume is dirty; $LogFile: empty.");
}

TEST(FsckLibTest, HibernationIsDiscardedThroughTheHost) {
  Host h;
  if (!Load("hiber", &h)) GTEST_SKIP() << "fixture images not built";
  EXPECT_EQ(Check(&h, 'W', 0), 3);
  EXPECT_EQ(g_lines.back(), "** Windows hibernation: hibernated.");
  EXPECT_EQ(Check(&h, 'H', 0), 0);
  // The discard has to reach the device through the write and flush callbacks. The last W call
  // then reads the same bytes back and no longer finds a hibernated system.
  EXPECT_GT(h.writes(), 0);
  EXPECT_GT(h.flushes(), 0);
  EXPECT_EQ(Check(&h, 'W', 0), 0);
}

// Like Check, but the outcome is one message written into the caller's buffer; no line callback is
// involved and g_lines keeps what it had.
int Prepare(Host* h, char* text, size_t size) {
  return quillmere_log_prepare(fsck_test_host_ctx(h->dev.get()), fsck_test_host_io, fsck_test_host_flush, h->size(),
                               512, text, size);
}

// Whether a text matches a pattern in which '*' stands for any characters.
bool Matches(const std::string& pattern, const std::string& text) {
  // Only the first star is a wildcard; a later one would be compared as a plain character. Without
  // a star the whole text must be equal.
  size_t star = pattern.find('*');
  if (star == std::string::npos) return pattern == text;
  std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  // The length test comes first so that head and tail cannot share characters: "ab*ba" needs four,
  // so "aba" does not match. It also keeps the subtraction below from wrapping around on a text
  // shorter than the tail.
  return text.size() >= head.size() + tail.size() && text.compare(0, head.size(), head) == 0 &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The log preparation before a read-write mount, over the host callbacks.
// Each row starts from an image put into a state by qntfs-forge.
TEST(FsckLibTest, LogPrepareLeavesALogTheJournalCanOpen) {
  struct Row {
    const char* image;
    std::vector<std::vector<std::string>> forge;  // qntfs-forge commands, IMG appended after the verb
    int result;
    const char* text;
    bool writes;
    // Null skips the look, as in the replay row.
    const char* state_after;  // the $LogFile state text quillmere_check -q shows afterwards
  } rows[] = {
      {"plain", {}, 0, "$LogFile was emptied: new clean log (journal on)", true, "clean"},
      {"plain", {{"log", "idle"}}, 0,
       "$LogFile in use, nothing to replay: marked clean, as Windows does (clean)", true, "clean"},
      {"plain", {{"log", "idle", "--major", "2"}}, 0,
       "$LogFile in use, nothing to replay: marked clean and emptied, as fsck -j: new clean log (journal on)", true,
       "clean"},
      {"plain", {{"set-dirty"}}, 4,
       "$LogFile was emptied: left emptied (dirty or hibernated volume, or a write failed: journal off)", false,
       "empty"},
      {"plain", {{"log", "replay"}, {"set-dirty"}}, 0, "$LogFile records after the checkpoint (*): left as it is",
       false, nullptr},
      {"hiber", {{"log", "idle"}}, 0, "$LogFile in use, nothing to replay: left as it is (Windows is hibernated)",
       false, "in use, nothing to replay"},
      {"plain", {{"log", "checkpoint-v2"}}, 0, "$LogFile checkpoint version 2.0: left as it is", false,
       "checkpoint version 2.0"},
  };
  for (const Row& row : rows) {
    std::string what = row.image;
    // Builds the trace label from the image and at most two words of each command, for example
    // "plain log replay set-dirty".
    for (const auto& f : row.forge) what += " " + f[0] + (f.size() > 1 ? " " + f[1] : "");
    SCOPED_TRACE(what);
    qm::testing::TempDir dir;
    std::string img;
    try {
      img = qm::testing::ScratchImage(row.image, dir);
    } catch (const std::exception&) {
      // Skipping returns from the test body, so the rows after this one are not run either.
      GTEST_SKIP() << "fixture images not built";
    }
    for (const auto& f : row.forge) {
      // The image goes between the verb and its arguments: {"log", "idle"} runs as log IMG idle.
      // Commands run in row order, each on the result of the one before.
      std::vector<std::string> argv = {qm::testing::ForgePath(), f[0], img};
      argv.insert(argv.end(), f.begin() + 1, f.end());
      auto r = qm::testing::RunCommand(argv);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // Read only after the forge commands, so the host starts from the forged state. From here on
    // the work is done in memory and not on the file.
    const std::string image = qm::testing::ReadFile(img);
    Host h(std::vector<uint8_t>(image.begin(), image.end()));
    char text[160];
    int rc = Prepare(&h, text, sizeof text);
    EXPECT_EQ(rc, row.result);
    EXPECT_TRUE(Matches(row.text, text)) << text;
    // Taken before the q call below adds I/O of its own. The host is new in each row, so the count
    // belongs to Prepare.
    EXPECT_EQ(h.writes() != 0, row.writes);
    if (row.state_after != nullptr) {
      // The answer is ignored because it also depends on the volume's state, a dirty volume giving
      // 3 for instance; only the log text matters here.
      Check(&h, 'q', 0);
      ASSERT_FALSE(g_lines.empty());
      // The closing full stop is part of the search, so "clean" does not match a longer state text
      // that merely begins with that word.
      EXPECT_NE(g_lines.back().find(std::string("$LogFile: ") + row.state_after + "."), std::string::npos)
          << g_lines.back();
    }
  }
  Host blank(std::vector<uint8_t>(1 << 20, 0));
  char text[160];
  EXPECT_EQ(Prepare(&blank, text, sizeof text), 8);
  EXPECT_STREQ(text, "cannot read the volume");
}

// Same calling pattern as Prepare: the answer is returned and the message goes into the caller's
// buffer.
int DeletedPremount(Host* h, char* text, size_t size) {
  return quillmere_deleted_premount(fsck_test_host_ctx(h->dev.get()), fsck_test_host_io, fsck_test_host_flush,
                                    h->size(), 512, text, size);
}

// The clean-up before a read-write mount looks for entries in
// $Extend\$Deleted once and reads the log's restart pages once where it
// writes nothing after its look (it looked twice, and read the restart pages
// at each of three looks at the log); where it writes, it looks again.  Its
// answer, text and writes are as they were in every row.
TEST(FsckLibTest, DeletedPremountReadsWhatItLookedAtOnceUnlessItWrote) {
  // One row sets up an image, then states the expected answer, message and I/O. None of these
  // texts has a star, so Matches compares them whole.
  struct Row {
    const char* image;
    const char* forge;  // a qntfs-forge verb, IMG appended after it, or null
    bool log_prepared;  // the log made clean first, as the first read-write mount leaves it
    bool mirror_differs;
    int result;
    const char* text;
    bool writes;
    bool reads_once;  // every read past the boot sector and $MFT's first records is made once
  } rows[] = {
      {"plain", nullptr, false, false, 0, "$Extend\\$Deleted empty", false, true},
      {"plain", nullptr, true, false, 0, "$Extend\\$Deleted empty", false, true},
      {"plain", "set-dirty", false, false, 0, "$Extend\\$Deleted empty", false, true},
      {"plain", nullptr, true, true, 0, "$Extend\\$Deleted empty; $MFTMirr: 1 record(s) copied from $MFT", true,
       false},
      {"deleted", nullptr, true, false, 0,
       "$Extend\\$Deleted had entries ($LogFile clean): left (journal not clean, dirty volume or LFS 2.0)", true,
       false},
      {"deleted", nullptr, false, false, 0,
       "$Extend\\$Deleted had entries ($LogFile empty): left (journal not clean, dirty volume or LFS 2.0)", true,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.image) + (row.forge ? std::string(" ") + row.forge : "") +
                 (row.log_prepared ? " log prepared" : "") + (row.mirror_differs ? " mirror" : ""));
    qm::testing::TempDir dir;
    std::string img;
    try {
      img = qm::testing::ScratchImage(row.image, dir);
    } catch (const std::exception&) {
      GTEST_SKIP() << "fixture images not built";
    }
    if (row.forge != nullptr) {
      auto r = qm::testing::RunCommand({qm::testing::ForgePath(), row.forge, img});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    const std::string image = qm::testing::ReadFile(img);
    Host h(std::vector<uint8_t>(image.begin(), image.end()));
    const uint8_t* b = h.bytes();
    // Bytes per sector, little-endian at offset 11, times sectors per cluster at offset 13; 512
    // times 8 would give 4096.
    const uint64_t cluster = static_cast<uint64_t>(b[11] | (b[12] << 8)) * b[13];
    uint64_t mft_lcn = 0, mirror_lcn = 0;
    // The boot sector holds the cluster numbers of $MFT at offset 48 and of $MFTMirr at 56. The
    // copy takes the bytes as they lie, which relies on a little-endian host.
    std::memcpy(&mft_lcn, b + 48, 8);
    std::memcpy(&mirror_lcn, b + 56, 8);
    const uint64_t mft = mft_lcn * cluster;
    if (row.log_prepared) {
      char prepared[160];
      ASSERT_EQ(Prepare(&h, prepared, sizeof prepared), 0) << prepared;
    }
    if (row.mirror_differs) {
      // XOR with a non-zero value always changes the byte, so the mirror is sure to differ from
      // $MFT if they agreed before. Records are 1024 bytes, hence the offset of record 1.
      const uint8_t x = b[mirror_lcn * cluster + 1024 + 0x100] ^ 0x5A;  // record 1's copy, past its header
      h.dev->Poke(mirror_lcn * cluster + 1024 + 0x100, &x, 1);
    }
    // Done after the log preparation and the mirror edit, so that the counts and the operation
    // list below cover the clean-up call alone.
    h.dev->ResetCounters();
    char text[160];
    EXPECT_EQ(DeletedPremount(&h, text, sizeof text), row.result);
    EXPECT_TRUE(Matches(row.text, text)) << text;
    EXPECT_EQ(h.writes() != 0, row.writes);
    // Keyed by exact offset and length: two reads of the same range give a count of 2, while
    // overlapping reads of different lengths are separate entries.
    std::map<std::pair<uint64_t, uint64_t>, int> reads;
    for (const auto& op : h.dev->ops()) {
      if (op.kind == qm::blockdev::TestDevice::kRead) reads[{op.offset, op.length}]++;
    }
    int twice = 0;
    for (const auto& [range, n] : reads) {
      // The first sixteen records of 1024 bytes, 16 KiB from the start of $MFT, may be read
      // repeatedly, as may whatever is read at offset 0.
      const bool first_records = range.first >= mft && range.first < mft + 16 * 1024;
      // Counts ranges and not extra reads, so a range read three times adds one.
      if (range.first != 0 && !first_records && n > 1) twice++;
    }
    if (row.reads_once) {
      EXPECT_EQ(twice, 0) << "ranges read more than once";
    } else {
      // A repeated read is required here, not just allowed: after writing, the clean-up must not
      // rely on what it read earlier.
      EXPECT_GT(twice, 0) << "a look after a write reads again";
    }
  }
}

}  // namespace

namespace {

// Loads plain.img through the host after an edit of its bytes; answers the
// load's result and what it printed.
struct LoadResult {
  // The result of the open if that failed, otherwise that of the load.
  int rc;
  std::string err;
  // Left open by Load so that the test can inspect it; the caller closes it, after a refused load
  // too.
  fsck_volume vol;
};

void Load(Host* h, LoadResult* out) {
  // Capture spans both the open and the load, since either may print. It has to be ended before
  // another begins, so nothing returns early in between.
  testing::internal::CaptureStderr();
  out->rc = fsck_vol_open_host(&out->vol, fsck_test_host_ctx(h->dev.get()), fsck_test_host_io,
                               fsck_test_host_flush, h->size(), 512, 1);
  if (out->rc == 0) out->rc = fsck_vol_load(&out->vol);
  out->err = testing::internal::GetCapturedStderr();
}

// Each boot sector rule is met twice: with the backup boot sector (the
// image's last sector) damaged the same way the load refuses the volume;
// with the backup intact it loads from the backup and says why.
TEST(FsckLoadTest, BootSectorRulesAndDamagedSystemFiles) {
  // Loaded once and copied for each case, so no case sees the damage done by another.
  Host base;
  if (!Load("plain", &base)) GTEST_SKIP() << "fixture images not built";
  auto b = [](Host& h) { return h.bytes(); };
  // Sizes in the boot sector may be stored as negative powers of two. In the first case 0xF4 is
  // -12 as a signed byte, so 2^12 = 4096 sectors of 4096 bytes make a 16 MiB cluster. In the
  // second, 0xF8 is -8, which gives records of 256 bytes.
  struct BootCase {
    const char* what;
    // Takes a bare sector pointer so that one edit can be applied to the primary sector and to the
    // backup alike.
    std::function<void(uint8_t* sector)> edit;
    const char* err;
  } boot_cases[] = {
      {"16 MiB clusters", [](uint8_t* s) { ntfs_put_le16(s + 11, 4096); s[13] = 0xF4; },
       "boot sector: unsupported geometry\n"},
      {"256-byte records", [](uint8_t* s) { s[64] = 0xF8; }, "boot sector: unsupported geometry\n"},
      {"3 sectors per cluster", [](uint8_t* s) { s[13] = 3; }, "boot sector: unsupported geometry\n"},
      {"no signature", [](uint8_t* s) { s[510] = 0; }, "no NTFS boot sector\n"},
      {"volume larger than the device", [](uint8_t* s) { ntfs_put_le64(s + 40, 1ull << 40); },
       "boot sector: the volume is larger than the device\n"},
      {"$MFT at cluster 0", [](uint8_t* s) { ntfs_put_le64(s + 48, 0); }, "boot sector: $MFT or $MFTMirr outside the volume\n"},
      // Another file system's boot sector: the backup of an NTFS volume
      // formatted (or wiped) over is not taken.
      {"zeroed", [](uint8_t* s) { memset(s, 0, 512); }, "no NTFS boot sector\n"},
      {"FAT", [](uint8_t* s) { memcpy(s + 3, "mkfs.fat", 8); }, "no NTFS boot sector\n"},
  };
  for (auto& c : boot_cases) {
    for (bool backup_too : {true, false}) {
      Host h = base;
      c.edit(b(h));
      if (backup_too) c.edit(b(h) + h.size() - 512);
      LoadResult r;
      Load(&h, &r);
      std::string reason(c.err);
      // Drops the newline, because the warning quotes the reason inside parentheses.
      reason.pop_back();
      // For these two the backup is not taken, so the load is refused in both passes and the
      // message carries a "host volume: " prefix that c.err lacks.
      const bool other = std::string(c.what) == "zeroed" || std::string(c.what) == "FAT";
      if (backup_too || other) {
        EXPECT_EQ(r.rc, -1) << c.what;
        EXPECT_EQ(r.err, other ? "host volume: no NTFS boot sector\n" : c.err) << c.what;
      } else {
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(r.err, "warning: the primary boot sector is damaged (" + reason + "); the backup boot sector is used\n")
            << c.what;
        EXPECT_EQ(r.vol.boot_from_backup, 1) << c.what;
        // The geometry must come from the intact backup: with three sectors per cluster in the
        // primary, for instance, this value could not be reached.
        EXPECT_EQ(r.vol.cluster_size, 4096u) << c.what;
        EXPECT_GT(r.vol.record_count, 16u) << c.what;
      }
      fsck_vol_close(&r.vol);
    }
  }

  struct Case {
    const char* what;
    std::function<void(Host&)> edit;
    int rc;
    const char* err;
    // One bit for each record taken from the mirror, 1 shifted left by the record number: record 0
    // gives 1, record 1 gives 2, record 2 gives 4. It is compared only when the load succeeds.
    uint16_t from_mirror;
  } cases[] = {
      {"as made", [](Host&) {}, 0, "", 0},
      {"$MFT record 0 torn", [&](Host& h) {
         int64_t mft = static_cast<int64_t>(ntfs_get_le64(b(h) + 48)) * 4096;
         // The last two bytes of each 512-byte sector of a record must match its update sequence
         // number. Flipping byte 510 breaks that for the first sector, as an interrupted write
         // would.
         b(h)[mft + 510] ^= 0xFF;
       }, 0, "warning: $MFT record 0 is damaged in $MFT; its $MFTMirr copy is used\n", 1},
      {"$MFT record 0 torn in both copies", [&](Host& h) {
         // Offsets 48 and 56 lead to $MFT and $MFTMirr, so both copies of record 0 are torn and
         // there is nothing to fall back on.
         for (int at : {48, 56}) b(h)[static_cast<int64_t>(ntfs_get_le64(b(h) + at)) * 4096 + 510] ^= 0xFF;
       }, -1, "$MFT record 0 is unreadable\n", 0},
      {"$MFTMirr's record damaged in $MFT", [&](Host& h) {
         int64_t mft = static_cast<int64_t>(ntfs_get_le64(b(h) + 48)) * 4096;
         // Overwrites the four-byte signature at the start of record 1, which is $MFTMirr's own
         // record.
         memcpy(b(h) + mft + 1024, "XXXX", 4);
       }, 0, "warning: $MFTMirr's own record is damaged in $MFT; its $MFTMirr copy is used\n", 2},
      {"$MFTMirr unreadable", [&](Host& h) {
         // With record 1 damaged in both places the mirror cannot be located, yet the load goes on
         // without it and reports no mirrored records.
         for (int at : {48, 56}) memcpy(b(h) + static_cast<int64_t>(ntfs_get_le64(b(h) + at)) * 4096 + 1024, "XXXX", 4);
       }, 0, "warning: $MFTMirr unreadable\n", 0},
      {"$LogFile's record zeroed in $MFT", [&](Host& h) {
         // Record 2 starts 2048 bytes into $MFT; its mirror copy is left intact.
         memset(b(h) + static_cast<int64_t>(ntfs_get_le64(b(h) + 48)) * 4096 + 2048, 0, 1024);
       }, 0, "warning: $LogFile is damaged in $MFT; its $MFTMirr copy is used\n", 4},
      {"$UpCase unreadable", [&](Host& h) {
         int64_t mft = static_cast<int64_t>(ntfs_get_le64(b(h) + 48)) * 4096;
         // Record 10 lies beyond the four mirrored records, so no copy can stand in. The load
         // still succeeds, with a null table.
         memcpy(b(h) + mft + 10 * 1024, "XXXX", 4);
       }, 0, "warning: $UpCase unreadable; index order is not checked and no index is rebuilt\n", 0},
  };
  for (auto& c : cases) {
    Host h = base;
    c.edit(h);
    LoadResult r;
    Load(&h, &r);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(r.vol.cluster_size, 4096u) << c.what;
      EXPECT_EQ(r.vol.record_size, 1024u) << c.what;
      EXPECT_EQ(r.vol.mirror_records, std::string(c.what) == "$MFTMirr unreadable" ? 0 : 4) << c.what;
      EXPECT_EQ(r.vol.upcase != nullptr, std::string(c.what) != "$UpCase unreadable") << c.what;
      if (std::string(c.what) == "as made") {
        // The table is the volume's $UpCase unit by unit, as ntfs-3g reads it.
        const auto cat = qm::testing::RunCommand({"ntfscat", qm::testing::FixturePath("plain"), "$UpCase"});
        ASSERT_EQ(cat.exit_code, 0) << cat.err;
        ASSERT_NE(r.vol.upcase, nullptr);
        // Two bytes per unit, so 65536 units need 131072 bytes. Asserted, because the loop below
        // would otherwise read past the end of a shorter output.
        ASSERT_EQ(cat.out.size(), size_t{2} * r.vol.upcase_len);
        // Differences are summed and checked once, so a wrong table gives one failure instead of
        // one for each unit.
        size_t differing = 0;
        for (uint32_t i = 0; i < r.vol.upcase_len; i++) {
          differing += ntfs_get_le16(cat.out.data() + 2 * i) != r.vol.upcase[i] ? 1 : 0;
        }
        EXPECT_EQ(differing, 0u);
      }
      EXPECT_EQ(r.vol.from_mirror, c.from_mirror) << c.what;
      // These edits leave the boot sector alone, so the backup must not have been used.
      EXPECT_EQ(r.vol.boot_from_backup, 0) << c.what;
      EXPECT_GT(r.vol.record_count, 16u) << c.what;
    }
    fsck_vol_close(&r.vol);
  }
}

}  // namespace
