// The rules of automount through the FSKit engine, shared by the automount
// coordinator, its queue and the app's volume code: whether to dissent from
// the system's own mount of a disk, which access a mount preference gives,
// which volumes the start-up reconcile mounts or remounts, how a finished
// mount result is classified (retry in a moment; wait for readiness), which
// current volume an update record means, and a disk description's volume
// UUID.  Pure functions, callable from any thread.
#ifndef QM_QUILLMERECORE_AUTOMOUNT_RULES_H_
#define QM_QUILLMERECORE_AUTOMOUNT_RULES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/core_types.h"
#include "QuillmereCore/operation_records.h"
#include "QuillmereCore/volume_model.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/update_records.h"

namespace qm::core {

enum class FSKitAutomountDecision : uint8_t { allow, dissent };

// The type the system's own NTFS driver mounts a volume as.
inline constexpr std::string_view kAppleNTFSMountedType = "ntfs";
// The volume UUID an earlier release made from the NTFS serial number:
// this prefix, then the serial's 16 hex digits as 4 + "-" + 12.
inline constexpr std::string_view kLegacyVolumeUUIDPrefix = "514E5446-5300-4000-";

// dissent only with the FSKit engine active and available, for a disk that
// is no image and a volume kind some module's FSKit engine dissents for
// (exact comparison).
FSKitAutomountDecision fskitAutomountDecision(FileSystemEngine engine, const std::optional<std::string>& volumeKind,
                                              bool isDiskImage, bool fskitAvailable);
// off gives none.
std::optional<Access> fskitAutomountAccess(MountPolicy policy);
// A mounted volume the start-up reconcile remounts through FSKit: mounted
// by the kernel extension, or by the system's own NTFS driver.
bool fskitStartupCandidate(const Volume& volume);
// An unmounted "ntfs" or "qntfs" volume the start-up reconcile mounts.
bool fskitUnmountedStartupCandidate(const Volume& volume);
// The helper was busy or updating: try again in a moment.
bool fskitRetryableFailure(const OperationResult& result);
// The system is not ready for an FSKit mount: wait for readiness.
bool fskitNotReady(const OperationResult& result);
// The volume an update record refers to (serial, then UUID, then device;
// a rule matching several volumes gives none at once).
std::optional<Volume> fskitVolumeAfterUpdate(const helperkit::UpdateVolumeRecord& record,
                                             const std::vector<Volume>& volumes);
bool fskitLegacySerialMatch(const Volume& volume, std::string_view serial);
// The description's "DAVolumeUUID" as canonical upper-case UUID text, when
// it is a UUID.
std::optional<std::string> diskVolumeUUID(const helperkit::PropertyList& description);
// The text that identifies a failed automount: the code's raw value, else
// "exit-" and the exit code.
std::string automountFailureText(const OperationResult& result);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_AUTOMOUNT_RULES_H_
