/*
 * Stores the console user as the owner of one file and the screen lock as a word in another, and
 * reads both back. ConsoleUserNamed turns an argument into the optional id that SetConsoleUser
 * takes; an empty one is written as owner 0, which ReadConsole maps back to empty. A setter that
 * fails before its rename leaves the previous state in place.
 */
#include "disklab/console.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace qm::disklab {

LabConsole ReadConsole(const Lab& lab) {
  LabConsole console;
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails S_ISREG instead of lending its target's
  // owner.
  if (lstat((lab.stateFolder() + "/console").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != 0)
    console.user = st.st_uid;
  std::ifstream screen(lab.stateFolder() + "/screen");
  std::string word;
  // A missing or empty file fails the extraction and reads as unlocked; >> also drops the trailing
  // newline.
  console.screenLocked = static_cast<bool>(screen >> word) && word == "locked";
  return console;
}

bool ConsoleUserNamed(const std::string& argument, std::optional<uid_t>* user, std::string* error) {
  if (argument == "none") {
    user->reset();
    return true;
  }
  uid_t uid = 0;
  if (!argument.empty() && argument.find_first_not_of("0123456789") == std::string::npos) {
    // Nine digits reach at most 999999999, so stoul cannot throw and a 32-bit uid_t cannot wrap.
    if (argument.size() > 9) {
      *error = "user id " + argument + " is out of range";
      return false;
    }
    uid = uid_t(std::stoul(argument));
  } else {
    struct passwd* pw = argument.empty() ? nullptr : getpwnam(argument.c_str());
    if (!pw) {
      *error = "no user named \"" + argument + "\"";
      return false;
    }
    uid = pw->pw_uid;
  }
  // Catches "0", "000" and any account name whose id is 0.
  if (uid == 0) {
    *error = "root is never the console user (use \"none\" for nobody at the console)";
    return false;
  }
  *user = uid;
  return true;
}

bool SetConsoleUser(const Lab& lab, std::optional<uid_t> user, std::string* error) {
  const std::string path = lab.stateFolder() + "/console";
  const std::string temporary = path + ".new";
  // A leftover from an interrupted run would make O_EXCL fail.
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot write " + temporary + ": " + std::strerror(errno);
    return false;
  }
  // The mode is set again: the creation mask may have taken bits away.
  bool ok = fchown(fd, user.value_or(0), gid_t(-1)) == 0 && fchmod(fd, 0644) == 0;
  // Saved now because close and unlink may change errno.
  int err = errno;
  close(fd);
  if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    unlink(temporary.c_str());
    *error = "cannot set the console user in " + path + ": " + std::strerror(err);
    return false;
  }
  return true;
}

bool SetScreenLocked(const Lab& lab, bool locked, std::string* error) {
  const std::string screen = lab.stateFolder() + "/screen";
  const std::string word = locked ? "locked\n" : "unlocked\n";
  const std::string temporary = screen + ".new";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, word.data(), word.size()) == ssize_t(word.size());
  if (fd >= 0) close(fd);
  if (!ok || rename(temporary.c_str(), screen.c_str()) != 0) {
    *error = "cannot write " + screen;
    return false;
  }
  return true;
}

}  // namespace qm::disklab
