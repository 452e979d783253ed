// Writing and reading the shared model's files safely.
//
// The helper writes its files as root into folders an attacker may reach,
// so a write never follows a planted link and never leaves a half file:
// the bytes go to a fresh temporary beside the target (one openat with
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC under a random name), which is given
// its mode, written, fsync'd and renamed over the target; then the folder
// is fsync'd.  The folder is opened once (O_DIRECTORY|O_NOFOLLOW) and every
// step works relative to it; when an owner is asked for, the folder must
// belong to it and be writable by nobody else.  A failure removes the
// temporary and leaves the old file as it was.
//
// Readers cap what they read: a file larger than the cap is refused, not
// read in part.

#ifndef QM_QUILLMEREHELPERKIT_SAFE_FILE_H_
#define QM_QUILLMEREHELPERKIT_SAFE_FILE_H_

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::helperkit {

// The system calls a write makes that tests may fail on purpose.
struct SafeFileCalls {
  int (*renameat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
  int (*fsync)(int fd);
  ssize_t (*write)(int fd, const void* buf, size_t count);

  static const SafeFileCalls& system();
};

struct SafeWriteOptions {
  mode_t mode = 0644;  // of the file, set explicitly (the umask does not apply)
  // The folder must be owned by this user and not writable by group or
  // others; none for files of the calling user that need no such check.
  std::optional<uid_t> folderOwner = 0;
  // Missing folders on the way are made with this mode (none: a missing
  // folder is an error).
  std::optional<mode_t> createFolders;
  const SafeFileCalls* calls = &SafeFileCalls::system();
};

class SafeFileError : public std::runtime_error {
 public:
  SafeFileError(const std::string& text, int err) : std::runtime_error(text), err_(err) {}
  int err() const { return err_; }  // the errno, or 0 for a refused folder

 private:
  int err_;
};

// Replaces the file at `path` (absolute) with `bytes`.  Throws
// SafeFileError.
void writeFileAtomically(const std::string& path, std::string_view bytes,
                         const SafeWriteOptions& options = {});

struct CappedRead {
  enum class Status {
    ok,
    missing,     // nothing at the path
    tooLarge,    // more than the cap
    notRegular,  // a folder, link, device, ...
    failed,      // could not be opened or read
  };
  Status status = Status::failed;
  std::string bytes;  // the whole file when ok
};

// Reads a regular file of at most `maxBytes` bytes, not following a link at
// the path itself.
CappedRead readFileCapped(const std::string& path, size_t maxBytes);
// The bytes of such a file; nothing when it is missing, larger than
// `maxBytes`, not a regular file or unreadable.
std::optional<std::string> readWholeFileCapped(const std::string& path, size_t maxBytes);

// A folder only `owner` can change: a real folder (not a link) owned by
// `owner` that group and others cannot write.  Throws SafeFileError saying
// which check failed.
void checkTrustedFolder(const std::string& folder, uid_t owner);

// A file only `owner` can have written, such as a configuration or key
// file: a regular file (not a link) owned by `owner`, with none of the
// permission bits of `forbiddenMode`, of at most `maxBytes`, in a trusted
// folder (checkTrustedFolder).  None when nothing is at the path; throws
// SafeFileError saying which check failed.
std::optional<std::string> readTrustedFile(const std::string& path, uid_t owner,
                                           mode_t forbiddenMode, size_t maxBytes);

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_SAFE_FILE_H_
