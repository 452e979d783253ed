// The daemon as a user meets it: a real process in a sandbox, clients as
// processes of their own, SO_PEERCRED peers.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include "QuillmereHelper/testing/daemon_sandbox.h"
#include "QuillmereHelperKit/authorization.h"
#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/helper_protocol.h"
#include "QuillmereHelperKit/testing/bundle_builder.h"
#include "QuillmereHelperKit/testing/mach_o_builder.h"
#include "QuillmereHelperKit/uuid.h"

namespace qm::helper {
namespace {

using helperkit::HelperEvent;
using testing::Child;
using testing::DaemonSandbox;
using testing::kTestUID;
using ::testing::HasSubstr;
using ::testing::Not;

HelperEvent eventOf(const std::string& line) { return HelperEvent::decode(line); }

// A granted restart ends the daemon, except in test-channel builds, whose
// profile can keep it running (and updating).
#ifdef QM_TEST_CHANNEL
#define SKIP_WITHOUT_HELD_RESTART()
#else
// GTEST_SKIP returns from the function it stands in, so the macro works only directly in a test
// body, ahead of the steps that need the daemon to outlive its restart. In a test-channel build it
// expands to nothing and the test runs on.
#define SKIP_WITHOUT_HELD_RESTART() GTEST_SKIP() << "needs a test-channel build (the restart ends the daemon)"
#endif

// gtest builds a new fixture object for each test, so each one gets its own sandbox, daemon and
// log. Counts, sequence numbers and searches through the log therefore start fresh and do not
// depend on the order of the tests.
class HelperDaemonTest : public ::testing::Test {
 protected:
  // Both ways out of here, the skip and a failed ASSERT, keep gtest from running the test body. A
  // body can therefore rely on running as root with a daemon that has started.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon test needs root (it serves another user)";
    ASSERT_TRUE(box.start()) << box.log();
  }

  // The one result line of a request.
  HelperEvent result(const std::string& line, uid_t uid = kTestUID) {
    // Each call is a client of its own. EXPECT is used because an ASSERT cannot return from a
    // function with a return value. With no line at all the caller gets a default event instead of
    // a read past an empty vector, and with several lines the last one is decoded while the count
    // fails.
    std::vector<std::string> lines = box.ask(line, uid);
    EXPECT_EQ(lines.size(), 1u) << line;
    return lines.empty() ? HelperEvent{} : eventOf(lines.back());
  }

