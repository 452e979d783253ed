/*
 * Pins the JSON line form of HelperEvent and of the records nested in it. Small builders supply
 * records with fixed values, which the tests alter and pass through encode, decode or toJSON. The
 * tests compare exact text in both directions, decode input with missing, null or unknown keys,
 * check which key a failed decode reports, and cover equality and number precision. A changed key
 * name or key order breaks the golden lines.
 */
#include "QuillmereHelperKit/helper_event.h"

#include <gtest/gtest.h>

#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace {

// A tool run that ended by itself: the exit code is set and signal stays unset, so its JSON has no
// signal key.
ToolCheck exitedTool() {
  return ToolCheck{.path = "/sbin/fsck_fskit", .started = true, .exitCode = 0,
                   .firstLine = "** Checking volume"};
}

// Leaves the optional fields unset, so their keys are missing from the JSON until a test sets
// them. The fraction .25 is exact in binary, which keeps the expected text short and stable.
HelperStatus sixFieldStatus() {
  return HelperStatus{.helperVersion = "0.31.31", .uid = 0, .euid = 0, .pid = 4242,
                      .startedAt = 1700000000.25, .tools = {}};
}

HelperWatchSnapshot snapshot() {
  return HelperWatchSnapshot{.helperVersion = "0.31.31", .pid = 4242, .startedAt = 1700000000.5,
                             .updating = false, .busyDevices = {}, .sequence = 1};
}

