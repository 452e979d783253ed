/*
 * Turns the small text record of a mount-time check into a value and a line for the user, and
 * finds out which engine serves a mounted device. A record's path runs from the volume's id to a
 * file name, from the file's bytes to parse, and from the parsed value to summary, which uses
 * relativeDescription for the age of a clean check. The engine lookup stands apart from this: it
 * scans mount table text for a device and asks the module of the type it finds.
 */
#include "QuillmereCore/mount_check.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "QuillmereCore/volume_model.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "platform/unicode/utf8.h"

namespace qm::core {

namespace {

// strtod in the POSIX locale over the whole of `text`; none when anything
// is left over, the number is not finite or it is negative (-0 is 0).
std::optional<double> parseTime(const std::string& text) {
  // Needed because strtod converts nothing in an empty text and leaves end at its start, which is
  // also its end: "time=" would pass as 0.
  if (text.empty()) return std::nullopt;
  // Made once and kept for the whole run. The user's locale may have a decimal comma, and strtod
  // would then stop at the point in "1718000000.5". If it cannot be made, no time is accepted.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (cLocale == static_cast<locale_t>(0)) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = strtod_l(text.c_str(), &end, cLocale);
  // Refuses "12abc", where end stops after the 2, and also a text with a NUL inside, where strtod
  // stops before size().
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;
  if (v < 0) return std::nullopt;
  if (v == 0) v = 0;  // -0 reads as 0
  return v;
}

}  // namespace

std::optional<MountCheck> MountCheck::parse(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return std::nullopt;
  if (!unicode::DecodeUTF8(bytes)) return std::nullopt;
  MountCheck out;
  bool haveTime = false;
  size_t start = 0;
  // start may equal the size once, after a final line feed: for "a=1\n" it is 4, which gives an
  // empty line that is skipped, and then 5, which ends the loop. The last line needs no line feed.
  while (start <= bytes.size()) {
    size_t nl = bytes.find('\n', start);
    std::string_view line = bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? bytes.size() + 1 : nl + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) continue;
    std::string key = helperkit::trimmingWhitespaceAndNewlines(line.substr(0, eq));
    std::string value = helperkit::trimmingWhitespaceAndNewlines(line.substr(eq + 1));
    if (key == "time") {
      if (auto t = parseTime(value)) {
        out.time = dateFromSeconds(*t);
        haveTime = true;
      }
    } else if (key == "dirty") {
      if (auto d = fromRawValue<Dirty>(value)) out.dirty = d;
    } else if (key == "journal") {
      if (auto j = fromRawValue<Journal>(value)) out.journal = j;
    } else if (key == "access") {
      if (auto a = fromRawValue<Access>(value)) out.access = a;
    }
  }
  // Tracked by a flag because 0 is a valid time and so cannot mark a missing one.
  if (!haveTime) return std::nullopt;
  return out;
}

std::string relativeDescription(Date time, Date now) {
  double delta = secondsSince1970(now) - secondsSince1970(time);
  bool future = delta < 0;
  double span = std::fabs(delta);
  struct Unit {
    double seconds;
    const char* word;
  };
  // Ordered from largest to smallest, as the first unit that fits wins. A year is 365 days and a
  // month 30, so 364 days read "12 months ago"; 7200 seconds miss the day, fit the hour and give
  // 2.
  static constexpr Unit kUnits[] = {{31536000, "year"}, {2592000, "month"}, {604800, "week"},
                                    {86400, "day"},     {3600, "hour"},     {60, "minute"},
                                    {1, "second"}};
  // These values stand when the span is under one second, giving "0 seconds ago".
  long long count = 0;
  const char* word = "second";
  for (const Unit& u : kUnits) {
    if (span >= u.seconds) {
      // A time from a damaged record can lie past any count: the largest
      // one stands for it (converting it would be undefined).
      const double n = std::floor(span / u.seconds);
      // 2^63 is exact as a double, while the largest long long is not, so the comparison is made
      // with the former.
      count = n >= 0x1p63 ? std::numeric_limits<long long>::max() : static_cast<long long>(n);
      word = u.word;
      break;
    }
  }
  std::string text = std::to_string(count) + " " + word + (count == 1 ? "" : "s");
  return future ? "in " + text : text + " ago";
}

