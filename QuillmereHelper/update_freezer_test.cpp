/*
 * Drives the freezer against an in-memory world and checks the exact order of its operations, then
 * tries the parsing and device lookup functions on small inputs. FreezeWorld holds the state, and
 * the functions it puts into the freezer read and change that state, so a test sets up a world,
 * runs freeze or rehearse and looks at the recorded calls and the mounted set. The clock moves
 * only when the freezer pauses, so nothing really waits. The second test uses files in a temporary
 * folder in place of raw devices, and lambdas for the UUID lookups.
 */
#include "QuillmereHelper/update_freezer.h"

#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/testing/bundle_builder.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helper {
namespace {

using helperkit::UpdateFreezeReport;
using helperkit::UpdateStop;
using helperkit::UpdateVolumeRecord;
using Reason = UpdateStop::Reason;
using Volumes = std::vector<UpdateVolumeRecord>;

// The mount path is /Volumes/ plus the name, and FreezeWorld relies on that to get the name back
// from a path. Volume UUID and serial start out unset.
UpdateVolumeRecord volumeAt(const std::string& name, const std::string& device) {
  return {device, "/Volumes/" + name, false, std::nullopt, std::nullopt};
}

// A world of volumes, holders, counters and images that the freezer's
// operations read and change.
struct FreezeWorld {
  Volumes volumes{volumeAt("Data", "/dev/disk4s1"), volumeAt("Photos", "/dev/disk5s1"),
                  volumeAt("Music", "/dev/disk6s1")};
  std::set<std::string> mounted{"Data", "Photos", "Music"};
  std::map<std::string, std::vector<std::string>> holders;
  // One entry is used up per call until the last, which then repeats; a volume without samples
  // reads as none. precheck samples a volume twice, so a list of two gives the before and the
  // after.
  std::map<std::string, std::vector<std::optional<ModuleCounters>>> samples;  // by name, per call
  std::optional<std::vector<std::string>> images = std::vector<std::string>{};
  std::set<std::string> refuseUnmount, refuseMount;
  std::vector<std::string> calls;
  // Unset until onDown is called, so an empty list handed over can be told from no call at all.
  std::optional<Volumes> down;
  double clock = 0;
  int pauses = 0;

