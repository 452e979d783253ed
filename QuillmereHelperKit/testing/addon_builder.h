// Well-formed add-on bundles for tests, built in a folder so that each test
// can break one thing: the add-on's Info.plist, the kernel extension with
// its executable, and the file-system bundle with its four tools, all
// synthetic Mach-O files.

#ifndef QM_QUILLMEREHELPERKIT_TESTING_ADDON_BUILDER_H_
#define QM_QUILLMEREHELPERKIT_TESTING_ADDON_BUILDER_H_

#include <string>

#include "QuillmereHelperKit/testing/bundle_builder.h"
#include "QuillmereHelperKit/testing/mach_o_builder.h"
#include "QuillmereHelperKit/uuid.h"

namespace qm::helperkit::testing {

struct AddonSpec {
  std::string version = "1.2.3";
  std::string kextUUIDText = "12345678-0000-4000-8000-00000000000A";
  std::string kextVersion = "1.2.3";  // the kext's short version string
  std::string fsVersion = "1.2.3";    // the file-system bundle's CFBundleVersion
};

inline const char* const kAddonToolNames[] = {"mount_quillmere", "quillmere.util",
                                              "newfs_quillmere", "fsck_quillmere"};

// Builds the add-on folder at `path` (which should end in ".mdaddon").
inline void buildAddon(const std::string& path, const AddonSpec& spec = {}) {
  putInfoPlist(path, {{"CFBundleIdentifier", "com.marrowbylabs.quillmere.addon.kext"},
                      {"CFBundlePackageType", "BNDL"},
                      {"QuillmereAddon", "kext"},
                      {"CFBundleShortVersionString", spec.version},
                      {"QuillmereKextUUID", spec.kextUUIDText}});
  const std::string driver = path + "/Contents/Resources/Driver";
  const std::string kext = driver + "/quillmere.kext";
  putInfoPlist(kext, {{"CFBundleIdentifier", "com.marrowbylabs.quillmere.kext"},
                      {"CFBundleShortVersionString", spec.kextVersion},
                      {"CFBundleExecutable", "quillmere"}});
  putFile(kext + "/Contents/MacOS/quillmere",
          arm64Executable(*UUID::parse("12345678-0000-4000-8000-00000000000A")), 0755);
  const std::string fs = driver + "/quillmere.fs";
  putInfoPlist(fs, {{"CFBundleIdentifier", "com.marrowbylabs.quillmere.fs"},
                    {"CFBundleVersion", spec.fsVersion}});
  int n = 0;
  for (const char* tool : kAddonToolNames) {
    // Room for any int: the compiler cannot see that n stays below ten.
    char text[48];
    snprintf(text, sizeof text, "AAAAAAA%d-0000-4000-8000-000000000001", n++);
    putFile(fs + "/Contents/Resources/" + tool, arm64Executable(*UUID::parse(text)), 0755);
  }
}

}  // namespace qm::helperkit::testing

#endif  // QM_QUILLMEREHELPERKIT_TESTING_ADDON_BUILDER_H_
