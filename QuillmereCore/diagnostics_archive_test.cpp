/*
 * Checks the diagnostics archive and its privacy filter, from functions on literal text up to
 * whole zips that are built and read back with libarchive. The runner test starts real shell
 * commands. The fixture feeds a build from temporary files, a fixed clock and canned tool output
 * looked up by tool path, so entry names and texts can be compared exactly. SetUp changes TMPDIR
 * and TZ for the whole process; the build makes its work folder under that TMPDIR, which the tests
 * then expect to be empty after a successful and after a failed build.
 */
#include "QuillmereCore/diagnostics_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "QuillmereCore/diagnostics_filter.h"
#include "QuillmereHelperKit/testing/bundle_builder.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::core {
namespace {

namespace fs = std::filesystem;
using helperkit::testing::putFile;
using helperkit::testing::TempFolder;
using Clock = std::chrono::system_clock;

// Entry name -> bytes ("" for folders, whose names end in "/").
std::map<std::string, std::string> readZip(const std::string& path) {
  // The map sorts entries by name, so the tests see nothing of the order in which they were
  // written.
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK) << path;
  archive_entry* e;
  // The first result other than ARCHIVE_OK ends the loop, so a broken archive shows up as missing
  // entries in the caller's checks.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string bytes;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    // Of two entries with the same name the later one would win.
    out[archive_entry_pathname(e)] = bytes;
  }
  archive_read_free(a);
  return out;
}