  DaemonSandbox box;
};

// All rows go to the same daemon, one after another, so each answer also shows that the refusals
// before it left the daemon serving. The first row is a well-formed status request, which leaves
// the uid as the only ground for refusal.
TEST_F(HelperDaemonTest, IntakeRefusesInItsOrderAndStaysUp) {
  // The brackets close properly and the version and action are valid, so the nesting of 600 arrays
  // is what gets this line refused. At well under 2000 characters it is also far from the 70000 of
  // the over-long row.
  std::string deep = "{\"version\":2,\"action\":\"status\",\"x\":" + std::string(600, '[') + std::string(600, ']') + "}";
  // The two version 1 rows belong together: verify is refused for its protocol version, while
  // status is still answered, so a client of the older protocol can at least ask what is running.
  struct Case {
    const char* name;
    std::string line;
    uid_t uid;
    // No code means that the request must succeed. The loop then expects the answer to carry no
    // code either, and leaves the error column unread.
    std::optional<std::string> code;
    std::string error;
  } cases[] = {
      {"wrong uid", R"({"version":2,"action":"status"})", 0, "MD-H106", "caller is not allowed"},
      {"not JSON", "hello", kTestUID, "MD-H121", "not a known request"},
      {"unknown action", R"({"version":2,"action":"format"})", kTestUID, "MD-H121", "not a known request"},
      {"too deep", deep, kTestUID, "MD-H121", "not a known request"},
      {"over-long line", std::string(70000, 'a'), kTestUID, "MD-H121", "no complete request"},
      {"old protocol", R"({"version":1,"action":"verify","device":"disk4"})", kTestUID, "MD-H120",
       "protocol version 2 expected"},
      {"old protocol status", R"({"version":1,"action":"status"})", kTestUID, std::nullopt, ""},
      {"file-system bundles reconciled", R"({"version":2,"action":"reconcileFSBundle"})", kTestUID, std::nullopt,
       ""},
      {"an install by a helper outside an app bundle", R"({"version":2,"action":"updateInstall"})", kTestUID,
       "MD-H135", "the helper does not run from an app bundle"},
  };
  for (const Case& c : cases) {
    HelperEvent e = result(c.line, c.uid);
    EXPECT_EQ(e.code, c.code) << c.name;
    if (c.code) {
      EXPECT_EQ(e.ok, false) << c.name;
      EXPECT_EQ(e.error, c.error) << c.name;
    } else {
      EXPECT_EQ(e.ok, true) << c.name;
    }
  }
  // Read after the loop, so that the refusals made by the table are already in it.
  std::string log = box.log();
  EXPECT_THAT(log, HasSubstr(" lifs: vfs.generic.lifs.max_inline_io_size 65536 -> 16777216; safe\n"));
  EXPECT_THAT(log, HasSubstr(" refused caller uid 0\n"));
  EXPECT_THAT(log, HasSubstr("[MD-H106] "));
  // The caller refused in the first row was root; the same request from the permitted user still
  // succeeds after the whole table.
  EXPECT_EQ(result(R"({"version":2,"action":"status"})").ok, true);
}

TEST_F(HelperDaemonTest, ControlCharactersInARequestStayOnOneLogLine) {
  HelperEvent e = result(R"({"version":2,"action":"verify","device":"disk4\n2026-01-01 00:00:00 +0000 forged\u001b[2J"})");
  EXPECT_EQ(e.code, "MD-M123");
  std::string log = box.log();
  // The doubled backslashes stand for a visible backslash in the log: the newline must appear as
  // the two characters \n and the escape character as \e.
  EXPECT_THAT(log, HasSubstr("verify disk4\\n2026-01-01 00:00:00 +0000 forged\\e[2J: not a device name"));
  // A real newline before the date would let a client write something that reads like a log entry
  // of its own.
  EXPECT_THAT(log, Not(HasSubstr("\n2026-01-01 00:00:00 +0000 forged")));
}

TEST_F(HelperDaemonTest, SilentClientIsAnsweredAfterFiveSeconds) {
  // The clock starts before the client process does, so its start-up time can only lengthen the
  // measurement. The bounds of 4.5 and 8 seconds leave room for timer slack below and a busy
  // machine above.
  auto t0 = std::chrono::steady_clock::now();
  auto c = box.client({});
  // The client sends nothing and the test does not close its input, so reading to the end finishes
  // only once the daemon has answered and hung up.
  std::vector<std::string> lines = c->readAll();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(eventOf(lines[0]).error, "no complete request");
  EXPECT_EQ(eventOf(lines[0]).code, "MD-H121");
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 8);
}

TEST_F(HelperDaemonTest, WhileUpdatingOnlyStatusAndWatchAreServed) {
  SKIP_WITHOUT_HELD_RESTART();
  // The updating state entered here has to last for the rest of the test, which is why the build
  // needs a restart that can be held.
  EXPECT_EQ(result(R"({"version":2,"action":"restartForUpdate"})").ok, true);
  HelperEvent verify = result(R"({"version":2,"action":"verify","device":"disk4"})");
  EXPECT_EQ(verify.code, "MD-H135");
  EXPECT_EQ(verify.error, "the helper is updating");
  EXPECT_EQ(result(R"({"version":2,"action":"status"})").ok, true);
  // A second restart gets the same code as the verify above, so only the text tells the two
  // refusals apart. Both are compared for that reason.
  HelperEvent again = result(R"({"version":2,"action":"restartForUpdate"})");
  EXPECT_EQ(again.code, "MD-H135");
  EXPECT_EQ(again.error, "an update or driver install is already running");
  // A watch opened during the update is still accepted, and its first snapshot already shows the
  // state. The client does not have to wait for a change to learn of it.
  auto watcher = box.client({"--send", R"({"version":2,"action":"watch"})", "--hold"});
  std::optional<std::string> first = watcher->readLine();
  ASSERT_TRUE(first);
  EXPECT_EQ(eventOf(*first).watch->updating, true);
}

TEST_F(HelperDaemonTest, ThirtyThirdClientGetsTooManyAndSlotsComeBack) {
  // Both counts are taken before the first client connects, as the baseline for the leak check at
  // the end.
  int fdsBefore = box.countOf("fd");
  int threadsBefore = box.countOf("task");
  std::vector<std::unique_ptr<Child>> held;
  for (int i = 0; i < 32; i++) {
    held.push_back(box.client({"--send", R"({"version":2,"action":"watch"})", "--hold"}));
    // Waiting for each snapshot proves that the daemon has taken the connection before the next
    // one starts. Without it the request after the loop could arrive while some of the 32 were
    // still on their way, and be served.
    std::optional<std::string> snapshot = held.back()->readLine();
    ASSERT_TRUE(snapshot) << i;
    ASSERT_EQ(eventOf(*snapshot).kind, HelperEvent::Kind::watch);
  }
  // Even status, which is served during an update, is refused when all 32 places are taken. The
  // refusal is still one complete line, so the client learns the reason and is not merely cut off.
  HelperEvent extra = result(R"({"version":2,"action":"status"})");
  EXPECT_EQ(extra.code, "MD-H109");
  EXPECT_EQ(extra.error, "too many connections");
  EXPECT_THAT(box.log(), HasSubstr("[MD-H109] "));

  // Closing the input lets the held client finish, and the wait makes sure that its process is
  // gone before the polling below begins.
  held.front()->closeInput();
  held.front()->wait();
  held.erase(held.begin());
  // The freed slot serves the next client (the stream notices the hang-up
  // within one watch tick).
  bool served = false;
  // Up to 20 tries with 200 ms after each failure give the daemon at least four seconds. A try
  // that comes too early still gets its one refusal line, so result() does not fail the test over
  // it.
  for (int i = 0; i < 20 && !served; i++) {
    served = result(R"({"version":2,"action":"status"})").ok == true;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(served);

  // Destroying the children ends the remaining 31 watches together.
  held.clear();
  bool back = false;
  // Both counts must match the baseline in the same pass, within 50 rounds of 100 ms. A descriptor
  // or thread left behind by even one of the sessions keeps them apart and fails the test.
  for (int i = 0; i < 50 && !back; i++) {
    back = box.countOf("fd") == fdsBefore && box.countOf("task") == threadsBefore;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back) << "fds " << box.countOf("fd") << " (were " << fdsBefore << "), threads "
                    << box.countOf("task") << " (were " << threadsBefore << ")";
}

TEST_F(HelperDaemonTest, WatchSendsSnapshotsOnChangeAndHeartbeatUntilTheClientWrites) {
  SKIP_WITHOUT_HELD_RESTART();
  auto watcher = box.client({"--send", R"({"version":2,"action":"watch"})", "--hold"});
  std::optional<std::string> first = watcher->readLine();
  ASSERT_TRUE(first);
  HelperEvent e1 = eventOf(*first);
  // The numbering starts at 1 with the first snapshot of the watch. The later steps expect 2 and
  // 3, so a lost or an extra snapshot would show as a wrong number.
  EXPECT_EQ(e1.watch->sequence, 1);
  EXPECT_EQ(e1.watch->updating, false);
  EXPECT_EQ(e1.watch->pid, box.pid());

  ASSERT_EQ(result(R"({"version":2,"action":"restartForUpdate"})").ok, true);
  auto t0 = std::chrono::steady_clock::now();
  // Three seconds is shorter than the heartbeat interval, so a line that arrives in time was sent
  // because of the change and not because the interval ran out.
  std::optional<std::string> second = watcher->readLine(3);
  ASSERT_TRUE(second);
  EXPECT_EQ(eventOf(*second).watch->sequence, 2);
  EXPECT_EQ(eventOf(*second).watch->updating, true);

  // Nothing changes after the second snapshot, so this one is due to time alone, yet it still
  // takes the next sequence number.
  std::optional<std::string> third = watcher->readLine(8);  // the heartbeat
  ASSERT_TRUE(third);
  // The second snapshot may have left the daemon slightly before t0 was taken, which would shorten
  // the measured gap. The lower bound of 4.5 seconds allows for that.
  double gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(eventOf(*third).watch->sequence, 3);
  EXPECT_GE(gap, 4.5);

  // The single byte is no request and gets no answer: what the client writes ends the watch. An
  // empty rest of the stream shows that no error line or further snapshot followed.
  watcher->send("x");
  EXPECT_TRUE(watcher->readAll(5).empty());
  watcher->wait();
  // The client can see the end of the stream before the daemon has written its log line, so the
  // log is polled for about two seconds. Its count of 3 has to agree with the last sequence number
  // received.
  for (int i = 0; i < 20 && box.log().find("watch ended after 3 events") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(box.log(), HasSubstr(" watch ended after 3 events\n"));
}

TEST_F(HelperDaemonTest, DestructiveRightIsCheckedBeforeTheHandler) {
  // The test opens the key file of the running daemon, so the forms it mints are ones the daemon
  // can accept.
  std::string key = box.root() + "/auth/authorization.key";
  auto authority = helperkit::AuthorizationAuthority::open(key, 0);
  // This clock stands one hour in the past, so a form minted with it is already too old when it
  // arrives. Seconds are widened to 64 bits before they become nanoseconds: 1,700,000,000 s gives
  // 1.7e18, which fits in int64_t but not in 32 bits.
  clock::ManualClock past(0, static_cast<int64_t>(::time(nullptr) - 3600) * 1000000000LL);
  auto oldAuthority = helperkit::AuthorizationAuthority::open(key, 0, past);
  auto text = [](const helperkit::AuthorizationExternalForm& f) { return helperkit::base64Encode(f.data(), f.size()); };
  std::string right(helperkit::HelperProtocol::destructiveRight);
  // Minted before the refusals but sent only after them. The refused requests carry other forms,
  // so this one is still unused when its turn comes.
  std::string valid = text(authority->mint(kTestUID, right));
  std::vector<uint8_t> longer(33, 7);

  // Without a form the field is left out altogether instead of being sent empty. The closing brace
  // is added last for that reason, and base64 text needs no escaping inside a JSON string.
  auto repair = [&](const std::optional<std::string>& form) {
    std::string line = R"({"version":2,"action":"repair","device":"disk4s1")";
    if (form) line += R"(,"authorization":")" + *form + "\"";
    return result(line + "}");
  };
  struct Case {
    const char* name;
    std::optional<std::string> form;
  } refused[] = {
      {"no form", std::nullopt},
      {"33 bytes", helperkit::base64Encode(longer)},
      {"another uid's form", text(authority->mint(kTestUID + 1, right))},
      {"expired", text(oldAuthority->mint(kTestUID, right))},
      {"bare form", text(authority->mint(kTestUID, ""))},
  };
  // Whatever is wrong with the form, the code and text are the same, so the answer does not tell a
  // client which check it failed.
  for (const Case& c : refused) {
    HelperEvent e = repair(c.form);
    EXPECT_EQ(e.code, "MD-H101") << c.name;
    EXPECT_EQ(e.error, "not authorized") << c.name;
  }
  // Asking about a form does not use it up: the repair below still gets past the right with the
  // same one.
  HelperEvent asked = result(R"({"version":2,"action":"checkAuthorization","authorization":")" + valid + "\"}");
  EXPECT_EQ(asked.authorized, true);
  HelperEvent none = result(R"({"version":2,"action":"checkAuthorization"})");
  EXPECT_EQ(none.authorized, false);
  // Past the right, the handler answers (this machine has no disk4s1).
  HelperEvent handled = repair(valid);
  // The complaint about the device can come only from behind the authorization check. The form is
  // spent by then although the repair itself failed, and sending it again is refused.
  EXPECT_EQ(handled.code, "MD-M123");
  EXPECT_EQ(handled.error, "disk4s1 is not a block device");
  // Used once.
  EXPECT_EQ(repair(valid).code, "MD-H101");
  // An action this helper does not carry answers so only past the right.
  EXPECT_EQ(result(R"({"version":2,"action":"eraseAPFSVolume"})").code, "MD-H101");
  // A new form is minted here because the earlier one has been spent.
  HelperEvent absent = result(R"({"version":2,"action":"eraseAPFSVolume","authorization":")" +
                              text(authority->mint(kTestUID, right)) + "\"}");
  EXPECT_EQ(absent.code, "MD-H114");
  EXPECT_EQ(absent.error, "eraseAPFSVolume is not available in this helper");
  // A driver install checks its source before the right: this helper runs
  // outside an app bundle, so it has no driver to install.
  HelperEvent driver = result(R"({"version":2,"action":"installDriver","driverUUID":"12345678-0000-4000-8000-00000000000A"})");
  // The request carries no form, yet the answer is not MD-H101, which shows that the source check
  // comes first.
  EXPECT_EQ(driver.code, "MD-K102");
  EXPECT_EQ(driver.error, "driver install requires a helper running from an app bundle");

