// The boot hold's decisions and timing on driven ticks: NTFS volumes of a
// USB disk are refused and logged once before login, image and virtual disks
// are approved, a disabled module holds nothing, the release comes 8 s after
// the login in name order without the disks that went or got mounted, and
// the module's enabled-modules file is read only when it is a small regular
// file.  A started daemon does all of it over the disk service's approval
// socket and events, and withdraws the socket when it ends.

#include "QuillmereHelper/boot_hold.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QuillmereHelper/testing/daemon_sandbox.h"
#include "QuillmereHelperKit/line_socket.h"

namespace qm::helper {
namespace {

// A USB volume that the hold refuses before login. Tests start from it and change one field, so a
// different verdict can be put down to that field. The values are positional and follow the field
// order of HoldDisk.
HoldDisk Ntfs(const std::string& name) { return {name, "ntfs", "USB", "SanDisk", "Ultra", false}; }
// The whole disk behind a volume. It has no volume kind of its own, and the protocol is a
// parameter because image and virtual disks are told apart by it.
HoldDisk Whole(const std::string& name, const std::string& protocol = "USB") {
  return {name, std::nullopt, protocol, "SanDisk", "Ultra", false};
}

// Runs a BootHold whose tools are lambdas over the fixture's members. A test changes a member and
// the next call into the hold sees the new value, and time is just the number given to tick, so
// nothing here sleeps.
class BootHoldTest : public ::testing::Test {
 protected:
  // Builds a fresh hold and destroys the one before, so a reference from an earlier call must not
  // be used afterwards. The log and the mount requests belong to the fixture and carry over from
  // one hold to the next.
  BootHold& Make() {
    BootHoldTools t;
    t.consoleUser = [this] { return console_; };
    t.moduleEnabled = [this] { return enabled_; };
    t.updating = [this] { return updating_; };
    // The state of a disk at release time: gone when listed in gone_, otherwise an NTFS volume
    // whose mounted flag follows mounted_. The release test uses this to have one held disk
    // mounted behind the hold's back.
    t.find = [this](const std::string& name) -> std::optional<HoldDisk> {
      if (gone_.count(name)) return std::nullopt;
      HoldDisk d = Ntfs(name);
      d.mounted = mounted_.count(name) > 0;
      return d;
    };
    t.requestMount = [this](const std::string& name) { requested_.push_back(name); };
    t.log = [this](const std::string& line) { log_.push_back(line); };
    hold_ = std::make_unique<BootHold>(t);
    return *hold_;
  }