// Sets access and modification time to a whole second before the test's own now, not the real
// clock. It returns void because ASSERT_EQ leaves the function with a plain return on failure.
void setAge(const std::string& path, Clock::time_point now, std::chrono::hours age) {
  auto t = Clock::to_time_t(now - age);
  timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(DiagnosticsFilterTest, RemovesSecretsAndHomes) {
  // The lengths lie on either side of kLongestKeptToken (200): 200 characters are kept, 250 take
  // their whole line with them.
  const std::string token250(250, 'k'), token200(200, 'k');
  struct Case {
    std::string in, out;
  };
  // Each pair goes through the whole filter, so an expected text shows the joint effect of all its
  // steps. In the third case the dropped line also takes its line feed: "keep" and "next" become
  // neighbours.
  const Case cases[] = {
      {"", ""},
      {"a\n", "a\n"},
      {"keep\nkey " + token250 + " end\nnext", "keep\nnext"},
      {"key " + token200, "key " + token200},
      // 201 letters each with a combining accent: 402 code points, 201 characters.
      {[] {
         // Each turn adds three bytes, an "e" and the accent U+0301, which count as one character.
         // 201 of them are just one over the limit, so the only line is dropped and the result is
         // empty.
         std::string s;
         for (int i = 0; i < 201; ++i) s += "e\xCC\x81";
         return s;
       }(),
       ""},
      {"open name=Budget.xlsx failed", "open name=… failed"},
      {"filename=x.txt stays", "filename=x.txt stays"},
      {"copy /Volumes/Data/private/plan.txt done", "copy /Volumes/Data/… done"},
      {"at /Users/bob/Documents and /Users/Shared/x", "at ~/Documents and /Users/Shared/x"},
      {"at /home/alice/.config and /root/.cache", "at ~/.config and ~/.cache"},
      {"see /usr/home/x and /rootfs", "see /usr/home/x and /rootfs"},
      {"url file:///home/carol/a \"/home/dave\"", "url file://~/a \"~\""},
  };
  // The message shows only the first 60 bytes, because some inputs are hundreds of bytes long.
  for (const auto& c : cases) EXPECT_EQ(privacyFilter(c.in), c.out) << c.in.substr(0, 60);
  // The literal is split because "a" is a hexadecimal digit: written in one piece, the escape \x81
  // would swallow it.
  EXPECT_EQ(perceivedCharacters("e\xCC\x81" "a"), 2u);
}

TEST(DiagnosticsFilterTest, LogSplitAndMountTable) {
  // The heading line lands in neither list. A line without a date follows the entry above it: "
  // continued" goes to the product's list, and the empty line goes with the FSKit entry. The
  // helper's subsystem, which extends the product's name, counts as the product's own.
  auto [own, other] = DiagnosticsBundle::splitLog(
      "Timestamp Ty Process\n"
      "2026-03-09 14:05:00.1 Df app[1:2] [com.marrowbylabs.quillmere:update] one\n"
      "  continued\n"
      "2026-03-09 14:05:01.0 E  fskitd[3:4] [com.apple.FSKit:x] two\n"
      "\n"
      "2026-03-09 14:05:02.0 Df app[1:2] [com.marrowbylabs.quillmere.helper:y] three");
  EXPECT_EQ(own, (std::vector<std::string>{"2026-03-09 14:05:00.1 Df app[1:2] [com.marrowbylabs.quillmere:update] one",
                                           "  continued",
                                           "2026-03-09 14:05:02.0 Df app[1:2] [com.marrowbylabs.quillmere.helper:y] three"}));
  EXPECT_EQ(other, (std::vector<std::string>{"2026-03-09 14:05:01.0 E  fskitd[3:4] [com.apple.FSKit:x] two", ""}));

  // The mount table writes a space in a path as the octal escape \040, which has to come back as a
  // space. Both fuseblk.qntfs and fuse.qntfs are the module's mounts; ext4 and fuse.sshfs are not.
  EXPECT_EQ(DiagnosticsBundle::qntfsMounts("/dev/sda1 / ext4 rw 0 0\n"
                                           "/dev/sdb1 /media/My\\040Disk fuseblk.qntfs rw 0 0\n"
                                           "q /mnt/q fuse.qntfs rw 0 0\n"
                                           "x /mnt/x fuse.sshfs rw 0 0\n"),
            (std::vector<std::string>{"/media/My Disk", "/mnt/q"}));
}

TEST(DiagnosticsFilterTest, SystemSourcesAndOsRelease) {
  EXPECT_EQ(prettyNameFromOsRelease("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(prettyNameFromOsRelease("PRETTY_NAME=Plain\n"), "Plain");
  EXPECT_EQ(prettyNameFromOsRelease("NAME=x\n"), "");
  DiagnosticsSources s = DiagnosticsSources::system();
  EXPECT_EQ(s.moduleStats.arguments.back(), "user.qntfs.stats");  // Linux names need a namespace
  EXPECT_GE(s.uptimeMinutes, 0);
  // The kernel release stands in parentheses after the name, so the parenthesis is there even when
  // os-release gives no name.
  EXPECT_NE(s.osVersion.find('('), std::string::npos);
  EXPECT_TRUE(s.run && s.qntfsMounts);
  ASSERT_EQ(s.crashFolders.size(), 3u);  // the user's, the machine's, the system's
  EXPECT_TRUE(s.crashFolders[0].ends_with("/Library/Logs/DiagnosticReports"));
  EXPECT_TRUE(s.crashFolders[1].ends_with("/Library/Logs/DiagnosticReports"));
  // Both paths end alike, so only this comparison shows that one lies under the home folder and
  // the other does not.
  EXPECT_NE(s.crashFolders[0], s.crashFolders[1]);
}

TEST(DiagnosticsRunnerTest, OutputStatusAndStubbornTools) {
  CommandResult r = DiagnosticsBundle::runCommand("/bin/sh", {"-c", "echo a; echo b >&2; echo c; exit 4"}, 5);
  EXPECT_EQ(r.output, "a\nb\nc\n");  // both streams, in the order written
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 4);

  // A tool that ignores SIGTERM is killed 2 s later, its group with it.
  auto start = std::chrono::steady_clock::now();
  // An ignored signal stays ignored in the programs a shell starts, so sleep does not react to
  // SIGTERM either. With a limit of 0.2 s and 2 s of grace, SIGKILL comes at about 2.2 s, hence
  // the bounds of 2.1 and 3.5 s below.
  r = DiagnosticsBundle::runCommand("/bin/sh", {"-c", "trap '' TERM; echo early; sleep 30; echo late"}, 0.2);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, -1);
  // What a tool printed before it was killed must still be returned.
  EXPECT_EQ(r.output, "early\n");
  EXPECT_GT(took, 2.1);
  EXPECT_LT(took, 3.5);

  // A tool that cannot be started is reported by status -1 and empty output, not by an exception.
  r = DiagnosticsBundle::runCommand("/nonexistent/tool", {}, 1);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.output, "");
}