std::string MountCheck::summary(Date now) const {
  std::string text;
  // A missing field reads like unknown. Only the clean text names the age of the check.
  switch (dirty.value_or(Dirty::unknown)) {
    case Dirty::clean: text = "Closed cleanly · checked at mount " + relativeDescription(time, now); break;
    case Dirty::dirty: text = "Not closed cleanly · mounted read-only"; break;
    case Dirty::repaired: text = "Was not closed cleanly · repaired at mount"; break;
    case Dirty::notRepaired: text = "Not closed cleanly · repair failed, mounted read-only"; break;
    case Dirty::forced: text = "Mounted without the check (force)"; break;
    case Dirty::notChecked:
    case Dirty::unknown: text = "Mount check result unavailable"; break;
  }
  // The other journal values, and a missing one, add nothing.
  if (journal == Journal::replayed) text += " · Windows journal replayed";
  if (journal == Journal::notReplayed) text += " · Windows journal not replayed";
  return text;
}

const std::string& MountCheckReader::defaultFolder() {
  static const std::string kFolder(helperkit::ProductIDs::mountChecks());
  return kFolder;
}

std::optional<MountCheck> MountCheckReader::read(const Volume& volume) const {
  if (FileSystemModules::moduleForType(helperkit::asciiLowercased(volume.fileSystemType)) == nullptr) {
    return std::nullopt;
  }
  if (volume.state != MountState::mounted) return std::nullopt;
  // The file name is built from the parsed UUID, not from the id itself, so an id in lower case
  // finds the upper-case file and an id such as "archive" never becomes a path.
  std::optional<UUID> uuid = UUID::parse(volume.id);
  if (!uuid) return std::nullopt;
  std::string path = folder_ + "/" + uuid->text();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte above the limit, so that a longer file arrives as 4097 bytes and parse refuses it
  // instead of accepting its first 4096.
  std::string bytes(MountCheck::kMaxBytes + 1, '\0');
  size_t got = 0;
  bool failed = false;
  // read may deliver less than asked, so it is repeated until the end of the file or a full
  // buffer; a call interrupted by a signal is tried again.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (failed || got == 0) return std::nullopt;
  bytes.resize(got);
  return MountCheck::parse(bytes);
}

namespace {
// Undoes the octal escapes (\040 for a blank) of /proc/self/mounts fields.
std::string unescapeMountField(std::string_view f) {
  std::string out;
  for (size_t i = 0; i < f.size(); i++) {
    // The length is tested first, which keeps the three look-ahead indexes in range. A backslash
    // without three octal digits is copied unchanged.
    if (f[i] == '\\' && f.size() - i >= 4 && f[i + 1] >= '0' && f[i + 1] <= '7' && f[i + 2] >= '0' && f[i + 2] <= '7' && f[i + 3] >= '0' &&
        f[i + 3] <= '7') {
      // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
      out.push_back(static_cast<char>((f[i + 1] - '0') * 64 + (f[i + 2] - '0') * 8 + (f[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(f[i]);
    }
  }
  return out;
}
}  // namespace

std::optional<FileSystemEngine> MountedFileSystem::engine(std::string_view mountTable,
                                                          std::string_view expectedDevice) {
  std::string wanted = "/dev/" + std::string(expectedDevice);
  std::istringstream in{std::string(mountTable)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // Fields are split before unescaping: in /media/a\040b the blank is still hidden, so the type
    // stays the third field.
    std::string source, point, type;
    if (!(fields >> source >> point >> type)) continue;
    // The whole name is compared, so disk4s1 does not match disk4s10.
    if (unescapeMountField(source) != wanted) continue;
    // FUSE mounts show as "fuse.<name>"; the name is the file system's type.
    std::string t = unescapeMountField(type);
    // The prefix goes before the cut to 16, so its five characters do not use up part of that
    // length.
    if (t.rfind("fuse.", 0) == 0) t = t.substr(5);
    if (t.size() > 16) t.resize(16);
    const FileSystemModule* module = FileSystemModules::moduleForType(t);
    // The first entry of the device decides, even when its type is unknown; later ones are not
    // tried.
    if (module == nullptr) return std::nullopt;
    return module->engineMountedAs(t);
  }
  return std::nullopt;
}

std::optional<FileSystemEngine> MountedFileSystem::engine(const std::string& /*mountPoint*/,
                                                          std::string_view expectedDevice) {
  std::ifstream f("/proc/self/mounts");
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  // The explicit string_view picks the overload that takes table text. A plain std::string would
  // match this function again and recurse without end.
  return engine(std::string_view(ss.str()), expectedDevice);
}

}  // namespace qm::core
