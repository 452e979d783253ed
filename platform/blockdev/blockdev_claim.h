// One writer per volume: the claim a program takes on a device or image
// before it writes, and the loop devices an image mount goes through.
//
// One volume goes by many names (a symbolic link, the loop device over an
// image, the image behind a loop device), so a claim is taken on what the
// names stand for, not on the name:
//  - a block device is opened with O_EXCL: that fails while the kernel has
//    it mounted (a FUSE block-device mount included) or another program
//    holds it so (ntfs-3g does).  The open also carries an advisory lock
//    (flock), which our own programs take too: it covers the moment when a
//    block-device mount gives up its O_EXCL open for the kernel's claim.
//  - an image file is locked with flock (our programs and the command-line
//    checker take the same lock); and every loop device whose backing file
//    is this image (same device and inode) must be free: one that is held
//    exclusively (mounted, or opened so by another program) is in use,
//    unless it is read-only.
//  - a loop device also claims its backing file, as above.
// Programs that take no lock and open no device exclusively (ntfs-3g on an
// image file) are not seen here; the mount table shows them (the checker's
// mount state, which the callers ask too).
//
// Thread-compatible; a claim is released when it goes.

#ifndef QM_PLATFORM_BLOCKDEV_BLOCKDEV_CLAIM_H_
#define QM_PLATFORM_BLOCKDEV_BLOCKDEV_CLAIM_H_

#include <string>

namespace qm::blockdev {

class WriteClaim {
 public:
  WriteClaim() = default;
  ~WriteClaim() { Release(); }
  WriteClaim(WriteClaim&& other) noexcept;
  WriteClaim& operator=(WriteClaim&& other) noexcept;
  WriteClaim(const WriteClaim&) = delete;
  WriteClaim& operator=(const WriteClaim&) = delete;

  // Claims `path` (followed through symbolic links).  0; Q_EBUSY while
  // another writer has it, with `*holder` saying what holds it ("mounted, or
  // opened exclusively by another program", "locked by another program",
  // "in use through /dev/loop3"); or the platform errno of a failed stat or
  // open (the caller's own open then says more).  Any claim held before is
  // released first.
  int Take(const std::string& path, std::string* holder);

  // Lets go of the exclusive open of a block device and keeps the advisory
  // locks: the kernel opens the device exclusively itself when it mounts it
  // as a FUSE block device, and refuses while anyone else holds it so.
  void YieldExclusiveOpen();

  // The image file's descriptor (opened for reading and writing when it
  // could be), which carries the lock: a loop device attached over it keeps
  // the lock for as long as the loop device lives.  -1 for a block device.
  int imageDescriptor() const { return image_fd_; }

  bool held() const { return device_fd_ >= 0 || lock_fd_ >= 0 || image_fd_ >= 0; }
  void Release();

 private:
  int device_fd_ = -1;  // a block device, opened with O_EXCL
  int lock_fd_ = -1;    // a block device, opened plainly, with the advisory lock
  int image_fd_ = -1;   // the image (or a loop device's backing file), with the lock
};

// Attaches an image to a free loop device that clears itself when its last
// user closes it.  `fd` is the image open for reading and writing (or only
// reading: the loop device is then read-only).  0 with the device's path
// in `*device` and a descriptor of it, opened for reading and writing, in
// `*loop_fd`; or the platform errno (EPERM without the privilege, ENODEV
// without loop devices).
int AttachLoopDevice(int fd, const std::string& name, std::string* device, int* loop_fd);

// AttachLoopDevice's two steps, for a caller that attaches the image while it
// does other work: ReserveLoopDevice names a free loop device and opens it
// for reading and writing (0 with its path in `*device` and the descriptor
// in `*loop_fd`, or the platform errno); ConfigureLoopDevice attaches the
// image (`fd`, named `name`) to it, to clear itself when its last user
// closes it (0, Q_EBUSY when another program attached something to it
// first, or another platform errno).  Nothing holds a reserved device for
// the caller until it is attached.
int ReserveLoopDevice(std::string* device, int* loop_fd);
int ConfigureLoopDevice(int loop_fd, int fd, const std::string& name);

}  // namespace qm::blockdev

#endif  // QM_PLATFORM_BLOCKDEV_BLOCKDEV_CLAIM_H_
