// The console user and the screen lock, as the lab stands them in.
//
// Two files in the state folder, read by whoever needs the facts (the
// helper's configuration names them as its "console" and screen files):
// - <state>/console: an empty file whose owner is the user at the console;
//   owned by root, or missing, nobody is.  Root is never the console user.
// - <state>/screen: "locked" or "unlocked" (`qntfs-lab lock` and `unlock`);
//   missing counts as unlocked.
// `qntfs-lab console USER|UID|none` sets the first; `qntfs-lab console`
// prints both.  Each change replaces the file by a rename, so a reader
// never sees a half-made one.

#ifndef QM_DISKLAB_CONSOLE_H_
#define QM_DISKLAB_CONSOLE_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "disklab/registry.h"

namespace qm::disklab {

struct LabConsole {
  std::optional<uid_t> user;  // none: nobody at the console
  bool screenLocked = false;
};

LabConsole ReadConsole(const Lab& lab);

// The user an argument names: a user name known to the system, or a
// decimal id (an id need not have an account: tests use 501); "none" is
// nobody.  Refuses root, unknown names and malformed ids.
bool ConsoleUserNamed(const std::string& argument, std::optional<uid_t>* user, std::string* error);

// Makes `user` the console user (none: nobody).
bool SetConsoleUser(const Lab& lab, std::optional<uid_t> user, std::string* error);

// Locks or unlocks the screen.
bool SetScreenLocked(const Lab& lab, bool locked, std::string* error);

}  // namespace qm::disklab

#endif  // QM_DISKLAB_CONSOLE_H_
