/*
 * Drives an AppModel through scripted backends, a virtual clock and a hand-run executor, and
 * checks what it shows, stores and sends out. A fixture owns the model with its surroundings; fake
 * calls park on streams, and a test decides when each one is answered and in what order. The usual
 * path is to start a backend, answer its first listing, run the executor until idle and then read
 * the model's state and the recorded calls. Work that runs on real threads, such as the update
 * checks, is waited for by pumping the executor in real time instead. Listing answers are
 * addressed by the order of the requests, so an extra refresh shifts the numbers that follow it.
 */
#include "QuillmereCore/app_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>

#include "QuillmereCore/engine_settings.h"
#include "QuillmereCore/mock_backend.h"
#include "QuillmereCore/volume_cache.h"

namespace qm::core {
namespace {

using async::AsyncStream;
using ListAnswer = std::variant<std::vector<Volume>, std::string>;  // a list, or the error's text

// The device, name and mount point all follow from the arguments: vol("a", "disk4") is "Vol a" on
// disk4s1 at /media/a, with capacity 1000 and 100 used. The mount point is filled in for an
// unmounted volume too, so tests that need an unmounted one rely on the state alone.
Volume vol(std::string id, std::string disk, std::string type = "ntfs", MountState state = MountState::mounted) {
  Volume v(id, "Vol " + id, Connection::usb3(), disk + "s1", 1000, 100, state, Access::readWrite, std::nullopt, "NTFS",
           type);
  v.physicalDisk = disk;
  v.mountPoint = "/media/" + id;
  return v;
}

// A live backend whose listings wait until the test answers them.
class FakeLive final : public Backend {
 public:
  using Backend::Backend;
  // One continuation per listVolumes call, in call order and never removed, so index 2 stays the
  // third listing this backend was asked for, even after the earlier ones are answered or the
  // backend is replaced.
  std::vector<AsyncStream<ListAnswer>::Continuation> listings;
  std::vector<AsyncStream<std::vector<Volume>>::Continuation> observers;
  std::vector<AsyncStream<DiskArrivalEvent>::Continuation> arrivals;
  bool enginesFail = false;
  // A quick listing (the live backend's cache path), answered by the test.
  bool quick = false;
  std::vector<AsyncStream<std::vector<QuickEntry>>::Continuation> quickListings;
  bool supportsQuickListing() const override { return quick; }
  Task<std::optional<std::vector<QuickEntry>>> quickListing() override {
    AsyncStream<std::vector<QuickEntry>>::Continuation c;
    // The stream serves as a one-shot answer: make hands out the continuation before it returns,
    // so it can be stored for the test, and the coroutine then sleeps until the first value is
    // yielded.
    auto s = AsyncStream<std::vector<QuickEntry>>::make(runtime().executor(), [&](const auto& k) { c = k; });
    quickListings.push_back(c);
    auto a = co_await s.next();
    co_return a;
  }
  std::map<std::string, OperationStatus> unmountStatus;  // by volume id; absent: success
  std::vector<std::string> calls;

  // at() throws when the listing has not been requested yet, so a test that counts its refreshes
  // wrongly stops here and does not write past the vector.
  void answer(size_t i, ListAnswer a) { listings.at(i).yield(std::move(a)); }

  Task<std::vector<Volume>> listVolumes() override {
    AsyncStream<ListAnswer>::Continuation c;
    auto s = AsyncStream<ListAnswer>::make(runtime().executor(), [&](const auto& k) { c = k; });
    listings.push_back(c);
    auto a = co_await s.next();
    // A text answer turns into an exception, which is how a listing failure reaches the model:
    // "disk tool failed" ends up in readError as "Could not read volumes: disk tool failed".
    if (auto* e = std::get_if<std::string>(&*a)) throw std::runtime_error(*e);
    co_return std::get<std::vector<Volume>>(*a);
  }
  AsyncStream<std::vector<Volume>> observeVolumes() override {
    return AsyncStream<std::vector<Volume>>::make(runtime().executor(), [&](const auto& k) { observers.push_back(k); });
  }
  AsyncStream<DiskArrivalEvent> observeDiskArrivals() override {
    return AsyncStream<DiskArrivalEvent>::make(runtime().executor(), [&](const auto& k) { arrivals.push_back(k); });
  }
  Task<std::vector<DriverInformation>> engineInformation() override {
    if (enginesFail) throw std::runtime_error("no helper");
    co_return std::vector<DriverInformation>{};
  }
  Task<OperationResult> mount(Volume v, FileSystemEngine, Access access, bool) override {
    calls.push_back("mount " + v.id + (access == Access::readWrite ? " rw" : " ro"));
    co_return OperationResult("mounted", 0, "", OperationStatus::success);
  }
  Task<OperationResult> unmount(Volume v) override {
    // The call is logged before the status is looked up, so a refused unmount appears in calls as
    // well. The message and the number 16 are the same for every outcome; only the status tells a
    // refusal from a success.
    calls.push_back("unmount " + v.id);
    auto it = unmountStatus.find(v.id);
    co_return OperationResult("busy: files open", 16, "", it == unmountStatus.end() ? OperationStatus::success : it->second);
  }
  // Sleep and wake.
  std::optional<bool> sleepUnmountValue = true;
  std::vector<AsyncStream<int>::Continuation> sleepGates;  // while holdSleepRead
  bool holdSleepRead = false;
  int externalReads = 0;
  OperationStatus setSleepStatus = OperationStatus::success;
  std::set<std::string> mounting;
  int mountingReads = 0;
  std::vector<helperkit::LockedVolume> locked;
  async::Instant lockedFrom{0};  // the list is empty before this time
  int lockedReads = 0;
  std::vector<AsyncStream<int>::Continuation> lockedGates;  // while holdLocked
  bool holdLocked = false;

  Task<std::optional<bool>> sleepUnmount() override {
    // The value is read after the gate opens, not when the call arrives, so a held read answers
    // with whatever sleepUnmountValue holds at its release.
    if (holdSleepRead) {
      auto s = AsyncStream<int>::make(runtime().executor(), [&](const auto& k) { sleepGates.push_back(k); });
      auto g = co_await s.next();
      (void)g;
    }
    co_return sleepUnmountValue;
  }
  Task<std::optional<bool>> sleepExternal() override {
    externalReads++;
    co_return false;
  }
  Task<OperationResult> setSleepUnmount(bool on) override {
    calls.push_back(on ? "sleep on" : "sleep off");
    // The text, exit number and code are fixed, and setSleepStatus alone decides whether the
    // answer counts as a success. The code is attached in either case.
    OperationResult r("refused", 1, "", setSleepStatus);
    r.code = MDCode::H113;
    co_return r;
  }
  Task<std::set<std::string>> mountingAfterSleep() override {
    mountingReads++;
    co_return mounting;
  }
  Task<std::vector<helperkit::LockedVolume>> lockedAfterSleep() override {
    // Counted on entry, so a read that is still held already shows in lockedReads. The time is
    // compared only after the hold ends, and a read at exactly lockedFrom gets the list: with
    // lockedFrom at 300 s, the read at 300 s sees it.
    lockedReads++;
    if (holdLocked) {
      auto s = AsyncStream<int>::make(runtime().executor(), [&](const auto& k) { lockedGates.push_back(k); });
      auto g = co_await s.next();
      (void)g;
    }
    if (runtime().clock().now() < lockedFrom) co_return std::vector<helperkit::LockedVolume>{};
    co_return locked;
  }
  std::set<std::string> unlockFails;
  Task<OperationResult> unlockAfterSleep(std::string uuid) override {
    // Logged before the failure check, so calls lists attempts and not successes. The failing
    // answer carries a code, which the model is expected to copy into its activity entry and its
    // notice.
    calls.push_back("unlock " + uuid);
    if (unlockFails.count(uuid)) {
      OperationResult r("wrong password", 1, "", OperationStatus::failed);
      r.code = MDCode::H113;
      co_return r;
    }
    co_return OperationResult("unlocked", 0, "", OperationStatus::success);
  }
  // Never the real helper's socket.
  std::optional<QuillmereUpdateSystem> scriptedUpdate;
  QuillmereUpdateSystem updateSystem() override {
    return scriptedUpdate ? *scriptedUpdate : QuillmereUpdateSystem::offline();
  }
  TimeMachineState timeMachine;
  int timeMachineReads = 0;
  Task<TimeMachineState> timeMachineState() override {
    timeMachineReads++;
    co_return timeMachine;
  }
  Task<AttachResult> attachImage(std::string) override { co_return AttachResult{OperationResult::notImplemented(), {}}; }
  Task<OperationResult> setMountPolicy(Volume, MountPolicy) override { co_return OperationResult::notImplemented(); }
  // An override hides every base function of the same name, so the using declaration that follows
  // brings any other eject overloads back into view. The one after erase does the same.
  Task<OperationResult> eject(Volume) override { co_return OperationResult::notImplemented(); }
  using Backend::eject;
  Task<OperationResult> verify(Volume) override { co_return OperationResult::notImplemented(); }
  Task<OperationResult> repair(Volume) override { co_return OperationResult::notImplemented(); }
  Task<OperationResult> erase(Volume, std::string, EraseFormat) override { co_return OperationResult::notImplemented(); }
  using Backend::erase;
};

// Writes the calls it receives into a log that belongs to the fixture, so the order of starts,
// stops and helper failures can be compared as one list, even after the model has dropped the
// sensors. start records just the first name and therefore needs a list that is not empty.
class CountingSensors final : public AppModel::Sensors {
 public:
  explicit CountingSensors(std::vector<std::string>* log) : log_(log) {}
  void start(const std::vector<std::string>& names) override { log_->push_back("start " + names.front()); }
  void stop() override { log_->push_back("stop"); }
  void noteHelperFailure(std::optional<MDCode> code) override {
    log_->push_back("failure " + (code ? std::string(helperkit::rawValue(*code)) : std::string("none")));
  }

 private:
  std::vector<std::string>* log_;
};

// Each failure flag throws before any state changes, so after a refused registration `on` and
// `registrations` are as they were. That lets a test tell a refused registration from one that
// took effect.
class FakeLoginItem final : public LoginItemService {
 public:
  bool on = false;
  bool failRegister = false, failUnregister = false, failMigrate = false;
  int registrations = 0;
  bool enabled() override { return on; }
  void registerItem() override {
    if (failRegister) throw std::runtime_error("denied");
    registrations++;
    on = true;
  }
  void unregisterItem() override {
    if (failUnregister) throw std::runtime_error("denied");
    on = false;
  }
  void migrateLegacyAgent() override {
    if (failMigrate) throw std::runtime_error("old agent stuck");
  }
};

// The order of the members matters. The model comes last, so it is destroyed first, while the
// executor, clock, runtime, preferences and logs that it or its callbacks refer to still exist.
// The clock is built on the executor and the runtime on both, so those three must keep their order
// too.
struct Fixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  helperkit::MemoryPreferencesStore defaults{"app"};
  std::string folder;
  std::vector<std::shared_ptr<FakeLive>> lives;
  int demosMade = 0;
  std::vector<std::string> sensorLog;
  int sensorsMade = 0;
  AppModel::SensorSources sensorSources;  // what the model made its sensors over
  // Blocking work: counted, and held until released while `hold` is set.
  bool hold = false;
  int jobs = 0;
  std::vector<AsyncStream<int>::Continuation> gates;
  std::vector<async::Instant> jobTimes;
  AsyncStream<WakeEvent>::Continuation wake;
  bool windowsVisible = true;
  std::vector<std::string> measured;
  std::optional<int64_t> free = 400;
  std::vector<std::string> notices;
  std::shared_ptr<AppModel> model;

  // The job is taken by value and so lives in the coroutine frame while it is held. `jobs` and
  // `jobTimes` count starts, not completions, and `hold` is looked at once: clearing it later lets
  // new jobs through but does not free one that already waits at its gate.
  static Task<void> runJob(Fixture* f, std::function<void()> job) {
    f->jobs++;
    f->jobTimes.push_back(f->clock.now());
    if (f->hold) {
      auto s = AsyncStream<int>::make(f->executor, [&](const auto& c) { f->gates.push_back(c); });
      auto g = co_await s.next();
      (void)g;
    }
    job();
  }

