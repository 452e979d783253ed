// Header-only, for the driver's tests: the driver's log lines of a scope,
// taken apart.
//
// The driver logs "NTFS-fs <kind> (device <dev>, pid <pid>): <function>():
// <message>" (without the device when no mount is known) through the
// kernel printf, category "kext" (ntfs/core/ntfs_log.h).  A DriverLog
// captures the process's log for its lifetime (a scoped sink on the
// platform's log) and answers the messages one function logged, so that a
// test compares the text exactly and sees how many times it came:
//
//   ntfs_test::DriverLog log;
//   ... run the code under test ...
//   EXPECT_EQ(log.Messages("ntfs_mft_record_lay_out"),
//             std::vector<std::string>{"Mft record number 0x100000000 exceeds maximum of 2^32."});
//
// Other threads of the process log into the same capture: a test asks for
// the function it drives, or for a text only its own work can produce.

#ifndef QM_NTFS_DRIVER_TESTING_DRIVER_LOG_H_
#define QM_NTFS_DRIVER_TESTING_DRIVER_LOG_H_

#include <string>
#include <vector>

#include "platform/log/log.h"

namespace ntfs_test {

struct DriverLine {
  std::string kind;      // "error" or "warning"
  std::string function;  // "" when the driver named none
  std::string message;
};

// One kernel-printf line taken apart; false for a line of another shape.
inline bool ParseDriverLine(const std::string& line, DriverLine* out) {
  static const std::string kPrefix = "NTFS-fs ";
  if (line.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  const size_t kind_end = line.find(" (", kPrefix.size());
  const size_t head_end = kind_end == std::string::npos ? std::string::npos : line.find("): ", kind_end);
  if (head_end == std::string::npos) return false;
  const size_t fn_start = head_end + 3;
  const size_t fn_end = line.find("(): ", fn_start);
  if (fn_end == std::string::npos) return false;
  out->kind = line.substr(kPrefix.size(), kind_end - kPrefix.size());
  out->function = line.substr(fn_start, fn_end - fn_start);
  out->message = line.substr(fn_end + 4);
  return true;
}

class DriverLog {
 public:
  // Every driver line captured so far, in order.
  std::vector<DriverLine> Lines() const {
    std::vector<DriverLine> lines;
    for (const std::string& text : capture_->Messages("", "kext")) {
      DriverLine line;
      if (ParseDriverLine(text, &line)) lines.push_back(std::move(line));
    }
    return lines;
  }
  // The messages `function` logged, in order.
  std::vector<std::string> Messages(const std::string& function) const {
    std::vector<std::string> messages;
    for (DriverLine& line : Lines()) {
      if (line.function == function) messages.push_back(std::move(line.message));
    }
    return messages;
  }
  void Clear() { capture_->Clear(); }

 private:
  mutable qm::log::ScopedCapture capture_;
};

}  // namespace ntfs_test

#endif  // QM_NTFS_DRIVER_TESTING_DRIVER_LOG_H_
