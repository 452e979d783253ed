// quillmere-helper: the root helper daemon (`serve --allowed-uid N`) and,
// with any other first argument, its command-line client.
//
// On Linux the daemon is a plain process: installs start it from the
// systemd unit (quillmere-helper.service, with standard output and error
// appended to the log), tests start it directly.  It keeps running until
// SIGTERM, which is blocked in every thread from the start and taken by a
// thread of its own with sigwait; every deliberate end is _exit(0), since
// connection threads are detached.
//
//   serve --allowed-uid N [--root DIR] [--socket PATH] [--profile FILE]
//
// `--profile` names the tool profile (helper_configuration.h); without it
// the shipped paths apply.  `--root` puts the product's own fixed paths
// (the update journal and staging folder, the trusted teams, the default
// socket and state files: product_ids.h) under DIR instead of "/", so that
// a daemon a test starts owns all of them; it is taken before any of them
// is composed, and only from the command line of whoever starts the daemon.
//
// Before the socket listens, an update install left in the journal is
// finished or undone (update_handlers.h), and as
// root the kernel extension's file-system bundle (fs_bundle.h) and the Disk
// Utility personality (personality.h) are brought in line; SIGTERM swaps
// in a pending file-system bundle first.  As root the lifs write-limit probe
// runs over the profile's lifsFolder and logs its line, and the boot hold
// (boot_hold_service.h) starts over the profile's arbitration folder when
// it names one; it withdraws its approvals when SIGTERM ends the daemon.
//
// --help (-h) and --version (-V) as the first argument print and exit 0.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QuillmereHelper/boot_hold_service.h"
#include "QuillmereHelper/caller_trust.h"
#include "QuillmereHelper/client_commands.h"
#include "QuillmereHelper/driver_install.h"
#include "QuillmereHelper/fs_bundle.h"
#include "QuillmereHelper/fskit_mount.h"
#include "QuillmereHelper/helper_configuration.h"
#include "QuillmereHelper/power_events.h"
#include "QuillmereHelper/helper_log.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelper/lifs_probe.h"
#include "QuillmereHelper/personality.h"
#include "QuillmereHelper/tool_runner.h"
#include "QuillmereHelper/update_handlers.h"
#include "QuillmereHelperKit/addon_trust.h"
#include "QuillmereHelperKit/code_signature.h"
#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/helper_protocol.h"
#include "QuillmereHelperKit/product_ids.h"
#include "platform/process/process.h"

