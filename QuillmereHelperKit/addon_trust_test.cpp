/*
 * Checks that an add-on bundle passes only with valid seals of the asking program's team, and that
 * the verdict on an installed add-on is reused until its folder changes. The tests build a bundle
 * in a temporary folder, seal it with the fixture's keys, sometimes spoil it, and then ask an
 * AddonTrust. That object works over CountingSignatures, which forwards signature checks to the
 * sealed implementation and counts them, so a cached answer can be told from a fresh one. Spoiling
 * must come after sealing, and enclosing bundles are sealed again from the inside out when another
 * fault is to be avoided.
 */
#include "QuillmereHelperKit/addon_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/testing/addon_builder.h"
#include "QuillmereHelperKit/testing/code_seal_support.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::TestTrustStore;
using testing::buildAddon;
using testing::putFile;
using testing::sealAddon;

const std::string kTeam = "ABCDE12345";
const std::string kOtherTeam = "ZZZZZ99999";
// Begins with a slash, so it is appended directly to a bundle's path. It leads into the
// quillmere.fs bundle nested in the add-on, where the tools are.
const std::string kResources = "/Contents/Resources/Driver/quillmere.fs/Contents/Resources";

// The sealed signatures, with a count of the checks asked for and the
// running program's team given.
class CountingSignatures : public CodeSignatures {
 public:
  // The team comes from `own` and not from the sealed signatures, so a test can pose as a program
  // of any team, or of none.
  CountingSignatures(const std::string& store, std::optional<std::string> own)
      : sealed_(store, "/nonexistent"), own_(std::move(own)) {}
  std::optional<CodeSigningInformation> validSignature(const std::string& path) const override {
    // Counted before the check runs, so a failing check counts as well.
    checks++;
    return sealed_.validSignature(path);
  }
  std::optional<std::string> ownTeam() const override { return own_; }
  // Forwarded on each call, so allowUnteamed() on the store takes effect for signatures that
  // already exist.
  bool allowsUnteamed() const override { return sealed_.allowsUnteamed(); }

  // Mutable because validSignature is const and still has to count.
  mutable std::atomic<int> checks{0};

 private:
  SealedCodeSignatures sealed_;
  std::optional<std::string> own_;
};

class AddonTrustTest : public ::testing::Test {
 protected:
  // Gives each team its own key; the std::nullopt entry is the key for code that names no team.
  AddonTrustTest() {
    store_.trust(kTeam, team_);
    store_.trust(kOtherTeam, other_);
    store_.trust(std::nullopt, unteamed_);
  }
  P256PrivateKey team_ = P256PrivateKey::generate();
  P256PrivateKey other_ = P256PrivateKey::generate();
  P256PrivateKey unteamed_ = P256PrivateKey::generate();
  TestTrustStore store_;
};

TEST_F(AddonTrustTest, TeamsMatchOnlyWhenBothAreTheSame) {
  CountingSignatures signatures(store_.path(), std::nullopt);
  AddonTrust trust(signatures);
  EXPECT_TRUE(trust.teamsMatch(kTeam, kTeam));
  EXPECT_FALSE(trust.teamsMatch(kTeam, kOtherTeam));
  EXPECT_FALSE(trust.teamsMatch(kTeam, std::nullopt));
  EXPECT_FALSE(trust.teamsMatch(std::nullopt, kTeam));
  EXPECT_FALSE(trust.teamsMatch(std::nullopt, std::nullopt));  // not without development
  // The same trust object must change its answer, so the permission is looked up at the time of
  // the question and not kept from construction.
  store_.allowUnteamed();
  EXPECT_TRUE(trust.teamsMatch(std::nullopt, std::nullopt));
}

TEST_F(AddonTrustTest, TheAddonAndEveryProgramInItMustBeOurTeams) {
  const std::string driver = "/Contents/Resources/Driver";
  struct Case {
    const char* name;
    std::optional<std::string> ownTeam;
    std::function<void(const std::string& addon)> seal;  // seals, and may spoil
    bool verifies;
  };
  // Each case differs from a good add-on in one respect, so a wrong verdict points at the rule
  // that broke.
  const Case cases[] = {
      {"our team", kTeam, [&](const std::string& a) { sealAddon(a, kTeam, team_); }, true},
      {"another team", kTeam, [&](const std::string& a) { sealAddon(a, kOtherTeam, other_); },
       false},
      {"we have no team", std::nullopt, [&](const std::string& a) { sealAddon(a, kTeam, team_); },
       false},
      {"both without a team, no development", std::nullopt,
       [&](const std::string& a) { sealAddon(a, std::nullopt, unteamed_); }, false},
      {"another identifier", kTeam,
       [&](const std::string& a) { sealAddon(a, kTeam, team_, "com.example.addon"); }, false},
      {"a tool changed after sealing", kTeam,
       [&](const std::string& a) {
         sealAddon(a, kTeam, team_);
         // Written after sealing, so the seal still describes the old bytes. The space after \xfe
         // ends the escape; a hex digit there would be read as part of it.
         putFile(a + kResources + "/fsck_quillmere", "\xcf\xfa\xed\xfe changed", 0755);
       },
       false},
      {"one tool of another team, resealed around it", kTeam,
       [&](const std::string& a) {
         sealAddon(a, kTeam, team_);
         // The tool is sealed by the other team, then the bundles around it from the inside out.
         // Their seals fit the new contents, so the tool's team is what must cause the refusal.
         CodeSeal::sign(a + kResources + "/newfs_quillmere", "newfs", kOtherTeam, other_);
         CodeSeal::sign(a + driver + "/quillmere.fs", "fs", kTeam, team_);
         CodeSeal::sign(a, "com.marrowbylabs.quillmere.addon.kext", kTeam, team_);
       },
       false},
      {"an unsealed Mach-O file inside a sealed bundle", kTeam,
       [&](const std::string& a) {
         putFile(a + kResources + "/helper", std::string("\xca\xfe\xba\xbe", 4) + "x", 0755);
         sealAddon(a, kTeam, team_);
         // With the helper's seal gone, both enclosing bundles are sealed again, the inner one
         // first, so that a stale outer seal cannot be the reason for the refusal.
         fs::remove(a + kResources + "/helper.seal");
         CodeSeal::sign(a + driver + "/quillmere.fs", "fs", kTeam, team_);
         CodeSeal::sign(a, "com.marrowbylabs.quillmere.addon.kext", kTeam, team_);
       },
       false},
      {"a text file inside is not code", kTeam,
       [&](const std::string& a) {
         putFile(a + kResources + "/README", "read me");
         sealAddon(a, kTeam, team_);
       },
       true},
  };
  for (const Case& c : cases) {
    // A new folder for each case, since the seal functions leave spoiled bundles behind.
    TempFolder dir;
    const std::string addon = dir / "kext.mdaddon";
    buildAddon(addon);
    c.seal(addon);
    CountingSignatures signatures(store_.path(), c.ownTeam);
    AddonTrust trust(signatures);
    EXPECT_EQ(trust.verifies(addon, c.ownTeam), c.verifies) << c.name;
  }

  // Team-less code passes for a team-less program only under development.
  TempFolder dir;
  buildAddon(dir / "kext.mdaddon");
  sealAddon(dir / "kext.mdaddon", std::nullopt, unteamed_);
  // Must stay after the loop: the store is shared, and with this permission the case without a
  // team on either side would pass.
  store_.allowUnteamed();
  CountingSignatures signatures(store_.path(), std::nullopt);
  EXPECT_TRUE(AddonTrust(signatures).verifies(dir / "kext.mdaddon", std::nullopt));
}

