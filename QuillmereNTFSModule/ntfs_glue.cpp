// The glue's environment and the mount-state question.

#include "QuillmereNTFSModule/ntfs_glue.h"

#include <unistd.h>

#include <cstdio>

#include "fsck/fsck_mount.h"
#include "platform/mounts/mount_table.h"

namespace qm::module {

// Gives the module its loggers and one process-wide set of replaceable functions for ending the
// process and asking about mounts. ExitProcess and ObserveWatch look the set up at each call, so a
// replaced entry takes effect at once.
const log::Logger& MountLog() {
  static const log::Logger logger(kLogSubsystem, "mount");
  return logger;
}

const log::Logger& CheckLog() {
  static const log::Logger logger(kLogSubsystem, "check");
  return logger;
}

const log::Logger& FormatLog() {
  static const log::Logger logger(kLogSubsystem, "format");
  return logger;
}

namespace {

void DefaultExit(int status) {
  // _exit skips the C library's own flushing, so buffered output would be lost without this.
  std::fflush(nullptr);
  ::_exit(status);
}

GlueEnvironment Defaults() {
  GlueEnvironment env;
  env.exitProcess = DefaultExit;
  // Wrapped because DeviceMountState has a second, defaulted parameter, which a function object
  // cannot supply.
  env.deviceMountState = [](const std::string& path) { return DeviceMountState(path); };
  env.deviceUse = SystemDeviceUse;
  return env;
}

}  // namespace

GlueEnvironment& Environment() {
  // Never deleted, so threads still running at process exit can go on reading it.
  static GlueEnvironment* env = new GlueEnvironment(Defaults());
  return *env;
}

void ResetEnvironment() { Environment() = Defaults(); }

void ExitProcess(int status) {
  auto& env = Environment();
  if (env.exitProcess) {
    env.exitProcess(status);
  } else {
    DefaultExit(status);
  }
}

void ObserveWatch(const std::string& outcome) {
  auto& env = Environment();
  if (env.watchObserver) env.watchObserver(outcome);
}

int DeviceMountState(const std::string& devicePath, const std::string& mountTable) {
  auto table = mounts::ReadMountTable(mountTable);
  if (!table.has_value() || table->empty()) return kMountStateUnknown;
  bool root = false;
  for (const auto& e : *table) {
    if (e.mountedOn == "/") root = true;
  }
  // A table without "/" is taken as incomplete, so a missing device proves nothing.
  if (!root) return kMountStateUnknown;
  for (const auto& e : *table) {
    if (e.mountedFrom == devicePath) return kMounted;
  }
  return kNotMounted;
}

DeviceUse SystemDeviceUse(const std::string& devicePath) {
  switch (fsck_mount_state_of(devicePath.c_str(), nullptr, nullptr)) {
    case FSCK_NOT_MOUNTED:
      return DeviceUse::kFree;
    case FSCK_MOUNTED_RO:
      return DeviceUse::kMountedReadOnly;
    case FSCK_MOUNTED_RW:
      return DeviceUse::kMountedReadWrite;
    default:
      return DeviceUse::kUnknown;
  }
}

}  // namespace qm::module
