// The mount, unmount and eject actions (one handler with a common front)
// and the mount-policy action.
//
// The front, in order: device name; whole disk only for eject; the block
// device node; the mount options; the target set (a whole-disk or image
// eject takes every mounted volume of the disk); the wait for hibernation
// probes; the claim; the output writer; the mount-table entry; the volume
// checks; the command; the run; one log line; the release (kept after a
// stuck tool).  Every refusal comes before any tool runs.
//
// Unmount and eject: at most 5 runs of diskutil while only Spotlight
// processes (or nobody visible) hold the volume, 2 s apart; another holder
// ends the retries and is named in busyProcesses; a volume whose FSKit
// module failed (or was switched off and left it behind) is force-unmounted
// once; a whole-disk eject is never forced.  Holders come from lsof's field
// output (-F c: the command names).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>
#include <variant>

#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/external_targets.h"
#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/fskit_mount.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelper/spotlight_control.h"
#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/fskit_module_report.h"
#include "QuillmereHelperKit/mount_policy_store.h"
#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/uuid.h"
#include "platform/unicode/utf8.h"

namespace qm::helper {

using helperkit::FileSystemModule;
using helperkit::FileSystemModules;
using helperkit::HelperAction;
using helperkit::HelperEvent;
using helperkit::HelperRequest;
using helperkit::LineSocket;
using helperkit::MDCode;
using helperkit::ToolCheck;

namespace {

// The retry notice in unmountVolume spells out "/5" as text, so it must change together with this
// number.
constexpr int kUnmountAttempts = 5;
constexpr size_t kMaxMountPolicyBytes = 65536;
constexpr double kRetryPause = 2;
// The holder names arrive sorted, so a longer list loses the names at its end.
constexpr size_t kMaxBusyProcesses = 20;
constexpr double kVolumeInfoLimit = 30;

constexpr double kProbePollSeconds = 0.1;

// These three work on absolute end times. A step is given what remains of a shared budget, so
// several tool runs in a row cannot add up to more than the one limit.
uint64_t after(double seconds) { return uptimeAfter(seconds); }
double secondsLeft(uint64_t end) { return secondsUntil(end); }
bool passed(uint64_t end) { return secondsUntil(end) <= 0; }

std::string orNone(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "none"; }
std::string yesNo(bool v) { return v ? "true" : "false"; }

// validateMountOptions: the refusal text, or none.
std::optional<std::string> mountOptionsRefusal(const std::optional<std::string>& engine, bool readOnly,
                                               bool noReplay) {
  // A missing engine is refused like an unknown one, so code after this check may take the engine
  // to be either kext or fskit. noReplay passes in one combination only: kext with readOnly. With
  // fskit it is refused even for a read-only mount.
  if (!engine || (*engine != "kext" && *engine != "fskit")) return "unknown engine";
  if (*engine == "kext" && noReplay && !readOnly) return "noReplay is only for a read-only mount";
  if (*engine == "fskit" && noReplay) return "noReplay is not supported by FSKit";
  return std::nullopt;
}

// Missing information counts as "not ours", so an unreadable volume and a foreign file system give
// the callers the same answer.
bool isOwnedFileSystem(const std::optional<helperkit::PropertyList>& info) {
  if (!info) return false;
  std::optional<std::string> type = info->text("FilesystemType");
  return type && FileSystemModules::moduleForType(*type) != nullptr;
}

// The result points into `mounts`: the vector must outlive it and must not be changed while the
// pointer is in use. The first entry with the device wins, and null means the device is not
// mounted.
const MountEntry* entryFor(const std::vector<MountEntry>& mounts, const std::string& devicePath) {
  for (const MountEntry& m : mounts) {
    if (m.device == devicePath) return &m;
  }
  return nullptr;
}

// Stands for a tool that was not run because the time was already used up. failedRun counts it as
// a failure, since timedOut is set.
ToolCheck notStartedTimedOut(const std::string& path) {
  return ToolCheck{.path = path, .started = false, .timedOut = true};
}

// An exit code of 0 is not enough: a run that also timed out, got stuck or was cancelled has
// failed, and so has one that ended without any exit code.
bool failedRun(const ToolCheck& t) {
  return !t.exitCode || *t.exitCode != 0 || t.timedOut || t.stuck || t.cancelled;
}

}  // namespace

// What the front hands the unmount body.
struct HelperServer::UnmountInput {
  std::string tool;
  // The last two words must be the verb and the device, because the forced unmount cuts exactly
  // these two off and puts its own in their place.
  std::vector<std::string> arguments;
  std::vector<std::string> mountPoints;  // the first is "the" mount point
  bool stopIndexing = false;
  bool wholeDisk = false;
  uint64_t deadline = 0;  // uptime nanoseconds
  std::shared_ptr<OutputWriter> writer;
};

// Before the claim a refusal simply returns, as there is nothing to give back. After the claim
// every return passes through `finish`, directly or by way of `fail` or `mounted`, because that is
// where the devices are released. A new return placed below the claim must do the same, or the
// devices stay busy.
HelperEvent HelperServer::mountAction(const HelperRequest& request, LineSocket& connection) {
  const HelperConfiguration& c = configuration_;
  const HelperAction action = request.action;
  const bool wholeDisk = request.wholeDisk.value_or(false);
  const bool imageDisk = request.imageDisk.value_or(false);
  const bool externalVolume = request.externalVolume.value_or(false);
  const bool readOnly = request.readOnly.value_or(false);

  if (!request.device || !isDeviceName(*request.device)) return HelperEvent::failure(MDCode::M123, "not a device name");
  std::string device = *request.device;
  if (wholeDisk) {
    if (action != HelperAction::eject) return HelperEvent::failure(MDCode::M119, "whole disk requires eject");
    std::optional<std::string> whole = wholeDiskName(device);
    if (!whole) return HelperEvent::failure(MDCode::M123, "not a disk name");
    // From here on the claim, the messages and the command use the disk's own name instead of the
    // name in the request.
    device = *whole;
  }
  const std::string devicePath = c.devicePrefix + device;
  if (std::optional<HelperEvent> refusal = blockDeviceRefusal(devicePath, device + " is not a block device")) return *refusal;
  if (action == HelperAction::mount) {
    if (std::optional<std::string> text =
            mountOptionsRefusal(request.engine, readOnly, request.noReplay.value_or(false))) {
      return HelperEvent::failure(MDCode::F139, *text);
    }
    if (wholeDisk || externalVolume || imageDisk) {
      return HelperEvent::failure(MDCode::M106, "external mount is not supported here");
    }
  }
  // A mount with any of the three flags was refused just above, so this is true only for an
  // unmount or an eject.
  const bool external = action != HelperAction::mount && (wholeDisk || externalVolume || imageDisk);

  // The target set: for a whole-disk or image request, every mounted volume
  // of the disk too.
  std::set<std::string> targets = {device};
  if (action != HelperAction::mount && (wholeDisk || imageDisk)) {
    for (const MountEntry& m : c.mountTable()) {
      // Entries that lack the device prefix, or consist of nothing else, are skipped, so the name
      // cut off below is never empty. With the prefix "/dev/", an entry such as "tmpfs" is passed
      // over.
      if (m.device.size() <= c.devicePrefix.size() || m.device.compare(0, c.devicePrefix.size(), c.devicePrefix) != 0)
        continue;
      std::string name = m.device.substr(c.devicePrefix.size());
      if (wholeDiskName(name) == device) targets.insert(name);
    }
  }
  // For a whole disk or image: the mount points of its volumes.
  std::vector<std::string> targetMountPoints;

  // Hibernation probes on a target end first (bounded).
  auto probeEnd = after(c.hibernationStateDeadline + 5);
  // Each round takes the lock only to look and drops it before the pause, since a probe needs the
  // same lock to end its claim; sleeping with the lock held would keep the probe from finishing.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      bool overlap = std::any_of(targets.begin(), targets.end(),
                                 [&](const std::string& d) { return hibernationProbes_.count(d) > 0; });
      if (!overlap) break;
    }
    // Running out of time is not a refusal in itself. The loop just ends, and the claim below
    // decides whether the action may go on.
    if (passed(probeEnd)) break;
    pauseSeconds(kProbePollSeconds);
  }

  {
    std::lock_guard<std::mutex> g(lock_);
    // The lock was free between the wait and this point, so the result of the wait may be out of
    // date. Only this claim settles who has the devices, and it asks for the whole target set in
    // one call.
    if (std::optional<MDCode> code = claimDevicesLocked(targets)) {
      return HelperEvent::failure(*code, device + " is busy with another action, or the helper is updating");
    }
  }
  // Once set this stays set: a stuck listing and a stuck final tool both end up here, and `finish`
  // hands the value to the release.
  bool stuck = false;
  // The clock starts after the claim, so time spent waiting for probes is not taken from the
  // action's own limit.
  auto deadline = after(action == HelperAction::mount ? c.mountDeadline : c.unmountDeadline);
  std::optional<uint64_t> hardEnd;
  if (action != HelperAction::mount) {
    // Set for unmount and eject only. The reader below dereferences it without a check, which
    // holds because `external` is false for a mount.
    hardEnd = helperkit::LineSocketEnv::system().deadlineAfter(c.unmountDeadline);
  }
  auto writer = std::make_shared<OutputWriter>(connection, c.clientDeadline, hardEnd);
  // Takes the event through its last steps: note a stuck tool, log the run, release the targets.
  // An event without a tool, such as a refusal, is released without a log line. `targets` is
  // captured by reference, so devices added to it later are released too.
  auto finish = [&](HelperEvent event) {
    if (event.tool) {
      stuck = stuck || event.tool->stuck;
      log_.write(std::string(helperkit::rawValue(action)) + " " + device + ": exit " + orNone(event.tool->exitCode) +
                 " signal " + orNone(event.tool->signal) + " timedOut " + yesNo(event.tool->timedOut) + " stuck " +
                 yesNo(event.tool->stuck));
    }
    releaseDevices(targets, writer.get(), stuck);
    return event;
  };
  auto fail = [&](MDCode code, const std::string& text) { return finish(HelperEvent::failure(code, text)); };
  auto forward = [writer](const std::string& line) { writer->write(line); };

  // The table is read again now that the devices are claimed, because it may have changed during
  // the wait. `entry` points into this vector, so it must stay unchanged until the end of the
  // method.
  std::vector<MountEntry> mounts = c.mountTable();
  const MountEntry* entry = entryFor(mounts, devicePath);
  if (external) {
    // Only a volume of an external disk or of a disk image is handled here;
    // one reader serves every diskutil listing of the request.
    DiskutilReader reader(runner_, c.diskutil, *hardEnd);
    const TargetPaths paths{.devicePrefix = c.devicePrefix, .volumesRoot = c.volumesRoot};
    const bool eligible = isEligibleExternalTarget(device, imageDisk, wholeDisk, c.mountTable(), reader, paths);
    stuck = stuck || reader.stuck();
    if (!eligible) {
      // The code tells the two cases apart although the text is the same: M104 when a listing
      // could not be read, M106 when it was read and the target does not qualify.
      return fail(reader.unreadable() ? MDCode::M104 : MDCode::M106, "not an eligible external volume or disk image");
    }
    if (wholeDisk || imageDisk) {
      std::optional<std::vector<MountEntry>> volumes = volumesOnDisk(device, c.mountTable(), reader, paths);
      stuck = stuck || reader.stuck();
      // No value means the volumes could not be read. An empty list is a valid answer and goes on,
      // for a disk with nothing mounted.
      if (!volumes) return fail(MDCode::M111, "cannot read image volumes");
      std::set<std::string> more;
      for (const MountEntry& v : *volumes) {
        std::string name = v.device.substr(c.devicePrefix.size());
        // Collects only the volumes that the first claim did not cover, because the names in
        // `targets` are already marked busy by this very action and would look like a conflict.
        if (!targets.count(name)) more.insert(name);
        targetMountPoints.push_back(v.path);
      }
      bool busy = false;
      {
        // The check and the insertion share one hold of the lock, so the extra volumes are taken
        // together or not at all, and no other action can claim one in between.
        std::lock_guard<std::mutex> g(lock_);
        busy = std::any_of(more.begin(), more.end(), [&](const std::string& n) { return busyDevices_.count(n) > 0; });
        if (!busy) busyDevices_.insert(more.begin(), more.end());
      }
      // This must come before `targets` grows. `fail` releases everything in `targets`, and with
      // the extra names already in it, it would release volumes that another action holds.
      if (busy) return fail(MDCode::H107, "image volume is busy with another action");
      targets.insert(more.begin(), more.end());
    }
    if (imageDisk && action != HelperAction::eject) return fail(MDCode::M119, "image disk requires eject");
  } else if (entry) {
    // A mounted volume is judged by the file system in its mount entry, so no volume information
    // has to be read for it.
    if (!FileSystemModules::moduleForType(entry->fileSystem)) {
      return fail(MDCode::M106, device + " is not an NTFS volume");
    }
    if (action == HelperAction::mount) return fail(MDCode::M101, device + " is already mounted");
  } else if (action == HelperAction::unmount) {
    return fail(MDCode::M118, device + " is not mounted");
  } else if (!isOwnedFileSystem(c.volumeInfo ? c.volumeInfo(device, kVolumeInfoLimit) : std::nullopt)) {
    return fail(MDCode::M121, device + " is not an NTFS volume that can be read");
  }
  if (request.stopIndexing.value_or(false) &&
      (action != HelperAction::unmount || !entry || !isDirectMountUnder(c.volumesRoot, entry->path))) {
    return fail(MDCode::M119, "stopping indexing requires an NTFS volume mounted under /Volumes");
  }

  // The command is the configured diskutil arguments, then the action's words, then the device. An
  // unmount ends in "unmount" and the device name, the shape that UnmountInput needs.
  std::vector<std::string> args = c.diskutil.arguments;
  if (action == HelperAction::mount) {
    const std::vector<std::string>& words = FileSystemModule::ntfs().kext.mountArguments;
    args.insert(args.end(), words.begin(), words.end());
    if (readOnly) {
      args.push_back("readOnly");
    } else {
      args.insert(args.end(), {"-mountOptions", "rw"});
    }
    // noReplay gets this far only together with readOnly, so the "rw" and "noreplay" options never
    // appear in the same command.
    if (request.noReplay.value_or(false)) args.insert(args.end(), {"-mountOptions", "noreplay"});
  } else {
    args.push_back(action == HelperAction::unmount ? "unmount" : "eject");
  }
  args.push_back(device);

  // The Spotlight preference is applied only after exit code 0, and before `finish`, while the
  // device is still claimed. The event has ok set even when the tool failed: ok says that the
  // request was carried out, and the outcome is in `tool`.
  auto mounted = [&](const ToolCheck& run) {
    if (run.exitCode == 0) applySpotlightPreference(device, c, runner_, spotlightPreferences_, log_);
    return finish(HelperEvent{.kind = HelperEvent::Kind::result, .ok = true, .tool = run});
  };
  if (action == HelperAction::mount && request.engine == "kext") {
    return mounted(runner_.run(c.diskutil.path, args, std::nullopt, c.mountDeadline, forward));
  }
  // The options check let only two engines through and kext has returned, so this is the FSKit
  // mount. It does not use `args`; FSKitMounter is given the device and volume name instead.
  if (action == HelperAction::mount) {
    std::optional<helperkit::PropertyList> info = c.volumeInfo ? c.volumeInfo(device, kVolumeInfoLimit) : std::nullopt;
    std::string volumeName = (info ? info->text("VolumeName") : std::nullopt).value_or(device);
    FSKitMounter mounter(c, runner_);
    auto lines = std::make_shared<LineLog>();
    // The first attempt's lines are kept as well as sent on, because the decision below to fall
    // back to read-only is made from what the tool printed.
    auto intoLog = [lines, writer](const std::string& line) {
      lines->append(line);
      writer->write(line);
    };
    ToolCheck run;
    try {
      run = mounter.mount(device, volumeName, readOnly, 2, intoLog, c.mountDeadline);
      // Falls back only when read-write was asked for and the output shows that it was refused.
      // The second attempt's lines are not examined, so they go straight to the client. It gets
      // the full mount limit again, not the rest of the first one.
      if (!readOnly && outputRefusedReadWrite(run, lines->lines())) {
        writer->write(kReadOnlyFallbackNotice);
        run = mounter.mount(device, volumeName, true, 6, forward, c.mountDeadline);
      }
      // readOnlyAsked keeps what the client asked for, even when the fallback has just mounted
      // read-only. The repair limit is the mount limit less 120 s but at least 60 s: a limit of
      // 300 gives 180, and a limit of 150 gives 60 instead of 30.
      FSKitMounter::RepairInput in{.firstMount = run,
                                   .readOnlyAsked = readOnly,
                                   .device = device,
                                   .volumeName = volumeName,
                                   .repairLimit = std::max(c.mountDeadline - 120, 60.0),
                                   .mountLimit = c.mountDeadline};
      // The result replaces `run`, so the reply and the Spotlight step below see the state after
      // this stage, not that of the first mount.
      run = mounter.repairBeforeMount(in, forward);
    } catch (const UpdateError& e) {
      return fail(*e.code(), e.what());
    }
    return mounted(run);
  }

  // The deadline has been running since the claim, so the diskutil listings made for an external
  // target have already used part of it.
  UnmountInput in{.tool = c.diskutil.path,
                  .arguments = args,
                  .stopIndexing = request.stopIndexing.value_or(false),
                  .wholeDisk = wholeDisk,
                  .deadline = deadline,
                  .writer = writer};
  // The device's own mount point goes first, because unmountVolume uses the first one for mdutil
  // and for the FSKit checks. The disk's other volumes follow without duplicates; they matter when
  // looking for holders. If the device itself is not mounted, the first of those takes the front
  // place.
  if (entry) in.mountPoints.push_back(entry->path);
  for (const std::string& p : targetMountPoints) {
    if (std::find(in.mountPoints.begin(), in.mountPoints.end(), p) == in.mountPoints.end()) in.mountPoints.push_back(p);
  }
  // The volume's UUID is read before the unmount, while it is still there.
  std::optional<std::string> spotlightUUID =
      in.stopIndexing && c.spotlightUUID ? c.spotlightUUID(device, deadline) : std::nullopt;
  HelperEvent result = unmountVolume(in);
  // A result that names mdutil or launchctl comes from a failed attempt to stop indexing, so
  // nothing is remembered for it. The exit code of the unmount itself is not looked at here.
  if (spotlightUUID && result.tool && result.tool->path != c.mdutil && result.tool->path != c.launchctl) {
    try {
      std::lock_guard<std::mutex> g(spotlightPreferences_.lock());
      spotlightPreferences_.remember(false, *spotlightUUID);
    } catch (const std::exception& e) {
      // A preference that cannot be stored is only logged; the client still gets the result of the
      // unmount.
      log_.write(std::string("Spotlight preference: ") + e.what());
    }
  }
  return finish(result);
}

