// mount.qntfs: the module process with the FUSE host in the framework
// daemon's place.  It mounts one NTFS device or image (see
// platform/fskit/fuse/fuse_mount.h for the command line; --help and
// --version are answered here).
//
// A mount that works prints nothing, as mount(8)'s helpers do.  The
// module's log reaches standard error in its own form only when asked
// (-v, -o debug or foreground, or QM_LOG_LEVEL); otherwise what a user must
// know reaches it as "mount.qntfs: ..." lines: errors, the admission's word
// that a volume is mounted read-only and why, and notices with a
// diagnostic code.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "QuillmereNTFSModule/ntfs_admission.h"
#include "QuillmereNTFSModule/ntfs_filesystem.h"
#include "QuillmereNTFSModule/ntfs_glue.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "platform/fskit/fuse/fuse_heap.h"
#include "platform/fskit/fuse/fuse_mount.h"
#include "platform/log/log.h"

namespace {

constexpr char kHelp[] =
    "usage: mount.qntfs [-o OPTIONS] [-n] [-s] [-v] [-f] DEVICE-OR-IMAGE MOUNTPOINT\n"
    "       mount -t qntfs [-o OPTIONS] DEVICE-OR-IMAGE MOUNTPOINT\n"
    "\n"
    "Mounts an NTFS volume (a block device or an image file) through FUSE and\n"
    "returns once it is mounted; umount MOUNTPOINT unmounts it.  Read-only\n"
    "unless rw is among the options (mount(8) passes rw unless told -o ro).\n"
    "\n"
    "Options:\n"
    "  -o OPTIONS      comma-separated mount options (below); may be given more than once\n"
    "  -v              verbose: print the volume's log on standard error\n"
    "  -f              fake: do everything but mount (check that the volume would mount)\n"
    "  -n, -s          mount(8)'s flags (no mtab entry, sloppy options): accepted, no effect\n"
    "  -t TYPE         the type mount(8) names (qntfs): accepted and ignored\n"
    "  -N NAMESPACE    mount(8)'s namespace: accepted and ignored\n"
    "  -h, --help      print this help and exit\n"
    "  -V, --version   print the version and exit\n"
    "\n"
    "Mount options (-o):\n"
    "  ro, rw          read-only (the default) or read-write; the last one given wins\n"
    "  foreground      stay in the foreground until unmounted, log on standard error\n"
    "  debug           FUSE's request trace and the volume's log (implies foreground)\n"
    "  allow_other     let users other than the one who mounted in\n"
    "  offload=0|1     read a read-only volume through the volume (0) or straight from the\n"
    "                  device (1, the default)\n"
    "  max_threads=N   FUSE worker threads, 1 to 64 (default 4)\n"
    "  uid=N, gid=N    the numeric owner and group every file and directory shows\n"
    "                  (default: the user who mounts)\n"
    "  umask=M         octal permission bits that files and directories lack (default\n"
    "                  022); fmask=M and dmask=M the same for files or directories\n"
    "                  only (umask sets both: the last one wins).  chmod and chown\n"
    "                  change nothing.\n"
    "                  A mount by root given any of these lets every user in\n"
    "                  (allow_other): the modes shown decide\n"
    "  ignore_case     look names up ignoring case (\"foo\" finds \"Foo\"), as Windows\n"
    "                  does; names are kept as written either way.  By default\n"
    "                  a name is found only as stored (in either Unicode\n"
    "                  normalisation form), so \"Foo\" and \"FOO\" may be two files,\n"
    "                  and a rename that changes only the case reaches the volume\n"
    "                  (with ignore_case the kernel takes it for one with nothing\n"
    "                  to do).  Read-only mounts always ignore case\n"
    "  noatime, nodiratime, relatime, strictatime, atime, diratime, noexec, exec,\n"
    "  sync, dirsync, async\n"
    "                  kernel flags, passed to the kernel\n"
    "  defaults, auto, noauto, user, users, nouser, owner, group, nofail, _netdev,\n"
    "  loop, x-*, comment=*\n"
    "                  mount(8)'s and fstab's own: ignored\n"
    "The mount is always nosuid,nodev,default_permissions (suid and dev are ignored).\n"
    "\n"
    "Exit status: 0 mounted, 1 bad usage, 32 the mount failed (the reason on standard\n"
    "error).  After a crash: umount a mount point left behind, then fsck.qntfs -y DEVICE\n"
    "replays the journal.  See mount.qntfs(8).\n";

// The driver's version as its start banner ("... driver 1.0.6 [Flags...").
std::string DriverVersion() {
  const std::string banner = NTFS_DRIVER_BANNER;
  const size_t at = banner.find("driver ");
  if (at == std::string::npos) return "unknown";
  const size_t from = at + 7;
  return banner.substr(from, banner.find(' ', from) - from);
}

// Whether the command line asks for the log: -v, or debug or foreground
// (whose log is what it is for) among -o's options.
bool Verbose(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-v") return true;
    std::string list;
    if (a == "-o" && i + 1 < argc) {
      list = argv[++i];
    } else if (a.rfind("-o", 0) == 0) {
      list = a.substr(2);
    }
    list = "," + list + ",";
    if (list.find(",debug,") != std::string::npos || list.find(",foreground,") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// What a user sees of the log by default: errors and faults, and the
// module's notices for the user, as "mount.qntfs: ..." lines without the
// logger's subsystem and category; a message's "[CODE] qntfs: " prefix
// becomes a " (CODE)" suffix.
class UserSink final : public qm::log::Sink {
 public:
  bool Accepts(qm::log::Level level) const override { return level >= qm::log::Level::kDefault; }
  void Write(const qm::log::Record& record) override {
    std::string m = record.message;
    // Notices of the module's mount category meant for the user: the
    // read-only admission, and those with a diagnostic code (a volume cut
    // short).
    const bool notice = record.subsystem == qm::module::kLogSubsystem && record.category == "mount" &&
                        (m.rfind(qm::module::kReadOnlyMountNotice, 0) == 0 || m.rfind("[MD-", 0) == 0);
    if (record.level < qm::log::Level::kError && !notice) return;
    std::string code;
    if (m.size() > 2 && m[0] == '[') {
      const size_t close = m.find("] ");
      if (close != std::string::npos) {
        code = m.substr(1, close - 1);
        m.erase(0, close + 2);
      }
    }
    if (m.rfind("qntfs: ", 0) == 0) m.erase(0, 7);
    while (!m.empty() && m.back() == '\n') m.pop_back();
    std::string line = "mount.qntfs: " + m + (code.empty() ? "" : " (" + code + ")") + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
};

constexpr char kTunables[] = "GLIBC_TUNABLES";

// Whether the system gives transparent huge pages only to memory that asks
// for them ("always [madvise] never"): then the heap has to ask.
bool LargePagesOnRequest() {
  std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "re");
  if (f == nullptr) return false;
  char line[128] = {};
  const bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  return ok && std::strstr(line, "[madvise]") != nullptr;
}

// The heap: one arena for every thread, in large pages where the system
// gives them on request.
//
// What a small file written through the mount costs this process most is
// fresh memory: a first touch of a 4 KiB page costs 10-60 us on a virtual
// machine, and an untar of 10,000 small files touched 3.8 new pages per file
// (its page in the page cache, buffers, inode and vnode, a write's copies).
// - glibc gives each thread an arena of its own and a freed block goes back
//   to the arena that made it, so a page evicted from the page cache by one
//   worker did not serve the next page taken on another, which took memory
//   never touched.  With one arena the memory the caches give back serves
//   the next caller (3.8 -> 3.3 new pages per file, and a peak resident size
//   15-20 MiB lower).  The caches serialise on their own mutexes, and small
//   blocks come from each thread's cache without the arena's lock.
// - The rest is the caches filling to their budgets, each 4 KiB page a fault
//   of its own.  The heap grows in large steps marked for huge pages as the
//   mount serves (fuse_heap.h: in this process; glibc's own tunable is read
//   only at a process's start and cost a second start of every mount).  With
//   one arena that leaves 0.5-0.7 new small pages per file of an untar (glibc's
//   tunable left 0.25), at the processor time the tunable gave.
// A setting of the user's own (either variable) is left as it is: a
// glibc.malloc.hugetlb of the caller's is glibc's to follow.
void SetUpHeap() {
  const char* given = std::getenv(kTunables);
  const std::string before = given != nullptr ? given : "";
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr && before.find("glibc.malloc.arena_max=") == std::string::npos) {
    mallopt(M_ARENA_MAX, 1);
  }
  if (before.find("glibc.malloc.hugetlb=") != std::string::npos || !LargePagesOnRequest()) return;
  (void)qm::fskit::fuse::UseLargePageHeap();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "-V" || a == "--version") {
      std::printf("mount.qntfs (Quillmere) %s\n"
                  "NTFS driver %s (the read-write driver's own version, which its log names)\n",
                  QM_PROJECT_VERSION, DriverVersion().c_str());
      return 0;
    }
    if (a == "-o" || a == "-t" || a == "-N") ++i;  // their values are not options
  }
  if (std::getenv("QM_LOG_LEVEL") == nullptr && !Verbose(argc, argv)) {
    qm::log::RemoveDefaultSink();
    qm::log::AddSink(std::make_shared<UserSink>());
  }
  SetUpHeap();
  // A watchdog that gives up detaches the mount before the process ends.
  qm::module::Environment().exitProcess = [](int status) {
    qm::fskit::fuse::EmergencyExit(status);
  };
  qm::module::QuillmereNTFSExtension extension;
  return qm::fskit::fuse::MountMain(
      argc, argv, [&extension] { return extension.fileSystem(); },
      [](const std::string& path) {
        return qm::module::SystemDeviceUse(path) == qm::module::DeviceUse::kMountedReadWrite;
      });
}