TEST_F(AddonTrustTest, InstalledIsCheckedAgainOnlyWhenTheFolderChanges) {
  TempFolder dir;
  const std::string addon = dir / "kext.mdaddon";
  buildAddon(addon);
  sealAddon(addon, kTeam, team_);
  CountingSignatures signatures(store_.path(), kTeam);
  AddonTrust trust(signatures);

  std::optional<AddonDescriptor> first = trust.installed(addon);
  ASSERT_TRUE(first);
  // One verification may take several checks, so the test compares against this count and not
  // against a fixed number.
  int checks = signatures.checks;
  EXPECT_GT(checks, 0);
  EXPECT_EQ(trust.installed(addon), first);
  EXPECT_EQ(signatures.checks, checks);  // from the cache

  // A missing path is none and leaves the cache alone.
  EXPECT_EQ(trust.installed(dir / "missing.mdaddon"), std::nullopt);
  EXPECT_EQ(trust.installed(addon), first);
  EXPECT_EQ(signatures.checks, checks);

  // The folder replaced by a copy (new inodes) whose tool changed (still a
  // well-formed add-on): checked again, and refused.
  fs::copy(addon, dir / "copy.mdaddon", fs::copy_options::recursive);
  putFile(dir / ("copy.mdaddon" + kResources + "/mount_quillmere"),
          testing::arm64Executable(*UUID::parse("00000000-0000-4000-8000-0000000000FF")), 0755);
  // The old folder has to go first, because a rename cannot replace a directory that has contents.
  fs::remove_all(addon);
  fs::rename(dir / "copy.mdaddon", addon);
  EXPECT_EQ(trust.installed(addon), std::nullopt);
  EXPECT_GT(signatures.checks, checks);
  // Takes a new baseline after the refusal, so the next call shows whether the refusal itself came
  // from the cache.
  checks = signatures.checks;
  EXPECT_EQ(trust.installed(addon), std::nullopt);  // a none is remembered too
  EXPECT_EQ(signatures.checks, checks);
}

TEST_F(AddonTrustTest, DriverSourcePrefersAVerifiedInstalledAddon) {
  const std::string storePath = store_.path();
  const P256PrivateKey& key = team_;
  // The path root is configured inside the child, which leaves the parent's alone. The bundled
  // folder, a link to it and no folder at all are tried before an add-on is installed; afterwards
  // the installed driver must win with or without a bundled one. The same trust object answers
  // throughout, so the absence at first must not be remembered as a refusal.
  QM_IN_CHILD_PROCESS({
    TempFolder root;
    PathRoot::configure(root.path());
    CountingSignatures signatures(storePath, kTeam);
    AddonTrust trust(signatures);
    fs::create_directories(root / "bundled/Driver");
    fs::create_directory_symlink(root / "bundled/Driver", root / "link");
    EXPECT_EQ(AddonDriverSource::resolve(root / "bundled/Driver", trust), root / "bundled/Driver");
    EXPECT_EQ(AddonDriverSource::resolve(root / "link", trust), std::nullopt);
    EXPECT_EQ(AddonDriverSource::resolve(std::optional<std::string>(), trust), std::nullopt);

    buildAddon(AddonDescriptor::installedURL());
    sealAddon(AddonDescriptor::installedURL(), kTeam, key);
    const std::string installedDriver =
        AddonDescriptor::installedURL() + "/Contents/Resources/Driver";
    EXPECT_EQ(AddonDriverSource::resolve(std::optional<std::string>(), trust), installedDriver);
    EXPECT_EQ(AddonDriverSource::resolve(root / "bundled/Driver", trust), installedDriver);
  });
}

}  // namespace
}  // namespace qm::helperkit
