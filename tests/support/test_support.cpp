/*
 * Gives tests private copies of shared disk images, runs programs on them and reads back the
 * results. A test typically makes a TempDir, lets ScratchImage find a fixture and copy it there
 * through CopySparse, and then changes the copy by running the forge with RunCommand. Settings are
 * read from the environment at each call. Setup and file errors are thrown as std::runtime_error,
 * whereas a started program's failure is only returned in its exit code. The parsed manifests are
 * the state kept between calls, shared under a mutex.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace qm::testing {
namespace {

std::runtime_error Error(const std::string& what) {
  return std::runtime_error(what);
}

// Reads errno when called, so it belongs directly after the failed call.
std::runtime_error SysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string ImageFileName(std::string_view image) {
  std::string name(image);
  // The size test keeps the subtraction from wrapping on short names. Every result ends in ".img",
  // which Manifest relies on when it cuts off four characters.
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".img") != 0) name += ".img";
  return name;
}

// Closes a descriptor on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor number twice, and the second close could hit a file
  // opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::string FixtureDir() {
  const char* dir = std::getenv("QM_FIXTURE_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw Error("QM_FIXTURE_DIR is not set (declare the test with FIXTURES ntfs_images)");
  }
  return dir;
}

std::string FixturePath(std::string_view image) {
  std::string path = FixtureDir() + "/" + ImageFileName(image);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw SysError("fixture image " + path);
  return path;
}

const nlohmann::json& Manifest(std::string_view image) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<nlohmann::json>> cache;
  std::string name = ImageFileName(image);
  // The lock is held through the parse, so two threads cannot load the same manifest at once. A
  // failed load stores nothing and the next call tries again.
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(name);
  if (it != cache.end()) return *it->second;
  std::string path = FixtureDir() + "/" + name.substr(0, name.size() - 4) + ".manifest.json";
  auto parsed = std::make_unique<nlohmann::json>();
  try {
    *parsed = nlohmann::json::parse(ReadFile(path));
  } catch (const nlohmann::json::exception& e) {
    throw Error("manifest " + path + ": " + e.what());
  }
  return *cache.emplace(name, std::move(parsed)).first->second;
}

const nlohmann::json* ManifestEntry(const nlohmann::json& manifest, std::string_view path) {
  auto entries = manifest.find("entries");
  if (entries == manifest.end()) return nullptr;
  for (const auto& e : *entries) {
    // The first match wins. The result points into the manifest passed in, so it is valid only as
    // long as that object is.
    if (e.value("path", "") == path) return &e;
  }
  return nullptr;
}

std::string ForgePath() {
  const char* forge = std::getenv("QM_FORGE");
  if (forge != nullptr && *forge != '\0') return forge;
  const char* build = std::getenv("QM_BUILD_DIR");
  if (build == nullptr || *build == '\0') build = QM_SUPPORT_BUILD_DIR;
  return std::string(build) + "/tests/fixtures/forge/qntfs-forge";
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qm-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated
  // buffer, and path_ is taken from that buffer afterwards.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw SysError("mkdtemp " + tmpl);
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

void CopySparse(const std::string& from, const std::string& to) {
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) throw SysError("open " + from);
  Fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (out.fd < 0) throw SysError("create " + to);
  struct stat st;
  if (fstat(in.fd, &st) != 0) throw SysError("stat " + from);
  // Setting the full length first makes every range that is never written read as zeros, including
  // a hole at the end of the file.
  if (ftruncate(out.fd, st.st_size) != 0) throw SysError("truncate " + to);
  constexpr size_t kBlock = 1 << 16;
  std::vector<char> buf(kBlock);
  static const std::vector<char> zero(kBlock, 0);
  off_t pos = 0;
  while (pos < st.st_size) {
    // Skip what the source itself does not store.
    off_t data = lseek(in.fd, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole is left
      // Any other error is taken to mean that holes cannot be queried here, so the rest is treated
      // as data and read.
      data = pos;
    }
    off_t hole = lseek(in.fd, data, SEEK_HOLE);
    if (hole < 0) hole = st.st_size;
    for (pos = data; pos < hole;) {
      // A data run of 200000 bytes is read as three blocks of 65536 and one of 3392, unless a read
      // returns less.
      size_t want = static_cast<size_t>(std::min<off_t>(kBlock, hole - pos));
      ssize_t n = pread(in.fd, buf.data(), want, pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw SysError("read " + from);
      }
      // The file shrank while being copied; without this check pos would stop advancing and the
      // loop would never end.
      if (n == 0) throw Error("read " + from + ": unexpected end of file");
      // All-zero blocks are skipped, since the new file already reads as zeros there. This saves
      // space even when the source stores them.
      if (std::memcmp(buf.data(), zero.data(), static_cast<size_t>(n)) != 0) {
        for (ssize_t done = 0; done < n;) {
          ssize_t w = pwrite(out.fd, buf.data() + done, static_cast<size_t>(n - done), pos + done);
          if (w < 0) {
            if (errno == EINTR) continue;
            throw SysError("write " + to);
          }
          done += w;
        }
      }
      pos += n;
    }
  }
  // Brings out delayed write errors here rather than in the test that uses the copy.
  if (fsync(out.fd) != 0) throw SysError("fsync " + to);
}

std::string ScratchImage(std::string_view image, const TempDir& dir) {
  std::string from = FixturePath(image);
  std::string to = dir.Join(ImageFileName(image));
  CopySparse(from, to);
  return to;
}

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  if (argv.empty()) throw Error("RunCommand: no program");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first '=', so a value may contain more of them. Later assignments win:
    // inherited variables, then LC_ALL, then the caller's entries.
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  vars["LC_ALL"] = "C.UTF-8";
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer to the strings in envs, so that vector must be complete first; growing it
  // afterwards could move them. The same holds for args and argp.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children started meanwhile, which could
  // otherwise hold a write end open and delay end of file. The copies made on 1 and 2 do not
  // inherit the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw SysError("pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw SysError("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    // posix_spawnp returns its error instead of setting errno, which SysError reads.
    errno = rc;
    throw SysError("cannot run " + argv[0]);
  }

  CommandResult result;
  // Both pipes are drained together: a child blocked on a full stderr pipe would never finish its
  // stdout if they were read in turn.
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe drops out while the other is still
        // read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw SysError("waitpid");
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by signal 9 gives 137, as in a shell.
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

// Read in large pieces: the images tests load are megabytes, and a
// character-by-character stream copy costs seconds each without optimisation.
std::string ReadFile(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) throw SysError("open " + path);
  struct stat st{};
  if (fstat(fd.fd, &st) != 0) throw SysError("stat " + path);
  std::string data;
  // The size is only a first guess; the loop reads until end of file, so pipes and files that
  // report size 0 work too.
  data.resize(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0);
  size_t done = 0;
  for (;;) {
    // End of file shows only as a read of 0, which needs free space. A 100 byte file fills its
    // buffer, grows it to 65536, reads 0 and is cut back to 100.
    if (done == data.size()) data.resize(std::max<size_t>(data.size() * 2, 64 * 1024));
    ssize_t n = read(fd.fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError("read " + path);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  data.resize(done);
  return data;
}

std::string ReadAt(const std::string& path, uint64_t offset, size_t length) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) throw SysError("open " + path);
  std::string out(length, '\0');
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd.fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SysError("read " + path);
    }
    if (n == 0) throw Error("read " + path + ": short read");
    done += static_cast<size_t>(n);
  }
  return out;
}

std::vector<std::string> NonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = std::min(text.find('\n'), text.size());
    if (nl > 0) out.emplace_back(text.substr(0, nl));
    // The clamp matters on a last line without a newline, where nl + 1 is past the end. "a\n\nb"
    // yields "a" and "b".
    text.remove_prefix(std::min(nl + 1, text.size()));
  }
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 failed");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

bool CrashSweep() {
  const char* v = std::getenv("QM_CRASH_SWEEP");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

bool WaitUntilNoProcessHolds(const std::string& path, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // With zero or negative seconds the result is false without a look at any process.
  while (std::chrono::steady_clock::now() < deadline) {
    bool held = false;
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
      // Processes may end during the scan, so errors here skip the entry instead of throwing.
      std::error_code fdec;
      for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fdec)) {
        std::error_code lec;
        // The link target is compared as text, so path must be absolute and spelled as the kernel
        // reports it.
        if (std::filesystem::read_symlink(fd.path(), lec) == path) held = true;
      }
    }
    if (!held) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A stride of 0 becomes 1, since a zero step would keep the loop in SweepPoints from advancing.
uint64_t SweepStride(uint64_t stride) { return CrashSweep() || stride == 0 ? 1 : stride; }

std::vector<uint64_t> SweepPoints(uint64_t n, uint64_t stride) {
  std::vector<uint64_t> points;
  const uint64_t step = SweepStride(stride);
  for (uint64_t i = 1; i <= n; i += step) points.push_back(i);
  // For n = 10 and stride 4 the loop gives 1, 5, 9 and this adds 10; for n = 9 the last point is
  // already there. The n != 0 test guards back() on an empty list.
  if (n != 0 && points.back() != n) points.push_back(n);
  return points;
}

}  // namespace qm::testing
