// Other vendors' NTFS drivers: which FSKit modules on the machine claim NTFS
// media (each as a ForeignNTFSDriver, with the app it came in), and the type
// name of the file system mounted at a path, so that the volume listing can
// say which product holds a volume of an unknown type.
//
// The scan runs the plug-in registry tool and reads one property list per
// module: run it off the executor's thread, and only when the listing found
// a candidate.  Every failure drops that module or gives an empty result;
// nothing throws.
#ifndef QM_QUILLMERECORE_AUTOMOUNT_FOREIGN_DRIVERS_H_
#define QM_QUILLMERECORE_AUTOMOUNT_FOREIGN_DRIVERS_H_

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereCore/volume_model.h"
#include "QuillmereHelperKit/property_list.h"
#include "platform/process/process.h"

namespace qm::core::foreign_drivers {

// Partition types that mark a module as an NTFS driver (MBR name, GPT type).
const std::set<std::string>& ntfsMediaTypes();

// The app name when present, else the settings name.
std::string displayName(const ForeignNTFSDriver& driver);

// Every limit a tool run gets: a hung registry tool must not hang listings.
inline constexpr double kToolSeconds = 10;
inline constexpr int64_t kToolLineLimit = 4096;

// Runs `path` with `arguments` (no shell) through `runner` with a 10 s limit
// and at most 4096 output lines; the output when it exits 0, else none.
std::optional<std::string> runTool(process::ProcessRunner& runner, const std::string& path,
                                   const std::vector<std::string>& arguments);

// The module bundle paths of the registry tool's verbose listing: per line,
// the last non-empty tab-separated field, when absolute and ending ".appex".
std::vector<std::string> modulePaths(std::string_view pluginkitOutput);

// A module's information dictionary at bundle path `bundle`: a driver only
// for an FSKit module of another vendor whose short name no module of this
// product owns and whose media types include an NTFS type.
std::optional<ForeignNTFSDriver> parse(const helperkit::PropertyList& info, const std::string& bundle);

using ToolRun = std::function<std::optional<std::string>(const std::string&, const std::vector<std::string>&)>;
using FileRead = std::function<std::optional<std::string>(const std::string&)>;
// Drivers by short name (a later module with the same name wins).
std::map<std::string, ForeignNTFSDriver> installed(const ToolRun& run, const FileRead& read);

// The type of the file system mounted at or containing `path`, from a
// mountinfo text (/proc/self/mountinfo); "fuse.<x>" reads as <x>; at most 15
// bytes.  None when no mount contains the path.
std::optional<std::string> mountedTypeIn(std::string_view mountinfo, const std::string& path);
// The same for the running system; none when the path does not exist.
std::optional<std::string> mountedType(const std::string& path);

}  // namespace qm::core::foreign_drivers

#endif  // QM_QUILLMERECORE_AUTOMOUNT_FOREIGN_DRIVERS_H_
