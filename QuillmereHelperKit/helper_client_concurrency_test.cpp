// Many threads share one client value, as the app's backend does.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "QuillmereHelperKit/helper_client.h"
#include "QuillmereHelperKit/testing/scripted_helper.h"

namespace qm::helperkit {
namespace {

// Forty calls from eight threads use one client, each with a device name of its own. The helper
// echoes that name in an output line and in the result, so an answer reaching the wrong call would
// show.
TEST(HelperClientConcurrencyTest, ThreadsShareOneClient) {
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 5;
  testing::ScriptedHelper helper;
  helper.serve(
      [](int fd, const std::string& request) {
        HelperRequest q = HelperRequest::decode(request);
        testing::sendAll(fd, HelperEvent{.kind = HelperEvent::Kind::output, .line = *q.device}
                                     .encode() +
                                 "\n" + HelperEvent{.line = *q.device, .ok = true}.encode() + "\n");
      },
      kThreads * kCallsEach);
  const HelperClient client(helper.path(), HelperClient::rejectWithEventError);
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; i++) {
        std::string device = "disk" + std::to_string(t) + "s" + std::to_string(i);
        std::string echoed;
        HelperEvent e = client.perform(HelperRequest{.action = HelperAction::verify,
                                                     .device = device},
                                       30, [&](const std::string& l) { echoed = l; });
        // Both echoes must match. onOutput runs on the calling thread, so echoed needs no lock;
        // matched is shared and therefore atomic.
        if (e.line == device && echoed == device) matched++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(matched, kThreads * kCallsEach);
  // Forty requests for forty calls: none was dropped or sent twice.
  EXPECT_EQ(helper.takeRequests().size(), static_cast<size_t>(kThreads * kCallsEach));
}

}  // namespace
}  // namespace qm::helperkit
