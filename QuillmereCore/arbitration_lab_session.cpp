/*
 * Plays the part of disk arbitration for a lab: mounts are put to the app for approval over a Unix
 * socket, and vanished disks are learnt from an event log. open() binds the socket in the state
 * folder and starts two threads. The listener turns one JSON line per connection into a disk,
 * posts it to the executor and waits for the handler's answer; the follower posts a disk for each
 * "disappeared" line. Handlers belong to the executor thread, while `stopping` is shared under the
 * mutex. The destructor joins both threads before it closes the socket.
 */
#include "QuillmereCore/arbitration_lab_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "QuillmereCore/lab_event_log_wake.h"
#include "QuillmereHelperKit/line_socket.h"
#include "QuillmereHelperKit/peer_credentials.h"
#include "platform/clock/clock.h"
#include "platform/mounts/mount_table.h"

namespace qm::core {

using helperkit::PropertyList;

// Owned by the session and both threads. Tasks posted to the executor hold it weakly, so one that
// runs after the session has gone does nothing.
struct LabArbitrationSession::Shared {
  async::Executor& executor;
  std::string folder;
  std::string socketPath;
  int listenFd = -1;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;  // guarded by mu
  LabEventLogWake logWake;  // the follower's; stop() from the destructor
  // Executor thread only.
  ApprovalHandler approval;
  DisappearedHandler disappeared;

  // logWake is built from the member `folder`, since `f` has been moved from; `folder` must
  // therefore stay declared before it.
  Shared(async::Executor& e, std::string f) : executor(e), folder(std::move(f)), logWake(folder, "events.jsonl") {}
};

namespace {

using clock::kNanosPerMilli;

uint64_t uptime() { return clock::SystemClock().UptimeNanos(); }

bool stopping(LabArbitrationSession::Shared& shared) {
  std::lock_guard<std::mutex> lock(shared.mu);
  return shared.stopping;
}

// diskN or diskNsM, 1 to 4 digits each: the only names a claim file takes.
bool isDeviceName(const std::string& name) {
  // Returns the end of the digits that begin at `at`, or npos for none or more than four. For
  // "disk4s2", digits(4) is 5, where the 's' stands, and digits(6) is 7, the full length.
  // "disk12345" gives npos and is refused.
  auto digits = [&](size_t at) {
    size_t end = at;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    return end == at || end - at > 4 ? std::string::npos : end;
  };
  if (name.rfind("disk", 0) != 0) return false;
  size_t end = digits(4);
  if (end == name.size()) return true;
  return end != std::string::npos && name[end] == 's' && digits(end + 1) == name.size();
}

// Keeps booleans, integers and strings and drops other values. Anything but an object gives an
// empty dictionary. Keys and values are parallel lists, so both must grow together.
PropertyList fromJson(const nlohmann::json& j) {
  PropertyList::Dictionary d;
  if (!j.is_object()) return PropertyList{std::move(d)};
  for (auto it = j.begin(); it != j.end(); ++it) {
    const nlohmann::json& v = it.value();
    if (v.is_boolean()) {
      d.keys.push_back(it.key());
      d.values.push_back(PropertyList{v.get<bool>()});
    } else if (v.is_number_integer()) {
      d.keys.push_back(it.key());
      d.values.push_back(PropertyList{v.get<int64_t>()});
    } else if (v.is_string()) {
      d.keys.push_back(it.key());
      d.values.push_back(PropertyList{v.get<std::string>()});
    }
  }
  return PropertyList{std::move(d)};
}

// Reads to the end of the stream instead of asking for a size, since files under /proc report
// none. A file that cannot be opened gives an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LabDisk final : public ArbitrationDisk, public std::enable_shared_from_this<LabDisk> {
 public:
  LabDisk(std::string device, std::string blockDevice, PropertyList description, std::shared_ptr<LabDisk> whole)
      : device_(std::move(device)),
        blockDevice_(std::move(blockDevice)),
        description_(std::move(description)),
        whole_(std::move(whole)) {}
  std::optional<std::string> bsdName() const override { return device_; }
  std::optional<PropertyList> description() const override {
    // A fresh copy per call: the mount point is looked up anew each time, and earlier paths do not
    // pile up in description_.
    PropertyList d = description_;
    std::string point =
        LabArbitrationSession::mountPointIn(readAll("/proc/self/mountinfo"), blockDevice_, device_);
    if (!point.empty() && d.dictionary()) {
      auto* dict = std::get_if<PropertyList::Dictionary>(&d.value);
      dict->keys.push_back("DAVolumePath");
      dict->values.push_back(PropertyList{point});
    }
    return d;
  }
  std::shared_ptr<ArbitrationDisk> wholeDisk() const override {
    if (whole_) return whole_;
    return std::const_pointer_cast<LabDisk>(shared_from_this());  // a whole disk is its own
  }

