// The kernel-extension engine's file-system bundle ("quillmere.fs") in the
// file-systems folder F, and every move between its on-disk states:
//
//   P = F/quillmere.fs          the bundle in force under its own name
//   P.parked                    the bundle in force while FSKit is active
//   P.parked.prev               a stale parked bundle set aside beside P
//   P.pending                   a new bundle waiting to be swapped in
//   <current>.prev              what a swap replaced
//
// Every entry must be a real directory (lstat: a link never counts).  The
// copy every install makes goes through fixBundleOwnership, which refuses
// links and special files and leaves the copy root's, with modes masked by
// 0755 (no set-id or sticky bits, nothing writable by others).
//
// Failures are UpdateErrors with MD-K101 (MD-A106 for removals) unless a
// called step threw an UpdateError of its own.

#ifndef QM_QUILLMEREHELPER_FS_BUNDLE_H_
#define QM_QUILLMEREHELPER_FS_BUNDLE_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/json_record.h"

namespace qm::helper {

inline constexpr const char* kFSBundleName = "quillmere.fs";

using BundleLog = std::function<void(const std::string& line)>;

// The engine the user chose: from "Library/Preferences/<domain>.plist" in
// `home` for the app's domain, then the legacy one; a domain whose file is
// missing or not a dictionary is asked of `preferences` (when given)
// instead.  None when nothing says.
std::optional<helperkit::FileSystemEngine> activeEngineIn(
    const std::string& home,
    const std::function<std::optional<helperkit::Json>(const std::string& domain)>& preferences = nullptr);
// The same for a user id (its home from the password database).
std::optional<helperkit::FileSystemEngine> activeEngine(uid_t uid);

// The kernel's boot time in whole seconds since 1970, or none.
std::optional<int64_t> bootTime();

// Parks the bundle for FSKit or brings it back for the kernel extension;
// true when it renamed anything.
bool reconcileParkedFSBundle(std::optional<helperkit::FileSystemEngine> engine, const std::string& folder,
                             const BundleLog& log, const std::function<void()>& onRenamed = nullptr);
// Swaps the pending bundle in, keeping the current one as .prev; never
// throws (failures are logged).
bool applyPendingFSBundle(const std::string& folder, std::optional<helperkit::FileSystemEngine> engine,
                          const BundleLog& log, const std::function<void()>& onApplied = nullptr);
// The same, only for a pending bundle stamped before `boot`.
bool applyPendingFSBundleIfStagedBeforeBoot(std::optional<int64_t> boot, const std::string& folder,
                                            std::optional<helperkit::FileSystemEngine> engine, const BundleLog& log,
                                            const std::function<void()>& onApplied = nullptr);
// Removes P, P.parked and P.pending.
void removeKextFSBundles(const std::string& folder, const std::function<void()>& onRemoved = nullptr);
// Copies `source` to `destination` and normalises the copy (see above).
void fixBundleOwnership(const std::string& source, const std::string& destination, bool changesOwner);
// Renames `staged` to `destination`, keeping an old one as .prev; the
// result undoes it.
std::function<void()> installStagedBundle(const std::string& staged, const std::string& destination);
// Removes a path when it exists; errors are ignored.
void discardIfPresent(const std::string& path);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_FS_BUNDLE_H_
