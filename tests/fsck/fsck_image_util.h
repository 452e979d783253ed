// Helpers of the checker's whole-program tests: make NTFS images with mkntfs,
// fill them through an ntfs-3g mount, run fsck_quillmere as a child process,
// hash images, and edit records in place through the checker's own volume
// layer (for the corruptions no tool makes).

#ifndef QM_TESTS_FSCK_FSCK_IMAGE_UTIL_H_
#define QM_TESTS_FSCK_FSCK_IMAGE_UTIL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct fsck_volume;

namespace fsck_test {

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program with arguments (no shell) and captures its output.
Result Run(const std::vector<std::string>& argv);
// Runs fsck_quillmere with the given arguments.
Result Fsck(const std::vector<std::string>& args);
// Runs a shell command; answers its exit status.
int Sh(const std::string& cmd);
// A shell command that unmounts `mnt`, trying again for 10 s while the
// mount is busy (a test beside this one may be looking at every mount point
// at that moment); its status is the last umount's.
std::string Umount(const std::string& mnt);

// Whether ntfs-3g mounts can be made here (root and /dev/fuse).
bool CanMount();

// A fresh scratch directory under the test's temporary folder.
std::string ScratchDir(const std::string& name);

// Makes an image of size_mb MiB with mkntfs and the given extra options.
bool MakeImage(const std::string& path, int size_mb, const std::string& mkntfs_opts = "");
// Mounts the image with ntfs-3g at dir, runs the shell script there (cwd =
// the mount point), unmounts.  Answers the script's status (or -1).
int Populate(const std::string& image, const std::string& script);

// The path of a volume of size_mb MiB made by MakeImage and filled by
// Populate with the script, shared by every test process of this build
// tree: the first process to ask makes it while the others wait, and it is
// made again when the name, size or script differ, or when its bytes are no
// longer those it was made with.  Callers copy or read it and never write
// to it.  Empty when it cannot be made.
std::string SharedFilledImage(const std::string& name, int size_mb, const std::string& script);

std::string Sha256(const std::string& path);
void CopyFile(const std::string& from, const std::string& to);

// Record number of a path ("a/b/f") on the image, through the checker's
// tables; -1 when not found.
int64_t RecordOf(const std::string& image, const std::string& path);

// Opens the image read-write with the checker's volume layer, reads record n
// with its fixups removed, lets edit change it, and writes it back with
// fresh fixups.  raw: the edit sees and writes the record as stored.
bool EditRecord(const std::string& image, uint64_t n,
                const std::function<void(uint8_t* rec, uint32_t size)>& edit, bool raw = false);
// First LCN of a file's unnamed $DATA, -1 when resident or missing.
int64_t FirstLcn(const std::string& image, uint64_t n);
// Sets or clears one bit of $Bitmap.
bool SetClusterBit(const std::string& image, int64_t lcn, bool value);
// Opens the image read-write with the checker's volume layer (loaded) and
// runs fn over it; false when it does not open.
bool WithVolume(const std::string& image, const std::function<void(fsck_volume* vol)>& fn);
// Writes the $Volume flags with the checker's own routine.
bool SetVolumeFlags(const std::string& image, uint16_t flags);

// The first attribute of a type in a fixed-up record, or nullptr.
uint8_t* FindAttr(uint8_t* rec, uint32_t size, uint32_t type);
// The first attribute of a type with an ASCII name, or nullptr.
uint8_t* FindAttrNamed(uint8_t* rec, uint32_t size, uint32_t type, const char* name);

std::string Hex(uint64_t v);

}  // namespace fsck_test

#endif  // QM_TESTS_FSCK_FSCK_IMAGE_UTIL_H_
