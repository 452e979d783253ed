/*
 * Checks how driver facts are gathered from folders on disk and from a child process, with /bin/sh
 * in the place of the kernel listing tool. One function pumps the asynchronous reader until it is
 * done and hands back plain facts. The long test alters a single scratch folder and the sources
 * step by step and takes new snapshots in between, so its steps depend on their order. Some
 * snapshots also go through assessDriverUpdate to show the verdict they lead to.
 */
#include "QuillmereCore/update_driver_facts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "QuillmereCore/update_rules.h"
#include "QuillmereHelperKit/testing/addon_builder.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::core {
namespace {

namespace fs = std::filesystem;
using helperkit::testing::TempFolder;

// Pumps the executor by hand and sleeps 1 ms between rounds. The ten-second limit runs on the real
// steady clock, not on the virtual one handed to the runtime.
DriverUpdateFacts snapshot(std::optional<std::string> folder, DriverFactSources sources) {
  async::ManualExecutor ex;
  async::VirtualClock clk(ex);
  async::Runtime rt(ex, clk);
  auto handle = async::spawn(rt, readDriverUpdateFacts(std::move(folder), std::move(sources)));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!handle.done() && std::chrono::steady_clock::now() < end) {
    ex.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(handle.done());
  return *handle.result();
}

TEST(UpdateDriverFactsTest, BootTimeFromProcStat) {
  EXPECT_EQ(bootTimeFromProcStat("cpu 1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000);
  EXPECT_EQ(bootTimeFromProcStat("cpu 1 2 3\n"), std::nullopt);
  // Trailing letters void the whole value; the leading 17 is not used.
  EXPECT_EQ(bootTimeFromProcStat("btime 17x\n"), std::nullopt);
}

TEST(UpdateDriverFactsTest, SnapshotOfFolderInstalledFilesAndListing) {
  TempFolder dir;
  const std::string addon = dir / "Fixture.mdaddon";
  helperkit::testing::buildAddon(addon);
  const std::string driver = addon + "/Contents/Resources/Driver";
  const std::string uuid = "12345678-0000-4000-8000-00000000000A";
  const std::string marker = dir / "listed";

  DriverFactSources s;
  // The "installed" folder is created only further down, so the first snapshots find no installed
  // copy.
  s.installedKext = dir / "installed/quillmere.kext";
  s.installedFS = dir / "installed/quillmere.fs";
  // The marker file shows whether the tool was started at all, and the echoed line carries the
  // same UUID as the bundled kext.
  s.listingTool = "/bin/sh";
  s.listingArguments = {"-c", "touch '" + marker + "'; echo '  7 0 0xff 0x1 0x1 com.marrowbylabs.quillmere.kext (0.8.7) " +
                                  uuid + " <1>'"};
  s.bootTime = [] { return std::optional<int64_t>(0); };

  // Without a driver folder the kernel is not asked.
  DriverUpdateFacts f = snapshot(std::nullopt, s);
  EXPECT_TRUE(f.loadedKnown);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(f, DriverUpdateFacts{});

  f = snapshot(driver, s);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(f.bundledKext, UUID::parse(uuid));
  EXPECT_TRUE(f.bundledFS.has_value());
  EXPECT_EQ(f.loadedKext, UUID::parse(uuid));
  EXPECT_EQ(f.loadedVersion, "0.8.7");
  EXPECT_EQ(f.installedKext, std::nullopt);
  EXPECT_EQ(f.installedBeforeBoot, std::nullopt);  // nothing installed

  // Installed copies: the kext, and the file-system bundle only parked and
  // pending (an interrupted swap).
  fs::create_directories(dir / "installed");
  fs::copy(driver + "/quillmere.kext", s.installedKext, fs::copy_options::recursive);
  fs::copy(driver + "/quillmere.fs", s.installedFS + ".parked", fs::copy_options::recursive);
  fs::copy(driver + "/quillmere.fs", s.installedFS + ".pending", fs::copy_options::recursive);
  f = snapshot(driver, s);
  EXPECT_EQ(f.installedKext, UUID::parse(uuid));
  EXPECT_EQ(f.installedFS, f.bundledFS);
  EXPECT_EQ(f.pendingFS, f.bundledFS);
  EXPECT_EQ(f.installedBeforeBoot, false);  // changed after a boot at 1970
  // A boot at the largest possible time lies after the change time of the copies, so the same
  // files now count as installed before it.
  s.bootTime = [] { return std::optional<int64_t>(INT64_MAX); };
  EXPECT_EQ(snapshot(driver, s).installedBeforeBoot, true);
  EXPECT_EQ(assessDriverUpdate(snapshot(driver, s)).state, DriverUpdateState::upToDate);

  // A listing that fails, hangs or cannot start leaves the loaded kext unknown.
  for (std::vector<std::string> args : {std::vector<std::string>{"-c", "exit 1"},
                                        std::vector<std::string>{"-c", "exec sleep 30"}}) {
    s.listingArguments = args;
    // The limit of 0.2 seconds ends the listing that would sleep for 30.
    s.listingSeconds = 0.2;
    f = snapshot(driver, s);
    EXPECT_FALSE(f.loadedKnown) << args[1];
    EXPECT_EQ(assessDriverUpdate(f).state, DriverUpdateState::unknown);
  }
  s.listingTool = "/nonexistent/kmutil";
  EXPECT_FALSE(snapshot(driver, s).loadedKnown);
}

}  // namespace
}  // namespace qm::core
