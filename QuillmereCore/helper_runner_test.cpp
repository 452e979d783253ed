// The helper operation runner and call bridge through the real HelperClient
// and a scripted helper on a temporary socket.
#include "QuillmereCore/helper_runner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "QuillmereHelperKit/testing/scripted_helper.h"

namespace qm::core {
namespace {

using helperkit::HelperClient;
using helperkit::HelperClientError;
using helperkit::HelperEvent;
using helperkit::ToolCheck;
using helperkit::testing::ScriptedHelper;

// The kind decides how the client treats a served line: an output line reaches the caller's output
// callback, while a result line ends the call.
std::string outputLine(const std::string& text) {
  HelperEvent e;
  e.kind = HelperEvent::Kind::output;
  e.line = text;
  return e.toJSON().dump();
}
// Takes a copy so the kind can be forced to result. The builders below leave the kind unset, so
// their events have to pass through here before they are served.
std::string resultLine(HelperEvent e) {
  e.kind = HelperEvent::Kind::result;
  return e.toJSON().dump();
}
// A tool that started and ran to an exit. The exit status and the code text are independent, so a
// case can pair exit 0 with a code.
ToolCheck exited(int32_t code, std::optional<std::string> codeText = std::nullopt) {
  ToolCheck t;
  t.path = "/usr/sbin/fsck_qntfs";
  t.started = true;
  t.exitCode = code;
  t.code = std::move(codeText);
  return t;
}
HelperEvent okWith(ToolCheck tool) {
  HelperEvent e;
  e.ok = true;
  e.tool = std::move(tool);
  return e;
}
HelperEvent refusal(std::string error, std::optional<std::string> code) {
  HelperEvent e;
  e.ok = false;
  e.error = std::move(error);
  e.code = std::move(code);
  return e;
}

// The second argument turns a helper event into the exception the client raises. The rejection is
// built from the whole event, not just its text, because the refusal cases below also depend on
// the event's code.
HelperClient appClient(const std::string& path) {
  return HelperClient(path, [](const HelperEvent& e) { return std::make_exception_ptr(AppHelperRejection(e)); });
}

// The verify verb with a mapping that reports the exit status and, for a
// dirty exit, a code of its own.
OperationResult verifyThrough(const HelperClient& client, const HelperErrorMap& onError = nullptr) {
  // Capturing the client by reference is enough here, since runHelperCall returns its result
  // before this function does. That also holds for a temporary client passed in by a test.
  std::function<ToolCheck(const HelperOutput&)> call = [&client](const HelperOutput& out) {
    return client.verify("disk4s2", out);
  };
  // A missing exit status compares unequal to 0, so it maps to failed with V116 and exit code 78.
  // Exit 0 leaves the code unset, which lets the tests see whether the runner adds one.
  std::function<OperationResult(const ToolCheck&, const HelperLines&)> map = [](const ToolCheck& t, const HelperLines& lines) {
    OperationResult r(t.exitCode == 0 ? "No problems found" : "Problems found", t.exitCode.value_or(78),
                      joinedLines(lines), t.exitCode == 0 ? OperationStatus::success : OperationStatus::failed);
    if (t.exitCode != 0) r.code = MDCode::V116;
    return r;
  };
  return runHelperCall<ToolCheck>("check", call, onError, map);
}

TEST(HelperRunnerTest, ChannelFailuresBecomeResults) {
  ScriptedHelper helper;
  HelperClient client = appClient(helper.path());

  // Not running: the client's text is the output, not the lines.
  {
    // Nothing listens on this path, so the call fails before any output line arrives. Only the
    // start of the output is compared, because the cause that follows depends on the system.
    OperationResult r = verifyThrough(appClient(helper.path() + ".missing"));
    EXPECT_EQ(r.summary, "The Marrowby Drive helper is not available.");
    EXPECT_EQ(r.output.rfind("The helper is not available: ", 0), 0u) << r.output;
    EXPECT_EQ(r.exitCode, 78);
    EXPECT_EQ(r.status, OperationStatus::failed);
    EXPECT_EQ(r.code, MDCode::H113);
  }
  // Refusals: the refusal's known code stays, also over onError's code; an
  // unknown code text gives none.
  struct Refusal {
    std::optional<std::string> code;
    bool withOnError;
    std::string summary;
    std::optional<MDCode> expected;
  };
  // In the third row the custom mapping sets X101 and exit code 5, then MD-H107 replaces the code
  // alone, so the custom summary and the 5 stay. In the fourth there is no code to replace it, so
  // X101 remains.
  const std::vector<Refusal> refusals{
      {"MD-H107", false, "The helper refused: busy with another action", MDCode::H107},
      {"MD-NOPE", false, "The helper refused: busy with another action", std::nullopt},
      {"MD-H107", true, "custom: The helper refused: busy with another action", MDCode::H107},
      {std::nullopt, true, "custom: The helper refused: busy with another action", MDCode::X101},
  };
  // Exit code 5 differs from the runner's own 78, so the checks below can tell which of the two
  // built the result.
  HelperErrorMap custom = [](const HelperClientError& e, const HelperLines& lines) {
    OperationResult r("custom: " + std::string(e.what()), 5, joinedLines(lines), OperationStatus::failed);
    r.code = MDCode::X101;
    return r;
  };
  for (const Refusal& c : refusals) {
    // The script has to be in place before the call that consumes it. The output line precedes the
    // refusal to show that lines collected so far survive an error.
    helper.serve(helperkit::testing::answerLines({outputLine("before"), resultLine(refusal("busy with another action", c.code))}));
    OperationResult r = verifyThrough(client, c.withOnError ? custom : nullptr);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.code, c.expected) << c.summary;
    EXPECT_EQ(r.output, "before");
    EXPECT_EQ(r.exitCode, c.withOnError ? 5 : 78);
  }
  // An unreadable answer after some output: the lines stay, in order.
  helper.serve(helperkit::testing::answerLines({outputLine("one"), outputLine("two"), "{not json"}));
  OperationResult bad = verifyThrough(client);
  EXPECT_EQ(bad.summary, "The helper sent something unreadable.");
  EXPECT_EQ(bad.output, "one\ntwo");
  EXPECT_EQ(bad.code, MDCode::H122);
  // Any other error: the subject's ended-unexpectedly text.
  std::function<ToolCheck(const HelperOutput&)> throwing = [](const HelperOutput& out) -> ToolCheck {
    // A line is delivered before the throw, so the runner must have kept it although the call
    // never returns a value.
    out("partial");
    throw std::runtime_error("boom");
  };
  // A plain runtime_error is not a HelperClientError, so the custom mapping passed here must not
  // be used, and the success mapping must not run either. Both would leave a recognizable summary.
  OperationResult other = runHelperCall<ToolCheck>("repair", throwing, custom, [](const ToolCheck&, const HelperLines&) {
    return OperationResult("unused", 0, "", OperationStatus::success);
  });
  EXPECT_EQ(other.summary, "The repair ended unexpectedly.");
  EXPECT_EQ(other.output, "partial");
  EXPECT_EQ(other.exitCode, 78);
  EXPECT_FALSE(other.code);
}

TEST(HelperRunnerTest, CodePrecedence) {
  ScriptedHelper helper;
  HelperClient client = appClient(helper.path());
  struct Case {
    ToolCheck tool;
    std::optional<MDCode> expected;
  };
  const std::vector<Case> cases{
      {exited(0), std::nullopt},                        // clean: map chose none, nothing derived
      {exited(8, "MD-F101"), MDCode::F101},             // the tool's known code beats map's V116
      {exited(8, "MD-ZZZ9"), MDCode::V116},             // unknown text ignored: map's stays
      {exited(0, "MD-F101"), MDCode::F101},             // also on success
  };
  // The output is checked on each pass as well, because choosing a code must not disturb the
  // mapped text.
  for (const Case& c : cases) {
    helper.serve(helperkit::testing::answerLines({outputLine("** Checking"), resultLine(okWith(c.tool))}));
    OperationResult r = verifyThrough(client);
    EXPECT_EQ(r.code, c.expected) << c.tool.code.value_or("-");
    EXPECT_EQ(r.output, "** Checking");
  }
  // On a raw event: the event's own known code beats the tool's.
  HelperEvent both = okWith(exited(8, "MD-F101"));
  // Both codes are known here, M102 on the event and F101 on the tool, so the outcome shows which
  // one is looked at first.
  both.code = "MD-M102";
  OperationResult r("mapped", 0, "", OperationStatus::failed);
  applyCodeRule(r, both, "operation", {});
  EXPECT_EQ(r.code, MDCode::M102);
  HelperEvent unknownEvent = okWith(exited(8, "MD-F101"));
  // An unreadable event code does not end the search: the rule moves on to the tool's F101.
  unknownEvent.code = "MD-????";
  OperationResult r2("mapped", 0, "", OperationStatus::failed);
  applyCodeRule(r2, unknownEvent, "operation", {});
  EXPECT_EQ(r2.code, MDCode::F101);
}

TEST(HelperRunnerTest, ToolFailureTexts) {
  // Sets the flags freely, including combinations such as a signal together with an exit status,
  // so that the order of the checks can be tested.
  auto tool = [](bool stuck, bool timedOut, std::optional<int32_t> signal, std::optional<int32_t> exit) {
    ToolCheck t;
    t.started = true;
    t.stuck = stuck;
    t.timedOut = timedOut;
    t.signal = signal;
    t.exitCode = exit;
    return t;
  };
  // A case without a summary expects no failure result at all; its exit code and code are then not
  // compared.
  struct Case {
    ToolCheck t;
    std::optional<std::string> summary;
    int32_t exitCode;
    std::optional<MDCode> code;
  };
  // The first row is both stuck and timed out, and stuck wins. Signal 15 with exit status 0 is
  // still a failure but keeps the 0, while a missing status becomes 78. A plain exit of 3 yields
  // nothing, which leaves its meaning to the operation's own mapping.
  const std::vector<Case> cases{
      {tool(true, true, 9, std::nullopt),
       "The erase is stuck and could not be stopped. Reconnecting the disk or restarting the Mac may be needed.", 78,
       MDCode::X107},
      {tool(false, true, 9, std::nullopt), "The erase took too long and was stopped.", 78, MDCode::X102},
      {tool(false, false, 15, 0), "The erase ended unexpectedly.", 0, MDCode::X103},
      {tool(false, false, std::nullopt, std::nullopt), "The erase ended unexpectedly.", 78, MDCode::X103},
      {tool(false, false, std::nullopt, 3), std::nullopt, 0, std::nullopt},
      {tool(false, false, std::nullopt, 0), std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<OperationResult> r = toolFailureResult(c.t, "erase", {"a", "b"});
    // This has to stop the test on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(r.has_value(), c.summary.has_value());
    if (!r) continue;
    EXPECT_EQ(r->summary, *c.summary);
    EXPECT_EQ(r->exitCode, c.exitCode);
    EXPECT_EQ(r->output, "a\nb");
    EXPECT_EQ(r->status, OperationStatus::failed);
    EXPECT_EQ(r->code, c.code) << *c.summary;
  }
}

TEST(HelperRunnerTest, RunsOnAThreadAndResumesOnTheExecutor) {
  ScriptedHelper helper;
  HelperClient client = appClient(helper.path());
  helper.serve(helperkit::testing::answerLines({outputLine("line"), resultLine(okWith(exited(0)))}));
  async::ManualExecutor executor;
  async::VirtualClock clock{executor};
  async::Runtime runtime{executor, clock};
  // The client is copied into the closure because the call runs on another thread and could
  // outlast this scope if the wait below gives up.
  std::function<ToolCheck(const HelperOutput&)> call = [client](const HelperOutput& out) {
    return client.verify("disk4s2", out);
  };
  auto h = async::spawn(runtime, runHelperOperation<ToolCheck>(
                                     "check", call, nullptr, [](const ToolCheck& t, const HelperLines& lines) {
                                       return OperationResult("done", t.exitCode.value_or(78), joinedLines(lines),
                                                              OperationStatus::success);
                                     }));
  // The limit uses real time, because the virtual clock does not follow the worker thread.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!h.done() && std::chrono::steady_clock::now() < until) {
    // The manual executor makes progress only when it is run, so the loop keeps pumping it until
    // the worker has posted its completion. The short sleep gives that thread time to finish.
    executor.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(h.done());
  EXPECT_EQ(h.result()->summary, "done");
  EXPECT_EQ(h.result()->output, "line");
  runtime.shutdown();
}

TEST(HelperRunnerTest, BridgeAnswers) {
  ScriptedHelper helper;
  HelperClient client = appClient(helper.path());
  HelperEventCall call = [&client](const helperkit::HelperRequest& request, const HelperOutput& out) {
    return client.perform(request, 5, out);
  };
  helperkit::HelperRequest request;
  request.action = helperkit::HelperAction::unmount;
  request.device = "disk4s2";

  helper.serve(helperkit::testing::answerLines({outputLine("unmounting"), resultLine(okWith(exited(0)))}));
  // A filled answer pairs the event with the output lines collected on the way; an empty one means
  // the bridge has no answer.
  BridgedAnswer ok = bridgeHelperCall(call, request);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->second, HelperLines{"unmounting"});
  EXPECT_EQ(ok->first.tool->exitCode, 0);

  // A refusal and a missing helper: no answer (the caller falls back).
  helper.serve(helperkit::testing::answerLines({resultLine(refusal("nope", "MD-H135"))}));
  EXPECT_FALSE(bridgeHelperCall(call, request));
  HelperClient missing = appClient(helper.path() + ".missing");
  EXPECT_FALSE(bridgeHelperCall([&missing](const helperkit::HelperRequest& r, const HelperOutput& out) {
    return missing.perform(r, 5, out);
  }, request));

  // ok without a tool record: unreadable.
  HelperEvent noTool;
  noTool.ok = true;
  helper.serve(helperkit::testing::answerLines({resultLine(noTool)}));
  // Caught by hand rather than with EXPECT_THROW so that the error's kind can be checked too.
  try {
    bridgeHelperCall(call, request);
    FAIL() << "no error";
  } catch (const HelperClientError& e) {
    EXPECT_EQ(e.kind(), HelperClientError::Kind::badResponse);
  }
  // The scripted exchanges end here. The calls below use closures that never touch the socket.
  helper.join();

  // Events the call closure hands over directly: ok absent counts as
  // success; ok false without a text is a refusal.
  HelperEvent absent = okWith(exited(1));
  absent.ok = std::nullopt;
  EXPECT_TRUE(bridgeHelperCall([absent](const helperkit::HelperRequest&, const HelperOutput&) { return absent; }, request));
  HelperEvent silentNo;
  // This event has no tool record either, yet it gives no answer instead of the unreadable error,
  // so a refusal is recognized before the tool record is required.
  silentNo.ok = false;
  EXPECT_FALSE(bridgeHelperCall([silentNo](const helperkit::HelperRequest&, const HelperOutput&) { return silentNo; }, request));
  // A timeout reaches the caller as an exception, unlike a refusal or a missing helper, which only
  // leave the answer empty.
  EXPECT_THROW(bridgeHelperCall([](const helperkit::HelperRequest&, const HelperOutput&) -> HelperEvent {
                 throw HelperClientError::timedOut();
               }, request),
               HelperClientError);
}

}  // namespace
}  // namespace qm::core
