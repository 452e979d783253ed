// Mount admission: the screening and verdict tables with their codes, log
// lines and errors, and the facts the probe finds in real images.

#include "QuillmereNTFSModule/ntfs_admission.h"

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_session.h"
#include "QuillmereNTFSModule/testing/volume_fixture.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"

namespace qm::module {
namespace {

// Builds the facts by hand, without FromProbe, so that a table row can combine any state with
// either log flag. The text "the reason" comes back in the expected log lines. The dirty field is
// filled in for consistency; neither screenMountLoad nor admit reads it.
NTFSAdmission Facts(uint32_t state, bool logReadable = false) {
  NTFSAdmission a;
  a.state = state;
  a.reason = "the reason";
  a.logReadable = logReadable;
  a.dirty = state == NTFS_RD_VOL_DIRTY;
  return a;
}

// Counts of every code, to compare before and after.
std::map<std::string, uint64_t> Codes() {
  // Codes with a count of zero are entered too, which Delta needs for its lookup in `before`.
  std::map<std::string, uint64_t> m;
  for (const char* c : kCodes) m[c] = codeCount(c);
  return m;
}

// Takes a new snapshot and keeps only the codes that moved, so an untouched set of counters gives
// an empty map. A code that went from 3 to 5 appears as 2. Working with differences makes the
// tests independent of what earlier tests have counted.
std::map<std::string, uint64_t> Delta(const std::map<std::string, uint64_t>& before) {
  std::map<std::string, uint64_t> d;
  for (const auto& [c, n] : Codes()) {
    // at() throws for a missing key, so `before` must come from Codes(), which walks the same
    // kCodes list.
    if (n != before.at(c)) d[c] = n - before.at(c);
  }
  return d;
}

// The expected verdicts: success, the framework's "resource damaged" error, or the POSIX error
// EROFS.
enum Outcome { kAdmit, kDamaged, kRofs };

TEST(AdmissionTest, ScreeningTable) {
  struct Case {
    uint32_t state;
    bool writable;
    Outcome outcome;
    // The one code the refusal counts, or null when the load is admitted and must leave no trace.
    const char* code;
  } cases[] = {
      {NTFS_RD_VOL_CLEAN, true, kAdmit, nullptr},       {NTFS_RD_VOL_CLEAN, false, kAdmit, nullptr},
      {NTFS_RD_VOL_LOG_REPLAY, true, kDamaged, "MD-F101"}, {NTFS_RD_VOL_LOG_REPLAY, false, kDamaged, "MD-F101"},
      {NTFS_RD_VOL_DIRTY, true, kDamaged, "MD-F101"},   {NTFS_RD_VOL_DIRTY, false, kDamaged, "MD-F101"},
      {NTFS_RD_VOL_UNKNOWN, true, kDamaged, "MD-F101"}, {NTFS_RD_VOL_UNKNOWN, false, kDamaged, "MD-F101"},
      {NTFS_RD_VOL_HIBERNATED, true, kRofs, "MD-F150"}, {NTFS_RD_VOL_HIBERNATED, false, kAdmit, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.state << " writable " << c.writable);
    // Created anew for each row, so the check for an empty log sees only this row's lines.
    log::ScopedCapture capture;
    auto before = Codes();
    // The log-readable flag plays no part in the screening.
    for (bool readable : {false, true}) {
      // Runs twice for each row, once per value of the log flag, and both runs must agree with the
      // same expected outcome.
      auto s = Facts(c.state, readable).screenMountLoad(c.writable);
      EXPECT_EQ(s.ok(), c.outcome == kAdmit);
      if (c.outcome == kDamaged) {
        EXPECT_TRUE(s.error().isFSKit(fskit::kErrorResourceDamaged));
      }
      if (c.outcome == kRofs) {
        EXPECT_TRUE(s.error().isPosix(Q_EROFS));
      }
    }
    auto d = Delta(before);
    if (c.code == nullptr) {
      EXPECT_TRUE(d.empty());
      EXPECT_TRUE(capture->Records().empty());
    } else {
      // Two refusals, one per pass of the loop above, hence 2. Comparing the whole map also
      // catches a code that should not have been counted.
      EXPECT_EQ(d, (std::map<std::string, uint64_t>{{c.code, 2}}));
      std::string advice = c.outcome == kRofs ? kHibernationAdvice : kRepairAdvice;
      // For a hibernated volume on a writable device this looks for "[MD-F150] qntfs: refusing a
      // mount load: the reason; " followed by the hibernation advice.
      EXPECT_TRUE(capture->Contains(std::string("[") + c.code +
                                    "] qntfs: refusing a mount load: the reason; " + advice));
    }
  }
}

TEST(AdmissionTest, ActivationVerdictTable) {
  struct Case {
    uint32_t state;
    bool logReadable;
    bool readOnly;
    Outcome outcome;
    // Holds a map and not a single code, because refusing a read-write mount of a hibernated
    // volume counts two.
    std::map<std::string, uint64_t> codes;
    // A piece of the expected log line; null means that the row does not check the wording.
    const char* line;
  } cases[] = {
      {NTFS_RD_VOL_CLEAN, false, true, kAdmit, {}, nullptr},
      {NTFS_RD_VOL_CLEAN, false, false, kAdmit, {}, nullptr},
      {NTFS_RD_VOL_LOG_REPLAY, true, true, kDamaged, {{"MD-F101", 1}},
       "[MD-F101] qntfs: refusing mount: the reason; "},
      {NTFS_RD_VOL_LOG_REPLAY, true, false, kDamaged, {{"MD-F101", 1}}, nullptr},
      {NTFS_RD_VOL_DIRTY, true, true, kAdmit, {},
       "qntfs: mounting read-only: the reason; repair it (fsck.qntfs -y, or Windows chkdsk /f) to "
       "write"},
      {NTFS_RD_VOL_DIRTY, true, false, kDamaged, {{"MD-F101", 1}}, nullptr},
      {NTFS_RD_VOL_DIRTY, false, true, kDamaged, {{"MD-F101", 1}}, nullptr},
      {NTFS_RD_VOL_DIRTY, false, false, kDamaged, {{"MD-F101", 1}}, nullptr},
      {NTFS_RD_VOL_HIBERNATED, false, true, kAdmit, {},
       "qntfs: mounting read-only: the reason; it can be mounted read-only"},
      {NTFS_RD_VOL_HIBERNATED, false, false, kRofs, {{"MD-F150", 1}, {"MD-F137", 1}},
       "[MD-F150] qntfs: refusing read-write mount: the reason; it can be mounted read-only"},
      {NTFS_RD_VOL_UNKNOWN, false, true, kDamaged, {{"MD-F101", 1}}, nullptr},
      {NTFS_RD_VOL_UNKNOWN, false, false, kDamaged, {{"MD-F101", 1}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "state " << c.state << " readable " << c.logReadable
                                    << " ro " << c.readOnly);
    log::ScopedCapture capture;
    auto before = Codes();
    auto s = Facts(c.state, c.logReadable).admit(c.readOnly);
    EXPECT_EQ(s.ok(), c.outcome == kAdmit);
    if (c.outcome == kDamaged) {
      EXPECT_TRUE(s.error().isFSKit(fskit::kErrorResourceDamaged));
    }
    if (c.outcome == kRofs) {
      EXPECT_TRUE(s.error().isPosix(Q_EROFS));
    }
    // An exact comparison: admitted rows expect an empty map, so a notice must not count a code.
    EXPECT_EQ(Delta(before), c.codes);
    if (c.line != nullptr) {
      EXPECT_TRUE(capture->Contains(c.line)) << c.line;
    }
    // Only a clean volume is admitted silently; the other admitted rows log a notice.
    if (c.outcome == kAdmit && c.state == NTFS_RD_VOL_CLEAN) {
      EXPECT_TRUE(capture->Records().empty());
    }
  }
}

TEST(AdmissionTest, FailedStateCheckIsUnknownAndRefused) {
  log::ScopedCapture capture;
  auto before = Codes();
  // A zeroed record would read as state 0, which is clean. The test thus shows that a nonzero
  // result outranks whatever the record says.
  ntfs_rd_vol_status status{};
  NTFSAdmission a = NTFSAdmission::FromProbe(Q_EIO, status);
  EXPECT_EQ(a.state, NTFS_RD_VOL_UNKNOWN);
  EXPECT_EQ(a.reason, "volume state check failed (error 5)");
  EXPECT_EQ(a.journal, "");
  EXPECT_FALSE(a.dirty);
  EXPECT_FALSE(a.logReadable);
  EXPECT_TRUE(capture->Contains("[MD-F102] qntfs: volume state check failed (error 5)"));
  // Read-only is the more lenient mode, and the volume is refused even so.
  auto s = a.admit(true);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().isFSKit(fskit::kErrorResourceDamaged));
  // Two steps, two codes: FromProbe counts the failed check, admit the refusal that follows from
  // it.
  EXPECT_EQ(Delta(before), (std::map<std::string, uint64_t>{{"MD-F102", 1}, {"MD-F101", 1}}));
}

TEST(AdmissionTest, StatusFieldsAreReadWithinTheirBounds) {
  ntfs_rd_vol_status status{};
  status.state = NTFS_RD_VOL_DIRTY;
  status.dirty = 1;
  status.log_clean = 1;
  // With the field full to its last byte, only the size limit in Field can end the string, so the
  // reason must come out exactly as long as the array.
  std::memset(status.message, 'm', sizeof status.message);  // no terminating NUL
  std::strcpy(status.log_text, "clean");
  NTFSAdmission a = NTFSAdmission::FromProbe(0, status);
  EXPECT_EQ(a.reason.size(), sizeof status.message);
  EXPECT_EQ(a.journal, "clean");
  EXPECT_TRUE(a.dirty);
  EXPECT_TRUE(a.logReadable);
}

// Runs the real probe over images, so it covers the path from device through session to facts that
// the tables above leave out.
TEST(AdmissionTest, FactsOfFixtureImages) {
  struct Case {
    const char* image;
    uint32_t state;
    bool dirty;
    bool logReadable;
  } cases[] = {
      {"plain", NTFS_RD_VOL_CLEAN, false, true},
      {"hiber", NTFS_RD_VOL_HIBERNATED, false, true},
      {"hiber-short", NTFS_RD_VOL_HIBERNATED, false, true},
      {"hiber-wake", NTFS_RD_VOL_CLEAN, false, true},
      {"forged/dirty", NTFS_RD_VOL_DIRTY, true, true},
      {"forged/replay", NTFS_RD_VOL_LOG_REPLAY, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    auto dev = fakes::OpenImage(c.image);
    // An ASSERT ends the whole test, so images further down the table are not tried after an open
    // fails here. The EXPECT checks below let the loop go on.
    ASSERT_NE(dev, nullptr);
    auto s = NTFSSession::Open(dev);
    ASSERT_NE(s.session, nullptr);
    NTFSAdmission a = NTFSAdmission::FromSession(*s.session);
    EXPECT_EQ(a.state, c.state) << a.reason;
    EXPECT_EQ(a.dirty, c.dirty);
    EXPECT_EQ(a.logReadable, c.logReadable) << a.journal;
    // The reason is filled in for clean volumes as well, not just for refused ones.
    EXPECT_FALSE(a.reason.empty());
  }
}

}  // namespace
}  // namespace qm::module
