// Tables over small hand-written property lists in the shape the system's
// disk tools print (diskutil info/list -plist) and disk descriptions.
#include "QuillmereCore/disk_parser.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace disk_parser_test {
namespace {

using helperkit::PropertyList;
using Entry = std::pair<std::string, std::string>;

// Builds property lists as XML text from small helpers and checks the parsers' results against
// tables of expected values. The one-letter helpers wrap values in tags, and P adds the document
// around them. Most volume tests start from ntfsPartition(), change a few keys through with(), and
// hand the text to parse(), so a case shows just what differs from a plain external NTFS volume.
// The connection, list and image tests build their input directly. Inputs are built afresh in the
// tests, and the one shared object is a constant empty description.
std::string S(const std::string& t) { return "<string>" + t + "</string>"; }
std::string I(int64_t v) { return "<integer>" + std::to_string(v) + "</integer>"; }
std::string B(bool b) { return b ? "<true/>" : "<false/>"; }
// The items must already be tagged, since they are joined as they are; a bare text would give
// malformed XML.
std::string A(const std::vector<std::string>& items) {
  std::string s = "<array>";
  for (const auto& i : items) s += i;
  return s + "</array>";
}
// Keeps the entries in the order given and does not escape them, so keys and texts must not hold
// XML's special characters.
std::string D(const std::vector<Entry>& entries) {
  std::string s = "<dict>";
  for (const auto& [k, v] : entries) s += "<key>" + k + "</key>" + v;
  return s + "</dict>";
}
std::string P(const std::string& root) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + root + "</plist>";
}
// Dereferences the parse result unchecked, so the entries must form a valid list.
PropertyList dict(const std::vector<Entry>& entries) { return *PropertyList::parse(P(D(entries))); }
// A static object, so that the reference used as the default argument of parse() stays valid.
const PropertyList& noDescription() {
  static const PropertyList k = dict({});
  return k;
}

// An external NTFS partition mounted read-only, as a USB disk reports it.
std::vector<Entry> ntfsPartition() {
  return {{"FilesystemType", S("ntfs")},         {"DeviceIdentifier", S("disk4s2")},
          {"Mounted", B(true)},                  {"MountPoint", S("/Volumes/Windows")},
          {"VolumeName", S("Windows")},          {"Internal", B(false)},
          {"TotalSize", I(1000)},                {"FreeSpace", I(400)},
          {"VolumeUUID", S("514E5446-5300-4000-1234-56789ABCDEF0")},
          {"WritableVolume", B(false)},          {"DiskUUID", S("D1")},
          {"ParentWholeDisk", S("disk4")},       {"BusProtocol", S("USB")}};
}

// Replaces a key that the base has, adds one that it lacks, and removes one when the new value is
// the empty string. Removal needs the key to be in the base. An empty text is S(""), which is a
// value and does not remove anything.
std::vector<Entry> with(std::vector<Entry> base, const std::vector<Entry>& changes) {
  for (const auto& [k, v] : changes) {
    auto it = std::find_if(base.begin(), base.end(), [&](const Entry& e) { return e.first == k; });
    if (it == base.end()) {
      base.emplace_back(k, v);
    } else if (v.empty()) {
      base.erase(it);
    } else {
      it->second = v;
    }
  }
  return base;
}

// Runs the whole route from XML text through DiskParser::volume, so the reading of the property
// list is exercised too.
std::optional<Volume> parse(const std::vector<Entry>& entries, const PropertyList& description = noDescription()) {
  return DiskParser::volume(P(D(entries)), description);
}

TEST(DiskParserTest, NTFSVolumeIsReadWithItsReadOnlyReason) {
  std::optional<Volume> v = parse(ntfsPartition());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, "514E5446-5300-4000-1234-56789ABCDEF0");
  EXPECT_EQ(v->name, "Windows");
  EXPECT_EQ(v->fileSystem, "NTFS");
  EXPECT_EQ(v->fileSystemType, "ntfs");
  EXPECT_EQ(v->state, MountState::mounted);
  EXPECT_EQ(v->access, Access::readOnly);
  EXPECT_EQ(v->roReason, "This volume is mounted read-only.");
  EXPECT_EQ(v->capacity, 1000);
  // Used is the size less the free space: 1000 - 400 = 600.
  EXPECT_EQ(v->used, 600);
  EXPECT_EQ(v->physicalDisk, "disk4");
  // The protocol is plain "USB" with no version, so no generation or speed is expected.
  EXPECT_EQ(v->connection, Connection::of(Connection::Kind::usb));
  EXPECT_TRUE(v->isExternalActionEligible);
  EXPECT_EQ(v->diskUUID, "D1");
  // The same read-only mount of APFS carries no reason.
  std::optional<Volume> apfs = parse(with(ntfsPartition(), {{"FilesystemType", S("apfs")}}));
  ASSERT_TRUE(apfs);
  EXPECT_EQ(apfs->access, Access::readOnly);
  EXPECT_FALSE(apfs->roReason);
}

