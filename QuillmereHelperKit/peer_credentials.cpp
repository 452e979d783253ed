/*
 * Asks the kernel, through SO_PEERCRED, for the process, user and group ids at the other end of a
 * socket, giving nullopt when it cannot tell.
 */
#include "QuillmereHelperKit/peer_credentials.h"

#include <sys/socket.h>

namespace qm::helperkit {

namespace {

class SystemPeerCredentials final : public PeerCredentialSource {
 public:
  std::optional<PeerCredentials> peerOf(int fd) const override {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
      return std::nullopt;
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
  }
};

}  // namespace

const PeerCredentialSource& PeerCredentialSource::system() {
  // Never deleted, so the reference stays valid during static destruction at exit.
  static const SystemPeerCredentials* source = new SystemPeerCredentials();
  return *source;
}

}  // namespace qm::helperkit
