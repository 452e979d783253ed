/*
 * Turns the owner of one state file and the first word of another into a property list array of at
 * most one session.
 */
#include "QuillmereCore/lab_console_users.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>

namespace qm::core {

using helperkit::PropertyList;

PropertyList labConsoleUsers(const std::string& stateFolder) {
  PropertyList::Array sessions;
  struct stat st;
  // lstat does not follow links, so a symbolic link does not count as a console file.
  if (lstat((stateFolder + "/console").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != 0) {
    std::ifstream screen(stateFolder + "/screen");
    std::string word;
    // A missing or empty screen file reads as unlocked.
    bool locked = static_cast<bool>(screen >> word) && word == "locked";
    PropertyList::Dictionary session;
    session.keys = {"kCGSSessionUserIDKey", "kCGSSessionOnConsoleKey", "CGSSessionScreenIsLocked"};
    session.values = {PropertyList{int64_t(st.st_uid)}, PropertyList{true}, PropertyList{locked}};
    sessions.push_back(PropertyList{std::move(session)});
  }
  return PropertyList{std::move(sessions)};
}

}  // namespace qm::core
