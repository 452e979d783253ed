// The platform's errno numbers.
//
// The file-system layers (reader, kernel emulation, on-disk code, driver,
// checker) return these values, never the host's: the numbers are the ones the
// original platform uses (EAGAIN 35, ENOTSUP 45, ELOOP 62, ...), and callers,
// statistics and user-visible texts depend on them.  Translation to and from
// the host (Linux) happens only at the edges: device syscalls coming in, FUSE
// replies and command-line messages going out.
//
// The names carry a Q_ prefix because <errno.h>, which every C++ library
// header may pull in, already defines E* macros with Linux's numbers.

#ifndef QM_PLATFORM_ERRNO_QERRNO_H_
#define QM_PLATFORM_ERRNO_QERRNO_H_

enum : int {
  Q_EPERM = 1,
  Q_ENOENT = 2,
  Q_ESRCH = 3,
  Q_EINTR = 4,
  Q_EIO = 5,
  Q_ENXIO = 6,
  Q_E2BIG = 7,
  Q_ENOEXEC = 8,
  Q_EBADF = 9,
  Q_ECHILD = 10,
  Q_EDEADLK = 11,
  Q_ENOMEM = 12,
  Q_EACCES = 13,
  Q_EFAULT = 14,
  Q_ENOTBLK = 15,
  Q_EBUSY = 16,
  Q_EEXIST = 17,
  Q_EXDEV = 18,
  Q_ENODEV = 19,
  Q_ENOTDIR = 20,
  Q_EISDIR = 21,
  Q_EINVAL = 22,
  Q_ENFILE = 23,
  Q_EMFILE = 24,
  Q_ENOTTY = 25,
  Q_ETXTBSY = 26,
  Q_EFBIG = 27,
  Q_ENOSPC = 28,
  Q_ESPIPE = 29,
  Q_EROFS = 30,
  Q_EMLINK = 31,
  Q_EPIPE = 32,
  Q_EDOM = 33,
  Q_ERANGE = 34,
  Q_EAGAIN = 35,
  Q_EWOULDBLOCK = Q_EAGAIN,
  Q_EINPROGRESS = 36,
  Q_EALREADY = 37,
  Q_ENOTSOCK = 38,
  Q_EDESTADDRREQ = 39,
  Q_EMSGSIZE = 40,
  Q_EPROTOTYPE = 41,
  Q_ENOPROTOOPT = 42,
  Q_EPROTONOSUPPORT = 43,
  Q_ESOCKTNOSUPPORT = 44,
  Q_ENOTSUP = 45,
  Q_EPFNOSUPPORT = 46,
  Q_EAFNOSUPPORT = 47,
  Q_EADDRINUSE = 48,
  Q_EADDRNOTAVAIL = 49,
  Q_ENETDOWN = 50,
  Q_ENETUNREACH = 51,
  Q_ENETRESET = 52,
  Q_ECONNABORTED = 53,
  Q_ECONNRESET = 54,
  Q_ENOBUFS = 55,
  Q_EISCONN = 56,
  Q_ENOTCONN = 57,
  Q_ESHUTDOWN = 58,
  Q_ETOOMANYREFS = 59,
  Q_ETIMEDOUT = 60,
  Q_ECONNREFUSED = 61,
  Q_ELOOP = 62,
  Q_ENAMETOOLONG = 63,
  Q_EHOSTDOWN = 64,
  Q_EHOSTUNREACH = 65,
  Q_ENOTEMPTY = 66,
  Q_EPROCLIM = 67,
  Q_EUSERS = 68,
  Q_EDQUOT = 69,
  Q_ESTALE = 70,
  Q_EREMOTE = 71,
  Q_EBADRPC = 72,
  Q_ERPCMISMATCH = 73,
  Q_EPROGUNAVAIL = 74,
  Q_EPROGMISMATCH = 75,
  Q_EPROCUNAVAIL = 76,
  Q_ENOLCK = 77,
  Q_ENOSYS = 78,
  Q_EFTYPE = 79,
  Q_EAUTH = 80,
  Q_ENEEDAUTH = 81,
  Q_EPWROFF = 82,
  Q_EDEVERR = 83,
  Q_EOVERFLOW = 84,
  Q_EBADEXEC = 85,
  Q_EBADARCH = 86,
  Q_ESHLIBVERS = 87,
  Q_EBADMACHO = 88,
  Q_ECANCELED = 89,
  Q_EIDRM = 90,
  Q_ENOMSG = 91,
  Q_EILSEQ = 92,
  Q_ENOATTR = 93,
  Q_EBADMSG = 94,
  Q_EMULTIHOP = 95,
  Q_ENODATA = 96,
  Q_ENOLINK = 97,
  Q_ENOSR = 98,
  Q_ENOSTR = 99,
  Q_EPROTO = 100,
  Q_ETIME = 101,
  Q_EOPNOTSUPP = 102,
  Q_ENOPOLICY = 103,
  Q_ENOTRECOVERABLE = 104,
  Q_EOWNERDEAD = 105,
  Q_EQFULL = 106,
  Q_ELAST = 106,

  // Kernel-internal values that never leave the file-system layers.
  Q_ERESTART = -1,     // restart the system call
  Q_EJUSTRETURN = -2,  // the caller has set up its own return value
};

// The platform's text for a platform errno ("Input/output error"); "Unknown
// error: N" for values it does not know.  The returned pointer is static for
// known values and thread-local for unknown ones.
const char* q_strerror(int qerr);

// The platform's symbolic name ("EIO"); nullptr for unknown values.
const char* q_errno_name(int qerr);

// Host (Linux) errno -> platform errno.  ENODATA becomes ENOATTR, EOPNOTSUPP
// becomes ENOTSUP.  Values with no platform counterpart become Q_EIO; 0 stays 0.
int q_errno_from_host(int host_errno);

// Platform errno -> host (Linux) errno.  ENOATTR becomes ENODATA.  Values with
// no host counterpart become EIO; 0 stays 0.  Negative (kernel-internal) values
// must not reach the host: they become EIO as well.
int q_errno_to_host(int qerr);

#endif  // QM_PLATFORM_ERRNO_QERRNO_H_
