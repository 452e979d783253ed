/*
 * Drives the automount queue through its public calls on a manual executor and a virtual clock, so
 * pauses of seconds or half an hour pass without real waiting. Mounts and unmounts go to scripted
 * coroutines that log the call, hand back the next prepared result and may hold for some virtual
 * time. The usual path is to prepare results, enqueue a volume, let ready tasks run with settle(),
 * move the clock, then compare the logged calls, the queue's entries and the reports collected
 * from its completed callback. Time stands still unless a test advances the clock.
 */
#include "QuillmereCore/automount_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace qm::core {
namespace {

using namespace std::chrono_literals;
using async::Task;
using F = ReadinessFactID;
using St = OperationStatus;

// Mount and unmount stand-ins: each call is recorded; results come from a
// script (success when it runs out); a call may take `hold` of virtual time.
struct ToolScript {
  std::vector<std::string> calls;  // "mount disk4s1 rw" ...
  std::deque<OperationResult> results;
  // Zero lets the call finish without suspending; a positive hold keeps the run in its mount so
  // that a test can act on the queue meanwhile.
  async::Duration hold{0};
  bool ignoresCancel = false;  // a call that finishes even when its run is cancelled
};

// A result without a code is named by its exit status when the queue parks it, so exit 69 becomes
// "exit-69", while MDCode::H113 becomes "MD-H113".
OperationResult queueResult(St status, std::optional<MDCode> code = std::nullopt, int32_t exit = 0,
                            std::string output = "") {
  OperationResult r("summary", exit, std::move(output), status);
  r.code = code;
  return r;
}

// The coroutine keeps a raw pointer, so the script must outlive the call. Both the log entry and
// the result are taken before the hold: a call that is cancelled later has still used up its
// result, and the next call gets the following one.
Task<OperationResult> scriptedCall(ToolScript* s, std::string call) {
  s->calls.push_back(std::move(call));
  OperationResult r = queueResult(St::success);
  if (!s->results.empty()) {
    r = s->results.front();
    s->results.pop_front();
  }
  if (s->hold.count() > 0) {
    try {
      co_await async::sleepFor(s->hold);
    } catch (const async::CancellationError&) {
      // Swallowing the cancellation ends the hold early and returns the prepared result, which
      // gives a cancelled run a late result to drop. Rethrowing ends the call with no result.
      if (!s->ignoresCancel) throw;
    }
  }
  co_return r;
}

// Member order matters: the clock needs the executor, the runtime needs both, and the queue comes
// last so that it is released first, while the runtime its tasks belong to still exists. The
// callbacks capture this, so a fixture must stay where it was built.
struct QueueFixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  ReadinessBus bus{[this] { return now(); }};
  bool enabled = true;
  bool locked = false;
  bool fstabFails = false;
  helperkit::MountPolicyStore policies;
  ToolScript mounts, unmounts;
  std::vector<std::pair<std::string, OperationResult>> reports;  // device, result
  std::shared_ptr<FSKitAutomountQueue> queue;

  // Leaves now and retryDelay unset, so the queue falls back to the runtime's clock. That is why
  // advancing the virtual clock moves the retry pauses, the backoff and the intent window
  // together.
  QueueFixture() {
    FSKitAutomountQueue::Environment env;
    env.snapshot = [this] { return bus.snapshot(); };
    env.enabled = [this] { return enabled; };
    env.locked = [this] { return locked; };
    env.fstab = [this]() -> std::string {
      if (fstabFails) throw std::runtime_error("fstab unreadable");
      return "";
    };
    env.mountPolicyStore = [this] { return policies; };
    env.mount = [this](Volume v, Access a) {
      return scriptedCall(&mounts, "mount " + v.device + (a == Access::readWrite ? " rw" : " ro"));
    };
    env.unmount = [this](Volume v) { return scriptedCall(&unmounts, "unmount " + v.device); };
    env.completed = [this](const Volume& v, const OperationResult& r) { reports.emplace_back(v.device, r); };
    queue = FSKitAutomountQueue::create(runtime, std::move(env));
  }
  Date now() const { return Date(std::chrono::duration<double>(clock.wallNow().time_since_epoch())); }
  // Measured on the same virtual clock the queue uses by default, so a parking written at the
  // current instant gives its exact delay, such as 60 for a first failure.
  double secondsUntil(Date d) const { return secondsSince1970(d) - secondsSince1970(now()); }
  // Runs what is ready without moving time; a run that sleeps in a hold or a retry pause stays
  // suspended until the clock is advanced.
  void settle() { executor.runUntilIdle(); }
};

