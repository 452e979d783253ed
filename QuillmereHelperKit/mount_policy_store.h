// The mount-policy file: each volume's mount policy by its UUID, recorded by
// the helper's set-mount-policy action and read by the app; for a volume
// without a recorded policy, the lines of /etc/fstab that name it decide
// (fstab.h).
//
// The file is one compact JSON object, members sorted by name:
//   {"v":1,"volumes":{"<UPPER-CASE UUID>":"rw"|"ro"|"off",...}}
// A reader that meets anything else (not JSON, a member missing or of the
// wrong type, a policy it does not know, a "v" other than 1, a file over
// kMaxFileBytes) sees an empty store: one bad entry discards the file.
//
// Keys are upper-cased on the way in and on every lookup, so the store does
// not care about the case of a UUID; a key need not be a well-formed UUID.
// Upper-casing is of ASCII letters, which is all a UUID holds.

#ifndef QM_QUILLMEREHELPERKIT_MOUNT_POLICY_STORE_H_
#define QM_QUILLMEREHELPERKIT_MOUNT_POLICY_STORE_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/mount_policy.h"

namespace qm::helperkit {

class MountPolicyStore {
 public:
  // A policy file is a few kilobytes; larger files read as empty.
  static constexpr size_t kMaxFileBytes = 256 * 1024;

  // "/Library/Application Support/Marrowby Drive/mount-policy.json" under
  // the path root.
  static const std::string& defaultPath();

  MountPolicyStore() = default;

  // The store in the bytes of a policy file; never fails (see above).
  static MountPolicyStore decode(std::string_view data);
  // The whole file at `path`; empty when it cannot be read.
  static MountPolicyStore read(const std::string& path);

  // The bytes of a policy file with "v" 1 and every entry.
  std::string encoded() const;
  // Replaces the file at `path` atomically, as root, mode 0644, into a
  // folder only root can change (made 0755 when missing).  Throws
  // SafeFileError.
  void write(const std::string& path) const;

  std::optional<MountPolicy> policyFor(std::string_view uuid) const;
  // A copy with `policy` recorded under the upper-cased UUID.
  MountPolicyStore setting(MountPolicy policy, std::string_view uuid) const;
  // The recorded policy, else the fstab rule over the text `fstab` gives
  // (not called when a policy is recorded; what it throws passes through).
  MountPolicy effectivePolicyFor(std::string_view uuid,
                                 const std::function<std::string()>& fstab) const;

  friend bool operator==(const MountPolicyStore&, const MountPolicyStore&) = default;

 private:
  std::map<std::string, MountPolicy> volumes_;
};

// The file-system type names that count as NTFS: the NTFS module's own.
struct NTFSFileSystemTypes {
  static const std::set<std::string>& all();
  // Whether `type`, lower-cased, is one of them.
  static bool contains(std::string_view type);
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_MOUNT_POLICY_STORE_H_
