// The volume state probe over forged $LogFile states, the dirty flag and
// the hibernation images: state, flags and the exact texts.
//
// qntfs-forge writes the $LogFile states from the published log layout
// with code of its own and prints the journal text it expects; the probe
// must agree with it and build the exact messages around it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fsck/journal/lfsw.h"
#include "fsck/journal/nl_log.h"
#include "fsck/logfile/lfs_test_support.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_rd_probe.h"
#include "ntfs/reader/ntfs_reader.h"
#include "ntfs/reader/testing/rd_test_device.h"
#include "platform/blockdev/blockdev.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::RunCommand;

// Opens an image file through the platform's Linux-backed block device.
struct Opened {
  // The reader opens only on a device that opened, so err keeps the first failure and r stays null
  // when the file itself could not be opened.
  explicit Opened(const std::string& path) {
    err = qm::blockdev::OpenFile(path, {}, &dev);
    if (err == 0) {
      ntfs_rd_io_ops ops = rdtest::ReaderOpsFor(dev.get());
      err = ntfs_rd_open(&ops, &r);
    }
  }
  // The destructor body runs before the members are destroyed, so the reader is closed while the
  // device its operations were built from still exists.
  ~Opened() { ntfs_rd_close(r); }
  std::unique_ptr<qm::blockdev::BlockDevice> dev;
  ntfs_reader* r = nullptr;
  int err = 0;
};

// Opens the image afresh for each call and closes it on return, so a test can change the file and
// probe it again. If the open fails, the failure is recorded and a zeroed status comes back; the
// caller's checks then run against zeros.
ntfs_rd_vol_status Probe(const std::string& image) {
  Opened o(image);
  EXPECT_EQ(o.err, 0) << image;
  ntfs_rd_vol_status st{};
  if (o.err) return st;
  EXPECT_EQ(ntfs_rd_log_state(o.r, &st), 0);
  return st;
}

// Runs qntfs-forge; returns the "verdict" line's text of a log command.
std::string Forge(const std::vector<std::string>& args) {
  // A failing command is recorded but does not stop the test. Commands whose verdict does not
  // matter, such as set-dirty below, ignore the returned text, which is empty when no verdict was
  // printed.
  std::vector<std::string> argv{qm::testing::ForgePath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  size_t at = r.out.find("verdict ");
  if (at == std::string::npos) return "";
  size_t end = r.out.find('\n', at);
  // "verdict " is 8 characters long. For "verdict clean\n" at offset 0 the newline is at 13, so 13
  // - 0 - 8 = 5 characters are taken. Without a newline the count is huge and substr stops at the
  // end of the output.
  return r.out.substr(at + 8, end - at - 8);
}

// An in-memory log for the log writer.
struct WriterLogBytes : lfs_test::MemLog {
  explicit WriterLogBytes(uint64_t size) : MemLog(size) {}
  // Memory comes from new[], so Free must use delete[] on the same element type; the size it is
  // handed is not needed.
  static void* Alloc(void*, uint64_t n) { return new uint8_t[n]; }
  static void Free(void*, void* p, uint64_t) { delete[] static_cast<uint8_t*>(p); }
  // The writer gets this object as its context pointer, so the object must stay in place and
  // outlive every lfsw call made with the returned table.
  lfsw_io WriterIo() { return lfsw_io{this, &Read, &Write, &Flush, &Alloc, &Free, nullptr}; }
};

struct LogCase {
  const char* state;
  uint32_t want;  // ntfs_rd_vol_state
  // Kept apart from want because the probe reports it in a field of its own: the tests check the
  // journal's verdict as well as the state of the volume.
  bool log_clean;
  const char* message_format;  // %s: the log text
};

// The idle row is the one clean state whose message says more than "clean". Rows with %s take the
// forge's own text, so a reason is never spelled out twice.
const LogCase kLogCases[] = {
    {"empty", NTFS_RD_VOL_CLEAN, true, "clean"},
    {"chkdsk", NTFS_RD_VOL_CLEAN, true, "clean"},
    {"clean", NTFS_RD_VOL_CLEAN, true, "clean"},
    {"clean-list", NTFS_RD_VOL_CLEAN, true, "clean"},
    {"clean-flag", NTFS_RD_VOL_CLEAN, true, "clean"},
    {"emptying", NTFS_RD_VOL_CLEAN, true, "clean"},
    {"torn", NTFS_RD_VOL_CLEAN, true, "clean"},
    {"idle", NTFS_RD_VOL_CLEAN, true, "clean ($LogFile in use, nothing to replay)"},
    {"replay", NTFS_RD_VOL_LOG_REPLAY, false, "$LogFile needs replay: %s"},
    {"after-checkpoint", NTFS_RD_VOL_LOG_REPLAY, false, "$LogFile needs replay: %s"},
    {"dirty-pages", NTFS_RD_VOL_LOG_REPLAY, false, "$LogFile needs replay: %s"},
    {"checkpoint-v2", NTFS_RD_VOL_UNKNOWN, false, "$LogFile state cannot be determined: %s"},
    {"not-ntfs", NTFS_RD_VOL_UNKNOWN, false, "$LogFile state cannot be determined: %s"},
    {"unexpected", NTFS_RD_VOL_UNKNOWN, false, "$LogFile state cannot be determined: %s"},
    {"no-restart", NTFS_RD_VOL_UNKNOWN, false, "$LogFile state cannot be determined: %s"},
    {"bad-checkpoint", NTFS_RD_VOL_UNKNOWN, false, "$LogFile state cannot be determined: %s"},
    {"too-small", NTFS_RD_VOL_UNKNOWN, false, "$LogFile state cannot be determined: %s"},
};

// Replaces the first %s by plain text substitution, not printf, so a percent sign inside the log
// text stays literal. A format without %s, such as "clean", comes back unchanged.
std::string Fill(const char* format, const std::string& text) {
  std::string out = format;
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, text);
  return out;
}

