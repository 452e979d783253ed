/*
 * Turns a list of activity records into one JSON file and back. On the way out save() makes the
 * folder, selects the newest records, runs a copy of each through sanitized() and toJSON(), and
 * hands the finished text to an atomic write. On the way in load() reads under a size cap, parses,
 * decodes and trims, and a failure at any of these steps ends in one shared recovery path. The
 * store keeps no lock and no cached list, so callers must order overlapping writes themselves, as
 * AppModel::writeActivityFile does.
 */
#include "QuillmereCore/activity_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "QuillmereCore/core_paths.h"
#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/unicode_text.h"
#include "QuillmereHelperKit/utc_time.h"

namespace qm::core {

using helperkit::ObjectReader;

Json ActivityRecord::toJSON() const {
  // Keys in declaration order; readers must not depend on it.
  Json j = Json::object();
  j["id"] = id.text();
  // An absent optional leaves its key out instead of writing null, which fromJSON() reads back as
  // absent.
  if (kind) j["kind"] = *kind;
  j["volumeName"] = volumeName;
  j["title"] = title;
  j["started"] = helperkit::formatUTCTimestamp(started);
  if (status) j["status"] = *status;
  if (summary) j["summary"] = *summary;
  if (exitCode) j["exitCode"] = *exitCode;
  if (code) j["code"] = *code;
  if (output) j["output"] = *output;
  return j;
}

// Throws when a required key is missing or a value does not fit its type. Keys it does not ask for
// are ignored, so a file with extra keys still loads.
ActivityRecord ActivityRecord::fromJSON(const Json& value) {
  ObjectReader r(value);
  ActivityRecord a;
  a.id = r.required<UUID>("id");
  a.kind = r.optional<std::string>("kind");
  a.volumeName = r.required<std::string>("volumeName");
  a.title = r.required<std::string>("title");
  a.started = r.required<helperkit::UTCSeconds>("started");
  a.status = r.optional<std::string>("status");
  a.summary = r.optional<std::string>("summary");
  a.exitCode = r.optional<int32_t>("exitCode");
  a.code = r.optional<std::string>("code");
  a.output = r.optional<std::string>("output");
  return a;
}

std::string ActivityStore::defaultPath() { return dataFolder(processEnvironment()) + "/activity.json"; }

namespace {

// One character at `i`: its code point and byte length (an invalid byte
// counts as one byte, U+FFFD).
std::pair<uint32_t, size_t> charAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 110 means two bytes, 1110 three, 11110 four. A
  // stray continuation byte matches none of them and gets 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text also counts as one invalid byte, so the loop below
  // cannot read past the end and callers still advance.
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // The mask strips the length bits. For é (C3 A9), C3 & 1F is 3, and the loop makes (3 << 6) | 29
  // = E9.
  uint32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, n};
}

// Includes non-ASCII spaces such as U+2003, which is why the scanners below decode with charAt()
// where a space may end a path.
bool isSpace(uint32_t cp) { return helperkit::isWhitespace(cp) || helperkit::isLineBreak(cp); }

// \w of the regular-expression library: letters, digits, marks, "_"; any
// non-ASCII character counts as a letter here.
bool isWordChar(uint32_t cp) {
  return cp == '_' || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp >= 0x80;
}

// (/Volumes/[^/\s][^/\n]*/)\S* -> $1…
std::string scrubVolumes(std::string_view s) {
  static constexpr std::string_view kPrefix = "/Volumes/";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // The second condition guarantees a byte after the prefix, which charAt() needs.
    if (s.substr(i, kPrefix.size()) == kPrefix && i + kPrefix.size() < s.size()) {
      size_t j = i + kPrefix.size();
      auto [first, firstLen] = charAt(s, j);
      if (first != '/' && !isSpace(first)) {
        size_t k = j + firstLen;
        while (k < s.size() && s[k] != '/' && s[k] != '\n') k++;
        // Without a slash after the volume name there is no inner path to hide, so "/Volumes/Data"
        // falls through and is copied as it is.
        if (k < s.size() && s[k] == '/') {
          out.append(s.substr(i, k + 1 - i));
          out.append("…");
          size_t m = k + 1;
          while (m < s.size()) {
            auto [cp, len] = charAt(s, m);
            if (isSpace(cp)) break;
            m += len;
          }
          // Resuming behind the dropped part keeps it from being scanned again.
          i = m;
          continue;
        }
      }
    }
    // Copying byte by byte cannot break a character: the prefix is plain ASCII and so cannot match
    // inside a multi-byte sequence.
    out.push_back(s[i]);
    i++;
  }
  return out;
}

