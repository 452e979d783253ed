// fsck.qntfs [-n | -y | -p | -a | -q | -W | -H] [-f] [--checker-status] DEVICE-OR-IMAGE
//
// What `fsck -t qntfs` runs: the module's check request on one device or
// image (platform/fskit/fskit_task_tool.h), with the checker's lines on
// standard output.
//
// Options are those fsck(8) passes on, and may be combined ("-fy"): -n
// check without repairing (the default), -y and -p repair, -a (fsck's
// "automatic repair") as -p, -f check even a clean volume; -q report the
// dirty flag and journal state, -W whether Windows is hibernated, -H discard
// a Windows hibernation.  The last of the mode options wins.  Any other
// option is the module's to refuse.
//
// Exit status, as fsck(8) reads it: 0 no errors, 1 errors corrected (the
// checker repaired something, replayed the journal or cleared the dirty
// flag), 4 errors left uncorrected (for -q: the volume is dirty or its
// journal needs replay; for -W: Windows is hibernated), 8 operational error
// (the device cannot be opened, is mounted or read-only, the check failed),
// 16 usage, 32 cancelled (SIGINT, SIGTERM).  With --checker-status the
// checker's own statuses pass through instead (0 nothing wrong, 3 the state
// asked about is present, 4 problems found or left, 8 failure), for callers
// written for those (the disk lab's fsck_fskit).  The module's log goes to
// standard error only from QM_LOG_LEVEL (debug, info, default, error).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QuillmereNTFSModule/ntfs_filesystem.h"
#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_task_tool.h"
#include "platform/log/log.h"

namespace {

constexpr int kExitCorrected = 1;
constexpr int kExitUncorrected = 4;
constexpr int kExitFailure = 8;
constexpr int kExitUsage = 16;
constexpr int kExitCancelled = 32;

constexpr char kUsage[] =
    "usage: fsck.qntfs [-n | -y | -p | -a | -q | -W | -H] [-f] [--checker-status] DEVICE-OR-IMAGE\n";

constexpr char kHelp[] =
    "\n"
    "Checks (and with -y, -p or -a repairs) the NTFS volume on a block device or in an\n"
    "image file: what `fsck -t qntfs` and fsck(8) for a qntfs entry of /etc/fstab run.\n"
    "Refuses a device that is mounted (a read-only mount allows -n and -q).\n"
    "\n"
    "Options (they may be combined, as in -fy; the last mode given wins):\n"
    "  -n              check only, never write (the default); a clean volume only with -f\n"
    "  -y              repair: replay the journal, fix what the check finds, mark clean\n"
    "  -p              the same as -y (fsck(8)'s \"preen\")\n"
    "  -a              the same as -p (fsck(8)'s \"automatic\")\n"
    "  -f              force: check a volume that is marked clean too\n"
    "  -q              quick: report the dirty flag and the journal's state only\n"
    "  -W              report whether Windows left the volume hibernated\n"
    "  -H              discard a Windows hibernation (Windows's saved session is lost)\n"
    "  --checker-status  exit with fsck_quillmere's statuses (0, 3, 4, 8) instead of fsck(8)'s\n"
    "  -h, --help      print this help and exit\n"
    "  -V, --version   print the version and exit\n"
    "\n"
    "Exit status (fsck(8)): 0 no errors, 1 errors corrected, 4 errors left uncorrected\n"
    "(-q: the volume is dirty or its journal needs replay; -W: hibernated), 8 operational\n"
    "error, 16 usage error, 32 cancelled.  See fsck.qntfs(8).\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// The checker's lines, passed on to standard output, watched for the ones
// that say it changed the volume, and for a journal it left unreplayed.
struct LineWatch {
  bool corrected = false;
  bool replayLeft = false;
  std::string partial;
};

bool SaysCorrected(const std::string& line) {
  static const char* const kChanged[] = {
      "** Volume marked clean.",
      "** $LogFile marked clean (replayed)",
      "** $LogFile marked clean and emptied (replayed)",
      "** Copied $MFT records",
      "** $Extend\\$Deleted: ",
  };
  if (line.rfind("** $Extend\\$Deleted: 0 file(s) freed", 0) == 0) return false;
  for (const char* c : kChanged) {
    if (line.rfind(c, 0) == 0) return true;
  }
  return false;
}

ssize_t WatchWrite(void* cookie, const char* buf, size_t size) {
  auto* watch = static_cast<LineWatch*>(cookie);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(STDOUT_FILENO, buf + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  watch->partial.append(buf, size);
  for (size_t nl; (nl = watch->partial.find('\n')) != std::string::npos;) {
    const std::string line = watch->partial.substr(0, nl);
    if (SaysCorrected(line)) watch->corrected = true;
    if (line.rfind("** The journal needs replay", 0) == 0) watch->replayLeft = true;
    watch->partial.erase(0, nl + 1);
  }
  return static_cast<ssize_t>(size);
}

[[noreturn]] void Cancelled(int) { ::_exit(kExitCancelled); }

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QM_LOG_LEVEL") == nullptr) qm::log::SetDefaultSinkThreshold(qm::log::Level::kFault);
  bool checkerStatus = false;
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (a == "-V" || a == "--version") {
      std::printf("fsck.qntfs (Quillmere) %s\n", QM_PROJECT_VERSION);
      return 0;
    }
    if (a == "--checker-status") {
      checkerStatus = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();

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
  char mode = 'n';
  for (const auto& o : run.options) {
    if (o == "-q" || o == "-n" || o == "-W") run.writable = false;
    if (o == "-y" || o == "-p" || o == "-H") run.writable = true;
    if (o == "-q" || o == "-n" || o == "-W" || o == "-y" || o == "-p" || o == "-H") mode = o[1];
  }

  if (!checkerStatus) {
    struct sigaction sa {};
    sa.sa_handler = Cancelled;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  LineWatch watch;
  cookie_io_functions_t io{};
  io.write = WatchWrite;
  std::FILE* out = ::fopencookie(&watch, "w", io);
  if (out == nullptr) return kExitFailure;
  std::setvbuf(out, nullptr, _IOLBF, 0);

  qm::module::QuillmereNTFSExtension extension;
  auto outcome = qm::fskit::RunTaskTool(run, [&extension] { return extension.fileSystem(); }, out);
  std::fclose(out);
  using Stage = qm::fskit::TaskToolOutcome::Stage;
  switch (outcome.stage) {
    case Stage::kCompleted: {
      // The completion error carries the checker's exit status.
      const int code = outcome.error ? outcome.error->code : 0;
      if (code != 0 && code != 3 && code != 4) return kExitFailure;
      if (checkerStatus) return code;
      if (code == 3) return kExitUncorrected;                // -q dirty, -W hibernated
      if (code == 4 && mode == 'W') return kExitFailure;     // cannot tell
      if (code == 0 && watch.corrected) return kExitCorrected;
      if (code == 0 && watch.replayLeft) return kExitUncorrected;  // -n leaves the journal
      return code;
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
