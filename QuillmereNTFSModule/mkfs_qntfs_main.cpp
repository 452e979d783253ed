// mkfs.qntfs [-v LABEL] [-c CLUSTER] DEVICE-OR-IMAGE
//
// What `mkfs -t qntfs` runs: the module's format request on one device or
// image (platform/fskit/fskit_task_tool.h).  CLUSTER is a byte count,
// optionally with a K or M suffix (0 or absent: the formatter chooses).
// The request refuses a device that is mounted (under any name: a loop
// device over the image, a FUSE mount of it) or in use by another program,
// and reports success only after the device was flushed.  The result line
// goes to standard output.
//
// Exit status: 0 done, 1 failed or refused, 2 usage.  The module's log goes
// to standard error only from QM_LOG_LEVEL (debug, info, default, error).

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

const char kUsage[] = "usage: mkfs.qntfs [-v LABEL] [-c CLUSTER] DEVICE-OR-IMAGE\n";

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
  std::string label;
  uint32_t cluster = 0;
  qm::fskit::TaskToolRun run;
  run.kind = qm::fskit::TaskToolRun::Kind::kFormat;
  run.writable = true;
  int opt;
  while ((opt = getopt(argc, argv, "v:c:")) != -1) {
    if (opt == 'v') {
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

  qm::module::QuillmereNTFSExtension extension;
  auto outcome = qm::fskit::RunTaskTool(run, [&extension] { return extension.fileSystem(); });
  if (!outcome.error) return 0;
  if (outcome.stage == qm::fskit::TaskToolOutcome::Stage::kNotStarted &&
      outcome.error->isPosix(Q_EBUSY)) {
    std::fprintf(stderr, "mkfs.qntfs: %s: in use (mounted, or held by another program)\n",
                 run.device.c_str());
    return 1;
  }
  // A refusal the formatter can explain in words says so.
  ntfs_format_params asked{label.c_str(), cluster, 0, 0, 512, 0, 0};
  const char* why = outcome.stage == qm::fskit::TaskToolOutcome::Stage::kCompleted
                        ? ntfs_format_refusal(&asked)
                        : nullptr;
  const int host = outcome.error->domain == qm::fskit::ErrorDomain::kPosix
                       ? q_errno_to_host(outcome.error->code)
                       : EIO;
  std::fprintf(stderr, "mkfs.qntfs: %s: %s%s%s\n", run.device.c_str(), std::strerror(host),
               why != nullptr ? ": " : "", why != nullptr ? why : "");
  return 1;
}
