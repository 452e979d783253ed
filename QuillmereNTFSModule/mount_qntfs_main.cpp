// mount.qntfs: the module process with the FUSE host in the framework
// daemon's place.  It mounts one NTFS device or image (see
// platform/fskit/fuse/fuse_mount.h for the command line).

#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QuillmereNTFSModule/ntfs_filesystem.h"
#include "QuillmereNTFSModule/ntfs_glue.h"
#include "platform/fskit/fuse/fuse_mount.h"

namespace {

constexpr char kTunables[] = "GLIBC_TUNABLES";
constexpr char kLargePages[] = "glibc.malloc.hugetlb=1";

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
//   of its own.  glibc backs its heap with transparent huge pages when told
//   to (a tunable read only when a process starts, hence the start over);
//   with one arena that leaves 0.2 faults per file, and the untar took
//   8-43 % less processor time.
// A setting of the user's own (either variable) is left as it is.
void SetUpHeap(char** argv) {
  const char* given = std::getenv(kTunables);
  const std::string before = given != nullptr ? given : "";
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr && before.find("glibc.malloc.arena_max=") == std::string::npos) {
    mallopt(M_ARENA_MAX, 1);
  }
  if (before.find("glibc.malloc.hugetlb=") != std::string::npos) return;  // said, or started over
  // A privileged start drops the tunables: starting over would never end.
  if (getauxval(AT_SECURE) != 0 || !LargePagesOnRequest()) return;
  const std::string with = before.empty() ? kLargePages : before + ":" + kLargePages;
  if (setenv(kTunables, with.c_str(), 1) != 0) return;
  execv("/proc/self/exe", argv);
  // Not started over (no /proc): small pages then, and the caller's setting.
  if (given != nullptr) {
    setenv(kTunables, before.c_str(), 1);
  } else {
    unsetenv(kTunables);
  }
}

}  // namespace

int main(int argc, char** argv) {
  SetUpHeap(argv);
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
