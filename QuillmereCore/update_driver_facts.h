// One snapshot of the driver facts the update rules judge: what the driver
// folder carries, what is installed, what the helper staged for the next
// start, and what the kernel has loaded.  Nothing is cached; what cannot be
// read is absent, and a kernel listing that fails makes `loadedKnown` false.
#ifndef QM_QUILLMERECORE_UPDATE_DRIVER_FACTS_H_
#define QM_QUILLMERECORE_UPDATE_DRIVER_FACTS_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/core_async.h"
#include "QuillmereCore/driver_records.h"

namespace qm::core {

struct DriverFactSources {
  std::string installedKext;  // the installed kext bundle
  std::string installedFS;    // the installed file-system bundle; ".parked" and ".pending" beside it
  // The kernel's loaded-extension listing tool and its arguments.
  std::string listingTool = "/usr/bin/kmutil";
  std::vector<std::string> listingArguments{"showloaded", "--list-only"};
  double listingSeconds = 3;
  // The boot time in whole seconds since 1970; none when unknown.
  std::function<std::optional<int64_t>()> bootTime;

  // The system's: the installed paths and the boot time of /proc/stat.
  static DriverFactSources system();
};

// Whether the path's status last changed before the boot (the link itself,
// not its target); none when either time cannot be read.
std::optional<bool> changedBeforeBoot(const std::string& path, std::optional<int64_t> bootSeconds);

// The boot time in "btime" of a /proc/stat text.
std::optional<int64_t> bootTimeFromProcStat(std::string_view stat);

// The snapshot for a driver folder (none allowed).  The file reads and the
// listing run on threads of their own.
async::Task<DriverUpdateFacts> readDriverUpdateFacts(std::optional<std::string> driverFolder,
                                                     DriverFactSources sources);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_UPDATE_DRIVER_FACTS_H_
