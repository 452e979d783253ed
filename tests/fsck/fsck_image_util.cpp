/*
 * Runs programs and shell commands, keeps scratch directories, builds and fills NTFS images with
 * external tools, and opens images through the checker's volume layer to look up or change single
 * records and bits. Work from outside goes through Run or Sh, work from inside through an
 * OpenVolume that lives for one call. Scratch directories share one root per process, made at
 * first use and removed at exit. Paths are put between single quotes in shell commands, so they
 * must not contain one.
 */
#include "tests/fsck/fsck_image_util.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "fsck/fsck_check.h"
#include "tests/support/test_support.h"

namespace fsck_test {

namespace {

// End of file and a read error both end the loop, so a descriptor that did not open gives an empty
// string.
std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

void Quiet(void*, const char*) {}

// Ties an opened and loaded volume to a scope. The sink call names no volume, so lifetimes must
// not overlap: the inner destructor would reset the sink under the outer one.
struct OpenVolume {
  fsck_volume vol;
  bool ok = false;
  OpenVolume(const std::string& image, bool rw) {
    fsck_out_sink(Quiet, nullptr);
    ok = fsck_vol_open(&vol, image.c_str(), rw ? 0 : 1) == 0 && fsck_vol_load(&vol) == 0;
  }
  ~OpenVolume() {
    fsck_check_free(&vol);
    fsck_vol_close(&vol);
    fsck_out_sink(nullptr, nullptr);
  }
};

}  // namespace

// The child writes to files, not pipes, so it can print any amount without blocking while the
// parent sits in waitpid.
Result Run(const std::vector<std::string>& argv) {
  Result r;
  std::string dir = ScratchDir("run");
  std::string o = dir + "/out", e = dir + "/err";
  pid_t pid = fork();
  if (pid == 0) {
    int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fo, 1);
    dup2(fe, 2);
    int fi = open("/dev/null", O_RDONLY);
    dup2(fi, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the atexit handlers inherited from the parent; RemoveScratchRoot among them
    // would delete directories the parent still uses. 127 is also the shell's status for a command
    // not found.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // Exit code 4 gives 4; death by signal 9 gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  int fo = open(o.c_str(), O_RDONLY), fe = open(e.c_str(), O_RDONLY);
  r.out = ReadAll(fo);
  r.err = ReadAll(fe);
  close(fo);
  close(fe);
  return r;
}

Result Fsck(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {FSCK_QUILLMERE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

int Sh(const std::string& cmd) {
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The parentheses make a subshell, so exit 0 leaves only the retry loop and a caller can append
// its own "&& exit $rc".
std::string Umount(const std::string& mnt) {
  return "(for i in $(seq 1 100); do umount '" + mnt + "' 2>/dev/null && exit 0; sleep 0.1; done; umount '" + mnt +
         "')";
}

bool CanMount() {
  return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 &&
         Sh("command -v ntfs-3g >/dev/null && command -v mkntfs >/dev/null") == 0;
}

namespace {

// The string is constructed before ScratchDir registers RemoveScratchRoot, and exit work runs in
// reverse order, so the handler still finds it alive.
std::string& ScratchRoot() {
  static std::string root;
  return root;
}

// At exit: whatever is still mounted under the scratch root is detached,
// then the root goes with every image copy the test made.
void RemoveScratchRoot() {
  const std::string& root = ScratchRoot();
  // With an empty root the prefix tested below would be "/", which every mount point under it
  // matches.
  if (root.empty()) return;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::vector<std::string> mounts;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string field;
    // Leaves the fifth field of the line, the mount point, in field.
    for (int i = 0; i < 5 && f >> field; i++) {
    }
    // The added slash keeps root /tmp/fsck_test.12 from matching mounts under /tmp/fsck_test.123.
    if (field.rfind(root + "/", 0) == 0) mounts.push_back(field);
  }
  // This must come before remove_all, which would otherwise descend into a mounted volume and
  // delete its files. The lazy detach also works on a busy mount.
  for (const std::string& m : mounts) Sh("umount -l '" + m + "' 2>/dev/null");
  // The error_code overload reports failure without throwing; an exception leaving an atexit
  // handler would end the process.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace

std::string ScratchDir(const std::string& name) {
  static int counter = 0;
  if (ScratchRoot().empty()) {
    const char* base = getenv("TMPDIR");
    ScratchRoot() = std::string(base ? base : "/tmp") + "/fsck_test." + std::to_string(getpid());
    std::atexit(RemoveScratchRoot);
  }
  // One counter serves all names: "mnt" then "run" may give mnt.0 and run.1.
  std::string d = ScratchRoot() + "/" + name + "." + std::to_string(counter++);
  std::filesystem::create_directories(d);
  return d;
}

// opts goes in unquoted, so it can carry several options. truncate makes a sparse file, and -F
// lets mkntfs accept a regular file.
bool MakeImage(const std::string& path, int size_mb, const std::string& opts) {
  std::string cmd = "rm -f '" + path + "' && truncate -s " + std::to_string(size_mb) + "M '" +
                    path + "' && mkntfs -F -Q -q " + opts + " '" + path + "' >/dev/null 2>&1";
  return Sh(cmd) == 0;
}

int Populate(const std::string& image, const std::string& script) {
  std::string mnt = ScratchDir("mnt");
  if (Sh("ntfs-3g '" + image + "' '" + mnt + "'") != 0) return -1;
  int st = Sh("cd '" + mnt + "' && (" + script + ")");
  // Unmounts whatever the script's status was, and that status is what the caller gets.
  Sh("cd / && " + Umount(mnt));
  return st;
}

namespace {

// A missing file reads as empty, which never equals a 64-digit hash, so an image without its sum
// is made again.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An exclusive flock held for a scope.
class FileLock {
 public:
  // Close-on-exec keeps the lock out of programs started meanwhile; an inherited descriptor, say
  // in a mount daemon, would hold the flock after this one closes.
  explicit FileLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

std::string SharedFilledImage(const std::string& name, int size_mb, const std::string& script) {
  std::error_code ec;
  std::filesystem::create_directories(QM_FILLED_IMAGE_DIR, ec);
  // The key names what the volume was made from; a changed script makes a
  // volume of its own.
  const std::string key =
      name + "-" + std::to_string(size_mb) + "M-" + qm::testing::Sha256Hex(script).substr(0, 16);
  const std::string stem = std::string(QM_FILLED_IMAGE_DIR) + "/" + key;
  const std::string image = stem + ".img", sum = stem + ".sha256";
  FileLock lock(stem + ".lock");
  if (!lock.held()) return "";
  // A volume made before is used when it still holds the bytes it was made
  // with (a test that wrote to it, or a volume left half made, is not).
  if (access(image.c_str(), R_OK) == 0 && FileText(sum) == Sha256(image)) return image;
  // Built under another name in the same directory, so that rename swaps it in whole and no
  // half-filled image appears under the final name.
  const std::string fresh = stem + ".new." + std::to_string(getpid()) + ".img";
  if (!MakeImage(fresh, size_mb) || Populate(fresh, script) != 0) {
    unlink(fresh.c_str());
    return "";
  }
  // The sum goes first: a stop before the rename leaves it beside no image or an older one, and
  // the next caller checks the two against each other.
  std::ofstream(sum, std::ios::binary | std::ios::trunc) << Sha256(fresh);
  if (rename(fresh.c_str(), image.c_str()) != 0) {
    unlink(fresh.c_str());
    return "";
  }
  return image;
}

std::string Sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and fails the stream; gcount still gives its bytes,
    // which are hashed before the loop ends.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; i++) {
    snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

void CopyFile(const std::string& from, const std::string& to) {
  // Long runs of zeros become holes, so copies of a mostly empty volume take little disk space.
  Sh("cp --sparse=always '" + from + "' '" + to + "'");
}

// Resolves the path from the scanned names and their parent references, not from directory
// indexes. For "d/small.txt" it finds "d" under record 5, the root directory, then "small.txt"
// under d's record. Matching is case-sensitive, one byte per character, and an empty path gives 5.
int64_t RecordOf(const std::string& image, const std::string& path) {
  OpenVolume v(image, false);
  if (!v.ok || fsck_check_tables_alloc(&v.vol) != 0 || fsck_record_scan(&v.vol) != 0) return -1;
  uint64_t dir = 5;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    int64_t found = -1;
    for (const fsck_name& s : v.vol.names) {
      if (ntfs_mref_record(s.parent_ref) != dir || s.name_length != part.size()) continue;
      bool same = true;
      for (size_t i = 0; i < part.size() && same; i++)
        same = v.vol.name_pool[s.chars + i] == static_cast<uint8_t>(part[i]);
      if (same) {
        found = static_cast<int64_t>(s.base);
        break;
      }
    }
    if (found < 0) return -1;
    dir = static_cast<uint64_t>(found);
  }
  return static_cast<int64_t>(dir);
}

bool EditRecord(const std::string& image, uint64_t n,
                const std::function<void(uint8_t*, uint32_t)>& edit, bool raw) {
  OpenVolume v(image, true);
  if (!v.ok) return false;
  std::vector<uint8_t> rec(v.vol.record_size);
  if (fsck_mft_read_record(&v.vol, n, rec.data(), raw ? 1 : 0) != 0) return false;
  edit(rec.data(), v.vol.record_size);
  // Goes through the $MFT's own runs at the record's byte offset: record 5 of 1024 bytes lies at
  // 5120.
  if (raw)
    return fsck_rl_rw(&v.vol, &v.vol.mft_runs, static_cast<int64_t>(n * v.vol.record_size), rec.data(),
                 rec.size(), 1) == 0 &&
           fsck_dev_flush(&v.vol) == 0;
  return fsck_mft_write_record(&v.vol, n, rec.data()) == 0 && fsck_dev_flush(&v.vol) == 0;
}

uint8_t* FindAttr(uint8_t* rec, uint32_t size, uint32_t type) {
  return const_cast<uint8_t*>(fsck_attr_find(rec, size, type));
}

uint8_t* FindAttrNamed(uint8_t* rec, uint32_t size, uint32_t type, const char* name) {
  for (const uint8_t* a = fsck_attr_next(rec, size, nullptr); a; a = fsck_attr_next(rec, size, a))
    if (fsck_attr_type(a) == type && fsck_ext_name_is(a, name)) return const_cast<uint8_t*>(a);
  return nullptr;
}

int64_t FirstLcn(const std::string& image, uint64_t n) {
  OpenVolume v(image, false);
  std::vector<uint8_t> rec(v.vol.record_size);
  if (!v.ok || fsck_mft_read_record(&v.vol, n, rec.data(), 0) != 0) return -1;
  const uint8_t* a = fsck_attr_find(rec.data(), v.vol.record_size, AT_DATA);
  fsck_runlist rl;
  int64_t lcn = -1;
  if (a && fsck_attr_nonres(a) && fsck_rl_decode(a, &rl) == 0 && rl.count > 0) lcn = rl.runs[0].lcn;
  fsck_rl_free(&rl);
  return lcn;
}

// Reads one byte of the $DATA of record 6, $Bitmap, changes one bit and writes it back, so the
// other seven clusters keep their state. Cluster 2050 is byte 256, bit 2, mask 0x04.
bool SetClusterBit(const std::string& image, int64_t lcn, bool value) {
  OpenVolume v(image, true);
  std::vector<uint8_t> rec(v.vol.record_size);
  if (!v.ok || fsck_mft_read_record(&v.vol, 6, rec.data(), 0) != 0) return false;
  const uint8_t* a = fsck_attr_find(rec.data(), v.vol.record_size, AT_DATA);
  fsck_runlist rl;
  bool ok = false;
  if (a && fsck_attr_nonres(a) && fsck_rl_decode(a, &rl) == 0) {
    uint8_t b;
    if (fsck_rl_rw(&v.vol, &rl, lcn / 8, &b, 1, 0) == 0) {
      uint8_t m = static_cast<uint8_t>(1u << (lcn % 8));
      b = value ? static_cast<uint8_t>(b | m) : static_cast<uint8_t>(b & ~m);
      ok = fsck_rl_rw(&v.vol, &rl, lcn / 8, &b, 1, 1) == 0 && fsck_dev_flush(&v.vol) == 0;
    }
  }
  fsck_rl_free(&rl);
  return ok;
}

// fn reports nothing back: true means only that the volume opened and the flush after fn
// succeeded.
bool WithVolume(const std::string& image, const std::function<void(fsck_volume* vol)>& fn) {
  OpenVolume v(image, true);
  if (!v.ok) return false;
  fn(&v.vol);
  return fsck_dev_flush(&v.vol) == 0;
}

bool SetVolumeFlags(const std::string& image, uint16_t flags) {
  OpenVolume v(image, true);
  return v.ok && fsck_volume_flags_write(&v.vol, flags) == 0;
}

std::string Hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace fsck_test
