/*
 * Checks the enabling of a module and the enabled query, mostly against settings files kept in
 * memory and partly against real files in a temporary folder. SettingsFixture supplies the read,
 * write and restart functions and logs what was done, so tests can compare the order of steps as
 * well as the final lists. Most tests are tables of named cases run through one loop, with
 * SCOPED_TRACE naming the case that failed. The last test joins both halves: what the enabler
 * writes to disk must change what the query answers.
 */
#include "QuillmereCore/automount_module_enablement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::core {
namespace {

using PL = helperkit::PropertyList;
using Kind = FSKitModuleEnablement::Result::Kind;

const std::string kModule = "com.marrowbylabs.quillmere.ntfsmodule";
const std::string kEnabled = "/home/u/S/enabledModules.plist";
// Must stay in the same folder as kEnabled, because the fixture sets no probe order and the
// constructor derives this path.
const std::string kProbe = "/home/u/S/probeOrder.plist";

// Settings files in memory, with the writes and restarts in order.
struct SettingsFixture {
  // Keyed by full path; a path without an entry is a missing file.
  std::map<std::string, std::string> files;
  std::vector<std::string> log;  // "write enabledModules.plist", "restart"
  // Each holds the path whose access must fail; none equals no path, so by default nothing fails.
  std::optional<std::string> failWrite, failRead;

