/*
 * Pins down the update rules mostly through tables, where a row holds the inputs and the exact
 * result expected. Verdicts are largely compared as whole values, so a wrong flag or part bit
 * fails a row even when the state is right. The helper and combined verdicts come first, then the
 * notice key and the prompts, then the driver verdict, which starts from one base set of facts.
 * The last tests cover the sample facts, downgrades, the restart rule and the shortened texts.
 */
#include "QuillmereCore/update_rules.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

using Kind = QuillmereUpdateState::Kind;
using DS = DriverUpdateState;

TEST(UpdateRulesTest, HelperComparisonEdges) {
  struct Case {
    std::optional<std::string> installed;
    std::string carried;
    HelperCompare want;
  };
  // A missing third part counts as zero, so 0.31 equals 0.31.0. Four parts, letters or an empty
  // text are not versions and give unknown, whichever side they are on.
  const Case cases[] = {
      {std::nullopt, "0.31.31", HelperCompare::unavailable},
      {"0.31", "0.31.0", HelperCompare::upToDate},
      {"0.31.30", "0.31.31", HelperCompare::available},
      {"0.32", "0.31.31", HelperCompare::older},
      {"0.31.9", "0.31.10", HelperCompare::available},  // parts compare as numbers
      {"abc", "0.31.31", HelperCompare::unknown},
      {"1.2.3.4", "0.31.31", HelperCompare::unknown},
      {"0.31.31", "", HelperCompare::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareHelper(c.installed, c.carried), c.want) << c.installed.value_or("(none)") << " vs " << c.carried;
  }
}