namespace qm::helper {
namespace {

constexpr const char* kOwnerMessage = "--allowed-uid must name the owner, not root";

constexpr char kHelp[] =
    "usage: quillmere-helper serve --allowed-uid N [--root DIR] [--socket PATH] [--profile FILE]\n"
    "       quillmere-helper COMMAND [ARGUMENTS] [--socket PATH]\n"
    "\n"
    "The root helper: with serve, the daemon that mounts, checks, repairs and formats\n"
    "NTFS volumes for one user (started by quillmere-helper.service); with any other\n"
    "command, a client that asks the running daemon.\n"
    "\n"
    "Daemon options:\n"
    "  --allowed-uid N   the one user (not root) whose programs may ask the daemon\n"
    "  --profile FILE    the tool profile: which programs and paths to use\n"
    "  --root DIR        the folder the product's own paths lie under (default /)\n"
    "  --socket PATH     the socket to listen on (clients: to connect to)\n"
    "\n"
    "Commands:\n"
    "  status                       the daemon's state, as JSON\n"
    "  version                      this program's helper and protocol versions\n"
    "  verify diskN[sM]             check a volume without repairing it\n"
    "  repair diskN[sM]             repair a volume (asks for authorization)\n"
    "  mount diskN[sM] [ro] [noreplay] [fskit]\n"
    "                               mount a volume: read-only, without replaying its\n"
    "                               journal, through the file-system module\n"
    "  unmount diskN[sM]            unmount a volume\n"
    "  eject diskN[sM]              unmount a disk's volumes and eject it\n"
    "  policy diskN[sM] rw|ro|off   how the volume is mounted when it appears\n"
    "  sleep on|off                 unmount volumes before the machine sleeps\n"
    "  auth [--no-prompt]           whether the daemon accepts an authorization\n"
    "                               (repair and auth run with sudo by the daemon's user;\n"
    "                               --profile FILE names the authority's key)\n"
    "  update                       restart the daemon for an update\n"
    "  update-stage-local ZIP MANIFEST, update-stage-offer VERSION BUILD URL MANIFEST,\n"
    "  update-rehearse,\n"
    "  update-install [--lab-fail-finish] [--lab-hold POINT]\n"
    "                               stage, rehearse and install an update (the last two\n"
    "                               options are for the disk lab's tests)\n"
    "\n"
    "  -h, --help      print this help and exit\n"
    "  -V, --version   print the version and exit\n"
    "\n"
    "Exit status: 0 done; a check, repair or mount command exits with its tool's status;\n"
    "1 failure, 64 usage error.  See quillmere-helper(8).\n";

// The SIGTERM handler's body: a pending file-system bundle is swapped in
// unless an update runs or a device is busy; the process then ends.
[[noreturn]] void handleTermination(HelperServer& server, uid_t owner, const std::string& filesystemsFolder,
                                    const HelperLog& log, BootHoldService* bootHold) {
  // Mounts are no longer asked about once the daemon has gone.
  if (bootHold) bootHold->withdraw();
  helperkit::HelperWatchSnapshot now = server.watchSnapshot();
  if (::geteuid() == 0 && !now.updating && now.busyDevices.empty()) {
    applyPendingFSBundle(filesystemsFolder, activeEngine(owner), [&log](const std::string& line) { log.write(line); });
  }
  std::fflush(stdout);
  std::_Exit(0);
}

[[noreturn]] void serve(const std::vector<std::string>& args, const std::string& socketPath,
                        const sigset_t& termSet) {
  bool root = ::geteuid() == 0;
  uid_t owner;
  std::optional<std::string> given = argumentValue(args, "--allowed-uid");
  std::optional<uint32_t> parsed = given ? parseUserID(*given) : std::nullopt;
  if (parsed) {
    owner = *parsed;
  } else if (root) {
    fatal(kOwnerMessage, 1);
  } else {
    owner = ::geteuid();
  }
  if (owner == 0) fatal(kOwnerMessage, 1);

  ToolProfile profile = ToolProfile::defaults();
  if (std::optional<std::string> path = argumentValue(args, "--profile")) {
    try {
      profile = ToolProfile::load(*path, root);
    } catch (const ProfileError& e) {
      fatal(e.what(), 1);
    }
  }

  // Everything below lives until the process ends.
  static HelperLog log(2);
  static process::PosixProcessRunner processes;
  // The checker inside the app bundle that holds this helper is run only
  // after its seal passed the trust check.
  static ToolRunner runner(
      processes,
      CheckerTrust{.bundledChecker = helperkit::FileSystemModule::ntfs().fsck.bundledPath(
                       helperkit::FileSystemModules::executableURL()),
                   .refusal = [](const std::string& path) {
                     return checkerTrustRefusal(path, helperkit::CodeSignatures::system());
                   }});
  static LogRotation rotation(LogRotationSettings{.path = profile.logPath});
  static DestructiveAuthorization authorization(profile.authorizationKey, profile.authorizationPolicy, log);

  if (root) {
    registerDestructiveRight(profile.authorizationPolicy, log);
    FileSysctls sysctls(profile.lifsFolder);
    log.write(lifsLimitsReport(sysctls));
  }

  std::optional<std::string> team = helperkit::CodeSignatures::system().ownTeam();
  HelperConfiguration c;
  c.socketPath = socketPath;
  c.allowedUID = owner;
  c.callerRequirement = callerRequirement(team);
  c.tools = {{profile.tool("fsck_fskit"), {}}, {profile.tool("mount_quillmere"), {}}};
  c.devicePrefix = profile.devicePrefix;
  c.diskutil = {profile.tool("diskutil"), {}};
  c.hdiutil = {profile.tool("hdiutil"), {}};
  c.logRotation = rotation.settings();
  c.fskitModuleReportPath = profile.moduleReport;
  c.authorize = [](const std::optional<helperkit::SecretText>& form, uid_t peer, bool consume) {
    return authorization.isAuthorized(form, peer, consume);
  };
  c.erase.moduleFormatPath = profile.tool("newfs_fskit");
  c.erase.ntfsFormatTool = {profile.tool("newfs_fskit"), {}};
  c.erase.launchctl = profile.tool("launchctl");
  c.erase.lsof = {profile.tool("lsof"), {}};
  c.erase.security = profile.tool("security");
  // Disks are named by the nodes of the device prefix; a prefix other than
  // /dev/ (the disk lab's node folder) also leads their mount entries.
  c.mountTable = [prefix = profile.devicePrefix] {
    std::vector<MountEntry> table = mountTable(namingByNodes(prefix));
    for (MountEntry& e : table) {
      if (e.device.rfind("/dev/", 0) == 0 && isDeviceName(e.device.substr(5))) e.device = prefix + e.device.substr(5);
    }
    return table;
  };
  c.consolePath = profile.consolePath;
  c.volumesRoot = profile.volumesRoot;
  c.launchctl = profile.tool("launchctl");
  c.mountTool = profile.tool("mount");
  c.checker = profile.tool("fsck_fskit");
  c.repairTool = {profile.tool("fsck_fskit"), helperkit::FileSystemModule::ntfs().fsck.repairArguments};
  // Linux's lsof cannot tell the file system of a mount point with -b (it
  // may not stat the path then), so it runs without; the runner's deadline
  // (at most 10 s, then SIGKILL, which ends a wait on a FUSE server) bounds
  // a hung mount.
  c.lsof = {profile.tool("lsof"), {"-w", "-F", "c", "--"}};
  c.mdutil = profile.tool("mdutil");
  c.mountPolicyStorePath = profile.mountPolicyStore;
  c.spotlightStatePath = profile.spotlightState;
  if (profile.spotlightState == ToolProfile::defaults().spotlightState) {
    c.spotlightLegacyStatePath = "/var/db/com.local.quillmere.helper-spotlight.json";
  }
  c.volumeInfo = [diskutil = c.diskutil](const std::string& device, double seconds) {
    return volumeInfoPlist(runner, diskutil.path, diskutil.arguments, device, seconds);
  };
  c.volumeUUID = [diskutil = c.diskutil](const std::string& device) {
    return volumeUUIDOf(runner, diskutil.path, diskutil.arguments, device, 30);
  };
  c.spotlightUUID = [diskutil = c.diskutil](const std::string& device, uint64_t deadline) {
    return volumeUUIDOf(runner, diskutil.path, diskutil.arguments, device, std::min(secondsUntil(deadline), 5.0));
  };
  c.updateDeviceForUUID = [diskutil = c.diskutil](const std::string& uuid) {
    return deviceForVolumeUUID(runner, diskutil.path, diskutil.arguments, uuid);
  };
  // Attached images as hdiutil lists them where the profile's hdiutil
  // exists (the disk lab's); otherwise the kernel's loop devices.
  if (::access(c.hdiutil.path.c_str(), X_OK) == 0) {
    c.erase.imageFiles = [hdiutil = c.hdiutil] { return attachedImagePaths(runner, hdiutil.path, hdiutil.arguments); };
  }
  c.otherVerifyFacts = [volumeInfo = c.volumeInfo](const std::string& device) {
    return otherVerifyFactsFromInfo(volumeInfo(device, 30), device);
  };
  c.pause = pauseSeconds;
  c.filesystemsFolder = profile.filesystemsFolder;
  if (!profile.tool("kmutil").empty()) c.kmutil.path = profile.tool("kmutil");
  c.extensionsFolder = profile.extensionsFolder;
  c.driverSource = appDriverFolder(helperkit::FileSystemModules::executableURL());
  if (!profile.tool("csrutil").empty()) c.csrutil = profile.tool("csrutil");
  c.testReleaseKey = profile.testReleaseKey;
  c.testDownloadConnectTo = profile.testDownloadConnectTo;
  c.testDownloadCAFile = profile.testDownloadCAFile;
  c.installedAddon = [] {
    return helperkit::AddonTrust::system().installed(helperkit::AddonDescriptor::installedURL());
  };
  if (profile.testHoldRestart) {
    c.afterRestart = [] {};
  } else {
    c.afterRestart = [] {
      std::fflush(stdout);
      std::_Exit(0);
    };
  }

  // Unmount before sleep: a root daemon with power events only.
  std::unique_ptr<PowerEventFile> power;
  if (root && !profile.powerEvents.empty()) {
    auto coordinator =
        std::make_shared<SleepCoordinator>(productionSleepTools(c, runner, log, profile.screenLock), profile.sleepState,
                                           profile.sleepState == helperkit::ProductIDs::sleepState()
                                               ? helperkit::ProductIDs::legacySleepState()
                                               : std::string());
    power = std::make_unique<PowerEventFile>(profile.powerEvents, coordinator);
    if (power->start()) {
      c.sleep = coordinator;
      coordinator->startWake();  // volumes still pending from before this start
    } else {
      power.reset();
    }
  }
  if (root && !c.sleep) log.write("no power events, no unmount before sleep");

  auto server = std::make_shared<HelperServer>(std::move(c), runner, log, rotation);
  // Mounts of NTFS volumes are held until a user logs in at the console.
  static std::unique_ptr<BootHoldService> bootHold;
  if (root && !profile.arbitration.empty()) {
    bootHold = BootHoldService::start(*server, runner, log, profile.arbitration,
                                      {.tick = profile.bootHoldTick, .releaseDelay = profile.bootHoldReleaseDelay});
  }
  // An install that a previous helper began is finished (or undone) before
  // any request is served; a rollback ends this process for the previous
  // helper, which the supervisor then starts.
  if (finishUpdateAtStart(liveUpdateHandlers(*server, runner, log))) {
    log.write("update: rolled back; exiting for the previous helper");
    std::fflush(stdout);
    std::_Exit(0);
  }
  // As root, the file-system bundles are brought in line: the module's
  // mounts need no storage service restarted after a rename here.
  if (root) {
    // The kernel extension's file-system bundle: a pending one staged
    // before this boot is swapped in, then it is parked or brought back for
    // the engine the user chose.
    BundleLog startLog = [](const std::string& line) { log.write(line); };
    applyPendingFSBundleIfStagedBeforeBoot(bootTime(), profile.filesystemsFolder, activeEngine(owner), startLog);
    try {
      reconcileParkedFSBundle(activeEngine(owner), profile.filesystemsFolder, startLog);
    } catch (const std::exception& e) {
      log.write(std::string("FS bundle reconciliation at start failed: ") + e.what());
    }
    std::optional<helperkit::PersonalityState> personality;
    PersonalitySettings ps;
    ps.source = personalitySource(helperkit::FileSystemModules::executableURL());
    ps.filesystemsFolder = profile.filesystemsFolder;
    ps.changesOwner = true;
    ps.log = [](const std::string& line) { log.write(line); };
    try {
      reconcilePersonality(ps, personality);
    } catch (const std::exception& e) {
      log.write(std::string("qntfs.fs reconciliation at start failed: ") + e.what());
    }
    server->setPersonalityState(personality);
  }
  try {
    server->listen();
  } catch (const HelperServerError& e) {
    fatal(e.what(), 1);
  }
  log.write("helper " + std::string(helperkit::HelperProtocol::helperVersion) + " pid " +
            std::to_string(::getpid()) + " uid " + std::to_string(::geteuid()) + " allows uid " +
            std::to_string(owner) + ", callers " +
            (team ? "signed by team " + *team : std::string("by uid only (ad-hoc helper)")));

  std::thread([server, termSet, owner, folder = profile.filesystemsFolder] {
    for (;;) {
      int sig = 0;
      if (sigwait(&termSet, &sig) == 0 && sig == SIGTERM) handleTermination(*server, owner, folder, log, bootHold.get());
    }
  }).detach();
  for (;;) ::pause();
}

}  // namespace
}  // namespace qm::helper

