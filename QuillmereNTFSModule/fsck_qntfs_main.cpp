// fsck.qntfs [-n | -y | -p | -a | -q | -W | -H] [-f] DEVICE-OR-IMAGE
//
// What `fsck -t qntfs` runs: the module's check request on one device or
// image (platform/fskit/fskit_task_tool.h), with the checker's lines on
// standard output and its exit status as this program's.
//
// Options are those fsck(8) passes on, and may be combined ("-fy"): -n
// check without repairing (the default), -y and -p repair, -a (fsck's
// "automatic repair") as -p, -f check even a clean volume; -q report the
// dirty flag and journal state, -W whether Windows is hibernated, -H discard
// a Windows hibernation.  The last of the mode options wins.  Any other
// option is the module's to refuse.
//
// Exit status: the checker's (0 nothing wrong, 3 the state asked about is
// present, 4 problems found or left, 8 failure); 8 when the request was
// refused (the volume is mounted, the device is read-only, ...) or the
// device cannot be opened; 16 for bad usage.  The module's log goes to
// standard error only from QM_LOG_LEVEL (debug, info, default, error).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QuillmereNTFSModule/ntfs_filesystem.h"
#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_task_tool.h"
#include "platform/log/log.h"

namespace {

constexpr int kExitFailure = 8;
constexpr int kExitUsage = 16;

int Usage() {
  std::fputs("usage: fsck.qntfs [-n | -y | -p | -a | -q | -W | -H] [-f] DEVICE-OR-IMAGE\n", stderr);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QM_LOG_LEVEL") == nullptr) qm::log::SetDefaultSinkThreshold(qm::log::Level::kFault);
  qm::fskit::TaskToolRun run;
  run.kind = qm::fskit::TaskToolRun::Kind::kCheck;
  opterr = 0;  // an option we do not know goes to the module, which names it
  int c;
  while ((c = getopt(argc, argv, "+nypafqWH")) != -1) {
    if (c == '?') {
      if (optopt == 0) return Usage();
      run.options.push_back(std::string("-") + static_cast<char>(optopt));
      continue;
    }
    run.options.push_back(c == 'a' ? "-p" : std::string("-") + static_cast<char>(c));
  }
  if (argc - optind != 1) return Usage();
  run.device = argv[optind];
  // The device is opened for writing when the mode that wins may write.
  for (const auto& o : run.options) {
    if (o == "-q" || o == "-n" || o == "-W") run.writable = false;
    if (o == "-y" || o == "-p" || o == "-H") run.writable = true;
  }

  qm::module::QuillmereNTFSExtension extension;
  auto outcome = qm::fskit::RunTaskTool(run, [&extension] { return extension.fileSystem(); });
  using Stage = qm::fskit::TaskToolOutcome::Stage;
  switch (outcome.stage) {
    case Stage::kCompleted: {
      // The completion error carries the checker's exit status.
      const int code = outcome.error ? outcome.error->code : 0;
      return code == 0 || code == 3 || code == 4 ? code : kExitFailure;
    }
    case Stage::kRefused:
      return outcome.error && outcome.error->isPosix(Q_EINVAL) ? kExitUsage : kExitFailure;
    case Stage::kNotStarted:
      if (outcome.error && outcome.error->isPosix(Q_EBUSY)) {
        std::fprintf(stderr, "fsck.qntfs: %s: in use (mounted, or held by another program)\n",
                     run.device.c_str());
      } else {
        std::fprintf(stderr, "fsck.qntfs: %s: %s\n", run.device.c_str(),
                     outcome.error ? outcome.error->description().c_str() : "cannot be checked");
      }
      return kExitFailure;
  }
  return kExitFailure;
}
