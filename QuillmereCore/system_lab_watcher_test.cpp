// The disk watcher over the lab's event log: what each line reports, and
// the follower thread (only lines after its start, a torn line once it is
// whole, nothing after it is gone).
#include "QuillmereCore/system_lab_watcher.h"

#include "QuillmereCore/disk_listing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace qm::core {
namespace {

using Change = std::optional<std::optional<DiskArrivalEvent>>;

// Sets both layers of the optional: the inner one is built here and the return type wraps it, so
// the value reads as a disk change that carries an arrival.
Change arrival(std::string id, Connection::Kind kind, std::optional<std::string> name = std::nullopt) {
  return std::optional(DiskArrivalEvent::appeared(ArrivingDisk{std::move(id), std::move(name), Connection::of(kind)}));
}
Change removal(std::string id) { return std::optional(DiskArrivalEvent::removed(std::move(id))); }
// The outer optional holds a value and the inner one is empty: the listing changed, but no disk is
// announced.
const Change kChangeOnly = std::optional<DiskArrivalEvent>();
// Here the outer optional itself is empty, so this compares unequal to kChangeOnly although
// neither carries an event.
const Change kNothing = std::nullopt;

TEST(LabWatcherLines, EachLineReportsWhatTheSystemCallbacksWould) {
  struct Case {
    const char* line;
    Change expected;
  };
  // Each row pairs one raw log line with the whole result expected of it. Partition names are
  // expected to come back as their whole disk, so disk12s1 gives disk12. The last rows are a line
  // without a device, an event that is a number, an array instead of an object, an object without
  // its closing brace, and an empty line.
  const Case cases[] = {
      {R"({"event":"appeared","device":"disk4","bus":"usb","external":true})",
       arrival("disk4", Connection::Kind::usb)},
      // A partition reports its whole disk.
      {R"({"event":"appeared","device":"disk4s2","bus":"usb","external":true})",
       arrival("disk4", Connection::Kind::usb)},
      {R"({"event":"appeared","device":"disk12s1","bus":"image","external":true})",
       arrival("disk12", Connection::Kind::diskImage)},
      // The media name names the arrival (trimmed); an empty or odd one does not.
      {R"({"event":"appeared","device":"disk4","bus":"usb","external":true,"media":" stick.img\n"})",
       arrival("disk4", Connection::Kind::usb, "stick.img")},
      {R"({"event":"appeared","device":"disk4","bus":"usb","external":true,"media":""})",
       arrival("disk4", Connection::Kind::usb)},
      {R"({"event":"appeared","device":"disk4","bus":"usb","external":true,"media":7})",
       arrival("disk4", Connection::Kind::usb)},
      {R"({"event":"disappeared","device":"disk4s1","bus":"usb","external":true})", removal("disk4")},
      {R"({"event":"disappeared","device":"disk7","bus":"image","external":true})", removal("disk7")},
      // Internal disks are never announced, but still change the listing.
      {R"({"event":"appeared","device":"disk5","bus":"internal","external":false})", kChangeOnly},
      {R"({"event":"disappeared","device":"disk5s1","bus":"internal","external":false})", kChangeOnly},
      {R"({"event":"appeared","device":"sdb1","bus":"usb","external":true})", kChangeOnly},
      {R"({"event":"changed","device":"disk4s1","bus":"usb","external":true})", kChangeOnly},
      // No disk change at all.
      {R"({"event":"dissented","device":"disk4s1","bus":"usb","external":true})", kNothing},
      {R"({"event":"appeared"})", kNothing},
      {R"({"event":7,"device":"disk4"})", kNothing},
      {R"(["appeared","disk4"])", kNothing},
      {R"({"event":"appeared","device":"disk4")", kNothing},
      {"", kNothing},
  };
  for (const Case& c : cases) EXPECT_EQ(labDiskChange(c.line), c.expected) << c.line;
}

// A whole disk described from the lab's record: the plan the listing makes
// of it, the arrival it gives, and the fallback the helper's absence leaves.
TEST(LabWholeDiskDescription, GivesTheLabsFactsForEachProfile) {
  namespace fs = std::filesystem;
  // mkdtemp writes the folder's real name over the X's, so this has to be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/lab-describe-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string state = root + "/state", sysfs = root + "/sys";
  fs::create_directories(state);
  // The temporary stream closes at the end of the statement, so the record is complete on disk
  // before any description reads it.
  auto record = [&](const std::string& disk, const std::string& text) { std::ofstream(state + "/" + disk + ".json") << text; };
  // Fakes the sysfs entries of one loop device. An empty `backing` leaves the backing_file entry
  // out altogether, and `sectors` counts units of 512 bytes.
  auto loop = [&](const std::string& name, const std::string& backing, const std::string& sectors) {
    fs::create_directories(sysfs + "/block/" + name + "/loop");
    if (!backing.empty()) std::ofstream(sysfs + "/block/" + name + "/loop/backing_file") << backing << "\n";
    std::ofstream(sysfs + "/block/" + name + "/size") << sectors << "\n";
  };
  // The recorded image and the loop device's backing file differ on purpose. The expected name is
  // stick.img, which shows that the backing file wins over the record and that only the last part
  // of its path is used.
  record("disk3", R"({"loop":"/dev/loop7","image":"/srv/old.img","profile":"usb"})");
  loop("loop7", "/srv/images/stick.img", "131072");
  record("disk4", R"({"loop":"/dev/loop8","image":"/srv/ssd.img","profile":"internal"})");
  loop("loop8", "", "2048");  // no backing file reported: the recorded image names it
  // For this profile the expected media name is the fixed text "Disk Image", not the file name
  // i.img.
  record("disk5", R"({"loop":"/dev/loop9","image":"/srv/i.img","profile":"image"})");
  loop("loop9", "/srv/i.img", "64");
  record("disk6", R"({"loop":"/dev/loop10","image":"/srv/x.img","profile":"floppy"})");
  record("disk7", "not json");
  // The loop value is not a plain loop device name, so no size is expected, yet the rest of the
  // record still describes the disk and names it y.img.
  record("disk8", R"({"loop":"../../etc","image":"/srv/y.img","profile":"usb"})");

  // Rows that expect an empty description give only the first two members. The others are then
  // value-initialized and never looked at, because the loop leaves such a row early.
  struct Case {
    const char* device;
    std::optional<std::string> protocol;  // none: an empty description
    bool internal, ejectable;
    std::optional<std::string> media;
    std::optional<int64_t> size;
    bool appMayRead;
    std::optional<Connection::Kind> arrival;  // none: not announced
  };
  // Sizes are sectors times 512: disk3 has 131072 sectors, which makes 67108864 bytes.
  const Case cases[] = {
      {"disk3", "USB", false, true, "stick.img", int64_t(131072) * 512, false, Connection::Kind::usb},
      {"disk4", "PCI-Express", true, false, "ssd.img", int64_t(2048) * 512, true, std::nullopt},
      {"disk5", "Disk Image", false, true, "Disk Image", int64_t(64) * 512, false, Connection::Kind::diskImage},
      {"disk8", "USB", false, true, "y.img", std::nullopt, false, Connection::Kind::usb},  // no sysfs path of its loop
      {"disk6", std::nullopt},   // unknown profile
      {"disk7", std::nullopt},   // unreadable record
      {"disk9", std::nullopt},   // no record
      {"disk3s1", std::nullopt}, // a partition
      {"../state/disk3", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    helperkit::PropertyList d = labWholeDiskDescription(state, c.device, sysfs);
    // Even a refused name or a missing record has to give a dictionary. The check comes before the
    // pointer is used below.
    ASSERT_TRUE(d.dictionary());
    if (!c.protocol) {
      EXPECT_TRUE(d.dictionary()->keys.empty());
      continue;
    }
    EXPECT_EQ(d.text("DADeviceProtocol"), c.protocol);
    EXPECT_EQ(d.boolean("DADeviceInternal"), c.internal);
    EXPECT_EQ(d.boolean("DAMediaRemovable"), false);
    EXPECT_EQ(d.boolean("DAMediaEjectable"), c.ejectable);
    EXPECT_EQ(d.text("DAMediaName"), c.media);
    // find gives a pointer that is null when the key is absent. Turning it into an optional lets
    // the disk8 row require that the key is missing, rather than present with some value such as
    // zero.
    const helperkit::PropertyList* size = d.find("DAMediaSize");
    EXPECT_EQ(size ? std::optional(*size) : std::nullopt,
              c.size ? std::optional(helperkit::PropertyList{*c.size}) : std::nullopt);

    // Feeds the description to the listing's own plan, so the keys are checked by what their
    // consumer makes of them. In this table only the internal disk4 may be read by the app.
    DiskInformationPlan plan(c.device, d);
    EXPECT_EQ(plan.appMayRead, c.appMayRead);
    // The fallback is held in serialized form, so it is parsed back before its keys are compared
    // with the same row values.
    std::optional<helperkit::PropertyList> fallback = helperkit::PropertyList::parse(plan.fallback);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->text("MediaName"), c.media);
    EXPECT_EQ(fallback->text("BusProtocol"), c.protocol);
    EXPECT_EQ(fallback->boolean("Internal"), c.internal);

    // The internal disk4 must give no arrival here, although its description is complete. The
    // external ones must carry the media name as their own.
    std::optional<ArrivingDisk> arriving = arrivingDisk(c.device, std::nullopt, d, std::nullopt);
    EXPECT_EQ(arriving ? std::optional(arriving->connection.kind) : std::nullopt, c.arrival);
    if (arriving) {
      EXPECT_EQ(arriving->name, c.media);
    }
  }
  fs::remove_all(root);
}

// Shared by the watcher's thread, which appends through the handler, and the test, which waits and
// reads. `mu` guards `events` on both sides.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<DiskArrivalEvent>> events;

