// Helpers for tests that work on the generated NTFS images.
//
// The images are made at test time by tests/fixtures/make_images into the
// directory named by the environment variable QM_FIXTURE_DIR (CTest sets it
// for every test declared with `FIXTURES ntfs_images`).  Each image NAME.img
// has a manifest NAME.manifest.json describing what was written into it; the
// format is documented in tests/fixtures/IMAGES.md.
//
// Images are shared by all tests: never write to them.  Copy one with
// ScratchImage first.
#ifndef QM_TESTS_SUPPORT_TEST_SUPPORT_H_
#define QM_TESTS_SUPPORT_TEST_SUPPORT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::testing {

// The fixture directory (QM_FIXTURE_DIR).  Throws std::runtime_error when the
// variable is not set.
std::string FixtureDir();

// The path of an image: "rich" and "rich.img" both name FixtureDir()/rich.img.
// Throws std::runtime_error when the image does not exist.
std::string FixturePath(std::string_view image);

// The parsed manifest of an image ("rich" or "rich.img").  Parsed once per
// process and kept; the reference stays valid for the life of the process.
// Throws std::runtime_error when it is missing or not valid JSON.
const nlohmann::json& Manifest(std::string_view image);

// The manifest entry for a path (as written in the manifest), or null.
const nlohmann::json* ManifestEntry(const nlohmann::json& manifest, std::string_view path);

// A directory made under $TMPDIR (or /tmp) and removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// Copies an image into `dir` (sparse: zero blocks stay holes) and returns the
// copy's path.  Throws std::runtime_error on failure.
std::string ScratchImage(std::string_view image, const TempDir& dir);

// Copies any file sparsely.  Throws std::runtime_error on failure.
void CopySparse(const std::string& from, const std::string& to);

// The path of the qntfs-forge image editor of this build: QM_FORGE when set,
// else <build>/tests/fixtures/forge/qntfs-forge with <build> from QM_BUILD_DIR
// or, without it, the build directory this library was compiled in.  Its commands are described in tests/fixtures/IMAGES.md.
std::string ForgePath();

struct CommandResult {
  int exit_code = -1;  // exit status, or 128 + signal number
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs argv[0] (looked up in PATH) with the arguments, standard input from
// /dev/null, and captures its output.  `env` entries are added to (or replace
// those in) the environment; LC_ALL is C.UTF-8 unless given.  Throws
// std::runtime_error when the program cannot be started.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {});

// Reads a whole file; throws std::runtime_error on failure.
std::string ReadFile(const std::string& path);

// Reads `length` bytes at `offset` of a file; throws on failure or short read.
std::string ReadAt(const std::string& path, uint64_t offset, size_t length);

// The SHA-256 of the bytes, as lower-case hex.
std::string Sha256Hex(std::string_view bytes);

// Waits until no process holds `path` open, at most `seconds`: a plain FUSE
// mount is detached at once and its mount process writes the volume out and
// ends afterwards.  False when something still holds it then.
bool WaitUntilNoProcessHolds(const std::string& path, int seconds = 60);

// The lines of a tool's output, empty ones left out.
std::vector<std::string> NonEmptyLines(std::string_view text);

// Whether the whole crash sweep was asked for (QM_CRASH_SWEEP set, not empty
// and not "0"): crash tests then cut at every point they can instead of the
// small fixed sample they take by default.
bool CrashSweep();

// Tests that visit every point of an operation (a fault at every read, a
// cut at every flush) visit every point in a sweep and every stride-th one
// otherwise: SweepStride gives the step, SweepPoints the points of 1..n
// (always the first and the last).
uint64_t SweepStride(uint64_t stride);
std::vector<uint64_t> SweepPoints(uint64_t n, uint64_t stride);

}  // namespace qm::testing

#endif  // QM_TESTS_SUPPORT_TEST_SUPPORT_H_
