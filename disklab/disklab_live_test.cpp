// The lab end to end on real loop devices: plug, describe, unmount with a
// holder, eject, refusals, and nothing left behind.  Needs root, loop devices
// and the Debian tools mkntfs and mkfs.ext4; without them each test says why
// and skips.  Every test cleans up in TearDown, which runs after a failure
// too; the last test checks that nothing of the lab is left.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/property_list.h"
#include "disklab/disk_info.h"
#include "disklab/registry.h"
#include "disklab/mount_table.h"
#include "disklab/run_tool.h"
#include "disklab/testing/lab_images.h"

namespace {

using qm::disklab::RunTool;
using qm::disklab::ToolResult;
using qm::helperkit::PropertyList;

// The literal in SetUp's mkdtemp template must begin with this same text. The last test searches
// loop devices and mounts for it, so a template with another prefix would let leftovers go
// unnoticed.
constexpr const char* kTempPrefix = "/tmp/disklab-live-";

// Returns the first thing this machine lacks, or an empty string when the tests can run. What
// single tests need beyond this, such as /dev/fuse or sfdisk, they check for themselves and skip
// alone.
std::string LabSkipReason() {
  if (geteuid() != 0) return "needs root (loop devices and mounts)";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control on this machine";
  for (const char* tool : {"/usr/sbin/losetup", "/usr/sbin/mkntfs", "/usr/sbin/mkfs.ext4", "/usr/bin/lsof"})
    if (access(tool, X_OK) != 0) return std::string("needs ") + tool;
  return "";
}

// Each test gets a fresh temporary folder that holds its images, its mount points and the lab's
// state folder. The lab's programs run as separate processes and learn of that folder through
// environment variables, so a test can change the lab with a command and look at the same state
// from its own process. A disk has two names here: "diskN" with "s1" for partition 1 is the lab's,
// "/dev/loopX" with "p1" is the kernel's.
class DiskLabLive : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but gtest still calls
  // TearDown, which tells from the empty temp_ that nothing was set up.
  void SetUp() override {
    std::string why = LabSkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/disklab-live-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    temp_ = folder;
    state_ = temp_ + "/state";
    // The state folder is named here but not created. The variable must be set before the first
    // lab command of the test.
    setenv("QNTFS_LAB_STATE", state_.c_str(), 1);
    setenv("QNTFS_LAB_READER", QNTFS_LAB_READER_PROGRAM, 1);
  }

  void TearDown() override {
    // This guards more than an early exit: an empty temp_ is a prefix of every path, so the loop
    // below would detach each mount of the machine.
    if (temp_.empty()) return;
    // The test must be for a positive pid. With the idle value -1, kill would signal every process
    // that root may signal.
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      // Waiting makes sure the process is gone, and with it the working directory that keeps a
      // mount busy.
      waitpid(holder_, nullptr, 0);
    }
    // Mounts under the test folder first (the lab's own and the test's),
    // then every lab disk, then what the test attached itself.
    auto mounts = qm::disklab::ReadMountTable();
    // The table is walked from its end so that a later mount, which may sit on top of an earlier
    // one, goes first. MNT_DETACH takes a mount out of the tree even if something still uses it.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
      if (it->mountPoint.rfind(temp_, 0) == 0) umount2(it->mountPoint.c_str(), MNT_DETACH);
    // The ownership test gives the state folder to another user and may fail before it takes it
    // back. The lab refuses such a folder, so the reset below needs root as its owner again. A
    // failure is ignored, since the folder may not exist.
    if (chown(state_.c_str(), 0, 0) != 0) {
    }
    RunTool({QNTFS_LAB_PROGRAM, "reset"});
    // The reset leaves loop devices alone that the lab did not attach, so those are detached here
    // by hand.
    for (const auto& loop : foreignLoops_) RunTool({"/usr/sbin/losetup", "-d", loop});
    std::error_code ec;
    // The state folder lies inside temp_, so this has to follow the reset, which reads it. The
    // error_code form reports a failure without throwing out of TearDown.
    std::filesystem::remove_all(temp_, ec);
    unsetenv("QNTFS_LAB_STATE");
    // Tests that set this may leave early through a failed assertion, and the next test in the
    // process would inherit the value.
    unsetenv("QNTFS_LAB_MODULE_BIN");
  }

  // A sparse image of `mib` MiB with a GPT: partition 1 Microsoft Basic Data
  // (most of it), partition 2 Linux (the last 8 MiB).
  std::string GptImage(const std::string& name, uint64_t mib) {
    std::string path = temp_ + "/" + name;
    // A MiB is 2048 sectors of 512 bytes, hence the shift by 11. For 40 MiB that is 81920 sectors:
    // partition 1 covers 2048 to 65535 and partition 2 covers 65536 to 81880, both ends included.
    // The 39 sectors after it leave room for a backup table. An image must be larger than 9 MiB,
    // or partition 1 would end before it starts.
    uint64_t sectors = mib << 11;
    auto head = qm::disklab::testing::LabGptHead(
        sectors, {{2048, sectors - (8 << 11) - 1, false}, {sectors - (8 << 11), sectors - 40, true}});
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    out.close();
    // Growing the file adds a hole instead of written zeros, so even the larger images take little
    // space in /tmp.
    std::filesystem::resize_file(path, mib << 20);
    return path;
  }

  // Inside the fixture this name hides the class of the same name, which is why the tests spell
  // that one out as qm::disklab::Lab.
  ToolResult Lab(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QNTFS_LAB_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  }
  ToolResult Diskutil(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QNTFS_LAB_DISKUTIL};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  }

  // Plugs and returns {diskN, /dev/loopX}.
  std::pair<std::string, std::string> Plug(const std::string& image, const char* as) {
    // The command prints the lab's name and then the loop device, separated by white space. The
    // checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value. After a failed plug the two strings hold whatever words were printed, or nothing.
    ToolResult r = Lab({"plug", image, "--as", as});
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    std::istringstream line(r.output);
    std::string disk, loop;
    line >> disk >> loop;
    return {disk, loop};
  }

  // Empty when the output is not a property list, so callers assert on the result before they use
  // it.
  std::optional<PropertyList> Info(const std::string& device) {
    ToolResult r = Diskutil({"info", "-plist", device});
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    return PropertyList::parse(r.output);
  }

  std::string temp_, state_;
  // The process that keeps a mount busy, or -1. A test that has reaped it must set this back to
  // -1, or TearDown would signal a pid that may belong to another process by then.
  pid_t holder_ = -1;
  std::vector<std::string> foreignLoops_;
};

