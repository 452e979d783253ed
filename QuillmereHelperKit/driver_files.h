// The kernel-extension engine's driver files: the kernel extension
// "quillmere.kext" and the legacy file-system bundle "quillmere.fs", their
// fixed names and places, and the facts the app and the helper read from
// them to tell whether an installed driver is the build a driver folder
// carries.
//
// Every function takes a bundle folder's path and gives none on any
// failure; nothing is cached or written.  Files are read capped and without
// following a link at the file itself: information property lists up to
// PropertyList::kMaxBytes, executables up to kMaxExecutableBytes.

#ifndef QM_QUILLMEREHELPERKIT_DRIVER_FILES_H_
#define QM_QUILLMEREHELPERKIT_DRIVER_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/uuid.h"

namespace qm::helperkit {

struct DriverFiles {
  static constexpr std::string_view bundledFolder = "Contents/Resources/Driver";
  static constexpr std::string_view kextName = "quillmere.kext";
  static constexpr std::string_view fsName = "quillmere.fs";
  static constexpr std::string_view kextBundleID = "com.marrowbylabs.quillmere.kext";
  static constexpr std::string_view installedKext = "/Library/Extensions/quillmere.kext";
  static constexpr std::string_view installedFS = "/Library/Filesystems/quillmere.fs";
  static constexpr std::string_view quillmereVersionKey = "QuillmereVersion";

  // Larger files are not read (and are left out of a fingerprint).
  static constexpr uint64_t kMaxExecutableBytes = 64ull << 20;

  struct KextInfo {
    std::string bundleID;                // CFBundleIdentifier
    std::optional<std::string> version;  // CFBundleShortVersionString, trimmed; none if empty
    std::string executable = "ntfs";     // CFBundleExecutable: a plain file name

    friend bool operator==(const KextInfo&, const KextInfo&) = default;
  };

  // The bundle's Contents/Info.plist when it reads and parses to a
  // dictionary.
  static std::optional<PropertyList> infoPlist(const std::string& bundle);

  static std::optional<KextInfo> kextInfo(const std::string& kext);
  // The Mach-O UUID of the kernel extension's executable.
  static std::optional<UUID> kextUUID(const std::string& kext);
  // The bundle's "QuillmereVersion", trimmed; none when absent or empty.
  static std::optional<std::string> quillmereVersion(const std::string& bundle);
  // "<CFBundleVersion or ?>|<12 hex digits>|<tool list>": the digits are
  // the start of the SHA-256 of the file-system bundle's Info.plist without
  // its "QuillmereVersion" entry; the tool list names each Mach-O file in
  // Contents/Resources, in name order, with the first 8 characters of its
  // UUID ("a=9ABCDEF0,b=12345678").
  static std::optional<std::string> fsFingerprint(const std::string& fs);

  // The Info.plist text without its first whole "QuillmereVersion" entry
  // (the blanks before it and one line break after it included); the text
  // unchanged when it is not UTF-8 or holds no such entry.
  static std::string withoutQuillmereVersion(std::string_view plist);
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_DRIVER_FILES_H_
