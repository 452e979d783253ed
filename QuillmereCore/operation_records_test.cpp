/*
 * Pins the texts and decisions of the operation records, mostly through small tables of inputs and
 * exact expected strings. The summaries, titles and codes are compared literally, so changing any
 * wording means changing it here too. Volumes and tool runs are built in memory, and no test
 * touches a disk or starts a process.
 */
#include "QuillmereCore/operation_records.h"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(OperationRecordsTest, KindNamesAndRawTexts) {
  const std::pair<OperationKind, const char*> names[] = {
      {OperationKind::mount, "Mount"},   {OperationKind::unlock, "Unlock"},
      {OperationKind::unmount, "Unmount"}, {OperationKind::eject, "Eject"},
      {OperationKind::verify, "Verify"}, {OperationKind::repair, "Repair"},
      {OperationKind::erase, "Erase"},   {OperationKind::attach, "Attach"},
      {OperationKind::discardHibernation, "Discard hibernation"}};
  for (auto [k, text] : names) EXPECT_EQ(displayName(k), text);
  EXPECT_EQ(fromRawValue<OperationKind>("discardHibernation"), OperationKind::discardHibernation);
  // Raw texts are matched with their case, so the capital S finds nothing.
  EXPECT_EQ(fromRawValue<OperationStatus>("Success"), std::nullopt);
  EXPECT_EQ(fromRawValue<SpotlightState>("excluded"), SpotlightState::excluded);
}

// The cases cover lines that must go and lines that only look like an exit status. "Exit: done", a
// bare "Exit:" and a number too large for int32 all stay, while indented, signed and padded
// numbers are dropped. The last case shows that blank lines at both ends vanish before the exit
// code is added.
TEST(OperationRecordsTest, TechnicalOutput) {
  struct Case {
    const char* output;
    int32_t exitCode;
    const char* expected;
  } cases[] = {
      {"Mounted\nExit: 0", 0, "Mounted\nExit code: 0"},
      {"", 5, "Exit code: 5"},
      {"a\n  Exit code:  12 \nb", 1, "a\nb\nExit code: 1"},
      {"Exit: done\nExit:\nExit code: 99999999999", 2, "Exit: done\nExit:\nExit code: 99999999999\nExit code: 2"},
      {"\tExit: -3\t\nExit: +4\nExit: ++4", 0, "Exit: ++4\nExit code: 0"},
      {"\n\nx\n\n", 0, "x\nExit code: 0"},
  };
  for (const Case& c : cases) {
    OperationResult r("s", c.exitCode, c.output, OperationStatus::success);
    EXPECT_EQ(r.technicalOutput(), c.expected) << c.output;
  }
}

TEST(OperationRecordsTest, WithCodeNeverClears) {
  OperationResult r("s", 1, "", OperationStatus::failed);
  r.code = MDCode::H113;
  // Passing no code must leave H113 in place, and the copy keeps the id, so it still stands for
  // the same operation.
  OperationResult kept = r.withCode(std::nullopt);
  EXPECT_EQ(kept.code, MDCode::H113);
  EXPECT_EQ(kept.id, r.id);
  EXPECT_EQ(r.withCode(MDCode::M102).code, MDCode::M102);
}

TEST(OperationRecordsTest, FixedRefusals) {
  OperationResult a = OperationResult::onlyNTFS();
  OperationResult b = OperationResult::onlyNTFS();
  // Each call builds a new result with its own random id, so two equal refusals remain distinct.
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.title, "");
  EXPECT_EQ(a.summary, "Marrowby Drive works only with NTFS volumes.");
  EXPECT_EQ(a.exitCode, 1);
  EXPECT_EQ(a.output, "No command was executed.");
  EXPECT_EQ(a.status, OperationStatus::failed);
  EXPECT_EQ(a.code, MDCode::M106);
  EXPECT_FALSE(a.healthUpdate || a.openDiskUtility || a.cancelled);
  OperationResult n = OperationResult::notImplemented();
  EXPECT_EQ(n.exitCode, 78);
  EXPECT_EQ(n.code, MDCode::H113);
  EXPECT_EQ(n.summary, "Not implemented yet (needs the privileged helper). Nothing was changed.");
  EXPECT_EQ(n.output, "SystemBackend is read-only. No command was executed.");
}

