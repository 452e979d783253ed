// The system listing over a fake disk tool and a fake helper on a virtual
// clock: reads take simulated time, so the window of four is observable.
#include "QuillmereCore/disk_listing.h"

#include <gtest/gtest.h>

#include "QuillmereCore/disk_parser.h"

namespace qm::core {
namespace {

using helperkit::PropertyList;
using Entry = std::pair<std::string, std::string>;

// These one-letter helpers build property list fragments by plain concatenation. Nothing is
// escaped, so a text holding markup characters must arrive already escaped, as the "USB &lt;3&gt;
// &amp;" value further down does.
std::string S(const std::string& t) { return "<string>" + t + "</string>"; }
std::string I(int64_t v) { return "<integer>" + std::to_string(v) + "</integer>"; }
std::string B(bool b) { return b ? "<true/>" : "<false/>"; }
std::string A(const std::vector<std::string>& items) {
  std::string s = "<array>";
  for (const auto& i : items) s += i;
  return s + "</array>";
}
// Keys come out in the order given, and the values go in as raw XML, so each must already be
// wrapped by one of the other helpers. A bare word here would make the document malformed.
std::string D(const std::vector<Entry>& entries) {
  std::string s = "<dict>";
  for (const auto& [k, v] : entries) s += "<key>" + k + "</key>" + v;
  return s + "</dict>";
}
std::string P(const std::string& root) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + root + "</plist>";
}

// The record of an external partition, with a fixed size of 1000. `extra` is raw key and value XML
// placed before the closing tag. The parent disk is cut from `device` and dereferenced unchecked,
// so the name must be one that wholeDiskPrefix accepts.
std::string partitionInfo(const std::string& device, const std::string& name, const std::string& type,
                          const std::string& uuid, const std::string& extra = "") {
  return P("<dict><key>DeviceIdentifier</key>" + S(device) + "<key>FilesystemType</key>" + S(type) +
           "<key>VolumeName</key>" + S(name) + "<key>VolumeUUID</key>" + S(uuid) +
           "<key>ParentWholeDisk</key>" + S(*DiskParser::wholeDiskPrefix(device)) +
           "<key>Internal</key><false/><key>TotalSize</key><integer>1000</integer>" + extra + "</dict>");
}

// A fake system: tool outputs by device, helper replies by device, and how
// long each read takes on the virtual clock.
struct FakeSystem {
  std::string listBytes;
  int32_t listCode = 0;
  // A device absent here answers with exit code 1. A run that cannot be made at all is a different
  // failure and is set through `throwing`.
  std::map<std::string, CommandOutput> info;
  std::map<std::string, std::string> helper;  // absent: the helper throws
  std::map<std::string, double> delay;        // seconds, default 1
  std::set<std::string> throwing;             // app runs that throw
  std::vector<std::string> started;           // in start order, app and helper
  // App runs and helper questions share this counter, so the limit of four is measured over both
  // kinds of read together.
  int inFlight = 0;
  int maxInFlight = 0;
  int helperCalls = 0;

