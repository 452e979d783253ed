#include "disklab/run_tool.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qm::disklab {

// The output goes to an unnamed temporary file, not a pipe, and the run ends
// when the program does: a program that leaves a child running with its
// standard output (mount.qntfs serving a mount) does not hold the caller.
ToolResult RunTool(const std::vector<std::string>& argv, const std::string* input) {
  ToolResult result;
  int out = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (argv.empty() || out < 0) {
    if (out >= 0) close(out);
    return result;
  }
  int in = -1;
  if (input) {
    in = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (in < 0 || pwrite(in, input->data(), input->size(), 0) != ssize_t(input->size())) {
      if (in >= 0) close(in);
      close(out);
      return result;
    }
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(out);
    if (in >= 0) close(in);
    return result;
  }
  if (pid == 0) {
    dup2(out, 1);
    dup2(out, 2);
    if (in >= 0) {
      lseek(in, 0, SEEK_SET);
      dup2(in, 0);
    } else {
      int devNull = open("/dev/null", O_RDONLY);
      if (devNull >= 0) dup2(devNull, 0);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  if (in >= 0) close(in);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  char buffer[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(out, buffer, sizeof buffer, at);
    if (n > 0) {
      result.output.append(buffer, size_t(n));
      at += n;
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out);
  result.started = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qm::disklab