  std::string log = box.log();
  // The form was sent three times, once to be checked and twice for a repair, and must not appear
  // in the log after any of them.
  EXPECT_THAT(log, Not(HasSubstr(valid)));
  EXPECT_THAT(log, HasSubstr("authorization: right refused, -60005"));
}

TEST_F(HelperDaemonTest, CommandLineAuthorizationGoesThroughAnAdministrator) {
  // Root with sudo's record of the user: the form is minted for that user,
  // who then asks the daemon.
  auto sudo = [&](std::vector<std::string> args, std::vector<std::string> env) {
    // The tests may themselves be run through sudo, so env first drops the inherited SUDO_UID and
    // SUDO_GID and then sets those of the row. Otherwise the row without a sudo user would pick up
    // the account of whoever ran the tests. The order matters to env: options, assignments, then
    // the program.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "SUDO_UID", "-u", "SUDO_GID"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(QM_HELPER_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    // These options point the command at the sandbox's profile and socket, so that it meets the
    // daemon of this test.
    argv.insert(argv.end(), {"--profile", box.root() + "/profile.json", "--socket", box.socketPath()});
    Child c(argv);
    std::vector<std::string> out = c.readAll();
    return std::make_pair(out, c.wait());
  };
  const std::vector<std::string> user = {"SUDO_UID=" + std::to_string(kTestUID), "SUDO_GID=" + std::to_string(kTestUID)};
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    int exit;
    std::string last;
  } cases[] = {
      {"auth", {"auth"}, user, 0, "authorized by helper: true"},
      {"auth without a prompt carries no right", {"auth", "--no-prompt"}, user, 0, "authorized by helper: false"},
      // Past the right, the handler answers (the sandbox has no disk4s1).
      {"repair", {"repair", "disk4s1"}, user, 1, "quillmere-helper: The helper refused: disk4s1 is not a block device"},
      {"root without a sudo user", {"auth"}, {}, 1,
       "quillmere-helper: authorization is for the daemon's user: run this command with sudo from that account"},
      {"sudo by root", {"auth"}, {"SUDO_UID=0", "SUDO_GID=0"}, 1,
       "quillmere-helper: authorization is for the daemon's user: run this command with sudo from that account"},
  };
  // Only the last line and the exit status are compared. Both are needed: auth exits with 0
  // whether or not the right was granted, and only the text says which.
  for (const Case& c : cases) {
    auto [out, exit] = sudo(c.args, c.env);
    EXPECT_EQ(exit, c.exit) << c.name << ::testing::PrintToString(out);
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(out.back(), c.last) << c.name;
  }
  // The user alone cannot reach a form.
  auto [userOut, userExit] = box.command({"repair", "disk4s1"});
  EXPECT_EQ(userExit, 1);
  EXPECT_EQ(userOut, std::vector<std::string>{"quillmere-helper: authorization needs an administrator: run this command with sudo"});
  // The log covers the whole test. The command run by the user therefore stopped before it asked
  // the daemon for the action, and the check without a prompt left no refusal either.
  EXPECT_THAT(box.log(), Not(HasSubstr("right refused")));
}

