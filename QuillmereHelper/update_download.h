// Fetching an update archive over HTTPS with libcurl.
//
// TLS verification of the peer and of its host name is always on; only
// https is spoken, also after a redirect; the body is cut off past the
// manifest's size (the transfer fails, nothing larger reaches the disk);
// a connection that cannot be made, or that carries no byte, within the
// inactivity limit fails.  The archive is written to "<destination>.part"
// (a fresh file, never through a link) and renamed into place only on an
// HTTP 200 answer; any other status fails with "HTTP <status>".
//
// Tests reach a loopback server through the options: the address the
// host name connects to and the certificate authority to trust.  They do
// not turn verification off, and nothing a client sends can set them.

#ifndef QM_QUILLMEREHELPER_UPDATE_DOWNLOAD_H_
#define QM_QUILLMEREHELPER_UPDATE_DOWNLOAD_H_

#include <optional>
#include <string>

#include "QuillmereHelper/update_stager.h"

namespace qm::helper {

struct CurlDownloadOptions {
  std::optional<std::string> connectTo;  // "host:443:127.0.0.1:port"
  std::optional<std::string> caFile;     // trusted authorities (PEM)
  long inactivitySeconds = 60;
};

class CurlUpdateDownloader final : public UpdateDownloading {
 public:
  explicit CurlUpdateDownloader(CurlDownloadOptions options = {}) : options_(std::move(options)) {}
  // Throws UpdateStageError::archive for a status other than 200 and
  // std::runtime_error (the transfer's error text) for a failed transfer.
  void download(const std::string& url, const std::string& destination, int64_t maxBytes) override;

 private:
  CurlDownloadOptions options_;
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_DOWNLOAD_H_
