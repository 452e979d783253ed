// The active-volume protocol of both volume kinds, and the process-wide hook
// through which a failed activation reaches the load watch.
//
// The file-system object holds at most one loaded volume and must know
// whether it is active before it replaces it, forgets it at unload, or lets
// the load watch end the process.  A volume whose activation fails calls the
// hook with itself; the load watch installs the hook, so the volume never
// needs to know the file-system object.
//
// Lock order: the file-system object's lock before a volume's own lock
// (isActive is read under the former).  The hook slot's lock is held only to
// read or replace the slot; the hook runs outside it, on the thread of the
// failed activation.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_ACTIVE_VOLUME_H_
#define QM_QUILLMERENTFSMODULE_NTFS_ACTIVE_VOLUME_H_

#include <memory>

namespace qm::module {

class NTFSActiveVolume {
 public:
  virtual ~NTFSActiveVolume() = default;
  // Whether the volume is activated and not yet deactivated.  Takes the
  // volume's own lock.
  virtual bool isActive() const = 0;
};

// The hook: a function called with the volume whose activation failed, and
// a context that the slot keeps alive until the hook is replaced.
using ActivationFailureFn = void (*)(NTFSActiveVolume* volume, void* context);

// Replaces the hook; the earlier context is released (outside the slot's
// lock).  A null function empties the slot.
void InstallActivationFailureHook(ActivationFailureFn fn, std::shared_ptr<void> context);

// Calls the hook, if one is set, with the volume (outside the slot's lock).
void CallActivationFailureHook(NTFSActiveVolume* volume);

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_ACTIVE_VOLUME_H_
