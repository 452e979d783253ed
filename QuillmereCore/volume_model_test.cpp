/*
 * Pins the texts and rules that Volume, Connection, PhysicalDisk and the free helpers derive from
 * their fields, from status lines and size texts to whether a whole disk may be erased. Many tests
 * run a table of inputs against expected results; others start from one valid value and change a
 * field at a time, so a failure points at a single rule. In those step-by-step tests the order
 * matters, since a later expectation builds on the fields set before it. No state is shared
 * between tests, and no real disk is read.
 */
#include "QuillmereCore/volume_model.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

// Has the form of a UUID because canVerifyReadOnly is expected to turn down any other id, as its
// "archive" row shows.
constexpr const char* kUUID = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";

// The usual starting value: every physicalDisk field is still unset, so a test about the whole
// disk has to fill those in first.
Volume ntfsVolume(MountState state = MountState::mounted, std::optional<Access> access = Access::readWrite) {
  return Volume(kUUID, "Data", Connection::usb3(10), "disk4s2", 1000, 10, state, access, std::nullopt,
                "NTFS", "ntfs");
}

// The rows with locked set fix the precedence: a lock hides both mounted and unmounted, but a
// running operation hides the lock. A locked busy volume therefore still reads as in progress.
TEST(VolumeModelTest, StatusLineCoversLockAndEveryState) {
  struct Case {
    MountState state;
    std::optional<Access> access;
    bool locked;
    const char* text;
  } cases[] = {
      {MountState::mounted, Access::readWrite, false, "Mounted · Read & Write"},
      {MountState::mounted, Access::readOnly, false, "Mounted · Read-only"},
      {MountState::mounted, std::nullopt, false, "Mounted · Unknown access"},
      {MountState::unmounted, std::nullopt, false, "Not mounted"},
      {MountState::unavailable, std::nullopt, false, "Needs attention"},
      {MountState::busy, std::nullopt, false, "Operation in progress…"},
      {MountState::mounted, Access::readWrite, true, "Locked"},
      {MountState::unmounted, std::nullopt, true, "Locked"},
      {MountState::busy, std::nullopt, true, "Operation in progress…"},
  };
  for (const Case& c : cases) {
    Volume v = ntfsVolume(c.state, c.access);
    v.isLocked = c.locked;
    EXPECT_EQ(v.status(), c.text);
  }
  // The separator is U+00B7 between blanks; the ellipsis is U+2026.
  EXPECT_EQ(ntfsVolume().status().substr(0, 11), "Mounted \xC2\xB7 ");
  // Lengths here are in bytes: the 11 above is seven letters, a blank, the two bytes of U+00B7 and
  // a blank.
  EXPECT_EQ(ntfsVolume(MountState::busy).status(), "Operation in progress\xE2\x80\xA6");
}

TEST(VolumeModelTest, LabelsAndRawTexts) {
  EXPECT_EQ(label(Access::readWrite), "Read & Write");
  EXPECT_EQ(label(Access::readOnly), "Read-only");
  const std::pair<Health, const char*> health[] = {
      {Health::notChecked, "Not fully checked"}, {Health::noProblems, "No problems found"},
      {Health::problems, "Problems found"},      {Health::repaired, "Repair completed"},
      {Health::repairIncomplete, "Repair incomplete"}, {Health::couldNotCheck, "Could not check"}};
  for (auto [h, text] : health) EXPECT_EQ(label(h), text);
  EXPECT_EQ(rawValue(Access::readOnly), "ro");
  EXPECT_EQ(fromRawValue<Access>("rw"), Access::readWrite);
  // Raw texts are matched exactly and need not equal the enumerator's name: Access reads "rw", not
  // "readWrite", and "Mounted" fails on its capital letter. An unknown text gives none instead of
  // a default value.
  EXPECT_EQ(fromRawValue<Access>("readWrite"), std::nullopt);
  EXPECT_EQ(fromRawValue<MountState>("Mounted"), std::nullopt);
  EXPECT_EQ(fromRawValue<Issue>("dirtyJournal"), Issue::dirtyJournal);
}

