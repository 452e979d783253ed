// The live backend's default calls: a whole listing through a scripted
// disk tool, a scripted hdiutil and a scripted helper on a temporary socket
// reached through the real HelperClient.
#include "QuillmereCore/system_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "QuillmereHelperKit/authorization.h"
#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/testing/scripted_helper.h"

namespace qm::core {
namespace {

using helperkit::HelperEvent;
using process::ProcessOutcome;
using process::ScriptedProcessRunner;

ProcessOutcome exitedWith(int32_t code) {
  ProcessOutcome o;
  o.started = true;
  o.exitCode = code;
  return o;
}

// Wraps a plist body as separate output lines, the form in which a tool's output reaches the line
// handler, so the tests also cover joining them into one parseable document.
std::vector<std::string> plistLines(const std::string& body) {
  return {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<plist version=\"1.0\">", body, "</plist>"};
}

TEST(SystemCallsTest, ToolOutcomes) {
  CommandOutput ok = commandOutput(exitedWith(0), {"a", "b"});
  EXPECT_EQ(ok.data, "a\nb");
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(commandOutput(exitedWith(1), {}).code, 1);
  // Starts from exit code 0 on purpose: the time-out flag has to override a status that would
  // otherwise read as success.
  ProcessOutcome timedOut = exitedWith(0);
  timedOut.timedOut = true;
  EXPECT_EQ(commandOutput(timedOut, {}).code, -1);
  ProcessOutcome killed;
  killed.started = true;
  killed.signal = 9;
  EXPECT_EQ(commandOutput(killed, {}).code, -1);
  ProcessOutcome missing;
  missing.launchError = "No such file or directory";
  EXPECT_EQ(commandOutput(missing, {}).code, -1);
  EXPECT_EQ(commandOutput(missing, {}).error, "No such file or directory");

}

TEST(SystemCallsTest, ListsThroughTheToolsAndTheHelper) {
  auto runner = std::make_shared<ScriptedProcessRunner>();
  const std::string diskutil = "/lab/diskutil";
  // Answers are keyed by path and exact arguments. Only the partitions get an info script; disk5
  // and disk6 have none, because the helper is to answer for whole disks.
  runner->add(diskutil, std::vector<std::string>{"list", "-plist"},
              {plistLines("<dict><key>AllDisks</key><array><string>disk5</string><string>disk5s1</string>"
                          "<string>disk5s2</string><string>disk6</string><string>disk6s1</string></array></dict>"),
               exitedWith(0)});
  runner->add(diskutil, std::vector<std::string>{"info", "-plist", "disk5s1"},
              {plistLines("<dict><key>DeviceIdentifier</key><string>disk5s1</string>"
                          "<key>FilesystemType</key><string>ntfs</string><key>VolumeName</key><string>LABNTFS</string>"
                          "<key>VolumeUUID</key><string>514E5446-5300-4000-0001-000000000002</string>"
                          "<key>ParentWholeDisk</key><string>disk5</string><key>TotalSize</key><integer>1048576</integer>"
                          "<key>Internal</key><false/><key>BusProtocol</key><string>USB</string></dict>"),
               exitedWith(0)});
  runner->add(diskutil, std::vector<std::string>{"info", "-plist", "disk5s2"},
              {plistLines("<dict><key>DeviceIdentifier</key><string>disk5s2</string>"
                          "<key>FilesystemType</key><string>ext4</string><key>VolumeName</key><string>LABEXT</string>"
                          "<key>ParentWholeDisk</key><string>disk5</string><key>TotalSize</key><integer>2097152</integer>"
                          "<key>Internal</key><false/><key>BusProtocol</key><string>USB</string></dict>"),
               exitedWith(0)});
  runner->add(diskutil, std::vector<std::string>{"info", "-plist", "disk6s1"},
              {plistLines("<dict><key>DeviceIdentifier</key><string>disk6s1</string>"
                          "<key>FilesystemType</key><string>ntfs</string><key>VolumeName</key><string>IMG</string>"
                          "<key>ParentWholeDisk</key><string>disk6</string><key>Internal</key><false/>"
                          "<key>BusProtocol</key><string>Virtual Interface</string></dict>"),
               exitedWith(0)});
  // The image entry names the whole disk /dev/disk6, while the volume is disk6s1, so the image
  // path has to reach the volume through its parent disk.
  runner->add("/lab/hdiutil", std::vector<std::string>{"info", "-plist"},
              {plistLines("<dict><key>images</key><array><dict><key>image-path</key><string>/home/u/i.img</string>"
                          "<key>system-entities</key><array><dict><key>dev-entry</key><string>/dev/disk6</string></dict>"
                          "</array></dict></array></dict>"),
               exitedWith(0)});

  // The helper answers for the whole disks (no description: not app-readable).
  helperkit::testing::ScriptedHelper helper;
  // These values come back on LABNTFS, a partition of disk5: MediaName as physicalDiskName, Size
  // 67108864 as physicalDiskSize, and the GUID scheme as PartitionScheme::gpt.
  std::string disk5 = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceIdentifier</key><string>disk5</string>"
                      "<key>MediaName</key><string>Lab USB Disk</string><key>Size</key><integer>67108864</integer>"
                      "<key>Content</key><string>GUID_partition_scheme</string></dict></plist>";
  helper.serve([disk5](int fd, const std::string& request) {
    HelperEvent e;
    e.ok = true;
    // The plist travels as base64 in the event's line. For disk6 the event is ok but has no line,
    // so the listing must also cope with a whole disk that has no details.
    if (request.find("disk5") != std::string::npos) e.line = helperkit::base64Encode(std::vector<uint8_t>(disk5.begin(), disk5.end()));
    helperkit::testing::sendAll(fd, e.toJSON().dump() + "\n");
  }, 2);
  helperkit::HelperClient client(helper.path(), [](const HelperEvent& e) { return std::make_exception_ptr(AppHelperRejection(e)); });

  SystemTools tools;
  tools.diskutil = diskutil;
  tools.hdiutil = "/lab/hdiutil";
  tools.fstab = "/nonexistent/fstab";
  tools.labState = "/nonexistent/lab";  // no descriptions
  SystemBackend::Calls calls = liveSystemCalls(runner, tools, client);
  // Overrides belong between liveSystemCalls and SystemBackend::make, which takes the calls by
  // move. These two replace reads of this machine's own state, which would make the result depend
  // on where the test runs.
  calls.mountCheckReader = MountCheckReader("/nonexistent-mount-checks");
  calls.mountPolicyStoreReader = [] { return helperkit::MountPolicyStore(); };
  calls.hibernationStateCall = nullptr;  // the scripted helper answers the two reads only

  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  auto backend = SystemBackend::make(runtime, std::move(calls));
  auto h = async::spawn(runtime, backend->listVolumes());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The manual executor advances only when driven here, while tool and helper work finishes on
  // other threads. The loop therefore drains it, sleeps a millisecond and tries again; the
  // five-second limit turns a hang into a failed assertion.
  while (!h.done() && std::chrono::steady_clock::now() < until) {
    executor.runUntilIdle();
    if (!h.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(h.done());
  ASSERT_FALSE(h.error());
  // Dereferencing is valid only after the two assertions above: the task is done and holds no
  // error. The reference points into h's result, so h must stay alive while v is used.
  const std::vector<Volume>& v = *h.result();
  ASSERT_EQ(v.size(), 3u);
  // The expected order is IMG, LABEXT, LABNTFS, which is by name and not the order in which the
  // tool listed the devices (disk5s1, disk5s2, disk6s1).
  EXPECT_EQ(v[0].name, "IMG");
  EXPECT_EQ(v[0].connection, Connection::of(Connection::Kind::diskImage));
  EXPECT_EQ(v[0].imagePath, "/home/u/i.img");
  EXPECT_EQ(v[1].name, "LABEXT");
  EXPECT_EQ(v[1].fileSystem, "ext4");
  EXPECT_EQ(v[2].name, "LABNTFS");
  // The tool said "ntfs" and the volume shows "NTFS", whereas "ext4" above stays as it was
  // reported.
  EXPECT_EQ(v[2].fileSystem, "NTFS");
  EXPECT_EQ(v[2].connection, Connection::of(Connection::Kind::usb));
  EXPECT_EQ(v[2].capacity, 1048576);
  EXPECT_EQ(v[2].physicalDiskName, "Lab USB Disk");
  EXPECT_EQ(v[2].physicalDiskSize, 67108864);
  EXPECT_EQ(v[2].physicalDiskScheme, PartitionScheme::gpt);
  EXPECT_FALSE(v[2].smartStatus);
  // Two helper questions (disk5, disk6), and the app ran diskutil only for
  // the list and the partitions.
  EXPECT_EQ(helper.takeRequests().size(), 2u);
  size_t infoRuns = 0;
  for (const auto& c : runner->calls()) {
    // Three arguments pick out the info runs, such as info -plist disk5s1; the list command has
    // two and is skipped.
    if (c.path == diskutil && c.arguments.size() == 3) {
      infoRuns++;
      EXPECT_NE(c.arguments[2], "disk5");
      EXPECT_NE(c.arguments[2], "disk6");
    }
    // Applies to every recorded run, the list and hdiutil included, and holds because the test
    // leaves toolDeadlineSeconds at its default.
    EXPECT_EQ(c.deadlineSeconds, 60);
  }
  // One run each for disk5s1, disk5s2 and disk6s1.
  EXPECT_EQ(infoRuns, 3u);
  runtime.shutdown();
}

// The unlocks' password prompt shows the backend's sentence, and a
// cancelled prompt sends nothing to the helper.
TEST(SystemCallsTest, UnlocksShowTheirSentenceInThePasswordPrompt) {
  helperkit::testing::TempFolder keys;
  auto authority = helperkit::AuthorizationAuthority::open(std::string(keys.path()) + "/key", getuid());
  std::vector<std::string> sentences;
  // Shared with the prompt callback, so the test can switch from cancel to approve after the
  // services have been installed.
  auto answer = std::make_shared<helperkit::AuthorizationPromptAnswer>(helperkit::AuthorizationPromptAnswer::cancel);
  // Replaces the default services for the whole process, and the callback holds a reference to the
  // local sentences. The default must be reset before that vector goes away.
  helperkit::setDefaultAuthorizationServices(std::make_shared<helperkit::AuthorityServices>(
      authority,
      [&sentences, answer](std::string_view, std::string_view sentence) {
        sentences.emplace_back(sentence);
        return *answer;
      },
      getuid()));
  helperkit::testing::ScriptedHelper helper;
  helperkit::HelperClient client(helper.path(), [](const HelperEvent& e) { return std::make_exception_ptr(AppHelperRejection(e)); });
  SystemBackend::Calls calls = liveSystemCalls(std::make_shared<ScriptedProcessRunner>(), SystemTools{}, client);
  const std::string uuid = "514E5446-5300-4000-0000-00000000CAFE";
  // Non-ASCII letters and curly quotes show that the sentence reaches the prompt unaltered.
  const std::string unlock = "Unlock \u201c\u00c9t\u00e9\u201d";
  const std::string afterSleep = "Unlock \u201c\u00c9t\u00e9\u201d after sleep";

  // With the prompt cancelled, each call must throw. No handler is being served yet, so this round
  // depends on the calls stopping before they contact the helper.
  EXPECT_THROW(calls.unlockCall(uuid, unlock), helperkit::HelperClientError);
  EXPECT_THROW(calls.unlockAfterSleepCall(uuid, afterSleep), helperkit::HelperClientError);
  // The callback records the sentence before it returns its answer, so both appear although both
  // prompts were cancelled.
  EXPECT_EQ(sentences, (std::vector<std::string>{unlock, afterSleep}));
  EXPECT_TRUE(helper.takeRequests().empty());

  *answer = helperkit::AuthorizationPromptAnswer::approve;
  // Drops the first round's entries; otherwise the comparison after the approved calls would see
  // four sentences instead of two.
  sentences.clear();
  helper.serve([&](int fd, const std::string& request) {
    HelperEvent e;
    e.ok = true;
    helperkit::testing::sendAll(fd, e.toJSON().dump() + "\n");
    // The form the helper gets grants the destructive right.
    nlohmann::json j = nlohmann::json::parse(request);
    helperkit::SecretText form(j.value("authorization", std::string()));
    // Verifies the form against the same authority that issued it, for this user and the
    // destructive right, so a form that is missing or made for another right fails.
    EXPECT_EQ(authority->verifyText(form, getuid(), helperkit::ProductIDs::destructiveRight),
              helperkit::AuthorizationAuthority::Verdict::granted);
  }, 2);
  calls.unlockCall(uuid, unlock);
  calls.unlockAfterSleepCall(uuid, afterSleep);
  EXPECT_EQ(sentences, (std::vector<std::string>{unlock, afterSleep}));
  std::vector<std::string> requests = helper.takeRequests();
  ASSERT_EQ(requests.size(), 2u);
  // Each request must carry the uuid as well as the form, so the helper knows which volume is
  // meant; the message prints the request that lacks it.
  for (const std::string& r : requests) EXPECT_NE(r.find(uuid), std::string::npos) << r;
  // Removes the test's services so that later tests in this process do not call into its destroyed
  // locals.
  helperkit::setDefaultAuthorizationServices(nullptr);
}

}  // namespace
}  // namespace qm::core
