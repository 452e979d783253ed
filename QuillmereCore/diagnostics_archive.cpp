/*
 * Collects logs, tool output, settings, volume facts and crash reports into a dated folder and
 * packs that folder into one zip. DiagnosticsBundle::build runs the steps in order: read the
 * sources, filter the log, module, state and volume texts, cut to the size limit, write the pieces
 * into a WorkFolder, then call writeZip. The collecting steps share one list of notes, so the
 * summary that prints it must be put together after them. A source that cannot be read generally
 * leaves a note or a placeholder, while a failure to write the result throws.
 */
#include "QuillmereCore/diagnostics_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "QuillmereCore/diagnostics_filter.h"
#include "QuillmereCore/driver_command.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "QuillmereHelperKit/utc_time.h"
#include "platform/unicode/utf8.h"

namespace qm::core {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

// Reserved in the size budget for summary.txt, whose text does not exist yet when the budget is
// worked out.
constexpr uint64_t kSummaryRoom = 8192;
constexpr size_t kMaxStateBytes = 16 << 20;
constexpr size_t kMaxLogFileBytes = 64 << 20;
constexpr size_t kMaxToolOutput = 40 << 20;  // the newest part of a tool's output

// The pieces between line feeds; a final line feed ends the last line.
Lines linesOf(std::string_view text) {
  // "a\n\nb\n" gives "a", "" and "b": blank lines are kept, but the final line feed adds no empty
  // line. Empty text gives no lines.
  Lines out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Puts line feeds between the lines only, so callers that want a final one add it themselves.
std::string joined(const Lines& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Counts one byte more per line for its line feed, which is at most one byte above what joined
// produces.
uint64_t byteSize(const Lines& lines) {
  uint64_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  return n;
}

// One twentieth of the lines from the front, at least one.
void dropShare(Lines& lines) {
  // 100 lines lose 5 and 19 lines lose 1. The minimum with the size makes an empty list a no-op,
  // and any other list shrinks, which lets the budget loops in build come to an end.
  size_t n = lines.size() >= 20 ? lines.size() / 20 : 1;
  lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(std::min(n, lines.size())));
}

// Returns the whole file or nothing: content above `cap` yields nullopt rather than a shortened
// text, just like a file that cannot be opened.
std::optional<std::string> readFile(const std::string& path, size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[65536];
  // The last, short read sets the stream's fail state but still delivers bytes, so gcount has to
  // be checked as well or the tail of the file would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<size_t>(in.gcount()));
    if (bytes.size() > cap) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Creates the file readable by its owner only, replaces earlier content, and throws system_error
// on failure.
void writeFile(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part of the bytes, so `done` advances by what was really taken.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), path.string());
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

std::string utcText(std::chrono::system_clock::time_point t) {
  return helperkit::formatUTCTimestamp(std::chrono::floor<std::chrono::seconds>(t));
}

std::chrono::system_clock::time_point toSystem(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

std::string trimmed(const std::string& s) { return helperkit::trimmingWhitespaceAndNewlines(s); }

// Names both the folder inside the archive and the zip itself. The time is local and goes down to
// the minute, with a dot instead of a colon between hours and minutes.
std::string folderName(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M", &local);
  return std::string("Marrowby Drive Diagnostics ") + buf;
}

// A private folder under $TMPDIR, removed with everything in it when the
// holder goes.
class WorkFolder {
 public:
  WorkFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/md-diag-XXXXXX";
    // mkdtemp fills in the X characters within `pattern` and creates the folder with access for
    // its owner only.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), pattern);
    path_ = pattern;
  }
  ~WorkFolder() {
    // The error_code form keeps the destructor from throwing, which matters when it runs while
    // another exception is on its way.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Crash {
  fs::path path;
  fs::file_time_type date;
  // Stays empty while candidates are sorted by date and is filled only for the reports that are
  // kept.
  std::string bytes;
};

std::string moduleEnabledWord(const std::string& path) {
  auto bytes = readFile(path, helperkit::PropertyList::kMaxBytes);
  if (!bytes) return "unknown (list not readable)";
  // Parsing only decides whether the file is a property list at all; the answer comes from the raw
  // bytes. Without this check a damaged list would be reported as "no" instead of "unknown".
  auto plist = helperkit::PropertyList::parse(*bytes);
  if (!plist) return "unknown (list not readable)";
  // The identifier anywhere in the list, whatever its shape.
  return bytes->find(helperkit::ProductIDs::ntfsModule) != std::string::npos ? "yes" : "no";
}

std::string policyName(helperkit::MountPolicy p) {
  switch (p) {
    case helperkit::MountPolicy::readWrite:
      return "readWrite";
    case helperkit::MountPolicy::readOnly:
      return "readOnly";
    case helperkit::MountPolicy::off:
      break;
  }
  return "off";
}

// Writes beside the target under a ".partial" name and renames at the end, so a failed run never
// leaves a half-written file under the final name. Failures are reported as DiagnosticsBuildError.
void writeZip(const fs::path& root, const std::string& name, const fs::path& zip) {
  fs::path partial = zip.string() + ".partial";
  ::unlink(partial.c_str());
  // O_EXCL requires the name to be free, which is why a leftover from an earlier run is unlinked
  // first.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw DiagnosticsBuildError(std::string("cannot create the file: ") + std::strerror(errno));
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  // Cleans up and builds the exception for the caller to throw. It closes fd, so it must not be
  // used once fd has been closed.
  auto fail = [&](const std::string& why) {
    ::close(fd);
    ::unlink(partial.c_str());
    return DiagnosticsBuildError(why);
  };
  // libarchive writes to fd but does not take it over; closing it remains this function's job.
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK || archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    throw fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "zip writer");
  }
  // Folders first so that an empty one is kept; then files in path order.
  std::vector<fs::path> entries;
  for (auto it = fs::recursive_directory_iterator(root / name); it != fs::recursive_directory_iterator(); ++it) {
    entries.push_back(it->path());
  }
  // The iterator does not report its own starting folder, so that is put in front by hand. Sorting
  // starts after it, and in path order a folder comes before its contents: "crashes" precedes
  // "crashes/a".
  entries.insert(entries.begin(), root / name);
  std::sort(entries.begin() + 1, entries.end());
  for (const fs::path& p : entries) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) throw fail("cannot read " + p.filename().string());
    // Relative to `root`, so every entry starts with the dated folder name and the zip unpacks
    // into a single folder.
    std::string inside = fs::relative(p, root).string();
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    bool folder = S_ISDIR(st.st_mode);
    // The trailing slash is how a zip marks a folder entry.
    archive_entry_set_pathname(e.get(), (inside + (folder ? "/" : "")).c_str());
    archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
    archive_entry_set_mtime(e.get(), st.st_mtime, 0);
    std::string bytes;
    if (!folder) {
      auto content = readFile(p, SIZE_MAX);
      if (!content) throw fail("cannot read " + p.filename().string());
      bytes = std::move(*content);
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(bytes.size()));
    }
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
        (!bytes.empty() && archive_write_data(a.get(), bytes.data(), bytes.size()) < 0)) {
      throw fail(archive_error_string(a.get()) ? archive_error_string(a.get()) : "zip writer");
    }
  }
  // Closing the archive writes the zip's central directory, so it has to come before the fsync and
  // the rename.
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw fail("cannot finish the zip");
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(partial.c_str());
    throw DiagnosticsBuildError(std::strerror(errno));
  }
  // rename replaces an existing zip of the same name in one step, and both names lie in the same
  // folder, so no copy between file systems is needed.
  if (::rename(partial.c_str(), zip.c_str()) != 0) {
    int e = errno;
    ::unlink(partial.c_str());
    throw DiagnosticsBuildError(std::strerror(e));
  }
}

}  // namespace

