/*
 * Checks the kext driver installer against real files in a temporary folder, with the system tools
 * replaced by lambdas that record calls and return preset answers. The fixture builds a source
 * folder holding a kext and a file-system bundle, the tests put older builds into the two install
 * folders, and layout() turns the outcome into one string that is compared whole. The rules
 * covered are which parts get replaced, parked or held pending, which refusals leave the installed
 * driver as it was, and how a late failure rolls back. The last two tests cover the request
 * handler around the installer, the reading of the protection status and the search for the app's
 * driver folder.
 */
#include "QuillmereHelper/driver_install.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelperKit/driver_files.h"
#include "QuillmereHelperKit/testing/addon_builder.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helper {
namespace {

using helperkit::FileSystemEngine;
using helperkit::HelperEvent;
using helperkit::HelperRequest;
using helperkit::MDCode;
using helperkit::ToolCheck;
using helperkit::UUID;
using helperkit::testing::arm64Executable;
using helperkit::testing::putFile;
using helperkit::testing::putInfoPlist;
using helperkit::testing::TempFolder;
namespace fs = std::filesystem;

// The first eight digits double as the tag written into each kext, so 11111111 in a layout string
// is the old build and 22222222 the new one.
constexpr const char* kOldKext = "11111111-0000-4000-8000-000000000001";
constexpr const char* kNewKext = "22222222-0000-4000-8000-000000000002";

// The defaults describe the build that SetUp puts into the source folder. A test names just the
// field that should differ, so an empty spec means the same build as the source.
struct DriverSpec {
  std::string kextUUID = kNewKext;
  std::string fsVersion = "2.0";
  std::string kextID = "com.marrowbylabs.quillmere.kext";
};

// A kext at `kext` and a file-system bundle at `fsBundle`; a "tag" file in
// each tells the test which build ended where.
void buildKext(const std::string& kext, const DriverSpec& d) {
  // The version is 2.1 for old and new kexts alike, so two builds are told apart by the UUID in
  // their executables. The 2.1 in the expected texts comes from here.
  putInfoPlist(kext, {{"CFBundleIdentifier", d.kextID},
                      {"CFBundleShortVersionString", "2.1"},
                      {"CFBundleExecutable", "quillmere"}});
  // The executable is where the installer finds the kext's UUID: one refusal case deletes this
  // file and expects that reading to fail. The parse result is used unchecked, so a spec has to
  // hold a well-formed UUID.
  putFile(kext + "/Contents/MacOS/quillmere", arm64Executable(*UUID::parse(d.kextUUID)), 0755);
  putFile(kext + "/tag", d.kextUUID.substr(0, 8));
}
void buildFS(const std::string& fsBundle, const DriverSpec& d) {
  // Builds of the bundle differ in CFBundleVersion and in the tag, while the mount tool inside has
  // the same UUID in each of them.
  putInfoPlist(fsBundle, {{"CFBundleIdentifier", "com.marrowbylabs.quillmere.fs"}, {"CFBundleVersion", d.fsVersion}});
  putFile(fsBundle + "/Contents/Resources/mount_quillmere",
          arm64Executable(*UUID::parse("AAAAAAA0-0000-4000-8000-000000000001")), 0755);
  putFile(fsBundle + "/tag", "fs" + d.fsVersion);
}

// A missing bundle gives "-". layout() skips missing paths before it asks, so the mark does not
// reach its strings.
std::string tagOf(const std::string& bundle) {
  return fs::exists(bundle) ? helperkit::testing::readText(bundle + "/tag") : "-";
}

// A driver folder S (kext 22222222, bundle 2.0), an extensions folder E
// and a file-systems folder F, with tools that count what they were asked.
class DriverInstallTest : public ::testing::Test {
 protected:
  // Also called by hand from the refusal test after it has emptied the root, so it has to rebuild
  // everything from the bare folder and must not rely on running once per test.
  void SetUp() override {
    fs::create_directories(E());
    fs::create_directories(F());
    buildKext(S() + "/quillmere.kext", {});
    buildFS(S() + "/quillmere.fs", {});
    // The lambdas capture the fixture and read its flags when they are called, so a test can
    // change sip_ or a seal flag after SetUp and the next install sees it.
    tools_.sipDisabled = [this] { return sip_; };
    tools_.load = [this](const std::string& kext, const BundleLog& line) {
      loads_.push_back(kext);
      line("loader says hello");
      // The simulated loader fails each time with exit code 3. Installs are still expected to
      // succeed, which pins the rule that a failed load does not undo an install.
      return ToolCheck{.started = true, .exitCode = 3};
    };
    tools_.restartStorageKit = [this] { restarts_++; };
    tools_.addonVerifies = [this](const std::string&) { return addonSealed_; };
    tools_.driverVerifies = [this](const std::string&, const std::string&) { return driverSealed_; };
  }
  std::string S() const { return root_ / "app/Driver"; }
  std::string E() const { return root_ / "Extensions"; }
  std::string F() const { return root_ / "Filesystems"; }
  // The extensions and file-system folders, empty, as before any install.
  void emptyInstallFolders() const {
    for (const std::string& folder : {E(), F()}) {
      fs::remove_all(folder);
      fs::create_directories(folder);
    }
  }
  std::string K() const { return E() + "/quillmere.kext"; }
  std::string P() const { return F() + "/quillmere.fs"; }
  // Every entry of E and F with its tag, in a fixed order.
  std::string layout() const {
    // Names the staged ".new" paths too, so a staging copy left behind shows up as an extra entry
    // and breaks the comparison. With the old kext and bundle installed it gives
    // "quillmere.kext=11111111 quillmere.fs=fs1.0"; with nothing there, an empty string.
    std::string out;
    for (const std::string& p : {K(), K() + ".prev", K() + ".new", P(), P() + ".prev", P() + ".parked",
                                 P() + ".parked.prev", P() + ".pending", P() + ".new", P() + ".parked.new"}) {
      if (!fs::exists(p)) continue;
      out += (out.empty() ? "" : " ") + fs::path(p).filename().string() + "=" + tagOf(p);
    }
    return out;
  }
  // The expected UUID is the one the caller claims the source kext has; passing kOldKext against
  // the default source provokes the mismatch refusal. Output lines pile up in lines_ until a test
  // clears them.
  std::string install(std::optional<FileSystemEngine> engine = FileSystemEngine::kext,
                      const std::string& expected = kNewKext) {
    return installKextDriver(S(), *UUID::parse(expected), E(), F(), tools_, engine,
                             [this](const std::string& l) { lines_ += l + "\n"; });
  }

