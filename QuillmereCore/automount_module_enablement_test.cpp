#include "QuillmereCore/automount_module_enablement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "QuillmereHelperKit/property_list.h"

namespace qm::core {
namespace {

using PL = helperkit::PropertyList;
using Kind = FSKitModuleEnablement::Result::Kind;

const std::string kModule = "com.marrowbylabs.quillmere.ntfsmodule";
const std::string kEnabled = "/home/u/S/enabledModules.plist";
const std::string kProbe = "/home/u/S/probeOrder.plist";

// Settings files in memory, with the writes and restarts in order.
struct SettingsFixture {
  std::map<std::string, std::string> files;
  std::vector<std::string> log;  // "write enabledModules.plist", "restart"
  std::optional<std::string> failWrite, failRead;

  FSKitModuleEnablement enablement() {
    FSKitModuleEnablement::Environment env;
    env.enabledModules = kEnabled;  // the probe order defaults to its sibling
    env.read = [this](const std::string& path) {
      if (failRead == path) throw std::runtime_error("disk error");
      auto it = files.find(path);
      if (it == files.end()) throw FSKitModuleEnablement::FileMissing(path);
      return it->second;
    };
    env.write = [this](const std::string& bytes, const std::string& path) {
      if (failWrite == path) throw std::runtime_error("read-only folder");
      log.push_back("write " + path.substr(path.rfind('/') + 1));
      files[path] = bytes;
    };
    env.restartAgent = [this] { log.push_back("restart"); };
    return FSKitModuleEnablement(env);
  }
  std::vector<std::string> list(const std::string& path) const {
    std::vector<std::string> out;
    std::optional<PL> parsed = PL::parse(files.at(path));
    for (const PL& v : std::get<PL::Array>(parsed->value)) out.push_back(std::get<std::string>(v.value));
    return out;
  }
  bool isBinary(const std::string& path) const { return files.at(path).rfind("bplist00", 0) == 0; }
};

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

TEST(ModuleEnablementTest, FailuresCarryTheirCodesAndLeaveLaterStepsUndone) {
  const std::string openStep = "( \"a\", \"b\" )";
  const std::string dictRoot = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string>"
                               "</dict></plist>";
  const std::string numbers = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array>"
                              "</plist>";
  struct Case {
    std::string name;
    std::function<void(SettingsFixture&)> setup;
    std::string text;
    MDCode code;
    std::vector<std::string> log;
  };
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
    EXPECT_EQ(result, (FSKitModuleEnablement::Result{Kind::failed, c.text}));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(f.log, c.log);
  }
}

TEST(ModuleEnablementTest, AgentRestartOutcomes) {
  struct Case {
    std::string name;
    process::ProcessOutcome outcome;
    std::optional<std::string> text;  // none: restarted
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
  process::ProcessOutcome notStarted;
  notStarted.launchError = "No such file or directory";
  const std::string prefix = "FSKit settings saved, but agent restart failed: ";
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
    runner.add("/bin/launchctl", std::vector<std::string>{"kickstart", "-k", "user/501/com.apple.fskit.fskit_agent"},
               {{}, c.outcome});
    SettingsFixture f;
    FSKitModuleEnablement::Environment env;
    env.enabledModules = kEnabled;
    env.read = [](const std::string& p) -> std::string { throw FSKitModuleEnablement::FileMissing(p); };
    env.write = [](const std::string&, const std::string&) {};
    env.restartAgent = [&runner] { FSKitModuleEnablement::restartUserAgent(runner, "/bin/launchctl", 501); };
    auto [result, code] = FSKitModuleEnablement(env).ensureEnabledWithCode(kModule);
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

TEST(ModuleEnablementTest, BinaryListsRoundTripAndUserFilesAreCappedAndCreated) {
  std::vector<std::string> ids;
  for (int i = 0; i < 300; i++) ids.push_back("com.example.module" + std::to_string(i));
  ids.push_back("com.example.café");
  ids.push_back("com.example.\xF0\x9F\x92\xBE");  // outside the BMP
  ids.push_back(std::string(40, 'x'));
  for (const std::string& bytes : {FSKitModuleEnablement::binaryList(ids), FSKitModuleEnablement::xmlList(ids)}) {
    auto parsed = PL::parse(bytes);
    ASSERT_TRUE(parsed);
    std::vector<std::string> back;
    for (const PL& v : std::get<PL::Array>(parsed->value)) back.push_back(std::get<std::string>(v.value));
    EXPECT_EQ(back, ids);
  }
  EXPECT_EQ(PL::parse(FSKitModuleEnablement::xmlList({"a<&>b"}))->value, PL{PL::Array{PL{std::string("a<&>b")}}}.value);

  // The app's wiring on real files: missing folders are made; an oversized file is unreadable.
  std::string home = std::filesystem::temp_directory_path() / ("qm-enable-" + std::to_string(getpid()));
  process::ScriptedProcessRunner runner;
  runner.add("/bin/true", std::nullopt, {{}, [] {
                process::ProcessOutcome o;
                o.started = true;
                o.exitCode = 0;
                return o;
              }()});
  FSKitModuleEnablement enablement(FSKitModuleEnablement::forUser(home, runner, "/bin/true", getuid()));
  EXPECT_EQ(enablement.ensureEnabled(kModule).kind, Kind::enabled);
  std::string folder = home + "/Library/Group Containers/group.com.apple.fskit.settings";
  EXPECT_TRUE(std::filesystem::exists(folder + "/probeOrder.plist"));
  EXPECT_EQ(enablement.ensureEnabled(kModule).kind, Kind::alreadyEnabled);
  {
    std::ofstream big(folder + "/enabledModules.plist", std::ios::binary | std::ios::trunc);
    big << std::string(FSKitModuleEnablement::kMaxSettingsBytes + 1, ' ');
  }
  auto [result, code] = enablement.ensureEnabledWithCode(kModule);
  EXPECT_EQ(result.text, "Could not enable FSKit module: enabledModules.plist is larger than 1 MiB.");
  EXPECT_EQ(code, MDCode::F143);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace qm::core
