// What the module glue takes from its surroundings, in one place so that
// tests can replace it: the clock that its watches run on, the way the
// process ends, and the question whether a device is in the system's mount
// table.  Also the module's log subsystem and its loggers.
//
// Threading: set the environment before any volume or file system exists
// (tests do it in SetUp, the mount helper at start); afterwards it is only
// read.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_GLUE_H_
#define QM_QUILLMERENTFSMODULE_NTFS_GLUE_H_

#include <functional>
#include <string>

#include "platform/clock/clock.h"
#include "platform/log/log.h"

namespace qm::module {

inline constexpr const char* kLogSubsystem = "com.marrowbylabs.quillmere.ntfsmodule";

// Loggers of the categories "mount", "check" and "format".
const log::Logger& MountLog();
const log::Logger& CheckLog();
const log::Logger& FormatLog();

// Mount state of a device path (the answer of deviceMountState).
enum MountState : int { kNotMounted = 0, kMounted = 1, kMountStateUnknown = 2 };

// How the system holds a device: the answer of deviceUse.
enum class DeviceUse { kFree, kMountedReadOnly, kMountedReadWrite, kUnknown };

struct GlueEnvironment {
  // The clock of the load watch and the activation watchdog (their queues'
  // timers, the load time and the activation time).
  clock::Clock* clock = &clock::SystemClock();
  // Ends the process with a status.  Default: flush and _exit.  The mount
  // helper detaches its mount first.
  std::function<void(int)> exitProcess;
  // Whether a device path ("/dev/disk4s1", or an image's path) is mounted.
  // Default: the system's mount table (DeviceMountState below).
  std::function<int(const std::string&)> deviceMountState;
  // Whether a device or image is mounted anywhere in the system, under any
  // name (a loop device over the image, another process's mount), and how.
  // The check and format requests ask it before they touch the device.
  // Default: SystemDeviceUse below.
  std::function<DeviceUse(const std::string&)> deviceUse;
  // Told the outcome of every check of the load watch and of the activation
  // watchdog ("loadwatch: ...", "orphan: ..."), after it has acted; for
  // tests, which cannot otherwise see a check that decides to do nothing.
  std::function<void(const std::string&)> watchObserver;
};

// Tells the environment's watch observer, if there is one.
void ObserveWatch(const std::string& outcome);

// The process's environment (defaults filled in).
GlueEnvironment& Environment();
// Restores the defaults (tests).
void ResetEnvironment();

// Ends the process through the environment.
void ExitProcess(int status);

// The default mount-state question over a mount table read from `path`:
// unknown when it cannot be read, is empty, or has no entry mounted on "/";
// mounted when an entry's source is exactly the device path.
int DeviceMountState(const std::string& devicePath,
                     const std::string& mountTable = "/proc/self/mountinfo");

// The default deviceUse: the system's mount table, entries matched to the
// device by its identity (device number, inode, a loop device's backing
// file), as the checker does; kUnknown when the table cannot be read.
DeviceUse SystemDeviceUse(const std::string& devicePath);

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_GLUE_H_
