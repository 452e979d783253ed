// The live backend's listing merge and observation streams
// (system_backend.h).
#include "QuillmereCore/system_backend.h"

#include "QuillmereCore/disk_parser.h"
#include "QuillmereCore/helper_runner.h"
#include "QuillmereHelperKit/unicode_text.h"

namespace qm::core {

using helperkit::asciiLowercased;
using helperkit::PropertyList;

namespace {

// The type is lowercased first, so its spelling in the listing does not matter. The operations
// below use this test to choose between the module's own calls and the external ones.
bool isModuleType(const std::string& type) { return FileSystemModules::moduleForType(asciiLowercased(type)) != nullptr; }

}  // namespace

// Entries must be lowercase, because listVolumes() lowercases a type before looking it up here. A
// mounted type outside this set makes its volume a candidate for a foreign driver.
const std::set<std::string>& builtInFileSystemTypes() {
  static const std::set<std::string> k{"apfs",  "hfs",   "msdos", "exfat",  "ntfs",  "qntfs", "quillmere", "smbfs",
                                       "afpfs", "nfs",   "webdav", "cd9660", "udf", "devfs", "autofs",    "lifs"};
  return k;
}

// Gives nothing for an image of macOS's own, for a name without a whole-disk prefix and for an
// internal disk. A media name of white space alone counts as no name.
std::optional<ArrivingDisk> arrivingDisk(const std::string& bsdName, const std::optional<std::string>& wholeDiskName,
                                         const PropertyList& description, const std::optional<std::string>& imagePath) {
  if (ServiceImage::isMacOSOwn(imagePath)) return std::nullopt;
  std::optional<std::string> id = DiskParser::wholeDiskPrefix(wholeDiskName.value_or(bsdName));
  if (!id) return std::nullopt;
  Connection connection = DiskParser::connection(PropertyList{PropertyList::Dictionary{}}, description);
  if (connection.kind == Connection::Kind::internalDisk) return std::nullopt;
  std::string name = helperkit::trimmingWhitespaceAndNewlines(description.text("DAMediaName").value_or(""));
  return ArrivingDisk{*id, name.empty() ? std::nullopt : std::optional(name), connection};
}

// The backend has to be owned by a shared_ptr: the streams, refreshes and hibernation questions
// take weak_from_this(), and attachImage() takes shared_from_this(), which throws on an object
// without such an owner.
std::shared_ptr<SystemBackend> SystemBackend::make(async::Runtime& runtime, Calls calls) {
  return std::shared_ptr<SystemBackend>(new SystemBackend(runtime, std::move(calls)));
}

// Collects everything that needs waiting or may fail, then hands it to merge(), which runs without
// suspending and so updates the remembered state in one go. Failed side queries cost their own
// details, not the whole list.
Task<std::vector<Volume>> SystemBackend::listVolumes() {
  std::vector<Volume> raw;
  if (calls_.volumeListing) {
    auto injected = co_await calls_.volumeListing();
    raw = std::move(injected);
  } else {
    auto listed = co_await systemListing(calls_.listing);
    raw = std::move(listed);
  }

  // Mount checks, index-aligned with the raw list (the reader answers only
  // for mounted module volumes whose id is a UUID).
  std::vector<std::optional<MountCheck>> checks;
  checks.reserve(raw.size());
  for (const Volume& v : raw) {
    bool eligible = isModuleType(v.fileSystemType) && v.state == MountState::mounted && UUID::parse(v.id);
    // An ineligible volume gets an empty entry too, since merge() finds a check by its index.
    checks.push_back(eligible ? calls_.mountCheckReader.read(v) : std::nullopt);
  }

  std::string fstab;
  if (calls_.fstabReader) {
    try {
      fstab = calls_.fstabReader();
    } catch (const std::exception&) {
      fstab.clear();  // an unreadable fstab counts as empty
    }
  }
  helperkit::MountPolicyStore store = calls_.mountPolicyStoreReader ? calls_.mountPolicyStoreReader()
                                                                    : helperkit::MountPolicyStore();

  std::map<std::string, std::string> images;
  bool anyImage = std::any_of(raw.begin(), raw.end(),
                              [](const Volume& v) { return v.connection.kind == Connection::Kind::diskImage; });
  if (anyImage && calls_.attachedImages) {
    try {
      auto found = co_await calls_.attachedImages();
      images = std::move(found);
    } catch (const async::CancellationError&) {
      // Cancellation has to leave the function here; treated as a failed query, it would let a
      // cancelled listing carry on.
      throw;
    } catch (const std::exception&) {
      images.clear();  // a failed image query gives no image paths
    }
  }

  std::map<std::string, std::string> candidates;  // id -> mounted type name
  if (calls_.mountedTypeName) {
    for (const Volume& v : raw) {
      // Asking for the mounted type needs a mount point, and module volumes need no search for a
      // foreign driver.
      if (v.state != MountState::mounted || !v.mountPoint || isModuleType(v.fileSystemType)) continue;
      std::optional<std::string> type = calls_.mountedTypeName(*v.mountPoint);
      // The comparison uses lowercase, but the name is stored as reported, because merge() uses it
      // as the key into the drivers.
      if (type && !builtInFileSystemTypes().count(asciiLowercased(*type))) candidates[v.id] = *type;
    }
  }
  std::map<std::string, ForeignNTFSDriver> drivers;
  if (!candidates.empty() && calls_.foreignDrivers) {
    try {
      auto found = co_await calls_.foreignDrivers();
      drivers = std::move(found);
    } catch (const async::CancellationError&) {
      throw;
    } catch (const std::exception&) {
      drivers.clear();
    }
  }
  co_return merge(raw, checks, fstab, store, images, candidates, drivers);
}

// Builds the final list from copies of the raw volumes and adds what earlier operations left
// behind: health, read-only reasons, repair marks and hibernation answers. It also writes some of
// that state, so it is not a pure function. checks must be as long as raw.
std::vector<Volume> SystemBackend::merge(const std::vector<Volume>& raw,
                                         const std::vector<std::optional<MountCheck>>& checks,
                                         const std::string& fstab, const helperkit::MountPolicyStore& store,
                                         const std::map<std::string, std::string>& images,
                                         const std::map<std::string, std::string>& candidates,
                                         const std::map<std::string, ForeignNTFSDriver>& drivers) {
  std::vector<Volume> out;
  std::set<std::string> seenOther;
  for (size_t i = 0; i < raw.size(); i++) {
    Volume v = raw[i];
    bool module = isModuleType(v.fileSystemType);
    // The same APFS volume reported twice: only the first is kept.  Module
    // volumes that share an id are distinct disks and all stay.
    if (!module && !seenOther.insert(v.id).second) continue;
    // The index counts skipped entries too, so it must not be replaced by the position in the
    // result.
    v.mountCheck = checks[i];
    // Two lookups in a row: the volume's id gives the mounted type name, and that name gives the
    // driver. If either one fails, the volume keeps the file system name from the listing.
    if (auto c = candidates.find(v.id); c != candidates.end()) {
      if (auto d = drivers.find(c->second); d != drivers.end()) {
        v.foreignDriver = d->second;
        v.fileSystem = "NTFS";
      }
    }
    v.mountPolicy = MountPolicy::readWrite;
    // Stored policies are looked up for module volumes whose id is a UUID; others stay at
    // read-write, as does a volume whose lookup throws.
    if (module && UUID::parse(v.id)) {
      try {
        v.mountPolicy = store.effectivePolicyFor(v.id, [&fstab] { return fstab; });
      } catch (const std::exception&) {
        v.mountPolicy = MountPolicy::readWrite;
      }
    }
    if (v.connection.kind == Connection::Kind::diskImage) {
      auto img = images.find(v.device);
      // Falls back from the volume's own device to its disk. With an image stored under disk5, a
      // volume on disk5s1 whose physical disk is disk5 is found on the second try.
      if (img == images.end() && v.physicalDisk) img = images.find(*v.physicalDisk);
      v.imagePath = img == images.end() ? std::nullopt : std::optional(img->second);
    }
    if (auto h = verifiedHealth.find(v.id); h != verifiedHealth.end()) {
      v.health = h->second.first;
      v.checkedAt = h->second.second;
    }
    // A reason lasts only as long as the volume is listed as mounted read-only. Once it is seen
    // unmounted, writable or without a known access, the text is dropped, so that a later
    // read-only mount does not show an old one.
    if (v.state != MountState::mounted || v.access != Access::readOnly) {
      readOnlyReasons.erase(v.id);
    } else if (auto r = readOnlyReasons.find(v.id); r != readOnlyReasons.end()) {
      v.roReason = r->second;
    }
    // The position matters: the hibernation hint replaces a read-only reason set above, and a
    // hibernation issue set here keeps the repair mark below from taking its place.
    applyHibernation(v);
    if (needsRepair.count(v.id) && v.state != MountState::mounted && !v.issue) v.issue = Issue::needsRepair;
    // This test has to come after the image path was filled in above.
    if (ServiceImage::isMacOSOwn(v.imagePath)) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Registers the observer, makes sure the watcher runs and schedules a listing, so a new observer
// gets its first list after the refresh delay without waiting for a disk change. The same refresh
// goes to the other volume observers as well.
AsyncStream<std::vector<Volume>> SystemBackend::observeVolumes() {
  std::string key = randomUUIDText();
  std::weak_ptr<SystemBackend> weak = weak_from_this();
  async::Executor& ex = runtime().executor();
  auto stream = AsyncStream<std::vector<Volume>>::make(ex, [&](const auto& c) {
    continuations_[key] = c;
    c.onTermination([weak, key, &ex] {
      // The removal is posted, so the map is not changed from inside the terminating call. The
      // weak pointer keeps an open stream from holding the backend alive; the executor is held by
      // reference and must outlive the stream.
      ex.post([weak, key] {
        if (auto self = weak.lock()) {
          self->continuations_.erase(key);
          self->stopWatchingIfIdle();
        }
      });
    });
  });
  startWatchingIfNeeded();
  // Has to follow the registration above, because scheduleRefresh() starts nothing while there are
  // no volume observers.
  scheduleRefresh();
  return stream;
}

// Works like observeVolumes() but schedules no listing: these observers hear only events that come
// in after they joined.
AsyncStream<DiskArrivalEvent> SystemBackend::observeDiskArrivals() {
  std::string key = randomUUIDText();
  std::weak_ptr<SystemBackend> weak = weak_from_this();
  async::Executor& ex = runtime().executor();
  auto stream = AsyncStream<DiskArrivalEvent>::make(ex, [&](const auto& c) {
    arrivalContinuations_[key] = c;
    c.onTermination([weak, key, &ex] {
      ex.post([weak, key] {
        if (auto self = weak.lock()) {
          self->arrivalContinuations_.erase(key);
          self->stopWatchingIfIdle();
        }
      });
    });
  });
  startWatchingIfNeeded();
  return stream;
}

void SystemBackend::startWatchingIfNeeded() {
  // One watcher serves both kinds of stream. None is started when the listing is injected, when
  // one is already running or when there is no way to make one.
  if (calls_.volumeListing || watcher_ || !calls_.makeWatcher) return;
  std::weak_ptr<SystemBackend> weak = weak_from_this();
  async::Executor& ex = runtime().executor();
  watcher_ = calls_.makeWatcher([weak, &ex](std::optional<DiskArrivalEvent> event) {
    // Moves the event over to the executor, where the rest of the backend's stream state is
    // handled, and drops it if the backend has gone by then.
    ex.post([weak, event = std::move(event)] {
      if (auto self = weak.lock()) self->diskChanged(event);
    });
  });
}

void SystemBackend::stopWatchingIfIdle() {
  // Either kind of observer is enough to keep the watcher. When the last one leaves, a refresh
  // still waiting is cancelled too, as nobody would receive its list.
  if (!continuations_.empty() || !arrivalContinuations_.empty()) return;
  watcher_.reset();
  refreshTask_.cancel();
}

// A change without an event still leads to a new listing; only the arrival observers are passed
// over.
void SystemBackend::diskChanged(std::optional<DiskArrivalEvent> event) {
  if (event) {
    for (const auto& [key, c] : arrivalContinuations_) c.yield(*event);
  }
  scheduleRefresh();
}

// Replaces a refresh that has not finished, so a burst of changes ends in one listing: calls at 0,
// 0.1 and 0.2 s lead to a single listing that starts at about 0.35 s.
void SystemBackend::scheduleRefresh() {
  refreshTask_.cancel();
  if (continuations_.empty()) return;
  refreshTask_ = async::spawn(runtime(), refreshAfterDelay(weak_from_this()));
}

Task<void> SystemBackend::refreshAfterDelay(std::weak_ptr<SystemBackend> weak) {
  try {
    co_await async::sleepFor(async::seconds(0.15));
  } catch (const async::CancellationError&) {
    co_return;
  }
  // Until here the task held the backend weakly, so the delay does not prolong its life. From here
  // on the strong pointer keeps it alive until the listing is done.
  std::shared_ptr<SystemBackend> self = weak.lock();
  if (!self) co_return;
  std::vector<Volume> list;
  try {
    auto listed = co_await self->listVolumes();
    list = std::move(listed);
  } catch (const std::exception&) {
    co_return;  // a failed listing yields nothing; observers keep their last list
  }
  async::TaskContext& ctx = co_await async::currentTask();
  // A refresh cancelled during its listing must stay silent, since its list may be older than the
  // one from the refresh that replaced it.
  if (ctx.isCancelled()) co_return;
  // Loops over a copy, so an observer may come or go during a yield without invalidating the
  // iterator.
  auto targets = self->continuations_;
  for (const auto& [key, c] : targets) c.yield(list);
}

Date SystemBackend::now() const {
  return Date(std::chrono::duration<double>(runtime().clock().wallNow().time_since_epoch()));
}

namespace {

// diskN or diskNsM, one to four digits each.
bool isHibernationDeviceName(const std::string& device) {
  // Returns the position after a run of one to four digits, or npos. It reads up to five digits so
  // that a run that is too long shows: 12345 gives a length of 5 and is refused.
  auto digitsEnd = [&](size_t at) {
    size_t end = at;
    while (end < device.size() && end - at < 5 && device[end] >= '0' && device[end] <= '9') end++;
    return end == at || end - at > 4 ? std::string::npos : end;
  };
  if (device.rfind("disk", 0) != 0) return false;
  // Starts after the four letters of disk. For disk12s3 the first run ends at 6, on the s, and the
  // second ends at 8, the full length, so the name is accepted. For disk2s1s1 the second run ends
  // at 7 of 9, so it is refused.
  size_t end = digitsEnd(4);
  if (end == device.size()) return true;
  // npos has to be ruled out before it is used as an index.
  if (end == std::string::npos || device[end] != 's') return false;
  return digitsEnd(end + 1) == device.size();
}

// These words become part of the hibernation key, so each state needs a different one. The return
// after the switch covers a value outside the enumeration.
const char* stateName(MountState state) {
  switch (state) {
    case MountState::mounted: return "mounted";
    case MountState::unmounted: return "unmounted";
    case MountState::unavailable: return "unavailable";
    case MountState::busy: return "busy";
  }
  return "unavailable";
}

}  // namespace

// Applies the last known answer at once and, when that answer no longer fits, asks again in the
// background. The new answer reaches observers through a later refresh. Volumes mounted with write
// access, or with no known access, are not asked about.
void SystemBackend::applyHibernation(Volume& v) {
  bool eligible = calls_.hibernationStateCall && isModuleType(v.fileSystemType) && !v.isLocked &&
                  isHibernationDeviceName(v.device) &&
                  (v.state == MountState::unmounted || (v.state == MountState::mounted && v.access == Access::readOnly));
  if (!eligible) {
    // Forgetting the entry makes the volume start afresh when it becomes eligible again, for
    // example when it is unmounted after a read-write mount.
    hibernation.erase(v.id);
    return;
  }
  // Records the circumstances of the question, such as disk4s1|mounted|ro, or disk4s1|unmounted|-
  // when there is no access. A different device, state or access makes the stored answer outdated.
  std::string key = v.device + "|" + stateName(v.state) + "|" +
                    (!v.access ? "-" : *v.access == Access::readWrite ? "rw" : "ro");
  auto stored = hibernation.find(v.id);
  // A stored hibernated answer is shown even if its key no longer matches, so the mark does not
  // vanish while a new question is running.
  if (stored != hibernation.end() && stored->second.state == HibernationState::hibernated) {
    if (!v.issue) v.issue = Issue::hibernated;
    v.roReason = std::string(kHibernationReadOnlyHint);
  }
  if (stored != hibernation.end() && stored->second.key == key) {
    // With the same key a definite answer stands for good, while an unknown one is asked again
    // once kHibernationRetrySeconds have passed.
    if (stored->second.state != HibernationState::unknown) return;
    if ((now() - stored->second.asked).count() < kHibernationRetrySeconds) return;
  }
  // The insert fails while a question about this id is still open, so a volume has at most one at
  // a time. askHibernation() takes the id out again.
  if (!hibernationAsking.insert(v.id).second) return;
  async::spawn(runtime(), askHibernation(weak_from_this(), calls_.hibernationStateCall, v.device, v.id, key));
}

// The arguments are taken by value because the coroutine outlives the call that spawned it, and
// the Volume they came from.
Task<void> SystemBackend::askHibernation(std::weak_ptr<SystemBackend> weak,
                                         std::function<helperkit::ToolCheck(const std::string&)> call,
                                         std::string device, std::string id, std::string key) {
  // Runs on a thread of its own, so it works on copies and does not touch the backend. An
  // exception becomes unknown, which applyHibernation() can retry later.
  std::function<HibernationState()> body = [call, device] {
    try {
      return hibernationState(call(device));
    } catch (const std::exception&) {
      return HibernationState::unknown;
    }
  };
  OnThread<HibernationState> work(std::move(body));
  HibernationState answer = co_await work;
  std::shared_ptr<SystemBackend> self = weak.lock();
  if (!self) co_return;
  self->hibernationAsking.erase(id);
  auto previous = self->hibernation.find(id);
  // Must be worked out before the assignment below overwrites the earlier entry.
  bool wasHibernated = previous != self->hibernation.end() && previous->second.state == HibernationState::hibernated;
  self->hibernation[id] = HibernationEntry{key, answer, self->now()};
  // Only a change to or from hibernated alters what the list shows. Going from unknown to not
  // hibernated needs no new listing.
  if ((answer == HibernationState::hibernated) != wasHibernated) self->scheduleRefresh();
}

// Operations not built yet refuse (OperationResult::notImplemented).
Task<AttachResult> SystemBackend::attachImage(std::string path) {
  if (!calls_.imageCommands.run) co_return AttachResult{OperationResult::notImplemented(), std::nullopt};
  // The strong reference keeps the backend alive for as long as the attach command may call for a
  // listing.
  std::shared_ptr<SystemBackend> self = shared_from_this();
  std::function<Task<std::vector<Volume>>()> list = [self] { return self->listVolumes(); };
  AttachResult result = co_await calls_.imageCommands.attach(std::move(path), std::move(list));
  co_return result;
}
// Makes do with one list command plus an image check and a description per physical disk. An empty
// optional means that no quick answer is available, while an empty vector is a valid answer
// without entries.
Task<std::optional<std::vector<QuickEntry>>> SystemBackend::quickListing() {
  if (calls_.quickListingCall) {
    auto injected = co_await calls_.quickListingCall();
    co_return injected;
  }
  if (calls_.volumeListing || !calls_.listing.run) co_return std::nullopt;
  std::optional<CommandOutput> out;
  try {
    auto listed = co_await calls_.listing.run(ReadCommand::list());
    out = std::move(listed);
  } catch (const async::CancellationError&) {
    throw;
  } catch (const std::exception&) {
    out.reset();
  }
  if (!out || out->code != 0) co_return std::nullopt;
  std::vector<QuickEntry> entries = DiskParser::quickEntries(out->data);
  // Volumes on the same disk share one lookup: three entries on disk4 lead to a single
  // description.
  std::map<std::string, std::optional<ArrivingDisk>> arrivals;  // by physical disk
  std::set<std::string> excluded;
  for (QuickEntry& e : entries) {
    auto known = arrivals.find(e.physicalDisk);
    if (known == arrivals.end()) {
      std::optional<ArrivingDisk> arrival;
      std::optional<std::string> image = calls_.diskImagePath ? calls_.diskImagePath(e.physicalDisk) : std::nullopt;
      if (ServiceImage::isMacOSOwn(image)) {
        excluded.insert(e.physicalDisk);
      } else if (calls_.listing.describe) {
        PropertyList description = calls_.listing.describe(e.physicalDisk);
        // Without any keys there is nothing to judge the connection by, so the entry is kept but
        // has no arrival.
        if (description.dictionary() && !description.dictionary()->keys.empty())
          arrival = arrivingDisk(e.physicalDisk, std::nullopt, description, std::nullopt);
      }
      // An empty result is stored as well, which keeps the disk from being looked up again for its
      // next entry.
      known = arrivals.emplace(e.physicalDisk, arrival).first;
    }
    e.arrival = known->second;
  }
  std::vector<QuickEntry> kept;
  for (QuickEntry& e : entries)
    if (!excluded.count(e.physicalDisk)) kept.push_back(std::move(e));
  co_return kept;
}

Task<std::vector<DriverInformation>> SystemBackend::engineInformation() { co_return std::vector<DriverInformation>{}; }
// Sets the text that mount() gives to a read-only mount of this volume. A mount does not use it
// up; it stays until a call without a reason removes it.
void SystemBackend::expectReadOnly(std::optional<std::string> reason, const Volume& volume) {
  if (reason) {
    expectedReadOnlyReasons[volume.id] = *reason;
  } else {
    expectedReadOnlyReasons.erase(volume.id);
  }
}

Task<OperationResult> SystemBackend::mount(Volume volume, FileSystemEngine engine, Access access, bool noReplay) {
  if (!isModuleType(volume.fileSystemType)) {
    if (!calls_.external.run) co_return OperationResult::notImplemented();
    OperationResult result = co_await calls_.external.runAction("mount", std::move(volume));
    co_return result;
  }
  // The hook as it is now: a later change does not redirect this mount.
  Callback hook = onMountPhase_;
  std::string id = volume.id;
  std::function<void(MountPhase)> onPhase = [hook, id](MountPhase p) {
    if (hook) hook(id, p);
  };
  bool readOnly = access == Access::readOnly;
  OperationResult result = co_await calls_.kext.mount(volume, engine, readOnly, noReplay, onPhase);
  // The mark is kept here because a listing cannot know about the failed mount. merge() shows it
  // while the volume is not mounted, and a later mount or a successful repair() clears it.
  if (result.code == MDCode::F101) needsRepair.insert(id);
  if (result.status == OperationStatus::success || result.status == OperationStatus::warning) {
    needsRepair.erase(id);
    if (result.status == OperationStatus::warning) {
      readOnlyReasons[id] = "Read & Write was requested, but the volume came up read-only.";
    } else if (readOnly) {
      // A reason announced through expectReadOnly() comes before the two general texts, and the
      // skipped journal replay before the plain choice.
      auto expected = expectedReadOnlyReasons.find(id);
      if (expected != expectedReadOnlyReasons.end()) {
        readOnlyReasons[id] = expected->second;
      } else if (noReplay) {
        readOnlyReasons[id] =
            "You chose read-only without replaying the Windows journal. Files last changed in Windows may look out of date.";
      } else {
        readOnlyReasons[id] = "You chose read-only access.";
      }
    }
  }
  co_return result;
}
Task<OperationResult> SystemBackend::unmount(Volume volume) {
  if (!isModuleType(volume.fileSystemType)) {
    if (!calls_.external.run) co_return OperationResult::notImplemented();
    OperationResult result = co_await calls_.external.runAction("unmount", std::move(volume));
    co_return result;
  }
  OperationResult result = co_await calls_.actions.unmount(volume);
  co_return result;
}
Task<OperationResult> SystemBackend::eject(Volume volume) {
  // Disk images take the external route even when they hold a module file system.
  if (!isModuleType(volume.fileSystemType) || volume.connection.kind == Connection::Kind::diskImage) {
    if (!calls_.external.run) co_return OperationResult::notImplemented();
    OperationResult result = co_await calls_.external.runAction("eject", std::move(volume));
    co_return result;
  }
  OperationResult result = co_await calls_.actions.eject(volume, false);
  co_return result;
}

Task<OperationResult> SystemBackend::eject(Volume volume, bool wholeDisk) {
  // A whole-disk eject does not look at the file system.
  if (wholeDisk && volume.connection.kind != Connection::Kind::diskImage) {
    OperationResult result = co_await calls_.actions.eject(volume, true);
    co_return result;
  }
  OperationResult result = co_await eject(std::move(volume));
  co_return result;
}
namespace {

// Closes the summary with a full stop where it lacks one, so Check failed becomes Check failed.
// The volume was left unmounted.
void leftUnmounted(OperationResult& r) {
  if (r.summary.empty() || r.summary.back() != '.') r.summary += ".";
  r.summary += " The volume was left unmounted.";
}

}  // namespace

// Verify: other file systems in place; a module volume mounted read-write is
// unmounted, checked, and mounted again with its engine and access when
// clean (left unmounted otherwise).
Task<OperationResult> SystemBackend::verify(Volume volume) {
  // Taken before any work starts, so the recorded check time is the start of the verification;
  // repair() records the time after its run.
  Date now(std::chrono::duration<double>(runtime().clock().wallNow().time_since_epoch()));
  if (!isModuleType(volume.fileSystemType)) {
    if (!calls_.maintenance.verifyOtherCall) co_return OperationResult::notImplemented();
    OperationResult r = co_await calls_.maintenance.verifyOther(volume);
    if (r.status == OperationStatus::success) verifiedHealth[volume.id] = {Health::noProblems, now};
    if (r.status == OperationStatus::warning) verifiedHealth[volume.id] = {Health::problems, now};
    co_return r;
  }
  if (!calls_.maintenance.verifyCall) co_return OperationResult::notImplemented();
  // Doubles as a flag: it holds a value, even an empty one, exactly when this call unmounted the
  // volume, and that decides whether a remount is considered.
  std::optional<std::string> unmountOutput;
  if (volume.state == MountState::mounted && volume.access != Access::readOnly) {
    OperationResult u = co_await calls_.actions.unmount(volume);
    if (u.status != OperationStatus::success) co_return u;
    unmountOutput = u.output;
  }
  OperationResult r = co_await calls_.maintenance.verify(volume);
  // Exit code and status have to agree, 0 with success or 4 with warning. Any other pair counts as
  // neither: the recorded health stays as it was, and a volume unmounted here is not mounted
  // again.
  bool clean = r.exitCode == 0 && r.status == OperationStatus::success;
  bool problems = r.exitCode == 4 && r.status == OperationStatus::warning;
  if (clean) verifiedHealth[volume.id] = {Health::noProblems, now};
  if (problems) verifiedHealth[volume.id] = {Health::problems, now};
  if (!unmountOutput) co_return r;
  r.output = *unmountOutput + "\n" + r.output;
  if (problems) {
    r.summary = "Problems found. The volume was left unmounted so it can be repaired.";
  } else if (clean) {
    Volume again = volume;
    again.state = MountState::unmounted;
    // Goes through the backend's own mount(), so the phase hook, the repair marks and the
    // read-only reasons are kept up to date. Where the engine or access was not known, kext and
    // read-write are used.
    OperationResult m = co_await mount(again, volume.mountedBy.value_or(FileSystemEngine::kext),
                                       volume.access.value_or(Access::readWrite), false);
    r.output += "\n" + m.output;
    if (m.status == OperationStatus::warning) {
      r.status = OperationStatus::warning;
      r.summary = "No problems found, but the volume came back read-only.";
    } else if (m.status != OperationStatus::success) {
      // The check itself passed, so the recorded health stays at no problems; only the result of
      // the operation is lowered to a warning.
      r.status = OperationStatus::warning;
      r.summary = "No problems found, but the volume could not be mounted again.";
    }
  } else {
    leftUnmounted(r);
  }
  co_return r;
}

Task<OperationResult> SystemBackend::repair(Volume volume) {
  if (!isModuleType(volume.fileSystemType)) co_return OperationResult::onlyNTFS();
  if (!calls_.maintenance.repairCall) co_return OperationResult::notImplemented();
  OperationResult r = co_await calls_.maintenance.repair(volume);
  Date now(std::chrono::duration<double>(runtime().clock().wallNow().time_since_epoch()));
  // Without a health update the earlier finding stays in place.
  if (r.healthUpdate) verifiedHealth[volume.id] = {*r.healthUpdate, now};
  if (r.status == OperationStatus::success) needsRepair.erase(volume.id);
  co_return r;
}

Task<OperationResult> SystemBackend::discardHibernation(Volume volume) {
  if (!isModuleType(volume.fileSystemType)) co_return OperationResult::onlyNTFS();
  if (!calls_.maintenance.discardHibernationCall) co_return OperationResult::notImplemented();
  std::optional<std::string> unmountOutput;
  // Unlike verify(), this unmounts a volume mounted read-only as well, and does not mount it again
  // afterwards.
  if (volume.state == MountState::mounted) {
    OperationResult u = co_await calls_.actions.unmount(volume);
    if (u.status != OperationStatus::success) co_return u;
    unmountOutput = u.output;
  }
  Volume unmounted = volume;
  // The copy describes the volume as it is after the unmount, since the argument still says
  // mounted.
  unmounted.state = MountState::unmounted;
  unmounted.access.reset();
  OperationResult r = co_await calls_.maintenance.discardHibernation(unmounted);
  // Dropped whatever the outcome, so the old answer is not applied to the next listing and the
  // volume is asked about again.
  hibernation.erase(volume.id);
  if (unmountOutput && !unmountOutput->empty()) {
    r.output = *unmountOutput + "\n" + r.output;
    if (r.status != OperationStatus::success) leftUnmounted(r);
  }
  co_return r;
}
// The three erase operations pass their arguments on, and each refuses on the absence of its own
// call, so one can be available without the others.
Task<OperationResult> SystemBackend::erase(Volume volume, std::string name, EraseFormat format) {
  if (!calls_.erase.eraseCall) co_return OperationResult::notImplemented();
  OperationResult result = co_await calls_.erase.erase(std::move(volume), std::move(name), format);
  co_return result;
}

Task<OperationResult> SystemBackend::eraseAPFSVolume(Volume volume, std::string name, EraseFormat format) {
  if (!calls_.erase.eraseAPFSVolumeCall) co_return OperationResult::notImplemented();
  OperationResult result = co_await calls_.erase.eraseAPFSVolume(std::move(volume), std::move(name), format);
  co_return result;
}

Task<OperationResult> SystemBackend::eraseDisk(PhysicalDisk disk, std::string name, EraseFormat format,
                                               PartitionScheme scheme) {
  if (!calls_.erase.eraseDiskCall) co_return OperationResult::notImplemented();
  OperationResult result = co_await calls_.erase.eraseDisk(std::move(disk), std::move(name), format, scheme);
  co_return result;
}

Task<TimeMachineState> SystemBackend::timeMachineState() {
  if (calls_.timeMachineStateCall) {
    TimeMachineState state = co_await calls_.timeMachineStateCall();
    co_return state;
  }
  TimeMachineState state = co_await calls_.external.timeMachineState();
  co_return state;
}

Task<void> SystemBackend::reconcileFSBundle() {
  if (!calls_.reconcileFSBundleCall) co_return;
  // The copy lets the work on the other thread run without reaching into the backend's members.
  std::function<void()> call = calls_.reconcileFSBundleCall;
  std::function<bool()> body = [call] {
    call();
    // Gives OnThread a value to hand back; it says nothing about whether the call achieved
    // anything.
    return true;
  };
  OnThread<bool> work(std::move(body));
  co_await work;
}

Task<std::set<std::string>> SystemBackend::runningBackupVolumeIDs() {
  std::set<std::string> ids = co_await calls_.external.runningBackupVolumeIDs();
  co_return ids;
}

}  // namespace qm::core
