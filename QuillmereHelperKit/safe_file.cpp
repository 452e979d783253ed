/*
 * Replaces files through a temporary that is renamed into place, and reads files back under a size
 * cap. A write checks the path, walks to its folder one component at a time and then works
 * relative to that folder's descriptor, so renaming the folder meanwhile does not redirect the
 * later steps. The order is create, set mode, write, flush, close, rename, flush the folder; one
 * handler undoes what was begun. The readers open first and judge the open descriptor, so type and
 * size belong to the very file whose bytes they read.
 */
#include "QuillmereHelperKit/safe_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>

namespace qm::helperkit {

namespace {

std::string errnoText(const std::string& what, int err) { return what + ": " + strerror(err); }

// Owned by `owner` and writable by nobody else.
void checkOwnedAndClosed(const struct stat& st, uid_t owner, const std::string& path) {
  if (st.st_uid != owner) {
    throw SafeFileError(path + " is not owned by uid " + std::to_string(owner), 0);
  }
  // Either bit is enough: 0757 & 0022 leaves 0002 and 0775 & 0022 leaves 0020, while 0755 leaves 0
  // and passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) throw SafeFileError(path + " is writable by others", 0);
}

// Opens `folder` (absolute) without following links anywhere on the way,
// making missing components when asked.
int openFolder(const std::string& folder, const SafeWriteOptions& options) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw SafeFileError(errnoText("cannot open /", errno), errno);
  size_t pos = 1;
  // For "/a//b" the parts are "a", an empty one that is skipped, and "b"; for "/" the loop does
  // not run and the root descriptor is returned.
  while (pos < folder.size()) {
    size_t end = folder.find('/', pos);
    if (end == std::string::npos) end = folder.size();
    std::string part = folder.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      close(fd);
      throw SafeFileError(folder + " holds \".\" or \"..\"", EINVAL);
    }
    // O_NOFOLLOW covers just the last component of a path, so opening one component per call
    // extends it to the whole way down.
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && options.createFolders) {
      // EEXIST means someone else made the component after the first openat; the second openat
      // then decides whether it is a real folder.
      if (mkdirat(fd, part.c_str(), *options.createFolders) != 0 && errno != EEXIST) {
        int err = errno;
        close(fd);
        throw SafeFileError(errnoText("cannot make " + folder.substr(0, end), err), err);
      }
      next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // mkdirat's mode is cut by the umask, so the requested mode is set again on the open folder.
      if (next >= 0) fchmod(next, *options.createFolders);
    }
    // Saved before close, which may change errno. The parent is no longer needed whether or not
    // the next component opened.
    int err = errno;
    close(fd);
    if (next < 0) throw SafeFileError(errnoText("cannot open " + folder.substr(0, end), err), err);
    fd = next;
  }
  return fd;
}

// "/etc/x" gives "/etc", "/x" gives "/", and a bare "x" gives ".".
std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Builds ".name.pid.hex.tmp". The random part keeps two writes of one process apart, where the pid
// is the same.
std::string temporaryName(const std::string& name) {
  unsigned char r[6];
  if (RAND_bytes(r, sizeof r) != 1) throw SafeFileError("no random bytes", 0);
  char hex[13];
  // Two digits and a NUL go in at 2 * i, the next pair overwriting the NUL; the last round fills
  // 10 and 11 and ends at 12, the final place of hex.
  for (size_t i = 0; i < sizeof r; i++) snprintf(hex + 2 * i, 3, "%02x", r[i]);
  return "." + name + "." + std::to_string(getpid()) + "." + hex + ".tmp";
}

}  // namespace

const SafeFileCalls& SafeFileCalls::system() {
  // Built on the first call and kept for the rest of the program, so options may hold a pointer to
  // it.
  static const SafeFileCalls calls{::renameat, ::fsync, ::write};
  return calls;
}

