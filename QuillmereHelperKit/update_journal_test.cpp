/*
 * Tests the update journal from its JSON text to the file on disk. A journal built by one fixture
 * is encoded, decoded, written and read back, and whole journals are compared with ==, so a set
 * field that gets lost on the way shows up. The decoding test feeds in damaged text and expects
 * the bad key alone to be dropped. The file test works through one temporary folder in order: the
 * text of the first write is kept and later shows that a linked file was left untouched.
 */
#include "QuillmereHelperKit/update_journal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace update_journal_test {
namespace {

using Phase = UpdateJournal::Phase;
using testing::TempFolder;

using testing::readText;
using testing::writeText;

// Sorts the names because readdir returns them in no fixed order, so callers can compare with a
// literal list. A folder that cannot be opened gives an empty list, since the loop condition is
// then null at once.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = opendir(folder.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Shared by the encoding and file tests. It leaves volumeUUID, labHold and parts of lastResult
// unset, so absent optional fields are covered along with present ones.
UpdateJournal rolledBack() {
  UpdateJournal j;
  j.phase = Phase::rolledBack;
  j.version = "1.4.0";
  j.build = 140;
  j.url = "https://example.invalid/a/b.zip";
  j.stagedApp = "/Applications/.Marrowby Drive Update/payload";
  j.volumes = {{"disk4s1", "/Volumes/Data", false, std::nullopt, "00112233445566FF"}};
  j.appWasRunning = true;
  j.previousBuild = 131;
  j.finishSeconds = 2.5;
  // The map orders its keys, so appQuit is encoded before "unmount Data" although it is listed
  // second here.
  j.timings = UpdateTimings{{"unmount Data", 0.5}, {"appQuit", 1.0}};
  // Set to false rather than left unset: the encoded text must then hold the key, which an unset
  // field would not produce.
  j.labFailFinish = false;
  j.error = "The update was undone.";
  j.errorCode = "rolledBack";
  // Members are filled by position: the first nullopt is message, "rolledBack" is code, and the
  // two after it are timings and notBack. The timestamp is dereferenced because `at` is not
  // optional, while updatedAt takes the optional as it is.
  j.lastResult = UpdateResult{UpdateResult::Outcome::failed, "1.4.0", 140, std::nullopt,
                              "rolledBack", std::nullopt, std::nullopt,
                              *parseUTCTimestamp("2025-03-01T09:31:00Z")};
  j.updatedAt = parseUTCTimestamp("2025-03-01T09:30:00Z");
  return j;
}

TEST(UpdateJournalTest, PhasesAndWhichOfThemInstall) {
  unsigned mask = 0;
  for (Phase p : allCases<Phase>()) {
    if (UpdateJournal::isInstalling(p)) mask |= 1u << static_cast<unsigned>(p);
  }
  // One bit per phase, at the phase's enum value, pins the whole set in one number: 3552 = 2048 +
  // 1024 + 256 + 128 + 64 + 32, which is bits 5 to 8, 10 and 11. Inserting or reordering phases
  // can move the bits and fail this check even when isInstalling still picks the right ones.
  EXPECT_EQ(mask, 3552u);
  EXPECT_EQ(rawValue(Phase::rolledBack), "rolledBack");
  EXPECT_EQ(fromRawValue<Phase>("swapped"), Phase::swapped);
}

TEST(UpdateJournalTest, EncodesSortedKeysWithOnlyPresentFields) {
  EXPECT_EQ(UpdateJournal().encoded(), R"({"phase":"idle","v":1})");
  UpdateJournal lab;
  lab.labFailFinish = false;
  EXPECT_EQ(lab.encoded(), R"({"labFailFinish":false,"phase":"idle","v":1})");
  // The volume object has no volumeUUID key because the fixture leaves it unset. Whole-number
  // doubles keep their fraction, as in "appQuit":1.0.
  EXPECT_EQ(rolledBack().encoded(),
            R"({"appWasRunning":true,"build":140,"error":"The update was undone.",)"
            R"("errorCode":"rolledBack","finishSeconds":2.5,"labFailFinish":false,)"
            R"("lastResult":{"at":"2025-03-01T09:31:00Z","build":140,"code":"rolledBack",)"
            R"("outcome":"failed","version":"1.4.0"},"phase":"rolledBack","previousBuild":131,)"
            R"("stagedApp":"/Applications/.Marrowby Drive Update/payload",)"
            R"("timings":{"appQuit":1.0,"unmount Data":0.5},"updatedAt":"2025-03-01T09:30:00Z",)"
            R"("url":"https://example.invalid/a/b.zip","v":1,"version":"1.4.0",)"
            R"("volumes":[{"device":"disk4s1","path":"/Volumes/Data","readOnly":false,)"
            R"("serial":"00112233445566FF"}]})");
  EXPECT_EQ(UpdateJournal::decode(rolledBack().encoded()), rolledBack());
}

TEST(UpdateJournalTest, ReadsToleratingEachBadKey) {
  auto read = [](const std::string& text) { return UpdateJournal::decode(text); };
  const std::string lastResultAt = R"({"outcome":"done","at":"2025-03-01T09:31:00Z"})";

  // An empty object still decodes. The missing phase becomes unknown, not the idle of a default
  // journal, and unknown counts as installing, so an unreadable phase is not mistaken for a state
  // of rest.
  std::optional<UpdateJournal> empty = read("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->v, 1);
  EXPECT_EQ(empty->phase, Phase::unknown);
  EXPECT_TRUE(UpdateJournal::isInstalling(empty->phase));
  UpdateJournal expected;
  expected.phase = Phase::unknown;
  EXPECT_EQ(*empty, expected);

  // Each row pairs a text with a check on the decoded journal. A bad value clears its own field
  // and leaves its neighbours: build "140" and build 140.5 are both dropped, while the version or
  // error beside them stays. Nested records stand or fall whole: lastResult without `at` is
  // dropped, and one volume lacking readOnly loses the entire list.
  const struct {
    const char* text;
    std::function<bool(const UpdateJournal&)> check;
  } cases[] = {
      {R"({"phase":"paused","v":1})", [](auto& j) { return j.phase == Phase::unknown; }},
      {R"({"phase":7})", [](auto& j) { return j.phase == Phase::unknown; }},
      {R"({"phase":"idle","v":"2"})", [](auto& j) { return j.v == 1 && j.phase == Phase::idle; }},
      {R"({"phase":"idle","v":3})", [](auto& j) { return j.v == 3; }},
      {R"({"phase":"staged","version":"1.4.0","build":"140"})",
       [](auto& j) { return j.phase == Phase::staged && j.version == "1.4.0" && !j.build; }},
      {R"({"phase":"staged","build":140.5,"url":null,"error":"x"})",
       [](auto& j) { return !j.build && !j.url && j.error == "x"; }},
      {R"({"phase":"done","lastResult":{"outcome":"done"},"errorCode":"e"})",
       [](auto& j) { return !j.lastResult && j.errorCode == "e"; }},
      {R"({"phase":"done","lastResult":{"outcome":"done","at":1740821460}})",
       [](auto& j) { return !j.lastResult && j.phase == Phase::done; }},
      {R"({"phase":"done","lastResult":{"outcome":"odd","at":"2025-03-01T09:31:00Z"}})",
       [](auto& j) {
         // An outcome that names no case is not a bad value: lastResult is kept, with outcome
         // unknown.
         return j.lastResult && j.lastResult->outcome == UpdateResult::Outcome::unknown;
       }},
      {R"({"phase":"finishing","volumes":[{"device":"disk4s1","path":"/Volumes/D"},)"
       R"({"device":"disk5s1","path":"/Volumes/E","readOnly":true}],"appWasRunning":true})",
       [](auto& j) { return !j.volumes && j.appWasRunning == true; }},
      {R"({"phase":"idle","updatedAt":"2025-03-01 09:30","timings":{"a":"b"},"labHold":"x"})",
       [](auto& j) { return !j.updatedAt && !j.timings && j.labHold == "x"; }},
      {R"({"phase":"idle","stagedApp":"\/Applications\/x","other":[1,2]})",
       [](auto& j) { return j.stagedApp == "/Applications/x"; }},
  };
  for (const auto& c : cases) {
    std::optional<UpdateJournal> j = read(c.text);
    // Must stop the test before the dereference below: null here means the text was refused as a
    // whole.
    ASSERT_TRUE(j) << c.text;
    EXPECT_TRUE(c.check(*j)) << c.text;
  }
  // These do not parse or have no object at the root, so no field can be salvaged and decode
  // returns nullopt.
  for (const char* text : {"[]", "", "not json", "\"idle\"", "{\"phase\":"}) {
    EXPECT_EQ(read(text), std::nullopt) << text;
  }
}

TEST(UpdateJournalTest, FileIsWrittenWholeAndReadWithinItsCap) {
  TempFolder dir;
  // The test creates neither folder level itself, so write has to make both; their modes are
  // checked further down.
  const std::string folder = dir / "Marrowby Drive/Update";
  const std::string path = folder + "/journal.json";
  EXPECT_EQ(UpdateJournal::read(path), std::nullopt);  // missing

  rolledBack().write(path);
  const std::string first = readText(path);
  rolledBack().write(path);
  EXPECT_EQ(readText(path), first);  // byte-identical
  EXPECT_EQ(UpdateJournal::read(path), rolledBack());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 07777 strips the file type from st_mode and leaves the permission bits together with setuid,
  // setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const std::string& f : {dir / "Marrowby Drive", folder}) {
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << f;
  }
  // After two writes the journal is the sole entry, so no temporary file stays beside it.
  EXPECT_EQ(entries(folder), std::vector<std::string>{"journal.json"});

  // A file of exactly the cap is refused unread; one byte less is parsed.
  const std::string body = R"({"phase":"done","v":1})";
  // Trailing spaces keep the JSON valid, so size alone decides the result: the 22 bytes of body
  // plus kMaxFileBytes - 22 spaces make exactly the cap.
  writeText(dir / "big.json", body + std::string(UpdateJournal::kMaxFileBytes - body.size(), ' '));
  EXPECT_EQ(UpdateJournal::read(dir / "big.json"), std::nullopt);
  writeText(dir / "big.json",
            body + std::string(UpdateJournal::kMaxFileBytes - 1 - body.size(), ' '));
  ASSERT_TRUE(UpdateJournal::read(dir / "big.json"));
  EXPECT_EQ(UpdateJournal::read(dir / "big.json")->phase, Phase::done);

  // A folder at the path: the rename fails, nothing is left behind.
  ASSERT_EQ(mkdir((dir / "taken").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "taken/journal.json").c_str(), 0755), 0);
  std::optional<SafeFileError> e =
      testing::errorOf<SafeFileError>([&] { UpdateJournal().write(dir / "taken/journal.json"); });
  ASSERT_TRUE(e);
  EXPECT_NE(e->err(), 0);
  // The one entry is the folder made above; a leftover temporary file would show as a second name.
  EXPECT_EQ(entries(dir / "taken"), std::vector<std::string>{"journal.json"});

