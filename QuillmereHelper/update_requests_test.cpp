/*
 * Runs both staging answers over real files in a temporary folder, and checks separately how the
 * profile's test key enters the settings. The fixture lays out a running app of build 100 and a
 * sealed, zipped and signed release of build 101; the tests stage it once, then vary the inputs
 * and compare the answer's text. The download test serves the same zip from a loopback HTTPS
 * server and counts its hits to show which refusals come before a fetch. Steps within a test share
 * the staging folder and journal, so a fresh staging of the same build needs the folder removed
 * first.
 */
#include "QuillmereHelper/update_requests.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/helper_configuration.h"
#include "QuillmereHelper/testing/loopback_https.h"
#include "QuillmereHelper/testing/update_fixture.h"
#include "QuillmereHelperKit/addon_trust.h"
#include "QuillmereHelperKit/testing/code_seal_support.h"

namespace qm::helper {
namespace {

using helperkit::HelperEvent;
using helperkit::HelperRequest;
using helperkit::ReleaseChannel;
using helperkit::testing::putFile;
using helperkit::testing::TempFolder;
namespace fs = std::filesystem;

class UpdateStageLocalTest : public ::testing::Test {
 protected:
  // The order matters: the app is sealed before it is zipped, and the manifest is signed over the
  // finished zip. Changing the app or the zip afterwards would make the release fail its checks.
  UpdateStageLocalTest() {
    // Makes the generated team key count as the update team's, so that the seal put on the release
    // below is accepted.
    store_.trust(testing::kUpdateTeam, team_);
    // The running helper: build 100 in an app bundle.
    testing::AppRecipe running;
    // Lower than the release's 101, so the offer counts as newer.
    running.build = 100;
    running.version = "1.0.0";
    testing::buildApp(root_ / ("Applications/" + testing::kAppFolderName), running);
    // The release offered: build 101, zipped with its manifest beside it.
    const std::string app = root_ / ("release/" + testing::kAppFolderName);
    testing::buildApp(app, {});
    testing::sealApp(app, team_);
    const std::string zip = testing::writeZip(testing::appEntries(app));
    putFile(root_ / "offer/archive.zip", zip);
    putFile(root_ / "offer/manifest.txt", testing::signManifest(zip, {}, release_, "reltest-1"));
  }

  // A working set of settings, from which the tests change one part at a time. It holds pointers
  // into the fixture, through `this` and `trust_`, so it must not outlive the test.
  UpdateStageLocalSettings settings(ReleaseChannel channel = ReleaseChannel::test) {
    UpdateStageLocalSettings s;
    s.channel = [channel] { return channel; };
    s.executable = root_ / ("Applications/" + testing::kAppFolderName + "/Contents/MacOS/quillmere-helper");
    // The id has to be the one the manifest was signed under in the constructor, or the key is not
    // found.
    s.testKeys = [this] { return helperkit::TrustedKeys{{"reltest-1", release_.publicKey()}}; };
    s.trust = &trust_;
    s.ownTeam = testing::kUpdateTeam;
    s.staging = root_ / "Applications/.Marrowby Drive Update";
    s.journalPath = root_ / "Update/journal.json";
    s.osVersion = {15, 0, 0};
    return s;
  }

  // Either path may be left out, to reach the refusal of an incomplete request.
  HelperRequest request(std::optional<std::string> archive, std::optional<std::string> manifest) const {
    HelperRequest r;
    r.action = helperkit::HelperAction::updateStageLocal;
    r.updateArchivePath = std::move(archive);
    r.updateManifestPath = std::move(manifest);
    return r;
  }