  Task<CommandOutput> run(ReadCommand c) {
    // The list run answers without suspending and is neither logged nor counted, so `started` and
    // the in-flight figures cover device reads alone.
    if (c.kind == ReadCommand::Kind::list) co_return CommandOutput{listBytes, "", listCode, false};
    started.push_back(c.device);
    inFlight++;
    maxInFlight = std::max(maxInFlight, inFlight);
    // The count check comes first because operator[] would insert a zero delay for a device that
    // has none, instead of leaving it at the default of one second.
    co_await async::sleepFor(async::seconds(delay.count(c.device) ? delay[c.device] : 1.0));
    // The slot is given back before the throw or the return, so a failing read leaves the counter
    // balanced too.
    inFlight--;
    if (throwing.count(c.device)) throw std::runtime_error("could not start");
    auto it = info.find(c.device);
    if (it == info.end()) co_return CommandOutput{"", "Could not find disk", 1, false};
    co_return it->second;
  }
  Task<std::string> diskInfo(std::string device) {
    // The prefix keeps a helper question distinct from an app run of the same device, which lets
    // tests tell "disk4" from "helper:disk4" in the log.
    started.push_back("helper:" + device);
    helperCalls++;
    inFlight++;
    maxInFlight = std::max(maxInFlight, inFlight);
    co_await async::sleepFor(async::seconds(1));
    inFlight--;
    auto it = helper.find(device);
    if (it == helper.end()) throw std::runtime_error("helper unavailable");
    co_return it->second;
  }
  ListingCalls calls(DescribeDisk describe = {}) {
    // The callbacks hold this object's address, so it must stay in place and outlive the tasks
    // using them. The lambdas are not coroutines themselves: they just hand back the member's
    // task, so the ListingCalls value may go away while a read is still suspended. The
    // mountedEngine call is left empty.
    return {[this](ReadCommand c) { return run(std::move(c)); }, std::move(describe),
            [this](std::string d) { return diskInfo(std::move(d)); }, {}};
  }
};

// Members are declared in dependency order, since the clock needs the executor and the runtime
// needs both. The destructor shuts the runtime down while the other two still exist.
struct Harness {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  ~Harness() { runtime.shutdown(); }
  template <typename T>
  async::TaskHandle<T> finish(Task<T> t) {
    auto h = async::spawn(runtime, std::move(t));
    // Drives the task by at most 200 steps of 0.25 s, which is 50 simulated seconds. The handle
    // may come back unfinished, so callers check done() before they read the result.
    for (int i = 0; i < 200 && !h.done(); i++) clock.advance(async::seconds(0.25));
    return h;
  }
};

// The parse result is dereferenced unchecked, so the entries must form a valid document. An empty
// vector gives an empty dictionary, which stands for a disk about which nothing is known.
PropertyList description(const std::vector<Entry>& entries) { return *PropertyList::parse(P(D(entries))); }

TEST(DiskListingTest, PlansWhoReadsEachDevice) {
  PropertyList internalFixed =
      description({{"DADeviceInternal", B(true)}, {"DAMediaRemovable", B(false)}, {"DAMediaEjectable", B(false)}});
  PropertyList noEjectable = description({{"DADeviceInternal", B(true)}, {"DAMediaRemovable", B(false)}});
  PropertyList removable = description({{"DADeviceInternal", B(false)}, {"DAMediaRemovable", B(true)}});
  // For a partition the description does not matter: even a removable, external one is read by the
  // app.
  EXPECT_TRUE(DiskInformationPlan("disk4s1", removable).appMayRead);
  EXPECT_TRUE(DiskInformationPlan("disk3s1s1", removable).appMayRead);
  EXPECT_FALSE(DiskInformationPlan("disk4", removable).appMayRead);
  EXPECT_TRUE(DiskInformationPlan("disk0", internalFixed).appMayRead);
  // A missing key is not taken as false. This disk is internal and not removable, but with nothing
  // said about ejecting it the app leaves it to the helper.
  EXPECT_FALSE(DiskInformationPlan("disk0", noEjectable).appMayRead);
  // A name that is neither a whole disk nor a partition is refused, even with the description that
  // let disk0 through.
  EXPECT_FALSE(DiskInformationPlan("disk4x", internalFixed).appMayRead);
  EXPECT_FALSE(DiskInformationPlan("-x", internalFixed).appMayRead);

  // The fallback copies the description's facts under diskutil's keys.
  PropertyList usb = description({{"DADeviceModel", S("  Ext Drive \n")},
                                  {"DAMediaName", S("ignored")},
                                  {"DAMediaSize", I(4096)},
                                  {"DADeviceProtocol", S("USB &lt;3&gt; &amp;")},
                                  {"DADeviceInternal", B(false)},
                                  {"DAMediaRemovable", B(true)},
                                  {"DAMediaContent", S("GUID_partition_scheme")}});
  // Parsing the fallback back proves that it is well-formed and that its text was escaped again:
  // the protocol was decoded to "USB <3> &" on the way in and has to survive a second round trip.
  std::optional<PropertyList> f = PropertyList::parse(DiskInformationPlan("disk4", usb).fallback);
  ASSERT_TRUE(f && f->dictionary());
  EXPECT_EQ(f->text("DeviceIdentifier"), "disk4");
  // The device model wins over the media name and loses its surrounding white space, line break
  // included.
  EXPECT_EQ(f->text("MediaName"), "Ext Drive");
  // std::get by type also checks the kind of value: a size written as text would throw here
  // instead of comparing equal.
  EXPECT_EQ(std::get<int64_t>(f->find("Size")->value), 4096);
  EXPECT_EQ(f->text("BusProtocol"), "USB <3> &");
  EXPECT_FALSE(std::get<bool>(f->find("Internal")->value));
  EXPECT_TRUE(std::get<bool>(f->find("RemovableMedia")->value));
  EXPECT_EQ(f->text("Content"), "GUID_partition_scheme");
  std::optional<PropertyList> bare = PropertyList::parse(DiskInformationPlan("disk9", description({})).fallback);
  EXPECT_EQ(bare->dictionary()->keys, std::vector<std::string>{"DeviceIdentifier"});
  // With no model the media name is used as it stands, so the spaces that would be trimmed from a
  // model are kept.
  EXPECT_EQ(PropertyList::parse(DiskInformationPlan("disk9", description({{"DAMediaName", S(" raw ")}})).fallback)
                ->text("MediaName"),
            " raw ");
}

TEST(DiskListingTest, HelperRepliesAndTheirFallback) {
  Harness h;
  FakeSystem sys;
  std::string dict65536 = P(D({{"DeviceIdentifier", S("disk4")}, {"Pad", S("")}}));
  // The document is first built with an empty Pad to measure its framing. The difference is the
  // number of characters that brings the whole reply to exactly 65536 bytes.
  size_t pad = DiskInformationPlan::kMaxHelperReply - dict65536.size();
  std::string exact = P(D({{"DeviceIdentifier", S("disk4")}, {"Pad", S(std::string(pad, 'x'))}}));
  ASSERT_EQ(exact.size(), 65536u);
  struct Case {
    std::optional<std::string> reply;
    bool synthesized;
  };
  // The limit is inclusive: 65536 bytes are accepted and one more gives the fallback. A
  // well-formed list whose root is an array is turned down just like unparsable bytes, so the
  // reply must be a dictionary.
  const std::vector<Case> cases{
      {exact, false},
      {P(D({{"DeviceIdentifier", S("disk4")}, {"Pad", S(std::string(pad + 1, 'x'))}})), true},
      {P(A({S("disk4")})), true},
      {std::string("not a plist"), true},
      {std::nullopt, true},  // the helper throws
  };
  for (size_t i = 0; i < cases.size(); i++) {
    if (cases[i].reply) {
      sys.helper["disk4"] = *cases[i].reply;
    } else {
      // The fake is shared by all the cases, so the previous reply has to be removed for the
      // helper to throw.
      sys.helper.erase("disk4");
    }
    DiskInformationPlan plan("disk4", description({{"DAMediaName", S("Stick")}}));
    auto t = h.finish(plan.read("disk4", [&sys](ReadCommand c) { return sys.run(std::move(c)); },
                                [&sys](std::string d) { return sys.diskInfo(std::move(d)); }));
    ASSERT_TRUE(t.done() && t.result()) << i;
    const CommandOutput& out = *t.result();
    // The fallback also reports success, so callers can tell it from a real record by the
    // synthesized flag but not by the code.
    EXPECT_EQ(out.code, 0) << i;
    EXPECT_EQ(out.synthesizedDiskInfo, cases[i].synthesized) << i;
    EXPECT_EQ(out.data, cases[i].synthesized ? plan.fallback : *cases[i].reply) << i;
  }
  // The log has grown over the whole loop, one entry for each of the five cases.
  EXPECT_EQ(sys.started, std::vector<std::string>(5, "helper:disk4"));  // never diskutil for a whole disk
}

TEST(DiskListingTest, TenDevicesAtMostFourInFlight) {
  Harness h;
  FakeSystem sys;
  std::vector<std::string> devices;
  for (int i = 0; i < 10; i++) {
    std::string d = "disk" + std::to_string(i + 2) + "s1";
    devices.push_back(d);
    sys.info[d] = CommandOutput{"info of " + d, "", 0, false};
    // The delays run 0.25, 0.75, 1.25, 0.5 and 1.0 s and then repeat. Of the first four reads,
    // disk2s1 ends first, then disk5s1, disk3s1 and disk4s1, so results matched to devices by
    // order of completion would be wrong.
    sys.delay[d] = 0.25 * (1 + (i * 7) % 5);  // uneven, so reads finish out of order
  }
  // The throw comes after the delay, so this read holds its place in the window for half a second
  // like a normal one.
  sys.throwing.insert("disk5s1");
  devices.push_back("disk2s1");  // listed twice: planned once, output of its last read
  std::map<std::string, PropertyList> descriptions;
  // The description cache is passed by pointer and must outlive the task. No describe call is
  // given, so the plans rest on the device names, and these are all partitions that the app reads
  // itself.
  auto t = h.finish(readDiskInformation(devices, &descriptions, {}, sys.calls().run, sys.calls().diskInfo));
  ASSERT_TRUE(t.done() && t.result());
  const auto& outputs = *t.result();
  // Equality checks both sides: more than four would break the limit, and fewer would mean the
  // reads do not fill the window.
  EXPECT_EQ(sys.maxInFlight, 4);
  EXPECT_EQ(sys.inFlight, 0);
  EXPECT_EQ(outputs.size(), 10u);
  EXPECT_EQ(outputs.at("disk5s1").code, -1);  // a run that threw
  EXPECT_EQ(outputs.at("disk7s1").data, "info of disk7s1");
  // The cache gains an entry for each distinct device even though there is no call to describe it.
  EXPECT_EQ(descriptions.size(), 10u);
  // Reads start in list order.
  EXPECT_EQ(std::vector<std::string>(sys.started.begin(), sys.started.begin() + 10),
            std::vector<std::string>(devices.begin(), devices.begin() + 10));
  // Eleven starts for ten results: the repeated device is read a second time here. Removing
  // duplicates is up to the caller, as the machine test shows for systemListing.
  EXPECT_EQ(sys.started.size(), 11u);
}

// A machine: an internal APFS disk whose root is mounted from a snapshot,
// a USB disk with an NTFS, an exFAT and a failing partition, and an image.
FakeSystem machine() {
  FakeSystem sys;
  // disk4s2 is listed twice to exercise the removal of duplicates, and disk3s1 is left out
  // although it has a record below, so the listing has to find it from the snapshot disk3s1s1. The
  // three partition sizes of disk4 feed the layout check.
  sys.listBytes = P(D({{"AllDisks", A({S("disk0"), S("disk0s2"), S("disk3"), S("disk3s1s1"), S("disk3s5"),
                                       S("disk3s7"), S("disk4"), S("disk4s1"), S("disk4s2"), S("disk4s3"),
                                       S("disk4s4"), S("disk4s2")})},
                       {"AllDisksAndPartitions",
                        A({D({{"DeviceIdentifier", S("disk4")},
                              {"Size", I(2000000000)},
                              {"Partitions", A({D({{"DeviceIdentifier", S("disk4s1")}, {"Content", S("EFI")}, {"Size", I(1000)}}),
                                                D({{"DeviceIdentifier", S("disk4s2")}, {"Content", S("Microsoft Basic Data")}, {"Size", I(1000)}}),
                                                D({{"DeviceIdentifier", S("disk4s3")}, {"Content", S("Microsoft Basic Data")}, {"Size", I(1000)}})})}})})}}));
  const std::string root = "AAAAAAAA-0000-0000-0000-000000000001";
  // The mounted root carries the snapshot's own UUID, which must not become the volume's id. Its
  // physical store disk0s2 is the link from this APFS volume to the disk it really lies on.
  sys.info["disk3s1s1"] = {P(D({{"DeviceIdentifier", S("disk3s1s1")}, {"FilesystemType", S("apfs")}, {"MountPoint", S("/")},
                                {"VolumeName", S("Macintosh HD")}, {"VolumeUUID", S("SNAPSHOT-UUID")},
                                {"Internal", B(true)}, {"APFSPhysicalStores", A({D({{"APFSPhysicalStore", S("disk0s2")}})})}})),
                           "", 0, false};
  // The volume behind the snapshot. It has no name or mount point, so those must come from the
  // snapshot's record while the id comes from here.
  sys.info["disk3s1"] = {P(D({{"DeviceIdentifier", S("disk3s1")}, {"FilesystemType", S("apfs")}, {"VolumeUUID", S(root)}})), "", 0, false};
  // The same volume again under the root's id (the container lists it twice).
  sys.info["disk3s7"] = {P(D({{"DeviceIdentifier", S("disk3s7")}, {"FilesystemType", S("apfs")}, {"VolumeUUID", S(root)},
                              {"VolumeName", S("Macintosh HD")}, {"Internal", B(true)}})),
                         "", 0, false};
  sys.info["disk3s5"] = {P(D({{"DeviceIdentifier", S("disk3s5")}, {"FilesystemType", S("apfs")},
                              {"MountPoint", S("/System/Volumes/Data")}, {"VolumeUUID", S("DATA")}})),
                         "", 0, false};
  sys.info["disk0"] = {P(D({{"DeviceIdentifier", S("disk0")}, {"MediaName", S("APPLE SSD")}, {"Size", I(500)},
                            {"SMARTStatus", S("Verified")}, {"Content", S("GUID_partition_scheme")}})),
                       "", 0, false};
  sys.info["disk0s2"] = {P(D({{"DeviceIdentifier", S("disk0s2")}, {"Content", S("Apple_APFS")}})), "", 0, false};
  sys.info["disk4s1"] = {partitionInfo("disk4s1", "EFI", "msdos", "E1", "<key>Content</key>" + S("EFI")), "", 0, false};
  // The partition has a SMART status of its own, so tests can see whether the whole disk's record
  // replaces it or a synthesized record removes it.
  sys.info["disk4s2"] = {partitionInfo("disk4s2", "windows 10", "ntfs", "514E5446-5300-4000-0000-000000000042",
                                       "<key>MountPoint</key>" + S("/Volumes/windows 10") +
                                           "<key>WritableVolume</key><true/><key>SMARTStatus</key>" + S("Own")),
                         "", 0, false};
  sys.info["disk4s3"] = {partitionInfo("disk4s3", "Windows 9", "exfat", "X3"), "", 0, false};
  sys.info["disk4s4"] = {"", "Could not find disk", 1, false};
  // disk4 is an external whole disk: the helper answers for it.
  sys.helper["disk4"] = P(D({{"DeviceIdentifier", S("disk4")}, {"MediaName", S(" Ext Drive\n")}, {"Size", I(2000000000)},
                             {"SMARTStatus", S("Not Supported")}, {"Content", S("FDisk_partition_scheme")},
                             {"BusProtocol", S("USB")}}));
  return sys;
}

TEST(DiskListingTest, ListsAMachine) {
  Harness h;
  FakeSystem sys = machine();
  PropertyList internal =
      description({{"DADeviceInternal", B(true)}, {"DAMediaRemovable", B(false)}, {"DAMediaEjectable", B(false)}});
  PropertyList external = description({{"DADeviceInternal", B(false)}, {"DAMediaRemovable", B(true)}});
  // Matching on the prefix gives disk4 and its partitions the external description and everything
  // else the internal one, so disk0 is read by the app and disk4 goes to the helper.
  DescribeDisk describe = [&](const std::string& d) {
    return d.rfind("disk4", 0) == 0 ? external : internal;
  };
  auto t = h.finish(systemListing(sys.calls(describe)));
  ASSERT_TRUE(t.done());
  ASSERT_FALSE(t.error());
  const std::vector<Volume>& v = *t.result();
  std::vector<std::string> names;
  for (const Volume& x : v) names.push_back(x.name + "@" + x.device);
  // The data volume and EFI are hidden, disk4s4 failed, the duplicate of the
  // root is gone; names sort with numbers by value.
  EXPECT_EQ(names, (std::vector<std::string>{"Macintosh HD@disk3s1", "Windows 9@disk4s3", "windows 10@disk4s2"}));
  const Volume& root = v[0];
  // The id and the device both come from disk3s1 and not from the mounted snapshot.
  EXPECT_EQ(root.id, "AAAAAAAA-0000-0000-0000-000000000001");
  // Found through the physical store disk0s2. Cutting the volume's own name would give disk3
  // instead.
  EXPECT_EQ(root.physicalDisk, "disk0");
  EXPECT_EQ(root.physicalDiskName, "APPLE SSD");
  EXPECT_EQ(root.physicalDiskSize, 500);
  EXPECT_EQ(root.smartStatus, "Verified");
  EXPECT_EQ(root.physicalDiskScheme, PartitionScheme::gpt);
  const Volume& ntfs = v[2];
  EXPECT_EQ(ntfs.fileSystem, "NTFS");
  EXPECT_EQ(ntfs.physicalDiskName, "Ext Drive");
  EXPECT_EQ(ntfs.smartStatus, "Not Supported");  // the helper's real record overrides
  EXPECT_EQ(ntfs.physicalDiskScheme, PartitionScheme::mbr);
  // The second figure is the disk's size less the three listed partitions of 1000 each: 2000000000
  // - 3000 = 1999997000.
  EXPECT_EQ(ntfs.physicalDiskLayout, (DiskLayout{2, 2000000000 - 3000, std::nullopt}));
  // Each device once: round 2 asked disk3s1, round 3 asked disk0 through
  // the app (internal) and disk4 through the helper.
  std::map<std::string, int> counts;
  for (const std::string& s : sys.started) counts[s]++;
  // This covers disk4s2, which the device list names twice, so the listing drops repeats before it
  // starts reading.
  for (const auto& [d, n] : counts) EXPECT_EQ(n, 1) << d;
  EXPECT_EQ(counts.count("disk3s1"), 1u);
  EXPECT_EQ(counts.count("helper:disk4"), 1u);
  EXPECT_EQ(counts.count("disk4"), 0u);
  EXPECT_LE(sys.maxInFlight, 4);
}

TEST(DiskListingTest, WholeDiskFallbackHidesSmartStatus) {
  Harness h;
  FakeSystem sys = machine();
  sys.helper.clear();  // the helper is not there: the description answers
  // The same external description answers for every device, so even disk0 is sent to the helper
  // and ends with a fallback.
  PropertyList external = description({{"DADeviceInternal", B(false)}, {"DAMediaRemovable", B(true)},
                                       {"DADeviceModel", S("Stick")}, {"DAMediaSize", I(77)}});
  auto t = h.finish(systemListing(sys.calls([&](const std::string&) { return external; })));
  ASSERT_TRUE(t.done() && !t.error());
  // Names are sorted, which puts "windows 10" last. The next check stops the test if some other
  // volume is there.
  const Volume& ntfs = t.result()->back();
  ASSERT_EQ(ntfs.device, "disk4s2");
  EXPECT_EQ(ntfs.physicalDiskName, "Stick");
  // The size comes from the description's 77, not from the 2000000000 that the device list gives
  // for disk4.
  EXPECT_EQ(ntfs.physicalDiskSize, 77);
  EXPECT_FALSE(ntfs.smartStatus);  // its own "Own" is dropped with a synthesized disk record
}

TEST(DiskListingTest, ListFailuresThrowInfoFailuresDropOneDevice) {
  Harness h;
  {
    FakeSystem sys = machine();
    // The list bytes stay valid, so the exit code alone has to make the listing fail.
    sys.listCode = 1;
    auto t = h.finish(systemListing(sys.calls()));
    ASSERT_TRUE(t.done() && t.error());
    try {
      std::rethrow_exception(t.error());
    } catch (const CocoaError& e) {
      EXPECT_EQ(e.code(), 256);
    }
    // A failed list run ends the listing before any device is read.
    EXPECT_TRUE(sys.started.empty());
  }
  {
    FakeSystem sys = machine();
    sys.listBytes = "not a plist";
    auto t = h.finish(systemListing(sys.calls()));
    ASSERT_TRUE(t.done() && t.error());
    EXPECT_THROW(std::rethrow_exception(t.error()), CocoaError);
  }
  {
    FakeSystem sys = machine();
    // Three kinds of failure meet in this listing: disk4s3 cannot be run, disk4s2 returns
    // unreadable data with exit code 0, and disk4s4 exits with 1. Each costs just its own volume,
    // and with EFI and the data volume hidden the root alone remains.
    sys.throwing.insert("disk4s3");
    sys.info["disk4s2"].data = "garbage";
    auto t = h.finish(systemListing(sys.calls()));
    ASSERT_TRUE(t.done() && !t.error());
    ASSERT_EQ(t.result()->size(), 1u);
    EXPECT_EQ(t.result()->front().name, "Macintosh HD");
  }
}

TEST(DiskListingTest, StandardNameOrder) {
  // In byte order "Disk 10" would precede "Disk 2" and "Banana" would precede "apple". "a02"
  // counts as 2 and so comes before 3 despite its leading zero, and a name that is a prefix of
  // another, ignoring case, comes first.
  const std::vector<std::pair<std::string, std::string>> less{
      {"Disk 2", "Disk 10"}, {"apple", "Banana"}, {"Disk", "disk 1"}, {"a02", "a3"}, {"", "a"}};
  for (const auto& [a, b] : less) {
    EXPECT_TRUE(standardNameLess(a, b)) << a << " < " << b;
    // The reverse must be false as well, since a sort needs an order that never puts both names
    // before each other.
    EXPECT_FALSE(standardNameLess(b, a)) << b << " < " << a;
  }
  // Names that differ in case alone are equivalent: neither is less, whichever way they are
  // compared.
  EXPECT_FALSE(standardNameLess("Data", "data"));
  EXPECT_FALSE(standardNameLess("data", "Data"));
}

}  // namespace
}  // namespace qm::core