  // A link planted at the path is neither read nor written through.
  writeText(dir / "elsewhere.json", first);
  ASSERT_EQ(symlink((dir / "elsewhere.json").c_str(), (dir / "link.json").c_str()), 0);
  EXPECT_EQ(UpdateJournal::read(dir / "link.json"), std::nullopt);
  // The write succeeds by replacing the link itself. The old target keeps its text, and the path
  // then reads back as a default journal, which a link would not.
  UpdateJournal().write(dir / "link.json");
  EXPECT_EQ(readText(dir / "elsewhere.json"), first);
  EXPECT_EQ(UpdateJournal::read(dir / "link.json"), UpdateJournal());

  // A folder that others can write, or that another user owns, is refused.
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir, for example 0777 to 0755 under 022, so chmod is needed
  // to make the folder writable by others.
  ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
  EXPECT_THROW(UpdateJournal().write(dir / "open/journal.json"), SafeFileError);
  ASSERT_EQ(mkdir((dir / "theirs").c_str(), 0755), 0);
  // Giving a folder to another user normally takes root, so without it the test stops here. Mode
  // 0755 leaves ownership as the one ground for refusal.
  ASSERT_EQ(chown((dir / "theirs").c_str(), 501, 20), 0);
  EXPECT_THROW(UpdateJournal().write(dir / "theirs/journal.json"), SafeFileError);
  EXPECT_TRUE(entries(dir / "open").empty());
  EXPECT_TRUE(entries(dir / "theirs").empty());
}

TEST(UpdateJournalTest, PathsLieUnderThePathRoot) {
  // The root is configured without an object to hold it, so a child process keeps the setting away
  // from the other tests.
  QM_IN_CHILD_PROCESS({
    PathRoot::configure("/srv/drive");
    EXPECT_EQ(UpdateJournal::directory(), "/srv/drive/Library/Application Support/Marrowby Drive/Update");
    EXPECT_EQ(UpdateJournal::path(),
              "/srv/drive/Library/Application Support/Marrowby Drive/Update/journal.json");
    EXPECT_EQ(UpdateJournal::stagingDirectory(), "/srv/drive/Applications/.Marrowby Drive Update");
  });
}

}  // namespace
}  // namespace update_journal_test
}  // namespace qm::helperkit
