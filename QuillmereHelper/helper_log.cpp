/*
 * Turns messages into dated lines on a descriptor and moves the file behind that descriptor aside
 * once it grows too large. HelperLog::write escapes, writeRaw puts the date in front, and
 * writeLine adds the line feed and makes the system call. LogRotation::rotate filters by size and
 * takes the lock; rotateLocked then inspects all names, shifts the files and redirects the
 * descriptors, in that order. HelperLog keeps only a descriptor number, so its next line lands in
 * the fresh file without any notice from the rotation.
 */
#include "QuillmereHelper/helper_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/unicode/utf8.h"

namespace qm::helper {

std::string logDate(int64_t wallNanos) {
  time_t secs = static_cast<time_t>(wallNanos / 1000000000);
  // Division truncates toward zero, so a time before 1970 with a fraction needs one second less:
  // -1 ns gives 0, then -1, which is 1969-12-31 23:59:59.
  if (wallNanos < 0 && wallNanos % 1000000000 != 0) secs--;
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string escapeLogMessage(std::string_view message) {
  // Repair comes first so that the multi-byte tests below look at whole, valid sequences.
  std::string text = unicode::RepairUTF8(message);
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (size_t i = 0; i < text.size(); i++) {
    // Unsigned, because a signed char would make bytes from 0x80 up negative and send them into
    // the C0 branch.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0x1B) {
      out += "\\e";
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // C1 control U+0080..U+009F
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
      out += hex;
      i++;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void HelperLog::write(std::string_view message) const { writeRaw(escapeLogMessage(message)); }

void HelperLog::writeRaw(std::string_view message) const {
  writeLine(logDate(clock_.WallNanos()) + " " + std::string(message));
}

void HelperLog::writeLine(std::string_view text) const {
  std::string line(text);
  line += '\n';
  ssize_t n;
  do {
    // EINTR means that nothing was written yet, so repeating the call cannot duplicate text.
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

// ---------------------------------------------------------------- rotation

void LogRotation::refuse(const std::string& reason) const {
  // Needs no escaping: the reasons are built from fixed texts and archive numbers only.
  std::string line = logDate(clock_.WallNanos()) + " log rotation refused: " + reason + "\n";
  (void)!::write(settings_.errorDescriptor, line.data(), line.size());
}

bool LogRotation::rotate() {
  struct stat st;
  // Cheap test without the lock. rotateLocked repeats it, since another thread may have rotated in
  // between.
  if (::fstat(settings_.outputDescriptor, &st) != 0 || st.st_size <= settings_.limit) return false;
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return rotateLocked();
}

bool LogRotation::rotateLocked() {
  const LogRotationSettings& s = settings_;
  if (s.limit < 0 || s.archives < 1 || s.archives > 32) return false;
  struct stat out;
  if (::fstat(s.outputDescriptor, &out) != 0 || out.st_size <= s.limit || !S_ISREG(out.st_mode)) {
    return false;
  }
  // "/var/log/x.log" splits into "/var/log" and "x.log", "/x.log" into "/" and "x.log", and a bare
  // "x.log" lies in ".".
  size_t slash = s.path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : s.path.substr(0, slash));
  std::string name = slash == std::string::npos ? s.path : s.path.substr(slash + 1);
  auto archive = [&](int n) { return name + "." + std::to_string(n); };

  // -1 marks a descriptor as not opened, which lets closeAll run from any exit below.
  int dir = -1, retained = -1, fresh = -1;
  auto closeAll = [&] {
    if (fresh >= 0) ::close(fresh);
    if (retained >= 0) ::close(retained);
    if (dir >= 0) ::close(dir);
  };
  auto fail = [&](const std::string& reason) {
    refuse(reason);
    closeAll();
    return false;
  };

  // All later lookups, renames and the creation are relative to this descriptor, so they stay in
  // one folder even if its path changes meanwhile.
  dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail("cannot open log directory");
  struct stat logSt;
  if (::fstatat(dir, name.c_str(), &logSt, AT_SYMLINK_NOFOLLOW) != 0) return fail("cannot inspect log path");
  if (!S_ISREG(logSt.st_mode)) return fail("log path is a symlink or not a regular file");
  if (logSt.st_dev != out.st_dev || logSt.st_ino != out.st_ino) {
    closeAll();
    return false;
  }
  // Indexed by archive number; slot 0 stays unused.
  std::vector<bool> present(static_cast<size_t>(s.archives) + 1, false);
  for (int n = 1; n <= s.archives; n++) {
    struct stat a;
    if (::fstatat(dir, archive(n).c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail("cannot inspect archive ." + std::to_string(n));
    }
    if (!S_ISREG(a.st_mode)) return fail("archive ." + std::to_string(n) + " is a symlink or not a regular file");
    present[static_cast<size_t>(n)] = true;
  }
  // The duplicate is placed above both log descriptors so that it can never occupy one of their
  // numbers.
  int above = std::max(s.outputDescriptor, s.errorDescriptor) + 1;
  retained = ::fcntl(s.outputDescriptor, F_DUPFD_CLOEXEC, above);
  if (retained < 0) return fail("cannot retain current log descriptor");
  // Text still buffered in stdio belongs to the old file and must leave before descriptor 1
  // changes.
  if (s.outputDescriptor == 1 && std::fflush(stdout) != 0) return fail("cannot flush stdout");
  if (present[static_cast<size_t>(s.archives)] && ::unlinkat(dir, archive(s.archives).c_str(), 0) != 0) {
    return fail("cannot remove oldest archive");
  }
  // Highest number first, so each target name is already free: with three archives .2 becomes .3,
  // then .1 becomes .2. Gaps are skipped.
  for (int n = s.archives - 1; n >= 1; n--) {
    if (!present[static_cast<size_t>(n)]) continue;
    if (::renameat(dir, archive(n).c_str(), dir, archive(n + 1).c_str()) != 0) {
      return fail("cannot rename archive ." + std::to_string(n));
    }
  }
  if (::renameat(dir, name.c_str(), dir, archive(1).c_str()) != 0) return fail("cannot rename log");
  fresh = ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fresh < 0) return fail("cannot create fresh log");
  // The mode given to open is reduced by the umask (077 would leave 0600), hence the explicit
  // fchmod.
  if (::fchown(fresh, logSt.st_uid, logSt.st_gid) != 0 || ::fchmod(fresh, 0644) != 0) {
    return fail("cannot set fresh log ownership or mode");
  }
  if (::dup2(fresh, s.outputDescriptor) < 0) return fail("cannot redirect stdout");
  // If only the first redirect worked, the output goes back to the old file so that both
  // descriptors keep sharing one.
  if (::dup2(fresh, s.errorDescriptor) < 0) {
    ::dup2(retained, s.outputDescriptor);
    return fail("cannot redirect stderr");
  }
  closeAll();
  return true;
}

}  // namespace qm::helper