  // Empty while nobody is logged in. Setting a uid such as 501 is the login, and reset is the
  // logout.
  std::optional<uid_t> console_;
  bool enabled_ = true, updating_ = false;
  std::set<std::string> gone_, mounted_;
  std::vector<std::string> requested_, log_;
  // Declared last, so it is destroyed first, while the members its lambdas refer to still exist.
  std::unique_ptr<BootHold> hold_;
};

TEST_F(BootHoldTest, BeforeLoginNtfsOfARealDiskIsHeldAndLoggedOnce) {
  BootHold& h = Make();
  // True means the mount is refused and the volume held, false means it is approved.
  EXPECT_TRUE(h.approveMount(Ntfs("disk4s1"), Whole("disk4")));
  EXPECT_TRUE(h.approveMount(Ntfs("disk4s1"), Whole("disk4")));  // asked again: no second line
  // Compares the complete log, so a second line from the repeated question would fail here.
  EXPECT_EQ(log_, std::vector<std::string>{"boot hold: held disk4s1"});
  HoldDisk exfat = Ntfs("disk4s2");
  exfat.volumeKind = "exfat";
  HoldDisk noKind = Ntfs("disk4s3");
  noKind.volumeKind.reset();
  HoldDisk imageModel = Ntfs("disk6s1");
  imageModel.deviceModel = "Disk Image";
  // Every row departs in one respect from the question refused above, and that alone must turn the
  // answer into an approval.
  struct Case {
    const char* what;
    std::optional<HoldDisk> disk, whole;
  } approved[] = {
      {"other file system", exfat, Whole("disk4")},
      {"no volume kind", noKind, Whole("disk4")},
      {"virtual interface, any case", Ntfs("disk5s1"), Whole("disk5", "VIRTUAL Interface")},
      {"disk image protocol", Ntfs("disk5s1"), Whole("disk5", "Disk Image")},
      {"disk image model", imageModel, Whole("disk6")},
      {"no whole disk", Ntfs("disk7s1"), std::nullopt},
  };
  for (const auto& c : approved) EXPECT_FALSE(h.approveMount(c.disk, c.whole)) << c.what;
  // The disk is a plain USB one with NTFS, so the running update is the sole reason for the
  // approval. The flag is cleared before the login is tried, to keep the two reasons apart.
  updating_ = true;
  EXPECT_FALSE(h.approveMount(Ntfs("disk8s1"), Whole("disk8")));
  updating_ = false;
  console_ = 501;
  EXPECT_FALSE(h.approveMount(Ntfs("disk8s1"), Whole("disk8")));
  // An approval must leave no trace: had disk8s1 or a row of the table been recorded, the release
  // would later ask to mount it.
  EXPECT_EQ(h.held(), std::set<std::string>{"disk4s1"});
}

TEST_F(BootHoldTest, ADisabledModuleHoldsNothing) {
  // Set before the hold is built, so the module is disabled from the first question on.
  enabled_ = false;
  BootHold& h = Make();
  EXPECT_FALSE(h.approveMount(Ntfs("disk4s1"), Whole("disk4")));
  enabled_ = true;
  h.tick(0);  // the tick follows the module's state before login
  EXPECT_TRUE(h.approveMount(Ntfs("disk4s1"), Whole("disk4")));
}

TEST_F(BootHoldTest, ReleaseComesEightSecondsAfterLoginInNameOrder) {
  BootHold& h = Make();
  // The names come out of order on purpose of the check below: disk5s1 is held before disk4s1 but
  // has to be requested after it.
  for (const char* n : {"disk5s1", "disk4s1", "disk9s1", "disk7s1"}) {
    // The first five characters name the whole disk as long as its number has one digit: disk5s1
    // gives disk5.
    std::string whole = std::string(n).substr(0, 5);
    EXPECT_TRUE(h.approveMount(Ntfs(n), Whole(whole)));
  }
  h.diskDisappeared("disk9s1");  // unplugged before login
  mounted_ = {"disk7s1"};        // mounted meanwhile
  // True asks for further ticks. It stays true before the login however much time passes, since
  // the delay has not begun.
  EXPECT_TRUE(h.tick(0));
  EXPECT_TRUE(h.tick(2));
  console_ = 501;
  EXPECT_TRUE(h.tick(4));  // login seen here
  EXPECT_FALSE(h.approveMount(Ntfs("disk10s1"), Whole("disk10")));
  // The delay counts from the tick that saw the login, at 4, so the release is due at 4 + 8 = 12.
  // These ticks are 2, 4 and 6 seconds into it and must request nothing.
  for (double t : {6.0, 8.0, 10.0}) EXPECT_TRUE(h.tick(t));
  EXPECT_TRUE(requested_.empty());
  // False says that the hold's work is over and no more ticks are needed.
  EXPECT_FALSE(h.tick(12));
  // Four volumes were held. disk9s1 disappeared and disk7s1 is already mounted, which leaves two,
  // and the count in the log line covers just those.
  EXPECT_EQ(requested_, (std::vector<std::string>{"disk4s1", "disk5s1"}));
  EXPECT_EQ(log_.back(), "boot hold: released 2 after login");
  // A tick after the release must not request the same mounts a second time.
  EXPECT_FALSE(h.tick(14));
  EXPECT_EQ(requested_.size(), 2u);
}

TEST_F(BootHoldTest, AReleaseDuringAnUpdateOrAfterLogoutDropsTheHeld) {
  BootHold& h = Make();
  ASSERT_TRUE(h.approveMount(Ntfs("disk4s1"), Whole("disk4")));
  console_ = 501;
  // The login is seen at 0, so the tick at 8 is the one that would release. The update starts in
  // between, which shows that the flag is looked at again at release time.
  h.tick(0);
  updating_ = true;
  h.tick(8);
  EXPECT_EQ(log_.back(), "boot hold: release skipped while updating");
  EXPECT_TRUE(requested_.empty());
  // The held names are dropped and not kept for a later try.
  EXPECT_TRUE(h.held().empty());

  updating_ = false;
  // The console has to be empty again before the second hold is asked, because a logged-in user
  // would make it approve the mount and the assertion below would stop the test.
  console_.reset();
  BootHold& again = Make();
  ASSERT_TRUE(again.approveMount(Ntfs("disk4s1"), Whole("disk4")));
  console_ = 501;
  again.tick(0);
  // The user leaves between the login tick and the release tick, so nobody is there to mount for
  // when the 8 seconds are over.
  console_.reset();
  again.tick(8);
  EXPECT_EQ(log_.back(), "boot hold: release skipped after logout");
}

TEST(BootHoldModuleFile, OnlyASmallRegularFileIsRead) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char folder[] = "/tmp/boot-hold-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string home = folder;
  std::string dir = home + "/Library/Group Containers/group.com.apple.fskit.settings";
  std::filesystem::create_directories(dir);
  std::string file = dir + "/enabledModules.plist";
  // This path is not created, so the listing under the home folder decides in the cases that use
  // it.
  std::string noReport = home + "/no-report.json";
  const std::string listed =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>other</string>"
      "<string>com.marrowbylabs.quillmere.ntfsmodule</string></array></plist>";

  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read on the next line.
  std::ofstream(file) << listed;
  EXPECT_TRUE(isModuleEnabledFor(501, noReport, home));
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>other</string></array></plist>";
  EXPECT_FALSE(isModuleEnabledFor(501, noReport, home));

