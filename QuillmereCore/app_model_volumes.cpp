// Free space of the mounted volumes, and unmounting for an uninstall.
#include <sys/statfs.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

#include "QuillmereCore/app_model.h"
#include "platform/mounts/mount_table.h"

namespace qm::core {

// A mount counts when removing the FUSE prefix turns its type into "qntfs". A type that is plain
// "qntfs" to begin with is left out by the second test, because nothing was removed from it.
std::vector<std::string> AppModel::productMountPoints(const std::string& table) {
  std::vector<std::string> points;
  for (const mounts::MountEntry& m : mounts::ParseMountInfo(table)) {
    if (mounts::WithoutFusePrefix(m.type) == "qntfs" && m.type != "qntfs") points.push_back(m.mountedOn);
  }
  return points;
}

std::optional<int64_t> AppModel::statfsFreeBytes(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t blocks = std::min<uint64_t>(st.f_bavail, kMax);
  // f_bavail is counted in f_frsize units; the block size stands in when the file system reports
  // no fragment size.
  uint64_t size = static_cast<uint64_t>(st.f_frsize > 0 ? st.f_frsize : st.f_bsize);
  // Dividing first keeps the product below from overflowing. With a size of 4096, up to 2^51 - 1
  // blocks pass, and 2^51 blocks give none.
  if (size != 0 && blocks > kMax / size) return std::nullopt;
  return static_cast<int64_t>(blocks * size);
}

void AppModel::startFreeSpaceWatch() {
  if (freeSpaceWatch_.valid()) return;
  freeSpaceWatch_ = async::spawn(runtime_, freeSpaceLoop(weak_from_this()));
}

// Holds the model weakly while it sleeps, so the watch does not keep the model alive. Once the
// model is gone the loop ends at its next turn.
Task<void> AppModel::freeSpaceLoop(std::weak_ptr<AppModel> weak) {
  async::TaskContext& ctx = co_await async::currentTask();
  for (;;) {
    if (ctx.isCancelled()) co_return;
    try {
      co_await async::sleepFor(async::seconds(3));
    } catch (const async::CancellationError&) {
      // Seen at the top of the loop.
    }
    if (ctx.isCancelled()) co_return;
    std::shared_ptr<AppModel> model = weak.lock();
    if (!model) co_return;
    if (model->options_.volumeWindowsVisible && model->options_.volumeWindowsVisible()) model->refreshFreeSpace();
  }
}

void AppModel::freeSpaceKeyWindowChanged(bool showsVolumes) {
  if (showsVolumes) refreshFreeSpace();
}

void AppModel::refreshFreeSpace() {
  if (!real_ || volumesFromCache_) return;
  for (const Volume& v : volumes_) {
    if (v.state != MountState::mounted || v.capacity <= 0 || !v.mountPoint || v.mountPoint->empty()) continue;
    if (!freeSpaceInFlight_.insert(v.id).second) continue;  // one measurement per volume
    async::spawn(runtime_, measureFreeSpace(shared_from_this(), v.id, v.device, *v.mountPoint));
  }
}

Task<void> AppModel::measureFreeSpace(std::shared_ptr<AppModel> model, std::string volumeID, std::string device,
                                      std::string mountPoint) {
  auto result = std::make_shared<std::optional<int64_t>>();
  auto measure = model->options_.freeBytes;
  // The job takes copies of the function and the path and writes through a shared result, so it
  // needs nothing from the model while it runs.
  std::function<void()> job = [result, measure, mountPoint] { *result = measure(mountPoint); };
  Task<void> t = model->runBlocking(std::move(job));
  co_await std::move(t);
  model->applyFreeSpace(volumeID, *result, device, mountPoint);
}

void AppModel::applyFreeSpace(const std::string& volumeID, std::optional<int64_t> freeBytes,
                              const std::string& device, const std::string& mountPoint) {
  // Comes before every early return. A failed measurement that left its id here would shut the
  // volume out of later refreshes.
  freeSpaceInFlight_.erase(volumeID);
  if (!freeBytes) return;
  auto v = std::find_if(volumes_.begin(), volumes_.end(),
                        [&](const Volume& x) { return x.id == volumeID && x.device == device; });
  // The volume list may have changed while the measurement ran, so the figure counts only if the
  // same device is still mounted at the same place.
  if (v == volumes_.end() || v->state != MountState::mounted || v->mountPoint != mountPoint) return;
  // Free space is held between 0 and the capacity. With a capacity of 1000, 300 free gives 700
  // used, and 1200 free is cut to 1000 and gives 0 used.
  int64_t counted = (v->capacity < 0 || *freeBytes < 0) ? 0 : std::min(*freeBytes, v->capacity);
  int64_t used = std::max<int64_t>(v->capacity - counted, 0);
  if (v->used == used) return;
  v->used = used;
  notify(Property::volumes);
}

// Returns none when every candidate was unmounted, else the text for the first one that was
// refused. The volumes are refreshed on both of these ways out.
Task<std::optional<std::string>> AppModel::unmountForUninstall() {
  if (!real_) co_return std::nullopt;
  std::shared_ptr<AppModel> keep = shared_from_this();
  std::shared_ptr<Backend> backend = backend_;
  std::vector<std::string> points;
  if (options_.mountedProductVolumes) {
    points = options_.mountedProductVolumes();
  } else {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream text;
    text << in.rdbuf();
    points = productMountPoints(text.str());
  }
  // Copies, not references: volumes_ can be replaced while the unmounts below are awaited.
  std::vector<Volume> candidates;
  for (const Volume& v : volumes_) {
    if (v.state != MountState::mounted || !v.mountPoint) continue;
    if (std::find(points.begin(), points.end(), *v.mountPoint) != points.end()) candidates.push_back(v);
  }
  std::vector<Volume> unmounted;
  for (const Volume& v : candidates) {
    // By hand: automount drops its wait and entry for the volume.
    if (fskitAutomount_) fskitAutomount_->manualAction(v);
    Task<OperationResult> u = backend->unmount(v);
    OperationResult result = co_await std::move(u);
    if (result.status == OperationStatus::success) {
      unmounted.push_back(v);
      continue;
    }
    // A refusal (a warning too): put back what was already unmounted.
    for (const Volume& back : unmounted) {
      // Mounted back with the access it had before, or read-write where that was not known.
      Task<OperationResult> m = backend->mount(back, FileSystemEngine::fskit, back.access.value_or(Access::readWrite),
                                               false);
      co_await std::move(m);
    }
    Task<void> r = refresh();
    co_await std::move(r);
    co_return "“" + v.name + "” could not be unmounted: " + result.summary;
  }
  Task<void> r = refresh();
  co_await std::move(r);
  co_return std::nullopt;
}

}  // namespace qm::core
