/*
 * Serves a Unix socket: each connection brings one request, which is checked, run and answered.
 * listen() prepares the socket and starts acceptLoop, which gives each admitted connection a
 * detached thread running handle(). There the request passes the guards in a fixed order before
 * dispatch(), and sendEvent logs a coded outcome and writes the answer. Connection threads
 * coordinate through fields under lock_: busy device names, the updating flag and the count of
 * running requests. The claim and begin functions test and change those fields in one locked step;
 * releaseDevices and endUpdateStep undo that.
 */
#include "QuillmereHelper/helper_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "QuillmereHelper/caller_trust.h"
#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelperKit/helper_protocol.h"

namespace qm::helper {

using helperkit::HelperAction;
using helperkit::HelperEvent;
using helperkit::HelperRequest;
using helperkit::LineSocket;
using helperkit::LineSocketEnv;
using helperkit::MDCode;

namespace {

constexpr int kBacklog = 16;
// Without clients the loop rereads stopped_ about this often, so it bounds how long stop() waits
// for an idle accept thread.
constexpr int kAcceptPollMs = 200;
// Write limit for refusals sent before a complete request line has arrived. One of them is written
// on the accept thread, where a slow reader holds up new clients for as long as the write may
// take.
constexpr double kEarlyRefusalSeconds = 0.2;

double wallSeconds(clock::Clock& c) { return static_cast<double>(c.WallNanos()) / 1e9; }

// Actions whose caller code is not checked (a just-updated app must still
// be able to finish an update, and status and watch reveal nothing).
bool codeCheckExempt(HelperAction a) {
  // The default is false, so a newly added action has its caller's code checked until it is listed
  // here.
  switch (a) {
    case HelperAction::status:
    case HelperAction::checkAuthorization:
    case HelperAction::selfUpdate:
    case HelperAction::restartForUpdate:
    case HelperAction::updateRehearse:
    case HelperAction::updateInstall:
    case HelperAction::updateStageLocal:
    case HelperAction::updateStageOffer:
    case HelperAction::installDriver:
    case HelperAction::installAddon:
    case HelperAction::removeAddon:
    case HelperAction::watch:
      return true;
    default:
      return false;
  }
}

// Actions dispatched without the updating guard and not counted.
bool dispatchedAtOnce(HelperAction a) {
  // The default is false, so a new action is counted, and refused during an update, until it is
  // listed here.
  switch (a) {
    case HelperAction::status:
    case HelperAction::checkAuthorization:
    case HelperAction::reportModuleEnabled:
    case HelperAction::diskInfo:
    case HelperAction::restartForUpdate:
    case HelperAction::watch:
      return true;
    default:
      return false;
  }
}

}  // namespace

// configuration_ is declared before spotlightPreferences_ and is therefore initialised first. The
// paths must come from the member, because the parameter has been moved from by then.
HelperServer::HelperServer(HelperConfiguration configuration, const ToolRunner& runner, const HelperLog& log,
                           LogRotation& rotation, const helperkit::PeerCredentialSource& peers,
                           const helperkit::CodeSignatures& signatures)
    : configuration_(std::move(configuration)),
      runner_(runner),
      log_(log),
      rotation_(rotation),
      peers_(peers),
      signatures_(signatures),
      startedAt_(wallSeconds(log.clock())),
      spotlightPreferences_(configuration_.spotlightStatePath, configuration_.spotlightLegacyStatePath) {}

HelperServer::~HelperServer() {
  // The accept thread holds a reference, so the last one is dropped here
  // only after stop() joined it, or before listen() started it.
  stop();
  // Still joinable if stop() ran on the accept thread, which cannot join itself. Destroying a
  // joinable std::thread would end the process through std::terminate.
  if (acceptThread_.joinable()) acceptThread_.detach();
}

void HelperServer::stop() {
  {
    // The scope ends before the join: the accept thread takes lock_ in isStopped(), so joining
    // with the lock held would deadlock.
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = true;
  }
  if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id()) acceptThread_.join();
}

bool HelperServer::isStopped() {
  std::lock_guard<std::mutex> g(lock_);
  return stopped_;
}

