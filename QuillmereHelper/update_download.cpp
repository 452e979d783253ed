/*
 * Streams an HTTPS response into a part file through a libcurl write callback, then decides
 * whether that file becomes the destination. writeBody runs inside curl_easy_perform and can only
 * tell curl to stop, so it leaves the reason in the Sink that download shares with it. Once the
 * transfer returns, download closes the descriptor and sorts the failures in a fixed order,
 * removing the part file for each; the rename comes last.
 */
#include "QuillmereHelper/update_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "QuillmereHelper/update_stage_error.h"

namespace qm::helper {

namespace {

struct Sink {
  int fd = -1;
  int64_t written = 0;
  int64_t limit = 0;
  bool tooLarge = false;
  bool writeFailed = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // Checked before writing, so a chunk that would pass the limit is dropped whole: with a limit of
  // 3000 and 2990 written, 14 more bytes make 3004 and stop the transfer, while 10 more are
  // accepted.
  if (sink->written + static_cast<int64_t>(n) > sink->limit) {
    sink->tooLarge = true;
    return 0;  // ends the transfer
  }
  for (size_t done = 0; done < n;) {
    ssize_t w = write(sink->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sink->writeFailed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  sink->written += static_cast<int64_t>(n);
  return n;
}

struct EasyCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListCloser {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void CurlUpdateDownloader::download(const std::string& url, const std::string& destination, int64_t maxBytes) {
  // libcurl's global set-up has to come before the first handle, and call_once keeps concurrent
  // downloads from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyCloser> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("the download could not start");

  const std::string part = destination + ".part";
  // A part file left by an earlier run would make the O_EXCL open below fail.
  unlink(part.c_str());
  Sink sink;
  sink.limit = maxBytes;
  sink.fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (sink.fd < 0) throw std::runtime_error("cannot create " + part + ": " + strerror(errno));

  CURL* c = curl.get();
  std::unique_ptr<curl_slist, ListCloser> connectTo;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "MarrowbyDrive-helper");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options_.inactivitySeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options_.inactivitySeconds);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (options_.caFile) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile->c_str());
  if (options_.connectTo) {
    // libcurl keeps a pointer to this list, not a copy, so connectTo has to live until the
    // transfer is over.
    connectTo.reset(curl_slist_append(nullptr, options_.connectTo->c_str()));
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  }
  const CURLcode result = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const bool closed = close(sink.fd) == 0;
  auto fail = [&](const std::string& text) {
    unlink(part.c_str());
    throw std::runtime_error(text);
  };
  // Comes before the general check because a stop by writeBody arrives here as a plain curl write
  // error, which would hide the reason.
  if (sink.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    unlink(part.c_str());
    throw UpdateStageError::archive("larger than its manifest says");
  }
  if (result != CURLE_OK) fail(std::string("the download failed: ") + curl_easy_strerror(result));
  if (!closed || sink.writeFailed) fail("the download could not be written");
  // curl returns CURLE_OK for a 404 or 500 too, as CURLOPT_FAILONERROR is not set.
  if (status != 200) {
    unlink(part.c_str());
    throw UpdateStageError::archive("HTTP " + std::to_string(status));
  }
  if (rename(part.c_str(), destination.c_str()) != 0) fail("cannot move the download: " + std::string(strerror(errno)));
}

}  // namespace qm::helper
