// The check and format tools' run (see fskit_task_tool.h).

#include "platform/fskit/fskit_task_tool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/blockdev/blockdev_claim.h"
#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_reply.h"
#include "platform/fskit/fskit_resource.h"

namespace qm::fskit {
namespace {

// A task whose messages are held until the request has started (then they
// go to `out`, as do the later ones) or was refused (then to `err`), and
// whose completion can be waited for.
class ToolTask final : public Task {
 public:
  // The request started (`to` = out) or was refused (`to` = err): prints
  // what was held back, and sends later messages to `to`.
  void Route(FILE* to) {
    std::lock_guard<std::mutex> g(mu_);
    to_ = to;
    for (const auto& line : held_) Print(line);
    held_.clear();
  }

  void WaitForCompletion() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [this] { return done_; });
  }

 protected:
  void onMessage(const std::string& line) override {
    std::lock_guard<std::mutex> g(mu_);
    if (to_ == nullptr) {
      held_.push_back(line);
    } else {
      Print(line);
    }
  }
  void onComplete(const std::optional<Error>&) override {
    std::lock_guard<std::mutex> g(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  void Print(const std::string& line) {  // REQUIRES: mu_ held
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  FILE* to_ = nullptr;             // guarded by mu_
  std::vector<std::string> held_;  // guarded by mu_
  bool done_ = false;              // guarded by mu_
};

}  // namespace

TaskToolOutcome RunTaskTool(const TaskToolRun& run,
                            const std::function<std::shared_ptr<UnaryFileSystem>()>& make,
                            FILE* out, FILE* err) {
  TaskToolOutcome outcome;
  blockdev::WriteClaim claim;
  if (run.writable) {
    std::string holder;
    if (claim.Take(run.device, &holder) == Q_EBUSY) {
      outcome.error = PosixError(Q_EBUSY);
      return outcome;
    }
  }
  FileBlockDeviceResource::Options ropt;
  ropt.writable = run.writable;
  auto opened = FileBlockDeviceResource::Open(run.device, ropt);
  if (!opened.ok() && run.writable &&
      (opened.error().isPosix(Q_EACCES) || opened.error().isPosix(Q_EROFS) ||
       opened.error().isPosix(Q_EPERM))) {
    ropt.writable = false;
    opened = FileBlockDeviceResource::Open(run.device, ropt);
  }
  if (!opened.ok()) {
    outcome.error = opened.error();
    return outcome;
  }
  std::shared_ptr<Resource> resource = opened.value();
  std::shared_ptr<UnaryFileSystem> fs = make();
  auto* ops = dynamic_cast<UnaryFileSystemOperations*>(fs.get());
  auto* maintenance = dynamic_cast<ManageableResourceMaintenanceOperations*>(fs.get());
  if (ops == nullptr || maintenance == nullptr) {
    outcome.error = PosixError(Q_ENOTSUP);
    return outcome;
  }

  auto probe = AwaitReply<ProbeResult>([&](Reply<ProbeResult> r) { ops->probeResource(resource, r); });
  const bool found = probe.ok() && (probe.value().kind == ProbeResult::Kind::kUsable ||
                                    probe.value().kind == ProbeResult::Kind::kUsableButLimited);
  VolumePtr loaded;
  if (!found) {
    auto l = AwaitReply<VolumePtr>([&](Reply<VolumePtr> r) {
      ops->loadResource(resource, TaskOptions{run.options}, r);
    });
    if (l.ok()) loaded = l.value();
  }

  auto task = std::make_shared<ToolTask>();
  const TaskOptions options{run.options};
  auto started = run.kind == TaskToolRun::Kind::kCheck ? maintenance->startCheck(task, options)
                                                       : maintenance->startFormat(task, options);
  if (!started.ok()) {
    task->Route(err);
    outcome.stage = TaskToolOutcome::Stage::kRefused;
    outcome.error = started.error();
  } else {
    task->Route(out);
    task->WaitForCompletion();
    outcome.stage = TaskToolOutcome::Stage::kCompleted;
    outcome.error = task->completionError();
  }
  if (loaded) {
    (void)AwaitReply<void>([&](Reply<void> r) { ops->unloadResource(resource, TaskOptions{}, r); });
  }
  return outcome;
}

}  // namespace qm::fskit
