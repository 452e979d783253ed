// The helper daemon's own cost: `status` round trips over its Unix socket
// (connect, one request line, the result line, close) with 1 and 32
// clients at once, against the same exchange with an echo server that does
// nothing but answer; and the tool runner's cost per run of /bin/true
// against a plain posix_spawn + waitpid.  The server runs in this process
// with no status probes configured, so the figures are the daemon's
// overhead, not a tool's.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/peer_credentials.h"

extern char** environ;

namespace {

using namespace qm;

class NoSignatures final : public helperkit::CodeSignatures {
 public:
  std::optional<helperkit::CodeSigningInformation> validSignature(const std::string&) const override {
    return std::nullopt;
  }
  std::optional<std::string> ownTeam() const override { return std::nullopt; }
  bool allowsUnteamed() const override { return false; }
};

const std::string kStatus = R"({"version":2,"action":"status"})";

struct Daemon {
  std::string dir;
  process::PosixProcessRunner processes;
  helper::ToolRunner runner{processes};
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  helper::HelperLog log{devNull};
  helper::LogRotation rotation{helper::LogRotationSettings{
      .path = "/proc/qm-none/helper.log", .outputDescriptor = devNull, .errorDescriptor = devNull}};
  helperkit::FixedPeerCredentials peers{helperkit::PeerCredentials{.pid = 1, .uid = 501, .gid = 20}};
  NoSignatures signatures;
  std::shared_ptr<helper::HelperServer> server;

  Daemon() {
    char tmpl[] = "/tmp/qm-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    helper::HelperConfiguration c;
    c.socketPath = dir + "/helper.sock";
    c.allowedUID = 501;
    c.authorize = [](const std::optional<helperkit::SecretText>&, uid_t, bool) { return false; };
    server = std::make_shared<helper::HelperServer>(c, runner, log, rotation, peers, signatures);
    server->listen();
  }
  ~Daemon() {
    server->stop();
    std::filesystem::remove_all(dir);
  }
  std::string socket() const { return dir + "/helper.sock"; }
};

// Answers each connection's one line with a fixed result line.
struct EchoServer {
  std::string dir;
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  EchoServer() {
    char tmpl[] = "/tmp/qm-echo-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    helperkit::withUnixAddress(socket(), [&](const struct sockaddr* a, socklen_t n) { return ::bind(fd, a, n); });
    ::listen(fd, 64);
    thread = std::thread([this] {
      while (!stop) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([c] {
          helperkit::LineSocket s(c);
          try {
            s.readLine(helperkit::LineSocketEnv::system().deadlineAfter(5));
            s.writeLine(R"({"kind":"result","ok":true})", helperkit::LineSocketEnv::system().deadlineAfter(5));
          } catch (const std::exception&) {
          }
        }).detach();
      }
    });
  }
  ~EchoServer() {
    stop = true;
    thread.join();
    ::close(fd);
    std::filesystem::remove_all(dir);
  }
  std::string socket() const { return dir + "/echo.sock"; }
};

// A blocking connect: with 32 clients the backlog of 16 fills, and a
// blocking connect waits for room where a non-blocking one fails.
void roundTrip(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  helperkit::withUnixAddress(path, [&](const struct sockaddr* a, socklen_t n) { return ::connect(fd, a, n); });
  auto s = std::make_unique<helperkit::LineSocket>(fd);
  s->writeLine(kStatus, helperkit::LineSocketEnv::system().deadlineAfter(5));
  std::string line = s->readLine(helperkit::LineSocketEnv::system().deadlineAfter(5));
  benchmark::DoNotOptimize(line);
}

// Made on first use, ended (and their folders removed) at exit.
Daemon* daemon() {
  static Daemon d;
  return &d;
}
EchoServer* echo() {
  static EchoServer e;
  return &e;
}

void BM_StatusRoundTrip(benchmark::State& state) {
  std::string path = daemon()->socket();
  for (auto _ : state) roundTrip(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusRoundTrip)->Threads(1)->Threads(32)->UseRealTime();

void BM_EchoRoundTrip(benchmark::State& state) {
  std::string path = echo()->socket();
  for (auto _ : state) roundTrip(path);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EchoRoundTrip)->Threads(1)->Threads(32)->UseRealTime();

void BM_RunnerTrue(benchmark::State& state) {
  process::PosixProcessRunner processes;
  helper::ToolRunner runner(processes);
  for (auto _ : state) {
    helperkit::ToolCheck t = runner.runQuietly("/bin/true", {}, std::nullopt, 10);
    if (t.exitCode != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_RunnerTrue)->UseRealTime();

void BM_PlainSpawnTrue(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    int st;
    ::waitpid(pid, &st, 0);
  }
}
BENCHMARK(BM_PlainSpawnTrue)->UseRealTime();

}  // namespace