// A missing key and a value that is not a Boolean both count as false. EXPECT_FALSE on this
// therefore does not prove that the key is there; where that matters, a test looks at the value
// itself.
bool Flag(const PropertyList& p, const char* key) {
  const PropertyList* v = p.find(key);
  return v && std::holds_alternative<bool>(v->value) && std::get<bool>(v->value);
}

// "losetup -j" lists the loop devices backed by the file and prints nothing if there are none. An
// error message would count as attached too, so a broken losetup fails the checks that expect a
// detached image.
bool StillAttached(const std::string& image) {
  ToolResult r = RunTool({"/usr/sbin/losetup", "-j", image});
  return !r.output.empty();
}

// Reads the mount table anew on each call and compares whole paths, so a mount below the given
// folder does not count.
bool Mounted(const std::string& mountPoint) {
  for (const auto& m : qm::disklab::ReadMountTable())
    if (m.mountPoint == mountPoint) return true;
  return false;
}

TEST_F(DiskLabLive, UsbDiskIsDescribedInTheShapesTheReadersTake) {
  std::string image = GptImage("usb.img", 40);
  std::string error;
  auto lab = qm::disklab::Lab::Open(&error);
  ASSERT_TRUE(lab) << error;
  uint64_t offset = 0;
  // Moves offset past whatever the log already holds, so that the next call returns just the
  // events of the plug below.
  lab->eventsSince(&offset);
  auto [disk, loop] = Plug(image, "usb");
  {
    auto events = lab->eventsSince(&offset);
    // One event for the whole disk and one for each of the two partitions, the disk first.
    ASSERT_EQ(events.size(), 3u);
    std::vector<std::string> devices;
    for (const auto& e : events) {
      EXPECT_EQ(e.kind, "appeared");
      EXPECT_EQ(e.bus, "usb");
      EXPECT_TRUE(e.external);
      devices.push_back(e.device);
    }
    EXPECT_EQ(devices, (std::vector<std::string>{disk, disk + "s1", disk + "s2"}));
  }
  ASSERT_EQ(disk.rfind("disk", 0), 0u);
  // The file systems are made after the plug, so the types, names and UUID checked below cannot
  // have been known when the disk appeared.
  ASSERT_EQ(RunTool({"/usr/sbin/mkntfs", "-f", "-q", "-L", "LAB NTFS", loop + "p1"}).exitStatus, 0);
  ASSERT_EQ(RunTool({"/usr/sbin/mkfs.ext4", "-q", "-L", "labext", loop + "p2"}).exitStatus, 0);
  ToolResult rdr = RunTool({QNTFS_LAB_READER_PROGRAM, "info", loop + "p1"});
  size_t at = rdr.output.find("serial ");
  // mkntfs picks a random serial number, so the expected UUID has to be worked out from the volume
  // itself. The 16 hex digits start 7 characters after the match, the length of "serial " with its
  // space. For 0123456789ABCDEF the UUID is 514E5446-5300-4000-0123-456789ABCDEF.
  ASSERT_NE(at, std::string::npos) << rdr.output;
  std::string uuid = qm::disklab::NtfsVolumeUUID(std::stoull(rdr.output.substr(at + 7, 16), nullptr, 16));

  auto whole = Info(disk);
  ASSERT_TRUE(whole) << "not a property list";
  EXPECT_EQ(whole->text("Content"), "GUID_partition_scheme");
  EXPECT_TRUE(Flag(*whole, "WholeDisk"));
  EXPECT_EQ(whole->text("BusProtocol"), "USB");

  auto ntfs = Info(disk + "s1");
  ASSERT_TRUE(ntfs);
  EXPECT_EQ(ntfs->text("DeviceIdentifier"), disk + "s1");
  EXPECT_EQ(ntfs->text("ParentWholeDisk"), disk);
  EXPECT_EQ(ntfs->text("Content"), "Microsoft Basic Data");
  EXPECT_EQ(ntfs->text("FilesystemType"), "ntfs");
  EXPECT_EQ(ntfs->text("VolumeName"), "LAB NTFS");
  EXPECT_EQ(ntfs->text("VolumeUUID"), uuid);
  EXPECT_FALSE(Flag(*ntfs, "Mounted"));
  // The helper's external-or-image rule: "Internal" is the Boolean false.
  const PropertyList* internal = ntfs->find("Internal");
  ASSERT_NE(internal, nullptr);
  ASSERT_TRUE(std::holds_alternative<bool>(internal->value));
  EXPECT_FALSE(std::get<bool>(internal->value));

  // This lookup puts "/dev/" before the name while the ones above use the bare name; both forms
  // have to work.
  auto ext = Info("/dev/" + disk + "s2");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->text("FilesystemType"), "ext4");
  EXPECT_EQ(ext->text("VolumeName"), "labext");
  EXPECT_EQ(ext->text("Content"), "Linux Filesystem");

  // By volume UUID, in any case, as the helper's device-of-UUID lookup asks.
  std::string lower = uuid;
  for (char& c : lower) c = char(std::tolower(c));
  auto byUuid = Info(lower);
  ASSERT_TRUE(byUuid);
  EXPECT_EQ(byUuid->text("DeviceIdentifier"), disk + "s1");

  ToolResult list = Diskutil({"list", "-plist"});
  ASSERT_EQ(list.exitStatus, 0) << list.output;
  auto listing = PropertyList::parse(list.output);
  ASSERT_TRUE(listing);
  const auto* disks = std::get_if<PropertyList::Array>(&listing->find("AllDisksAndPartitions")->value);
  ASSERT_NE(disks, nullptr);
  ASSERT_EQ(disks->size(), 1u);
  EXPECT_EQ((*disks)[0].text("DeviceIdentifier"), disk);
  const auto* parts = std::get_if<PropertyList::Array>(&(*disks)[0].find("Partitions")->value);
  ASSERT_NE(parts, nullptr);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].text("DeviceIdentifier"), disk + "s1");
  EXPECT_EQ((*parts)[0].text("VolumeUUID"), uuid);
  EXPECT_EQ((*parts)[1].text("Content"), "Linux Filesystem");
  const auto* all = std::get_if<PropertyList::Array>(&listing->find("AllDisks")->value);
  ASSERT_NE(all, nullptr);
  // The flat list counts the whole disk along with its two partitions.
  EXPECT_EQ(all->size(), 3u);

  ASSERT_EQ(Lab({"unplug", disk}).exitStatus, 0);
  EXPECT_FALSE(StillAttached(image));
  EXPECT_EQ(Lab({"list"}).output, "");
  auto gone = lab->eventsSince(&offset);
  ASSERT_EQ(gone.size(), 3u);
  // Devices go in the reverse of the order they came in: the last partition first and the whole
  // disk last.
  EXPECT_EQ(gone[0].device, disk + "s2");
  EXPECT_EQ(gone[2].device, disk);
  for (const auto& e : gone) EXPECT_EQ(e.kind, "disappeared");
}

