// The kernel's printf: formatted text goes to the unified log (subsystem
// "com.marrowbylabs.quillmere.ntfsmodule", category "kext", default level)
// and to standard output.

#ifndef QM_KVFS_KSHIM_LOG_H_
#define QM_KVFS_KSHIM_LOG_H_

// Formats at most 1023 characters (longer text is cut); answers the length
// formatting reported.
int kshim_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // QM_KVFS_KSHIM_LOG_H_