 private:
  std::string device_, blockDevice_;
  PropertyList description_;
  std::shared_ptr<LabDisk> whole_;
};

std::shared_ptr<LabDisk> makeDisk(std::string device, std::string blockDevice, PropertyList description,
                                  std::shared_ptr<LabDisk> whole) {
  // wholeDisk() uses shared_from_this(), which needs the object to be owned by a shared_ptr.
  return std::make_shared<LabDisk>(std::move(device), std::move(blockDevice), std::move(description),
                                   std::move(whole));
}

// Answers one approval request on `fd`.
void serveRequest(const std::shared_ptr<LabArbitrationSession::Shared>& shared, helperkit::LineSocket& socket) {
  // Only root (the lab's system mount) or this process's own user may ask.
  auto peer = helperkit::PeerCredentialSource::system().peerOf(socket.fd());
  if (!peer || (peer->uid != 0 && peer->uid != geteuid())) return;
  const auto& env = helperkit::LineSocketEnv::system();
  std::string line;
  try {
    // Requests are served one after another on the listener thread, so a silent client may hold it
    // for 2 s at most.
    line = socket.readLine(env.deadlineAfter(2.0));
  } catch (const helperkit::LineSocketError&) {
    return;
  }
  auto j = nlohmann::json::parse(line, nullptr, false);
  // Parsing without exceptions turns bad text into a value that is not an object. A missing
  // "device" becomes null, which is not a string, so it is refused as well.
  if (!j.is_object() || !j["device"].is_string()) return;
  std::string device = j["device"].get<std::string>();
  if (!isDeviceName(device)) return;
  // Read field by field: a field of the wrong type must not throw on this
  // thread (that would end the process).
  std::string block = j["blockDevice"].is_string() ? j["blockDevice"].get<std::string>() : "";
  // The search starts at 4 to pass the 's' in "disk". "disk4s2" gives "disk4"; "disk4" has no
  // further 's' and gives itself, which marks it as a whole disk.
  std::string wholeName = device.substr(0, device.find('s', 4));
  auto whole = wholeName == device ? nullptr : makeDisk(wholeName, "", fromJson(j["wholeDescription"]), nullptr);
  PropertyList description = fromJson(j["description"]);
  if (!whole) {
    // A whole disk: its own description carries the device's facts too.
    auto merged = fromJson(j["wholeDescription"]);
    auto* into = std::get_if<PropertyList::Dictionary>(&merged.value);
    auto* from = std::get_if<PropertyList::Dictionary>(&description.value);
    for (size_t i = 0; into && from && i < from->keys.size(); ++i) {
      into->keys.push_back(from->keys[i]);
      into->values.push_back(from->values[i]);
    }
    description = std::move(merged);
  }
  auto disk = makeDisk(device, block, std::move(description), whole);

  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;                  // guarded by mu
    std::optional<MountDissent> dissent;  // guarded by mu
  };
  // Shared with the posted task, because this thread may stop waiting while the task has yet to
  // write its answer.
  auto answer = std::make_shared<Answer>();
  std::weak_ptr<LabArbitrationSession::Shared> weak = shared;
  shared->executor.post([weak, disk, answer] {
    std::optional<MountDissent> result;
    // Without a session or a handler the result stays none, which is an approval.
    if (auto s = weak.lock(); s && s->approval) result = s->approval(disk);
    std::lock_guard<std::mutex> lock(answer->mu);
    answer->dissent = std::move(result);
    answer->ready = true;
    answer->cv.notify_all();
  });
  nlohmann::json reply = {{"dissent", false}};
  {
    std::unique_lock<std::mutex> lock(answer->mu);
    // Waits up to 2 s for the executor. If no answer is ready by then, the reply keeps its
    // "dissent": false.
    clock::SystemClock().WaitUntil(lock, answer->cv, uptime() + 2000 * kNanosPerMilli,
                                   [&] { return answer->ready; });
    if (answer->ready && answer->dissent)
      reply = {{"dissent", true}, {"status", answer->dissent->status}, {"message", answer->dissent->message}};
  }
  try {
    socket.writeLine(reply.dump(), env.deadlineAfter(2.0));
  } catch (const helperkit::LineSocketError&) {
    // The asker left: it counts the mount as approved.
  }
}

void listen(std::shared_ptr<LabArbitrationSession::Shared> shared) {
  while (!stopping(*shared)) {
    // The 100 ms limit lets an idle listener notice `stopping` soon; nothing else wakes it.
    pollfd p{shared->listenFd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(shared->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    helperkit::LineSocket socket(fd);
    serveRequest(shared, socket);
  }
}

// `offset` is the position after the last complete line. The file is opened anew on each pass, so
// a log that does not exist yet is picked up once it appears.
void follow(std::shared_ptr<LabArbitrationSession::Shared> shared, uint64_t offset) {
  std::string path = shared->folder + "/events.jsonl";
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      in.seekg(std::streamoff(offset));
      std::string line;
      // Reaching the end of the file means the line has no newline yet. It is left alone and
      // offset stays put, so the next wake reads it again in full.
      while (std::getline(in, line) && !in.eof()) {
        // Counted before the line is looked at, with 1 for the newline, so an unusable line is
        // passed over once and not read again.
        offset += line.size() + 1;
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || j["event"] != "disappeared" || !j["device"].is_string()) continue;
        std::string device = j["device"].get<std::string>();
        if (!isDeviceName(device)) continue;
        std::weak_ptr<LabArbitrationSession::Shared> weak = shared;
        shared->executor.post([weak, device] {
          auto s = weak.lock();
          if (s && s->disappeared) s->disappeared(makeDisk(device, "", PropertyList{PropertyList::Dictionary{}}, nullptr));
        });
      }
    }
    // A write to the log wakes the follower (no periodic look).
    if (shared->logWake.wait() == LabEventLogWake::Woken::stopped || stopping(*shared)) return;
  }
}

}  // namespace