  TempFolder root_;
  DriverInstallTools tools_;
  // True means that protection is switched off, which is the state the installer requires. The
  // "protection on" case sets it to false.
  bool sip_ = true;
  bool addonSealed_ = true;
  bool driverSealed_ = true;
  std::vector<std::string> loads_;
  int restarts_ = 0;
  std::string lines_;
};

// Each row starts from empty install folders, adds the builds it names and compares the returned
// text, the final layout, the loads and the restarts. With the kext engine the bundle belongs at
// quillmere.fs, with FSKit at quillmere.fs.parked. For example, an old kext with bundle 1.0 ends
// with the new kext in place, the old one as .prev, bundle 1.0 still live and 2.0 as .pending.
TEST_F(DriverInstallTest, DecisionTableInstallsWhatDiffers) {
  const DriverSpec oldKext{.kextUUID = kOldKext};
  const DriverSpec sameKext{};
  const DriverSpec oldFS{.fsVersion = "1.0"};
  const DriverSpec sameFS{};
  struct Case {
    const char* what;
    std::optional<DriverSpec> kext;  // installed kext
    std::vector<std::pair<std::string, DriverSpec>> bundles;  // suffix of P, build
    std::optional<FileSystemEngine> engine;
    std::string text;
    // The whole expected layout() string, so an unexpected leftover fails the row just as a
    // missing entry does.
    std::string after;
    bool loaded;
    // Counts storage kit restarts. Moving an unchanged bundle to its parked place costs one even
    // though the text says "already installed", while a bundle newly put to pending costs none.
    int restarts;
  };
  const Case cases[] = {
      {"first install: both now", std::nullopt, {}, FileSystemEngine::kext,
       "kext 2.1 (22222222) and quillmere.fs", "quillmere.kext=22222222 quillmere.fs=fs2.0", true, 1},
      {"same kext and bundle", sameKext, {{"", sameFS}}, FileSystemEngine::kext, "already installed",
       "quillmere.kext=22222222 quillmere.fs=fs2.0", false, 0},
      {"same, parked under FSKit", sameKext, {{".parked", sameFS}}, FileSystemEngine::fskit, "already installed",
       "quillmere.kext=22222222 quillmere.fs.parked=fs2.0", false, 0},
      {"same, but FSKit chosen: parked now", sameKext, {{"", sameFS}}, FileSystemEngine::fskit, "already installed",
       "quillmere.kext=22222222 quillmere.fs.parked=fs2.0", false, 1},
      {"new kext over a changed bundle: bundle pending", oldKext, {{"", oldFS}}, FileSystemEngine::kext,
       "kext 2.1 (22222222) and quillmere.fs; the disk tools wait for the restart",
       "quillmere.kext=22222222 quillmere.kext.prev=11111111 quillmere.fs=fs1.0 quillmere.fs.pending=fs2.0", true, 0},
      {"kext unchanged, bundle changed: bundle now", sameKext, {{"", oldFS}}, FileSystemEngine::kext, "quillmere.fs",
       "quillmere.kext=22222222 quillmere.fs=fs2.0 quillmere.fs.prev=fs1.0", false, 1},
      {"bundle same, kext changed: kext only", oldKext, {{"", sameFS}}, FileSystemEngine::kext, "kext 2.1 (22222222)",
       "quillmere.kext=22222222 quillmere.kext.prev=11111111 quillmere.fs=fs2.0", true, 1},
      {"pending bundle same, kext changed: pending kept", oldKext, {{"", oldFS}, {".pending", sameFS}},
       FileSystemEngine::kext, "kext 2.1 (22222222)",
       "quillmere.kext=22222222 quillmere.kext.prev=11111111 quillmere.fs=fs1.0 quillmere.fs.pending=fs2.0", true, 1},
      {"pending bundle same, kext same", sameKext, {{"", oldFS}, {".pending", sameFS}}, FileSystemEngine::kext,
       "already installed", "quillmere.kext=22222222 quillmere.fs=fs1.0 quillmere.fs.pending=fs2.0", false, 0},
      {"changed parked bundle, no kext: replaced and still parked", std::nullopt, {{".parked", oldFS}},
       FileSystemEngine::fskit, "kext 2.1 (22222222) and quillmere.fs",
       "quillmere.kext=22222222 quillmere.fs.parked=fs2.0 quillmere.fs.parked.prev=fs1.0", true, 1},
      {"a stale pending bundle goes when the bundle is installed now", sameKext, {{"", oldFS}, {".pending", oldFS}},
       FileSystemEngine::kext, "quillmere.fs", "quillmere.kext=22222222 quillmere.fs=fs2.0 quillmere.fs.prev=fs1.0",
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows share one fixture, so the folders, counters and collected lines are reset here;
    // otherwise a .prev or a load from one row would count in the next.
    emptyInstallFolders();
    if (c.kext) buildKext(K(), *c.kext);
    for (const auto& [suffix, build] : c.bundles) buildFS(P() + suffix, build);
    loads_.clear();
    restarts_ = 0;
    lines_.clear();
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(install(c.engine), c.text);
    EXPECT_EQ(layout(), c.after);
    EXPECT_EQ(loads_.size(), c.loaded ? 1u : 0u);
    EXPECT_EQ(restarts_, c.restarts);
    if (c.loaded) {
      // The loader has to receive the installed path, not the one in the source folder.
      EXPECT_EQ(loads_[0], K());
      // The loader's own output must come directly before the summary line with its exit code.
      EXPECT_NE(lines_.find("loader says hello\nkmutil load: exit 3 (expected to fail while the old kext is loaded)"),
                std::string::npos)
          << lines_;
    }
    struct stat st {};
    // Only the row that newly puts a bundle to pending has a text ending in "restart". Rows that
    // keep an earlier pending bundle do not match, so their time stamp is not checked.
    if (c.text.ends_with("restart") && ::stat((P() + ".pending").c_str(), &st) == 0) {
      EXPECT_GE(st.st_mtime, before);  // stamped now: applied only after the next boot
    }
  }
}

// Each row has a complete older driver installed, spoils one thing and expects an UpdateError.
// Afterwards the old kext and bundle must be unchanged, with no load and no restart.
TEST_F(DriverInstallTest, RefusalsLeaveTheInstalledDriverAlone) {
  using Break = std::function<void()>;
  struct Case {
    const char* what;
    Break breakIt;
    std::string expected = kNewKext;
    MDCode code;
    std::string text;
  };
  const Case cases[] = {
      {"protection on", [this] { sip_ = false; }, kNewKext, MDCode::K106,
       "SIP is not disabled, an ad-hoc signed kext would not load"},
      {"no bundle in the driver folder", [this] { fs::remove_all(S() + "/quillmere.fs"); },
       kNewKext, MDCode::K102, "the app carries no driver at "},
      {"the kext is a link",
       [this] {
         // The real kext moves aside and a link takes its name, so the content behind the path is
         // still complete and the link itself is what causes the refusal.
         fs::rename(S() + "/quillmere.kext", root_ / "kext");
         fs::create_directory_symlink(root_ / "kext", S() + "/quillmere.kext");
       },
       kNewKext, MDCode::K102, "the app carries no driver at "},
      {"another kext identity", [this] { buildKext(S() + "/quillmere.kext", {.kextID = "x.y"}); },
       kNewKext, MDCode::K102, "the kext in the app is not com.marrowbylabs.quillmere.kext"},
      {"no kext executable",
       [this] { fs::remove(S() + "/quillmere.kext/Contents/MacOS/quillmere"); }, kNewKext,
       MDCode::K102, "cannot read the kext's UUID"},
      {"another kext than the app's", [] {}, kOldKext, MDCode::K108,
       "the kext in the helper's app (22222222) is not the one this app carries (11111111): update the helper first"},
      {"bundle without its Info.plist",
       [this] { fs::remove(S() + "/quillmere.fs/Contents/Info.plist"); }, kNewKext, MDCode::K102,
       "cannot read quillmere.fs in the app"},
      {"a special file in the bundle",
       [this] { ::mkfifo((S() + "/quillmere.fs/Contents/fifo").c_str(), 0644); }, kNewKext,
       MDCode::K101, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous row may have damaged the source folder or cleared sip_, so the whole root is
    // rebuilt before the older driver is installed and the next fault applied.
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
    sip_ = true;
    SetUp();
    buildKext(K(), {.kextUUID = kOldKext});
    buildFS(P(), {.fsVersion = "1.0"});
    c.breakIt();
    try {
      install(FileSystemEngine::kext, c.expected);
      ADD_FAILURE() << "installed";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), c.code);
      // Compared as a prefix because some messages go on with a path. The special-file row has an
      // empty text, which matches any message, so there the code alone decides.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.text)) << e.what();
    }
    EXPECT_EQ(layout(), "quillmere.kext=11111111 quillmere.fs=fs1.0");  // no staged copy left either
    EXPECT_TRUE(loads_.empty());
    EXPECT_EQ(restarts_, 0);
  }
}

// A source inside an add-on needs more than valid files: it must be the driver folder the add-on
// names, the add-on must verify, and the staged copy must verify as well. Each refusing row breaks
// one of these three.
TEST_F(DriverInstallTest, AddonSourceMustBeTheAddonsOwnSealedDriver) {
  const std::string addon = root_ / "kext.mdaddon";
  helperkit::testing::buildAddon(addon, {.kextUUIDText = "12345678-0000-4000-8000-00000000000A"});
  const std::string driver = addon + "/Contents/Resources/Driver";
  const std::string elsewhere = addon + "/Contents/Resources/Other";
  // An exact copy under another name, so the first row can be refused for its location and not for
  // its content.
  fs::copy(driver, elsewhere, fs::copy_options::recursive);
  const UUID addonKext = *UUID::parse("12345678-0000-4000-8000-00000000000A");
  struct Case {
    const char* what;
    std::string source;
    bool addonSealed, driverSealed;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"a folder the add-on does not name", elsewhere, true, true, "driver add-on signature/team is invalid"},
      {"an add-on not sealed by our team", driver, false, true, "driver add-on signature/team is invalid"},
      {"a staged driver not sealed by our team", driver, true, false,
       "staged add-on driver signature/team is invalid"},
      {"the add-on's own sealed driver", driver, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last row installs for real and the others must start without leftovers, since a refusal
    // is checked against an empty layout.
    emptyInstallFolders();
    addonSealed_ = c.addonSealed;
    driverSealed_ = c.driverSealed;
    try {
      std::string text = installKextDriver(c.source, addonKext, E(), F(), tools_, FileSystemEngine::kext,
                                           [](const std::string&) {});
      EXPECT_FALSE(c.refusal) << text;
      EXPECT_EQ(text, "kext 1.2.3 (12345678) and quillmere.fs");
    } catch (const UpdateError& e) {
      ASSERT_TRUE(c.refusal) << e.what();
      EXPECT_EQ(e.code(), MDCode::A107);
      EXPECT_EQ(e.what(), *c.refusal);
      // Also covers the row whose staged copy fails to verify: by then files have been copied, and
      // the empty layout shows that they were removed again.
      EXPECT_EQ(layout(), "");
    }
  }
}

// A fault after the kext was swapped: the staged bundle vanishes before
// its rename (the line sink removes it when the kext's line comes).
TEST_F(DriverInstallTest, FailedBundleStepPutsTheOldKextBack) {
  // The pending round has bundle 1.0 installed, so the staged one is bound for .pending. The other
  // round has no bundle, so it is bound for quillmere.fs itself. Both renames have to undo the
  // kext swap when they fail.
  for (bool pending : {true, false}) {
    SCOPED_TRACE(pending ? "to pending" : "now");
    emptyInstallFolders();
    buildKext(K(), {.kextUUID = kOldKext});
    // With no installed bundle the new one would go in now.
    if (pending) buildFS(P(), {.fsVersion = "1.0"});
    std::string lines;
    try {
      installKextDriver(S(), *UUID::parse(kNewKext), E(), F(), tools_, FileSystemEngine::kext,
                        [&](const std::string& l) {
                          lines += l + "\n";
                          if (l.starts_with("kext 22222222 installed")) fs::remove_all(P() + ".new");
                        });
      ADD_FAILURE() << "installed";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.code(), MDCode::K101);
      EXPECT_NE(lines.find(std::string("rolled back: ") + e.what()), std::string::npos) << lines;
    }
    // No .prev entry is expected: the old kext has moved back to its own name instead of being
    // left as a backup beside it.
    EXPECT_EQ(layout(), pending ? "quillmere.kext=11111111 quillmere.fs=fs1.0" : "quillmere.kext=11111111");
    // Loading comes after the bundle step, so a rolled back install must not have reached the
    // loader.
    EXPECT_TRUE(loads_.empty());
  }
}

