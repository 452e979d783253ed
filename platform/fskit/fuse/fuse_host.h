// The FUSE host: serves an activated framework volume as a real mount through
// the libfuse3 low-level API, playing the part of the framework daemon and
// of the kernel's side of kernel-offloaded I/O.
//
// Requests become the volume's operations (fskit_volume.h); each handler
// sends exactly one FUSE reply, from the volume's reply callback, and that is
// the only place where platform errno values become Linux ones (HostErrno).
//
//   lookup            lookupItem (with an extent packer when offloaded I/O
//                     is on: the extents are kept with the node)
//   forget(_multi)    exact lookup counts; at zero, reclaimItem
//   getattr, setattr  getAttributes, setAttributes
//   readlink          readSymbolicLink
//   opendir, readdir  enumerateDirectory: the FUSE offset is the volume's
//                     cookie (the end cookie, all ones, travels as INT64_MAX),
//                     the verifier lives in the directory handle, the packer
//                     is full when the reply buffer is
//   readdirplus       read-only mounts, every listing: enumerateDirectory
//                     with attributes for callers that look at entries
//                     (fuse_listing.h); each real entry gets a node that
//                     knows its directory and name, and its item is looked
//                     up by that name only when a request needs it (so
//                     "ls -l" costs no lookup per name).  Other callers
//                     (find) get names and types alone, without nodes
//   open, read        for items that allow offloaded I/O: the extents from
//                     the lookup or from blockmapFile, clipped to the file
//                     size and the device, read (spliced) straight from the
//                     device, holes as zeros; otherwise the volume's read
//   statfs            volumeStatistics
//   *xattr            the volume's extended attributes under the "user."
//                     namespace: "user.X" is the volume's "X"
//   write             on a read-write mount, overwrites inside a file that
//                     allows offloaded I/O: blockmapFile for writing, the
//                     bytes straight to the device, completeIO (the volume
//                     drops its cached pages of the range around it); other
//                     writes, and any the completion leaves outside the
//                     file, the volume's write.  One write of a file at a
//                     time (a truncation waits too)
//   changes           create, mkdir, mknod, symlink, link, unlink, rmdir,
//                     rename, write: the volume's operations (mknod of any
//                     kind but a regular file is the volume's to refuse;
//                     rename with RENAME_NOREPLACE looks the new name up
//                     first, RENAME_EXCHANGE is EINVAL; open(O_TRUNC)
//                     arrives as a size change; unlink and rmdir take
//                     their item from the kernel's lookup of the name just
//                     before while no name of the directory changed since,
//                     else look the name up)
//   fsync, fsyncdir   synchronize, waiting: everything written is durable
//                     (a close syncs nothing: the volume writes out what is
//                     left when it has been idle a moment, and marks itself
//                     clean)
//   readdir           a listing whose directory changed under it (the
//                     volume's invalid-cookie error) goes on at the same
//                     cookie with a fresh verifier
//   destroy           (block-device mounts, at unmount) serving ends and
//                     the answer is held until the caller has written the
//                     volume out and let go of the device (HeldDestroy):
//                     umount(8) returns only then
//   (no request)      a second after the last request the request loop
//                     runs the host's own registry of idle give-backs
//                     (fskit_idle.h), handed to the volume
//                     (IdleGiveBackOperations) while the host lives
//
// Read-write mounts list names only (no readdirplus), never keep a file's
// pages or a listing from one open to the next, and read every file
// through the volume: the newest bytes may still be in its caches.  They
// let the kernel keep a file's name under one spelling, and a new file's
// attributes until it changes them, and make every kept name stale at once
// when a file's name changes under another spelling (fuse_host.cpp, "names
// of files the kernel keeps").  The handshake takes FUSE_HANDLE_KILLPRIV_V2,
// which libfuse does not know (Host::DeviceWritev).
// Nodes: the FUSE node id of an item is a handle of this table (never
// reused; 1 is the root); one node per item object, with the kernel's
// lookup count; on read-only mounts also one node per file identifier, so
// that hard links listed under several names are one inode.  The item's framework reference count follows the node's
// count, so a volume's reclaim (Item::tryReclaim) refuses an item that a
// lookup handed out again while its forget was on the way.
//
// Ownership: an item whose volume says uid/gid 99 ("unknown": the volume
// keeps no owners) shows the configured owner and group (the mount's owner
// unless told otherwise) and the configured modes; a change of owner or
// mode reaches the volume, which keeps neither, so it succeeds and changes
// nothing.  The kernel checks permissions against what is shown
// (default_permissions); the mount is nosuid,nodev.

