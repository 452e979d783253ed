/*
 * Runs real child processes through the runner and checks the outcome and the delivered lines,
 * then covers the line cap and the scripted runner in memory. Most process tests describe the
 * child's behaviour as JSON steps: the sandbox places a fake tool that plays them, the runner
 * starts it, and the assertions read the outcome plus the lines gathered by the handler. Tests of
 * what the child inherits instead read the call record the fake writes before its first step. Time
 * limits are measured on the steady clock, with room for a slow machine.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/testing/fake_tool_sandbox.h"

namespace qm::process {
namespace {

using nlohmann::json;
using testing::FakeToolSandbox;

// Lines as the handler saw them; shared with the reader thread, which may
// outlive the run (and the test) while a grandchild keeps the pipe open, so
// the handler holds its own reference.
struct Seen {
  std::mutex mu;
  std::vector<std::string> lines;
  // Static because the lambda must own a reference count: capturing `this` would leave the reader
  // thread with a dangling pointer once the fixture is gone.
  static LineHandler handler(std::shared_ptr<Seen> self) {
    return [self = std::move(self)](const std::string& l) {
      std::lock_guard<std::mutex> g(self->mu);
      self->lines.push_back(l);
    };
  }
  // Returns a copy made under the lock, since a reader that is still running may append while the
  // test compares.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
};

class ProcessRunnerTest : public ::testing::Test {
 protected:
  // Blocks until the outcome is made. The handler is bound to whatever `seen` points to at the
  // time of the call, so a test that wants a fresh record must replace `seen` first.
  ProcessOutcome runFake(const json& steps, double deadline, std::vector<std::string> args = {},
                         std::optional<std::string> input = std::nullopt) {
    ProcessSpec spec;
    spec.path = box.tool("tool", FakeToolSandbox::steps(steps));
    spec.arguments = std::move(args);
    spec.input = std::move(input);
    spec.deadlineSeconds = deadline;
    spec.onLine = Seen::handler(seen);
    return runner.run(spec);
  }
  double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }

  FakeToolSandbox box{QM_FAKE_TOOL};
  PosixProcessRunner runner;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

TEST_F(ProcessRunnerTest, OutputShapesBecomeTheseLines) {
  // U+FFFD in UTF-8. In the hex case below, ff is never valid and c3 opens a two-byte sequence
  // that the line feed cuts short, so each becomes one replacement character.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    json steps;
    std::vector<std::string> lines;
  } cases[] = {
      {"no final newline", json::array({{{"out", "one\ntwo"}}}), {"one", "two"}},
      {"carriage return stays", json::array({{{"out", "a\r\n"}}}), {"a\r"}},
      {"invalid UTF-8 repaired", json::array({{{"hex", "41ff42c30a"}}}), {"A" + r + "B" + r}},
      {"empty lines counted", json::array({{{"out", "\n\nthird\n"}}}), {"", "", "third"}},
      // 10000 bytes without a line feed in reads of 4096: the first 4096
      // come out after the second read (8192 pending), the rest of that
      // piece is lost, and 1808 bytes end the output.
      {"10000 bytes unbroken", json::array({{{"fill", 10000}}}),
       {std::string(4096, 'x'), std::string(1808, 'x')}},
      {"exactly 4096 waits for its newline", json::array({{{"fill", 4096}}, {{"out", "\n"}}}),
       {std::string(4096, 'x')}},
  };
  for (const Case& c : cases) {
    // A new record for each case, so lines of an earlier run cannot mix into this one.
    seen = std::make_shared<Seen>();
    ProcessOutcome o = runFake(c.steps, 10);
    EXPECT_TRUE(o.started) << c.name;
    EXPECT_EQ(o.exitCode, 0) << c.name;
    std::vector<std::string> got = seen->get();
    if (std::string(c.name) == "10000 bytes unbroken") {
      // The pipe may hand the bytes over in other chunk sizes; what is
      // fixed is that no line passes 4096 bytes and none is lost whole.
      ASSERT_GE(got.size(), 2u) << c.name;
      for (const std::string& l : got) EXPECT_LE(l.size(), kMaxLineBytes);
      // Holds for other chunk sizes too: without a line feed nothing is delivered until more than
      // 4096 bytes are pending, and the piece is then cut to 4096.
      EXPECT_EQ(got[0], std::string(4096, 'x'));
      continue;
    }
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(o.lines, static_cast<int64_t>(c.lines.size())) << c.name;
  }
}

TEST_F(ProcessRunnerTest, FirstLineIsTheFirstNonEmptyOne) {
  ProcessOutcome o = runFake(json::array({{{"out", "\n\nhello\nworld\n"}}}), 10);
  EXPECT_EQ(o.firstLine, "hello");
}

TEST_F(ProcessRunnerTest, HangIsKilledAtTheDeadline) {
  auto t0 = std::chrono::steady_clock::now();
  // Long enough for the (sanitized) fake to start and print on a loaded
  // machine; it then hangs until the kill.
  ProcessOutcome o = runFake(json::array({{{"line", "before"}}, {{"hang", true}}}), 2);
  EXPECT_TRUE(o.started);
  EXPECT_TRUE(o.timedOut);
  EXPECT_FALSE(o.stuck);
  EXPECT_FALSE(o.cancelled);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_FALSE(o.exitCode.has_value());
  EXPECT_EQ(o.firstLine, "before");
  // The lower bound is exact because t0 is taken before the launch, while the deadline counts from
  // just after it.
  EXPECT_GE(secondsSince(t0), 2.0);
  EXPECT_LT(secondsSince(t0), 5.0);
}

TEST_F(ProcessRunnerTest, DeadlineZeroKillsRightAfterTheStart) {
  // Zero means an end that has already passed, not "no limit". The 5 s sleep keeps the child from
  // exiting by itself before the kill.
  ProcessOutcome o = runFake(json::array({{{"sleep_ms", 5000}}}), 0);
  EXPECT_TRUE(o.timedOut);
  EXPECT_EQ(o.signal, SIGKILL);
}

TEST_F(ProcessRunnerTest, ExitStatusAndSignalAreReportedApart) {
  ProcessOutcome exited = runFake(json::array({{{"exit", 3}}}), 10);
  EXPECT_EQ(exited.exitCode, 3);
  EXPECT_FALSE(exited.signal);
  EXPECT_FALSE(exited.timedOut);
  // The fake restores the default disposition before it signals itself, so a handler installed by
  // a sanitizer cannot turn this into an ordinary exit.
  ProcessOutcome signalled = runFake(json::array({{{"signal", SIGSEGV}}}), 10);
  EXPECT_EQ(signalled.signal, SIGSEGV);
  EXPECT_FALSE(signalled.exitCode);
}

TEST_F(ProcessRunnerTest, CancelTestKillsTheChildWithinASlice) {
  // Atomic because the helper thread sets it while the run is asking for it.
  std::atomic<bool> cancel{false};
  ProcessSpec spec;
  spec.path = box.tool("tool", FakeToolSandbox::steps(json::array({{{"hang", true}}})));
  // Far beyond the 200 ms at which the flag is set, so the kill can only come from the cancel test
  // and timedOut must stay false.
  spec.deadlineSeconds = 60;
  spec.shouldCancel = [&] { return cancel.load(); };
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  ProcessOutcome o = runner.run(spec);
  t.join();
  EXPECT_TRUE(o.cancelled);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_LT(secondsSince(t0), 3.0);
}

TEST_F(ProcessRunnerTest, SixThousandLinesAllReachTheHandler) {
  // 6000 times "same" and a line feed is 30000 bytes, more than seven full reads. As 4096 is not a
  // multiple of 5, lines straddle reads and must be joined again. The count also shows that the
  // runner itself applies no line cap.
  ProcessOutcome o = runFake(json::array({{{"line", "same"}, {"repeat", 6000}}}), 20);
  EXPECT_EQ(o.lines, 6000);
  EXPECT_EQ(seen->get().size(), 6000u);
}

TEST_F(ProcessRunnerTest, GrandchildHoldingThePipeDoesNotHoldTheRun) {
  auto t0 = std::chrono::steady_clock::now();
  // The forked grandchild inherits the pipe as its output, so end of file comes only after 5 s
  // although the parent exits at once with 0.
  ProcessOutcome o = runFake(json::array({{{"line", "parent"}}, {{"grandchild_ms", 5000}}}), 10);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.firstLine, "parent");
  // Quiet after the parent's exit: two drain slices, not the grandchild's
  // five seconds and far below the ten of the drain limit.
  EXPECT_LT(secondsSince(t0), 4.0);
}

TEST_F(ProcessRunnerTest, InputIsCutTo4096BytesThenEndOfFile) {
  // The fake prints its count only after end of file, so this also proves that the writing end is
  // closed; otherwise the child would wait until the deadline.
  ProcessOutcome o = runFake(json::array({{{"stdin", true}}}), 10, {}, std::string(5000, 'i'));
  EXPECT_EQ(o.firstLine, "stdin 4096");
  ProcessOutcome none = runFake(json::array({{{"stdin", true}}}), 10);
  EXPECT_EQ(none.firstLine, "stdin 0");
}

TEST_F(ProcessRunnerTest, ChildSeesOnlyPathRootAndThreeDescriptors) {
  // A descriptor of ours without close-on-exec must not leak either, and
  // the caller's blocked and ignored signals must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be one of the standard streams and prove nothing about leaks.
  ASSERT_GE(leaky, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign = {}, oldPipe = {};
  // An ignored signal stays ignored across exec, whereas a caught one falls back to its default,
  // so SIG_IGN is the case worth testing.
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);

  // The space, the leading dashes and the empty string would not all survive a shell's word
  // splitting.
  ProcessOutcome o = runFake(json::array(), 10, {"a b", "--x", ""});

  // Restored before the first ASSERT, which leaves the test on failure and would pass the altered
  // signal state on to later tests.
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaky);
  ASSERT_EQ(o.exitCode, 0);
  std::vector<json> calls = box.calls();
  ASSERT_EQ(calls.size(), 1u);
  const json& c = calls[0];
  EXPECT_EQ(c["argv"], json::array({box.binFolder() + "/tool", "a b", "--x", ""}));
  EXPECT_EQ(c["env"], json::array({"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
  EXPECT_EQ(c["cwd"], "/");
  EXPECT_EQ(c["fds"], json::array({0, 1, 2}));
  // Standard signals 1 to 31 (glibc's own real-time signals 32 and 33 are
  // its business).
  auto standard = [](const json& mask) {
    // The masks are hexadecimal with signal n at bit n-1: SIGPIPE (13) would show as 0x1000 and
    // SIGTERM (15) as 0x4000. The constant keeps bits 0 to 30.
    return std::stoull(mask.get<std::string>(), nullptr, 16) & 0x7FFFFFFFull;
  };
  EXPECT_EQ(standard(c["sigign"]), 0u) << c["sigign"];
  EXPECT_EQ(standard(c["sigblk"]), 0u) << c["sigblk"];
}

TEST_F(ProcessRunnerTest, SpecEnvironmentEntriesFollowPathAndCannotReplaceIt) {
  ::setenv("QM_PROCESS_TEST_CALLER_ONLY", "1", 1);
  ProcessSpec spec;
  spec.path = box.tool("tool", FakeToolSandbox::steps(json::array()));
  spec.deadlineSeconds = 10;
  // Two of the five survive: the PATH entry, the one without '=' and the one with an empty name
  // are dropped, while an empty value is allowed and a space stays as it is.
  spec.environment = {"LAB_STATE=/run/x y", "PATH=/tmp/evil", "NO_EQUALS", "=empty-name", "EMPTY="};
  ProcessOutcome o = runner.run(spec);
  ::unsetenv("QM_PROCESS_TEST_CALLER_ONLY");
  ASSERT_EQ(o.exitCode, 0);
  std::vector<json> calls = box.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Comparing the whole array also proves that the variable set in the caller did not get through.
  EXPECT_EQ(calls[0]["env"],
            json::array({"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LAB_STATE=/run/x y", "EMPTY="}));
}

TEST_F(ProcessRunnerTest, MissingProgramIsALaunchFailure) {
  ProcessSpec spec;
  spec.path = box.binFolder() + "/nothing-here";
  spec.deadlineSeconds = 1;
  spec.onLine = Seen::handler(seen);
  ProcessOutcome o = runner.run(spec);
  EXPECT_FALSE(o.started);
  EXPECT_EQ(o.launchError, "No such file or directory");
  EXPECT_TRUE(seen->get().empty());
}

TEST(LineCapTest, KeepsTheLimitThenOneCutLine) {
  LineCap cap(5000);
  int passed = 0;
  std::optional<std::string> last;
  for (int i = 0; i < 6000; i++) {
    if (auto t = cap.admit("same")) {
      passed++;
      last = t;
    }
  }
  EXPECT_EQ(passed, 5001);
  EXPECT_EQ(last, "[output cut after 5000 lines]");
  EXPECT_EQ(cap.count(), 5001);
}

TEST(ScriptedProcessRunnerTest, AnswersInOrderAndRecordsCalls) {
  ScriptedProcessRunner runner;
  ProcessOutcome ok;
  ok.started = true;
  ok.exitCode = 0;
  ProcessOutcome failed = ok;
  failed.exitCode = 1;
  runner.add("/t", std::vector<std::string>{"a"}, {{"first", "second"}, ok});
  runner.add("/t", std::vector<std::string>{"a"}, {{}, failed});
  std::vector<std::string> lines;
  ProcessSpec spec{.path = "/t", .arguments = {"a"}, .deadlineSeconds = 3,
                   .onLine = [&](const std::string& l) { lines.push_back(l); }};
  // The scripted outcome sets no firstLine, so the runner derives it from the script's lines.
  EXPECT_EQ(runner.run(spec).firstLine, "first");
  EXPECT_EQ(runner.run(spec).exitCode, 1);
  EXPECT_EQ(runner.run(spec).exitCode, 1);  // the last one repeats
  spec.arguments = {"b"};
  EXPECT_FALSE(runner.run(spec).started);
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
  // The run with arguments "b" matched no script, yet it is recorded as well.
  EXPECT_EQ(runner.calls().size(), 4u);
}

}  // namespace
}  // namespace qm::process
