/*
 * Connects a BootHold to the disk service's socket and event log, and carries out the mounts it
 * releases. serve() accepts connections and answer() puts each request to the hold; watch()
 * applies new events and then ticks, so disappearances already logged are known before a release.
 * A release inside tick() starts one thread per name, running requestMount(). start() fills in all
 * members before it starts the threads, and withdraw() joins both loops before it closes what they
 * use.
 */
#include "QuillmereHelper/boot_hold_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "QuillmereHelper/disk_facts.h"
#include "QuillmereHelper/fskit_mount.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/line_socket.h"
#include "QuillmereHelperKit/peer_credentials.h"
#include "platform/clock/clock.h"

namespace qm::helper {

namespace {

constexpr double kAnswerLimit = 3;  // the disk service itself waits 3 s
// Also the longest idle wait of either loop before it looks at stopped_ again.
constexpr double kPoll = 0.1;

double monotonicSeconds() { return double(clock::SystemClock().UptimeNanos()) / 1e9; }

// A missing key, a value of another type and a line that was not JSON all give "". contains()
// comes first because operator[] on a const object must not be asked for a missing key.
std::string textOf(const helperkit::Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

HoldDisk holdDiskOf(const std::string& name, const helperkit::Json& description) {
  HoldDisk d;
  d.bsdName = name;
  // Without the key the kind stays none, which approveMount() treats as not NTFS.
  if (description.is_object() && description.contains("DAVolumeKind") && description["DAVolumeKind"].is_string())
    d.volumeKind = description["DAVolumeKind"].get<std::string>();
  d.deviceProtocol = textOf(description, "DADeviceProtocol");
  d.deviceModel = textOf(description, "DADeviceModel");
  d.mediaName = textOf(description, "DAMediaName");
  d.mounted = !textOf(description, "DAVolumePath").empty();
  return d;
}

}  // namespace

std::optional<HoldApprovalRequest> parseHoldApprovalRequest(const std::string& line) {
  // The false makes malformed input a discarded value instead of an exception.
  helperkit::Json j = helperkit::Json::parse(line, nullptr, false);
  std::string device = textOf(j, "device");
  // On this non-const object operator[] adds a null for a missing key, so an absent description
  // fails is_object() like one of the wrong type.
  if (!isDeviceName(device) || !j["description"].is_object() || !j["wholeDescription"].is_object())
    return std::nullopt;
  std::string whole = wholeDiskName(device).value_or(device);
  return HoldApprovalRequest{holdDiskOf(device, j["description"]), holdDiskOf(whole, j["wholeDescription"])};
}

BootHoldService::BootHoldService(HelperServer& server, const ToolRunner& runner, const HelperLog& log,
                                 std::string folder, BootHoldTiming timing)
    : server_(server), runner_(runner), log_(log), folder_(std::move(folder)), timing_(timing) {}

std::unique_ptr<BootHoldService> BootHoldService::start(HelperServer& server, const ToolRunner& runner,
                                                        const HelperLog& log, const std::string& arbitrationFolder,
                                                        BootHoldTiming timing) {
  // Plain new because the constructor is private. On an early return the destructor runs stop(),
  // which finds no threads and listener_ at -1 and so leaves the socket path alone.
  std::unique_ptr<BootHoldService> s(new BootHoldService(server, runner, log, arbitrationFolder, timing));
  auto fail = [&log](const std::string& why) -> std::unique_ptr<BootHoldService> {
    log.write("boot hold: not started: " + why);
    return nullptr;
  };
  const std::string approvers = arbitrationFolder + "/approvers";
  if (::mkdir(approvers.c_str(), 0755) != 0 && errno != EEXIST) return fail(approvers + ": " + std::strerror(errno));
  s->socketPath_ = approvers + "/quillmere-helper.sock";
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing NUL: sun_path has 108 bytes on Linux, so 107 characters
  // are the most that fit. The copy below takes the NUL along.
  if (s->socketPath_.size() >= sizeof addr.sun_path) return fail(s->socketPath_ + ": the path is too long");
  std::memcpy(addr.sun_path, s->socketPath_.c_str(), s->socketPath_.size() + 1);
  // A socket a previous run left is replaced; anything else at the path is
  // not ours to remove.
  struct stat st;
  if (::lstat(s->socketPath_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(s->socketPath_ + ": not a socket");
    ::unlink(s->socketPath_.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // bind() creates the socket file under the umask, so 0177 gives it mode 0600 from the first
  // moment. The umask belongs to the whole process and is put back at once.
  mode_t old = ::umask(0177);
  int bound = ::bind(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::umask(old);
  if (bound != 0 || ::listen(fd, 16) != 0) {
    // bind() worked, so it was listen() that failed and errno is its own; the saved value is from
    // before.
    if (bound == 0) err = errno;
    ::close(fd);
    return fail(s->socketPath_ + ": " + std::strerror(err));
  }
  // From here on the destructor closes the descriptor and removes the socket file.
  s->listener_ = fd;
  {
    // Opened at its end, so tellg() is the size and earlier events are skipped. Without the file
    // the offset stays 0, and a log made later is read from its start.
    std::ifstream events(arbitrationFolder + "/events.jsonl", std::ios::binary | std::ios::ate);
    if (events) s->eventsOffset_ = uint64_t(std::streamoff(events.tellg()));
  }

  const HelperConfiguration& config = server.configuration();
  BootHoldTools t;
  t.consoleUser = [path = config.consolePath] { return consoleUserID(path); };
  t.moduleEnabled = [uid = config.allowedUID, report = config.fskitModuleReportPath] {
    return isModuleEnabledFor(uid, report);
  };
  t.updating = [&server] { return server.watchSnapshot().updating; };
  // Fills in only the name and the mounted state, as release() looks at nothing else.
  t.find = [&config](const std::string& name) -> std::optional<HoldDisk> {
    if (!config.volumeInfo) return std::nullopt;
    std::optional<helperkit::PropertyList> info = config.volumeInfo(name, 30);
    if (!info) return std::nullopt;
    HoldDisk d;
    d.bsdName = name;
    d.mounted = !info->text("MountPoint").value_or("").empty();
    return d;
  };
  BootHoldService* self = s.get();
  // Called from tick() on the watch thread. The mount gets a thread of its own, so a slow one does
  // not hold up the events. `self` stays valid because stop() joins these threads before the
  // object goes.
  t.requestMount = [self](const std::string& name) {
    std::lock_guard<std::mutex> g(self->mountsLock_);
    self->mounts_.emplace_back([self, name] { self->requestMount(name); });
  };
  t.log = [&log](const std::string& line) { log.write(line); };
  t.releaseDelay = timing.releaseDelay;
  // Must stand before the threads start, as both use hold_ without a check.
  s->hold_ = std::make_unique<BootHold>(std::move(t));
  s->server_thread_ = std::thread([self] { self->serve(); });
  s->watch_thread_ = std::thread([self] { self->watch(); });
  return s;
}

BootHoldService::~BootHoldService() { stop(); }

// The joins come before the close because serve() polls listener_. Calling it again is harmless:
// joined threads are no longer joinable, and -1 keeps it from removing a socket that a later
// service made at the same path.
void BootHoldService::withdraw() {
  std::lock_guard<std::mutex> g(stopLock_);
  stopped_ = true;
  if (server_thread_.joinable()) server_thread_.join();
  if (watch_thread_.joinable()) watch_thread_.join();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
    ::unlink(socketPath_.c_str());
  }
}

void BootHoldService::stop() {
  withdraw();
  // The watch has ended, so no mount request is added any more.
  std::vector<std::thread> mounts;
  {
    std::lock_guard<std::mutex> g(mountsLock_);
    mounts.swap(mounts_);
  }
  for (std::thread& t : mounts) t.join();
}

void BootHoldService::serve() {
  while (!stopped_) {
    struct pollfd p = {listener_, POLLIN, 0};
    // A timeout and an error both lead back to the test of stopped_.
    if (::poll(&p, 1, int(kPoll * 1000)) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One at a time, as the disk service's callbacks arrive on one queue.
    answer(fd);
  }
}

void BootHoldService::answer(int fd) {
  helperkit::LineSocket socket(fd);
  auto peer = helperkit::PeerCredentialSource::system().peerOf(fd);
  if (!peer || peer->uid != 0) return;  // closed unanswered: the service approves
  const auto& env = helperkit::LineSocketEnv::system();
  try {
    // One deadline for reading and writing, so the whole exchange, not each half, has 3 s.
    uint64_t deadline = env.deadlineAfter(kAnswerLimit);
    std::string line = socket.readLine(deadline);
    std::optional<HoldApprovalRequest> request = parseHoldApprovalRequest(line);
    // A line that is no valid request gives false, so that mount is approved and nothing is held.
    bool dissent = request && hold_->approveMount(request->disk, request->whole);
    helperkit::Json reply = {{"dissent", dissent}};
    if (dissent) {
      reply["status"] = kNotPermitted;
      reply["message"] = BootHold::kDissent;
    }
    socket.writeLine(reply.dump(), deadline);
  } catch (const helperkit::LineSocketError&) {
    // The asker went or said nothing whole: nothing to answer.
  }
}

void BootHoldService::watch() {
  // Due at once, so the first tick does not wait a full interval.
  double next = monotonicSeconds();
  bool ticking = true;
  while (!stopped_) {
    followEvents();
    double now = monotonicSeconds();
    if (ticking && now >= next) {
      // After the release the loop goes on following events, but ticks no more.
      ticking = hold_->tick(now);
      // Counted from this tick, not from when it was due: one due at 10 but run at 13 is followed
      // at 15 with a 2 s interval, not by a burst of missed ones.
      next = now + timing_.tick;
    }
    pauseSeconds(kPoll);
  }
}

// Opens the log anew each round and reads from eventsOffset_, which moves only past complete
// lines.
void BootHoldService::followEvents() {
  std::ifstream in(folder_ + "/events.jsonl", std::ios::binary | std::ios::ate);
  if (!in) return;
  uint64_t size = uint64_t(std::streamoff(in.tellg()));
  // For example, an offset of 500 with a size of 120 restarts at 0.
  if (size < eventsOffset_) eventsOffset_ = 0;  // the log was started anew
  in.seekg(std::streamoff(eventsOffset_));
  std::string line;
  while (std::getline(in, line)) {
    // getline() reached the end without a newline. The offset stays at the start of this line, so
    // the next round reads it whole.
    if (in.eof()) break;  // a line still being written
    // The 1 is the newline getline() drops. A line that does not parse is counted as well and so
    // is passed over for good.
    eventsOffset_ += line.size() + 1;
    helperkit::Json j = helperkit::Json::parse(line, nullptr, false);
    if (textOf(j, "event") == "disappeared" && !textOf(j, "device").empty())
      hold_->diskDisappeared(textOf(j, "device"));
  }
}

// Claims the device, looks again whether the mount is still wanted, runs the tool and frees the
// claim.
void BootHoldService::requestMount(const std::string& name) {
  const HelperConfiguration& config = server_.configuration();
  {
    std::lock_guard<std::mutex> g(server_.lock());
    // A value here means the claim was refused, so this return has nothing to free.
    if (server_.claimDevicesLocked({name})) {
      log_.write("boot hold: skipped " + name + ", updating or busy");
      return;
    }
  }
  bool stuck = false;
  const std::string node = config.devicePrefix + name;
  struct stat st;
  // Checked again because the user may have logged out or the disk gone since the release.
  if (consoleUserID(config.consolePath) && ::stat(node.c_str(), &st) == 0) {
    bool mounted = false;
    if (config.mountTable) {
      // Compared with the full node path, prefix included. Without a mount table the volume counts
      // as not mounted.
      for (const MountEntry& m : config.mountTable()) mounted = mounted || m.device == node;
    }
    if (!mounted) {
      log_.write("boot hold: requesting DA mount " + name);
      std::vector<std::string> args = config.diskutil.arguments;
      args.insert(args.end(), {"mount", name});
      helperkit::ToolCheck run = runner_.runQuietly(config.diskutil.path, args, std::nullopt, kMountRequestLimit);
      stuck = run.stuck;
      log_.write("boot hold: DA mount request " + name + ": exit " +
                 (run.exitCode ? std::to_string(*run.exitCode) : std::string("none")));
    }
  }
  // Reached whether or not the tool ran, so a skipped mount frees its claim too; `stuck` passes on
  // what the runner reported.
  server_.releaseDevices({name}, nullptr, stuck);
}

}  // namespace qm::helper