// Optionally stops indexing, then runs the command until it succeeds, fails for a reason that
// waiting will not cure, or runs out of attempts or time. It neither claims nor releases devices:
// the caller holds the claim throughout and releases after the return.
HelperEvent HelperServer::unmountVolume(const UnmountInput& in) {
  const HelperConfiguration& c = configuration_;
  auto run = [&](const std::string& tool, const std::vector<std::string>& args) {
    return runner_.run(tool, args, std::nullopt, secondsLeft(in.deadline),
                       [w = in.writer](const std::string& line) { w->write(line); });
  };
  auto result = [](const ToolCheck& tool, std::optional<std::vector<std::string>> holders) {
    HelperEvent e{.kind = HelperEvent::Kind::result, .ok = true, .tool = tool};
    // Without a value busyProcesses is left alone; an empty list is assigned as an empty list.
    // Callers below use the first for mdutil and forced runs, and the second where no holder names
    // are known.
    if (holders) {
      if (holders->size() > kMaxBusyProcesses) holders->resize(kMaxBusyProcesses);
      e.busyProcesses = std::move(*holders);
    }
    return e;
  };
  const std::optional<std::string> mountPoint =
      in.mountPoints.empty() ? std::nullopt : std::optional<std::string>(in.mountPoints.front());
  auto timeLeft = [&] { return secondsLeft(in.deadline) > 0; };
  // Every mount point of the target in turn, each with the time left.
  auto holdersOf = [&](const std::vector<std::string>& paths) -> std::optional<std::vector<std::string>> {
    std::set<std::string> all;
    for (const std::string& p : paths) {
      if (!timeLeft()) return std::nullopt;
      std::optional<std::vector<std::string>> names = openFileHolders(runner_, c.lsof, p, secondsLeft(in.deadline));
      // One mount point that cannot be examined makes the whole answer none. A partial list could
      // look as if only Spotlight were in the way when another process holds the next volume.
      if (!names) return std::nullopt;
      // The set sorts the names and merges repeats: "mds" found on two volumes is reported once.
      all.insert(names->begin(), names->end());
    }
    return std::vector<std::string>(all.begin(), all.end());
  };

  if (in.stopIndexing) {
    if (!mountPoint || !isDirectMountUnder(c.volumesRoot, *mountPoint)) {
      return HelperEvent::failure(MDCode::M119, "stopping indexing requires a volume mounted under /Volumes");
    }
    if (!timeLeft()) return result(notStartedTimedOut(in.tool), std::nullopt);
    ToolProbe command = mdutilCommand(c, {"-i", "off", *mountPoint});
    std::string notice = "Stop indexing and unmount: /usr/bin/mdutil -i off " + *mountPoint;
    log_.write(notice);
    in.writer->write(notice);
    ToolCheck stop = run(command.path, command.arguments);
    log_.write("mdutil " + *mountPoint + ": exit " + orNone(stop.exitCode) + " timedOut " + yesNo(stop.timedOut) +
               " stuck " + yesNo(stop.stuck));
    // If indexing could not be stopped the unmount is not tried at all, and the client gets the
    // mdutil run as the result.
    if (failedRun(stop)) return result(stop, std::nullopt);
  }

  ToolCheck current = notStartedTimedOut(in.tool);
  if (!timeLeft()) return result(current, std::vector<std::string>{});
  // The table is read once, before the first attempt, and the FSKit checks of every attempt use
  // this copy. Without a mount point it stays empty, and the loop returns before those checks.
  const std::vector<MountEntry> mounts = mountPoint ? c.mountTable() : std::vector<MountEntry>{};
  auto forced = [&](const std::string& text, const std::string& marker) {
    in.writer->write(text);
    // Replaces the verb and the device: "eject", "disk4s1" at the end becomes "unmount", "force",
    // "disk4s1". At least two arguments are needed, which canForce checks.
    std::vector<std::string> args(in.arguments.begin(), in.arguments.end() - 2);
    args.insert(args.end(), {"unmount", "force", in.arguments.back()});
    ToolCheck t = run(in.tool, args);
    bool eject = std::find(in.arguments.begin(), in.arguments.end(), "eject") != in.arguments.end();
    // A forced unmount does only half of an eject, so after it succeeds the original eject is run
    // once more, if time is left. The reply then carries that second run.
    if (t.exitCode == 0 && eject && timeLeft()) t = run(in.tool, in.arguments);
    // The marker is set whether or not the forced run succeeded, so it tells which path was taken
    // and the exit code tells how it ended.
    t.error = marker;
    return result(t, std::nullopt);
  };
  for (int attempt = 1;; attempt++) {
    current = run(in.tool, in.arguments);
    // Only a tool that ran to its end, returned a nonzero code and has a known mount point is
    // looked into further. Success, a signal, a timeout, a stuck or cancelled run all end here.
    if (!current.started || !current.exitCode || *current.exitCode == 0 || current.signal || current.timedOut ||
        current.stuck || current.cancelled || !mountPoint) {
      return result(current, std::vector<std::string>{});
    }
    bool canForce = !in.wholeDisk && timeLeft() && in.arguments.size() >= 2;
    // Both forced paths return, so force is tried at most once per request. They are checked
    // before the holders, since waiting for a process to let go would not help such a volume.
    if (canForce && isPoisonedFSKitMount(*mountPoint, mounts)) {
      return forced("The FSKit module had a fault. Forcing unmount once; this volume should be verified.",
                    "qntfs-poisoned");
    }
    if (canForce && isOrphanedFSKitMount(*mountPoint, mounts, c.consolePath, c.fskitModuleReportPath)) {
      return forced("Marrowby Drive NTFS is turned off and this volume was left without it. Forcing unmount once.",
                    "qntfs-orphaned");
    }
    if (!timeLeft()) return result(current, std::vector<std::string>{});
    std::optional<std::vector<std::string>> holders = holdersOf(in.mountPoints);
    // Without a full list of holders there is no ground for a retry, so the failed run is returned
    // as it is.
    if (!holders) return result(current, std::vector<std::string>{});
    // all_of is true for an empty list, and that is how a volume with no visible holder gets its
    // retries.
    if (!std::all_of(holders->begin(), holders->end(), isSpotlightProcess)) return result(current, holders);
    // Set on the run that is returned if this turns out to be the last attempt; the next attempt
    // overwrites `current` and clears it.
    current.error = "spotlight-busy";
    // With no more time left than the pause itself takes, waiting would leave nothing for another
    // run: with 1.5 s left it returns at once.
    if (attempt == kUnmountAttempts || secondsLeft(in.deadline) <= kRetryPause) return result(current, holders);
    c.pause(kRetryPause);
    if (!timeLeft()) return result(current, holders);
    std::string names;
    for (const std::string& h : *holders) names += (names.empty() ? "" : ", ") + h;
    std::string notice = "Spotlight (" + names + ") is reading the volume; trying again (" +
                         std::to_string(attempt + 1) + "/5)";
    // Announces the attempt to come, so the first retry reads "2/5".
    log_.write(notice);
    in.writer->write(notice);
  }
}

