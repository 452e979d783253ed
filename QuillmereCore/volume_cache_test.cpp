/*
 * Tests the cached listing against an in-memory preferences store: the round trip from volumes to
 * rows, the choice between entry and record values, damaged stored text, and the search for disks
 * without a row. Two helpers build a volume and a quick entry with fixed values, and each test
 * changes only the fields it is about.
 */
#include "QuillmereCore/volume_cache.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

// The issue, health and in-use values are set on purpose, so the round trip can show that they are
// not carried over.
Volume cachedSource(const std::string& id, const std::string& uuid) {
  Volume v(id, "Data", Connection::usb3(10), "disk4s2", 1000, 10, MountState::unmounted, std::nullopt, Issue::hibernated,
           "NTFS", "ntfs");
  v.diskUUID = uuid;
  v.physicalDisk = "disk4";
  v.physicalDiskKind = Volume::DiskKind::sdCard;
  v.physicalDiskScheme = PartitionScheme::mbr;
  v.access = Access::readOnly;
  v.mountPolicy = MountPolicy::off;
  v.health = Health::problems;
  v.inUse = true;
  return v;
}

// The physical disk is fixed at "disk5", so tests that need another disk overwrite it.
QuickEntry entry(const std::string& device, const std::string& uuid, std::optional<std::string> mountPoint = {}) {
  return QuickEntry{device, uuid, "disk5", std::nullopt, mountPoint, std::nullopt};
}

TEST(VolumeCacheTest, RoundTripRebuildsRows) {
  helperkit::MemoryPreferencesStore prefs("app");
  VolumeCache cache(prefs);
  Volume noUUID = cachedSource("x", "");
  // The helper sets a UUID in every case, so it has to be cleared here to get a volume that save()
  // skips.
  noUUID.diskUUID.reset();
  cache.save({cachedSource("disk4s2", "U1"), noUUID, cachedSource("B1A2", "U2")});
  std::vector<CachedVolume> stored = cache.load();
  ASSERT_EQ(stored.size(), 2u);  // the volume without a disk UUID is not cached
  EXPECT_EQ(stored[0].physicalDiskKind, "sd");
  EXPECT_EQ(*CachedVolume::of(cachedSource("disk4s2", "U1")), stored[0]);

  // U1 appears twice with different devices and mount points; if the later entry won, the first
  // row would be disk9s1 and unmounted.
  std::vector<Volume> rows = cache.rows({entry("disk5s2", "U1", "/Volumes/Data"), entry("disk9s1", "U1"),
                                         entry("disk6s1", "U2")});
  ASSERT_EQ(rows.size(), 2u);
  // An id that was the device follows the device of the entry.
  EXPECT_EQ(rows[0].id, "disk5s2");
  EXPECT_EQ(rows[0].device, "disk5s2");  // the first entry of the UUID wins
  EXPECT_EQ(rows[0].state, MountState::mounted);
  // The source was unmounted but had an access value, which returns once the entry has a mount
  // point.
  EXPECT_EQ(rows[0].access, Access::readOnly);
  EXPECT_EQ(rows[0].physicalDiskKind, Volume::DiskKind::sdCard);
  EXPECT_EQ(rows[0].mountPolicy, MountPolicy::off);
  EXPECT_EQ(rows[0].health, Health::notChecked);
  EXPECT_FALSE(rows[0].issue || rows[0].inUse);
  EXPECT_EQ(rows[0].name, "Data");
  EXPECT_EQ(rows[1].id, "B1A2");
  EXPECT_EQ(rows[1].state, MountState::unmounted);
  // The same recorded access is withheld here, because this entry has no mount point.
  EXPECT_FALSE(rows[1].access);
}

TEST(VolumeCacheTest, EntryNamesAndDuplicateRecords) {
  helperkit::MemoryPreferencesStore prefs("app");
  VolumeCache cache(prefs);
  cache.save({cachedSource("a", "U1"), cachedSource("b", "U1")});
  QuickEntry named = entry("disk5s2", "U1");
  named.name = "";
  auto rows = cache.rows({named});
  ASSERT_EQ(rows.size(), 2u);  // both records match the one entry
  EXPECT_EQ(rows[0].name, "Data");
  named.name = "Renamed";
  EXPECT_EQ(cache.rows({named})[1].name, "Renamed");
  // Saving an empty listing overwrites the old snapshot with an empty array instead of leaving it
  // in place.
  cache.save({});
  EXPECT_EQ(prefs.string("volumeListing.v1"), "[]");
}

TEST(VolumeCacheTest, DamagedValuesGiveNoRows) {
  helperkit::MemoryPreferencesStore prefs("app");
  VolumeCache cache(prefs);
  // Each text fails at a different step: the first does not parse, the second is not an array, the
  // third lacks required keys and the fourth holds a number where a record belongs.
  for (const char* bad : {"not json", "{}", R"([{"id":"a"}])", "[1]"}) {
    prefs.set(Json(bad), "volumeListing.v1");
    EXPECT_TRUE(cache.rows({entry("disk5s2", "U1")}).empty()) << bad;
  }
  prefs.set(Json(42), "volumeListing.v1");
  EXPECT_TRUE(cache.load().empty());
  // Unknown kind texts read as a drive.
  Json record = CachedVolume::of(cachedSource("a", "U1"))->toJSON();
  // Starting from a valid record makes the kind text the only unusual part, so the row must still
  // be built.
  record["physicalDiskKind"] = "floppy";
  prefs.set(Json(Json::array({record}).dump()), "volumeListing.v1");
  EXPECT_EQ(cache.rows({entry("disk5s2", "U1")}).at(0).physicalDiskKind, Volume::DiskKind::drive);
}

TEST(VolumeCacheTest, UnknownDisks) {
  helperkit::MemoryPreferencesStore prefs("app");
  VolumeCache cache(prefs);
  ArrivingDisk d5{"disk5", "T7", Connection::usb4()};
  // Two entries share one arrival, so the result must hold disk5 once.
  QuickEntry a = entry("disk5s1", "U1");
  a.arrival = d5;
  QuickEntry b = entry("disk5s2", "U2");
  b.arrival = d5;
  QuickEntry covered = entry("disk6s1", "U3");
  covered.physicalDisk = "disk6";
  covered.arrival = ArrivingDisk{"disk6", std::nullopt, Connection::usb4()};
  // This disk is uncovered but has no arrival, so there is nothing to report for it.
  QuickEntry bare = entry("disk7s1", "U4");
  bare.physicalDisk = "disk7";
  Volume row;
  row.physicalDisk = "disk6";
  // The default volume has no physical disk and must cover nothing.
  auto disks = cache.unknownDisks({a, b, covered, bare}, {row, Volume()});
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0], d5);
}

}  // namespace
}  // namespace qm::core
