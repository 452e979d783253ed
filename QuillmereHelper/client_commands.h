// The helper program as a command-line client of the running daemon: every
// first argument other than "serve" is a command that sends one request
// through HelperClient, prints what comes back and exits with a status
// that reflects it (64 usage, 1 a failed call, 0 success; verify, repair
// and the volume commands exit with the tool's status).  `version` needs
// no daemon.  `repair` and `auth` take the destructive right through an
// administrator: run with sudo by the daemon's user, they mint the form
// with the authority's key (from the profile named by --profile, else the
// shipped one) for that user and become the user before connecting.

#ifndef QM_QUILLMEREHELPER_CLIENT_COMMANDS_H_
#define QM_QUILLMEREHELPER_CLIENT_COMMANDS_H_

#include <optional>
#include <string>
#include <vector>

#include "QuillmereHelperKit/json_record.h"

namespace qm::helper {

inline constexpr std::string_view kUsage =
    "usage: quillmere-helper serve --allowed-uid N | status | verify diskN[sM] | repair diskN[sM] | "
    "mount | unmount | eject | update | version | auth [--socket PATH]";

// The element after the first one equal to `option`; none when absent or
// last.
std::optional<std::string> argumentValue(const std::vector<std::string>& args, const std::string& option);
// An unsigned 32-bit decimal (optional leading "+"), or none.
std::optional<uint32_t> parseUserID(const std::string& text);
// Writes "quillmere-helper: " + message to standard error and exits.
[[noreturn]] void fatal(const std::string& message, int status);

// Pretty JSON in the platform's style: two-blank indentation, " : "
// between key and value, keys sorted, slashes not escaped.
std::string prettyJSON(const helperkit::Json& value);

// Runs the client command `args[0]`; returns the exit status.
int runClientCommand(const std::vector<std::string>& args, const std::string& socketPath);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_CLIENT_COMMANDS_H_
