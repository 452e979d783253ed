/*
 * Turns one command line into calls on the daemon's client and prints the answers.
 * runClientCommand wraps run, which compares the first argument with the command names in turn; a
 * branch either returns the exit status or leaves through fatal, and an exception from a call
 * becomes a fatal message with status 1. The two commands that need destructive authorization
 * build an AdministratorAuthorization while still root, then give root up inside the callback that
 * receives the form, before the request is made. That order matters, because the key is opened
 * with root's rights and the request must come from the user.
 */
#include "QuillmereHelper/client_commands.h"

#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "QuillmereHelper/helper_configuration.h"
#include "QuillmereHelperKit/authorization.h"
#include "QuillmereHelperKit/helper_client.h"
#include "QuillmereHelperKit/helper_protocol.h"
#include "QuillmereHelperKit/mount_policy.h"
#include "QuillmereHelperKit/release_manifest.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::helper {

using helperkit::HelperClient;
using helperkit::Json;
using helperkit::ToolCheck;

// The following element is returned as it stands, even if it looks like another option. A caller
// that minds must test it, as update-install does for its hold point.
std::optional<std::string> argumentValue(const std::vector<std::string>& args, const std::string& option) {
  auto it = std::find(args.begin(), args.end(), option);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

std::optional<uint32_t> parseUserID(const std::string& text) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  // Ten digits are enough for 4294967295, and the cap keeps the sum far from 64-bit overflow, so
  // one range test after the loop suffices. The sign is already gone, but leading zeros count:
  // "+0000000001" passes as 1, while "00000000001" is refused for its eleven digits.
  if (t.empty() || t.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 4294967295ull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Buffered standard output goes first, so earlier lines are not lost: _Exit flushes nothing itself
// and runs no destructors or exit handlers. Callers may rely on it not returning, and use a value
// straight after testing it.
void fatal(const std::string& message, int status) {
  std::string line = "quillmere-helper: " + message + "\n";
  std::fflush(stdout);
  (void)!::write(2, line.data(), line.size());
  std::_Exit(status);
}

namespace {

// Appends one value at nesting level depth. The caller has already written the indentation before
// the value, so only inner lines and the closing bracket are padded here. {"a":[1]} at depth 0
// puts "a" after two blanks, 1 after four, and the closing square bracket after two.
void pretty(const Json& v, int depth, std::string& out) {
  std::string pad(static_cast<size_t>(depth + 1) * 2, ' ');
  std::string closePad(static_cast<size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    if (v.empty()) {
      // An empty object still spans lines: the brace, a blank line, then the closing brace at the
      // parent's indentation. Arrays do the same.
      out += "{\n\n" + closePad + "}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann keeps keys sorted
      if (!first) out += ",\n";
      first = false;
      // Dumping the key as a JSON string supplies its quotes and escapes.
      out += pad + Json(it.key()).dump() + " : ";
      pretty(it.value(), depth + 1, out);
    }
    out += "\n" + closePad + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[\n\n" + closePad + "]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out += ",\n";
      out += pad;
      pretty(v[i], depth + 1, out);
    }
    out += "\n" + closePad + "]";
  } else {
    // Bytes that are not valid UTF-8 are written as the replacement character; the library's
    // default handler would throw, and the whole report would be lost.
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// Flushing after each line lets a tool's output show while the tool still runs, even when standard
// output is a pipe.
void print(const std::string& line) {
  std::cout << line << "\n";
  std::cout.flush();
}

std::string number(const std::optional<int32_t>& n) { return n ? std::to_string(*n) : "none"; }
std::string boolean(bool b) { return b ? "true" : "false"; }

HelperClient makeClient(const std::string& socketPath) {
  return HelperClient(socketPath, HelperClient::rejectWithEventError);
}

bool has(const std::vector<std::string>& args, const std::string& flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Each item is quoted and escaped as JSON, so a name holding a comma or a quote stays one item: a
// and b,c give ["a", "b,c"]. No items give [].
std::string listNotation(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ", ";
    out += Json(items[i]).dump();
  }
  return out + "]";
}

// A missing report prints null and counts as a failure, the same status as a report that is not
// ok.
int printUpdateReport(const std::optional<helperkit::UpdateFreezeReport>& report) {
  print(report ? prettyJSON(report->toJSON()) : "null");
  return report && report->ok ? 0 : 1;
}

// Destructive authorization from the command line.  The right's rule is
// that an administrator authenticates, which sudo has done when this runs
// as root: the form is minted with the authority's key (readable by root
// only) for the user who ran sudo (SUDO_UID, SUDO_GID), and the process
// becomes that user before it connects, since the daemon serves that user
// alone.  Run without sudo, there is no way to a form.
class AdministratorAuthorization {
 public:
  // Runs as root from start to end. It either leaves services_ set or ends the process, so no
  // half-built object reaches a caller.
  explicit AdministratorAuthorization(const std::vector<std::string>& args) {
    if (::geteuid() != 0) fatal("authorization needs an administrator: run this command with sudo", 1);
    std::optional<uint32_t> uid = environmentID("SUDO_UID");
    std::optional<uint32_t> gid = environmentID("SUDO_GID");
    // SUDO_UID of 0 means root itself ran sudo, which leaves no ordinary user to become. The group
    // only has to be present and well formed.
    if (!uid || *uid == 0 || !gid) fatal("authorization is for the daemon's user: run this command with sudo from that account", 1);
    uid_ = *uid;
    gid_ = *gid;
    try {
      ToolProfile profile = ToolProfile::defaults();
      if (std::optional<std::string> path = argumentValue(args, "--profile")) profile = ToolProfile::load(*path, true);
      auto authority = helperkit::AuthorizationAuthority::open(profile.authorizationKey, 0);
      // The prompt callback approves without asking, since sudo stands for the administrator's
      // consent here. The services are tied to uid_, the user the process later becomes.
      services_ = std::make_shared<helperkit::AuthorityServices>(
          std::move(authority), [](std::string_view, std::string_view) { return helperkit::AuthorizationPromptAnswer::approve; }, uid_);
    } catch (const std::exception& e) {
      fatal(std::string("authorization: ") + e.what(), 1);
    }
  }
  helperkit::AuthorizationServices& services() { return *services_; }

  // From here on the process is the user (and cannot be traced by it while
  // the key is still in memory).
  void becomeTheUser() const {
    ::prctl(PR_SET_DUMPABLE, 0);
    // Groups go first, then the group id, then the user id: once setuid has dropped root, the
    // process may no longer change its groups. Called as root, setuid replaces the real, effective
    // and saved ids, so root cannot be taken back. Any failed step ends the process before a
    // request is made.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0 || ::getuid() != uid_ ||
        ::geteuid() != uid_) {
      fatal("cannot become uid " + std::to_string(uid_), 1);
    }
  }

 private:
  // An unset variable and a malformed one both give none, so the constructor handles them alike.
  static std::optional<uint32_t> environmentID(const char* name) {
    const char* v = std::getenv(name);
    return v ? parseUserID(v) : std::nullopt;
  }

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::shared_ptr<helperkit::AuthorityServices> services_;
};

// Expects at least one element in args, since the command is read without a size test.
int run(const std::vector<std::string>& args, const std::string& socketPath) {
  const std::string& command = args[0];
  HelperClient client = makeClient(socketPath);
  auto onOutput = [](const std::string& line) { print(line); };
  // Blank when no second argument was given; the branches that use it check the argument count
  // first.
  std::string device = args.size() > 1 ? args[1] : "";

  if (command == "update-install") {
    std::optional<std::string> hold;
    auto it = std::find(args.begin(), args.end(), "--lab-hold");
    if (it != args.end()) {
      // A word beginning with "--" is taken for the next option, so "--lab-hold --lab-fail-finish"
      // gives the usage message and not a hold point of that name.
      if (it + 1 == args.end() || (it + 1)->rfind("--", 0) == 0) {
        fatal("usage: update-install [--lab-fail-finish] [--lab-hold <point>]", 1);
      }
      hold = *(it + 1);
    }
    return printUpdateReport(client.updateInstall(has(args, "--lab-fail-finish"), hold, 300));
  }
  if (command == "update-stage-local") {
    if (args.size() < 3) fatal("usage: update-stage-local <zip> <manifest>", 1);
    // A relative path means something only in this process's working directory, which the daemon
    // does not share. From /tmp/a, "../x.zip" is sent as /tmp/x.zip. The dots are removed from the
    // text alone, without following symbolic links.
    auto absolute = [](const std::string& p) {
      return std::filesystem::absolute(p).lexically_normal().string();
    };
    print(client.updateStageLocal(absolute(args[1]), absolute(args[2]), 300));
    return 0;
  }
  if (command == "update-stage-offer") {
    // The offer as the maker's update service would give it; the manifest
    // is read here, as the user, and sent in the request.
    const char* usage = "usage: update-stage-offer <version> <build> <url> <manifest>";
    if (args.size() < 5) fatal(usage, 1);
    // parseUserID serves here as a plain 32-bit decimal parser, so a build runs from 0 to
    // 4294967295.
    std::optional<uint32_t> build = parseUserID(args[2]);
    if (!build) fatal(usage, 1);
    std::optional<std::string> manifest =
        helperkit::readWholeFileCapped(args[4], helperkit::ReleaseManifest::maxTextBytes + 4096);
    if (!manifest) fatal("cannot read the manifest " + args[4], 1);
    print(client.updateStageOffer({args[1], static_cast<int64_t>(*build), args[3], *manifest}, 300));
    return 0;
  }
  if (command == "update-rehearse") return printUpdateReport(client.updateRehearse(300));
  if (command == "version") {
    print("quillmere-helper " + std::string(helperkit::HelperProtocol::helperVersion) + " protocol " +
          std::to_string(helperkit::HelperProtocol::version));
    return 0;
  }
  if (command == "update") {
    // The process id must be read before the restart is requested: a changed id is the only sign
    // used below that a new daemon is answering.
    int32_t oldPid = client.status(5).pid;
    client.restartForUpdate(10);
    print("restart requested");
    // Each round starts with a second's pause. An answer with the old id means the old daemon has
    // not gone yet, and an exception is expected while nothing is listening; both just lead to the
    // next round.
    for (int i = 0; i < 30; i++) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      try {
        helperkit::HelperStatus s = client.status(5);
        if (s.pid != oldPid) {
          print("running: " + s.helperVersion + ", pid " + std::to_string(oldPid) + " -> " + std::to_string(s.pid));
          return 0;
        }
      } catch (const std::exception&) {
      }
    }
    fatal("restart requested, but it did not come back within 30 s", 1);
  }
  if (command == "status") {
    print(prettyJSON(client.status(20).toJSON()));
    return 0;
  }
  if (command == "verify") {
    if (args.size() < 2) fatal("usage: quillmere-helper verify diskN[sM] [--socket PATH]", 64);
    ToolCheck t = client.verify(device, onOutput);
    print("verify: exit " + number(t.exitCode) + " signal " + number(t.signal) + " timedOut " +
          boolean(t.timedOut) + " stuck " + boolean(t.stuck) + " cancelled " + boolean(t.cancelled));
    // A tool that ended without an exit code, for example by a signal, gives 8. An exit code of 4
    // is passed on as 4.
    return t.exitCode ? *t.exitCode : 8;
  }
  if (command == "repair") {
    if (args.size() < 2) fatal("usage: quillmere-helper repair diskN[sM] [--socket PATH]", 64);
    // Built before anything is sent, so running without sudo ends here with no request made.
    AdministratorAuthorization admin(args);
    // Minting the form needs the services opened as root, so the change of user waits until the
    // callback has the form. The client call after it is then made as the user.
    ToolCheck t = helperkit::withDestructiveAuthorization(
        true,
        [&](const helperkit::AuthorizationExternalForm& form) {
          admin.becomeTheUser();
          return client.repair(device, form, onOutput);
        },
        admin.services());
    print("repair: exit " + number(t.exitCode) + " signal " + number(t.signal) + " timedOut " +
          boolean(t.timedOut) + " stuck " + boolean(t.stuck));
    return t.exitCode ? *t.exitCode : 8;
  }
  if (command == "mount" || command == "unmount" || command == "eject") {
    if (args.size() < 2) {
      fatal("usage: quillmere-helper " + command + " diskN[sM] [ro] [noreplay] [fskit] [--socket PATH]", 64);
    }
    HelperClient::VolumeActionResult r;
    if (command == "mount") {
      // The option words are looked for anywhere in the arguments, in any order. "mount disk4s1
      // ro" asks for kext, read-only, with noreplay off.
      r = client.mount(device, has(args, "fskit") ? "fskit" : "kext", has(args, "ro"), has(args, "noreplay"),
                       onOutput);
    } else if (command == "unmount") {
      r = client.unmount(device, onOutput);
    } else {
      r = client.eject(device, false, onOutput);
    }
    print(command + ": exit " + number(r.tool.exitCode) + " signal " + number(r.tool.signal) + " timedOut " +
          boolean(r.tool.timedOut) + " stuck " + boolean(r.tool.stuck) + " busy " + listNotation(r.busyProcesses));
    // Without an exit code the status is 1 here, unlike the 8 of verify and repair.
    return r.tool.exitCode ? *r.tool.exitCode : 1;
  }
  if (command == "policy") {
    std::optional<helperkit::MountPolicy> policy;
    // Too few arguments and an unknown policy word both leave policy empty and meet the same usage
    // message. Three arguments also guarantee that device was given.
    if (args.size() >= 3) policy = helperkit::fromRawValue<helperkit::MountPolicy>(args[2]);
    if (!policy) fatal("usage: quillmere-helper policy diskN[sM] rw|ro|off [--socket PATH]", 64);
    client.setMountPolicy(device, *policy, 60);
    print(device + ": " + args[2]);
    return 0;
  }
  if (command == "sleep") {
    if (args.size() < 2 || (args[1] != "on" && args[1] != "off")) {
      fatal("usage: quillmere-helper sleep on|off [--socket PATH]", 64);
    }
    client.setSleepUnmount(args[1] == "on", 20);
    print("unmount before sleep: " + args[1]);
    return 0;
  }
  if (command == "auth") {
    AdministratorAuthorization admin(args);
    // The first argument is true unless --no-prompt is present; repair passes true in every case.
    bool authorized = helperkit::withDestructiveAuthorization(
        !has(args, "--no-prompt"),
        [&](const helperkit::AuthorizationExternalForm& form) {
          admin.becomeTheUser();
          return client.checkAuthorization(form, 10);
        },
        admin.services());
    print(std::string("authorized by helper: ") + (authorized ? "true" : "false"));
    return 0;
  }
  // Reached only by a command that matched no branch. As fatal does not return, the function needs
  // no return value here.
  fatal(std::string(kUsage), 64);
}

}  // namespace

std::string prettyJSON(const Json& value) {
  std::string out;
  pretty(value, 0, out);
  return out;
}

// Only exceptions end up with status 1 here. The usage exits inside run leave through fatal, which
// does not throw, and so keep their own status.
int runClientCommand(const std::vector<std::string>& args, const std::string& socketPath) {
  try {
    return run(args, socketPath);
  } catch (const std::exception& e) {
    fatal(e.what(), 1);
  }
}

}  // namespace qm::helper