TEST(StateProbe, EveryForgedLogStateInBothLogVersions) {
  qm::testing::TempDir dir;
  for (const auto& c : kLogCases) {
    for (const char* major : {"1", "2"}) {
      SCOPED_TRACE(std::string(c.state) + " major " + major);
      // The copy has the same name each time and replaces the one before, so no journal state
      // carries over from an earlier case or version.
      std::string img = qm::testing::ScratchImage("plain", dir);
      std::string text = Forge({"log", img, c.state, "--major", major});
      ntfs_rd_vol_status st = Probe(img);
      EXPECT_EQ(st.state, c.want);
      EXPECT_STREQ(st.log_text, text.c_str());
      EXPECT_EQ(st.log_clean, c.log_clean);
      EXPECT_EQ(st.dirty, 0);
      EXPECT_EQ(st.hibernated, 0);
      EXPECT_EQ(std::string(st.message), Fill(c.message_format, text));
    }
  }
}

TEST(StateProbe, RecordsReadThroughTailCopiesAndTornRestartPages) {
  qm::testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    uint32_t want;
    // An empty suffix matches every text. The others pin the torn page remark in words, so the
    // case would fail even if probe and forge both left it out.
    const char* text_suffix;
  } cases[] = {
      {{"idle", "--tail-only"}, NTFS_RD_VOL_CLEAN, ""},
      {{"idle", "--tail-only", "--major", "2"}, NTFS_RD_VOL_CLEAN, ""},
      {{"after-checkpoint", "--tail-only"}, NTFS_RD_VOL_LOG_REPLAY, ""},
      {{"after-checkpoint", "--tail-only", "--major", "2"}, NTFS_RD_VOL_LOG_REPLAY, ""},
      {{"idle", "--torn-page", "1"}, NTFS_RD_VOL_CLEAN, "; one restart page torn, the other used"},
      {{"replay", "--torn-page", "0"}, NTFS_RD_VOL_LOG_REPLAY, "; one restart page torn, the other used"},
      {{"not-ntfs", "--torn-page", "1"}, NTFS_RD_VOL_UNKNOWN, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    std::string img = qm::testing::ScratchImage("plain", dir);
    std::vector<std::string> args{"log", img};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string text = Forge(args);
    ntfs_rd_vol_status st = Probe(img);
    EXPECT_EQ(st.state, c.want);
    EXPECT_STREQ(st.log_text, text.c_str());
    std::string t = st.log_text;
    std::string suffix = c.text_suffix;
    // The sizes are compared first because a text shorter than the suffix would make the unsigned
    // subtraction wrap.
    EXPECT_TRUE(t.size() >= suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0);
  }
}

