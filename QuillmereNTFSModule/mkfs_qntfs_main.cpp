// mkfs.qntfs [-F] [-v LABEL] [-c CLUSTER] DEVICE-OR-IMAGE
//
// What `mkfs -t qntfs` runs: the module's format request on one device or
// image (platform/fskit/fskit_task_tool.h).  CLUSTER is a byte count,
// optionally with a K or M suffix (0 or absent: the formatter chooses).
// The request refuses a device that is mounted (under any name: a loop
// device over the image, a FUSE mount of it) or in use by another program,
// and reports success only after the device was flushed.  The result line
// goes to standard output.
//
// Before the request, a device that holds another file system or a
// partition table (blkid -p; a few signatures read directly where blkid is
// missing) is refused unless -F is given, as mkfs.ext4 does without a
// terminal to ask on; an NTFS volume is formatted over without -F.  A label
// the formatter does not take is refused first, and a device below the
// minimum size after the request (which first refuses a device in use), in
// words: the errno alone would say "File name too long" or "Invalid
// argument".
//
// Exit status: 0 done, 1 failed or refused, 2 usage.  The module's log goes
// to standard error only from QM_LOG_LEVEL (debug, info, default, error).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QuillmereNTFSModule/ntfs_filesystem.h"
#include "ntfs/format/ntfs_format.h"
#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_task_tool.h"
#include "platform/log/log.h"

namespace {

const char kUsage[] = "usage: mkfs.qntfs [-F] [-v LABEL] [-c CLUSTER] DEVICE-OR-IMAGE\n";

const char kHelp[] =
    "\n"
    "Makes a new, empty NTFS volume on a block device or in an image file (at least\n"
    "20 MiB): what `mkfs -t qntfs` runs.  Everything the device held is lost.\n"
    "Refuses a device that is mounted or in use.\n"
    "\n"
    "Options:\n"
    "  -v LABEL        the volume's label: at most 32 UTF-16 units, no control characters\n"
    "                  and none of \" * / : < > ? \\ |\n"
    "  -c CLUSTER      cluster size in bytes, with an optional K or M suffix: a power of two\n"
    "                  from 4096 to 65536 (0 or absent: chosen from the device's size)\n"
    "  -F              format even a device that holds another file system or a partition\n"
    "                  table (refused without it)\n"
    "  -h, --help      print this help and exit\n"
    "  -V, --version   print the version and exit\n"
    "\n"
    "Exit status: 0 formatted, 1 refused or failed (the reason on standard error),\n"
    "2 usage error.  See mkfs.qntfs(8).\n";

// The device's size in bytes, or 0 when it cannot be told.
uint64_t DeviceSize(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t size = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISBLK(st.st_mode)) {
      if (::ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
    } else if (S_ISREG(st.st_mode)) {
      size = static_cast<uint64_t>(st.st_size);
    }
  }
  ::close(fd);
  return size;
}

// blkid's probe of the device: "TYPE=..." and "PTTYPE=..." lines; false when
// blkid could not be run.
bool BlkidProbe(const std::string& path, std::string* type, std::string* pttype) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    const char* argv[] = {"blkid", "-p", "-o", "export", path.c_str(), nullptr};
    ::execvp("blkid", const_cast<char* const*>(argv));
    ::execv("/sbin/blkid", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // 0 found something, 2 found nothing; 127 not installed; others failed.
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2)) return false;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(at, nl - at);
    if (line.rfind("TYPE=", 0) == 0) *type = line.substr(5);
    if (line.rfind("PTTYPE=", 0) == 0) *pttype = line.substr(7);
    at = nl + 1;
  }
  return true;
}

// Where blkid is missing: a few common signatures read directly.
std::string KnownSignature(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  static uint8_t b[0x10048];
  const ssize_t n = ::pread(fd, b, sizeof b, 0);
  ::close(fd);
  if (n < 4096) return "";
  auto at = [&](size_t off, const char* magic, size_t len) {
    return off + len <= static_cast<size_t>(n) && std::memcmp(b + off, magic, len) == 0;
  };
  if (at(3, "NTFS    ", 8)) return "ntfs";
  if (at(1080, "\x53\xef", 2)) return "ext2/3/4";
  if (at(0, "XFSB", 4)) return "xfs";
  if (at(0x10040, "_BHRfS_M", 8)) return "btrfs";
  if (at(3, "EXFAT   ", 8)) return "exfat";
  if (at(82, "FAT32   ", 8) || at(54, "FAT1", 4)) return "vfat";
  if (at(0, "LUKS\xba\xbe", 6)) return "crypto_LUKS";
  if (at(4086, "SWAPSPACE2", 10)) return "swap";
  return "";
}

