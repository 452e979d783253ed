// The lab's diskutil eraseDisk and eraseVolume on real loop devices: the new
// table is read back through the lab's own reader with its events, the new
// NTFS volume is mounted (as diskutil does after an erase), read by ntfs-3g's
// ntfsinfo (the independent oracle) and passes our checker; ExFAT is checked by fsck.exfat.  Needs
// root, loop devices, /dev/fuse, sfdisk and the Debian mkfs tools; without them the
// tests say why and skip.  Nothing is left behind (TearDown and the last
// test).

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/property_list.h"
#include "disklab/mount_table.h"
#include "disklab/registry.h"
#include "disklab/run_tool.h"
#include "disklab/testing/lab_images.h"

namespace {

using qm::disklab::RunTool;
using qm::disklab::ToolResult;
using qm::helperkit::PropertyList;

// This has to stay the same as the start of the mkdtemp template in SetUp, since the last test
// looks for leftovers by this text.
constexpr const char* kErasePrefix = "/tmp/disklab-erase-";

// Returns the first requirement that is not met, or an empty string when the tests can run. A tool
// newly used by a test belongs in this list, so that its absence skips the test and does not fail
// it.
std::string EraseSkipReason() {
  if (geteuid() != 0) return "needs root (loop devices and mounts)";
  if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control on this machine";
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse on this machine (erased volumes are mounted)";
  for (const char* tool : {"/usr/sbin/losetup", "/usr/sbin/sfdisk", "/usr/bin/ntfsinfo",
                           "/usr/sbin/mkfs.exfat", "/usr/sbin/fsck.exfat", "/usr/sbin/mkfs.ext4"})
    if (access(tool, X_OK) != 0) return std::string("needs ") + tool;
  return "";
}

// Everything a test makes lies under one temporary folder: images, lab state and mount points.
// That lets TearDown find the mounts by path prefix.
class DiskLabErase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = EraseSkipReason();
    // The skip leaves SetUp before temp_ is set. TearDown still runs, and takes the empty temp_ as
    // the sign that there is nothing to undo.
    if (!why.empty()) GTEST_SKIP() << why;
    char folder[] = "/tmp/disklab-erase-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    temp_ = folder;
    state_ = temp_ + "/state";
    setenv("QNTFS_LAB_STATE", state_.c_str(), 1);
    setenv("QNTFS_LAB_READER", QNTFS_LAB_READER_PROGRAM, 1);
    setenv("QNTFS_LAB_MODULE_BIN", QNTFS_LAB_MODULE_BIN, 1);
    // Mount points go under the temporary folder, away from the place used outside the tests.
    setenv("QNTFS_LAB_VOLUMES", (temp_ + "/Volumes").c_str(), 1);
  }

  void TearDown() override {
    if (temp_.empty()) return;
    // A failed assertion can leave a test early with the directory still open, which would keep
    // the file system in use after the unmount below.
    if (heldOpen_ >= 0) close(heldOpen_);
    auto mounts = qm::disklab::ReadMountTable();
    // The table is walked backwards so that a later mount lying inside an earlier one goes first.
    // MNT_DETACH removes a mount from the tree even when it is busy.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
      if (it->mountPoint.rfind(temp_, 0) == 0) umount2(it->mountPoint.c_str(), MNT_DETACH);
    // The reset needs the state folder and QNTFS_LAB_STATE, so it comes before both are removed,
    // and after the unmounts so that the loop devices are no longer mounted.
    RunTool({QNTFS_LAB_PROGRAM, "reset"});
    std::error_code ec;
    // The error_code form does not throw, so a folder that cannot be removed does not stop the
    // variables below from being cleared.
    std::filesystem::remove_all(temp_, ec);
    for (const char* v : {"QNTFS_LAB_STATE", "QNTFS_LAB_MODULE_BIN", "QNTFS_LAB_VOLUMES"}) unsetenv(v);
  }

  // A sparse GPT image: a Basic Data partition and a Linux one.
  std::string Image(const std::string& name, uint64_t mib) {
    std::string path = temp_ + "/" + name;
    // One MiB is 2048 sectors of 512 bytes, hence the shift by 11. For 64 MiB that is 131072
    // sectors: the first partition runs from 2048 to 114687, and the second takes sectors 114688
    // to 131032, just under 8 MiB.
    uint64_t sectors = mib << 11;
    auto head = qm::disklab::testing::LabGptHead(
        sectors, {{2048, sectors - (8 << 11) - 1, false}, {sectors - (8 << 11), sectors - 40, true}});
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
    // Closing flushes the table to the file before resize_file extends it. The added space is a
    // hole and takes up no room on disk.
    out.close();
    std::filesystem::resize_file(path, mib << 20);
    return path;
  }

  ToolResult Diskutil(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QNTFS_LAB_DISKUTIL};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv);
  }

  // Returns the lab's disk name and the kernel's loop device, which plug prints as the first two
  // words. Lab tools take the first; programs that know nothing of the lab need the second. The
  // check is an EXPECT because gtest's ASSERT macros work only in functions that return void.
  std::pair<std::string, std::string> Plug(const std::string& image) {
    ToolResult r = RunTool({QNTFS_LAB_PROGRAM, "plug", image, "--as", "usb"});
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    std::istringstream line(r.output);
    std::string disk, loop;
    line >> disk >> loop;
    return {disk, loop};
  }

  PropertyList Info(const std::string& device) {
    ToolResult r = Diskutil({"info", "-plist", device});
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    // Output that does not parse becomes an empty property list, so the caller's comparison fails
    // with a message and nothing is dereferenced.
    return PropertyList::parse(r.output).value_or(PropertyList{});
  }

  // The partitions of the disk as `diskutil list -plist DISK` gives them:
  // "identifier content" each.
  std::vector<std::string> Partitions(const std::string& disk) {
    ToolResult r = Diskutil({"list", "-plist", disk});
    EXPECT_EQ(r.exitStatus, 0) << r.output;
    std::vector<std::string> out;
    auto listing = PropertyList::parse(r.output);
    if (!listing) return out;
    const PropertyList* all = listing->find("AllDisksAndPartitions");
    if (!all || !std::holds_alternative<PropertyList::Array>(all->value)) return out;
    for (const auto& d : std::get<PropertyList::Array>(all->value)) {
      const PropertyList* parts = d.find("Partitions");
      // A disk without a partition table has no Partitions array and adds no line.
      if (!parts || !std::holds_alternative<PropertyList::Array>(parts->value)) continue;
      for (const auto& p : std::get<PropertyList::Array>(parts->value))
        out.push_back(p.text("DeviceIdentifier").value_or("?") + " " + p.text("Content").value_or("?"));
    }
    return out;
  }

  std::string Events() { return RunTool({QNTFS_LAB_PROGRAM, "events"}).output; }

  std::string temp_, state_;
  // -1 means nothing is held. It is a member and not a local so that TearDown can close it after a
  // failed assertion.
  int heldOpen_ = -1;
};

