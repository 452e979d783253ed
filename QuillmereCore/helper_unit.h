// Where and how the helper daemon's systemd unit is kept (read by the model's
// options and by SystemdHelperService in helper_systemd.h).
#ifndef QM_QUILLMERECORE_HELPER_UNIT_H_
#define QM_QUILLMERECORE_HELPER_UNIT_H_

#include <sys/types.h>

#include <optional>
#include <string>

namespace qm::core {

struct HelperUnitConfig {
  std::string unitDirectory = "/etc/systemd/system";
  std::string unitName = "quillmere-helper.service";
  std::string systemctl = "/usr/bin/systemctl";
  // The unit's program and the one user it serves; the unit text is made
  // from them unless `unitText` is given.
  std::string helperProgram;
  uid_t allowedUid = 0;
  std::string unitText;
  // The unit folder must belong to this user (none: not checked).
  std::optional<uid_t> folderOwner = 0;
  double deadlineSeconds = 30;  // per systemctl run
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_HELPER_UNIT_H_
