/*
 * Runs the curl downloader against TLS servers on loopback, with certificates made for the test.
 * The fixture builds two authorities and the server certificates, writes the authorities to PEM
 * files and answers each request path with a fixed response, so a test picks a fault by its URL,
 * its server or its authority file. The connectTo option leads the real host name to the loopback
 * port, which keeps the name check in play. The last test puts the same downloader into an
 * UpdateStager and follows a signed release to its staged payload.
 */
#include "QuillmereHelper/update_download.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "QuillmereHelper/testing/loopback_https.h"
#include "QuillmereHelper/testing/update_fixture.h"
#include "QuillmereHelper/update_stage_error.h"
#include "QuillmereHelperKit/addon_trust.h"
#include "QuillmereHelperKit/testing/code_seal_support.h"

namespace qm::helper {
namespace {

using helperkit::testing::TempFolder;
using testing::Cert;
using testing::Key;
using testing::httpOK;
using testing::LoopbackServer;
using testing::makeCert;
using testing::newKey;
using testing::writePEM;
namespace fs = std::filesystem;

const std::string kHost = kUpdateDownloadHost;

class UpdateDownloadTest : public ::testing::Test {
 protected:
  // The members below are built before this body runs, so both authorities exist when their PEM
  // files are written.
  UpdateDownloadTest() {
    writePEM(ca_.get(), dir_ / "ca.pem");
    writePEM(otherCA_.get(), dir_ / "other-ca.pem");
  }

  // The tests pass the 3000 bytes of body_ as the limit, so the two big answers, at 3004 bytes,
  // are four too many. The dropped answer announces 1000 bytes and carries 10, and an unknown path
  // gets a 400.
  std::string respond(const std::string& path) {
    if (path == "/d/good.zip") return httpOK(body_);
    if (path == "/d/big.zip") return httpOK(body_ + "more");
    if (path == "/d/big-unannounced.zip") return httpOK(body_ + "more", false);
    if (path == "/d/missing.zip") return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (path == "/d/error.zip") return "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (path == "/d/to-http.zip") {
      return "HTTP/1.1 302 Found\r\nLocation: http://" + kHost + "/d/good.zip\r\nContent-Length: 0\r\n\r\n";
    }
    if (path == "/d/dropped.zip") return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body_.substr(0, 10);
    if (path == "/d/stall.zip") return "";
    return "HTTP/1.1 400 Bad\r\nContent-Length: 0\r\n\r\n";
  }

  CurlUpdateDownloader downloader(const LoopbackServer& server, const std::string& ca = "ca.pem") {
    CurlDownloadOptions o;
    o.connectTo = server.connectTo();
    o.caFile = dir_ / ca;
    // Lets the stall case fail after about a second instead of the default 60.
    o.inactivitySeconds = 1;
    return CurlUpdateDownloader(o);
  }