// A build over a small fixture, with canned tool output.
class DiagnosticsArchiveTest : public ::testing::Test {
 protected:
  TempFolder dir;
  TempFolder tmp;  // the build's TMPDIR, empty again after every build
  // The archive's name uses local time. With TZ set to UTC this instant gives "2026-03-09 14.05"
  // in the zip's name and in its entry names.
  Clock::time_point now = Clock::from_time_t(1773065100);  // 2026-03-09 14:05 UTC
  // Each test may change these sources before it builds; DiagnosticsBundle takes its own copy. The
  // functions set in SetUp that capture this must not be called after the fixture is gone.
  DiagnosticsSources s;
  DiagnosticsFacts facts;
  // Keyed by tool path. A test replaces an entry to change what that tool answers.
  std::map<std::string, CommandResult> canned;
  std::string oldTmp;

  void SetUp() override {
    const char* t = std::getenv("TMPDIR");
    // An empty string stands for a variable that was not set; TearDown then unsets it again.
    oldTmp = t ? t : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    s.activityPath = dir / "activity.json";
    s.helperLog = dir / "helper.log";
    // The second folder is never made, so a build has one it cannot read and must note that
    // instead of failing.
    s.crashFolders = {dir / "crashes-user", dir / "missing"};
    s.enabledModules = dir / "enabledModules.plist";
    s.outputFolder = dir / "Desktop";
    s.stateFolder = dir / "state";
    // Reads the member at each call, so a change of now after SetUp takes effect too.
    s.now = [this] { return now; };
    s.systemLog = {"/tools/log", {}};
    s.machineModel = {"/tools/model", {}};
    s.protection = {"/tools/sip", {}};
    s.moduleStats = {"/tools/stats", {}};
    s.qntfsMounts = [] { return std::vector<std::string>{"/media/alice/Data"}; };
    // Arguments and time limit are ignored. A path without a canned answer gives a default result
    // with status -1 and no output, like a tool that did not start.
    s.run = [this](const std::string& path, const std::vector<std::string>&, double) {
      auto it = canned.find(path);
      return it == canned.end() ? CommandResult{} : it->second;
    };
    s.settings = [] {
      return std::map<std::string, std::string>{{"setup.completed", "1"}, {"mount.B", "ro"}, {"mount.A", "rw"}};
    };
    // The values follow the field order of DiagnosticsFacts. The empty third and sixth ones are
    // the flavour and the kext UUID, which the summary must show as "unknown" and "none".
    facts = {"1.2", "42", "", "0.31.31", "kext", "", {}, "helper.link ok user=/home/alice/x\n"};
    canned["/tools/model"] = {"ThinkPad X1\n", false, 0};
    canned["/tools/sip"] = {"lockdown: none\n", false, 0};
    canned["/tools/stats"] = {"reads=3 name=secret.doc\n", false, 0};
    // One line for each side of the log split. The second holds an unbroken run of 306 characters
    // ("token=" and 300 letters), which is over the filter's limit of 200.
    canned["/tools/log"] = {"2026-03-09 14:00:00.0 Df app [com.marrowbylabs.quillmere:a] mounted /home/alice/disk\n"
                            "2026-03-09 14:00:01.0 E kernel [com.apple.FSKit:b] token=" +
                                std::string(300, 'Z') + "\n",
                            false, 0};
    // Holds a home path on purpose: the Activity list is copied without the filter, so the path
    // must still be there afterwards.
    putFile(s.activityPath, "[{\"message\":\"kept as is /home/alice\"}]");
    // The higher the number, the older the copy. The texts differ so that the joined log shows the
    // order, and two of them carry something the filter has to hide.
    putFile(s.helperLog + ".2", "two\n");
    putFile(s.helperLog + ".1", "one name=hidden.txt\n");
    putFile(s.helperLog, "current /Users/bob/secret\n");
    // Naming the module in this list is what gives "FSKit module enabled: yes" in the summary.
    putFile(s.enabledModules, helperkit::testing::infoPlistText({{"module", "com.marrowbylabs.quillmere.ntfsmodule"}}));
    // The keys are out of order on purpose; the state text is expected to show them sorted and
    // indented.
    putFile(s.stateFolder + "/Update/journal.json", "{\"b\":1,\"a\":\"/home/alice/u\"}");
  }
  void TearDown() override {
    if (oldTmp.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", oldTmp.c_str(), 1);
  }
  bool workFoldersGone() const { return fs::is_empty(tmp.path()); }
};

TEST_F(DiagnosticsArchiveTest, ArchiveHoldsTheSectionsWithSecretsRemoved) {
  const std::string crashes = s.crashFolders[0];
  putFile(crashes + "/QuillmereApp-old.ips", "old");
  // 31 days is one more than kCrashDays allows, so age alone is enough to leave this report out.
  setAge(crashes + "/QuillmereApp-old.ips", now, std::chrono::hours(24 * 31));
  putFile(crashes + "/quillmere-Helper-case.ips", "wrong case");
  // Twelve reports, 1 to 12 hours old, against kMaxCrashes of 10: numbers 0 to 9 fit, 10 and 11 do
  // not.
  for (int i = 0; i < 12; ++i) {
    std::string f = crashes + "/quillmere-helper-" + std::to_string(i) + ".ips";
    putFile(f, "crash " + std::to_string(i));
    // The age is set after the write, which would otherwise set the modification time to the
    // present.
    setAge(f, now, std::chrono::hours(i + 1));  // 0 is the newest
  }
  // An older zip of the same name is replaced.
  const std::string name = "Marrowby Drive Diagnostics 2026-03-09 14.05";
  // These bytes are no zip, so reading the archive back would fail if the old file were still in
  // place.
  putFile(s.outputFolder + "/" + name + ".zip", "stale");

  std::string zip = DiagnosticsBundle(s).build(facts);
  EXPECT_EQ(zip, s.outputFolder + "/" + name + ".zip");
  EXPECT_TRUE(workFoldersGone());
  EXPECT_FALSE(fs::exists(zip + ".partial"));
  if (fs::exists("/usr/bin/unzip")) {  // a standard zip for other readers too
    // The quotes are needed because the archive's name contains spaces.
    EXPECT_EQ(std::system(("/usr/bin/unzip -tqq '" + zip + "'").c_str()), 0);
  }
  auto entries = readZip(zip);
  const std::string top = name + "/";
  for (const auto& [entry, bytes] : entries) EXPECT_EQ(entry.rfind(top, 0), 0u) << entry;
  // Presence is asked with count(), since entries[...] adds an empty text for a name that is not
  // there. ASSERT stops the test here if the crash folder is missing.
  ASSERT_TRUE(entries.count(top + "crashes/"));

  std::string summary = entries[top + "summary.txt"];
  EXPECT_NE(summary.find("Created: 2026-03-09T14:05:00Z\n"), std::string::npos);
  EXPECT_NE(summary.find("Engines in this package: unknown\nHelper: 0.31.31\nActive engine: kext\nKext UUID: none\n"
                         "FSKit module enabled: yes\n"),
            std::string::npos);
  EXPECT_NE(summary.find("Mac model: ThinkPad X1\nSIP: lockdown: none\n"), std::string::npos);
  EXPECT_NE(summary.find("Notes:\n- Crash reports in " + s.crashFolders[1] + " could not be read (skipped).\n"),
            std::string::npos);
  EXPECT_EQ(entries[top + "activity.json"], "[{\"message\":\"kept as is /home/alice\"}]");
  // The rotated copies are joined oldest first: ".2", ".1", then the current log. The last line
  // feed is gone.
  EXPECT_EQ(entries[top + "helper.log"], "two\none name=…\ncurrent ~/secret");
  EXPECT_EQ(entries[top + "unified.log"],
            "2026-03-09 14:00:00.0 Df app [com.marrowbylabs.quillmere:a] mounted ~/disk");
  EXPECT_EQ(entries[top + "fskit.log"], "");  // the long token took its line
  // "/media/alice/Data" stays readable: the folder rules cover /home, /root and /Users, and a
  // mount point has to remain recognisable.
  EXPECT_EQ(entries[top + "module-stats.txt"], "== /media/alice/Data\nreads=3 name=…\n");
  EXPECT_EQ(entries[top + "readiness.txt"], "helper.link ok user=~/x\n");
  EXPECT_EQ(entries[top + "volumes.txt"], "No volumes.\n");
  std::string state = entries[top + "state.txt"];
  // The journal's object comes out with sorted keys and two-space indentation, and the filter has
  // run on the result.
  EXPECT_NE(state.find("\"a\": \"~/u\",\n  \"b\": 1"), std::string::npos) << state;
  EXPECT_NE(state.find("FSKit module record: none\n"), std::string::npos);
  // A setting that the app does not supply is still listed, as "(not set)", so the reader can tell
  // absent from empty.
  EXPECT_NE(state.find("  setup.completed = 1\n  terms.acceptedVersion = (not set)\n"), std::string::npos);
  // The "mount." prefix is cut off and the rules follow in key order, A before B.
  EXPECT_NE(state.find("  mount rules: A=rw, B=ro\n"), std::string::npos);

  // The ten newest matching reports, nothing older than 30 days or of
  // another program.
  std::vector<std::string> kept;
  for (const auto& [entry, bytes] : entries) {
    // 8 is the length of "crashes/". Asking for a longer name leaves out the folder's own entry.
    if (entry.rfind(top + "crashes/", 0) == 0 && entry.size() > top.size() + 8) kept.push_back(entry.substr(top.size() + 8));
  }
  EXPECT_EQ(kept.size(), 10u);
  // Number 10 is 11 hours old and so the eleventh newest, the first one past the limit.
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "quillmere-helper-10.ips"), 0);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "quillmere-helper-0.ips"), 1);
  EXPECT_EQ(entries[top + "crashes/quillmere-helper-0.ips"], "crash 0");

  // No planted secret is left in a filtered entry.
  for (const auto& [entry, bytes] : entries) {
    // These entries are stored without the filter, and activity.json does hold a home path.
    if (entry == top + "activity.json" || entry.find("/crashes/") != std::string::npos) continue;
    // Ten of the 300 letters are enough to notice a token that was merely shortened.
    for (const char* secret : {"/home/alice", "/Users/bob", "hidden.txt", "secret.doc", "ZZZZZZZZZZ"}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << entry;
    }
  }
}