// Gives the first mount whose source is the block device or /dev/<device>, or an empty string if
// there is none. An empty block device is not compared.
std::string LabArbitrationSession::mountPointIn(std::string_view mountinfo, const std::string& blockDevice,
                                                const std::string& device) {
  for (const mounts::MountEntry& m : mounts::ParseMountInfo(mountinfo)) {
    if ((!blockDevice.empty() && m.mountedFrom == blockDevice) || m.mountedFrom == "/dev/" + device) return m.mountedOn;
  }
  return "";
}

// Returns null and fills `error` on failure. The threads start last, when nothing after them can
// fail and the session is there to join them.
std::unique_ptr<LabArbitrationSession> LabArbitrationSession::open(async::Executor& executor,
                                                                   const std::string& stateFolder,
                                                                   std::string* error) {
  struct stat st;
  if (stat(stateFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = stateFolder + " is not a folder";
    return nullptr;
  }
  auto shared = std::make_shared<Shared>(executor, stateFolder);
  std::string approvers = stateFolder + "/approvers";
  mkdir(approvers.c_str(), 0700);
  shared->socketPath = approvers + "/app-" + std::to_string(getpid()) + ".sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path exactly as long as sun_path is refused.
  if (shared->socketPath.size() >= sizeof address.sun_path) {
    *error = shared->socketPath + ": path too long for a socket";
    return nullptr;
  }
  std::memcpy(address.sun_path, shared->socketPath.c_str(), shared->socketPath.size() + 1);
  shared->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  unlink(shared->socketPath.c_str());  // one of an earlier process with this id
  if (shared->listenFd < 0 || bind(shared->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(shared->listenFd, 8) != 0) {
    *error = shared->socketPath + ": " + std::strerror(errno);
    if (shared->listenFd >= 0) close(shared->listenFd);
    return nullptr;
  }
  chmod(shared->socketPath.c_str(), 0600);
  std::unique_ptr<LabArbitrationSession> session(new LabArbitrationSession(shared));
  struct stat log;
  // Following starts at the log's present end, so events written before the session opened are not
  // reported. Without a log it starts at 0.
  uint64_t offset = stat((stateFolder + "/events.jsonl").c_str(), &log) == 0 ? uint64_t(log.st_size) : 0;
  session->listener_ = std::thread(listen, shared);
  session->follower_ = std::thread(follow, shared, offset);
  return session;
}

LabArbitrationSession::LabArbitrationSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

LabArbitrationSession::~LabArbitrationSession() {
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stopping = true;
    shared_->cv.notify_all();
  }
  // Wakes the follower, which otherwise waits for the next write to the log. `stopping` is already
  // set by now, so it returns either way.
  shared_->logWake.stop();
  if (listener_.joinable()) listener_.join();
  if (follower_.joinable()) follower_.join();
  unlink(shared_->socketPath.c_str());
  // After the join, because the listener polls this descriptor until it ends.
  close(shared_->listenFd);
  shared_->approval = {};
  shared_->disappeared = {};
}

const std::string& LabArbitrationSession::socketPath() const { return shared_->socketPath; }

void LabArbitrationSession::setMountApproval(ApprovalHandler handler) { shared_->approval = std::move(handler); }

void LabArbitrationSession::setDiskDisappeared(DisappearedHandler handler) {
  shared_->disappeared = std::move(handler);
}

// Leaves a file named after the device with this process's id in it; claiming again overwrites it.
// A null disk or a name of another form is ignored, so the name cannot lead out of the folder.
void LabArbitrationSession::claim(const std::shared_ptr<ArbitrationDisk>& disk) {
  auto device = disk ? disk->bsdName() : std::nullopt;
  if (!device || !isDeviceName(*device)) return;
  std::string folder = shared_->folder + "/claims";
  mkdir(folder.c_str(), 0700);
  std::ofstream(folder + "/" + *device, std::ios::trunc) << getpid() << "\n";
}

void LabArbitrationSession::unclaim(const std::shared_ptr<ArbitrationDisk>& disk) {
  auto device = disk ? disk->bsdName() : std::nullopt;
  if (!device || !isDeviceName(*device)) return;
  unlink((shared_->folder + "/claims/" + *device).c_str());
}

}  // namespace qm::core
