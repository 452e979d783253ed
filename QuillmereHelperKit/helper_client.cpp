/*
 * Runs the calling side of a connection, for single answers and for the watch stream. Both perform
 * and watch call open, which checks the server's uid, then sendRequest, then read and decode a
 * line at a time until a result, a stop or an error. Socket errors pass through throwMapped and
 * undecodable lines through decodeEvent, so both surface as HelperClientError; a failed result
 * goes to the caller's rejection, save for two codes that watch handles itself. perform has one
 * deadline for the whole call, while watch measures the silence since the last line.
 */
#include "QuillmereHelperKit/helper_client.h"

#include <cerrno>

#include "QuillmereHelperKit/secret_text.h"

namespace qm::helperkit {

namespace {

// Both limits are in seconds. The slice bounds how long a waiting read can put off the next
// shouldStop.
constexpr double kWatchReadSlice = 0.25;
constexpr double kWatchWriteLimit = 5;

// The mapping of transport failures onto the client's own errors.
[[noreturn]] void throwMapped(const LineSocketError& e) {
  switch (e.kind()) {
    case LineSocketError::Kind::timedOut:
      throw HelperClientError::timedOut();
    case LineSocketError::Kind::closed:
      throw HelperClientError::unavailable("the connection was lost");
    case LineSocketError::Kind::tooLong:
    case LineSocketError::Kind::system:
      break;
  }
  // An overlong line or a system error counts as an unreadable answer, not as a lost connection.
  throw HelperClientError::badResponse();
}

// Writes the request; a peer that already closed (EPIPE) may still have
// written its answer, so reading goes on.
void sendRequest(LineSocket& sock, const HelperRequest& request, uint64_t deadline) {
  std::string line = request.encode();
  try {
    sock.writeLine(line, deadline);
  } catch (const LineSocketError& e) {
    // The encoded line may hold an authorization form, so it is wiped before this handler returns
    // or throws.
    wipe(line);
    if (e.kind() == LineSocketError::Kind::system && e.err() == EPIPE) return;
    throwMapped(e);
  }
  wipe(line);
}

HelperEvent decodeEvent(const std::string& line) {
  try {
    return HelperEvent::decode(line);
  } catch (const DecodeError&) {
    throw HelperClientError::badResponse();
  }
}

}  // namespace

HelperClient::HelperClient(std::string socketPath, Rejection rejection)
    : socketPath_(std::move(socketPath)),
      rejection_(std::move(rejection)),
      env_(&LineSocketEnv::system()),
      peers_(&PeerCredentialSource::system()) {}

HelperClient HelperClient::withEnvironment(const LineSocketEnv& env) const {
  HelperClient c = *this;
  c.env_ = &env;
  return c;
}

HelperClient HelperClient::withServer(uid_t uid, const PeerCredentialSource& peers) const {
  HelperClient c = *this;
  c.serverUID_ = uid;
  c.peers_ = &peers;
  return c;
}

std::exception_ptr HelperClient::rejectWithEventError(const HelperEvent& event) {
  return std::make_exception_ptr(HelperClientError::rejected(event.error.value_or("no reason given")));
}

std::unique_ptr<LineSocket> HelperClient::open() const {
  std::unique_ptr<LineSocket> sock;
  try {
    sock = LineSocket::connect(socketPath_, *env_);
  } catch (const LineSocketConnectError& e) {
    throw HelperClientError::unavailable(e.what());
  }
  std::optional<PeerCredentials> peer = peers_->peerOf(sock->fd());
  if (!peer) throw HelperClientError::unavailable("the helper's identity could not be read");
  if (peer->uid != serverUID_) {
    throw HelperClientError::unavailable("the socket is served by uid " +
                                         std::to_string(peer->uid) + ", not by uid " +
                                         std::to_string(serverUID_));
  }
  return sock;
}

HelperEvent HelperClient::perform(const HelperRequest& request, double timeout,
                                  const OutputFn& onOutput) const {
  // Taken before connecting and shared by the write and all the reads, so output lines do not
  // extend the time allowed.
  uint64_t deadline = env_->deadlineAfter(timeout);
  std::unique_ptr<LineSocket> sock = open();
  sendRequest(*sock, request, deadline);
  while (true) {
    std::string line;
    try {
      line = sock->readLine(deadline);
    } catch (const LineSocketError& e) {
      throwMapped(e);
    }
    HelperEvent event = decodeEvent(line);
    switch (event.kind) {
      case HelperEvent::Kind::output:
        if (onOutput) onOutput(event.line.value_or(""));
        break;
      case HelperEvent::Kind::watch:
        break;
      case HelperEvent::Kind::result:
        // ok is optional, and a result without it counts as failed. The rejection must return a
        // non-null pointer, as rethrow_exception requires; control does not come back from it.
        if (event.ok == true) return event;
        std::rethrow_exception(rejection_(event));
    }
  }
}

void HelperClient::watch(double silence, const std::function<bool()>& shouldStop,
                         const std::function<bool(const HelperWatchSnapshot&)>& onSnapshot) const {
  std::unique_ptr<LineSocket> sock = open();
  // With silence 2 the write gets 2 seconds; with silence 60 it gets 5.
  sendRequest(*sock, HelperRequest{.action = HelperAction::watch},
              env_->deadlineAfter(std::min(silence, kWatchWriteLimit)));
  clock::Clock& clock = *env_->clock;
  uint64_t lastLine = clock.UptimeNanos();
  if (shouldStop()) return;
  while (true) {
    std::optional<std::string> line;
    try {
      line = sock->readLine(env_->deadlineAfter(kWatchReadSlice));
    } catch (const LineSocketError& e) {
      // A slice that ran out is no failure by itself: with silence 10, about 40 empty slices in a
      // row pass before timedOut is thrown.
      if (e.kind() != LineSocketError::Kind::timedOut) throwMapped(e);
      double quiet = static_cast<double>(clock.UptimeNanos() - lastLine) / clock::kNanosPerSecond;
      if (quiet >= silence) throw HelperClientError::timedOut();
    }
    if (line) {
      // Output lines count as signs of life too, not just snapshots.
      lastLine = clock.UptimeNanos();
      HelperEvent event = decodeEvent(*line);
      switch (event.kind) {
        case HelperEvent::Kind::output:
          break;
        case HelperEvent::Kind::watch:
          if (!event.watch) throw HelperClientError::badResponse();
          if (!onSnapshot(*event.watch)) return;
          break;
        case HelperEvent::Kind::result:
          // The stream has no successful end, so a result with ok true breaks the protocol.
          if (event.ok == true) throw HelperClientError::badResponse();
          if (event.code == "MD-H120" || event.code == "MD-H121") {
            throw HelperWatchUnsupported(event.code);
          }
          std::rethrow_exception(rejection_(event));
      }
    }
    if (shouldStop()) return;
  }
}

ToolCheck HelperClient::tool(const HelperEvent& event) {
  if (!event.tool) throw HelperClientError::badResponse();
  ToolCheck t = *event.tool;
  // A code the tool already carries wins; t is a copy, so the event stays as it was.
  if (!t.code) t.code = event.code;
  return t;
}

}  // namespace qm::helperkit