int main(int argc, char** argv) {
  using namespace qm::helper;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!args.empty() && (args[0] == "--version" || args[0] == "-V")) {
    std::printf("quillmere-helper (Quillmere) %s\n"
                "helper version %s (what the daemon reports to the app, which updates by it)\n"
                "helper protocol %d\n",
                QM_PROJECT_VERSION, std::string(qm::helperkit::HelperProtocol::helperVersion).c_str(),
                qm::helperkit::HelperProtocol::version);
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t termSet;
  sigemptyset(&termSet);
  sigaddset(&termSet, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &termSet, nullptr);
  {
    LogRotation atEntry{LogRotationSettings{}};
    atEntry.rotate();
  }
  // The root first: the default socket below is composed under it.
  if (std::optional<std::string> root = argumentValue(args, "--root")) {
    try {
      qm::helperkit::PathRoot::configure(*root);
    } catch (const qm::helperkit::PathRootError& e) {
      fatal(std::string("--root: ") + e.what(), 64);
    }
  }
  std::optional<std::string> givenSocket = argumentValue(args, "--socket");
  std::string socketPath = givenSocket ? *givenSocket : qm::helperkit::HelperProtocol::socketPath();
  if (args.empty()) fatal(std::string(kUsage), 64);
  if (args[0] == "serve") serve(args, socketPath, termSet);
  return runClientCommand(args, socketPath);
}