  AppModel::Options options() {
    AppModel::Options o;
    o.makeLiveBackend = [this] {
      // A live start gets a new FakeLive, and the earlier ones stay in the vector. A test can thus
      // let a replaced backend answer late and check that the model ignores it.
      lives.push_back(std::make_shared<FakeLive>(runtime));
      return lives.back();
    };
    o.makeDemoBackend = [this] {
      demosMade++;
      return MockBackend::make(runtime, {.delayScale = 0, .initialLoadDelay = 0});
    };
    o.makeSensors = [this](AppModel::SensorSources s) -> std::unique_ptr<AppModel::Sensors> {
      sensorsMade++;
      sensorSources = std::move(s);
      return std::make_unique<CountingSensors>(&sensorLog);
    };
    o.activityPath = folder + "/activity.json";
    o.runBlocking = [this](std::function<void()> job) { return runJob(this, std::move(job)); };
    // The path is noted on every measurement, so `measured` shows which volumes were looked at,
    // while the answer is the same `free` for all of them.
    o.freeBytes = [this](const std::string& path) {
      measured.push_back(path);
      return free;
    };
    o.volumeWindowsVisible = [this] { return windowsVisible; };
    o.wakeStream = [this] {
      return AsyncStream<WakeEvent>::make(executor, [this](const auto& c) { wake = c; });
    };
    // These three mount points are the volumes the model takes for its own. A fourth volume at
    // /media/d is listed in the uninstall case precisely because it is absent here.
    o.mountedProductVolumes = [] { return std::vector<std::string>{"/media/a", "/media/b", "/media/c"}; };
    o.postNotice = [this](const std::string& title, const std::string& text, const std::string& id) {
      notices.push_back(id + " | " + title + " | " + text);
    };
    return o;
  }

  // The preference and the options must be settled before the model is made, since it takes them
  // at construction. `adjust` runs after the defaults are filled in, so a test can replace any of
  // them or wrap the existing one.
  explicit Fixture(bool live = false, std::function<void(AppModel::Options&)> adjust = {}) {
    char tmpl[] = "/tmp/appmodel.XXXXXX";
    // mkdtemp writes the final name into its argument, which is why the template is a local array
    // and not a string literal. Each fixture gets its own folder, so activity files of different
    // tests cannot mix.
    folder = mkdtemp(tmpl);
    defaults.set(live, "useRealVolumes");
    AppModel::Options o = options();
    if (adjust) adjust(o);
    model = AppModel::make(runtime, defaults, std::move(o));
  }
  ~Fixture() {
    // The start's update check reads the helper on a thread of its own,
    // which resumes on the executor: let it come back first.
    for (int i = 0; i < 2000 && model && model->updateCheckPending(); i++) {
      // At most 2000 rounds of 1 ms: a check that does not return delays the teardown by a little
      // over two seconds and does not hang the test run.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      executor.runUntilIdle();
    }
    runtime.shutdown();
    std::filesystem::remove_all(folder);
  }
  // The first drain lets waiting tasks set their timers against the present time; without it they
  // would count from the advanced clock. The second runs what the advance made due. run() with no
  // argument moves no time and only finishes ready work.
  void run(double s = 0) {
    executor.runUntilIdle();
    clock.advance(async::seconds(s));
    executor.runUntilIdle();
  }
  template <typename T>
  async::TaskHandle<T> go(Task<T> t) {
    // On return the task has finished or waits for a gate, a timer or another thread. Work that
    // needs a real thread is spawned directly and followed with pumpUntil, because one drain may
    // end before that thread has answered.
    auto h = async::spawn(runtime, std::move(t));
    executor.runUntilIdle();
    return h;
  }
  void releaseJobs() {
    // The gates are moved out before any is opened, so a job that starts during the release adds
    // its gate to a fresh vector and not to the one being walked. Such a job stays held if `hold`
    // is still set.
    auto g = std::move(gates);
    gates.clear();
    for (auto& c : g) c.yield(1);
    executor.runUntilIdle();
  }
  // The newest live backend, which needs at least one live start. Starting again changes what this
  // returns, so tests keep a reference to the old one first; the reference stays good because the
  // vector holds shared pointers, and growing it does not move the objects.
  FakeLive& live() { return *lives.back(); }
  std::vector<ActivityRecord> fileRecords() const { return ActivityStore(folder + "/activity.json").load(); }
  // Puts earlier history on disk through the same store the model uses. It has to run before the
  // live start, which is when the file is loaded.
  void writeFile(const std::vector<std::string>& titles) {
    std::vector<ActivityRecord> records;
    for (const std::string& t : titles) {
      ActivityRecord r;
      r.id = randomUUID();
      r.volumeName = "Vol";
      r.title = t;
      r.status = "success";
      records.push_back(r);
    }
    ActivityStore(folder + "/activity.json").save(records);
  }
};

std::vector<std::string> titles(const std::vector<ActivityEntry>& entries) {
  std::vector<std::string> out;
  for (const ActivityEntry& e : entries) out.push_back(e.title);
  return out;
}

TEST(AppModelValuesTest, ActionTextsKindsAndRawValues) {
  struct Row {
    VolumeAction action;
    std::string_view raw, display, title;
    OperationKind kind;
  };
  const Row rows[] = {
      {VolumeAction::mount, "mount", "Mount", "Mount…", OperationKind::mount},
      {VolumeAction::unmount, "unmount", "Unmount", "Unmount", OperationKind::unmount},
      {VolumeAction::repair, "repair", "Repair", "Repair…", OperationKind::repair},
      {VolumeAction::discardHibernation, "discardHibernation", "Discard Hibernation", "Discard Hibernation…",
       OperationKind::discardHibernation},
      {VolumeAction::changeAccess, "changeAccess", "Change Access", "Change access…", OperationKind::mount},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(rawValue(r.action), r.raw);
    EXPECT_EQ(displayName(r.action), r.display);
    EXPECT_EQ(menuTitle(r.action), r.title);
    EXPECT_EQ(operationKind(r.action), r.kind);
  }
  // A raw value is matched exactly: another case, a trailing blank and an empty text are all
  // refused.
  for (std::string_view bad : {"Mount", "mount ", ""}) EXPECT_FALSE(fromRawValue<VolumeAction>(bad)) << bad;
  // The table covers five actions, while this count covers the whole enum. Adding an action breaks
  // it, which is the reminder to look at the texts above as well.
  EXPECT_EQ(allCases<VolumeAction>().size(), 9u);
}

TEST(AppModelValuesTest, SheetIdentityTargetNamesAndOffers) {
  ActionRequest request;
  request.kind = OperationKind::erase;
  request.volume = vol("a", "disk4");
  OperationResult result("done", 0, "", OperationStatus::success);
  // An action sheet that turns busy keeps the request's identity, while a result sheet takes the
  // result's. The model's rule for the expanded details depends on this: they stay open as long as
  // the identity does.
  EXPECT_EQ(AppSheet::busy(request, result).id(), request.id);
  EXPECT_EQ(AppSheet::result(result).id(), result.id);
  EXPECT_EQ(AppSheet::action(request).accessibilityIdentifier(), "sheet.erase");
  EXPECT_EQ(AppSheet::busy(request, result).accessibilityIdentifier(), "sheet.busy");

  PhysicalDisk disk;
  disk.id = "disk4";
  disk.name = "Stick";
  disk.size = 32000000000;
  request.physicalDisk = disk;
  request.eraseLevel = EraseLevel::disk;
  request.eraseSimple = true;
  EXPECT_EQ(request.targetName(), "Vol a");  // a simple erase of a known disk names the volume
  EXPECT_EQ(request.targetName(true, "fallback"), "fallback");
  // The level and the simple flag are as before, so the image path alone switches the name from
  // "Vol a" to the disk's display name.
  request.physicalDisk->imagePath = "/tmp/x.img";
  EXPECT_EQ(request.targetName(), request.physicalDisk->displayName());  // an image names its disk
  EXPECT_EQ(request.targetName(false, "fallback"), "fallback");

  EraseOffer a{{EraseLevel::volume, EraseLevel::disk}, std::nullopt, false};
  EraseOffer b{{EraseLevel::disk, EraseLevel::volume}, std::nullopt, false};
  // Offers compare their levels in order, so the same two levels swapped make a different offer.
  // For single options the identity comes from the level: x and y differ by title and are unequal,
  // yet share an id.
  EXPECT_NE(a, b);
  EXPECT_EQ(EraseOffer::empty(), EraseOffer{});
  EraseLevelOption x{EraseLevel::disk, "Disk", {}, {}, {}, {}, {}};
  EraseLevelOption y = x;
  y.title = "Whole disk";
  EXPECT_NE(x, y);
  EXPECT_EQ(x.id(), y.id());
}

TEST(AppModelValuesTest, EntryResultCodeAndStoredForm) {
  ActivityEntry e;
  e.kind = OperationKind::verify;
  e.title = "Verify";
  EXPECT_FALSE(e.record());  // running: not stored
  OperationResult r("bad", 1, "log", OperationStatus::failed);
  r.code = MDCode::H113;
  e.setResult(r);
  EXPECT_EQ(e.code, MDCode::H113);
  auto rec = e.record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->kind, "verify");
  EXPECT_EQ(rec->status, "failed");
  EXPECT_EQ(rec->code, "MD-H113");
  ActivityEntry back = ActivityEntry::fromRecord(*rec);
  EXPECT_EQ(back.kind, OperationKind::verify);
  ASSERT_TRUE(back.result);
  EXPECT_EQ(back.result->status, OperationStatus::failed);
  EXPECT_EQ(back.code, MDCode::H113);
  // Removing the result removes the code with it, so an entry cannot show a failure code without
  // the failure.
  e.setResult(std::nullopt);
  EXPECT_FALSE(e.code);

  // Words that the reader does not know must not make an old record unreadable. The entry is still
  // built, with result, kind and code left empty, and the caller sees an entry without an outcome.
  // "running" is a known word and does give a result.
  rec->status = "exploded";
  rec->kind = "teleport";
  rec->code = "MD-Z999";
  ActivityEntry odd = ActivityEntry::fromRecord(*rec);
  EXPECT_FALSE(odd.result);
  EXPECT_FALSE(odd.kind);
  EXPECT_FALSE(odd.code);
  rec->status = "running";
  EXPECT_EQ(ActivityEntry::fromRecord(*rec).result->status, OperationStatus::running);
}

TEST(AppModelObservationTest, EqualStoresAreSilentSheetAndActivityAlwaysTell) {
  Fixture f;
  std::vector<AppModel::Property> heard;
  f.model->observe([&](AppModel::Property p) { heard.push_back(p); });
  f.model->setSelection("a");
  // The second call stores an equal value, so one notification is expected for the two.
  f.model->setSelection("a");
  EXPECT_EQ(heard, std::vector<AppModel::Property>{AppModel::Property::selection});

  heard.clear();
  ActionRequest request;
  f.model->setSheet(AppSheet::action(request));
  f.model->setSheetDetailsExpanded(true);
  f.model->setSheet(AppSheet::action(request));  // same identity: details stay
  f.model->setSheet(AppSheet::busy(request, OperationResult("x", 1, "", OperationStatus::failed)));
  // Three sheets so far, all with the request's id, so the details that were opened on the first
  // remain open. The result sheet that follows has another id and closes them.
  EXPECT_TRUE(f.model->sheetDetailsExpanded());
  f.model->setSheet(AppSheet::result(OperationResult("x", 1, "", OperationStatus::failed)));
  EXPECT_FALSE(f.model->sheetDetailsExpanded());
  // Four setSheet calls give four notifications, although the second one repeated the same action.
  // Sheets are not compared before observers are told, unlike the selection above.
  EXPECT_EQ(std::count(heard.begin(), heard.end(), AppModel::Property::sheet), 4);

  int before = f.model->automountRevision();
  f.model->setAutomountStartupSeen(false);
  f.model->setAutomountStartupSeen(false);
  // The revision counts calls and not changes: two calls with false raise it by two, whatever the
  // value was before.
  EXPECT_EQ(f.model->automountRevision(), before + 2);

  heard.clear();
  f.model->logActivity("note");
  // Storing the list it already has still notifies, so together with the note two activity
  // notifications are expected.
  f.model->setActivity(f.model->activity());
  EXPECT_EQ(std::count(heard.begin(), heard.end(), AppModel::Property::activity), 2);
}