TEST_F(HelperDaemonTest, DiskInfoHandsTheToolsPropertyListOver) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "<key>DeviceIdentifier</key><string>disk4</string>\n</dict>\n</plist>";
  // The first rule answers exactly the arguments for disk4; the second names no arguments and
  // makes other calls fail with status 1, which is what the disk5 request below runs into.
  box.tools().tool("diskutil", nlohmann::json::array(
                                   {{{"args", {"info", "-plist", "disk4"}}, {"steps", {{{"out", plist + "\n"}}}}},
                                    {{"steps", {{{"exit", 1}}}}}}));
  HelperEvent ok = result(R"({"version":2,"action":"diskInfo","device":"disk4"})");
  ASSERT_EQ(ok.ok, true) << ok.toJSON().dump();
  // A property list has line breaks while an answer is a single line, so the bytes travel as
  // base64.
  std::optional<std::vector<uint8_t>> bytes = helperkit::base64Decode(*ok.line);
  ASSERT_TRUE(bytes);
  // The tool printed one more newline after the list; the text handed over ends without it.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), plist);

  // This action wants a bare whole-disk name. The slice disk4s1, which repair and verify accept as
  // a name, and the /dev path are both refused before the tool is run, as the count of calls below
  // confirms.
  EXPECT_EQ(result(R"({"version":2,"action":"diskInfo","device":"disk4s1"})").code, "MD-M123");
  EXPECT_EQ(result(R"({"version":2,"action":"diskInfo","device":"/dev/disk4"})").code, "MD-M123");
  HelperEvent failed = result(R"({"version":2,"action":"diskInfo","device":"disk5"})");
  EXPECT_EQ(failed.code, "MD-V111");
  EXPECT_EQ(failed.error, "disk info unavailable");
  // diskutil ran once per well-formed request, with exactly these arguments.
  std::vector<nlohmann::json> calls;
  for (const nlohmann::json& c : box.tools().calls()) {
    if (c["tool"] == "diskutil") calls.push_back(c);
  }
  // One call for disk4 and one for disk5, and none for the two refused names.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"], nlohmann::json::array({box.tools().binFolder() + "/diskutil", "info", "-plist", "disk4"}));
  // The tool sees nothing beyond its standard input, output and error, so no descriptor of the
  // daemon, such as a client's connection, is passed on to it.
  EXPECT_EQ(calls[0]["fds"], nlohmann::json::array({0, 1, 2}));
}