// Covers both ways of not being listed: an empty result for a device that is to be left out, and
// an exception for input that cannot be read.
TEST(DiskParserTest, VolumesThatAreNotListed) {
  struct Case {
    const char* what;
    std::vector<Entry> changes;
  };
  // The hiding cases also change the type, because an NTFS volume would skip those rules. They are
  // arranged so that one rule decides: the EFI partition is unmounted and named BOOT, which leaves
  // its content type as the reason, and the Preboot case is internal, because a mounted external
  // volume would be excused. The last two lack a type and an explicit lock, so APFS is not
  // inferred.
  const std::vector<Case> cases{
      {"no type", {{"FilesystemType", ""}}},
      {"empty type", {{"FilesystemType", S("")}}},
      {"type of another kind", {{"FilesystemType", I(3)}}},
      {"no device", {{"DeviceIdentifier", ""}}},
      {"empty device", {{"DeviceIdentifier", S("")}}},
      {"APFS data volume", {{"FilesystemType", S("apfs")}, {"MountPoint", S("/System/Volumes/Data")}}},
      {"other volume mounted without a mount point", {{"FilesystemType", S("exfat")}, {"MountPoint", ""}}},
      {"EFI partition", {{"FilesystemType", S("msdos")}, {"Mounted", B(false)}, {"Content", S("EFI")}, {"VolumeName", S("BOOT")}}},
      {"hidden name, internal", {{"FilesystemType", S("apfs")}, {"VolumeName", S("Preboot")}, {"Internal", B(true)}}},
      {"hidden role", {{"FilesystemType", S("apfs")}, {"Mounted", B(false)}, {"APFSVolumeRole", A({S("VM")})}}},
      {"locked APFS without the lock", {{"FilesystemType", ""}, {"APFSContainerReference", S("disk5")}, {"Locked", B(false)}}},
      {"locked APFS, lock absent", {{"FilesystemType", ""}, {"APFSContainerReference", S("disk5")}}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse(with(ntfsPartition(), c.changes))) << c.what;
  }
  // Not property lists, or not a dictionary: thrown.
  EXPECT_THROW(DiskParser::volume("garbage", noDescription()), CocoaError);
  try {
    // A well-formed list with an array at the top, which passes the parser and fails the
    // dictionary check. FAIL is reached only if nothing was thrown.
    DiskParser::volume(P(A({S("x")})), noDescription());
    FAIL();
  } catch (const CocoaError& e) {
    EXPECT_EQ(e.code(), 3840);
  }
}

TEST(DiskParserTest, HiddenVolumesThatStayListed) {
  // The system volume at "/" is listed, writable, not eligible.
  std::optional<Volume> root = parse(with(ntfsPartition(), {{"FilesystemType", S("apfs")},
                                                            {"MountPoint", S("/")},
                                                            {"Internal", B(true)},
                                                            {"BusProtocol", S("Apple Fabric")},
                                                            {"APFSVolumeRole", A({S("System")})}}));
  ASSERT_TRUE(root);
  // The base says "WritableVolume" is false, so this shows the root rule overriding it.
  EXPECT_EQ(root->access, Access::readWrite);
  EXPECT_FALSE(root->isExternalActionEligible);
  // "Apple Fabric" matches no protocol pattern; the internal flag decides.
  EXPECT_EQ(root->connection, Connection::of(Connection::Kind::internalDisk));
  // An external volume named Update mounted under /Volumes: listed, not eligible.
  std::optional<Volume> update = parse(with(ntfsPartition(), {{"FilesystemType", S("exfat")},
                                                              {"VolumeName", S("Update")},
                                                              {"MountPoint", S("/Volumes/Update")}}));
  // Listed because the base is external and mounted, which lifts the hidden-name rule; the same
  // name still bars eligibility.
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->isExternalActionEligible);
  EXPECT_EQ(update->fileSystem, "exfat");
  // An NTFS volume named EFI is a module volume and is never hidden.
  EXPECT_TRUE(parse(with(ntfsPartition(), {{"VolumeName", S("EFI")}, {"Content", S("EFI")}})));
}