TEST(AppModelStartTest, DemoStartRunsOnceAndListsTheSamples) {
  Fixture f(false);
  auto first = f.go(f.model->start());
  // The second start comes before the first listing has been seen by the test, and both tasks must
  // finish. One demo backend in the end shows that the later call did not set up another.
  auto second = f.go(f.model->start());
  f.run(0.1);
  EXPECT_TRUE(first.done());
  EXPECT_TRUE(second.done());
  EXPECT_EQ(f.demosMade, 1);
  EXPECT_FALSE(f.model->real());
  EXPECT_FALSE(f.model->isLoading());
  EXPECT_EQ(f.model->volumes().size(), 8u);
  ASSERT_TRUE(f.model->selection());
  EXPECT_EQ(f.sensorsMade, 0);
  EXPECT_FALSE(f.model->activityStore());
  EXPECT_EQ(f.model->sleepUnmount(), false);
  f.model->logActivity("demo note");
  // Two seconds is longer than the one-second delay of an activity save, so zero jobs means that
  // none was scheduled, not that it was still waiting.
  f.run(2);
  EXPECT_EQ(f.jobs, 0);  // demo mode writes nothing
}

TEST(AppModelStartTest, SwitchesFlushLoadAndKeepOnceOnlySteps) {
  auto login = std::make_shared<FakeLoginItem>();
  Fixture f(true, [&](AppModel::Options& o) { o.loginItem = login; });
  f.writeFile({"earlier"});
  f.go(f.model->start());
  ASSERT_EQ(f.lives.size(), 1u);
  f.live().answer(0, std::vector<Volume>{vol("a", "disk4")});
  f.run();
  EXPECT_TRUE(f.model->real());
  EXPECT_EQ(f.sensorLog, std::vector<std::string>{"start registration"});
  EXPECT_EQ(titles(f.model->activity()).front(), "earlier");
  EXPECT_EQ(login->registrations, 1);

  // An operation entry with a result is pending a save; the switch writes it.
  ActivityEntry done;
  done.kind = OperationKind::mount;
  done.title = "Mount Vol a";
  done.result = OperationResult("ok", 0, "", OperationStatus::success);
  f.model->appendActivity(done);
  ASSERT_TRUE(f.model->activitySavePending());
  // No virtual time passes between the append and the reading of the file, so the one-second save
  // timer cannot have fired. The record is there because the switch itself writes what is pending
  // before it drops the list.
  f.go(f.model->startBackend(false));
  f.run();
  auto records = f.fileRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].title, "Mount Vol a");
  EXPECT_FALSE(f.model->real());
  EXPECT_TRUE(f.model->activity().empty());
  EXPECT_FALSE(f.model->activityStore());
  EXPECT_EQ(f.sensorLog.back(), "stop");

  f.go(f.model->startBackend(true));
  // Index 0 again, because live() is now the second FakeLive and this is the first listing it was
  // asked for.
  f.live().answer(0, std::vector<Volume>{vol("a", "disk4")});
  f.run();
  EXPECT_EQ(f.sensorsMade, 1);  // the same sensors, started again
  // Two stops stand between the two starts, so the model may stop sensors that are already
  // stopped, and an implementation has to accept that. One registration in total shows that the
  // login step did not run again with the second live start.
  EXPECT_EQ(f.sensorLog, (std::vector<std::string>{"start registration", "stop", "stop", "start registration"}));
  EXPECT_EQ(titles(f.model->activity()), (std::vector<std::string>{"earlier", "Mount Vol a"}));
  EXPECT_EQ(login->registrations, 1);
}

TEST(AppModelStartTest, AStartOvertakenDuringTheActivityLoadChangesNothing) {
  Fixture f(true);
  f.writeFile({"earlier"});
  // With the hold set, the job that loads the activity file parks at a gate, which opens a gap
  // between the start and its listing in which another start can overtake it.
  f.hold = true;
  f.go(f.model->startBackend(true));  // waits in the activity load
  ASSERT_EQ(f.gates.size(), 1u);
  f.hold = false;
  f.go(f.model->startBackend(false));
  f.run();
  f.releaseJobs();
  f.run();
  EXPECT_FALSE(f.model->real());
  EXPECT_TRUE(f.model->activity().empty());
  EXPECT_FALSE(f.model->activityStore());
  // live() is still the overtaken backend, because demo backends are not added to `lives`. No
  // listing on it means that the start gave up after the load, before it asked for volumes.
  EXPECT_TRUE(f.live().listings.empty());  // the overtaken start never listed
}

TEST(AppModelStartTest, SelfTestAndInjectedBackendsKeepNoFileAndNoSensors) {
  for (bool injected : {true, false}) {
    Fixture f(true, [&](AppModel::Options& o) {
      o.selfTest = !injected;
      // The lambda runs inside f's own constructor. Using f.runtime there works because the
      // runtime is a member and is complete before the constructor's body calls `adjust`.
      if (injected) o.backend = MockBackend::make(f.runtime, {.delayScale = 0, .initialLoadDelay = 0});
    });
    f.writeFile({"earlier"});
    f.go(f.model->start());
    // Only the self-test run goes to a live backend and waits for a listing. With an injected
    // backend there is no FakeLive to answer.
    if (!injected) f.live().answer(0, std::vector<Volume>{vol("a", "disk4")});
    f.run(1);
    EXPECT_EQ(f.model->real(), !injected) << injected;
    EXPECT_EQ(f.sensorsMade, 0) << injected;
    EXPECT_TRUE(f.model->activity().empty()) << injected;
    EXPECT_FALSE(f.model->activityStore()) << injected;
    EXPECT_FALSE(f.model->isLoading()) << injected;
  }
}

// Live backends whose sleep-settings read waits for the test.
void holdingTheSleepRead(AppModel::Options& o) {
  // The earlier factory is copied out first. If the new lambda called o.makeLiveBackend itself, it
  // would find itself there and recurse. Keeping the fixture's factory also keeps the backend
  // listed in `lives`.
  auto make = o.makeLiveBackend;
  o.makeLiveBackend = [make] {
    auto b = make();
    static_cast<FakeLive&>(*b).holdSleepRead = true;
    return b;
  };
}

TEST(AppModelStartTest, AUserChangeDuringTheFirstSleepReadWins) {
  Fixture f(true, holdingTheSleepRead);
  f.go(f.model->startBackend(true));
  f.live().answer(0, std::vector<Volume>{});
  f.run();
  ASSERT_EQ(f.live().sleepGates.size(), 1u);
  // Marks a change by the user as under way while the read is still parked. The read then answers
  // true, and the model must leave the value empty and not overwrite what the user is setting.
  f.model->setSleepUnmountChanging(true);
  f.live().sleepGates[0].yield(1);
  f.run();
  EXPECT_EQ(f.model->sleepUnmount(), std::nullopt);
  EXPECT_EQ(f.live().externalReads, 0);  // the second setting is not read either
}

TEST(AppModelStartTest, ASleepReadOfAReplacedBackendIsDropped) {
  Fixture f(true, holdingTheSleepRead);
  f.go(f.model->startBackend(true));
  f.live().answer(0, std::vector<Volume>{});
  f.run();
  ASSERT_EQ(f.live().sleepGates.size(), 1u);
  f.go(f.model->startBackend(false));  // Demo mode while the live read waits
  f.run();
  ASSERT_EQ(f.model->sleepUnmount(), false);  // the demo backend's answer
  f.live().sleepGates[0].yield(1);            // the old backend says true, too late
  f.run();
  EXPECT_EQ(f.model->sleepUnmount(), false);
  // The counter belongs to the old live backend, which live() still returns in demo mode. A read
  // that comes back too late must stop there and not go on to the second setting.
  EXPECT_EQ(f.live().externalReads, 0);
}

TEST(AppModelStartTest, AStartUnderARunningOperationDoesNothing) {
  bool busy = false;
  // The option reads `busy` by reference at the time of the call, so the first start passes and
  // the second, made after the flag is set, is refused. The same backend pointer and an empty
  // `lives` show that nothing was built and thrown away.
  Fixture f(false, [&](AppModel::Options& o) { o.operationPending = [&] { return busy; }; });
  f.go(f.model->start());
  f.run();
  auto backend = f.model->backend();
  busy = true;
  f.go(f.model->startBackend(true));
  f.run();
  EXPECT_EQ(f.model->backend(), backend);
  EXPECT_TRUE(f.lives.empty());
}

// A model that is live and has volume "a" on disk4 listed. Listing 0 is used up by this, so the
// first refresh a test causes is number 1.
struct LiveStarted : Fixture {
  LiveStarted() : Fixture(true) {
    go(model->startBackend(true));
    live().answer(0, std::vector<Volume>{vol("a", "disk4")});
    run();
  }
};