TEST_F(HelperDaemonTest, APendingFileSystemBundleWaitsForTheEndOrTheNextBoot) {
  const std::string bundle = box.root() + "/Filesystems/quillmere.fs";
  // Each bundle is reduced to a folder with a tag file, which is enough to tell which generation
  // ended up under which name.
  auto put = [](const std::string& folder, const std::string& tag) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/tag") << tag;
  };
  auto tagOf = [](const std::string& folder) { return testing::slurpFile(folder + "/tag"); };
  // Staged in this boot: the running daemon swaps it in when it ends.
  put(bundle, "old");
  put(bundle + ".pending", "new");
  // The status is checked because the swap is part of an orderly end: when stop returns, the new
  // bundle must already be in place.
  ASSERT_EQ(box.stop(), 0);
  EXPECT_EQ(tagOf(bundle), "new");
  EXPECT_EQ(tagOf(bundle + ".prev"), "old");
  EXPECT_FALSE(std::filesystem::exists(bundle + ".pending"));

  // Staged before this boot: swapped in before the socket opens.
  put(bundle + ".pending", "newer");
  std::string stat = testing::slurpFile("/proc/stat");
  // The btime line of /proc/stat holds the boot time in seconds since the epoch. The text searched
  // for is 7 characters long, so at + 7 is the first digit, and stoll stops at the line's end.
  const size_t at = stat.find("\nbtime ");
  ASSERT_NE(at, std::string::npos);
  const time_t boot = std::stoll(stat.substr(at + 7));
  // A modification time one minute before boot makes the bundle look staged in an earlier boot. It
  // has to be set after put(), since creating the tag file inside the folder would move its time
  // back to now.
  struct timeval before[2] = {{boot - 60, 0}, {boot - 60, 0}};
  ASSERT_EQ(::utimes((bundle + ".pending").c_str(), before), 0);
  ASSERT_TRUE(box.start()) << box.log();
  EXPECT_EQ(tagOf(bundle), "newer");
  // The .prev copy held "old" until now. It is replaced, so just one earlier generation is kept.
  EXPECT_EQ(tagOf(bundle + ".prev"), "new");
  EXPECT_THAT(box.log(), HasSubstr("pending quillmere.fs applied, the old one kept as .prev\n"));

  // Staged now: a restart leaves it pending.
  put(bundle + ".pending", "newest");
  ::kill(box.pid(), SIGKILL);
  // SIGKILL cannot be caught, so the swap at the daemon's end has no chance to run and the bundle
  // is still pending at the next start. The status is not compared, because a killed process does
  // not end with 0.
  box.stop();
  ASSERT_TRUE(box.start()) << box.log();
  // The folder's time is later than the boot this time, so the start leaves both the bundle and
  // its pending successor alone.
  EXPECT_EQ(tagOf(bundle), "newer");
  EXPECT_EQ(tagOf(bundle + ".pending"), "newest");
}