// The default id is built from the device, so two calls for "disk4s1" both give "ID-disk4s1" and
// refer to the same queue identity.
Volume queueVolume(std::string device, std::string id = "", MountState state = MountState::unmounted,
                   std::string type = "ntfs") {
  return Volume(id.empty() ? "ID-" + device : id, "Lab", Connection::of(Connection::Kind::usb), device, 0,
                std::nullopt, state, std::nullopt, std::nullopt, "NTFS", std::move(type));
}

// The retry test relies on the queue taking this codeless failure for a busy helper, not for a
// system that is not ready.
OperationResult updating() { return queueResult(St::failed, std::nullopt, 1, "the helper is updating"); }

TEST(AutomountQueueTest, BusyHelperGetsFiveMoreAttemptsThreeSecondsApartAndOneReport) {
  QueueFixture f;
  // One result for the first attempt and five for the further ones. Running out sooner would give
  // the default success and end the retries early.
  for (int i = 0; i < 6; i++) f.mounts.results.push_back(updating());
  f.queue->enqueue(queueVolume("disk4s1"), false);
  f.queue->enqueue(queueVolume("disk4s1"), true);  // the first entry stays
  EXPECT_FALSE(f.queue->pending().at("disk4s1").reconcile);
  f.settle();
  EXPECT_EQ(f.mounts.calls.size(), 1u);
  // Attempts fall at 0, 3, 6, 9, 12 and 15 s, so at 14.999 s five have been made and the next
  // millisecond brings the sixth.
  f.clock.advance(async::seconds(14.999));
  EXPECT_EQ(f.mounts.calls.size(), 5u);
  f.clock.advance(1ms);
  EXPECT_EQ(f.mounts.calls.size(), 6u);
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_EQ(f.reports[0].second.output, "the helper is updating");
  EXPECT_FALSE(f.queue->isRunning());
  EXPECT_TRUE(f.queue->pending().empty());
  EXPECT_TRUE(f.queue->readinessPending().empty());  // busy is no readiness failure
}

TEST(AutomountQueueTest, NotReadyFailuresBackOffAndAreReportedOncePerText) {
  QueueFixture f;
  Volume v = queueVolume("disk4s1");
  // The delay doubles from 60 s; the sixth failure would give 60 * 32 = 1920 and is cut to 1800.
  // The failure count stops at 6, so the seventh wait is 1800 as well.
  const double expected[] = {60, 120, 240, 480, 960, 1800, 1800};
  for (int i = 0; i < 7; i++) f.mounts.results.push_back(queueResult(St::failed, MDCode::H113, 78));
  f.queue->enqueue(v, false);
  f.settle();
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(f.mounts.calls.size(), size_t(i + 1));
    const auto& parked = f.queue->readinessPending().at({v.id, v.device});
    EXPECT_EQ(parked.failures, std::min(i + 1, 6));
    EXPECT_EQ(parked.code, "MD-H113");
    EXPECT_DOUBLE_EQ(f.secondsUntil(parked.retryAt), expected[i]);
    // Only the safety retry waits out the delay; an event retry without a change does nothing.
    f.clock.advance(async::seconds(expected[i] - 1));
    f.queue->retryPending({v}, AutomountRetryTrigger::safety);
    f.queue->retryPending({v}, AutomountRetryTrigger::event);
    f.settle();
    ASSERT_EQ(f.mounts.calls.size(), size_t(i + 1));
    f.clock.advance(1s);
    // The last pass leaves its due retry unused, so the run after the loop can meet a different
    // failure. The clock already stands at that retry time, so no further advance is needed there.
    if (i < 6) f.queue->retryPending({v}, AutomountRetryTrigger::safety);
    f.settle();
  }
  EXPECT_EQ(f.reports.size(), 1u);  // the same not-ready failure is reported once

  // A different text is reported; a coded-less 69 reads "exit-69".
  f.mounts.results.push_back(queueResult(St::failed, std::nullopt, 69, "Unable to invoke task"));
  f.queue->retryPending({v}, AutomountRetryTrigger::safety);
  f.settle();
  ASSERT_EQ(f.reports.size(), 2u);
  EXPECT_EQ(f.queue->lastFailure().at({v.id, v.device}), "exit-69");
  EXPECT_EQ(f.queue->readinessPending().at({v.id, v.device}).code, "exit-69");
}

