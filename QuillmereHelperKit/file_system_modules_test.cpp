/*
 * Pins the module table to literal values and runs its lookups through tables of inputs. The tests
 * share the immutable module from ntfs(), while tests that need preferences build their own
 * in-memory store, so none depends on another's order. Together they cover the path from a type
 * name to an engine, from statistics text to a poison verdict, from a property list to the erase
 * engine, from a helper path to its checker, and from a stored choice back to an engine.
 */
#include "QuillmereHelperKit/file_system_modules.h"

#include <gtest/gtest.h>

namespace qm::helperkit {
namespace {

const FileSystemModule& ntfs() { return FileSystemModule::ntfs(); }

// Spells out tools and arguments literally, so a change in makeNTFS must be repeated here. This
// guards the exact argument order that the tools receive.
TEST(FileSystemModulesTest, TheNTFSModuleHasItsToolsAndArguments) {
  using V = std::vector<std::string>;
  const FileSystemModule& m = ntfs();
  EXPECT_EQ(m.id, "ntfs");
  EXPECT_EQ(m.displayName, "NTFS");
  EXPECT_EQ(m.ownedTypes, (std::set<std::string>{"ntfs", "quillmere", "qntfs"}));
  EXPECT_EQ(m.kext.mountedType, "quillmere");
  EXPECT_EQ(m.kext.mountCommand, "/usr/sbin/diskutil");
  EXPECT_EQ(m.kext.mountArguments, V{"mount"});
  EXPECT_TRUE(m.kext.dissentVolumeKinds.empty());
  EXPECT_FALSE(m.kext.poisonCheck.has_value());
  EXPECT_EQ(m.kext.fstabType, "quillmere");
  EXPECT_FALSE(m.kext.formatCommand.has_value());
  EXPECT_EQ(m.fskit.mountedType, "qntfs");
  EXPECT_EQ(m.fskit.mountCommand, "/sbin/mount");
  EXPECT_EQ(m.fskit.mountArguments, (V{"-F", "-t", "qntfs"}));
  EXPECT_EQ(m.fskit.dissentVolumeKinds, (std::set<std::string>{"quillmere", "ntfs", "qntfs"}));
  // ASSERT, not EXPECT, because the next lines dereference the optional, which is undefined when
  // it is empty.
  ASSERT_TRUE(m.fskit.poisonCheck.has_value());
  EXPECT_EQ(m.fskit.poisonCheck->attribute, "user.qntfs.stats");
  EXPECT_EQ(m.fskit.poisonCheck->counter, "k6_poisoned");
  EXPECT_FALSE(m.fskit.fstabType.has_value());
  ASSERT_TRUE(m.fskit.formatCommand.has_value());
  EXPECT_EQ(m.fskit.formatCommand->path, "/sbin/newfs_fskit");
  EXPECT_EQ(m.fskit.formatCommand->argumentsLabel("My Disk"), (V{"-t", "qntfs", "-v", "My Disk"}));
  // An empty label still becomes an element of its own, so "-v" is always followed by a value.
  EXPECT_EQ(m.fskit.formatCommand->argumentsLabel(""), (V{"-t", "qntfs", "-v", ""}));
  EXPECT_EQ(m.fsck.path, "/sbin/fsck_fskit");
  EXPECT_EQ(m.fsck.legacyPath, "/Library/Filesystems/quillmere.fs/Contents/Resources/fsck_quillmere");
  EXPECT_EQ(m.fsck.verifyArguments, (V{"-t", "qntfs", "-f", "-n"}));
  EXPECT_EQ(m.fsck.repairArguments, (V{"-t", "qntfs", "-y"}));
  EXPECT_EQ(m.fsck.probeArguments, (V{"-t", "qntfs", "-q"}));
  EXPECT_EQ(m.fsck.hibernationArguments, (V{"-t", "qntfs", "-W"}));
  EXPECT_EQ(m.fsck.discardHibernationArguments, (V{"-t", "qntfs", "-H"}));
  EXPECT_EQ(m.mountToolPath, "/Library/Filesystems/quillmere.fs/Contents/Resources/mount_quillmere");
  EXPECT_EQ(m.engineKey(), "engine.ntfs");
  // Compares addresses to show that descriptionFor returns the module's own member and not a copy.
  EXPECT_EQ(&m.descriptionFor(FileSystemEngine::kext), &m.kext);
  EXPECT_EQ(&m.descriptionFor(FileSystemEngine::fskit), &m.fskit);
  ASSERT_EQ(FileSystemModules::all().size(), 1u);
  EXPECT_EQ(FileSystemModules::all()[0].id, "ntfs");
  EXPECT_EQ(label(FileSystemEngine::kext), "Kernel extension");
  EXPECT_EQ(label(FileSystemEngine::fskit), "FSKit");
  // "FSKit" is the label; the raw value is "fskit", and the match is exact.
  EXPECT_EQ(fromRawValue<FileSystemEngine>("FSKit"), std::nullopt);
}

TEST(FileSystemModulesTest, LooksUpModulesAndEnginesByTypeName) {
  for (const char* t : {"NTFS", "Ntfs", "QNTFS", "Quillmere", "ntfs"}) {
    ASSERT_NE(FileSystemModules::moduleForType(t), nullptr) << t;
    EXPECT_EQ(FileSystemModules::moduleForType(t)->id, "ntfs");
  }
  // The trailing space in "ntfs " matters: the lookup lowers case but doesn't trim.
  for (const char* t : {"apfs", "", "ntfs ", "exfat"}) {
    EXPECT_EQ(FileSystemModules::moduleForType(t), nullptr) << t;
    EXPECT_FALSE(FileSystemModules::owns(t)) << t;
  }
  EXPECT_NE(FileSystemModules::moduleID("ntfs"), nullptr);
  // Lookup by id is exact, unlike lookup by type, which accepts "NTFS".
  EXPECT_EQ(FileSystemModules::moduleID("NTFS"), nullptr);

  const struct {
    const char* type;
    std::optional<FileSystemEngine> engine;
  } engines[] = {
      {"quillmere", FileSystemEngine::kext},
      {"qntfs", FileSystemEngine::fskit},
      {"ntfs", std::nullopt},   // owned, but no engine reports it
      {"QNTFS", std::nullopt},  // the module is found; the engine comparison is exact
      {"apfs", std::nullopt},
  };
  for (const auto& e : engines) EXPECT_EQ(mountedByFileSystemType(e.type), e.engine) << e.type;
}

TEST(FileSystemModulesTest, PoisonCheckWantsTheCounterLineWithValueOne) {
  const FileSystemModule::PoisonCheck& check = *ntfs().fskit.poisonCheck;
  // The accepted rows vary only the separators: a tab and space between fields, a CR LF ending,
  // and Unicode separators. "k6_poisoned=1" fails because without white space it is a single
  // field. The split before "1" keeps that digit out of the hex escape.
  const struct {
    std::string text;
    bool poisoned;
  } cases[] = {
      {"k6_poisoned 1", true},
      {"lanes 16\nk6_poisoned\t 1\r\n", true},
      {"a 1\xE2\x80\xA8k6_poisoned\xC2\xA0" "1", true},  // line separator, no-break space
      {"k6_poisoned 0", false},
      {"k6_poisoned 2", false},
      {"k6_poisoned 01", false},
      {"k6_poisoned 1 extra", false},
      {"k6_poisoned=1", false},
      {"K6_poisoned 1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check.isPoisoned(c.text), c.poisoned) << c.text;
}

TEST(FileSystemModulesTest, EraseEngineIsKextOnlyForTheDeclaredPersonality) {
  // Wraps a fragment as the value of FSPersonalities, so the rows differ only in the part under
  // test.
  auto plist = [](const std::string& personalities) {
    return "<plist><dict><key>FSPersonalities</key>" + personalities + "</dict></plist>";
  };
  // An empty dictionary is enough, since eraseEngine looks at the kind of the entry and not at its
  // contents.
  const std::string ours = plist("<dict><key>QUILLMERE</key><dict/></dict>");
  // The first two rows each remove one precondition from the accepted third; the later ones give
  // the entry the wrong kind, the wrong name, a parent that isn't a dictionary, or text that
  // doesn't parse.
  const struct {
    bool exists;
    std::optional<std::string> info;
    FileSystemEngine engine;
  } cases[] = {
      {false, ours, FileSystemEngine::fskit},
      {true, std::nullopt, FileSystemEngine::fskit},
      {true, ours, FileSystemEngine::kext},
      {true, plist("<dict><key>QUILLMERE</key><string>x</string></dict>"), FileSystemEngine::fskit},
      {true, plist("<dict><key>OTHER</key><dict/></dict>"), FileSystemEngine::fskit},
      {true, plist("<array/>"), FileSystemEngine::fskit},
      {true, "not a property list", FileSystemEngine::fskit},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ntfs().eraseEngine(c.exists, c.info), c.engine) << c.info.value_or("(none)");
  }
}

TEST(FileSystemModulesTest, BundledCheckerSitsBesideTheHelperInTheAppBundle) {
  const FileSystemModule::CheckTool& fsck = ntfs().fsck;
  const std::string helper = "/Applications/X.app/Contents/MacOS/quillmere-helper";
  const std::string bundled = "/Applications/X.app/Contents/Helpers/fsck_quillmere";
  // Both accepted spellings reduce to the same five parts. The refused ones each break one
  // condition: the helper's name, the ".app" ending (also by case, as in "X.APP"), the MacOS
  // folder, or the leading slash.
  const struct {
    std::optional<std::string> exe;
    std::optional<std::string> path;
  } cases[] = {
      {helper, bundled},
      {"/Applications/Y/../X.app/Contents/./MacOS/quillmere-helper", bundled},
      {std::nullopt, std::nullopt},
      {"/Applications/X.app/Contents/MacOS/other-helper", std::nullopt},
      {"/Applications/X/Contents/MacOS/quillmere-helper", std::nullopt},
      {"/Applications/X.app/Contents/Resources/quillmere-helper", std::nullopt},
      {"/Applications/X.APP/Contents/MacOS/quillmere-helper", std::nullopt},
      {"Contents/MacOS/quillmere-helper", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fsck.bundledPath(c.exe), c.path) << c.exe.value_or("-");

  // Confirms the bundled path alone, so the outcome below depends on which path resolvedPath asks
  // about.
  auto exists = [&](const std::string& p) { return p == bundled; };
  auto missing = [](const std::string&) { return false; };
  EXPECT_EQ(fsck.resolvedPath(helper, exists), bundled);
  EXPECT_EQ(fsck.resolvedPath(helper, missing), fsck.legacyPath);
  // Without a helper path there is no bundled candidate, so the legacy path is returned even
  // though the bundled file "exists".
  EXPECT_EQ(fsck.resolvedPath(std::nullopt, exists), fsck.legacyPath);
}

TEST(FileSystemModulesTest, EngineChoiceIsStoredAndReadBack) {
  const std::string key = ntfs().engineKey();
  const std::string active(FileSystemModules::activeEngineKey);
  // An empty optional means the key is left unset, which differs from holding an unusable value:
  // the number 1 blocks the fallback, but an unset module key lets "fskit" through from the shared
  // one.
  const struct {
    const char* name;
    std::optional<Json> module;
    std::optional<Json> active;
    FileSystemEngine engine;
  } cases[] = {
      {"empty", std::nullopt, std::nullopt, FileSystemEngine::kext},
      {"active only", std::nullopt, "fskit", FileSystemEngine::fskit},
      {"module key wins", "kext", "fskit", FileSystemEngine::kext},
      {"a number still wins", 1, "fskit", FileSystemEngine::kext},
      {"other case", "FSKit", std::nullopt, FileSystemEngine::kext},
      {"module fskit", "fskit", "kext", FileSystemEngine::fskit},
  };
  for (const auto& c : cases) {
    // A fresh store for each row keeps keys of an earlier row from deciding a later one.
    MemoryPreferencesStore prefs("app");
    if (c.module) prefs.set(*c.module, key);
    if (c.active) prefs.set(*c.active, active);
    EXPECT_EQ(FileSystemModules::engineFor(ntfs(), prefs), c.engine) << c.name;
  }
  MemoryPreferencesStore prefs("app");
  FileSystemModules::store(FileSystemEngine::fskit, ntfs(), prefs);
  // Both keys are read directly, because engineFor would return fskit even if only one had been
  // written.
  EXPECT_EQ(prefs.string(key), "fskit");
  EXPECT_EQ(prefs.string(active), "fskit");
  EXPECT_EQ(FileSystemModules::engineFor(ntfs(), prefs), FileSystemEngine::fskit);

  // Another module neither writes nor falls back to the shared key.
  FileSystemModule other = ntfs();
  // The new id alone changes the key to "engine.other" and removes the NTFS treatment, since both
  // follow from id.
  other.id = "other";
  MemoryPreferencesStore second("app");
  second.set("fskit", active);
  EXPECT_EQ(FileSystemModules::engineFor(other, second), FileSystemEngine::kext);
  FileSystemModules::store(FileSystemEngine::kext, other, second);
  EXPECT_EQ(second.string("engine.other"), "kext");
  // The shared key still holds the "fskit" set above, although kext was just stored for the other
  // module.
  EXPECT_EQ(second.string(active), "fskit");
}

TEST(FileSystemModulesTest, ExecutableIsThisTestProgram) {
  std::optional<std::string> exe = FileSystemModules::executableURL();
  ASSERT_TRUE(exe.has_value());
  // Ties the test to the name of its binary; renaming the test target means changing this string.
  EXPECT_EQ(exe->substr(exe->find_last_of('/') + 1), "helperkit_unit_test");
}

}  // namespace
}  // namespace qm::helperkit
