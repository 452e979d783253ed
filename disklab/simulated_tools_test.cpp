// The lab's simulated mdutil, tmutil, security, kmutil and pluginkit over a
// temporary state folder; what they print is read back by the parsers the
// helper and the app use on the real tools' output.

#include "disklab/simulated_tools.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/automount_foreign_drivers.h"
#include "QuillmereCore/system_external_commands.h"
#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/spotlight_control.h"
#include "QuillmereHelperKit/property_list.h"

namespace {

using qm::disklab::RunSimulatedTool;
using qm::helperkit::PropertyList;

// Runs the simulated tools in-process against a temporary folder and checks their exit status,
// their text and what the helper's and app's parsers read from it. SetUp makes a fresh folder for
// each test, Write plants state files in it, and its path goes to RunSimulatedTool as the lab's
// folder. What a tool records there is seen by later calls in the same test, so the order of steps
// matters. TearDown deletes the folder with whatever was written.
class SimulatedTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/disklab-simulated-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    state_ = folder;
  }
  void TearDown() override { std::filesystem::remove_all(state_); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(state_ + "/" + name) << text; }

  std::string state_;
};

// The steps share one state folder, so each -s answers from what the steps before it recorded.
TEST_F(SimulatedTools, MdutilKeepsTheChoicePerPathInTheHelpersWords) {
  const std::string volume = state_;  // any existing folder stands for a mount point
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string state;  // spotlightState() of the output, "" for none
  };
  // The third step expects "on" only because the second recorded it, so the rows cannot be
  // reordered freely. A path that does not exist or is not absolute exits 1; a malformed command
  // line exits 64.
  const Step steps[] = {
      {{"-s", volume}, 0, "off"},  // nothing recorded: no indexing on Linux
      {{"-i", "on", volume}, 0, "on"},
      {{"-s", volume}, 0, "on"},
      {{"-i", "off", volume}, 0, "off"},
      {{"-s", volume + "/missing"}, 1, ""},
      {{"-s", "relative"}, 1, ""},
      {{"-i", "maybe", volume}, 64, ""},
      {{"-s"}, 64, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args.front() + " " + s.args.back());
    auto run = RunSimulatedTool("mdutil", s.args, state_);
    EXPECT_EQ(run.status, s.status) << run.err;
    if (!s.state.empty()) {
      // Searching backwards from position 0 can match only at the start, so this checks a prefix:
      // 0 when the output opens with the path's line, npos otherwise.
      EXPECT_EQ(run.out.rfind(volume + ":\n", 0), 0u) << run.out;
      EXPECT_EQ(qm::helper::spotlightState(run.out), s.state) << run.out;
    }
  }
  // Replaces the whole file that -i wrote. The state is planted by hand because -i takes only on
  // or off.
  Write("spotlight.json", "{\"" + volume + "\": \"excluded\"}");
  EXPECT_EQ(qm::helper::spotlightState(RunSimulatedTool("mdutil", {"-s", volume}, state_).out), "excluded");
  // With no file the answer is "off" with status 0, so status 1 here tells a damaged file from a
  // missing one.
  Write("spotlight.json", "{not json");
  EXPECT_EQ(RunSimulatedTool("mdutil", {"-s", volume}, state_).status, 1);
}

