/*
 * Exercises the store against real files in a fresh temporary folder and the text functions on
 * plain strings. The file tests go in from both ends: some save through the store and inspect the
 * raw bytes and folder modes, others write raw bytes and see what load() makes of them. Records
 * come from one numbered builder, so a test can tell from a record's fields which position it had
 * before trimming.
 */
#include "QuillmereCore/activity_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qm::core {
namespace {

namespace fs = std::filesystem;

// The number goes into the volume name, the start time and the exit code, while the id is random.
// Equality between two records therefore shows that the very same one came back.
ActivityRecord record(int n) {
  ActivityRecord r;
  r.id = randomUUID();
  r.kind = "mount";
  r.volumeName = "Volume " + std::to_string(n);
  r.title = "Mounted";
  r.started = std::chrono::sys_seconds(std::chrono::seconds(1718000000 + n));
  r.exitCode = n;
  return r;
}

class ActivityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm_activity_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Two folder levels are missing on purpose, so that save() has to create both.
    path_ = dir_ + "/deeper/Marrowby Drive/activity.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void writeRaw(const std::string& bytes) {
    fs::create_directories(fs::path(path_).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // any load reads the file.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // A file that cannot be opened reads as an empty string.
  std::string readRaw(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_;
  std::string path_;
};

TEST_F(ActivityStoreTest, SaveKeepsTheLast200AndFoldersAre0700) {
  ActivityStore store(path_);
  std::vector<ActivityRecord> all;
  for (int i = 1; i <= 250; i++) all.push_back(record(i));
  store.save(all);
  std::vector<ActivityRecord> loaded = store.load();
  ASSERT_EQ(loaded.size(), 200u);
  // Of 250 records the first 50 are dropped, so index 50, built as number 51, is now the oldest.
  // Its texts hold no paths, so sanitizing leaves it equal.
  EXPECT_EQ(loaded.front(), all[50]);
  EXPECT_EQ(loaded.back(), all[249]);
  for (const std::string& folder : {dir_ + "/deeper", dir_ + "/deeper/Marrowby Drive"}) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  std::string raw = readRaw(path_);
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  // This is the start time of number 51, 1718000051 seconds after the epoch.
  EXPECT_NE(raw.find("\"started\":\"2024-06-10T06:14:11Z\""), std::string::npos);
  EXPECT_NE(raw.find(all[50].id.text()), std::string::npos);  // upper case
}

TEST_F(ActivityStoreTest, LoadOfAForeignFileOf250ReturnsItsLast200) {
  Json array = Json::array();
  for (int i = 1; i <= 250; i++) array.push_back(record(i).toJSON());
  // The extra key sits in a record that the trim discards, yet it still matters: all 250 are
  // decoded first, and a rejected key would empty the whole result.
  array[0]["unknownKey"] = 1;
  writeRaw(array.dump());
  auto loaded = ActivityStore(path_).load();
  ASSERT_EQ(loaded.size(), 200u);
  EXPECT_EQ(loaded[0].volumeName, "Volume 51");
}

TEST_F(ActivityStoreTest, DamagedFilesAreSetAside) {
  ActivityStore store(path_);
  EXPECT_TRUE(store.load().empty());  // missing: nothing changes
  EXPECT_FALSE(fs::exists(path_ + ".bad"));
  Json noTitle = record(1).toJSON();
  // Each variant breaks one field of an otherwise valid record, so a rejection can be traced to
  // that field.
  noTitle.erase("title");
  Json lowerId = record(2).toJSON();
  // Not a damaged case: a lower-case id is accepted and comes back in upper case.
  lowerId["id"] = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
  Json badDate = record(3).toJSON();
  badDate["started"] = "2024-06-10 06:14:11";
  Json bigExit = record(4).toJSON();
  // This is 2 to the power of 32. Cut down to 32 bits it would pass as exit code 0, so it must be
  // refused.
  bigExit["exitCode"] = 4294967296LL;
  EXPECT_EQ(ActivityRecord::fromJSON(lowerId).id.text(), "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9");
  // The last input is valid JSON but an object, not an array, which must count as damage too.
  for (const std::string& bad : {std::string("{not json"), Json::array({noTitle}).dump(),
                                 Json::array({badDate}).dump(), Json::array({bigExit}).dump(), std::string("{}")}) {
    writeRaw(bad);
    EXPECT_TRUE(store.load().empty()) << bad;
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_EQ(readRaw(path_ + ".bad"), bad);  // an older .bad is replaced
  }
}

TEST_F(ActivityStoreTest, ClearCreatesTheFolderAndAnEmptyArray) {
  ActivityStore store(path_);
  store.clear();
  EXPECT_EQ(readRaw(path_), "[]");
  ActivityStore impossible(dir_ + "/file/activity.json");
  // The file takes the place where the store needs a folder, so makeFolders() fails with ENOTDIR.
  // clear() hides that error and save() passes it on.
  std::ofstream(dir_ + "/file") << "x";
  impossible.clear();  // swallowed
  EXPECT_THROW(impossible.save({}), std::system_error);
}

TEST_F(ActivityStoreTest, DatesOfEveryTimestampYearRoundTrip) {
  // A fuzz find: year 7448 overflowed a nanosecond time point.
  ActivityStore store(path_);
  // The last second that a four-digit year can express.
  Json far = record(0).toJSON();
  far["started"] = "9999-12-31T23:59:59Z";
  writeRaw(Json::array({far}).dump());
  std::vector<ActivityRecord> loaded = store.load();
  ASSERT_EQ(loaded.size(), 1u);
  store.save(loaded);
  // The second load reads what save() formatted, so both parsing and formatting are covered.
  EXPECT_EQ(store.load(), loaded);
  EXPECT_NE(readRaw(path_).find("9999-12-31T23:59:59Z"), std::string::npos);
}

TEST(ActivityScrubTest, Patterns) {
  // Each pair is an input and its expected text. Inputs that come back unchanged mark the limits
  // of the patterns: an empty volume name, one that begins with a space, one broken by a newline,
  // and an empty account name.
  const std::pair<const char*, const char*> cases[] = {
      {"/Volumes/Windows Shared/Photos/2020/img.jpg copied", "/Volumes/Windows Shared/… copied"},
      {"/Volumes/Data/", "/Volumes/Data/…"},
      {"/Volumes/Data", "/Volumes/Data"},
      {"/Volumes//x/y", "/Volumes//x/y"},
      {"/Volumes/ Data/x", "/Volumes/ Data/x"},
      {"/Volumes/Data\n/x", "/Volumes/Data\n/x"},
      {"/Users/anna/Documents/report.txt", "~/Documents/report.txt"},
      {"/Users/Shared/x", "/Users/Shared/x"},
      {"/Users/Shared", "/Users/Shared"},
      {"/Users/Shared.x", "/Users/Shared.x"},
      {"(/Users/anna)", "(~)"},
      {"/Users/Sharedfiles/x", "~/x"},
      {"/Volumes/Backup/Users/anna/x", "/Volumes/Backup/…"},
      {"a /Users/ b", "a /Users/ b"},
      {"/Users/ánna/x and /Users/bo", "~/x and ~"},
      {"/Volumes/Ünï/x\u2003rest", "/Volumes/Ünï/…\u2003rest"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(ActivityStore::scrub(in), out) << in;
}

TEST(ActivityScrubTest, TailAndSanitize) {
  EXPECT_EQ(ActivityStore::tail("abc", 0), "");
  EXPECT_EQ(ActivityStore::tail("abc", 3), "abc");
  EXPECT_EQ(ActivityStore::tail("abc", 9), "abc");
  // The text has four bytes, so the cut starts at index 2, the second byte of é, and moves on to
  // index 3.
  EXPECT_EQ(ActivityStore::tail("a\u00e9b", 2), "b");  // the cut would split é
  EXPECT_EQ(ActivityStore::tail("\u00e9\u00e9", 1), "");
  std::string ascii(10000, 'x');
  // 10000 - 8192 = 1808, so this byte must become the first one kept.
  ascii[1808] = 'y';
  ActivityRecord r = record(1);
  r.output = ascii;
  r.volumeName = "/Users/anna";
  r.title = "/Users/anna/t";
  r.summary = "/Volumes/V/a b";
  ActivityRecord s = ActivityStore::sanitized(r);
  EXPECT_EQ(s.output->size(), 8192u);
  EXPECT_EQ(s.output->front(), 'y');
  // The volume name is not scrubbed, even when it looks like a home folder.
  EXPECT_EQ(s.volumeName, "/Users/anna");
  EXPECT_EQ(s.title, "~/t");
  EXPECT_EQ(s.summary, "/Volumes/V/… b");
  // 8193 bytes; the cut lands inside the three-byte euro sign.
  r.output = "\u20ac" + std::string(8190, 'x');
  // The start at index 1 moves past two continuation bytes to index 3, leaving 8190 bytes, fewer
  // than the limit.
  EXPECT_EQ(*ActivityStore::sanitized(r).output, std::string(8190, 'x'));
}

}  // namespace
}  // namespace qm::core