void writeFileAtomically(const std::string& path, std::string_view bytes,
                         const SafeWriteOptions& options) {
  const SafeFileCalls& sys = *options.calls;
  // "/a/state.json" splits into "/a" and "state.json"; "/state.json" has its slash at 0 and keeps
  // "/" as its folder. A trailing slash would leave no name and is refused.
  size_t slash = path.find_last_of('/');
  if (path.empty() || path[0] != '/' || slash == path.size() - 1) {
    throw SafeFileError("not an absolute file path: " + path, EINVAL);
  }
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  std::string name = path.substr(slash + 1);
  if (name == "." || name == "..") throw SafeFileError("not a file name: " + path, EINVAL);

  // From here on this function owns dir; if openFolder throws, it has closed its own descriptors
  // already.
  int dir = openFolder(folder, options);
  std::string temp;
  int fd = -1;
  try {
    // fstat looks at the descriptor used below, not at the path again, so the folder checked is
    // the folder written to.
    if (options.folderOwner) {
      struct stat st;
      if (fstat(dir, &st) != 0) throw SafeFileError(errnoText("cannot stat " + folder, errno), errno);
      checkOwnedAndClosed(st, *options.folderOwner, folder);
    }
    // A name already taken leads to a fresh one, for at most nine tries (attempt 0 to 8); other
    // errors end the loop at once.
    for (int attempt = 0; fd < 0; attempt++) {
      temp = temporaryName(name);
      fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  options.mode);
      if (fd < 0 && (errno != EEXIST || attempt == 8)) {
        int err = errno;
        // Nothing was created under this name, so the handler must not unlink it: after EEXIST it
        // is someone else's file.
        temp.clear();
        throw SafeFileError(errnoText("cannot create a file in " + folder, err), err);
      }
    }
    // openat applied the umask to the mode; this sets it exactly, before the file appears under
    // its final name.
    if (fchmod(fd, options.mode) != 0) {
      throw SafeFileError(errnoText("cannot set the mode of " + path, errno), errno);
    }
    size_t done = 0;
    while (done < bytes.size()) {
      // A write may take fewer bytes than offered: if 4 of 10 go out, the next call offers 6
      // starting at offset 4.
      ssize_t n = sys.write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw SafeFileError(errnoText("cannot write " + path, errno), errno);
      done += static_cast<size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the final name on a file whose bytes never
    // reached the disk.
    if (sys.fsync(fd) != 0) throw SafeFileError(errnoText("cannot flush " + path, errno), errno);
    int closed = close(fd);
    // Cleared before the result is checked, so that the handler does not close the same number
    // twice.
    fd = -1;
    if (closed != 0) throw SafeFileError(errnoText("cannot write " + path, errno), errno);
    // Source and target share a folder, so the rename replaces the target in one step: a reader
    // opens either the old file or the new one.
    if (sys.renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
      throw SafeFileError(errnoText("cannot replace " + path, errno), errno);
    }
    // The temporary's name is gone after the rename, so the handler has nothing left to unlink.
    temp.clear();
    // The rename is a change to the folder; flushing the folder makes that change last through a
    // crash.
    if (sys.fsync(dir) != 0) throw SafeFileError(errnoText("cannot flush " + folder, errno), errno);
  } catch (...) {
    if (fd >= 0) close(fd);
    // The name is relative to dir, so dir is closed last.
    if (!temp.empty()) unlinkat(dir, temp.c_str(), 0);
    close(dir);
    throw;
  }
  close(dir);
}

void checkTrustedFolder(const std::string& folder, uid_t owner) {
  struct stat st;
  // lstat describes a link itself, so a link to a folder fails the S_ISDIR test below.
  if (lstat(folder.c_str(), &st) != 0) {
    throw SafeFileError(errnoText("cannot stat " + folder, errno), errno);
  }
  if (!S_ISDIR(st.st_mode)) throw SafeFileError(folder + " is not a folder", ENOTDIR);
  checkOwnedAndClosed(st, owner, folder);
}

std::optional<std::string> readTrustedFile(const std::string& path, uid_t owner,
                                           mode_t forbiddenMode, size_t maxBytes) {
  checkTrustedFolder(folderOf(path), owner);
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the type check could refuse
  // it; O_NOCTTY keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw SafeFileError(errnoText("cannot open " + path, errno), errno);
  }
  std::string bytes;
  // Failures are collected here, so that they share one exit that closes fd before throwing.
  std::optional<std::string> problem;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    problem = errnoText("cannot stat " + path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = path + " is not a regular file";
  } else if (st.st_uid != owner) {
    problem = path + " is not owned by uid " + std::to_string(owner);
  } else if (st.st_mode & forbiddenMode) {
    problem = path + " is open to others";
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    problem = path + " is too large";
  } else {
    // The extra byte shows growth past the cap: with st_size and maxBytes both 100, a 101st byte
    // makes have 101, which is refused.
    bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t have = 0;
    while (have < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = errnoText("cannot read " + path, errno);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    if (have > maxBytes) problem = path + " is too large";
    bytes.resize(have);
  }
  close(fd);
  if (problem) {
    std::fill(bytes.begin(), bytes.end(), '\0');
    throw SafeFileError(*problem, 0);
  }
  return bytes;
}

CappedRead readFileCapped(const std::string& path, size_t maxBytes) {
  CappedRead out;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // ENOTDIR means a component on the way is not a folder, so nothing can lie at this path.
    if (errno == ENOENT || errno == ENOTDIR) {
      out.status = CappedRead::Status::missing;
    } else if (errno == ELOOP) {
      out.status = CappedRead::Status::notRegular;
    }
    return out;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    // The status is still failed, its default; the read error below returns the same way.
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    out.status = CappedRead::Status::notRegular;
    return out;
  }
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    close(fd);
    out.status = CappedRead::Status::tooLarge;
    return out;
  }
  // Read one byte past the cap: a file that grew meanwhile is refused too.
  std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t have = 0;
  while (true) {
    if (have == bytes.size()) {
      if (bytes.size() > maxBytes) break;
      // A file that grew gets a doubled buffer, held to one byte over the cap: with a cap of 100,
      // a buffer of 64 becomes 101. Filling that ends the loop as too large.
      bytes.resize(std::min(maxBytes + 1, bytes.size() * 2));
    }
    ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return out;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  if (have > maxBytes) {
    out.status = CappedRead::Status::tooLarge;
    return out;
  }
  bytes.resize(have);
  out.status = CappedRead::Status::ok;
  out.bytes = std::move(bytes);
  return out;
}

std::optional<std::string> readWholeFileCapped(const std::string& path, size_t maxBytes) {
  CappedRead r = readFileCapped(path, maxBytes);
  // An empty file still gives an empty string, which differs from none.
  if (r.status != CappedRead::Status::ok) return std::nullopt;
  return std::move(r.bytes);
}

}  // namespace qm::helperkit