// Stores the policy under the volume's UUID, so it stays with the volume when the device name
// changes. The device is claimed during the work, although no tool is run on it by this method
// itself.
HelperEvent HelperServer::setMountPolicy(const HelperRequest& request) {
  const HelperConfiguration& c = configuration_;
  if (!request.device || !isDeviceName(*request.device)) return HelperEvent::failure(MDCode::M123, "not a device name");
  const std::string& device = *request.device;
  if (!request.mountPolicy) return HelperEvent::failure(MDCode::S106, "no mount policy");
  const std::string devicePath = c.devicePrefix + device;
  if (std::optional<HelperEvent> refusal = blockDeviceRefusal(devicePath, device + " is not a block device")) return *refusal;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (std::optional<MDCode> code = claimDevicesLocked({device})) {
      return HelperEvent::failure(*code, device + " is busy with another action, or the helper is updating");
    }
  }
  // The work sits in a lambda so that its many refusals can return freely while the single release
  // below still runs after each of them.
  auto answer = [&]() -> HelperEvent {
    std::vector<MountEntry> mounts = c.mountTable();
    if (const MountEntry* entry = entryFor(mounts, devicePath)) {
      if (!FileSystemModules::moduleForType(entry->fileSystem)) {
        return HelperEvent::failure(MDCode::M106, device + " is not an NTFS volume");
      }
    } else if (!isOwnedFileSystem(c.volumeInfo ? c.volumeInfo(device, 60) : std::nullopt)) {
      return HelperEvent::failure(MDCode::M121, device + " is not an NTFS volume that can be read");
    }
    std::optional<std::string> uuid = c.volumeUUID ? c.volumeUUID(device) : std::nullopt;
    if (!uuid) return HelperEvent::failure(MDCode::S113, device + " has no volume UUID");

    // Held from the read to the write of the store file. Claims cover one device each, so two
    // requests for different volumes can be here together, and without this lock the later write
    // would drop the other's entry.
    std::lock_guard<std::mutex> g(mountPolicyLock_);
    const std::string& path = c.mountPolicyStorePath;
    std::string label = "mount policy " + device + " " + *uuid + ": ";
    // One byte over the cap is enough to refuse the file.
    helperkit::CappedRead old = helperkit::readFileCapped(path, kMaxMountPolicyBytes + 1);
    using Status = helperkit::CappedRead::Status;
    // A file of exactly 65536 bytes is accepted. One of 65537 still fits the read and is caught by
    // the size comparison; a longer one comes back as tooLarge.
    if (old.status == Status::tooLarge || (old.status == Status::ok && old.bytes.size() > kMaxMountPolicyBytes)) {
      return HelperEvent::failure(MDCode::S104, path + " is too long or not text");
    }
    // An existing store that cannot be read stops the request. Going on would start from an empty
    // store and overwrite the policies already saved.
    if (old.status == Status::notRegular || old.status == Status::failed) {
      std::string text = "cannot read " + path;
      log_.write(label + text);
      return HelperEvent::failure(MDCode::S108, text);
    }
    if (old.status == Status::ok && !unicode::DecodeUTF8(old.bytes)) {
      return HelperEvent::failure(MDCode::S103, path + " is too long or not text");
    }
    // Any status other than ok that was not refused above starts from empty text, so the first
    // policy creates the store. The new setting is added to what was decoded, and the whole store
    // is written back.
    helperkit::MountPolicyStore store =
        helperkit::MountPolicyStore::decode(old.status == Status::ok ? old.bytes : "").setting(*request.mountPolicy, *uuid);
    try {
      store.write(path);
    } catch (const std::exception& e) {
      log_.write(label + e.what());
      return HelperEvent::failure(MDCode::S109, e.what());
    }
    log_.write(label + std::string(helperkit::rawValue(*request.mountPolicy)));
    return HelperEvent{.kind = HelperEvent::Kind::result, .ok = true};
  };
  HelperEvent e = answer();
  releaseDevices({device}, nullptr, false);
  return e;
}

