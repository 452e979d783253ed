// The file-system object of a module and the extension that makes it.
//
// The framework starts one module process per device and talks to one
// `UnaryFileSystem` inside it: probe, load and unload through
// `UnaryFileSystemOperations`, check and format through
// `ManageableResourceMaintenanceOperations` (tasks with progress), and the
// container status that the object publishes.  `UnaryFileSystemExtension`
// is the module's entry: its fileSystem() makes the object.

#ifndef QM_PLATFORM_FSKIT_FSKIT_FILESYSTEM_H_
#define QM_PLATFORM_FSKIT_FSKIT_FILESYSTEM_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fskit/fskit_error.h"
#include "platform/fskit/fskit_reply.h"
#include "platform/fskit/fskit_resource.h"
#include "platform/fskit/fskit_types.h"
#include "platform/fskit/fskit_volume.h"

namespace qm::fskit {

// Progress of a task: a total and a completed count.
class Progress {
 public:
  explicit Progress(int64_t total = 100) : total_(total) {}
  int64_t total() const { return total_.load(); }
  void setTotal(int64_t t) { total_.store(t); }
  int64_t completed() const { return completed_.load(); }
  void setCompleted(int64_t c) { completed_.store(c); }
  bool finished() const { return completed() >= total(); }

 private:
  std::atomic<int64_t> total_;
  std::atomic<int64_t> completed_{0};
};

// A check or format task: lines for the tool's user, then one completion.
// The base keeps what it was given; a host overrides the two hooks to pass
// them on.
class Task {
 public:
  virtual ~Task() = default;
  void logMessage(const std::string& line);
  // The first completion counts; later ones are ignored.
  void didComplete(std::optional<Error> error);

  std::vector<std::string> messages() const;
  bool completed() const;
  std::optional<Error> completionError() const;

 protected:
  virtual void onMessage(const std::string&) {}
  virtual void onComplete(const std::optional<Error>&) {}

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;   // guarded by mu_
  bool completed_ = false;              // guarded by mu_
  std::optional<Error> error_;          // guarded by mu_
};

class UnaryFileSystem {
 public:
  virtual ~UnaryFileSystem() = default;
  ContainerStatus containerStatus() const;
  void setContainerStatus(const ContainerStatus& status);

 private:
  mutable std::mutex status_mu_;
  ContainerStatus status_;  // guarded by status_mu_
};

class UnaryFileSystemOperations {
 public:
  virtual ~UnaryFileSystemOperations() = default;
  virtual void probeResource(const std::shared_ptr<Resource>& resource,
                             Reply<ProbeResult> reply) = 0;
  virtual void loadResource(const std::shared_ptr<Resource>& resource, const TaskOptions& options,
                            Reply<VolumePtr> reply) = 0;
  virtual void unloadResource(const std::shared_ptr<Resource>& resource,
                              const TaskOptions& options, Reply<void> reply) = 0;
};

class ManageableResourceMaintenanceOperations {
 public:
  virtual ~ManageableResourceMaintenanceOperations() = default;
  virtual Result<std::shared_ptr<Progress>> startCheck(const std::shared_ptr<Task>& task,
                                                       const TaskOptions& options) = 0;
  virtual Result<std::shared_ptr<Progress>> startFormat(const std::shared_ptr<Task>& task,
                                                        const TaskOptions& options) = 0;
};

class UnaryFileSystemExtension {
 public:
  virtual ~UnaryFileSystemExtension() = default;
  // A new file-system object on every call.
  virtual std::shared_ptr<UnaryFileSystem> fileSystem() = 0;
};

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FSKIT_FILESYSTEM_H_
