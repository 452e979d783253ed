// Unmounting before sleep and mounting back after wake.
//
// The coordinator reaches the system only through its Tools (injected
// operations) and its clock, so the whole logic runs in tests on a fake
// clock where `pause` only moves time on.  Before sleep (willSleep) it
// unmounts every NTFS volume of the module's engines and, when chosen, the
// other external volumes, each on a thread of its own, and returns within
// the sleep budget (25 s) even while unmounts hang; the volumes unmounted are
// recorded as pending in the state file.  After wake (startWake) a thread
// waits for the screen to be unlocked, then looks the pending volumes up (12
// times, 5 s apart) and mounts them again with the engine and read-only flag
// they had; encrypted other volumes that do not mount are listed as locked
// after sleep.
//
// State file: one JSON object with the keys enabled, pending, fskitPending,
// external, otherPending and locked, always all written (atomically).
// Missing keys read as false or empty; a file that cannot be read or decoded
// (an otherPending entry without one of its three keys included) reads as
// the defaults, silently.
//
// On Linux no power notification reaches the helper yet: the caller (or a
// test, or the lab) calls willSleep() and startWake() itself.
//
// Locks: `lock_` guards the state, `waking_` and the saves, never held while
// a tool runs; `activityLock_` guards the count of running work and the
// restarting flag.  Neither is held with the other.

#ifndef QM_QUILLMEREHELPER_SLEEP_COORDINATOR_H_
#define QM_QUILLMEREHELPER_SLEEP_COORDINATOR_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuillmereHelperKit/helper_status.h"
#include "QuillmereHelperKit/md_code.h"
#include "QuillmereHelperKit/tool_check.h"

namespace qm::helper {

struct SleepState {
  struct Other {
    bool readOnly = false;
    std::string name;
    bool encrypted = false;
    friend bool operator==(const Other&, const Other&) = default;
  };
  bool enabled = false;
  std::map<std::string, bool> pending;  // NTFS volume UUID -> read-only flag
  std::set<std::string> fskitPending;
  bool external = false;
  std::map<std::string, Other> otherPending;
  std::map<std::string, std::string> locked;  // UUID -> volume name
  friend bool operator==(const SleepState&, const SleepState&) = default;

  std::string encode() const;
  // None when the text is not a state (see above).
  static std::optional<SleepState> decode(const std::string& text);
};

struct SleepTools {
  struct Mounted {
    std::string device;  // diskNsM
    bool readOnly = false;
    std::string path;
    std::string fileSystem;
  };
  struct Facts {
    std::optional<std::string> uuid;
    bool image = false;
  };
  struct OtherFacts {
    std::string uuid;
    std::string name;
    bool encrypted = false;
  };
  struct Found {
    std::string device;
    bool mounted = false;
  };
  std::function<std::vector<Mounted>()> mounted;
  std::function<Facts(const std::string& device)> facts;
  std::function<std::optional<Found>(const std::string& uuid)> find;
  std::function<bool(const std::string& device, bool readOnly)> mount;
  std::function<bool()> screenLocked;
  std::function<void(double seconds)> pause;
  std::function<std::vector<Mounted>()> otherMounted;
  std::function<std::optional<OtherFacts>(const std::string& device)> otherFacts;
  std::function<std::set<std::string>()> backupTargets;  // none on Linux: empty
  std::function<void()> stopBackup;
  std::function<bool(const std::string& device, bool readOnly)> mountOther;
  std::function<bool(const std::string& uuid)> unlock;  // may throw
  std::function<std::vector<std::string>(const std::string& path)> holders;
  std::function<std::optional<std::vector<std::string>>(const std::string& path, double seconds,
                                                        double deadline)> retryHolders;
  std::function<bool(const std::string& device, bool readOnly)> mountFSKit;
  std::function<bool(const std::string& path)> poisoned;
  std::function<helperkit::ToolCheck(const std::string& device, bool force, double deadline)> boundedUnmount;
  // Whether a mounted type is served by the module's FSKit engine.
  std::function<bool(const std::string& fileSystem)> isFSKit;
  // Seconds on a monotonic clock (deadlines are in it); the log.
  std::function<double()> now;
  std::function<void(const std::string& line)> log;
};

class SleepCoordinator : public std::enable_shared_from_this<SleepCoordinator> {
 public:
  static constexpr double kSleepBudget = 25;
  static constexpr int kFindTries = 12;
  static constexpr double kFindWait = 5;
  static constexpr double kUnlockPoll = 5;
  static constexpr double kUnlockLimit = 86400;

  // Loads the state from `stateFile` (defaults when it cannot be read).
  // With a `legacyStateFile` (the earlier product's path) and nothing at
  // `stateFile` (a dangling link counts as something), the state is read
  // from the legacy file instead; it is never written, and every change
  // goes to `stateFile`.
  SleepCoordinator(SleepTools tools, std::string stateFile, const std::string& legacyStateFile = "");

  void willSleep();
  void startWake();
  // Waits until no wake thread runs (tests, shutdown).
  void waitForWake();

  void setUnmountBeforeSleep(bool on);  // throws UpdateError (S107, S109)
  void setUnmountOtherExternal(bool on);
  std::vector<helperkit::LockedVolume> lockedAfterSleep();
  std::vector<std::string> mountingAfterSleep();
  std::optional<helperkit::MDCode> unlockAfterSleep(const std::string& uuid);
  void forgetLocked(const std::string& uuid);
  SleepState state();
  // No new sleep or wake work starts once set (restart for update).
  void setRestarting();
  // Sets restarting when no sleep or wake work runs; false otherwise.
  bool beginRestart();
  int active();

 private:
  struct Target {
    std::string device, path, fileSystem, uuid, name;
    bool readOnly = false, encrypted = false, other = false;
  };
  struct Group;

  void saveLocked();  // throws UpdateError
  void saveQuietlyLocked();
  bool enter();
  void leave();
  void wake();
  bool unmountWithRetries(const SleepTools& tools, const std::string& device, const std::string& path,
                          double deadline);
  std::string holdersText(const SleepTools& tools, const std::string& path, double deadline);
  void unmountTarget(const SleepTools& tools, const Target& target, double deadline);
  void log(const std::string& line) const;

  const SleepTools tools_;
  const std::string stateFile_;
  std::mutex lock_;
  SleepState state_;  // guarded by lock_
  bool waking_ = false;  // guarded by lock_
  std::condition_variable wakeEnded_;
  std::mutex activityLock_;
  int active_ = 0;          // guarded by activityLock_
  bool restarting_ = false;  // guarded by activityLock_
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_SLEEP_COORDINATOR_H_
