// Noticing a new app bundle on disk.
//
// UpdateWatcher turns change events and a slow poll into calls of one settle
// callback, each after a quiet period: every event or poll restarts the
// quiet period, and a callback that answers false (the bundle is not
// readable yet) is called again, up to `retries` more times.  Its state and
// its tasks live on the runtime's executor; the tasks hold it weakly, so
// create it with std::make_shared.
//
// InotifyFolderEvents is its event source: the given folders, and below
// them every folder inside an entry named "*.app", watched with inotify.  A
// bundle swapped by renaming (the new tree renamed into place) is picked up:
// after each read of events the watched tree is scanned again, watches are
// added for new folders and dropped for folders that left it.  The first
// event after a quiet spell is delivered at once, later ones are gathered
// for 0.5 s; the event closure runs once per batch on the reader thread.
// Destroying it stops it; stop() returns after the reader thread has ended.
#ifndef QM_QUILLMERECORE_UPDATE_WATCHER_H_
#define QM_QUILLMERECORE_UPDATE_WATCHER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereCore/core_async.h"

namespace qm::core {

class WatchHandle {
 public:
  virtual ~WatchHandle() = default;
  // Starts delivery: `changed` once per batch, from any thread.
  virtual void start(std::function<void()> changed) = 0;
  virtual void stop() = 0;
};

class UpdateWatcher : public std::enable_shared_from_this<UpdateWatcher> {
 public:
  // Runs on the executor; true means settled.
  using OnQuiet = std::function<async::Task<bool>()>;

  UpdateWatcher(async::Runtime& runtime, async::Duration quiet, async::Duration poll, int retries,
                std::shared_ptr<WatchHandle> events, OnQuiet onQuiet);
  ~UpdateWatcher();

  // Executor thread only.  A second start() adds no second poll loop.
  void start();
  void poke();
  // Stops events, polling and a pending settle call; start() may follow.
  void stop();
  int settledCalls() const { return settledCalls_; }

 private:
  static async::Task<void> settle(std::weak_ptr<UpdateWatcher> self, async::Duration quiet, int retries);
  static async::Task<void> pollLoop(std::weak_ptr<UpdateWatcher> self, async::Duration poll);

  async::Runtime& runtime_;
  async::Duration quiet_;
  async::Duration poll_;
  int retries_;
  std::shared_ptr<WatchHandle> events_;
  OnQuiet onQuiet_;
  async::TaskHandle<void> debounce_;
  async::TaskHandle<void> polling_;
  int settledCalls_ = 0;
};

class InotifyFolderEvents final : public WatchHandle {
 public:
  static constexpr size_t kMaxWatches = 4096;
  static constexpr uint64_t kGatherMillis = 500;

  explicit InotifyFolderEvents(std::vector<std::string> paths);
  ~InotifyFolderEvents() override;
  InotifyFolderEvents(const InotifyFolderEvents&) = delete;
  InotifyFolderEvents& operator=(const InotifyFolderEvents&) = delete;

  // Does nothing when started; without inotify nothing is delivered.
  void start(std::function<void()> changed) override;
  void stop() override;

 private:
  void run(int inotifyFd, int stopFd, const std::function<void()>& changed, std::map<int, std::string>& watches);
  void rescan(int inotifyFd, std::map<int, std::string>& watches) const;

  std::vector<std::string> paths_;
  std::mutex mu_;  // guards the three below; start() and stop() only
  std::thread reader_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_UPDATE_WATCHER_H_