const std::vector<std::string>& DiagnosticsBundle::crashPrefixes() {
  static const std::vector<std::string> prefixes{"QuillmereApp", "QuillmereNTFSModule", "quillmere-helper",
                                                 "Marrowby Drive"};
  return prefixes;
}

// Runs one tool and returns its status and output. Failure to create the file or start the tool
// gives a default CommandResult instead of an exception, so one missing tool does not stop build.
CommandResult DiagnosticsBundle::runCommand(const std::string& path, const std::vector<std::string>& arguments,
                                            double timeoutSeconds) {
  // The output goes to a private file that has no name while the tool runs.
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/md-cmd-XXXXXX";
  // Once unlinked, the file lives only as long as its descriptor, so nothing is left behind even
  // if the process dies.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return CommandResult{};
  ::unlink(name.c_str());
  CommandResult out;
  try {
    ToolExit exit = runToolIntoFile(path, arguments, timeoutSeconds, fd);
    out.timedOut = exit.timedOut;
    // -1 stands for a timeout or an end without an exit code. The output read below is still
    // returned in both cases.
    out.status = exit.timedOut || !exit.exitCode ? -1 : *exit.exitCode;
  } catch (const std::system_error&) {
    ::close(fd);
    return CommandResult{};
  }
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    // Keeps the end of long output: with 50 MiB written, reading starts at 10 MiB and takes the
    // last 40 MiB.
    off_t from = st.st_size > static_cast<off_t>(kMaxToolOutput) ? st.st_size - static_cast<off_t>(kMaxToolOutput) : 0;
    std::string bytes(static_cast<size_t>(st.st_size - from), '\0');
    // pread takes its own offset, so it does not matter where the tool's writing left the file
    // position.
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), from);
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    // The cut above may fall inside a multi-byte character, and tools may print other bytes, so
    // the text is made valid UTF-8 here.
    out.output = unicode::RepairUTF8(bytes);
  }
  ::close(fd);
  return out;
}