TEST(UpdateRulesTest, UpdateVerdictWholeTable) {
  const DriverUpdateAssessment kextAndFs{DS::available, true, true};
  const DriverUpdateAssessment kextOnly{DS::available, true, false};
  const DriverUpdateAssessment fsOnly{DS::available, false, true};
  // An offer that names no changed part. With a current helper it must come out as upToDate, and
  // with a differing helper as the helper bit alone.
  const DriverUpdateAssessment noFlags{DS::available, false, false};
  // Naming only the state leaves the three flags at false.
  const DriverUpdateAssessment pending{DS::pendingRestart};
  const DriverUpdateAssessment unknown{DS::unknown};
  const DriverUpdateAssessment current{DS::upToDate};
  const DriverUpdateAssessment noDriver{DS::noDriverInBundle};
  // The bits are 1, 2 and 4, so H | K | F is 7 and K | F is 6.
  const int64_t H = UpdateParts::helper, K = UpdateParts::kext, F = UpdateParts::fs;
  auto avail = QuillmereUpdateState::availableParts;
  auto of = QuillmereUpdateState::of;
  struct Case {
    HelperCompare helper;
    DriverUpdateAssessment driver;
    QuillmereUpdateState want;
  };
  // Rows are grouped by the helper's answer. Unknown and unavailable win over any driver state
  // listed with them, available and older always keep the helper bit, and only upToDate lets the
  // driver decide alone.
  const Case cases[] = {
      {HelperCompare::unknown, kextAndFs, of(Kind::unknown)},
      {HelperCompare::unknown, current, of(Kind::unknown)},
      {HelperCompare::unavailable, kextAndFs, of(Kind::unavailable)},
      {HelperCompare::unavailable, pending, of(Kind::unavailable)},
      {HelperCompare::available, kextAndFs, avail(H | K | F)},
      {HelperCompare::older, fsOnly, avail(H | F)},
      {HelperCompare::available, noFlags, avail(H)},
      {HelperCompare::available, pending, avail(H)},
      {HelperCompare::available, unknown, avail(H)},
      {HelperCompare::older, current, avail(H)},
      {HelperCompare::older, noDriver, avail(H)},
      {HelperCompare::upToDate, kextAndFs, avail(K | F)},
      {HelperCompare::upToDate, kextOnly, avail(K)},
      {HelperCompare::upToDate, fsOnly, avail(F)},
      {HelperCompare::upToDate, noFlags, of(Kind::upToDate)},
      {HelperCompare::upToDate, pending, of(Kind::pendingRestart)},
      {HelperCompare::upToDate, unknown, of(Kind::unknown)},
      {HelperCompare::upToDate, current, of(Kind::upToDate)},
      {HelperCompare::upToDate, noDriver, of(Kind::upToDate)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(assessUpdate(cases[i].helper, cases[i].driver), cases[i].want) << "row " << i;
  }
  // The payload takes part in equality.
  EXPECT_NE(avail(H), avail(H | K));
  EXPECT_NE(QuillmereUpdateState::failedWith("a"), QuillmereUpdateState::failedWith("b"));
}

TEST(UpdateRulesTest, NoticeKey) {
  DriverUpdateFacts f;
  // Absent parts leave their bars behind, so the key still has the same layout.
  EXPECT_EQ(updateNoticeKey("0.31.31", f), "0.31.31||");
  // Parsed from lower case, yet the key below shows upper case: the spelling of the UUID does not
  // change the key.
  f.bundledKext = UUID::parse("12345678-abcd-4321-8765-0123456789ab");
  f.bundledFS = "0.8.13|bbbb";
  // The fingerprint brings a bar of its own. That does no harm because keys are compared as whole
  // texts and not split again.
  EXPECT_EQ(updateNoticeKey("0.31.31", f), "0.31.31|12345678-ABCD-4321-8765-0123456789AB|0.8.13|bbbb");
}

TEST(UpdateRulesTest, PromptTables) {
  struct UpdateCase {
    bool available, busy;
    std::optional<std::string> recorded;
    std::string key;
    UpdatePromptAction want;
  };
  // The last two rows separate "nothing recorded" from "an empty key recorded": the first notifies
  // for an empty key, the second does not.
  const UpdateCase updates[] = {
      {false, false, std::nullopt, "k", UpdatePromptAction::none},
      {true, true, std::nullopt, "k", UpdatePromptAction::none},
      {true, false, "k", "k", UpdatePromptAction::none},
      {true, false, std::nullopt, "k", UpdatePromptAction::notify},
      {true, false, "old", "k", UpdatePromptAction::notify},
      {true, false, std::nullopt, "", UpdatePromptAction::notify},
      {true, false, "", "", UpdatePromptAction::none},
  };
  for (size_t i = 0; i < std::size(updates); ++i) {
    const auto& c = updates[i];
    EXPECT_EQ(updatePrompt(c.available, c.busy, c.recorded, c.key), c.want) << "row " << i;
  }
  // Every combination of the four inputs: only ready, hidden, idle and
  // not installing relaunches.
  for (int bits = 0; bits < 16; ++bits) {
    // Each bit of the counter is one input, so 16 rounds cover every combination. Only bits == 1,
    // ready with the other three false, may relaunch; bits == 3 adds an open window and must not.
    bool ready = bits & 1, window = bits & 2, busy = bits & 4, installing = bits & 8;
    AppRestartAction want = bits == 1 ? AppRestartAction::relaunchUnseen : AppRestartAction::none;
    EXPECT_EQ(appRestartPrompt(ready, window, busy, installing), want) << "bits " << bits;
  }
}

// Facts with the carried kext C and fingerprint F; each case changes some.
TEST(DriverUpdateRulesTest, OutcomeTable) {
  const UUID C = *UUID::parse("12345678-ABCD-4321-8765-0123456789AB");
  const UUID O = *UUID::parse("D8B84ECA-F57C-3E07-B507-F82C253F15AE");
  // The verdict compares fingerprints only for equality, so F and G just have to differ.
  const std::string F = "0.8.13|bbbbbbbbbbbb|m=2", G = "0.8.7|aaaaaaaaaaaa|m=1";
  // The loaded version is 0.8.7 whenever a kext is loaded, below the carried 0.8.13, so
  // olderThanRunning stays false in every row. loadedKnown keeps its default, which is true.
  auto facts = [&](std::optional<UUID> loaded, std::optional<UUID> installed, std::optional<bool> beforeBoot,
                   std::optional<std::string> installedFS, std::optional<std::string> pendingFS) {
    DriverUpdateFacts f;
    f.bundledKext = C;
    f.bundledVersion = "0.8.13";
    f.bundledFS = F;
    f.loadedKext = loaded;
    f.loadedVersion = loaded ? std::optional<std::string>("0.8.7") : std::nullopt;
    f.installedKext = installed;
    f.installedBeforeBoot = beforeBoot;
    f.installedFS = installedFS;
    f.pendingFS = pendingFS;
    return f;
  };
  struct Case {
    const char* name;
    DriverUpdateFacts facts;
    DriverUpdateAssessment want;
  };
  // The first row has another kext installed and is still upToDate, because a loaded kext equal to
  // the carried one settles the matter. In "restart pending, fs changes" the kext is already in
  // place, so only the fs flag is set although a restart is also due. In "both change" the pending
  // bundle is G, not the carried F, so it does not count as staged.
  const Case cases[] = {
      {"loaded is carried", facts(C, O, std::nullopt, F, std::nullopt), {DS::upToDate}},
      {"nothing loaded, installed before boot", facts(std::nullopt, C, true, F, std::nullopt), {DS::upToDate}},
      {"nothing loaded, installed after boot", facts(std::nullopt, C, false, F, std::nullopt), {DS::pendingRestart}},
      {"nothing loaded, boot time unknown", facts(std::nullopt, C, std::nullopt, F, std::nullopt),
       {DS::pendingRestart}},
      {"other loaded, carried installed", facts(O, C, true, F, std::nullopt), {DS::pendingRestart}},
      {"loaded is carried, fs staged", facts(C, C, true, G, F), {DS::pendingRestart}},
      {"kext changes, fs staged", facts(O, O, true, std::nullopt, F), {DS::available, true, false}},
      {"kext changes, fs current", facts(O, O, true, F, std::nullopt), {DS::available, true, false}},
      {"restart pending, fs changes", facts(O, C, true, G, std::nullopt), {DS::available, false, true}},
      {"both change", facts(O, O, true, G, G), {DS::available, true, true}},
      {"nothing loaded or installed", facts(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
       {DS::available, true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(assessDriverUpdate(c.facts), c.want) << c.name;

  // No carried file-system bundle is as good as a current one.
  DriverUpdateFacts noFS = facts(C, C, true, std::nullopt, std::nullopt);
  // installedFS is empty here too. fsVerdict answers none before it compares anything, and none
  // counts as settled.
  noFS.bundledFS.reset();
  EXPECT_EQ(assessDriverUpdate(noFS).state, DS::upToDate);

  // An unread kernel listing wins over everything but a missing carried kext.
  DriverUpdateFacts unread = facts(C, C, true, F, std::nullopt);
  unread.loadedKnown = false;
  EXPECT_EQ(assessDriverUpdate(unread), DriverUpdateAssessment{DS::unknown});
  // loadedKnown is still false, so this shows that the missing carried kext is checked before the
  // unread listing.
  unread.bundledKext.reset();
  EXPECT_EQ(assessDriverUpdate(unread), DriverUpdateAssessment{DS::noDriverInBundle});
}

TEST(DriverUpdateRulesTest, SamplesAndDowngrade) {
  EXPECT_EQ(assessDriverUpdate(DriverUpdateFacts::mockCurrent()), DriverUpdateAssessment{DS::upToDate});
  // Both parts differ, and the carried driver is newer than the loaded one, so the last flag is
  // false.
  EXPECT_EQ(assessDriverUpdate(mockAvailableDriverFacts()), (DriverUpdateAssessment{DS::available, true, true, false}));
  EXPECT_EQ(assessDriverUpdate(DriverUpdateFacts::noDriver()), DriverUpdateAssessment{DS::noDriverInBundle});

  DriverUpdateFacts swapped = mockAvailableDriverFacts();
  // Only the version texts trade places. The UUIDs still differ, which keeps the state at
  // available, the one state in which olderThanRunning is worked out. As plain text "0.8.7" would
  // sort after "0.8.13"; as versions it is older.
  swapped.bundledVersion = "0.8.7";
  swapped.loadedVersion = "0.8.13";
  EXPECT_TRUE(assessDriverUpdate(swapped).olderThanRunning);
  swapped.loadedVersion = "build 7";  // not a version: no verdict on age
  EXPECT_FALSE(assessDriverUpdate(swapped).olderThanRunning);

  EXPECT_TRUE((DriverUpdateAssessment{DS::available, true, false}).needsRestart());
  // A change to the file-system bundle alone needs no restart.
  EXPECT_FALSE((DriverUpdateAssessment{DS::available, false, true}).needsRestart());
  EXPECT_TRUE(DriverUpdateAssessment{DS::pendingRestart}.needsRestart());
}

TEST(DriverUpdateRulesTest, NewestAndShortTexts) {
  // Parts compare as numbers, so 0.10 beats 0.9.
  EXPECT_EQ(newestVersion({"0.9", std::nullopt, "0.10"}), "0.10");
  // "junk" counts as 0.0.0, ties with the second entry and stays because it came first.
  EXPECT_EQ(newestVersion({"junk", "0.0.0"}), "junk");
  EXPECT_EQ(newestVersion({"1.0", "1.0.0"}), "1.0");
  EXPECT_EQ(newestVersion({std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_EQ(newestVersion({}), std::nullopt);

  EXPECT_EQ(shortKext(std::nullopt), "?");
  EXPECT_EQ(shortKext(UUID::parse("d8b84eca-f57c-3e07-b507-f82c253f15ae")), "D8B84ECA");
  EXPECT_EQ(shortFingerprint(std::nullopt), "none");
  EXPECT_EQ(shortFingerprint("0.8.7|aaaaaaaaaaaa|mount_quillmere=11111111"), "aaaaaaaa");
  EXPECT_EQ(shortFingerprint("abcdefghijk"), "abcdefgh");
  EXPECT_EQ(shortFingerprint("|abc||"), "|abc||");  // one piece: the whole text
  // Empty fields are skipped, so "x" is the first field and "hash" the second.
  EXPECT_EQ(shortFingerprint("||x||hash"), "hash");
}

}  // namespace
}  // namespace qm::core