TEST_F(DiskLabLive, ProfilesGiveTheConnectionFacts) {
  struct Case {
    const char* as;
    bool internal;
    const char* bus;
  } cases[] = {{"usb", false, "USB"}, {"internal", true, "PCI-Express"}, {"image", false, "Disk Image"}};
  // The disks of earlier rounds stay plugged, so at the end three are attached at once and the
  // image listing has to pick out one of them. TearDown's reset detaches them.
  for (const auto& c : cases) {
    std::string image = GptImage(std::string(c.as) + ".img", 16);
    auto [disk, loop] = Plug(image, c.as);
    auto info = Info(disk + "s1");
    ASSERT_TRUE(info) << c.as;
    EXPECT_EQ(Flag(*info, "Internal"), c.internal) << c.as;
    EXPECT_EQ(info->text("BusProtocol"), c.bus) << c.as;
  }
  // hdiutil lists the image alone, in the shape the helper reads.
  ToolResult hdiutil = RunTool({std::string(QNTFS_LAB_LIBEXEC) + "/hdiutil", "info", "-plist"});
  ASSERT_EQ(hdiutil.exitStatus, 0) << hdiutil.output;
  auto listing = PropertyList::parse(hdiutil.output);
  ASSERT_TRUE(listing);
  const auto* images = std::get_if<PropertyList::Array>(&listing->find("images")->value);
  ASSERT_NE(images, nullptr);
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].text("image-path"), temp_ + "/image.img");
}

