/*
 * Tests the record parser, its texts, the folder reader and the engine lookup. Parser and lookup
 * get literal text, so they need neither files nor mounts, while the reader works on real files in
 * a temporary folder. The texts are compared with fixed reference dates, never the current time,
 * which keeps the results repeatable.
 */
#include "QuillmereCore/mount_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "QuillmereCore/volume_model.h"

namespace qm::core {
namespace {

// -1 can stand for a missing record because parse never yields a negative time.
double timeOf(std::string_view text) {
  auto r = MountCheck::parse(text);
  return r ? secondsSince1970(r->time) : -1;
}

TEST(MountCheckTest, TimeGrammar) {
  // Both accepted and refused forms are listed. 1e400 is refused because it overflows to infinity,
  // and "time=5=1" because a line with two "=" is skipped whole.
  struct Case {
    const char* text;
    double seconds;  // -1: no record
  } cases[] = {
      {"time=1718000000", 1718000000},
      {"time=1718000000.5", 1718000000.5},
      {" \ttime \t=   0  \t", 0},
      {"time=-0", 0},
      {"time=0x10", 16},
      {"time=1e3", 1000},
      {"time=-5", -1},
      {"time=inf", -1},
      {"time=nan", -1},
      {"time=", -1},
      {"time=12abc", -1},
      {"TIME=5", -1},
      {"time=1e400", -1},
      {"time=5=1", -1},
      {"time 5", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(timeOf(c.text), c.seconds) << c.text;
  // Checked apart from the table, since -0 == 0 holds and EXPECT_EQ would not see the sign.
  EXPECT_FALSE(std::signbit(timeOf("time=-0")));
}

TEST(MountCheckTest, FieldsLastValidValueWins) {
  auto r = MountCheck::parse("time=1718000000\ndirty=repaired\njournal=replayed\naccess=rw\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dirty, MountCheck::Dirty::repaired);
  EXPECT_EQ(r->journal, MountCheck::Journal::replayed);
  EXPECT_EQ(r->access, Access::readWrite);

  // dirty goes from dirty to clean and stays there, as DIRTY and bogus are no record values. RW is
  // none either, so access stays empty. The last line has no line feed and still counts.
  r = MountCheck::parse("dirty=dirty\ndirty=clean\ntime=1\ndirty=DIRTY\ndirty=bogus\naccess=RW\njournal=not-replayed");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dirty, MountCheck::Dirty::clean);
  EXPECT_EQ(r->access, std::nullopt);
  EXPECT_EQ(r->journal, MountCheck::Journal::notReplayed);
  // Later invalid times do not clear an earlier valid one.
  EXPECT_EQ(timeOf("time=7\ntime=nan\ntime=x"), 7);
  EXPECT_FALSE(MountCheck::parse("dirty=clean"));
  EXPECT_FALSE(MountCheck::parse(""));
  EXPECT_FALSE(MountCheck::parse("\n\n\n"));
}

TEST(MountCheckTest, SizeAndEncodingLimits) {
  // "time=1\n" takes 7 bytes and 4089 line feeds fill the rest, so one more byte makes 4097 and
  // crosses the limit.
  std::string exact = "time=1\n" + std::string(4096 - 7, '\n');
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_TRUE(MountCheck::parse(exact));
  EXPECT_FALSE(MountCheck::parse(exact + "\n"));
  // C3 opens a two-byte character that never ends, and FF occurs nowhere in UTF-8. Both texts have
  // a valid time, so only the encoding can cause the refusal.
  EXPECT_FALSE(MountCheck::parse("time=1\ndirty=\xC3"));
  EXPECT_FALSE(MountCheck::parse("time=1\n\xFF"));
}

TEST(MountCheckTest, SummaryTexts) {
  Date t = dateFromSeconds(1718000000);
  // Only the time is given; dirty and journal stay empty, which must read as unavailable.
  MountCheck only{t};
  EXPECT_EQ(only.summary(t), "Mount check result unavailable");
  EXPECT_FALSE(only.needsAttention());
  MountCheck bad{t, MountCheck::Dirty::notRepaired, MountCheck::Journal::notReplayed};
  EXPECT_EQ(bad.summary(t), "Not closed cleanly · repair failed, mounted read-only · Windows journal not replayed");
  EXPECT_TRUE(bad.needsAttention());
  MountCheck clean{t, MountCheck::Dirty::clean, MountCheck::Journal::replayed};
  EXPECT_EQ(clean.summary(dateFromSeconds(1718000000 + 7200)),
            "Closed cleanly · checked at mount 2 hours ago · Windows journal replayed");
  const std::pair<MountCheck::Dirty, const char*> texts[] = {
      {MountCheck::Dirty::dirty, "Not closed cleanly · mounted read-only"},
      {MountCheck::Dirty::repaired, "Was not closed cleanly · repaired at mount"},
      {MountCheck::Dirty::forced, "Mounted without the check (force)"},
      {MountCheck::Dirty::notChecked, "Mount check result unavailable"},
      {MountCheck::Dirty::unknown, "Mount check result unavailable"},
  };
  // The journal value checked adds no ending, so each text can be compared whole.
  for (auto [d, text] : texts) {
    MountCheck m{t, d, MountCheck::Journal::checked};
    EXPECT_EQ(m.summary(t), text);
    EXPECT_FALSE(m.needsAttention());
  }
  // Exactly 60 seconds already count as a minute, and a count of 1 takes no "s".
  EXPECT_EQ(relativeDescription(t, dateFromSeconds(1718000000 + 60)), "1 minute ago");
  EXPECT_EQ(relativeDescription(t, t), "0 seconds ago");
  // A time no count of years can hold, either way.
  EXPECT_EQ(relativeDescription(dateFromSeconds(1e300), t), "in 9223372036854775807 years");
  EXPECT_EQ(relativeDescription(t, dateFromSeconds(1e300)), "9223372036854775807 years ago");
}

// Gives each test a fresh folder and removes it afterwards, so no record passes from one test to
// another.
class MountCheckReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not
    // a pointer to a literal.
    char tmpl[] = "/tmp/qm_mountcheck_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void write(const std::string& name, const std::string& bytes) {
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before a reader opens it. Writing the same name again replaces the old content.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string dir_;
};

TEST_F(MountCheckReaderTest, ReadsOnlyMountedNTFSVolumesWithUUIDs) {
  // The file has the upper-case name while the volume's id is in lower case, so the first read
  // also proves the conversion.
  const std::string upper = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
  write(upper, "time=1718000000\ndirty=clean\n");
  // A valid record under a name that is no UUID: when the volume called "archive" gets none, the
  // id is the reason and not a missing file.
  write("archive", "time=1\n");
  MountCheckReader reader(dir_);
  Volume v("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9", "V", Connection::of(Connection::Kind::usb), "disk4s1", 1, {},
           MountState::mounted, Access::readWrite, {}, "NTFS", "ntfs");
  auto r = reader.read(v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dirty, MountCheck::Dirty::clean);
  // Each variant is a copy of v with one field changed, so a refusal can be traced to that field.
  Volume unmounted = v;
  unmounted.state = MountState::unmounted;
  EXPECT_FALSE(reader.read(unmounted));
  Volume other = v;
  other.fileSystemType = "exfat";
  EXPECT_FALSE(reader.read(other));
  Volume plain = v;
  plain.id = "archive";
  EXPECT_FALSE(reader.read(plain));
  write(upper, std::string(4097, ' '));
  EXPECT_FALSE(reader.read(v));
  // An empty file opens but yields no bytes, so read gives up before parsing.
  write(upper, "");
  EXPECT_FALSE(reader.read(v));
  EXPECT_EQ(MountCheckReader::defaultFolder(), "/var/db/com.marrowbylabs.quillmere/mount-checks");
}

TEST(MountCheckVolumeTest, VolumeSummaryFallbacks) {
  Date now = dateFromSeconds(1000);
  // One volume is changed step by step, so the order of the lines matters. Without a record the
  // text depends on the file system type; once a record is set, its own summary is expected.
  Volume v("id", "V", Connection::of(Connection::Kind::usb), "disk4s1", 1, {}, MountState::mounted, {}, {}, "NTFS",
           "qntfs");
  EXPECT_EQ(v.mountCheckSummary(now), "Checked by the FSKit module at mount; no detailed record");
  v.fileSystemType = "quillmere";
  EXPECT_EQ(v.mountCheckSummary(now), "Checked at mount: no record (mounted before driver 0.8.12)");
  v.mountCheck = MountCheck{now, MountCheck::Dirty::forced};
  EXPECT_EQ(v.mountCheckSummary(now), "Mounted without the check (force)");
  // The record is still set, so the missing text here comes from the state, and below from the
  // type.
  v.state = MountState::unmounted;
  EXPECT_EQ(v.mountCheckSummary(now), std::nullopt);
  v.state = MountState::mounted;
  v.fileSystemType = "exfat";
  EXPECT_EQ(v.mountCheckSummary(now), std::nullopt);
}

TEST(MountCheckVolumeTest, EngineFromTheMountTableFirstEntryWins) {
  // disk4s2 appears twice with different types to show that order decides. Its first mount point
  // holds an escaped blank, which must not shift the type field.
  std::string table =
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/disk4s2 /media/a\\040b fuse.qntfs rw 0 0\n"
      "/dev/disk4s2 /media/c quillmere rw 0 0\n"
      "/dev/disk5s1 /media/d quillmere rw 0 0\n"
      "/dev/disk6s1 /media/e exfat rw 0 0\n";
  // "fuse.qntfs" loses its prefix and gives fskit; the later quillmere entry would have given
  // kext.
  EXPECT_EQ(MountedFileSystem::engine(std::string_view(table), "disk4s2"), FileSystemEngine::fskit);
  EXPECT_EQ(MountedFileSystem::engine(std::string_view(table), "disk5s1"), FileSystemEngine::kext);
  // Here the device is found but its type has no engine, while disk9 below has no entry at all;
  // both give none.
  EXPECT_EQ(MountedFileSystem::engine(std::string_view(table), "disk6s1"), std::nullopt);
  EXPECT_EQ(MountedFileSystem::engine(std::string_view(table), "disk9"), std::nullopt);
  EXPECT_EQ(MountedFileSystem::engine(std::string_view(""), "disk4s2"), std::nullopt);
}

}  // namespace
}  // namespace qm::core