TEST_F(HelperDaemonTest, CommandLineClientAgainstTheLiveDaemon) {
  auto [statusOut, statusExit] = box.command({"status"});
  EXPECT_EQ(statusExit, 0);
  ASSERT_FALSE(statusOut.empty());
  EXPECT_EQ(statusOut.front(), "{");
  // Whole lines are matched, including the indentation and the space before the colon, so a change
  // in how status formats its JSON fails here too.
  EXPECT_THAT(statusOut, ::testing::Contains("  \"helperVersion\" : \"0.31.31\","));
  // A helper outside an app bundle carries no Disk Utility personality.
  EXPECT_THAT(statusOut, ::testing::Contains("  \"personality\" : \"notBundled\","));

  auto [sleepOut, sleepExit] = box.command({"sleep", "on"});
  EXPECT_EQ(sleepExit, 0);
  EXPECT_EQ(sleepOut, std::vector<std::string>{"unmount before sleep: on"});

  auto [verifyOut, verifyExit] = box.command({"verify", "disk4s1"});
  // A refusal by the daemon gives status 1, while wrong usage below gives 64, so a script can tell
  // the two apart.
  EXPECT_EQ(verifyExit, 1);
  ASSERT_FALSE(verifyOut.empty());
  EXPECT_THAT(verifyOut.back(), HasSubstr("quillmere-helper: "));
  EXPECT_THAT(verifyOut.back(), HasSubstr("disk4s1 is not a block device"));

  // The empty and the unknown command get the general usage text; a known command with missing or
  // wrong arguments gets its own.
  struct Usage {
    std::vector<std::string> args;
    std::string message;
  } usages[] = {
      {{}, "quillmere-helper: usage: quillmere-helper serve --allowed-uid N | status"},
      {{"frobnicate"}, "quillmere-helper: usage: quillmere-helper serve --allowed-uid N | status"},
      {{"policy", "disk4s1", "rx"}, "quillmere-helper: usage: quillmere-helper policy diskN[sM] rw|ro|off"},
      {{"sleep", "maybe"}, "quillmere-helper: usage: quillmere-helper sleep on|off"},
      {{"verify"}, "quillmere-helper: usage: quillmere-helper verify diskN[sM] [--socket PATH]"},
      {{"mount"}, "quillmere-helper: usage: quillmere-helper mount diskN[sM] [ro] [noreplay] [fskit]"},
  };
  for (const Usage& u : usages) {
    auto [out, code] = box.command(u.args, false);
    EXPECT_EQ(code, 64) << u.message;
    ASSERT_FALSE(out.empty()) << u.message;
    EXPECT_THAT(out.back(), HasSubstr(u.message));
  }
  auto [holdOut, holdExit] = box.command({"update-install", "--lab-hold", "--lab-fail-finish"});
  EXPECT_EQ(holdExit, 1);

  auto [versionOut, versionExit] = box.command({"version"}, false);
  EXPECT_EQ(versionExit, 0);
  EXPECT_EQ(versionOut, std::vector<std::string>{"quillmere-helper 0.31.31 protocol 2"});

  EXPECT_EQ(box.stop(), 0);  // SIGTERM while idle ends with status 0
  // With the daemon gone the command must fail within ten seconds and not keep waiting for an
  // answer.
  auto t0 = std::chrono::steady_clock::now();
  auto [goneOut, goneExit] = box.command({"status"});
  EXPECT_EQ(goneExit, 1);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10);
}

// The daemon started from a copy of itself inside an app bundle, so that
// the app's driver folder is its driver source; the extensions and
// file-system folders are the sandbox's, and the protection status tool and
// the kext loader are fakes.
class HelperDaemonDriverTest : public ::testing::Test {
 protected:
  // Messages show only the first eight digits of the UUID, which is why 22222222 appears in the
  // expected texts below.
  static constexpr const char* kDriverUUID = "22222222-0000-4000-8000-000000000002";

