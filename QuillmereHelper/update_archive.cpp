/*
 * Unpacks a zip archive with libarchive in two passes, and separately sets owner and modes on an
 * unpacked app. unpackUpdateArchive lets checkHeaders read the whole archive first; writeEntries
 * then opens it again and creates folders and files through descriptors below the destination.
 * Both passes share openArchive, nextEntry and components, so names are split and refused by the
 * same rules. normaliseStagedOwnership is an entry point of its own that works on paths after
 * unpacking. Failures are thrown as UpdateStageError::archive, and the small owner types close
 * archives and descriptors on the way out.
 */
#include "QuillmereHelper/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "QuillmereHelper/update_stage_error.h"
#include "QuillmereHelperKit/tree_walk.h"

namespace qm::helper {

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// Owns one file descriptor and closes it once. A negative value means none, whether from a failed
// open or after a move, so callers test get() right after construction.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Descriptor& operator=(Descriptor&& o) noexcept {
    if (this != &o) {
      // Closing the old descriptor lets the descent in writeEntries assign a child folder over its
      // parent without leaking one descriptor per level.
      if (fd_ >= 0) close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string archiveText(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unreadable";
}

ArchivePtr openArchive(const std::string& path) {
  ArchivePtr a(archive_read_new());
  if (!a) throw UpdateStageError::archive("out of memory");
  // The seekable reader trusts the central directory (which carries the
  // entries' types and modes), not the local headers.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    throw UpdateStageError::archive("not a readable zip archive: " + archiveText(a.get()));
  }
  return a;
}

// The next entry, or null at the end.
archive_entry* nextEntry(archive* a) {
  archive_entry* entry = nullptr;
  int r = archive_read_next_header(a, &entry);
  if (r == ARCHIVE_EOF) return nullptr;
  // libarchive's codes get more negative with severity, so a warning still yields a usable entry
  // while ARCHIVE_FAILED and ARCHIVE_FATAL throw. The entry belongs to the archive and is valid
  // until the next call.
  if (r < ARCHIVE_WARN) throw UpdateStageError::archive("damaged archive: " + archiveText(a));
  return entry;
}

// The components of an entry's name; throws for a name that could leave
// the destination or that names nothing.
std::vector<std::string> components(const char* name) {
  if (name == nullptr || *name == '\0') throw UpdateStageError::archive("an entry without a name");
  std::string text = name;
  if (text[0] == '/') throw UpdateStageError::archive("absolute path " + text);
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::vector<std::string> parts;
  size_t start = 0;
  // "a/b/" has become "a/b" here: the first round takes "a" and sets start to 2, the second finds
  // no slash, takes "b" and sets start to 4, past the size of 3. "a//b" yields an empty part and
  // is refused.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") throw UpdateStageError::archive("unsafe path " + text);
    parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

std::string quotedList(const std::set<std::string>& names) {
  std::string out = "[";
  for (const std::string& n : names) {
    // A size above 1 means a name already follows the bracket, so a comma is due; an empty set
    // gives [].
    if (out.size() > 1) out += ", ";
    out += "\"" + n + "\"";
  }
  return out + "]";
}

// Every header, before anything is written.
void checkHeaders(const std::string& path, const std::string& topLevel, const ArchiveLimits& limits) {
  ArchivePtr a = openArchive(path);
  size_t count = 0;
  uint64_t declared = 0;
  std::set<std::string> tops;
  while (archive_entry* entry = nextEntry(a.get())) {
    const char* name = archive_entry_pathname(entry);
    // Counted before the test, so exactly maxEntries entries pass; folders count too.
    if (++count > limits.maxEntries) {
      throw UpdateStageError::archive("more than " + std::to_string(limits.maxEntries) + " entries");
    }
    std::vector<std::string> parts = components(name);
    mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK) {
      throw UpdateStageError::archive("link entry " + std::string(name));
    }
    if (type != AE_IFREG && type != AE_IFDIR) {
      throw UpdateStageError::archive("special file entry " + std::string(name));
    }
    if ((archive_entry_perm(entry) & (S_ISUID | S_ISGID)) != 0) {
      throw UpdateStageError::archive("set-uid or set-gid entry " + std::string(name));
    }
    // An entry without a declared size adds nothing here and is left to the byte count in
    // writeEntries. The sum is within the limit before each addition and one signed 64-bit size is
    // below 2^63, so with the default limit of 2 GiB it cannot wrap.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
      declared += static_cast<uint64_t>(archive_entry_size(entry));
      if (declared > limits.maxTotalBytes) {
        throw UpdateStageError::archive("larger than " + std::to_string(limits.maxTotalBytes) + " bytes");
      }
    }
    tops.insert(parts[0]);
  }
  // An archive with no entries leaves the set empty and is refused here as well.
  if (tops.size() != 1 || *tops.begin() != topLevel) {
    throw UpdateStageError::archive("unexpected contents " + quotedList(tops));
  }
}

