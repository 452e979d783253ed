// qm-fake-tool: one program that tests place in a sandbox under the name of
// each system tool (diskutil, fsck_fskit, ...), by copy or by hard link.
//
// It learns what to do from "<folder of argv[0]>/scenario/<its name>.json":
//
//   {"rules": [{"args": ["info", "-plist", "disk4"],   (optional: exact match)
//               "steps": [ ... ]}, ...]}
//
// The first rule whose "args" equal the arguments (or that has none) runs
// its steps in order:
//   {"line": "text", "repeat": n}   the text and a line feed, n times (1)
//   {"out": "text"}                 the text as it is
//   {"hex": "ff41"}                 raw bytes
//   {"fill": n}                     n bytes "x" without a line feed
//   {"file": "/path"}               the bytes of a file
//   {"stdin": true}                 reads standard input to its end and
//                                   prints "stdin <byte count>"
//   {"sleep_ms": n}
//   {"hang": true}                  sleeps for ever (SIGKILL ends it)
//   {"grandchild_ms": n}            starts a grandchild that keeps the
//                                   output open for n ms, then goes on
//   {"signal": n}                   kills itself with signal n
//   {"exit": n}                     exits with n (the default is 0)
// Without a scenario file or a matching rule it exits 0 silently.
//
// Before the steps run it appends one JSON line to "<folder>/calls.jsonl"
// (O_APPEND under flock): its name, argv, environment, working directory,
// real and effective ids, its open descriptors (from /proc/self/fd) and
// the SigIgn, SigBlk of /proc/self/status, so tests assert exactly how it
// was started.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

void writeAll(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string statusField(const std::string& status, const std::string& key) {
  size_t p = status.find(key + ":");
  if (p == std::string::npos) return "";
  size_t s = status.find_first_not_of(" \t", p + key.size() + 1);
  size_t e = status.find('\n', s);
  return status.substr(s, e - s);
}

void record(const std::string& folder, const std::string& name, int argc, char** argv) {
  json call;
  call["tool"] = name;
  std::vector<std::string> args(argv, argv + argc);
  call["argv"] = args;
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  call["env"] = env;
  char cwd[4096];
  call["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  call["uid"] = ::getuid();
  call["euid"] = ::geteuid();
  call["gid"] = ::getgid();
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (struct dirent* de = ::readdir(d)) {
      if (de->d_name[0] == '.') continue;
      int fd = std::atoi(de->d_name);
      if (fd != own) fds.push_back(fd);
    }
    ::closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  call["fds"] = fds;
  std::string status = readFile("/proc/self/status");
  call["sigign"] = statusField(status, "SigIgn");
  call["sigblk"] = statusField(status, "SigBlk");
  std::string line = call.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  int fd = ::open((folder + "/calls.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  (void)!::write(fd, line.data(), line.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

int runSteps(const json& steps) {
  for (const json& step : steps) {
    if (step.contains("line")) {
      int repeat = step.value("repeat", 1);
      std::string text = step["line"].get<std::string>() + "\n";
      std::string chunk;
      for (int i = 0; i < repeat; i++) {
        chunk += text;
        if (chunk.size() > 65536) {
          writeAll(chunk);
          chunk.clear();
        }
      }
      writeAll(chunk);
    } else if (step.contains("out")) {
      writeAll(step["out"].get<std::string>());
    } else if (step.contains("hex")) {
      writeAll(fromHex(step["hex"].get<std::string>()));
    } else if (step.contains("fill")) {
      writeAll(std::string(step["fill"].get<size_t>(), 'x'));
    } else if (step.contains("file")) {
      writeAll(readFile(step["file"].get<std::string>()));
    } else if (step.contains("stdin")) {
      size_t total = 0;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
      }
      writeAll("stdin " + std::to_string(total) + "\n");
    } else if (step.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("hang")) {
      for (;;) ::pause();
    } else if (step.contains("grandchild_ms")) {
      int ms = step["grandchild_ms"].get<int>();
      pid_t p = ::fork();
      if (p == 0) {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        ::_exit(0);
      }
    } else if (step.contains("signal")) {
      int sig = step["signal"].get<int>();
      ::signal(sig, SIG_DFL);
      ::kill(::getpid(), sig);
      for (;;) ::pause();
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  size_t slash = self.rfind('/');
  std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
  std::string name = slash == std::string::npos ? self : self.substr(slash + 1);
  record(folder, name, argc, argv);

  std::string text = readFile(folder + "/scenario/" + name + ".json");
  if (text.empty()) return 0;
  json scenario = json::parse(text, nullptr, false);
  if (scenario.is_discarded() || !scenario.contains("rules")) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (const json& rule : scenario["rules"]) {
    if (rule.contains("args") && rule["args"].get<std::vector<std::string>>() != args) continue;
    return runSteps(rule.value("steps", json::array()));
  }
  return 0;
}
