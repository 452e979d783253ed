/*
 * Converts errno values between the platform's numbering and Linux's, and supplies the platform's
 * own texts and symbolic names. One constant table, indexed directly by platform number, serves
 * all four public functions, and compile-time checks prove that index and row agree, so a lookup
 * needs just a range test. Going to the host is a direct index; coming from the host is a linear
 * search over the host column. The two negative kernel-internal values lie outside the table, so
 * the text and name lookups handle them separately.
 */
#include "platform/errno/qerrno.h"

#include <cerrno>
#include <cstdio>

namespace {

// One row per platform value. The host column is not a unique key: ENODATA stands in rows 93 and
// 96, and on Linux ENOTSUP and EOPNOTSUPP are one number, so rows 45 and 102 share it. A search by
// host therefore needs a rule for which row wins.
struct ErrnoEntry {
  // Repeats the row's own index so that TableIsIndexed can catch a row that is missing, doubled or
  // out of place.
  int qerr;
  const char* name;
  const char* text;
  int host;  // the Linux value, or 0 when Linux has none
};

#ifndef EOPNOTSUPP
#define EOPNOTSUPP ENOTSUP
#endif

// Indexed by the platform value: kTable[n].qerr == n.
constexpr ErrnoEntry kTable[] = {
    {0, "0", "Undefined error: 0", 0},
    {Q_EPERM, "EPERM", "Operation not permitted", EPERM},
    {Q_ENOENT, "ENOENT", "No such file or directory", ENOENT},
    {Q_ESRCH, "ESRCH", "No such process", ESRCH},
    {Q_EINTR, "EINTR", "Interrupted system call", EINTR},
    {Q_EIO, "EIO", "Input/output error", EIO},
    {Q_ENXIO, "ENXIO", "Device not configured", ENXIO},
    {Q_E2BIG, "E2BIG", "Argument list too long", E2BIG},
    {Q_ENOEXEC, "ENOEXEC", "Exec format error", ENOEXEC},
    {Q_EBADF, "EBADF", "Bad file descriptor", EBADF},
    {Q_ECHILD, "ECHILD", "No child processes", ECHILD},
    {Q_EDEADLK, "EDEADLK", "Resource deadlock avoided", EDEADLK},
    {Q_ENOMEM, "ENOMEM", "Cannot allocate memory", ENOMEM},
    {Q_EACCES, "EACCES", "Permission denied", EACCES},
    {Q_EFAULT, "EFAULT", "Bad address", EFAULT},
    {Q_ENOTBLK, "ENOTBLK", "Block device required", ENOTBLK},
    {Q_EBUSY, "EBUSY", "Resource busy", EBUSY},
    {Q_EEXIST, "EEXIST", "File exists", EEXIST},
    {Q_EXDEV, "EXDEV", "Cross-device link", EXDEV},
    {Q_ENODEV, "ENODEV", "Operation not supported by device", ENODEV},
    {Q_ENOTDIR, "ENOTDIR", "Not a directory", ENOTDIR},
    {Q_EISDIR, "EISDIR", "Is a directory", EISDIR},
    {Q_EINVAL, "EINVAL", "Invalid argument", EINVAL},
    {Q_ENFILE, "ENFILE", "Too many open files in system", ENFILE},
    {Q_EMFILE, "EMFILE", "Too many open files", EMFILE},
    {Q_ENOTTY, "ENOTTY", "Inappropriate ioctl for device", ENOTTY},
    {Q_ETXTBSY, "ETXTBSY", "Text file busy", ETXTBSY},
    {Q_EFBIG, "EFBIG", "File too large", EFBIG},
    {Q_ENOSPC, "ENOSPC", "No space left on device", ENOSPC},
    {Q_ESPIPE, "ESPIPE", "Illegal seek", ESPIPE},
    {Q_EROFS, "EROFS", "Read-only file system", EROFS},
    {Q_EMLINK, "EMLINK", "Too many links", EMLINK},
    {Q_EPIPE, "EPIPE", "Broken pipe", EPIPE},
    {Q_EDOM, "EDOM", "Numerical argument out of domain", EDOM},
    {Q_ERANGE, "ERANGE", "Result too large", ERANGE},
    {Q_EAGAIN, "EAGAIN", "Resource temporarily unavailable", EAGAIN},
    {Q_EINPROGRESS, "EINPROGRESS", "Operation now in progress", EINPROGRESS},
    {Q_EALREADY, "EALREADY", "Operation already in progress", EALREADY},
    {Q_ENOTSOCK, "ENOTSOCK", "Socket operation on non-socket", ENOTSOCK},
    {Q_EDESTADDRREQ, "EDESTADDRREQ", "Destination address required", EDESTADDRREQ},
    {Q_EMSGSIZE, "EMSGSIZE", "Message too long", EMSGSIZE},
    {Q_EPROTOTYPE, "EPROTOTYPE", "Protocol wrong type for socket", EPROTOTYPE},
    {Q_ENOPROTOOPT, "ENOPROTOOPT", "Protocol not available", ENOPROTOOPT},
    {Q_EPROTONOSUPPORT, "EPROTONOSUPPORT", "Protocol not supported", EPROTONOSUPPORT},
    {Q_ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT", "Socket type not supported", ESOCKTNOSUPPORT},
    {Q_ENOTSUP, "ENOTSUP", "Operation not supported", ENOTSUP},
    {Q_EPFNOSUPPORT, "EPFNOSUPPORT", "Protocol family not supported", EPFNOSUPPORT},
    {Q_EAFNOSUPPORT, "EAFNOSUPPORT", "Address family not supported by protocol family", EAFNOSUPPORT},
    {Q_EADDRINUSE, "EADDRINUSE", "Address already in use", EADDRINUSE},
    {Q_EADDRNOTAVAIL, "EADDRNOTAVAIL", "Can't assign requested address", EADDRNOTAVAIL},
    {Q_ENETDOWN, "ENETDOWN", "Network is down", ENETDOWN},
    {Q_ENETUNREACH, "ENETUNREACH", "Network is unreachable", ENETUNREACH},
    {Q_ENETRESET, "ENETRESET", "Network dropped connection on reset", ENETRESET},
    {Q_ECONNABORTED, "ECONNABORTED", "Software caused connection abort", ECONNABORTED},
    {Q_ECONNRESET, "ECONNRESET", "Connection reset by peer", ECONNRESET},
    {Q_ENOBUFS, "ENOBUFS", "No buffer space available", ENOBUFS},
    {Q_EISCONN, "EISCONN", "Socket is already connected", EISCONN},
    {Q_ENOTCONN, "ENOTCONN", "Socket is not connected", ENOTCONN},
    {Q_ESHUTDOWN, "ESHUTDOWN", "Can't send after socket shutdown", ESHUTDOWN},
    {Q_ETOOMANYREFS, "ETOOMANYREFS", "Too many references: can't splice", ETOOMANYREFS},
    {Q_ETIMEDOUT, "ETIMEDOUT", "Operation timed out", ETIMEDOUT},
    {Q_ECONNREFUSED, "ECONNREFUSED", "Connection refused", ECONNREFUSED},
    {Q_ELOOP, "ELOOP", "Too many levels of symbolic links", ELOOP},
    {Q_ENAMETOOLONG, "ENAMETOOLONG", "File name too long", ENAMETOOLONG},
    {Q_EHOSTDOWN, "EHOSTDOWN", "Host is down", EHOSTDOWN},
    {Q_EHOSTUNREACH, "EHOSTUNREACH", "No route to host", EHOSTUNREACH},
    {Q_ENOTEMPTY, "ENOTEMPTY", "Directory not empty", ENOTEMPTY},
    {Q_EPROCLIM, "EPROCLIM", "Too many processes", 0},
    {Q_EUSERS, "EUSERS", "Too many users", EUSERS},
    {Q_EDQUOT, "EDQUOT", "Disc quota exceeded", EDQUOT},
    {Q_ESTALE, "ESTALE", "Stale NFS file handle", ESTALE},
    {Q_EREMOTE, "EREMOTE", "Too many levels of remote in path", EREMOTE},
    {Q_EBADRPC, "EBADRPC", "RPC struct is bad", 0},
    {Q_ERPCMISMATCH, "ERPCMISMATCH", "RPC version wrong", 0},
    {Q_EPROGUNAVAIL, "EPROGUNAVAIL", "RPC prog. not avail", 0},
    {Q_EPROGMISMATCH, "EPROGMISMATCH", "Program version wrong", 0},
    {Q_EPROCUNAVAIL, "EPROCUNAVAIL", "Bad procedure for program", 0},
    {Q_ENOLCK, "ENOLCK", "No locks available", ENOLCK},
    {Q_ENOSYS, "ENOSYS", "Function not implemented", ENOSYS},
    {Q_EFTYPE, "EFTYPE", "Inappropriate file type or format", 0},
    {Q_EAUTH, "EAUTH", "Authentication error", 0},
    {Q_ENEEDAUTH, "ENEEDAUTH", "Need authenticator", 0},
    {Q_EPWROFF, "EPWROFF", "Device power is off", 0},
    {Q_EDEVERR, "EDEVERR", "Device error", 0},
    {Q_EOVERFLOW, "EOVERFLOW", "Value too large to be stored in data type", EOVERFLOW},
    {Q_EBADEXEC, "EBADEXEC", "Bad executable (or shared library)", 0},
    {Q_EBADARCH, "EBADARCH", "Bad CPU type in executable", 0},
    {Q_ESHLIBVERS, "ESHLIBVERS", "Shared library version mismatch", 0},
    {Q_EBADMACHO, "EBADMACHO", "Malformed Mach-o file", 0},
    {Q_ECANCELED, "ECANCELED", "Operation canceled", ECANCELED},
    {Q_EIDRM, "EIDRM", "Identifier removed", EIDRM},
    {Q_ENOMSG, "ENOMSG", "No message of desired type", ENOMSG},
    {Q_EILSEQ, "EILSEQ", "Illegal byte sequence", EILSEQ},
    {Q_ENOATTR, "ENOATTR", "Attribute not found", ENODATA},
    {Q_EBADMSG, "EBADMSG", "Bad message", EBADMSG},
    {Q_EMULTIHOP, "EMULTIHOP", "EMULTIHOP (Reserved)", EMULTIHOP},
    {Q_ENODATA, "ENODATA", "No message available on STREAM", ENODATA},
    {Q_ENOLINK, "ENOLINK", "ENOLINK (Reserved)", ENOLINK},
    {Q_ENOSR, "ENOSR", "No STREAM resources", ENOSR},
    {Q_ENOSTR, "ENOSTR", "Not a STREAM", ENOSTR},
    {Q_EPROTO, "EPROTO", "Protocol error", EPROTO},
    {Q_ETIME, "ETIME", "STREAM ioctl timeout", ETIME},
    {Q_EOPNOTSUPP, "EOPNOTSUPP", "Operation not supported on socket", EOPNOTSUPP},
    {Q_ENOPOLICY, "ENOPOLICY", "Policy not found", 0},
    {Q_ENOTRECOVERABLE, "ENOTRECOVERABLE", "State not recoverable", ENOTRECOVERABLE},
    {Q_EOWNERDEAD, "EOWNERDEAD", "Previous owner died", EOWNERDEAD},
    {Q_EQFULL, "EQFULL", "Interface output queue is full", 0},
};

// Row 0 plus values 1 to 106 makes 107 rows. Raising Q_ELAST without adding a row, or the reverse,
// stops the build here, so range tests against Q_ELAST keep the index inside the table.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == Q_ELAST + 1, "one entry per value");

// The count alone would miss two swapped rows. If rows 35 and 36 traded places, i = 35 would find
// qerr 36 and return false, and the assertion below would fail.
constexpr bool TableIsIndexed() {
  for (int i = 0; i <= Q_ELAST; i++) {
    if (kTable[i].qerr != i) return false;
  }
  return true;
}
static_assert(TableIsIndexed(), "kTable[n] describes value n");

}  // namespace

const char* q_strerror(int qerr) {
  if (qerr >= 0 && qerr <= Q_ELAST) return kTable[qerr].text;
  if (qerr == Q_ERESTART) return "Restart system call";
  if (qerr == Q_EJUSTRETURN) return "Just return";
  // The longest result is 15 characters of prefix, 11 for -2147483648 and the terminator, 27 bytes
  // in all, so 32 holds any int. The next unknown value looked up on the same thread overwrites
  // the text, so a caller that keeps it must copy it.
  thread_local char buf[32];
  std::snprintf(buf, sizeof buf, "Unknown error: %d", qerr);
  return buf;
}

const char* q_errno_name(int qerr) {
  // Row 0 is left out, since its name is just the digit "0". Callers get nullptr for it, as they
  // do for unknown numbers.
  if (qerr > 0 && qerr <= Q_ELAST) return kTable[qerr].name;
  if (qerr == Q_ERESTART) return "ERESTART";
  if (qerr == Q_EJUSTRETURN) return "EJUSTRETURN";
  return nullptr;
}

int q_errno_from_host(int host_errno) {
  // Zero must leave before the search: rows without a Linux value hold host 0, so the loop would
  // match the first of them and turn success into Q_EPROCLIM, 67.
  if (host_errno == 0) return 0;
  // Values Linux gives two names, or that mean a platform value other than
  // the one their name suggests.
  if (host_errno == ENODATA) return Q_ENOATTR;
  // Both names lead to 45, so Q_EOPNOTSUPP does not survive a round trip: 102 goes out as
  // EOPNOTSUPP and comes back as 45.
  if (host_errno == EOPNOTSUPP || host_errno == ENOTSUP) return Q_ENOTSUP;
  // Numbers cannot pass through unchanged: on x86 Linux EAGAIN is 11, which is Q_EDEADLK here,
  // while 35 is EDEADLK there and Q_EAGAIN here.
  if (host_errno == EAGAIN) return Q_EAGAIN;
  // The first match wins, so the lowest platform number is taken where rows share a host value.
  // host_errno is nonzero by now, so rows with host 0 cannot match.
  for (int i = 1; i <= Q_ELAST; i++) {
    if (kTable[i].host == host_errno) return i;
  }
  return Q_EIO;
}

int q_errno_to_host(int qerr) {
  if (qerr == 0) return 0;
  // The range tests come first because they guard the index. The host test keeps a row with no
  // Linux value from coming out as 0, which would read as success: Q_EFTYPE, 79, has host 0 and so
  // falls through to EIO.
  if (qerr > 0 && qerr <= Q_ELAST && kTable[qerr].host != 0) return kTable[qerr].host;
  return EIO;
}