TEST(AutomountQueueTest, WatchedFactChangeRetriesAtOnceOtherFactsDoNot) {
  QueueFixture f;
  Volume v = queueVolume("disk4s1");
  // Three failures are prepared in all, two here and one after the first run. The fourth run finds
  // the script empty and succeeds, which ends the parking.
  f.mounts.results.push_back(queueResult(St::failed, MDCode::M129, 1));
  f.mounts.results.push_back(queueResult(St::failed, MDCode::M129, 1));
  f.queue->enqueue(v, false);
  f.settle();
  f.mounts.results.push_back(queueResult(St::failed, MDCode::M129, 1));
  f.settle();
  ASSERT_EQ(f.queue->readinessPending().at({v.id, v.device}).failures, 1);

  for (F unwatched : {F::disks, F::setup, F::helperActivity}) f.queue->readinessChanged(unwatched);
  f.queue->retryPending({v}, AutomountRetryTrigger::event);
  f.settle();
  EXPECT_EQ(f.mounts.calls.size(), 1u);

  f.queue->readinessChanged(F::tccRemovable);
  const auto& marked = f.queue->readinessPending().at({v.id, v.device});
  EXPECT_TRUE(marked.changed);
  // The change also clears the failure count, so the next failure counts as the first again and
  // the backoff restarts at 60 s.
  EXPECT_EQ(marked.failures, 0);
  EXPECT_EQ(f.mounts.calls.size(), 1u);  // marking alone starts nothing
  f.queue->retryPending({v}, AutomountRetryTrigger::event);
  f.settle();
  EXPECT_EQ(f.mounts.calls.size(), 2u);
  EXPECT_EQ(f.queue->readinessPending().at({v.id, v.device}).failures, 1);

  // A watched fact that differs from the parked states counts as a change too.
  f.bus.publish(F::helperLink, ReadinessState::ready());
  f.queue->retryPending({v}, AutomountRetryTrigger::event);
  f.settle();
  EXPECT_EQ(f.mounts.calls.size(), 3u);
  // Three runs have failed with the same text, and only the first was reported.
  EXPECT_EQ(f.reports.size(), 1u);

  // Success ends the parking.
  f.queue->readinessChanged(F::moduleEnabled);
  f.queue->retryPending({v}, AutomountRetryTrigger::event);
  f.settle();
  EXPECT_TRUE(f.queue->readinessPending().empty());
  EXPECT_TRUE(f.queue->lastFailure().empty());
  ASSERT_EQ(f.reports.size(), 2u);
  EXPECT_EQ(f.reports.back().second.status, St::success);
}