// Runs the four NTFS checker actions along one path: choose a row, wait for probes if needed,
// claim, refuse a mounted volume if needed, run, release, log. What differs between the actions is
// kept in the row, not in branches along the way.
HelperEvent HelperServer::checkAction(const HelperRequest& request, LineSocket& connection) {
  const HelperConfiguration& c = configuration_;
  const FileSystemModule::CheckTool& fsck = FileSystemModule::ntfs().fsck;
  // The rows below are filled by position, so a new or moved field has to be matched in all four
  // of them; the neighbouring bools would swap without a compile error.
  struct Row {
    // Points at the arguments held by the NTFS module description, which are copied before the
    // device is added.
    const std::vector<std::string>* arguments;
    double deadline;
    // The end of the refusal text when the claim fails; the device name is put in front of it.
    const char* guard;
    bool probeWait;
    bool joinsProbes;
    bool refusesMounted;
    bool streaming;  // cancelled when the client goes away
  };
  const char* busy = " is busy with another action, or the helper is updating";
  Row row;
  switch (request.action) {
    case HelperAction::verify:
      row = {&fsck.verifyArguments, c.verifyDeadline, " is already being checked, or the helper is updating", true,
             false, false, true};
      break;
    case HelperAction::repair:
      // Not streaming, so a repair that has begun goes on when the client disconnects instead of
      // being cut off halfway. The same holds for discarding a hibernation.
      row = {&fsck.repairArguments, c.repairDeadline, busy, true, false, false, false};
      break;
    case HelperAction::hibernationState:
      // This is the probe that other actions wait for. It does not wait itself, and it claims
      // through the probe variant, which lets those actions recognise it in hibernationProbes_.
      row = {&fsck.hibernationArguments, c.hibernationStateDeadline, busy, false, true, false, true};
      break;
    default:
      // Used for every action not named above, so a new check action needs its own case or it
      // would discard the hibernation.
      row = {&fsck.discardHibernationArguments, c.discardHibernationDeadline, busy, true, false, true, false};
      break;
  }
  if (!request.device || !isDeviceName(*request.device)) return HelperEvent::failure(MDCode::M123, "not a device name");
  const std::string& device = *request.device;
  const std::string devicePath = c.devicePrefix + device;
  if (std::optional<HelperEvent> refusal = blockDeviceRefusal(devicePath, device + " is not a block device")) return *refusal;
  if (row.probeWait) {
    // The probe's own limit plus 5 s, so a probe that has only just begun can still run to its
    // end. As in mountAction, running out of time leaves the decision to the claim.
    auto end = after(c.hibernationStateDeadline + 5);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(lock_);
        if (!hibernationProbes_.count(device)) break;
      }
      if (passed(end)) break;
      pauseSeconds(kProbePollSeconds);
    }
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    std::optional<MDCode> code = row.joinsProbes ? claimForHibernationProbeLocked(device) : claimDevicesLocked({device});
    if (code) return HelperEvent::failure(*code, device + row.guard);
  }
  // Checked after the claim, so that no mount through this helper can slip in between the check
  // and the run. Both the block name and the name with "r" in front are compared, as the table may
  // hold either.
  if (row.refusesMounted) {
    std::string raw = c.devicePrefix + "r" + device;
    for (const MountEntry& m : c.mountTable()) {
      if (m.device == devicePath || m.device == raw) {
        releaseDevices({device}, nullptr, false);
        return HelperEvent::failure(MDCode::V110, "unmount " + device + " before discarding the hibernation");
      }
    }
  }
  auto writer = std::make_shared<OutputWriter>(connection, c.clientDeadline);
  std::vector<std::string> args = *row.arguments;
  args.push_back(devicePath);
  ToolProbe command = asConsoleUser(consoleUserID(c.consolePath), c.launchctl, c.checker, args);
  ToolCheck run = row.streaming
                      ? runner_.runStreaming(command.path, command.arguments, row.deadline, writer, connection)
                      : runner_.run(command.path, command.arguments, std::nullopt, row.deadline,
                                    [writer](const std::string& line) { writer->write(line); });
  releaseDevices({device}, writer.get(), run.stuck);
  if (run.stuck && row.joinsProbes) {
    // A stuck probe keeps its claim but no longer holds up other checks.
    std::lock_guard<std::mutex> g(lock_);
    hibernationProbes_.erase(device);
  }
  std::string line = std::string(helperkit::rawValue(request.action)) + " " + device + ": exit " + orNone(run.exitCode) +
                     " signal " + orNone(run.signal) + " timedOut " + yesNo(run.timedOut) + " stuck " + yesNo(run.stuck);
  if (request.action == HelperAction::verify) line += " cancelled " + yesNo(run.cancelled);
  log_.write(line);
  return HelperEvent{.kind = HelperEvent::Kind::result, .ok = true, .tool = run};
}

