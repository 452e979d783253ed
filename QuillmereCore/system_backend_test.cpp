// The live backend's listing merge and its watcher, over injected calls on
// a virtual clock.
#include "QuillmereCore/system_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

namespace qm::core {
namespace {

using helperkit::PropertyList;

// Builds a volume on partition disk9s1 of whole disk disk9. The id is moved because it is used
// once; the name is copied because the mount point needs it again, and the type because it fills
// two arguments of the same call. An "ntfs" type shows as "NTFS", while other types show under
// their raw name.
Volume volume(std::string id, std::string name, std::string type, MountState state,
              std::optional<Access> access = std::nullopt) {
  Volume v(std::move(id), name, Connection::of(Connection::Kind::usb), "disk9s1", 1000, std::nullopt, state, access,
           std::nullopt, type == "ntfs" ? "NTFS" : type, type);
  // An unmounted volume has no mount point. The merge test looks up foreign drivers by these
  // paths, such as /Volumes/Foreign.
  if (state == MountState::mounted) v.mountPoint = "/Volumes/" + name;
  // Whole-disk operations use this instead of the partition: a whole-disk eject of such a volume
  // asks for disk9, a plain one for disk9s1.
  v.physicalDisk = "disk9";
  return v;
}

// Shared with the fake watcher: the handler it was given while it lives.
struct WatchLog {
  // Counts watchers over the fixture's whole life and does not go down when one is destroyed, so a
  // resubscription shows as 2.
  int made = 0;
  // Tests call this to play a disk event. Empty means that no watcher is alive, so check it before
  // calling: an empty std::function throws.
  DiskWatcher::Handler handler;
};
// Stands in for the system's disk watcher. It produces no events itself; it parks the backend's
// handler in the shared log, where the test can fire it at a chosen virtual time.
class FakeWatcher final : public DiskWatcher {
 public:
  // The parameter has been moved from by the time the body runs, so the body has to go through
  // log_.
  explicit FakeWatcher(std::shared_ptr<WatchLog> log, Handler h) : log_(std::move(log)) { log_->handler = std::move(h); }
  // Clearing the handler lets a test see the teardown. It assumes one watcher at a time: if a new
  // one were made before the old one was destroyed, this would wipe the new handler.
  ~FakeWatcher() override { log_->handler = nullptr; }

 private:
  std::shared_ptr<WatchLog> log_;
};

// Holds a backend together with the virtual time it runs on. Member order matters: clock and
// runtime refer to the members above them, and backend comes last so that it is destroyed first.
// Work moves forward when a test runs the executor or advances the clock.
struct Fixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  std::shared_ptr<WatchLog> watch = std::make_shared<WatchLog>();
  // Counts list commands, failed ones included. A test that injects volumeListing bypasses run()
  // and leaves this at 0.
  int listings = 0;
  // How many of the coming list commands fail. Each failure takes one off, so 1 fails the next
  // listing and lets the one after it succeed.
  int failNext = 0;
  // The disk list's bytes; empty: a list of no disks.
  std::string listData;
  std::shared_ptr<SystemBackend> backend;

  // Answers the backend's read commands from the fields above. As a member coroutine it keeps a
  // pointer to the fixture, which must outlive the task.
  Task<CommandOutput> run(ReadCommand c) {
    if (c.kind == ReadCommand::Kind::list) {
      listings++;
      if (failNext > 0) {
        failNext--;
        // A failure is a normal result with exit code 1, not an exception, as a real command would
        // end.
        co_return CommandOutput{"", "", 1, false};
      }
      if (!listData.empty()) co_return CommandOutput{listData, "", 0, false};
      co_return CommandOutput{"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>AllDisks</key><array/></dict></plist>",
                              "", 0, false};
    }
    // Reads other than the list fail too, so a test cannot come to depend on details this fixture
    // does not supply.
    co_return CommandOutput{"", "", 1, false};
  }
  static Task<std::string> noHelper(std::string) {
    throw std::runtime_error("no helper");
    // Not reached, but the co_return makes this function a coroutine. Without it the exception
    // would leave the call itself instead of arriving when the task is awaited.
    co_return "";
  }

  // Keeps the calls a test injects but replaces listing.run, listing.diskInfo, makeWatcher and
  // mountCheckReader. A test that needs its own version of one of these must make a second
  // backend, as the quick listing test does.
  explicit Fixture(SystemBackend::Calls calls = {}) {
    // Captures the fixture's address, so a Fixture must stay where it was built and not be copied
    // or moved.
    calls.listing.run = [this](ReadCommand c) { return run(std::move(c)); };
    calls.listing.diskInfo = [](std::string d) { return noHelper(std::move(d)); };
    // Shares the log rather than capturing the fixture, so a watcher can still clear its handler
    // whenever it is destroyed.
    calls.makeWatcher = [log = watch](DiskWatcher::Handler h) {
      log->made++;
      return std::make_unique<FakeWatcher>(log, std::move(h));
    };
    calls.mountCheckReader = MountCheckReader("/nonexistent-mount-checks");
    backend = SystemBackend::make(runtime, std::move(calls));
  }
  // The body runs before the members are destroyed, so tasks are shut down while the backend,
  // clock and executor still exist.
  ~Fixture() { runtime.shutdown(); }

