// Who is at the other end of a connected Unix-domain socket.  The helper
// checks its callers by it, and the client checks that the helper's socket
// is served by root before it sends anything (an authorization form above
// all).  The system version reads SO_PEERCRED; tests use fixed answers.

#ifndef QM_QUILLMEREHELPERKIT_PEER_CREDENTIALS_H_
#define QM_QUILLMEREHELPERKIT_PEER_CREDENTIALS_H_

#include <sys/types.h>

#include <optional>

namespace qm::helperkit {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class PeerCredentialSource {
 public:
  virtual ~PeerCredentialSource() = default;
  // The credentials of the peer of `fd`, or none when they cannot be read.
  virtual std::optional<PeerCredentials> peerOf(int fd) const = 0;

  // SO_PEERCRED: the credentials the peer had when it connected (or
  // listened).  One per process, never destroyed.
  static const PeerCredentialSource& system();
};

// Answers the same credentials for every descriptor.
class FixedPeerCredentials final : public PeerCredentialSource {
 public:
  explicit FixedPeerCredentials(std::optional<PeerCredentials> answer) : answer_(answer) {}
  std::optional<PeerCredentials> peerOf(int) const override { return answer_; }

 private:
  std::optional<PeerCredentials> answer_;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_PEER_CREDENTIALS_H_
