// One entry of the live backend's cheap first listing of volumes, matched
// against the cached volume list by its disk UUID.
#ifndef QM_QUILLMERECORE_QUICK_ENTRY_H_
#define QM_QUILLMERECORE_QUICK_ENTRY_H_

#include <optional>
#include <string>

#include "QuillmereCore/volume_model.h"

namespace qm::core {

struct QuickEntry {
  std::string device;
  std::string diskUUID;
  std::string physicalDisk;
  std::optional<std::string> name;
  std::optional<std::string> mountPoint;
  std::optional<ArrivingDisk> arrival;
  friend bool operator==(const QuickEntry&, const QuickEntry&) = default;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_QUICK_ENTRY_H_
