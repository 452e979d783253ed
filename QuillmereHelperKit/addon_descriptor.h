// Add-on bundles: the kernel-extension engine, delivered as a folder whose
// name ends in ".mdaddon", holding a kernel extension and a legacy
// file-system bundle with its four tools.  Both the app and the helper
// decide here whether a folder is a well-formed add-on and what it is; the
// record AddonDescriptor travels in helper events and status.
//
// Layout (paths relative to the add-on folder; every entry at any depth
// must be a regular file or a real folder, no links, devices, sockets or
// pipes):
//   Contents/Info.plist            CFBundleIdentifier = AddonDescriptor::
//                                  identifier, CFBundlePackageType "BNDL",
//                                  QuillmereAddon "kext",
//                                  CFBundleShortVersionString x.y.z,
//                                  QuillmereKextUUID <the kext's UUID>
//   Contents/Resources/Driver/quillmere.kext   the kernel extension, whose
//                                  Info.plist names its bundle identifier,
//                                  the same version (trimmed) and its
//                                  executable, a Mach-O file with that UUID
//   Contents/Resources/Driver/quillmere.fs     the file-system bundle, with
//                                  CFBundleIdentifier ...quillmere.fs, the
//                                  same CFBundleVersion (untrimmed) and the
//                                  executable Mach-O tools mount_quillmere,
//                                  quillmere.util, newfs_quillmere and
//                                  fsck_quillmere in Contents/Resources
//
// Checks report none or false, never why: callers word their own messages.
// The walk over the tree is bounded (kMaxEntries, kMaxDepth) so that a
// hostile folder cannot keep the helper busy.
//
// JSON form: {"kind":"kext","version":"1.2.3","kextUUID":"<UPPER-CASE
// UUID>","driverFolder":"file:///.../Driver/"}, all four keys required; the
// folder is an absolute file URL (percent-encoded, with a trailing "/").

#ifndef QM_QUILLMEREHELPERKIT_ADDON_DESCRIPTOR_H_
#define QM_QUILLMEREHELPERKIT_ADDON_DESCRIPTOR_H_

#include <optional>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/uuid.h"

namespace qm::helperkit {

struct AddonDescriptor {
  static constexpr std::string_view pathExtension = "mdaddon";
  static constexpr size_t kMaxEntries = 10000;
  static constexpr int kMaxDepth = 32;
  // The four tools of the file-system bundle, in the order they are checked.
  static constexpr std::array<std::string_view, 4> toolNames{
      "mount_quillmere", "quillmere.util", "newfs_quillmere", "fsck_quillmere"};

  // The add-on's bundle identifier (ProductIDs::addonKext).
  static std::string_view identifier();
  // "/Library/Application Support/Marrowby Drive/AddOns/kext.mdaddon" under
  // the path root: the one place where the helper keeps the installed add-on.
  static const std::string& installedURL();

  FileSystemEngine kind = FileSystemEngine::kext;
  std::string version;
  UUID kextUUID;
  std::string driverFolder;  // absolute path of Contents/Resources/Driver

  // The descriptor of the well-formed add-on at `path`, or none.
  static std::optional<AddonDescriptor> parse(const std::string& path);
  // Whether `path` is a folder itself, not a link to one.
  static bool realDirectory(const std::string& path);

  Json toJSON() const;
  static AddonDescriptor fromJSON(const Json& value);
  friend bool operator==(const AddonDescriptor&, const AddonDescriptor&) = default;
};

// File URLs of absolute paths, as the JSON form writes folders.
// "file://" + the path with every byte outside the unreserved and
// sub-delimiter characters, ":", "@" and "/" written as %XX (upper case),
// and a trailing "/" for a folder.
std::string fileURLText(std::string_view absolutePath, bool isDirectory);
// The absolute path of a "file://" URL text (an empty or "localhost" host),
// without a trailing "/"; none for other schemes, a relative or empty path,
// a query or fragment, a malformed or NUL escape, or "." and ".."
// components.
std::optional<std::string> pathOfFileURL(std::string_view text);

class AddonTrust;

struct AddonDriverSource {
  // The installed add-on's driver folder when there is one, else `bundled`.
  static std::optional<std::string> resolve(const std::optional<AddonDescriptor>& installed,
                                            const std::optional<std::string>& bundled);
  // The driver folder to install from: the installed add-on's (at
  // AddonDescriptor::installedURL(), when it parses and verifies), else
  // `bundled` when it is a real folder, else none.  (addon_trust.cpp)
  static std::optional<std::string> resolve(const std::optional<std::string>& bundled,
                                            AddonTrust& trust);
};

struct AddonRemovalPolicy {
  // Why the installed add-on may not be removed now, or none when it may.
  // `kextLoaded` none: it could not be determined.
  static std::optional<std::string> refusal(std::optional<FileSystemEngine> activeEngine,
                                            bool kextMounted, std::optional<bool> kextLoaded);
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_ADDON_DESCRIPTOR_H_
