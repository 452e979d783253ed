#include "QuillmereCore/driver_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

namespace qm::core {
namespace {

using Steady = std::chrono::steady_clock;

DriverCommandResult sh(const std::string& script, double timeout, const std::function<bool()>& cancelled = {}) {
  return runDriverCommandBlocking("/bin/sh", {"-c", script}, timeout, cancelled);
}

// No child of this process is left unreaped.
void expectNoChildren() {
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(DriverCommandTest, OutputStreamsAndExitCode) {
  DriverCommandResult r = sh("printf out; printf err >&2; exit 3", 5);
  EXPECT_EQ(r.output, "out");
  EXPECT_EQ(r.error, "err");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.timedOut || r.cancelled || r.truncated);
  EXPECT_THROW(runDriverCommandBlocking("/nonexistent/tool", {}, 1), std::system_error);
  expectNoChildren();
}

TEST(DriverCommandTest, TimeLimitStopsToolAndItsChildren) {
  struct Case {
    double timeout;
    double maxSeconds;
  };
  // A negative or zero limit stops the tool after the first pass.
  for (Case c : {Case{0.3, 0.3 + 0.2}, Case{0, 0.2}, Case{-1, 0.2}}) {
    auto start = Steady::now();
    // The grandchild keeps both pipes open.
    DriverCommandResult r = sh("echo begun; sleep 30 & sleep 30", c.timeout);
    double took = std::chrono::duration<double>(Steady::now() - start).count();
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.exitCode, std::nullopt);
    EXPECT_LT(took, c.maxSeconds) << c.timeout;
  }
  expectNoChildren();
}

TEST(DriverCommandTest, OutputCapKillsARunningTool) {
  DriverCommandResult r = sh("head -c 6000000 /dev/zero; sleep 30", 20);
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, std::nullopt);
  EXPECT_LE(r.output.size() + r.error.size(), kDriverCommandOutputCap);
  EXPECT_GT(r.output.size(), kDriverCommandOutputCap - 65536);

  // Both streams count; a tool that ended first keeps its exit code (the
  // pipes hold only what the kernel buffers, so the cap is hit at the end).
  r = sh("head -c 3000000 /dev/zero & head -c 3000000 /dev/zero >&2; wait; exit 0", 20);
  EXPECT_TRUE(r.truncated);
  EXPECT_LE(r.output.size() + r.error.size(), kDriverCommandOutputCap);
  expectNoChildren();
}

TEST(DriverCommandTest, CancellationFromTheAwaitingTask) {
  async::ManualExecutor ex;
  async::VirtualClock clk(ex);
  async::Runtime rt(ex, clk);
  auto handle = async::spawn(rt, runDriverCommand("/bin/sh", {"-c", "sleep 30"}, 30));
  ex.runUntilIdle();
  auto start = Steady::now();
  handle.cancel();
  while (!handle.done() && Steady::now() - start < std::chrono::seconds(5)) {
    ex.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(handle.done());
  ASSERT_TRUE(handle.result().has_value());
  DriverCommandResult r = *handle.result();
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, std::nullopt);
  EXPECT_LT(Steady::now() - start, std::chrono::seconds(3));  // the tool would run 30 s
  expectNoChildren();
}

}  // namespace
}  // namespace qm::core
