// Test support shared by the helper kit's tests: private folders, cases run
// in a child process, and catching one error type.

#ifndef QM_QUILLMEREHELPERKIT_TESTING_TEST_SUPPORT_H_
#define QM_QUILLMEREHELPERKIT_TESTING_TEST_SUPPORT_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/helper_client_error.h"

namespace qm::helperkit::testing {

// A private folder (mode 0755) under /tmp, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/qm-helperkit-XXXXXX";
    path_ = mkdtemp(tmpl);
    chmod(path_.c_str(), 0755);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A whole file's bytes ("" when it cannot be read), and writing them.
inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The error of type E that `f` throws; a test failure (and none) when it
// throws nothing.  Other exceptions pass through.
template <typename E>
std::optional<E> errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "nothing was thrown";
  return std::nullopt;
}

}  // namespace qm::helperkit::testing

namespace qm::helperkit {

// How a test failure shows a client error: its message.
inline void PrintTo(const HelperClientError& e, std::ostream* os) { *os << e.what(); }

}  // namespace qm::helperkit

// Runs `body` in a child process and expects it to pass: for cases that
// change process-wide state which is fixed once used (the path root).
#define QM_IN_CHILD_PROCESS(body)                         \
  EXPECT_EXIT(                                            \
      {                                                   \
        body;                                             \
        std::exit(::testing::Test::HasFailure() ? 1 : 0); \
      },                                                  \
      ::testing::ExitedWithCode(0), "")

#endif  // QM_QUILLMEREHELPERKIT_TESTING_TEST_SUPPORT_H_