// Each event is checked against its text both ways, so a field that is written but not read back
// fails here. Keys come out in alphabetical order at each level, whatever the order in which
// toJSON adds them.
TEST(HelperEventTest, GoldenLines) {
  HelperEvent output{.kind = HelperEvent::Kind::output, .line = "** Phase 1"};
  HelperEvent fullStatus{.ok = true, .status = sixFieldStatus()};
  fullStatus.status->personality = PersonalityState::notBundled;
  fullStatus.status->tools = {exitedTool()};
  fullStatus.status->spotlightPolicyVersion = 1;
  fullStatus.status->sleepUnmount = true;
  fullStatus.status->sleepExternal = false;
  fullStatus.status->lockedAfterSleep = std::vector<LockedVolume>{{"U-1", "Vault"}};
  // A list that is set but empty is written as [], while an unset one has no key at all. Decoding
  // has to keep the two apart for the comparison to hold.
  fullStatus.status->mountingAfterSleep = std::vector<std::string>{};
  HelperEvent watch{.kind = HelperEvent::Kind::watch, .watch = snapshot()};
  watch.watch->busyDevices = {"disk4s1"};
  watch.watch->mountingAfterSleep = std::vector<std::string>{"disk5s1"};
  // The event's code and the tool's code are separate keys at two levels: MD-V113 outside, MD-X102
  // inside tool. With signal set and no exit code, the tool's text has no exitCode key.
  HelperEvent volume{.ok = true, .code = "MD-V113",
                     .tool = ToolCheck{.path = "/sbin/umount", .started = true, .signal = 9,
                                       .timedOut = true, .code = "MD-X102"},
                     .busyProcesses = std::vector<std::string>{"mds", "Finder"}};
  HelperEvent addon{.ok = true};
  addon.addon = AddonDescriptor{FileSystemEngine::kext, "1.2.3",
                                *UUID::parse("12345678-0000-4000-8000-00000000000a"),
                                "/Library/Application Support/Marrowby Drive/AddOns/"
                                "kext.mdaddon/Contents/Resources/Driver"};
  HelperEvent report{.ok = true};
  // The unset second member vanishes from the text, the empty volumes list stays as [], and the
  // timings pair becomes the object member "precheck":0.5.
  report.updateReport = UpdateFreezeReport{true, std::nullopt, {}, {{"precheck", 0.5}}};
  HelperEvent withAddon{.ok = true, .status = sixFieldStatus()};
  withAddon.status->installedAddon = addon.addon;
  // The false fsBundleRenamed still appears in the text, because a flag is left out only when
  // unset.
  HelperEvent small{.line = "YmFzZTY0", .ok = true, .fsBundleRenamed = false, .authorized = true,
                    .installed = "installed 1.2.3", .spotlightState = "excluded"};
  struct Case {
    HelperEvent event;
    std::string golden;
  };
  const Case cases[] = {
      {output, R"({"kind":"output","line":"** Phase 1"})"},
      {HelperEvent::failure(MDCode::F131, "No device."),
       R"({"code":"MD-F131","error":"No device.","kind":"result","ok":false})"},
      {HelperEvent{.ok = true}, R"({"kind":"result","ok":true})"},
      {HelperEvent{.ok = true, .status = sixFieldStatus()},
       R"({"kind":"result","ok":true,"status":{"euid":0,"helperVersion":"0.31.31","pid":4242,)"
       R"("startedAt":1700000000.25,"tools":[],"uid":0}})"},
      {fullStatus,
       R"({"kind":"result","ok":true,"status":{"euid":0,"helperVersion":"0.31.31",)"
       R"("lockedAfterSleep":[{"name":"Vault","uuid":"U-1"}],"mountingAfterSleep":[],)"
       R"("personality":"notBundled","pid":4242,"sleepExternal":false,"sleepUnmount":true,)"
       R"("spotlightPolicyVersion":1,"startedAt":1700000000.25,"tools":[{"cancelled":false,)"
       R"("exitCode":0,"firstLine":"** Checking volume","path":"/sbin/fsck_fskit",)"
       R"("started":true,"stuck":false,"timedOut":false}],"uid":0}})"},
      {watch,
       R"({"kind":"watch","watch":{"busyDevices":["disk4s1"],"helperVersion":"0.31.31",)"
       R"("mountingAfterSleep":["disk5s1"],"pid":4242,"sequence":1,"startedAt":1700000000.5,)"
       R"("updating":false}})"},
      {volume,
       R"({"busyProcesses":["mds","Finder"],"code":"MD-V113","kind":"result","ok":true,)"
       R"("tool":{"cancelled":false,"code":"MD-X102","path":"/sbin/umount","signal":9,)"
       R"("started":true,"stuck":false,"timedOut":true}})"},
      {small,
       R"({"authorized":true,"fsBundleRenamed":false,"installed":"installed 1.2.3",)"
       R"("kind":"result","line":"YmFzZTY0","ok":true,"spotlightState":"excluded"})"},
  };
  // The folder path is written as a file URL: each space becomes %20 and a slash is added at the
  // end. Decoding undoes both, since the result must equal an event whose path has plain spaces
  // and no final slash. The UUID is written in upper case, so the final 0a given above comes out
  // as 0A.
  const std::string addonGolden =
      R"({"driverFolder":"file:///Library/Application%20Support/Marrowby%20Drive/AddOns/)"
      R"(kext.mdaddon/Contents/Resources/Driver/","kextUUID":)"
      R"("12345678-0000-4000-8000-00000000000A","kind":"kext","version":"1.2.3"})";
  // These texts are joined at run time, so that the same add-on text is checked both as the
  // event's own payload and as installedAddon inside a status.
  const Case payloads[] = {
      {addon, R"({"addon":)" + addonGolden + R"(,"kind":"result","ok":true})"},
      {report,
       R"({"kind":"result","ok":true,"updateReport":{"ok":true,"timings":{"precheck":0.5},)"
       R"("volumes":[]}})"},
      {withAddon,
       R"({"kind":"result","ok":true,"status":{"euid":0,"helperVersion":"0.31.31",)"
       R"("installedAddon":)" + addonGolden + R"(,"pid":4242,"startedAt":1700000000.25,)"
       R"("tools":[],"uid":0}})"},
  };
  for (const Case& c : payloads) {
    EXPECT_EQ(c.event.encode(), c.golden);
    EXPECT_EQ(HelperEvent::decode(c.golden), c.event) << c.golden;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(c.event.encode(), c.golden);
    EXPECT_EQ(HelperEvent::decode(c.golden), c.event) << c.golden;
  }
}

