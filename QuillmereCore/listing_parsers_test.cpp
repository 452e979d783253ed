/*
 * Feeds handwritten XML property lists to the two diskutil readers and compares the layouts and
 * card-reader kinds they return. The builders nest as text: partitions go into a disk's extra
 * part, disks are joined inside a listing, and plist wraps the result. Text is inserted without
 * escaping, so callers must pass well-formed XML. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include "QuillmereCore/volume_model.h"

namespace qm::core {
namespace {

std::string plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>";
}
std::string disk(const std::string& id, int64_t size, const std::string& extra) {
  return "<dict><key>DeviceIdentifier</key><string>" + id + "</string><key>Size</key><integer>" +
         std::to_string(size) + "</integer>" + extra + "</dict>";
}
// Without an id the DeviceIdentifier key is left out. The id matters for a lone Apple_APFS
// partition, whose container is found through it.
std::string partition(const std::string& content, int64_t size, const std::string& id = "") {
  std::string s = "<dict><key>Content</key><string>" + content + "</string><key>Size</key><integer>" +
                  std::to_string(size) + "</integer>";
  if (!id.empty()) s += "<key>DeviceIdentifier</key><string>" + id + "</string>";
  return s + "</dict>";
}
std::string listing(const std::string& disks) {
  return plist("<dict><key>AllDisksAndPartitions</key><array>" + disks + "</array></dict>");
}

TEST(ListingParsersTest, UnreadableListingsGiveNothing) {
  EXPECT_TRUE(DiskLayout::layouts("not a plist").empty());
  EXPECT_TRUE(DiskLayout::layouts(plist("<array/>")).empty());
  EXPECT_TRUE(DiskLayout::layouts(plist("<dict/>")).empty());
  // One bad element spoils the whole array.
  EXPECT_TRUE(DiskLayout::layouts(listing(disk("disk4", 10, "") + "<string>x</string>")).empty());
}

TEST(ListingParsersTest, LayoutsOfDisks) {
  std::string disks =
      disk("disk2", 0, "") +                                   // size 0: skipped
      "<dict><key>Size</key><integer>5</integer></dict>" +     // no identifier
      disk("disk3", 1000, "") +                                 // no partitions
      disk("disk4", 1000, "<key>Partitions</key><array>" + partition("EFI", 100) + partition("Windows_NTFS", 800) +
                              "</array>") +
      disk("disk5", 1000, "<key>Partitions</key><array>" + partition("EFI", 100) +
                              partition("Apple_APFS", 900, "disk5s2") + "</array>") +
      disk("disk6", 100, "<key>Partitions</key><array>" + partition("Apple_APFS", 90, "disk6s2") +
                             partition("Microsoft Basic Data", 90) + "</array>") +
      disk("disk7", 1000, "<key>Partitions</key><array>" + partition("Apple_APFS", 10, "disk7s1") + "</array>") +
      disk("disk8", 10, "<key>APFSPhysicalStores</key><array><dict><key>DeviceIdentifier</key><string>disk5s2"
                        "</string></dict></array><key>APFSVolumes</key><array><dict/><dict/><dict/></array>") +
      disk("disk9", 10, "<key>APFSPhysicalStores</key><array><dict><key>APFSPhysicalStore</key><string>disk7s1"
                        "</string></dict></array>") +
      disk("disk10", 10, "<key>APFSPhysicalStores</key><array><dict><key>DeviceIdentifier</key><integer>1</integer>"
                         "<key>APFSPhysicalStore</key><string>disk7s1</string></dict></array>"
                         "<key>APFSVolumes</key><array><dict/></array>");
  auto layouts = DiskLayout::layouts(listing(disks));
  EXPECT_FALSE(layouts.count("disk2"));
  EXPECT_EQ(layouts.at("disk3"), (DiskLayout{1, 0, std::nullopt}));
  // EFI counts as covered space but not as a data partition: 1000 - (100 + 800) leaves 100
  // uncovered and one data partition.
  EXPECT_EQ(layouts.at("disk4"), (DiskLayout{1, 100, std::nullopt}));
  // The only data partition, disk5s2, is the physical store of disk8, which lists three volumes.
  EXPECT_EQ(layouts.at("disk5"), (DiskLayout{1, 0, 3}));
  // Two data partitions, so no container is looked up. The sizes add up to 180 on a disk of 100,
  // and the result of -80 is raised to 0.
  EXPECT_EQ(layouts.at("disk6"), (DiskLayout{2, 0, std::nullopt}));  // oversized partitions: 0 uncovered
  // disk9 names the store through APFSPhysicalStore but has no volume list;
  // disk10's text-less DeviceIdentifier names no store at all.
  EXPECT_EQ(layouts.at("disk7"), (DiskLayout{1, 990, 0}));
  EXPECT_FALSE(layouts.count("disk8"));  // a container disk
  EXPECT_FALSE(layouts.count("disk9"));
  // The second key is tried when DeviceIdentifier is absent, not when it holds a value of another
  // type.
  EXPECT_EQ(layouts.at("disk10"), (DiskLayout{1, 0, std::nullopt}));  // no store: not a container
}

TEST(ListingParsersTest, HostileSizesDoNotOverflow) {
  std::string disks = disk("disk4", INT64_MAX, "<key>Partitions</key><array>" + partition("A", INT64_MAX) +
                                                   partition("B", INT64_MAX) + "</array>") +
                      disk("disk5", 10, "<key>Partitions</key><array>" + partition("A", INT64_MIN) +
                                            partition("B", -5) + "</array>");
  auto layouts = DiskLayout::layouts(listing(disks));
  // The sum of the two sizes stops at INT64_MAX, which equals the disk's size.
  EXPECT_EQ(layouts.at("disk4").uncovered, 0);
  // The sum stops at INT64_MIN; subtracting that from 10 overflows upwards, so the answer stops at
  // INT64_MAX.
  EXPECT_EQ(layouts.at("disk5").uncovered, INT64_MAX);
}

TEST(ListingParsersTest, CardReaderKinds) {
  auto kindOf = [](const std::string& body) {
    return PhysicalDisk::kindFrom(*helperkit::PropertyList::parse(plist("<dict>" + body + "</dict>")));
  };
  // The bus decides before RemovableMedia is read, so false does not matter here.
  EXPECT_EQ(kindOf("<key>BusProtocol</key><string>Secure Digital</string><key>RemovableMedia</key><false/>"),
            PhysicalDisk::Kind::sdCard);
  // "READER" matches because the media name is compared without regard to case.
  EXPECT_EQ(kindOf("<key>RemovableMedia</key><true/><key>MediaName</key><string>USB CARD READER</string>"),
            PhysicalDisk::Kind::memoryCard);
  // The name alone is not enough; the media must be removable too.
  EXPECT_EQ(kindOf("<key>RemovableMedia</key><false/><key>MediaName</key><string>Reader</string>"),
            PhysicalDisk::Kind::drive);
  EXPECT_EQ(kindOf("<key>BusProtocol</key><string>USB</string>"), PhysicalDisk::Kind::drive);
  // The text "yes" is not a boolean, so it counts as not removable.
  EXPECT_EQ(kindOf("<key>RemovableMedia</key><string>yes</string><key>MediaName</key><string>Reader</string>"),
            PhysicalDisk::Kind::drive);
}

}  // namespace
}  // namespace qm::core