TEST_F(DiskLabErase, EraseDiskToGptAndNtfsGivesAVolumeNtfs3gReads) {
  auto [disk, loop] = Plug(Image("gpt.img", 64));
  // The space in the volume name also checks that the name stays one argument down to the
  // formatter and the mount point.
  ToolResult erased = Diskutil({"eraseDisk", "QUILLMERE", "Lab Data", "GPT", "/dev/" + disk});
  ASSERT_EQ(erased.exitStatus, 0) << erased.output;
  EXPECT_NE(erased.output.find("Formatting " + disk + "s1 as NTFS with name Lab Data"), std::string::npos)
      << erased.output;
  EXPECT_NE(erased.output.find("Finished erase on " + disk), std::string::npos);

  // The lab's reader sees one Basic Data partition (no EFI on a small disk),
  // and the kernel has exactly that partition node.
  EXPECT_EQ(Partitions(disk), std::vector<std::string>{disk + "s1 Microsoft Basic Data"});
  // The image began with two partitions, so a node left over for the second would show that the
  // kernel still holds the old table.
  EXPECT_EQ(access((loop + "p1").c_str(), F_OK), 0);
  EXPECT_NE(access((loop + "p2").c_str(), F_OK), 0);
  std::string events = Events();
  // The text is searched as one block, so the order counts: old partitions go from last to first,
  // then the new one arrives, with no event of the whole disk in between.
  std::string expected = "disappeared\t" + disk + "s2\tusb\texternal\ndisappeared\t" + disk +
                         "s1\tusb\texternal\nappeared\t" + disk + "s1\tusb\texternal\n";
  EXPECT_NE(events.find(expected), std::string::npos) << events;

  // Mounted afterwards, as diskutil does; read it unmounted.
  PropertyList info = Info(disk + "s1");
  EXPECT_EQ(info.text("FilesystemType"), "qntfs");
  EXPECT_EQ(info.text("VolumeName"), "Lab Data");
  EXPECT_EQ(info.text("MountPoint"), temp_ + "/Volumes/Lab Data");
  ToolResult unmounted = Diskutil({"unmount", disk + "s1"});
  ASSERT_EQ(unmounted.exitStatus, 0) << unmounted.output;
  // While mounted the type came from the mount table; now it comes from the signature, so the same
  // volume changes from "qntfs" to "ntfs".
  EXPECT_EQ(Info(disk + "s1").text("FilesystemType"), "ntfs");

  // The oracle: ntfs-3g's own reader of the volume.
  ToolResult oracle = RunTool({"/usr/bin/ntfsinfo", "-m", loop + "p1"});
  EXPECT_EQ(oracle.exitStatus, 0) << oracle.output;
  EXPECT_NE(oracle.output.find("Volume Name: Lab Data"), std::string::npos) << oracle.output;
  ToolResult check = RunTool({std::string(QNTFS_LAB_LIBEXEC) + "/fsck_fskit", "-t", "qntfs", "-f", "-n",
                              "/dev/" + disk + "s1"});
  EXPECT_EQ(check.exitStatus, 0) << check.output;

}

