// The mount helper: plays the framework daemon for one device and one mount.
//
//   mount.qntfs [-o OPTIONS] [-n] [-s] [-v] DEVICE-OR-IMAGE MOUNTPOINT [-o OPTIONS]
//
// (the argument order of mount(8)'s helpers, so `mount -t qntfs` finds it
// as /sbin/mount.qntfs).  It opens the device read-only, asks the module's
// file system to probe and load it, activates the volume with the mount's
// options, mounts it, and serves it through FUSE (fuse_host.h).  Unless
// told to stay in the foreground it returns once the mount is up (the work
// goes on in a detached child) or with the reason it could not mount.
// Unmounting (umount, or the process ending by a signal) unmounts and
// deactivates the volume, reclaims the items still held and unloads.
//
// Options (-o, comma-separated): the host's own ones
//   foreground      stay attached (the log keeps going to stderr)
//   debug           libfuse's request trace (implies foreground)
//   allow_other     let other users in (off by default)
//   offload=0|1     emulate kernel-offloaded reads and overwrites (default 1)
//   max_threads=N   FUSE worker threads, 1 to 64 (default 4)
//   uid=N, gid=N    the owner and group every file and directory shows
//                   (default: the user who mounts)
//   umask=M         octal permission bits every file and directory lacks
//                   (default 022); fmask=M and dmask=M the same for files
//                   only and directories only (umask sets both: the last
//                   one given wins).  Symbolic links show 0777.
// and kernel flags (noatime, nodiratime, relatime, noexec, sync, dirsync)
// are passed to the kernel; every option except the host's own also reaches
// the volume's activation as "-o LIST".  The mount is always
// default_permissions,nosuid,nodev: the kernel checks every access
// against the owners and modes shown.  Root's mount given any of uid, gid,
// umask, fmask or dmask lets every user in (allow_other), as a kernel
// file system would: the modes decide.  NTFS keeps no POSIX owners or
// modes, so chmod and chown that the kernel lets through succeed and
// change nothing (the README says so).  The device is opened for writing only
// when "rw" is among the options (the last of "ro" and "rw" wins): the mount
// is then read-write unless the volume asks to be read-only; without "rw"
// it is read-only.  A device that cannot be written (a write-protected
// medium) is mounted read-only with a warning.
//
// One writer per volume: a read-write mount claims the device (O_EXCL on a
// block device, an advisory lock on an image, loop devices resolved to
// their images; platform/blockdev/blockdev_claim.h) and refuses while
// another writer has it or the mount table shows it mounted read-write
// elsewhere.
//
// A read-write mount by root of a block device is a FUSE block-device
// mount (type fuseblk.qntfs): umount returns only once the volume is
// written out, marked clean and unloaded and the device let go.  An image
// is attached to a loop device of its own for that (it clears itself when
// the mount goes; the mount table names the loop device).  Without root, or
// without loop devices, the mount is a plain FUSE mount, whose unmount the
// kernel finishes at once while this process still writes: a warning says
// so, and the device is safe to detach once the process has ended.
//
// Exit status: 0 mounted (or unmounted cleanly in the foreground), 1 bad
// usage, 32 the mount failed; the reason is printed on stderr as
// "mount.qntfs: ...".

#ifndef QM_PLATFORM_FSKIT_FUSE_FUSE_MOUNT_H_
#define QM_PLATFORM_FSKIT_FUSE_FUSE_MOUNT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/fskit_filesystem.h"

namespace qm::fskit::fuse {

struct MountArguments {
  std::string device;
  std::string mountpoint;
  std::vector<std::string> volumeOptions;  // handed to the activation as -o
  std::vector<std::string> kernelOptions;
  bool foreground = false;
  bool debug = false;
  bool allowOther = false;
  bool offloadedIO = true;
  unsigned maxThreads = 4;  // FUSE worker threads
  std::optional<uint32_t> uid, gid;              // shown owner and group
  std::optional<uint16_t> fmask, dmask;          // permission bits taken away (umask= sets both)
  bool fake = false;  // -f: do everything but mount
};

// Parses the helper's command line; false with a message in *error.
bool ParseMountArguments(const std::vector<std::string>& args, MountArguments* out,
                         std::string* error);

using FileSystemFactory = std::function<std::shared_ptr<UnaryFileSystem>()>;
// Whether the system's mount table shows a device or image mounted
// read-write under any name (the module's answer; optional).
using MountedReadWrite = std::function<bool(const std::string& path)>;

// The whole helper; returns the exit status, except that the calling
// process of a detached mount that came up ends there with status 0 (the
// mount's process is its child).
int MountMain(int argc, char** argv, const FileSystemFactory& make,
              const MountedReadWrite& mountedReadWrite = {});

// Runs the framework's sequence in this process (no fork): claim, open,
// probe, load, activate, mount, serve until unmounted, then tear down.
// `ready` (optional) is called once the mount is up.  Returns the exit
// status.
int RunMount(const MountArguments& args, const FileSystemFactory& make,
             const std::function<void()>& ready, const MountedReadWrite& mountedReadWrite = {});

// Ends the process on the module's request (a watchdog that gives up): the
// mount of this process, if any, is detached first so that no dead mount
// point is left behind; then the process exits with `status`.
[[noreturn]] void EmergencyExit(int status);

}  // namespace qm::fskit::fuse

#endif  // QM_PLATFORM_FSKIT_FUSE_FUSE_MOUNT_H_
