/*
 * Tests which facts block an action, the order and codes of the blockers, the timing of
 * automount's grace, and the rows the notice board shows. Snapshots are built by hand, so no bus
 * or clock takes part. The first test is a table: a letter per action and fact picks a rule, and
 * the rule's string gives the outcome for each trial state. The later tests cover what the table
 * can't show, such as several blockers at once, update phases and the grace limit.
 */
#include "QuillmereCore/readiness_admission.h"

#include <gtest/gtest.h>

#include "QuillmereCore/readiness_notice_board.h"

namespace qm::core {
namespace {

using F = ReadinessFactID;
using A = ReadinessAction::Kind;
using S = ReadinessState;

// Every fact with the given state (all ready by default).
ReadinessSnapshot snapshotWith(std::map<F, S> states, S others = S::ready()) {
  // Filling in every fact matters, because a fact left out of the map is itself a trial state. A
  // test that wants one missing has to erase it or start from an empty snapshot.
  ReadinessSnapshot snap;
  for (F id : allCases<F>()) {
    auto it = states.find(id);
    // Only the state is set. The detail stays empty, so update.channel has no phase unless a test
    // adds one.
    snap[id].state = it == states.end() ? others : it->second;
  }
  return snap;
}

// The states a check is tried with; "missing" removes the fact.
const std::vector<std::pair<std::string, std::optional<S>>>& trialStates() {
  // The order is a contract with checkOutcomes(), whose strings are indexed by position here: 0 is
  // missing, 3 is ready, 5 is notReady. A state added here needs a character in each of those
  // strings.
  static const std::vector<std::pair<std::string, std::optional<S>>> states = {
      {"missing", std::nullopt}, {"unknown", S::unknown()}, {"starting", S::starting()},
      {"ready", S::ready()},     {"gone", S::gone()},       {"notReady", S::notReady("x", "MD-H126")},
  };
  return states;
}

// What a column's check does for each trial state, in trialStates() order:
// '.' passes, 'B' blocks, 'Q' asks (the askable access blocker).
const std::map<char, std::string>& checkOutcomes() {
  // Under 'N' a missing or unknown fact is tolerated, and only gone and notReady block. 'S' is the
  // odd one: ready blocks as well, because a ready channel must also carry a fitting phase, which
  // the table doesn't set.
  static const std::map<char, std::string> outcomes = {
      {'-', "......"},  // not checked
      {'R', "BBB.BB"},  // must be ready
      {'N', "....BB"},  // must not have failed
      {'S', "...BBB"},  // restart rule, no phase
      {'A', "QQQ.BB"},  // access rule, external volume
  };
  return outcomes;
}

// Walks 18 actions by 6 facts by 6 states, 648 cases. Each varies one fact while the others pass,
// so a wrong answer points to a single rule.
TEST(ReadinessAdmissionTest, EveryActionRowAgainstEveryFactState) {
  // Columns: registration, link, module.enabled, update.channel, bundleCurrent, tcc.removable.
  const F columns[] = {F::helperRegistration, F::helperLink, F::moduleEnabled,
                       F::updateChannel,      F::appBundleCurrent, F::tccRemovable};
  struct Row {
    ReadinessAction action;
    std::string checks;
  };
  // Character n of checks belongs to columns[n]. verify needs two rows because its flag moves it
  // from the 'R' rules to the 'N' rules.
  const std::vector<Row> rows = {
      {ReadinessAction::automount(true), "RRRRRA"},
      {ReadinessAction::changeAccess(false), "-RRR-A"},
      {ReadinessAction::of(A::repair), "-RRR-A"},
      {ReadinessAction::of(A::discardHibernation), "-RRR-A"},
      {ReadinessAction::of(A::erase), "-RRR-A"},
      {ReadinessAction::verify(true), "-RRR-A"},
      {ReadinessAction::mount(true), "-NNN-A"},
      {ReadinessAction::verify(false), "-NNN-A"},
      {ReadinessAction::of(A::unmount), "-N-N--"},
      {ReadinessAction::of(A::eject), "-N-N--"},
      {ReadinessAction::of(A::mountPolicy), "-N-N--"},
      {ReadinessAction::of(A::spotlight), "-N-N--"},
      {ReadinessAction::of(A::sleep), "-N-N--"},
      {ReadinessAction::of(A::checkForUpdates), "-N-N--"},
      {ReadinessAction::of(A::installUpdate), "-N-N--"},
      {ReadinessAction::of(A::restartToUpdate), "-N-S--"},
      {ReadinessAction::of(A::uninstall), "------"},
      {ReadinessAction::of(A::diagnostics), "------"},
  };
  for (const Row& row : rows) {
    for (size_t c = 0; c < 6; c++) {
      for (size_t s = 0; s < trialStates().size(); s++) {
        // The other columns hold a state that passes their own check.
        std::map<F, S> states;
        // Under 'S' the passing state is unknown, as ready without a phase would block and add a
        // second blocker.
        for (size_t o = 0; o < 6; o++) states[columns[o]] = row.checks[o] == 'S' ? S::unknown() : S::ready();
        auto snap = snapshotWith(states);
        if (trialStates()[s].second) {
          snap[columns[c]].state = *trialStates()[s].second;
        } else {
          snap.erase(columns[c]);
        }
        // For mount, column 2 and state 4 the letter is 'N' and its string gives 'B': a module
        // that is gone blocks mounting.
        char expected = checkOutcomes().at(row.checks[c])[s];
        // Both volume flags are set: without ntfsViaFSKit a volume action is allowed outright, and
        // without external the access fact is skipped.
        Admission got = admit(row.action, {true, true}, snap);
        SCOPED_TRACE("action " + std::to_string(int(row.action.kind)) + " column " + std::to_string(c) + " " +
                     trialStates()[s].first);
        if (expected == '.') {
          EXPECT_EQ(got, Admission::allowed());
        } else {
          ASSERT_TRUE(got.firstBlocker());
          EXPECT_EQ(got.firstBlocker()->fact, columns[c]);
          EXPECT_EQ(got.blockers.size(), 1u);
          EXPECT_EQ(got.kind, expected == 'Q' ? Admission::Kind::mustAsk : Admission::Kind::blocked);
        }
        // Other file systems and the kernel-extension engine are never gated.
        if (row.action.concernsVolume()) {
          EXPECT_EQ(admit(row.action, {false, true}, snap), Admission::allowed());
        }
      }
    }
  }
}

TEST(ReadinessAdmissionTest, AutomountGraceOrderAndRestartPhases) {
  // Every fact is missing and the volume is internal, so the blockers are automount's full list
  // without the access fact.
  ReadinessSnapshot empty;
  std::vector<F> order;
  for (const Blocker& b : admit(ReadinessAction::automount(false), {true, false}, empty).blockers) order.push_back(b.fact);
  EXPECT_EQ(order, automountRequiredFacts());
  Admission expired = admit(ReadinessAction::automount(false), {true, false}, empty, true);
  // Five facts less module.enabled. The update channel moves up from index 3 to 2, which shows
  // that the module was the one dropped.
  ASSERT_EQ(expired.blockers.size(), 4u);
  EXPECT_EQ(expired.blockers[2].fact, F::updateChannel);

  // After the grace only a missing or unknown module passes; starting still blocks.
  auto starting = snapshotWith({{F::moduleEnabled, S::starting()}});
  EXPECT_TRUE(admit(ReadinessAction::automount(true), {true, false}, starting, true).isBlocked());
  EXPECT_EQ(admit(ReadinessAction::automount(true), {true, false}, snapshotWith({{F::moduleEnabled, S::unknown()}}),
                  true),
            Admission::allowed());
  // The grace is automount's alone.
  EXPECT_TRUE(admit(ReadinessAction::of(A::erase), {true, false}, snapshotWith({{F::moduleEnabled, S::unknown()}}),
                    true)
                  .isBlocked());

  // The channel's state is ready in each case, so the phase alone decides. The empty string stands
  // for a detail without the phase key.
  for (auto [phase, allowed] : std::vector<std::pair<std::string, bool>>{
           {"staged", true}, {"failed", true}, {"installing", false}, {"", false}}) {
    auto snap = snapshotWith({});
    if (!phase.empty()) snap[F::updateChannel].detail["phase"] = phase;
    Admission a = admit(ReadinessAction::of(A::restartToUpdate), {}, snap);
    EXPECT_EQ(a == Admission::allowed(), allowed) << phase;
    if (!allowed) {
      EXPECT_EQ(a.firstBlocker()->remedy, ReadinessRemedy::waitForUpdate);
    }
  }
}

TEST(ReadinessAdmissionTest, BlockersCarryTextsAndTheStatesOwnKnownCode) {
  auto gone = admit(ReadinessAction::mount(true), {true, false}, snapshotWith({{F::helperLink, S::gone()}}));
  ASSERT_TRUE(gone.isBlocked());
  // The extra parentheses keep the preprocessor from splitting the braced value at its commas.
  EXPECT_EQ(*gone.firstBlocker(), (Blocker{F::helperLink, MDCode::H113,
                                           "Marrowby Drive’s helper isn’t answering. Restart it if this lasts.",
                                           ReadinessRemedy::openLoginItems}));
  // The notReady state names a known code, which replaces the fact's default H113. MD-ZZZ below
  // names none, so H113 stays.
  auto named = readinessBlocker(F::helperLink, snapshotWith({{F::helperLink, S::notReady("x", "MD-H126")}}));
  EXPECT_EQ(named->code, MDCode::H126);
  auto bogus = readinessBlocker(F::helperLink, snapshotWith({{F::helperLink, S::notReady("x", "MD-ZZZ")}}));
  EXPECT_EQ(bogus->code, MDCode::H113);
  EXPECT_FALSE(readinessBlocker(F::disks, snapshotWith({})));

  // One askable blocker asks; with another blocker the whole is blocked, link first.
  auto tccUnknown = snapshotWith({{F::tccRemovable, S::unknown()}});
  EXPECT_EQ(admit(ReadinessAction::mount(true), {true, true}, tccUnknown).kind, Admission::Kind::mustAsk);
  EXPECT_FALSE(admit(ReadinessAction::mount(true), {true, true}, tccUnknown).isBlocked());
  // Access alone would be asked for, but with the link gone as well the kind turns to blocked. The
  // access blocker stays in the list, after the link.
  auto both = snapshotWith({{F::tccRemovable, S::unknown()}, {F::helperLink, S::gone()}});
  Admission two = admit(ReadinessAction::mount(true), {true, true}, both);
  ASSERT_EQ(two.kind, Admission::Kind::blocked);
  ASSERT_EQ(two.blockers.size(), 2u);
  EXPECT_EQ(two.blockers[0].fact, F::helperLink);
  EXPECT_EQ(two.blockers[1].fact, F::tccRemovable);
  // Internal volumes leave the access fact out.
  auto denied = snapshotWith({{F::tccRemovable, S::notReady("denied", "MD-M129")}});
  EXPECT_EQ(admit(ReadinessAction::mount(true), {true, false}, denied), Admission::allowed());
}

TEST(ReadinessAdmissionTest, AutomountBlockerGraceBoundary) {
  Date start = dateFromSeconds(1000);
  auto unknownModule = snapshotWith({{F::moduleEnabled, S::unknown()}});
  EXPECT_EQ(automountBlocker(snapshotWith({}), std::nullopt, start), std::nullopt);
  // With the start at 1000 and a grace of 30 seconds, 1029 still waits and 1030 no longer does, so
  // the limit itself counts as expired. Without a start, even 4000 seconds don't end the wait.
  EXPECT_EQ(automountBlocker(unknownModule, start, dateFromSeconds(1029)), F::moduleEnabled);
  EXPECT_EQ(automountBlocker(unknownModule, start, dateFromSeconds(1030)), std::nullopt);
  EXPECT_EQ(automountBlocker(unknownModule, std::nullopt, dateFromSeconds(5000)), F::moduleEnabled);
  // The access fact plays no part.
  EXPECT_EQ(automountBlocker(snapshotWith({{F::tccRemovable, S::gone()}}), start, start), std::nullopt);
}

TEST(ReadinessAdmissionTest, SetupBlockersAndNoticeBoard) {
  // Facts not named in states are ready. visible lists the facts whose unknown and starting states
  // count, and ids holds the expected rows in order.
  struct Case {
    std::string name;
    std::map<F, S> states;
    bool externalNTFS, needsModule;
    std::set<F> visible;
    bool autoRegistering;
    std::vector<std::string> ids;
    int badge;
    std::optional<AttentionTint> tint;
  };
  // An empty set is not the same as no set: it hides unknown and starting for every fact, whereas
  // std::nullopt, used at the end, leaves that to unknownVisible.
  const std::set<F> none;
  // Some cases fail two facts and expect one row, because link stands in for registration and
  // module.enabled for module.bundled. In the full order case five rows give a badge of 3, so the
  // badge is not the row count; update.channel, for one, adds nothing to it.
  const std::vector<Case> cases = {
      {"all ready", {}, true, true, none, false, {}, 0, std::nullopt},
      {"link before registration",
       {{F::helperLink, S::gone()}, {F::helperRegistration, S::notReady("off")}},
       true, true, none, false, {"helper.link"}, 1, AttentionTint::warning},
      {"registration when link is fine", {{F::helperRegistration, S::gone()}}, true, true, none, false,
       {"helper.registration"}, 1, AttentionTint::warning},
      {"helper items skipped while registering", {{F::helperLink, S::gone()}}, true, true, none, true, {}, 0,
       std::nullopt},
      {"bundled when enabled is fine", {{F::moduleBundled, S::gone()}}, true, true, none, false, {"module.bundled"}, 1,
       AttentionTint::warning},
      {"enabled before bundled", {{F::moduleBundled, S::gone()}, {F::moduleEnabled, S::gone()}}, true, true, none,
       false, {"module.enabled"}, 1, AttentionTint::warning},
      {"no module: module and access hidden",
       {{F::moduleEnabled, S::gone()}, {F::tccRemovable, S::gone()}}, true, false, none, false, {}, 0, std::nullopt},
      {"no external NTFS hides access only",
       {{F::moduleEnabled, S::gone()}, {F::tccRemovable, S::gone()}}, false, true, none, false, {"module.enabled"}, 1,
       AttentionTint::warning},
      {"unknown hidden unless visible", {{F::moduleEnabled, S::unknown()}}, true, true, none, false, {}, 0,
       std::nullopt},
      {"unknown shown when visible", {{F::moduleEnabled, S::unknown()}}, true, true, {F::moduleEnabled}, false,
       {"module.enabled"}, 1, AttentionTint::warning},
      {"update alone is info", {{F::updateChannel, S::notReady("running")}}, true, true, none, false,
       {"update.channel"}, 0, std::nullopt},
      {"full order",
       {{F::helperLink, S::gone()}, {F::moduleEnabled, S::gone()}, {F::updateChannel, S::gone()},
        {F::appBundleCurrent, S::gone()}, {F::tccRemovable, S::notReady("denied", "MD-M129")}},
       true, true, none, false,
       {"helper.link", "module.enabled", "update.channel", "app.bundleCurrent", "tcc.removable"}, 3,
       AttentionTint::warning},
  };
  for (const Case& c : cases) {
    auto items = NoticeBoard::items(snapshotWith(c.states), c.externalNTFS, c.needsModule, c.visible, c.autoRegistering);
    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(NoticeBoard::badgeCount(items), c.badge) << c.name;
    EXPECT_EQ(NoticeBoard::tint(items), c.tint) << c.name;
  }

  auto helper = NoticeBoard::items(snapshotWith({{F::helperLink, S::gone()}}), false, false, none, false);
  ASSERT_EQ(helper.size(), 1u);
  EXPECT_EQ(helper[0], (AttentionItem{"helper.link", AttentionLevel::required, "Helper not running",
                                      "Marrowby Drive’s helper isn’t answering. Restart it if this lasts.",
                                      MDCode::H113, ReadinessRemedy::openLoginItems, "Helper allowed"}));
  auto tcc = NoticeBoard::items(snapshotWith({{F::tccRemovable, S::notReady("denied", "MD-M129")}}), true, true, none,
                                false);
  ASSERT_EQ(tcc.size(), 1u);
  EXPECT_EQ(tcc[0].title, "No access to external disks");
  EXPECT_EQ(tcc[0].remedy, ReadinessRemedy::allowAccess);
  auto update = NoticeBoard::items(snapshotWith({{F::appBundleCurrent, S::gone()}}), true, true, none, false);
  ASSERT_EQ(update.size(), 1u);
  // An item may have no remedy, unlike a Blocker, whose remedy field must hold some value.
  EXPECT_EQ(update[0].remedy, std::nullopt);
  EXPECT_EQ(update[0].code, MDCode::H135);

  // setupBlockers itself without a set: unknownVisible decides for every fact.
  auto unknowns = setupBlockers(ReadinessSnapshot{}, true, true, true, std::nullopt);
  EXPECT_EQ(unknowns.size(), 5u);
  EXPECT_TRUE(setupBlockers(ReadinessSnapshot{}, true, true, false, std::nullopt).empty());
}

}  // namespace
}  // namespace qm::core
