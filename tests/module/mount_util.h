// Real mounts for the module's tests: mount.qntfs and ntfs-3g on private
// mount points under a temporary directory, always unmounted again, with
// time-outs instead of hangs.  Mounting needs root and /dev/fuse; tests skip
// when either is missing.

#ifndef QM_TESTS_MODULE_MOUNT_UTIL_H_
#define QM_TESTS_MODULE_MOUNT_UTIL_H_

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace qm::mounttest {

inline std::string MountHelper() { return std::string(QM_BUILD_DIR_FOR_TESTS) + "/QuillmereNTFSModule/mount.qntfs"; }
inline std::string CompareScript() { return std::string(QM_SOURCE_DIR_FOR_TESTS) + "/tests/module/compare_trees.py"; }
// The command-line checker and the read-only reader's tool of this build.
inline std::string Checker() { return std::string(QM_BUILD_DIR_FOR_TESTS) + "/fsck/fsck_quillmere"; }
inline std::string Rdr() { return std::string(QM_BUILD_DIR_FOR_TESTS) + "/tools/qntfs-rdr/qntfs-rdr"; }

// Known differences of rich.img with ntfs-3g, KIND:PATH, for the comparison
// scripts (compare_trees.py, compare_walks.py).
inline const std::vector<std::string> kRichKnown = {
    // ntfs-3g shows a junction as a symbolic link; our reader shows the
    // directory it is.
    "type:reparse/junction",
    // ntfs-3g's own Interix-style links are SYSTEM files to our reader.
    "type:reparse/ntfs3g-symlink",
    // Reparse points ntfs-3g cannot read (offline files, WOF without its
    // plug-in) are symbolic links to it; to us offline files are files
    // whose data is refused, and WOF files are decompressed (checked
    // against the manifest instead).
    "type:reparse/offline-cloud", "type:reparse/offline-dedup",
    "type:reparse/wof-0.bin", "type:reparse/wof-1.bin",
    // A Finder symbolic link ("slnk"/"rhap") is a link to us, a file to ntfs-3g.
    "type:streams/finder-link",
    // Absolute Windows targets: ntfs-3g points into its own .NTFS-3G
    // directory, we give the target with "/" separators.
    "target:reparse/sym-abs-file",
    // The hidden attribute shows as the Finder's invisible flag.
    "xattr:attrs/hidden.txt",
};

// A comparison script's command line with the image's manifest and, for
// rich.img, its known differences (kRichKnown, then `extra_known`).
inline std::vector<std::string> WithManifest(std::vector<std::string> argv, const std::string& image,
                                             const std::vector<std::string>& extra_known = {}) {
  argv.push_back("--manifest");
  argv.push_back(qm::testing::FixtureDir() + "/" + image + ".manifest.json");
  if (image == "rich") {
    for (const auto* list : {&kRichKnown, &extra_known}) {
      for (const auto& k : *list) {
        argv.push_back("--known");
        argv.push_back(k);
      }
    }
  }
  return argv;
}

// Why real mounts cannot run here, or "" when they can.
// Bytes that differ from one 4 KiB block to the next.
inline std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::string MountUnavailable() {
  if (::geteuid() != 0) return "mounting needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  if (::access(MountHelper().c_str(), X_OK) != 0) return "mount.qntfs is not built";
  return "";
}

// Whether a path is a mount point now (its source as the table says).
inline bool IsMounted(const std::string& mountpoint, std::string* source = nullptr) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      f.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    if (f.size() < 10 || f[4] != mountpoint) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (source && dash + 2 < f.size()) *source = f[dash + 2];
    return true;
  }
  return false;
}

inline void Unmount(const std::string& mountpoint) {
  if (!IsMounted(mountpoint)) return;
  auto r = qm::testing::RunCommand({"timeout", "60", "umount", mountpoint});
  if (r.exit_code != 0 || IsMounted(mountpoint)) {
    qm::testing::RunCommand({"umount", "-l", mountpoint});
  }
}

// A test on a scratch copy of the plain fixture image (in dir_), skipped
// with the reason where this machine cannot mount.
class ScratchImageMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = MountUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    image_ = qm::testing::ScratchImage("plain", dir_);
  }
  qm::testing::TempDir dir_;
  std::string image_;
};

// A mount point that is unmounted when it goes.
class MountPoint {
 public:
  MountPoint(const qm::testing::TempDir& dir, const std::string& name) : path_(dir.Join(name)) {
    ::mkdir(path_.c_str(), 0755);
  }
  ~MountPoint() { Unmount(path_); }
  MountPoint(const MountPoint&) = delete;
  MountPoint& operator=(const MountPoint&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// mount.qntfs IMAGE MOUNTPOINT [-o OPTIONS]; returns when mounted or refused.
inline qm::testing::CommandResult MountQntfs(const std::string& image, const std::string& mountpoint,
                                             const std::string& options = "") {
  std::vector<std::string> argv = {"timeout", "120", MountHelper(), image, mountpoint};
  if (!options.empty()) {
    argv.push_back("-o");
    argv.push_back(options);
  }
  return qm::testing::RunCommand(argv);
}

inline qm::testing::CommandResult MountNtfs3g(const std::string& image, const std::string& mountpoint) {
  return qm::testing::RunCommand({"timeout", "120", "ntfs-3g", "-o", "ro", image, mountpoint});
}

}  // namespace qm::mounttest

#endif  // QM_TESTS_MODULE_MOUNT_UTIL_H_