  TempFolder dir_;
  // Declaration order matters from here on: each certificate needs its key, and the two server
  // certificates also need ca_ and caKey_ as their issuer. server_ stands last, so it is built
  // after the certificate, key and body_ it uses and destroyed before them.
  Key caKey_ = newKey(), otherCAKey_ = newKey(), serverKey_ = newKey();
  Cert ca_ = makeCert(caKey_.get(), "test authority", nullptr, nullptr);
  Cert otherCA_ = makeCert(otherCAKey_.get(), "other authority", nullptr, nullptr);
  Cert serverCert_ = makeCert(serverKey_.get(), kHost, ca_.get(), caKey_.get());
  Cert wrongHostCert_ = makeCert(serverKey_.get(), "other.example", ca_.get(), caKey_.get());
  std::string body_ = std::string(3000, 'z');
  LoopbackServer server_{serverCert_.get(), serverKey_.get(), [this](const std::string& p) { return respond(p); }};
};

TEST_F(UpdateDownloadTest, AnArchiveIsFetchedOverVerifiedTLS) {
  const std::string out = dir_ / "archive.zip";
  downloader(server_).download("https://" + kHost + "/d/good.zip", out, static_cast<int64_t>(body_.size()));
  EXPECT_EQ(helperkit::testing::readText(out), body_);
  EXPECT_FALSE(fs::exists(out + ".part"));
}

TEST_F(UpdateDownloadTest, FaultsOfTheServerOrTheConnectionFailCleanly) {
  // Signed by the trusted authority, so the host name is the only thing wrong with this
  // certificate.
  LoopbackServer wrongHost(wrongHostCert_.get(), serverKey_.get(), [this](const std::string& p) { return respond(p); });
  struct Case {
    const char* what;
    const LoopbackServer& server;
    std::string path;
    std::string ca;
    std::string error;  // part of the error's text
  };
  // A status error carries its number, while faults that curl itself finds share one prefix. The
  // redirect belongs to the latter: curl refuses the http target, so the caller sees a failed
  // transfer and not HTTP 302. Both oversized bodies must give the same text, whichever of the two
  // size checks stops them.
  const Case cases[] = {
      {"404", server_, "/d/missing.zip", "ca.pem", "HTTP 404"},
      {"500", server_, "/d/error.zip", "ca.pem", "HTTP 500"},
      {"a redirect to http", server_, "/d/to-http.zip", "ca.pem", "the download failed"},
      {"an untrusted authority", server_, "/d/good.zip", "other-ca.pem", "the download failed"},
      {"a certificate for another host", wrongHost, "/d/good.zip", "ca.pem", "the download failed"},
      {"a body over the size", server_, "/d/big.zip", "ca.pem", "larger than its manifest says"},
      {"an unannounced body over the size", server_, "/d/big-unannounced.zip", "ca.pem",
       "larger than its manifest says"},
      {"dropped mid-body", server_, "/d/dropped.zip", "ca.pem", "the download failed"},
      {"a stall", server_, "/d/stall.zip", "ca.pem", "the download failed"},
  };
  const std::string out = dir_ / "archive.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both error types the downloader throws are caught as std::exception, so the text is what
    // tells them apart.
    try {
      downloader(c.server, c.ca).download("https://" + kHost + c.path, out, static_cast<int64_t>(body_.size()));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    // The cases share one destination, so a file left behind by one would also show up in the
    // next.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".part"));
  }
  // The server is fine afterwards.
  downloader(server_).download("https://" + kHost + "/d/good.zip", out, static_cast<int64_t>(body_.size()));
  EXPECT_EQ(helperkit::testing::readText(out), body_);
}

// An offered release, served by the loopback server, ends staged; two
// concurrent offers fetch it once.
TEST_F(UpdateDownloadTest, AnOfferedReleaseIsDownloadedAndStaged) {
  helperkit::testing::TestTrustStore store;
  // The two keys have separate roles: team seals the app and is trusted through the store, while
  // release signs the manifest and is trusted through the stager's settings.
  helperkit::P256PrivateKey team = helperkit::P256PrivateKey::generate();
  helperkit::P256PrivateKey release = helperkit::P256PrivateKey::generate();
  store.trust(testing::kUpdateTeam, team);
  const std::string app = dir_ / ("build/" + testing::kAppFolderName);
  testing::buildApp(app, {});
  testing::sealApp(app, team);
  const std::string zip = testing::writeZip(testing::appEntries(app));
  const std::string archiveName = testing::archiveNameFor("1.0.1");
  // The handler refers to zip and archiveName, which are declared before the server and so outlive
  // it.
  LoopbackServer releases(serverCert_.get(), serverKey_.get(), [&](const std::string& path) {
    return path == "/downloads/drive/" + archiveName ? httpOK(zip) : std::string("HTTP/1.1 404 No\r\n\r\n");
  });

  helperkit::SealedCodeSignatures signatures(store.path(), "/nonexistent");
  helperkit::AddonTrust trust(signatures);
  UpdateStagerSettings s;
  s.staging = dir_ / "Applications/.Marrowby Drive Update";
  s.journalPath = dir_ / "Update/journal.json";
  s.trusted = {{"rel-1", release.publicKey()}};
  s.ownTeam = testing::kUpdateTeam;
  s.runningBuild = 100;
  s.bundleID = testing::kUpdateBundleID;
  s.osVersion = {15, 0, 0};
  CurlDownloadOptions o;
  o.connectTo = releases.connectTo();
  o.caFile = dir_ / "ca.pem";
  s.downloader = std::make_shared<CurlUpdateDownloader>(o);
  s.unpacker = std::make_shared<ArchiveUnpacker>();
  s.checker = std::make_shared<SystemUpdateBundleChecker>(trust, "test");
  UpdateStager stager(std::move(s));
  const helperkit::UpdateOffer offer = testing::offerFor({}, testing::signManifest(zip, {}, release));
  // launch::async forces a second thread. With the default policy the call could wait until get(),
  // and the two offers would never overlap.
  auto other = std::async(std::launch::async, [&] { return stager.stage(offer); });
  helperkit::UpdateJournal j = stager.stage(offer);
  EXPECT_EQ(j.phase, helperkit::UpdateJournal::Phase::staged) << j.error.value_or("");
  EXPECT_EQ(other.get().phase, helperkit::UpdateJournal::Phase::staged);
  EXPECT_TRUE(fs::is_directory(dir_ / "Applications/.Marrowby Drive Update/payload"));
  // The second call either joined the first or found its payload staged.
  EXPECT_EQ(releases.hits(), 1);
}

}  // namespace
}  // namespace qm::helper