  // The functions capture this, so the world has to outlive the freezer made from it.
  UpdateFreezer freezer() {
    UpdateFreezer f;
    f.ourVolumes = [this] { return volumes; };
    f.holders = [this](const std::string& path) -> std::optional<std::vector<std::string>> {
      // /Volumes/ is 9 characters long, so /Volumes/Data gives Data. A name not yet in the map
      // gets an empty list, which means no holders.
      return holders[path.substr(9)];
    };
    f.counters = [this](const std::string& path) -> std::optional<ModuleCounters> {
      auto& list = samples[path.substr(9)];
      if (list.empty()) return std::nullopt;
      auto first = list.front();
      if (list.size() > 1) list.erase(list.begin());
      return first;
    };
    f.images = [this] { return images; };
    f.unmount = [this](const UpdateVolumeRecord& v) {
      calls.push_back("unmount " + v.name());
      // A refusing volume stays in mounted, and Preview is the holder the report has to pass on.
      if (refuseUnmount.count(v.name())) return std::pair<bool, std::vector<std::string>>{false, {"Preview"}};
      mounted.erase(v.name());
      return std::pair<bool, std::vector<std::string>>{true, {}};
    };
    f.mount = [this](const UpdateVolumeRecord& v) {
      calls.push_back("mount " + v.name());
      if (refuseMount.count(v.name())) return false;
      mounted.insert(v.name());
      return true;
    };
    f.onDown = [this](const Volumes& v) { down = v; };
    f.pause = [this](double s) {
      clock += s;
      ++pauses;
    };
    f.now = [this] { return clock; };
    f.log = [](const std::string&) {};
    return f;
  }
};

TEST(UpdateFreezer, FreezesOnlyIdleVolumesAndPutsBackWhatItTookDown) {
  struct Case {
    const char* what;
    std::function<void(FreezeWorld&)> setUp;
    std::optional<Reason> reason;  // none: frozen
    std::optional<std::string> volume;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> all{"unmount Data", "unmount Photos", "unmount Music"};
  // The calls must match exactly, so a stop found by the precheck expects an empty list. When
  // Photos refuses, Music is never tried and Data alone is mounted again. The two cases with a
  // missing counter differ only in the later value: 0 equals a missing counter, while 5 does not
  // and counts as activity.
  const Case cases[] = {
      {"idle volumes", [](FreezeWorld&) {}, std::nullopt, std::nullopt, all},
      {"an image beside the volume, in /Volumes/Data 2",
       [](FreezeWorld& w) { w.images = std::vector<std::string>{"/Volumes/Data 2/disk.dmg"}; }, std::nullopt,
       std::nullopt, all},
      {"an image stored on Photos",
       [](FreezeWorld& w) { w.images = std::vector<std::string>{"/Volumes/Photos/a/disk.dmg"}; },
       Reason::imageAttached, "Photos", {}},
      {"images that cannot be told", [](FreezeWorld& w) { w.images.reset(); }, std::nullopt, std::nullopt, all},
      {"a file open on Music", [](FreezeWorld& w) { w.holders["Music"] = {"TextEdit"}; }, Reason::filesOpen,
       "Music", {}},
      {"a counter missing, then 0",
       [](FreezeWorld& w) { w.samples["Data"] = {ModuleCounters{}, ModuleCounters{{"write", 0}}}; }, std::nullopt,
       std::nullopt, all},
      {"a counter missing, then 5",
       [](FreezeWorld& w) { w.samples["Data"] = {ModuleCounters{}, ModuleCounters{{"write", 5}}}; },
       Reason::activity, "Data", {}},
      {"other entries changing",
       [](FreezeWorld& w) { w.samples["Data"] = {ModuleCounters{{"cacheHits", 1}}, ModuleCounters{{"cacheHits", 9}}}; },
       std::nullopt, std::nullopt, all},
      {"counters that cannot be read the second time",
       [](FreezeWorld& w) { w.samples["Data"] = {ModuleCounters{{"read", 1}}, std::nullopt}; }, std::nullopt,
       std::nullopt, all},
      {"Photos refuses", [](FreezeWorld& w) { w.refuseUnmount = {"Photos"}; }, Reason::unmountRefused, "Photos",
       {"unmount Data", "unmount Photos", "mount Data"}},
      {"Photos refuses and Data does not come back",
       [](FreezeWorld& w) {
         w.refuseUnmount = {"Photos"};
         w.refuseMount = {"Data"};
       },
       Reason::mountBackFailed, std::nullopt, {"unmount Data", "unmount Photos", "mount Data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FreezeWorld w;
    c.setUp(w);
    UpdateFreezeReport r = w.freezer().freeze();
    EXPECT_EQ(w.calls, c.calls);
    // The report lists all the volumes even when the freeze was stopped.
    EXPECT_EQ(r.volumes, w.volumes);
    // The idle window is waited only once nothing else stopped the freeze.
    const bool earlyStop = c.reason == Reason::imageAttached || c.reason == Reason::filesOpen;
    EXPECT_EQ(w.pauses, earlyStop ? 0 : 1);
    if (!c.reason) {
      EXPECT_TRUE(r.ok);
      EXPECT_FALSE(r.stop);
      EXPECT_EQ(w.down, w.volumes);
      EXPECT_TRUE(w.mounted.empty());
      EXPECT_TRUE(r.timings.count("unmount") && r.timings.count("unmount Music"));
      continue;
    }
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.stop);
    EXPECT_EQ(r.stop->reason, *c.reason);
    if (c.volume) {
      EXPECT_EQ(r.stop->volume, c.volume);
    }
    EXPECT_FALSE(w.down);
    if (*c.reason == Reason::unmountRefused) {
      EXPECT_EQ(r.stop->holders, std::vector<std::string>{"Preview"});
      // Photos never went down and Data was mounted again, so all three are up.
      EXPECT_EQ(w.mounted.size(), 3u);
    }
    if (*c.reason == Reason::mountBackFailed) {
      // The refusal by Photos gives way to the volume left down, so the message has to name Data.
      EXPECT_NE(r.stop->message.find("Data"), std::string::npos);
    }
  }

  // No volume: frozen at once, without a pause, and told so.
  FreezeWorld none;
  none.volumes.clear();
  UpdateFreezeReport r = none.freezer().freeze();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(none.pauses, 0);
  EXPECT_EQ(none.down, Volumes{});
  EXPECT_TRUE(r.timings.count("precheck") && r.timings.count("unmount"));

  // A rehearsal puts everything back, and fails when something stays down.
  FreezeWorld rehearsal;
  EXPECT_TRUE(rehearsal.freezer().rehearse().ok);
  EXPECT_EQ(rehearsal.mounted.size(), 3u);
  // The first rehearsal mounted everything again, so the same world serves for a second one, in
  // which all three go down and Music alone does not return.
  rehearsal.refuseMount = {"Music"};
  r = rehearsal.freezer().rehearse();
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.stop);
  EXPECT_EQ(r.stop->reason, Reason::mountBackFailed);
  EXPECT_TRUE(r.timings.count("mount back"));
}

TEST(UpdateFreezer, StatisticsSerialsAndDevicesAreReadStrictly) {
  struct CounterCase {
    std::string text;
    std::optional<ModuleCounters> expected;
  };
  // The second text shows that extra spaces do not matter and that the later read wins. In the
  // third, a line of three pieces, a word and a number beyond 64 bits are each dropped, which
  // leaves an empty table, while in the last a byte that is not UTF-8 rejects the whole text.
  const CounterCase counterCases[] = {
      {"read 10\nwrite -2\n\n", ModuleCounters{{"read", 10}, {"write", -2}}},
      {"  read   10  \nread 12\n", ModuleCounters{{"read", 12}}},
      {"read 10 extra\nwrite ten\nlink 99999999999999999999\n", ModuleCounters{}},
      {"read \xff\n", std::nullopt},
  };
  for (const CounterCase& c : counterCases) EXPECT_EQ(parseModuleCounters(c.text), c.expected) << c.text;

  struct SerialCase {
    std::optional<std::string> uuid;
    std::optional<std::string> serial;
  };
  // Lower case gives the same serial as upper case. The refused texts have a zero serial, 4001
  // where the prefix has 4000, and one digit too few, which makes 35 characters.
  const SerialCase serialCases[] = {
      {"514E5446-5300-4000-1A2B-3C4D5E6F7081", "1A2B3C4D5E6F7081"},
      {"514e5446-5300-4000-1a2b-3c4d5e6f7081", "1A2B3C4D5E6F7081"},
      {"514E5446-5300-4000-0000-000000000000", std::nullopt},
      {"514E5446-5300-4001-1A2B-3C4D5E6F7081", std::nullopt},
      {"514E5446-5300-4000-1A2B-3C4D5E6F708", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const SerialCase& c : serialCases) EXPECT_EQ(serialFromVolumeUUID(c.uuid), c.serial) << c.uuid.value_or("-");

  helperkit::testing::TempFolder dev;
  std::string sector(512, '\0');
  sector.replace(3, 8, "NTFS    ");
  const uint64_t serial = 0x1122334455667788ULL;
  // Puts the lowest byte first: 0x88 goes to offset 0x48 and 0x11 to 0x4F, and the reader has to
  // turn them back into 1122334455667788.
  for (int i = 0; i < 8; ++i) sector[0x48 + i] = static_cast<char>((serial >> (8 * i)) & 0xff);
  helperkit::testing::putFile(dev / "rdisk4s1", sector);
  helperkit::testing::putFile(dev / "rdisk5s1", std::string(sector).replace(3, 4, "FAT "));
  // 100 bytes still hold the signature and the whole serial, which ends before offset 80, so the
  // short read alone is what gets this one refused.
  helperkit::testing::putFile(dev / "rdisk6s1", sector.substr(0, 100));
  EXPECT_EQ(bootSectorSerial("disk4s1", dev.path()), "1122334455667788");
  EXPECT_EQ(bootSectorSerial("disk5s1", dev.path()), std::nullopt);
  EXPECT_EQ(bootSectorSerial("disk6s1", dev.path()), std::nullopt);
  EXPECT_EQ(bootSectorSerial("../disk4s1", dev.path()), std::nullopt);

  // Finding a volume again after the update.
  const std::string product = "514E5446-5300-4000-1A2B-3C4D5E6F7081";
  // Three devices carry the product UUID, but only disk7s1 is exactly one slice deep, so it is the
  // single match. disk10s1 has no UUID until the last check.
  std::map<std::string, std::string> uuids{{"disk7s1", product}, {"disk7s1s1", product}, {"disk7", product}};
  auto uuidOf = [&](const std::string& d) -> std::optional<std::string> {
    auto it = uuids.find(d);
    return it == uuids.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto byUUID = [](const std::string& u) -> std::optional<std::string> {
    return u == "AAAAAAAA-0000-4000-8000-000000000001" ? std::optional<std::string>("disk9s2") : std::nullopt;
  };
  const std::vector<std::string> dev1{"disk10s1", "disk7", "disk7s1", "disk7s1s1", "null"};
  UpdateVolumeRecord plain = volumeAt("Data", "/dev/disk4s1");
  EXPECT_EQ(resolveCurrentDevice(plain, byUUID, dev1, uuidOf), plain);
  UpdateVolumeRecord withUUID = plain;
  withUUID.volumeUUID = "AAAAAAAA-0000-4000-8000-000000000001";
  EXPECT_EQ(resolveCurrentDevice(withUUID, byUUID, dev1, uuidOf)->device, "/dev/disk9s2");
  // No device has this UUID and the record has no serial to fall back on, so the answer must be
  // none and not the old disk4s1.
  withUUID.volumeUUID = "BBBBBBBB-0000-4000-8000-000000000001";
  EXPECT_EQ(resolveCurrentDevice(withUUID, byUUID, dev1, uuidOf), std::nullopt);
  // Keeps the UUID that finds nothing, so the lookup has to fall through to the serial.
  UpdateVolumeRecord withSerial = withUUID;
  withSerial.serial = "1A2B3C4D5E6F7081";
  EXPECT_EQ(resolveCurrentDevice(withSerial, byUUID, dev1, uuidOf)->device, "/dev/disk7s1");
  uuids["disk10s1"] = product;  // two slices carry it: not resolved
  EXPECT_EQ(resolveCurrentDevice(withSerial, byUUID, dev1, uuidOf), std::nullopt);
}

}  // namespace
}  // namespace qm::helper
