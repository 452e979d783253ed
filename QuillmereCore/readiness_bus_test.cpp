#include "QuillmereCore/readiness_bus.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

using F = ReadinessFactID;

// A bus over a clock the test sets by hand (seconds since 1970).
struct BusFixture {
  double t = 1700000000;
  ReadinessBus bus{[this] { return dateFromSeconds(t); }};
};

TEST(ReadinessBusTest, TimeToLiveTurnsAFactStaleAfterTheBoundaryOnly) {
  BusFixture f;
  EXPECT_EQ(f.bus.fact(F::helperLink), ReadinessFact{});  // never published: unknown, distant past
  f.bus.publish(F::helperLink, ReadinessState::ready(), {{"version", "3"}}, 15);
  f.t += 15;
  EXPECT_EQ(f.bus.fact(F::helperLink).state, ReadinessState::ready());
  f.bus.reevaluate();
  EXPECT_EQ(f.bus.events().size(), 1u);

  f.t += 0.001;
  ReadinessFact stale = f.bus.fact(F::helperLink);
  EXPECT_EQ(stale.state, ReadinessState::unknown());
  EXPECT_EQ(stale.detail, (ReadinessDetail{{"stale", "1"}, {"version", "3"}}));
  EXPECT_EQ(stale.ttl, 15);
  f.bus.reevaluate();
  f.bus.reevaluate();
  ASSERT_EQ(f.bus.events().size(), 2u);
  EXPECT_EQ(f.bus.events()[1].oldState, ReadinessState::ready());
  EXPECT_EQ(f.bus.events()[1].newState, ReadinessState::unknown());
  EXPECT_EQ(f.bus.events()[1].detail.at("stale"), "1");

  // An expired value shows its expiry before the new value's change.
  f.bus.publish(F::moduleEnabled, ReadinessState::ready(), {}, 1);
  f.t += 5;
  f.bus.publish(F::moduleEnabled, ReadinessState::gone());
  ASSERT_EQ(f.bus.events().size(), 5u);
  EXPECT_EQ(f.bus.events()[3].newState, ReadinessState::unknown());
  EXPECT_EQ(f.bus.events()[4].newState, ReadinessState::gone());

  auto snap = f.bus.snapshot();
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
  EXPECT_EQ(f.bus.events().size(), 4u);
}

TEST(ReadinessBusTest, LogKeepsTheNewest200) {
  BusFixture f;
  for (int i = 0; i < 201; i++) {
    f.t += 1;
    f.bus.publish(F::disks, ReadinessState::notReady("n" + std::to_string(i)));
  }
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
    if (e.id == F::helperLink) {
      f.bus.publish(F::helperRegistration, ReadinessState::ready());
      late = f.bus.observe([&](const ReadinessEvent& e2) { seen.push_back("c:" + name(e2)); });
    }
  });
  UUID b = f.bus.observe([&](const ReadinessEvent& e) { seen.push_back("b:" + name(e)); });
  f.bus.publish(F::helperLink, ReadinessState::ready());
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

  f.t = 1700000000.25 + 150;
  EXPECT_NE(f.bus.text().find("helper.link  unknown  observed 2023-11-14T22:13:20Z (150s ago)  ttl 15  b=x\\ny stale=1 "
                             "version=3\n"),
            std::string::npos);
  f.t = 1700000000.25 + 2.5;
  EXPECT_NE(f.bus.text().find("(2.5s ago)"), std::string::npos);
}

}  // namespace
}  // namespace qm::core
