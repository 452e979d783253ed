// Wakes a follower of the disk lab's event log (<state>/events.jsonl) when
// the log is written, so that the lab's disk events are pushed to the app's
// watchers instead of being found by a periodic look.  The log's line format
// is unchanged; only the wake is new.
//
// inotify watches the state folder (not the file, which may not exist yet or
// be replaced): a write to a file of the log's name, its creation and a
// rename onto it wake the follower; writes to the folder's other files
// (mounts.json, power.jsonl, the lock) do not.  The watch is in place when
// the constructor returns, so a line written after that and before the
// follower's next wait is never missed: its event waits in the queue.
// Without inotify (watch limit reached) pushed() is false and every wait
// ends as "written" after 100 ms at most: the follower looks again, as it
// did before the push.  The follower still keeps a stop flag of its own and
// checks it after each wait.
//
// Threading: wait() on the follower's thread; stop() from any thread.
#ifndef QM_QUILLMERECORE_LAB_EVENT_LOG_WAKE_H_
#define QM_QUILLMERECORE_LAB_EVENT_LOG_WAKE_H_

#include <string>

namespace qm::core {

class LabEventLogWake {
 public:
  enum class Woken { written, limit, stopped };
  static constexpr int kFallbackMillis = 100;

  LabEventLogWake(const std::string& folder, std::string fileName);
  ~LabEventLogWake();
  LabEventLogWake(const LabEventLogWake&) = delete;
  LabEventLogWake& operator=(const LabEventLogWake&) = delete;

  bool pushed() const { return inotifyFd_ >= 0; }
  // Until the log is written (every event queued so far is consumed),
  // stop(), or `limitMillis` pass (negative: no limit; ignored without
  // inotify, which waits kFallbackMillis at most).
  Woken wait(int limitMillis = -1);
  // Ends the current wait and every later one at once.
  void stop();

 private:
  bool consumeLogEvents();  // true when one of them names the log

  const std::string fileName_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_LAB_EVENT_LOG_WAKE_H_