TEST(DiskParserTest, LockedAPFSVolume) {
  // The type and the mount point are removed, so APFS has to be inferred from the container
  // reference and the lock. Being unmounted keeps the volume clear of the /Volumes/ rule.
  std::vector<Entry> locked = with(ntfsPartition(), {{"FilesystemType", ""},
                                                     {"APFSContainerReference", S("disk5")},
                                                     {"Locked", B(true)},
                                                     {"Mounted", B(false)},
                                                     {"MountPoint", ""}});
  std::optional<Volume> noVault = parse(locked);
  ASSERT_TRUE(noVault);
  EXPECT_EQ(noVault->fileSystemType, "apfs");
  EXPECT_EQ(noVault->apfsContainer, "disk5");
  EXPECT_FALSE(noVault->isLocked);  // neither FileVault nor Encryption
  std::optional<Volume> vault = parse(with(locked, {{"FileVault", B(true)}}));
  EXPECT_TRUE(vault->isLocked);
  std::optional<Volume> encrypted = parse(with(locked, {{"Encryption", B(true)}}));
  EXPECT_TRUE(encrypted->isLocked);
  // Internal: not eligible, so not reported as locked.
  std::optional<Volume> internal = parse(with(locked, {{"Encryption", B(true)}, {"Internal", B(true)}}));
  ASSERT_TRUE(internal);
  EXPECT_FALSE(internal->isLocked);
}

TEST(DiskParserTest, SizesAndUse) {
  struct Case {
    std::vector<Entry> changes;
    int64_t capacity;
    std::optional<int64_t> used;
  };
  // Free 150 of 100 is cut to 100, so 0 is used; free -5 counts as 0, so 100 is used. Size 200
  // less 50 gives 150. A size of -7 gives capacity 0 and used 0. With no free space, or when
  // unmounted, usage is none rather than 0. For APFS the container's 900 replaces the base's 400,
  // so 100 is used; without that key the 400 gives 600, also when the type is written in capitals.
  const std::vector<Case> cases{
      {{{"TotalSize", I(100)}, {"FreeSpace", I(150)}}, 100, 0},
      {{{"TotalSize", I(100)}, {"FreeSpace", I(-5)}}, 100, 100},
      {{{"TotalSize", ""}, {"Size", I(200)}, {"FreeSpace", I(50)}}, 200, 150},
      {{{"TotalSize", I(-7)}, {"FreeSpace", I(1)}}, 0, 0},
      {{{"TotalSize", ""}, {"FreeSpace", ""}}, 0, std::nullopt},
      {{{"Mounted", B(false)}, {"FreeSpace", I(1)}}, 1000, std::nullopt},
      // APFS takes the container's free space, falling back to FreeSpace.
      {{{"FilesystemType", S("apfs")}, {"APFSContainerFree", I(900)}}, 1000, 100},
      {{{"FilesystemType", S("APFS")}}, 1000, 600},
  };
  // The index is streamed into the messages, since the cases carry no names.
  for (size_t i = 0; i < cases.size(); i++) {
    std::optional<Volume> v = parse(with(ntfsPartition(), cases[i].changes));
    ASSERT_TRUE(v) << i;
    EXPECT_EQ(v->capacity, cases[i].capacity) << i;
    EXPECT_EQ(v->used, cases[i].used) << i;
  }
}

