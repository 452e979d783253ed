// The boot hold's decisions and timing on driven ticks: NTFS volumes of a
// USB disk are refused and logged once before login, image and virtual disks
// are approved, a disabled module holds nothing, the release comes 8 s after
// the login in name order without the disks that went or got mounted, and
// the module's enabled-modules file is read only when it is a small regular
// file.

#include "QuillmereHelper/boot_hold.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace qm::helper {
namespace {

HoldDisk Ntfs(const std::string& name) { return {name, "ntfs", "USB", "SanDisk", "Ultra", false}; }
HoldDisk Whole(const std::string& name, const std::string& protocol = "USB") {
  return {name, std::nullopt, protocol, "SanDisk", "Ultra", false};
}

class BootHoldTest : public ::testing::Test {
 protected:
  BootHold& Make() {
    BootHoldTools t;
    t.consoleUser = [this] { return console_; };
    t.moduleEnabled = [this] { return enabled_; };
    t.updating = [this] { return updating_; };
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

  std::optional<uid_t> console_;
  bool enabled_ = true, updating_ = false;
  std::set<std::string> gone_, mounted_;
  std::vector<std::string> requested_, log_;
  std::unique_ptr<BootHold> hold_;
};

TEST_F(BootHoldTest, BeforeLoginNtfsOfARealDiskIsHeldAndLoggedOnce) {
  BootHold& h = Make();
  EXPECT_TRUE(h.approveMount(Ntfs("disk4s1"), Whole("disk4")));
  EXPECT_TRUE(h.approveMount(Ntfs("disk4s1"), Whole("disk4")));  // asked again: no second line
  EXPECT_EQ(log_, std::vector<std::string>{"boot hold: held disk4s1"});
  HoldDisk exfat = Ntfs("disk4s2");
  exfat.volumeKind = "exfat";
  HoldDisk noKind = Ntfs("disk4s3");
  noKind.volumeKind.reset();
  HoldDisk imageModel = Ntfs("disk6s1");
  imageModel.deviceModel = "Disk Image";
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
  updating_ = true;
  EXPECT_FALSE(h.approveMount(Ntfs("disk8s1"), Whole("disk8")));
  updating_ = false;
  console_ = 501;
  EXPECT_FALSE(h.approveMount(Ntfs("disk8s1"), Whole("disk8")));
  EXPECT_EQ(h.held(), std::set<std::string>{"disk4s1"});
}

TEST_F(BootHoldTest, ADisabledModuleHoldsNothing) {
  enabled_ = false;
  BootHold& h = Make();
  EXPECT_FALSE(h.approveMount(Ntfs("disk4s1"), Whole("disk4")));
  enabled_ = true;
  h.tick(0);  // the tick follows the module's state before login
  EXPECT_TRUE(h.approveMount(Ntfs("disk4s1"), Whole("disk4")));
}

TEST_F(BootHoldTest, ReleaseComesEightSecondsAfterLoginInNameOrder) {
  BootHold& h = Make();
  for (const char* n : {"disk5s1", "disk4s1", "disk9s1", "disk7s1"}) {
    std::string whole = std::string(n).substr(0, 5);
    EXPECT_TRUE(h.approveMount(Ntfs(n), Whole(whole)));
  }
  h.diskDisappeared("disk9s1");  // unplugged before login
  mounted_ = {"disk7s1"};        // mounted meanwhile
  EXPECT_TRUE(h.tick(0));
  EXPECT_TRUE(h.tick(2));
  console_ = 501;
  EXPECT_TRUE(h.tick(4));  // login seen here
  EXPECT_FALSE(h.approveMount(Ntfs("disk10s1"), Whole("disk10")));
  for (double t : {6.0, 8.0, 10.0}) EXPECT_TRUE(h.tick(t));
  EXPECT_TRUE(requested_.empty());
  EXPECT_FALSE(h.tick(12));
  EXPECT_EQ(requested_, (std::vector<std::string>{"disk4s1", "disk5s1"}));
  EXPECT_EQ(log_.back(), "boot hold: released 2 after login");
  EXPECT_FALSE(h.tick(14));
  EXPECT_EQ(requested_.size(), 2u);
}

TEST_F(BootHoldTest, AReleaseDuringAnUpdateOrAfterLogoutDropsTheHeld) {
  BootHold& h = Make();
  ASSERT_TRUE(h.approveMount(Ntfs("disk4s1"), Whole("disk4")));
  console_ = 501;
  h.tick(0);
  updating_ = true;
  h.tick(8);
  EXPECT_EQ(log_.back(), "boot hold: release skipped while updating");
  EXPECT_TRUE(requested_.empty());
  EXPECT_TRUE(h.held().empty());

  updating_ = false;
  console_.reset();
  BootHold& again = Make();
  ASSERT_TRUE(again.approveMount(Ntfs("disk4s1"), Whole("disk4")));
  console_ = 501;
  again.tick(0);
  console_.reset();
  again.tick(8);
  EXPECT_EQ(log_.back(), "boot hold: release skipped after logout");
}

TEST(BootHoldModuleFile, OnlyASmallRegularFileIsRead) {
  char folder[] = "/tmp/boot-hold-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string home = folder;
  std::string dir = home + "/Library/Group Containers/group.com.apple.fskit.settings";
  std::filesystem::create_directories(dir);
  std::string file = dir + "/enabledModules.plist";
  std::string noReport = home + "/no-report.json";
  const std::string listed =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>other</string>"
      "<string>com.marrowbylabs.quillmere.ntfsmodule</string></array></plist>";

  std::ofstream(file) << listed;
  EXPECT_TRUE(isModuleEnabledFor(501, noReport, home));
  std::ofstream(file) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>other</string></array></plist>";
  EXPECT_FALSE(isModuleEnabledFor(501, noReport, home));

  // 1 MiB: the listing padded with white space is not read.
  {
    std::ofstream out(file);
    out << listed << std::string((1 << 20) - listed.size(), ' ');
  }
  EXPECT_FALSE(isModuleEnabledFor(501, noReport, home));

  std::string real = home + "/real.plist";
  std::ofstream(real) << listed;
  std::filesystem::remove(file);
  std::filesystem::create_symlink(real, file);
  EXPECT_FALSE(isModuleEnabledFor(501, noReport, home));

  std::filesystem::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(isModuleEnabledFor(501, noReport, home));  // and does not block

  // The module report of the same user decides first.
  std::string report = home + "/report.json";
  std::ofstream(report) << R"({"uid":501,"enabled":true,"at":"2025-03-01T09:30:00Z"})";
  EXPECT_TRUE(isModuleEnabledFor(501, report, home));
  EXPECT_FALSE(isModuleEnabledFor(502, report, home));
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace qm::helper
