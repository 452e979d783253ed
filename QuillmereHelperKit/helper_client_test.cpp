/*
 * Tests perform, watch and tool of HelperClient over a socket whose other end is a ScriptedHelper,
 * which sends fixed lines or runs a handler on the connection. A test typically calls serve first,
 * then makes the client call, and last compares what it returned or threw, what its callbacks saw
 * and which request the helper took. The fixture's clients share one list of rejected events, so
 * these can be inspected after the client is gone. Tests of time-outs run on SimulatedTime and
 * compare exact elapsed seconds.
 */
#include "QuillmereHelperKit/helper_client.h"

#include <gtest/gtest.h>

#include "QuillmereHelperKit/testing/scripted_helper.h"
#include "QuillmereHelperKit/testing/test_support.h"

namespace qm::helperkit {

namespace {

using testing::answerLines;
using testing::ScriptedHelper;
using testing::sendAll;
using testing::SimulatedTime;

// A rejection that records the event it was given.
struct RecordingRejection {
  // Held by shared_ptr because the function from fn() outlives the call that made it: the copies
  // inside the clients and the test itself must see the same vector.
  std::shared_ptr<std::vector<HelperEvent>> seen = std::make_shared<std::vector<HelperEvent>>();
  // Captures the pointer, not this, so the returned function does not depend on the lifetime of
  // the struct. An event without an error text gives the reason "?".
  HelperClient::Rejection fn() const {
    auto s = seen;
    return [s](const HelperEvent& e) {
      s->push_back(e);
      return std::make_exception_ptr(HelperClientError::rejected(e.error.value_or("?")));
    };
  }
};

// An empty optional is unequal to any error, so the comparisons below hold only when an error of
// this type was caught.
std::optional<HelperClientError> clientErrorOf(const std::function<void()>& f) {
  return testing::errorOf<HelperClientError>(f);
}

const HelperRequest kStatus{.action = HelperAction::status};

class HelperClientTest : public ::testing::Test {
 protected:
  // Makes a new client at each call. The temporary lives until the end of the full expression,
  // which is long enough for client().perform(...).
  HelperClient client() const { return HelperClient(helper.path(), rejection.fn()); }
  ScriptedHelper helper;
  RecordingRejection rejection;
};

TEST_F(HelperClientTest, OutputThenResult) {
  // Raw strings with no comma between them join into one element, so the two watch pieces go out
  // as a single line.
  helper.serve(answerLines({
      R"({"kind":"output","line":"one"})",
      R"({"kind":"watch","watch":{"helperVersion":"1","pid":1,"startedAt":1,"updating":false,)"
      R"("busyDevices":[],"sequence":1}})",
      R"({"kind":"output","line":"two"})",
      R"({"kind":"output"})",
      R"({"kind":"output","line":"three"})",
      R"({"kind":"result","ok":true,"code":"MD-V113"})",
  }));
  std::vector<std::string> lines;
  HelperEvent result = client().perform(HelperRequest{.action = HelperAction::verify,
                                                      .device = "disk4s1"},
                                        10, [&](const std::string& l) { lines.push_back(l); });
  // Output without a line counts as an empty one, and the watch event between the outputs is
  // passed over: it neither ends the call nor reaches the callback.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_EQ(result.code, "MD-V113");
  // Fields left unset write no key, keys come in alphabetical order, and version is 2 unless the
  // caller changes it. The text is compared exactly, so a new field written by default would fail
  // here.
  EXPECT_EQ(helper.takeRequests(),
            std::vector<std::string>{R"({"action":"verify","device":"disk4s1","version":2})"});
}

TEST_F(HelperClientTest, FailedResultsGoToTheRejection) {
  helper.serve(answerLines({R"({"kind":"result","ok":false,"error":"busy","code":"MD-H107"})"}));
  EXPECT_EQ(clientErrorOf([&] { client().perform(kStatus, 10); }),
            HelperClientError::rejected("busy"));
  // A result without "ok" counts as a failure, not as a success or a bad response.
  helper.serve(answerLines({R"({"kind":"result","error":"no ok at all"})"}));
  EXPECT_EQ(clientErrorOf([&] { client().perform(kStatus, 10); }),
            HelperClientError::rejected("no ok at all"));
  // Two failed results, two events: the rejection runs once for each and gets the whole event, so
  // the code is at hand as well as the text.
  ASSERT_EQ(rejection.seen->size(), 2u);
  EXPECT_EQ((*rejection.seen)[0].code, "MD-H107");

  // The fallback rejection of the legacy status call.
  helper.serve(answerLines({R"({"kind":"result","ok":false})"}));
  EXPECT_EQ(clientErrorOf([&] {
              HelperClient(helper.path(), HelperClient::rejectWithEventError).perform(kStatus, 10);
            }),
            HelperClientError::rejected("no reason given"));
}

TEST_F(HelperClientTest, UnreadableAnswers) {
  // In turn: an unknown kind, an "ok" of the wrong type, text that is not JSON, an array where an
  // object is due, and a line one byte longer than 65536.
  const std::string cases[] = {
      R"({"kind":"progress","line":"x"})",
      R"({"kind":"result","ok":"yes"})",
      "not json",
      R"([{"kind":"result","ok":true}])",
      std::string(65537, 'x'),
  };
  for (const std::string& answer : cases) {
    SCOPED_TRACE(answer.substr(0, 60));
    // A good result follows the bad line, so a client that skipped what it could not read would
    // succeed and fail the test.
    helper.serve(answerLines({answer, R"({"kind":"result","ok":true})"}));
    EXPECT_EQ(clientErrorOf([&] { client().perform(kStatus, 10); }),
              HelperClientError::badResponse());
  }
}

TEST_F(HelperClientTest, ConnectionLostBeforeTheResult) {
  // One whole line, then half a line with no newline before the connection ends. The half must be
  // reported as a lost connection, not parsed and called a bad response.
  helper.serve([](int fd, const std::string&) {
    sendAll(fd, R"({"kind":"output","line":"one"})" "\n" R"({"kind":"res)");
  });
  std::vector<std::string> lines;
  EXPECT_EQ(clientErrorOf([&] {
              client().perform(kStatus, 10, [&](const std::string& l) { lines.push_back(l); });
            }),
            HelperClientError::unavailable("the connection was lost"));
  // Output is handed on as it arrives, so the caller has already seen "one" when the error is
  // thrown.
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
}

TEST_F(HelperClientTest, RefusalWrittenBeforeTheRequestWasReadIsStillRead) {
  // The helper answers and hangs up without reading; the request is too big
  // for the socket's buffers, so the client's write fails with EPIPE.
  helper.serve(
      [](int fd, const std::string&) {
        sendAll(fd, R"({"kind":"result","ok":false,"error":"too large","code":"MD-H110"})" "\n");
        shutdown(fd, SHUT_RDWR);
      },
      1, /*readRequest=*/false);
  // 8 << 20 is 8388608 bytes of device name, which keeps the client writing after the helper has
  // hung up.
  HelperRequest big{.action = HelperAction::mount, .device = std::string(8 << 20, 'd')};
  EXPECT_EQ(clientErrorOf([&] { client().perform(big, 10); }),
            HelperClientError::rejected("too large"));
}

TEST_F(HelperClientTest, NoHelper) {
  std::string path = helper.path() + ".absent";
  EXPECT_EQ(clientErrorOf([&] { HelperClient(path, rejection.fn()).perform(kStatus, 10); }),
            HelperClientError::unavailable(strerror(ENOENT)));
  // "/tmp/" has 5 characters and 99 more make 104. On macOS sun_path holds 104 bytes including the
  // closing null, so this is the shortest path that does not fit.
  std::string tooLong = "/tmp/" + std::string(99, 'p');
  ASSERT_EQ(tooLong.size(), 104u);
  EXPECT_EQ(clientErrorOf([&] { HelperClient(tooLong, rejection.fn()).perform(kStatus, 10); }),
            HelperClientError::unavailable("socket path too long"));
}

TEST_F(HelperClientTest, SocketServedByAnotherUserGetsNothing) {
  helper.serve(answerLines({R"({"kind":"result","ok":true})"}));
  HelperRequest secret{.action = HelperAction::repair,
                       .authorization = SecretText("c2DydnL2XRZsfg6wUbQjEjn5OOBnpQ5yRj0gEd4iNz1=")};
  // The scripted helper runs under the test's own uid, so asking for uid + 1 is sure to mismatch
  // without needing a second account.
  EXPECT_EQ(clientErrorOf([&] { client().withServer(getuid() + 1).perform(secret, 10); }),
            HelperClientError::unavailable("the socket is served by uid " +
                                           std::to_string(getuid()) + ", not by uid " +
                                           std::to_string(getuid() + 1)));
  // The one recorded request is empty: the connection was made, but the peer check came before the
  // write.
  EXPECT_EQ(helper.takeRequests(), std::vector<std::string>{""});  // nothing was written

  helper.serve(answerLines({R"({"kind":"result","ok":true})"}));
  // Credentials that cannot be read are a failure of their own, never taken as a match with the
  // wanted uid.
  FixedPeerCredentials unknown(std::nullopt);
  EXPECT_EQ(clientErrorOf([&] { client().withServer(0, unknown).perform(kStatus, 10); }),
            HelperClientError::unavailable("the helper's identity could not be read"));
}

TEST_F(HelperClientTest, TimeOutIsOneDeadlineForTheWholeCycle) {
  SimulatedTime t;
  helper.serve([](int fd, const std::string&) {
    sendAll(fd, R"({"kind":"output","line":"working"})" "\n");
    char c;
    (void)!::read(fd, &c, 1);  // silent until the client gives up
  });
  EXPECT_EQ(clientErrorOf([&] { client().withEnvironment(t.env()).perform(kStatus, 42.5); }),
            HelperClientError::timedOut());
  // The output line did not restart the clock: the elapsed time is the 42.5 s given for the whole
  // call.
  EXPECT_DOUBLE_EQ(t.elapsedSeconds(), 42.5);
}

TEST_F(HelperClientTest, ToolFallsBackToTheEventCode) {
  HelperEvent e{.ok = true, .code = "MD-V113", .tool = ToolCheck{.path = "/sbin/fsck"}};
  // The tool has no code of its own yet, so it takes the event's. Once it has one, its own wins,
  // and with neither the code stays empty without an error. Only a missing tool throws.
  EXPECT_EQ(HelperClient::tool(e).code, "MD-V113");
  e.tool->code = "MD-X102";
  EXPECT_EQ(HelperClient::tool(e).code, "MD-X102");
  e.code.reset();
  e.tool->code.reset();
  EXPECT_EQ(HelperClient::tool(e).code, std::nullopt);
  e.tool.reset();
  EXPECT_EQ(clientErrorOf([&] { HelperClient::tool(e); }), HelperClientError::badResponse());
}

// Puts the whole snapshot on one line, as the stream needs; the final "}}" closes the watch object
// and then the event.
std::string snapshotLine(int sequence) {
  return R"({"kind":"watch","watch":{"helperVersion":"0.31.31","pid":7,"startedAt":1,)"
         R"("updating":false,"busyDevices":["disk4"],"sequence":)" +
         std::to_string(sequence) + "}}";
}

TEST_F(HelperClientTest, WatchDeliversSnapshotsUntilTheCallerIsDone) {
  helper.serve(answerLines({R"({"kind":"output","line":"ignored"})", snapshotLine(1),
                            snapshotLine(2), snapshotLine(3)}));
  std::vector<int64_t> seen;
  client().watch(10, [] { return false; }, [&](const HelperWatchSnapshot& s) {
    seen.push_back(s.sequence);
    // True asks for more. Snapshot 1 gives 1 < 2 and goes on, snapshot 2 gives false and ends the
    // watch, so the third is never delivered.
    return s.sequence < 2;
  });
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(helper.takeRequests(), std::vector<std::string>{R"({"action":"watch","version":2})"});
}

TEST_F(HelperClientTest, WatchOfASilentHelperTimesOutAndKeepsAskingShouldStop) {
  SimulatedTime t;
  helper.serve([](int fd, const std::string&) {
    char c;
    (void)!::read(fd, &c, 1);
  });
  int asked = 0;
  EXPECT_EQ(clientErrorOf([&] {
              // The limit of 1000 is far above the 12 calls expected, so shouldStop cannot end
              // this watch and only the deadline can.
              client().withEnvironment(t.env()).watch(
                  3, [&] { return ++asked > 1000; },
                  [](const HelperWatchSnapshot&) { return true; });
            }),
            HelperClientError::timedOut());
  EXPECT_DOUBLE_EQ(t.elapsedSeconds(), 3.0);
  EXPECT_EQ(asked, 12);  // once before reading, then after each of 11 quiet quarter seconds
}

TEST_F(HelperClientTest, WatchEndsWhenShouldStopSaysSo) {
  SimulatedTime t;
  helper.serve([](int fd, const std::string&) {
    char c;
    (void)!::read(fd, &c, 1);
  });
  int asked = 0;
  client().withEnvironment(t.env()).watch(
      30, [&] { return ++asked == 5; }, [](const HelperWatchSnapshot&) { return true; });
  // The first question comes at 0 s and the next four after a quarter second each, so the fifth,
  // which says stop, falls at 4 × 0.25 = 1 s. The watch then returns normally, without an error.
  EXPECT_DOUBLE_EQ(t.elapsedSeconds(), 1.0);
}

TEST_F(HelperClientTest, WatchFailures) {
  struct Case {
    std::string answer;
    // Receives the watch call itself as a function, so that each case can choose which type of
    // exception to catch.
    std::function<void(const std::function<void()>&)> check;
  };
  auto expectClient = [](HelperClientError expected) {
    return [expected](const std::function<void()>& f) { EXPECT_EQ(clientErrorOf(f), expected); };
  };
  auto expectUnsupported = [](std::optional<std::string> code) {
    return [code](const std::function<void()>& f) {
      std::optional<HelperWatchUnsupported> e = testing::errorOf<HelperWatchUnsupported>(f);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->code(), code);
      EXPECT_EQ(std::string(e->what()),
                "This helper does not know the watch stream (" + code.value_or("no code") + ").");
    };
  };
  // The codes MD-H120 and MD-H121 become HelperWatchUnsupported, with or without an error text;
  // another code goes through the rejection. A successful result is a bad response here, since a
  // watch expects snapshots, and so is a snapshot with no content.
  const Case cases[] = {
      {R"({"kind":"result","ok":false,"code":"MD-H121","error":"?"})", expectUnsupported("MD-H121")},
      {R"({"kind":"result","ok":false,"code":"MD-H120"})", expectUnsupported("MD-H120")},
      {R"({"kind":"result","ok":false,"code":"MD-H109","error":"busy"})",
       expectClient(HelperClientError::rejected("busy"))},
      {R"({"kind":"result","ok":true})", expectClient(HelperClientError::badResponse())},
      {R"({"kind":"watch"})", expectClient(HelperClientError::badResponse())},
      {R"({"kind":"watch","watch":{}})", expectClient(HelperClientError::badResponse())},
      {"", expectClient(HelperClientError::unavailable("the connection was lost"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // An empty answer stands for a helper that sends no line at all, not for one that sends an
    // empty line.
    helper.serve(answerLines(c.answer.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{c.answer}));
    c.check([&] {
      client().watch(10, [] { return false; }, [](const HelperWatchSnapshot&) { return true; });
    });
  }
}

}  // namespace
}  // namespace qm::helperkit
