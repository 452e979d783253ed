// One connection's bytes as the daemon's intake receives them: the peer is
// the allowed user, the bytes are its request line.  The intake must answer
// (or end a watch stream) without crashing, whatever the line holds, and
// every line it writes back must be an event.  Each input gets a fresh
// server, so an accepted restart does not leak into the next input; tools
// come from a scripted runner and nothing touches the system.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/peer_credentials.h"

namespace {

using namespace qm;

class NoSignatures final : public helperkit::CodeSignatures {
 public:
  std::optional<helperkit::CodeSigningInformation> validSignature(const std::string&) const override {
    return std::nullopt;
  }
  std::optional<std::string> ownTeam() const override { return std::nullopt; }
  bool allowsUnteamed() const override { return false; }
};

struct Fixture {
  process::ScriptedProcessRunner processes;
  helper::ToolRunner runner{processes};
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  helper::HelperLog log{devNull};
  helper::LogRotation rotation{helper::LogRotationSettings{
      .path = "/proc/qm-none/helper.log", .outputDescriptor = devNull, .errorDescriptor = devNull}};
  helperkit::FixedPeerCredentials peers{helperkit::PeerCredentials{.pid = 1, .uid = 501, .gid = 20}};
  NoSignatures signatures;

  helper::HelperConfiguration configuration() {
    helper::HelperConfiguration c;
    c.socketPath = "/proc/qm-none/helper.sock";
    c.allowedUID = 501;
    c.clientDeadline = 0.5;
    c.watchTick = 0.001;
    c.diskutil = {"/usr/sbin/diskutil", {}};
    c.fskitModuleReportPath = "/proc/qm-none/fskit-module.json";
    c.authorize = [](const std::optional<helperkit::SecretText>&, uid_t, bool) { return false; };
    c.afterRestart = [] {};
    return c;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size > 70000) return 0;  // past the 64 KiB line limit nothing new happens
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bytes.push_back('\n');
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fds[1], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);

  auto server = std::make_shared<helper::HelperServer>(f->configuration(), f->runner, f->log, f->rotation,
                                                       f->peers, f->signatures);
  server->handle(fds[0]);  // closes fds[0]

  helperkit::LineSocket reader(fds[1]);
  for (;;) {
    std::string line;
    try {
      line = reader.readLine(helperkit::LineSocketEnv::system().deadlineAfter(1));
    } catch (const helperkit::LineSocketError&) {
      break;
    }
    helperkit::HelperEvent::decode(line);  // throws, and so fails the run, on a line that is no event
  }
  return 0;
}
