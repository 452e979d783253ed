// The activation watchdog.
//
// The framework's daemon activates a volume and then mounts it.  When the
// mount never follows and the daemon does not deactivate the volume either,
// the module process would hold the device for ever.  So after every
// successful activation a watch checks every 5 seconds whether the device
// shows in the system's mount table: once it does, the watch ends; while the
// volume is no longer active, the watch ends; when the device is still not
// mounted 60 seconds after the activation, the module deactivates the volume
// itself and ends its process (status 0), so that the daemon lets go of the
// device.  A mount table that cannot be trusted (no "/" entry) only delays
// the decision.
//
// The checks of one watch run on its own serial queue "qntfs.orphan", on the
// environment's clock (ntfs_glue.h); the closures hold the volume weakly.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_ORPHAN_WATCH_H_
#define QM_QUILLMERENTFSMODULE_NTFS_ORPHAN_WATCH_H_

#include <functional>
#include <string>

namespace qm::module {

inline constexpr uint64_t kOrphanCheckSeconds = 5;
inline constexpr int64_t kOrphanLimitSeconds = 60;
inline constexpr uint64_t kOrphanDeactivateWaitSeconds = 30;

// Arms a watch for a device (its BSD name).  `isActive` answers whether the
// volume is still activated (false once it is gone); `deactivate`
// deactivates it and then calls the completion it is given, once.  Returns
// at once.
void armOrphanWatch(const std::string& bsdName, std::function<bool()> isActive,
                    std::function<void(std::function<void()>)> deactivate);

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_ORPHAN_WATCH_H_