TEST_F(DiskLabErase, EraseDiskToMbrAndEraseVolumeInPlace) {
  auto [disk, loop] = Plug(Image("mbr.img", 48));
  ToolResult erased = Diskutil({"eraseDisk", "ExFAT", "STICK", "MBR", disk});
  ASSERT_EQ(erased.exitStatus, 0) << erased.output;
  // An MBR entry carries only a type byte, and exFAT and NTFS share one. The content therefore
  // reads Windows_NTFS here and again after the volume becomes NTFS.
  EXPECT_EQ(Partitions(disk), std::vector<std::string>{disk + "s1 Windows_NTFS"});
  // Without the exFAT mount helper the erased volume cannot be mounted, so the mount point is not
  // checked and there is nothing to unmount.
  if (access("/usr/sbin/mount.exfat-fuse", X_OK) == 0) {
    // (the lab reads no exFAT label: the mount point is named by the device)
    EXPECT_EQ(Info(disk + "s1").text("MountPoint"), temp_ + "/Volumes/" + disk + "s1");
    EXPECT_EQ(Diskutil({"unmount", disk + "s1"}).exitStatus, 0);
  }
  ToolResult exfat = RunTool({"/usr/sbin/fsck.exfat", "-n", loop + "p1"});
  EXPECT_EQ(exfat.exitStatus, 0) << exfat.output;
  EXPECT_EQ(Info(disk + "s1").text("FilesystemType"), "exfat");

  // In place: the table stays, the file system changes.
  ToolResult again = Diskutil({"eraseVolume", "NTFS", "AGAIN", disk + "s1"});
  ASSERT_EQ(again.exitStatus, 0) << again.output;
  EXPECT_EQ(Partitions(disk), std::vector<std::string>{disk + "s1 Windows_NTFS"});
  // The erase leaves the new volume mounted, so it is unmounted before the type is read from the
  // signature and ntfsinfo opens the device.
  ASSERT_EQ(Diskutil({"unmount", disk + "s1"}).exitStatus, 0);
  PropertyList info = Info(disk + "s1");
  EXPECT_EQ(info.text("FilesystemType"), "ntfs");
  EXPECT_EQ(info.text("VolumeName"), "AGAIN");
  ToolResult oracle = RunTool({"/usr/bin/ntfsinfo", "-m", loop + "p1"});
  EXPECT_NE(oracle.output.find("Volume Name: AGAIN"), std::string::npos) << oracle.output;
}