std::optional<OtherVerifyFacts> otherVerifyFactsFromInfo(const std::optional<helperkit::PropertyList>& info,
                                                         const std::string& device) {
  if (!info || !info->dictionary()) return std::nullopt;
  // Information about another device is rejected; a missing identifier also differs from the name
  // and is rejected with it.
  if (info->text("DeviceIdentifier") != device) return std::nullopt;
  std::optional<std::string> uuid = info->text("VolumeUUID");
  // Only a UUID that parses is passed on, since verifyOtherCommand compares it with the one in the
  // request. Every "none" from here ends there as an unconfirmed identity.
  if (!uuid || !helperkit::UUID::parse(*uuid)) return std::nullopt;
  std::optional<std::string> type = info->text("FilesystemType");
  if (!type) return std::nullopt;
  std::optional<std::string> point = info->text("MountPoint");
  const helperkit::PropertyList* mounted = info->find("Mounted");
  // Either sign is enough: a nonempty mount point, or "Mounted" holding a true boolean. A
  // "Mounted" of another type is ignored.
  bool isMounted = (point && !point->empty()) ||
                   (mounted && std::holds_alternative<bool>(mounted->value) && std::get<bool>(mounted->value));
  return OtherVerifyFacts{.uuid = *uuid, .fileSystem = *type, .mounted = isMounted};
}

