// Freezing the product's NTFS volumes around an update: refusing while one
// is in use (a disk image stored on it is attached, a process holds a file
// open on it, or the module counted reads or writes on it within the idle
// window), else unmounting them all; and mounting them back.  Every effect
// goes through the injected operations, so the whole sequence runs against
// test doubles.  The freezer keeps no state between calls.
//
// Also here: how a frozen volume is recognised after the update, by its
// volume UUID or by its NTFS serial (from a product volume UUID, or from the
// boot sector), and the module's activity counters.

#ifndef QM_QUILLMEREHELPER_UPDATE_FREEZER_H_
#define QM_QUILLMEREHELPER_UPDATE_FREEZER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereHelperKit/update_records.h"

namespace qm::helper {

using ModuleCounters = std::map<std::string, int64_t>;

// The eleven counters compared, in this order.
inline constexpr const char* kActivityCounterNames[] = {"read",    "write",  "completeIO", "create",
                                                        "remove",  "rename", "setattr",    "symlink",
                                                        "link",    "blockmap", "koio_dones"};

struct UpdateFreezer {
  using Volumes = std::vector<helperkit::UpdateVolumeRecord>;

  std::function<Volumes()> ourVolumes;
  std::function<std::optional<std::vector<std::string>>(const std::string& mountPath)> holders;
  std::function<std::optional<ModuleCounters>(const std::string& mountPath)> counters;
  std::function<std::optional<std::vector<std::string>>()> images;
  std::function<std::pair<bool, std::vector<std::string>>(const helperkit::UpdateVolumeRecord&)> unmount;
  std::function<bool(const helperkit::UpdateVolumeRecord&)> mount;
  std::function<void(const Volumes&)> onDown;
  std::function<void(double seconds)> pause;
  std::function<double()> now;  // seconds
  std::function<void(const std::string& line)> log;
  double idleWindow = 3.0;

  // The volumes, and why they cannot be frozen (none when they can).
  std::pair<Volumes, std::optional<helperkit::UpdateStop>> precheck() const;
  helperkit::UpdateFreezeReport freeze() const;
  // The volumes that did not mount; "mount <name>" and "mount back" go
  // into `timings`.
  Volumes mountBack(const Volumes& volumes, helperkit::UpdateTimings& timings) const;
  helperkit::UpdateFreezeReport rehearse() const;
};

// The module's counters of the volume mounted at `mountPath`, from its
// extended attribute "user.qntfs.stats"; none when it is missing, empty,
// 1 MiB or larger, or not UTF-8.
std::optional<ModuleCounters> readModuleCounters(const std::string& mountPath);
// The same from the attribute's text.
std::optional<ModuleCounters> parseModuleCounters(const std::string& text);

// The serial a product volume UUID ("514E5446-5300-4000-XXXX-XXXXXXXXXXXX",
// any case) carries, as 16 upper-case hex digits; none for another UUID or
// a zero serial.
std::optional<std::string> serialFromVolumeUUID(const std::optional<std::string>& uuid);
// The serial in the NTFS boot sector of "<devFolder>/r<name>" (512 bytes,
// "NTFS    " at 3, serial at 0x48, not zero), opened without blocking.
std::optional<std::string> bootSectorSerial(const std::string& name, const std::string& devFolder = "/dev");

// The record with its device as the volume is found now: by its UUID
// through `deviceForUUID`, else by the one slice among `sliceNames` whose
// volume UUID (`uuidOf`) carries its serial; unchanged with neither; none
// when it cannot be found.
std::optional<helperkit::UpdateVolumeRecord> resolveCurrentDevice(
    const helperkit::UpdateVolumeRecord& record,
    const std::function<std::optional<std::string>(const std::string& uuid)>& deviceForUUID,
    const std::vector<std::string>& sliceNames,
    const std::function<std::optional<std::string>(const std::string& device)>& uuidOf);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_FREEZER_H_