TEST(DiskParserTest, MountStateExternalAndPhysicalDisk) {
  // Mounted from the mount point when "Mounted" is absent.
  std::optional<Volume> v = parse(with(ntfsPartition(), {{"Mounted", ""}, {"WritableVolume", ""}}));
  EXPECT_EQ(v->state, MountState::mounted);
  EXPECT_FALSE(v->access);
  // An empty mount point does not count as mounted. The base still has its free space and
  // "WritableVolume", yet usage and access stay unset because the volume is unmounted.
  v = parse(with(ntfsPartition(), {{"Mounted", ""}, {"MountPoint", S("")}}));
  EXPECT_EQ(v->state, MountState::unmounted);
  EXPECT_EQ(v->mountPoint, "");  // kept as read
  EXPECT_FALSE(v->access);
  EXPECT_FALSE(v->used);

  // External: each rule alone.
  struct ExternalCase {
    std::vector<Entry> changes;
    PropertyList description;
    bool eligible;
  };
  // NTFS volumes are not hidden, so the internal ones can still be checked here, and eligibility
  // mirrors the external test. With "Internal" absent and no description the answer is not
  // external. The description's false counts only in that absence: the fourth case has "Internal"
  // true and stays ineligible. The removable flags and the SD protocol override "Internal" true.
  const std::vector<ExternalCase> externals{
      {{{"Internal", B(true)}}, dict({}), false},
      {{{"Internal", ""}}, dict({}), false},
      {{{"Internal", ""}}, dict({{"DADeviceInternal", B(false)}}), true},
      {{{"Internal", B(true)}}, dict({{"DADeviceInternal", B(false)}}), false},
      {{{"Internal", B(true)}, {"Removable", B(true)}}, dict({}), true},
      {{{"Internal", B(true)}, {"RemovableMedia", B(true)}}, dict({}), true},
      {{{"Internal", B(true)}, {"BusProtocol", S("Secure Digital")}}, dict({}), true},
  };
  for (size_t i = 0; i < externals.size(); i++) {
    std::optional<Volume> e = parse(with(ntfsPartition(), externals[i].changes), externals[i].description);
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->isExternalActionEligible, externals[i].eligible) << i;
  }

  struct DiskCase {
    std::vector<Entry> changes;
    std::optional<std::string> disk;
  };
  // The base names "disk4" as parent, so a result of "disk4" means that the stores gave nothing
  // usable. In the first store case APFSPhysicalStore wins over DeviceIdentifier: "disk0s2" gives
  // "disk0", not "disk9". "volume7" lacks the "disk" prefix and gives none.
  const std::vector<DiskCase> disks{
      {{{"ParentWholeDisk", S("/dev/disk5")}}, "disk5"},
      {{{"ParentWholeDisk", S("volume7")}}, std::nullopt},
      {{{"ParentWholeDisk", ""}}, std::nullopt},
      {{{"APFSPhysicalStores", A({D({{"APFSPhysicalStore", S("disk0s2")}, {"DeviceIdentifier", S("disk9")}})})}}, "disk0"},
      {{{"APFSPhysicalStores", A({D({{"DeviceIdentifier", S("disk6s2")}})})}}, "disk6"},
      {{{"APFSPhysicalStores", A({D({{"APFSPhysicalStore", I(3)}})})}}, "disk4"},  // not text: the parent decides
      {{{"APFSPhysicalStores", A({D({{"APFSPhysicalStore", I(3)}})})}, {"ParentWholeDisk", ""}}, std::nullopt},
      {{{"APFSPhysicalStores", A({S("/dev/disk8s1")})}}, "disk8"},
      {{{"APFSPhysicalStores", A({})}}, "disk4"},
  };
  for (size_t i = 0; i < disks.size(); i++) {
    std::optional<Volume> d = parse(with(ntfsPartition(), disks[i].changes));
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->physicalDisk, disks[i].disk) << i;
  }
}

TEST(DiskParserTest, FileSystemNamesOfOtherVolumes) {
  std::vector<Entry> exfat = with(ntfsPartition(), {{"FilesystemType", S("exfat")}});
  // The names are tried in order: the user-visible name, the file system name, then the type. An
  // empty one is passed over, so the third check ends at "exfat".
  EXPECT_EQ(parse(with(exfat, {{"FilesystemName", S("ExFAT")}}))->fileSystem, "ExFAT");
  EXPECT_EQ(parse(with(exfat, {{"FilesystemUserVisibleName", S("ExFAT (user)")}, {"FilesystemName", S("ExFAT")}}))->fileSystem,
            "ExFAT (user)");
  EXPECT_EQ(parse(with(exfat, {{"FilesystemUserVisibleName", S("")}}))->fileSystem, "exfat");
  // Every owned type of the NTFS module is a module volume.
  for (const char* t : {"ntfs", "quillmere", "qntfs", "QNTFS"}) {
    std::optional<Volume> v = parse(with(ntfsPartition(), {{"FilesystemType", S(t)}, {"FilesystemName", S("x")}}));
    EXPECT_EQ(v->fileSystem, "NTFS") << t;
    EXPECT_EQ(v->fileSystemType, t);
  }
}