namespace {

std::string lowered(std::string s) {
  // The parameter is unsigned because tolower is undefined for negative values, which a plain char
  // can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool isFATFamily(const std::string& type) {
  static const std::set<std::string> kFAT = {"exfat", "msdos", "fat", "fat12", "fat16", "fat32"};
  return kFAT.count(lowered(type)) > 0;
}

// verifyOtherCommand: the diskutil arguments, or the refusal.
std::variant<std::vector<std::string>, std::pair<MDCode, std::string>> verifyOtherCommand(
    const HelperRequest& r, const std::optional<OtherVerifyFacts>& facts) {
  // ext4 is this system's own file system: like APFS and HFS+ it may be
  // verified while mounted.
  static const std::set<std::string> kSupported = {"apfs", "hfs",   "hfs+",  "exfat", "msdos",
                                                   "fat",  "fat12", "fat16", "fat32", "ext4"};
  using Refusal = std::pair<MDCode, std::string>;
  if (r.action != HelperAction::verifyOther || !r.device || !isDeviceName(*r.device)) {
    return Refusal{MDCode::V111, "not a read-only verify device request"};
  }
  // readOnly may be absent or true. The other fields are refused by being present at all, so even
  // noReplay set to false is turned down.
  if ((r.readOnly && !*r.readOnly) || r.noReplay || r.engine || r.mountPolicy || r.enabled || r.volumeName ||
      r.eraseFormat || r.partitionScheme || r.diskSize || r.mediaName || r.driverUUID) {
    return Refusal{MDCode::V111, "verifyOther accepts no write or mount options"};
  }
  std::optional<helperkit::UUID> asked = r.volumeUUID ? helperkit::UUID::parse(*r.volumeUUID) : std::nullopt;
  if (!asked) return Refusal{MDCode::M123, "not a volume UUID"};
  std::optional<helperkit::UUID> seen = facts ? helperkit::UUID::parse(facts->uuid) : std::nullopt;
  // A device name can pass to another volume between the client's listing and this request. The
  // UUID has to match what is on the device now, and missing facts count as a mismatch.
  if (!seen || *seen != *asked) return Refusal{MDCode::E105, "volume identity could not be confirmed"};
  if (!kSupported.count(lowered(facts->fileSystem))) {
    return Refusal{MDCode::V101, "read-only Verify is unavailable for this file system"};
  }
  // Only the FAT family has to be unmounted; the other supported types may be verified in use.
  // Names are compared in lower case, so "ExFAT" is caught as well.
  if (isFATFamily(facts->fileSystem) && facts->mounted) {
    return Refusal{MDCode::V110, "unmount this FAT/exFAT volume before Verify"};
  }
  return std::vector<std::string>{"verifyVolume", *r.device};
}

}  // namespace