// Expects a mount table with the mount point in the second field and the file-system type in the
// third. Lines with fewer than three fields are passed over.
std::vector<std::string> DiagnosticsBundle::qntfsMounts(std::string_view table) {
  std::vector<std::string> out;
  for (const std::string& line : linesOf(table)) {
    std::vector<std::string> f = helperkit::whitespaceFields(line);
    if (f.size() < 3) continue;
    if (f[2] != "qntfs" && f[2] != "fuse.qntfs" && f[2] != "fuseblk.qntfs") continue;
    // Octal escapes of blanks and the like ("\040").
    std::string path;
    for (size_t i = 0; i < f[1].size(); ++i) {
      if (f[1][i] == '\\' && i + 3 < f[1].size() && std::isdigit(f[1][i + 1]) && std::isdigit(f[1][i + 2]) &&
          std::isdigit(f[1][i + 3])) {
        // For "\040" this is 0 * 64 + 4 * 8 + 0 = 32, a blank. Adding 3 to i, together with the
        // loop's own step, moves past all four characters.
        path.push_back(static_cast<char>((f[1][i + 1] - '0') * 64 + (f[1][i + 2] - '0') * 8 + (f[1][i + 3] - '0')));
        i += 3;
      } else {
        path.push_back(f[1][i]);
      }
    }
    out.push_back(path);
  }
  return out;
}

// Separates the app's own log entries from those of others, keeping the order within each list.
// The column heading line is dropped.
std::pair<Lines, Lines> DiagnosticsBundle::splitLog(std::string_view output) {
  Lines own, other;
  bool previousOwn = true;
  Lines all = linesOf(output);
  for (std::string& line : all) {
    if (line.rfind("Timestamp", 0) == 0) continue;
    // Only a line that starts with a digit begins a new entry and decides its owner. Other lines
    // continue the entry above and follow it, so a message of several lines stays together; lines
    // before the first entry count as own.
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      previousOwn = line.find("[com.marrowbylabs.quillmere") != std::string::npos;
    }
    (previousOwn ? own : other).push_back(std::move(line));
  }
  return {own, other};
}