  void advance(double s) { clock.advance(async::seconds(s)); }
};

// Appends each streamed value to a shared list until the stream ends. The task owns the stream, so
// a test unsubscribes by cancelling the task; the shared pointer keeps the collected values
// readable afterwards.
template <typename T>
Task<void> collect(AsyncStream<T> stream, std::shared_ptr<std::vector<T>> into) {
  while (true) {
    auto v = co_await stream.next();
    if (!v) co_return;
    into->push_back(std::move(*v));
  }
}

// Takes the list by value so that the coroutine frame owns a copy. With a reference, a temporary
// passed by the caller could be gone before the task runs.
Task<std::vector<Volume>> fixedList(std::vector<Volume> list) { co_return list; }

// Runs one listing to its end without moving the clock, so it suits listings that wait for no
// virtual time. A listing error is rethrown into the test, which makes a plain call also a check
// that nothing failed.
std::vector<Volume> listOnce(Fixture& f) {
  auto h = async::spawn(f.runtime, f.backend->listVolumes());
  f.executor.runUntilIdle();
  // EXPECT rather than ASSERT, because ASSERT contains a plain return and cannot be used in a
  // function with a result.
  EXPECT_TRUE(h.done());
  if (h.error()) std::rethrow_exception(h.error());
  return *h.result();
}

// Feeds eight raw entries through one listing and expects six back in their original order: the
// repeated APFS entry and the system's disk image drop out. The other sources each add one detail
// that can be recognised in the result.
TEST(SystemBackendTest, MergeOfOneListing) {
  const std::string ntfsID = "514E5446-5300-4000-0000-0000000000AA";
  std::vector<Volume> raw;
  raw.push_back(volume("APFS-1", "Data", "apfs", MountState::unmounted));
  raw.push_back(volume("APFS-1", "Data copy", "apfs", MountState::unmounted));  // dropped
  raw.push_back(volume(ntfsID, "Win A", "ntfs", MountState::mounted, Access::readOnly));
  raw.push_back(volume(ntfsID, "Win B", "ntfs", MountState::unmounted));  // same id, kept
  Volume sysImage = volume("IMG-1", "Installer", "hfs", MountState::mounted, Access::readOnly);
  sysImage.connection = Connection::of(Connection::Kind::diskImage);
  sysImage.device = "disk7s1";
  // The image map is keyed by whole disk. The volume is on disk7s1, but its image is found under
  // disk7.
  sysImage.physicalDisk = "disk7";
  raw.push_back(sysImage);
  // Apart from id, name and disk this equals the system image, so the different outcome comes from
  // the image file's path.
  Volume userImage = sysImage;
  userImage.id = "IMG-2";
  userImage.name = "Mine";
  userImage.device = "disk8s1";
  userImage.physicalDisk = "disk8";
  raw.push_back(userImage);
  raw.push_back(volume("F-1", "Foreign", "weird", MountState::mounted, Access::readWrite));
  raw.push_back(volume("F-2", "Unknown", "weird2", MountState::mounted, Access::readWrite));

  SystemBackend::Calls calls;
  calls.volumeListing = [raw] { return fixedList(raw); };
  // An fstab that cannot be read must not fail the listing; listOnce() would rethrow the error
  // here.
  calls.fstabReader = []() -> std::string { throw std::runtime_error("unreadable"); };
  calls.mountPolicyStoreReader = [ntfsID] {
    return helperkit::MountPolicyStore().setting(MountPolicy::readOnly, ntfsID);
  };
  calls.attachedImages = [] {
    // A coroutine lambda called on the spot. The map goes in as a parameter, which is copied into
    // the coroutine frame; a capture would live in the temporary lambda and be gone once this
    // statement ends.
    return [](std::map<std::string, std::string> m) -> Task<std::map<std::string, std::string>> { co_return m; }(
               {{"disk7", "/System/Library/Installer.dmg"}, {"disk8", "/home/ann/mine.dmg"}});
  };
  // Reports the type actually mounted at a path. "tuxntfs" is in the driver table below, so
  // Foreign is shown as NTFS with that driver; "mystery" is not, so Unknown keeps its own type.
  calls.mountedTypeName = [](const std::string& mp) -> std::optional<std::string> {
    if (mp == "/Volumes/Foreign") return "tuxntfs";
    if (mp == "/Volumes/Unknown") return "mystery";
    return "apfs";
  };
  calls.foreignDrivers = [] {
    return [](std::map<std::string, ForeignNTFSDriver> m) -> Task<std::map<std::string, ForeignNTFSDriver>> { co_return m; }(
               {{"tuxntfs", ForeignNTFSDriver{"tuxntfs", "Tux NTFS", "Tux NTFS.app"}}});
  };
  Fixture f(std::move(calls));
  // These memories are planted before the listing, as if earlier operations had left them, and are
  // keyed by volume id. Both NTFS entries share the id, so their mount state decides what each one
  // shows.
  f.backend->readOnlyReasons[ntfsID] = "Windows is hibernated.";
  f.backend->needsRepair.insert(ntfsID);
  f.backend->verifiedHealth["APFS-1"] = {Health::noProblems, dateFromSeconds(5)};

  std::vector<Volume> list = listOnce(f);
  std::vector<std::string> names;
  for (const Volume& v : list) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Data", "Win A", "Win B", "Mine", "Foreign", "Unknown"}));
  EXPECT_EQ(list[0].health, Health::noProblems);
  EXPECT_EQ(list[0].checkedAt, dateFromSeconds(5));
  EXPECT_EQ(list[1].roReason, "Windows is hibernated.");
  // The policy comes from the store text made above, matched by volume id.
  EXPECT_EQ(list[1].mountPolicy, MountPolicy::readOnly);
  EXPECT_FALSE(list[1].issue);                     // mounted: no needsRepair shown
  EXPECT_EQ(list[2].issue, Issue::needsRepair);   // unmounted
  EXPECT_EQ(list[3].imagePath, "/home/ann/mine.dmg");  // through its whole disk
  EXPECT_EQ(list[4].fileSystem, "NTFS");
  ASSERT_TRUE(list[4].foreignDriver);
  EXPECT_EQ(list[4].foreignDriver->settingsName, "Tux NTFS");
  EXPECT_EQ(list[5].fileSystem, "weird2");
  EXPECT_FALSE(list[5].foreignDriver);
  // The second NTFS entry (unmounted, same id) removed the stored reason.
  EXPECT_FALSE(f.backend->readOnlyReasons.count(ntfsID));
  // A single listing needs no watcher; observing is what starts one.
  EXPECT_FALSE(f.backend->watching());
}

// Lists the same volume four times as read-only, read-only, read-write and read-only. The reason
// survives repeated read-only listings, and one read-write listing erases it for good.
TEST(SystemBackendTest, ReadOnlyReasonLivesWhileMountedReadOnly) {
  const std::string id = "514E5446-5300-4000-0000-0000000000BB";
  auto current = std::make_shared<std::vector<Volume>>();
  SystemBackend::Calls calls;
  // The lambda shares the vector, so assigning to *current changes what the next listing sees.
  calls.volumeListing = [current] { return fixedList(*current); };
  Fixture f(std::move(calls));
  f.backend->readOnlyReasons[id] = "Mounted read-only because the journal was not replayed.";
  *current = {volume(id, "Win", "ntfs", MountState::mounted, Access::readOnly)};
  EXPECT_EQ(listOnce(f)[0].roReason, "Mounted read-only because the journal was not replayed.");
  EXPECT_EQ(listOnce(f)[0].roReason, "Mounted read-only because the journal was not replayed.");
  *current = {volume(id, "Win", "ntfs", MountState::mounted, Access::readWrite)};
  // This listing does more than hide the reason: it removes it from the backend, which is why the
  // next read-only listing has none.
  EXPECT_FALSE(listOnce(f)[0].roReason);
  *current = {volume(id, "Win", "ntfs", MountState::mounted, Access::readOnly)};
  EXPECT_EQ(listOnce(f)[0].roReason, std::nullopt);  // the memory is gone; the parser's own reason would stay
}

// Follows one observer through the first list, a burst of changes, a failed listing and
// cancellation, then subscribes again. Virtual time makes the 0.15 s limit exact, so each wait is
// checked just before and just after it.
TEST(SystemBackendTest, WatcherDebouncesAndSurvivesErrors) {
  Fixture f;
  auto lists = std::make_shared<std::vector<std::vector<Volume>>>();
  auto h = async::spawn(f.runtime, collect(f.backend->observeVolumes(), lists));
  // No executor run comes in between: the watcher must exist as soon as observing begins, or early
  // changes would be missed.
  EXPECT_EQ(f.watch->made, 1);
  ASSERT_TRUE(f.watch->handler);
  // The first list comes from a listing 0.15 s after subscribing.
  f.advance(0.14);
  EXPECT_EQ(f.listings, 0);
  // 0.14 + 0.02 = 0.16 s, just past the delay.
  f.advance(0.02);
  EXPECT_EQ(f.listings, 1);
  EXPECT_EQ(lists->size(), 1u);

  // A burst of changes 0.1 s apart: one listing 0.15 s after the last.
  f.watch->handler(std::nullopt);
  f.advance(0.1);
  f.watch->handler(std::nullopt);
  f.advance(0.1);
  f.watch->handler(std::nullopt);
  // Counted from the first event, the events come at 0, 0.1 and 0.2 s, so the listing is due at
  // 0.35 s. The checks fall at 0.34 s and 0.36 s. Without the restart of the delay, a listing
  // would already have run at 0.15 s.
  f.advance(0.14);
  EXPECT_EQ(f.listings, 1);
  f.advance(0.02);
  EXPECT_EQ(f.listings, 2);
  // A further second shows that the first two events left no timers behind.
  f.advance(1);
  EXPECT_EQ(f.listings, 2);
  EXPECT_EQ(lists->size(), 2u);

  // A failing listing yields nothing and the stream stays open.
  f.failNext = 1;
  f.watch->handler(std::nullopt);
  f.advance(0.2);
  // The attempt was made and counted, but no list reached the observer.
  EXPECT_EQ(f.listings, 3);
  EXPECT_EQ(lists->size(), 2u);
  EXPECT_FALSE(h.done());
  // failNext is back at 0, so this change gives the third list and proves that the failure did not
  // end the observation.
  f.watch->handler(std::nullopt);
  f.advance(0.2);
  EXPECT_EQ(lists->size(), 3u);

  // The last observer gone: the watcher is torn down; a new one is made.
  h.cancel();
  f.executor.runUntilIdle();
  f.executor.runUntilIdle();
  EXPECT_TRUE(h.done());
  EXPECT_FALSE(f.backend->watching());
  // The fake's destructor empties the handler, so this shows that the watcher was really destroyed
  // and not just forgotten.
  EXPECT_FALSE(f.watch->handler);
  auto again = async::spawn(f.runtime, collect(f.backend->observeVolumes(), lists));
  EXPECT_EQ(f.watch->made, 2);
  f.advance(0.2);
  // The new observer writes to the same vector: three lists from before plus its own first one.
  EXPECT_EQ(lists->size(), 4u);
  again.cancel();
  f.executor.runUntilIdle();
}

// Sends four events with just an arrival observer present. The two appearances and the removal
// come through in order, repeats included; the plain change is not an arrival and is left out.
TEST(SystemBackendTest, ArrivalsGoToArrivalObserversOnly) {
  Fixture f;
  auto arrivals = std::make_shared<std::vector<DiskArrivalEvent>>();
  auto h = async::spawn(f.runtime, collect(f.backend->observeDiskArrivals(), arrivals));
  f.executor.runUntilIdle();
  ASSERT_TRUE(f.watch->handler);
  ArrivingDisk usb{"disk4", "Stick", Connection::of(Connection::Kind::usb)};
  f.watch->handler(DiskArrivalEvent::appeared(usb));
  f.watch->handler(DiskArrivalEvent::appeared(usb));  // a second partition reports its disk again
  // nullopt means that something changed without an arrival or removal. It would trigger a listing
  // if anyone observed volumes.
  f.watch->handler(std::nullopt);
  f.watch->handler(DiskArrivalEvent::removed("disk4"));
  // One second is far beyond the 0.15 s delay, so a listing wrongly scheduled would have run by
  // now.
  f.advance(1);
  EXPECT_EQ(*arrivals, (std::vector<DiskArrivalEvent>{DiskArrivalEvent::appeared(usb), DiskArrivalEvent::appeared(usb),
                                                      DiskArrivalEvent::removed("disk4")}));
  EXPECT_EQ(f.listings, 0);  // no volume observer: no listing
  h.cancel();
  f.executor.runUntilIdle();
}

// With an injected listing the observer still gets its first list after the usual delay, but no
// disk watcher is made.
TEST(SystemBackendTest, InjectedListingNeedsNoWatcher) {
  SystemBackend::Calls calls;
  calls.volumeListing = [] { return fixedList({volume("A", "A", "apfs", MountState::unmounted)}); };
  Fixture f(std::move(calls));
  auto lists = std::make_shared<std::vector<std::vector<Volume>>>();
  auto h = async::spawn(f.runtime, collect(f.backend->observeVolumes(), lists));
  f.advance(0.2);
  EXPECT_EQ(f.watch->made, 0);
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ(lists->front().size(), 1u);
  h.cancel();
  f.executor.runUntilIdle();
}

// Runs a task whose helper calls run on threads; waits at most 5 s.
template <typename T>
async::TaskHandle<T> finishOnThreads(Fixture& f, Task<T> t) {
  auto h = async::spawn(f.runtime, std::move(t));
  // Uses real time, because the helper threads do not follow the virtual clock. The virtual clock
  // stands still here, so a task waiting for virtual time would run into this limit.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!h.done() && std::chrono::steady_clock::now() < until) {
    // Results from the threads are taken in on the test's own thread; the short sleep then gives
    // the threads time to work.
    f.executor.runUntilIdle();
    if (!h.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Returned even when the time ran out, so the handle may be unfinished; done() tells.
  return h;
}

// Runs several mounts of one volume through a scripted helper and checks what the backend
// remembers after each: the need for repair after a failure, and the reason for a read-only mount
// after a success.
TEST(SystemBackendTest, MountRemembersRepairsAndReadOnlyReasons) {
  struct Script {
    int32_t exit = 0;
    std::optional<std::string> code;
  };
  // Shared with the helper call, so each later assignment to *script decides how the next mount
  // ends.
  auto script = std::make_shared<Script>();
  SystemBackend::Calls calls;
  calls.kext.mountCall = [script](const std::string&, const std::string&, bool, bool, const HelperOutput& out) {
    // Output lines starting with "@phase" are turned into calls of the mount phase callback,
    // tagged with the volume's id.
    out("@phase repair");
    out("@phase mount");
    helperkit::ToolCheck t;
    t.started = true;
    t.exitCode = script->exit;
    t.code = script->code;
    return helperkit::HelperClient::VolumeActionResult{t, {}};
  };
  // What the backend finds when it reads the volume again after a mount. It starts empty, meaning
  // that the volume was not found.
  auto reread = std::make_shared<std::optional<Volume>>();
  calls.kext.readVolume = [reread](std::string) {
    return [](std::optional<Volume> v) -> Task<std::optional<Volume>> { co_return v; }(*reread);
  };
  Fixture f(std::move(calls));
  auto phases = std::make_shared<std::vector<std::string>>();
  f.backend->setOnMountPhase([phases](const std::string& id, MountPhase p) {
    phases->push_back(id + (p == MountPhase::repair ? ":repair" : ":mount"));
  });
  const std::string id = "514E5446-5300-4000-0000-0000000000CC";
  Volume v = volume(id, "Win", "ntfs", MountState::unmounted);

  *script = {8, "MD-F101"};
  // Exit code 8 with MD-F101 fails the mount. The volume is marked as needing repair, but no
  // read-only reason is kept because nothing was mounted. Both phases were reported all the same.
  auto failed = finishOnThreads(f, f.backend->mount(v, FileSystemEngine::fskit, Access::readWrite, false));
  EXPECT_EQ(failed.result()->code, MDCode::F101);
  EXPECT_TRUE(f.backend->needsRepair.count(id));
  EXPECT_TRUE(f.backend->readOnlyReasons.empty());
  EXPECT_EQ(*phases, (std::vector<std::string>{id + ":repair", id + ":mount"}));

  *script = {0, std::nullopt};
  // The success clears the repair mark. The last argument selects the remembered text: true gives
  // the one about not replaying, false the plain "You chose read-only access." below.
  finishOnThreads(f, f.backend->mount(v, FileSystemEngine::kext, Access::readOnly, true));
  EXPECT_FALSE(f.backend->needsRepair.count(id));
  // rfind with position 0 is a starts-with test, so the rest of the sentence may change freely.
  EXPECT_EQ(f.backend->readOnlyReasons[id].rfind("You chose read-only without replaying", 0), 0u);
  finishOnThreads(f, f.backend->mount(v, FileSystemEngine::fskit, Access::readOnly, false));
  EXPECT_EQ(f.backend->readOnlyReasons[id], "You chose read-only access.");
  // An expected reason set beforehand wins over the standard text: the next mount has the same
  // arguments as the first read-only one but remembers this sentence.
  f.backend->expectReadOnly("Windows is hibernated.", v);
  finishOnThreads(f, f.backend->mount(v, FileSystemEngine::kext, Access::readOnly, true));
  EXPECT_EQ(f.backend->readOnlyReasons[id], "Windows is hibernated.");
  // Passing nullopt takes the expectation back, so it cannot colour a later mount.
  f.backend->expectReadOnly(std::nullopt, v);
  EXPECT_TRUE(f.backend->expectedReadOnlyReasons.empty());

  Volume cameBackReadOnly = v;
  cameBackReadOnly.state = MountState::mounted;
  cameBackReadOnly.access = Access::readOnly;
  *reread = cameBackReadOnly;
  // The helper still reports exit code 0. The warning comes from comparing the requested
  // read-write access with the volume read again afterwards.
  auto warned = finishOnThreads(f, f.backend->mount(v, FileSystemEngine::fskit, Access::readWrite, false));
  EXPECT_EQ(warned.result()->status, OperationStatus::warning);
  EXPECT_EQ(f.backend->readOnlyReasons[id], "Read & Write was requested, but the volume came up read-only.");

  // Another file system is not the helper's mount: nothing remembered.
  f.backend->readOnlyReasons.clear();
  auto exfat = finishOnThreads(f, f.backend->mount(volume("X", "Stick", "exfat", MountState::unmounted),
                                                   FileSystemEngine::fskit, Access::readOnly, false));
  EXPECT_EQ(exfat.result()->code, MDCode::H113);
  EXPECT_TRUE(f.backend->readOnlyReasons.empty());
}

// Checks which helper call each eject reaches, and with which disk name. Requests the helper does
// not handle must be refused without reaching it.
TEST(SystemBackendTest, EjectRoutes) {
  auto asked = std::make_shared<std::vector<std::string>>();
  // Makes a fake that always succeeds and records its label with the disk it was given, so one log
  // shows both the route and the argument.
  auto action = [asked](std::string label) {
    return [asked, label](const std::string& d, const HelperOutput&) {
      asked->push_back(label + " " + d);
      helperkit::ToolCheck t;
      t.started = true;
      t.exitCode = 0;
      return helperkit::HelperClient::VolumeActionResult{t, {}};
    };
  };
  SystemBackend::Calls calls;
  calls.actions.ejectCall = action("eject");
  calls.actions.wholeDiskEjectCall = action("whole");
  Fixture f(std::move(calls));
  Volume ntfs = volume("N", "Win", "ntfs", MountState::mounted);
  Volume exfat = volume("E", "Stick", "exfat", MountState::mounted);
  Volume ntfsImage = ntfs;
  ntfsImage.connection = Connection::of(Connection::Kind::diskImage);
  EXPECT_EQ(finishOnThreads(f, f.backend->eject(ntfs)).result()->summary, "Ejected");
  // With whole-disk eject requested, even exFAT goes to the helper, and the name passed is the
  // physical disk.
  EXPECT_EQ(finishOnThreads(f, f.backend->eject(exfat, true)).result()->summary, "Ejected");
  // Other file systems and images are the external commands' (not here yet).
  EXPECT_EQ(finishOnThreads(f, f.backend->eject(exfat)).result()->code, MDCode::H113);
  EXPECT_EQ(finishOnThreads(f, f.backend->eject(ntfsImage, true)).result()->code, MDCode::H113);
  // Exactly two entries: the two refused ejects left no trace in the helper's log.
  EXPECT_EQ(*asked, (std::vector<std::string>{"eject disk9s1", "whole disk9"}));
  // No erase calls given: refused as not implemented.
  EXPECT_EQ(finishOnThreads(f, f.backend->erase(ntfs, "X", EraseFormat::ntfs)).result()->code, MDCode::H113);
}

// Runs a check on a read-write volume as unmount, verify and mount, then varies the check's exit
// code and the state the volume returns in. The order is read from a log shared by the fakes.
TEST(SystemBackendTest, VerifyUnmountsChecksAndMountsAgain) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto checkExit = std::make_shared<int32_t>(0);
  auto ok = [](int32_t exit) {
    helperkit::ToolCheck t;
    t.started = true;
    t.exitCode = exit;
    return t;
  };
  SystemBackend::Calls calls;
  calls.actions.unmountCall = [log, ok](const std::string& d, const HelperOutput& out) {
    log->push_back("unmount " + d);
    // Each step writes one line, so the combined output shows that all three steps are kept, in
    // order and joined by line breaks.
    out("unmounted");
    return helperkit::HelperClient::VolumeActionResult{ok(0), {}};
  };
  calls.kext.mountCall = [log, ok](const std::string& d, const std::string& e, bool ro, bool, const HelperOutput& out) {
    log->push_back("mount " + d + " " + e + (ro ? " ro" : " rw"));
    out("mounted");
    return helperkit::HelperClient::VolumeActionResult{ok(0), {}};
  };
  calls.maintenance.verifyCall = [log, checkExit, ok](const std::string& d, const HelperOutput& out) {
    log->push_back("verify " + d);
    out("checked");
    return ok(*checkExit);
  };
  calls.maintenance.repairCall = [ok](const std::string&, const HelperOutput&) { return ok(0); };
  auto reread = std::make_shared<std::optional<Volume>>();
  calls.kext.readVolume = [reread](std::string) {
    return [](std::optional<Volume> v) -> Task<std::optional<Volume>> { co_return v; }(*reread);
  };
  Fixture f(std::move(calls));
  Volume v = volume("514E5446-5300-4000-0000-0000000000DD", "Win", "ntfs", MountState::mounted, Access::readWrite);
  // The volume must return through the engine that had mounted it, which is why the log below
  // expects "fskit".
  v.mountedBy = FileSystemEngine::fskit;

  // The result is copied out because the handle is a temporary that ends with this statement.
  OperationResult clean = *finishOnThreads(f, f.backend->verify(v)).result();
  EXPECT_EQ(*log, (std::vector<std::string>{"unmount disk9s1", "verify disk9s1", "mount disk9s1 fskit rw"}));
  EXPECT_EQ(clean.summary, "No problems found");
  EXPECT_EQ(clean.output, "unmounted\nchecked\nmounted");
  EXPECT_EQ(f.backend->verifiedHealth[v.id].first, Health::noProblems);

  Volume readOnlyAgain = v;
  readOnlyAgain.access = Access::readOnly;
  *reread = readOnlyAgain;
  // Check and mount both succeed, so the exit code stays 0. The warning comes from the volume read
  // again, which had been read-write and is now read-only.
  OperationResult backReadOnly = *finishOnThreads(f, f.backend->verify(v)).result();
  EXPECT_EQ(backReadOnly.status, OperationStatus::warning);
  EXPECT_EQ(backReadOnly.summary, "No problems found, but the volume came back read-only.");
  EXPECT_EQ(backReadOnly.exitCode, 0);

  log->clear();
  *checkExit = 4;
  // Exit code 4 counts as problems found, so the last step is skipped: the log holds the unmount
  // and the check.
  OperationResult problems = *finishOnThreads(f, f.backend->verify(v)).result();
  EXPECT_EQ(problems.summary, "Problems found. The volume was left unmounted so it can be repaired.");
  EXPECT_EQ(f.backend->verifiedHealth[v.id].first, Health::problems);
  EXPECT_EQ(log->size(), 2u);  // no mount

  *checkExit = 8;
  // Exit code 8 means that the check itself failed, which is reported differently from problems
  // found. The volume stays unmounted here too.
  OperationResult failed = *finishOnThreads(f, f.backend->verify(v)).result();
  EXPECT_EQ(failed.summary, "Could not check this volume. The volume was left unmounted.");

  // Mounted read-only: checked in place.
  log->clear();
  *checkExit = 0;
  // A read-only mount needs no unmount or remount, so the log holds the check alone.
  finishOnThreads(f, f.backend->verify(readOnlyAgain));
  EXPECT_EQ(*log, std::vector<std::string>{"verify disk9s1"});

  // Repair: only NTFS; success forgets the need for repair.
  f.backend->needsRepair.insert(v.id);
  Volume unmounted = v;
  unmounted.state = MountState::unmounted;
  OperationResult repaired = *finishOnThreads(f, f.backend->repair(unmounted)).result();
  EXPECT_EQ(repaired.summary, "Repair completed");
  EXPECT_FALSE(f.backend->needsRepair.count(v.id));
  EXPECT_EQ(f.backend->verifiedHealth[v.id].first, Health::repaired);
  // Refused with a code of its own, although a repair call is available.
  EXPECT_EQ(finishOnThreads(f, f.backend->repair(volume("X", "Stick", "exfat", MountState::unmounted))).result()->code,
            MDCode::M106);
}

// The helper's hibernation check, scripted: each question waits for the
// test to answer it (0 not hibernated, 3 hibernated, none: the call throws).
struct HibernationScript {
  // Guards both vectors below: the helper call blocks on a thread of its own while the test goes
  // on listing.
  std::mutex mu;
  // Serves both directions, a question arriving and an answer given, so each side checks its own
  // condition and wakes are sent to all.
  std::condition_variable cv;
  std::vector<std::string> asked;           // devices, in order
  std::vector<std::optional<int>> answers;  // one per question, given by the test
};

// Answers the next question and waits until the backend took the answer in.
void answerHibernation(Fixture& f, const std::shared_ptr<HibernationScript>& script, std::optional<int> exit) {
  {
    std::lock_guard<std::mutex> lock(script->mu);
    script->answers.push_back(exit);
  }
  script->cv.notify_all();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // An answer counts as taken in once the backend's set of running questions is empty. That needs
  // executor runs on this thread, since the helper thread only delivers the result.
  while (!f.backend->hibernationAsking.empty() && std::chrono::steady_clock::now() < until) {
    f.executor.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(f.backend->hibernationAsking.empty());
}

// Takes one volume through no answer, hibernated, mounted read-only and no longer hibernated. Each
// question blocks until the test answers it, so the state while a question is running can be
// examined too.
TEST(SystemBackendTest, HibernationIsAskedOncePerSituationAndMarksTheVolume) {
  const std::string id = "514E5446-5300-4000-0000-0000000000B1";
  auto script = std::make_shared<HibernationScript>();
  auto current = std::make_shared<std::vector<Volume>>();
  auto listed = std::make_shared<int>(0);
  SystemBackend::Calls calls;
  calls.volumeListing = [current, listed] {
    ++*listed;
    return fixedList(*current);
  };
  calls.hibernationStateCall = [script](const std::string& device) {
    std::unique_lock<std::mutex> lock(script->mu);
    script->asked.push_back(device);
    script->cv.notify_all();
    // The question's own number. The second question gets 2, waits until two answers exist and
    // takes answers[1], so questions and answers pair up by order.
    size_t mine = script->asked.size();
    script->cv.wait(lock, [&] { return script->answers.size() >= mine; });
    std::optional<int> exit = script->answers[mine - 1];
    // A missing answer becomes an exception, as when the helper cannot be reached.
    if (!exit) throw std::runtime_error("The helper is not available");
    helperkit::ToolCheck t;
    t.started = true;
    t.exitCode = *exit;
    return t;
  };
  Fixture f(std::move(calls));
  // The questions asked so far, once every question started has arrived.
  auto asked = [&] {
    std::unique_lock<std::mutex> lock(script->mu);
    // Questions answered plus questions still running is the number that must have arrived. With
    // one answer given and one question running, this waits for two. After 3 s it returns what is
    // there, and the caller's comparison fails.
    script->cv.wait_for(lock, std::chrono::seconds(3),
                        [&] { return script->asked.size() >= script->answers.size() + f.backend->hibernationAsking.size(); });
    return script->asked;
  };
  Volume v = volume(id, "Win", "ntfs", MountState::unmounted);
  v.device = "disk4s1";
  *current = {v};

  // Listed twice while the question runs: one question; unmarked meanwhile.
  EXPECT_FALSE(listOnce(f)[0].issue);
  listOnce(f);
  EXPECT_EQ(asked(), std::vector<std::string>{"disk4s1"});
  // No answer (the helper is gone): asked again only 30 s later.
  answerHibernation(f, script, std::nullopt);
  f.advance(10);
  EXPECT_FALSE(listOnce(f)[0].roReason);
  // Only 10 s have passed since the failed question, so this listing does not repeat it. The next
  // 20 s complete the 30 s pause.
  EXPECT_EQ(asked().size(), 1u);
  f.advance(20);

  // Hibernated after no verdict: the volume observers get a fresh list that
  // shows it.
  auto lists = std::make_shared<std::vector<std::vector<Volume>>>();
  auto h = async::spawn(f.runtime, collect(f.backend->observeVolumes(), lists));
  f.advance(0.2);  // the first list; it asks again
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ(asked().size(), 2u);
  // The verdict alone causes a second list: no disk event is fired, and the injected listing has
  // no watcher.
  answerHibernation(f, script, 3);
  f.advance(0.2);
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ(lists->back()[0].issue, Issue::hibernated);
  EXPECT_EQ(lists->back()[0].roReason, std::string(kHibernationReadOnlyHint));
  h.cancel();
  f.executor.runUntilIdle();

  // A definite answer is final for its situation.
  f.advance(60);
  listOnce(f);
  EXPECT_EQ(asked().size(), 2u);

  // Mounted read-only with the dirty journal: still marked, with the issue
  // it had, while the new situation is asked about.
  Volume ro = volume(id, "Win", "ntfs", MountState::mounted, Access::readOnly);
  ro.device = "disk4s1";
  ro.issue = Issue::dirtyJournal;
  *current = {ro};
  // Mounting read-only makes a new situation, so a third question starts. Until it is answered the
  // old verdict still supplies the hint, but it does not replace the issue the volume already has.
  Volume marked = listOnce(f)[0];
  EXPECT_EQ(marked.issue, Issue::dirtyJournal);
  EXPECT_EQ(marked.roReason, std::string(kHibernationReadOnlyHint));
  EXPECT_EQ(asked().size(), 3u);
  answerHibernation(f, script, 0);  // flips: the mark goes
  EXPECT_FALSE(listOnce(f)[0].roReason);

  // Never asked about, and nothing kept: read-write mounts, other file
  // systems, locked volumes and device names out of the pattern.
  Volume rw = volume(id, "Win", "ntfs", MountState::mounted, Access::readWrite);
  rw.device = "disk4s1";
  Volume exfat = volume("E-1", "Stick", "exfat", MountState::unmounted);
  Volume locked = volume("L-1", "Locked", "ntfs", MountState::unmounted);
  locked.isLocked = true;
  Volume longName = volume("N-1", "Long", "ntfs", MountState::unmounted);
  // Five digits after "disk" are too many for the pattern; the name below lacks the number after
  // "s".
  longName.device = "disk12345s1";
  Volume partitionless = volume("N-2", "Whole", "ntfs", MountState::unmounted);
  partitionless.device = "disk5s";
  *current = {rw, exfat, locked, longName, partitionless};
  listOnce(f);
  EXPECT_EQ(asked().size(), 3u);
  // The volume listed read-write was asked about earlier, so this also shows that its stored
  // answer is dropped.
  EXPECT_TRUE(f.backend->hibernation.empty());
}

// A disk-list dictionary entry of the given keys (all texts).
PropertyList textEntry(std::vector<std::pair<std::string, std::string>> fields) {
  // Keys and values are parallel vectors matched by index, so they must be filled in step.
  PropertyList::Dictionary d;
  for (auto& [k, v] : fields) {
    d.keys.push_back(k);
    d.values.push_back(PropertyList{v});
  }
  return PropertyList{std::move(d)};
}

PropertyList diskWithPartitions(std::string disk, std::vector<PropertyList> partitions) {
  PropertyList entry = textEntry({{"DeviceIdentifier", std::move(disk)}});
  // Not tested for null, because textEntry() always returns a dictionary. The pointer leads into
  // entry, so the additions below change what is returned.
  auto* d = std::get_if<PropertyList::Dictionary>(&entry.value);
  d->keys.push_back("Partitions");
  d->values.push_back(PropertyList{PropertyList::Array(std::move(partitions))});
  return entry;
}

// Uses three disks: an internal one, a USB stick with two partitions and the system's own disk
// image. Entries of the first carry no arrival, both partitions of the second carry the same one,
// and the third is left out altogether.
TEST(SystemBackendTest, QuickListingGivesEachEntryItsDisksArrival) {
  PropertyList::Dictionary list;
  list.keys.push_back("AllDisksAndPartitions");
  list.values.push_back(PropertyList{PropertyList::Array{
      diskWithPartitions("disk0", {textEntry({{"DeviceIdentifier", "disk0s2"}, {"DiskUUID", "U02"}})}),
      diskWithPartitions("disk4", {textEntry({{"DeviceIdentifier", "disk4s1"}, {"DiskUUID", "U41"},
                                              {"VolumeName", "Windows"}, {"MountPoint", "/Volumes/Windows"}}),
                                   textEntry({{"DeviceIdentifier", "disk4s2"}, {"DiskUUID", "U42"}})}),
      diskWithPartitions("disk7", {textEntry({{"DeviceIdentifier", "disk7s1"}, {"DiskUUID", "U71"}})}),
  }});
  auto described = std::make_shared<std::vector<std::string>>();
  Fixture f;  // its disk list, for a backend with descriptions and images
  // The list goes through XML because the fake command returns bytes, which the backend has to
  // parse as it would real output.
  f.listData = PropertyList{list}.xml();
  SystemBackend::Calls withDescriptions;
  // Reuses the fixture's command fake, so listData and failNext act on this second backend as
  // well. It captures f by reference; backend is declared after f and is therefore destroyed
  // first.
  withDescriptions.listing.run = [&f](ReadCommand c) { return f.run(std::move(c)); };
  withDescriptions.diskImagePath = [](const std::string& disk) -> std::optional<std::string> {
    if (disk == "disk7") return "/System/Library/AssetsV2/x.dmg";
    return std::nullopt;
  };
  withDescriptions.listing.describe = [described](const std::string& disk) {
    described->push_back(disk);
    if (disk == "disk0")
      return PropertyList{PropertyList::Dictionary{{"DADeviceInternal"}, {PropertyList{true}}}};
    // Again parallel lists: the second key pairs with the second value. The spaces around the name
    // are expected to be trimmed in the arrival.
    return PropertyList{PropertyList::Dictionary{{"DADeviceProtocol", "DADeviceInternal", "DAMediaName"},
                                                 {PropertyList{std::string("USB")}, PropertyList{false},
                                                  PropertyList{std::string(" Stick ")}}}};
  };
  auto backend = SystemBackend::make(f.runtime, std::move(withDescriptions));
  EXPECT_TRUE(backend->supportsQuickListing());
  auto h = async::spawn(f.runtime, backend->quickListing());
  f.executor.runUntilIdle();
  ASSERT_TRUE(h.done() && h.result()->has_value());
  // A reference into the handle's result, so h must stay alive while entries is used. The first
  // star reads the result, the second the optional in it.
  const std::vector<QuickEntry>& entries = **h.result();
  ArrivingDisk stick{"disk4", "Stick", Connection::of(Connection::Kind::usb)};
  EXPECT_EQ(entries, (std::vector<QuickEntry>{{"disk0s2", "U02", "disk0", std::nullopt, std::nullopt, std::nullopt},
                                              {"disk4s1", "U41", "disk4", "Windows", "/Volumes/Windows", stick},
                                              {"disk4s2", "U42", "disk4", std::nullopt, std::nullopt, stick}}));
  // One description per disk; the system's image is not described.
  EXPECT_EQ(*described, (std::vector<std::string>{"disk0", "disk4"}));

  // A failing list: none.
  f.failNext = 1;
  auto failed = async::spawn(f.runtime, backend->quickListing());
  f.executor.runUntilIdle();
  ASSERT_TRUE(failed.done());
  // A failure gives no list at all, which a caller can tell apart from an empty list of entries.
  EXPECT_EQ(*failed.result(), std::nullopt);

  // An injected listing without a quick one: none, and not supported.
  SystemBackend::Calls injected;
  injected.volumeListing = [] { return fixedList({}); };
  auto plain = SystemBackend::make(f.runtime, std::move(injected));
  EXPECT_FALSE(plain->supportsQuickListing());
  auto none = async::spawn(f.runtime, plain->quickListing());
  f.executor.runUntilIdle();
  EXPECT_EQ(*none.result(), std::nullopt);
}

// Calls arrivingDisk() directly with a device name, an optional whole disk, a description and an
// optional image path, and checks which combinations count as an arrival and what they are called.
TEST(SystemBackendTest, ArrivingDiskRules) {
  auto desc = [](const std::string& body) {
    // The result is dereferenced without a check, so the body passed in must be valid property
    // list XML.
    return *PropertyList::parse("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>");
  };
  PropertyList usb = desc("<key>DADeviceProtocol</key><string>USB</string><key>DAMediaName</key><string> Stick \n</string>");
  EXPECT_EQ(arrivingDisk("disk4s2", std::string("disk4"), usb, std::nullopt),
            (ArrivingDisk{"disk4", "Stick", Connection::of(Connection::Kind::usb)}));
  // With no whole disk given, it is worked out from the device name: disk4s2 belongs to disk4.
  EXPECT_EQ(arrivingDisk("disk4s2", std::nullopt, usb, std::nullopt)->id, "disk4");
  PropertyList blankName = desc("<key>DADeviceProtocol</key><string>USB</string><key>DAMediaName</key><string>  </string>");
  // A name of blanks alone trims to nothing and is treated as missing, yet the disk still counts
  // as an arrival.
  EXPECT_EQ(arrivingDisk("disk5", std::nullopt, blankName, std::nullopt)->name, std::nullopt);
  PropertyList internal = desc("<key>DADeviceInternal</key><true/>");
  EXPECT_FALSE(arrivingDisk("disk0", std::nullopt, internal, std::nullopt));
  // The description is the USB one accepted above, so it is the device name that rules this out.
  EXPECT_FALSE(arrivingDisk("loop3", std::nullopt, usb, std::nullopt));
  PropertyList image = desc("<key>DADeviceProtocol</key><string>Virtual Interface</string>");
  EXPECT_FALSE(arrivingDisk("disk6", std::nullopt, image, std::string("/System/Library/x.dmg")));
  // The same description as the line before with another path: an image outside the system's
  // folders is a real arrival.
  EXPECT_EQ(arrivingDisk("disk6", std::nullopt, image, std::string("/home/a.dmg"))->connection,
            Connection::of(Connection::Kind::diskImage));
  // An empty description does not suppress the arrival; the connection is just unknown.
  EXPECT_EQ(arrivingDisk("disk6", std::nullopt, desc(""), std::nullopt)->connection,
            Connection::of(Connection::Kind::unknown));
}

// Builds the same backend with and without the state hook and logs the command lines it runs. The
// hook replaces the state query, while the question about running backups still goes to the tool.
TEST(SystemBackendTest, TimeMachineHookReplacesOnlyTheStateQuestion) {
  auto runs = std::make_shared<std::vector<std::string>>();
  auto calls = [runs](bool hook) {
    SystemBackend::Calls c;
    c.external.run = [runs](std::string tool, std::vector<std::string> arguments, double) -> Task<ToolRun> {
      // Joins tool and arguments with spaces, so the log can be compared with a whole command
      // line.
      for (const std::string& a : arguments) tool += " " + a;
      runs->push_back(tool);
      ToolRun r;
      r.exitCode = 0;
      // One fixed text answers every command. "Running = 1" makes a backup count as running, and
      // the mount point becomes the volume id expected below.
      r.output = "{ Running = 1; DestinationMountPoint = \"/Volumes/TM\"; }";
      co_return r;
    };
    if (hook) {
      c.timeMachineStateCall = []() -> Task<TimeMachineState> {
        co_return TimeMachineState{{{"Hooked", std::nullopt}}, false};
      };
    }
    return c;
  };
  {
    Fixture f(calls(true));
    auto state = finishOnThreads(f, f.backend->timeMachineState());
    ASSERT_TRUE(state.done());
    EXPECT_EQ(state.result()->destinations.front().name, "Hooked");
    // The hook answered, so no command was run for the state.
    EXPECT_TRUE(runs->empty());
    auto ids = finishOnThreads(f, f.backend->runningBackupVolumeIDs());
    EXPECT_EQ(*ids.result(), std::set<std::string>{"/Volumes/TM"});
    EXPECT_EQ(*runs, std::vector<std::string>{"/usr/bin/tmutil status"});
  }
  runs->clear();
  {
    Fixture f(calls(false));
    auto state = finishOnThreads(f, f.backend->timeMachineState());
    ASSERT_TRUE(state.done());
    EXPECT_TRUE(state.result()->backupRunning);
    // Without the hook the state takes two commands, destinations first and then status.
    EXPECT_EQ(*runs, (std::vector<std::string>{"/usr/bin/tmutil destinationinfo -X", "/usr/bin/tmutil status -X"}));
  }
}

// Checks three cases: no call injected, a call that succeeds and a call that throws. The work must
// run on another thread so that it cannot block the executor, and its exception must come back
// through the task.
TEST(SystemBackendTest, TheFileSystemBundleIsReconciledOffTheExecutorAndARefusalPassesOn) {
  {
    SCOPED_TRACE("no call: nothing to reconcile");
    Fixture f;
    auto h = finishOnThreads(f, f.backend->reconcileFSBundle());
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.error(), nullptr);
  }
  auto threads = std::make_shared<std::vector<std::thread::id>>();
  auto refusal = std::make_shared<std::optional<std::string>>();
  SystemBackend::Calls calls;
  calls.reconcileFSBundleCall = [threads, refusal] {
    threads->push_back(std::this_thread::get_id());
    // The first star reads the shared pointer, the second the optional, whose text becomes the
    // error message.
    if (*refusal) throw std::runtime_error(**refusal);
  };
  Fixture f(calls);
  auto done = finishOnThreads(f, f.backend->reconcileFSBundle());
  ASSERT_TRUE(done.done());
  EXPECT_EQ(done.error(), nullptr);
  ASSERT_EQ(threads->size(), 1u);
  // finishOnThreads() runs the executor on this thread, so a different id proves that the call was
  // made elsewhere.
  EXPECT_NE(threads->front(), std::this_thread::get_id());
  *refusal = "another action is running";
  auto refused = finishOnThreads(f, f.backend->reconcileFSBundle());
  ASSERT_TRUE(refused.done());
  ASSERT_NE(refused.error(), nullptr);
  EXPECT_THROW(std::rethrow_exception(refused.error()), std::runtime_error);
  // The call was really made a second time, so the error comes from it and not from a refusal
  // before it.
  EXPECT_EQ(threads->size(), 2u);
}

}  // namespace
}  // namespace qm::core