  // Waits up to 3 s for `n` events in all.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // The count is a running total, not the number of new events, so events that came before the
    // call satisfy it at once. The result is false when the time runs out first.
    return cv.wait_for(lock, std::chrono::seconds(3), [&] { return events.size() >= n; });
  }
};

TEST(LabWatcherFollow, ReportsOnlyNewWholeLinesAndStopsWhenDestroyed) {
  char folder[] = "/tmp/lab-watcher-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string log = std::string(folder) + "/events.jsonl";
  // This line is in the log before the watcher exists, so it must never be reported. The check
  // below that the first event is disk3 proves it.
  std::ofstream(log) << R"({"event":"appeared","device":"disk2","bus":"usb","external":true})" << "\n";

  auto received = std::make_shared<Received>();
  // The handler holds its own share of the record, so the record lives as long as any copy of the
  // handler does.
  auto handler = [received](std::optional<DiskArrivalEvent> e) {
    std::lock_guard<std::mutex> lock(received->mu);
    received->events.push_back(std::move(e));
    received->cv.notify_all();
  };
  std::unique_ptr<DiskWatcher> watcher = makeLabDiskWatcher(folder, handler);
  ASSERT_NE(watcher, nullptr);

  {
    // The end of this block closes the stream and so flushes it before the wait. Of the three
    // pieces, the first gives one event, the dissent gives none and the torn line none yet, which
    // makes one in all.
    std::ofstream out(log, std::ios::app);
    out << R"({"event":"appeared","device":"disk3","bus":"usb","external":true})" << "\n"
        << R"({"event":"dissented","device":"disk3s1","bus":"usb","external":true})" << "\n"
        << R"({"event":"changed","device":"disk3s1",)";  // torn: the rest comes later
  }
  ASSERT_TRUE(received->waitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the torn line is not read
  {
    std::lock_guard<std::mutex> lock(received->mu);
    // An assertion rather than an expectation, since the next check indexes the first element.
    ASSERT_EQ(received->events.size(), 1u);
    EXPECT_EQ(received->events[0], DiskArrivalEvent::appeared(ArrivingDisk{"disk3", std::nullopt,
                                                                           Connection::of(Connection::Kind::usb)}));
  }
  // Completes the torn line into a "changed" event for disk3s1 and adds a removal. With the
  // arrival already received, that brings the total to three, in log order.
  std::ofstream(log, std::ios::app) << R"("bus":"usb","external":true})" << "\n"
                                    << R"({"event":"disappeared","device":"disk3","bus":"usb","external":true})"
                                    << "\n";
  ASSERT_TRUE(received->waitFor(3));
  {
    std::lock_guard<std::mutex> lock(received->mu);
    // The "changed" line reports an empty event: a change without an arrival.
    EXPECT_EQ(received->events[1], std::optional<DiskArrivalEvent>());
    EXPECT_EQ(received->events[2], DiskArrivalEvent::removed("disk3"));
  }

  // Joins the watcher's thread, so the line appended next has no reader left.
  watcher.reset();
  std::ofstream(log, std::ios::app) << R"({"event":"appeared","device":"disk8","bus":"usb","external":true})" << "\n";
  // The absence of an event cannot be waited for, so the test gives a late call time to show
  // itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  {
    std::lock_guard<std::mutex> lock(received->mu);
    EXPECT_EQ(received->events.size(), 3u);
  }

  // A missing state folder gives no watcher.
  EXPECT_EQ(makeLabDiskWatcher(std::string(folder) + "/missing", handler), nullptr);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qm::core
