/*
 * Checks the disk rules and readers against literal text and scripted tool runs, so no real disk,
 * diskutil or hdiutil is needed. The name, path and mountinfo rules are called directly, with
 * inputs that pass and near misses that must not. The readers that run a tool get a ToolRunner
 * over a ScriptedProcessRunner: an answer is added under its path and arguments before the call,
 * and the recorded calls then show how often a tool ran and with which deadline. Only mountTable()
 * looks at the running system.
 */
#include "QuillmereHelper/disk_facts.h"

#include <gtest/gtest.h>

#include "QuillmereHelper/tool_runner.h"
#include "QuillmereHelperKit/base64.h"

namespace qm::helper {
namespace {

using helperkit::PropertyList;

TEST(MountInfoTest, FieldsAreUnescapedAndTypesNormalised) {
  // The third field is major:minor and the sixth holds the per-mount options; type and source
  // follow the lone dash. The rows cover a number without a name, a named FUSE disk, escapes in
  // both path and source, a plain tmpfs, and a line that must be dropped without spoiling the
  // others.
  const char* text =
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "40 22 7:17 / /Volumes/My\\040Disk rw,nosuid master:3 - fuseblk.qntfs /dev/loop1p1 rw,user_id=0\n"
      "41 22 0:50 / /mnt/tab\\011and\\134slash ro,nodev - fuse.qntfs qntfs\\040src ro\n"
      "42 22 0:51 / /run/x rw - tmpfs tmpfs rw\n"
      "garbage line without a dash\n";
  // Only 7:17 has a name, so /dev/loop1p1 turns into /dev/disk4s1 while 259:2 keeps /dev/nvme0n1p2
  // as its source.
  DeviceNaming naming = [](unsigned major, unsigned minor) -> std::optional<std::string> {
    if (major == 7 && minor == 17) return "disk4s1";
    return std::nullopt;
  };
  std::vector<MountEntry> got = parseMountInfo(text, naming);
  std::vector<MountEntry> want = {
      {"/dev/nvme0n1p2", "/", "ext4", false},
      {"/dev/disk4s1", "/Volumes/My Disk", "qntfs", false},
      {"qntfs src", "/mnt/tab\tand\\slash", "qntfs", true},
      {"tmpfs", "/run/x", "tmpfs", false},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(parseMountInfo("").empty());
  // This process's own table has at least the root.
  EXPECT_FALSE(mountTable().empty());
}

TEST(DeviceNameTest, Rules) {
  for (const char* yes : {"disk0", "disk4s2", "disk9999s9999"}) EXPECT_TRUE(isDeviceName(yes)) << yes;
  for (const char* no : {"disk10000", "disk4s", "disk4s1s2", "/dev/disk4", "rdisk4", "disk", ""}) {
    EXPECT_FALSE(isDeviceName(no)) << no;
  }
  EXPECT_EQ(wholeDiskName("disk4s2"), "disk4");
  // The whole-disk name is a leading match of at most four digits, not a check: disk12345 is cut
  // to disk1234, another disk's name. A caller that needs a valid name has to test it with
  // isDeviceName first.
  EXPECT_EQ(wholeDiskName("disk12345"), "disk1234");
  EXPECT_EQ(wholeDiskName("rdisk4"), std::nullopt);
  EXPECT_EQ(wholeDiskName("/dev/disk4"), std::nullopt);
  // The diskInfo rule has no limit on digits, so it takes disk123456, which isDeviceName would
  // refuse, but it never takes a slice.
  EXPECT_TRUE(isWholeDeviceName("disk123456"));
  EXPECT_FALSE(isWholeDeviceName("disk4s1"));
  for (const char* yes : {"/Volumes/Data", "/Volumes/My Disk"}) EXPECT_TRUE(isDirectMountUnderVolumes(yes)) << yes;
  for (const char* no : {"/Volumes/Data/", "/Volumes", "/Volumes/a/b", "Volumes/x", "/private/Volumes/x",
                         "/Volumes/.", "/Volumes/.."}) {
    EXPECT_FALSE(isDirectMountUnderVolumes(no)) << no;
  }
  for (const char* yes : {"/", "/System/Volumes/Data", "/boot", "/boot/efi", "/usr", "/usr/local"}) {
    EXPECT_TRUE(isSystemMountPath(yes)) << yes;
  }
  // The match must end at a path separator: /bootstrap and /usrdata share only their first letters
  // with /boot and /usr.
  for (const char* no : {"/bootstrap", "/usrdata", "/Volumes/boot", "/home", "/mnt/usr", "boot", ""}) {
    EXPECT_FALSE(isSystemMountPath(no)) << no;
  }
}

// The parse result is dereferenced unchecked, so `body` must be well-formed key and value pairs;
// an empty body gives an empty dictionary.
PropertyList plist(const std::string& body) {
  return *PropertyList::parse("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>");
}

TEST(DeviceNameTest, ExternalOrImageRule) {
  EXPECT_TRUE(isExternalOrImage(plist("<key>Internal</key><false/>")));
  // A USB bus alone does not make a disk external; of the bus names only "Disk Image" counts. Two
  // lines on, "Internal" true does not end the test either, as removable media still decides.
  EXPECT_FALSE(isExternalOrImage(plist("<key>Internal</key><true/><key>BusProtocol</key><string>USB</string>")));
  EXPECT_TRUE(isExternalOrImage(plist("<key>BusProtocol</key><string>Disk Image</string>")));
  EXPECT_TRUE(isExternalOrImage(plist("<key>Internal</key><true/><key>RemovableMedia</key><true/>")));
  // Only a real boolean false counts; the text "no" is treated like a missing key.
  EXPECT_FALSE(isExternalOrImage(plist("<key>Internal</key><string>no</string>")));
  EXPECT_FALSE(isExternalOrImage(plist("")));
}

TEST(DiskInfoTest, SizeLimitsOfTheAnswer) {
  process::ScriptedProcessRunner processes;
  ToolRunner runner(processes);
  process::ProcessOutcome ok{.started = true, .exitCode = 0};
  auto plistOf = [](size_t bytes) {
    // One dictionary whose text is exactly `bytes` long with the lines
    // joined by line feeds.
    std::string head = "<?xml version=\"1.0\"?>";
    std::string open = "<plist version=\"1.0\"><dict><key>k</key><string>";
    std::string close = "</string></dict></plist>";
    // The 1 is the line feed between the two lines. For 300 bytes the fixed parts take 21 + 1 + 47
    // + 24, which leaves 207 letters. The subtraction is unsigned, so `bytes` must be at least 93.
    size_t fill = bytes - head.size() - 1 - open.size() - close.size();
    return std::vector<std::string>{head, open + std::string(fill, 'a') + close};
  };
  // Lines of at most 4096 bytes come through the runner; build the big
  // property lists from many short lines instead.
  auto manyLines = [](size_t bytes) {
    std::vector<std::string> lines = {"<?xml version=\"1.0\"?>", "<plist version=\"1.0\"><dict><key>k</key><array>"};
    size_t used = lines[0].size() + 1 + lines[1].size() + 1;
    std::string tail = "</array></dict></plist>";
    std::string item = "<string>" + std::string(100, 'b') + "</string>";
    // Each item costs 118 bytes with its line feed. The strict comparison leaves at least one byte
    // over, which the last line fills with blanks before the closing tags; blanks between elements
    // do not change the property list.
    while (used + item.size() + 1 + tail.size() < bytes) {
      lines.push_back(item);
      used += item.size() + 1;
    }
    size_t rest = bytes - used - tail.size();
    lines.push_back(std::string(rest, ' ') + tail);
    return lines;
  };
  processes.add("/dk", std::vector<std::string>{"info", "-plist", "disk1"}, {plistOf(300), ok});
  // 65537 is one byte over kMaxDiskInfoBytes. 49200 bytes fit as plain text but grow to 65600
  // characters in Base64, which gives the other error. 40000 bytes become 53336 characters and
  // pass.
  processes.add("/dk", std::vector<std::string>{"info", "-plist", "disk2"}, {manyLines(65537), ok});
  processes.add("/dk", std::vector<std::string>{"info", "-plist", "disk3"}, {manyLines(49200), ok});
  processes.add("/dk", std::vector<std::string>{"info", "-plist", "disk5"}, {manyLines(40000), ok});

  helperkit::HelperEvent small = diskInfo("disk1", runner, "/dk");
  EXPECT_EQ(small.ok, true);
  // Exactly 300 bytes come back, so the output lines are joined by line feeds with none added at
  // the end.
  EXPECT_EQ(helperkit::base64Decode(*small.line)->size(), 300u);
  EXPECT_EQ(diskInfo("disk2", runner, "/dk").error, "disk info unavailable");
  EXPECT_EQ(diskInfo("disk3", runner, "/dk").error, "disk info response too large");
  EXPECT_EQ(diskInfo("disk5", runner, "/dk").ok, true);
  EXPECT_EQ(diskInfo(std::nullopt, runner, "/dk").code, "MD-M123");
  EXPECT_EQ(processes.calls().size(), 4u);  // no tool for the missing name
  EXPECT_EQ(processes.calls()[0].deadlineSeconds, 8);
}

TEST(DiskInfoTest, ImageListAndUUIDLookups) {
  process::ScriptedProcessRunner processes;
  ToolRunner runner(processes);
  process::ProcessOutcome ok{.started = true, .exitCode = 0};
  process::ProcessOutcome failed{.started = true, .exitCode = 1};
  auto lines = [](const std::string& body) {
    return std::vector<std::string>{"<?xml version=\"1.0\"?>", "<plist version=\"1.0\"><dict>" + body + "</dict></plist>"};
  };
  using Args = std::vector<std::string>;

  // hdiutil: image-path texts in order; an entry without one is skipped.
  processes.add("/hd", Args{"info", "-plist"},
                {lines("<key>images</key><array><dict><key>image-path</key><string>/a.img</string></dict>"
                       "<dict><key>image-path</key><integer>4</integer></dict>"
                       "<dict><key>image-path</key><string>/b.dmg</string></dict></array>"),
                 ok});
  EXPECT_EQ(attachedImagePaths(runner, "/hd"), (std::vector<std::string>{"/a.img", "/b.dmg"}));
  EXPECT_EQ(processes.calls().back().deadlineSeconds, 30);
  // A dictionary without "images" is a good answer and gives an empty list. The next case prints
  // the same text but exits with 1 and gives none, so callers can tell "nothing attached" from
  // "unknown".
  processes.add("/hd2", Args{"info", "-plist"}, {lines(""), ok});
  EXPECT_EQ(attachedImagePaths(runner, "/hd2"), std::vector<std::string>{}) << "nothing attached";
  processes.add("/hd3", Args{"info", "-plist"}, {lines(""), failed});
  EXPECT_EQ(attachedImagePaths(runner, "/hd3"), std::nullopt);
  processes.add("/hd4", Args{"info", "-plist"}, {{"not a property list"}, ok});
  EXPECT_EQ(attachedImagePaths(runner, "/hd4"), std::nullopt);

  const std::string uuid = "514E5446-5300-4000-0000-00000000ABCD";
  processes.add("/dk", Args{"info", "-plist", "disk4s1"},
                {lines("<key>VolumeUUID</key><string>514e5446-5300-4000-0000-00000000abcd</string>"), ok});
  processes.add("/dk", Args{"info", "-plist", "disk4s2"}, {lines("<key>VolumeUUID</key><string>none</string>"), ok});
  // The answer keeps the lower case that the tool printed; it is not brought to one form, so
  // callers must compare UUIDs without regard to case.
  EXPECT_EQ(volumeUUIDOf(runner, "/dk", {}, "disk4s1", 30), "514e5446-5300-4000-0000-00000000abcd");
  EXPECT_EQ(volumeUUIDOf(runner, "/dk", {}, "disk4s2", 30), std::nullopt);
  // The scripted answer for disk4s1 is still there, so only the unchanged call count proves that
  // neither lookup started a tool.
  size_t before = processes.calls().size();
  EXPECT_EQ(volumeUUIDOf(runner, "/dk", {}, "disk4s1", 0), std::nullopt) << "a deadline already passed";
  EXPECT_EQ(deviceForVolumeUUID(runner, "/dk", {}, "disk4s1"), std::nullopt) << "no UUID";
  EXPECT_EQ(processes.calls().size(), before);

  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> device;
  } cases[] = {
      {"other letter case", "<key>VolumeUUID</key><string>514e5446-5300-4000-0000-00000000abcd</string>"
                            "<key>DeviceIdentifier</key><string>disk4s1</string>", "disk4s1"},
      {"another volume", "<key>VolumeUUID</key><string>514E5446-5300-4000-0000-00000000ABCE</string>"
                         "<key>DeviceIdentifier</key><string>disk4s1</string>", std::nullopt},
      {"not a device name", "<key>VolumeUUID</key><string>" + uuid + "</string>"
                            "<key>DeviceIdentifier</key><string>../disk4s1</string>", std::nullopt},
  };
  // A fresh runner for each case keeps the count at one and makes calls()[0] the call of that
  // case. The answer is scripted under the UUID as argument, which shows that diskutil is asked
  // for the UUID and not for a device.
  for (const Case& c : cases) {
    process::ScriptedProcessRunner one;
    ToolRunner r(one);
    one.add("/dk", Args{"info", "-plist", uuid}, {lines(c.answer), ok});
    EXPECT_EQ(deviceForVolumeUUID(r, "/dk", {}, uuid), c.device) << c.name;
    ASSERT_EQ(one.calls().size(), 1u);
    EXPECT_EQ(one.calls()[0].deadlineSeconds, 5) << c.name;
  }
}

}  // namespace
}  // namespace qm::helper