// The first rows fail several checks at once, and the code that comes back shows which check runs
// first. Row one has no folder, a bad UUID, no authorization and a busy helper, yet expects K102;
// later rows mend one after another, giving K108, H101 and H135 in turn.
TEST_F(DriverInstallTest, RequestChecksInOrderAndReportsEveryLine) {
  std::vector<std::string> client, log;
  int begun = 0, ended = 0, finished = 0;
  DriverHandlers h;
  std::optional<std::string> source = S();
  bool authorized = true;
  std::optional<std::pair<MDCode, std::string>> guard;
  h.source = [&] { return source; };
  h.authorize = [&](const std::optional<helperkit::SecretText>&) { return authorized; };
  // Returning nothing means that the flag was taken, returning a pair means refused. Only the
  // taken case is counted, so begun can be compared with ended and finished.
  h.begin = [&] {
    if (!guard) begun++;
    return guard;
  };
  h.end = [&] { ended++; };
  h.finished = [&] { finished++; };
  h.activeEngine = [] { return FileSystemEngine::kext; };
  h.extensionsFolder = E();
  h.filesystemsFolder = F();
  h.tools = tools_;
  h.toClient = [&](const std::string& l) { client.push_back(l); };
  h.log = [&](const std::string& l) { log.push_back(l); };

  struct Case {
    const char* what;
    std::optional<std::string> source;
    std::optional<std::string> uuid;
    bool authorized;
    std::optional<std::pair<MDCode, std::string>> guard;
    std::optional<MDCode> code;  // none: success
    std::string text;
  };
  const std::pair<MDCode, std::string> busy{MDCode::H135, "an update is already running, or the helper is updating"};
  const Case cases[] = {
      {"no driver folder", std::nullopt, "bad", false, busy, MDCode::K102,
       "driver install requires a helper running from an app bundle"},
      {"not a UUID", S(), "22222222", false, busy, MDCode::K108, "not a driver UUID"},
      {"no UUID", S(), std::nullopt, false, busy, MDCode::K108, "not a driver UUID"},
      {"not authorized", S(), kNewKext, false, busy, MDCode::H101, "not authorized"},
      {"helper updating", S(), kNewKext, true, busy, MDCode::H135, busy.second},
      {"the kext differs", S(), kOldKext, true, std::nullopt, MDCode::K108, ""},
      {"installed", S(), kNewKext, true, std::nullopt, std::nullopt, "kext 2.1 (22222222) and quillmere.fs"},
  };
  // The install folders are not reset between rows. This works because the rows before the last
  // are refused, so the last one still finds them empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    source = c.source;
    authorized = c.authorized;
    guard = c.guard;
    client.clear();
    log.clear();
    begun = ended = finished = 0;
    HelperRequest r{.action = helperkit::HelperAction::installDriver};
    r.driverUUID = c.uuid;
    HelperEvent e = installDriverAnswer(r, h);
    EXPECT_EQ(e.ok, !c.code);
    if (c.code) {
      EXPECT_EQ(e.code, std::string(helperkit::rawValue(*c.code)));
      EXPECT_TRUE(e.error.value_or("").starts_with(c.text)) << e.error.value_or("");
    } else {
      EXPECT_EQ(e.installed, c.text);
      ASSERT_FALSE(client.empty());
      EXPECT_EQ(client[0], "kext 22222222 installed, the old one kept as quillmere.kext.prev");
      // The log gets each client line with a prefix and then one closing line with the result:
      // three client lines would make four log lines.
      EXPECT_EQ(log.size(), client.size() + 1);
      EXPECT_EQ(log.front(), "installDriver: " + client.front());
      EXPECT_EQ(log.back(), "installDriver: " + c.text);
    }
    // Only a request that got the flag gives it back, after its writer ended.
    EXPECT_EQ(ended, begun);
    EXPECT_EQ(finished, begun);
    // The row with the differing kext is the one refused after the flag was taken; only such a
    // refusal is required to appear in the log.
    if (c.code && begun) {
      ASSERT_FALSE(log.empty());
      EXPECT_TRUE(log.back().starts_with("installDriver refused: ")) << log.back();
    }
  }
}