#ifndef QM_PLATFORM_FSKIT_FUSE_FUSE_HOST_H_
#define QM_PLATFORM_FSKIT_FUSE_FUSE_HOST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fskit/fskit_resource.h"
#include "platform/fskit/fskit_volume.h"

namespace qm::fskit::fuse {

struct HostConfig {
  std::string mountpoint;
  std::string fsname;           // the source shown in the mount table: the device path
  std::string subtype = "qntfs";
  // Mount as a FUSE block device ("fuseblk"; fsname must then be the block
  // device's path): the kernel opens the device exclusively for as long as
  // it is mounted, and an unmount waits for the host's answer to its
  // DESTROY request (see HeldDestroy).  Needs root.
  bool blockDevice = false;
  bool readOnly = true;         // mount read-only in the kernel
  bool allowOther = false;
  bool debug = false;           // libfuse's request trace on stderr
  bool offloadedIO = true;      // emulate kernel-offloaded reads and overwrites
  uint32_t ownerUid = 0;        // the mount's owner
  uint32_t ownerGid = 0;
  // What the items of a volume that keeps no owners show (see Ownership
  // above): this owner and group, and 0777 less the mask of their kind
  // (symbolic links 0777).
  uint32_t itemUid = 0;
  uint32_t itemGid = 0;
  uint16_t fileMask = 022;
  uint16_t dirMask = 022;
  double entryTimeout = 10.0;   // seconds the kernel may keep names and attributes
  double attrTimeout = 10.0;
  double directoryTimeout = 10.0;  // the same for directories, name and attributes
  // Read-write mounts: seconds the kernel may keep a file's name under the
  // one spelling the host follows (0: files' names follow entryTimeout).
  double keptNameTimeout = 0.0;
  // Worker threads at most (fuse_loop.h): a lone caller is served by two
  // in turn, parallel callers by up to this many.
  unsigned maxThreads = 4;
  std::vector<std::string> kernelOptions;  // more -o options for the kernel (noatime, ...)
};

class Host;

// The kernel's DESTROY request of a block-device mount that is being
// unmounted: umount(8) returns only once it is answered.  The host answers
// it only when told to, so that the volume can be written out and the
// device let go first; the connection stays open until then (a descriptor
// of its own, which outlives the host).  Answered when it goes, at the latest.
class HeldDestroy {
 public:
  HeldDestroy() = default;
  ~HeldDestroy() { Answer(); }
  HeldDestroy(HeldDestroy&& other) noexcept;
  HeldDestroy& operator=(HeldDestroy&& other) noexcept;
  HeldDestroy(const HeldDestroy&) = delete;
  HeldDestroy& operator=(const HeldDestroy&) = delete;

  bool held() const { return fd_ >= 0; }
  // Sends the answer and closes the connection: the kernel finishes the
  // unmount.  Nothing when nothing is held.
  void Answer();

 private:
  friend class FuseHost;
  int fd_ = -1;
  std::vector<uint8_t> answer_;
};

// The host of one mount.  Create, Mount, Serve (until unmounted or asked to
// stop), then Unmount; TakeItems gives back the items the kernel still held,
// for the caller's reclaim.
class FuseHost {
 public:
  FuseHost(VolumePtr volume, ItemPtr root, std::shared_ptr<BlockDeviceResource> device,
           HostConfig config);
  ~FuseHost();
  FuseHost(const FuseHost&) = delete;
  FuseHost& operator=(const FuseHost&) = delete;

  // Mounts on the mount point: 0, or a Linux errno (with a message on
  // stderr from libfuse).
  int Mount();
  // Serves requests until the mount goes away or Stop() is called; installs
  // handlers for SIGINT, SIGTERM and SIGHUP that stop it.  0 or a Linux errno.
  int Serve();
  // Asks Serve to return (async-signal-unsafe; from any thread).
  void Stop();
  // Detaches the mount if it is still attached.  Safe to call more than once,
  // and from an emergency path while Serve runs.
  void Unmount();

  // The items the kernel still held when serving ended (the root excluded);
  // their framework references are given back first.
  std::vector<ItemPtr> TakeItems();

  // After Serve: the kernel's DESTROY request when one came (a block-device
  // mount being unmounted; serving ends with it), else nothing held.  While
  // it is held the mount is the kernel's to detach: Unmount does nothing.
  HeldDestroy TakeHeldDestroy();

  // Counts for tests: nodes in the table (the root excluded).
  size_t NodeCount() const;

 private:
  std::unique_ptr<Host> host_;
};

}  // namespace qm::fskit::fuse

#endif  // QM_PLATFORM_FSKIT_FUSE_FUSE_HOST_H_
