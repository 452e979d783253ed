/*
 * Table-driven checks of the driver records and of the functions that fill them. The first test
 * sets the fields of a DriverInformation by hand and reads back the derived answers: idle,
 * summary, restart and UUID prefix. The next two feed raw text, an Info.plist and a kernel
 * extension listing, and compare the parsed value with a whole expected record. The last calls the
 * offline operations and checks the error each throws. The tests share no state and touch neither
 * a real driver nor a helper.
 */
#include "QuillmereCore/driver_records.h"

#include <gtest/gtest.h>

#include <chrono>

#include "QuillmereHelperKit/helper_client_error.h"

namespace qm::core {
namespace {

using DI = DriverInformation;

TEST(DriverRecordsTest, SummaryIdleAndRestart) {
  const UUID a = *UUID::parse("D8B84ECA-F57C-3E07-B507-F82C253F15AE");
  const UUID b = *UUID::parse("12345678-ABCD-4321-8765-0123456789AB");
  // Leaves installedKextUUID unset, so the table rows exercise installation, status and loaded
  // alone. The UUID comparison is covered by hand further down.
  auto record = [](DI::Installation inst, DriverStatus status, std::optional<DI::LoadedDriver> loaded) {
    DI d;
    d.installation = inst;
    d.status = status;
    d.kext.loaded = loaded;
    return d;
  };
  struct Case {
    DI d;
    bool idle;
    const char* summary;
  };
  // A loaded driver counts even when it has no details. Installed and notRunning gives "Driver
  // ready" with nullopt, but "Driver not running" with an empty LoadedDriver{}. The second row
  // shows that a running status outranks a missing installation.
  const Case cases[] = {
      {record(DI::NotInstalled{}, DriverStatus::notRunning, std::nullopt), false, "Driver not installed"},
      {record(DI::NotInstalled{}, DriverStatus::running, DI::LoadedDriver{}), false, "Driver running"},
      {record(DI::Installed{}, DriverStatus::notRunning, std::nullopt), true, "Driver ready"},
      {record(DI::Installed{"1"}, DriverStatus::notRunning, DI::LoadedDriver{}), false, "Driver not running"},
      {record(DI::Unavailable{}, DriverStatus::notRunning, std::nullopt), false, "Driver not running"},
      {record(DI::Installed{"1"}, DriverStatus::unknown, std::nullopt), false, "Driver status unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.isIdle(), c.idle) << c.summary;
    EXPECT_EQ(c.d.summary(), c.summary);
  }

  // Starts from the defaults, where neither UUID is known, and adds one fact at a time. A restart
  // is reported at the last step, once both UUIDs are there and differ.
  DI d;
  EXPECT_FALSE(d.restartNeeded());
  EXPECT_EQ(d.loadedUUIDPrefix(), std::nullopt);
  d.kext.installedKextUUID = a;
  d.kext.loaded = DI::LoadedDriver{"1", std::nullopt};
  EXPECT_FALSE(d.restartNeeded());  // the loaded UUID is not known
  d.kext.loaded->uuid = a;
  EXPECT_FALSE(d.restartNeeded());
  d.kext.loaded->uuid = b;
  EXPECT_TRUE(d.restartNeeded());
  EXPECT_EQ(d.loadedUUIDPrefix(), "12345678");
}

TEST(DriverRecordsTest, InstallationFromInfoPlist) {
  auto plist = [](const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
  };
  // The spaces and the line break around 0.8.7 are deliberate: the expected version below has
  // neither, so this row fails if trimming is lost.
  const std::string valid = plist("<dict><key>CFBundleShortVersionString</key><string> 0.8.7\n</string></dict>");
  struct Case {
    std::optional<std::string> data;
    bool missing;
    DI::Installation want;
    const char* label;
  };
  // The first row passes valid bytes together with missing = true, and missing wins. After that
  // the root decides: no bytes, unparsable text or an array gives Unavailable, while a dictionary
  // counts as Installed even when its version is absent, blank or an integer.
  const Case cases[] = {
      {valid, true, DI::NotInstalled{}, "Not installed"},
      {std::nullopt, false, DI::Unavailable{}, "Installation unavailable"},
      {std::string("not a plist"), false, DI::Unavailable{}, "Installation unavailable"},
      {plist("<array/>"), false, DI::Unavailable{}, "Installation unavailable"},
      {valid, false, DI::Installed{"0.8.7"}, "0.8.7"},
      {plist("<dict><key>CFBundleShortVersionString</key><string>  </string></dict>"), false, DI::Installed{},
       "Version unavailable"},
      {plist("<dict><key>CFBundleShortVersionString</key><integer>3</integer></dict>"), false, DI::Installed{},
       "Version unavailable"},
      {plist("<dict/>"), false, DI::Installed{}, "Version unavailable"},
  };
  for (const auto& c : cases) {
    DI::Installation got = driverInstallation(c.data, c.missing);
    EXPECT_EQ(got, c.want) << c.data.value_or("(none)");
    EXPECT_EQ(installationLabel(got), c.label);
  }
}

TEST(DriverRecordsTest, LoadedDriverFromListing) {
  const std::string uuid = "D8B84ECA-F57C-3E07-B507-F82C253F15AE";
  const std::string id = "com.marrowbylabs.quillmere.kext";
  using LD = DI::LoadedDriver;
  struct Case {
    std::string listing;
    std::optional<LD> want;
  };
  // An expected nullopt means not listed, while LD{} means listed without details. An unclosed
  // "(0.8.7 " therefore loses the UUID after it as well as the version. With closed parentheses
  // the two parts stand alone: blank ones keep the UUID, and a malformed UUID keeps the version.
  const Case cases[] = {
      {"", std::nullopt},
      {"  180 0 0xffffff 0x1000 0x1000 com.other.kext (1.0) " + uuid + " <1 2>\n", std::nullopt},
      {"Index Refs\n  180 0 0xff 0x1 0x1 " + id + " (0.8.7) " + uuid + " <6 5 3>\n",
       LD{"0.8.7", UUID::parse(uuid)}},
      // Any column, line breaks other than LF, a later line not looked at.
      {"x\r\n" + id + " ( 0.9 ) " + uuid + "\u2028" + id + " (2.0) " + uuid, LD{"0.9", UUID::parse(uuid)}},
      // Only inside another word: no match.
      {"1 2 x" + id + " (0.8.7) " + uuid, std::nullopt},
      {"1 2 " + id + " (0.8.7 " + uuid, LD{}},
      {"1 2 " + id, LD{}},
      {"1 2 " + id + " (  ) " + uuid, LD{std::nullopt, UUID::parse(uuid)}},
      {"1 2 " + id + " (0.8.7) not-a-uuid", LD{"0.8.7", std::nullopt}},
      {"1 2 " + id + " (0.8.7)", LD{"0.8.7", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(loadedDriverFromListing(c.listing), c.want) << c.listing;
}

TEST(DriverRecordsTest, OfflineUpdateSystemRefusesEverything) {
  QuillmereUpdateSystem s = QuillmereUpdateSystem::offline();
  // ADD_FAILURE records a failure without throwing, so it does not end up in the catch below. An
  // exception of another type is not caught here and fails the test by leaving it.
  auto expectOffline = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "nothing was thrown";
    } catch (const helperkit::HelperClientError& e) {
      EXPECT_EQ(e.kind(), helperkit::HelperClientError::Kind::unavailable);
      EXPECT_EQ(e.reason(), "offline");
    }
  };
  expectOffline([&] { s.readHelper(); });
  expectOffline([&] { s.restartForUpdate(); });
  expectOffline([&] { s.installDriver({}, mockKextUUID()); });
  // Set inside the body given to authorize, to prove that the refusal comes without running the
  // body.
  bool ran = false;
  expectOffline([&] { s.authorize("p", [&](const QuillmereUpdateSystem::Authorization&) { ran = true; }); });
  EXPECT_FALSE(ran);
  // Asks for 30 s and allows 5 s, wide enough for a slow machine yet far below a real wait. The
  // steady clock keeps wall clock changes out of the measurement.
  auto start = std::chrono::steady_clock::now();
  s.sleep(std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qm::core