// Protection counts as disabled only when the tool ended by itself with exit 0 and its line says
// so. Doubtful runs count as enabled, which makes the installer refuse.
TEST(DriverInstallFactsTest, ProtectionStatusAndAppDriverFolder) {
  struct SipCase {
    ToolCheck run;
    std::vector<std::string> lines;
    bool disabled;
  };
  const SipCase sips[] = {
      {{.exitCode = 0}, {"System Integrity Protection status: disabled."}, true},
      {{.exitCode = 1}, {"System Integrity Protection status: disabled."}, false},
      {{.exitCode = 0}, {"System Integrity Protection status: enabled."}, false},
      {{.exitCode = 0, .timedOut = true}, {"status: disabled"}, false},
      {{}, {"status: disabled"}, false},  // no exit status: it did not run to its end
  };
  for (const SipCase& c : sips) EXPECT_EQ(sipDisabledFrom(c.run, c.lines), c.disabled) << c.lines[0];

  TempFolder root;
  const std::string app = root / "Marrowby Drive.app";
  putFile(app + "/Contents/MacOS/quillmere-helper", "x", 0755);
  fs::create_directory_symlink(app + "/Contents/MacOS", root / "bin");
  // The Driver folder is never created in this test, so the function is expected to derive the
  // path from the executable's place without requiring the folder to exist.
  EXPECT_EQ(appDriverFolder(app + "/Contents/MacOS/quillmere-helper"), app + "/Contents/Resources/Driver");
  EXPECT_EQ(appDriverFolder(root / "bin/quillmere-helper"), app + "/Contents/Resources/Driver");  // link resolved
  EXPECT_EQ(appDriverFolder(root / "usr/bin/quillmere-helper"), std::nullopt);
  EXPECT_EQ(appDriverFolder(app + "/Contents/MacOS/other"), std::nullopt);
  EXPECT_EQ(appDriverFolder(root / "X.bundle/Contents/MacOS/quillmere-helper"), std::nullopt);
  EXPECT_EQ(appDriverFolder(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qm::helper
