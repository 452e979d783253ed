/*
 * Checks the automount rules on hand-built volumes, results and update records, without a disk or
 * a helper. Two builders fill in neutral defaults, so a row names only what it varies, and most
 * tests run a table of such rows through one rule or through a pair of related rules. Running both
 * rules of a pair on each row also shows where they must disagree. The lookup of a volume after an
 * update uses one list of volumes with several records, each made to be settled at a different
 * key.
 */
#include "QuillmereCore/automount_rules.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace automount_rules_test {
namespace {

using Kind = Connection::Kind;

// The defaults keep a volume inside the start-up rules: a USB connection, no image path and no
// engine recorded in mountedBy. The id "V-1" is not a UUID, so a test about ids has to replace it.
Volume ruleVolume(std::string type, MountState state, Kind connection = Kind::usb,
                  std::optional<FileSystemEngine> by = std::nullopt) {
  Volume v("V-1", "Lab", Connection::of(connection), "disk4s1", 0, std::nullopt, state, std::nullopt, std::nullopt,
           "NTFS", std::move(type));
  v.mountedBy = by;
  return v;
}

// The summary is fixed and matches no phrase, so a phrase under test reaches the rules through the
// output. The default exit code 1 means nothing to them either, which leaves the code, status or
// text of the row to decide.
OperationResult ruleResult(OperationStatus status, std::optional<MDCode> code, int32_t exit = 1,
                           std::string output = "", bool cancelled = false) {
  OperationResult r("summary", exit, std::move(output), status);
  r.code = code;
  r.cancelled = cancelled;
  return r;
}

TEST(AutomountRulesTest, DissentOnlyForTheFSKitEngineAndExactKinds) {
  using E = FileSystemEngine;
  struct Case {
    E engine;
    std::optional<std::string> kind;
    bool image, available;
    FSKitAutomountDecision want;
  };
  const auto allow = FSKitAutomountDecision::allow, dissent = FSKitAutomountDecision::dissent;
  // The first four rows each break one condition of the dissenting "ntfs" row: the engine, its
  // availability, the image flag and the kind. The later rows vary the kind alone; "NTFS" is
  // allowed because the kinds are compared with exact letter case.
  for (const Case& c : std::vector<Case>{
           {E::kext, "ntfs", false, true, allow},
           {E::fskit, "ntfs", false, false, allow},
           {E::fskit, "ntfs", true, true, allow},
           {E::fskit, std::nullopt, false, true, allow},
           {E::fskit, "ntfs", false, true, dissent},
           {E::fskit, "quillmere", false, true, dissent},
           {E::fskit, "qntfs", false, true, dissent},
           {E::fskit, "NTFS", false, true, allow},
           {E::fskit, "ext4", false, true, allow},
       }) {
    EXPECT_EQ(fskitAutomountDecision(c.engine, c.kind, c.image, c.available), c.want) << c.kind.value_or("none");
  }
  EXPECT_EQ(fskitAutomountAccess(MountPolicy::readOnly), Access::readOnly);
  EXPECT_EQ(fskitAutomountAccess(MountPolicy::off), std::nullopt);
}

TEST(AutomountRulesTest, StartUpCandidates) {
  using M = MountState;
  using E = FileSystemEngine;
  Volume image = ruleVolume("ntfs", M::mounted);
  // The connection stays USB, so only the path can exclude this volume.
  image.imagePath = "/tmp/x.img";
  Volume imageUnmounted = ruleVolume("ntfs", M::unmounted);
  imageUnmounted.imagePath = "/tmp/x.img";
  struct Case {
    std::string name;
    Volume v;
    bool remount, mount;
  };
  // Each volume goes through both rules, and no row expects both to hold. The first two rows
  // differ only in mountedBy, which separates the system's driver from an FSKit mount of the same
  // type. The "quillmere" rows show that this type is remounted when mounted but is not picked up
  // when unmounted.
  for (const Case& c : std::vector<Case>{
           {"system ntfs, no engine", ruleVolume("ntfs", M::mounted), true, false},
           {"ntfs mounted by fskit", ruleVolume("ntfs", M::mounted, Kind::usb, E::fskit), false, false},
           {"kext quillmere", ruleVolume("quillmere", M::mounted), true, false},
           {"fskit qntfs", ruleVolume("qntfs", M::mounted), false, false},
           {"on image connection", ruleVolume("ntfs", M::mounted, Kind::diskImage), false, false},
           {"unknown connection", ruleVolume("ntfs", M::mounted, Kind::unknown), false, false},
           {"with image path", image, false, false},
           {"unmounted ntfs", ruleVolume("ntfs", M::unmounted), false, true},
           {"unmounted qntfs", ruleVolume("qntfs", M::unmounted), false, true},
           {"unmounted NTFS", ruleVolume("NTFS", M::unmounted), false, false},
           {"unmounted quillmere", ruleVolume("quillmere", M::unmounted), false, false},
           {"unmounted image", imageUnmounted, false, false},
       }) {
    EXPECT_EQ(fskitStartupCandidate(c.v), c.remount) << c.name;
    EXPECT_EQ(fskitUnmountedStartupCandidate(c.v), c.mount) << c.name;
  }
}

TEST(AutomountRulesTest, RetryableAndNotReadyResults) {
  using St = OperationStatus;
  struct Case {
    std::string name;
    OperationResult r;
    bool retryable, notReady;
  };
  // The rows come in contrasting pairs. A warning with H107 is retryable, while a warning with
  // M129 is not a readiness failure, since that rule needs the failed status. Exit code 69 counts
  // alone but not on a cancelled result. "The Helper Is Updating" is missed because the retry
  // phrases are case-sensitive, while "UNABLE to Invoke TASK" is found because the readiness text
  // is lowered first.
  for (const Case& c : std::vector<Case>{
           {"busy warning", ruleResult(St::warning, MDCode::H107), true, false},
           {"updating", ruleResult(St::failed, MDCode::H135), true, false},
           {"busy text", ruleResult(St::failed, std::nullopt, 1, "disk4s1 is busy with another action"), true, false},
           {"success with busy text", ruleResult(St::success, std::nullopt, 0, "is busy with another action"), false,
            false},
           {"busy text other case", ruleResult(St::failed, std::nullopt, 1, "The Helper Is Updating"), false, false},
           {"exit 69", ruleResult(St::failed, std::nullopt, 69), false, true},
           {"exit 69 cancelled", ruleResult(St::failed, std::nullopt, 69, "", true), false, false},
           {"helper missing", ruleResult(St::failed, MDCode::H113), false, true},
           {"no access", ruleResult(St::failed, MDCode::M129), false, true},
           {"warning with access code", ruleResult(St::warning, MDCode::M129), false, false},
           {"invoke task any case", ruleResult(St::failed, std::nullopt, 1, "mount: UNABLE to Invoke TASK"), false,
            true},
           {"no fsshortname", ruleResult(St::failed, std::nullopt, 1, "No extension with fsShortName qntfs"), false,
            true},
           {"plain failure", ruleResult(St::failed, MDCode::M102, 16), false, false},
       }) {
    EXPECT_EQ(fskitRetryableFailure(c.r), c.retryable) << c.name;
    EXPECT_EQ(fskitNotReady(c.r), c.notReady) << c.name;
  }
  EXPECT_EQ(automountFailureText(ruleResult(St::failed, std::nullopt, 69)), "exit-69");
  // This result also has exit code 1, so the expected text shows that the code wins over the exit
  // code.
  EXPECT_EQ(automountFailureText(ruleResult(St::failed, MDCode::H113)), "MD-H113");
}

TEST(AutomountRulesTest, VolumeAfterUpdateAndVolumeUUID) {
  auto vol = [](std::string id, std::string device) {
    Volume v = ruleVolume("qntfs", MountState::mounted);
    v.id = std::move(id);
    v.device = std::move(device);
    return v;
  };
  // The id is in lower case on purpose: the prefix constant is in upper case, so the match depends
  // on the id being converted first.
  Volume legacy = vol("514e5446-5300-4000-abcd-0123456789ef", "disk4s1");
  EXPECT_TRUE(fskitLegacySerialMatch(legacy, "abcd0123456789ef"));
  // Only the last digit of the prefix differs, 4001 for 4000. The remaining digits equal the
  // serial, so the prefix alone must refuse it.
  EXPECT_FALSE(fskitLegacySerialMatch(vol("514E5446-5300-4001-ABCD-0123456789EF", "disk4s1"), "ABCD0123456789EF"));
  // This id is no UUID and is turned away before the prefix is compared.
  EXPECT_FALSE(fskitLegacySerialMatch(vol("disk4s1", "disk4s1"), "ABCD"));

  helperkit::UpdateVolumeRecord twoBySerial{"disk9s1", "/Volumes/A", false, "X-1", "ABCD0123456789EF"};
  // The first two volumes share the serial of the record, while the third matches both its UUID
  // and its device. The expected none therefore shows that the later keys are not tried after an
  // ambiguous one.
  std::vector<Volume> twins = {legacy, vol("514E5446-5300-4000-ABCD-0123456789EF", "disk5s1"), vol("X-1", "disk9s1")};
  EXPECT_EQ(fskitVolumeAfterUpdate(twoBySerial, twins), std::nullopt);  // several: none at once

  // No volume has this serial, so the search moves on to the UUID, where "x-1" finds "X-1"
  // regardless of case.
  helperkit::UpdateVolumeRecord byUUID{"disk9s1", "/Volumes/A", false, "x-1", "FFFF000000000000"};
  EXPECT_EQ(fskitVolumeAfterUpdate(byUUID, twins)->device, "disk9s1");
  // With neither serial nor UUID only the device is left, and its "/dev/" part has to be dropped
  // to equal "disk5s1".
  helperkit::UpdateVolumeRecord byDevice{"/dev/disk5s1", "/Volumes/A", false, std::nullopt, std::nullopt};
  EXPECT_EQ(fskitVolumeAfterUpdate(byDevice, twins)->id, "514E5446-5300-4000-ABCD-0123456789EF");
  helperkit::UpdateVolumeRecord nowhere{"disk7s1", "", false, std::nullopt, std::nullopt};
  EXPECT_EQ(fskitVolumeAfterUpdate(nowhere, twins), std::nullopt);

  using PL = helperkit::PropertyList;
  auto desc = [](PL value) { return PL{PL::Dictionary{{"DAVolumeUUID"}, {std::move(value)}}}; };
  EXPECT_EQ(diskVolumeUUID(desc(PL{std::string("514e5446-5300-4000-abcd-0123456789ef")})),
            "514E5446-5300-4000-ABCD-0123456789EF");
  EXPECT_EQ(diskVolumeUUID(desc(PL{std::string("not a uuid")})), std::nullopt);
  // A value that is not text gives none, just as malformed text and a missing key do.
  EXPECT_EQ(diskVolumeUUID(desc(PL{int64_t{5}})), std::nullopt);
  EXPECT_EQ(diskVolumeUUID(PL{PL::Dictionary{}}), std::nullopt);
}

}  // namespace
}  // namespace automount_rules_test
}  // namespace qm::core
