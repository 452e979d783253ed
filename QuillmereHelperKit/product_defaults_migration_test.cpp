/*
 * Tests the migration together with the two preference stores it runs on. The file-based cases
 * compare the exact bytes on disk, which works because the stores write compact JSON with sorted
 * keys. The table case uses the memory store, as only the merge rules matter there. The remaining
 * cases cover the file store alone: unsaved keys, file modes, refused names and unusable files.
 */
#include "QuillmereHelperKit/product_defaults_migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/testing/test_support.h"

#include "QuillmereHelperKit/product_ids.h"

namespace qm::helperkit {
namespace {

namespace fs = std::filesystem;

// Built from constexpr views, so no path is composed and the path root stays unfixed.
const std::string kOld(ProductIDs::legacyApp);
const std::string kNew(ProductIDs::app);

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PreferencesTest : public ::testing::Test {
 protected:
  // Only names the folder. It does not exist until a store writes or a test creates it.
  void SetUp() override { folder_ = root_ / "Preferences"; }
  std::string fileOf(const std::string& domain) const { return folder_ + "/" + domain + ".json"; }
  // The store holds a mutex and cannot be moved; returning it works because the object is built
  // directly in the caller.
  FilePreferencesStore store() const { return FilePreferencesStore(folder_, kNew); }

  testing::TempFolder root_;
  std::string folder_;
};

TEST_F(PreferencesTest, MigrationCopiesMissingKeysOnce) {
  FilePreferencesStore s = store();
  s.setPersistentDomain(Json{{"appearance", "dark"}, {"engine", "kext"}, {"n", 3}}, kOld);
  s.setPersistentDomain(Json{{"appearance", "light"}}, kNew);
  std::string oldBytes = slurp(fileOf(kOld));

  ProductDefaultsMigration::migrate(kOld, kNew, s);
  // "appearance" keeps the new domain's "light", while "engine" and "n" are missing there and get
  // copied.
  EXPECT_EQ(slurp(fileOf(kNew)),
            R"({"appearance":"light","engine":"kext","idMigration.done":true,"n":3})");
  EXPECT_EQ(slurp(fileOf(kOld)), oldBytes);

  // Run again after the old domain changed: nothing moves any more.
  s.setPersistentDomain(Json{{"late", true}}, kOld);
  // The marker from the first run stops this one, so "late" must not appear.
  ProductDefaultsMigration::migrate(kOld, kNew, s);
  EXPECT_EQ(slurp(fileOf(kNew)),
            R"({"appearance":"light","engine":"kext","idMigration.done":true,"n":3})");
}

TEST_F(PreferencesTest, MigrationTable) {
  struct Case {
    const char* name;
    std::optional<Json> before, earlier;
    Json after;
  };
  const Case cases[] = {
      {"no domains at all", std::nullopt, std::nullopt, Json{{"idMigration.done", true}}},
      {"marker set to false still counts", Json{{"idMigration.done", false}},
       Json{{"appearance", "dark"}}, Json{{"idMigration.done", false}}},
      {"marker in the old domain is not copied", std::nullopt,
       Json{{"idMigration.done", "x"}, {"k", 1}}, Json{{"idMigration.done", true}, {"k", 1}}},
      {"nested values move whole", Json::object(),
       Json{{"volumes", Json::array({Json{{"uuid", "U"}}})}},
       Json{{"idMigration.done", true}, {"volumes", Json::array({Json{{"uuid", "U"}}})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPreferencesStore s(kNew);
    // An absent optional leaves the domain missing, which is a different start from an empty
    // object.
    if (c.before) s.setPersistentDomain(*c.before, kNew);
    if (c.earlier) s.setPersistentDomain(*c.earlier, kOld);
    ProductDefaultsMigration::migrate(kOld, kNew, s);
    EXPECT_EQ(s.persistentDomain(kNew), c.after);
  }
}

TEST_F(PreferencesTest, DamagedEarlierDomainCountsAsEmpty) {
  fs::create_directories(folder_);
  // The JSON breaks off after the colon, so parsing fails and only the marker ends up in the new
  // domain.
  std::ofstream(fileOf(kOld)) << "{\"appearance\":";
  FilePreferencesStore s = store();
  ProductDefaultsMigration::migrate(kOld, kNew, s);
  EXPECT_EQ(slurp(fileOf(kNew)), R"({"idMigration.done":true})");
}

TEST_F(PreferencesTest, FileStoreKeysAndFiles) {
  FilePreferencesStore s = store();
  // No file and no unsaved key yet.
  EXPECT_EQ(s.object("engine"), std::nullopt);
  s.set("fskit", "engine");
  s.set(true, "automount");
  EXPECT_EQ(s.string("engine"), "fskit");
  EXPECT_EQ(s.string("automount"), std::nullopt);  // not a text
  EXPECT_FALSE(fs::exists(fileOf(kNew)));          // kept until synchronize
  EXPECT_TRUE(s.synchronize());
  EXPECT_EQ(slurp(fileOf(kNew)), R"({"automount":true,"engine":"fskit"})");
  struct stat st;
  ASSERT_EQ(stat(fileOf(kNew).c_str(), &st), 0);
  // 07777 also covers the set-id and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A second store over the same folder sees it.
  EXPECT_EQ(store().object("automount"), Json(true));

  // Covers a leading dot, a slash, the empty name and a control character. Writing throws, while
  // reading the same name reports no domain.
  for (const char* bad : {"../escape", "a/b", "", ".hidden", "com.x\n"}) {
    EXPECT_THROW(s.setPersistentDomain(Json::object(), bad), std::invalid_argument) << bad;
    EXPECT_EQ(s.persistentDomain(bad), std::nullopt) << bad;
  }
}

TEST_F(PreferencesTest, OversizedOrForeignDomainFilesReadAsEmpty) {
  fs::create_directories(folder_);
  // The JSON around the text adds 8 bytes, so the file is just over the limit although its content
  // is valid.
  std::ofstream(fileOf("big")) << "{\"k\":\"" << std::string(FilePreferencesStore::kMaxDomainBytes, 'x')
                               << "\"}";
  // Valid JSON, but a list and not an object.
  std::ofstream(fileOf("list")) << "[1,2]";
  ASSERT_EQ(symlink("/etc/passwd", fileOf("linked").c_str()), 0);
  FilePreferencesStore s = store();
  EXPECT_EQ(s.persistentDomain("big"), Json::object());
  EXPECT_EQ(s.persistentDomain("list"), Json::object());
  EXPECT_EQ(s.persistentDomain("linked"), Json::object());
  // Only a file that is not there gives none; the three above exist and read as empty.
  EXPECT_EQ(s.persistentDomain("absent"), std::nullopt);
}

}  // namespace
}  // namespace qm::helperkit