// The folder `name` in `parent`, made (0755) when missing; never a link.
Descriptor folderIn(int parent, const std::string& name, const std::string& entry) {
  // An existing name is accepted because several entries share parent folders and a folder's own
  // entry may come after its contents. What already sits there is judged by openat: O_DIRECTORY
  // refuses a file, O_NOFOLLOW a link.
  if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
    throw UpdateStageError::archive("cannot create " + entry + ": " + strerror(errno));
  }
  Descriptor fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throw UpdateStageError::archive("unsafe path " + entry);
  return fd;
}

void writeAll(int fd, const char* data, size_t size, const std::string& entry) {
  while (size > 0) {
    // write may take less than asked: if 4096 of 65536 bytes go out, the loop continues with the
    // remaining 61440. An interrupted call is repeated.
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw UpdateStageError::archive("cannot write " + entry + ": " + strerror(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void writeEntries(const std::string& path, const std::string& destination, const ArchiveLimits& limits) {
  ArchivePtr a = openArchive(path);
  Descriptor root(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) throw UpdateStageError::archive("cannot open " + destination + ": " + strerror(errno));
  uint64_t written = 0;
  std::vector<char> buffer(65536);
  while (archive_entry* entry = nextEntry(a.get())) {
    std::vector<std::string> parts = components(archive_entry_pathname(entry));
    const std::string name = archive_entry_pathname(entry);
    const bool folder = archive_entry_filetype(entry) == AE_IFDIR;
    // A duplicate, because the loop below closes each folder as it moves down and root must stay
    // open for the next entry.
    Descriptor dir(dup(root.get()));
    // Stops before the last component: "X.app/Contents/a" opens X.app and Contents, and "a" is
    // created below. Parents without an entry of their own are made on the way.
    for (size_t i = 0; i + 1 < parts.size(); ++i) dir = folderIn(dir.get(), parts[i], name);
    if (folder) {
      folderIn(dir.get(), parts.back(), name);
      continue;
    }
    const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    // O_EXCL also makes a second entry with the same name fail instead of overwriting the first.
    Descriptor file(openat(dir.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0) throw UpdateStageError::archive("cannot create " + name + ": " + strerror(errno));
    // The process umask may have cleared bits from the mode given to openat: under umask 077, 0755
    // would have become 0700.
    if (fchmod(file.get(), mode) != 0) throw UpdateStageError::archive("permissions");
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) throw UpdateStageError::archive("damaged entry " + name + ": " + archiveText(a.get()));
      written += static_cast<uint64_t>(n);
      // The total runs across all entries and is tested before the write, so no more than
      // maxTotalBytes of file data reach the disk.
      if (written > limits.maxTotalBytes) {
        throw UpdateStageError::archive("larger than " + std::to_string(limits.maxTotalBytes) + " bytes");
      }
      writeAll(file.get(), buffer.data(), static_cast<size_t>(n), name);
    }
  }
}

}  // namespace

void unpackUpdateArchive(const std::string& archive, const std::string& destination,
                         const std::string& topLevel, const ArchiveLimits& limits) {
  checkHeaders(archive, topLevel, limits);
  writeEntries(archive, destination, limits);
}

void normaliseStagedOwnership(const std::string& app) {
  const bool root = geteuid() == 0;
  // The first failure's word; the walk stops at it (it must not be left by
  // an exception, which would leak its open folders).
  std::string failure;
  // Returns true to let the walk go on. The type test must come first because chmod follows links;
  // after it, just folders and regular files get that far. A file's mode loses bits but gains
  // none: 04775 becomes 0755, 0664 becomes 0644.
  auto fix = [&](const std::string& path, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      failure = "permissions";
    } else if (root && lchown(path.c_str(), 0, 0) != 0) {
      failure = "owner";
    } else if (chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0755 : (st.st_mode & 0755)) != 0) {
      failure = "permissions";
    }
    return failure.empty();
  };
  // The walk reports paths relative to app, so app itself is handled here first; lstat makes a
  // link in its place fail the folder test.
  struct stat st {};
  if (lstat(app.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw UpdateStageError::archive("permissions");
  if (!fix(app, st)) throw UpdateStageError::archive(failure);
  helperkit::TreeWalkLimits limits;
  limits.maxEntries = ArchiveLimits{}.maxEntries;
  bool whole = helperkit::walkTree(app, limits, [&](const std::string& relative, const struct stat& s) {
    return fix(app + "/" + relative, s);
  });
  // The walk can also fail without fix having set a word; that is reported as "permissions".
  if (!whole) throw UpdateStageError::archive(failure.empty() ? "permissions" : failure);
}

}  // namespace qm::helper
