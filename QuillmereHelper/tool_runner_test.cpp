/*
 * Tests ToolRunner and its two line sinks with scripted fake tools run as real processes. The
 * streaming tests join an OutputWriter to a socket pair and decode the events at the client's end;
 * the others look at the ToolCheck and the collected lines. Thread and finish() order matters
 * here: helper threads are joined before their results are read or the pair goes away.
 */
#include "QuillmereHelper/tool_runner.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "QuillmereHelperKit/helper_event.h"
#include "platform/process/testing/fake_tool_sandbox.h"

namespace qm::helper {
namespace {

using helperkit::HelperEvent;
using helperkit::LineSocket;
using nlohmann::json;
using process::testing::FakeToolSandbox;

// A connected pair: the helper's end as a LineSocket, the client's raw.
struct SocketPair {
  SocketPair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    helperEnd = std::make_unique<LineSocket>(fds[0]);
    client = fds[1];
  }
  ~SocketPair() {
    if (client >= 0) ::close(client);
  }
  // Every event line the helper wrote, read until `count` or a quiet second.
  std::vector<HelperEvent> events(size_t count) {
    // Reads through a duplicate, which leaves `client` itself open for later calls and for the
    // destructor.
    LineSocket reader(::dup(client));
    std::vector<HelperEvent> out;
    while (out.size() < count) {
      try {
        out.push_back(HelperEvent::decode(reader.readLine(helperkit::LineSocketEnv::system().deadlineAfter(1))));
      } catch (const std::exception&) {
        // A quiet second, a closed peer or an undecodable line ends the reading, so the result may
        // hold fewer than `count` events and callers check its size.
        break;
      }
    }
    return out;
  }
  std::unique_ptr<LineSocket> helperEnd;
  int client = -1;
};

// The runner keeps a reference to `processes`, which must therefore stay declared before it and so
// be destroyed after it.
class ToolRunnerTest : public ::testing::Test {
 protected:
  FakeToolSandbox box{QM_FAKE_TOOL};
  process::PosixProcessRunner processes;
  ToolRunner runner{processes};
};

TEST_F(ToolRunnerTest, StreamingCutsARequestAt5000LinesPlusOne) {
  SocketPair pair;
  // The client reads while the tool writes, so the socket never fills.
  std::vector<HelperEvent> events;
  // Asks for more events than the 5001 expected, so that one too many would show in the size; the
  // quiet second then ends the reading.
  std::thread reader([&] { events = pair.events(6000); });
  auto writer = std::make_shared<OutputWriter>(*pair.helperEnd, 5);
  std::string tool = box.tool("verifier", FakeToolSandbox::steps(json::array({{{"line", "same"}, {"repeat", 6000}}})));
  helperkit::ToolCheck t = runner.runStreaming(tool, {}, 30, writer, *pair.helperEnd);
  writer->finish();
  reader.join();
  EXPECT_EQ(t.exitCode, 0);
  ASSERT_EQ(events.size(), 5001u);
  EXPECT_EQ(events[0].kind, HelperEvent::Kind::output);
  // Indexes 0 to 4999 hold the tool's own lines and 5000 the cut notice. The last 1000 of the 6000
  // lines leave no event, and lines() counts the notice too.
  EXPECT_EQ(events[4999].line, "same");
  EXPECT_EQ(events[5000].line, "[output cut after 5000 lines]");
  EXPECT_EQ(writer->lines(), 5001);
}

TEST_F(ToolRunnerTest, StreamingCancelsWhenTheClientHangsUp) {
  SocketPair pair;
  auto writer = std::make_shared<OutputWriter>(*pair.helperEnd, 5);
  // The tool hangs without printing, so no write can fail and only the closed peer can cancel the
  // run.
  std::string tool = box.tool("verifier", FakeToolSandbox::steps(json::array({{{"hang", true}}})));
  std::thread gone([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(pair.client);
    // Keeps the destructor from closing the same number again, which could by then belong to
    // another descriptor.
    pair.client = -1;
  });
  auto t0 = std::chrono::steady_clock::now();
  helperkit::ToolCheck t = runner.runStreaming(tool, {}, 60, writer, *pair.helperEnd);
  gone.join();
  writer->finish();
  EXPECT_TRUE(t.cancelled);
  EXPECT_FALSE(t.timedOut);
  EXPECT_EQ(t.signal, SIGKILL);
  // Far below the 60 s deadline, so the hang-up at 0.3 s must have ended the run.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3);
}

TEST_F(ToolRunnerTest, FinishedWriterWritesNothingMore) {
  SocketPair pair;
  OutputWriter writer(*pair.helperEnd, 5);
  writer.write("one");
  writer.finish();
  writer.write("two");
  // Asks for two events so that a wrongly written "two" would be found.
  std::vector<HelperEvent> events = pair.events(2);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].line, "one");
}

TEST_F(ToolRunnerTest, OutcomesBecomeToolChecks) {
  auto lines = std::make_shared<LineCollector>();
  // 5000 lines pass the collector's limit of 4096, and exit status 2 shows that a failing tool
  // still counts as started.
  std::string tool = box.tool("lister", FakeToolSandbox::steps(json::array({{{"line", "x"}, {"repeat", 5000}}, {{"exit", 2}}})));
  helperkit::ToolCheck t = runner.runCollectingLines(tool, {"a"}, std::nullopt, 20, lines);
  EXPECT_EQ(t.path, tool);
  EXPECT_TRUE(t.started);
  EXPECT_EQ(t.exitCode, 2);
  EXPECT_EQ(t.firstLine, "x");
  EXPECT_EQ(lines->items().size(), 4096u);

  helperkit::ToolCheck missing = runner.runQuietly(box.binFolder() + "/absent", {}, std::nullopt, 1);
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, "No such file or directory");
}

TEST_F(ToolRunnerTest, RefusedBundledCheckerNeverStarts) {
  std::string checker = box.tool("fsck_fskit");
  // This check refuses whatever path it is given. The tool does exist in the sandbox, so the empty
  // call list below comes from the refusal and not from a failed launch.
  CheckerTrust trust{.bundledChecker = checker, .refusal = [](const std::string& path) {
                       return std::optional<CheckerRefusal>(CheckerRefusal{
                           helperkit::MDCode::H129, "Refusing bundled fsck: invalid or missing code signature (" + path + ")."});
                     }};
  ToolRunner guarded(processes, trust);
  std::vector<std::string> seen;
  helperkit::ToolCheck t = guarded.run(checker, {"-n"}, std::nullopt, 5, [&](const std::string& l) { seen.push_back(l); });
  EXPECT_FALSE(t.started);
  EXPECT_EQ(t.code, "MD-H129");
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_TRUE(box.calls().empty());
  // Without a handler the refusal still reaches the caller through the ToolCheck.
  helperkit::ToolCheck quiet = guarded.runQuietly(checker, {}, std::nullopt, 5);
  EXPECT_EQ(quiet.code, "MD-H129");
}

}  // namespace
}  // namespace qm::helper
