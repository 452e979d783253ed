// The unlockVolume request over a scripted runner: refusals in order (no
// keychain run for any of them), an unlocked volume needs no keychain, and
// the passphrase reaches the unlock tool's standard input and nothing else:
// not an argument, the helper log, the result event or a tool outcome.

#include "QuillmereHelper/unlock_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace qm::helper {
namespace {

using helperkit::HelperEvent;
using helperkit::HelperRequest;
using process::ProcessOutcome;
using process::ScriptedProcessRunner;

const std::string kDiskutil = "/fake/diskutil";
const std::string kSecurity = "/fake/security";
const std::string kUUID = "6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const std::string kSecret = "correct horse battery staple";

ProcessOutcome Exit(int status) { return ProcessOutcome{.started = true, .exitCode = status}; }

// The scripted output of diskutil info, one element per line; the request joins the lines with
// newlines again before parsing. The body goes inside the single top-level dict.
std::vector<std::string> Info(const std::string& body) {
  return {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<plist version=\"1.0\"><dict>" + body + "</dict></plist>"};
}

// External, APFS, encrypted and locked: this volume passes every check of the request and so
// reaches the keychain step.
const std::string kLockedApfs =
    "<key>Internal</key><false/><key>FilesystemType</key><string>apfs</string>"
    "<key>FileVault</key><true/><key>Locked</key><true/>";

// Runs the request against a real HelperServer, with a log file and a sleep state file in a
// temporary folder, so tests can read back the log text and the locked list. The server gets its
// own unusedRunner_, which keeps its tool calls apart from those the tests count in scripted_.
class UnlockVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/unlock-volume-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    temp_ = folder;
    logFd_ = open((temp_ + "/helper.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    log_ = std::make_unique<HelperLog>(logFd_);
    HelperConfiguration c;
    c.diskutil = {kDiskutil, {}};
    c.erase.security = kSecurity;
    // Reads authorized_ at call time, so a test can switch the answer after the server has been
    // built.
    c.authorize = [this](const std::optional<helperkit::SecretText>&, uid_t, bool) { return authorized_; };
    SleepTools tools;
    tools.log = [](const std::string&) {};
    // Writes {"locked": {"<kUUID>": "Vault"}}. The temporary stream closes at the end of this
    // statement, so the file is complete when the coordinator below is built on it, and each test
    // starts with one locked volume.
    std::ofstream(temp_ + "/sleep.json") << R"({"locked": {")" << kUUID << R"(": "Vault"}})";
    c.sleep = std::make_shared<SleepCoordinator>(tools, temp_ + "/sleep.json");
    server_ = std::make_shared<HelperServer>(c, unusedRunner_, *log_, rotation_);
  }
  void TearDown() override {
    // The server goes first because it was given *log_, which writes to the descriptor closed
    // next.
    server_.reset();
    if (logFd_ >= 0) close(logFd_);
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }
  // The peer id has no influence here, since the fixture's authorize callback ignores it.
  HelperEvent Unlock(std::optional<std::string> uuid = kUUID) {
    HelperRequest r;
    r.action = helperkit::HelperAction::unlockVolume;
    r.volumeUUID = uuid;
    return unlockVolumeRequest(*server_, runner_, *log_, r, 501);
  }
  std::string LogText() {
    std::stringstream s;
    s << std::ifstream(temp_ + "/helper.log").rdbuf();
    return s.str();
  }

  std::string temp_;
  int logFd_ = -1;
  std::unique_ptr<HelperLog> log_;
  // Declaration order matters from here on: each scripted runner must exist before the ToolRunner
  // built on it, and server_ comes after the runner and rotation it is given, so it is also
  // destroyed before them.
  ScriptedProcessRunner scripted_;
  ToolRunner runner_{scripted_};
  ScriptedProcessRunner unused_;
  ToolRunner unusedRunner_{unused_};
  LogRotation rotation_{LogRotationSettings{}};
  std::shared_ptr<HelperServer> server_;
  bool authorized_ = true;
};

// The rows follow the order of the checks. The internal volume also lacks encryption, so its
// MD-M106 shows that the disk is judged before the file system.
TEST_F(UnlockVolume, RefusalsComeInOrderAndNeverAskTheKeychain) {
  struct Case {
    std::optional<std::string> uuid;
    std::optional<std::vector<std::string>> info;  // none: diskutil fails
    bool authorized;
    std::string code, text;
  } cases[] = {
      {std::nullopt, Info(kLockedApfs), true, "MD-M123", "not a volume UUID"},
      {"../" + kUUID, Info(kLockedApfs), true, "MD-M123", "not a volume UUID"},
      {kUUID, Info(kLockedApfs), false, "MD-H101", "not authorized"},
      {kUUID, std::nullopt, true, "MD-M123", "no such volume"},
      {kUUID, Info("<key>Internal</key><true/><key>FilesystemType</key><string>apfs</string>"), true, "MD-M106",
       "not on an external or removable disk"},
      {kUUID, Info("<key>Internal</key><false/><key>FilesystemType</key><string>apfs</string>"), true, "MD-M124",
       "not an encrypted APFS volume"},
      // What the disk lab shows on Linux: an NTFS volume on a USB disk.
      {kUUID, Info("<key>Internal</key><false/><key>FilesystemType</key><string>ntfs</string>"), true, "MD-M124",
       "not an encrypted APFS volume"},
  };
  // Each row has a fresh runner, so calls() holds that row's calls alone. The server is shared: a
  // claim left behind by one row would turn the next one that gets as far as claiming into a busy
  // refusal.
  for (const auto& c : cases) {
    ScriptedProcessRunner fresh;
    ToolRunner runner(fresh);
    if (c.info) fresh.add(kDiskutil, std::nullopt, {*c.info, Exit(0)});
    else fresh.add(kDiskutil, std::nullopt, {{"Could not find disk"}, Exit(1)});
    authorized_ = c.authorized;
    HelperRequest r;
    r.volumeUUID = c.uuid;
    HelperEvent e = unlockVolumeRequest(*server_, runner, *log_, r, 501);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.error, c.text);
    for (const auto& call : fresh.calls()) EXPECT_NE(call.path, kSecurity) << c.text;
  }
  authorized_ = true;
  {
    std::lock_guard<std::mutex> g(server_->lock());
    ASSERT_FALSE(server_->claimDevicesLocked({kUUID}));  // every refusal gave the claim back
  }
  // The claim taken above still stands, so this request is refused before diskutil runs and
  // scripted_ needs no entry.
  HelperEvent busy = Unlock();
  EXPECT_EQ(busy.code, "MD-H107");
  EXPECT_EQ(busy.error, "this volume is busy with another action, or the helper is updating");
}

