// Attaching disk images over a scripted diskutil/hdiutil, a fake listing
// and a fake helper call.
#include "QuillmereCore/image_commands.h"

#include "QuillmereCore/disk_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qm::core {
namespace {

using helperkit::HelperEvent;

// Answers are looked up by the tool's file name and its arguments joined with spaces, so
// "/usr/sbin/diskutil" with {"mount", "disk6s2"} asks for "diskutil mount disk6s2". The key is
// recorded before the lookup, so a run without an answer still shows in asked.
struct FakeTools {
  std::map<std::string, ToolRun> answers;  // "tool arg arg" -> run
  std::vector<std::string> asked;
  Task<ToolRun> run(std::string tool, std::vector<std::string> args) {
    std::string key = std::filesystem::path(tool).filename().string();
    for (const auto& a : args) key += " " + a;
    asked.push_back(key);
    auto it = answers.find(key);
    // An unscripted command throws, as ImageToolRunner does for a tool that cannot be run.
    if (it == answers.end()) throw std::runtime_error("no such tool run: " + key);
    co_return it->second;
  }
};

// With the default exit code and the flags left false, clean() holds; another exit code makes the
// run a failed one.
ToolRun ran(std::string output, int32_t exit = 0) {
  ToolRun r;
  r.output = std::move(output);
  r.exitCode = exit;
  return r;
}

Volume vol(std::string id, std::string device, std::string type, MountState state = MountState::unmounted) {
  return Volume(std::move(id), "V", Connection::of(Connection::Kind::diskImage), std::move(device), 1, std::nullopt, state,
                std::nullopt, std::nullopt, type, type);
}

// The shared pointer is taken by value, so the coroutine keeps the vector alive while it is
// suspended. The vector is copied out when the body reaches co_return.
Task<std::vector<Volume>> listing(std::shared_ptr<std::vector<Volume>> volumes, bool fail) {
  if (fail) throw std::runtime_error("listing failed");
  co_return *volumes;
}

// The executor is declared before the clock and the runtime because both are built on it, and
// members are destroyed in reverse order.
struct ImageFixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  FakeTools tools;
  std::shared_ptr<std::vector<Volume>> volumes = std::make_shared<std::vector<Volume>>();
  bool listFails = false;
  std::optional<HelperEvent> helperAnswer;  // none: the helper is missing
  int helperCalls = 0;
  std::filesystem::path dir;
  std::string image;

