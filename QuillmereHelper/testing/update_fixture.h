// Releases for the update tests: an app bundle of a chosen build, sealed by
// a team key made at test time, zipped with libarchive, and a release
// manifest signed by a release key made at test time.  The zip writer can
// also write what no release holds (links, names that climb out, special
// files), for the hostile-archive cases.

#ifndef QM_QUILLMEREHELPER_TESTING_UPDATE_FIXTURE_H_
#define QM_QUILLMEREHELPER_TESTING_UPDATE_FIXTURE_H_

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/base64.h"
#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/digest.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/p256.h"
#include "QuillmereHelperKit/release_manifest.h"
#include "QuillmereHelperKit/testing/bundle_builder.h"
#include "QuillmereHelperKit/testing/test_support.h"
#include "QuillmereHelperKit/update_records.h"

namespace qm::helper::testing {

inline const std::string kUpdateTeam = "ABCDE12345";
inline const std::string kUpdateBundleID = "com.marrowbylabs.quillmere";
inline const std::string kAppFolderName = "Marrowby Drive.app";

struct AppRecipe {
  std::string version = "1.0.1";
  int64_t build = 101;
  std::string bundleID = kUpdateBundleID;
  std::optional<std::string> channel = "test";        // the app's channel entry
  std::optional<std::string> moduleChannel = "test";  // none: the module has no Info.plist
};

// Builds the app folder at `app`; seal it with sealApp.
inline void buildApp(const std::string& app, const AppRecipe& recipe) {
  helperkit::testing::PlistEntries entries{{"CFBundleIdentifier", recipe.bundleID},
                                           {"CFBundleShortVersionString", recipe.version},
                                           {"CFBundleVersion", std::to_string(recipe.build)},
                                           {"CFBundleExecutable", "QuillmereApp"}};
  if (recipe.channel) entries.push_back({"MarrowbyReleaseChannel", *recipe.channel});
  helperkit::testing::putInfoPlist(app, entries);
  if (recipe.moduleChannel) {
    helperkit::testing::putInfoPlist(app + "/Contents/Extensions/QuillmereNTFSModule.appex",
                                     {{"MarrowbyReleaseChannel", *recipe.moduleChannel}});
  }
  helperkit::testing::putFile(app + "/Contents/MacOS/QuillmereApp", "app build " + std::to_string(recipe.build),
                              0755);
  helperkit::testing::putFile(app + "/Contents/Resources/readme.txt", "build " + std::to_string(recipe.build),
                              0644);
}

inline void sealApp(const std::string& app, const helperkit::P256PrivateKey& key,
                    const std::string& identifier = kUpdateBundleID, const std::string& team = kUpdateTeam) {
  helperkit::CodeSeal::sign(app, identifier, team, key);
}

// One entry of a zip written by writeZip.  `type` is the file type bits
// (S_IFREG, S_IFDIR, S_IFLNK, or S_IFIFO / S_IFCHR, which the zip writer
// does not take and which are patched into the central directory).
struct ZipEntry {
  std::string name;
  mode_t type = S_IFREG;
  mode_t perm = 0644;
  std::string data;  // the file's bytes, or a link's target
};

// The central-directory record of `name` gets the Unix mode `mode`.
inline void patchZipMode(std::string& zip, const std::string& name, mode_t mode) {
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
    auto u16 = [&](size_t o) { return uint16_t(uint8_t(zip[at + o]) | uint8_t(zip[at + o + 1]) << 8); };
    if (at + 46 > zip.size() || zip.compare(at + 46, u16(28), name) != 0 || u16(28) != name.size()) continue;
    uint32_t attrs = uint32_t(mode) << 16;
    for (int i = 0; i < 4; ++i) zip[at + 38 + i] = char((attrs >> (8 * i)) & 0xff);
    return;
  }
  ADD_FAILURE() << "no central-directory record for " << name;
}

inline std::string writeZip(const std::vector<ZipEntry>& entries) {
  helperkit::testing::TempFolder dir;
  const std::string path = dir / "a.zip";
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  std::vector<std::pair<std::string, mode_t>> patches;
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    const bool special = e.type != S_IFREG && e.type != S_IFDIR && e.type != S_IFLNK;
    archive_entry_set_filetype(entry, special ? S_IFREG : e.type);
    archive_entry_set_perm(entry, e.perm);
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (e.type == S_IFLNK) {
      archive_entry_set_symlink(entry, e.data.c_str());
    } else if (e.type == S_IFREG) {
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    } else {
      archive_entry_set_size(entry, 0);
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (e.type == S_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
    if (special) patches.push_back({e.name, e.type | e.perm});
  }
  archive_write_close(a);
  archive_write_free(a);
  std::string zip = helperkit::testing::readText(path);
  for (const auto& [name, mode] : patches) patchZipMode(zip, name, mode);
  return zip;
}

// The zip entries of the folder `app`, under "Marrowby Drive.app/".
inline std::vector<ZipEntry> appEntries(const std::string& app) {
  std::vector<ZipEntry> out{{kAppFolderName + "/", S_IFDIR, 0755, ""}};
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(app)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    const std::string rel = kAppFolderName + "/" + std::filesystem::relative(p, app).string();
    struct stat st {};
    lstat(p.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out.push_back({rel + "/", S_IFDIR, 0755, ""});
    } else {
      out.push_back({rel, S_IFREG, static_cast<mode_t>(st.st_mode & 07777), helperkit::testing::readText(p)});
    }
  }
  return out;
}

inline std::string archiveNameFor(const std::string& version) { return "MarrowbyDrive-" + version + ".zip"; }

// A manifest for `zip` of the release `recipe`, signed by `key` under `kid`.
inline std::string signManifest(const std::string& zip, const AppRecipe& recipe, const helperkit::P256PrivateKey& key,
                                const std::string& kid = "rel-1", const std::string& minimum = "14.0",
                                const std::string& team = kUpdateTeam) {
  helperkit::Json p{{"v", 1},
                    {"kind", "release"},
                    {"kid", kid},
                    {"product", "drive"},
                    {"version", recipe.version},
                    {"build", recipe.build},
                    {"build_date", "2026-12-01T09:30:00Z"},
                    {"min_macos", minimum},
                    {"bundle_id", recipe.bundleID},
                    {"team_id", team},
                    {"helper", "0.31.31"},
                    {"archive", archiveNameFor(recipe.version)},
                    {"size", static_cast<int64_t>(zip.size())},
                    {"sha256", helperkit::lowerHex(helperkit::sha256(zip))},
                    {"issued", "2026-12-02T10:00:00Z"}};
  const std::string bytes = helperkit::compactText(p);
  return helperkit::base64URLEncode(bytes) + "." + helperkit::base64URLEncode(key.sign(bytes));
}

inline helperkit::UpdateOffer offerFor(const AppRecipe& recipe, const std::string& manifest) {
  return {recipe.version, recipe.build, "https://downloads.marrowbylabs.example/downloads/drive/" +
                                        archiveNameFor(recipe.version), manifest};
}

}  // namespace qm::helper::testing

#endif  // QM_QUILLMEREHELPER_TESTING_UPDATE_FIXTURE_H_
