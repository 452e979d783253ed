// Whether a device or image is mounted, on Linux.
//
// The checker refuses to write a volume that is mounted, and opens a mounted
// one read-only.  On Linux a volume can be mounted under another name than the
// one the checker was given: through a loop device backed by the image file,
// or by a FUSE file system (ntfs-3g, our own mount host) whose source is the
// image file.  So an entry of the mount table names our volume when:
//   - its device number (maj:min) is that of our block device, or its source
//     is our block device;
//   - its device is a loop device whose backing file is our image;
//   - its source is a path to our image (FUSE mounts of a file);
//   - our device is a loop device, and the entry names the image behind it
//     in one of the ways above (its path, another loop device over it).
// Files are compared by device and inode, not by name.

#ifndef QM_FSCK_FSCK_MOUNT_H_
#define QM_FSCK_FSCK_MOUNT_H_

enum fsck_mount_state {
  FSCK_NOT_MOUNTED = 0,
  FSCK_MOUNTED_RW = 1,
  FSCK_MOUNTED_RO = 2,
  FSCK_MOUNT_UNKNOWN = 3,  // the mount table could not be read, or was empty
};

// mountinfo and sys_dev_block are for tests; pass nullptr for
// /proc/self/mountinfo and /sys/dev/block.
fsck_mount_state fsck_mount_state_of(const char* path, const char* mountinfo,
                                     const char* sys_dev_block);

#endif  // QM_FSCK_FSCK_MOUNT_H_
