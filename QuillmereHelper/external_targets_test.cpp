// Which external volumes, whole disks and disk images an unmount or eject
// may act on, which volumes live on a disk, and the request's cached
// diskutil reader; diskutil is a scripted process.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "QuillmereHelper/external_targets.h"
#include "QuillmereHelper/fskit_mount.h"
#include "platform/process/process.h"

namespace qm::helper {
namespace external_targets_test {
namespace {

using helperkit::PropertyList;
using process::ProcessOutcome;
using process::ScriptedProcessRunner;
using Args = std::vector<std::string>;

const std::string kDiskutil = "/usr/sbin/diskutil";

PropertyList Text(const char* s) { return PropertyList{std::string(s)}; }
PropertyList Bool(bool b) { return PropertyList{b}; }
// Keys and values are parallel vectors, so each pair is pushed to both in one step to keep their
// indexes matched.
PropertyList Dict(std::vector<std::pair<std::string, PropertyList>> entries) {
  PropertyList::Dictionary d;
  for (auto& [k, v] : entries) {
    d.keys.push_back(k);
    d.values.push_back(std::move(v));
  }
  return PropertyList{d};
}
PropertyList List(std::vector<PropertyList> items) { return PropertyList{PropertyList::Array(std::move(items))}; }

// The scripted process delivers its output as lines, so the XML is split here and DiskutilReader
// joins it with newlines again before parsing.
std::vector<std::string> Lines(const PropertyList& p) {
  std::vector<std::string> out;
  std::istringstream in(p.xml());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

ProcessOutcome Exited(int code) { return ProcessOutcome{.started = true, .exitCode = code}; }

// An external USB disk (disk4), an internal one, an image, and the system
// on disk1s1 (an APFS volume whose physical store is disk0s2).
PropertyList Usb(const char* id, bool whole) {
  // WholeDisk is a parameter so that the same disk can be described as a whole (disk4) or as a
  // slice (disk4s1), which the whole-disk check must tell apart.
  return Dict({{"DeviceIdentifier", Text(id)}, {"Internal", Bool(false)}, {"BusProtocol", Text("USB")},
               {"WholeDisk", Bool(whole)}});
}
PropertyList Internal(const char* id, bool whole) {
  return Dict({{"DeviceIdentifier", Text(id)}, {"Internal", Bool(true)}, {"BusProtocol", Text("PCI-Express")},
               {"WholeDisk", Bool(whole)}});
}
PropertyList Image(const char* id) {
  // There is no Internal key here; the "Disk Image" bus protocol alone marks the device as an
  // image.
  return Dict({{"DeviceIdentifier", Text(id)}, {"BusProtocol", Text("Disk Image")}, {"WholeDisk", Bool(true)}});
}
PropertyList SystemVolume() {
  // Read as the source of "/", this makes both disk1 (the container's disk) and disk0 (from the
  // store disk0s2) system disks.
  return Dict({{"DeviceIdentifier", Text("disk1s1")},
               {"Internal", Bool(true)},
               {"APFSPhysicalStores", List({Dict({{"APFSPhysicalStore", Text("disk0s2")}})})}});
}
// An APFS container disk5 on the store `store`, with one volume disk5s1 of
// the given roles.
PropertyList ApfsListing(const char* store, std::vector<PropertyList> roles) {
  // The container and volume names are fixed, so a test reaches this volume only through a mount
  // of /dev/disk5s1; the store decides which physical disk it belongs to.
  return Dict({{"Containers",
                List({Dict({{"ContainerReference", Text("disk5")},
                            {"PhysicalStores", List({Dict({{"DeviceIdentifier", Text(store)}})})},
                            {"Volumes", List({Dict({{"DeviceIdentifier", Text("disk5s1")},
                                                    {"Roles", List(std::move(roles))}})})}})})}});
}

MountEntry Mount(const std::string& device, const std::string& path, const std::string& type = "msdos") {
  return MountEntry{.device = device, .path = path, .fileSystem = type};
}

// Holds the scripted process runner and the ToolRunner built on it. The runner is declared first
// so that it is constructed before the tools and destroyed after them.
class ExternalTargetsTest : public ::testing::Test {
 protected:
  // The tools are built from the runner, so both are replaced together. A DiskutilReader keeps a
  // reference to the ToolRunner and must therefore be created after this call, not carried across
  // it.
  void fresh() {
    runner = std::make_unique<ScriptedProcessRunner>();
    tools = std::make_unique<ToolRunner>(*runner);
  }
  // diskutil's answers; no APFS listing (nullopt) makes that read fail.
  void script(const std::map<std::string, PropertyList>& infos, const std::optional<PropertyList>& apfs) {
    fresh();
    for (const auto& [device, info] : infos) {
      // Only the devices in the map get an answer. Leaving one out is how a case makes its info
      // read fail, as "info unreadable" does with disk4.
      runner->add(kDiskutil, Args{"info", "-plist", device}, {Lines(info), Exited(0)});
    }
    if (apfs) runner->add(kDiskutil, Args{"apfs", "list", "-plist"}, {Lines(*apfs), Exited(0)});
  }
  size_t runsOf(const Args& args) {
    size_t n = 0;
    // The whole argument list must match, including any leading arguments the reader was
    // configured with; each match adds one.
    for (const auto& c : runner->calls()) n += c.arguments == args;
    return n;
  }

  std::unique_ptr<ScriptedProcessRunner> runner = std::make_unique<ScriptedProcessRunner>();
  std::unique_ptr<ToolRunner> tools = std::make_unique<ToolRunner>(*runner);
  TargetPaths paths;
};

// The source has the snapshot form, so systemDisks has to cut it at the "@" while volumesOnDisk
// leaves it out. Its apfs type also makes volumesOnDisk read the APFS listing in whole-disk cases
// where the stick itself is msdos.
const MountEntry kSystemRoot = Mount("com.apple.os.update-1@/dev/disk1s1", "/", "apfs");
// A listing that was read but holds no containers. It differs from an empty dictionary, which
// volumesOnDisk treats as unreadable.
const PropertyList kNoContainers = Dict({{"Containers", List({})}});

// Each row gives a request, a mount table and diskutil's answers, and expects both the decision
// and the reader's unreadable flag.
TEST_F(ExternalTargetsTest, EligibilityFollowsDiskKindMountPlaceAndRoles) {
  struct Case {
    const char* name;
    std::string device;
    bool image, whole;
    std::vector<MountEntry> mounts;
    std::map<std::string, PropertyList> infos;
    std::optional<PropertyList> apfs;
    // The second flag separates a refusal by rule from a refusal because a read failed; both
    // return false from the call.
    bool eligible, unreadable;
  };
  const std::map<std::string, PropertyList> usbDisk = {
      {"disk4", Usb("disk4", true)}, {"disk4s1", Usb("disk4s1", false)}, {"disk1s1", SystemVolume()}};
  const std::vector<MountEntry> stick = {kSystemRoot, Mount("/dev/disk4s1", "/Volumes/Stick")};
  // Nothing in this mount table ties disk5s1 to the USB disk. The link to disk4 comes from an
  // ApfsListing whose store is disk4s2.
  const std::vector<MountEntry> apfsOnUsb = {kSystemRoot, Mount("/dev/disk5s1", "/Volumes/TM", "apfs")};
  // Rows that look alike can be refused at different steps. The /boot, /usr and /boot/efi rows
  // fail because a listed volume isn't directly under /Volumes, before the system disks are read.
  // In the row with "/" on disk4s1 the snapshot source isn't listed and the other volume is well
  // placed, so only the system-disk comparison refuses it. The disk0 row is refused through the
  // store disk0s2 of disk1s1.
  const Case cases[] = {
      {"usb volume directly under /Volumes", "disk4s1", false, false, stick, usbDisk, kNoContainers, true, false},
      {"usb volume one level deeper", "disk4s1", false, false,
       {kSystemRoot, Mount("/dev/disk4s1", "/Volumes/Stick/inner")}, usbDisk, kNoContainers, false, false},
      {"usb volume also mounted a second time deeper", "disk4s1", false, false,
       {kSystemRoot, Mount("/dev/disk4s1", "/Volumes/Stick"), Mount("/dev/disk4s1", "/Volumes/Stick/again")},
       usbDisk, kNoContainers, false, false},
      {"whole usb disk", "disk4", false, true, stick, usbDisk, kNoContainers, true, false},
      {"whole usb disk with a volume at /Volumes/a/b", "disk4", false, true,
       {kSystemRoot, Mount("/dev/disk4s1", "/Volumes/a/b")}, usbDisk, kNoContainers, false, false},
      {"internal disk", "disk4", false, true, stick,
       {{"disk4", Internal("disk4", true)}, {"disk1s1", SystemVolume()}}, kNoContainers, false, false},
      {"info names another device", "disk4", false, true, stick,
       {{"disk4", Usb("disk7", true)}, {"disk1s1", SystemVolume()}}, kNoContainers, false, false},
      {"info unreadable", "disk4", false, true, stick, {{"disk1s1", SystemVolume()}}, kNoContainers, false, true},
      {"a slice as a whole disk", "disk4s1", false, true, stick, usbDisk, kNoContainers, false, false},
      {"external disk that holds the running system", "disk4", false, true,
       {Mount("com.apple.os.update-1@/dev/disk4s1", "/", "apfs"), Mount("/dev/disk4s2", "/Volumes/Other")},
       {{"disk4", Usb("disk4", true)}, {"disk4s1", Usb("disk4s1", false)}}, kNoContainers, false, false},
      {"external disk that holds /boot and /usr but not /", "disk4", false, true,
       {kSystemRoot, Mount("/dev/disk4s1", "/boot", "ext4"), Mount("/dev/disk4s2", "/usr", "ext4")},
       {{"disk4", Usb("disk4", true)}, {"disk4s1", Usb("disk4s1", false)}, {"disk4s2", Usb("disk4s2", false)},
        {"disk1s1", SystemVolume()}},
       kNoContainers, false, false},
      {"external disk that holds only the EFI partition at /boot/efi", "disk4", false, true,
       {kSystemRoot, Mount("/dev/disk4s1", "/boot/efi", "vfat")},
       {{"disk4", Usb("disk4", true)}, {"disk4s1", Usb("disk4s1", false)}, {"disk1s1", SystemVolume()}},
       kNoContainers, false, false},
      {"external disk that is the system's physical store", "disk0", false, true,
       {kSystemRoot, Mount("/dev/disk0s3", "/Volumes/Other")},
       {{"disk0", Usb("disk0", true)}, {"disk1s1", SystemVolume()}}, kNoContainers, false, false},
      {"system volume unreadable", "disk4", false, true, stick, {{"disk4", Usb("disk4", true)}}, kNoContainers, false,
       true},
      {"image as image", "disk6", true, false,
       {kSystemRoot, Mount("/dev/disk6s1", "/Volumes/A"), Mount("/dev/disk6s2", "/Volumes/B")},
       {{"disk6", Image("disk6")}, {"disk1s1", SystemVolume()}}, kNoContainers, true, false},
      {"image asked as a whole disk", "disk6", false, true, {kSystemRoot, Mount("/dev/disk6s1", "/Volumes/A")},
       {{"disk6", Image("disk6")}, {"disk1s1", SystemVolume()}}, kNoContainers, false, false},
      {"usb disk asked as an image", "disk4", true, false, stick, usbDisk, kNoContainers, false, false},
      {"apfs backup volume on a usb disk", "disk4", false, true, apfsOnUsb,
       {{"disk4", Usb("disk4", true)}, {"disk1s1", SystemVolume()}}, ApfsListing("disk4s2", {Text("Backup")}), true,
       false},
      {"apfs data volume on a usb disk", "disk4", false, true, apfsOnUsb,
       {{"disk4", Usb("disk4", true)}, {"disk1s1", SystemVolume()}}, ApfsListing("disk4s2", {Text("Data")}), false,
       false},
      {"apfs listing unreadable", "disk4", false, true, apfsOnUsb,
       {{"disk4", Usb("disk4", true)}, {"disk1s1", SystemVolume()}}, std::nullopt, false, true},
      {"apfs volume of roles none", "disk5s1", false, false, apfsOnUsb,
       {{"disk5s1", Dict({{"DeviceIdentifier", Text("disk5s1")}, {"Internal", Bool(false)},
                          {"FilesystemType", Text("apfs")}, {"APFSContainerReference", Text("disk5")}})},
        {"disk4s2", Usb("disk4s2", false)}, {"disk1s1", SystemVolume()}},
       ApfsListing("disk4s2", {}), true, false},
      {"apfs volume whose store is internal", "disk5s1", false, false, apfsOnUsb,
       {{"disk5s1", Dict({{"DeviceIdentifier", Text("disk5s1")}, {"Internal", Bool(false)},
                          {"FilesystemType", Text("apfs")}, {"APFSContainerReference", Text("disk5")}})},
        {"disk4s2", Internal("disk4s2", false)}, {"disk1s1", SystemVolume()}},
       ApfsListing("disk4s2", {}), false, false},
  };
  // Script and reader are new for every case, because cached answers and the failure flags would
  // otherwise carry over into the next row.
  for (const Case& c : cases) {
    script(c.infos, c.apfs);
    DiskutilReader reader(*tools, {kDiskutil, {}}, uptimeAfter(60));
    EXPECT_EQ(isEligibleExternalTarget(c.device, c.image, c.whole, c.mounts, reader, paths), c.eligible) << c.name;
    // Checked after the decision, since the flag is set by the reads that the decision makes.
    EXPECT_EQ(reader.unreadable(), c.unreadable) << c.name;
  }
}

TEST_F(ExternalTargetsTest, VolumesOnDiskTakeSlicesAndApfsContainersOfTheDisk) {
  // Of these, the root is left out for its snapshot source and disk7s1 for its disk. The disk5s1
  // entry sits between the two slices of disk6 to show that the result keeps table order.
  const std::vector<MountEntry> mounts = {kSystemRoot, Mount("/dev/disk6s1", "/Volumes/A"),
                                          Mount("/dev/disk7s1", "/Volumes/Other"),
                                          Mount("/dev/disk5s1", "/Volumes/TM", "apfs"),
                                          Mount("/dev/disk6s2", "/Volumes/B")};
  // The store disk6s3 places container disk5 on disk6, so the expected entries are those at
  // indexes 1, 3 and 4.
  script({}, ApfsListing("disk6s3", {}));
  DiskutilReader reader(*tools, {kDiskutil, {}}, uptimeAfter(60));
  std::optional<std::vector<MountEntry>> on = volumesOnDisk("disk6", mounts, reader, paths);
  // Stops the test here when there is no result, because the next line dereferences it.
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (std::vector<MountEntry>{mounts[1], mounts[3], mounts[4]}));
  // Without APFS mounts no listing is read; an empty table needs nothing.
  EXPECT_EQ(volumesOnDisk("disk6", {mounts[1], mounts[4]}, reader, paths)->size(), 2u);
  EXPECT_EQ(volumesOnDisk("disk6", {}, reader, paths)->size(), 0u);
  // The count covers all three calls above; only the first had an APFS mount and so a reason to
  // run the listing.
  EXPECT_EQ(runsOf({"apfs", "list", "-plist"}), 1u);

  // An APFS listing that cannot be read, or without containers: nothing.
  for (const std::optional<PropertyList>& listing : {std::optional<PropertyList>(), std::optional(Dict({}))}) {
    // The first round scripts no listing, so the run fails; in the second the output parses, but
    // its dictionary has no keys. Both must end in none.
    script({}, listing);
    // A new reader is needed because script() has just replaced the ToolRunner that the earlier
    // one refers to.
    DiskutilReader again(*tools, {kDiskutil, {}}, uptimeAfter(60));
    EXPECT_EQ(volumesOnDisk("disk6", mounts, again, paths), std::nullopt);
  }
}

TEST_F(ExternalTargetsTest, ReaderRunsEachListingOnceAndMarksFailures) {
  // The "-x" stands for a configured leading argument: the scripted calls match only if the reader
  // puts it before the request's own arguments.
  runner->add(kDiskutil, Args{"-x", "info", "-plist", "disk4"}, {Lines(Usb("disk4", true)), Exited(0)});
  // This run exits with 0, so the failure can come only from the parsing step.
  runner->add(kDiskutil, Args{"-x", "info", "-plist", "disk5"}, {{"not a property list"}, Exited(0)});
  // Timed out and stuck are both set, as the reader records stuck in addition to marking the read
  // unreadable.
  ProcessOutcome stuck{.started = true, .signal = 9, .timedOut = true, .stuck = true};
  runner->add(kDiskutil, Args{"-x", "info", "-plist", "disk6"}, {{}, stuck});
  DiskutilReader reader(*tools, {kDiskutil, {"-x"}}, uptimeAfter(60));
  EXPECT_EQ(reader.plist({"info", "-plist", "disk4"}), Usb("disk4", true));
  // The repeated request must be served from the cache, which the run count of 1 below confirms.
  EXPECT_EQ(reader.plist({"info", "-plist", "disk4"}), Usb("disk4", true));
  EXPECT_EQ(runsOf({"-x", "info", "-plist", "disk4"}), 1u);
  // About 60 s remain until the hard end, so it is the limit per run that caps the deadline here.
  EXPECT_LE(runner->calls().front().deadlineSeconds, DiskutilReader::kRunLimit);
  // This has to come before the failing reads, because the flag never returns to false.
  EXPECT_FALSE(reader.unreadable());
  EXPECT_EQ(reader.plist({"info", "-plist", "disk5"}), std::nullopt);
  EXPECT_TRUE(reader.unreadable());
  // Output that can't be parsed makes the reader unreadable but not stuck; only the disk6 run sets
  // the latter.
  EXPECT_FALSE(reader.stuck());
  EXPECT_EQ(reader.plist({"info", "-plist", "disk6"}), std::nullopt);
  EXPECT_TRUE(reader.stuck());

  // Past the request's hard end nothing runs.
  DiskutilReader late(*tools, {kDiskutil, {"-x"}}, uptimeAfter(0));
  // The new reader starts with an empty cache, so it can't answer disk4 from the earlier read. The
  // unchanged call count then shows that it returned without starting a process.
  size_t before = runner->calls().size();
  EXPECT_EQ(late.plist({"info", "-plist", "disk4"}), std::nullopt);
  EXPECT_TRUE(late.unreadable());
  EXPECT_EQ(runner->calls().size(), before);
}

}  // namespace
}  // namespace external_targets_test
}  // namespace qm::helper