// Runs qntfs-forge; returns the value of one "name value" line it printed.
uint64_t ForgeValue(const std::vector<std::string>& args, const std::string& name) {
  std::vector<std::string> argv{qm::testing::ForgePath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The leading newline ties the name to the start of a line, so asking for "size" does not match
  // inside "log_size". A name that is not found gives 0.
  size_t at = r.out.find("\n" + name + " ");
  if (at == std::string::npos) return 0;
  // The 2 skips the newline and the space: for "\nlog_size 4096" the number starts at + 8 + 2.
  // Base 0 accepts decimal as well as 0x values.
  return std::strtoull(r.out.c_str() + at + name.size() + 2, nullptr, 0);
}

// A 2.0 log from our own log writer, flushed while its working page holds
// only the end of a record begun on the page before: the tail copy's offset 8
// names the earlier page, its home field the right one.  Placed by offset 8,
// the record after the checkpoint would be unreadable and the log would look
// idle; placed by the home field, the record is found and must be replayed.
TEST(StateProbe, VersionTwoTailCopyIsPlacedByItsHomeField) {
  qm::testing::TempDir dir;
  std::string img = qm::testing::ScratchImage("plain", dir);
  uint64_t size = ForgeValue({"log", img, "empty"}, "log_size");
  uint64_t offset = ForgeValue({"log", img, "empty"}, "log_offset");
  // ForgeValue returns 0 for a missing value, so these two checks also stop the test before it
  // writes at a wrong place in the image.
  ASSERT_GE(size, 64u * 4096);
  ASSERT_GT(offset, 0u);

  WriterLogBytes log(size);
  lfsw_io io = log.WriterIo();
  lfsw_state w{};
  ASSERT_EQ(lfsw_format(&w, &io, size, 2, 0, 0), 0);
  ASSERT_EQ(nl_clean_checkpoint(&w, nullptr, 4096, nullptr), 0);
  ASSERT_EQ(nl_mark_in_use_last(&w), 0);
  std::vector<uint8_t> data(5000, 0x5A);
  uint64_t big = 0;  // from the first record page into the second
  // The 5000 byte payload is larger than a 4096 byte log page, so the record has to continue on a
  // later page. big receives the number that the probe's text must quote.
  ASSERT_EQ(lfsw_append(&w, LFS_RECORD_CLIENT, 24, 0, 0, 0, data.data(), 5000, &big), 0);
  // Flushing now, before more records fill the page where the big one ends, is what creates the
  // tail copy under test.
  ASSERT_EQ(lfsw_flush(&w, 0), 0);
  lfsw_close(&w);

  // "r+b" changes the file in place; a "w" mode would empty the image first. Only the journal's
  // bytes are replaced, in one piece from offset.
  FILE* f = ::fopen(img.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(::fseeko(f, static_cast<off_t>(offset), SEEK_SET), 0);
  ASSERT_EQ(::fwrite(log.bytes.data(), 1, log.bytes.size(), f), log.bytes.size());
  ::fclose(f);

  char want[96];
  std::snprintf(want, sizeof want, "a record after the checkpoint (0x%llx)",
                static_cast<unsigned long long>(big));
  // The file was closed first so that stdio's buffered bytes have reached it before the probe
  // opens the image.
  ntfs_rd_vol_status st = Probe(img);
  EXPECT_EQ(st.state, NTFS_RD_VOL_LOG_REPLAY);
  EXPECT_STREQ(st.log_text, want);
}

// Shows the order of precedence: the dirty flag wins over a clean, idle or unknown journal, but a
// journal that needs replay wins over the flag. The dirty field is 1 in all four cases, whichever
// state is reported.
TEST(StateProbe, DirtyFlagWithEachVerdict) {
  qm::testing::TempDir dir;
  struct Case {
    const char* state;
    uint32_t want;
    const char* message;  // %s: the log text
  } cases[] = {
      {"clean", NTFS_RD_VOL_DIRTY, "$Volume dirty flag is set ($LogFile clean: %s)"},
      {"idle", NTFS_RD_VOL_DIRTY, "$Volume dirty flag is set ($LogFile idle: %s)"},
      {"no-restart", NTFS_RD_VOL_DIRTY, "$Volume dirty flag is set ($LogFile unknown: %s)"},
      {"replay", NTFS_RD_VOL_LOG_REPLAY, "$LogFile needs replay: %s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    std::string img = qm::testing::ScratchImage("plain", dir);
    std::string text = Forge({"log", img, c.state});
    Forge({"set-dirty", img});
    ntfs_rd_vol_status st = Probe(img);
    EXPECT_EQ(st.state, c.want);
    EXPECT_EQ(st.dirty, 1);
    EXPECT_EQ(std::string(st.message), Fill(c.message, text));
  }
  // A clean journal on a dirty volume: the word clean twice.
  std::string img = qm::testing::ScratchImage("plain", dir);
  Forge({"log", img, "clean"});
  Forge({"set-dirty", img});
  EXPECT_STREQ(Probe(img).message, "$Volume dirty flag is set ($LogFile clean: clean)");
}

TEST(StateProbe, HibernationImages) {
  struct Case {
    const char* image;
    uint32_t want;
    const char* message;
  } cases[] = {
      {"hiber", NTFS_RD_VOL_HIBERNATED, "Windows is hibernated (hiberfil.sys holds a hibernation image)"},
      {"hiber-short", NTFS_RD_VOL_HIBERNATED, "Windows is hibernated (hiberfil.sys holds a hibernation image)"},
      {"hiber-wake", NTFS_RD_VOL_CLEAN, "clean"},
      {"hiber-zero", NTFS_RD_VOL_CLEAN, "clean"},
      {"plain", NTFS_RD_VOL_CLEAN, "clean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    // These shared fixtures are probed where they are because nothing is forged into them. The
    // replay case further down changes its image and so works on a copy.
    ntfs_rd_vol_status st = Probe(qm::testing::FixturePath(c.image));
    EXPECT_EQ(st.state, c.want);
    // The field must be 1 in the rows that expect hibernation and 0 in the clean ones, so it is
    // derived from want.
    EXPECT_EQ(st.hibernated, c.want == NTFS_RD_VOL_HIBERNATED);
    EXPECT_STREQ(st.message, c.message);
    EXPECT_STREQ(st.log_text, "empty");
    EXPECT_EQ(st.log_clean, 1);
  }
  // A journal that needs replay is reported first; hibernation is not looked at.
  qm::testing::TempDir dir;
  std::string img = qm::testing::ScratchImage("hiber", dir);
  Forge({"log", img, "replay"});
  ntfs_rd_vol_status st = Probe(img);
  EXPECT_EQ(st.state, NTFS_RD_VOL_LOG_REPLAY);
  EXPECT_EQ(st.hibernated, 0);
}

TEST(StateProbe, UnreadableHiberfilIsUnknownWithTheError) {
  qm::testing::TempDir dir;
  std::string img = qm::testing::ScratchImage("hiber", dir);
  uint64_t number = 0;
  {
    // The inner scope closes the reader before qntfs-forge, a separate process, changes the same
    // file.
    Opened o(img);
    ASSERT_EQ(o.err, 0);
    ntfs_rd_dirent d;
    ASSERT_EQ(ntfs_rd_lookup(o.r, NTFS_RD_ROOT, "HIBERFIL.SYS", &d), 0);
    // An NTFS file reference holds the record number in its low 48 bits and a sequence number in
    // the top 16. For example 0x0003000000000040 gives record 0x40, passed on as "64".
    number = d.reference & 0xFFFFFFFFFFFFull;
  }
  // Run directly rather than through Forge so that a failure ends the test here; the checks below
  // mean nothing on an untorn file.
  auto r = RunCommand({qm::testing::ForgePath(), "tear", img, std::to_string(number)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ntfs_rd_vol_status st = Probe(img);
  // A hibernation file that cannot be read must not pass for a clean volume.
  EXPECT_EQ(st.state, NTFS_RD_VOL_UNKNOWN);
  EXPECT_STREQ(st.message, "cannot determine whether Windows is hibernated (error 5)");
}

TEST(StateProbe, HiberHeaderRule) {
  struct Case {
    // A std::string carries its length, so zero bytes inside the header count. The last row is
    // 4095 zeros and one 0x01, which shows that a single nonzero byte at the very end changes the
    // answer.
    std::string bytes;
    int want;
  } cases[] = {
      {"", 1},
      {"wak", 1},
      {"WAKE" + std::string(100, 'x'), 0},
      {"RSTR" + std::string(100, 'x'), 0},
      {"wake" + std::string(100, 'x'), 0},
      {"hibr" + std::string(100, '\0'), 1},
      {std::string(4096, '\0'), 0},
      {std::string(4095, '\0') + "\x01", 1},
  };
  for (const auto& c : cases) {
    // The size is printed on failure because the bytes themselves are mostly unprintable.
    EXPECT_EQ(ntfs_rd_hiber_header(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.want)
        << c.bytes.size();
  }
  EXPECT_EQ(ntfs_rd_log_state(nullptr, nullptr), Q_EINVAL);
}

}  // namespace
