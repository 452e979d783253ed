// Mount, unmount and eject of other file systems over a scripted helper
// and scripted tool runs: refusals before anything runs, the helper first
// for unmount and eject, diskutil when the helper cannot be used, and the
// holders of a busy volume.  Time Machine: the three tmutil parsers over
// small fixtures, and the runs behind the state and the running backup.
#include "QuillmereCore/system_external_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

namespace qm::core {
namespace {

using helperkit::HelperClientError;
using helperkit::HelperEvent;
using helperkit::HelperRequest;

// Exercises ExternalVolumeCommands without real tools or a real helper. A shared script supplies
// the answers and records run lines, limits and helper requests; the fixture connects it to the
// two injected calls and drives a coroutine to its end on a manual executor. Tests compare the
// result with these records, which also lets them show that something was not run. Answers must be
// in the script before the coroutine is driven, because they are looked up at the moment of the
// call. A tool without a scripted answer yields a default ToolRun rather than an error.
struct ExternalScript {
  std::vector<std::string> runs;  // "tool arg arg ..."
  std::vector<std::string> helperRequests;  // "action device image"
  // The helper's answer; none: unavailable.
  std::function<HelperEvent(const HelperRequest&, const HelperOutput&)> helper;
  std::map<std::string, ToolRun> tools;  // by tool path
  std::map<std::string, ToolRun> lines;  // by whole run line, before `tools`
  std::set<std::string> throwing;        // run lines that cannot be run
  // Filled in step with `runs`, so both have the same length and the same index means the same
  // run.
  std::vector<double> limits;            // of every run
};

// Member order matters: the clock is built on the executor and the runtime on both, so these three
// must be declared in this order.
struct ExternalFixture {
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  // Shared because both injected lambdas hold it as well as the test, which edits and reads it
  // between runs.
  std::shared_ptr<ExternalScript> script = std::make_shared<ExternalScript>();
  ExternalVolumeCommands commands;

  ExternalFixture() {
    // This lambda is a coroutine and reads its capture from the closure, not from its own frame.
    // The closure therefore has to outlive the run; `commands` keeps one for the fixture's
    // lifetime.
    commands.run = [s = script](std::string tool, std::vector<std::string> arguments,
                                double seconds) -> Task<ToolRun> {
      std::string line = tool;
      for (const std::string& a : arguments) line += " " + a;
      // Recorded before the throw below, so a run that could not be made still counts as
      // attempted.
      s->runs.push_back(line);
      s->limits.push_back(seconds);
      if (s->throwing.count(line)) throw std::runtime_error("cannot run " + tool);
      // The whole line is looked up before the tool path, so two calls of one tool can get
      // different answers, as "tmutil status" and "tmutil status -X" need.
      if (auto it = s->lines.find(line); it != s->lines.end()) co_return it->second;
      // operator[] adds a default entry for an unknown tool, so a forgotten answer shows up as an
      // odd result and not as an exception.
      co_return s->tools[tool];
    };
    commands.helperCall = [s = script](const HelperRequest& r, const HelperOutput& out) {
      // An absent imageDisk is recorded as "volume", the same as false.
      s->helperRequests.push_back(std::string(helperkit::rawValue(r.action)) + " " + r.device.value_or("") + " " +
                                  (r.imageDisk.value_or(false) ? "image" : "volume"));
      // Unavailable is the default, so a test that sets no helper takes the diskutil path for
      // unmount and eject.
      if (!s->helper) throw HelperClientError::unavailable("connection refused");
      return s->helper(r, out);
    };
  }
  // The body runs before any member is destroyed, so the runtime is shut down while its executor
  // and clock still exist.
  ~ExternalFixture() { runtime.shutdown(); }

  OperationResult run(const std::string& action, const Volume& v) { return finish(commands.runAction(action, v)); }