TEST_F(SimulatedTools, TmutilPrintsStatusAndDestinationsFromItsStateFile) {
  // Runs the tool anew on each call, so the result reflects the state file as it stands then.
  auto plist = [&](const std::vector<std::string>& args) {
    auto run = RunSimulatedTool("tmutil", args, state_);
    EXPECT_EQ(run.status, 0) << run.err;
    auto p = PropertyList::parse(run.out);
    EXPECT_TRUE(p && p->dictionary()) << run.out;
    // The checks above do not stop the test, and a lambda that returns a value cannot use ASSERT;
    // an empty dictionary stands in when the output did not parse.
    return p.value_or(PropertyList{PropertyList::Dictionary{}});
  };
  // No state file: idle, no destination.
  EXPECT_EQ(plist({"status", "-X"}).find("Running")->value, PropertyList{int64_t(0)}.value);
  // The key has to be there even with no destination; a null result ends the test before the next
  // line dereferences it.
  ASSERT_NE(plist({"destinationinfo", "-X"}).find("Destinations"), nullptr);
  EXPECT_TRUE(std::get<PropertyList::Array>(plist({"destinationinfo", "-X"}).find("Destinations")->value).empty());

  Write("timemachine.json",
        R"({"running": true, "destinations": [{"name": "Backups", "mountPoint": "/Volumes/Backups"}]})");
  // The JSON true comes out as the integer 1. Comparing the whole value checks its type as well as
  // its number.
  EXPECT_EQ(plist({"status", "-X"}).find("Running")->value, PropertyList{int64_t(1)}.value);
  // The array is copied out while the temporary list returned by the lambda still lives.
  auto destinations = std::get<PropertyList::Array>(plist({"destinationinfo", "-X"}).find("Destinations")->value);
  ASSERT_EQ(destinations.size(), 1u);
  EXPECT_EQ(destinations[0].text("Name"), "Backups");
  EXPECT_EQ(destinations[0].text("MountPoint"), "/Volumes/Backups");
  auto text = RunSimulatedTool("tmutil", {"status"}, state_);
  EXPECT_EQ(text.out,
            "Backup session status:\n{\n    ClientID = \"com.apple.backupd\";\n"
            "    DestinationMountPoint = \"/Volumes/Backups\";\n    Running = 1;\n}\n");
  // The app's Time Machine parsers read all three shapes.
  EXPECT_EQ(qm::core::runningBackupIDs(text.out), std::set<std::string>{"/Volumes/Backups"});
  EXPECT_TRUE(qm::core::timeMachineRunning(RunSimulatedTool("tmutil", {"status", "-X"}, state_).out));
  auto read = qm::core::timeMachineDestinations(RunSimulatedTool("tmutil", {"destinationinfo", "-X"}, state_).out);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].name, "Backups");
  EXPECT_EQ(read[0].mountPoint, "/Volumes/Backups");
  // stopbackup ends the (simulated) backup.
  EXPECT_EQ(RunSimulatedTool("tmutil", {"stopbackup"}, state_).status, 0);
  // stopbackup must have changed the stored state, not just succeeded: a separate status call now
  // reads 0 where it read 1.
  EXPECT_EQ(plist({"status", "-X"}).find("Running")->value, PropertyList{int64_t(0)}.value);
  EXPECT_TRUE(qm::core::runningBackupIDs(RunSimulatedTool("tmutil", {"status"}, state_).out).empty());

  // destinationinfo has only the plist form, so leaving out -X is a usage error.
  EXPECT_EQ(RunSimulatedTool("tmutil", {"destinationinfo"}, state_).status, 64);
  // Valid JSON, but its destination has no name; the tool must refuse it rather than print a
  // partial list.
  Write("timemachine.json", R"({"destinations": [{"mountPoint": "/x"}]})");
  EXPECT_EQ(RunSimulatedTool("tmutil", {"destinationinfo", "-X"}, state_).status, 1);
}

TEST_F(SimulatedTools, ApfsListHasNoContainerTheHelperCouldFind) {
  auto listing = PropertyList::parse(qm::disklab::ApfsListPlist());
  ASSERT_TRUE(listing && listing->find("Containers"));
  EXPECT_TRUE(std::get<PropertyList::Array>(listing->find("Containers")->value).empty());
  EXPECT_EQ(qm::helper::apfsContainer("disk3", *listing), std::nullopt);
}

