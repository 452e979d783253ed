// The file-system tools the helper runs, as the lab provides them over the
// NTFS module's Linux programs.  One source, three programs (the name is
// fixed at build time):
//
//   mount -F -t qntfs -o rw|rdonly /dev/diskNsM MOUNTPOINT  -> mount.qntfs
//   fsck_fskit -t qntfs [-f] [-n|-y|-q|-W|-H] /dev/diskNsM -> fsck.qntfs
//   newfs_fskit -t qntfs -v NAME /dev/diskNsM              -> mkfs.qntfs
//
// Each checks its arguments, maps the lab device to its loop device and
// replaces itself with the module's program (exec, so that a signal to this
// process reaches it), whose exit status is then the tool's: fsck.qntfs
// gives 0, 3, 4 or 8 as the checker does (--checker-status).  A missing module program is
// "module not ready": exit 69 with "Unable to invoke task", which the helper
// retries.  Wrong arguments exit 64 (usage).

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "disklab/module_tools.h"

namespace {

constexpr int kUsage = 64;
constexpr int kNotReady = 69;

int Usage(const char* text) {
  std::fprintf(stderr, "usage: %s\n(the disk lab's stand-in, for lab disks only)\n", text);
  return kUsage;
}

int Exec(const std::string& program, std::vector<std::string> args) {
  if (access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "Unable to invoke task: %s is not installed\n", program.c_str());
    return kNotReady;
  }
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  execv(program.c_str(), argv.data());
  std::perror(program.c_str());
  return kNotReady;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm::disklab;
  std::vector<std::string> a(argv + 1, argv + argc);
  std::string error;
  auto lab = Lab::Open(&error);
  if (!lab) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto device = [&](const std::string& arg) {
    auto found = LabBlockDevice(*lab, arg, &error);
    if (!found) std::fprintf(stderr, "%s\n", error.c_str());
    return found;
  };
#if defined(QNTFS_LAB_TOOL_MOUNT)
  const char* usage = "mount -F -t qntfs -o rw|rdonly /dev/diskNsM MOUNTPOINT";
  if (a.size() != 7 || a[0] != "-F" || a[1] != "-t" || a[2] != "qntfs" || a[3] != "-o" ||
      (a[4] != "rw" && a[4] != "rdonly"))
    return Usage(usage);
  auto dev = device(a[5]);
  if (!dev) return 1;
  return Exec(ModuleProgram("mount.qntfs"),
              {"-o", a[4] == "rw" ? "rw,allow_other" : "ro,allow_other", *dev, a[6]});
#elif defined(QNTFS_LAB_TOOL_FSCK)
  const char* usage = "fsck_fskit -t qntfs [-f] [-n|-y|-q|-W|-H] /dev/diskNsM";
  if (a.size() < 3 || a[0] != "-t" || a[1] != "qntfs") return Usage(usage);
  std::vector<std::string> args;
  for (size_t i = 2; i + 1 < a.size(); ++i) {
    static const char* const kModes[] = {"-f", "-n", "-y", "-q", "-W", "-H"};
    bool known = false;
    for (const char* m : kModes) known = known || a[i] == m;
    if (!known) return Usage(usage);
    args.push_back(a[i]);
  }
  auto dev = device(a.back());
  if (!dev) return 8;
  args.push_back(*dev);
  // The platform tool answers with the checker's statuses, not fsck(8)'s.
  args.insert(args.begin(), "--checker-status");
  return Exec(ModuleProgram("fsck.qntfs"), args);
#elif defined(QNTFS_LAB_TOOL_NEWFS)
  const char* usage = "newfs_fskit -t qntfs -v NAME /dev/diskNsM";
  if (a.size() != 5 || a[0] != "-t" || a[1] != "qntfs" || a[2] != "-v") return Usage(usage);
  auto dev = device(a[4]);
  if (!dev) return 1;
  // Erasing is what the caller asked for: whatever the disk held goes (-F).
  return Exec(ModuleProgram("mkfs.qntfs"), {"-F", "-v", a[3], *dev});
#else
#error "one of QNTFS_LAB_TOOL_MOUNT, QNTFS_LAB_TOOL_FSCK, QNTFS_LAB_TOOL_NEWFS"
#endif
}