TEST(DiskParserTest, RootIdentityFromTheSnapshotsParent) {
  // Filled by hand with just the fields that rootVolume tests, plus an id that must be replaced.
  Volume root;
  root.id = "SNAP";
  root.device = "disk3s1s1";
  root.fileSystemType = "apfs";
  root.fileSystem = "APFS";
  root.mountPoint = "/";
  const std::string uuid = "11111111-2222-3333-4444-555555555555";
  // The type is in capitals on purpose: the parent's type is compared without regard to case.
  std::string parent = P(D({{"DeviceIdentifier", S("disk3s1")}, {"FilesystemType", S("APFS")}, {"VolumeUUID", S(uuid)}}));
  std::optional<Volume> fixed = DiskParser::rootVolume(root, parent);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->id, uuid);
  EXPECT_EQ(fixed->device, "disk3s1");
  EXPECT_EQ(fixed->mountPoint, "/");

  Volume notRoot = root;
  notRoot.mountPoint = "/Volumes/x";
  Volume notSnapshot = root;
  notSnapshot.device = "disk3s1";
  Volume notAPFS = root;
  // Both fields have to change, because "apfs" in either of them is enough to pass.
  notAPFS.fileSystemType = "hfs";
  notAPFS.fileSystem = "Mac OS Extended";
  for (const Volume* v : {&notRoot, &notSnapshot, &notAPFS}) EXPECT_FALSE(DiskParser::rootVolume(*v, parent));
  // The parents fail in turn on unreadable bytes, another device, another file system and a
  // malformed UUID. The root is a good one here, so the parent's bytes are the reason for the
  // refusal.
  for (const std::string& bad :
       {std::string("nope"), P(D({{"DeviceIdentifier", S("disk3s2")}, {"FilesystemType", S("apfs")}, {"VolumeUUID", S(uuid)}})),
        P(D({{"DeviceIdentifier", S("disk3s1")}, {"FilesystemType", S("hfs")}, {"VolumeUUID", S(uuid)}})),
        P(D({{"DeviceIdentifier", S("disk3s1")}, {"FilesystemType", S("apfs")}, {"VolumeUUID", S("not-a-uuid")}}))}) {
    EXPECT_FALSE(DiskParser::rootVolume(root, bad)) << bad;
  }
  // Numbers of more than one digit: the parent ends before the second "s". The next two fail for
  // missing digits and for trailing text.
  EXPECT_EQ(DiskParser::snapshotParent("disk12s3s14"), "disk12s3");
  EXPECT_FALSE(DiskParser::snapshotParent("disk3s1s"));
  EXPECT_FALSE(DiskParser::snapshotParent("disk3s1s1x"));
}

