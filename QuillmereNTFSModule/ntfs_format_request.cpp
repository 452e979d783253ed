// The format request: label and cluster size from the options, the
// refusals, the partition offset, and the formatter's run over the device on
// a background queue.

#include <fstream>
#include <string>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_filesystem.h"
#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/ntfs_kv_device.h"
#include "QuillmereNTFSModule/ntfs_requests.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_host.h"
#include "platform/dispatch/dispatch.h"
#include "platform/errno/qerrno.h"

namespace qm::module {
namespace {

// Parses a format request, refuses it while the device is absent, mounted or read-only, and
// otherwise formats the device on a background queue. startFormat makes its checks before it
// returns, so a refusal is its return value. Once it has returned a progress, the outcome reaches
// the caller only through the task, which RunFormat completes together with that progress.
std::string NotRecognized(const std::string& option) {
  return "[MD-F139] qntfs: option '" + option + "' not recognized (use -v label, -c cluster)";
}

// Runs on the queue, with 0 as success and an errno value as failure throughout. The shared
// pointers keep device, task and progress alive for the whole run.
void RunFormat(const std::shared_ptr<fskit::BlockDeviceResource>& device, const FormatOptions& params,
               uint64_t hiddenSectors, const std::shared_ptr<fskit::Task>& task,
               const std::shared_ptr<fskit::Progress>& progress) {
  // A fatal inside the layer fails this format instead of ending the process.
  kvfs_set_fatal_mode(1);
  const std::string name = fskit::DevicePath(device->bsdName());
  // The host is made over this local object, so both have to stay in scope until the formatter
  // returns.
  KVDevice kv(device);
  kvfs_host host;
  int result = MakeDeviceHost(&kv, true, &host);
  if (result == 0) {
    result = kvfs_format_host(&host, params.label.c_str(), params.clusterSize, hiddenSectors);
  }
  std::string line;
  if (result != 0) {
    line = "[MD-F152] qntfs: format of " + name + " failed: " +
           q_strerror(result);
    countCode("MD-F152");
  } else {
    line = "qntfs: formatted " + name + " as NTFS ";
    if (!params.label.empty()) line += "'" + params.label + "' ";
    // host.size is read only on this branch, because a failed MakeDeviceHost may not have filled
    // the host in.
    line += "(" + std::to_string(host.size) + " bytes, hidden sectors " +
            std::to_string(hiddenSectors) + ")";
  }
  task->logMessage(line);
  FormatLog().Notice("%{public}s", line.c_str());
  // Set after a failure too: the unit means the run is over, and didComplete tells whether it
  // worked.
  progress->setCompleted(1);
  task->didComplete(result == 0 ? std::nullopt : std::optional(fskit::PosixError(result)));
}

}  // namespace

// Accepts decimal digits with an optional sign, up to 4294967295. An empty text, a lone sign, a
// space or any other character gives nullopt; "-0" is 0 and "-5" is refused.
std::optional<uint32_t> ParseFormatNumber(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Tested after each digit, so v stays far below the limit of 64 bits however long the text is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (negative && v != 0) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Takes values attached ("-c4096") or as the next entry ("-c", "4096"); a repeated option
// overrides the earlier one. `message` is written only when nullopt is returned.
std::optional<FormatOptions> ParseFormatOptions(const std::vector<std::string>& options,
                                                std::string* message) {
  FormatOptions out;
  for (size_t i = 0; i < options.size(); i++) {
    const std::string& o = options[i];
    // Only the first two characters are compared, so "-vData" gives the label "Data" and
    // "-verbose" the label "erbose".
    const bool label = o.rfind("-v", 0) == 0;
    const bool cluster = o.rfind("-c", 0) == 0;
    if (!label && !cluster) {
      *message = NotRecognized(o);
      return std::nullopt;
    }
    if (o.size() > 2) {
      // Attached value: a label as it stands, a cluster size the formatter
      // judges.
      if (label) {
        out.label = o.substr(2);
        continue;
      }
      auto n = ParseFormatNumber(o.substr(2));
      if (!n) {
        *message = NotRecognized(o);
        return std::nullopt;
      }
      out.clusterSize = *n;
      continue;
    }
    if (i + 1 == options.size()) {
      *message = "[MD-F139] qntfs: option " + o + " needs a value";
      return std::nullopt;
    }
    // The next entry is taken whatever it looks like: "-v", "-c" sets the label "-c".
    const std::string& value = options[++i];
    if (label) {
      out.label = value;
      continue;
    }
    auto n = ParseFormatNumber(value);
    // Zero passes. A power of two shares no bit with the number below it: 4096 & 4095 is 0, while
    // 6144 & 6143 is 4096 and is refused.
    if (!n || (*n != 0 && (*n < 4096 || (*n & (*n - 1)) != 0))) {
      *message = "[MD-F139] qntfs: cluster size '" + value +
                 "' is not a power of two of at least 4096";
      return std::nullopt;
    }
    out.clusterSize = *n;
  }
  return out;
}

uint64_t HiddenSectors(const std::string& bsdName, uint64_t sectorSize,
                       const std::string& blockClassDir) {
  // An image file is named by its path and has no partition table above it.
  if (bsdName.empty() || bsdName.find('/') != std::string::npos || sectorSize == 0) return 0;
  std::ifstream in(blockClassDir + "/" + bsdName + "/start");
  uint64_t start = 0;
  if (!(in >> start)) return 0;  // a whole disk has no start
  if (start > UINT64_MAX / 512) return 0;
  // The start file counts in units of 512 bytes whatever the device's sector size. With 4096-byte
  // sectors a start of 2048 is byte 1048576, sector 256; a start of 63 is byte 32256, not a whole
  // sector, and gives 0.
  const uint64_t offset = start * 512;
  return offset % sectorSize == 0 ? offset / sectorSize : 0;
}

fskit::Result<std::shared_ptr<fskit::Progress>> NTFSFileSystem::startFormat(
    const std::shared_ptr<fskit::Task>& task, const fskit::TaskOptions& options) {
  // Comes before the checks, so even a refused format stops the load watch from ending the
  // process.
  markTaskStarted();
  counters_->count("format");
  std::string message;
  const auto parsed = ParseFormatOptions(options.taskOptions, &message);
  if (!parsed) return RefuseTask(task, "MD-F139", message, Q_EINVAL);
  const TaskTarget target = taskTarget();
  if (!target.device) {
    return RefuseTask(task, "MD-F131", "[MD-F131] qntfs: no device to format", Q_ENODEV);
  }
  if (target.mountedReadOnly || target.mountedReadWrite) {
    return RefuseTask(task, "MD-F106", "[MD-F106] qntfs: the volume is mounted; unmount it first",
                      Q_EBUSY);
  }
  // A mount table that cannot be read is treated like a mounted volume, since formatting under a
  // live mount would destroy it.
  if (target.mountUnknown) return RefuseTask(task, "MD-F106", kMountTableUnreadable, Q_EBUSY);
  if (!target.device->isWritable()) {
    task->logMessage("[MD-F137] qntfs: the device is read-only; cannot format");
    countCode("MD-F137");
    return fskit::PosixError(Q_EROFS);
  }
  auto progress = std::make_shared<fskit::Progress>(1);
  auto device = target.device;
  const uint64_t block = device->blockSize();
  const uint64_t hidden = HiddenSectors(device->bsdName(), block < 512 ? 512 : block);
  const FormatOptions params = *parsed;
  // Captures copies and not `this`, so the run does not depend on the file-system object.
  dispatch::Global(dispatch::Qos::kUserInitiated).Async([device, params, hidden, task, progress] {
    RunFormat(device, params, hidden, task, progress);
  });
  return progress;
}

}  // namespace qm::module
