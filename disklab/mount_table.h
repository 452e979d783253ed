// The kernel's mount table in the lab's terms, from the product's one reader
// of /proc/self/mountinfo (platform/mounts), which never waits on a file
// system that does not answer.

#ifndef QM_DISKLAB_MOUNT_TABLE_H_
#define QM_DISKLAB_MOUNT_TABLE_H_

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qm::disklab {

struct LabMount {
  dev_t device = 0;        // the mount's major:minor
  std::string mountPoint;  // unescaped
  std::string fileSystem;  // "fuse.qntfs" and "fuseblk.qntfs" read as "qntfs"
  std::string source;      // unescaped
  bool readOnly = false;   // the per-mount "ro" option
};

std::vector<LabMount> ParseMountInfo(std::string_view text);
std::vector<LabMount> ReadMountTable();

}  // namespace qm::disklab

#endif  // QM_DISKLAB_MOUNT_TABLE_H_
