// The lab's simulated system tools: Spotlight (mdutil), Time Machine
// (tmutil), the keychain (security), loaded kernel extensions (kmutil) and
// the FSKit module registry (pluginkit).  Linux has none of these
// facilities, so each tool answers from a state file in the lab's folder, in
// the shapes the helper and the app parse, and says in its --help that it
// is a simulation.  Nothing is claimed that the state files do not say:
// with no file, Spotlight indexing is disabled, Time Machine is idle with no
// destination, the keychain is empty, no extension is loaded and no module
// is registered.
//
//   mdutil -s PATH                  "PATH:" then "\tIndexing enabled." (or
//   mdutil -i on|off PATH           disabled, or "Indexing and searching
//                                   disabled."); <state>/spotlight.json maps
//                                   a path to "on", "off" or "excluded"; -i
//                                   records the choice for an existing path
//   tmutil status [-X]              <state>/timemachine.json:
//   tmutil destinationinfo -X       {"running": bool, "destinations":
//   tmutil stopbackup               [{"name", "mountPoint"}]}; status -X and
//                                   destinationinfo -X print plists, status
//                                   the preamble and the old text form (a
//                                   running backup writes to the first
//                                   destination: DestinationMountPoint)
//   security find-generic-password -s SERVICE -a ACCOUNT -w [KEYCHAIN]
//                                   <state>/keychain.json: [{"service",
//                                   "account", "password"}]; not found: exit 44
//   kmutil showloaded --list-only   prints nothing (no kernel extensions)
//   pluginkit -m -p com.apple.fskit.fsmodule -v
//                                   one line per <state>/fskit-modules/*.appex
//                                   with a Contents/Info.plist
//
// A wrong command line exits 64 with the usage.  A state file that is not
// valid JSON of its shape is refused (exit 1), never read as empty.

#ifndef QM_DISKLAB_SIMULATED_TOOLS_H_
#define QM_DISKLAB_SIMULATED_TOOLS_H_

#include <string>
#include <vector>

namespace qm::disklab {

struct SimulatedRun {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// `tool` is the program's name ("mdutil", "tmutil", "security", "kmutil",
// "pluginkit"); `args` its arguments; `stateFolder` the lab's folder.
SimulatedRun RunSimulatedTool(const std::string& tool, const std::vector<std::string>& args,
                              const std::string& stateFolder);

// What the lab's `diskutil apfs list -plist` prints: the lab has no APFS,
// so a listing with an empty "Containers" array.
std::string ApfsListPlist();

}  // namespace qm::disklab

#endif  // QM_DISKLAB_SIMULATED_TOOLS_H_