  // The app, its driver, the profile and the fake tools are all prepared first, and the daemon
  // starts last, from the program inside the app.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon test needs root (it serves another user)";
    namespace fs = std::filesystem;
    const std::string app = box.root() + "/Marrowby Drive.app";
    helperkit::testing::putInfoPlist(app, {{"CFBundleIdentifier", "com.marrowbylabs.quillmere"},
                                           {"CFBundleVersion", "100"}});
    program_ = app + "/Contents/MacOS/quillmere-helper";
    fs::create_directories(fs::path(program_).parent_path());
    std::error_code ec;
    // The link gives the program a path inside the app without copying it. A hard link cannot
    // cross file systems, so the error is caught in ec and a real copy is made instead.
    fs::create_hard_link(QM_HELPER_PROGRAM, program_, ec);
    if (ec) {
      ASSERT_TRUE(fs::copy_file(QM_HELPER_PROGRAM, program_));
    }
    // The app's driver as its user left it: owned by the user, writable by
    // everyone; the installed copy must be root's and 0755 at most.
    const std::string driver = app + "/Contents/Resources/Driver";
    // The version 2.1 given here and the UUID of the binary below come back in the result text
    // "kext 2.1 (22222222)".
    helperkit::testing::putInfoPlist(driver + "/quillmere.kext",
                                     {{"CFBundleIdentifier", "com.marrowbylabs.quillmere.kext"},
                                      {"CFBundleShortVersionString", "2.1"},
                                      {"CFBundleExecutable", "quillmere"}});
    kextBinary_ = helperkit::testing::arm64Executable(*helperkit::UUID::parse(kDriverUUID));
    helperkit::testing::putFile(driver + "/quillmere.kext/Contents/MacOS/quillmere", kextBinary_, 0777);
    helperkit::testing::putInfoPlist(driver + "/quillmere.fs", {{"CFBundleIdentifier", "com.marrowbylabs.quillmere.fs"},
                                                                {"CFBundleVersion", "2.0"}});
    helperkit::testing::putFile(
        driver + "/quillmere.fs/Contents/Resources/mount_quillmere",
        helperkit::testing::arm64Executable(*helperkit::UUID::parse("AAAAAAA0-0000-4000-8000-000000000001")), 0777);
    // This runs after all files are in place, as it changes only what exists by then. The iterator
    // does not yield the Driver folder itself, just what lies beneath it, and lchown does not
    // follow symbolic links.
    for (const auto& e : fs::recursive_directory_iterator(driver)) ::lchown(e.path().c_str(), kTestUID, kTestUID);
    fs::create_directories(extensions());
    // The profile is amended before the start, so that the daemon comes up with the sandbox's
    // folder and the fake tools.
    box.amendProfile({{"extensionsFolder", extensions()},
                      {"tools", {{"csrutil", box.tools().tool("csrutil")}, {"kmutil", box.tools().tool("kmutil")}}}});
    box.tools().tool("csrutil", process::testing::FakeToolSandbox::steps(
                                    {{{"out", "System Integrity Protection status: disabled.\n"}}}));
    // The loader fails with status 3, as it would with an older kext in use. The install is still
    // expected to succeed and to pass this output on.
    box.tools().tool("kmutil", process::testing::FakeToolSandbox::steps(
                                   {{{"out", "kext not loaded: the old one is in use\n"}}, {{"exit", 3}}}));
    ASSERT_TRUE(box.start(program_)) << box.log();
  }

  std::string extensions() const { return box.root() + "/Extensions"; }
  std::string filesystems() const { return box.root() + "/Filesystems"; }
  // Every line of the answer to an installDriver request carrying a fresh
  // authorization for the destructive right.
  std::vector<HelperEvent> installDriver(const std::string& uuid) {
    // A form works once, so each call mints its own and a test can install repeatedly.
    auto authority = helperkit::AuthorizationAuthority::open(box.root() + "/auth/authorization.key", 0);
    helperkit::AuthorizationExternalForm form =
        authority->mint(kTestUID, std::string(helperkit::HelperProtocol::destructiveRight));
    // The events keep the order in which they arrived: lines of output first, the result last. The
    // tests rely on that when they take back() as the outcome.
    std::vector<HelperEvent> events;
    for (const std::string& line : box.ask(R"({"version":2,"action":"installDriver","driverUUID":")" + uuid +
                                           R"(","authorization":")" +
                                           helperkit::base64Encode(form.data(), form.size()) + "\"}")) {
      events.push_back(eventOf(line));
    }
    return events;
  }
  // The names in the extensions and file-system folders.
  std::vector<std::string> installedNames() const {
    std::vector<std::string> names;
    for (const std::string& folder : {extensions(), filesystems()}) {
      for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    // Anything left over from staging would show up as an extra name.
    std::sort(names.begin(), names.end());
    return names;
  }

  DaemonSandbox box;
  std::string program_;
  std::string kextBinary_;
};