TEST_F(DiagnosticsArchiveTest, BudgetAndEmptySources) {
  fs::remove(s.helperLog);
  fs::remove(s.helperLog + ".1");
  fs::remove(s.helperLog + ".2");
  // This folder exists but is empty, which leads to the note about no recent crash reports rather
  // than the one about an unreadable folder.
  s.crashFolders = {dir / "crashes-none"};
  fs::create_directories(s.crashFolders[0]);
  facts.readiness.clear();
  std::string log;
  // Own and other lines alternate, so both logs compete for the budget. Together the 200 lines
  // take about 11,000 bytes.
  for (int i = 0; i < 100; ++i) {
    log += "2026-03-09 14:00:00.0 [com.marrowbylabs.quillmere:a] own " + std::to_string(i) + "\n";
    log += "2026-03-09 14:00:00.0 [com.apple.FSKit:b] other " + std::to_string(i) + "\n";
  }
  // Marked as timed out although it has output: the build must use the lines and also add a note.
  canned["/tools/log"] = {log, true, -1};
  s.maxBytes = 8192 + 4096;  // room for a few of the log lines only
  std::string zip = DiagnosticsBundle(s).build(facts);
  auto entries = readZip(zip);
  const std::string top = "Marrowby Drive Diagnostics 2026-03-09 14.05/";
  EXPECT_FALSE(entries.count(top + "readiness.txt"));
  std::string unified = entries[top + "unified.log"];
  EXPECT_EQ(unified.find("own 0\n"), std::string::npos);  // the oldest went first
  // Searched without a line feed, because the last line of a log entry ends without one.
  EXPECT_NE(unified.find("own 99"), std::string::npos);
  std::string summary = entries[top + "summary.txt"];
  // The notes are compared as one block, so their order counts. 120 seconds is twice the default
  // limit of 60, and a budget of 12,288 bytes is printed in whole megabytes as 0.
  EXPECT_NE(summary.find("Notes:\n"
                         "- The helper log was empty or could not be read.\n"
                         "- The system log did not finish within 120 seconds; what it printed so far is included.\n"
                         "- No Marrowby Drive crash reports in the last 30 days.\n"
                         "- Older log lines or crash reports were left out to keep the file under 0 MB.\n"),
            std::string::npos)
      << summary;
}

