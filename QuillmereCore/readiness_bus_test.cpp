/*
 * Checks how ReadinessBus ages, compares, logs, delivers and prints readiness facts, on a clock
 * that moves only when a test moves it. A test publishes facts, advances the time and reads the
 * result back through fact(), events(), snapshot() or text(). An expiry shows in a plain read, and
 * reevaluate() or the next publish of that fact puts it in the log. Observers come in two kinds:
 * observe() hears logged events, observeChanges() hears which property was written.
 */
#include "QuillmereCore/readiness_bus.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm::core {
namespace {

using F = ReadinessFactID;

// A bus over a clock the test sets by hand (seconds since 1970).
struct BusFixture {
  // The bus calls a lambda that holds this fixture's address, so the fixture must stay where it
  // was built. t comes first so that it has its value before the bus is constructed.
  double t = 1700000000;
  ReadinessBus bus{[this] { return dateFromSeconds(t); }};
};

TEST(ReadinessBusTest, TimeToLiveTurnsAFactStaleAfterTheBoundaryOnly) {
  BusFixture f;
  EXPECT_EQ(f.bus.fact(F::helperLink), ReadinessFact{});  // never published: unknown, distant past
  f.bus.publish(F::helperLink, ReadinessState::ready(), {{"version", "3"}}, 15);
  f.t += 15;
  // The lifetime includes its last moment: at an age of exactly 15 the fact is still ready, and
  // reevaluate() adds nothing to the one event of the publish.
  EXPECT_EQ(f.bus.fact(F::helperLink).state, ReadinessState::ready());
  f.bus.reevaluate();
  EXPECT_EQ(f.bus.events().size(), 1u);

  f.t += 0.001;
  // The stale view changes the state to unknown and adds stale=1, but keeps the published detail
  // and lifetime.
  ReadinessFact stale = f.bus.fact(F::helperLink);
  EXPECT_EQ(stale.state, ReadinessState::unknown());
  EXPECT_EQ(stale.detail, (ReadinessDetail{{"stale", "1"}, {"version", "3"}}));
  EXPECT_EQ(stale.ttl, 15);
  f.bus.reevaluate();
  // The second call must find the expiry already logged, so the count goes from 1 to 2 and not to
  // 3.
  f.bus.reevaluate();
  ASSERT_EQ(f.bus.events().size(), 2u);
  EXPECT_EQ(f.bus.events()[1].oldState, ReadinessState::ready());
  EXPECT_EQ(f.bus.events()[1].newState, ReadinessState::unknown());
  EXPECT_EQ(f.bus.events()[1].detail.at("stale"), "1");

  // An expired value shows its expiry before the new value's change.
  f.bus.publish(F::moduleEnabled, ReadinessState::ready(), {}, 1);
  f.t += 5;
  // Two events came from helperLink and one from moduleEnabled turning ready. This publish adds
  // two more, the expiry (age 5, lifetime 1) and then gone, which makes five.
  f.bus.publish(F::moduleEnabled, ReadinessState::gone());
  ASSERT_EQ(f.bus.events().size(), 5u);
  EXPECT_EQ(f.bus.events()[3].newState, ReadinessState::unknown());
  EXPECT_EQ(f.bus.events()[4].newState, ReadinessState::gone());

  auto snap = f.bus.snapshot();
  // The snapshot has an entry for every fact id, including ids that were never published.
  EXPECT_EQ(snap.size(), allCases<ReadinessFactID>().size());
  EXPECT_EQ(snap.at(F::setup).state, ReadinessState::unknown());
}

TEST(ReadinessBusTest, EventsOnlyForStateChangesWithNotReadyComparedByReasonAndCode) {
  BusFixture f;
  f.bus.publish(F::disks, ReadinessState::unknown());  // unknown from unknown: nothing
  f.bus.publish(F::tccRemovable, ReadinessState::ready());
  f.bus.publish(F::tccRemovable, ReadinessState::ready(), {{"n", "2"}});
  EXPECT_EQ(f.bus.events().size(), 1u);
  EXPECT_EQ(f.bus.fact(F::tccRemovable).detail.at("n"), "2");  // refreshed without an event
  f.bus.publish(F::tccRemovable, ReadinessState::notReady("denied", "MD-M129"));
  f.bus.publish(F::tccRemovable, ReadinessState::notReady("denied", std::nullopt));
  f.bus.publish(F::tccRemovable, ReadinessState::notReady("denied", std::nullopt));
  f.bus.publish(F::tccRemovable, ReadinessState::notReady("refused", std::nullopt));
  // The four are ready, denied with a code, denied without one, and refused. Losing the code is a
  // change by itself; the identical repeat adds nothing.
  EXPECT_EQ(f.bus.events().size(), 4u);
}

TEST(ReadinessBusTest, LogKeepsTheNewest200) {
  BusFixture f;
  for (int i = 0; i < 201; i++) {
    f.t += 1;
    f.bus.publish(F::disks, ReadinessState::notReady("n" + std::to_string(i)));
  }
  // 201 different reasons make 201 state changes, one over the limit, so n0 is the entry pushed
  // out.
  ASSERT_EQ(f.bus.events().size(), ReadinessBus::kEventLimit);
  EXPECT_EQ(f.bus.events().front().newState.reason, "n1");
  EXPECT_EQ(f.bus.events().back().newState.reason, "n200");
}

TEST(ReadinessBusTest, HandlerThatPublishesIsDeliveredAfterEveryObserverSawTheCurrentEvent) {
  BusFixture f;
  std::vector<std::string> seen;
  auto name = [](const ReadinessEvent& e) { return std::string(rawValue(e.id)); };
  UUID late{};
  f.bus.observe([&](const ReadinessEvent& e) {
    seen.push_back("a:" + name(e));
    // Limits the nested publish and the new observer to the first event; otherwise the
    // registration event would add a second late observer.
    if (e.id == F::helperLink) {
      f.bus.publish(F::helperRegistration, ReadinessState::ready());
      late = f.bus.observe([&](const ReadinessEvent& e2) { seen.push_back("c:" + name(e2)); });
    }
  });
  UUID b = f.bus.observe([&](const ReadinessEvent& e) { seen.push_back("b:" + name(e)); });
  f.bus.publish(F::helperLink, ReadinessState::ready());
  // The late observer misses helper.link, whose delivery was under way when it joined, but hears
  // helper.registration, which was published before it joined and delivered afterwards.
  EXPECT_EQ(seen, (std::vector<std::string>{"a:helper.link", "b:helper.link", "a:helper.registration",
                                            "b:helper.registration", "c:helper.registration"}));
  seen.clear();
  f.bus.removeObserver(b);
  f.bus.removeObserver(late);
  f.bus.removeObserver(randomUUID());  // unknown: ignored
  f.bus.publish(F::setup, ReadinessState::gone());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:setup"}));
}

TEST(ReadinessBusTest, TextHasOneLinePerFactThenTheEventLog) {
  BusFixture f;
  f.t = 1700000000.25;  // 2023-11-14T22:13:20Z
  f.bus.publish(F::helperLink, ReadinessState::ready(), {{"version", "3"}, {"b", "x\ny"}}, 15);
  f.bus.publish(F::moduleEnabled, ReadinessState::notReady("off\r\nnow", "MD-F144"), {}, 1234567);
  f.t += 12.3456789;
  std::string text = f.bus.text();
  // The match is exact, down to the two trailing spaces where a detail is empty. Detail keys come
  // out sorted, line breaks are escaped so that a fact stays on one line, and numbers keep six
  // significant digits: 12.3456789 prints as 12.3457.
  const std::string expected =
      "helper.registration  unknown  observed never (0s ago)  ttl none  \n"
      "helper.link  ready  observed 2023-11-14T22:13:20Z (12.3457s ago)  ttl 15  b=x\\ny version=3\n"
      "helper.activity  unknown  observed never (0s ago)  ttl none  \n"
      "module.bundled  unknown  observed never (0s ago)  ttl none  \n"
      "module.enabled  notReady(off\\r\\nnow, MD-F144)  observed 2023-11-14T22:13:20Z (12.3457s ago)  "
      "ttl 1.23457e+06  \n"
      "tcc.removable  unknown  observed never (0s ago)  ttl none  \n"
      "update.channel  unknown  observed never (0s ago)  ttl none  \n"
      "app.bundleCurrent  unknown  observed never (0s ago)  ttl none  \n"
      "disks  unknown  observed never (0s ago)  ttl none  \n"
      "setup  unknown  observed never (0s ago)  ttl none  \n"
      "\n"
      "Events (newest last):\n"
      "2023-11-14T22:13:20Z  helper.link  unknown -> ready  b=x\\ny version=3\n"
      "2023-11-14T22:13:20Z  module.enabled  unknown -> notReady(off\\r\\nnow, MD-F144)  \n";
  EXPECT_EQ(text, expected);

  // After 150 s the lifetime of 15 is over, so stale=1 appears, sorted between b and version,
  // while the observed time stays that of the publish.
  f.t = 1700000000.25 + 150;
  EXPECT_NE(f.bus.text().find("helper.link  unknown  observed 2023-11-14T22:13:20Z (150s ago)  ttl 15  b=x\\ny stale=1 "
                             "version=3\n"),
            std::string::npos);
  f.t = 1700000000.25 + 2.5;
  EXPECT_NE(f.bus.text().find("(2.5s ago)"), std::string::npos);
}

TEST(ReadinessBusTest, ChangeObserversHearOnlyWritesThatChangeAProperty) {
  using P = ReadinessBus::Property;
  struct Case {
    const char* name;
    double advance;  // seconds the clock moves before the second publish
    ReadinessState state;
    ReadinessDetail detail;
    std::optional<double> ttl;
    std::vector<P> heard;
  };
  const ReadinessState ready = ReadinessState::ready();
  // Each case publishes over the same first value, ready with v=1 and a lifetime of 15, and lists
  // the notices of that second publish alone.
  const std::vector<Case> cases = {
      {"equal value at the same moment", 0, ready, {{"v", "1"}}, 15, {}},
      {"detail only", 0, ready, {{"v", "2"}}, 15, {P::facts}},
      {"time-to-live only", 0, ready, {{"v", "1"}}, 30, {P::facts}},
      {"time-to-live dropped", 0, ready, {{"v", "1"}}, std::nullopt, {P::facts}},
      {"same value observed later", 1, ready, {{"v", "1"}}, 15, {P::facts}},
      {"state change", 0, ReadinessState::gone(), {{"v", "1"}}, 15, {P::facts, P::events}},
      // The expiry's event first, then the new value and its event.
      {"expired, then published again", 16, ready, {{"v", "1"}}, 15, {P::events, P::facts, P::events}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BusFixture f;
    f.bus.publish(F::helperLink, ReadinessState::ready(), {{"v", "1"}}, 15);
    std::vector<P> heard;
    int events = 0;
    // The observers join after the first publish, so its notices are not recorded.
    f.bus.observeChanges([&](P p) { heard.push_back(p); });
    f.bus.observe([&](const ReadinessEvent&) { events++; });
    f.t += c.advance;
    f.bus.publish(F::helperLink, c.state, c.detail, c.ttl);
    EXPECT_EQ(heard, c.heard);
    // Each events notice must match one event delivered. The expired case has two: ready to
    // unknown, then unknown to ready.
    EXPECT_EQ(events, std::count(c.heard.begin(), c.heard.end(), P::events));
    EXPECT_EQ(f.bus.fact(F::helperLink).detail, c.detail);
    EXPECT_EQ(f.bus.fact(F::helperLink).ttl, c.ttl);
  }
}

TEST(ReadinessBusTest, RemovedChangeObserverHearsNothing) {
  BusFixture f;
  int kept = 0, removed = 0;
  f.bus.observeChanges([&](ReadinessBus::Property) { kept++; });
  uint64_t id = f.bus.observeChanges([&](ReadinessBus::Property) { removed++; });
  f.bus.removeChangeObserver(id);
  f.bus.removeChangeObserver(id + 100);  // unknown: ignored
  f.bus.publish(F::setup, ReadinessState::ready());
  EXPECT_EQ(kept, 2);  // the stored facts, then the log
  EXPECT_EQ(removed, 0);
}

}  // namespace
}  // namespace qm::core