  TempFolder root_;
  helperkit::testing::TestTrustStore store_;
  helperkit::P256PrivateKey team_ = helperkit::P256PrivateKey::generate();
  helperkit::P256PrivateKey release_ = helperkit::P256PrivateKey::generate();
  // Members are initialised in the order they are declared: this one needs the path of `store_`,
  // and `trust_` below needs this one, so the three must keep their order.
  helperkit::SealedCodeSignatures signatures_{store_.path(), "/nonexistent"};
  helperkit::AddonTrust trust_{signatures_};
};

TEST_F(UpdateStageLocalTest, StagesALocalReleaseOnTheTestChannelOnly) {
  const std::string archive = root_ / "offer/archive.zip";
  const std::string manifest = root_ / "offer/manifest.txt";
  HelperEvent e = updateStageLocalAnswer(request(archive, manifest), settings());
  EXPECT_EQ(e.ok, true) << e.error.value_or("");
  // The comparison is exact, down to the space after the build number.
  EXPECT_EQ(e.installed, "staged 1.0.1 101 ");
  EXPECT_TRUE(fs::is_directory(root_ / "Applications/.Marrowby Drive Update/payload"));

  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  const std::string fifo = root_ / "offer/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  UpdateStageLocalSettings throwing = settings();
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not fit the function's type.
  throwing.channel = []() -> ReleaseChannel { throw UpdateError(helperkit::MDCode::H135, "bad"); };
  UpdateStageLocalSettings outside = settings();
  // No "MacOS", "Contents" or ".app" surrounds this program, so no bundle is found.
  outside.executable = root_ / "bin/quillmere-helper";
  struct Case {
    const char* what;
    HelperRequest request;
    UpdateStageLocalSettings settings;
    std::string message;
  };
  const std::string unreadable = "no readable zip and manifest signed with a release key";
  // Each row departs from the working request in one respect, so the message tells which check
  // refused it.
  const Case cases[] = {
      {"the live channel", request(archive, manifest), settings(ReleaseChannel::live),
       "local staging is a lab tool of the test channel only"},
      {"a channel that cannot be read", request(archive, manifest), throwing,
       "local staging is a lab tool of the test channel only"},
      {"no manifest path", request(archive, std::nullopt), settings(), unreadable},
      {"a FIFO as the manifest", request(archive, fifo), settings(), unreadable},
      {"the archive as the manifest", request(archive, archive), settings(), unreadable},
      {"a helper outside an app bundle", request(archive, manifest), outside,
       "the helper does not run from an app bundle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HelperEvent f = updateStageLocalAnswer(c.request, c.settings);
    EXPECT_NE(f.ok, true);
    EXPECT_EQ(f.error, c.message);
    EXPECT_EQ(f.code, "MD-H135");
  }

  // A FIFO as the archive fails the staging, without blocking.
  fs::remove_all(root_ / "Applications/.Marrowby Drive Update");
  // With the staged folder removed above, the stager has to take up the archive again.
  HelperEvent g = updateStageLocalAnswer(request(fifo, manifest), settings());
  // The request was carried out, so the answer is ok; that the staging failed is told only by the
  // summary.
  EXPECT_EQ(g.ok, true);
  EXPECT_TRUE(g.installed && g.installed->starts_with("failed 1.0.1 101 ")) << g.installed.value_or("");
}

TEST_F(UpdateStageLocalTest, StagesAnOfferDownloadedOverHTTPSOnTheTestChannelOnly) {
  // The maker's host is reached at a loopback server with a certificate
  // from an authority made here.
  testing::Key caKey = testing::newKey(), serverKey = testing::newKey();
  testing::Cert ca = testing::makeCert(caKey.get(), "offer test authority", nullptr, nullptr);
  // The certificate names the real download host, because the client still asks for that host and
  // only its connection is led to the loopback server.
  testing::Cert cert = testing::makeCert(serverKey.get(), kUpdateDownloadHost, ca.get(), caKey.get());
  testing::writePEM(ca.get(), root_ / "ca.pem");
  const std::string zip = helperkit::testing::readText(root_ / "offer/archive.zip");
  const std::string manifest = helperkit::testing::readText(root_ / "offer/manifest.txt");
  const helperkit::UpdateOffer offer = testing::offerFor({}, manifest);
  // Answers with the zip only for the path that ends the offer's address, and with 404 for others.
  // The handler refers to `offer` and `zip`, which are declared before the server and so outlive
  // it.
  testing::LoopbackServer server(cert.get(), serverKey.get(), [&](const std::string& path) {
    return offer.url.ends_with(path) ? testing::httpOK(zip) : std::string("HTTP/1.1 404 No\r\nContent-Length: 0\r\n\r\n");
  });
  auto offered = [&](ReleaseChannel channel = ReleaseChannel::test) {
    UpdateStageLocalSettings s = settings(channel);
    s.download.connectTo = server.connectTo();
    s.download.caFile = root_ / "ca.pem";
    return s;
  };
  // Hides the fixture's `request` for the rest of this test.
  auto request = [](std::optional<helperkit::UpdateOffer> o) {
    HelperRequest r;
    r.action = helperkit::HelperAction::updateStageOffer;
    r.updateOffer = std::move(o);
    return r;
  };

  HelperEvent e = updateStageOfferAnswer(request(offer), offered());
  EXPECT_EQ(e.ok, true) << e.error.value_or("");
  EXPECT_EQ(e.installed, "staged 1.0.1 101 ");
  // One hit for the archive alone, since the manifest travels inside the offer.
  EXPECT_EQ(server.hits(), 1);
  EXPECT_TRUE(fs::is_directory(root_ / "Applications/.Marrowby Drive Update/payload/Contents"));

  // Refusals fetch nothing and leave the staged payload alone.
  UpdateStageLocalSettings noKeys = offered();
  noKeys.testKeys = []() -> helperkit::TrustedKeys { throw std::runtime_error("no key file"); };
  struct Case {
    const char* what;
    HelperRequest request;
    UpdateStageLocalSettings settings;
    std::string message;
  };
  const Case cases[] = {
      {"the live channel", request(offer), offered(ReleaseChannel::live),
       "staging an offer is a lab tool of the test channel only"},
      {"no offer", request(std::nullopt), offered(), "the request carries no update offer"},
      {"keys that do not load", request(offer), noKeys,
       "the test channel's release keys did not load: no key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HelperEvent f = updateStageOfferAnswer(c.request, c.settings);
    EXPECT_NE(f.ok, true);
    EXPECT_EQ(f.error, c.message);
    EXPECT_EQ(f.code, "MD-H135");
  }
  // The count runs over the whole test, so 1 is still the successful download above.
  EXPECT_EQ(server.hits(), 1);
  EXPECT_TRUE(fs::is_directory(root_ / "Applications/.Marrowby Drive Update/payload/Contents"));

  // A manifest signed by a key the channel does not trust fails before
  // anything is fetched, and the failed staging leaves no folder.  (While
  // the same build is staged, an offer of it is answered from the journal.)
  fs::remove_all(root_ / "Applications/.Marrowby Drive Update");
  helperkit::UpdateOffer forged = offer;
  // The id is the trusted one but the key is new, so the key is found and it is the signature that
  // fails.
  forged.manifest = testing::signManifest(zip, {}, helperkit::P256PrivateKey::generate(), "reltest-1");
  HelperEvent g = updateStageOfferAnswer(request(forged), offered());
  EXPECT_EQ(g.ok, true);
  // Only the outcome is compared here, not the version and build as for the local archive.
  EXPECT_TRUE(g.installed && g.installed->starts_with("failed ")) << g.installed.value_or("");
  EXPECT_EQ(server.hits(), 1);
  EXPECT_FALSE(fs::exists(root_ / "Applications/.Marrowby Drive Update"));
}

TEST(UpdateStageSettingsTest, TheProfilesTestKeyStandsInForTheShippedTestKeyOnly) {
  TempFolder dir;
  const helperkit::P256PrivateKey test = helperkit::P256PrivateKey::generate();
  // Mode 0644 lets this file pass as root too, where write permission for group or others is
  // refused.
  putFile(dir / "release.pem", test.publicKey().pem(), 0644);
  HelperConfiguration c;
  // No key file is named yet, so these are the shipped keys, the baseline for the comparisons
  // below.
  const helperkit::TrustedKeys shipped = UpdateStageLocalSettings::system(c).testKeys();
  c.testReleaseKey = dir / "release.pem";
  // The settings are made anew after each change, because they copy the key's path when they are
  // made.
  helperkit::TrustedKeys keys = UpdateStageLocalSettings::system(c).testKeys();
  // An equal count shows that the profile's key took the place of a shipped one and was not added
  // beside it.
  ASSERT_EQ(keys.size(), shipped.size());
  EXPECT_TRUE(keys.at("reltest-1").verify("signed", test.sign("signed")));
  EXPECT_EQ(keys.at("rel-1").pem(), shipped.at("rel-1").pem());
  // The live channel's keys are not touched by it.
  EXPECT_EQ(helperkit::ReleaseTrust::keysFor(ReleaseChannel::live).count("reltest-1"), 0u);

  c.testReleaseKey = dir / "missing.pem";
  // The exception comes from calling testKeys; making the settings with a missing file succeeds.
  EXPECT_ANY_THROW(UpdateStageLocalSettings::system(c).testKeys());
  if (::geteuid() == 0) {
    // As root the key must be root's and not writable by others.
    ::chmod((dir / "release.pem").c_str(), 0666);
    c.testReleaseKey = dir / "release.pem";
    // 0666 has both write bits of the mask 0022 set. Without root the permissions are not checked,
    // hence the condition.
    EXPECT_ANY_THROW(UpdateStageLocalSettings::system(c).testKeys());
  }
}

}  // namespace
}  // namespace qm::helper
