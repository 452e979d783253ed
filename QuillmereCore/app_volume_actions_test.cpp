// Unmount, eject and mount through the helper: the mapping tables, and the
// mount's phases through the real HelperClient and a scripted helper.
#include "QuillmereCore/volume_actions.h"

#include <gtest/gtest.h>

#include <chrono>

#include "QuillmereHelperKit/testing/scripted_helper.h"

namespace qm::core {
namespace {

using helperkit::HelperClient;
using helperkit::HelperEvent;
using helperkit::ToolCheck;

// A tool that started and ended with `exit`. `error` and `code` are the optional texts the helper
// sends along, such as "spotlight-busy" or "MD-H107".
ToolCheck ended(int32_t exit, std::optional<std::string> error = std::nullopt,
                std::optional<std::string> code = std::nullopt) {
  ToolCheck t;
  t.started = true;
  t.exitCode = exit;
  t.error = std::move(error);
  t.code = std::move(code);
  return t;
}

Volume dataVolume() {
  Volume v("514E5446-5300-4000-0000-000000000001", "Data", Connection::of(Connection::Kind::usb), "disk4s2", 1000,
           std::nullopt, MountState::unmounted, std::nullopt, std::nullopt, "NTFS", "ntfs");
  // The disk differs from the device disk4s2, so the eject test can tell which of the two was
  // asked for.
  v.physicalDisk = "disk4";
  return v;
}

// Runs the mapping over a table of tool answers, without a helper, and then checks the stuck tool
// and the Spotlight refusal by themselves.
TEST(AppVolumeActionsTest, UnmountAndEjectMapping) {
  struct Case {
    ToolCheck tool;
    std::vector<std::string> busy;
    HelperLines lines;
    bool eject;
    std::string summary;
    int32_t exitCode;
    OperationStatus status;
    std::optional<MDCode> code;
  };
  using S = OperationStatus;
  // A volume in use turns the tool's exit 1 into 16 with M102, whether named programs, a DISSENTED
  // line or Spotlight say so. Other failures keep the tool's exit code. A known code such as
  // MD-H107 is passed on, while the unknown MD-BOGUS falls back to M127 for an unmount; a plain
  // eject failure gets M105. A poisoned module makes a successful unmount a warning, and an
  // orphaned volume that unmounts stays a success.
  const std::vector<Case> cases{
      {ended(0), {}, {"ok"}, false, "Unmounted", 0, S::success, std::nullopt},
      {ended(0), {}, {}, true, "Ejected", 0, S::success, std::nullopt},
      {ended(1), {"Finder", "Preview"}, {}, false, "\u201CData\u201D is in use by Finder, Preview.", 16, S::failed, MDCode::M102},
      {ended(1), {}, {"Unmount of disk4s2 DISSENTED by pid 12"}, true, "\u201CData\u201D is in use by another program.", 16,
       S::failed, MDCode::M102},
      {ended(1), {}, {"failed"}, true, "Could not eject this disk", 1, S::failed, MDCode::M105},
      {ended(1, std::nullopt, "MD-H107"), {}, {}, true, "Could not eject this disk", 1, S::failed, MDCode::H107},
      {ended(1, std::nullopt, "MD-BOGUS"), {}, {}, false, "Could not unmount this volume", 1, S::failed, MDCode::M127},
      {ended(1, "spotlight-busy"), {}, {}, false, "Spotlight is still indexing \u201CData\u201D.", 16, S::failed, MDCode::M102},
      {ended(0, "qntfs-poisoned"), {}, {}, false, "Unmounted. The FSKit module had a fault; verify this volume.", 0, S::warning,
       MDCode::F136},
      {ended(5, "qntfs-poisoned"), {}, {}, true, "Could not unmount this volume. The FSKit module had a fault; verify this volume.",
       5, S::failed, MDCode::F136},
      {ended(0, "qntfs-orphaned"), {}, {}, false,
       "Unmounted. Marrowby Drive NTFS was turned off and this volume was left without it.", 0, S::success, std::nullopt},
      {ended(3, "qntfs-orphaned"), {}, {}, true,
       "Could not unmount this volume: Marrowby Drive NTFS was turned off. Turn it on in File System Extensions.", 3,
       S::failed, std::nullopt},
  };
  for (const Case& c : cases) {
    OperationResult r = unmountOrEjectResult(c.tool, c.busy, dataVolume(), c.eject, c.lines);
    // The summary is unique to nearly every row, so it is added to the checks below to show which
    // row failed.
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.summary;
    EXPECT_EQ(r.status, c.status) << c.summary;
    EXPECT_EQ(r.code, c.code) << c.summary;
    EXPECT_EQ(r.output, joinedLines(c.lines));
  }
  ToolCheck stuck = ended(0);
  // A stuck tool has no exit code at all, so `ended` has to be undone here.
  stuck.exitCode.reset();
  stuck.stuck = true;
  EXPECT_EQ(unmountOrEjectResult(stuck, {}, dataVolume(), false, {}).code, MDCode::X107);

  OperationResult spotlight = unmountOrEjectResult(ended(1, "spotlight-busy"), {}, dataVolume(), false, {});
  EXPECT_TRUE(SpotlightUnmount::isRefusal(spotlight));
  // The refusal is recognised by its exit code too: with 1 in place of 16 the same result no
  // longer counts.
  spotlight.exitCode = 1;
  EXPECT_FALSE(SpotlightUnmount::isRefusal(spotlight));
  EXPECT_FALSE(SpotlightUnmount::isRefusal(unmountOrEjectResult(ended(0), {}, dataVolume(), false, {})));
}

// Runs coroutines on the test's own thread. The runtime refers to the executor and the clock, so
// it is declared after them and shut down before they are destroyed.
struct Loop {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  ~Loop() { runtime.shutdown(); }
  // Runs a task whose helper calls run on threads; waits at most 5 s.
  template <typename T>
  async::TaskHandle<T> finish(Task<T> t) {
    auto h = async::spawn(runtime, std::move(t));
    // Real time, not the virtual clock, because the helper's threads run in real time. After 5 s
    // the handle is returned unfinished, which is why tests check done() before they read the
    // result.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!h.done() && std::chrono::steady_clock::now() < until) {
      executor.runUntilIdle();
      if (!h.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return h;
  }
};

// Wraps a tool answer for the fake calls and leaves the second member empty.
HelperClient::VolumeActionResult actionResult(ToolCheck t) { return {std::move(t), {}}; }

// Two fakes note which call was made and with which name; the order of the notes is the order of
// the cases.
TEST(AppVolumeActionsTest, WholeDiskEjectNamesThePhysicalDisk) {
  Loop loop;
  auto asked = std::make_shared<std::vector<std::string>>();
  VolumeActions a;
  a.ejectCall = [asked](const std::string& d, const HelperOutput&) {
    asked->push_back("eject " + d);
    return actionResult(ended(0));
  };
  a.wholeDiskEjectCall = [asked](const std::string& d, const HelperOutput&) {
    asked->push_back("whole " + d);
    return actionResult(ended(0));
  };
  Volume noDisk = dataVolume();
  noDisk.physicalDisk.reset();
  // A whole-disk eject asks for disk4. Without a known physical disk it still takes the whole-disk
  // call, but with the volume's own device, disk4s2. An ordinary eject uses the other call.
  for (auto [v, whole] : std::vector<std::pair<Volume, bool>>{{dataVolume(), true}, {noDisk, true}, {dataVolume(), false}}) {
    auto h = loop.finish(a.eject(v, whole));
    ASSERT_TRUE(h.done());
    EXPECT_EQ(h.result()->summary, "Ejected");
  }
  EXPECT_EQ(*asked, (std::vector<std::string>{"whole disk4", "whole disk4s2", "eject disk4s2"}));
}

// One event as the helper would send it: its JSON on a single line.
std::string eventLine(HelperEvent e) { return e.toJSON().dump(); }
std::string outputLine(const std::string& text) {
  HelperEvent e;
  e.kind = HelperEvent::Kind::output;
  e.line = text;
  return eventLine(e);
}

// Sends a mount through the real client. "@phase repair" and "@phase mount" must match exactly;
// "Mount" with a capital and "mount " with a trailing space are ordinary output.
TEST(AppVolumeActionsTest, MountPhasesArriveInOrderBeforeTheResult) {
  helperkit::testing::ScriptedHelper helper;
  // A rejection from the helper is turned into the app's own exception type.
  HelperClient client(helper.path(), [](const HelperEvent& e) { return std::make_exception_ptr(AppHelperRejection(e)); });
  HelperEvent result;
  result.ok = true;
  result.tool = ended(0);
  result.busyProcesses = std::vector<std::string>{};
  helper.serve(helperkit::testing::answerLines({outputLine("checking"), outputLine("@phase repair"), outputLine("replayed"),
                                                outputLine("@phase Mount"), outputLine("@phase mount "),
                                                outputLine("@phase mount"), eventLine(result)}));
  Loop loop;
  MountEngine engine;
  engine.mountCall = [client](const std::string& d, const std::string& e, bool ro, bool nr, const HelperOutput& out) {
    return client.mount(d, e, ro, nr, out);
  };
  auto phases = std::make_shared<std::vector<MountPhase>>();
  auto h = loop.finish(engine.mount(dataVolume(), FileSystemEngine::fskit, false, false,
                                    [phases](MountPhase p) { phases->push_back(p); }));
  ASSERT_TRUE(h.done());
  // Both phases were delivered when the task ended, in order.
  EXPECT_EQ(*phases, (std::vector<MountPhase>{MountPhase::repair, MountPhase::mount}));
  EXPECT_EQ(h.result()->summary, "Mounted");
  // The two recognised phase lines are taken out of the output, and the two near misses stay in
  // it.
  EXPECT_EQ(h.result()->output, "checking\nreplayed\n@phase Mount\n@phase mount ");
  std::vector<std::string> requests = helper.takeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\"engine\":\"fskit\""), std::string::npos) << requests[0];
}

// Replaces the engine's calls with fakes and records what would be sent, to check the rules
// applied before and after the mount request.
TEST(AppVolumeActionsTest, MountRulesAroundTheRequest) {
  Loop loop;
  struct Sent {
    std::string engine;
    bool readOnly;
    bool noReplay;
  };
  auto sent = std::make_shared<std::vector<Sent>>();
  // Shared with the fake, so later steps can change the exit code of the same engine.
  auto mountExit = std::make_shared<int32_t>(0);
  MountEngine engine;
  engine.mountCall = [sent, mountExit](const std::string&, const std::string& e, bool ro, bool nr, const HelperOutput& out) {
    sent->push_back({e, ro, nr});
    out(*mountExit == 0 ? "mounted" : "mount_qntfs: Input/output error");
    return actionResult(ended(*mountExit));
  };
  engine.actions.unmountCall = [](const std::string&, const HelperOutput& out) {
    out("unmounted first");
    return actionResult(ended(0));
  };
  // Empty at first, so the earlier mounts read no volume back.
  auto reread = std::make_shared<std::optional<Volume>>();
  engine.readVolume = [reread](std::string) {
    // The value goes in as a parameter because a coroutine keeps its parameters in its own frame.
    // A capture would belong to the temporary lambda, which is gone before the task runs.
    return [](std::optional<Volume> v) -> Task<std::optional<Volume>> { co_return v; }(*reread);
  };

  // FSKit refuses no-replay before anything is sent.
  auto refused = loop.finish(engine.mount(dataVolume(), FileSystemEngine::fskit, true, true, nullptr));
  EXPECT_EQ(refused.result()->code, MDCode::F139);
  EXPECT_EQ(refused.result()->output, "No command was executed.");
  EXPECT_TRUE(sent->empty());

  // The kernel extension replays a read-write mount's journal anyway.
  loop.finish(engine.mount(dataVolume(), FileSystemEngine::kext, false, true, nullptr));
  // The same request read-only: here no-replay is kept, while the read-write one above has it
  // dropped.
  loop.finish(engine.mount(dataVolume(), FileSystemEngine::kext, true, true, nullptr));
  // Two entries, so the refused FSKit mount did not reach the call either.
  ASSERT_EQ(sent->size(), 2u);
  EXPECT_EQ(sent->at(0).engine, "kext");
  EXPECT_FALSE(sent->at(0).noReplay);
  EXPECT_TRUE(sent->at(1).noReplay);

  // A mounted volume is unmounted first; a failed mount says it was left so.
  Volume mounted = dataVolume();
  // This state is what makes the engine call unmountCall before the mount.
  mounted.state = MountState::mounted;
  *mountExit = 1;
  auto failed = loop.finish(engine.mount(mounted, FileSystemEngine::fskit, false, false, nullptr));
  EXPECT_EQ(failed.result()->summary, "Could not mount this volume. The volume was left unmounted.");
  // The unmount's line comes first, which shows the order of the two calls.
  EXPECT_EQ(failed.result()->output, "unmounted first\nmount_qntfs: Input/output error");
  EXPECT_EQ(failed.result()->code, MDCode::M121);

  // A read-write mount that reads back read-only and hibernated.
  *mountExit = 0;
  // What the fake reads back after the mount, as opposed to the volume that is passed in.
  Volume hibernated = dataVolume();
  hibernated.state = MountState::mounted;
  hibernated.access = Access::readOnly;
  hibernated.issue = Issue::hibernated;
  *reread = hibernated;
  // The tool ends with 0, but read-write was asked and read-only was found, so the result is a
  // warning.
  auto warned = loop.finish(engine.mount(dataVolume(), FileSystemEngine::fskit, false, false, nullptr));
  EXPECT_EQ(warned.result()->status, OperationStatus::warning);
  EXPECT_EQ(warned.result()->summary, "Mounted read-only. macOS or the volume did not allow writing.");
  EXPECT_EQ(warned.result()->code, MDCode::M128);
  // Asked read-only: no check.
  auto readOnly = loop.finish(engine.mount(dataVolume(), FileSystemEngine::fskit, true, false, nullptr));
  EXPECT_EQ(readOnly.result()->status, OperationStatus::success);
}

}  // namespace
}  // namespace qm::core