  // 1 MiB: the listing padded with white space is not read.
  {
    // The padding brings the file to exactly 1048576 bytes. The text still lists the module, so a
    // false answer can come from the size alone. The inner block closes the stream before the
    // check.
    std::ofstream out(file);
    out << listed << std::string((1 << 20) - listed.size(), ' ');
  }
  EXPECT_FALSE(isModuleEnabledFor(501, noReport, home));

  // The link's target is a small regular file with the module listed, so the link itself is what
  // gets refused.
  std::string real = home + "/real.plist";
  std::ofstream(real) << listed;
  std::filesystem::remove(file);
  std::filesystem::create_symlink(real, file);
  EXPECT_FALSE(isModuleEnabledFor(501, noReport, home));

  std::filesystem::remove(file);
  // Opening a FIFO for reading normally waits for a writer, and there is none here. A reader
  // without a guard against that would hang the test instead of failing it.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(isModuleEnabledFor(501, noReport, home));  // and does not block

  // The module report of the same user decides first.
  std::string report = home + "/report.json";
  // The settings path is still the FIFO at this point, so a true answer can come only from the
  // report. For uid 502 the report speaks of someone else and gives no yes.
  std::ofstream(report) << R"({"uid":501,"enabled":true,"at":"2025-03-01T09:30:00Z"})";
  EXPECT_TRUE(isModuleEnabledFor(501, report, home));
  EXPECT_FALSE(isModuleEnabledFor(502, report, home));
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

// The disk service's question about one mount, as it asks it; the answer
// line, or "" when none came.
std::string AskHoldApprover(const std::string& socket, const std::string& device, const std::string& kind,
                            const std::string& protocol) {
  nlohmann::json request = {{"device", device},
                            {"blockDevice", "/dev/loop9p1"},
                            {"description", {{"DAVolumeKind", kind}, {"DAMediaWhole", false}}},
                            {"wholeDescription", {{"DADeviceProtocol", protocol}, {"DADeviceInternal", false}}}};
  try {
    auto s = helperkit::LineSocket::connect(socket);
    // One deadline covers both the write and the read, so together they take at most about 5
    // seconds.
    uint64_t deadline = helperkit::LineSocketEnv::system().deadlineAfter(5);
    s->writeLine(request.dump(), deadline);
    return s->readLine(deadline);
  } catch (const std::exception&) {
    // Matches neither of the expected answers, so a lost connection shows up as a failed
    // comparison at the caller and not as an exception.
    return "";
  }
}

// Polls the daemon's log 400 times at 50 ms, about 20 seconds in all. Callers print the log when
// this gives up.
bool WaitForLogText(testing::DaemonSandbox& box, const std::string& text) {
  for (int i = 0; i < 400; i++) {
    if (box.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(BootHoldDaemon, AStartedDaemonHoldsUntilLoginThenMountsTheHeldVolumeAndWithdrawsAtItsEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon test needs root (it serves another user)";
  testing::DaemonSandbox box;
  const std::string arbitration = box.root() + "/arbitration", console = box.root() + "/console",
                    devices = box.root() + "/dev/";
  std::filesystem::create_directories(arbitration);
  std::filesystem::create_directories(devices);
  // The owner of this file stands for the console user. Created by root it means no login, and the
  // chown further down is the login.
  std::ofstream(console).close();  // root's: nobody is logged in
  for (const char* node : {"disk4s1", "disk6s1"}) std::ofstream(devices + node).close();
  std::filesystem::create_directories(box.root() + "/report");
  // Reports the module as enabled for the user who logs in later.
  std::ofstream(box.root() + "/report/fskit-module.json")
      << R"({"uid":)" << testing::kTestUID << R"(,"enabled":true,"at":"2025-03-01T09:30:00Z"})";
  // The listing has an identifier and no mount point, so disk4s1 is still to be mounted when the
  // release looks at it.
  const std::string unmounted =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceIdentifier</key><string>disk4s1</string>"
      "</dict></plist>\n";
  box.tools().tool("diskutil", nlohmann::json::array({{{"args", {"info", "-plist", "disk4s1"}}, {"steps", {{{"out", unmounted}}}}},
                                                      {{"args", {"mount", "disk4s1"}}, {"steps", {{{"exit", 0}}}}},
                                                      {{"steps", {{{"exit", 1}}}}}}));
  box.setProfile("arbitration", arbitration);
  box.setProfile("console", console);
  box.setProfile("devicePrefix", devices);
  // Shortens the release delay to half a second with ten ticks a second. Like the other profile
  // entries it has to be set before the start.
  box.setProfile("testBootHoldTiming", {{"tick", 0.1}, {"releaseDelay", 0.5}});
  ASSERT_TRUE(box.start()) << box.log();
  const std::string socket = arbitration + "/approvers/quillmere-helper.sock";
  struct stat st;
  // The socket must be there as soon as start returns, with access for its owner alone.
  ASSERT_EQ(::stat(socket.c_str(), &st), 0) << box.log();
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Answers are compared as whole lines, so wording, status and the order of the keys are all part
  // of the check.
  const std::string dissent =
      R"({"dissent":true,"message":"Marrowby Drive mounts this volume after login","status":4175036424})";
  const std::string approve = R"({"dissent":false})";
  struct Ask {
    const char* device;
    const char* kind;
    const char* protocol;
    std::string answer;
  } beforeLogin[] = {
      {"disk4s1", "ntfs", "USB", dissent},
      {"disk4s1", "ntfs", "USB", dissent},  // asked again: held, not logged again
      {"disk5s1", "ntfs", "Virtual Interface", approve},
      {"disk7s1", "exfat", "USB", approve},
      {"../../etc", "ntfs", "USB", approve},  // not a disk name
      {"disk6s1", "ntfs", "USB", dissent},
  };
  for (const Ask& a : beforeLogin) EXPECT_EQ(AskHoldApprover(socket, a.device, a.kind, a.protocol), a.answer) << a.device;
  std::string log = box.log();
  // The first and the last occurrence sit at one position when the line was logged once, although
  // the daemon was asked twice.
  EXPECT_EQ(log.find("boot hold: held disk4s1"), log.rfind("boot hold: held disk4s1")) << log;
  EXPECT_EQ(log.find("boot hold: held disk5s1"), std::string::npos) << log;

  // Only root may ask: another user's question goes unanswered.
  testing::Child other({QM_TEST_CLIENT, "--socket", socket, "--uid", std::to_string(testing::kTestUID), "--send",
                        R"({"device":"disk9s1","description":{"DAVolumeKind":"ntfs"},"wholeDescription":{}})"});
  // Both an approval and a refusal contain the word dissent, so its absence shows that neither
  // answer got through.
  for (const std::string& line : other.readAll(10)) EXPECT_EQ(line.find("dissent"), std::string::npos) << line;
  other.wait();

  // disk6s1 is unplugged before the login; the owner then logs in.
  std::ofstream(arbitration + "/events.jsonl", std::ios::app) << R"({"event":"disappeared","device":"disk6s1"})" << "\n";
  // The disappearance was written before this login. Of the two held volumes, disk4s1 and disk6s1,
  // one is left, hence the count of 1 awaited next.
  ASSERT_EQ(::chown(console.c_str(), testing::kTestUID, 0), 0);
  ASSERT_TRUE(WaitForLogText(box, "boot hold: released 1 after login")) << box.log();
  // Waits for the result of the mount, so the call is on record before the recorded calls are
  // read.
  ASSERT_TRUE(WaitForLogText(box, "boot hold: DA mount request disk4s1: exit 0")) << box.log();
  EXPECT_THAT(box.log(), ::testing::HasSubstr("boot hold: requesting DA mount disk4s1"));
  std::vector<std::string> mounts;
  for (const nlohmann::json& c : box.tools().calls()) {
    // The size is tested first, so the indexing that follows stays in range. Calls for info are
    // skipped, and what remains are mounts of the form tool, mount, device.
    if (c["tool"] == "diskutil" && c["argv"].size() == 3 && c["argv"][1] == "mount")
      mounts.push_back(c["argv"][2].get<std::string>());
  }
  EXPECT_EQ(mounts, std::vector<std::string>{"disk4s1"});
  EXPECT_EQ(AskHoldApprover(socket, "disk8s1", "ntfs", "USB"), approve);  // after login

  EXPECT_EQ(box.stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the approval socket outlived the daemon";
}

}  // namespace
}  // namespace qm::helper
