// The demo backend's simulated update state is the one part other threads
// reach: the updater's closures run on a thread of their own while the app
// reads and writes the same fields.  ThreadSanitizer checks the locking.
#include <gtest/gtest.h>

#include <thread>

#include "QuillmereCore/mock_backend.h"
#include "QuillmereHelperKit/helper_client_error.h"

namespace qm::core {
namespace {

TEST(MockUpdateConcurrencyTest, UpdaterThreadAndAppThreadShareTheState) {
  async::ManualExecutor executor;
  async::VirtualClock clock(executor);
  async::Runtime runtime(executor, clock);
  auto backend = MockBackend::make(runtime, {});
  QuillmereUpdateSystem sys = backend->updateSystem();
  std::thread updater([sys] {
    for (int i = 0; i < 200; i++) {
      sys.restartForUpdate();
      try {
        sys.installDriver({}, mockKextUUID());
      } catch (const helperkit::HelperClientError&) {
      }
      try {
        (void)sys.readHelper();
      } catch (const helperkit::HelperClientError&) {
      }
    }
  });
  std::thread app([backend] {
    for (int i = 0; i < 200; i++) {
      backend->setNextUpdateFailure("no");
      DriverUpdateFacts f = backend->driverUpdate();
      f.pendingFS.reset();
      backend->setDriverUpdate(f);
      backend->setHelperVersion(i % 2 ? std::optional<std::string>("1.0") : std::nullopt);
    }
  });
  updater.join();
  app.join();
  EXPECT_EQ(backend->update()->pid(), 300);
}

}  // namespace
}  // namespace qm::core
