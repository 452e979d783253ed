// The check and format requests of the file-system object: what their
// options mean, and the partition offset a format records.
//
// A check request (NTFSFileSystem::startCheck, ntfs_check_request.cpp) turns
// its options into one checker mode letter and a force flag, refuses what
// must not run, and runs the checker over the device on a background queue;
// the checker's lines become the task's messages and its exit code the
// task's completion error.  A format request (startFormat,
// ntfs_format_request.cpp) reads a label and a cluster size, refuses what
// must not run, and runs the formatter the same way; one result line goes to
// the task and to the log.
//
// Both act on the device of the last successful probe or load, and refuse
// while a volume of this module is mounted from it or while the system's
// mount table holds the device under any name (another process's mount, a
// loop device over the image): a check then runs only in the modes that do
// not write (a read-write mount leaves only the quick state report), and a
// format never runs.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_REQUESTS_H_
#define QM_QUILLMERENTFSMODULE_NTFS_REQUESTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/fskit_filesystem.h"

namespace qm::module {

// Counts `code`, sends `message` to the task and answers the POSIX error:
// the shape of every refusal of a check or format request.
fskit::Error RefuseTask(const std::shared_ptr<fskit::Task>& task, const char* code,
                        const std::string& message, int error);

// The refusal of a writing request when the mount table cannot be read.
extern const char kMountTableUnreadable[];

// Check options, read in order: -q, -n, -y, -p (as -y), -W and -H choose
// the mode letter (the last one wins), -f sets the force flag anywhere.  No
// option: mode n without force.
struct CheckOptions {
  char mode = 'n';
  bool force = false;
};

// The options' meaning, or nullopt with the first option that is not one of
// them in *bad.
std::optional<CheckOptions> ParseCheckOptions(const std::vector<std::string>& options,
                                              std::string* bad);

// Format options: "-v LABEL" or "-vLABEL" sets the label, "-c SIZE" the
// cluster size (0, or a power of two of at least 4096), "-cSIZE" a cluster
// size that only the formatter judges.  A later one replaces an earlier one.
struct FormatOptions {
  std::string label;
  uint32_t clusterSize = 0;  // 0: the formatter chooses
};

// The options' meaning, or nullopt with the refusal's message in *message.
std::optional<FormatOptions> ParseFormatOptions(const std::vector<std::string>& options,
                                                std::string* message);

// Reads a number as the format options do: an optional "+" and decimal
// digits that fit in 32 bits unsigned; "-" with digits only when the value
// is 0.
std::optional<uint32_t> ParseFormatNumber(const std::string& text);

// The partition's first sector on its whole disk, in `sectorSize` units:
// from the block class directory's "<name>/start" (in 512-byte units) of a
// partition; 0 for a whole disk, an image file (a name that is a path), an
// offset that is not a multiple of the sector size, or anything unreadable.
uint64_t HiddenSectors(const std::string& bsdName, uint64_t sectorSize,
                       const std::string& blockClassDir = "/sys/class/block");

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_REQUESTS_H_