TEST(DiskParserTest, ConnectionRules) {
  using K = Connection::Kind;
  struct Case {
    std::vector<Entry> info;
    std::vector<Entry> description;
    Connection expected;
  };
  // Several cases pin the order of the rules. "Gen 2x2" must give 20 and not the 10 of "Gen 2"; a
  // virtual interface flagged internal is still a disk image; the description's false beats
  // "Internal" true, while "Internal" true decides when the description is silent. PCI-Express
  // needs an explicit "not internal" and is otherwise unknown. "USB 3 at 40 Gb/s" has no
  // generation, so the rate in the text is used.
  const std::vector<Case> cases{
      {{{"BusProtocol", S("USB")}}, {{"DADeviceModel", S("Anything")}}, Connection::of(K::usb)},
      {{{"BusProtocol", S("USB 3.2 Gen 2 (10 Gb/s)")}}, {}, Connection::usb3(10)},
      {{{"BusProtocol", S("usb 3.2 GEN 2x2")}}, {}, Connection::usb3(20)},
      {{{"BusProtocol", S("USB 3.1 Gen 1")}}, {}, Connection::usb3(5)},
      {{{"BusProtocol", S("USB 3")}}, {}, Connection::usb3()},
      {{{"BusProtocol", S("USB 3 at 40 Gb/s")}}, {}, Connection::usb3(40)},
      {{{"BusProtocol", S("USB4 40 gbps")}}, {}, Connection::usb4(40)},
      {{{"BusProtocol", S("Thunderbolt 4 (40 gb/s)")}}, {}, Connection::thunderbolt4(40)},
      {{{"BusProtocol", S("Thunderbolt 5 120 gbps")}}, {}, Connection::thunderbolt5(20)},
      {{{"BusProtocol", S("Thunderbolt")}}, {}, Connection::of(K::thunderbolt)},
      {{}, {{"DADeviceProtocol", S("PCI-Express")}, {"DADeviceInternal", B(false)}}, Connection::of(K::thunderboltUSB4)},
      {{{"BusProtocol", S("PCI-Express")}, {"Internal", B(false)}}, {}, Connection::of(K::thunderboltUSB4)},
      {{{"BusProtocol", S("PCI-Express")}}, {}, Connection::of(K::unknown)},
      {{}, {{"DADeviceProtocol", S("Virtual Interface")}, {"DADeviceInternal", B(true)}}, Connection::of(K::diskImage)},
      {{{"MediaName", S("Apple Disk Image")}}, {}, Connection::of(K::diskImage)},
      {{{"BusProtocol", S("Secure Digital")}}, {}, Connection::of(K::sdCard)},
      {{{"BusProtocol", S("SD")}}, {}, Connection::of(K::sdCard)},
      {{{"BusProtocol", S("USB")}, {"Internal", B(true)}}, {{"DADeviceInternal", B(false)}}, Connection::of(K::usb)},
      {{{"BusProtocol", S("USB")}, {"Internal", B(true)}}, {}, Connection::of(K::internalDisk)},
      {{{"BusProtocol", S("USB")}}, {{"DADeviceInternal", B(true)}}, Connection::of(K::internalDisk)},
      // The description's protocol wins over the information's.
      {{{"BusProtocol", S("USB")}}, {{"DADeviceProtocol", S("Thunderbolt")}}, Connection::of(K::thunderbolt)},
      {{}, {}, Connection::of(K::unknown)},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(DiskParser::connection(dict(cases[i].info), dict(cases[i].description)), cases[i].expected) << i;
  }
  // Not dictionaries at all: unknown.
  EXPECT_EQ(DiskParser::connection(PropertyList{std::string("x")}, PropertyList{int64_t{1}}), Connection::of(K::unknown));
}

// A disk list of an internal APFS disk and a USB disk with EFI, an NTFS
// partition, an exFAT partition and one without content, and a whole-disk
// image without partitions.
std::string mixedList(bool withAllDisks) {
  // The store is given as "/dev/disk0s2", so its volumes must be placed on "disk0" and not on the
  // container "disk3". disk3s5 has no disk UUID and must be dropped, while disk3s6 has one with an
  // empty mount point.
  std::string container = D({{"DeviceIdentifier", S("disk3")},
                             {"APFSPhysicalStores", A({D({{"DeviceIdentifier", S("/dev/disk0s2")}})})},
                             {"APFSVolumes", A({D({{"DeviceIdentifier", S("disk3s1")}, {"DiskUUID", S("U31")}, {"MountPoint", S("/")}, {"VolumeName", S("Macintosh HD")}}),
                                                D({{"DeviceIdentifier", S("disk3s5")}, {"MountPoint", S("")}}),
                                                D({{"DeviceIdentifier", S("disk3s6")}, {"DiskUUID", S("U36")}, {"MountPoint", S("")}})})}});
  // Neither partition may give a quick entry: one is EFI, the other is the store whose volumes
  // come through the container.
  std::string internal = D({{"DeviceIdentifier", S("disk0")},
                            {"Partitions", A({D({{"DeviceIdentifier", S("disk0s1")}, {"Content", S("EFI")}, {"DiskUUID", S("U01")}}),
                                              D({{"DeviceIdentifier", S("disk0s2")}, {"Content", S("Apple_APFS")}, {"DiskUUID", S("U02")}})})}});
  // Of these four, disk4s1 is dropped for its content type and disk4s3 for its missing disk UUID;
  // disk4s2 and disk4s4 remain.
  std::string usb = D({{"DeviceIdentifier", S("disk4")},
                       {"Partitions", A({D({{"DeviceIdentifier", S("disk4s1")}, {"Content", S("EFI")}, {"DiskUUID", S("U41")}}),
                                         D({{"DeviceIdentifier", S("disk4s2")}, {"Content", S("Microsoft Basic Data")}, {"DiskUUID", S("U42")}, {"VolumeName", S("Windows")}, {"MountPoint", S("/Volumes/Windows")}}),
                                         D({{"DeviceIdentifier", S("disk4s3")}, {"Content", S("Microsoft Basic Data")}}),
                                         D({{"DeviceIdentifier", S("disk4s4")}, {"DiskUUID", S("U44")}})})}});
  std::string image = D({{"DeviceIdentifier", S("disk6")}, {"Content", S("")}});
  std::vector<Entry> top{{"AllDisksAndPartitions", A({internal, container, usb, image})}};
  // "disk0" appears twice, so the test can tell a list passed through as given from one that was
  // de-duplicated.
  if (withAllDisks) top.insert(top.begin(), {"AllDisks", A({S("disk0"), S("disk0s1"), S("disk3"), S("disk3s1"), S("disk0"), S("disk4")})});
  return P(D(top));
}

