// The console stand-in: the lab's console user and screen files, read back
// both by the lab and by the app's reader of console sessions, which must
// come to the same answer the automount's lock rule takes.

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereCore/automount_console_lock.h"
#include "QuillmereCore/lab_console_users.h"
#include "disklab/console.h"

namespace {

using qm::disklab::Lab;
using qm::helperkit::PropertyList;

// Each test gets its own state folder and a Lab opened on it. Lab::Open takes no path, so
// QNTFS_LAB_STATE has to name the folder before the call.
class DiskLabConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char folder[] = "/tmp/disklab-console-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    setenv("QNTFS_LAB_STATE", folder_.c_str(), 1);
    std::string error;
    auto lab = Lab::Open(&error);
    ASSERT_TRUE(lab) << error;
    lab_.emplace(*lab);
  }
  void TearDown() override {
    unsetenv("QNTFS_LAB_STATE");
    std::filesystem::remove_all(folder_);
  }

  std::string folder_;
  std::optional<Lab> lab_;
};

TEST_F(DiskLabConsole, UserNamesAndIdsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::string argument;
    bool accepted;
    std::optional<uid_t> user;
  };
  const passwd* nobody = getpwnam("nobody");
  // The refusals cover the superuser by name and by number, an empty argument, an unknown account,
  // a path, a negative number, and 12345678901, which is above the 32-bit limit of 4294967295.
  std::vector<Case> cases = {
      {"none", true, std::nullopt},
      {"501", true, 501},
      {"root", false, std::nullopt},
      {"0", false, std::nullopt},
      {"", false, std::nullopt},
      {"no-such-user-here", false, std::nullopt},
      {"../501", false, std::nullopt},
      {"12345678901", false, std::nullopt},
      {"-5", false, std::nullopt},
  };
  // The uid is copied into the case here because a later password lookup may overwrite the record
  // getpwnam returned. Where the account does not exist, the case is left out.
  if (nobody) cases.push_back({"nobody", true, nobody->pw_uid});
  for (const Case& c : cases) {
    // 77 is a value no row expects, so an accepted "none" must really clear it and "501" must
    // really replace it.
    std::optional<uid_t> user = 77;
    std::string error;
    EXPECT_EQ(qm::disklab::ConsoleUserNamed(c.argument, &user, &error), c.accepted) << c.argument;
    if (c.accepted) {
      EXPECT_EQ(user, c.user) << c.argument;
    } else {
      EXPECT_FALSE(error.empty()) << c.argument;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/console"));
}

TEST_F(DiskLabConsole, TheLabAndTheAppReadTheSameSessionFromTheFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the console file to another user";
  struct Step {
    const char* what;
    // The outer optional says whether the step touches the console user, the inner one what it is
    // set to. A logout is therefore a filled outer optional holding an empty inner one.
    std::optional<std::optional<uid_t>> setUser;  // none: leave as it is
    std::optional<bool> setLocked;
    std::optional<uid_t> user;
    bool screenLocked;
    bool automountWaits;
  };
  // The steps build on each other in one folder. When 502 takes over from 501 the screen is still
  // locked, since only the lock step and the unlock step write that state. The automount waits
  // when the screen is locked or when nobody is at the console, as the first and last rows show
  // with an unlocked screen.
  const Step steps[] = {
      {"nothing set yet: nobody at the console", std::nullopt, std::nullopt, std::nullopt, false, true},
      {"a user logs in", std::optional<uid_t>(501), std::nullopt, 501, false, false},
      {"the screen locks", std::nullopt, true, 501, true, true},
      {"another user takes the console", std::optional<uid_t>(502), std::nullopt, 502, true, true},
      {"the screen unlocks", std::nullopt, false, 502, false, false},
      {"the user logs out", std::optional<uid_t>(), std::nullopt, std::nullopt, false, true},
  };
  for (const Step& s : steps) {
    std::string error;
    if (s.setUser) {
      ASSERT_TRUE(qm::disklab::SetConsoleUser(*lab_, *s.setUser, &error)) << s.what << ": " << error;
    }
    if (s.setLocked) {
      ASSERT_TRUE(qm::disklab::SetScreenLocked(*lab_, *s.setLocked, &error)) << s.what << ": " << error;
    }
    qm::disklab::LabConsole lab = qm::disklab::ReadConsole(*lab_);
    EXPECT_EQ(lab.user, s.user) << s.what;
    EXPECT_EQ(lab.screenLocked, s.screenLocked) << s.what;

    PropertyList sessions = qm::core::labConsoleUsers(folder_);
    const auto* array = std::get_if<PropertyList::Array>(&sessions.value);
    // With nobody logged in the reader must still give an array, only an empty one.
    ASSERT_NE(array, nullptr) << s.what;
    if (s.user) {
      ASSERT_EQ(array->size(), 1u) << s.what;
      const PropertyList* uid = (*array)[0].find("kCGSSessionUserIDKey");
      ASSERT_NE(uid, nullptr) << s.what;
      EXPECT_EQ(uid->value, PropertyList{int64_t(*s.user)}.value) << s.what;
      EXPECT_EQ((*array)[0].boolean("kCGSSessionOnConsoleKey"), true) << s.what;
    } else {
      EXPECT_TRUE(array->empty()) << s.what;
    }
    EXPECT_EQ(qm::core::consoleScreenLocked(sessions), s.automountWaits) << s.what;
  }
  // Nothing but the two files is left in the folder (no temporary).
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder_)) names.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"console", "screen"}));
}

}  // namespace