TEST(HelperEventTest, LenientWhereTheFormatIsLenient) {
  HelperEvent e = HelperEvent::decode(R"({"kind":"result","ok":true})");
  // The expected value can omit kind because its default is result.
  EXPECT_EQ(e, HelperEvent{.ok = true});
  EXPECT_FALSE(e.tool || e.status || e.busyProcesses || e.watch || e.line || e.code);

  // Null counts as absent and the unknown key is skipped with its nested content, so the event
  // equals a default one. Its ok stays unset rather than turning into false.
  e = HelperEvent::decode(R"({"kind":"result","busyProcesses":null,"extra":[1,{"x":2}]})");
  EXPECT_EQ(e, HelperEvent{});

  // Null means unset inside a nested record too. The empty path and the negative exit code are
  // accepted as ordinary values.
  e = HelperEvent::decode(
      R"({"kind":"result","tool":{"path":"","started":false,"timedOut":false,"stuck":false,)"
      R"("cancelled":false,"exitCode":-1,"signal":null}})");
  EXPECT_EQ(e.tool->exitCode, -1);
  EXPECT_EQ(e.tool->signal, std::nullopt);

  // The integer 5 is accepted for the floating-point startedAt, and an empty volume name is kept
  // as a value.
  e = HelperEvent::decode(
      R"({"kind":"watch","watch":{"helperVersion":"1","pid":1,"startedAt":5,"updating":true,)"
      R"("busyDevices":[],"sequence":9,"lockedAfterSleep":[{"uuid":"U","name":""}]}})");
  EXPECT_EQ(e.watch->startedAt, 5.0);
  EXPECT_EQ(e.watch->lockedAfterSleep->at(0).name, "");

  for (const char* kind : {"output", "result", "watch"}) {
    EXPECT_EQ(rawValue(*fromRawValue<HelperEvent::Kind>(kind)), kind);
  }
}

// Decoding is all or nothing: one bad field throws, and the error's key is the dotted path to it,
// with list positions counted from zero. In ["mds",7] the second entry has the wrong type, so the
// key is busyProcesses.1. A line that fails as a whole, such as one with text after the object,
// gives an empty key.
TEST(HelperEventTest, AnyBadFieldFailsTheWholeEvent) {
  // Fragments without their braces, each short of required keys: tool lacks cancelled, status
  // lacks tools, snap lacks busyDevices and sequence. A case either closes the fragment early to
  // get the missing-key error or supplies the rest to reach a different fault.
  const std::string tool = R"("path":"/x","started":true,"timedOut":false,"stuck":false)";
  const std::string status = R"("helperVersion":"1","uid":0,"euid":0,"pid":1,"startedAt":1)";
  const std::string snap = R"("helperVersion":"1","pid":1,"startedAt":1,"updating":false)";
  struct Case {
    std::string line;
    std::string key;
  };
  // The integer limits are tested one step outside the range: 2147483648 and -2147483649 for
  // signed 32-bit fields, 4294967296 for the unsigned uid. A fraction such as 1.5 is refused, not
  // rounded. Where several keys are missing, the first one read is reported: {} as a tool gives
  // path, and an add-on with only kind gives version. The bytes C3 28 are invalid UTF-8, because
  // C3 must be followed by a continuation byte and 28 is not one.
  const Case cases[] = {
      {R"({"ok":true})", "kind"},
      {R"({"kind":null,"ok":true})", "kind"},
      {R"({"kind":"Result","ok":true})", "kind"},
      {R"({"kind":"progress"})", "kind"},
      {R"({"kind":"result","ok":"true"})", "ok"},
      {R"({"kind":"result","code":131})", "code"},
      {R"({"kind":"result","busyProcesses":"mds"})", "busyProcesses"},
      {R"({"kind":"result","busyProcesses":["mds",7]})", "busyProcesses.1"},
      {R"({"kind":"result","tool":{)" + tool + "}}", "tool.cancelled"},
      {R"({"kind":"result","tool":{)" + tool + R"(,"cancelled":false,"exitCode":2147483648}})",
       "tool.exitCode"},
      {R"({"kind":"result","tool":{)" + tool + R"(,"cancelled":false,"signal":-2147483649}})",
       "tool.signal"},
      {R"({"kind":"result","tool":{)" + tool + R"(,"cancelled":false,"exitCode":1.5}})",
       "tool.exitCode"},
      {R"({"kind":"result","tool":[]})", "tool"},
      {R"({"kind":"result","status":{)" + status + R"(,"tools":[],"personality":"unknown"}})",
       "status.personality"},
      {R"({"kind":"result","status":{)" + status + "}}", "status.tools"},
      {R"({"kind":"result","status":{)" + status + R"(,"tools":[{}]}})", "status.tools.0.path"},
      {R"({"kind":"result","status":{"helperVersion":"1","uid":-1,"euid":0,"pid":1,)"
       R"("startedAt":1,"tools":[]}})",
       "status.uid"},
      {R"({"kind":"result","status":{"helperVersion":"1","uid":4294967296,"euid":0,"pid":1,)"
       R"("startedAt":1,"tools":[]}})",
       "status.uid"},
      {R"({"kind":"result","status":{"helperVersion":"1","uid":0,"euid":0,"pid":1,)"
       R"("startedAt":"now","tools":[]}})",
       "status.startedAt"},
      {R"({"kind":"result","status":{)" + status +
           R"(,"tools":[],"lockedAfterSleep":[{"uuid":"U"}]}})",
       "status.lockedAfterSleep.0.name"},
      {R"({"kind":"watch","watch":{)" + snap + R"(,"sequence":1}})", "watch.busyDevices"},
      {R"({"kind":"watch","watch":{)" + snap + R"(,"busyDevices":[]}})", "watch.sequence"},
      {R"({"kind":"watch","watch":{)" + snap + R"(,"busyDevices":[],"sequence":1.5}})",
       "watch.sequence"},
      {R"({"kind":"watch","watch":{"helperVersion":"1","pid":1,"startedAt":1e400,)"
       R"("updating":false,"busyDevices":[],"sequence":1}})",
       ""},  // a number no double holds fails the whole line
      {"{\"kind\":\"output\",\"line\":\"bad \xC3\x28\"}", ""},
      {R"({"kind":"result","addon":{"kind":"kext","version":"1","kextUUID":"x",)"
       R"("driverFolder":"file:///D/"}})",
       "addon.kextUUID"},
      {R"({"kind":"result","addon":{"kind":"fuse","version":"1",)"
       R"("kextUUID":"12345678-0000-4000-8000-00000000000A","driverFolder":"file:///D/"}})",
       "addon.kind"},
      {R"({"kind":"result","addon":{"kind":"kext","version":"1",)"
       R"("kextUUID":"12345678-0000-4000-8000-00000000000A","driverFolder":"D"}})",
       "addon.driverFolder"},
      {R"({"kind":"result","addon":{"kind":"kext","version":"1",)"
       R"("kextUUID":"12345678-0000-4000-8000-00000000000A"}})",
       "addon.driverFolder"},
      {R"({"kind":"result","updateReport":{"ok":true,"volumes":[],"timings":[]}})",
       "updateReport.timings"},
      {R"({"kind":"result","updateReport":{"ok":true,"volumes":[{"device":"d","path":"/p"}],)"
       R"("timings":{}}})",
       "updateReport.volumes.0.readOnly"},
      {R"({"kind":"result","status":{)" + status +
           R"(,"tools":[],"installedAddon":{"kind":"kext"}}})",
       "status.installedAddon.version"},
      {R"({"kind":"output","line":"a"} trailing)", ""},
  };
  for (const Case& c : cases) {
    // All cases share one assertion, so the trace is what tells which line failed.
    SCOPED_TRACE(c.line);
    auto e = testing::errorOf<DecodeError>([&] { HelperEvent::decode(c.line); });
    if (e) {
      EXPECT_EQ(e->key(), c.key) << e->what();
    }
  }
}