TEST(AutomountQueueTest, ForgetOrManualActionDuringAMountDropsTheLateResult) {
  struct Case {
    std::string name;
    bool ignoresCancel;
    std::function<void(QueueFixture&, const Volume&)> during;
    size_t laterRuns;  // runs of an entry queued after the drop
  };
  const std::vector<Case> cases = {
      {"manual action cancels", false, [](QueueFixture& f, const Volume& v) { f.queue->manualAction(v); }, 0},
      {"forget, mount ends anyway", true, [](QueueFixture& f, const Volume& v) { f.queue->forget(v.device); }, 0},
      {"forget then queued again", true,
       [](QueueFixture& f, const Volume& v) {
         f.queue->forget(v.device);
         f.queue->enqueue(v, false);  // a new entry; the running call is not its run
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture f;
    Volume v = queueVolume("disk4s1");
    f.mounts.hold = 10s;
    f.mounts.ignoresCancel = c.ignoresCancel;
    // The first call takes this failure as it starts. A run queued later finds the script empty
    // and succeeds, so a reported failure would have to come from the dropped call.
    f.mounts.results.push_back(queueResult(St::failed, MDCode::M102, 16));
    f.queue->enqueue(v, false);
    f.settle();
    EXPECT_TRUE(f.queue->isMounting(v));
    c.during(f, v);
    // Affects later calls only; the running one has already begun its 10 s sleep.
    f.mounts.hold = 0s;
    f.clock.advance(10s);
    // The dropped call's failure is never reported; only the later run reports.
    EXPECT_TRUE(f.queue->lastFailure().empty());
    EXPECT_TRUE(f.queue->pending().empty());
    EXPECT_FALSE(f.queue->isRunning());
    EXPECT_EQ(f.mounts.calls.size(), 1 + c.laterRuns);
    ASSERT_EQ(f.reports.size(), c.laterRuns);
    for (const auto& r : f.reports) EXPECT_EQ(r.second.status, St::success);
  }

  // Handled by hand: automount leaves the volume alone until the mark goes.
  QueueFixture f;
  Volume v = queueVolume("disk4s1");
  f.queue->manualAction(v);
  f.queue->enqueue(v, false);
  f.settle();
  EXPECT_TRUE(f.mounts.calls.empty());
  f.queue->retainVolumes({});  // the volume left the list: the mark goes
  f.queue->enqueue(v, false);
  f.settle();
  EXPECT_EQ(f.mounts.calls.size(), 1u);
}

TEST(AutomountQueueTest, RunsOneAtATimeNextInStringOrderAndHoldWhileLocked) {
  QueueFixture f;
  f.mounts.hold = 1s;
  // disk4s1 starts first because nothing else is running. The other two follow in string order,
  // where "disk10s1" sorts before "disk2s1" since '1' is less than '2'.
  for (std::string d : {"disk4s1", "disk2s1", "disk10s1"}) f.queue->enqueue(queueVolume(d), false);
  f.settle();
  EXPECT_EQ(f.mounts.calls, std::vector<std::string>{"mount disk4s1 rw"});
  // Three holds of 1 s each, one after another, take exactly these 3 s.
  f.clock.advance(3s);
  EXPECT_EQ(f.mounts.calls,
            (std::vector<std::string>{"mount disk4s1 rw", "mount disk10s1 rw", "mount disk2s1 rw"}));

  // Locked: runs end at once and leave their entries; unlocking starts one run.
  f.locked = true;
  f.queue->enqueue(queueVolume("disk6s1"), false);
  f.queue->enqueue(queueVolume("disk5s1"), false);
  f.clock.advance(5s);
  EXPECT_EQ(f.mounts.calls.size(), 3u);
  EXPECT_EQ(f.queue->pending().size(), 2u);
  f.locked = false;
  f.queue->resumeAfterUnlock();
  f.settle();
  EXPECT_EQ(f.mounts.calls.size(), 4u);
  // The resumed mount is still in its 1 s hold, so the second entry has to wait for its turn.
  EXPECT_TRUE(f.queue->isRunning());
  f.clock.advance(2s);
  EXPECT_EQ(f.mounts.calls.size(), 5u);
  EXPECT_TRUE(f.queue->pending().empty());

  // stop() drops idle entries only.
  f.queue->enqueue(queueVolume("disk7s1"), false);
  f.locked = true;
  f.queue->enqueue(queueVolume("disk8s1"), false);
  f.queue->stop();
  EXPECT_EQ(f.queue->pending().size(), 1u);
  f.clock.advance(2s);
}

TEST(AutomountQueueTest, PreferencesAlreadyMountedAndRemounts) {
  using P = MountPolicy;
  // With reportTitle set, exactly one report with that title is expected, even if the title is
  // empty; nullopt expects no report at all.
  struct Case {
    std::string name;
    P policy;
    bool reconcile;
    std::deque<OperationResult> unmountResults, mountResults;
    std::vector<std::string> calls;  // unmounts then mounts
    std::optional<std::string> reportTitle;  // none: nothing reported
  };
  const std::vector<Case> cases = {
      {"read-only preference", P::readOnly, false, {}, {}, {"mount disk4s1 ro"}, ""},
      {"already mounted is silent", P::readWrite, false, {}, {queueResult(St::failed, MDCode::M101, 1)},
       {"mount disk4s1 rw"}, std::nullopt},
      {"off drops silently", P::off, false, {}, {}, {}, std::nullopt},
      {"remount with off unmounts", P::off, true, {}, {}, {"unmount disk4s1"}, "Lab unmounted (Mounting Off)"},
      {"remount", P::readWrite, true, {}, {}, {"unmount disk4s1", "mount disk4s1 rw"}, ""},
      {"remount whose unmount fails", P::readWrite, true, {queueResult(St::failed, MDCode::M102, 16)}, {},
       {"unmount disk4s1"}, "Could not unmount Lab for FSKit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture f;
    Volume v = queueVolume("disk4s1", "", c.reconcile ? MountState::mounted : MountState::unmounted);
    f.policies = f.policies.setting(c.policy, v.id);
    f.unmounts.results = c.unmountResults;
    f.mounts.results = c.mountResults;
    f.queue->enqueue(v, c.reconcile);
    f.settle();
    // Each tool logs to its own list; joining them with unmounts first lets a case state its calls
    // as one list.
    std::vector<std::string> calls = f.unmounts.calls;
    calls.insert(calls.end(), f.mounts.calls.begin(), f.mounts.calls.end());
    EXPECT_EQ(calls, c.calls);
    ASSERT_EQ(f.reports.size(), c.reportTitle ? 1u : 0u);
    if (c.reportTitle) {
      EXPECT_EQ(f.reports[0].second.title, *c.reportTitle);
    }
    EXPECT_TRUE(f.queue->pending().empty());
  }

  QueueFixture f;
  // An unreadable fstab must stop the run before any mount, since the preference is then unknown,
  // and must be reported with the policy-read exit code 78.
  f.fstabFails = true;
  f.queue->enqueue(queueVolume("disk4s1"), false);
  f.settle();
  EXPECT_TRUE(f.mounts.calls.empty());
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_EQ(f.reports[0].second.exitCode, 78);
  EXPECT_EQ(f.reports[0].second.code, MDCode::S108);
  EXPECT_EQ(f.reports[0].second.summary, "Could not read the volume’s mount preference");
}

TEST(AutomountQueueTest, ClosedGateParksAndIntentLastsSixtySeconds) {
  QueueFixture f;
  Volume v = queueVolume("disk4s1");
  f.enabled = false;
  f.queue->enqueue(v, false);
  f.settle();
  EXPECT_TRUE(f.mounts.calls.empty());
  EXPECT_TRUE(f.queue->contains(v));
  EXPECT_TRUE(f.queue->intendsToMount(v));
  // The window excludes its end: the intent still holds 59 s after parking and is gone at exactly
  // 60 s.
  f.clock.advance(59s);
  EXPECT_TRUE(f.queue->intendsToMount(v));
  f.clock.advance(1s);
  EXPECT_FALSE(f.queue->intendsToMount(v));
  f.queue->retryPending({v}, AutomountRetryTrigger::safety);  // gate closed: nothing
  f.settle();
  EXPECT_TRUE(f.mounts.calls.empty());

  // Open gate, a not-ready failure: parked with a code, no intent.
  f.enabled = true;
  f.mounts.results.push_back(queueResult(St::failed, MDCode::H113, 78));
  f.queue->retryPending({v}, AutomountRetryTrigger::safety);
  f.settle();
  ASSERT_EQ(f.mounts.calls.size(), 1u);
  EXPECT_FALSE(f.queue->intendsToMount(v));
  // Listed as mounted (and no remount candidate): the wait and the failure go.
  f.queue->retainVolumes({queueVolume("disk4s1", "", MountState::mounted, "qntfs")});
  EXPECT_FALSE(f.queue->contains(v));

  // After an update a module volume waits for readiness instead of mounting now.
  Volume other = queueVolume("disk5s1", "", MountState::unmounted, "QNTFS");
  f.queue->deferForReadinessAfterUpdate(other);
  EXPECT_TRUE(f.queue->intendsToMount(other));
  // A volume of another type is not parked. The count stays 1 for disk5s1 alone, because disk4s1
  // left the parking when it was listed as mounted.
  f.queue->deferForReadinessAfterUpdate(queueVolume("disk6s1", "", MountState::unmounted, "exfat"));
  EXPECT_EQ(f.queue->readinessPending().size(), 1u);
}

}  // namespace
}  // namespace qm::core
