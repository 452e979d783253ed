// The file-system module table: what the app and the helper know about the
// NTFS file system as a whole.  Which type names belong to it, which engine
// (the FSKit module or the kernel extension) served a mounted volume, which
// tools mount, check, repair, probe and format it with which leading
// arguments, how a poisoned FSKit volume shows, which engine erases a
// volume, and which engine the user chose.
//
// There is one module, FileSystemModule::ntfs(); the table is a list all the
// same and every lookup walks it.  The table is built once, on first use,
// and read-only afterwards, so any thread may read it.  Nothing here
// throws: missing or malformed input ends in the stated default.

#ifndef QM_QUILLMEREHELPERKIT_FILE_SYSTEM_MODULES_H_
#define QM_QUILLMEREHELPERKIT_FILE_SYSTEM_MODULES_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereHelperKit/enum_table.h"
#include "QuillmereHelperKit/preferences_store.h"

namespace qm::helperkit {

enum class FileSystemEngine : uint8_t {
  kext,   // "kext": the kernel extension of the add-on
  fskit,  // "fskit": the FSKit module
};

template <>
struct EnumTraits<FileSystemEngine> {
  static constexpr std::array<EnumCase<FileSystemEngine>, 2> kCases{{
      {FileSystemEngine::kext, "kext"},
      {FileSystemEngine::fskit, "fskit"},
  }};
};

// "Kernel extension" or "FSKit".
std::string_view label(FileSystemEngine engine);

// The engine that reports the type name of a mounted volume: the module
// that owns the type, then that module's engineMountedAs (exact).
std::optional<FileSystemEngine> mountedByFileSystemType(std::string_view type);

struct FileSystemModule {
  // How to tell from the module-statistics text, read through an extended
  // attribute on the mount point, that a volume is poisoned.
  struct PoisonCheck {
    std::string attribute;
    std::string counter;
    // Whether a line of `statistics` is exactly the two fields `counter`
    // and "1".
    bool isPoisoned(std::string_view statistics) const;
  };

  struct FormatCommand {
    std::string path;
    std::vector<std::string> arguments;  // the volume label still to come
    // `arguments` with the label appended as one more element, unchanged.
    std::vector<std::string> argumentsLabel(const std::string& label) const;
  };

  struct EngineDescription {
    std::string mountedType;  // the type a volume mounted by this engine reports
    std::string mountCommand;
    std::vector<std::string> mountArguments;  // options, device and mount point follow
    // Volume kinds whose mount by the system is refused while this engine
    // is in use, so that it mounts them instead; compared exactly.
    std::set<std::string> dissentVolumeKinds;
    std::optional<PoisonCheck> poisonCheck;
    std::optional<std::string> fstabType;
    std::optional<FormatCommand> formatCommand;
  };

  struct CheckTool {
    std::string path;
    std::string legacyPath;  // the checker inside the legacy file-system bundle
    std::vector<std::string> verifyArguments;  // each: the device follows
    std::vector<std::string> repairArguments;
    std::vector<std::string> probeArguments;
    std::vector<std::string> hibernationArguments;
    std::vector<std::string> discardHibernationArguments;

    // The checker inside the app bundle of the helper at
    // `helperExecutable` (X.app/Contents/MacOS/quillmere-helper gives
    // X.app/Contents/Helpers/fsck_quillmere), or none when the helper does
    // not sit there.  "." and ".." in the path are resolved first.
    std::optional<std::string> bundledPath(const std::optional<std::string>& helperExecutable) const;
    // bundledPath when it gives one that `fileExists` confirms, else
    // legacyPath.
    std::string resolvedPath(const std::optional<std::string>& helperExecutable,
                             const std::function<bool(const std::string&)>& fileExists) const;
  };

  std::string id;  // also the suffix of its preferences key
  std::string displayName;
  std::set<std::string> ownedTypes;  // lower case
  EngineDescription kext;
  EngineDescription fskit;
  CheckTool fsck;
  std::string mountToolPath;  // the kernel-extension engine's mount tool

  // The one module.
  static const FileSystemModule& ntfs();

  // kext or fskit when `type` equals that engine's mountedType exactly.
  std::optional<FileSystemEngine> engineMountedAs(std::string_view type) const;
  // Whether `type`, lower-cased, is one of ownedTypes.
  bool owns(std::string_view type) const;
  const EngineDescription& descriptionFor(FileSystemEngine engine) const;
  // "engine." + id.
  std::string engineKey() const;
  // kext only when the legacy file-system bundle exists and its information
  // property list declares the personality "QUILLMERE" as a dictionary
  // under "FSPersonalities"; fskit otherwise.
  FileSystemEngine eraseEngine(bool legacyBundleExists,
                               const std::optional<std::string>& infoPlist) const;
};

struct FileSystemModules {
  static constexpr std::string_view activeEngineKey = "engine.active";

  // Every module, exactly [FileSystemModule::ntfs()].
  static const std::vector<FileSystemModule>& all();
  // The first module that owns `type` (lower-cased), or null.
  static const FileSystemModule* moduleForType(std::string_view type);
  // The first module whose id is `id` exactly, or null.
  static const FileSystemModule* moduleID(std::string_view id);
  static bool owns(std::string_view type);

  // The running program's executable with links resolved; computed anew on
  // each call.
  static std::optional<std::string> executableURL();

  // Records the user's engine choice under the module's key (and, for the
  // NTFS module, under activeEngineKey too), then synchronises.
  static void store(FileSystemEngine engine, const FileSystemModule& module,
                    PreferencesStore& preferences);
  // fskit when the stored choice is exactly "fskit", kext otherwise.  The
  // module's key decides when it holds anything at all; only the NTFS
  // module falls back to activeEngineKey.
  static FileSystemEngine engineFor(const FileSystemModule& module, PreferencesStore& preferences);
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_FILE_SYSTEM_MODULES_H_
