// The lab's bridge to the NTFS module's programs: where mount.qntfs,
// fsck.qntfs and mkfs.qntfs are ($QNTFS_LAB_MODULE_BIN, else beside the
// running program), and the lab device behind a "/dev/diskNsM" argument.

#ifndef QM_DISKLAB_MODULE_TOOLS_H_
#define QM_DISKLAB_MODULE_TOOLS_H_

#include <optional>
#include <string>

#include "disklab/registry.h"

namespace qm::disklab {

// The module program `name` ("mount.qntfs", ...), as an absolute path.
std::string ModuleProgram(const std::string& name);

// The block device of "/dev/diskNsM" (or "diskNsM"); none with a message.
// Another absolute path ending in "/diskNsM" is taken only when it leads to
// that device's block device (a node folder that stands in for /dev, as the
// helper's tests use).
std::optional<std::string> LabBlockDevice(const Lab& lab, const std::string& argument,
                                          std::string* error);

}  // namespace qm::disklab

#endif  // QM_DISKLAB_MODULE_TOOLS_H_