int HelperServer::connections() {
  std::lock_guard<std::mutex> g(lock_);
  return connections_;
}

int HelperServer::activeRequests() {
  std::lock_guard<std::mutex> g(lock_);
  return activeRequests_;
}

// ---------------------------------------------------------------- socket

void HelperServer::listen() {
  const std::string& path = configuration_.socketPath;
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path is refused like any other
  // non-socket. A leftover socket is removed because bind fails on a name that exists.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw HelperServerError(path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  bool root = ::geteuid() == 0;
  if (root) {
    size_t slash = path.rfind('/');
    // "/a/b.sock" gives "/a", "/b.sock" gives "/" and a bare "b.sock" gives ".".
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat fst;
    // 022 selects the write bits of group and others: mode 0755 passes, while 0775 leaves 020 and
    // is refused.
    if (::stat(folder.c_str(), &fst) != 0 || fst.st_uid != 0 || (fst.st_mode & 022) != 0) {
      throw HelperServerError("the folder " + folder + " must belong to root and be writable by root only");
    }
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw HelperServerError(std::strerror(errno));
  // Closes the descriptor before throwing. The argument is built before the call, so
  // strerror(errno) still describes the step that failed and not the close.
  auto fail = [&](const std::string& reason) {
    ::close(fd);
    throw HelperServerError(reason);
  };
  // The umask belongs to the whole process, so it is put back straight after the bind, ahead of
  // the checks that may throw.
  mode_t old = ::umask(077);
  // Two kinds of failure come back: no value when the path does not fit a socket address,
  // otherwise the errno of bind (0 on success), saved before the umask call.
  std::optional<int> bound = helperkit::withUnixAddress(path, [&](const struct sockaddr* a, socklen_t n) {
    return ::bind(fd, a, n) == 0 ? 0 : errno;
  });
  ::umask(old);
  if (!bound) fail("path too long");
  if (*bound != 0) fail(std::strerror(*bound));
  // Owner and mode are settled before ::listen. Until then a connect is refused, so no client gets
  // in under provisional rights.
  if (root && ::chown(path.c_str(), configuration_.allowedUID, 0) != 0) fail(std::strerror(errno));
  if (::chmod(path.c_str(), 0600) != 0) fail(std::strerror(errno));
  if (::listen(fd, kBacklog) != 0) fail(std::strerror(errno));
  // A client may vanish between poll and accept4. On a blocking socket accept4 would then wait for
  // the next one and the loop would miss stopped_.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail(std::strerror(errno));
  listener_ = fd;
  // The thread's own reference keeps the server alive while the loop runs. shared_from_this()
  // throws unless a shared_ptr already owns the server.
  acceptThread_ = std::thread([self = shared_from_this()] { self->acceptLoop(); });
}

void HelperServer::acceptLoop() {
  while (!isStopped()) {
    struct pollfd p = {listener_, POLLIN, 0};
    int r = ::poll(&p, 1, kAcceptPollMs);
    // A timeout, an interrupted poll and a wakeup without POLLIN all lead back to the stop check.
    if (r <= 0 || !(p.revents & POLLIN)) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    bool serve = false;
    {
      std::lock_guard<std::mutex> g(lock_);
      // The slot is taken here and not in the new thread, so a burst of connects cannot pass the
      // limit before their threads have started.
      if (connections_ < configuration_.maxConnections) {
        connections_++;
        serve = true;
      }
    }
    if (serve) {
      std::thread([self = shared_from_this(), fd] { self->serveConnection(fd); }).detach();
    } else {
      LineSocket sock(fd);
      sendEvent(HelperEvent::failure(MDCode::H109, "too many connections"), sock,
                LineSocketEnv::system().deadlineAfter(kEarlyRefusalSeconds), std::nullopt);
    }
  }
  ::close(listener_);
}

void HelperServer::serveConnection(int fd) {
  // The slot is held until handle() returns, log rotation included.
  handle(fd);
  std::lock_guard<std::mutex> g(lock_);
  connections_--;
}

// ---------------------------------------------------------------- intake

bool HelperServer::sendEvent(const HelperEvent& event, LineSocket& connection, uint64_t deadline,
                             const std::optional<std::string>& label) {
  // The logged text is the event's own error, else the tool's error, else its exit code, such as
  // "exit 3", or "exit none" when there is no code.
  if (event.code) {
    std::string text;
    if (event.error) {
      text = *event.error;
    } else if (event.tool) {
      text = event.tool->error ? *event.tool->error
                               : "exit " + (event.tool->exitCode ? std::to_string(*event.tool->exitCode) : "none");
    } else {
      text = "request failed";
    }
    std::string line = "[" + escapeLogMessage(*event.code) + "] " + logDate(log_.clock().WallNanos()) + " ";
    // The label can hold a device name taken from the request, so it is escaped like the text
    // before it joins the log line.
    if (label) line += escapeLogMessage(*label) + ": ";
    line += escapeLogMessage(text);
    log_.writeLine(line);
  }
  // An exception becomes false, so a failed write cannot skip the count and rotation steps that
  // follow in handle().
  try {
    connection.writeLine(event.encode(), deadline);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void HelperServer::refuse(LineSocket& connection, MDCode code, const std::string& text, double seconds) {
  sendEvent(HelperEvent::failure(code, text), connection, LineSocketEnv::system().deadlineAfter(seconds),
            std::nullopt);
}

void HelperServer::handle(int fd) {
  const LineSocketEnv& env = LineSocketEnv::system();
  auto connection = std::make_unique<LineSocket>(fd);
  // Each return below goes through here. The connection is dropped before the rotation, so the
  // client is not kept through it; connection must not be used afterwards.
  auto finish = [&] {
    connection.reset();
    rotation_.rotate();
  };

  // The uid is checked before anything is read, so another user's input never reaches the decoder.
  // A peer without credentials is refused too and appears as uid 0 in the log.
  std::optional<helperkit::PeerCredentials> peer = peers_.peerOf(fd);
  if (!peer || peer->uid != configuration_.allowedUID) {
    log_.write("refused caller uid " + std::to_string(peer ? peer->uid : 0));
    refuse(*connection, MDCode::H106, "caller is not allowed", kEarlyRefusalSeconds);
    return finish();
  }
  std::string line;
  try {
    line = connection->readLine(env.deadlineAfter(configuration_.clientDeadline));
  } catch (const std::exception&) {
    refuse(*connection, MDCode::H121, "no complete request", kEarlyRefusalSeconds);
    return finish();
  }
  std::optional<HelperRequest> decoded;
  // The exception stops here so that the wipe below runs for good and bad lines alike; the empty
  // optional carries the failure on.
  try {
    decoded = HelperRequest::decode(line);
  } catch (const std::exception&) {
  }
  helperkit::wipe(line);  // it may hold an authorization form
  if (!decoded) {
    refuse(*connection, MDCode::H121, "not a known request", configuration_.clientDeadline);
    return finish();
  }
  const HelperRequest& request = *decoded;
  const std::string actionName(helperkit::rawValue(request.action));
  if (!helperkit::HelperProtocol::accepts(request.version, request.action)) {
    refuse(*connection, MDCode::H120,
           "protocol version " + std::to_string(helperkit::HelperProtocol::version) + " expected",
           configuration_.clientDeadline);
    return finish();
  }
  // An absent callerRequirement turns this check off. A returned code means refusal, no code means
  // the caller passed.
  if (configuration_.callerRequirement && !codeCheckExempt(request.action)) {
    if (std::optional<MDCode> code = callerCodeCheck(*configuration_.callerRequirement, peer->pid, signatures_)) {
      log_.write("refused caller uid " + std::to_string(peer->uid) + " for " + actionName +
                 ": its code signature does not meet the requirement");
      refuse(*connection, *code,
             "caller is not allowed: not signed as Marrowby Drive (if Marrowby Drive was just updated, "
             "restart it)",
             configuration_.clientDeadline);
      return finish();
    }
  }
  log_.write("uid " + std::to_string(peer->uid) + ": " + actionName);

  bool counted = false;
  if (!dispatchedAtOnce(request.action)) {
    // The updating test and the increment share one hold of the lock, so no update can begin
    // between them. selfUpdate passes the test but is still counted.
    std::unique_lock<std::mutex> g(lock_);
    if (updating_ && request.action != HelperAction::selfUpdate) {
      // The refusal may take up to clientDeadline to write, so the lock is released first.
      g.unlock();
      refuse(*connection, MDCode::H135, "the helper is updating", configuration_.clientDeadline);
      return finish();
    }
    activeRequests_++;
    counted = true;
  }
  std::optional<HelperEvent> result = dispatch(request, *connection, peer->uid);
  if (result) {
    // This comes before sendEvent because an event is logged only when it carries a code.
    HelperEvent event = withToolFailureCode(std::move(*result), request.action);
    std::string label = actionName;
    if (request.device) label += " " + *request.device;
    bool written = sendEvent(event, *connection, env.deadlineAfter(configuration_.clientDeadline), label);
    afterResult(request, event, written);
  }
  // Lowered only after afterResult(), so work that follows the answer still counts as running and
  // holds off an update.
  if (counted) {
    std::lock_guard<std::mutex> g(lock_);
    activeRequests_--;
  }
  finish();
}

// ---------------------------------------------------------------- guards

std::optional<MDCode> HelperServer::claimDevicesLocked(const std::set<std::string>& devices) {
  if (updating_) return MDCode::H135;
  // All names are tested before the first is inserted, so a refusal leaves busyDevices_ unchanged.
  for (const std::string& d : devices) {
    if (busyDevices_.count(d)) return MDCode::H107;
  }
  busyDevices_.insert(devices.begin(), devices.end());
  return std::nullopt;
}

std::optional<MDCode> HelperServer::claimWholeDisksLocked(const std::set<std::string>& names,
                                                          const std::vector<std::string>& disks) {
  if (updating_) return MDCode::H135;
  for (const std::string& busy : busyDevices_) {
    for (const std::string& disk : disks) {
      // rfind at position 0 is a prefix test. For "disk2", a busy "disk2" or "disk2s1" conflicts,
      // while "disk21" does not, since the prefix sought is "disk2s".
      if (busy == disk || busy.rfind(disk + "s", 0) == 0) return MDCode::H107;
    }
  }
  busyDevices_.insert(names.begin(), names.end());
  return std::nullopt;
}

bool HelperServer::claimAdditionalDevice(const std::string& device, std::set<std::string>& claimed) {
  std::lock_guard<std::mutex> g(lock_);
  if (claimed.count(device)) return true;
  // insert() reports whether the name was new, so test and claim are one step. Adding it to
  // `claimed` lets a later release of that set free this device as well.
  if (!busyDevices_.insert(device).second) return false;
  claimed.insert(device);
  return true;
}

std::optional<MDCode> HelperServer::claimForHibernationProbeLocked(const std::string& device) {
  if (updating_) return MDCode::H135;
  if (!busyDevices_.insert(device).second) return MDCode::H107;
  // The name stands in both sets, and releaseDevices clears both.
  hibernationProbes_.insert(device);
  return std::nullopt;
}

void HelperServer::releaseDevices(const std::set<std::string>& devices, OutputWriter* writer, bool stuck) {
  // Done even when the devices stay busy, and before lock_ is taken, because the two locks are
  // never held together.
  if (writer) writer->finish();
  if (stuck) return;
  std::lock_guard<std::mutex> g(lock_);
  for (const std::string& d : devices) {
    busyDevices_.erase(d);
    hibernationProbes_.erase(d);
  }
}

HelperEvent HelperServer::beginRestartForUpdateLocked() {
  if (updating_) return HelperEvent::failure(MDCode::H135, "an update or driver install is already running");
  // restartForUpdate is not counted by the intake, so the count must be zero here. The begin
  // functions below run for counted requests and allow one: themselves.
  if (!busyDevices_.empty() || activeRequests_ != 0) {
    return HelperEvent::failure(MDCode::H107, "another action or tool is running");
  }
  // Sleep or wake work under way holds the restart off; once granted, no
  // new sleep work starts.
  if (configuration_.sleep && !configuration_.sleep->beginRestart()) {
    return HelperEvent::failure(MDCode::H107, "another action or tool is running");
  }
  updating_ = true;
  return HelperEvent{.kind = HelperEvent::Kind::result, .ok = true};
}

std::optional<GuardRefusal> HelperServer::beginDriverInstallLocked() {
  if (updating_) return GuardRefusal{MDCode::H135, "an update is already running, or the helper is updating"};
  if (!busyDevices_.empty() || activeRequests_ > 1) return GuardRefusal{MDCode::H107, "another action is running"};
  updating_ = true;
  return std::nullopt;
}

std::optional<GuardRefusal> HelperServer::beginAddonChangeLocked() {
  if (updating_) return GuardRefusal{MDCode::H135, "another action is running"};
  if (!busyDevices_.empty() || activeRequests_ > 1) return GuardRefusal{MDCode::H107, "another action is running"};
  // The same flag serves restarts, driver installs and update steps, so each of these excludes the
  // others.
  updating_ = true;
  return std::nullopt;
}

bool HelperServer::beginUpdateStep() {
  // Takes lock_ itself, unlike the ...Locked functions; calling it with lock() held would
  // deadlock.
  std::lock_guard<std::mutex> g(lock_);
  if (updating_ || !busyDevices_.empty() || activeRequests_ > 1) return false;
  updating_ = true;
  return true;
}

void HelperServer::endUpdateStep() {
  std::lock_guard<std::mutex> g(lock_);
  // Clears the flag whoever set it. Call it only after a begin that succeeded, or it would end
  // someone else's update.
  updating_ = false;
}

void HelperServer::setPersonalityState(std::optional<helperkit::PersonalityState> state) {
  std::lock_guard<std::mutex> g(lock_);
  personalityState_ = state;
}

std::optional<helperkit::PersonalityState> HelperServer::personalityState() {
  std::lock_guard<std::mutex> g(lock_);
  return personalityState_;
}

// ---------------------------------------------------------------- answers

helperkit::HelperWatchSnapshot HelperServer::watchSnapshot() {
  helperkit::HelperWatchSnapshot s;
  {
    // Flag and device list are copied in one hold, so they belong to the same moment. The sleep
    // values are read after it and may be slightly newer.
    std::lock_guard<std::mutex> g(lock_);
    s.updating = updating_;
    s.busyDevices.assign(busyDevices_.begin(), busyDevices_.end());  // std::set: ascending
  }
  if (configuration_.sleep) {
    s.lockedAfterSleep = configuration_.sleep->lockedAfterSleep();
    s.mountingAfterSleep = configuration_.sleep->mountingAfterSleep();
  }
  s.helperVersion = std::string(helperkit::HelperProtocol::helperVersion);
  s.pid = static_cast<int32_t>(::getpid());
  s.startedAt = startedAt_;
  return s;
}

helperkit::HelperStatus HelperServer::status() {
  helperkit::HelperStatus s;
  s.helperVersion = std::string(helperkit::HelperProtocol::helperVersion);
  {
    // The lock covers only this copy. Holding it through the tool runs below would stall the
    // guards and the accept loop.
    std::lock_guard<std::mutex> g(lock_);
    s.personality = personalityState_;
  }
  s.uid = ::getuid();
  s.euid = ::geteuid();
  s.pid = static_cast<int32_t>(::getpid());
  s.startedAt = startedAt_;
  for (const ToolProbe& probe : configuration_.tools) {
    // The probes run one after another, each with its own toolDeadline, so slow tools add up.
    // Results keep the order of the configured list.
    s.tools.push_back(runner_.runQuietly(probe.path, probe.arguments, std::nullopt, configuration_.toolDeadline));
  }
  s.spotlightPolicyVersion = 1;
  if (configuration_.installedAddon) s.installedAddon = configuration_.installedAddon();
  // Without a sleep coordinator the sleep fields stay absent.
  if (configuration_.sleep) {
    SleepState sleep = configuration_.sleep->state();
    s.sleepUnmount = sleep.enabled;
    s.sleepExternal = sleep.external;
    s.lockedAfterSleep = configuration_.sleep->lockedAfterSleep();
    s.mountingAfterSleep = configuration_.sleep->mountingAfterSleep();
  }
  return s;
}

}  // namespace qm::helper
