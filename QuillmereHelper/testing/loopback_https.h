// A loopback HTTPS server for the download tests: a certificate
// authority and server certificates made at test time with OpenSSL, and a
// TLS server on 127.0.0.1 that answers each request by its path.  The
// downloader reaches it through its connect-to and authority options, with
// verification on, as it reaches the maker's host.

#ifndef QM_QUILLMEREHELPER_TESTING_LOOPBACK_HTTPS_H_
#define QM_QUILLMEREHELPER_TESTING_LOOPBACK_HTTPS_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereHelper/update_stager.h"

namespace qm::helper::testing {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

inline void addExtension(X509* x, X509* issuer, int nid, const char* value) {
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
inline Cert makeCert(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuerKey) {
  static std::atomic<int> serial{1};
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

inline Key newKey() { return Key(EVP_EC_gen("P-256")); }

inline void writePEM(X509* x, const std::string& path) {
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
  std::string connectTo() const { return std::string(kUpdateDownloadHost) + ":443:127.0.0.1:" + std::to_string(port_); }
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

// A 200 answer carrying `body` (with its length unless `announced` is false).
inline std::string httpOK(const std::string& body, bool announced = true) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\n" +
         (announced ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : std::string()) + "\r\n" + body;
}

}  // namespace qm::helper::testing

#endif  // QM_QUILLMEREHELPER_TESTING_LOOPBACK_HTTPS_H_