TEST_F(HelperDaemonDriverTest, InstallsTheAppsDriverOverTheSocketAfterARefusalThatLeavesNothing) {
  // A refusal after the copies were staged leaves nothing behind.
  std::vector<HelperEvent> refused = installDriver("12345678-0000-4000-8000-00000000000A");
  ASSERT_FALSE(refused.empty());
  const std::string mismatch =
      "the kext in the helper's app (22222222) is not the one this app carries (12345678): update the helper first";
  EXPECT_EQ(refused.back().ok, false);
  EXPECT_EQ(refused.back().code, "MD-K108");
  EXPECT_EQ(refused.back().error, mismatch);
  // Neither a finished bundle nor a staged copy may remain in either folder, so the install that
  // follows starts from nothing.
  EXPECT_EQ(installedNames(), std::vector<std::string>{});
  EXPECT_THAT(box.log(), HasSubstr("installDriver refused: " + mismatch + "\n"));

  std::vector<HelperEvent> events = installDriver(kDriverUUID);
  ASSERT_FALSE(events.empty());
  const HelperEvent& done = events.back();
  ASSERT_EQ(done.ok, true) << done.toJSON().dump();
  EXPECT_EQ(done.installed, "kext 2.1 (22222222) and quillmere.fs");
  std::vector<std::string> lines;
  // The last event is the result and is left out. Writing i + 1 < size() avoids the unsigned
  // size() - 1, which would wrap around on an empty list.
  for (size_t i = 0; i + 1 < events.size(); i++) {
    EXPECT_EQ(events[i].kind, HelperEvent::Kind::output);
    lines.push_back(events[i].line.value_or(""));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "kext 22222222 installed, the old one kept as quillmere.kext.prev",
                       "quillmere.fs installed, the old one kept as quillmere.fs.prev",
                       "kext not loaded: the old one is in use",
                       "kmutil load: exit 3 (expected to fail while the old kext is loaded)",
                   }));
  for (const std::string& line : lines) EXPECT_THAT(box.log(), HasSubstr("installDriver: " + line + "\n"));
  EXPECT_THAT(box.log(), HasSubstr("installDriver: kext 2.1 (22222222) and quillmere.fs\n"));

  // The installed tree: both bundles in place, root's, nothing writable by
  // others, no staged or previous copies; the loader was asked for the new kext.
  EXPECT_EQ(installedNames(), (std::vector<std::string>{"quillmere.fs", "quillmere.kext"}));
  const std::string kext = extensions() + "/quillmere.kext";
  // The installed binary is compared byte for byte with the one placed in the app.
  EXPECT_EQ(testing::slurpFile(kext + "/Contents/MacOS/quillmere"), kextBinary_);
  EXPECT_TRUE(std::filesystem::is_regular_file(filesystems() + "/quillmere.fs/Contents/Resources/mount_quillmere"));
  for (const std::string& root : {kext, filesystems() + "/quillmere.fs"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << e.path();
      // The mask 07022 covers the setuid, setgid and sticky bits and write access for group and
      // others. The source mode 0777 leaves 022 under it and would fail, while 0755 leaves 0.
      EXPECT_EQ(st.st_mode & 07022, 0u) << e.path();
    }
  }
  // Just one load is expected although two installs were requested: the refused one must not have
  // reached the loader.
  std::vector<nlohmann::json> loads;
  for (const nlohmann::json& c : box.tools().calls()) {
    if (c["tool"] == "kmutil") loads.push_back(c["argv"]);
  }
  EXPECT_EQ(loads, std::vector<nlohmann::json>{nlohmann::json::array(
                       {box.tools().binFolder() + "/kmutil", "load", "-p", kext})});

  // Asked again, the same driver is already there and nothing moves.
  HelperEvent again = installDriver(kDriverUUID).back();
  EXPECT_EQ(again.ok, true);
  // An install that changes nothing still counts as a success, and only this text tells it from a
  // real one.
  EXPECT_EQ(again.installed, "already installed");
  EXPECT_EQ(installedNames(), (std::vector<std::string>{"quillmere.fs", "quillmere.kext"}));
}

// Root, a value that is not a number and a missing option all end in the same message, so the
// daemon does not start without a proper owner.
TEST(HelperStartTest, ServeRefusesRootOrNoOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (std::vector<std::string> extra : {std::vector<std::string>{"--allowed-uid", "0"},
                                         std::vector<std::string>{"--allowed-uid", "abc"},
                                         std::vector<std::string>{}}) {
    // The socket's folder does not exist, yet the message is about the uid: the owner is checked
    // before the socket is opened.
    std::vector<std::string> argv = {QM_HELPER_PROGRAM, "serve", "--socket", "/nonexistent/x.sock"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child c(argv);
    std::vector<std::string> out = c.readAll();
    EXPECT_EQ(c.wait(), 1);
    EXPECT_EQ(out, std::vector<std::string>{"quillmere-helper: --allowed-uid must name the owner, not root"});
  }
}

// The sandbox's own daemon is not started here. The box supplies only the paths, and the program
// is run directly so that its output and exit status can be read.
TEST(HelperStartTest, RegularFileAtTheSocketPathStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  DaemonSandbox box;
  // The file has to be there before the program starts, since the test is about what it does with
  // a path that is already taken.
  std::ofstream(box.socketPath()) << "not a socket";
  Child c({QM_HELPER_PROGRAM, "serve", "--allowed-uid", "4242", "--socket", box.socketPath(), "--profile",
           box.root() + "/profile.json"});
  std::vector<std::string> out = c.readAll();
  EXPECT_EQ(c.wait(), 1);
  // The root-only steps ran first (their log lines go to standard error
  // here: the destructive right, the file-system limits, then the sleep
  // set-up), then the socket failed.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_THAT(out[0], HasSubstr(" authorization right com.marrowbylabs.quillmere.destructive: registration result 0"));
  EXPECT_THAT(out[1], HasSubstr(" lifs: "));
  EXPECT_THAT(out[2], HasSubstr(" no power events, no unmount before sleep"));
  // This line is compared in full, whereas the log lines before it are matched only in part. It
  // also names the path, so whoever starts the daemon can see what is in the way.
  EXPECT_EQ(out[3], "quillmere-helper: cannot open the socket: " + box.socketPath() + " exists and is not a socket");
}

}  // namespace
}  // namespace qm::helper
