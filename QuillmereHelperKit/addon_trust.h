// Whether an add-on, and every program inside its driver, is signed by the
// same team as the running program (code_signature.h), and the installed
// add-on as the helper and the app see it.
//
// Two teams match when both are present and equal.  Both absent (a program
// and code signed without a team) match only where the code-signature
// store allows it explicitly, for development: otherwise any holder of a
// team-less key could pass for us.
//
// installed(path) remembers its last answer, none included, for one path,
// stamped with the device, inode, modification and status-change times of
// the folder, its Contents, Contents/Info.plist and the driver folder; a
// change below those that touches none of them is not noticed.  The cache
// is read and replaced under its lock; parsing and checking run outside it,
// so two threads that miss together both do the work and the later store
// wins.  Any thread may call.

#ifndef QM_QUILLMEREHELPERKIT_ADDON_TRUST_H_
#define QM_QUILLMEREHELPERKIT_ADDON_TRUST_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereHelperKit/addon_descriptor.h"
#include "QuillmereHelperKit/code_signature.h"

namespace qm::helperkit {

class AddonTrust {
 public:
  struct CacheKey {
    std::string path;
    std::vector<int64_t> stamp;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };

  // `signatures` must outlive this.
  explicit AddonTrust(const CodeSignatures& signatures);
  // The process's, over CodeSignatures::system().
  static AddonTrust& system();

  std::optional<std::string> ownTeam() const { return signatures_.ownTeam(); }
  bool teamsMatch(const std::optional<std::string>& own,
                  const std::optional<std::string>& addon) const;
  // A valid signature, with `identifier` when one is given, by a team that
  // matches `ownTeam`.
  bool codeVerifies(const std::string& path, const std::optional<std::string>& ownTeam,
                    const std::optional<std::string>& identifier) const;
  // The add-on's own signature and identifier, then its whole driver.
  bool verifies(const std::string& addon, const std::optional<std::string>& ownTeam) const;
  // Both bundles, then every Mach-O file inside them (by its first four
  // bytes); anything but files and folders inside fails.
  bool driverVerifies(const std::string& kext, const std::string& fs,
                      const std::optional<std::string>& ownTeam) const;
  // The add-on at `path` when it parses and verifies against ownTeam().
  std::optional<AddonDescriptor> installed(const std::string& path);

 private:
  const CodeSignatures& signatures_;
  std::mutex cacheLock_;
  // The last answer and what it was for.  Guarded by cacheLock_.
  std::optional<std::pair<CacheKey, std::optional<AddonDescriptor>>> cache_;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_ADDON_TRUST_H_