// What the device holds that a format would erase, in words; "" for
// nothing, or an NTFS volume.
std::string OtherContents(const std::string& path) {
  std::string type, pttype;
  if (!BlkidProbe(path, &type, &pttype)) type = KnownSignature(path);
  if (!type.empty() && type != "ntfs") return "a file system of type " + type;
  if (type.empty() && !pttype.empty()) return "a partition table of type " + pttype;
  return "";
}

bool ParseSize(const char* s, uint32_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *s == '-') return false;
  if (*end == 'k' || *end == 'K') {
    v *= 1024;
    end++;
  } else if (*end == 'm' || *end == 'M') {
    v *= 1024 * 1024;
    end++;
  }
  if (*end != 0 || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QM_LOG_LEVEL") == nullptr) qm::log::SetDefaultSinkThreshold(qm::log::Level::kFault);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "-V" || a == "--version") {
      std::printf("mkfs.qntfs (Quillmere) %s\n", QM_PROJECT_VERSION);
      return 0;
    }
    if (a == "-v" || a == "-c") ++i;  // their values are not options
    if (a == "--") break;
  }
  std::string label;
  uint32_t cluster = 0;
  bool force = false;
  qm::fskit::TaskToolRun run;
  run.kind = qm::fskit::TaskToolRun::Kind::kFormat;
  run.writable = true;
  int opt;
  opterr = 0;  // the usage line says it
  while ((opt = getopt(argc, argv, "v:c:F")) != -1) {
    if (opt == 'F') {
      force = true;
    } else if (opt == 'v') {
      label = optarg;
      run.options.insert(run.options.end(), {"-v", optarg});
    } else if (opt == 'c' && ParseSize(optarg, &cluster)) {
      run.options.insert(run.options.end(), {"-c", std::to_string(cluster)});
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (optind != argc - 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  run.device = argv[optind];

  const uint64_t size = DeviceSize(run.device);
  // A label the formatter does not take is refused before anything else.
  ntfs_format_params named{label.c_str(), 0, 0, 0, 512, 0, 0};
  if (const char* why = label.empty() ? nullptr : ntfs_format_refusal(&named)) {
    std::fprintf(stderr, "mkfs.qntfs: %s: %s\n", run.device.c_str(), why);
    return 1;
  }
  if (!force) {
    const std::string other = OtherContents(run.device);
    if (!other.empty()) {
      std::fprintf(stderr,
                   "mkfs.qntfs: %s holds %s, which formatting erases; give -F to format it "
                   "anyway\n",
                   run.device.c_str(), other.c_str());
      return 1;
    }
  }

  qm::module::QuillmereNTFSExtension extension;
  auto outcome = qm::fskit::RunTaskTool(run, [&extension] { return extension.fileSystem(); });
  if (!outcome.error) return 0;
  if (outcome.stage == qm::fskit::TaskToolOutcome::Stage::kNotStarted &&
      outcome.error->isPosix(Q_EBUSY)) {
    std::fprintf(stderr, "mkfs.qntfs: %s: in use (mounted, or held by another program)\n",
                 run.device.c_str());
    return 1;
  }
  // A refusal the formatter can explain in words says so, in those words.
  ntfs_format_params asked{label.c_str(), cluster, 0, size, 512, 0, 0};
  const char* why = outcome.stage == qm::fskit::TaskToolOutcome::Stage::kCompleted
                        ? ntfs_format_refusal(&asked)
                        : nullptr;
  if (why != nullptr && size != 0 && size < NTFS_FORMAT_MIN_DEVICE_SIZE) {
    std::fprintf(stderr, "mkfs.qntfs: %s: %s; it has %llu bytes\n", run.device.c_str(), why,
                 static_cast<unsigned long long>(size));
    return 1;
  }
  if (why != nullptr) {
    std::fprintf(stderr, "mkfs.qntfs: %s: %s\n", run.device.c_str(), why);
    return 1;
  }
  const int host = outcome.error->domain == qm::fskit::ErrorDomain::kPosix
                       ? q_errno_to_host(outcome.error->code)
                       : EIO;
  std::fprintf(stderr, "mkfs.qntfs: %s: %s\n", run.device.c_str(), std::strerror(host));
  return 1;
}