  ImageFixture() {
    dir = std::filesystem::temp_directory_path() / ("qm-image-test-" + randomUUIDText());
    std::filesystem::create_directories(dir);
    image = (dir / "disk.img").string();
    std::ofstream(image) << "x";
    // By default no image is attached, so an attach goes on to the diskutil run. A test of an
    // attached image replaces this answer.
    tools.answers["hdiutil info -plist"] = ran("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>images</key><array/></dict></plist>");
  }
  ~ImageFixture() {
    // Shut down while the tools, the volumes and the folder still exist, since tasks may refer to
    // them.
    runtime.shutdown();
    std::filesystem::remove_all(dir);
  }
  // The callbacks capture the fixture, so the returned commands must not outlive it. They read the
  // scripted answers when called, so a test can change those between attaches.
  ImageCommands commands() {
    ImageCommands c;
    c.run = [this](std::string t, std::vector<std::string> a) { return tools.run(std::move(t), std::move(a)); };
    c.helperCall = [this](const helperkit::HelperRequest& r, const HelperOutput& out) -> HelperEvent {
      helperCalls++;
      EXPECT_EQ(r.action, helperkit::HelperAction::eject);
      EXPECT_EQ(r.imageDisk, true);
      EXPECT_EQ(r.externalVolume, true);
      // With no answer set, this throw is what sends the detach to "diskutil eject".
      if (!helperAnswer) throw helperkit::HelperClientError::unavailable("no socket");
      // This text must reach the attach result's output, where a test looks for "ejecting disk6".
      out("ejecting " + r.device.value_or(""));
      return *helperAnswer;
    };
    return c;
  }
  AttachResult attach(const std::string& path) {
    // The commands object must stay alive until the task ends, because attach is a member
    // coroutine that works on it. Hence the task is driven to its end in this function.
    ImageCommands c = commands();
    auto vols = volumes;
    bool fail = listFails;
    auto h = async::spawn(runtime, c.attach(path, [vols, fail] { return listing(vols, fail); }));
    // The limit is real time, as work may finish off the executor. An idle executor then does not
    // mean a finished task, and the 1 ms sleep gives other threads time to hand back their
    // results.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!h.done() && std::chrono::steady_clock::now() < until) {
      executor.runUntilIdle();
      if (!h.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(h.done());
    if (h.error()) std::rethrow_exception(h.error());
    return *h.result();
  }
};

TEST(ImageCommandsTest, AttachedImageTable) {
  std::string info =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>images</key><array>"
      "<dict><key>image-path</key><string>/tmp/../tmp/one.img</string><key>system-entities</key><array>"
      "<dict><key>dev-entry</key><string>/dev/disk5</string></dict>"
      "<dict><key>dev-entry</key><string>/dev/disk5s1</string></dict>"
      "<dict><key>dev-entry</key><string>disk9</string></dict></array></dict>"
      "<dict><key>image-path</key><string>/System/x.dmg</string><key>system-entities</key><array>"
      "<dict><key>dev-entry</key><string>/dev/disk6</string></dict></array></dict>"
      "<dict><key>system-entities</key><array><dict><key>dev-entry</key><string>/dev/disk7</string></dict></array></dict>"
      "</array></dict></plist>";
  // The expected paths are normalized too, because /tmp can itself be a link, as on macOS. "disk9"
  // lacks the /dev/ prefix and disk7's image has no path, so neither gets an entry.
  EXPECT_EQ(attachedImagesFrom(info), (std::map<std::string, std::string>{{"disk5", normalizedImagePath("/tmp/one.img")},
                                                                          {"disk5s1", normalizedImagePath("/tmp/one.img")},
                                                                          {"disk6", "/System/x.dmg"}}));
  EXPECT_THROW(attachedImagesFrom("nope"), CocoaError);
  // A readable property list of the wrong shape gives an empty table; the exception is for bytes
  // that cannot be read as one.
  EXPECT_TRUE(attachedImagesFrom("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>").empty());
}

TEST(ImageCommandsTest, RefusalsRunNoTool) {
  ImageFixture f;
  // The file does not exist, yet the code is M110 and not M112: the image type is refused first,
  // whatever the case of the extension.
  AttachResult vhd = f.attach("/nowhere/disk.VHDX");
  EXPECT_EQ(vhd.result.code, MDCode::M110);
  // A relative path, a folder and a path with a NUL inside. The explicit length 4 keeps the bytes
  // after the NUL; without it the string would end at "/a".
  for (const std::string& p : {std::string("relative.img"), f.dir.string(), std::string("/a\0b", 4)}) {
    AttachResult r = f.attach(p);
    EXPECT_EQ(r.result.summary, "Choose a disk image file.") << p;
    EXPECT_EQ(r.result.code, MDCode::M112);
    EXPECT_EQ(r.result.title, "Attach failed");
  }
  // Even "hdiutil info -plist", which has an answer here, must not be asked.
  EXPECT_TRUE(f.tools.asked.empty());
}

TEST(ImageCommandsTest, AlreadyAttachedThroughALink) {
  ImageFixture f;
  std::filesystem::create_symlink(f.image, f.dir / "link.img");
  f.tools.answers["hdiutil info -plist"] = ran(
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>images</key><array><dict><key>image-path</key><string>" +
      f.image + "</string><key>system-entities</key><array><dict><key>dev-entry</key><string>/dev/disk6s1</string></dict>"
      "<dict><key>dev-entry</key><string>/dev/disk6s2</string></dict></array></dict></array></dict></plist>");
  *f.volumes = {vol("EX", "disk6s1", "exfat"), vol("NT", "disk6s2", "ntfs"), vol("OTHER", "disk2s1", "ntfs")};
  // hdiutil reports the real file while the app passes the link, so the two match only after
  // normalizing. The exFAT volume is listed first, so choosing "NT" shows that NTFS wins over list
  // order.
  AttachResult r = f.attach((f.dir / "link.img").string());
  EXPECT_EQ(r.result.summary, "Image already attached.");
  EXPECT_EQ(r.result.output, normalizedImagePath(f.image));
  EXPECT_EQ(r.volumeID, "NT");
  EXPECT_EQ(f.tools.asked, std::vector<std::string>{"hdiutil info -plist"});  // nothing mounted
}

TEST(ImageCommandsTest, AttachChoosesNTFSAndMountsTheOthers) {
  ImageFixture f;
  std::string attachKey = "diskutil image attach --noMount " + normalizedImagePath(f.image);
  // The carriage return, the empty line and the line of prose must not disturb the reading: the
  // devices are disk6, disk6s1 and disk6s2.
  f.tools.answers[attachKey] = ran("/dev/disk6\tGUID_partition_scheme\t\r\n\n/dev/disk6s1\tMicrosoft Basic Data\t\n"
                                   "/dev/disk6s2\tMicrosoft Basic Data\t\nnot a device line\n");
  f.tools.answers["diskutil mount disk6s2"] = ran("Volume STICK on disk6s2 mounted");
  *f.volumes = {vol("NT", "disk6s1", "ntfs"), vol("EX", "disk6s2", "exfat")};
  AttachResult r = f.attach(f.image);
  EXPECT_EQ(r.result.summary, "Image attached.");
  EXPECT_EQ(r.result.title, "Image attached");
  EXPECT_EQ(r.volumeID, "NT");
  // The text after the last newline is compared, so the mount's output must come last, with no
  // newline behind it.
  EXPECT_EQ(r.result.output.substr(r.result.output.rfind('\n') + 1), "Volume STICK on disk6s2 mounted");
  EXPECT_EQ(f.tools.asked.back(), "diskutil mount disk6s2");

  // A whole-disk-only image: its NTFS volume is chosen, nothing mounted.
  f.tools.asked.clear();
  f.tools.answers[attachKey] = ran("/dev/disk7\t\t\n");
  *f.volumes = {vol("RAW", "disk7", "ntfs")};
  r = f.attach(f.image);
  EXPECT_EQ(r.volumeID, "RAW");
  // The attach is still the last run, so neither a mount nor an eject followed it.
  EXPECT_EQ(f.tools.asked.back(), attachKey);

  // Spaces around a device are accepted and long numbers are kept whole. "disk6x" has a stray
  // suffix and "rdisk6" another prefix, so both lines are dropped.
  EXPECT_EQ(attachedDevices("/dev/disk12345s6\tx\n /dev/disk6 \n/dev/disk6x\n/dev/rdisk6\n"),
            (std::vector<std::string>{"disk12345s6", "disk6"}));
}

TEST(ImageCommandsTest, UnusableImagesAreDetached) {
  ImageFixture f;
  std::string attachKey = "diskutil image attach --noMount " + normalizedImagePath(f.image);
  f.tools.answers[attachKey] = ran("/dev/disk6\tGUID_partition_scheme\n/dev/disk6s1\tEFI\n");
  // No listed volume; the helper detaches.
  HelperEvent ok;
  ok.ok = true;
  ok.tool = helperkit::ToolCheck{};
  ok.tool->started = true;
  ok.tool->exitCode = 0;
  // A started tool with exit code 0 counts as a detach that worked. No "diskutil eject" is
  // scripted yet, so falling back to it would throw.
  f.helperAnswer = ok;
  AttachResult r = f.attach(f.image);
  EXPECT_EQ(r.result.summary, "This image has no volumes.");
  EXPECT_EQ(r.result.code, MDCode::M109);
  EXPECT_FALSE(r.volumeID);
  // The whole disk is ejected, not the slice disk6s1.
  EXPECT_NE(r.result.output.find("ejecting disk6"), std::string::npos);
  EXPECT_EQ(f.helperCalls, 1);

  // The helper is missing: diskutil ejects, and fails.
  f.helperAnswer.reset();
  f.listFails = true;
  // Exit code 1 makes the run unclean, which adds the request to eject by hand.
  f.tools.answers["diskutil eject disk6"] = ran("Disk disk6 could not be ejected", 1);
  r = f.attach(f.image);
  EXPECT_EQ(r.result.summary, "Could not read attached volumes");
  EXPECT_EQ(r.result.code, MDCode::M108);
  const std::string manual = "\nCould not detach the image; eject disk6 manually.";
  ASSERT_GE(r.result.output.size(), manual.size());
  EXPECT_EQ(r.result.output.substr(r.result.output.size() - manual.size()), manual);
  // The output keeps the order of events: the listing's error, then the eject's text, then the
  // manual hint.
  EXPECT_NE(r.result.output.find("listing failed\nDisk disk6 could not be ejected"), std::string::npos) << r.result.output;

  // A failing attach run: nothing to undo.
  ToolRun slow = ran("partial", 0);
  // The exit code is 0, but the timeout alone makes clean() false. The listing is still set to
  // fail, yet its error is absent from the expected output.
  slow.timedOut = true;
  f.tools.answers[attachKey] = slow;
  r = f.attach(f.image);
  EXPECT_EQ(r.result.summary, "Could not attach this image");
  EXPECT_EQ(r.result.code, MDCode::X102);
  EXPECT_EQ(r.result.output, "partial\nCommand timed out after 60 seconds.");
}

}  // namespace
}  // namespace qm::core