TEST(VolumeModelTest, ConnectionLabels) {
  using K = Connection::Kind;
  // USB 3 has a generation name for 5, 10 and 20 Gb/s only, so 40 falls back to the bare "USB 3"
  // and the number is dropped. USB4 and Thunderbolt simply append the speed they are given.
  const std::pair<Connection, const char*> cases[] = {
      {Connection::of(K::usb), "USB"},
      {Connection::usb3(), "USB 3"},
      {Connection::usb3(5), "USB 3.2 Gen 1 · 5 Gb/s"},
      {Connection::usb3(10), "USB 3.2 Gen 2 · 10 Gb/s"},
      {Connection::usb3(20), "USB 3.2 Gen 2×2 · 20 Gb/s"},
      {Connection::usb3(40), "USB 3"},
      {Connection::usb4(), "USB4"},
      {Connection::usb4(40), "USB4 · 40 Gb/s"},
      {Connection::of(K::thunderbolt), "Thunderbolt"},
      {Connection::thunderbolt4(), "Thunderbolt 4"},
      {Connection::thunderbolt4(40), "Thunderbolt 4 · 40 Gb/s"},
      {Connection::thunderbolt5(80), "Thunderbolt 5 · 80 Gb/s"},
      {Connection::of(K::thunderboltUSB4), "Thunderbolt / USB4"},
      {Connection::of(K::sdCard), "SD Card"},
      {Connection::of(K::internalDisk), "Internal disk"},
      {Connection::of(K::diskImage), "Disk image"},
      {Connection::of(K::unknown), "Unknown"},
  };
  for (const auto& [c, text] : cases) EXPECT_EQ(c.label(), text);
}

TEST(VolumeModelTest, ConstructorDerivesExternalEligibility) {
  using K = Connection::Kind;
  // Eligibility is worked out once, in the constructor. It is a plain field, so assigning another
  // connection later leaves it as it was.
  for (K k : {K::internalDisk, K::unknown}) {
    EXPECT_FALSE(Volume("a", "a", Connection::of(k), "disk1", 0, {}, MountState::mounted, {}, {}, "", "")
                     .isExternalActionEligible);
  }
  for (K k : {K::diskImage, K::usb, K::sdCard, K::thunderbolt5}) {
    Volume v("a", "a", Connection::of(k), "disk1", 0, {}, MountState::mounted, {}, {}, "", "");
    EXPECT_TRUE(v.isExternalActionEligible);
    EXPECT_EQ(v.health, Health::notChecked);
    EXPECT_EQ(v.mountPolicy, MountPolicy::readWrite);
    EXPECT_EQ(v.physicalDiskKind, Volume::DiskKind::drive);
  }
}

TEST(VolumeModelTest, SizeTextEdges) {
  // The scaled value is rounded to one decimal and a zero decimal is dropped: 1049 is 1.049, then
  // 1.0, shown as "1 KB", while 1050 is 1.05 and goes up to "1.1 KB". Negative sizes read as zero.
  // Nothing follows TB, so the largest values just grow in digits.
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "0 B"},          {0, "0 B"},           {512, "512 B"},        {999, "999 B"},
      {1000, "1 KB"},       {1500, "1.5 KB"},     {1049, "1 KB"},        {1050, "1.1 KB"},
      {999950, "1000 KB"},  {999949, "999.9 KB"}, {32000000000, "32 GB"}, {1500000000000000, "1500 TB"},
      {INT64_MAX, "9223372 TB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(sizeText(bytes), text) << bytes;
  }
}

TEST(VolumeModelTest, ImageFileName) {
  EXPECT_EQ(imageFileName(std::nullopt), std::nullopt);
  EXPECT_EQ(imageFileName(std::string("  \n")), std::nullopt);
  // The root has no last component to show, so it counts as no name, like a blank path. A trailing
  // slash is ignored instead of yielding an empty name, hence "Images" below.
  EXPECT_EQ(imageFileName(std::string("/")), std::nullopt);
  EXPECT_EQ(imageFileName(std::string("/Users/a/Disk.img")), "Disk.img");
  EXPECT_EQ(imageFileName(std::string("/Users/a/Images/")), "Images");
  EXPECT_EQ(imageFileName(std::string("Disk.img")), "Disk.img");
}

TEST(VolumeModelTest, FileSystemTests) {
  Volume v = ntfsVolume();
  EXPECT_TRUE(v.isNTFS());
  // Both upper case and a leading letter must still match, so a comparison for equality with
  // "ntfs" would fail here.
  v.fileSystemType = "QNTFS";
  EXPECT_TRUE(v.isNTFS());
  // The fileSystem text still says "NTFS" at this point, so the false result shows that
  // fileSystemType decides.
  v.fileSystemType = "exfat";
  EXPECT_FALSE(v.isNTFS());
  // Here it is the other way round: the type is still "exfat", so isAPFS and isCaseSensitive have
  // to read the fileSystem text.
  v.fileSystem = "APFS (Case-sensitive)";
  EXPECT_TRUE(v.isAPFS());
  EXPECT_TRUE(v.isCaseSensitive());
  v.fileSystem = "Apfs";
  EXPECT_TRUE(v.isAPFS());
  EXPECT_FALSE(v.isCaseSensitive());
}

