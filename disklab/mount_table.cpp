/*
 * Converts the platform reader's mount entries into LabMount values, the same way for given text
 * and for the live table.
 */
#include "disklab/mount_table.h"

#include <sys/sysmacros.h>

#include "platform/mounts/mount_table.h"

namespace qm::disklab {
namespace {

std::vector<LabMount> FromTable(const std::vector<mounts::MountEntry>& table) {
  std::vector<LabMount> out;
  out.reserve(table.size());
  for (const mounts::MountEntry& e : table) {
    LabMount m;
    // Packed as in stat's st_rdev, so the two compare directly.
    m.device = makedev(e.major, e.minor);
    m.mountPoint = e.mountedOn;
    m.fileSystem = mounts::WithoutFusePrefix(e.type);
    m.source = e.mountedFrom;
    m.readOnly = e.readOnly();
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::vector<LabMount> ParseMountInfo(std::string_view text) { return FromTable(mounts::ParseMountInfo(text)); }

// An unreadable table gives an empty list, the same as no mounts.
std::vector<LabMount> ReadMountTable() {
  std::optional<std::vector<mounts::MountEntry>> table = mounts::ReadMountTable();
  return table ? FromTable(*table) : std::vector<LabMount>{};
}

}  // namespace qm::disklab
