// The console sessions on Linux, from the disk lab's console stand-in: the
// owner of <state>/console is the user at the console (root, or no file:
// nobody), and <state>/screen holds "locked" while that user's screen is
// locked.  The answer has the shape of the registry's "IOConsoleUsers"
// value that automount_console_lock.h reads: an empty array when nobody is
// at the console, else one session {kCGSSessionUserIDKey,
// kCGSSessionOnConsoleKey: true, CGSSessionScreenIsLocked}.  Read at each
// call; this side shares no code with the lab.
#ifndef QM_QUILLMERECORE_LAB_CONSOLE_USERS_H_
#define QM_QUILLMERECORE_LAB_CONSOLE_USERS_H_

#include <string>

#include "QuillmereHelperKit/property_list.h"

namespace qm::core {

helperkit::PropertyList labConsoleUsers(const std::string& stateFolder);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_LAB_CONSOLE_USERS_H_
