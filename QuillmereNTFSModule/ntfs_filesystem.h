// The module's entry and its file-system object.
//
// The framework's daemon starts the module process for one block device and
// talks to one NTFSFileSystem in it: probe, load and unload.  A successful
// load hands the framework a volume: the read-only volume (ntfs_volume.h)
// when Windows left the volume hibernated or the device cannot be written,
// the read-write volume otherwise, as the admission facts allow
// (ntfs_admission.h).  One process serves at most one device: the device
// claim refuses a second device, or a new load while the loaded volume is
// active (EBUSY, "MD-F106").  A load for a mount starts a load watch: when
// the volume is still loaded and inactive 60 seconds later (or 2 seconds
// after its activation was refused) and no check or format task started,
// the process ends (status 0) so that the daemon lets go of the device.
// Check and format requests run the checker and the formatter on the device
// of the last probe or load (ntfs_requests.h).
//
// The read-write volume comes through a factory (setWriteVolumeFactory):
// the extension's file system has it; an object made without it treats
// every device as read-only and every load yields the read-only volume.
//
// Locks: `lock_` guards loaded_, loadedDevice_, lastResource_ and
// taskStarted_; sessions are opened and volumes created outside it; a
// volume's isActive (its own lock) is read while holding it.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_FILESYSTEM_H_
#define QM_QUILLMERENTFSMODULE_NTFS_FILESYSTEM_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "platform/fskit/fskit_filesystem.h"

namespace qm::module {

inline constexpr uint64_t kLoadWatchSeconds = 60;
inline constexpr uint64_t kLoadWatchRefusedSeconds = 2;

class NTFSFileSystem final : public fskit::UnaryFileSystem,
                             public fskit::UnaryFileSystemOperations,
                             public fskit::ManageableResourceMaintenanceOperations,
                             public std::enable_shared_from_this<NTFSFileSystem> {
 public:
  // Makes a read-write volume over a writable device: (device, label,
  // identifier, counters).
  using WriteVolumeFactory = std::function<fskit::VolumePtr(
      const std::shared_ptr<fskit::BlockDeviceResource>&, const std::string&, const fskit::Uuid&,
      const std::shared_ptr<NTFSCounters>&)>;

  static std::shared_ptr<NTFSFileSystem> Create();

  void probeResource(const std::shared_ptr<fskit::Resource>& resource,
                     fskit::Reply<fskit::ProbeResult> reply) override;
  void loadResource(const std::shared_ptr<fskit::Resource>& resource,
                    const fskit::TaskOptions& options,
                    fskit::Reply<fskit::VolumePtr> reply) override;
  void unloadResource(const std::shared_ptr<fskit::Resource>& resource,
                      const fskit::TaskOptions& options, fskit::Reply<void> reply) override;

  // Starts a check or a format of the device (ntfs_requests.h): a progress
  // of one unit that completes with the task, or the refusal's error after
  // its one message to the task.
  fskit::Result<std::shared_ptr<fskit::Progress>> startCheck(
      const std::shared_ptr<fskit::Task>& task, const fskit::TaskOptions& options) override;
  fskit::Result<std::shared_ptr<fskit::Progress>> startFormat(
      const std::shared_ptr<fskit::Task>& task, const fskit::TaskOptions& options) override;

  // Stores a new volume as the loaded one, unless another device or an
  // active volume is held (EBUSY, "MD-F106").
  fskit::Status claimDevice(const fskit::VolumePtr& volume, const std::string& bsdName);
  // Arms the load watch for a mount load.
  void startLoadWatch(const fskit::VolumePtr& volume, const std::string& bsdName);
  // A check or format task began (never cleared).
  void markTaskStarted();

  void setWriteVolumeFactory(WriteVolumeFactory factory) { writeVolumeFactory_ = std::move(factory); }

  // For tests and the task entry points.
  fskit::VolumePtr loaded() const;
  std::optional<std::string> loadedDevice() const;
  std::shared_ptr<fskit::BlockDeviceResource> lastResource() const;
  bool taskStarted() const;
  const std::shared_ptr<NTFSCounters>& counters() const { return counters_; }

 private:
  NTFSFileSystem();
  // What a check or format finds: the device it acts on, and whether it is
  // mounted, by a volume of this object or anywhere the system's mount table
  // shows (read-only, read-write, or cannot be told).
  struct TaskTarget {
    std::shared_ptr<fskit::BlockDeviceResource> device;
    bool mountedReadOnly = false;
    bool mountedReadWrite = false;
    bool mountUnknown = false;
  };
  TaskTarget taskTarget() const;
  void loadWatchCheck(const fskit::VolumePtr& watched, const std::string& bsdName,
                      int64_t loadWall, const char* reason);

  mutable std::mutex lock_;
  fskit::VolumePtr loaded_;                                   // guarded by lock_
  std::optional<std::string> loadedDevice_;                   // guarded by lock_
  std::optional<fskit::ContainerStatus> initialStatus_;
  std::shared_ptr<fskit::BlockDeviceResource> lastResource_;  // guarded by lock_
  bool taskStarted_ = false;                                  // guarded by lock_
  const std::shared_ptr<NTFSCounters> counters_;
  WriteVolumeFactory writeVolumeFactory_;
};

// The extension's main type: its fileSystem() makes a new file-system
// object each time.
class QuillmereNTFSExtension final : public fskit::UnaryFileSystemExtension {
 public:
  std::shared_ptr<fskit::UnaryFileSystem> fileSystem() override;
};

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_FILESYSTEM_H_