// Writes one block per volume with a blank line between blocks. Issue, read-only reason, mount
// error and lock lines appear only when they apply, and absent mount check values show as "-".
std::string DiagnosticsBundle::volumesText(const std::vector<Volume>& volumes) {
  if (volumes.empty()) return "No volumes.\n";
  std::string out;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const Volume& v = volumes[i];
    Lines b;
    b.push_back(v.name + "  (" + v.device + ")");
    b.push_back("  size: " + std::to_string(v.capacity) + " bytes");
    b.push_back("  file system: " + v.fileSystem + " [" + v.fileSystemType + "]");
    std::string state = "  mount state: " + std::string(helperkit::rawValue(v.state));
    if (v.mountedBy) state += "  engine: " + std::string(helperkit::rawValue(*v.mountedBy));
    b.push_back(state);
    b.push_back("  access: " + (v.access ? std::string(helperkit::rawValue(*v.access)) : "unknown") +
                "  policy: " + policyName(v.mountPolicy));
    if (v.issue) b.push_back("  issue: " + std::string(helperkit::rawValue(*v.issue)));
    if (v.roReason) b.push_back("  read-only reason: " + *v.roReason);
    if (v.mountError) b.push_back("  mount error: " + *v.mountError);
    if (v.isLocked) b.push_back("  locked: yes");
    b.push_back("  health: " + std::string(helperkit::rawValue(v.health)));
    if (!v.mountCheck) {
      b.push_back("  last mount check: none");
    } else {
      const MountCheck& c = *v.mountCheck;
      auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(c.time);
      b.push_back("  last mount check: " + utcText(when) +
                  " dirty=" + (c.dirty ? std::string(helperkit::rawValue(*c.dirty)) : "-") +
                  " journal=" + (c.journal ? std::string(helperkit::rawValue(*c.journal)) : "-") +
                  " access=" + (c.access ? std::string(helperkit::rawValue(*c.access)) : "-"));
    }
    out += (i ? "\n\n" : "") + joined(b);
  }
  return out + "\n";
}

