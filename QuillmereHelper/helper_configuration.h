// The daemon's settings, built once at start-up and read-only afterwards,
// and the tool profile they come from.
//
// Every system path the helper touches comes from one table, the tool
// profile: a JSON file named with `--profile FILE`
//
//   {"tools": {"diskutil": "/usr/sbin/diskutil", "fsck_fskit": "...", ...},
//    "log": "/var/log/quillmere-helper.log",
//    "devicePrefix": "/dev/",
//    "authorizationKey": "...", "authorizationPolicy": "...",
//    "moduleReport": "...", "lifsFolder": "...",
//    "sleepState": "...", "powerEvents": "...", "screenLock": "...",
//    "arbitration": "...",
//    "console": "/dev/console", "volumesRoot": "/Volumes",
//    "mountPolicyStore": "...", "spotlightState": "...",
//    "filesystemsFolder": "/Library/Filesystems",
//    "extensionsFolder": "/Library/Extensions"}
//
// Unmount before sleep exists only for a root daemon whose profile names a
// power-event file (power_events.h); the screen-lock file is optional.  The
// boot hold exists only for a root daemon whose profile names the disk
// service's arbitration folder (boot_hold_service.h).
//
// Every key is optional; a missing one keeps the shipped default.  Tests
// point the tools at the fake tool in a sandbox.  Run as root the daemon
// accepts only a profile that is a regular file (not a link) owned by root
// and not writable by group or others, in a folder of the same kind, whose
// tool paths are absolute and name root-owned files that group and others
// cannot write: otherwise a redirected tool would be root code execution.
// An unprivileged run skips the ownership rules.

#ifndef QM_QUILLMEREHELPER_HELPER_CONFIGURATION_H_
#define QM_QUILLMEREHELPER_HELPER_CONFIGURATION_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/erase_settings.h"
#include "QuillmereHelper/helper_log.h"
#include "QuillmereHelper/sleep_coordinator.h"
#include "QuillmereHelper/tool_runner.h"
#include "QuillmereHelperKit/addon_descriptor.h"
#include "QuillmereHelperKit/property_list.h"
#include "QuillmereHelperKit/secret_text.h"

namespace qm::helper {

class ProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ToolProfile {
  std::map<std::string, std::string> tools;  // tool name -> absolute path
  std::string logPath{kHelperLogPath};
  std::string devicePrefix = "/dev/";
  std::string authorizationKey;     // the authority's key file
  std::string authorizationPolicy;  // who holds the destructive right
  std::string moduleReport;         // the FSKit module report file
  std::string lifsFolder;           // the user-space file-system limits (lifs_probe.h)
  std::string sleepState;           // the sleep coordinator's state file
  std::string powerEvents;          // power events (power_events.h); "" for none
  std::string screenLock;           // "locked" while the screen is locked; "" for none
  std::string arbitration;          // the disk service's approvals and events; "" for none
  std::string consolePath = "/dev/console";  // its owner is the console user
  std::string volumesRoot = "/Volumes";      // FSKit mount points are made here
  std::string mountPolicyStore;              // the mount-policy file
  std::string spotlightState = "/var/db/com.marrowbylabs.quillmere.helper-spotlight.json";
  std::string filesystemsFolder = "/Library/Filesystems";  // the Disk Utility personality goes here
  std::string extensionsFolder = "/Library/Extensions";    // the kernel extension goes here
  // Test builds only ("testHoldRestart": true): a granted restart keeps the
  // daemon running and updating, so that tests see the updating guards.
  bool testHoldRestart = false;
  // Test builds only ("testBootHoldTiming": {"tick": S, "releaseDelay": S}):
  // the boot hold's login watch on short times.
  double bootHoldTick = 2;
  double bootHoldReleaseDelay = 8;
  // Test builds only ("testReleaseKey": FILE): a P-256 public key (PEM)
  // trusted as the test channel's release key in place of the shipped one,
  // so that a test signs its own manifests.  Only the test channel trusts
  // it; a live helper never does.
  std::string testReleaseKey;
  // Test builds only ("testDownload": {"connectTo": "host:443:127.0.0.1:PORT",
  // "caFile": FILE}): where an offered archive's host is reached and the
  // authority its certificate must come from (a loopback server).
  std::string testDownloadConnectTo;
  std::string testDownloadCAFile;