TEST(HelperEventTest, RecordEquality) {
  ToolCheck exited = exitedTool();
  ToolCheck signalled = exited;
  // Clearing exitCode matters as much as setting signal: the check below expects the key to be
  // gone from the JSON.
  signalled.exitCode.reset();
  signalled.signal = 9;
  EXPECT_NE(exited, signalled);
  EXPECT_EQ(signalled.toJSON().count("exitCode"), 0u);
  EXPECT_EQ(exited.toJSON().count("signal"), 0u);
  ToolCheck coded = exited;
  coded.code = "MD-V113";
  EXPECT_NE(exited, coded);

  HelperWatchSnapshot a = snapshot(), b = snapshot();
  // The sequence number takes part in equality, so snapshots that differ in nothing else are
  // unequal.
  b.sequence = 2;
  EXPECT_NE(a, b);

  HelperStatus s = sixFieldStatus();
  // This value has 16 significant digits, and neighbouring doubles of this size lie about
  // 0.00000024 apart. The comparison is exact, so encode must write enough digits for decode to
  // get the same double back.
  s.startedAt = 1712345678.123456;
  EXPECT_EQ(HelperEvent::decode(HelperEvent{.ok = true, .status = s}.encode()).status->startedAt,
            1712345678.123456);
}

}  // namespace
}  // namespace qm::helperkit