TEST_F(SimulatedTools, SecurityFindsOnlyTheExactItem) {
  const std::string uuid = "0E1F2A3B-4C5D-4E6F-8071-8293A4B5C6D7";
  // Service and account hold the same value, so the case with the account "other" fails on the
  // account alone.
  Write("keychain.json", R"([{"service": ")" + uuid + R"(", "account": ")" + uuid + R"(", "password": "s3cret"}])");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The trailing keychain path is optional and does not change the answer. An item that is not
  // found exits 44, apart from the 64 of a wrong command line.
  const Case cases[] = {
      {{"find-generic-password", "-s", uuid, "-a", uuid, "-w", "/Library/Keychains/System.keychain"}, 0, "s3cret\n"},
      {{"find-generic-password", "-s", uuid, "-a", uuid, "-w"}, 0, "s3cret\n"},
      {{"find-generic-password", "-s", uuid, "-a", "other", "-w"}, 44, ""},
      {{"find-generic-password", "-s", uuid, "-a", uuid}, 64, ""},  // without -w nothing is printed
      {{"add-generic-password", "-s", uuid, "-a", uuid, "-w", "x"}, 64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    auto run = RunSimulatedTool("security", c.args, state_);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Checked for the failing cases too: standard output stays empty, so an error cannot be taken
    // for a password.
    EXPECT_EQ(run.out, c.out);
  }
  // An object where a list is expected exits 1, not the 44 that would mean the item is absent.
  Write("keychain.json", R"({"service": "x"})");
  EXPECT_EQ(RunSimulatedTool("security", {"find-generic-password", "-s", "x", "-a", "x", "-w"}, state_).status, 1);
}

TEST_F(SimulatedTools, PluginkitListsTheRegistryAndKmutilNothing) {
  // Builds a module folder and returns its path without Contents, the form modulePaths is expected
  // to give. With empty info the folder exists but has no Info.plist.
  auto module = [&](const std::string& name, const std::string& info) {
    std::string contents = state_ + "/fskit-modules/" + name + "/Contents";
    std::filesystem::create_directories(contents);
    if (!info.empty()) std::ofstream(contents + "/Info.plist") << info;
    return state_ + "/fskit-modules/" + name;
  };
  // The registry folder does not exist yet, which counts as no modules.
  EXPECT_EQ(RunSimulatedTool("pluginkit", {"-m", "-p", "com.apple.fskit.fsmodule", "-v"}, state_).out, "");
  PropertyList::Dictionary d;
  // Keys and values are parallel lists: the identifier pairs with com.example.ntfs, the version
  // with 2.1.
  d.keys = {"CFBundleIdentifier", "CFBundleVersion"};
  d.values = {PropertyList{std::string("com.example.ntfs")}, PropertyList{std::string("2.1")}};
  std::string listed = module("Example NTFS.appex", PropertyList{d}.xml());
  // Three entries that must not be listed: one without an Info.plist, one whose plist does not
  // parse, and one with a good plist but the wrong extension.
  module("NoInfo.appex", "");
  module("Broken.appex", "not a plist");
  module("Other.bundle", PropertyList{d}.xml());
  auto run = RunSimulatedTool("pluginkit", {"-m", "-p", "com.apple.fskit.fsmodule", "-v"}, state_);
  EXPECT_EQ(run.status, 0);
  // Comparing the whole list proves both that the good module is found and that the other three
  // are left out.
  EXPECT_EQ(qm::core::foreign_drivers::modulePaths(run.out), std::vector<std::string>{listed});
  EXPECT_NE(run.out.find("com.example.ntfs(2.1)"), std::string::npos) << run.out;
  EXPECT_EQ(RunSimulatedTool("pluginkit", {"-m"}, state_).status, 64);

  EXPECT_EQ(RunSimulatedTool("kmutil", {"showloaded", "--list-only"}, state_).out, "");
  EXPECT_EQ(RunSimulatedTool("kmutil", {"load", "-p", "/x.kext"}, state_).status, 64);
  // Every tool's --help says it is a simulation.
  for (const char* tool : {"mdutil", "tmutil", "security", "kmutil", "pluginkit"}) {
    auto help = RunSimulatedTool(tool, {"--help"}, state_);
    EXPECT_EQ(help.status, 0) << tool;
    EXPECT_NE(help.out.find("simulated"), std::string::npos) << tool << ": " << help.out;
  }
}

}  // namespace
