// The disk lab: Linux stand-ins for the disk services and system tools that
// the helper and the app drive (disk listing and facts, mount, unmount,
// eject), doing the same work for real over loop devices.
//
// Decisions, for every file in this folder:
// - Registry: a library over a state folder, not a daemon.  The folder is
//   /run/qntfs-lab unless the environment variable QNTFS_LAB_STATE names
//   another one (tests do).  Running as root, the folder must be owned by
//   root and writable by nobody else; otherwise every command refuses to
//   run, since the records name devices the lab detaches.  One file per
//   disk, diskN.json; a lock file serialises changes between processes.
// - Device names: a plugged image becomes the whole disk diskN, attached to a
//   loop device with its partitions scanned (`losetup -P`); partition M of the
//   disk is diskNsM and the kernel's loopXpM.  The partition table is read by
//   our own code (partition_table.h: MBR primaries and logical drives, and
//   GPT) so that the numbering and the content names do not depend on the
//   kernel.
// - Each disk carries a declared profile (usb, internal or image) that gives
//   the connection facts a real bus would (Internal, Removable, BusProtocol).
//   The profile is a simulation, and says so in `qntfs-lab list`.  The media
//   name is the name of the file the loop device reads (MediaNameOf), so
//   that people tell lab disks apart; every event of a disk carries it.
// - NTFS label and serial number come from the project's own reader, run as
//   the program qntfs-rdr (the lab may not include the reader: see
//   scripts/check_layers.py).  The volume UUID is "514E5446-5300-4000-"
//   followed by the serial number (4 + 12 hexadecimal digits), the form the
//   module gives its volumes.  ext4, exFAT and FAT are told by signature.
// - Mounts are read from /proc/self/mountinfo, never from statfs calls that
//   could wait on a hung FUSE file system.
// - The lab touches only what it created: a loop device is detached only
//   while its backing file is still the recorded image, and only mounts
//   whose source is one of the lab's devices are unmounted.
// - This machine's kernel has no partition parsers, so the lab adds the
//   partitions its reader finds to the loop device itself (BLKPG).
// - Programs (installed into libexec/quillmere-lab, the folder the helper's
//   tool table is to point at): qntfs-lab, diskutil (info, list, mount,
//   unmount, eject), hdiutil (info), launchctl (asuser), the simulated
//   mdutil, tmutil, security, kmutil and pluginkit, and mount, fsck_fskit and newfs_fskit,
//   which check their arguments and exec the module's mount.qntfs,
//   fsck.qntfs and mkfs.qntfs (exit 69 "Unable to invoke task" when the
//   module program is missing).  diskutil eraseDisk and eraseVolume write
//   tables with sfdisk and format through newfs_fskit or Debian's mkfs
//   tools (erase.h); an erase re-reads the table with our reader and logs
//   "disappeared" for the old partitions and "appeared" for the new ones.  The module programs are found through
//   $QNTFS_LAB_MODULE_BIN, else beside the running program.
// - Events: plug and unplug append "appeared" and "disappeared" lines (disk
//   first on arrival, partitions first on removal) to <state>/events.jsonl;
//   a subscriber keeps its byte offset and reads on (Lab::eventsSince).  The
//   append is the push: subscribers wait on inotify for writes to the log
//   (the app's followers: QuillmereCore/lab_event_log_wake.h), no polling.
// - Power and screen (simulated): `qntfs-lab sleep`, `can-sleep` and `wake`
//   append power events to <state>/power.jsonl (the file the helper's
//   power-event watcher reads) and wait for the helper's acknowledgement;
//   `qntfs-lab lock` and `unlock` write <state>/screen, and `qntfs-lab
//   console USER` makes USER the owner of <state>/console, the console user
//   (console.h).
// - Names: everything lives in namespace qm::disklab.
//
// - Arbitration (arbitration.h): approvers on Unix sockets in the state
//   folder answer the system automount's approval requests and may dissent;
//   claims are files; `plug --automount` runs the simulated system automount.
//
// - Mount changes: every change of a lab device's mount point, whoever made
//   it, is logged as "changed" by the lab's tools after their own mounts and
//   by `qntfs-lab watch` (Lab::noteMountChanges); `diskutil mount` asks the
//   approvers first, as the system's mount does.
//
// - Simulated tools (simulated_tools.h): mdutil, tmutil, security, kmutil
//   and pluginkit answer from state files in the lab's folder; Linux has
//   none of those facilities, and each says so in its --help.
//
// - Programs the lab runs (losetup, sfdisk, the mkfs tools, the module's
//   programs, lsof) go through the platform process runner (run_tool.h).
//
// Not built yet (XXX): /dev/diskN nodes (the tools take /dev/diskN names and
// map them themselves).

#ifndef QM_DISKLAB_DISKLAB_H_
#define QM_DISKLAB_DISKLAB_H_

#include "disklab/registry.h"

#endif  // QM_DISKLAB_DISKLAB_H_
