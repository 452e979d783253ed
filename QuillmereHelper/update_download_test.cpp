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

#include "QuillmereHelper/testing/update_fixture.h"
#include "QuillmereHelper/update_stage_error.h"
#include "QuillmereHelperKit/addon_trust.h"
#include "QuillmereHelperKit/testing/code_seal_support.h"

namespace qm::helper {
namespace {

using helperkit::testing::TempFolder;
namespace fs = std::filesystem;

const std::string kHost = kUpdateDownloadHost;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void addExtension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(e, nullptr);
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// A certificate for `name` (a CA when `issuer` is null, else a server
// certificate naming `name` as its DNS name, signed by the issuer).
Cert makeCert(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuerKey) {
  static int serial = 1;
  Cert x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME* n = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : n);
  if (issuer) {
    addExtension(x.get(), issuer, NID_subject_alt_name, ("DNS:" + name).c_str());
  } else {
    addExtension(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  X509_sign(x.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return x;
}

Key newKey() { return Key(EVP_EC_gen("P-256")); }

void writePEM(X509* x, const std::string& path) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, x);
  fclose(f);
}

// A TLS server on 127.0.0.1 answering each request with what `respond`
// gives for its path; "" stalls (sends nothing) for a few seconds.
class LoopbackServer {
 public:
  LoopbackServer(X509* cert, EVP_PKEY* key, std::function<std::string(const std::string&)> respond)
      : respond_(std::move(respond)) {
    // A client that gives up mid-answer must not end the test program.
    signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 8);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    for (std::thread& t : connections_) t.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string connectTo() const { return kHost + ":443:127.0.0.1:" + std::to_string(port_); }
  int hits() const { return hits_; }

 private:
  void serve() {
    while (!stopping_) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      // One thread per connection, so that a stalled one holds up no other.
      connections_.emplace_back([this, fd] {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) answer(ssl);
        SSL_free(ssl);
        close(fd);
      });
    }
  }
  void answer(SSL* ssl) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    ++hits_;
    const size_t start = request.find(' ') + 1;
    const std::string response = respond_(request.substr(start, request.find(' ', start) - start));
    if (response.empty()) {
      for (int i = 0; i < 40 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    SSL_write(ssl, response.data(), static_cast<int>(response.size()));
    SSL_shutdown(ssl);
  }

  std::function<std::string(const std::string&)> respond_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;  // only the serving thread adds
  std::atomic<bool> stopping_{false};
  std::atomic<int> hits_{0};
};

std::string ok(const std::string& body, bool announced = true) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\n" +
         (announced ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string()) + "\r\n" + body;
}

class UpdateDownloadTest : public ::testing::Test {
 protected:
  UpdateDownloadTest() {
    writePEM(ca_.get(), dir_ / "ca.pem");
    writePEM(otherCA_.get(), dir_ / "other-ca.pem");
  }

  std::string respond(const std::string& path) {
    if (path == "/d/good.zip") return ok(body_);
    if (path == "/d/big.zip") return ok(body_ + "more");
    if (path == "/d/big-unannounced.zip") return ok(body_ + "more", false);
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
    o.inactivitySeconds = 1;
    return CurlUpdateDownloader(o);
  }

  TempFolder dir_;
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
  LoopbackServer wrongHost(wrongHostCert_.get(), serverKey_.get(), [this](const std::string& p) { return respond(p); });
  struct Case {
    const char* what;
    const LoopbackServer& server;
    std::string path;
    std::string ca;
    std::string error;  // part of the error's text
  };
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
    try {
      downloader(c.server, c.ca).download("https://" + kHost + c.path, out, static_cast<int64_t>(body_.size()));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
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
  helperkit::P256PrivateKey team = helperkit::P256PrivateKey::generate();
  helperkit::P256PrivateKey release = helperkit::P256PrivateKey::generate();
  store.trust(testing::kUpdateTeam, team);
  const std::string app = dir_ / ("build/" + testing::kAppFolderName);
  testing::buildApp(app, {});
  testing::sealApp(app, team);
  const std::string zip = testing::writeZip(testing::appEntries(app));
  const std::string archiveName = testing::archiveNameFor("1.0.1");
  LoopbackServer releases(serverCert_.get(), serverKey_.get(), [&](const std::string& path) {
    return path == "/downloads/drive/" + archiveName ? ok(zip) : std::string("HTTP/1.1 404 No\r\n\r\n");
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