TEST_F(DiskLabLive, UnmountNamesTheHolderAndEjectLeavesNothing) {
  std::string image = GptImage("held.img", 32);
  auto [disk, loop] = Plug(image, "usb");
  ASSERT_EQ(RunTool({"/usr/sbin/mkfs.ext4", "-q", "-L", "held", loop + "p2"}).exitStatus, 0);
  std::string mountPoint = temp_ + "/mnt";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  // Mounted by a direct system call and not through the lab, so the description below has to come
  // from the machine's real mount table.
  ASSERT_EQ(mount((loop + "p2").c_str(), mountPoint.c_str(), "ext4", 0, nullptr), 0);

  auto info = Info(disk + "s2");
  ASSERT_TRUE(info);
  EXPECT_TRUE(Flag(*info, "Mounted"));
  EXPECT_EQ(info->text("MountPoint"), mountPoint);
  EXPECT_TRUE(Flag(*info, "WritableVolume"));
  EXPECT_NE(info->find("FreeSpace"), nullptr);

  // The child's working directory is what keeps the mount busy. It becomes sleep because the
  // refusal is expected to name that program, and it ends by itself after 60 seconds if nothing
  // kills it.
  holder_ = fork();
  ASSERT_GE(holder_, 0);
  if (holder_ == 0) {
    // The child leaves through _exit on failure. Returning would run the rest of the test and
    // TearDown a second time in the copied process.
    if (chdir(mountPoint.c_str()) != 0) _exit(1);
    execl("/usr/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(1);
  }
  // The child is in the mount once lsof sees it.
  for (int i = 0; i < 100 && RunTool({"/usr/bin/lsof", "-w", "-F", "c", "--", mountPoint}).output.find("csleep") ==
                                 std::string::npos;
       ++i)
    usleep(20000);

  ToolResult busy = Diskutil({"unmount", disk + "s2"});
  EXPECT_EQ(busy.exitStatus, 1);
  EXPECT_NE(busy.output.find("in use by sleep"), std::string::npos) << busy.output;
  EXPECT_TRUE(Mounted(mountPoint));
  // Nor does unplug detach a disk whose volume is busy.
  ToolResult unplug = Lab({"unplug", disk});
  EXPECT_EQ(unplug.exitStatus, 1);
  EXPECT_NE(unplug.output.find("in use"), std::string::npos) << unplug.output;
  EXPECT_TRUE(StillAttached(image));

  kill(holder_, SIGKILL);
  // The mount is free once the process has really ended, so the unmount below must wait for that
  // and not just for the signal to be sent.
  waitpid(holder_, nullptr, 0);
  holder_ = -1;
  ToolResult ok = Diskutil({"unmount", disk + "s2"});
  EXPECT_EQ(ok.exitStatus, 0) << ok.output;
  EXPECT_FALSE(Mounted(mountPoint));

  // diskutil mount: named after the volume, under the lab's volumes folder.
  setenv("QNTFS_LAB_VOLUMES", temp_.c_str(), 1);
  // The variable is set around this one command. With temp_ as the volumes folder and "held" as
  // the label, the volume should appear at temp_/held, where TearDown would find it too if the
  // test stopped here.
  ToolResult remount = Diskutil({"mount", "readOnly", disk + "s2"});
  unsetenv("QNTFS_LAB_VOLUMES");
  EXPECT_EQ(remount.exitStatus, 0) << remount.output;
  mountPoint = temp_ + "/held";
  info = Info(disk + "s2");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->text("MountPoint"), mountPoint);
  EXPECT_FALSE(Flag(*info, "WritableVolume"));
  // The volume is still mounted at this point, so eject has to unmount it first and then detach
  // the loop device.
  ToolResult eject = Diskutil({"eject", disk});
  EXPECT_EQ(eject.exitStatus, 0) << eject.output;
  EXPECT_FALSE(Mounted(mountPoint));
  EXPECT_FALSE(StillAttached(image));
  EXPECT_NE(access((loop + "p2").c_str(), F_OK), 0) << "partition node left behind";
  EXPECT_EQ(Lab({"list"}).output, "");
}