// Each refused row breaks one condition while the rest hold. HFS and APFS pass when mounted, exFAT
// only when unmounted, and NTFS is refused. The device must be a bare identifier with at most one
// slice: "disk4" and "disk5s2" pass, but a "/dev/" prefix, a second slice as in "disk4s1s1" or the
// five-digit number in "disk12345s1" does not. A lock, a running operation or an unavailable
// volume also rules the check out.
TEST(VolumeModelTest, CanVerifyReadOnly) {
  struct Case {
    const char* id;
    const char* device;
    const char* type;
    MountState state;
    bool locked;
    bool expected;
  } cases[] = {
      {"archive", "disk5s2", "apfs", MountState::mounted, false, false},  // id is no UUID
      {kUUID, "disk5s2", "hfs", MountState::mounted, false, true},
      {kUUID, "disk5s2", "HFS+", MountState::unmounted, false, true},
      {kUUID, "disk5s2", "apfs", MountState::mounted, false, true},
      {kUUID, "disk5s2", "exfat", MountState::mounted, false, false},
      {kUUID, "disk5s2", "exfat", MountState::unmounted, false, true},
      {kUUID, "disk5s2", "fat32", MountState::unmounted, false, true},
      {kUUID, "disk5s2", "ntfs", MountState::unmounted, false, false},
      {kUUID, "disk12345s1", "hfs", MountState::mounted, false, false},
      {kUUID, "/dev/disk4s1", "hfs", MountState::mounted, false, false},
      {kUUID, "disk4s1s1", "hfs", MountState::mounted, false, false},
      {kUUID, "disk4", "hfs", MountState::mounted, false, true},
      {kUUID, "disk5s2", "hfs", MountState::busy, false, false},
      {kUUID, "disk5s2", "hfs", MountState::unavailable, false, false},
      {kUUID, "disk5s2", "hfs", MountState::mounted, true, false},
  };
  for (const Case& c : cases) {
    Volume v(c.id, "V", Connection::of(Connection::Kind::usb), c.device, 1, {}, c.state, {}, {}, "X", c.type);
    v.isLocked = c.locked;
    EXPECT_EQ(v.canVerifyReadOnly(), c.expected) << c.id << " " << c.device << " " << c.type;
  }
}

TEST(VolumeModelTest, PhysicalDiskTexts) {
  PhysicalDisk card{"disk6", "", 128000000000, PhysicalDisk::Kind::sdCard};
  EXPECT_EQ(card.displayName(), "SD card (128 GB)");
  EXPECT_EQ(card.wholeDescription(), "SD card (128 GB)");
  // For a card, the name is described as the reader around it, so it is added after the kind and
  // size and does not replace them.
  card.name = "Builtin Reader";
  EXPECT_EQ(card.wholeDescription(), "SD card (128 GB) in “Builtin Reader”");
  PhysicalDisk memory{"disk7", "", 1500, PhysicalDisk::Kind::memoryCard};
  EXPECT_EQ(memory.displayName(), "Memory card (1.5 KB)");
  PhysicalDisk drive{"disk4", "", 1, PhysicalDisk::Kind::drive};
  // A drive without a name falls back to its identifier, so the text is not left empty.
  EXPECT_EQ(drive.displayName(), "disk4");
  drive.name = "Samsung T7";
  EXPECT_EQ(drive.wholeDescription(), "disk “Samsung T7”");
  // The name "Samsung T7" is still set, which shows that the image's file name comes first.
  drive.imagePath = "/images/Big.img";
  EXPECT_EQ(drive.displayName(), "Big.img");
  // With no known scheme a drive gets GPT; once a scheme is set, the next lines expect it to be
  // kept.
  EXPECT_EQ(drive.eraseScheme(), PartitionScheme::gpt);
  drive.scheme = PartitionScheme::mbr;
  EXPECT_EQ(drive.eraseScheme(), PartitionScheme::mbr);
  // A card is expected to get MBR even when it now carries GPT, so the kind outranks the present
  // scheme.
  card.scheme = PartitionScheme::gpt;
  EXPECT_EQ(card.eraseScheme(), PartitionScheme::mbr);
}

TEST(VolumeModelTest, PhysicalDiskLabelOfAVolume) {
  Volume v = ntfsVolume();
  EXPECT_EQ(v.physicalDiskLabel(), std::nullopt);
  v.physicalDiskName = "  ";
  EXPECT_EQ(v.physicalDiskLabel(), std::nullopt);  // a drive with a blank name
  // The name is still blank, yet a label appears, because a card can be described by its kind and
  // size alone.
  v.physicalDiskKind = Volume::DiskKind::sdCard;
  v.physicalDiskSize = 64000000000;
  EXPECT_EQ(v.physicalDiskLabel(), "SD card (64 GB)");
  v.physicalDiskKind = Volume::DiskKind::drive;
  // Surrounding blanks and line breaks must be trimmed before the name is shown.
  v.physicalDiskName = " Samsung T7\n";
  EXPECT_EQ(v.physicalDiskLabel(), "Samsung T7");
  v.connection = Connection::of(Connection::Kind::diskImage);
  v.imagePath = "/x/Disk.img";
  EXPECT_EQ(v.physicalDiskLabel(), "Disk.img");
}