TEST_F(DiagnosticsArchiveTest, HangingToolsAreStoppedAtTheirLimits) {
  // The real runner takes the place of the canned one, so the limits below are truly waited for.
  s.run = DiagnosticsBundle::runCommand;
  s.timeout = 0.25;
  s.toolTimeout = 0.25;
  // exec replaces the shell with sleep, so SIGTERM ends the tool at once and the 2 s of grace are
  // not used up.
  s.systemLog = {"/bin/sh", {"-c", "echo '2026-03-09 1 [com.marrowbylabs.quillmere:a] early'; exec sleep 30"}};
  // With -c, the first argument after the command text becomes $0. "stats" fills that place and
  // the mount point, added last, becomes $1.
  s.moduleStats = {"/bin/sh", {"-c", "exec sleep 30", "stats"}};
  s.machineModel = {"/bin/sh", {"-c", "echo model; exec sleep 30"}};
  s.protection = {"/nonexistent/tool", {}};
  auto start = std::chrono::steady_clock::now();
  std::string zip = DiagnosticsBundle(s).build(facts);
  // The log may take 2 x 0.25 s, the model and the counters 0.25 s each, together about 1 s. One
  // tool that needed the 2 s of grace would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  auto entries = readZip(zip);
  const std::string top = "Marrowby Drive Diagnostics 2026-03-09 14.05/";
  EXPECT_EQ(entries[top + "unified.log"], "2026-03-09 1 [com.marrowbylabs.quillmere:a] early");
  // The limit of 0.25 is printed in whole seconds, hence "0 seconds".
  EXPECT_EQ(entries[top + "module-stats.txt"],
            "== /media/alice/Data\n(no answer within 0 seconds: the volume may be stuck)\n");
  std::string summary = entries[top + "summary.txt"];
  // Unlike the log, the model's partial output is replaced by "(timed out)". The protection tool
  // did not start at all, so its line stays empty.
  EXPECT_NE(summary.find("Mac model: (timed out)\nSIP: \n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("- The module did not answer for /media/alice/Data within 0 seconds.\n"), std::string::npos);
}

TEST_F(DiagnosticsArchiveTest, AFailedStepLeavesNoArchive) {
  // The output folder cannot be made.
  putFile(dir / "blocked", "a file where a folder should be");
  // The parent is a plain file, so making the folder fails. The error arrives as the library's own
  // filesystem_error, not as a DiagnosticsBuildError.
  s.outputFolder = dir / "blocked/Desktop";
  EXPECT_THROW(DiagnosticsBundle(s).build(facts), std::filesystem::filesystem_error);
  EXPECT_TRUE(workFoldersGone());

  // The zip cannot take its place.
  s.outputFolder = dir / "Desktop";
  const std::string zip = s.outputFolder + "/Marrowby Drive Diagnostics 2026-03-09 14.05.zip";
  // A file cannot be renamed over a folder, so the build gets as far as its last step and fails
  // there.
  fs::create_directories(zip + "/occupied");
  try {
    DiagnosticsBundle(s).build(facts);
    ADD_FAILURE() << "the build succeeded";
  } catch (const DiagnosticsBuildError& e) {
    // Only the prefix is compared, as the rest of the message depends on the cause.
    EXPECT_EQ(std::string(e.what()).rfind("Could not create the zip: ", 0), 0u);
  }
  EXPECT_TRUE(workFoldersGone());
  EXPECT_FALSE(fs::exists(zip + ".partial"));
  // Whatever stood in the zip's place must be left as it was.
  EXPECT_TRUE(fs::is_directory(zip + "/occupied"));
}

}  // namespace
}  // namespace qm::core
