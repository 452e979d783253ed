/*
 * Checks the one-method-per-action part of HelperClient: the exact request text each verb writes,
 * the value it takes out of the result, the error for a missing field and the length of its
 * time-out. Most tests are tables whose rows hold a call, a scripted answer and what is expected;
 * a loop serves the answer, makes the call and compares. The fallback of statusForUpdate has its
 * own test in a child process, because it depends on the path root. A row needs its answer served
 * before its call, as the call blocks until the helper has answered or time runs out.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/helper_client.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/testing/scripted_helper.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {

namespace {

using testing::answerLines;
using testing::errorOf;
using testing::ScriptedHelper;
using testing::SimulatedTime;

// Fills the form with distinct values, 1, 8, 15 and so on up to 31 × 7 + 1 = 218, so they fit in a
// byte, and a lost or swapped byte changes the encoded text.
AuthorizationExternalForm sampleForm() {
  AuthorizationExternalForm f;
  for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<uint8_t>(i * 7 + 1);
  return f;
}
// The temporary form lives until the end of this full expression, so the pointer is still valid
// while base64Encode reads it.
const std::string kForm = base64Encode(sampleForm().data(), 32);

// Uses the rejection that reports the event's own error text, so refused results can be compared
// with the text that was served.
HelperClient clientAt(const std::string& path) {
  return HelperClient(path, HelperClient::rejectWithEventError);
}

// A success that carries nothing else. It is the full answer for verbs that return nothing, and in
// MissingOrBadResultFields the answer that lacks the field a verb needs.
const char kOk[] = R"({"kind":"result","ok":true})";
// The code stands beside the tool, not inside it, so the "MD-V113" expected below also shows that
// the verbs take the event's code. Exit code 8 with ok true must be returned, not thrown.
const char kToolResult[] =
    R"({"kind":"result","ok":true,"code":"MD-V113","tool":{"path":"/sbin/fsck_fskit",)"
    R"("started":true,"exitCode":8,"timedOut":false,"stuck":false,"cancelled":false}})";
// Has no code in either place, which describe prints as "-", and one busy process to be carried
// over.
const char kVolumeResult[] =
    R"({"kind":"result","ok":true,"busyProcesses":["mds"],"tool":{"path":"/sbin/umount",)"
    R"("started":true,"exitCode":0,"timedOut":false,"stuck":false,"cancelled":false}})";
// The pid 77 is what the legacy test looks for to know that this answer was the one it got.
const char kStatusResult[] =
    R"({"kind":"result","ok":true,"status":{"helperVersion":"0.31.31","uid":0,"euid":0,)"
    R"("pid":77,"startedAt":1.5,"tools":[]}})";

// Flattens the result to text so that one table can hold verbs of different return types. Absent
// values get marks of their own, -999 for the exit code and "-" for the code, and so differ from a
// real exit code of 0.
std::string describe(const ToolCheck& t) {
  return t.path + " exit " + std::to_string(t.exitCode.value_or(-999)) + " " +
         t.code.value_or("-");
}
std::string describe(const HelperClient::VolumeActionResult& r) {
  // An empty busy list ends the text with "busy" and no trailing space, as in "/sbin/umount exit
  // -999 - busy".
  std::string s = describe(r.tool) + " busy";
  for (const std::string& p : r.busyProcesses) s += " " + p;
  return s;
}

// Each verb: the request it writes and what it takes out of its result.
TEST(HelperClientVerbsTest, RequestsAndResults) {
  using C = const HelperClient&;
  // One row: call runs the verb and turns its value into text, answer is the line the helper
  // sends, request the exact line it must have received, and result the expected text. Verbs
  // without a value give "-".
  struct Case {
    const char* verb;
    std::function<std::string(C)> call;
    std::string answer;
    std::string request;
    std::string result;
  };
  // The lambdas in the table capture the form by reference, so it must be declared before the
  // table and outlive the loop.
  const AuthorizationExternalForm form = sampleForm();
  // A piece of JSON with its trailing comma, to be spliced into the expected requests at its
  // alphabetical place: after "action" and, for installAddon, after "addonPath".
  const std::string a = R"("authorization":")" + kForm + R"(",)";
  // Requests are compared as text, so their keys must be in alphabetical order. Status,
  // checkAuthorization and restartForUpdate expect version 1, the others version 2. Rows that
  // repeat a verb show its optional fields: eject without and with wholeDisk, erase without a
  // UUID, eraseDisk without size or media name.
  const Case cases[] = {
      {"status", [](C c) { return c.status(5).helperVersion; }, kStatusResult,
       R"({"action":"status","version":1})", "0.31.31"},
      {"checkAuthorization",
       [&](C c) { return std::to_string(c.checkAuthorization(form, 5)); },
       R"({"kind":"result","ok":true,"authorized":false})",
       R"({"action":"checkAuthorization",)" + a + R"("version":1})", "0"},
      {"restartForUpdate", [](C c) { c.restartForUpdate(5); return std::string("-"); }, kOk,
       R"({"action":"restartForUpdate","version":1})", "-"},
      {"reportModuleEnabled", [](C c) { c.reportModuleEnabled(true); return std::string("-"); },
       kOk, R"({"action":"reportModuleEnabled","enabled":true,"version":2})", "-"},
      {"verify", [](C c) { return describe(c.verify("disk4s1")); }, kToolResult,
       R"({"action":"verify","device":"disk4s1","version":2})", "/sbin/fsck_fskit exit 8 MD-V113"},
      {"verifyOther", [](C c) { return describe(c.verifyOther("disk4s2", "U-2")); }, kToolResult,
       R"({"action":"verifyOther","device":"disk4s2","version":2,"volumeUUID":"U-2"})",
       "/sbin/fsck_fskit exit 8 MD-V113"},
      {"repair", [&](C c) { return describe(c.repair("disk4s1", form)); }, kToolResult,
       R"({"action":"repair",)" + a + R"("device":"disk4s1","version":2})",
       "/sbin/fsck_fskit exit 8 MD-V113"},
      {"hibernationState", [](C c) { return describe(c.hibernationState("disk4s1")); },
       kToolResult, R"({"action":"hibernationState","device":"disk4s1","version":2})",
       "/sbin/fsck_fskit exit 8 MD-V113"},
      {"discardHibernation", [&](C c) { return describe(c.discardHibernation("disk4s1", form)); },
       kToolResult, R"({"action":"discardHibernation",)" + a + R"("device":"disk4s1","version":2})",
       "/sbin/fsck_fskit exit 8 MD-V113"},
      {"diskInfo",
       [](C c) {
         // The answer carries Base64; what comes back must be the decoded bytes, here the text
         // "<plist/>".
         std::vector<uint8_t> b = c.diskInfo("disk4");
         return std::string(b.begin(), b.end());
       },
       R"({"kind":"result","ok":true,"line":"PHBsaXN0Lz4="})",
       R"({"action":"diskInfo","device":"disk4","version":2})", "<plist/>"},
      {"mount", [](C c) { return describe(c.mount("disk4s1", "fskit", false, false)); },
       kVolumeResult,
       R"({"action":"mount","device":"disk4s1","engine":"fskit","noReplay":false,)"
       R"("readOnly":false,"version":2})",
       "/sbin/umount exit 0 - busy mds"},
      {"mount read-only", [](C c) { return describe(c.mount("disk4s1", "kext", true, true)); },
       kVolumeResult,
       R"({"action":"mount","device":"disk4s1","engine":"kext","noReplay":true,)"
       R"("readOnly":true,"version":2})",
       "/sbin/umount exit 0 - busy mds"},
      {"unmount without busy list", [](C c) { return describe(c.unmount("disk4s1")); },
       R"({"kind":"result","ok":true,"tool":{"path":"/sbin/umount","started":true,)"
       R"("timedOut":false,"stuck":false,"cancelled":false}})",
       R"({"action":"unmount","device":"disk4s1","version":2})", "/sbin/umount exit -999 - busy"},
      {"eject volume", [](C c) { return describe(c.eject("disk4s1", false)); }, kVolumeResult,
       R"({"action":"eject","device":"disk4s1","version":2})", "/sbin/umount exit 0 - busy mds"},
      {"eject whole disk", [](C c) { return describe(c.eject("disk4s1", true)); }, kVolumeResult,
       R"({"action":"eject","device":"disk4s1","version":2,"wholeDisk":true})",
       "/sbin/umount exit 0 - busy mds"},
      {"erase",
       [&](C c) { return describe(c.erase("disk4s1", "U-1", "Data", EraseFormat::ntfs, form)); },
       kVolumeResult,
       R"({"action":"erase",)" + a +
           R"("device":"disk4s1","eraseFormat":"ntfs","version":2,"volumeName":"Data",)"
           R"("volumeUUID":"U-1"})",
       "/sbin/umount exit 0 - busy mds"},
      {"erase without uuid",
       [&](C c) {
         // With no UUID the expected request ends after volumeName: the key is missing, not null
         // or empty.
         return describe(c.erase("disk4s1", std::nullopt, "DATA", EraseFormat::fat, form));
       },
       kVolumeResult,
       R"({"action":"erase",)" + a +
           R"("device":"disk4s1","eraseFormat":"fat","version":2,"volumeName":"DATA"})",
       "/sbin/umount exit 0 - busy mds"},
      {"eraseAPFSVolume",
       [&](C c) {
         // The same answer and the same fields as erase; the action in the request is what tells
         // the two rows apart.
         return describe(
             c.eraseAPFSVolume("disk5s3", "U-3", "Backup", EraseFormat::apfsCaseSensitive, form));
       },
       kVolumeResult,
       R"({"action":"eraseAPFSVolume",)" + a +
           R"("device":"disk5s3","eraseFormat":"apfsCaseSensitive","version":2,)"
           R"("volumeName":"Backup","volumeUUID":"U-3"})",
       "/sbin/umount exit 0 - busy mds"},
      {"eraseDisk",
       [&](C c) {
         // The size is larger than 32 bits can hold, so the row also shows that it is written in
         // full, as a plain integer.
         return describe(c.eraseDisk("disk4", "Data", EraseFormat::exfat, PartitionScheme::mbr,
                                     uint64_t{500107862016}, "Samsung T7", form));
       },
       kVolumeResult,
       R"({"action":"eraseDisk",)" + a +
           R"("device":"disk4","diskSize":500107862016,"eraseFormat":"exfat",)"
           R"("mediaName":"Samsung T7","partitionScheme":"mbr","version":2,"volumeName":"Data"})",
       "/sbin/umount exit 0 - busy mds"},
      {"eraseDisk without size or media",
       [&](C c) {
         // Both optionals empty: neither diskSize nor mediaName may appear in the request.
         return describe(c.eraseDisk("disk4", "Data", EraseFormat::ntfs, PartitionScheme::gpt,
                                     std::nullopt, std::nullopt, form));
       },
       kVolumeResult,
       R"({"action":"eraseDisk",)" + a +
           R"("device":"disk4","eraseFormat":"ntfs","partitionScheme":"gpt","version":2,)"
           R"("volumeName":"Data"})",
       "/sbin/umount exit 0 - busy mds"},
      {"setMountPolicy",
       [](C c) { c.setMountPolicy("disk4s1", MountPolicy::readOnly, 5); return std::string("-"); },
       kOk, R"({"action":"setMountPolicy","device":"disk4s1","mountPolicy":"ro","version":2})", "-"},
      {"setSleepUnmount", [](C c) { c.setSleepUnmount(false, 5); return std::string("-"); }, kOk,
       R"({"action":"setSleepUnmount","enabled":false,"version":2})", "-"},
      {"setSleepExternal", [](C c) { c.setSleepExternal(true, 5); return std::string("-"); }, kOk,
       R"({"action":"setSleepExternal","enabled":true,"version":2})", "-"},
      {"unlockAfterSleep",
       [&](C c) { c.unlockAfterSleep("U-9", form, 5); return std::string("-"); }, kOk,
       R"({"action":"unlockAfterSleep",)" + a + R"("version":2,"volumeUUID":"U-9"})", "-"},
      {"unlockVolume", [&](C c) { c.unlockVolume("U-9", form, 5); return std::string("-"); }, kOk,
       R"({"action":"unlockVolume",)" + a + R"("version":2,"volumeUUID":"U-9"})", "-"},
      {"updateStageLocal", [](C c) { return c.updateStageLocal("/a.zip", "/a.sig", 5); },
       R"({"kind":"result","ok":true,"installed":"staged 1.2.3"})",
       R"({"action":"updateStageLocal","updateArchivePath":"/a.zip",)"
       R"("updateManifestPath":"/a.sig","version":2})",
       "staged 1.2.3"},
      {"updateStageLocal without text", [](C c) { return c.updateStageLocal("/a", "/b", 5); },
       kOk,
       R"({"action":"updateStageLocal","updateArchivePath":"/a","updateManifestPath":"/b",)"
       R"("version":2})",
       ""},
      {"updateStageOffer",
       [](C c) { return c.updateStageOffer({"1.2.3", 123, "https://h.example/a.zip", "m.s"}, 5); },
       R"({"kind":"result","ok":true,"installed":"staged 1.2.3 123 "})",
       R"({"action":"updateStageOffer","updateOffer":{"build":123,"manifest":"m.s",)"
       R"("url":"https://h.example/a.zip","version":"1.2.3"},"version":2})",
       "staged 1.2.3 123 "},
      {"selfUpdate", [&](C c) { return c.selfUpdate(form, 5); },
       R"({"kind":"result","ok":true,"installed":"done"})",
       R"({"action":"selfUpdate",)" + a + R"("version":2})", "done"},
      {"installDriver", [&](C c) { return c.installDriver("D-1", form, 5); },
       R"({"kind":"result","ok":true,"installed":"driver"})",
       R"({"action":"installDriver",)" + a + R"("driverUUID":"D-1","version":2})", "driver"},
      {"removeAddon", [&](C c) { c.removeAddon(form); return std::string("-"); }, kOk,
       R"({"action":"removeAddon",)" + a + R"("version":2})", "-"},
      {"installAddon",
       [&](C c) {
         // The path contains a space and goes into the request unchanged.
         AddonDescriptor d = c.installAddon("/Users/a/My Addon.mdaddon", form);
         // Two values change on the way: the UUID arrives with a small "a" and prints with a
         // capital one, and the file URL of the driver folder becomes a plain path without the
         // closing slash.
         return d.version + " " + d.kextUUID.text() + " " + d.driverFolder;
       },
       R"({"kind":"result","ok":true,"addon":{"kind":"kext","version":"1.2.3",)"
       R"("kextUUID":"12345678-0000-4000-8000-00000000000a",)"
       R"("driverFolder":"file:///Library/AddOns/kext.mdaddon/Contents/Resources/Driver/"}})",
       R"({"action":"installAddon","addonPath":"/Users/a/My Addon.mdaddon",)" + a +
           R"("version":2})",
       "1.2.3 12345678-0000-4000-8000-00000000000A "
       "/Library/AddOns/kext.mdaddon/Contents/Resources/Driver"},
      {"updateRehearse",
       [](C c) {
         // The volume has no name field in the answer; name() gives "Data" for the path
         // /Volumes/Data. The row after this one shows that a result without a report gives an
         // empty optional.
         std::optional<UpdateFreezeReport> r = c.updateRehearse(5);
         return r ? std::to_string(r->ok) + " " + r->volumes.at(0).name() : std::string("none");
       },
       R"({"kind":"result","ok":true,"updateReport":{"ok":true,"timings":{},)"
       R"("volumes":[{"device":"disk4s1","path":"/Volumes/Data","readOnly":false}]}})",
       R"({"action":"updateRehearse","version":2})", "1 Data"},
      {"updateRehearse without report",
       [](C c) { return std::to_string(c.updateRehearse(5).has_value()); }, kOk,
       R"({"action":"updateRehearse","version":2})", "0"},
      {"updateInstall",
       [](C c) {
         // The result is ok while the report inside it is not. The verb must return such a report
         // with its stop message, since an exception would lose the details.
         std::optional<UpdateFreezeReport> r = c.updateInstall(false, std::nullopt, 5);
         return r && r->stop ? r->stop->message : std::string("none");
       },
       R"({"kind":"result","ok":true,"updateReport":{"ok":false,"timings":{"precheck":0.5},)"
       R"("volumes":[],"stop":{"reason":"activity","volume":"Data","holders":[],)"
       R"("message":"Data is busy."}}})",
       R"({"action":"updateInstall","version":2})", "Data is busy."},
      {"updateInstall for the lab",
       [](C c) { return std::to_string(c.updateInstall(true, "swap", 5).has_value()); }, kOk,
       R"({"action":"updateInstall","labFailFinish":true,"labHold":"swap","version":2})", "0"},
      {"reconcileFSBundle", [](C c) { return std::to_string(c.reconcileFSBundle()); },
       R"({"kind":"result","ok":true,"fsBundleRenamed":true})",
       R"({"action":"reconcileFSBundle","version":2})", "1"},
  };
  // One helper and one client serve all rows, so the rows also show that a client can be used
  // again, with a connection served anew for each call.
  ScriptedHelper helper;
  HelperClient client = clientAt(helper.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    // The output line comes before each answer, so verbs that take no output callback must also
    // read past it to the result.
    helper.serve(answerLines({R"({"kind":"output","line":"working"})", c.answer}));
    EXPECT_EQ(c.call(client), c.result);
    // Exactly one request per row: a verb that asked twice, or wrote a different field, fails
    // here.
    EXPECT_EQ(helper.takeRequests(), std::vector<std::string>{c.request});
  }
}

TEST(HelperClientVerbsTest, OutputReachesTheVerbsThatTakeIt) {
  ScriptedHelper helper;
  HelperClient client = clientAt(helper.path());
  helper.serve(answerLines({R"({"kind":"output","line":"** Phase 1"})", kToolResult}));
  std::vector<std::string> lines;
  // The other table leaves the callback out; here it is given, and the line must reach it while
  // the call is running.
  client.verify("disk4s1", [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines, std::vector<std::string>{"** Phase 1"});
}

TEST(HelperClientVerbsTest, MissingOrBadResultFields) {
  using C = const HelperClient&;
  // Captured by reference in the rows below, so it has to live as long as the table.
  const AuthorizationExternalForm form = sampleForm();
  struct Case {
    const char* verb;
    std::function<void(C)> call;
    std::string answer;
  };
  // Each answer is a success by its "ok", and the fault lies in what comes with it: a field is
  // absent, "<plist>" has characters outside the Base64 alphabet, the driver folder is a plain
  // path where a file URL is due, or the update report lacks its timings. The oversized disk info
  // has 65537 bytes, which encode to 21846 groups of four, 87384 characters.
  const Case cases[] = {
      {"status", [](C c) { c.status(5); }, kOk},
      {"checkAuthorization", [&](C c) { c.checkAuthorization(form, 5); }, kOk},
      {"verify without tool", [](C c) { c.verify("disk4s1"); }, R"({"kind":"result","ok":true,"code":"MD-V113"})"},
      {"mount without tool", [](C c) { c.mount("disk4s1", "fskit", false, false); },
       R"({"kind":"result","ok":true,"busyProcesses":[]})"},
      {"diskInfo without line", [](C c) { c.diskInfo("disk4"); }, kOk},
      {"diskInfo not Base64", [](C c) { c.diskInfo("disk4"); },
       R"({"kind":"result","ok":true,"line":"<plist>"})"},
      {"diskInfo too large", [](C c) { c.diskInfo("disk4"); },
       R"({"kind":"result","ok":true,"line":")" + base64Encode(std::vector<uint8_t>(65537, 'p')) +
           R"("})"},
      {"selfUpdate", [&](C c) { c.selfUpdate(form, 5); }, kOk},
      {"installDriver", [&](C c) { c.installDriver("D", form, 5); }, kOk},
      {"reconcileFSBundle", [](C c) { c.reconcileFSBundle(); }, kOk},
      {"installAddon", [&](C c) { c.installAddon("/a.mdaddon", form); }, kOk},
      {"installAddon, not a file URL", [&](C c) { c.installAddon("/a.mdaddon", form); },
       R"({"kind":"result","ok":true,"addon":{"kind":"kext","version":"1.2.3",)"
       R"("kextUUID":"12345678-0000-4000-8000-00000000000A","driverFolder":"/Library/x"}})"},
      {"updateRehearse, bad report", [](C c) { c.updateRehearse(5); },
       R"({"kind":"result","ok":true,"updateReport":{"ok":true,"volumes":[]}})"},
  };
  ScriptedHelper helper;
  HelperClient client = clientAt(helper.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    helper.serve(answerLines({c.answer}));
    // One kind of error for all rows: callers need not tell a missing field from a malformed one.
    EXPECT_EQ(errorOf<HelperClientError>([&] { c.call(client); }),
              HelperClientError::badResponse());
  }
  // A property list as large as one line can carry is accepted.
  helper.serve(answerLines({R"({"kind":"result","ok":true,"line":")" +
                            base64Encode(std::vector<uint8_t>(49000, 'p')) + R"("})"}));
  // 49000 bytes encode to 16334 groups of four, 65336 characters. With the 37 characters of JSON
  // around them the line has 65373, still below 65536.
  EXPECT_EQ(client.diskInfo("disk4").size(), 49000u);
  // A refused result throws for verbs that return nothing too.
  helper.serve(answerLines({R"({"kind":"result","ok":false,"error":"no"})"}));
  // The value a verb returns plays no part in noticing a refusal: it is thrown inside perform, so
  // a verb that ignores the event cannot hide it.
  EXPECT_EQ(errorOf<HelperClientError>([&] { client.setSleepUnmount(true, 5); }),
            HelperClientError::rejected("no"));
}

// The socket time-out of each verb: the helper's deadline plus the margin,
// or the caller's time-out; measured against a helper that never answers.
TEST(HelperClientVerbsTest, TimeOuts) {
  using C = const HelperClient&;
  const AuthorizationExternalForm form = sampleForm();
  struct Case {
    const char* verb;
    std::function<void(C)> call;
    // The whole time the call may take, in simulated seconds, which is why a row of 30 days can be
    // tested at all.
    double seconds;
  };
  // Rows with a round argument such as 7, 33 or 40 must use the caller's value unchanged. The
  // others are sums or fixed values: 300 + 30 = 330 for discardHibernation, 60 + 60 = 120 for
  // unmount and eject, 1800 + 60 = 1860 for mount and the erase verbs. diskInfo has the bare
  // deadline of 10. A changed deadline or margin must be changed here too.
  const Case cases[] = {
      {"status", [](C c) { c.status(7); }, 7},
      {"reportModuleEnabled", [](C c) { c.reportModuleEnabled(false); }, 10},
      {"verify", [](C c) { c.verify("d"); }, 3630},
      {"verifyOther", [](C c) { c.verifyOther("d", "u"); }, 2592030},
      {"repair", [&](C c) { c.repair("d", form); }, 14430},
      {"hibernationState", [](C c) { c.hibernationState("d"); }, 45},
      {"discardHibernation", [&](C c) { c.discardHibernation("d", form); }, 330},
      {"diskInfo", [](C c) { c.diskInfo("d"); }, 10},
      {"mount", [](C c) { c.mount("d", "fskit", true, false); }, 1860},
      {"unmount", [](C c) { c.unmount("d"); }, 120},
      {"eject", [](C c) { c.eject("d", true); }, 120},
      {"erase", [&](C c) { c.erase("d", std::nullopt, "n", EraseFormat::ntfs, form); }, 1860},
      {"eraseAPFSVolume",
       [&](C c) { c.eraseAPFSVolume("d", std::nullopt, "n", EraseFormat::apfs, form); }, 1860},
      {"eraseDisk",
       [&](C c) {
         // The longest argument list of the table, but its values do not matter: only the time
         // until the client gives up is measured.
         c.eraseDisk("d", "n", EraseFormat::ntfs, PartitionScheme::gpt, std::nullopt,
                     std::nullopt, form);
       },
       1860},
      {"installDriver", [&](C c) { c.installDriver("D", form, 33); }, 33},
      {"removeAddon", [&](C c) { c.removeAddon(form); }, 120},
      {"installAddon", [&](C c) { c.installAddon("/a.mdaddon", form); }, 120},
      {"updateRehearse", [](C c) { c.updateRehearse(40); }, 40},
      {"updateInstall", [](C c) { c.updateInstall(false, std::nullopt, 41); }, 41},
      {"reconcileFSBundle", [](C c) { c.reconcileFSBundle(); }, 15},
  };
  ScriptedHelper helper;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    // A new clock for each row, so the elapsed time starts at zero and rows do not add up.
    SimulatedTime t;
    helper.serve([](int fd, const std::string&) {
      // The request has already been taken off the socket before the handler runs, so this read
      // waits until the client closes its end.
      char ch;
      (void)!::read(fd, &ch, 1);  // silent until the client gives up
    });
    // The client is built inside the lambda and is gone when the error has been caught, which
    // closes nothing the next row still needs.
    EXPECT_EQ(errorOf<HelperClientError>(
                  [&] { c.call(clientAt(helper.path()).withEnvironment(t.env())); }),
              HelperClientError::timedOut());
    // Equality, not an upper limit: a time-out that comes too early would cut off the helper's own
    // answer, so it fails the test as well.
    EXPECT_DOUBLE_EQ(t.elapsedSeconds(), c.seconds);
    // The client has given up by now, so the handler's read returns and the helper can finish
    // before the next row calls serve again.
    helper.join();
  }
}

// The legacy fallback runs only for a client bound to the product's socket,
// which lies under the path root: each case in a child process with a
// private root.
TEST(HelperClientVerbsTest, StatusForUpdateFallsBackToTheLegacySocket) {
  // Declared outside the child process block, so the folder is there for as long as the child
  // runs.
  testing::TempFolder folder;
  const std::string& root = folder.path();
  // The product's sockets are bound below this folder, and binding a socket does not create
  // missing folders.
  std::filesystem::create_directories(root + "/var/run");
  // The root is configured first because the socket paths taken from ProductIDs afterwards depend
  // on it. At the start nothing listens on the current socket, so the first call finds it
  // unavailable and goes on to the legacy helper, whose request has the same version 1 as any
  // status call.
  QM_IN_CHILD_PROCESS({
    PathRoot::configure(root);
    ScriptedHelper legacy(ProductIDs::legacySocket());
    legacy.serve(answerLines({kStatusResult}));
    HelperClient client(ProductIDs::socket(), HelperClient::rejectWithEventError);
    EXPECT_EQ(client.statusForUpdate(5).pid, 77);
    EXPECT_EQ(legacy.takeRequests(), std::vector<std::string>{R"({"action":"status","version":1})"});

    // A client bound to any other path does not try the legacy socket.
    legacy.serve(answerLines({kStatusResult}));
    EXPECT_EQ(errorOf<HelperClientError>([&] {
                // Nothing serves this path, so the error is of the very kind that would start the
                // fallback; only the path differs from the first case. The kind alone is compared,
                // not the system's error text.
                HelperClient(root + "/other.sock", HelperClient::rejectWithEventError)
                    .statusForUpdate(5);
              })->kind(),
              HelperClientError::Kind::unavailable);
    // A refusal from the current helper is not a reason to ask the old one.
    ScriptedHelper current(ProductIDs::socket());
    current.serve(answerLines({R"({"kind":"result","ok":false,"error":"old"})"}));
    EXPECT_EQ(errorOf<HelperClientError>([&] { client.statusForUpdate(5); }),
              HelperClientError::rejected("old"));
    // Unblock the legacy helper that was never asked.
    std::unique_ptr<LineSocket> s = LineSocket::connect(ProductIDs::legacySocket());
  });
}

}  // namespace
}  // namespace qm::helperkit