TEST(OperationRecordsTest, EraseLevelsAndFormats) {
  Volume exfat("a", "a", Connection::of(Connection::Kind::usb), "disk4s1", 1, {}, MountState::mounted, {}, {},
               "ExFAT", "exfat");
  // The APFS volumes are copies that differ in file system text and type only, so any change in
  // the formats comes from those two fields.
  Volume apfsCS = exfat;
  apfsCS.fileSystem = "APFS (Case-sensitive)";
  apfsCS.fileSystemType = "apfs";
  Volume apfs = apfsCS;
  apfs.fileSystem = "APFS";
  EXPECT_EQ(formats(EraseLevel::volume, exfat).size(), 6u);
  EXPECT_EQ(defaultFormat(EraseLevel::volume, exfat), EraseFormat::ntfs);
  EXPECT_EQ(formats(EraseLevel::volume, apfsCS), std::vector<EraseFormat>{EraseFormat::apfsCaseSensitive});
  EXPECT_EQ(defaultFormat(EraseLevel::volume, apfsCS), EraseFormat::apfsCaseSensitive);
  EXPECT_EQ(defaultFormat(EraseLevel::volume, apfs), EraseFormat::apfs);
  // Erasing the whole disk ignores the volume's file system, so even a case-sensitive APFS volume
  // defaults to NTFS.
  EXPECT_EQ(defaultFormat(EraseLevel::disk, apfsCS), EraseFormat::ntfs);
  EXPECT_EQ(formats(EraseLevel::disk, apfs).front(), EraseFormat::ntfs);
  EXPECT_EQ(eraseSummaryDone(EraseFormat::ntfs, true), "The disk was erased as NTFS");
  EXPECT_EQ(eraseSummaryDone(EraseFormat::exfat, false), "Erased as ExFAT and mounted");
}

TEST(OperationRecordsTest, TimeMachineDestinations) {
  Volume v("a", "Backup", Connection::of(Connection::Kind::usb), "disk4s1", 1, {}, MountState::mounted, {}, {},
           "NTFS", "ntfs");
  TimeMachineState none;
  EXPECT_FALSE(none.isDestination(v));
  TimeMachineState byName{{{"Backup", std::nullopt}}, false};
  v.mountPoint = "/Volumes/Backup";
  EXPECT_FALSE(byName.isDestination(v));  // no mount point never matches a mounted volume
  // An empty mount point counts as none, so matching falls back to the name, just as after the
  // reset below.
  v.mountPoint = "";
  EXPECT_TRUE(byName.isDestination(v));
  v.mountPoint.reset();
  EXPECT_TRUE(byName.isDestination(v));
  // The names differ on purpose: the equal path alone has to make the match.
  TimeMachineState byPoint{{{"Other", std::string("/Volumes/Backup")}}, true};
  v.mountPoint = "/Volumes/Backup";
  EXPECT_TRUE(byPoint.isDestination(v));
}

TEST(OperationRecordsTest, HibernationFromTheQuery) {
  // Builds a run that started and ended normally, so each later case can spoil a single field and
  // show that this field decides.
  auto run = [](std::optional<int32_t> exit) {
    helperkit::ToolCheck t;
    t.started = true;
    t.exitCode = exit;
    return t;
  };
  EXPECT_EQ(hibernationState(run(0)), HibernationState::notHibernated);
  EXPECT_EQ(hibernationState(run(3)), HibernationState::hibernated);
  EXPECT_EQ(hibernationState(run(1)), HibernationState::unknown);
  EXPECT_EQ(hibernationState(run(std::nullopt)), HibernationState::unknown);
  // Exit code 3 would mean hibernated, but the signal overrides it.
  auto killed = run(3);
  killed.signal = 9;
  EXPECT_EQ(hibernationState(killed), HibernationState::unknown);
  auto late = run(0);
  late.timedOut = true;
  EXPECT_EQ(hibernationState(late), HibernationState::unknown);
  // The cancelled flag is not consulted, so a cancelled run that still ended with a status gives
  // that status's answer.
  auto cancelled = run(3);
  cancelled.cancelled = true;
  EXPECT_EQ(hibernationState(cancelled), HibernationState::hibernated);
  auto notStarted = run(0);
  notStarted.started = false;
  EXPECT_EQ(hibernationState(notStarted), HibernationState::unknown);
}

TEST(OperationRecordsTest, UnsupportedImageTypes) {
  for (const char* p : {"/a/b.vhd", "/a/b.VHDX", "/a/B.VmDk"}) {
    auto r = unsupportedImage(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->title, "Attach failed");
    EXPECT_EQ(r->summary, "Marrowby Drive can’t attach this type of image. Use a raw image or a .dmg.");
    EXPECT_EQ(r->code, MDCode::M110);
  }
  // In order: another extension, a name without a dot, a matching extension on a directory only,
  // and a name whose sole dot comes first.
  for (const char* p : {"/a/b.img", "/a/vmdk", "/a.vmdk/b.dmg", "/a/.vmdk"}) EXPECT_FALSE(unsupportedImage(p)) << p;
}

}  // namespace
}  // namespace qm::core
