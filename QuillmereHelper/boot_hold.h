// The boot hold: before anybody logs in at the console, mounts of NTFS
// volumes on real (not virtual, not image) disks are refused while the NTFS
// module is enabled for the allowed user, the refused volumes are kept, and
// 8 s after the first console login each of them that is still there and
// unmounted gets one mount request, in name order.
//
// The hold is driven from outside: the disk service asks approveMount() for
// each mount it is about to make and reports disappeared disks; a timer calls
// tick() every 2 s with the time (seconds on any monotonic clock), which
// watches for the console user and releases 8 s after it was seen.  One lock
// serialises all of it; the tools are never called with it held, except
// `log`.
//
// The root daemon runs it over the disk service's approval protocol
// (boot_hold_service.h), which also makes the mount request of a released
// volume (a claim, then `diskutil mount`).

#ifndef QM_QUILLMEREHELPER_BOOT_HOLD_H_
#define QM_QUILLMEREHELPER_BOOT_HOLD_H_

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace qm::helper {

// What the disk service tells of a disk (or of its whole disk).
struct HoldDisk {
  std::string bsdName;
  std::optional<std::string> volumeKind;  // "ntfs", ...
  std::string deviceProtocol;
  std::string deviceModel;
  std::string mediaName;
  bool mounted = false;  // has a volume path
};

// Device protocol containing "virtual interface" or "disk image", or model or
// media name containing "disk image", in any letter case.
bool isVirtualOrImage(const HoldDisk& disk);

// The module is enabled for `uid`: the module report when it is that user's,
// else the user's enabled-modules file (a regular file under 1 MiB, not a
// link or a FIFO, holding an array of strings with the module's identifier).
// A home folder of "" is looked up in the password database.
bool isModuleEnabledFor(uid_t uid, const std::string& reportPath, const std::string& home = "");

struct BootHoldTools {
  std::function<std::optional<uid_t>()> consoleUser;
  std::function<bool()> moduleEnabled;  // for the allowed user
  std::function<bool()> updating;
  // The disk as it is now; none when it is gone.
  std::function<std::optional<HoldDisk>(const std::string& name)> find;
  std::function<void(const std::string& name)> requestMount;
  std::function<void(const std::string& line)> log;
  // Seconds from the tick that sees the login to the release.
  double releaseDelay = 8;
};

class BootHold {
 public:
  static constexpr const char* kDissent = "Marrowby Drive mounts this volume after login";
  static constexpr double kTick = 2;

  explicit BootHold(BootHoldTools tools);

  // True: refuse the mount (with kDissent).
  bool approveMount(const std::optional<HoldDisk>& disk, const std::optional<HoldDisk>& whole);
  void diskDisappeared(const std::string& name);
  // The timer; false once it has nothing more to do (released).
  bool tick(double now);
  std::set<std::string> held();

 private:
  void release();

  const BootHoldTools tools_;
  std::mutex mu_;
  std::set<std::string> held_;            // guarded by mu_
  bool moduleEnabled_ = false;            // guarded by mu_
  bool loginSeen_ = false;                // guarded by mu_
  std::optional<double> releaseAt_;       // guarded by mu_
  bool released_ = false;                 // guarded by mu_
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_BOOT_HOLD_H_
