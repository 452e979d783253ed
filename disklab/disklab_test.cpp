// The lab's pure parts: partition tables, the mount table, the volume UUID
// form and the plist shapes (read back by the helper kit's reader and by
// libplist).

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/property_list.h"
#include "disklab/disk_info.h"
#include "disklab/mount_table.h"
#include "disklab/partition_table.h"
#include "disklab/plist_writer.h"
#include "disklab/registry.h"
#include "disklab/run_tool.h"

namespace {

using qm::disklab::Crc32;
using qm::disklab::ReadPartitionTable;
using qm::disklab::TableScheme;

// Writes the lowest byte first whatever the byte order of the machine, as both table formats store
// their numbers: 0x00010000 becomes 00 00 01 00.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A 4 MiB disk with a protective MBR and a GPT of two partitions:
// Microsoft Basic Data at sectors 2048-4095 (entry 0), Linux at 4096-8150
// (entry 2, so that it is partition 3).
std::vector<uint8_t> GptDisk() {
  // 4 MiB are 8192 sectors of 512 bytes. The vector starts as zeros, so unused slots, entries and
  // header fields need no writing.
  std::vector<uint8_t> d(4 << 20);
  uint8_t* mbr = d.data();
  // Slot 0 of the MBR has its type at byte 4, its first sector at 8 and its sector count at 12. It
  // covers 8191 sectors from sector 1, which is the whole disk apart from the MBR itself.
  mbr[0x1BE + 4] = 0xEE;
  PutLe32(mbr + 0x1BE + 8, 1);
  PutLe32(mbr + 0x1BE + 12, 8191);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  static const uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                         0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  static const uint8_t kLinux[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                     0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
  // The entries start at sector 2, as the header says at offset 72, and take 128 bytes each.
  uint8_t* entries = d.data() + 2 * 512;
  std::memcpy(entries, kBasicData, 16);
  // The partition's own GUID becomes the bytes 10 to 1F. Rising values make the byte order
  // visible: the first three groups are stored lowest byte first, so the text begins
  // 13121110-1514-1716 while the rest keeps its order.
  for (int i = 0; i < 16; ++i) entries[16 + i] = uint8_t(0x10 + i);
  PutLe64(entries + 32, 2048);
  // The last sector is part of the partition, so 2048 to 4095 makes 2048 sectors.
  PutLe64(entries + 40, 4095);
  std::memcpy(entries + 2 * 128, kLinux, 16);
  entries[2 * 128 + 16] = 1;
  PutLe64(entries + 2 * 128 + 32, 4096);
  PutLe64(entries + 2 * 128 + 40, 8150);
  uint8_t* h = d.data() + 512;
  std::memcpy(h, "EFI PART", 8);
  PutLe32(h + 8, 0x00010000);
  PutLe32(h + 12, 92);
  PutLe64(h + 24, 1);
  PutLe64(h + 72, 2);
  PutLe32(h + 80, 128);
  PutLe32(h + 84, 128);
  // The order of these two lines matters. The header holds the checksum of the entries, so that
  // one goes in first; the header's own checksum is then taken over its 92 bytes while its field
  // at offset 16 is still zero. A change to the entries or the header must be made before this
  // point.
  PutLe32(h + 88, Crc32(entries, 128 * 128));
  PutLe32(h + 16, Crc32(h, 92));
  return d;
}

// Two of the four slots are used, the first and the third, with the second left empty between
// them. That shows whether partitions are numbered by slot or by count. The second partition ends
// at sector 4096 + 4096 = 8192, exactly the end of the disk, which still has to be accepted.
std::vector<uint8_t> MbrDisk() {
  std::vector<uint8_t> d(4 << 20);
  uint8_t* e = d.data() + 0x1BE;
  e[4] = 0x07;
  PutLe32(e + 8, 2048);
  PutLe32(e + 12, 2048);
  e[32 + 4] = 0x83;  // slot 3: partition 3
  PutLe32(e + 32 + 8, 4096);
  PutLe32(e + 32 + 12, 4096);
  d[510] = 0x55;
  d[511] = 0xAA;
  return d;
}

// Serves the reader from memory. A request that runs past the end of the vector fails as a read
// past the end of a device would, and the size is given in bytes.
qm::disklab::PartitionTable Read(const std::vector<uint8_t>& d) {
  return ReadPartitionTable(
      [&](uint64_t offset, size_t length, uint8_t* out) {
        if (offset + length > d.size()) return false;
        std::memcpy(out, d.data() + offset, length);
        return true;
      },
      d.size());
}

// The numbers follow the place in the table, as in the kernel's partition names: GPT entry 2 and
// MBR slot 3 both give partition 3 although the place before them is empty.
TEST(DiskLabPartitionTable, ReadsGptAndMbrWithTheKernelsNumbers) {
  auto gpt = Read(GptDisk());
  ASSERT_EQ(gpt.scheme, TableScheme::gpt);
  EXPECT_EQ(gpt.contentName(), "GUID_partition_scheme");
  ASSERT_EQ(gpt.partitions.size(), 2u);
  EXPECT_EQ(gpt.partitions[0].number, 1);
  EXPECT_EQ(gpt.partitions[0].content, "Microsoft Basic Data");
  EXPECT_EQ(gpt.partitions[0].firstByte, 2048u * 512);
  EXPECT_EQ(gpt.partitions[0].bytes, 2048u * 512);
  EXPECT_EQ(gpt.partitions[0].partitionGuid, "13121110-1514-1716-1819-1A1B1C1D1E1F");
  EXPECT_EQ(gpt.partitions[1].number, 3);
  EXPECT_EQ(gpt.partitions[1].content, "Linux Filesystem");

  auto mbr = Read(MbrDisk());
  ASSERT_EQ(mbr.scheme, TableScheme::mbr);
  EXPECT_EQ(mbr.contentName(), "FDisk_partition_scheme");
  ASSERT_EQ(mbr.partitions.size(), 2u);
  EXPECT_EQ(mbr.partitions[0].content, "Windows_NTFS");
  EXPECT_EQ(mbr.partitions[1].number, 3);
  EXPECT_EQ(mbr.partitions[1].content, "Linux");
}

TEST(DiskLabPartitionTable, RefusesDamagedOrForeignFirstSectors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> disk;
  };
  std::vector<Case> cases;
  auto badHeaderCrc = GptDisk();
  // This flips a bit in the stored checksum itself and leaves the rest of the header as it was.
  badHeaderCrc[512 + 16] ^= 1;
  cases.push_back({"GPT header CRC", badHeaderCrc});
  auto badEntryCrc = GptDisk();
  badEntryCrc[2 * 512 + 40] ^= 1;  // an entry changed after the CRC was taken
  cases.push_back({"GPT entry CRC", badEntryCrc});
  auto ntfs = MbrDisk();
  // An NTFS boot sector also ends in 55 AA, so the signature alone does not make a partition
  // table. The name at byte 3 tells the two apart, and the slots below it must then be ignored.
  std::memcpy(ntfs.data() + 3, "NTFS    ", 8);
  cases.push_back({"an NTFS boot sector", ntfs});
  auto status = MbrDisk();
  status[0x1BE] = 0x17;
  cases.push_back({"an MBR slot with a status byte other than 0 or 0x80", status});
  auto noSignature = MbrDisk();
  noSignature[511] = 0;
  cases.push_back({"no 55 AA", noSignature});
  for (const auto& c : cases) {
    auto t = Read(c.disk);
    // For the two damaged GPTs this also means there is no falling back to the protective MBR,
    // whose slot and signature are still intact.
    EXPECT_EQ(t.scheme, TableScheme::none) << c.what;
    EXPECT_TRUE(t.partitions.empty()) << c.what;
  }
  // A partition running past the end of the disk is left out, the rest kept.
  auto past = MbrDisk();
  // 1 << 20 sectors are 512 MiB on a disk of 4 MiB. The partition that is kept remains number 3
  // and does not move up.
  PutLe32(past.data() + 0x1BE + 12, 1u << 20);
  auto t = Read(past);
  ASSERT_EQ(t.partitions.size(), 1u);
  EXPECT_EQ(t.partitions[0].number, 3);
}

// An 8 MiB MBR disk: slot 1 NTFS, slot 2 an extended partition (sectors
// 4096-16383) whose chain holds a Linux drive and then an NTFS drive; the
// second record links back to the first.
std::vector<uint8_t> ExtendedMbrDisk() {
  std::vector<uint8_t> d(8 << 20);
  // Fills one slot of the table in the given sector and stamps that sector with 55 AA, so each
  // record of the chain gets its signature with its first entry.
  auto entry = [&](uint64_t sector, int slot, uint8_t type, uint32_t start, uint32_t count) {
    uint8_t* e = d.data() + sector * 512 + 0x1BE + slot * 16;
    e[4] = type;
    PutLe32(e + 8, start);
    PutLe32(e + 12, count);
    d[sector * 512 + 510] = 0x55;
    d[sector * 512 + 511] = 0xAA;
  };
  entry(0, 0, 0x07, 2048, 2048);
  // The extended partition ends at 4096 + 12288 = 16384, the sector count of the disk. The cases
  // of the test below measure their overruns against this limit.
  entry(0, 1, 0x0F, 4096, 12288);
  entry(4096, 0, 0x83, 2048, 2048);  // at 6144: relative to its record
  entry(4096, 1, 0x05, 4096, 4096);  // next record at 8192: relative to the extended start
  entry(8192, 0, 0x07, 2048, 2048);  // at 10240
  entry(8192, 1, 0x05, 0, 4096);     // back to the first record: the chain ends
  return d;
}

TEST(DiskLabPartitionTable, LogicalDrivesOfAnExtendedPartitionAreNumberedFromFive) {
  struct Case {
    const char* what;
    // Changes a fresh copy of the disk before it is read, so the cases do not affect each other.
    std::function<void(std::vector<uint8_t>&)> change;
    std::vector<std::pair<int, uint64_t>> want;  // number, first sector
  };
  // The second case makes the drive at 10240 run to 10240 + 9000 = 19240, past the limit of 16384,
  // so it is dropped. In the fourth the link leads to 4096 + 20000 = 24096, also outside, and is
  // not followed. In the last case the first record has no drive but its link still counts, and
  // the drive at 10240 becomes number 5: logical numbers count the drives found, not the records
  // passed.
  const Case cases[] = {
      {"the chain", [](std::vector<uint8_t>&) {}, {{1, 2048}, {5, 6144}, {6, 10240}}},
      {"a drive running past the extended partition",
       [](std::vector<uint8_t>& d) { PutLe32(d.data() + 8192 * 512 + 0x1BE + 12, 9000); },
       {{1, 2048}, {5, 6144}}},
      {"a record without 55 AA ends the chain", [](std::vector<uint8_t>& d) { d[8192 * 512 + 510] = 0; },
       {{1, 2048}, {5, 6144}}},
      {"a link pointing outside the extended partition",
       [](std::vector<uint8_t>& d) { PutLe32(d.data() + 4096 * 512 + 0x1BE + 16 + 8, 20000); },
       {{1, 2048}, {5, 6144}}},
      {"an empty first record still links on",
       [](std::vector<uint8_t>& d) { std::memset(d.data() + 4096 * 512 + 0x1BE, 0, 16); },
       {{1, 2048}, {5, 10240}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto disk = ExtendedMbrDisk();
    c.change(disk);
    auto t = Read(disk);
    ASSERT_EQ(t.scheme, TableScheme::mbr);
    std::vector<std::pair<int, uint64_t>> got;
    for (const auto& p : t.partitions) got.emplace_back(p.number, p.firstByte / 512);
    EXPECT_EQ(got, c.want);
  }
  auto t = Read(ExtendedMbrDisk());
  ASSERT_EQ(t.partitions.size(), 3u);
  EXPECT_EQ(t.partitions[1].content, "Linux");
  EXPECT_EQ(t.partitions[1].bytes, 2048u * 512);
  EXPECT_EQ(t.partitions[2].content, "Windows_NTFS");
}

TEST(DiskLabMountTable, UnescapesAndNamesFuseTypes) {
  // The kernel writes special characters in paths as a backslash and three octal digits, \040 for
  // a space and \134 for the backslash itself. The number of fields before the lone dash varies,
  // as "shared:1" in the first line shows, so type and source have to be found from the dash. The
  // prefixes "fuse." and "fuseblk." are dropped from the type, and a line that does not parse is
  // skipped.
  auto mounts = qm::disklab::ParseMountInfo(
      "36 25 7:3 / /mnt/My\\040Disk rw,relatime shared:1 - ext4 /dev/loop3p2 rw\n"
      "40 25 0:52 / /Volumes/E2E ro,nosuid - fuse.qntfs /dev/disk4s1 ro,user_id=0\n"
      "41 25 0:53 / /x\\134y rw - fuseblk.qntfs /dev/loop9 rw\n"
      "garbage\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mountPoint, "/mnt/My Disk");
  EXPECT_EQ(mounts[0].fileSystem, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/loop3p2");
  EXPECT_FALSE(mounts[0].readOnly);
  EXPECT_EQ(mounts[1].fileSystem, "qntfs");
  EXPECT_TRUE(mounts[1].readOnly);
  EXPECT_EQ(mounts[2].mountPoint, "/x\\y");
  EXPECT_EQ(mounts[2].fileSystem, "qntfs");
}

TEST(DiskLabNames, DeviceNamesAndVolumeUuids) {
  for (const char* good : {"disk2", "disk9999s9999", "disk4s1"})
    EXPECT_TRUE(qm::disklab::IsLabDeviceName(good)) << good;
  // Both numbers may have up to four digits, so 9999 passes and 10000 does not. Names with a slash
  // or dots are refused, so an accepted name cannot lead out of a folder when it is used in a
  // path.
  for (const char* bad : {"disk10000", "disk4s", "disk4s1s2", "/dev/disk4", "../disk4", "disk4/..",
                          "disk2s1/../../etc", ""})
    EXPECT_FALSE(qm::disklab::IsLabDeviceName(bad)) << bad;
  // The 64-bit serial fills the last two groups with 4 and 12 hex digits, padded with zeros on the
  // left. The part before it is fixed.
  EXPECT_EQ(qm::disklab::NtfsVolumeUUID(0x0123456789ABCDEFull), "514E5446-5300-4000-0123-456789ABCDEF");
  EXPECT_EQ(qm::disklab::NtfsVolumeUUID(1), "514E5446-5300-4000-0000-000000000001");
}

// The printed form reads back, equal, through the helper kit's reader and
// through libplist.
TEST(DiskLabNames, MediaNameIsTheFileTheLoopDeviceReads) {
  char folder[] = "/tmp/disklab-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string sysfs = folder;
  // A folder laid out like sysfs stands in for the real one, so the test needs neither root nor a
  // loop device.
  std::filesystem::create_directories(sysfs + "/block/loop7/loop");
  // The line end must go and the folders before the name too, while the kernel's " (deleted)" mark
  // stays.
  std::ofstream(sysfs + "/block/loop7/loop/backing_file") << "/srv/images/Holiday Stick.img (deleted)\n";
  using qm::disklab::LabDisk;
  using qm::disklab::Profile;
  struct Case {
    LabDisk disk;
    std::string media;
  };
  // disk6 uses the same loop device as disk4 and still gets "Disk Image", so for that profile the
  // backing file does not count. For the others the file name from sysfs comes first, then the one
  // from the recorded path, and the profile's name last.
  const Case cases[] = {
      {{"disk4", "/dev/loop7", "/tmp/old-name.img", Profile::usb}, "Holiday Stick.img (deleted)"},  // the kernel's word
      {{"disk5", "/dev/loop8", "/tmp/lab/internal.raw", Profile::internal}, "internal.raw"},  // no sysfs entry
      {{"disk6", "/dev/loop7", "/tmp/x.dmg", Profile::image}, "Disk Image"},
      {{"disk7", "/dev/loop9", "/tmp/dir/", Profile::usb}, "usb"},  // no file name at all
  };
  for (const Case& c : cases) EXPECT_EQ(qm::disklab::MediaNameOf(c.disk, sysfs), c.media) << c.disk.name;
  std::filesystem::remove_all(sysfs);
}

TEST(DiskLabPlist, PrintedFormReadsBackInBothReaders) {
  using qm::helperkit::PropertyList;
  PropertyList::Dictionary d;
  qm::disklab::Put(d, "DeviceIdentifier", {std::string("disk4s1")});
  // The characters & < > have to be escaped in XML and come back unchanged.
  qm::disklab::Put(d, "VolumeName", {std::string("Tom & <Jerry>")});
  qm::disklab::Put(d, "Internal", {false});
  // A size of 1 TiB does not fit into 32 bits, so a reader or writer that cuts numbers short would
  // be noticed.
  qm::disklab::Put(d, "Size", {int64_t(1) << 40});
  PropertyList::Dictionary inner;
  qm::disklab::Put(inner, "DeviceIdentifier", {std::string("disk4s2")});
  qm::disklab::Put(d, "Partitions", {PropertyList::Array{{inner}}});
  PropertyList value{d};
  std::string xml = value.xml();

  auto back = PropertyList::parse(xml);
  ASSERT_TRUE(back.has_value()) << xml;
  EXPECT_EQ(*back, value);

  plist_t root = nullptr;
  plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
  ASSERT_NE(root, nullptr);
  char* name = nullptr;
  plist_get_string_val(plist_dict_get_item(root, "VolumeName"), &name);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "Tom & <Jerry>");
  // libplist hands out a copy of the string, which the caller has to free.
  free(name);
  // Starts as the opposite of the expected value, so a call that stores nothing fails the check.
  uint8_t internal = 1;
  plist_get_bool_val(plist_dict_get_item(root, "Internal"), &internal);
  EXPECT_EQ(internal, 0);
  uint64_t size = 0;
  plist_get_uint_val(plist_dict_get_item(root, "Size"), &size);
  EXPECT_EQ(size, uint64_t(1) << 40);
  plist_t parts = plist_dict_get_item(root, "Partitions");
  ASSERT_EQ(plist_array_get_size(parts), 1u);
  // Frees the whole tree. The items fetched from it, parts included, belong to the root and must
  // not be freed on their own.
  plist_free(root);
}

TEST(DiskLabMounts, MountPointsAreFoundBySourceAndChangesListedOnce) {
  using qm::disklab::LabDisk;
  using qm::disklab::LabMount;
  const std::vector<LabDisk> disks = {{"disk2", "/dev/loop1", "/img/a", qm::disklab::Profile::usb},
                                      {"disk3", "/dev/loop12", "/img/b", qm::disklab::Profile::image}};
  // The source of a mount is matched to a disk by its loop device, with nothing after it or "p"
  // and a number: /dev/loop1p1 gives disk2s1 and /dev/loop12 alone gives disk3. /dev/loop1x fits
  // neither form and is left out, as is a device of no lab disk.
  std::vector<LabMount> mounts = {
      {0, "/Volumes/A", "qntfs", "/dev/loop1p1", false},
      {0, "/Volumes/A again", "qntfs", "/dev/loop1p1", false},  // the first mount counts
      {0, "/Volumes/B", "ext4", "/dev/loop12p2", false},         // loop1 is no prefix of loop12
      {0, "/Volumes/W", "vfat", "/dev/loop12", false},
      {0, "/odd", "ext4", "/dev/loop1x", false},
      {0, "/other", "ext4", "/dev/sda1", false},
  };
  auto now = qm::disklab::LabMountPoints(disks, mounts);
  EXPECT_EQ(now, (std::map<std::string, std::string>{
                     {"disk2s1", "/Volumes/A"}, {"disk3", "/Volumes/W"}, {"disk3s2", "/Volumes/B"}}));

  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    std::vector<std::string> changed;
  };
  // A name is listed if its mount point differs between the two maps or if just one of them has
  // it. In the last case disk3 is at /Volumes/W both times and stays out, while disk2s2 is listed
  // although it is gone. The names come out sorted.
  const Case cases[] = {
      {"nothing known yet", {}, {"disk2s1", "disk3", "disk3s2"}},
      {"same as before", now, {}},
      {"one moved, one went, one came",
       {{"disk2s1", "/Volumes/A 1"}, {"disk2s2", "/Volumes/C"}, {"disk3", "/Volumes/W"}},
       {"disk2s1", "disk2s2", "disk3s2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qm::disklab::ChangedMountPoints(c.before, now), c.changed);
  }
}

TEST(DiskLabRunTool, ChildGetsPathTheLabsSettingsAndSanitizerOptionsOnly) {
  // The caller's own values come back afterwards.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* v : {"LSAN_OPTIONS", "HOME"}) {
    const char* now = std::getenv(v);
    saved.emplace_back(v, now ? std::optional<std::string>(now) : std::nullopt);
  }
  setenv("QNTFS_LAB_STATE", "/tmp/some lab", 1);
  setenv("QNTFS_LAB_READER", "/opt/rdr", 1);
  setenv("LSAN_OPTIONS", "suppressions=/x", 1);
  // Shares the letters QNTFS_LAB with the lab's settings but not the underscore after them. A
  // filter that compared the shorter prefix would let it through.
  setenv("QNTFS_LABEL_NOT_OURS", "1", 1);
  setenv("HOME", "/root/elsewhere", 1);
  qm::disklab::ToolResult r = qm::disklab::RunTool({"/usr/bin/env"});
  // The environment is put back before the first assertion, because a failed ASSERT leaves the
  // function at once and later tests would run with these values.
  for (const char* v : {"QNTFS_LAB_STATE", "QNTFS_LAB_READER", "QNTFS_LABEL_NOT_OURS"}) unsetenv(v);
  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.exitStatus, 0);
  std::vector<std::string> env;
  std::istringstream lines(r.output);
  // Other sanitizer options may be set by whoever runs the test and would be passed on as well, so
  // they are left out of the comparison.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("ASAN_", 0) != 0 && line.rfind("UBSAN_", 0) != 0 && line.rfind("TSAN_", 0) != 0) env.push_back(line);
  // The order in which env prints is not fixed.
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"LSAN_OPTIONS=suppressions=/x", "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                           "QNTFS_LAB_READER=/opt/rdr", "QNTFS_LAB_STATE=/tmp/some lab"}));
}

TEST(DiskLabRunTool, LinesStreamInputArrivesAndTheDeadlineKills) {
  // Lines reach the handler as printed and the gathered text keeps them.
  auto seen = std::make_shared<std::vector<std::string>>();
  // The handler shares ownership of the list and its lock, so both live as long as any copy of it
  // does, and the lock allows it to be called from another thread.
  auto mu = std::make_shared<std::mutex>();
  qm::disklab::ToolRun run;
  // The shell's read splits this line into "label:" and "gpt", so the first echo prints "gpt" only
  // if the input has arrived.
  run.input = "label: gpt\n";
  run.onLine = [seen, mu](const std::string& line) {
    std::lock_guard<std::mutex> g(*mu);
    seen->push_back(line);
  };
  qm::disklab::ToolResult r =
      qm::disklab::RunTool({"/bin/sh", "-c", "read a b; echo \"$b\"; echo err >&2; printf tail; exit 3"}, run);
  EXPECT_EQ(r.exitStatus, 3);
  // Output and error text are gathered together. The last piece was printed without a line end; it
  // still counts as a line and gets its end added here.
  EXPECT_EQ(r.output, "gpt\nerr\ntail\n");
  {
    std::lock_guard<std::mutex> g(*mu);
    EXPECT_EQ(*seen, (std::vector<std::string>{"gpt", "err", "tail"}));
  }

  qm::disklab::ToolRun slow;
  slow.deadlineSeconds = 0.5;
  qm::disklab::ToolResult killed = qm::disklab::RunTool({"/bin/sleep", "60"}, slow);
  EXPECT_TRUE(killed.started);
  EXPECT_TRUE(killed.timedOut);
  // -1 stands for no exit status. A program that was killed and one that could not be started both
  // give it, so callers have to look at started and timedOut to tell them apart.
  EXPECT_EQ(killed.exitStatus, -1);

  qm::disklab::ToolResult missing = qm::disklab::RunTool({"/nonexistent/tool"});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.exitStatus, -1);
}

}  // namespace
