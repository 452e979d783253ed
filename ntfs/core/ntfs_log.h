// The driver's log lines: "NTFS-fs error (device <dev>, pid <pid>): <fn>(): <msg>"
// (or "NTFS-fs warning ..."), without the device when no mount is known, sent
// through the kernel printf (category "kext").

#ifndef QM_NTFS_CORE_NTFS_LOG_H_
#define QM_NTFS_CORE_NTFS_LOG_H_

struct mount;

// `function` is the name of the function where the event happened (an empty
// name when null).  The message is cut to 1023 characters.
void ntfs_log_error(const char* function, struct mount* mp, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ntfs_log_warning(const char* function, struct mount* mp, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif  // QM_NTFS_CORE_NTFS_LOG_H_