TEST_F(DiskLabLive, RefusesBadInputAndTouchesOnlyItsOwn) {
  std::string image = GptImage("own.img", 16);
  auto [disk, loop] = Plug(image, "image");
  std::string notDisk = temp_ + "/notes.txt";
  // This is 4096 bytes of plain text, so the refusal has to come from the content and not from an
  // empty file.
  std::ofstream(notDisk) << std::string(4096, 'x');
  // The flag picks the program that gets the arguments, and the last field is a piece of text its
  // output must contain. Matching the text shows that a command failed for the expected reason and
  // not for some other one.
  struct Case {
    std::vector<std::string> argv;
    bool diskutil;
    const char* says;
  } cases[] = {
      {{"unplug", "disk777"}, false, "no lab disk named disk777"},
      {{"unplug", "../" + disk}, false, "not a device name"},
      {{"unplug", disk + "s1"}, false, "is a partition"},
      {{"plug", notDisk, "--as", "usb"}, false, "not a disk image"},
      {{"plug", temp_, "--as", "usb"}, false, "not a disk image"},
      {{"plug", image, "--as", "usb"}, false, "in use"},
      {{"plug", image, "--as", "floppy"}, false, "unknown profile"},
      {{"info", "-plist", "disk777s1"}, true, "no lab disk named disk777"},
      {{"info", "-plist", disk + "s9"}, true, "no partition"},
      {{"info", "-plist", "../../etc/passwd"}, true, "Could not find disk"},
      {{"unmount", disk + "/../disk0"}, true, "not a device name"},
      {{"unmount", disk + "s1"}, true, "not mounted"},
  };
  for (const auto& c : cases) {
    ToolResult r = c.diskutil ? Diskutil(c.argv) : Lab(c.argv);
    EXPECT_NE(r.exitStatus, 0) << c.argv[0] << " " << c.argv[1];
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.argv[1] << ": " << r.output;
  }
  // None of the refused commands may have touched the disk that was plugged at the start.
  EXPECT_TRUE(StillAttached(image));

  // A loop device and a mount the lab did not make survive its reset.
  std::string foreign = GptImage("foreign.img", 16);
  // "-f" takes the first free loop device, "-P" creates its partition nodes and "--show" prints
  // its name.
  ToolResult attached = RunTool({"/usr/sbin/losetup", "-P", "-f", "--show", foreign});
  ASSERT_EQ(attached.exitStatus, 0) << attached.output;
  // The name is cut at the line end and stored before the next assertion, so TearDown detaches the
  // device even if the test stops there.
  foreignLoops_.push_back(attached.output.substr(0, attached.output.find('\n')));
  ASSERT_EQ(Lab({"reset"}).exitStatus, 0);
  EXPECT_FALSE(StillAttached(image));
  EXPECT_TRUE(StillAttached(foreign));

  // A state folder that someone other than root owns is refused.
  ASSERT_EQ(chown(state_.c_str(), 65534, 65534), 0);
  ToolResult r = Lab({"list"});
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_NE(r.output.find("must be owned by root"), std::string::npos) << r.output;
  // The owner is put right before the mode is changed, so that the second refusal can come from
  // the mode 0777 alone.
  ASSERT_EQ(chown(state_.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(state_.c_str(), 0777), 0);
  EXPECT_NE(Lab({"list"}).exitStatus, 0);
  // TearDown takes back the owner but not the mode, and its reset needs a folder the lab accepts.
  ASSERT_EQ(chmod(state_.c_str(), 0700), 0);
}

// The module's tools through the adapters: format, check, a read-write FUSE
// mount that diskutil describes and lsof sees holders of, eject.
TEST_F(DiskLabLive, ModuleToolsThroughTheAdapters) {
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  setenv("QNTFS_LAB_MODULE_BIN", QNTFS_LAB_MODULE_BIN, 1);
  const std::string libexec = QNTFS_LAB_LIBEXEC;
  std::string image = GptImage("module.img", 48);
  auto [disk, loop] = Plug(image, "usb");
  // The adapters are given the lab's device name, not the loop partition behind it.
  std::string dev = "/dev/" + disk + "s1";

  ToolResult newfs = RunTool({libexec + "/newfs_fskit", "-t", "qntfs", "-v", "LABVOL", dev});
  ASSERT_EQ(newfs.exitStatus, 0) << newfs.output;
  ToolResult fsck = RunTool({libexec + "/fsck_fskit", "-t", "qntfs", "-f", "-n", dev});
  EXPECT_EQ(fsck.exitStatus, 0) << fsck.output;
  auto info = Info(disk + "s1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->text("VolumeName"), "LABVOL");
  // The start is the fixed part of the UUID form; the 16 digits after it come from the serial
  // number and are not compared here. A missing key becomes an empty string, which fails the check
  // instead of throwing.
  EXPECT_EQ(info->text("VolumeUUID").value_or("").rfind("514E5446-5300-4000-", 0), 0u);

  std::string mountPoint = temp_ + "/LABVOL";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  ToolResult mounted =
      RunTool({libexec + "/mount", "-F", "-t", "qntfs", "-o", "rw", dev, mountPoint});
  ASSERT_EQ(mounted.exitStatus, 0) << mounted.output;
  info = Info(disk + "s1");
  ASSERT_TRUE(info);
  EXPECT_TRUE(Flag(*info, "Mounted"));
  EXPECT_EQ(info->text("MountPoint"), mountPoint);
  // A mounted volume is described with the type from the mount table. The same kind of partition
  // gives "ntfs" in the first test, where nothing is mounted.
  EXPECT_EQ(info->text("FilesystemType"), "qntfs");
  EXPECT_TRUE(Flag(*info, "WritableVolume"));
  {
    // The unnamed stream is destroyed at the end of this statement, so the text has left its
    // buffer and the file is closed before it is read back.
    std::ofstream(mountPoint + "/hello.txt") << "written through the lab";
    // This stream must be closed before the ejects below, because an open file would make the test
    // itself a holder of the mount. The surrounding block ends its life in time.
    std::ifstream in(mountPoint + "/hello.txt");
    std::string back;
    std::getline(in, back);
    EXPECT_EQ(back, "written through the lab");
  }

  holder_ = fork();
  ASSERT_GE(holder_, 0);
  if (holder_ == 0) {
    if (chdir(mountPoint.c_str()) != 0) _exit(1);
    execl("/usr/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    _exit(1);
  }
  for (int i = 0; i < 100 && RunTool({"/usr/bin/lsof", "-w", "-F", "c", "--", mountPoint}).output.find("csleep") ==
                                 std::string::npos;
       ++i)
    usleep(20000);
  // A busy volume has to stop the eject of the whole disk as well, with the mount left as it was.
  ToolResult busy = Diskutil({"eject", disk});
  EXPECT_EQ(busy.exitStatus, 1);
  EXPECT_NE(busy.output.find("in use by sleep"), std::string::npos) << busy.output;
  EXPECT_TRUE(Mounted(mountPoint));
  kill(holder_, SIGKILL);
  waitpid(holder_, nullptr, 0);
  holder_ = -1;

  ToolResult eject = Diskutil({"eject", disk});
  EXPECT_EQ(eject.exitStatus, 0) << eject.output;
  EXPECT_FALSE(Mounted(mountPoint));
  EXPECT_FALSE(StillAttached(image));
}

TEST_F(DiskLabLive, AdaptersRefuseAndReportTheModuleNotReady) {
  const std::string libexec = QNTFS_LAB_LIBEXEC;
  std::string image = GptImage("ready.img", 16);
  auto [disk, loop] = Plug(image, "usb");
  std::string dev = "/dev/" + disk + "s1";
  std::string empty = temp_ + "/no-module";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  // The folder exists but is empty, so the adapters find no module programs to run.
  setenv("QNTFS_LAB_MODULE_BIN", empty.c_str(), 1);
  // Status 69 goes with a module that cannot be run, 64 with wrong arguments and 1 with a device
  // name that is refused. The last two are expected although the module is absent here as well, so
  // arguments and device have to be checked before the module is looked for.
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char* says;
  } cases[] = {
      {{libexec + "/mount", "-F", "-t", "qntfs", "-o", "rw", dev, temp_}, 69, "Unable to invoke task"},
      {{libexec + "/fsck_fskit", "-t", "qntfs", "-n", dev}, 69, "Unable to invoke task"},
      {{libexec + "/newfs_fskit", "-t", "qntfs", "-v", "X", dev}, 69, "Unable to invoke task"},
      {{libexec + "/mount", "-F", "-t", "ntfs", "-o", "rw", dev, temp_}, 64, "usage"},
      {{libexec + "/fsck_fskit", "-t", "qntfs", "-z", dev}, 64, "usage"},
      {{libexec + "/mount", "-F", "-t", "qntfs", "-o", "rw", "/dev/disk777s1", temp_}, 1, "no lab disk"},
      {{libexec + "/newfs_fskit", "-t", "qntfs", "-v", "X", "/dev/../etc/passwd"}, 1, "not a device name"},
      // launchctl asuser: the program's own status, or usage for bad arguments.
      {{libexec + "/launchctl", "asuser", "501", "/bin/sh", "-c", "echo ran; exit 7"}, 7, "ran"},
      {{libexec + "/launchctl", "asuser", "501", "sh", "-c", "exit 0"}, 64, "usage"},
      {{libexec + "/launchctl", "asuser", "-1", "/bin/true"}, 64, "usage"},
      {{libexec + "/launchctl", "kickstart", "-k", "user/501/x"}, 64, "usage"},
  };
  for (const auto& c : cases) {
    ToolResult r = RunTool(c.argv);
    EXPECT_EQ(r.exitStatus, c.status) << c.argv[0] << " " << c.argv.back() << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.argv[0] << ": " << r.output;
  }
  unsetenv("QNTFS_LAB_MODULE_BIN");
}

TEST_F(DiskLabLive, LogicalDrivesOfAnMbrExtendedPartitionBecomeDevices) {
  if (access("/usr/sbin/sfdisk", X_OK) != 0) GTEST_SKIP() << "needs /usr/sbin/sfdisk";
  // sfdisk writes the table: a primary NTFS partition, then an extended one
  // holding a Linux drive and an NTFS drive.
  std::string image = temp_ + "/extended.img";
  // resize_file works on a file that exists, so an empty one is made first.
  std::ofstream(image).close();
  std::filesystem::resize_file(image, 24 << 20);
  std::string script = temp_ + "/table.sfdisk";
  // The lines give start, size and type, and an empty field takes sfdisk's default. That makes a 4
  // MiB primary partition of type 7, an extended one over the rest, then inside it a 6 MiB drive
  // of type 83 and a drive of type 7 in what is left. Logical drives are numbered from 5, so the
  // four become 1, 2, 5 and 6.
  std::ofstream(script) << "label: dos\n,4MiB,7\n,,E\n,6MiB,83\n,,7\n";
  ToolResult made = RunTool({"/bin/sh", "-c", "/usr/sbin/sfdisk -q '" + image + "' < '" + script + "'"});
  ASSERT_EQ(made.exitStatus, 0) << made.output;
  auto [disk, loop] = Plug(image, "internal");
  for (const char* p : {"p1", "p5", "p6"}) EXPECT_EQ(access((loop + p).c_str(), F_OK), 0) << loop << p;
  EXPECT_NE(access((loop + "p2").c_str(), F_OK), 0) << "the extended container is no device";
  ASSERT_EQ(RunTool({"/usr/sbin/mkfs.ext4", "-q", "-L", "logical", loop + "p5"}).exitStatus, 0);
  auto logical = Info(disk + "s5");
  ASSERT_TRUE(logical);
  EXPECT_EQ(logical->text("Content"), "Linux");
  EXPECT_EQ(logical->text("VolumeName"), "logical");
  auto second = Info(disk + "s6");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text("Content"), "Windows_NTFS");
  ASSERT_EQ(Lab({"unplug", disk}).exitStatus, 0);
  EXPECT_NE(access((loop + "p5").c_str(), F_OK), 0) << "partition node left behind";
  EXPECT_FALSE(StillAttached(image));
}

TEST_F(DiskLabLive, EveryMountIsLoggedAndDiskutilMountAsksTheApprovers) {
  std::string image = GptImage("watched.img", 32);
  auto [disk, loop] = Plug(image, "usb");
  const std::string device = disk + "s2";
  ASSERT_EQ(RunTool({"/usr/sbin/mkfs.ext4", "-q", "-L", "watched", loop + "p2"}).exitStatus, 0);
  // Runs the events command afresh and keeps the kinds logged for the one partition, in log order.
  // Reading the rest of the line each time puts the stream at the next line, whatever else the
  // entry holds.
  auto eventsOf = [&] {
    std::vector<std::string> kinds;
    std::istringstream lines(Lab({"events"}).output);
    std::string kind, name, rest;
    while (lines >> kind >> name && std::getline(lines, rest))
      if (name == device) kinds.push_back(kind);
    return kinds;
  };
  // Polls with at most 150 pauses of 20 ms, about 3 seconds besides the commands. It returns what
  // is there even if that is less than count, so a failed comparison shows the real list.
  auto waitForEvents = [&](size_t count) {
    for (int i = 0; i < 150 && eventsOf().size() < count; ++i) usleep(20000);
    return eventsOf();
  };

  // The watcher, until SIGTERM; it says "watching" once it looks.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t watcher = fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    dup2(out[1], 1);
    execl(QNTFS_LAB_PROGRAM, QNTFS_LAB_PROGRAM, "watch", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy of the write end closed, the read below returns 0 if the watcher dies
  // without a word, instead of blocking for good.
  close(out[1]);
  // The buffer starts as zeros and the read leaves the last byte alone, so the text is terminated.
  char said[16] = {};
  EXPECT_GT(read(out[0], said, sizeof said - 1), 0);
  close(out[0]);
  EXPECT_STREQ(said, "watching\n");

  // A mount nobody of the lab made, and its unmount.
  std::string mountPoint = temp_ + "/by-hand";
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  ASSERT_EQ(mount((loop + "p2").c_str(), mountPoint.c_str(), "ext4", MS_RDONLY, nullptr), 0);
  // "appeared" comes from the plug and "changed" from the mount. Waiting here before the unmount
  // matters: if both happened between two looks of the watcher, no change would be seen.
  EXPECT_EQ(waitForEvents(2), (std::vector<std::string>{"appeared", "changed"}));
  ASSERT_EQ(umount2(mountPoint.c_str(), 0), 0);
  EXPECT_EQ(waitForEvents(3), (std::vector<std::string>{"appeared", "changed", "changed"}));

  // diskutil mount asks the approvers; a dissent refuses it.
  std::string socketPath = state_ + "/approvers/test.sock";
  mkdir((state_ + "/approvers").c_str(), 0700);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The socket listens before diskutil is started, so its connection is queued even if the thread
  // has not reached accept yet.
  ASSERT_EQ(listen(listener, 1), 0);
  std::string request;
  // The approver needs its own thread because this one is blocked in diskutil until the answer
  // comes. It serves one connection: it reads up to the line end, then sends one line of JSON.
  std::thread approver([&] {
    int c = accept(listener, nullptr, nullptr);
    char buf[4096];
    ssize_t n;
    while (request.find('\n') == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0) request.append(buf, size_t(n));
    std::string no = R"({"dissent":true,"status":4175036424,"message":"not now"})" "\n";
    (void)!send(c, no.data(), no.size(), MSG_NOSIGNAL);
    close(c);
  });
  setenv("QNTFS_LAB_VOLUMES", temp_.c_str(), 1);
  ToolResult refused = Diskutil({"mount", device});
  // The thread writes to request, so request may be read here only after the join.
  approver.join();
  close(listener);
  // With the socket gone, the second mount below finds no approver.
  unlink(socketPath.c_str());
  EXPECT_EQ(refused.exitStatus, 1);
  // The status sent as decimal 4175036424 is expected back in hex, 0xF8DA0008, followed by the
  // approver's message.
  EXPECT_NE(refused.output.find("failed to mount: mount refused (0xF8DA0008 not now)"), std::string::npos)
      << refused.output;
  EXPECT_NE(request.find("\"device\":\"" + device + "\""), std::string::npos) << request;
  EXPECT_FALSE(Mounted(temp_ + "/watched"));
  // With nobody to dissent, it mounts; the watcher and diskutil both look,
  // and the change is logged once.
  ToolResult mounted = Diskutil({"mount", device});
  unsetenv("QNTFS_LAB_VOLUMES");
  EXPECT_EQ(mounted.exitStatus, 0) << mounted.output;
  EXPECT_TRUE(Mounted(temp_ + "/watched"));
  // waitForEvents returns as soon as five entries are there. The pause gives the watcher time to
  // log the same mount a second time, so that a double entry would show up in the list.
  usleep(200000);
  EXPECT_EQ(waitForEvents(5), (std::vector<std::string>{"appeared", "changed", "changed", "dissented", "changed"}));

  kill(watcher, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(watcher, &status, 0), watcher);
  // The watcher has to end by itself with status 0 on SIGTERM; being killed by the signal would
  // fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Unplugged while mounted and nobody watching, then plugged again: the
  // same disk name, nothing mounted, and the old disk's mount is no change
  // of the new one.
  ToolResult unplug = Lab({"unplug", disk});
  EXPECT_EQ(unplug.exitStatus, 0) << unplug.output;
  auto again = Plug(image, "usb");
  EXPECT_EQ(again.first, disk);
  std::string error;
  auto lab = qm::disklab::Lab::Open(&error);
  ASSERT_TRUE(lab) << error;
  EXPECT_EQ(lab->noteMountChanges(), std::vector<std::string>{});
  EXPECT_EQ(Lab({"unplug", disk}).exitStatus, 0);
}

// Runs last in this program: no loop device or mount of any lab test is left.
TEST_F(DiskLabLive, NothingOfTheLabIsLeft) {
  // "losetup -a" prints the backing file of each device, so an image under a test folder shows up
  // by its path. This relies on gtest running the tests in the order they are written; in a
  // shuffled run the check would come too early to cover the others.
  ToolResult loops = RunTool({"/usr/sbin/losetup", "-a"});
  EXPECT_EQ(loops.output.find(kTempPrefix), std::string::npos) << loops.output;
  for (const auto& m : qm::disklab::ReadMountTable())
    EXPECT_EQ(m.mountPoint.find(kTempPrefix), std::string::npos) << m.mountPoint;
}

}  // namespace