// Verifies a volume of another file system with diskutil. The request is judged by
// verifyOtherCommand from facts read after the claim, and only a command it returns is run.
HelperEvent HelperServer::verifyOther(const HelperRequest& request, LineSocket& connection) {
  const HelperConfiguration& c = configuration_;
  if (!request.device || !isDeviceName(*request.device)) return HelperEvent::failure(MDCode::M123, "not a device name");
  const std::string& device = *request.device;
  if (std::optional<HelperEvent> refusal = blockDeviceRefusal(c.devicePrefix + device, device + " is not a block device")) return *refusal;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (std::optional<MDCode> code = claimDevicesLocked({device})) {
      return HelperEvent::failure(*code, device + " is already being checked, or the helper is updating");
    }
  }
  // For refusals between the claim and the run: it gives the device back before answering. After
  // the run the release is made separately, with the writer and the stuck flag.
  auto refuse = [&](MDCode code, const std::string& text) {
    releaseDevices({device}, nullptr, false);
    return HelperEvent::failure(code, text);
  };
  std::optional<OtherVerifyFacts> facts = c.otherVerifyFacts ? c.otherVerifyFacts(device) : std::nullopt;
  auto command = verifyOtherCommand(request, facts);
  if (auto* r = std::get_if<std::pair<MDCode, std::string>>(&command)) return refuse(r->first, r->second);
  std::vector<std::string> args = c.diskutil.arguments;
  for (const std::string& a : std::get<std::vector<std::string>>(command)) args.push_back(a);
  if (::access(c.diskutil.path.c_str(), X_OK) != 0) {
    return refuse(MDCode::V101, "checker is unavailable: " + c.diskutil.path);
  }
  // Linux has no character twin of a block device; where the raw name
  // exists it may name the block device itself.
  struct stat raw;
  std::string rawPath = c.devicePrefix + "r" + device;
  if (::stat(rawPath.c_str(), &raw) != 0 || !(S_ISCHR(raw.st_mode) || S_ISBLK(raw.st_mode))) {
    return refuse(MDCode::V101, device + " has no raw device");
  }
  // `facts` has a value here, because verifyOtherCommand refuses without one. The live mount table
  // is consulted as well as facts->mounted, which was read earlier and may have changed since.
  if (isFATFamily(facts->fileSystem)) {
    for (const MountEntry& m : c.mountTable()) {
      if (m.device == c.devicePrefix + device || m.device == rawPath) {
        return refuse(MDCode::V110, "unmount this FAT/exFAT volume before Verify");
      }
    }
  }
  auto writer = std::make_shared<OutputWriter>(connection, c.clientDeadline);
  ToolCheck run = runner_.runStreaming(c.diskutil.path, args, c.otherVerifyDeadline, writer, connection);
  // A stuck checker is passed on to the release, as the process may still be using the device.
  releaseDevices({device}, writer.get(), run.stuck);
  log_.write("verifyOther " + device + ": exit " + orNone(run.exitCode) + " timedOut " + yesNo(run.timedOut) +
             " stuck " + yesNo(run.stuck) + " cancelled " + yesNo(run.cancelled));
  // ok is set whatever the checker found; a damaged volume shows in the tool's exit code.
  return HelperEvent{.kind = HelperEvent::Kind::result, .ok = true, .tool = run};
}

}  // namespace qm::helper