  FSKitModuleEnablement enablement() { return FSKitModuleEnablement(environment()); }
  // The functions capture `this`, so the fixture must outlive each environment and whatever was
  // built from it.
  FSKitModuleEnablement::Environment environment() {
    FSKitModuleEnablement::Environment env;
    env.enabledModules = kEnabled;  // the probe order defaults to its sibling
    env.read = [this](const std::string& path) {
      // Checked before the lookup, so a file that is present can be made unreadable too.
      if (failRead == path) throw std::runtime_error("disk error");
      auto it = files.find(path);
      if (it == files.end()) throw FSKitModuleEnablement::FileMissing(path);
      return it->second;
    };
    env.write = [this](const std::string& bytes, const std::string& path) {
      // Throws before logging and storing, so the log holds only writes that took effect.
      if (failWrite == path) throw std::runtime_error("read-only folder");
      log.push_back("write " + path.substr(path.rfind('/') + 1));
      files[path] = bytes;
    };
    env.restartAgent = [this] { log.push_back("restart"); };
    return env;
  }
  // Parses the stored bytes back, so a test compares identifiers and their order rather than
  // serialized text. The path must have an entry, since `at` throws otherwise.
  std::vector<std::string> list(const std::string& path) const {
    std::vector<std::string> out;
    std::optional<PL> parsed = PL::parse(files.at(path));
    for (const PL& v : std::get<PL::Array>(parsed->value)) out.push_back(std::get<std::string>(v.value));
    return out;
  }
  bool isBinary(const std::string& path) const { return files.at(path).rfind("bplist00", 0) == 0; }
};

// Runs the enabler on four starting states and compares the result, the steps taken, both lists
// and both formats.
TEST(ModuleEnablementTest, ListsAreEditedInPlaceAndKeepTheirFormat) {
  using L = std::vector<std::string>;
  const std::string xmlA = FSKitModuleEnablement::xmlList({"a"});
  struct Case {
    std::string name;
    std::optional<std::string> enabled, probe;  // none: missing
    Kind result;
    std::vector<std::string> log;
    L enabledAfter, probeAfter;
    bool enabledBinary, probeBinary;
  };
  // With both files missing, both come out binary. A module standing second in the probe order
  // stays there, while a newly added one goes to the front of that list and to the end of the
  // enabled list. When only the probe order lacks it, that file is written but the kind stays
  // alreadyEnabled and no restart is logged.
  const std::vector<Case> cases = {
      {"both missing", std::nullopt, std::nullopt, Kind::enabled,
       {"write probeOrder.plist", "write enabledModules.plist", "restart"}, {kModule}, {kModule}, true, true},
      {"already in both", FSKitModuleEnablement::binaryList({kModule}), FSKitModuleEnablement::xmlList({"b", kModule}),
       Kind::alreadyEnabled, {}, {kModule}, {"b", kModule}, true, false},
      {"XML stays XML, binary stays binary", xmlA, FSKitModuleEnablement::binaryList({"b"}), Kind::enabled,
       {"write probeOrder.plist", "write enabledModules.plist", "restart"}, {"a", kModule}, {kModule, "b"}, false,
       true},
      {"only the probe order missing it", FSKitModuleEnablement::xmlList({"a", kModule}), std::nullopt,
       Kind::alreadyEnabled, {"write probeOrder.plist"}, {"a", kModule}, {kModule}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFixture f;
    // A case without content leaves the entry out, which makes the fixture's read throw
    // FileMissing.
    if (c.enabled) f.files[kEnabled] = *c.enabled;
    if (c.probe) f.files[kProbe] = *c.probe;
    auto [result, code] = f.enablement().ensureEnabledWithCode(kModule);
    EXPECT_EQ(result.kind, c.result);
    EXPECT_EQ(code, std::nullopt);
    EXPECT_EQ(f.log, c.log);
    EXPECT_EQ(f.list(kEnabled), c.enabledAfter);
    EXPECT_EQ(f.list(kProbe), c.probeAfter);
    EXPECT_EQ(f.isBinary(kEnabled), c.enabledBinary);
    EXPECT_EQ(f.isBinary(kProbe), c.probeBinary);
  }
}

// Each case breaks one step; the log then shows how far the run got before it stopped.
TEST(ModuleEnablementTest, FailuresCarryTheirCodesAndLeaveLaterStepsUndone) {
  const std::string openStep = "( \"a\", \"b\" )";
  // This parses as a property list, so it gets past the first check in readList and fails on the
  // root not being an array.
  const std::string dictRoot = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string>"
                               "</dict></plist>";
  // Here the root is an array, and the failure comes from the item that is not a text.
  const std::string numbers = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array>"
                              "</plist>";
  struct Case {
    std::string name;
    std::function<void(SettingsFixture&)> setup;
    std::string text;
    MDCode code;
    std::vector<std::string> log;
  };
  // The first four cases fail while reading, so nothing is written even where only the probe order
  // is at fault. "disk error" carries no code and gets the fallback F143; a failed write gets
  // F144. In the last case the probe order is already saved when the enabled list fails, and it
  // stays saved.
  const std::vector<Case> cases = {
      {"OpenStep text", [&](SettingsFixture& f) { f.files[kEnabled] = openStep; },
       "Could not enable FSKit module: enabledModules.plist is not a property list.", MDCode::F142, {}},
      {"dictionary root", [&](SettingsFixture& f) { f.files[kProbe] = dictRoot; },
       "Could not enable FSKit module: probeOrder.plist must be an XML or binary array of bundle IDs.", MDCode::F142,
       {}},
      {"array of numbers", [&](SettingsFixture& f) { f.files[kEnabled] = numbers; },
       "Could not enable FSKit module: enabledModules.plist must be an XML or binary array of bundle IDs.",
       MDCode::F142, {}},
      {"read error", [](SettingsFixture& f) { f.failRead = kProbe; }, "Could not enable FSKit module: disk error",
       MDCode::F143, {}},
      {"probe order write fails", [](SettingsFixture& f) { f.failWrite = kProbe; },
       "Could not enable FSKit module: read-only folder", MDCode::F144, {}},
      {"enabled list write fails", [](SettingsFixture& f) { f.failWrite = kEnabled; },
       "Could not enable FSKit module: read-only folder", MDCode::F144, {"write probeOrder.plist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFixture f;
    c.setup(f);
    auto [result, code] = f.enablement().ensureEnabledWithCode(kModule);
    // Result compares both kind and text, so the exact user-facing wording is pinned here.
    EXPECT_EQ(result, (FSKitModuleEnablement::Result{Kind::failed, c.text}));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(f.log, c.log);
  }
}

// Feeds scripted process outcomes through restartUserAgent and checks the text and code that
// ensureEnabledWithCode makes of them.
TEST(ModuleEnablementTest, AgentRestartOutcomes) {
  struct Case {
    std::string name;
    process::ProcessOutcome outcome;
    std::optional<std::string> text;  // none: restarted
    // Compared only when a text is expected; the "restarted" case holds a filler value.
    MDCode code;
  };
  auto ended = [](std::optional<int32_t> exit, std::optional<int32_t> signal, bool timedOut = false) {
    process::ProcessOutcome o;
    o.started = true;
    o.exitCode = exit;
    o.signal = signal;
    o.timedOut = timedOut;
    return o;
  };
  // `started` keeps its default here; the expected launch error text appears only on the branch
  // for a process that did not start.
  process::ProcessOutcome notStarted;
  notStarted.launchError = "No such file or directory";
  const std::string prefix = "FSKit settings saved, but agent restart failed: ";
  // The timed-out case also carries signal 9, so it passes only while the deadline is tested
  // before the signal. The exit and signal cases share F103 and differ in text alone.
  const std::vector<Case> cases = {
      {"restarted", ended(0, std::nullopt), std::nullopt, MDCode::F103},
      {"not started", notStarted, prefix + "No such file or directory", MDCode::F104},
      {"timed out", ended(std::nullopt, 9, true), prefix + "launchctl kickstart timed out after 10 seconds.",
       MDCode::F105},
      {"exit status", ended(3, std::nullopt), prefix + "launchctl kickstart ended with exit 3.", MDCode::F103},
      {"signal", ended(std::nullopt, 15), prefix + "launchctl kickstart ended with signal 15.", MDCode::F103},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::ScriptedProcessRunner runner;
    // The arguments spell out the whole command, with 501 being the uid passed to restartUserAgent
    // below.
    runner.add("/bin/launchctl", std::vector<std::string>{"kickstart", "-k", "user/501/com.apple.fskit.fskit_agent"},
               {{}, c.outcome});
    SettingsFixture f;
    FSKitModuleEnablement::Environment env;
    env.enabledModules = kEnabled;
    // With both files missing, the module always has to be added, so each case reaches the
    // restart.
    env.read = [](const std::string& p) -> std::string { throw FSKitModuleEnablement::FileMissing(p); };
    env.write = [](const std::string&, const std::string&) {};
    env.restartAgent = [&runner] { FSKitModuleEnablement::restartUserAgent(runner, "/bin/launchctl", 501); };
    auto [result, code] = FSKitModuleEnablement(env).ensureEnabledWithCode(kModule);
    // Fatal on a mismatch, because the next line indexes the first call.
    ASSERT_EQ(runner.calls().size(), 1u);
    EXPECT_EQ(runner.calls()[0].deadlineSeconds, 10);
    if (c.text) {
      EXPECT_EQ(result, (FSKitModuleEnablement::Result{Kind::failed, *c.text}));
      EXPECT_EQ(code, c.code);
    } else {
      EXPECT_EQ(result.kind, Kind::enabled);
      EXPECT_EQ(code, std::nullopt);
    }
  }
}

// Covers both serial forms with a long list, then the functions of forUser on real files.
TEST(ModuleEnablementTest, BinaryListsRoundTripAndUserFilesAreCappedAndCreated) {
  std::vector<std::string> ids;
  // With the three texts added below there are 303 identifiers, so the binary form needs 304
  // objects, two-byte references and a two-byte count for the array. The texts also push the
  // offsets past 255.
  for (int i = 0; i < 300; i++) ids.push_back("com.example.module" + std::to_string(i));
  // Not ASCII but inside the BMP, so it is stored as 16 two-byte units without surrogates.
  ids.push_back("com.example.café");
  // Twelve ASCII characters and one surrogate pair make 14 units, although there are only 13 code
  // points. A count taken from code points would cut the text short.
  ids.push_back("com.example.\xF0\x9F\x92\xBE");  // outside the BMP
  ids.push_back(std::string(40, 'x'));
  for (const std::string& bytes : {FSKitModuleEnablement::binaryList(ids), FSKitModuleEnablement::xmlList(ids)}) {
    auto parsed = PL::parse(bytes);
    ASSERT_TRUE(parsed);
    std::vector<std::string> back;
    for (const PL& v : std::get<PL::Array>(parsed->value)) back.push_back(std::get<std::string>(v.value));
    EXPECT_EQ(back, ids);
  }
  // Markup characters inside an identifier must survive the XML form.
  EXPECT_EQ(PL::parse(FSKitModuleEnablement::xmlList({"a<&>b"}))->value, PL{PL::Array{PL{std::string("a<&>b")}}}.value);

  // The app's wiring on real files: missing folders are made; an oversized file is unreadable.
  std::string home = std::filesystem::temp_directory_path() / ("qm-enable-" + std::to_string(getpid()));
  process::ScriptedProcessRunner runner;
  // Exit 0 lets restartUserAgent return without throwing, so the first call below can end as
  // enabled.
  runner.add("/bin/true", std::nullopt, {{}, process::ProcessOutcome{.started = true, .exitCode = 0}});
  FSKitModuleEnablement enablement(FSKitModuleEnablement::forUser(home, runner, "/bin/true", getuid()));
  // The settings folder does not exist yet: both reads report missing files, and the first write
  // has to create the folders.
  EXPECT_EQ(enablement.ensureEnabled(kModule).kind, Kind::enabled);
  std::string folder = home + "/Library/Group Containers/group.com.apple.fskit.settings";
  EXPECT_TRUE(std::filesystem::exists(folder + "/probeOrder.plist"));
  // The second call reads back the files just written and finds the module in both.
  EXPECT_EQ(enablement.ensureEnabled(kModule).kind, Kind::alreadyEnabled);
  {
    std::ofstream big(folder + "/enabledModules.plist", std::ios::binary | std::ios::trunc);
    // One byte over the cap is enough. The file must count as unreadable, not as missing, or the
    // module would be written over its content.
    big << std::string(FSKitModuleEnablement::kMaxSettingsBytes + 1, ' ');
  }
  auto [result, code] = enablement.ensureEnabledWithCode(kModule);
  EXPECT_EQ(result.text, "Could not enable FSKit module: enabledModules.plist is larger than 1 MiB.");
  EXPECT_EQ(code, MDCode::F143);
  std::filesystem::remove_all(home);
}

// A registry listing line as the plug-in tool prints it.
std::string moduleRegistryLine(const std::string& id, const std::string& bundle) {
  // Tab-separated fields with the bundle path last. The identifier carries a "(1)" suffix, but
  // fromRegistry uses only the path and takes the identifier from the bundle's Info.plist.
  return "+    " + id + "(1)\t00000000-0000-0000-0000-000000000000\t2000-01-01 00:00:00 +0000\t" + bundle + "\n";
}

// A dictionary with one key; a case below also uses it as an enabled list with the wrong root.
std::string moduleBundleInfo(const std::string& id) {
  return PL{PL::Dictionary{{"CFBundleIdentifier"}, {PL{id}}}}.xml();
}

// Checks that the query tells a known false from an unknown state, and that it runs the tool only
// where it should.
TEST(ModuleEnabledTest, StateComesFromTheRegistryAndTheEnabledList) {
  using V = FSKitModuleState::SystemVersion;
  const std::string ours = "/Applications/Q.app/Contents/Extensions/NTFS.appex";
  const std::string other = "/Applications/O.app/Contents/Extensions/Other.appex";
  // The other bundle comes first, so the loop in fromRegistry has to skip it and go on to ours.
  const std::string bothListed = moduleRegistryLine("com.example.other", other) + moduleRegistryLine(kModule, ours);
  struct Case {
    std::string name;
    V system;
    std::optional<std::string> listing;  // none: the tool failed
    std::optional<std::string> enabled;  // none: the file is missing
    bool unreadable;
    std::optional<bool> expected;
    // Zero shows that the version check stopped the query before the listing was run.
    int toolRuns;
  };
  // A missing enabled list gives false, because an absent file enables nothing. A malformed or
  // unreadable one gives none, as do an older system, a failed tool and a module that is not
  // installed.
  const std::vector<Case> cases = {
      {"enabled, XML list", {15, 4}, bothListed, FSKitModuleEnablement::xmlList({"x", kModule}), false, true, 1},
      {"enabled, binary list, later system", {26, 0}, bothListed, FSKitModuleEnablement::binaryList({kModule}),
       false, true, 1},
      {"listed elsewhere only", {15, 4}, bothListed, FSKitModuleEnablement::xmlList({"com.example.other"}), false,
       false, 1},
      {"no enabled-modules file", {15, 4}, bothListed, std::nullopt, false, false, 1},
      {"system too old", {15, 3}, bothListed, FSKitModuleEnablement::xmlList({kModule}), false, std::nullopt, 0},
      {"much older system", {14, 9}, bothListed, FSKitModuleEnablement::xmlList({kModule}), false, std::nullopt, 0},
      {"module not installed", {15, 4}, moduleRegistryLine("com.example.other", other),
       FSKitModuleEnablement::xmlList({kModule}), false, std::nullopt, 1},
      {"registry tool failed", {15, 4}, std::nullopt, FSKitModuleEnablement::xmlList({kModule}), false,
       std::nullopt, 1},
      {"enabled list in the old text form", {15, 4}, bothListed, std::string("(\"" + kModule + "\")"), false,
       std::nullopt, 1},
      {"enabled list with a dictionary root", {15, 4}, bothListed, moduleBundleInfo(kModule), false, std::nullopt, 1},
      {"enabled list unreadable", {15, 4}, bothListed, FSKitModuleEnablement::xmlList({kModule}), true,
       std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFixture settings;
    if (c.enabled) settings.files[kEnabled] = *c.enabled;
    if (c.unreadable) settings.failRead = kEnabled;
    int runs = 0;
    std::vector<std::string> command;
    // Puts the tool path in front of its arguments, so the whole command can be compared at once.
    auto run = [&](const std::string& path, const std::vector<std::string>& args) {
      runs++;
      command = args;
      command.insert(command.begin(), path);
      return c.listing;
    };
    // The other vendor's bundle has no readable Info.plist: it is skipped.
    auto read = [&](const std::string& path) -> std::optional<std::string> {
      if (path == ours + "/Contents/Info.plist") return moduleBundleInfo(kModule);
      return std::nullopt;
    };
    auto state = FSKitModuleState::fromRegistry(c.system, settings.environment(), run, read);
    EXPECT_EQ(FSKitModuleState::ourModuleEnabled(state, kModule), c.expected);
    EXPECT_EQ(runs, c.toolRuns);
    // On the older systems the tool never runs and `command` stays empty, so there is nothing to
    // compare.
    if (runs) {
      EXPECT_EQ(command,
                (std::vector<std::string>{"/usr/bin/pluginkit", "-m", "-p", "com.apple.fskit.fsmodule", "-v"}));
    }
    EXPECT_TRUE(settings.log.empty());  // a query never writes
  }
}

// Uses a hand-made module list, without the tool or any file, to test the lookup alone.
TEST(ModuleEnabledTest, FirstInstalledModuleWithTheIdentifierDecides) {
  using M = FSKitModuleState::InstalledModule;
  FSKitModuleState::Environment env;
  // The oldest accepted version, so this also checks that the limit itself is included.
  env.system = FSKitModuleState::kFirstWithModuleList;
  env.installedModules = [] {
    // The module appears twice with opposite flags; the answer must be the false of the first
    // entry.
    return std::optional<std::vector<M>>({{"com.example.a", true}, {kModule, false}, {kModule, true}});
  };
  // An empty optional does not equal false, so this fails if the module is not found.
  EXPECT_EQ(FSKitModuleState::ourModuleEnabled(env, kModule), false);
  EXPECT_EQ(FSKitModuleState::ourModuleEnabled(env, "com.example.a"), true);
  EXPECT_EQ(FSKitModuleState::ourModuleEnabled(env, "com.example.b"), std::nullopt);
  env.installedModules = nullptr;  // no client at all
  EXPECT_EQ(FSKitModuleState::ourModuleEnabled(env, kModule), std::nullopt);
}

// The query and the enabler agree on real files: enabling the module in a
// temporary home turns the answer from false to true.
TEST(ModuleEnabledTest, EnablingTheModuleOnDiskTurnsTheAnswerOn) {
  namespace fs = std::filesystem;
  // The process ID in the name keeps test processes running at the same time apart.
  const fs::path root = fs::temp_directory_path() / ("qm-module-state-" + std::to_string(getpid()));
  const std::string home = root / "home";
  const std::string bundle = root / "Q.app/Contents/Extensions/NTFS.appex";
  // Only the bundle folder is made. The home folder stays absent, so the first query meets a
  // missing enabled list.
  fs::create_directories(bundle + "/Contents");
  {
    std::ofstream info(bundle + "/Contents/Info.plist", std::ios::binary);
    info << moduleBundleInfo(kModule);
  }
  process::ScriptedProcessRunner runner;
  runner.add("/bin/true", std::nullopt, {{}, process::ProcessOutcome{.started = true, .exitCode = 0}});
  FSKitModuleEnablement::Environment settings = FSKitModuleEnablement::forUser(home, runner, "/bin/true", getuid());
  // The state gets its own copy of `settings`; it shares only the files on disk with the enabler
  // created below.
  auto state = FSKitModuleState::fromRegistry(
      {15, 4}, settings,
      [&](const std::string&, const std::vector<std::string>&) {
        return std::optional(moduleRegistryLine(kModule, bundle));
      },
      [](const std::string& path) { return helperkit::readWholeFileCapped(path, PL::kMaxBytes); });

  EXPECT_EQ(FSKitModuleState::ourModuleEnabled(state, kModule), false);  // no settings folder yet
  ASSERT_EQ(FSKitModuleEnablement(settings).ensureEnabled(kModule).kind, Kind::enabled);
  // The same `state` object is asked again, so this passes only because each query reads the
  // enabled list anew.
  EXPECT_EQ(FSKitModuleState::ourModuleEnabled(state, kModule), true);
  fs::remove_all(root);
}

}  // namespace
}  // namespace qm::core
