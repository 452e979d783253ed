// The file-system object: probe, load, unload, the device claim and the
// load watch.

#include "QuillmereNTFSModule/ntfs_filesystem.h"

#include <cstring>

#include "QuillmereNTFSModule/ntfs_active_volume.h"
#include "QuillmereNTFSModule/ntfs_admission.h"
#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/ntfs_session.h"
#include "QuillmereNTFSModule/ntfs_volume.h"
#include "QuillmereNTFSModule/ntfs_write_volume.h"
#include "platform/dispatch/dispatch.h"
#include "platform/errno/qerrno.h"

namespace qm::module {
namespace {

// Takes a device from probe through load to unload and guards the single volume this object
// serves. Probe and load open a session to recognize the device; load then screens it, chooses a
// read-only or read-write volume, claims the device and, for a mount, starts a watch. If that
// volume is still loaded but inactive and no task has started when the watch fires, the module
// process ends. The loaded volume, its device name, the last resource and the task flag are shared
// under lock_, which claimDevice and loadWatchCheck take themselves, so callers must not hold it.
bool IsActive(const fskit::VolumePtr& v) {
  auto* a = dynamic_cast<NTFSActiveVolume*>(v.get());
  return a != nullptr && a->isActive();
}

// Joins the options with single spaces for the load message: "-y" and "-f" give "-y -f", and no
// options give an empty string.
std::string JoinOptions(const std::vector<std::string>& options) {
  std::string s;
  for (const auto& o : options) {
    if (!s.empty()) s += ' ';
    s += o;
  }
  return s;
}

// What the load watch's hook keeps alive until it is replaced.
struct LoadWatch {
  std::shared_ptr<dispatch::Queue> queue;
  std::shared_ptr<NTFSFileSystem> fs;
  fskit::VolumePtr volume;
  std::string bsdName;
  // Wall-clock time of the load, from which loadWatchCheck works out the seconds it logs.
  int64_t loadWall = 0;
  std::function<void(const char*)> check;  // schedules nothing; runs the check
};

// Called through the installed hook when a volume refuses activation. It does not end the process
// itself but schedules the check on the watch's queue, so the state is looked at again after the
// delay.
void OnActivationFailure(NTFSActiveVolume* volume, void* context) {
  auto* w = static_cast<LoadWatch*>(context);
  // The hook may report a volume other than the one this watch was started for; such a report is
  // ignored. The cast is needed because the watch holds the volume by its base type.
  if (w == nullptr || dynamic_cast<NTFSActiveVolume*>(w->volume.get()) != volume) return;
  // Copied so that the delayed block does not reach back into the context, which may be gone once
  // another load has replaced the hook.
  auto check = w->check;
  w->queue->AsyncAfterDelay(kLoadWatchRefusedSeconds * clock::kNanosPerSecond,
                            [check] { check("its activation was refused"); });
}

}  // namespace

// The object has to be owned by a shared_ptr, since startLoadWatch calls shared_from_this.
std::shared_ptr<NTFSFileSystem> NTFSFileSystem::Create() {
  return std::shared_ptr<NTFSFileSystem>(new NTFSFileSystem());
}

NTFSFileSystem::NTFSFileSystem() : counters_(std::make_shared<NTFSCounters>()) {
  // Remembered so that unloadResource can put back the status from before the first load.
  initialStatus_ = containerStatus();
}

// Returns a copy of the pointer taken under the lock, so the volume stays alive for the caller
// even if it is unloaded right afterwards.
fskit::VolumePtr NTFSFileSystem::loaded() const {
  std::lock_guard<std::mutex> g(lock_);
  return loaded_;
}

std::optional<std::string> NTFSFileSystem::loadedDevice() const {
  std::lock_guard<std::mutex> g(lock_);
  return loadedDevice_;
}

std::shared_ptr<fskit::BlockDeviceResource> NTFSFileSystem::lastResource() const {
  std::lock_guard<std::mutex> g(lock_);
  return lastResource_;
}

bool NTFSFileSystem::taskStarted() const {
  std::lock_guard<std::mutex> g(lock_);
  return taskStarted_;
}

// Gathers what a task must know about its device from two sources: the volume active in this
// process and the environment's view of the device. The flags add up, so either source alone is
// enough to make startCheck refuse.
NTFSFileSystem::TaskTarget NTFSFileSystem::taskTarget() const {
  TaskTarget t;
  {
    std::lock_guard<std::mutex> g(lock_);
    t.device = lastResource_;
    if (loaded_ && IsActive(loaded_)) {
      // An active volume that is not an NTFSVolume counts as mounted read-write, the stricter
      // answer for any other type.
      if (dynamic_cast<NTFSVolume*>(loaded_.get()) != nullptr) {
        t.mountedReadOnly = true;
      } else {
        t.mountedReadWrite = true;
      }
    }
  }
  // Asked after the lock is released, so a slow lookup does not hold up other users of the state.
  if (t.device && Environment().deviceUse) {
    switch (Environment().deviceUse(fskit::DevicePath(t.device->bsdName()))) {
      case DeviceUse::kMountedReadOnly:
        t.mountedReadOnly = true;
        break;
      case DeviceUse::kMountedReadWrite:
        t.mountedReadWrite = true;
        break;
      case DeviceUse::kUnknown:
        t.mountUnknown = true;
        break;
      case DeviceUse::kFree:
        break;
    }
  }
  return t;
}

void NTFSFileSystem::markTaskStarted() {
  std::lock_guard<std::mutex> g(lock_);
  taskStarted_ = true;
}

void NTFSFileSystem::probeResource(const std::shared_ptr<fskit::Resource>& resource,
                                   fskit::Reply<fskit::ProbeResult> reply) {
  counters_->count("probe");
  // The cast gives null for another kind of resource, and also for a null pointer.
  auto device = std::dynamic_pointer_cast<fskit::BlockDeviceResource>(resource);
  if (!device) {
    countCode("MD-F140");
    reply(fskit::ProbeResult::NotRecognized());
    return;
  }
  auto opened = NTFSSession::Open(device);
  if (!opened.session) {
    countCode("MD-F138");
    // volumeBytes is filled in when the boot sector claims more than the device holds; zero means
    // the device did not look like NTFS for another reason.
    if (opened.volumeBytes != 0) {
      // An NTFS volume cut short: said at the default level, so that the
      // one who mounts it learns why.
      MountLog().Notice("[%{public}s] qntfs: %{public}s is shorter than its boot sector claims "
                      "(%{public}llu bytes; the volume needs %{public}llu)",
                      "MD-F138", fskit::DevicePath(device->bsdName()).c_str(),
                      static_cast<unsigned long long>(opened.deviceBytes),
                      static_cast<unsigned long long>(opened.volumeBytes));
    } else {
      MountLog().Info("[%{public}s] qntfs: %{public}s is not recognized as NTFS", "MD-F138",
                      fskit::DevicePath(device->bsdName()).c_str());
    }
    reply(fskit::ProbeResult::NotRecognized());
    return;
  }
  if (opened.volumeBytes != 0) {  // the load says it at the default level
    MountLog().Info("qntfs: %{public}s is shorter than its boot sector claims (%{public}llu bytes; the volume "
                    "needs %{public}llu): only what lies before its end can be read",
                    fskit::DevicePath(device->bsdName()).c_str(), static_cast<unsigned long long>(opened.deviceBytes),
                    static_cast<unsigned long long>(opened.volumeBytes));
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    // Recorded only for a recognized device. taskTarget reads it, so a check can find its device
    // before any load.
    lastResource_ = device;
  }
  // The session goes with this scope: probe keeps nothing but the device.
  reply(fskit::ProbeResult::Usable(opened.session->name(),
                                   fskit::Uuid(opened.session->identifier())));
}

// Works in a fixed order: open the session, deal with a volume cut short, screen a mount, create
// the volume, claim the device, and only then report ready. Each refusal replies once and returns,
// and a volume created before a failed claim is simply dropped.
void NTFSFileSystem::loadResource(const std::shared_ptr<fskit::Resource>& resource,
                                  const fskit::TaskOptions& options,
                                  fskit::Reply<fskit::VolumePtr> reply) {
  counters_->count("load");
  auto device = std::dynamic_pointer_cast<fskit::BlockDeviceResource>(resource);
  if (!device) {
    countCode("MD-F140");
    MountLog().Error("[%{public}s] qntfs: the resource is not a block device", "MD-F140");
    reply(fskit::FSKitError(fskit::kErrorResourceUnrecognized));
    return;
  }
  const std::string bsd = device->bsdName();
  const std::string path = fskit::DevicePath(bsd);
  // Without a read-write volume, no device is served writable.
  const bool writable = device->isWritable() && writeVolumeFactory_ != nullptr;
  MountLog().Notice("qntfs: load %{public}s writable=%{bool,public}d options=%{public}s",
                    path.c_str(), device->isWritable() ? 1 : 0,
                    JoinOptions(options.taskOptions).c_str());
  {
    std::lock_guard<std::mutex> g(lock_);
    // Stored before the device is opened, so a task can still reach a device whose load fails.
    lastResource_ = device;
  }

  auto opened = NTFSSession::Open(device);
  // A load without options is taken as a mount; with options it is for a task such as check, which
  // skips the screening and the load watch.
  const bool mountLoad = options.taskOptions.empty();
  if (opened.session && opened.volumeBytes != 0) {
    if (writable && mountLoad) {
      // Written, a volume cut short would lose what lies beyond the end.
      countCode("MD-F122");
      MountLog().Error("[%{public}s] qntfs: %{public}s is shorter than its boot sector claims (%{public}llu bytes; "
                       "the volume needs %{public}llu): it is not mounted read-write; mount it read-only to read "
                       "what lies before its end",
                       "MD-F122", path.c_str(), static_cast<unsigned long long>(opened.deviceBytes),
                       static_cast<unsigned long long>(opened.volumeBytes));
      reply(fskit::PosixError(Q_EROFS));
      return;
    }
    // Dropping the session sends this load into the branch below that creates a volume for format
    // only.
    if (writable) {
      opened.session.reset();  // served for format only, as any device that does not open as NTFS
      opened.error = Q_EIO;
    } else {
      // The missing range is inclusive: a device of 1000 bytes whose volume needs 1500 lacks bytes
      // 1000 to 1499.
      MountLog().Notice("qntfs: %{public}s is shorter than its boot sector claims (%{public}llu bytes; the volume "
                        "needs %{public}llu): bytes %{public}llu to %{public}llu are missing and read as I/O errors",
                        path.c_str(), static_cast<unsigned long long>(opened.deviceBytes),
                        static_cast<unsigned long long>(opened.volumeBytes),
                        static_cast<unsigned long long>(opened.deviceBytes),
                        static_cast<unsigned long long>(opened.volumeBytes - 1));
    }
  }
  if (!opened.session) {
    if (writable) {
      FormatLog().Notice("qntfs: %{public}s is not NTFS; loaded for format only", path.c_str());
      // No session means no label or identifier to pass on, so the volume gets an empty name and a
      // random identifier.
      fskit::VolumePtr v = writeVolumeFactory_(device, "", fskit::Uuid::Random(), counters_);
      if (auto claim = claimDevice(v, bsd); !claim.ok()) return (void)reply(claim.error());
      setContainerStatus(fskit::ContainerStatus::Ready());
      reply(std::move(v));
      return;
    }
    fskit::Error e = fskit::PosixError(opened.error);
    countCode("MD-F122");
    if (opened.volumeBytes != 0) {
      MountLog().Error("[%{public}s] qntfs: %{public}s could not be opened as NTFS: it is shorter "
                       "than its boot sector claims (%{public}llu bytes; the volume needs %{public}llu)",
                       "MD-F122", path.c_str(), static_cast<unsigned long long>(opened.deviceBytes),
                       static_cast<unsigned long long>(opened.volumeBytes));
    } else {
      MountLog().Error("[%{public}s] qntfs: %{public}s could not be opened as NTFS: %{public}s",
                       "MD-F122", path.c_str(), e.description().c_str());
    }
    reply(e);
    return;
  }

  NTFSAdmission admission = NTFSAdmission::FromSession(*opened.session);
  if (mountLoad) {
    // Only a mount is screened. A load for check or repair must get through with a volume that is
    // not clean, since that is the one it is meant for.
    if (auto screened = admission.screenMountLoad(writable); !screened.ok()) {
      reply(screened.error());  // the session is released with this scope
      return;
    }
  }
  if (admission.state != NTFS_RD_VOL_CLEAN &&
      (!mountLoad || (admission.state == NTFS_RD_VOL_HIBERNATED && !writable))) {
    MountLog().Notice("qntfs: loaded for check/repair only (mount will be refused): %{public}s",
                      admission.reason.c_str());
  }

  fskit::VolumePtr volume;
  // A hibernated volume gets the read-only class even on a writable device. That class takes over
  // the session, whereas the read-write one is given just the name and identifier.
  if (admission.state == NTFS_RD_VOL_HIBERNATED || !writable) {
    volume = NTFSVolume::Create(opened.session, counters_, admission);
  } else {
    // The read-write volume opens the device again when it is activated.
    volume = writeVolumeFactory_(device, opened.session->name(),
                                 fskit::Uuid(opened.session->identifier()), counters_);
    // Reset only after the name and identifier have been read from it in the call above.
    opened.session.reset();
  }
  if (auto claim = claimDevice(volume, bsd); !claim.ok()) {
    reply(claim.error());
    return;
  }
  // Comes after the claim, so a refused device leaves the container status as it was.
  setContainerStatus(fskit::ContainerStatus::Ready());
  if (mountLoad) startLoadWatch(volume, bsd);
  reply(std::move(volume));
}

void NTFSFileSystem::unloadResource(const std::shared_ptr<fskit::Resource>&,
                                    const fskit::TaskOptions&, fskit::Reply<void> reply) {
  counters_->count("unload");
  fskit::VolumePtr dropped;  // released outside the lock
  {
    std::lock_guard<std::mutex> g(lock_);
    // An active volume is left in place, and the reply is still a success.
    if (loaded_ && !IsActive(loaded_)) {
      dropped = std::move(loaded_);
      loaded_.reset();
      loadedDevice_.reset();
    }
  }
  // Restores the status the object had at construction, undoing the Ready set by loadResource.
  if (initialStatus_) setContainerStatus(*initialStatus_);
  reply(fskit::Status{});
}

// Makes the volume the one this object serves. With disk4s1 loaded but not active, a second load
// of disk4s1 replaces it, while a load of disk5s1 gets EBUSY; once the volume is active, both are
// refused.
fskit::Status NTFSFileSystem::claimDevice(const fskit::VolumePtr& volume,
                                          const std::string& bsdName) {
  // Declared before the guard on purpose: locals are destroyed in reverse order, so the lock is
  // released first and the old volume's destructor runs without it.
  fskit::VolumePtr earlier;  // released outside the lock
  std::lock_guard<std::mutex> g(lock_);
  if (loaded_) {
    if (IsActive(loaded_) || loadedDevice_ != bsdName) {
      countCode("MD-F106");
      MountLog().Error(
          "[%{public}s] qntfs: %{public}s refused: this module already serves another device or "
          "an active volume",
          "MD-F106", fskit::DevicePath(bsdName).c_str());
      return fskit::PosixError(Q_EBUSY);
    }
    MountLog().Notice("qntfs: %{public}s loaded again; the earlier load was never mounted",
                      fskit::DevicePath(bsdName).c_str());
  }
  earlier = std::move(loaded_);
  loaded_ = volume;
  loadedDevice_ = bsdName;
  return {};
}

// Arms two triggers for one mount load: a check after kLoadWatchSeconds, and an earlier one
// through the hook if activation is refused. Both end in loadWatchCheck, which decides again from
// the current state, so a trigger that comes too late does nothing.
void NTFSFileSystem::startLoadWatch(const fskit::VolumePtr& volume, const std::string& bsdName) {
  // Taken from the environment and also given to the queue, so the delays and the logged time
  // follow the same clock.
  clock::Clock* clock = Environment().clock;
  auto w = std::make_shared<LoadWatch>();
  w->queue = dispatch::Queue::Serial("qntfs.loadwatch", dispatch::Qos::kDefault, clock);
  w->fs = shared_from_this();
  w->volume = volume;
  w->bsdName = bsdName;
  w->loadWall = clock->WallNanos();
  std::weak_ptr<NTFSFileSystem> weak_fs = w->fs;
  std::weak_ptr<fskit::Volume> weak_volume = volume;
  int64_t load_wall = w->loadWall;
  // The hook's check holds the file system and the volume weakly: the
  // context (kept by the hook slot) holds them strongly until the hook is
  // replaced, and every scheduled check holds them until it has run.
  w->check = [weak_fs, weak_volume, bsdName, load_wall](const char* reason) {
    auto fs = weak_fs.lock();
    auto v = weak_volume.lock();
    if (fs && v) fs->loadWatchCheck(v, bsdName, load_wall, reason);
  };
  // Copied into locals for the timed block, which holds the queue, file system and volume by
  // itself and therefore still runs if a later load replaces the hook and its context.
  auto queue = w->queue;
  auto fs = w->fs;
  fskit::VolumePtr held = volume;
  InstallActivationFailureHook(OnActivationFailure, w);
  queue->AsyncAfterDelay(kLoadWatchSeconds * clock::kNanosPerSecond,
                         [queue, fs, held, bsdName, load_wall] {
                           fs->loadWatchCheck(held, bsdName, load_wall,
                                              "never activated or unloaded");
                         });
}

void NTFSFileSystem::loadWatchCheck(const fskit::VolumePtr& watched, const std::string& bsdName,
                                    int64_t loadWall, const char* reason) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // The process is kept if the volume was unloaded, replaced by another load or activated, or if
    // a task has started. Comparing with the watched volume keeps an old timer from ending the
    // process during a newer load of the same device.
    if (!loaded_ || loaded_ != watched || IsActive(loaded_) || taskStarted_) {
      ObserveWatch(std::string("loadwatch: kept (") + reason + ")");
      return;
    }
  }
  // Whole seconds, rounded down: 90,700,000,000 ns is logged as 90.
  const int64_t seconds = (Environment().clock->WallNanos() - loadWall) /
                          static_cast<int64_t>(clock::kNanosPerSecond);
  countCode("MD-F122");
  MountLog().Error(
      "[%{public}s] qntfs: %{public}s was loaded for a mount %{public}ld s ago and %{public}s; "
      "ending this module process so fskitd releases it",
      "MD-F122", fskit::DevicePath(bsdName).c_str(), static_cast<long>(seconds), reason);
  // Called after the lock's scope has closed, so where the process goes on, as in tests, lock_ is
  // not left held.
  ExitProcess(0);
  // Reached only where the process does not really end (tests).
  ObserveWatch(std::string("loadwatch: ending (") + reason + ")");
}

std::shared_ptr<fskit::UnaryFileSystem> QuillmereNTFSExtension::fileSystem() {
  auto fs = NTFSFileSystem::Create();
  // Without this factory loadResource treats each device as not writable and serves it read-only.
  // Setting it here keeps NTFSFileSystem from creating the write volume by name, so another
  // factory can be put in its place.
  fs->setWriteVolumeFactory([](const std::shared_ptr<fskit::BlockDeviceResource>& device,
                               const std::string& label, const fskit::Uuid& uuid,
                               const std::shared_ptr<NTFSCounters>& counters) -> fskit::VolumePtr {
    return NTFSWriteVolume::Create(device, label, uuid, counters);
  });
  return fs;
}

}  // namespace qm::module
