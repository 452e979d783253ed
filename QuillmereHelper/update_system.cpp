/*
 * Writes the update journal, reads a bundle's build number, exchanges the Contents folders of two
 * bundles and vets a staged bundle's folders. The record's methods reach the clock, the pause, the
 * log and an optional journal writer through its function members, so now() must be set before a
 * journal is written. The free functions work directly on the file system and need no record. A
 * failed journal write is reported by return value, and the lab hold uses that answer to decide
 * whether to wait at all.
 */
#include "QuillmereHelper/update_system.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::helper {

using helperkit::UpdateJournal;

bool isLabHoldPoint(const std::string& name) {
  for (const char* p : kLabHoldPoints) {
    if (name == p) return true;
  }
  return false;
}

std::string UpdateSystem::stagedPayload() const {
  return stagingFolder + "/" + std::string(UpdateJournal::stagedName);
}

// The paths are compared as text, so another spelling of the same folder, such as one with a
// doubled slash, does not match. An absent stagedApp gives false.
bool UpdateSystem::isOurPayload(const std::optional<std::string>& stagedApp) const {
  return stagedApp && *stagedApp == stagedPayload();
}

helperkit::UTCSeconds UpdateSystem::stamp() const {
  return helperkit::UTCSeconds(std::chrono::seconds(static_cast<int64_t>(std::floor(now()))));
}

bool UpdateSystem::writeJournal(const UpdateJournal& journal) const {
  UpdateJournal copy = journal;
  copy.updatedAt = stamp();
  try {
    if (writeFile) {
      writeFile(copy, journalPath);
    } else {
      copy.write(journalPath);
    }
    return true;
  } catch (const std::exception& e) {
    if (log) log(std::string("update: journal not written: ") + e.what());
    return false;
  }
}

void UpdateSystem::holdIfLabPoint(const std::string& point, UpdateJournal& journal) const {
  // An empty labHold differs from every point, so a journal without a request returns here.
  if (journal.labHold != point) return;
  journal.labHold.reset();
  if (!writeJournal(journal)) return;
  if (log) log("update: lab hold at " + point);
  const double start = now();
  while (now() - start < labHoldLimit) pause(std::min(1.0, labHoldLimit - (now() - start)));
}

std::optional<int64_t> bundleBuildOf(const std::string& bundle) {
  auto bytes = helperkit::readWholeFileCapped(bundle + "/Contents/Info.plist", helperkit::PropertyList::kMaxBytes);
  if (!bytes) return std::nullopt;
  auto plist = helperkit::PropertyList::parse(*bytes);
  if (!plist) return std::nullopt;
  std::optional<std::string> text = plist->text("CFBundleVersion");
  if (!text || text->empty()) return std::nullopt;
  // Skips one leading sign before the digit check: "-12" passes, while "-" alone and "1.2" give
  // none.
  size_t at = (*text)[0] == '+' || (*text)[0] == '-' ? 1 : 0;
  if (at == text->size() || text->find_first_not_of("0123456789", at) != std::string::npos) return std::nullopt;
  // strtoll reports overflow only through errno, so it is cleared first; 9223372036854775808 then
  // gives none instead of a clamped value.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text->c_str(), &end, 10);
  if (errno != 0) return std::nullopt;
  return v;
}

namespace {

int syncFolder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The error is taken before close(), which may change errno.
  int r = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return r;
}

}  // namespace

int swapBundleContents(const std::string& first, const std::string& second) {
  const std::string a = first + "/Contents";
  const std::string b = second + "/Contents";
  // RENAME_EXCHANGE needs both folders to exist on one file system and swaps them in one step, so
  // neither bundle is ever seen without a Contents.
  if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return errno;
  // The journal's next phase must not reach the disk before the exchange.
  syncFolder(first);
  syncFolder(second);
  return 0;
}

bool stagedPayloadIsSafe(const std::string& payload, uid_t owner) {
  auto trusted = [owner](const std::string& path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a folder fails S_ISDIR. Mode 0755 passes
    // the mask; 0775 leaves 020 and fails.
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 022) == 0;
  };
  return trusted(std::filesystem::path(payload).parent_path()) && trusted(payload) &&
         trusted(payload + "/Contents");
}

}  // namespace qm::helper
