// A lab volume, a backend, a login item and a blocking runner for the
// model's tests.  The backend answers
// every call it must answer with nothing: an empty listing, "not implemented"
// for each action, no sleep settings, an offline updater.  A test derives
// from it and replaces only the calls its case is about.
#ifndef QM_QUILLMERECORE_TESTING_STUB_BACKEND_H_
#define QM_QUILLMERECORE_TESTING_STUB_BACKEND_H_

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereCore/backend.h"
#include "QuillmereCore/login_item.h"

namespace qm::core::testing {

// An NTFS volume "Lab" on the USB disk disk4 (disk4s1, 1 GiB); a mounted one
// is read-write at /media/Lab.
inline Volume labNtfsVolume(std::string id, MountState state = MountState::unmounted) {
  Volume v(std::move(id), "Lab", Connection::usb3(), "disk4s1", 1 << 30, std::nullopt, state, std::nullopt,
           std::nullopt, "NTFS", "ntfs");
  v.physicalDisk = "disk4";
  if (state == MountState::mounted) {
    v.mountPoint = "/media/Lab";
    v.access = Access::readWrite;
  }
  return v;
}

class StubBackend : public Backend {
 public:
  using Backend::Backend;

  Task<AttachResult> attachImage(std::string) override {
    co_return AttachResult{OperationResult::notImplemented(), {}};
  }
  Task<std::vector<Volume>> listVolumes() override { co_return std::vector<Volume>{}; }
  AsyncStream<std::vector<Volume>> observeVolumes() override {
    return AsyncStream<std::vector<Volume>>::make(runtime().executor(), [](const auto&) {});
  }
  Task<std::vector<DriverInformation>> engineInformation() override { co_return std::vector<DriverInformation>{}; }
  Task<OperationResult> mount(Volume, FileSystemEngine, Access, bool) override {
    co_return OperationResult::notImplemented();
  }
  Task<std::optional<bool>> sleepUnmount() override { co_return std::nullopt; }
  Task<std::optional<bool>> sleepExternal() override { co_return std::nullopt; }
  Task<OperationResult> setSleepUnmount(bool) override { co_return OperationResult::notImplemented(); }
  Task<OperationResult> setMountPolicy(Volume, MountPolicy) override { co_return OperationResult::notImplemented(); }
  Task<OperationResult> unmount(Volume) override { co_return OperationResult::notImplemented(); }
  Task<OperationResult> eject(Volume) override { co_return OperationResult::notImplemented(); }
  using Backend::eject;
  Task<OperationResult> verify(Volume) override { co_return OperationResult::notImplemented(); }
  Task<OperationResult> repair(Volume) override { co_return OperationResult::notImplemented(); }
  Task<OperationResult> erase(Volume, std::string, EraseFormat) override {
    co_return OperationResult::notImplemented();
  }
  using Backend::erase;
  Task<TimeMachineState> timeMachineState() override { co_return TimeMachineState{}; }
  QuillmereUpdateSystem updateSystem() override { return QuillmereUpdateSystem::offline(); }
};

// A login item that is on and ignores every change: keeps a model away from
// the user's autostart folder.
class EnabledLoginItem final : public LoginItemService {
 public:
  bool enabled() override { return true; }
  void registerItem() override {}
  void unregisterItem() override {}
  void migrateLegacyAgent() override {}
};

// A blocking runner that runs the job at once on the calling thread.
inline Task<void> runJobInline(std::function<void()> job) {
  job();
  co_return;
}

}  // namespace qm::core::testing

#endif  // QM_QUILLMERECORE_TESTING_STUB_BACKEND_H_