// Uses the "Encryption" key where kLockedApfs has "FileVault", which covers the other way a volume
// counts as encrypted.
TEST_F(UnlockVolume, AnUnlockedVolumeNeedsNoKeychainAndLeavesTheLockedList) {
  scripted_.add(kDiskutil, std::nullopt,
                {Info("<key>Internal</key><false/><key>FilesystemType</key><string>apfs</string>"
                      "<key>Encryption</key><true/><key>Locked</key><false/>"),
                 Exit(0)});
  HelperEvent e = Unlock();
  EXPECT_EQ(e.ok, true);
  // The one call is diskutil info; neither the look-up nor the unlock ran.
  ASSERT_EQ(scripted_.calls().size(), 1u);
  EXPECT_TRUE(server_->configuration().sleep->lockedAfterSleep().empty());
}

TEST_F(UnlockVolume, ThePassphraseGoesToTheUnlockToolsInputOnly) {
  scripted_.add(kDiskutil, std::vector<std::string>{"info", "-plist", kUUID}, {Info(kLockedApfs), Exit(0)});
  scripted_.add(kSecurity, std::nullopt, {{kSecret}, Exit(0)});
  // The argument lists tell the two diskutil scripts apart. This one echoes the passphrase, so a
  // first line passed on by the helper would show up in the checks below.
  scripted_.add(kDiskutil, std::vector<std::string>{"apfs", "unlockVolume", kUUID, "-stdinpassphrase"},
                {{"Unlocking with " + kSecret}, Exit(0)});
  HelperEvent e = Unlock();
  EXPECT_EQ(e.ok, true);
  EXPECT_FALSE(e.code);
  auto calls = scripted_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"find-generic-password", "-s", kUUID, "-a", kUUID, "-w",
                                                          "/Library/Keychains/System.keychain"}));
  // Equality, not a search: the passphrase goes in without a trailing newline.
  EXPECT_EQ(calls[2].input, kSecret);
  for (const auto& call : calls)
    for (const auto& a : call.arguments) EXPECT_EQ(a.find(kSecret), std::string::npos) << a;
  // Searching the encoded event covers whatever fields it serialises, not just the error text.
  EXPECT_EQ(e.encode().find(kSecret), std::string::npos);
  std::string log = LogText();
  EXPECT_NE(log.find("unlock " + kUUID + ": done"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
  // Called directly because the request turns the ToolCheck into an event and drops it; this
  // exposes the outcome itself to the search.
  helperkit::ToolCheck direct = unlockWithSystemKeychain(server_->configuration(), runner_, *log_, kUUID);
  EXPECT_EQ(direct.toJSON().dump().find(kSecret), std::string::npos);
}

TEST_F(UnlockVolume, NoPassphraseAndAWrongOneHaveTheirCodes) {
  struct Case {
    std::vector<std::string> lookup;
    int lookupExit;
    int unlockExit;
    std::string code;
    // Two calls are the info and the look-up; a third means the unlock tool ran as well.
    // unlockExit therefore matters just for the "wrong" row.
    size_t calls;
  } cases[] = {
      {{""}, 0, 0, "MD-M125", 2},                              // an empty password is none
      {{}, 44, 0, "MD-M125", 2},                               // no such item
      {{"wrong"}, 0, 1, "MD-M124", 3},                         // diskutil refuses it
  };
  for (const auto& c : cases) {
    ScriptedProcessRunner fresh;
    ToolRunner runner(fresh);
    fresh.add(kDiskutil, std::vector<std::string>{"info", "-plist", kUUID}, {Info(kLockedApfs), Exit(0)});
    fresh.add(kSecurity, std::nullopt, {c.lookup, Exit(c.lookupExit)});
    fresh.add(kDiskutil, std::nullopt, {{}, Exit(c.unlockExit)});
    HelperRequest r;
    r.volumeUUID = kUUID;
    HelperEvent e = unlockVolumeRequest(*server_, runner, *log_, r, 501);
    EXPECT_EQ(e.code, c.code);
    // The text is the same for both failures; the code alone tells a missing passphrase from a
    // refused one.
    EXPECT_EQ(e.error, "could not unlock the volume: no passphrase in the System keychain, or a wrong one");
    EXPECT_EQ(fresh.calls().size(), c.calls) << c.code;
  }
  EXPECT_NE(LogText().find(kUUID + ": no passphrase in the System keychain"), std::string::npos);
  // A failed unlock returns before forgetLocked, so the entry written in SetUp survives all three
  // rows.
  EXPECT_EQ(server_->configuration().sleep->lockedAfterSleep().size(), 1u);  // still locked
}

}  // namespace
}  // namespace qm::helper