TEST(DiskParserTest, DeviceListAndQuickEntries) {
  // AllDisks as given (duplicates are the listing's to drop).
  EXPECT_EQ(DiskParser::devices(mixedList(true)),
            (std::vector<std::string>{"disk0", "disk0s1", "disk3", "disk3s1", "disk0", "disk4"}));
  // Without it: every identifier anywhere (a physical store's too), sorted
  // and de-duplicated.
  EXPECT_EQ(DiskParser::devices(mixedList(false)),
            (std::vector<std::string>{"/dev/disk0s2", "disk0", "disk0s1", "disk0s2", "disk3", "disk3s1", "disk3s5", "disk3s6",
                                      "disk4", "disk4s1", "disk4s2", "disk4s3", "disk4s4", "disk6"}));
  EXPECT_THROW(DiskParser::devices("not a plist"), CocoaError);

  std::vector<QuickEntry> q = DiskParser::quickEntries(mixedList(true));
  // Two entries come from the container and two from the USB disk, in the order of the list. The
  // internal disk and the image give none.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[0], (QuickEntry{"disk3s1", "U31", "disk0", "Macintosh HD", "/", std::nullopt}));
  // The empty mount point is turned into none, and so is the missing name.
  EXPECT_EQ(q[1], (QuickEntry{"disk3s6", "U36", "disk0", std::nullopt, std::nullopt, std::nullopt}));  // empty mount point
  EXPECT_EQ(q[2], (QuickEntry{"disk4s2", "U42", "disk4", "Windows", "/Volumes/Windows", std::nullopt}));
  EXPECT_EQ(q[3].device, "disk4s4");  // no Content stays
  EXPECT_TRUE(DiskParser::quickEntries("nope").empty());
  // A text among the disks makes the whole listing empty; it does not throw, unlike devices().
  EXPECT_TRUE(DiskParser::quickEntries(P(D({{"AllDisksAndPartitions", A({S("x")})}}))).empty());
}

TEST(DiskParserTest, ServiceImages) {
  for (const char* own : {"/System/Library/x.dmg", "/usr/standalone/x.dmg", "/private/var/db/x.dmg", "/var/db/y", "/Library/Apple/z"}) {
    EXPECT_TRUE(ServiceImage::isMacOSOwn(std::string(own))) << own;
  }
  // Near misses: a sibling folder under /Library/, a prefix in the wrong case, and "/System"
  // without its closing slash.
  for (const char* other : {"/Users/ann/Downloads/a.dmg", "/Library/Application Support/a.dmg", "/system/x", "/System", ""}) {
    EXPECT_FALSE(ServiceImage::isMacOSOwn(std::string(other))) << other;
  }
  EXPECT_FALSE(ServiceImage::isMacOSOwn(std::nullopt));

  // The path ends at the first zero byte, so the second zero and the "x" after it must not show
  // up.
  PropertyList data{PropertyList::Data{{'/', 'a', '.', 'i', 'm', 'g', 0, 0, 'x'}}};
  EXPECT_EQ(ServiceImage::imagePath(&data), "/a.img");
  PropertyList bad{PropertyList::Data{{'/', 0xff, 'b'}}};
  // 0xff cannot occur in UTF-8 and becomes U+FFFD, whose three bytes are written out here. The
  // literal is split because "b" is a hex digit and would otherwise be read as part of the last
  // escape.
  EXPECT_EQ(ServiceImage::imagePath(&bad), "/\xEF\xBF\xBD" "b");
  PropertyList text{std::string("/t.img")};
  EXPECT_EQ(ServiceImage::imagePath(&text), "/t.img");
  PropertyList number{int64_t{4}};
  EXPECT_FALSE(ServiceImage::imagePath(&number));
  EXPECT_FALSE(ServiceImage::imagePath(nullptr));
}

}  // namespace
}  // namespace disk_parser_test
}  // namespace qm::core