TEST(AppModelSetupTest, TheSensorsReadTheSetUpStepsFromTheFactsAndNothingOnceTheModelIsGone) {
  using F = ReadinessFactID;
  using P = AppModel::SetupProgress;
  Volume usb = vol("usb", "disk4");
  Volume internal = vol("internal", "disk0");
  // Three ways for a volume not to need the removable-access step: it is not eligible as an
  // external one, it is a disk image, or its file system is not the module's. The last row lists
  // all three together and expects that step to be empty.
  internal.isExternalActionEligible = false;
  Volume image = vol("image", "disk5");
  image.connection = Connection::of(Connection::Kind::diskImage);
  Volume exfat = vol("exfat", "disk6", "exfat");
  const std::set<F> all{F::helperRegistration, F::helperLink, F::moduleBundled, F::moduleEnabled, F::tccRemovable};
  // In `expected` the three values are the helper, module and access steps; an empty one means
  // that the step does not apply, which is different from false. Under kext the last two are empty
  // even with every fact ready.
  struct Row {
    const char* name;
    FileSystemEngine engine;
    std::set<F> ready;
    std::vector<Volume> volumes;
    P expected;
  };
  const Row rows[] = {
      {"kext: only the helper step applies", FileSystemEngine::kext, all, {usb}, {true, {}, {}}},
      {"kext, helper registered but not answering", FileSystemEngine::kext,
       {F::helperRegistration, F::moduleBundled, F::moduleEnabled}, {usb}, {false, {}, {}}},
      {"fskit, everything ready", FileSystemEngine::fskit, all, {usb}, {true, true, true}},
      {"fskit, module bundled but off, no access yet", FileSystemEngine::fskit,
       {F::helperRegistration, F::helperLink, F::moduleBundled}, {usb}, {true, false, false}},
      {"fskit, no removable module volume: access does not apply", FileSystemEngine::fskit, all,
       {internal, image, exfat}, {true, true, {}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f(true, [](AppModel::Options& o) {
      o.availableEngines = [] { return std::vector<FileSystemEngine>{FileSystemEngine::kext, FileSystemEngine::fskit}; };
    });
    EngineSettings::store(r.engine, f.defaults);
    f.go(f.model->startBackend(true));
    f.live().answer(0, r.volumes);
    f.run();
    ASSERT_TRUE(f.sensorSources.setup);
    for (F id : all) {
      // Every fact in `all` is published for each row, either ready or not, so the result depends
      // on the row alone and not on what the start had found out.
      f.model->readiness().publish(id, r.ready.count(id) ? ReadinessState::ready() : ReadinessState::notReady("off"));
    }
    EXPECT_EQ(f.model->setupProgress(), r.expected);
    EXPECT_EQ(f.sensorSources.setup(), std::make_pair(r.expected, false));
  }

  // "setup.completed" as stored when the model was made; a gone model
  // answers with nothing done.
  Fixture f(true);
  f.defaults.set(true, "setup.completed");
  // The model has to be made again because it reads "setup.completed" at construction, and the
  // fixture's first model was built before the key was set. Only this second model is started.
  f.model = AppModel::make(f.runtime, f.defaults, f.options());
  f.go(f.model->startBackend(true));
  f.live().answer(0, std::vector<Volume>{});
  f.run();
  EXPECT_TRUE(f.model->setupFinished());
  ASSERT_TRUE(f.sensorSources.setup);
  EXPECT_EQ(f.sensorSources.setup().second, true);
  // The callback copied by the fixture outlives the model, so it must not keep the model alive,
  // and it has to cope with its absence. The second value falls from true to false although the
  // stored preference is unchanged.
  f.model.reset();
  EXPECT_EQ(f.sensorSources.setup(), std::make_pair(P{}, false));
}

TEST(AppModelRefreshTest, OnlyTheNewestRefreshOfTheCurrentBackendApplies) {
  LiveStarted f;
  f.go(f.model->refresh());
  f.go(f.model->refresh());
  // The start made listing 0 and the two refreshes made 1 and 2. Number 2 is the one that counts,
  // and it answers first, with a failure; the success of number 1 afterwards must neither replace
  // the list nor clear the error.
  ASSERT_EQ(f.live().listings.size(), 3u);
  f.live().answer(2, "disk tool failed");
  f.run();
  f.live().answer(1, std::vector<Volume>{vol("b", "disk5")});  // older, answers last: dropped
  f.run();
  ASSERT_EQ(f.model->volumes().size(), 1u);
  EXPECT_EQ(f.model->volumes()[0].id, "a");  // a failure keeps the real list
  EXPECT_EQ(f.model->readError(), "Could not read volumes: disk tool failed");

  f.go(f.model->refresh());
  f.live().answer(3, std::vector<Volume>{vol("c", "disk6")});
  f.run();
  EXPECT_FALSE(f.model->readError());
  EXPECT_EQ(f.model->volumes()[0].id, "c");

  // The backend replaced while a listing runs: its answer is dropped.
  FakeLive& old = f.live();
  f.go(f.model->refresh());
  f.go(f.model->startBackend(true));
  EXPECT_TRUE(f.model->isLoading());
  old.answer(4, std::vector<Volume>{vol("z", "disk9")});
  f.run();
  EXPECT_TRUE(f.model->isLoading());
  // The new start has emptied the list and waits for its own first listing. Had the old answer
  // been taken, "z" would be here and loading would be over.
  EXPECT_TRUE(f.model->volumes().empty());
}

TEST(AppModelRefreshTest, CachedRowsFirstThenTheRealListing) {
  struct Row {
    const char* name;
    bool quickFirst;  // the quick listing answers before the full one
    bool listingFails;
    std::vector<std::string> ids;
    bool fromCache;
    bool error;
  };
  const Row rows[] = {
      {"cache then list", true, false, {"b"}, false, false},
      {"cache then failure", true, true, {}, false, true},
      {"late quick listing", false, false, {"b"}, false, false},
  };
  for (const Row& r : rows) {
    Fixture f(true, [](AppModel::Options& o) {
      auto make = o.makeLiveBackend;
      o.makeLiveBackend = [make] {
        auto b = make();
        static_cast<FakeLive&>(*b).quick = true;
        return b;
      };
    });
    Volume cached = vol("a", "disk4");
    cached.diskUUID = "UUID-A";
    // The cache holds the volume under UUID-A. The quick entry with that UUID can be joined to it
    // and gives a row, while the one with UUID-X matches nothing cached and shows up only as an
    // arriving disk.
    VolumeCache(f.defaults).save({cached});
    QuickEntry entry{"disk4s1", "UUID-A", "disk4", "Cached A", "/media/a", std::nullopt};
    QuickEntry arriving{"disk7s1", "UUID-X", "disk7", "New", std::nullopt, ArrivingDisk{"disk7", "Stick", {}}};
    f.go(f.model->startBackend(true));
    ASSERT_EQ(f.live().quickListings.size(), 1u) << r.name;
    if (r.quickFirst) {
      f.live().quickListings[0].yield({entry, arriving});
      f.run();
      ASSERT_EQ(f.model->volumes().size(), 1u) << r.name;
      EXPECT_TRUE(f.model->volumesFromCache()) << r.name;
      EXPECT_EQ(f.model->volumes()[0].name, "Cached A") << r.name;
      EXPECT_EQ(f.model->arrivals().size(), 1u) << r.name;
    }
    if (r.listingFails) {
      // With only cached rows on show, a failed listing removes them and leaves an error. This
      // differs from a failed refresh after a real listing, where the last list stays.
      f.live().answer(0, "helper gone");
    } else {
      f.live().answer(0, std::vector<Volume>{vol("b", "disk5")});
    }
    f.run();
    if (!r.quickFirst) {
      // The quick answer comes after the full one. It must be ignored: taking it would put "Cached
      // A" in place of the listed "b" and mark the list as cached again.
      f.live().quickListings[0].yield({entry});
      f.run();
    }
    std::vector<std::string> ids;
    for (const Volume& v : f.model->volumes()) ids.push_back(v.id);
    EXPECT_EQ(ids, r.ids) << r.name;
    EXPECT_EQ(f.model->volumesFromCache(), r.fromCache) << r.name;
    EXPECT_EQ(f.model->readError().has_value(), r.error) << r.name;
    EXPECT_FALSE(f.model->isLoading()) << r.name;
  }
}

TEST(AppModelRefreshTest, ObservationLoopRefreshesAndEngineReadNeverFails) {
  LiveStarted f;
  f.live().enginesFail = true;
  ASSERT_EQ(f.live().observers.size(), 1u);
  // The observer's value is empty, yet the list ends up with "b": the stream is used as a signal
  // to list again, and its contents are not taken as the new volumes.
  f.live().observers[0].yield({});
  f.run();
  ASSERT_EQ(f.live().listings.size(), 2u);
  f.live().answer(1, std::vector<Volume>{vol("b", "disk5")});
  f.run();
  EXPECT_EQ(f.model->volumes()[0].id, "b");
  // The engine read throws during this refresh. The model puts one placeholder entry with a notice
  // in the list, and the volumes are applied all the same, so an engine failure does not cost the
  // user the listing.
  ASSERT_EQ(f.model->engines().size(), 1u);
  EXPECT_EQ(f.model->engines()[0].lookupNotice, "Loaded driver information is unavailable.");
  EXPECT_EQ(f.model->engines()[0].installation, DriverInformation::Installation(DriverInformation::Unavailable{}));
  f.live().enginesFail = false;

  // After a switch, the old stream's signals list nothing.
  FakeLive& old = f.live();
  f.go(f.model->startBackend(true));
  old.observers[0].yield({});
  f.run();
  // Two listings are those made before the switch: the start's and the one from the first signal.
  // The old stream is still open, so only the model's own check keeps a third from being made.
  EXPECT_EQ(old.listings.size(), 2u);
}

TEST(AppModelRefreshTest, SelectionRepair) {
  struct Row {
    const char* name;
    std::optional<std::string> before;
    std::vector<Volume> list;
    std::optional<std::string> after;
  };
  // The table separates two rules for a lost selection. `ext` stands first in its list but the
  // later ntfs volume is chosen, so a module volume goes before position. With apfs only, Zulu is
  // listed first and Alpha is chosen, so the name decides.
  Volume ext = vol("ext", "disk2", "ext4");
  Volume alpha = vol("alpha", "disk3", "apfs");
  alpha.name = "Alpha";
  Volume zulu = vol("zulu", "disk3", "apfs");
  zulu.name = "Zulu";
  const Row rows[] = {
      {"kept", "b", {vol("a", "disk4"), vol("b", "disk4")}, "b"},
      {"first module volume", "gone", {ext, vol("n", "disk5")}, "n"},
      {"other by name", "gone", {zulu, alpha}, "alpha"},
      {"whole disk stays", "disk:disk4", {vol("a", "disk4")}, "disk:disk4"},
      {"whole disk gone", "disk:disk9", {vol("a", "disk4")}, "a"},
      {"nothing listed", "a", {}, std::nullopt},
  };
  for (const Row& r : rows) {
    Fixture f;
    f.model->setSelection(r.before);
    f.model->applyVolumes(r.list);
    EXPECT_EQ(f.model->selection(), r.after) << r.name;
  }
  Fixture f;
  // "later" is not in the list that follows, so the ordinary repair picks "a". The remembered id
  // is dropped even so, or a much later listing could suddenly move the user's selection.
  f.model->setPendingNotificationSelection("later");
  f.model->applyVolumes({vol("a", "disk4")});
  EXPECT_EQ(f.model->selection(), "a");
  EXPECT_FALSE(f.model->pendingNotificationSelection());  // cleared by the first list in any case
}

TEST(AppModelRefreshTest, ArrivalsLeaveWhenTheirDiskIsListedAndOldLoopsStop) {
  LiveStarted f;
  ASSERT_EQ(f.live().arrivals.size(), 1u);
  f.live().arrivals[0].yield(DiskArrivalEvent::appeared({"disk7", "Stick", Connection::usb3()}));
  f.run();
  ASSERT_EQ(f.model->arrivals().size(), 1u);
  // This list has no volume on disk7, so the arriving disk stays on show. It goes with the next
  // list, where a volume's physical disk is disk7.
  f.model->applyVolumes({vol("a", "disk4")});
  EXPECT_EQ(f.model->arrivals().size(), 1u);
  f.model->applyVolumes({vol("s", "disk7")});
  EXPECT_TRUE(f.model->arrivals().empty());

  FakeLive& old = f.live();
  f.go(f.model->startBackend(true));
  old.arrivals[0].yield(DiskArrivalEvent::appeared({"disk8", "Late", Connection::usb3()}));
  f.run();
  EXPECT_TRUE(f.model->arrivals().empty());
}

TEST(AppModelRefreshTest, DemoReconnectionsAndEjectedDisks) {
  Fixture f;
  f.model->applyVolumes({vol("a", "disk4")});
  std::map<std::string, std::set<std::string>> disks{{"disk4", {"a"}}, {"disk5", {"b"}}};
  f.model->setEjected({"a", "b"}, disks);
  // The returning volume is unmounted. That is enough for it to count as reconnected and to leave
  // the ejected ids, but not to forget its disk, which needs a mounted volume on it.
  Volume b = vol("b", "disk5", "ntfs", MountState::unmounted);
  f.model->applyVolumes({vol("a", "disk4"), b});
  // "a" was listed before: no entry; "b" came back.
  EXPECT_EQ(titles(f.model->activity()), std::vector<std::string>{"Vol b reconnected"});
  EXPECT_EQ(f.model->ejectedIDs(), std::set<std::string>{"a"});
  // disk4 holds a mounted volume, so only disk5 stays remembered.
  EXPECT_EQ(f.model->ejectedDisks(), (std::map<std::string, std::set<std::string>>{{"disk5", {"b"}}}));
}

TEST(AppModelActivityTest, ABurstIsOneWriteOneSecondAfterItsStart) {
  LiveStarted f;
  int before = f.jobs;
  const async::Instant start = f.clock.now();
  for (int i = 0; i < 10; i++) {
    ActivityEntry e;
    e.kind = OperationKind::verify;
    e.title = "Verify " + std::to_string(i);
    e.result = OperationResult("ok", 0, "", OperationStatus::success);
    f.model->appendActivity(e);
    f.run(0.05);
  }
  f.model->logActivity("a note of the app");
  // Ten appends at 0.05 s steps take 0.5 s, and this brings the clock to 0.99 s after the first,
  // so nothing may be written yet. The next 0.02 s pass the one-second mark. If each append
  // restarted the timer, the write would come only near 1.45 s.
  f.run(0.49);
  EXPECT_EQ(f.jobs, before);
  f.run(0.02);
  ASSERT_EQ(f.jobs, before + 1);
  EXPECT_EQ(f.jobTimes.back() - start, async::seconds(1));
  EXPECT_EQ(f.fileRecords().size(), 10u);  // the note is not written
  f.run(5);
  EXPECT_EQ(f.jobs, before + 1);

  // Clearing while a save waits: no save, and the file is emptied.
  f.model->logActivity("x");
  ActivityEntry e;
  e.title = "y";
  e.result = OperationResult("ok", 0, "", OperationStatus::success);
  f.model->appendActivity(e);
  // The waiting save for "y" must not run after the clear, or it would bring the entry back. One
  // more job in total, before + 2, is the write that empties the file.
  f.model->clearActivity();
  f.run(2);
  EXPECT_EQ(f.jobs, before + 2);
  EXPECT_TRUE(f.fileRecords().empty());
}

// A save, a clear or a backend switch asked for while a write of the file
// runs waits for that write, so the file ends with the newest list whatever
// order the blocking writes would have finished in.
TEST(AppModelActivityTest, AWriteAskedForDuringAWriteRunsAfterItAndTheNewestListStays) {
  auto entry = [](const std::string& title) {
    ActivityEntry e;
    e.kind = OperationKind::verify;
    e.title = title;
    e.result = OperationResult("ok", 0, "", OperationStatus::success);
    return e;
  };
  // `next` is what happens while the first write is held, and `file` is what must be on disk once
  // everything has finished. The clear row expects an empty file, which fails if the held write of
  // "A" lands after the clearing.
  struct Row {
    const char* name;
    std::function<void(Fixture&)> next;
    std::vector<std::string> file;
  };
  const Row rows[] = {
      {"second save",
       [&](Fixture& f) {
         f.model->appendActivity(entry("B"));
         // Longer than the one-second save delay, so the second save is really due while the first
         // write is still held, and does not merely wait for its timer.
         f.run(1.5);
       },
       {"A", "B"}},
      {"clear", [](Fixture& f) { f.model->clearActivity(); f.run(1.5); }, {}},
      {"switch",
       [&](Fixture& f) {
         f.model->appendActivity(entry("B"));
         f.go(f.model->startBackend(false));
       },
       {"A", "B"}},
  };
  for (const Row& r : rows) {
    LiveStarted f;
    f.hold = true;
    const int before = f.jobs;
    f.model->appendActivity(entry("A"));
    f.run(1);
    ASSERT_EQ(f.jobs, before + 1) << r.name;  // the first write, held
    r.next(f);
    EXPECT_EQ(f.jobs, before + 1) << r.name;  // the next one waits for it
    // Release the newest held write first: only serialised writes end well.
    while (!f.gates.empty()) {
      // The gate is copied and popped before it is opened, because the resumed write may start the
      // next job, which adds a gate to the same vector. `hold` is still set, so that next write
      // parks as well and is let go by a later round of the loop.
      auto gate = f.gates.back();
      f.gates.pop_back();
      gate.yield(1);
      f.executor.runUntilIdle();
    }
    f.run();
    EXPECT_EQ(f.jobs, before + 2) << r.name;
    std::vector<std::string> onFile;
    for (const ActivityRecord& rec : f.fileRecords()) onFile.push_back(rec.title);
    EXPECT_EQ(onFile, r.file) << r.name;
  }
}

TEST(AppModelLoginTest, OfferAndToggle) {
  struct Row {
    const char* name;
    bool on, offered, failRegister, failMigrate;
    int registrations;
    std::vector<std::string> notes;
    bool enabled, offeredAfter;
  };
  // The offer is noted on the first run even if the item was already on, in which case no
  // registration is made. A failed registration still marks the offer as made, so it is not
  // repeated; a failed migration does not, so a later start tries again.
  const std::string offer = "Marrowby Drive will start at login. You can turn this off in Settings → General.";
  const Row rows[] = {
      {"first, off", false, false, false, false, 1, {offer}, true, true},
      {"first, on", true, false, false, false, 0, {offer}, true, true},
      {"second", false, true, false, false, 0, {}, false, true},
      {"register fails", false, false, true, false, 0, {"Could not update start at login: denied"}, false, true},
      {"migration fails", true, false, false, true, 0, {"Could not update start at login: old agent stuck"}, false,
       false},
  };
  for (const Row& r : rows) {
    auto login = std::make_shared<FakeLoginItem>();
    login->on = r.on;
    login->failRegister = r.failRegister;
    login->failMigrate = r.failMigrate;
    Fixture f(false, [&](AppModel::Options& o) { o.loginItem = login; });
    if (r.offered) f.defaults.set(true, "loginItemOffered");
    f.model->offerStartAtLogin();
    EXPECT_EQ(login->registrations, r.registrations) << r.name;
    EXPECT_EQ(titles(f.model->activity()), r.notes) << r.name;
    EXPECT_EQ(f.model->loginEnabled(), r.enabled) << r.name;
    EXPECT_EQ(f.defaults.object("loginItemOffered").has_value(), r.offeredAfter) << r.name;
  }
  auto login = std::make_shared<FakeLoginItem>();
  Fixture f(false, [&](AppModel::Options& o) { o.loginItem = login; });
  f.model->setStartAtLogin(true);
  EXPECT_TRUE(f.model->loginEnabled());
  login->failUnregister = true;
  f.model->setStartAtLogin(false);
  EXPECT_FALSE(f.model->loginEnabled());
  EXPECT_EQ(titles(f.model->activity()).back(), "Could not change start at login: denied");
  // No login item is set in this fixture's options, and turning the switch on must then leave it
  // off without needing one.
  Fixture none;
  none.model->setStartAtLogin(true);
  EXPECT_FALSE(none.model->loginEnabled());
}

TEST(AppModelLoginTest, XdgAutostartEntry) {
  char tmpl[] = "/tmp/autostart.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The autostart folder does not exist yet: only `dir` was made. registerItem therefore has to
  // create the folder as well as the entry.
  std::string path = dir + "/autostart/marrowby-drive.desktop";
  XdgAutostartLoginItem item(path, "/opt/Marrowby Drive/bin/app");
  EXPECT_FALSE(item.enabled());
  item.unregisterItem();  // nothing there: no error
  item.registerItem();
  EXPECT_TRUE(item.enabled());
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The program's path contains a blank, so the entry must quote it, or a desktop session would
  // take "/opt/Marrowby" as the command and the rest as arguments.
  EXPECT_NE(text.find("Exec=\"/opt/Marrowby Drive/bin/app\"\n"), std::string::npos) << text;
  // In a desktop entry, Hidden=true means that the entry is to be treated as deleted. The file
  // still exists at this point, so enabled() has to read it and cannot go by its presence.
  std::ofstream(path, std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(item.enabled());
  item.unregisterItem();
  EXPECT_FALSE(std::filesystem::exists(path));
  // Only HOME is answered, so the path falls back to .config below the home folder, which is the
  // standard's default when XDG_CONFIG_HOME is not set.
  EXPECT_EQ(XdgAutostartLoginItem::defaultEntryPath([](const std::string& n) -> std::optional<std::string> {
              if (n == "HOME") return "/home/u";
              return std::nullopt;
            }),
            "/home/u/.config/autostart/marrowby-drive.desktop");
  std::filesystem::remove_all(dir);
}

TEST(AppModelFreeSpaceTest, ClampingAndStaleResults) {
  struct Row {
    int64_t capacity;
    std::optional<int64_t> freeBytes;
    std::optional<int64_t> used;
  };
  // Used space is capacity minus free, kept between 0 and the capacity: 1000 and 400 give 600,
  // 5000 free gives 0, and -5 free gives 1000. A negative capacity gives 0. When nothing could be
  // measured, the listed 100 stays.
  const Row rows[] = {{1000, 400, 600}, {1000, 5000, 0}, {1000, -5, 1000}, {-10, 4, 0}, {1000, std::nullopt, 100}};
  for (const Row& r : rows) {
    Fixture f;
    Volume v = vol("a", "disk4");
    v.capacity = r.capacity;
    f.model->applyVolumes({v});
    f.model->applyFreeSpace("a", r.freeBytes, v.device, "/media/a");
    EXPECT_EQ(f.model->volumes()[0].used, r.used) << r.capacity;
  }
  Fixture f;
  f.model->applyVolumes({vol("a", "disk4")});
  // A measurement carries the device and mount point it was taken for. Both calls name volume "a",
  // but one of the two facts no longer fits the list, so neither may change the used space; taking
  // either would give 990.
  f.model->applyFreeSpace("a", 10, "disk4s1", "/media/elsewhere");  // remounted meanwhile
  f.model->applyFreeSpace("a", 10, "disk9s1", "/media/a");          // another device
  EXPECT_EQ(f.model->volumes()[0].used, 100);
}

TEST(AppModelFreeSpaceTest, LoopMeasuresLiveVisibleVolumesOneAtATime) {
  LiveStarted f;
  Volume unmounted = vol("u", "disk5", "ntfs", MountState::unmounted);
  // Of the three volumes only "a" can be measured: one is unmounted, and one has no capacity to
  // subtract from. Both have a mount point, so a loop that checked only for a path would add them
  // to `measured`.
  Volume empty = vol("e", "disk6");
  empty.capacity = 0;
  f.model->applyVolumes({vol("a", "disk4"), unmounted, empty});
  f.model->startFreeSpaceWatch();
  // The loop goes on ticking while the windows are hidden but measures nothing. Once they are
  // visible the next tick, within three seconds, measures without a new start of the watch.
  f.windowsVisible = false;
  f.run(3.1);
  EXPECT_TRUE(f.measured.empty());
  f.windowsVisible = true;
  f.hold = true;
  f.run(3);
  EXPECT_EQ(f.model->freeSpaceInFlight(), std::set<std::string>{"a"});
  f.model->freeSpaceKeyWindowChanged(true);  // a second measurement waits for the first
  f.run(3);
  // Neither the window change nor another three seconds adds a gate, because "a" is still in
  // flight. Without that mark a slow disk would collect one blocked job per tick.
  EXPECT_EQ(f.gates.size(), 1u);
  f.releaseJobs();
  EXPECT_EQ(f.measured, std::vector<std::string>{"/media/a"});
  EXPECT_EQ(f.model->volumes()[0].used, 600);
  EXPECT_TRUE(f.model->freeSpaceInFlight().empty());

  Fixture demo;
  demo.go(demo.model->start());
  demo.run(1);
  demo.model->refreshFreeSpace();
  demo.run(4);
  EXPECT_TRUE(demo.measured.empty());
}

TEST(AppModelUninstallTest, ARefusalMountsBackWhatWasUnmounted) {
  for (OperationStatus refusal : {OperationStatus::failed, OperationStatus::warning}) {
    LiveStarted f;
    Volume a = vol("a", "disk4");
    // The access is unknown for this volume, and the expected call is "mount a rw": when putting
    // it back, the model asks for writing if it has no record of the earlier access.
    a.access.reset();
    f.model->applyVolumes({a, vol("b", "disk5"), vol("c", "disk6"), vol("d", "disk7")});  // d: not ours
    f.live().unmountStatus["b"] = refusal;
    auto h = f.go(f.model->unmountForUninstall());
    ASSERT_EQ(f.live().listings.size(), 2u);
    f.live().answer(1, std::vector<Volume>{});
    f.run();
    ASSERT_TRUE(h.done());
    // The attempt stops at the first refusal, so "c" is never unmounted, and only "a", which
    // really was, is mounted again. "d" does not appear because its mount point is not among the
    // product's. A warning is treated as a refusal just like a failure.
    EXPECT_EQ(f.live().calls, (std::vector<std::string>{"unmount a", "unmount b", "mount a rw"}));
    EXPECT_EQ(*h.result(), std::optional<std::string>("“Vol b” could not be unmounted: busy: files open"));
  }
  // The text has the format of Linux's mountinfo. The type after the dash decides, so plain
  // fuseblk is left out, and the optional shared:3 field must not shift the reading. \040 is the
  // octal escape for a blank and is decoded; \9x is no octal escape and stays as it is.
  EXPECT_EQ(AppModel::productMountPoints("21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                         "40 21 0:50 / /media/My\\040Disk rw - fuseblk.qntfs /dev/sdb1 rw\n"
                                         "41 21 0:51 / /media/c rw shared:3 - fuse.qntfs /dev/sdc1 rw\n"
                                         "42 21 0:52 / /media/d rw - fuseblk /dev/sdd1 rw\n"
                                         "43 21 0:53 / /media/odd\\9x rw - fuse.qntfs /dev/sde1 rw\n"),
            (std::vector<std::string>{"/media/My Disk", "/media/c", "/media/odd\\9x"}));
  Fixture demo;
  auto h = demo.go(demo.model->unmountForUninstall());
  EXPECT_TRUE(h.done());
  EXPECT_EQ(*h.result(), std::nullopt);
}

TEST(AppModelWakeTest, OneCycleStartsItsWatchesOnceAndUnlocksEachVolumeOnce) {
  LiveStarted f;
  // U1 is reported twice in one list, and one unlock is expected for it. A second attempt would
  // show in calls and add another activity line.
  f.live().locked = {{"U1", "Photos"}, {"U1", "Photos"}, {"U2", "Work"}};
  f.live().mounting = {"a"};
  f.wake.yield(WakeEvent::active);
  f.wake.yield(WakeEvent::active);
  f.run();
  EXPECT_EQ(f.live().lockedReads, 1);
  EXPECT_EQ(f.live().mountingReads, 1);
  EXPECT_EQ(f.model->sleepMounting(), std::set<std::string>{"a"});
  EXPECT_EQ(titles(f.model->activity()),
            (std::vector<std::string>{"“Photos” unlocked after sleep", "“Work” unlocked after sleep"}));
  EXPECT_EQ(f.live().calls, (std::vector<std::string>{"unlock U1", "unlock U2"}));

  // A mount-back list that never empties is followed for 300 s at most.
  f.run(299);
  EXPECT_EQ(f.model->sleepMounting(), std::set<std::string>{"a"});
  // The clock is now at 301 s, past the 300 s limit, so the mark is cleared although the backend
  // still reports "a". Reads every 2 s from 0 to 298 make 298 / 2 + 1 = 150.
  f.run(2);
  EXPECT_TRUE(f.model->sleepMounting().empty());
  EXPECT_EQ(f.live().mountingReads, 150);  // 0, 2, ..., 298 s
}

TEST(AppModelWakeTest, AVolumeThatStaysLockedIsNoticedUnlessTheUserSaidNo) {
  // The preference is tried unset and set to false. Unset must behave as yes, so the notice is
  // expected there. The activity entry appears in both cases, because the setting governs notices
  // only.
  for (std::optional<bool> wanted : {std::optional<bool>(), std::optional<bool>(false)}) {
    LiveStarted f;
    if (wanted) f.defaults.set(*wanted, "notify.failures");
    f.live().locked = {{"U1", "Photos"}, {"U2", "Work"}};
    f.live().unlockFails = {"U2"};
    f.wake.yield(WakeEvent::active);
    f.run();
    EXPECT_EQ(titles(f.model->activity()),
              (std::vector<std::string>{"“Photos” unlocked after sleep", "“Work” stays locked"}));
    EXPECT_EQ(f.model->activity()[1].code, MDCode::H113);
    if (wanted) {
      EXPECT_TRUE(f.notices.empty());
    } else {
      EXPECT_EQ(f.notices,
                std::vector<std::string>{"U2 | “Work” stays locked | Open Marrowby Drive to see the disk. (MD-H113)"});
    }
  }
}

TEST(AppModelWakeTest, ASleepDuringABackendCallDropsTheAnswer) {
  LiveStarted f;
  f.live().locked = {{"U1", "Photos"}};
  f.live().holdLocked = true;
  f.wake.yield(WakeEvent::active);
  f.run();
  ASSERT_EQ(f.live().lockedGates.size(), 1u);
  f.wake.yield(WakeEvent::sleeping);
  f.run();
  // The old question is answered now, with "Photos" in the list. The machine has gone to sleep
  // since it was asked, so the model must neither unlock the volume nor write about it.
  f.live().lockedGates[0].yield(1);
  f.run();
  EXPECT_TRUE(f.model->activity().empty());
  EXPECT_TRUE(f.live().calls.empty());
  EXPECT_FALSE(f.model->wakeStarted());
}

TEST(AppModelWakeTest, LockedListsLateInTheWindow) {
  struct Row {
    double lockedFrom;
    bool handled;
  };
  // Reads at 0, 5, ..., 300 s: a list there at 290 s is handled at its
  // read, one at 300 s at the last read; the empty read at 300 s (less
  // than 5 s left) ends the watch, so a list at 301 s is never seen.
  for (Row r : {Row{290, true}, Row{300, true}, Row{301, false}}) {
    LiveStarted f;
    f.live().locked = {{"U1", "Photos"}};
    // A point on the virtual clock counted from now, because the fixture may already have moved
    // the clock before the wake.
    f.live().lockedFrom = f.clock.now() + async::seconds(r.lockedFrom);
    f.wake.yield(WakeEvent::active);
    f.run(400);
    EXPECT_EQ(f.live().calls.size(), r.handled ? 1u : 0u) << r.lockedFrom;
    // At one read every 5 s from 0, a list handled at 290 s takes 290 / 5 + 1 = 59 reads. The
    // other two rows go through to 300 s and take 300 / 5 + 1 = 61.
    EXPECT_EQ(f.live().lockedReads, r.lockedFrom == 290 ? 59 : 61) << r.lockedFrom;
  }
}

TEST(AppModelWakeTest, SleepPreferenceChanges) {
  LiveStarted f;
  ASSERT_EQ(f.model->sleepUnmount(), true);
  f.go(f.model->setSleepUnmount(true));  // already so: no backend call
  EXPECT_TRUE(f.live().calls.empty());
  f.live().setSleepStatus = OperationStatus::warning;  // a warning is a failure
  // After the change the helper reports no value. The model takes what is read back and not the
  // value that was asked for, so the setting becomes unknown, and with an unknown setting neither
  // sleep control may be used.
  f.live().sleepUnmountValue = std::nullopt;
  f.go(f.model->setSleepUnmount(false));
  f.run();
  EXPECT_EQ(f.live().calls, std::vector<std::string>{"sleep off"});
  EXPECT_EQ(f.model->sleepUnmount(), std::nullopt);  // as the helper reports it
  ASSERT_EQ(f.model->activity().size(), 1u);
  EXPECT_EQ(f.model->activity()[0].title, "Could not change sleep preference");
  EXPECT_EQ(f.model->activity()[0].code, MDCode::H113);
  EXPECT_EQ(f.sensorLog.back(), "failure MD-H113");  // the helper's answer reaches the sensors
  EXPECT_FALSE(f.model->canChangeSleepUnmount());
  EXPECT_FALSE(f.model->canChangeSleepExternal());
}


// Runs the executor, with real time for the helper reads on threads of
// their own, until `done` (at most 10 s).
void pumpUntil(Fixture& f, const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) {
    f.executor.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void publishAllReady(ReadinessBus& bus) {
  for (ReadinessFactID id : {ReadinessFactID::helperRegistration, ReadinessFactID::helperLink,
                             ReadinessFactID::moduleBundled, ReadinessFactID::moduleEnabled,
                             ReadinessFactID::tccRemovable, ReadinessFactID::updateChannel,
                             ReadinessFactID::appBundleCurrent}) {
    bus.publish(id, ReadinessState::ready());
  }
  // Published a second time on purpose: the later publication adds the phase that the restart
  // action asks for, which the plain one in the loop does not carry.
  bus.publish(ReadinessFactID::updateChannel, ReadinessState::ready(), {{"phase", "staged"}});  // may restart
}

TEST(AppModelAdmissionTest, TheGateOpensOnlyWhereItShouldAndReportsOneEntryPerRefusal) {
  struct Row {
    bool live, managesHelper, forTesting, allowed;
  } rows[] = {
      {false, true, false, true},   // demo: open
      {true, false, false, true},   // the helper is not ours to manage: open
      {false, false, true, false},  // the test switch applies the rules anyway
      {true, true, false, false},   // live and managed: the rules apply
  };
  for (const Row& r : rows) {
    Fixture f(r.live, [&](AppModel::Options& o) {
      o.managesHelper = r.managesHelper;
      o.loginItem = std::make_shared<FakeLoginItem>();
    });
    // Set before the start, and independent of live or demo. It lets the third row check the rules
    // on a demo model, where the gate would otherwise be open.
    f.model->setReadinessAdmissionForTesting(r.forTesting);
    f.go(f.model->startBackend(r.live));
    if (r.live) f.live().answer(0, std::vector<Volume>{});
    f.run();
    const auto action = ReadinessAction::of(ReadinessAction::Kind::restartToUpdate);
    f.model->readiness().publish(ReadinessFactID::helperLink, ReadinessState::notReady("no answer", "MD-H113"));
    Admission a = f.model->admission(action);
    EXPECT_EQ(a.kind == Admission::Kind::allowed, r.allowed) << r.live << r.managesHelper << r.forTesting;
    // admission only answers. The entries counted further down can therefore come only from the
    // two admitOrReport calls.
    EXPECT_TRUE(f.model->activity().empty());
    int presented = 0;
    f.model->observe([&](AppModel::Property p) { presented += p == AppModel::Property::activityPresented; });
    EXPECT_EQ(f.model->admitOrReport(action), r.allowed);
    EXPECT_EQ(f.model->admitOrReport(action), r.allowed);
    if (r.allowed) {
      EXPECT_TRUE(f.model->activity().empty());
      EXPECT_FALSE(f.model->activityPresented());
      continue;
    }
    std::optional<Blocker> first = a.firstBlocker();
    ASSERT_TRUE(first);
    ASSERT_EQ(f.model->activity().size(), 2u);  // one per refusal
    EXPECT_EQ(f.model->activity()[0].title, first->text);
    EXPECT_EQ(f.model->activity()[0].code, first->code);
    EXPECT_EQ(f.model->activity()[0].volumeName, std::string(kProductName));
    EXPECT_EQ(first->code, MDCode::H113);
    EXPECT_TRUE(f.model->activityPresented());
    EXPECT_EQ(presented, 1);  // told only when it turned true

    // With every fact ready the same action passes and adds nothing.
    publishAllReady(f.model->readiness());
    EXPECT_TRUE(f.model->admitOrReport(action));
    EXPECT_EQ(f.model->activity().size(), 2u);
  }
}

// The model gets the channel from a factory and shares its ownership, so the counts are kept in
// the test's own variables, reached through pointers. They must outlive the model, which is why
// the test declares them before its fixture.
class CountingChannel final : public AppModel::UpdateChannel {
 public:
  CountingChannel(int* checks, int* restarts) : checks_(checks), restarts_(restarts) {}
  void start() override {}
  void restartToUpdate() override { (*restarts_)++; }
  Task<void> check() override {
    (*checks_)++;
    co_return;
  }

 private:
  int* checks_;
  int* restarts_;
};

TEST(AppModelAdmissionTest, BlockedActionsTouchNeitherTheHelperNorTheChannel) {
  int channelChecks = 0, channelRestarts = 0;
  Fixture f(true, [&](AppModel::Options& o) {
    o.managesHelper = true;
    o.loginItem = std::make_shared<FakeLoginItem>();
    o.availableEngines = [] { return std::vector<FileSystemEngine>{FileSystemEngine::fskit}; };
    o.makeChannel = [&](AppModel::ChannelNotify) {
      return std::make_shared<CountingChannel>(&channelChecks, &channelRestarts);
    };
  });
  f.go(f.model->startBackend(true));
  f.live().answer(0, std::vector<Volume>{});
  f.run();
  f.model->readiness().publish(ReadinessFactID::helperLink, ReadinessState::notReady("no answer", "MD-H113"));
  ASSERT_EQ(f.model->activeEngine(), FileSystemEngine::fskit);  // the sleep action concerns the module
  EXPECT_EQ(f.model->sleepUnmount(), true);
  EXPECT_FALSE(f.model->canChangeSleepUnmount());  // asks, records nothing
  EXPECT_TRUE(f.model->activity().empty());

  f.go(f.model->setSleepUnmount(false));
  f.go(f.model->restartToUpdate());
  f.go(f.model->checkForUpdates());
  f.go(f.model->installUpdateNow());
  f.run();
  EXPECT_TRUE(f.live().calls.empty());
  EXPECT_EQ(f.model->sleepUnmount(), true);
  EXPECT_EQ(channelChecks, 0);
  EXPECT_EQ(channelRestarts, 0);
  // One entry for each of the four refused actions, and none from the canChange question before
  // them. Together with the zero counts this shows that each refusal came before any call to the
  // backend, the channel or the updater.
  EXPECT_EQ(f.model->activity().size(), 4u);
  EXPECT_FALSE(f.model->updater().lastCheckedAt());
  EXPECT_FALSE(f.model->updater().updateCheckFailure());  // the updater was never asked

  publishAllReady(f.model->readiness());
  EXPECT_TRUE(f.model->canChangeSleepUnmount());
  f.go(f.model->setSleepUnmount(false));
  f.go(f.model->restartToUpdate());
  // Spawned and pumped in real time, because the check reads the helper on another thread, and a
  // single drain of the executor could end before that answer is back.
  auto check = async::spawn(f.runtime, f.model->checkForUpdates());
  pumpUntil(f, [&] { return check.done(); });
  EXPECT_EQ(f.live().calls, std::vector<std::string>{"sleep off"});
  EXPECT_EQ(channelRestarts, 1);
  EXPECT_EQ(channelChecks, 1);
  // Both checks ran: this model has no update source configured.
  EXPECT_EQ(f.model->updater().updateCheckFailure(), "No update source is configured.");
}

TEST(AppModelNoticeTest, ClicksRouteToTheirWindowAndVolume) {
  std::vector<std::string> shown;
  Fixture f(true, [&](AppModel::Options& o) {
    o.showMainWindow = [&] { shown.push_back("main"); };
    o.showAbout = [&] { shown.push_back("about"); };
  });
  f.go(f.model->startBackend(true));
  // During the first loading: a volume not listed yet is remembered.
  f.model->openNotification("late");
  EXPECT_EQ(f.model->pendingNotificationSelection(), "late");
  f.live().answer(0, std::vector<Volume>{vol("a", "disk4"), vol("late", "disk5")});
  f.run();
  EXPECT_EQ(f.model->selection(), "late");
  EXPECT_FALSE(f.model->pendingNotificationSelection());

  struct Row {
    std::optional<std::string> id;
    std::string window;
    std::string selection;
  } rows[] = {
      {std::nullopt, "main", "late"},
      {"quillmere.update", "about", "late"},
      {"a", "main", "a"},
      {"gone", "main", "a"},  // loaded: dropped, nothing remembered
  };
  // The rows build on one another, because the model is shared. The selection "late" comes from
  // the listing above, the third row moves it to "a", and the last one expects that "a" to be left
  // alone.
  for (const Row& r : rows) {
    shown.clear();
    f.model->openNotification(r.id);
    EXPECT_EQ(shown, std::vector<std::string>{r.window}) << r.id.value_or("none");
    EXPECT_EQ(f.model->selection(), r.selection) << r.id.value_or("none");
    EXPECT_FALSE(f.model->pendingNotificationSelection());
  }
}

TEST(AppModelNoticeTest, TimeMachineStateAndTheOpenFilesHook) {
  Fixture f(true);
  f.go(f.model->startBackend(true));
  // Set before the listing is answered, because the state is read once that listing has been
  // applied; a later assignment would be seen only by the next refresh.
  f.live().timeMachine.destinations = {{"Backups", "/media/a"}};
  f.live().answer(0, std::vector<Volume>{vol("a", "disk4")});
  f.run();
  EXPECT_EQ(f.live().timeMachineReads, 1);  // after the applied listing
  EXPECT_EQ(f.model->timeMachine().destinations.size(), 1u);
  int told = 0;
  f.model->observe([&](AppModel::Property p) { told += p == AppModel::Property::timeMachine; });
  f.go(f.model->refreshTimeMachine());
  EXPECT_EQ(told, 0);  // the same answer wakes nobody
  f.live().timeMachine.backupRunning = true;
  f.go(f.model->refreshTimeMachine());
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(f.model->timeMachine().backupRunning);

  // The open-files hook acts only in a self-test on the demo backend.
  for (bool selfTest : {false, true}) {
    Fixture d(false, [&](AppModel::Options& o) { o.selfTest = selfTest; });
    d.go(d.model->startBackend(false));
    d.run(0.1);
    const std::string id = d.model->volumes().front().id;
    d.model->simulateOpenFiles(id);
    d.run(0.1);
    // The flag is looked up in the mock's own volumes and not in the model's, since the hook acts
    // on the backend.
    auto* mock = dynamic_cast<MockBackend*>(d.model->backend().get());
    ASSERT_NE(mock, nullptr);
    auto v = std::find_if(mock->volumes.begin(), mock->volumes.end(), [&](const Volume& x) { return x.id == id; });
    EXPECT_EQ(v->inUse, selfTest);
  }
  f.model->simulateOpenFiles("a");  // live: nothing to do
}

TEST(AppModelModuleTest, EnablementOutcomesAndTheModuleState) {
  using Kind = FSKitModuleEnablement::Result::Kind;
  constexpr const char* kAdvice =
      "Turn on Marrowby Drive in System Settings → General → Login Items & Extensions → File System Extensions. "
      "Until then NTFS disks are read-only.";
  // `state` is what the module check reports after the attempt, and empty means it stays silent. A
  // failed attempt with the module on anyway adds no activity, while a successful one with the
  // module still off adds the advice.
  struct Row {
    Kind kind;
    std::optional<bool> state;  // none: the check never answers
    std::vector<std::string> titles;
    std::string stateLine;
  } rows[] = {
      {Kind::alreadyEnabled, true, {}, "fskit=true writeFailed=0"},
      {Kind::failed, std::nullopt, {"settings not writable"}, "fskit=unknown writeFailed=1"},
      {Kind::failed, true, {}, "fskit=true writeFailed=1"},
      {Kind::enabled, false, {"FSKit module enabled; launchctl kickstart exited 0.", kAdvice},
       "fskit=false writeFailed=0"},
      {Kind::enabled, true, {"FSKit module enabled; launchctl kickstart exited 0."}, "fskit=true writeFailed=0"},
  };
  for (const Row& r : rows) {
    std::vector<std::string> logLines;
    std::vector<bool> reported;
    int enables = 0;
    std::vector<AsyncStream<int>::Continuation> never;
    async::Executor* executor = nullptr;
    Fixture f(true, [&](AppModel::Options& o) {
      o.managesHelper = true;
      o.loginItem = std::make_shared<FakeLoginItem>();
      o.moduleBundled = [] { return true; };
      o.enableModule = [&] {
        enables++;
        return std::pair{FSKitModuleEnablement::Result{r.kind, r.kind == Kind::failed ? "settings not writable" : ""},
                         r.kind == Kind::failed ? std::optional(MDCode::H113) : std::nullopt};
      };
      o.moduleEnabled = [&, state = r.state]() -> Task<std::optional<bool>> {
        if (!state) {
          // The continuation goes into a vector of the test, so the stream stays open and the
          // check stays unanswered. `executor` can be filled in after the fixture is built because
          // this body runs only once a backend is started.
          auto s = AsyncStream<int>::make(*executor, [&](const auto& c) { never.push_back(c); });
          auto g = co_await s.next();
          (void)g;
        }
        co_return state;
      };
      o.reportModuleEnabled = [&](bool on) { reported.push_back(on); };
      o.log = [&](const std::string& category, const std::string& line) {
        if (category == "automount") logLines.push_back(line);
      };
    });
    executor = &f.executor;
    f.writeFile({"earlier"});  // the notes come after the loaded file
    f.go(f.model->startBackend(true));
    f.run(9.9);
    EXPECT_EQ(f.lives.size(), 1u);
    // With an answer the listing is asked for at once. Without one the start waits: at 9.9 s there
    // is no listing, and at 10.1 s there is, so a silent check delays the first list but does not
    // block it.
    EXPECT_EQ(f.live().listings.size(), r.state ? 1u : 0u);  // waits up to 10 s for the state
    f.run(0.2);
    ASSERT_EQ(f.live().listings.size(), 1u);
    f.live().answer(0, std::vector<Volume>{});
    f.run();
    std::vector<std::string> want{"earlier"};
    want.insert(want.end(), r.titles.begin(), r.titles.end());
    EXPECT_EQ(titles(f.model->activity()), want) << r.stateLine;
    if (r.kind == Kind::failed && !r.state) {
      EXPECT_EQ(f.model->activity()[1].code, MDCode::H113);
    }
    ASSERT_GE(logLines.size(), 2u);
    EXPECT_EQ(logLines.back(), "automount setup: real=1 attempted=1 failed=1 engine=kext");
    EXPECT_EQ(logLines[logLines.size() - 2], "module state: " + r.stateLine + " automountOff=1");
    // A failed attempt writes one line of its own in addition to the two state lines, which is why
    // the checks above count from the end of the log.
    EXPECT_EQ(logLines.size(), r.kind == Kind::failed ? 3u : 2u);
    pumpUntil(f, [&] { return reported.size() == (r.state ? 1u : 0u); });
    EXPECT_EQ(reported.size(), r.state ? 1u : 0u);
    EXPECT_EQ(f.model->fskitEnablementResult()->kind, r.kind);

    // Once per model: demo and back runs it no more.
    f.go(f.model->startBackend(false));
    f.run(0.1);
    f.go(f.model->startBackend(true));
    // The listing can be answered straight away even in the row whose check stays silent, so the
    // second live start does not sit through the ten seconds again.
    f.live().answer(0, std::vector<Volume>{});
    f.run(11);
    EXPECT_EQ(enables, 1);
  }
}

TEST(AppModelModuleTest, NoEnablementWithoutTheModuleOrInASelfTest) {
  struct Row {
    bool bundled, selfTest;
  } rows[] = {{false, false}, {true, true}};
  for (const Row& r : rows) {
    int enables = 0, bundledAsked = 0;
    bool selfTestRun = r.selfTest;
    std::vector<std::string> setupLines;
    Fixture f(false, [&](AppModel::Options& o) {
      o.selfTest = selfTestRun;
      o.log = [&](const std::string&, const std::string& line) { setupLines.push_back(line); };
      o.moduleBundled = [&, b = r.bundled] {
        bundledAsked++;
        return b;
      };
      o.enableModule = [&] {
        enables++;
        return std::pair{FSKitModuleEnablement::Result{}, std::optional<MDCode>()};
      };
    });
    f.go(f.model->startBackend(false));
    f.run(0.1);
    f.go(f.model->startBackend(false));
    f.run(0.1);
    EXPECT_EQ(enables, 0);
    EXPECT_FALSE(f.model->fskitEnablementAttempted());
    // A bundle without the module does not use up the one attempt: each of the two starts looks
    // again, so a module that appears later can still be turned on. In a self-test the question is
    // not even asked.
    EXPECT_EQ(bundledAsked, r.selfTest ? 0 : 2);  // a missing module is looked for again
    EXPECT_EQ(setupLines.back(), "automount setup: real=0 attempted=0 failed=1 engine=kext");
  }
}

class CountingSource final : public UpdateSource {
 public:
  int reads = 0;
  async::Task<std::optional<UpdatePackage>> newest() override {
    ++reads;
    co_return std::nullopt;
  }
};

// Stands in for the folder watch: the test calls `changed` itself when it wants an event. The
// callback is set only between start and stop, so a filled `changed` also proves that the model's
// watcher has started it.
class FakeFolderEvents final : public WatchHandle {
 public:
  std::function<void()> changed;
  void start(std::function<void()> fn) override { changed = std::move(fn); }
  void stop() override { changed = nullptr; }
};

TEST(AppModelUpdaterTest, CallbacksReachTheBackendTheActivityAndTheNotices) {
  std::vector<std::string> notices;
  Fixture f(false, [&](AppModel::Options& o) {
    o.selfTest = true;
    o.productVersion = "1.0";
    o.productBuild = 10;
    o.postNotice = [&](const std::string& title, const std::string& text, const std::string& id) {
      notices.push_back(id + " | " + title + " | " + text);
    };
  });
  f.go(f.model->startBackend(false));
  f.run(0.1);
  auto* mock = dynamic_cast<MockBackend*>(f.model->backend().get());
  ASSERT_NE(mock, nullptr);
  // The start's check asks the demo backend's simulated helper.
  pumpUntil(f, [&] { return !f.model->updateCheckPending(); });
  EXPECT_EQ(f.model->updater().installedHelper(), mock->helperVersion());

  // An offer of an older helper and a driver: one notice, with the update id.
  mock->setHelperVersion("0.0.1");
  mock->setDriverUpdate(mockAvailableDriverFacts());
  auto check = async::spawn(f.runtime, f.model->updater().check());
  pumpUntil(f, [&] { return check.done(); });
  ASSERT_EQ(notices.size(), 1u);
  // rfind with position 0 can match only at the beginning, so this tests the prefix; the text
  // behind it depends on what is offered.
  EXPECT_EQ(notices[0].rfind("quillmere.update | Marrowby Drive update ready | ", 0), 0u) << notices[0];

  // An install that the helper refuses is reported with the failure's code.
  mock->setNextUpdateFailure("refused by the test");
  auto failing = async::spawn(f.runtime, f.model->installUpdateNow());
  // Both conditions are needed: the notice may be posted after the install task has finished, and
  // the next step reads it.
  pumpUntil(f, [&] { return failing.done() && notices.size() == 2; });
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].rfind("quillmere.update | Marrowby Drive could not finish updating | ", 0), 0u);
  EXPECT_NE(notices[1].find("refused by the test"), std::string::npos) << notices[1];
  // The failure's code, when it has one, closes the text.
  std::optional<MDCode> code = f.model->updater().failureCode();
  const std::string suffix = code ? " (" + std::string(helperkit::rawValue(*code)) + ")" : "";
  // Covers both outcomes: with a code the text must end in it, and without one no code may appear
  // anywhere in the text.
  EXPECT_TRUE(notices[1].ends_with(suffix) && (code || notices[1].find("(MD-") == std::string::npos)) << notices[1];

  // A driver waiting for a restart: the demo's restart is an activity note.
  mock->setNextUpdateFailure(std::nullopt);
  auto install = async::spawn(f.runtime, f.model->installUpdateNow());
  pumpUntil(f, [&] { return install.done() && f.model->updater().canRestart(); });
  ASSERT_TRUE(f.model->updater().canRestart());
  f.model->updater().restartNow();
  ASSERT_FALSE(f.model->activity().empty());
  EXPECT_EQ(f.model->activity().back().title, "Restart requested (mock)");
  EXPECT_FALSE(f.model->activity().back().code);
}

// managesHelper is left at its default, and that alone keeps the source factory from being called.
// The helper comparison is unavailable because FakeLive hands out the offline system when nothing
// is scripted.
TEST(AppModelUpdaterTest, AnUnmanagedLiveModelGetsNoSourceAndTheOfflineSystem) {
  int sources = 0;
  auto source = std::make_shared<CountingSource>();
  Fixture f(true, [&](AppModel::Options& o) {
    o.bundleUpdateSource = [&] {
      sources++;
      return source;
    };
  });
  f.go(f.model->startBackend(true));
  f.live().answer(0, std::vector<Volume>{});
  f.run();
  EXPECT_FALSE(f.model->updateCheckPending());  // no check at start for this model
  auto check = async::spawn(f.runtime, f.model->checkForUpdates());
  pumpUntil(f, [&] { return check.done(); });
  EXPECT_EQ(sources, 0);
  EXPECT_EQ(f.model->updater().updateCheckFailure(), "No update source is configured.");
  auto refresh = async::spawn(f.runtime, f.model->updater().refresh());
  pumpUntil(f, [&] { return refresh.done(); });
  EXPECT_EQ(f.model->updater().helperCompare(), HelperCompare::unavailable);
}

TEST(AppModelUpdaterTest, ABundleChangeRepublishesTheModuleAndReadsTheSource) {
  auto source = std::make_shared<CountingSource>();
  auto events = std::make_shared<FakeFolderEvents>();
  bool bundled = true;
  Fixture f(true, [&](AppModel::Options& o) {
    o.managesHelper = true;
    o.loginItem = std::make_shared<FakeLoginItem>();
    o.bundleUpdateSource = [&] { return source; };
    o.bundleFolderEvents = [&] { return events; };
    o.moduleBundled = [&] { return bundled; };
  });
  f.go(f.model->startBackend(true));
  f.live().answer(0, std::vector<Volume>{});
  f.run();
  pumpUntil(f, [&] { return !f.model->updateCheckPending(); });
  ASSERT_NE(f.model->updateWatcher(), nullptr);
  ASSERT_TRUE(events->changed);
  // The check at the start may already have read the source, so later reads are counted from here.
  const int before = source->reads;

  bundled = false;  // the new bundle lacks the module
  events->changed();
  f.run(1);
  events->changed();
  // The second event came 1 s after the first, and the quiet period counts from the latest one:
  // 2.9 s after it nothing is read, although 3.9 s have passed since the first. At 3.1 s one read
  // covers both events.
  f.run(2.9);
  EXPECT_EQ(source->reads, before);  // still within the quiet period
  f.run(0.2);
  pumpUntil(f, [&] { return source->reads > before; });
  EXPECT_EQ(source->reads, before + 1);
  ReadinessFact fact = f.model->readiness().fact(ReadinessFactID::moduleBundled);
  EXPECT_EQ(fact.state, ReadinessState::notReady("missing"));

  // A second backend start keeps the one watcher.
  UpdateWatcher* watcher = f.model->updateWatcher();
  f.go(f.model->startBackend(true));
  f.live().answer(0, std::vector<Volume>{});
  f.run();
  pumpUntil(f, [&] { return !f.model->updateCheckPending(); });
  EXPECT_EQ(f.model->updateWatcher(), watcher);
}

TEST(AppModelUpdaterTest, AFailedLiveUpdateTellsTheSensorsAndTheUserItsCode) {
  std::vector<std::string> notices;
  // Atomic because the helper is read on a thread of its own, while the test looks at the counts
  // from the main one.
  std::atomic<int> restarts{0}, reads{0};
  Fixture f(true, [&](AppModel::Options& o) {
    o.managesHelper = true;
    o.loginItem = std::make_shared<FakeLoginItem>();
    o.postNotice = [&](const std::string& title, const std::string& text, const std::string&) {
      notices.push_back(title + " | " + text);
    };
  });
  f.go(f.model->startBackend(true));
  // A helper that never comes back after its restart: always the old pid.
  QuillmereUpdateSystem stuck = QuillmereUpdateSystem::offline();
  stuck.restartForUpdate = [&] { restarts++; };
  stuck.readHelper = [&] {
    reads++;
    helperkit::HelperStatus s;
    s.helperVersion = "0.0.1";
    // The pid never changes, so the restart looks as if it had not happened. With the sleep doing
    // nothing, the updater goes through its waiting rounds at once, reads more than once and then
    // gives up with a code.
    s.pid = 5;
    return s;
  };
  stuck.sleep = [](std::chrono::nanoseconds) {};
  // In place before the listing is answered, so the start continues with this system and not with
  // the offline one.
  f.live().scriptedUpdate = stuck;
  f.live().answer(0, std::vector<Volume>{});
  f.run();
  pumpUntil(f, [&] { return !f.model->updateCheckPending(); });
  publishAllReady(f.model->readiness());
  f.model->readiness().publish(ReadinessFactID::helperLink, ReadinessState::ready(),
                               {{"version", "0.0.1"}, {"pid", "5"}});
  auto install = async::spawn(f.runtime, f.model->installUpdateNow());
  pumpUntil(f, [&] { return install.done() && !notices.empty(); });
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_GT(reads.load(), 1);
  std::optional<MDCode> code = f.model->updater().failureCode();
  ASSERT_TRUE(code);
  const std::string codeText(helperkit::rawValue(*code));
  EXPECT_EQ(f.sensorLog.back(), "failure " + codeText);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("Marrowby Drive could not finish updating | ", 0), 0u) << notices[0];
  EXPECT_TRUE(notices[0].ends_with(" (" + codeText + ")")) << notices[0];
}

TEST(AppModelEngineTest, EngineRefreshAddonFollowUpAndTheMismatchHook) {
  std::vector<FileSystemEngine> offered{FileSystemEngine::kext};
  std::vector<std::optional<std::string>> addonCalls;
  bool addonWorks = true;
  Fixture f(false, [&](AppModel::Options& o) {
    o.selfTest = true;
    o.availableEngines = [&] { return offered; };
    o.addonInstallOrRemove = [&](std::optional<std::string> path) -> Task<bool> {
      addonCalls.push_back(path);
      co_return addonWorks;
    };
  });
  f.go(f.model->startBackend(false));
  pumpUntil(f, [&] { return !f.model->updateCheckPending(); });
  EXPECT_TRUE(f.model->engineFactsRead());
  int active = 0;
  f.model->observe([&](AppModel::Property p) { active += p == AppModel::Property::activeEngine; });
  offered = {FileSystemEngine::kext, FileSystemEngine::fskit};
  // The offer grows, but the active engine is still kext, so observers of it hear nothing. Only
  // when kext leaves the offer does the active engine change, and then exactly once.
  f.model->refreshEngines();
  EXPECT_EQ(active, 0);  // still kext: nobody told
  EXPECT_EQ(f.model->availableEngines().size(), 2u);
  offered = {FileSystemEngine::fskit};
  f.model->refreshEngines();
  EXPECT_EQ(active, 1);
  EXPECT_EQ(f.model->activeEngine(), FileSystemEngine::fskit);

  // The add-on: a failure stops at once; a removal never sets the note; an
  // install with no kext in the system does.
  auto* mock = dynamic_cast<MockBackend*>(f.model->backend().get());
  // Facts of a current driver with the installed kext taken out: the install then succeeds, yet no
  // kext is found in the system, which is the one case in the table where the note is set.
  DriverUpdateFacts noKext = DriverUpdateFacts::mockCurrent();
  noKext.installedKext.reset();
  mock->setDriverUpdate(noKext);
  struct Row {
    bool works;
    std::optional<std::string> path;
    bool note;
  } rows[] = {{false, "/tmp/addon.pkg", false}, {true, std::nullopt, false}, {true, "/tmp/addon.pkg", true}};
  for (const Row& r : rows) {
    addonWorks = r.works;
    const uint64_t revision = f.model->refreshRevision();
    auto t = async::spawn(f.runtime, f.model->installAddon(r.path));
    pumpUntil(f, [&] { return t.done(); });
    ASSERT_TRUE(t.done());
    // The revision moves only if the add-on step worked, so a failure stops before the follow-up
    // refresh. The removal row does refresh, but leaves the note empty.
    EXPECT_EQ(f.model->refreshRevision() > revision, r.works) << r.path.value_or("remove");
    EXPECT_EQ(f.model->addonNote().has_value(), r.note) << r.path.value_or("remove");
  }
  EXPECT_EQ(addonCalls.size(), 3u);

  // The self-test's driver mismatch shows in the engine facts at once.
  auto mismatch = async::spawn(f.runtime, f.model->setMockDriverUUIDMismatch(true));
  pumpUntil(f, [&] { return mismatch.done(); });
  ASSERT_FALSE(f.model->engines().empty());
  EXPECT_TRUE(f.model->engines()[0].restartNeeded());
  EXPECT_EQ(f.model->engines()[0], DriverInformation::mockMismatch());

  // Outside a self-test nothing changes and nothing is refreshed.
  Fixture plain(false);
  plain.go(plain.model->startBackend(false));
  plain.run(0.1);
  // Outside a self-test the unchanged revision shows that the hook did not cause a refresh either,
  // and the mock's own flag shows that the backend was not touched.
  const uint64_t revision = plain.model->refreshRevision();
  plain.go(plain.model->setMockDriverUUIDMismatch(true));
  EXPECT_EQ(plain.model->refreshRevision(), revision);
  EXPECT_FALSE(dynamic_cast<MockBackend*>(plain.model->backend().get())->driverUUIDMismatch);
}

}  // namespace
}  // namespace qm::core