// Returns the path of the finished zip. WorkFolder is a local object, so the unpacked copies are
// removed on return and also when a step throws.
std::string DiagnosticsBundle::build(const DiagnosticsFacts& facts) const {
  const DiagnosticsSources& s = sources_;
  const auto now = s.now();
  const std::string name = folderName(now);
  WorkFolder work;
  const fs::path folder = work.path() / name;
  fs::create_directories(folder);
  Lines notes;

  // Activity, unchanged.
  std::optional<std::string> activity = readFile(s.activityPath, kMaxLogFileBytes);

  // Helper log: the rotated copies oldest first, the newest lines kept.
  Lines helper;
  for (const char* suffix : {".3", ".2", ".1", ""}) {
    if (auto bytes = readFile(s.helperLog + suffix, kMaxLogFileBytes)) {
      for (auto& l : linesOf(unicode::RepairUTF8(*bytes))) helper.push_back(std::move(l));
    }
  }
  // Cuts from the front, where the oldest lines are: with a maximum of 10, a list of 12 loses its
  // first 2.
  if (helper.size() > s.maxHelperLines) helper.erase(helper.begin(), helper.end() - s.maxHelperLines);
  std::string helperText = privacyFilter(joined(helper));
  if (helperText.empty()) notes.push_back("The helper log was empty or could not be read.");

  // System log.
  double logLimit = 2 * s.timeout;
  CommandResult log = s.run(s.systemLog.path, s.systemLog.arguments, logLimit);
  if (log.timedOut) {
    notes.push_back("The system log did not finish within " + std::to_string(static_cast<int64_t>(logLimit)) +
                    " seconds; what it printed so far is included.");
  }
  auto [ownLines, otherLines] = splitLog(log.output);
  // Split into lines again after filtering, because the size budget below removes whole lines.
  Lines unified = linesOf(privacyFilter(joined(ownLines)));
  Lines framework = linesOf(privacyFilter(joined(otherLines)));

  // Module counters.
  std::string stats;
  // The mount lister is an optional callback; without one the bundle reports no mounted volume.
  std::vector<std::string> mounts = s.qntfsMounts ? s.qntfsMounts() : std::vector<std::string>{};
  if (mounts.empty()) {
    stats = "No volume is mounted through the Marrowby Drive module.\n";
  } else {
    Lines blocks;
    for (const std::string& m : mounts) {
      // A fresh copy for each volume, so mount points do not pile up in the argument list.
      std::vector<std::string> args = s.moduleStats.arguments;
      args.push_back(m);
      CommandResult r = s.run(s.moduleStats.path, args, s.toolTimeout);
      std::string body;
      if (r.timedOut) {
        std::string limit = std::to_string(static_cast<int64_t>(s.toolTimeout));
        body = "(no answer within " + limit + " seconds: the volume may be stuck)";
        notes.push_back("The module did not answer for " + m + " within " + limit + " seconds.");
      } else if (r.status != 0) {
        body = "(not readable: " + trimmed(r.output) + ")";
      } else {
        body = r.output;
      }
      // Guarantees a final line feed, so that the one added by joined leaves a blank line before
      // the next "==" heading.
      if (body.empty() || body.back() != '\n') body += "\n";
      blocks.push_back("== " + m + "\n" + body);
    }
    stats = joined(blocks);
  }
  stats = privacyFilter(stats);

  // State files and settings.
  Lines state;
  for (auto [label, file] : {std::pair{"Update journal", "Update/journal.json"},
                             std::pair{"FSKit module record", "fskit-module.json"}}) {
    state.push_back("");
    std::string path = s.stateFolder + "/" + file;
    // A file that is absent, unreadable or above kMaxStateBytes is listed as "none".
    auto bytes = readFile(path, kMaxStateBytes);
    if (!bytes) {
      state.push_back(std::string(label) + ": none");
      continue;
    }
    std::error_code ec;
    auto mtime = fs::last_write_time(path, ec);
    std::string date = ec ? "unknown"
                          : utcText(toSystem(mtime));
    state.push_back(std::string(label) + " (modified " + date + "):");
    // With exceptions turned off, broken text comes back as a discarded value. A bare number or
    // string is turned down as well, since only objects and arrays are printed.
    helperkit::Json parsed = helperkit::Json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
      state.push_back("(not valid JSON, " + std::to_string(bytes->size()) + " bytes)");
    } else {
      // The replace handler substitutes invalid UTF-8; the default handler would throw and end the
      // whole build.
      state.push_back(parsed.dump(2, ' ', false, helperkit::Json::error_handler_t::replace));
    }
  }
  state.push_back("");
  state.push_back("App settings:");
  auto settings = s.settings();
  for (const char* key : {"setup.completed", "terms.acceptedVersion", "engine.active", "notify.completed"}) {
    auto it = settings.find(key);
    state.push_back(std::string("  ") + key + " = " + (it == settings.end() ? "(not set)" : it->second));
  }
  std::string rules;
  for (const auto& [k, v] : settings) {
    // Drops the six characters of "mount.", so key "mount.U1" with value "off" appears as
    // "U1=off".
    if (k.rfind("mount.", 0) == 0) rules += (rules.empty() ? "" : ", ") + k.substr(6) + "=" + v;
  }
  state.push_back("  mount rules: " + (rules.empty() ? std::string("none") : rules));
  std::string stateText = privacyFilter(joined(state) + "\n");

  std::string volumes = privacyFilter(volumesText(facts.volumes));

  // Crash reports: dated and sorted first, then read newest first.
  std::vector<Crash> crashes;
  const auto cutoff = now - std::chrono::seconds(int64_t{kCrashDays} * 86400);
  for (const std::string& dir : s.crashFolders) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      notes.push_back("Crash reports in " + dir + " could not be read (skipped).");
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      std::string file = it->path().filename().string();
      bool matches = std::any_of(crashPrefixes().begin(), crashPrefixes().end(),
                                 [&](const std::string& p) { return file.rfind(p, 0) == 0; });
      if (!matches) continue;
      std::error_code tec;
      auto date = fs::last_write_time(it->path(), tec);
      // A report that vanished or has no readable date is skipped, as is one older than the
      // cutoff.
      if (tec || toSystem(date) < cutoff) continue;
      crashes.push_back({it->path(), date, {}});
    }
  }
  // Newest first serves two later steps: the count limit keeps the most recent reports, and the
  // size budget removes the oldest by taking from the back.
  std::stable_sort(crashes.begin(), crashes.end(), [](const Crash& a, const Crash& b) { return a.date > b.date; });
  std::vector<Crash> kept;
  for (Crash& c : crashes) {
    // Tests the reports kept, not those tried, so an unreadable one does not use up a place.
    if (kept.size() == kMaxCrashes) break;
    if (auto bytes = readFile(c.path, kMaxLogFileBytes)) {
      c.bytes = std::move(*bytes);
      kept.push_back(std::move(c));
    }
  }
  if (kept.empty()) notes.push_back("No Marrowby Drive crash reports in the last 30 days.");

  std::string readiness = privacyFilter(facts.readiness);

  // Size budget: framework and own log lines first, then the helper's,
  // then the oldest crash reports; the fixed part stays.
  Lines helperLines = linesOf(helperText);
  // These parts are never shortened, so if they alone exceed maxBytes the bundle is still written,
  // above the limit. Sizes are counted before zipping.
  uint64_t fixed = kSummaryRoom + (activity ? activity->size() : 0) + volumes.size() + stats.size() +
                   stateText.size() + readiness.size();
  // Computed anew at each call, because the loops below shrink the lists it adds up.
  auto total = [&] {
    uint64_t t = fixed + byteSize(framework) + byteSize(unified) + byteSize(helperLines);
    for (const Crash& c : kept) t += c.bytes.size();
    return t;
  };
  bool dropped = false;
  // Each pass takes a twentieth from both logs until the total fits or both are empty; only then
  // do the helper lines, and after them the crash reports, come into play.
  while (total() > s.maxBytes && !(framework.empty() && unified.empty())) {
    if (!framework.empty()) dropShare(framework);
    if (!unified.empty()) dropShare(unified);
    dropped = true;
  }
  while (total() > s.maxBytes && !helperLines.empty()) {
    dropShare(helperLines);
    dropped = true;
  }
  while (total() > s.maxBytes && !kept.empty()) {
    kept.pop_back();
    dropped = true;
  }
  if (dropped) {
    // Whole mebibytes: a limit of 20971520 bytes reads as 20 MB.
    notes.push_back("Older log lines or crash reports were left out to keep the file under " +
                    std::to_string(s.maxBytes / 1048576) + " MB.");
  }

  // Summary.
  auto tool = [&](const DiagnosticsTool& t) {
    CommandResult r = s.run(t.path, t.arguments, s.toolTimeout);
    return r.timedOut ? std::string("(timed out)") : trimmed(r.output);
  };
  // Built only now because the steps above, the size cut included, may still add notes.
  Lines summary{
      "Marrowby Drive diagnostics",
      "Created: " + utcText(now),
      "App: " + facts.appVersion + " (" + facts.appBuild + ")",
      "Engines in this package: " + (facts.flavour.empty() ? std::string("unknown") : facts.flavour),
      "Helper: " + facts.helperVersion,
      "Active engine: " + facts.engine,
      "Kext UUID: " + (facts.kextUUID.empty() ? std::string("none") : facts.kextUUID),
      "FSKit module enabled: " + moduleEnabledWord(s.enabledModules),
      "macOS: " + s.osVersion,
      "Mac model: " + tool(s.machineModel),
      "SIP: " + tool(s.protection),
      "Uptime: " + std::to_string(s.uptimeMinutes) + " minutes",
      "Time zone: " + s.timeZone,
  };
  if (!notes.empty()) {
    summary.push_back("");
    summary.push_back("Notes:");
    for (const auto& n : notes) summary.push_back("- " + n);
  }

  writeFile(folder / "summary.txt", joined(summary) + "\n");
  if (activity) writeFile(folder / "activity.json", *activity);
  writeFile(folder / "helper.log", joined(helperLines));
  writeFile(folder / "unified.log", joined(unified));
  writeFile(folder / "fskit.log", joined(framework));
  writeFile(folder / "module-stats.txt", stats);
  writeFile(folder / "state.txt", stateText);
  // The file is written whenever readiness text was supplied, even if the filter left nothing of
  // it.
  if (!facts.readiness.empty()) writeFile(folder / "readiness.txt", readiness);
  writeFile(folder / "volumes.txt", volumes);
  // Created even without reports; writeZip then stores it as an empty folder.
  fs::create_directories(folder / "crashes");
  for (const Crash& c : kept) writeFile(folder / "crashes" / c.path.filename(), c.bytes);

  fs::create_directories(s.outputFolder);
  fs::path zip = fs::path(s.outputFolder) / (name + ".zip");
  // Passes the parent folder and the name separately, so that entry paths begin with the name and
  // not with the temporary location.
  writeZip(work.path(), name, zip);
  return zip.string();
}

}  // namespace qm::core
