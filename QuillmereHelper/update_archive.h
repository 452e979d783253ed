// Unpacking an update archive, and giving the unpacked app root's ownership.
//
// The archive comes from the network or from a path a user named, and it is
// unpacked as root into /Applications, so nothing in it is trusted.  The
// unpacker reads the zip's central directory twice: first every header
// alone, refusing the whole archive before anything is written when an
// entry is not a plain file or folder (links, hard links, devices, FIFOs,
// sockets), carries a set-uid or set-gid bit, has an absolute name or a
// "", "." or ".." component, or lies outside the one top-level folder the
// caller names; when the entries or their declared sizes pass the limits.
// Then it writes the entries itself, each folder opened with O_NOFOLLOW
// relative to the one above it and each file created with O_EXCL, counting
// the bytes actually inflated against the size limit (a header may lie).
// Unpacked files get mode 0644, or 0755 when any execute bit was set;
// folders 0755; ownership is the caller's.
//
// An update bundle cannot carry links anyway: its code seal refuses them
// (code_signature.h), so they are refused here rather than resolved.

#ifndef QM_QUILLMEREHELPER_UPDATE_ARCHIVE_H_
#define QM_QUILLMEREHELPER_UPDATE_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::helper {

struct ArchiveLimits {
  size_t maxEntries = 20000;
  uint64_t maxTotalBytes = uint64_t{2} << 30;  // inflated, all files together
};

// Unpacks the zip archive at `archive` into the existing, empty folder
// `destination`.  Every entry must lie in the top-level folder `topLevel`.
// Throws UpdateStageError::archive saying what was refused; what was
// written before a failure is left for the caller to remove.
void unpackUpdateArchive(const std::string& archive, const std::string& destination,
                         const std::string& topLevel, const ArchiveLimits& limits);

// Gives the unpacked app at `app` (a real folder) and everything below it
// to user 0, group 0 when the process runs as root, and in every case
// takes group and other write and the set-uid, set-gid and sticky bits
// away (folders 0755, files at most 0755).  A link or special file below
// fails.  Throws UpdateStageError::archive with "owner" or "permissions".
void normaliseStagedOwnership(const std::string& app);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UPDATE_ARCHIVE_H_