TEST(VolumeModelTest, TakesOneVolume) {
  PhysicalDisk d{"disk4", "", 1, PhysicalDisk::Kind::drive};
  // Without a layout nothing is known about the partitions, and unknown counts as no.
  EXPECT_FALSE(d.takesOneVolume());
  // The layout's numbers are dataPartitions, uncovered and containerVolumes. The limit itself is
  // already too much: 99999999 uncovered bytes pass and 100000000 do not. A container may hold no
  // volume or one, but two fail even with a single data partition.
  struct Case {
    DiskLayout layout;
    bool expected;
  } cases[] = {
      {{1, 99999999, std::nullopt}, true},
      {{1, 100000000, std::nullopt}, false},
      {{2, 0, std::nullopt}, false},
      {{1, 0, 1}, true},
      {{1, 0, 2}, false},
      {{1, 0, 0}, true},
  };
  for (const Case& c : cases) {
    d.layout = c.layout;
    EXPECT_EQ(d.takesOneVolume(), c.expected);
  }
}

TEST(VolumeModelTest, VolumesOnADiskKeepFirstOfEachId) {
  Volume a = ntfsVolume();
  a.id = "a";
  a.physicalDisk = "disk4";
  Volume b = a;
  b.id = "b";
  Volume a2 = a;
  a2.name = "later copy";
  Volume other = a;
  other.id = "c";
  other.physicalDisk = "disk5";
  // Input order is kept: a is taken, other is skipped for its disk, b is taken, and a2 is dropped
  // because id "a" was already seen.
  auto on = PhysicalDisk::volumesOn("disk4", {a, other, b, a2});
  ASSERT_EQ(on.size(), 2u);
  EXPECT_EQ(on[0], a);
  EXPECT_EQ(on[1].id, "b");
}

TEST(VolumeModelTest, ErasableWholeDisk) {
  Volume v = ntfsVolume();
  v.physicalDisk = "disk4";
  v.physicalDiskSize = 2000;
  v.physicalDiskName = "T7";
  v.physicalDiskScheme = PartitionScheme::gpt;
  // An empty list is enough, since the disk's facts come from the volume passed in.
  auto d = PhysicalDisk::erasable(v, {});
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (PhysicalDisk{"disk4", "T7", 2000, PhysicalDisk::Kind::drive, std::nullopt, PartitionScheme::gpt}));

  // One volume mounted at "/" blocks the whole disk, even though the question was asked about its
  // neighbour.
  Volume system = v;
  system.id = "sys";
  system.mountPoint = "/";
  EXPECT_FALSE(PhysicalDisk::erasable(v, {system}));
  Volume internal = v;
  internal.id = "int";
  // isExternalActionEligible stays true after this assignment, so the refusal has to come from the
  // connection itself.
  internal.connection = Connection::of(Connection::Kind::internalDisk);
  EXPECT_FALSE(PhysicalDisk::erasable(v, {internal}));
  // A copy in the list wins over the volume passed in.
  Volume copy = v;
  // The copy keeps the id of v, so the outdated v passed in must not hide that the volume is now
  // mounted at "/".
  copy.mountPoint = "/";
  EXPECT_FALSE(PhysicalDisk::erasable(v, {copy}));
  Volume zero = v;
  // A size of zero is treated like a missing disk, so no erasable disk is offered.
  zero.physicalDiskSize = 0;
  EXPECT_FALSE(PhysicalDisk::erasable(zero, {}));
  Volume noDisk = v;
  noDisk.physicalDisk.reset();
  EXPECT_FALSE(PhysicalDisk::erasable(noDisk, {}));
  // The image path only comes along for a disk image.
  v.imagePath = "/i.img";
  EXPECT_EQ(PhysicalDisk::erasable(v, {})->imagePath, std::nullopt);
  v.connection = Connection::of(Connection::Kind::diskImage);
  EXPECT_EQ(PhysicalDisk::erasable(v, {})->imagePath, "/i.img");
}

TEST(VolumeModelTest, NonDataPartitionTypesAreExact) {
  const auto& types = nonDataPartitionTypes();
  // The count is pinned, so adding or removing a type has to be a deliberate change here too;
  // lower-case "efi" shows that case matters.
  EXPECT_EQ(types.size(), 5u);
  EXPECT_TRUE(types.count("Microsoft Reserved"));
  EXPECT_FALSE(types.count("efi"));
}

}  // namespace
}  // namespace qm::core