TEST_F(DiskLabErase, RefusesBadRequestsAndABusyDiskBeforeWritingAnything) {
  std::string image = Image("busy.img", 48);
  auto [disk, loop] = Plug(image);
  // The label gives the mount point its name, Volumes/busy, which the next steps rely on.
  ASSERT_EQ(RunTool({"/usr/sbin/mkfs.ext4", "-q", "-F", "-L", "busy", loop + "p2"}).exitStatus, 0);
  ASSERT_EQ(Diskutil({"mount", disk + "s2"}).exitStatus, 0);
  std::string mountPoint = temp_ + "/Volumes/busy";
  // An open directory keeps the file system in use, so a plain unmount fails with a busy error.
  // This is what makes the last two requests below fail.
  heldOpen_ = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(heldOpen_, 0);
  std::vector<std::string> before = Partitions(disk);
  ASSERT_EQ(before.size(), 2u);

  // Each request must exit with 1 and print the given phrase. Most have a bad argument while the
  // disk is also busy, so their messages show that arguments are checked before use of the disk.
  // The last two are well formed and fail only on the held directory; for eraseDisk, one busy
  // partition is enough to refuse the whole disk.
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"eraseDisk", "APFS", "X", "GPT", disk}, "does not exist on Linux"},
      {{"eraseDisk", "JHFS+", "X", "GPT", disk}, "does not exist on Linux"},
      {{"eraseDisk", "ZFS", "X", "GPT", disk}, "unknown file system personality"},
      {{"eraseDisk", "ExFAT", "X", "APM", disk}, "unknown partition scheme"},
      {{"eraseDisk", "ExFAT", "bad\nname", "GPT", disk}, "not a usable volume name"},
      {{"eraseDisk", "ExFAT", "X", "GPT", disk + "s1"}, "takes a whole disk"},
      {{"eraseDisk", "ExFAT", "X", "GPT", "/dev/../" + disk}, "not a device name"},
      {{"eraseDisk", "ExFAT", "X", "GPT", "disk999"}, "no lab disk"},
      {{"eraseVolume", "ExFAT", "X", disk}, "takes a partition"},
      {{"eraseDisk", "ExFAT", "X", "GPT", disk}, "resource busy"},
      {{"eraseVolume", "ExFAT", "X", disk + "s2"}, "resource busy"},
  };
  for (const auto& c : cases) {
    ToolResult r = Diskutil(c.args);
    EXPECT_EQ(r.exitStatus, 1) << c.args[0] << " " << c.args.back() << ": " << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.args[1] << ": " << r.output;
  }
  // An unchanged partition list and a volume still mounted in the same place show that no refused
  // request wrote the table or left the volume unmounted.
  EXPECT_EQ(Partitions(disk), before);
  EXPECT_EQ(Info(disk + "s2").text("MountPoint"), mountPoint);
  close(heldOpen_);
  // Resetting the field keeps TearDown from closing the same number twice, which could by then
  // belong to another file.
  heldOpen_ = -1;
}

// Runs last: no loop device or mount of these tests is left.
TEST_F(DiskLabErase, NothingOfTheEraseTestsIsLeft) {
  ToolResult loops = RunTool({"/usr/sbin/losetup", "-a"});
  EXPECT_EQ(loops.output.find(kErasePrefix), std::string::npos) << loops.output;
  for (const auto& m : qm::disklab::ReadMountTable())
    EXPECT_EQ(m.mountPoint.find(kErasePrefix), std::string::npos) << m.mountPoint;
}

}  // namespace