  template <typename T>
  T finish(Task<T> task) {
    auto h = async::spawn(runtime, std::move(task));
    // Drains the executor, then sleeps 1 ms so that work finishing on another thread can post
    // back. The 5000 turns bound the wait to roughly five seconds or a little more, so a stuck
    // task fails the test and does not hang it.
    for (int i = 0; i < 5000 && !h.done(); i++) {
      executor.runUntilIdle();
      if (!h.done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(h.done());
    return *h.result();
  }
};

// A mounted USB volume under /Volumes that passes the checks of runAction. Tests change only the
// property they are about.
Volume external(std::string name, std::string device, std::string type = "exfat") {
  Volume v("V-" + name, name, Connection::of(Connection::Kind::usb), device, 1000, std::nullopt, MountState::mounted,
           Access::readWrite, std::nullopt, type, type);
  v.mountPoint = "/Volumes/" + name;
  return v;
}

// Sets exit code and output only. Timed out, truncated and cancelled keep their defaults, so exit
// code 0 makes a clean run.
ToolRun exited(int32_t code, std::string output = "") {
  ToolRun r;
  r.exitCode = code;
  r.output = std::move(output);
  return r;
}

TEST(ExternalCommands, DeviceNames) {
  // The last two cover a third level ("disk4s2s1") and numbers of several digits.
  for (const char* good : {"disk4", "disk4s2", "disk4s2s1", "disk12345s1"}) EXPECT_TRUE(isExternalDeviceName(good)) << good;
  // "disk", "disk4s" and "disks1" each lack digits where a number is due, "disk4s2x" has text left
  // over, and the first two do not begin with "disk".
  for (const char* bad : {"/dev/disk4s2", "rdisk4s2", "disk4 s2", "disk", "disk4s", "disks1", "disk4s2x", ""})
    EXPECT_FALSE(isExternalDeviceName(bad)) << bad;
}

TEST(ExternalCommands, RefusalsComeBeforeAnyRun) {
  // Each volume from here on breaks a single rule, so the code that comes back tells which check
  // refused it.
  Volume internal = external("Macintosh HD", "disk1s1", "apfs");
  internal.connection = Connection::of(Connection::Kind::internalDisk);
  Volume root = external("Root", "disk5s1");
  root.mountPoint = "/";
  Volume ineligible = external("Odd", "disk5s1");
  ineligible.isExternalActionEligible = false;
  Volume locked = external("Vault", "disk6s1", "apfs");
  // Locked and unmounted is the state in which a mount would otherwise be sensible.
  locked.isLocked = true;
  locked.state = MountState::unmounted;
  Volume badName = external("Bad", "/dev/disk6s1");
  struct Case {
    const char* what;
    std::string action;
    Volume volume;
    int32_t exitCode;
    MDCode code;
  };
  // The first three share exit code 1 and M106 because they leave through the same early return;
  // the other two are refused with 22 and a code of their own.
  const Case cases[] = {
      {"internal disk", "unmount", internal, 1, MDCode::M106},
      {"mounted at /", "eject", root, 1, MDCode::M106},
      {"not eligible", "mount", ineligible, 1, MDCode::M106},
      {"mount of a locked volume", "mount", locked, 22, MDCode::M113},
      {"device with its path", "unmount", badName, 22, MDCode::M123},
  };
  for (const Case& c : cases) {
    // A new fixture per case, so that empty records speak for this case alone.
    ExternalFixture f;
    OperationResult r = f.run(c.action, c.volume);
    EXPECT_EQ(r.status, OperationStatus::failed) << c.what;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
    // Both lists have to be empty: a refusal may neither ask the helper nor start a tool.
    EXPECT_TRUE(f.script->runs.empty() && f.script->helperRequests.empty()) << c.what;
  }
  // Unmount of the locked volume proceeds.
  ExternalFixture f;
  // No helper is set, so the unmount is first answered as unavailable and then reaches this clean
  // diskutil run.
  f.script->tools["/usr/sbin/diskutil"] = exited(0);
  locked.state = MountState::mounted;
  EXPECT_EQ(f.run("unmount", locked).summary, "Unmounted");
}

TEST(ExternalCommands, TheHelperGoesFirstAndDiskutilWhenItCannotBeUsed) {
  // The helper answers: its mapping, and its event's own code wins.
  {
    ExternalFixture f;
    f.script->helper = [](const HelperRequest&, const HelperOutput& out) {
      // Output is sent through the callback before the final event is returned, as separate text
      // from the tool check.
      out("Volume Photos on disk5s1 unmounted");
      HelperEvent e;
      e.ok = true;
      e.tool = helperkit::ToolCheck{};
      // The tool check has to say that the tool started and ended with 0; the success below is
      // derived from it.
      e.tool->started = true;
      e.tool->exitCode = 0;
      return e;
    };
    OperationResult r = f.run("unmount", external("Photos", "disk5s1"));
    EXPECT_EQ(r.status, OperationStatus::success);
    EXPECT_EQ(r.summary, "Unmounted");
    EXPECT_EQ(f.script->helperRequests, std::vector<std::string>{"unmount disk5s1 volume"});
    // A helper answer with a tool result is final, so diskutil must not run a second time on the
    // same volume.
    EXPECT_TRUE(f.script->runs.empty());
  }
  // No helper: an image's eject asks for its whole disk, then diskutil
  // ejects the volume's own device.
  {
    ExternalFixture f;
    Volume image = external("Installer", "disk9s1", "hfs");
    // The connection kind is what turns this eject into a whole-disk request: disk9s1 becomes
    // disk9 for the helper.
    image.connection = Connection::of(Connection::Kind::diskImage);
    f.script->tools["/usr/sbin/diskutil"] = exited(0, "Disk disk9s1 ejected");
    OperationResult r = f.run("eject", image);
    EXPECT_EQ(f.script->helperRequests, std::vector<std::string>{"eject disk9 image"});
    // The fallback goes back to disk9s1, because the whole-disk name exists only in the helper
    // request.
    EXPECT_EQ(f.script->runs, std::vector<std::string>{"/usr/sbin/diskutil eject disk9s1"});
    EXPECT_EQ(r.summary, "Ejected");
    EXPECT_EQ(r.output, "Disk disk9s1 ejected");
  }
  // A helper that refuses: diskutil too.
  {
    ExternalFixture f;
    f.script->helper = [](const HelperRequest&, const HelperOutput&) -> HelperEvent {
      // A rejection is handled like a missing helper: the bridge gives no answer instead of
      // passing the exception on.
      throw HelperClientError::rejected("not for this volume");
    };
    f.script->tools["/usr/sbin/diskutil"] = exited(0);
    EXPECT_EQ(f.run("unmount", external("Stick", "disk5s1")).summary, "Unmounted");
    EXPECT_EQ(f.script->runs, std::vector<std::string>{"/usr/sbin/diskutil unmount disk5s1"});
  }
  // A helper that is late: no fallback.
  {
    ExternalFixture f;
    f.script->helper = [](const HelperRequest&, const HelperOutput&) -> HelperEvent {
      // Unlike a rejection, a timeout comes out of the bridge as an exception, since the helper
      // may already have begun the work.
      throw HelperClientError::timedOut();
    };
    OperationResult r = f.run("eject", external("Stick", "disk5s1"));
    EXPECT_EQ(r.summary, "Could not eject this volume");
    // 78 is the exit code couldNot gives, which shows that the result came from the exception and
    // not from a tool.
    EXPECT_EQ(r.exitCode, 78);
    EXPECT_TRUE(r.code.has_value());
    EXPECT_TRUE(f.script->runs.empty());
  }
  // Mount never asks the helper.
  {
    ExternalFixture f;
    // Would surface as a failed mount if the helper were asked; the empty request list below
    // checks the same thing directly.
    f.script->helper = [](const HelperRequest&, const HelperOutput&) -> HelperEvent { throw std::logic_error("asked"); };
    f.script->tools["/usr/sbin/diskutil"] = exited(0);
    Volume unmounted = external("Stick", "disk5s1");
    unmounted.state = MountState::unmounted;
    EXPECT_EQ(f.run("mount", unmounted).summary, "Mounted");
    EXPECT_TRUE(f.script->helperRequests.empty());
  }
}

TEST(ExternalCommands, DiskutilFailuresNameHoldersAndTimeOuts) {
  {
    ExternalFixture f;
    // Exit code 1 makes the run unclean, and the volume's path under /Volumes/ then allows the
    // lsof lookup.
    f.script->tools["/usr/sbin/diskutil"] = exited(1, "Volume Photos on disk5s1 failed to unmount");
    // Two processes share the name zsh, and the order is not sorted, so this covers both the
    // merging and the sorting.
    f.script->tools["/usr/sbin/lsof"] = exited(0, "p101\nczsh\np102\nczsh\np103\ncFinder\n");
    OperationResult r = f.run("unmount", external("Photos", "disk5s1"));
    // Byte order puts "Finder" before "zsh", as upper-case letters sort before lower-case ones.
    EXPECT_EQ(r.summary, "\u201cPhotos\u201d is in use by Finder, zsh.");
    // The exit code 1 of diskutil is replaced once holders are known.
    EXPECT_EQ(r.exitCode, 16);
    EXPECT_EQ(r.code, MDCode::M102);
    // lsof comes last because it runs only after diskutil has failed.
    EXPECT_EQ(f.script->runs.back(), "/usr/sbin/lsof -b -w -F c -- /Volumes/Photos");
  }
  {
    ExternalFixture f;
    // Spaces on both ends and a newline show that the summary is trimmed.
    f.script->tools["/usr/sbin/diskutil"] = exited(1, "  Could not eject: disk busy \n");
    OperationResult r = f.run("eject", external("Stick", "disk5s1"));
    EXPECT_EQ(r.summary, "Could not eject: disk busy");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.code, MDCode::M105);
    EXPECT_EQ(f.script->runs.size(), 1u);  // holders only for an unmount
  }
  {
    ExternalFixture f;
    // No exit code is set, as for a tool that was stopped before it ended; that is where the -1
    // below comes from.
    ToolRun late;
    late.timedOut = true;
    f.script->tools["/usr/sbin/diskutil"] = late;
    Volume unmounted = external("Stick", "disk5s1");
    unmounted.state = MountState::unmounted;
    OperationResult r = f.run("mount", unmounted);
    // The timeout note brings its own newline, so it leads the output when the tool printed
    // nothing.
    EXPECT_EQ(r.output, "\nCommand timed out after 60 seconds.");
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.code, MDCode::X102);
  }
  {
    ExternalFixture f;
    ToolRun cut = exited(0, "Volume mounted");
    // Exit code 0 with truncated output is not clean, so it must be reported as a failure, with -1
    // in place of the 0.
    cut.truncated = true;
    f.script->tools["/usr/sbin/diskutil"] = cut;
    OperationResult r = f.run("mount", external("Stick", "disk5s1"));
    EXPECT_EQ(r.status, OperationStatus::failed);
    EXPECT_EQ(r.exitCode, -1);
  }
}

// Wraps a fragment in the XML frame, so that cases show only the part that varies.
std::string plistOf(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

TEST(ExternalCommandsTimeMachine, DestinationsKeepNamedEntries) {
  // A valid entry that most cases reuse. It shows whether a neighbouring bad entry is skipped or
  // costs the whole list.
  const std::string named =
      "<dict><key>Name</key><string>Backups</string><key>MountPoint</key><string>/Volumes/Backups</string></dict>";
  struct Case {
    const char* what;
    std::string output;
    std::vector<TimeMachineState::Destination> destinations;
  };
  // Two kinds of bad entry differ here: a dictionary without a usable name is skipped alone, while
  // an entry that is no dictionary empties the answer, even though the valid one comes before it.
  const Case cases[] = {
      {"two entries, one without a mount point",
       plistOf("<dict><key>Destinations</key><array>" + named +
               "<dict><key>Name</key><string>Net</string><key>MountPoint</key><string></string></dict>"
               "</array></dict>"),
       {{"Backups", "/Volumes/Backups"}, {"Net", std::nullopt}}},
      {"a missing or empty name skips the entry",
       plistOf("<dict><key>Destinations</key><array><dict><key>MountPoint</key><string>/x</string></dict>"
               "<dict><key>Name</key><string></string></dict>" + named + "</array></dict>"),
       {{"Backups", "/Volumes/Backups"}}},
      {"an entry that is no dictionary", plistOf("<dict><key>Destinations</key><array>" + named +
                                                 "<string>x</string></array></dict>"), {}},
      {"Destinations not an array", plistOf("<dict><key>Destinations</key>" + named + "</dict>"), {}},
      {"top level not a dictionary", plistOf("<array>" + named + "</array>"), {}},
      {"the old text form",
       "{ Destinations = ( { Name = Backups; MountPoint = \"/Volumes/Backups\"; } ); }",
       {{"Backups", "/Volumes/Backups"}}},
      {"no property list", "tmutil: No destinations configured.\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(timeMachineDestinations(c.output), c.destinations) << c.what;
}

TEST(ExternalCommandsTimeMachine, RunningReadsNumbersAndTexts) {
  // Covers the types a value can have. 0.5 counts as running because any non-zero number does,
  // texts ignore case, and a date is none of the accepted types.
  const std::pair<std::string, bool> cases[] = {
      {"<integer>1</integer>", true},   {"<integer>0</integer>", false},  {"<real>0.5</real>", true},
      {"<string>YES</string>", true},   {"<string>True</string>", true},  {"<string>1</string>", true},
      {"<string>0</string>", false},    {"<string>no</string>", false},   {"<date>2026-01-01T00:00:00Z</date>", false},
  };
  for (const auto& [value, running] : cases)
    EXPECT_EQ(timeMachineRunning(plistOf("<dict><key>Running</key>" + value + "</dict>")), running) << value;
  // The next three have no "Running" to read: the key is absent, the top level is an array, or the
  // text has no braces.
  EXPECT_FALSE(timeMachineRunning(plistOf("<dict><key>ClientID</key><string>x</string></dict>")));
  EXPECT_FALSE(timeMachineRunning(plistOf("<array><integer>1</integer></array>")));
  EXPECT_FALSE(timeMachineRunning("Running = 1"));
}

TEST(ExternalCommandsTimeMachine, RunningBackupIdsComeFromTheBracedPart) {
  struct Case {
    const char* what;
    std::string output;
    std::set<std::string> ids;
  };
  // The first case drops an empty DestinationVolumeUUID and ignores ClientID, which is not among
  // the keys read. In the second, the inner "}" of Progress must not end the cut, or Running after
  // it would be lost.
  const Case cases[] = {
      {"preamble, then the text form",
       "Backup session status:\n{\n    BackupPhase = Copying;\n    ClientID = \"com.apple.backupd\";\n"
       "    DestinationID = \"0D6AA0B4-5E36-4E1D-8B50-2D0A33D1C8A7\";\n    DestinationVolumeUUID = \"\";\n"
       "    DestinationMountPoint = \"/Volumes/Backups\";\n    Running = 1;\n}\n",
       {"0D6AA0B4-5E36-4E1D-8B50-2D0A33D1C8A7", "/Volumes/Backups"}},
      {"every key, with nested braces inside",
       "x {\n DestinationID = A; DestinationVolumeUUID = B; DestinationMountPoint = \"/Volumes/C\";\n"
       " DestinationDeviceIdentifier = disk7s2; Progress = { Percent = \"0.5\"; }; Running = yes; } y",
       {"A", "B", "/Volumes/C", "disk7s2"}},
      {"not running, though a destination is named",
       "Backup session status:\n{\n    DestinationMountPoint = \"/Volumes/Backups\";\n    Running = 0;\n}\n", {}},
      {"no brace: the whole output, an XML list",
       plistOf("<dict><key>Running</key><true/><key>DestinationID</key><string>X</string></dict>"), {"X"}},
      {"the last brace before the first", "} Running = 1; DestinationID = X; {", {}},
      {"a text that is no property list", "Backup session status:\n{ Running = 1\n}\n", {}},
      {"invalid UTF-8 outside the braces is repaired away",
       "\xFF\xFE{ Running = 1; DestinationID = X; }", {"X"}},
  };
  for (const Case& c : cases) EXPECT_EQ(runningBackupIDs(c.output), c.ids) << c.what;
}

TEST(ExternalCommandsTimeMachine, StateRunsBothQuestionsAndFailuresGiveEmptyAnswers) {
  // All three lines use the same tool path, so their answers are scripted by whole line and not by
  // tool.
  const std::string destinationinfo = "/usr/bin/tmutil destinationinfo -X";
  const std::string statusX = "/usr/bin/tmutil status -X";
  const std::string status = "/usr/bin/tmutil status";
  const ToolRun destinations =
      exited(0, plistOf("<dict><key>Destinations</key><array><dict><key>Name</key><string>TM</string></dict>"
                        "</array></dict>"));
  const ToolRun running = exited(0, plistOf("<dict><key>Running</key><integer>1</integer></dict>"));
  {
    ExternalFixture f;
    f.script->lines[destinationinfo] = destinations;
    f.script->lines[statusX] = running;
    TimeMachineState state = f.finish(f.commands.timeMachineState());
    EXPECT_EQ(state.destinations, (std::vector<TimeMachineState::Destination>{{"TM", std::nullopt}}));
    EXPECT_TRUE(state.backupRunning);
    // Destinations are asked first and status second, one after the other.
    EXPECT_EQ(f.script->runs, (std::vector<std::string>{destinationinfo, statusX}));
    EXPECT_EQ(f.script->limits, (std::vector<double>{3, 3}));
  }
  {
    // A first run that cannot be made does not stop the second; a second
    // that is not clean says nothing.
    ExternalFixture f;
    // This run is recorded and then throws, which is why two runs are counted below.
    f.script->throwing.insert(destinationinfo);
    ToolRun late = running;
    // The output still says that a backup runs; only the timeout makes it worthless.
    late.timedOut = true;
    f.script->lines[statusX] = late;
    TimeMachineState state = f.finish(f.commands.timeMachineState());
    EXPECT_EQ(state, TimeMachineState{});
    EXPECT_EQ(f.script->runs.size(), 2u);
  }
  {
    ExternalFixture f;
    // The list is valid, but exit code 1 is enough to discard it, while the second answer still
    // counts.
    f.script->lines[destinationinfo] = exited(1, destinations.output);
    f.script->lines[statusX] = running;
    TimeMachineState state = f.finish(f.commands.timeMachineState());
    EXPECT_TRUE(state.destinations.empty());
    EXPECT_TRUE(state.backupRunning);
  }
  {
    ExternalFixture f;
    f.script->lines[status] = exited(0, "Backup session status:\n{\n    DestinationID = A;\n    Running = 1;\n}\n");
    EXPECT_EQ(f.finish(f.commands.runningBackupVolumeIDs()), std::set<std::string>{"A"});
    // One run without -X: this question uses the text form and does not reuse the state's status
    // call.
    EXPECT_EQ(f.script->runs, std::vector<std::string>{status});
    EXPECT_EQ(f.script->limits, std::vector<double>{3});
    ToolRun cut = f.script->lines[status];
    // The braces are complete, yet a truncated run is not clean, so its text is not parsed.
    cut.truncated = true;
    f.script->lines[status] = cut;
    EXPECT_TRUE(f.finish(f.commands.runningBackupVolumeIDs()).empty());
    // The fixture checks `throwing` before `lines`, so the answer scripted above no longer
    // applies.
    f.script->throwing.insert(status);
    EXPECT_TRUE(f.finish(f.commands.runningBackupVolumeIDs()).empty());
  }
}

}  // namespace
}  // namespace qm::core
