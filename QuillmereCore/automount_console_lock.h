// Whether automount must wait because nobody can use the volumes: the
// console session's screen is locked, or no session is on the console.
#ifndef QM_QUILLMERECORE_AUTOMOUNT_CONSOLE_LOCK_H_
#define QM_QUILLMERECORE_AUTOMOUNT_CONSOLE_LOCK_H_

#include <optional>

#include "QuillmereHelperKit/property_list.h"

namespace qm::core {

// `consoleUsers` is the registry's "IOConsoleUsers" value: an array of
// session dictionaries.  The first session whose "kCGSSessionOnConsoleKey"
// is true decides by its "CGSSessionScreenIsLocked" (absent or not a
// Boolean: unlocked).  No such session, or a value of another shape: locked.
bool consoleScreenLocked(const std::optional<helperkit::PropertyList>& consoleUsers);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_AUTOMOUNT_CONSOLE_LOCK_H_