  // The shipped paths.
  static ToolProfile defaults();
  // The defaults with the file's entries over them.  `requireRootOwned`
  // applies the ownership rules above.  Throws ProfileError.
  static ToolProfile load(const std::string& path, bool requireRootOwned);
  // The path of a tool by name (a default for every known name).
  std::string tool(const std::string& name) const;
};

// What verifyOther knows of a volume that is not NTFS.
struct OtherVerifyFacts {
  std::string uuid;        // "VolumeUUID" as diskutil prints it
  std::string fileSystem;  // "FilesystemType" as diskutil prints it
  bool mounted = false;
  friend bool operator==(const OtherVerifyFacts&, const OtherVerifyFacts&) = default;
};

// The facts verifyOther needs from `diskutil info -plist <device>` (30 s):
// "DeviceIdentifier" equal to the device, "VolumeUUID" a UUID,
// "FilesystemType" a text, mounted when "MountPoint" is a non-empty text or
// "Mounted" is true; none when any of it is missing or the run failed.
std::optional<OtherVerifyFacts> otherVerifyFactsFromInfo(const std::optional<helperkit::PropertyList>& info,
                                                         const std::string& device);

struct HelperConfiguration {
  std::string socketPath;
  uid_t allowedUID = 0;
  std::optional<std::string> callerRequirement;
  std::vector<ToolProbe> tools;  // probed by the status answer
  double toolDeadline = 3;
  double clientDeadline = 5;
  int maxConnections = 32;
  double watchTick = 1;
  double watchHeartbeat = 5;
  std::string devicePrefix = "/dev/";
  ToolProbe diskutil;
  ToolProbe hdiutil;
  LogRotationSettings logRotation;
  std::string fskitModuleReportPath;
  // The destructive right's check for a request's form and the peer's uid
  // (`consume` false only for the checkAuthorization question).
  std::function<bool(const std::optional<helperkit::SecretText>& form, uid_t peer, bool consume)> authorize;
  std::function<std::vector<MountEntry>()> mountTable;

  // ---- volume operations (volume_actions.h) ----
  std::string consolePath = "/dev/console";  // its owner is the console user
  std::string volumesRoot = "/Volumes";      // where FSKit mount points are made
  std::string launchctl = "/bin/launchctl";  // runs a tool as the console user
  std::string mountTool = "/sbin/mount";     // the FSKit mount
  std::string checker = "/sbin/fsck_fskit";  // the NTFS checker (probe, verify)
  ToolProbe repairTool{"/sbin/fsck_fskit", {"-t", "qntfs", "-y"}};
  ToolProbe lsof{"/usr/sbin/lsof", {"-b", "-w", "-F", "c", "--"}};
  std::string mdutil = "/usr/bin/mdutil";
  std::string mountPolicyStorePath;  // the mount-policy file
  std::string spotlightStatePath;    // the Spotlight choices (spotlight_control.h)
  std::string spotlightLegacyStatePath;
  double verifyDeadline = 3600;
  double repairDeadline = 14400;
  double discardHibernationDeadline = 300;
  double mountDeadline = 1800;
  double unmountDeadline = 60;
  double hibernationStateDeadline = 30;
  // `diskutil info -plist` of a device within the given seconds, or none.
  std::function<std::optional<helperkit::PropertyList>(const std::string& device, double seconds)> volumeInfo;
  // verifyOther: the facts of a device, or none (otherVerifyFacts in
  // volume_actions.h reads them from diskutil).
  std::function<std::optional<OtherVerifyFacts>(const std::string& device)> otherVerifyFacts;
  double otherVerifyDeadline = 2592000;
  // The volume UUID of a device ("VolumeUUID" of its facts, 30 s), or none.
  std::function<std::optional<std::string>(const std::string& device)> volumeUUID;
  // The same before a deadline (uptime nanoseconds; at most 5 s), for the
  // Spotlight choice of an unmount; none when the deadline has passed.
  std::function<std::optional<std::string>(const std::string& device, uint64_t deadline)> spotlightUUID;
  // The device of a volume UUID (5 s), or none (deviceForVolumeUUID).
  std::function<std::optional<std::string>(const std::string& uuid)> updateDeviceForUUID;
  // The pause between tool runs (2 s before a mount re-run or an unmount
  // retry); tests shorten it.
  std::function<void(double seconds)> pause;
  // Called after a granted restart's answer was written: ends the process.
  std::function<void()> afterRestart;
  EraseSettings erase;
  // The kernel extension's file-system bundle and the Disk Utility
  // personality live here; kmutil lists the loaded extensions.
  std::string filesystemsFolder = "/Library/Filesystems";
  ToolProbe kmutil{"/usr/bin/kmutil", {"showloaded", "--list-only"}};
  // installDriver: the kernel extension goes to the extensions folder; the
  // driver folder of the app bundle the helper runs from (none outside
  // one); the protection status tool.
  std::string extensionsFolder = "/Library/Extensions";
  std::optional<std::string> driverSource;
  std::string csrutil = "/usr/bin/csrutil";
  // The installed add-on as the status answer names it: parsed and sealed
  // by the helper's own team; none when there is none or it fails.
  std::function<std::optional<helperkit::AddonDescriptor>()> installedAddon;
  // The test builds' release key and download overrides (ToolProfile).
  std::string testReleaseKey;
  std::string testDownloadConnectTo;
  std::string testDownloadCAFile;
  // Unmount before sleep; none when the helper has no power events.
  std::shared_ptr<SleepCoordinator> sleep;
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_HELPER_CONFIGURATION_H_