// /Users/(?!Shared(?:/|\b))[^/\s)]+ -> ~
std::string scrubUsers(std::string_view s) {
  static constexpr std::string_view kPrefix = "/Users/";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, kPrefix.size()) == kPrefix) {
      size_t j = i + kPrefix.size();
      bool shared = false;
      if (s.substr(j, 6) == "Shared") {
        size_t after = j + 6;
        // "Shared" must be the whole name or end at a non-word character: "/Users/Shared.x" stays,
        // while "/Users/Sharedfiles/x" becomes "~/x". The length test comes first because it
        // guards the reads of s[after].
        shared = after >= s.size() || s[after] == '/' || !isWordChar(charAt(s, after).first);
      }
      if (!shared) {
        size_t k = j;
        while (k < s.size()) {
          auto [cp, len] = charAt(s, k);
          if (cp == '/' || cp == ')' || isSpace(cp)) break;
          k += len;
        }
        // An empty name, as in "/Users/ b", is left alone. Otherwise the slash after the name
        // survives, since copying resumes at k.
        if (k > j) {
          out.push_back('~');
          i = k;
          continue;
        }
      }
    }
    out.push_back(s[i]);
    i++;
  }
  return out;
}

// Makes the missing folders of `folder` with mode 0700.
void makeFolders(const std::string& folder) {
  if (folder.empty()) return;
  struct stat st {};
  // A folder that already exists returns here, before the chmod below, so its mode is left
  // untouched.
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), folder);
    return;
  }
  size_t slash = folder.rfind('/');
  // Parents come first because mkdir makes a single level. The recursion ends at the first
  // ancestor that exists or at the root.
  if (slash != std::string::npos && slash > 0) makeFolders(folder.substr(0, slash));
  // EEXIST is accepted because another process may have made the folder since the stat above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), folder);
  }
  ::chmod(folder.c_str(), 0700);  // the umask does not narrow it further
}

// Gives an empty string both for a bare file name and for a file directly under the root;
// makeFolders() then does nothing.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

// Volumes must go first. "/Volumes/Backup/Users/anna/x" becomes "/Volumes/Backup/…"; the other
// order would turn it into "/Volumes/Backup~/…" and damage the volume's name.
std::string ActivityStore::scrub(std::string_view text) { return scrubUsers(scrubVolumes(text)); }

std::string ActivityStore::tail(std::string_view text, size_t bytes) {
  if (bytes >= text.size()) return std::string(text);
  // The early return above keeps this subtraction from wrapping. The start then moves forward over
  // continuation bytes, so the result can be shorter than asked: one byte of "éé" gives an empty
  // string.
  size_t start = text.size() - bytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) start++;
  return std::string(text.substr(start));
}

ActivityRecord ActivityStore::sanitized(const ActivityRecord& record) {
  ActivityRecord r = record;
  r.title = scrub(r.title);
  if (r.summary) r.summary = scrub(*r.summary);
  // Scrub before cutting: a cut through the middle of a path could remove its "/Users/" prefix and
  // leave the account name unrecognised.
  if (r.output) r.output = tail(scrub(*r.output), maxOutputBytes);
  return r;
}

void ActivityStore::save(const std::vector<ActivityRecord>& records) const {
  std::string folder = parentOf(path_);
  makeFolders(folder);
  // With 250 records this starts at index 50; with 200 or fewer it starts at 0. The caller's list
  // is not shortened.
  size_t from = records.size() > maxEntries ? records.size() - maxEntries : 0;
  Json array = Json::array();
  for (size_t i = from; i < records.size(); i++) array.push_back(sanitized(records[i]).toJSON());
  // The replace handler writes U+FFFD for invalid UTF-8. The default handler would throw, and one
  // bad byte of tool output would block the whole save.
  std::string bytes = array.dump(-1, ' ', false, Json::error_handler_t::replace);
  helperkit::SafeWriteOptions options;
  options.mode = 0600;
  options.folderOwner = std::nullopt;
  helperkit::writeFileAtomically(path_, bytes, options);
}

std::vector<ActivityRecord> ActivityStore::load() const {
  helperkit::CappedRead read = helperkit::readFileCapped(path_, kMaxFileBytes);
  if (read.status == helperkit::CappedRead::Status::missing) return {};
  try {
    // Thrown into the handler below, so an oversized or unreadable file is treated exactly like
    // one that fails to parse.
    if (read.status != helperkit::CappedRead::Status::ok) throw std::runtime_error("unreadable");
    Json parsed = Json::parse(read.bytes);
    // Decoding is all or nothing: one bad record rejects the whole list, even a record that the
    // trim below would have dropped.
    std::vector<ActivityRecord> all = helperkit::JsonValue<std::vector<ActivityRecord>>::decode(parsed);
    if (all.size() > maxEntries) all.erase(all.begin(), all.end() - maxEntries);
    return all;
  } catch (const std::exception&) {
    std::string bad = path_ + ".bad";
    ::unlink(bad.c_str());
    // If the file cannot be moved aside it is deleted, so that the next load does not meet the
    // same damage.
    if (::rename(path_.c_str(), bad.c_str()) != 0) ::unlink(path_.c_str());
    return {};
  }
}

// Writes an empty array instead of deleting the file, creating the folder if needed. A failure is
// swallowed, and the old file may then remain.
void ActivityStore::clear() const {
  try {
    save({});
  } catch (const std::exception&) {
  }
}

}  // namespace qm::core
