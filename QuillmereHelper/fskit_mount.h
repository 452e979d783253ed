// The pieces every FSKit mount of the helper uses: who sits at the
// console, how a tool is run as that user, the mount command line, the
// mount points under the volumes root, the re-run while FSKit is not ready,
// the read-write refusal test, the module-fault test, and the repair that
// runs before a mount of a volume that is not clean.
//
// Mount points: "<volumes root>/" + a safe name made from the volume's
// label ("/" becomes ":"; NUL and the other control characters are
// dropped, so a label cannot add a path step, end a line of a mount table
// or a log, or name "." or ".."; at most 200 characters and at most 250
// bytes, cut on a character boundary, so that the name with " 9999" still
// fits the 255 bytes a file name may have).  An existing folder is reused
// only when the mount table has nothing at that path (looked up there
// first, so a path with a mounted, maybe hung, file system is never
// lstat'ed), it is a root-owned directory (not a link), lives on the
// volumes root's own device, and is empty.
//
// The module-fault test reads the "qntfs.stats" attribute of a mount point
// on a thread of its own and waits at most 2 s for it: a hung FUSE server
// cannot hold up an unmount.  A read that does not come back in time reads
// as "not poisoned" (and leaves that thread blocked in the kernel until the
// server answers or goes away).
//
// Every tool run goes through the ToolRunner; nothing here keeps state
// between calls.

#ifndef QM_QUILLMEREHELPER_FSKIT_MOUNT_H_
#define QM_QUILLMEREHELPER_FSKIT_MOUNT_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/helper_configuration.h"
#include "QuillmereHelper/tool_runner.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/tool_check.h"

namespace qm::helper {

inline constexpr int kFSKitNotReady = 69;
inline constexpr size_t kMountPointNameCharacters = 200;
inline constexpr size_t kMountPointNameBytes = 250;
inline constexpr int kMountPointNames = 10000;
inline constexpr const char* kNotReadyNotice = "FSKit was not ready for this volume yet; trying the mount again.";
inline constexpr const char* kReadOnlyFallbackNotice =
    "Read-write was refused (Windows did not close this volume fully: hibernation, Fast Startup or an open "
    "journal; or the device is read-only); mounting read-only.";

// Time on the process's monotonic clock (platform/clock): the uptime
// `seconds` from now, the seconds left until such a point (never below 0),
// and a plain wait.
uint64_t uptimeAfter(double seconds);
double secondsUntil(uint64_t uptime);
void pauseSeconds(double seconds);

// The refusal of a device node that is missing (MD-M123) or not a block
// device (MD-X104; MD-M104 for another stat error), with `text`.
std::optional<helperkit::HelperEvent> blockDeviceRefusal(const std::string& path, const std::string& text);

// The owner of the console file when that is not root; none otherwise.
std::optional<uid_t> consoleUserID(const std::string& consolePath);

// With a user: launchctl asuser UID /usr/bin/env SUDO_UID=UID tool args...;
// without one: the tool and its arguments unchanged.
ToolProbe asConsoleUser(std::optional<uid_t> uid, const std::string& launchctl, const std::string& tool,
                        const std::vector<std::string>& arguments);

// -F -t qntfs -o rw|rdonly /dev/<device> <mount point>
std::vector<std::string> fskitMountArguments(const std::string& device, const std::string& mountPoint,
                                             bool readOnly);

// The safe last step of a mount point for a volume label (see above).
std::string mountPointName(const std::string& volumeName);
// root + "/" + name, and " <index>" for an index above 0.
std::string mountPointPath(const std::string& volumesRoot, const std::string& volumeName, int index);
bool isReusableMountPoint(const std::string& path, const std::string& volumesRoot,
                          const std::vector<MountEntry>& mounts);
// The created or reused mount point; throws UpdateError MD-M117.
std::string makeMountPoint(const std::string& volumesRoot, const std::string& volumeName,
                           const std::vector<MountEntry>& mounts);

// A run that started, exited non-zero, was not killed, and printed
// "Read-only file system" (any letter case).
bool outputRefusedReadWrite(const helperkit::ToolCheck& run, const std::vector<std::string>& lines);

// Whether the FSKit module serving the volume at `path` recorded a fatal
// error (bounded read, see above).
bool isPoisonedFSKitMount(const std::string& path, const std::vector<MountEntry>& mounts);

// A volume left mounted by a module the console user switched off: the
// module report says so for the console user, the mount at `path` is an
// FSKit one, and its statistics attribute cannot be read (bounded read).
bool isOrphanedFSKitMount(const std::string& path, const std::vector<MountEntry>& mounts,
                          const std::string& consolePath, const std::string& moduleReportPath);

// The sorted, distinct command names of the processes holding files open
// under `path` (lsof's -F c field output), or none when the answer cannot
// be trusted (not exit 0 or 1, killed, 4096 names or more, an empty name).
// One run takes at most min(limit, 10 s).
std::optional<std::vector<std::string>> openFileHolders(const ToolRunner& runner, const ToolProbe& lsof,
                                                        const std::string& path, double limit);

// Whether a process name (as lsof gives it) is one of Spotlight's
// indexing processes, compared exactly.
bool isSpotlightProcess(const std::string& name);

// The output lines of one mount, shared with the runner's reader thread.
class LineLog {
 public:
  void append(const std::string& line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> stored_;  // guarded by mu_
};

// Runs FSKit mounts and checks for one request.
class FSKitMounter {
 public:
  FSKitMounter(const HelperConfiguration& configuration, const ToolRunner& runner)
      : configuration_(configuration), runner_(runner) {}

  // Makes the mount point, runs the mount as the console user with at most
  // `reruns` re-runs while FSKit is not ready, removes the mount point after
  // a failed run that did not get stuck.  Throws UpdateError MD-M117 (no
  // mount point) or MD-M103 (nobody at the console).
  helperkit::ToolCheck mount(const std::string& device, const std::string& volumeName, bool readOnly,
                             int reruns, const process::LineHandler& onLine, double limit) const;

  // The checker's probe (-q) of the raw device: exit 3 means "needs a
  // repair or a journal replay".
  helperkit::ToolCheck probe(const std::string& devicePath) const;

  struct RepairInput {
    helperkit::ToolCheck firstMount;
    bool readOnlyAsked = false;
    std::string device;      // diskNsM
    std::string volumeName;  // for the mount point
    double repairLimit = 1680;
    double mountLimit = 1800;
  };
  // The repair-before-mount decision table; throws what mount() throws for
  // the read-write mount after a repair.
  helperkit::ToolCheck repairBeforeMount(const RepairInput& in, const process::LineHandler& onLine) const;

 private:
  const HelperConfiguration& configuration_;
  const ToolRunner& runner_;
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_FSKIT_MOUNT_H_
