/*
 * Finds and ends an app's processes by scanning a proc-style folder for each process's name and
 * program path. The app's processes, the running module and stale modules are told apart by where
 * their program lies relative to installedApp. Every query scans afresh, so an answer holds only
 * for that moment.
 */
#include "QuillmereHelper/update_processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "QuillmereHelperKit/safe_file.h"

namespace qm::helper {

namespace {

struct ProcessEntry {
  pid_t pid;
  std::string comm;
  std::string exe;
};

std::optional<std::string> programOf(const std::string& procRoot, pid_t pid) {
  char buf[4096];
  const std::string link = procRoot + "/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating NUL, so the length has to come from its result.
  std::string path(buf, static_cast<size_t>(n));
  // A program replaced or removed while it runs reads " (deleted)".
  const std::string deleted = " (deleted)";
  // Without the trim, a process whose file was replaced would match no path: "/a/b (deleted)"
  // becomes "/a/b".
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::vector<ProcessEntry> scan(const std::string& procRoot) {
  std::vector<ProcessEntry> out;
  DIR* d = opendir(procRoot.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Keeps wholly numeric names above zero; "self" or "12x" leaves end short of the NUL and is
    // skipped.
    if (*e->d_name == '\0' || *end != '\0' || pid <= 0) continue;
    auto exe = programOf(procRoot, static_cast<pid_t>(pid));
    if (!exe) continue;
    std::string comm = helperkit::readWholeFileCapped(procRoot + "/" + e->d_name + "/comm", 64).value_or("");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out.push_back({static_cast<pid_t>(pid), comm, *exe});
  }
  closedir(d);
  return out;
}

}  // namespace

std::vector<pid_t> UpdateProcesses::appProcessIDs() const {
  std::vector<pid_t> pids;
  // An empty installedApp would make the prefix "/", which every absolute path starts with.
  if (installedApp.empty()) return pids;
  const std::string inside = installedApp + "/";
  for (const ProcessEntry& p : scan(procRoot)) {
    if (p.comm == "QuillmereApp" && p.exe.starts_with(inside)) pids.push_back(p.pid);
  }
  return pids;
}

bool UpdateProcesses::quitApp() const {
  for (pid_t pid : appProcessIDs()) kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (appProcessIDs().empty()) return true;
    pause(0.2);
  }
  // Scans again, so SIGKILL goes to what is still running after the 50 rounds, not to the first
  // list.
  for (pid_t pid : appProcessIDs()) kill(pid, SIGKILL);
  pause(0.5);
  return appProcessIDs().empty();
}

bool UpdateProcesses::moduleRunning() const {
  if (installedApp.empty()) return false;
  const std::string ours = installedApp + "/Contents/Extensions/" + kModuleExecutable;
  for (const ProcessEntry& p : scan(procRoot)) {
    if (p.exe == ours) return true;
  }
  return false;
}

int UpdateProcesses::endStaleModules() const {
  if (installedApp.empty()) return 0;
  const std::string inside = installedApp + "/";
  const std::string module = std::string("/") + kModuleExecutable;
  int ended = 0;
  for (const ProcessEntry& p : scan(procRoot)) {
    // Counts a process only if the signal was delivered; one that has already gone adds nothing.
    if (p.exe.ends_with(module) && !p.exe.starts_with(inside) && kill(p.pid, SIGKILL) == 0) ++ended;
  }
  return ended;
}

bool consoleUserPresent(const std::string& consolePath) {
  struct stat st {};
  // A console owned by root, or one that can't be read, counts as no user.
  return stat(consolePath.c_str(), &st) == 0 && st.st_uid != 0;
}

}  // namespace qm::helper
