// The mount, unmount, eject and mount-policy handlers driven with a
// scripted process runner: the exact argv of every tool run, the refusals
// before any tool runs, the retries, the read-only fallback, the repair
// before mount, the unmount holders and the policy file.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <linux/fs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "QuillmereHelper/failure_codes.h"
#include "QuillmereHelper/fskit_mount.h"
#include "QuillmereHelper/helper_server.h"
#include "QuillmereHelper/spotlight_control.h"
#include "QuillmereHelper/testing/daemon_sandbox.h"
#include "QuillmereHelperKit/fskit_module_report.h"
#include "QuillmereHelperKit/helper_event.h"
#include "QuillmereHelperKit/mount_policy_store.h"
#include "platform/process/testing/fake_tool_sandbox.h"

namespace qm::helper {
namespace {

using helperkit::HelperAction;
using helperkit::HelperEvent;
using helperkit::HelperRequest;
using helperkit::LineSocket;
using helperkit::MountPolicy;
using helperkit::ToolCheck;
using process::ProcessOutcome;
using process::ScriptedProcessRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;
using Args = std::vector<std::string>;
using PList = helperkit::PropertyList;

// Owner given to the console file when the tests run as root. SetUp reads the owner back into
// consoleUID and the expected command lines are built from that, because an unprivileged run
// cannot change the owner and works with its own uid instead.
constexpr uid_t kConsoleUID = 501;

// An exit by the tool itself: no signal and no timeout, so the handlers have nothing but the
// status and the printed lines to go by.
ProcessOutcome exited(int code) { return ProcessOutcome{.started = true, .exitCode = code}; }
// A run killed at its deadline. It leaves exitCode unset, which is why notices and log lines in
// the tests below read "exit none" for such a run.
ProcessOutcome timedOut() { return ProcessOutcome{.started = true, .signal = 9, .timedOut = true}; }

// The first block device of /dev (the tests point device names at it).
// A block device that stays for the whole test: a disk's node first, a loop
// device's only where there is none, never a partition node of a loop
// device (live tests running beside this one add and remove those).
std::optional<std::string> anyBlockDevice() {
  // Collects candidates from the top level of /dev and hands back one path, or nullopt, on which
  // SetUp skips the test. The tests need a node that stat reports as a block device; nothing is
  // read from it here.
  std::vector<std::string> disks, loops;
  std::error_code ec;
  // The error_code forms keep an unreadable /dev from throwing: a failed open or step sets ec,
  // which ends the loop with whatever was found so far.
  for (auto it = std::filesystem::directory_iterator("/dev", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    struct stat st;
    // An entry may vanish between the listing and this stat, so a failed stat passes over the
    // entry instead of ending the search.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    const std::string name = it->path().filename().string();
    if (name.rfind("loop", 0) != 0) {
      disks.push_back(it->path().string());
    } else if (name.find('p') == std::string::npos) {
      loops.push_back(it->path().string());
    }
  }
  // Directory order is unspecified; sorting makes the choice repeatable for an unchanged /dev.
  std::sort(disks.begin(), disks.end());
  std::sort(loops.begin(), loops.end());
  if (!disks.empty()) return disks.front();
  if (!loops.empty()) return loops.front();
  return std::nullopt;
}

// One handler call with its client end: the output lines and the result.
struct Exchange {
  // Text of the events that carried a line, in the order sent. Phase marks arrive the same way, as
  // lines such as "@phase repair", so the tests can check where they fall between tool output.
  Lines output;
  // The handler's return value after withToolFailureCode, so a code derived from a tool's exit
  // status is already in place.
  HelperEvent result;
};

// Fixture that runs a real HelperServer in a temporary folder with scripted tools. A test sets up
// mounts and infos, calls make(), adds scripts and sends requests through ask(); the runner
// records each call for later checks. The configuration callbacks read the fixture's fields at
// call time, so a test may change those between requests without making a new server. A second
// scenario within one test starts with freshTools() followed by make().
class VolumeActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves SetUp early, and gtest still runs TearDown. That is why TearDown copes
    // with an empty root, an unopened logFd and no server.
    std::optional<std::string> block = anyBlockDevice();
    if (!block) GTEST_SKIP() << "no block device under /dev to stand for the lab's disks";
    char tmpl[] = "/tmp/qm-volumes-XXXXXX";
    root = ::mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/dev");
    std::filesystem::create_directories(root + "/Volumes");
    // Links with the lab's device names, all leading to the one real block device, so a stat
    // through them passes the block device check. disk8s1 is left out on purpose of the list: the
    // refusal tests use it as a device without a node.
    for (const char* d : {"disk4", "disk4s1", "disk4s2", "disk5s1"}) {
      std::filesystem::create_symlink(*block, root + "/dev/" + d);
    }
    // An ordinary file under a device name. It exists but is no block device, which the refusal
    // table expects to be told apart by code: MD-X104 here, MD-M123 for a missing node.
    std::ofstream(root + "/dev/disk9s1") << "not a device";
    std::ofstream(root + "/console") << "";
    // The owner of this file stands for the user at the console. Changing it needs root; otherwise
    // the file stays with the user running the tests, and the stat below picks up whichever owner
    // it has.
    if (::geteuid() == 0) ::chown((root + "/console").c_str(), kConsoleUID, kConsoleUID);
    struct stat st;
    ::stat((root + "/console").c_str(), &st);
    consoleUID = st.st_uid;
    // The log stays open for the whole test, across freshTools() and new servers, so logText() can
    // find lines written by an earlier server of the same test.
    logFd = ::open((root + "/helper.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    log = std::make_unique<HelperLog>(logFd);
    rotation = std::make_unique<LogRotation>(LogRotationSettings{.path = root + "/helper.log"});
  }
  void TearDown() override {
    // The server goes first: it was built on the log, the rotation and the tool runner, and its
    // callbacks use fixture fields. Closing the descriptor or deleting the folder before it would
    // pull these from under it.
    server.reset();
    if (logFd >= 0) ::close(logFd);
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }

  // Settings that keep files inside the temporary folder, while tool paths are just names for the
  // scripted runner to match. The callbacks capture this, so a server made from these settings
  // must not be used after the fixture is gone.
  HelperConfiguration configuration() {
    HelperConfiguration c;
    c.devicePrefix = root + "/dev/";
    c.diskutil = {"/usr/sbin/diskutil", {}};
    c.consolePath = root + "/console";
    c.volumesRoot = root + "/Volumes";
    c.launchctl = "/bin/launchctl";
    c.mountTool = "/sbin/mount";
    c.checker = "/sbin/fsck_fskit";
    c.repairTool = {"/sbin/fsck_fskit", {"-t", "qntfs", "-y"}};
    c.lsof = {"/usr/sbin/lsof", {"-b", "-w", "-F", "c", "--"}};
    c.mountPolicyStorePath = root + "/policy/mount-policy.json";
    c.spotlightStatePath = root + "/spotlight/choices.json";
    // Returns a copy made under the mutex, so the handler can go through its list while
    // setMounts() replaces the original. A device counts as mounted for the server exactly when a
    // test has listed it here.
    c.mountTable = [this] {
      std::lock_guard<std::mutex> g(mountsMu);
      return mounts;
    };
    // A device missing from infos gives nullopt, which plays a volume whose information cannot be
    // read. The map has no lock, so tests change it between requests, not while one is running on
    // another thread.
    c.volumeInfo = [this](const std::string& device, double) -> std::optional<helperkit::PropertyList> {
      auto it = infos.find(device);
      if (it == infos.end()) return std::nullopt;
      helperkit::PropertyList::Dictionary d;
      for (const auto& [k, v] : it->second) {
        d.keys.push_back(k);
        d.values.push_back(helperkit::PropertyList{v});
      }
      return helperkit::PropertyList{d};
    };
    // Gives nullopt both for an unknown device and for a known one without the key. The policy
    // test erases the key to reach the "no UUID" refusal while the device itself stays valid.
    c.volumeUUID = [this](const std::string& device) -> std::optional<std::string> {
      auto it = infos.find(device);
      if (it == infos.end() || !it->second.count("VolumeUUID")) return std::nullopt;
      return it->second.at("VolumeUUID");
    };
    // Copies the callback assigned just above into its own capture, so this line has to follow it;
    // captured earlier, it would be an empty std::function and throw when called. The second
    // argument is dropped because the lab has one identity per device.
    c.spotlightUUID = [uuid = c.volumeUUID](const std::string& device, uint64_t) { return uuid(device); };
    // Records the wait instead of sleeping, which keeps the retry tests quick and lets them count
    // re-runs: n runs of a retried tool should leave n - 1 entries.
    c.pause = [this](double seconds) { pauses.push_back(seconds); };
    // Large enough that the retry count, not the time left, ends a series of mounts. The not-ready
    // test lowers it to 9 to see the time limit decide instead.
    c.mountDeadline = 1800;
    c.unmountDeadline = 60;
    return c;
  }

  // Builds the server on the current tools, so freshTools() has to come before it and not after.
  // Calling it again replaces the server; the returned reference is then no longer valid.
  HelperServer& make(HelperConfiguration c) {
    server = std::make_shared<HelperServer>(std::move(c), *tools, *log, *rotation);
    return *server;
  }
  HelperServer& make() { return make(configuration()); }
  // A new script (and a server that is made again after it).
  void freshTools() {
    // Takes things down from the top: the server was built on the ToolRunner, and that on the
    // runner. Between the next two assignments the old ToolRunner still belongs to a destroyed
    // runner, so nothing may be run there. Recorded calls go with the old runner, but pauses and
    // the log stay; tests that count pauses clear them by hand.
    server.reset();
    scripted = std::make_unique<ScriptedProcessRunner>();
    tools = std::make_unique<ToolRunner>(*scripted);
  }

  // Runs one request through the handler (as the dispatcher would, with
  // the code filled in from the tool outcome) and reads what the client got.
  Exchange ask(const HelperRequest& request) {
    // The handler writes to one end of a socket pair and the other end is read afterwards. Reading
    // starts once the handler has returned, so its whole output has to fit in the socket buffer; a
    // script with very long output would block the handler here.
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    Exchange x;
    {
      // Lives in the inner scope so that the helper's end is closed before the reading starts. The
      // reader then meets the end of the stream right after the last line instead of waiting for
      // its deadline.
      LineSocket helperEnd(fds[0]);
      HelperEvent e;
      // Sends the request to the handler of its action. Mount, unmount and eject fall to the
      // default branch. The policy and Spotlight handlers get no socket, so their output is empty.
      // verifyOther has no case here: its test calls the handler directly with its own socket
      // pair.
      switch (request.action) {
        case HelperAction::setMountPolicy:
          e = server->setMountPolicy(request);
          break;
        case HelperAction::spotlightStatus:
        case HelperAction::setSpotlight:
          e = server->spotlight(request);
          break;
        case HelperAction::verify:
        case HelperAction::repair:
        case HelperAction::hibernationState:
        case HelperAction::discardHibernation:
          e = server->checkAction(request, helperEnd);
          break;
        default:
          e = server->mountAction(request, helperEnd);
      }
      // Adds the code that follows from the tool's outcome, such as MD-M115 for a mount that
      // exited 1. Without this step the handler's own refusals would have codes but failed tools
      // might not.
      x.result = withToolFailureCode(e, request.action);
    }
    LineSocket reader(fds[1]);
    for (;;) {
      // Reads until readLine throws, which is the normal way out: at the end of the stream, or
      // after two seconds if nothing comes. An event that cannot be decoded also ends the reading,
      // and the lines before it are kept.
      try {
        HelperEvent e = HelperEvent::decode(reader.readLine(helperkit::LineSocketEnv::system().deadlineAfter(2)));
        if (e.line) x.output.push_back(*e.line);
      } catch (const std::exception&) {
        break;
      }
    }
    return x;
  }

  // Looks for the mount tool among the arguments, because the program started is launchctl. The
  // checker goes through launchctl too, so counting by path would take probes and repairs for
  // mounts. A kext mount runs diskutil and is not counted.
  size_t mountRuns() {
    size_t n = 0;
    for (const auto& call : calls()) {
      n += std::find(call.arguments.begin(), call.arguments.end(), "/sbin/mount") != call.arguments.end();
    }
    return n;
  }
  std::string logText() { return testing::slurpFile(root + "/helper.log"); }
  std::vector<ScriptedProcessRunner::Call> calls() { return scripted->calls(); }
  // Puts path and arguments into one list, so that one comparison covers the whole command line.
  Args argvOf(const ScriptedProcessRunner::Call& call) {
    Args a = {call.path};
    a.insert(a.end(), call.arguments.begin(), call.arguments.end());
    return a;
  }
  // launchctl asuser UID /usr/bin/env SUDO_UID=UID /sbin/mount -F -t qntfs -o MODE /dev/DEVICE POINT
  Args mountArgs(const std::string& device, const std::string& point, bool readOnly) {
    // The expected launchctl arguments of a mount. The user id appears twice, for asuser and in
    // SUDO_UID. The device is given under the real /dev and not under the configured device
    // prefix, unlike in checkerArgs.
    std::string id = std::to_string(consoleUID);
    return {"asuser", id, "/usr/bin/env", "SUDO_UID=" + id, "/sbin/mount", "-F", "-t", "qntfs",
            "-o", readOnly ? "rdonly" : "rw", "/dev/" + device, point};
  }
  // The same launchctl prefix for the checker, with the mode words between the file system type
  // and the device: -q for the probe before a repair, -y for the repair, -f -n for a verify. The
  // device path here does follow the sandbox's prefix.
  Args checkerArgs(const Args& mode, const std::string& device) {
    std::string id = std::to_string(consoleUID);
    Args a = {"asuser", id, "/usr/bin/env", "SUDO_UID=" + id, "/sbin/fsck_fskit", "-t", "qntfs"};
    a.insert(a.end(), mode.begin(), mode.end());
    a.push_back(root + "/dev/" + device);
    return a;
  }
  // Takes the same mutex as the mountTable callback, so a request running on another thread sees
  // either the old list or the new one.
  void setMounts(std::vector<MountEntry> m) {
    std::lock_guard<std::mutex> g(mountsMu);
    mounts = std::move(m);
  }
  HelperRequest mountRequest(const std::string& device = "disk4s1", bool readOnly = false) {
    return HelperRequest{.action = HelperAction::mount, .device = device, .engine = "fskit", .readOnly = readOnly};
  }
  // Where disk4s1 is expected to be mounted: its entry in infos has an empty name, which turns
  // into "Untitled".
  std::string untitled() { return root + "/Volumes/Untitled"; }
  // The runner hands tool output over line by line, so the XML is cut at its line breaks.
  static Lines xmlLines(const PList& p) {
    Lines out;
    std::istringstream in(p.xml());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // `diskutil info -plist DEVICE` prints DeviceIdentifier and `keys`.
  void scriptDiskInfo(const std::string& device, std::vector<std::pair<std::string, PList>> keys) {
    // Keys and values are parallel vectors, so each key pushed needs its value pushed with it. The
    // script matches these exact arguments; asking about another disk does not find this answer.
    PList::Dictionary d{{"DeviceIdentifier"}, {PList{device}}};
    for (auto& [k, v] : keys) {
      d.keys.push_back(k);
      d.values.push_back(std::move(v));
    }
    scripted->add("/usr/sbin/diskutil", Args{"info", "-plist", device}, {xmlLines(PList{d}), exited(0)});
  }

  std::string root;
  // Owner of the console file as SetUp found it. A test that later gives the file to root leaves
  // this value as it was, so mountArgs and checkerArgs no longer describe the expected run after
  // that.
  uid_t consoleUID = 0;
  // Stays -1 when SetUp skips before opening the log, which tells TearDown that there is nothing
  // to close.
  int logFd = -1;
  std::unique_ptr<HelperLog> log;
  std::unique_ptr<LogRotation> rotation;
  std::unique_ptr<ScriptedProcessRunner> scripted = std::make_unique<ScriptedProcessRunner>();
  // Initialised from *scripted, so it must be declared after it; members are initialised in
  // declaration order and destroyed in reverse.
  std::unique_ptr<ToolRunner> tools = std::make_unique<ToolRunner>(*scripted);
  // Reset by hand in TearDown. Left to member destruction it would go after mounts, mountsMu and
  // infos, which are declared below it and used by its callbacks.
  std::shared_ptr<HelperServer> server;
  std::mutex mountsMu;
  std::vector<MountEntry> mounts;
  // The lab's volumes. disk4s1 has no label and a lower-case UUID, so the "Untitled" name and the
  // upper-casing of stored keys both show. disk4s2 has a slash in its label and no UUID. disk5s1
  // is not NTFS.
  std::map<std::string, std::map<std::string, std::string>> infos{
      {"disk4s1", {{"FilesystemType", "ntfs"}, {"VolumeName", ""}, {"VolumeUUID", "514e5446-5300-4000-0000-00000000abcd"}}},
      {"disk4s2", {{"FilesystemType", "ntfs"}, {"VolumeName", "Data/Backup"}}},
      {"disk5s1", {{"FilesystemType", "exfat"}, {"VolumeName", "Camera"}}},
  };
  std::vector<double> pauses;
};

// Follows one good mount from the command line to the log, then shows by a second request that the
// device was released.
TEST_F(VolumeActionsTest, MountRunsAsTheConsoleUserAndLogsItsOutcome) {
  make();
  scripted->add("/bin/launchctl", mountArgs("disk4s1", untitled(), false), {{"mounted"}, exited(0)});
  Exchange x = ask(mountRequest());
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_THAT(argvOf(calls()[0]),
              ElementsAre("/bin/launchctl", "asuser", std::to_string(consoleUID), "/usr/bin/env",
                          "SUDO_UID=" + std::to_string(consoleUID), "/sbin/mount", "-F", "-t", "qntfs", "-o", "rw",
                          "/dev/disk4s1", untitled()));
  EXPECT_EQ(x.result.ok, true);
  EXPECT_EQ(x.result.code, std::nullopt);
  EXPECT_EQ(x.result.tool->exitCode, 0);
  EXPECT_THAT(x.output, ElementsAre("mounted"));
  EXPECT_TRUE(std::filesystem::is_directory(untitled()));
  EXPECT_THAT(logText(), HasSubstr("mount disk4s1: exit 0 signal none timedOut false stuck false"));
  // The claim is gone: the same device can be asked again.
  scripted->add("/bin/launchctl", std::nullopt, {{}, exited(1)});
  // Had the first request kept its claim, this would be MD-H107 and no tool would run. MD-M115
  // comes from the exit status 1 of the new script, which accepts whatever arguments the second
  // mount has.
  EXPECT_EQ(ask(mountRequest()).result.code, "MD-M115");

  // The kernel-extension engine is a plain diskutil mount.
  HelperRequest kext{.action = HelperAction::mount, .device = "disk4s2", .engine = "kext", .readOnly = true,
                     .noReplay = true};
  // This engine needs no console user: the expected run is diskutil itself, without launchctl, and
  // with the bare device name instead of a path. noReplay is accepted because the request is
  // read-only; the refusal table has the read-write case.
  scripted->add("/usr/sbin/diskutil", std::nullopt, {{}, exited(0)});
  ask(kext);
  EXPECT_THAT(argvOf(calls().back()), ElementsAre("/usr/sbin/diskutil", "mount", "readOnly", "-mountOptions",
                                                  "noreplay", "disk4s2"));
}

// Exit 69 stands for "not ready". The whole series is limited to three mounts, the first and two
// re-runs, and a mount point made for a mount that did not succeed has to be gone afterwards.
TEST_F(VolumeActionsTest, NotReadyMountsAreRunAgainAtMostTwiceThenTheMountPointGoes) {
  struct Case {
    const char* name;
    std::vector<int> exits;  // of the runs, in order (the last repeats)
    double deadline;
    size_t runs;
    bool pointKept;
  } cases[] = {
      {"ready at the second run", {69, 0}, 1800, 2, true},
      {"never ready", {69}, 1800, 3, false},
      {"too little time left for a re-run", {69}, 9, 1, false},
      {"another failure is not retried", {1}, 1800, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshTools();
    pauses.clear();
    HelperConfiguration conf = configuration();
    conf.mountDeadline = c.deadline;
    make(conf);
    // One script for each run. Once the last one is reached it goes on answering, so {69} alone is
    // a mount that stays not ready: the runner would answer a fourth run as well, and the count of
    // 3 is the handler's own limit.
    for (int e : c.exits) scripted->add("/bin/launchctl", std::nullopt, {{}, exited(e)});
    Exchange x = ask(mountRequest());
    EXPECT_EQ(mountRuns(), c.runs);
    // One pause and one notice belong between two runs. For "never ready" that is 3 runs, 2 pauses
    // and 2 notices; with a deadline of 9 it is 1 run and neither of them.
    EXPECT_EQ(pauses.size(), c.runs - 1);
    EXPECT_EQ(std::count(x.output.begin(), x.output.end(), kNotReadyNotice), static_cast<long>(c.runs - 1));
    EXPECT_EQ(std::filesystem::exists(untitled()), c.pointKept);
    // Clears the point a successful case leaves behind, so that the existence check of the next
    // case tells about that case alone. Where the handler already removed it, this does nothing.
    std::filesystem::remove(untitled());
  }
}

// Covers how a refusal is recognised and how long the read-only series may go on. The refusal is
// read from the tool's text without regard to case, together with an exit by the tool itself.
TEST_F(VolumeActionsTest, ReadWriteRefusedFallsBackToReadOnly) {
  make();
  // Read-write refused; the read-only mount is not ready six times, then mounts.
  scripted->add("/bin/launchctl", mountArgs("disk4s1", untitled(), false),
               {{"mount: READ-ONLY FILE SYSTEM"}, exited(1)});
  for (int i = 0; i < 6; i++) {
    scripted->add("/bin/launchctl", mountArgs("disk4s1", untitled(), true), {{}, exited(69)});
  }
  scripted->add("/bin/launchctl", mountArgs("disk4s1", untitled(), true), {{}, exited(0)});
  Exchange x = ask(mountRequest());
  // One refused read-write mount, six read-only ones that were not ready and the seventh that
  // worked: 1 + 6 + 1 = 8. The fallback thus has more patience than the three runs of an ordinary
  // mount.
  ASSERT_EQ(calls().size(), 8u);
  // Index 9 is the word after "-o": asuser, id, env, SUDO_UID, mount, -F, -t, qntfs and -o take
  // the places 0 to 8.
  EXPECT_EQ(calls()[1].arguments[9], "rdonly");
  EXPECT_EQ(x.result.tool->exitCode, 0);
  // The tool's own line is at index 0, so the notice comes after the output of the refused mount
  // and before anything from the read-only one.
  EXPECT_EQ(x.output[1], kReadOnlyFallbackNotice);

  // Never ready: the fallback stops after 7 runs.
  freshTools();
  make();
  // The mount above succeeded and kept its folder. It is removed so that the exact arguments
  // scripted next, with the plain "Untitled" point, are the ones the handler uses.
  std::filesystem::remove(untitled());
  scripted->add("/bin/launchctl", mountArgs("disk4s1", untitled(), false), {{"Read-only file system"}, exited(1)});
  scripted->add("/bin/launchctl", mountArgs("disk4s1", untitled(), true), {{}, exited(69)});
  scripted->add("/sbin/fsck_fskit", std::nullopt, {{}, exited(0)});
  ask(mountRequest());
  // The read-write run plus seven read-only ones; the script would go on answering 69, so the
  // handler itself has to stop.
  EXPECT_EQ(mountRuns(), 1u + 7u);

  // A timed-out run that printed the words is no refusal.
  freshTools();
  make();
  // Carries the refusal text but no exit status. A killed tool's words say nothing certain about
  // the volume, so a read-only mount must not follow.
  scripted->add("/bin/launchctl", std::nullopt, {{"Read-only file system"}, timedOut()});
  ask(mountRequest());
  EXPECT_EQ(mountRuns(), 1u);
}

// Labels come from the volume and become a folder name. The table fixes the rules: a slash becomes
// a colon, control characters and NUL are dropped, an empty label and the two dot names become
// "Untitled", and long names are cut at 200 characters or 250 bytes, whichever comes first.
TEST_F(VolumeActionsTest, MountPointNamesFromHostileLabels) {
  struct Case {
    std::string label;
    std::string name;
  } cases[] = {
      {"Data/Backup", "Data:Backup"},
      {"..", "Untitled"},
      {".", "Untitled"},
      {"", "Untitled"},
      {std::string("A\0B", 3), "AB"},
      {"line\nfeed\ttab", "linefeedtab"},
      {"/../..", ":..:.."},
      {std::string(300, 'x'), std::string(200, 'x')},
      // 200 two-byte characters would be 400 bytes: cut at 250 bytes.
      {[] {
         std::string s;
         for (int i = 0; i < 300; i++) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         // 125 characters of two bytes make exactly 250 bytes, so the byte limit cuts here before
         // the limit of 200 characters is reached, and no character is split.
         std::string s;
         for (int i = 0; i < 125; i++) s += "\xC3\xA9";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mountPointName(c.label), c.name) << c.label;
    // Takes off the 9 bytes of "/Volumes/" and checks the rest against the 255 bytes allowed for a
    // file name. The highest index adds the five bytes of " 9999", so a name cut at 250 bytes
    // comes out at exactly 255; a looser cut would overflow.
    EXPECT_LE(mountPointPath("/Volumes", c.label, 9999).size() - 9, 255u);
  }
  EXPECT_EQ(mountPointPath("/Volumes", "", 3), "/Volumes/Untitled 3");

  // A 300-character label mounts at a 200-character name, made for real.
  make();
  // Works after make() because the volumeInfo callback reads infos when the handler asks.
  infos["disk4s1"]["VolumeName"] = std::string(300, 'x');
  std::string point = root + "/Volumes/" + std::string(200, 'x');
  scripted->add("/bin/launchctl", mountArgs("disk4s1", point, false), {{}, exited(0)});
  ask(mountRequest());
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(point));
}

// Decides when a folder already under the wanted name may serve as a mount point. If it may not,
// the next free number is used and the folder found there is left alone.
TEST_F(VolumeActionsTest, OnlyRootOwnedEmptyUnmountedFoldersAreReused) {
  std::string volumes = root + "/Volumes";
  auto fresh = [&] {
    std::filesystem::remove_all(volumes);
    std::filesystem::create_directories(volumes);
  };
  struct Case {
    const char* name;
    // Puts something at the path of the first candidate name. Since fresh() has just emptied the
    // parent, the result can only be that path or "Untitled 1".
    std::function<void(const std::string& path)> plant;
    bool reused;
  } cases[] = {
      {"empty root-owned folder", [](const std::string& p) { std::filesystem::create_directory(p); }, true},
      {"folder with an entry",
       [](const std::string& p) {
         std::filesystem::create_directory(p);
         std::ofstream(p + "/x") << "x";
       },
       false},
      {"folder of another user",
       [](const std::string& p) {
         // Only root can give a folder away. Without root the chown fails, the folder stays with
         // the user running the tests, and the row expects it to be reused; hence the condition in
         // its last field.
         std::filesystem::create_directory(p);
         (void)!::chown(p.c_str(), 4242, 4242);
       },
       ::geteuid() != 0},
      {"link to an empty folder",
       [&](const std::string& p) {
         // The target is an empty folder that would pass if the link were followed, so the row
         // fails unless the link itself is examined.
         std::filesystem::create_directory(root + "/elsewhere");
         std::filesystem::create_directory_symlink(root + "/elsewhere", p);
       },
       false},
      {"a file", [](const std::string& p) { std::ofstream(p) << ""; }, false},
      {"mounted (listed in the mount table)",
       [&](const std::string& p) {
         std::filesystem::create_directory(p);
         // Nothing on disk shows this folder as mounted; the entry in the mount table is the sole
         // sign, and it names a device that has nothing to do with the request.
         setMounts({{"/dev/disk7s1", p, "qntfs", false}});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    setMounts({});
    c.plant(volumes + "/Untitled");
    // A root-owned folder can be planted by root alone, so this row is passed over otherwise.
    if (::geteuid() != 0 && std::string(c.name) == "empty root-owned folder") continue;
    std::string made = makeMountPoint(volumes, "", mounts);
    EXPECT_EQ(made, c.reused ? volumes + "/Untitled" : volumes + "/Untitled 1");
  }

  // Every one of the 10000 names taken.
  fresh();
  // Index 0 is the name without a number and the last index is 9999, so this loop takes the whole
  // range makeMountPoint may try. Plain files are enough, as a file is not reused.
  for (int i = 0; i < kMountPointNames; i++) std::ofstream(mountPointPath(volumes, "", i)) << "";
  try {
    // Must throw; returning a path would mean that it goes beyond the range or reuses a file.
    makeMountPoint(volumes, "", {});
    ADD_FAILURE() << "no error";
  } catch (const UpdateError& e) {
    EXPECT_EQ(e.code(), helperkit::MDCode::M117);
    EXPECT_STREQ(e.what(), "no free mount point name");
  }
  // Through the handler: the failure event, and no tool ran.
  make();
  // The names are still taken and disk4s1 has an empty label, so the handler meets the same
  // exhausted range. The exception has to come back as an ordinary failure event, before any mount
  // is tried.
  Exchange x = ask(mountRequest());
  EXPECT_EQ(x.result.code, "MD-M117");
  EXPECT_TRUE(calls().empty());
}

// A console file owned by root means that nobody is logged in. An FSKit mount runs as the console
// user, so it is refused, and no "Untitled" folder may stay behind for a mount that did not run.
TEST_F(VolumeActionsTest, NobodyAtTheConsoleRefusesTheMountAndRemovesThePoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the console file to root";
  ::chown((root + "/console").c_str(), 0, 0);
  make();
  Exchange x = ask(mountRequest());
  EXPECT_EQ(x.result.code, "MD-M103");
  EXPECT_EQ(x.result.error, "FSKit mounts need a user logged in at the console");
  EXPECT_FALSE(std::filesystem::exists(untitled()));
  EXPECT_TRUE(calls().empty());
}

// What follows a first mount that exits 1. A quiet probe runs; exit 3 from it means that a repair
// is needed, and other results leave the mount's failure as it was. A read-only request gets
// advice only. Otherwise a repair runs: exit 0 leads to a read-write mount, 8 to a read-only one,
// and other results end the attempt.
TEST_F(VolumeActionsTest, RepairBeforeMountDecisionTable) {
  const std::string useRepair =
      "The volume needs a repair (or a Windows journal replay) before it can be mounted: use Repair.";
  const std::string repairing =
      "The volume needs a repair before it can be mounted: repairing it now (as Windows chkdsk /f).";
  struct Case {
    const char* name;
    bool readOnly;
    // One entry for each expected probe. A second probe comes into play when the mount after a
    // good repair fails again: {3, 3} ends with the advice to use Repair and MD-F101, {3, 0} with
    // the plain mount failure MD-M115.
    std::vector<ProcessOutcome> probes;  // in order
    std::optional<ProcessOutcome> repair;
    // Result of the read-write mount after a repair that exited 0. Left empty in rows where that
    // mount must not happen.
    std::optional<ProcessOutcome> secondRW;
    // Result of the read-only mount that follows repair exit 8, the case where the repair could
    // not fix everything.
    std::optional<ProcessOutcome> secondRO;
    Lines output;
    // Shows which tool the client hears about. A repair that exits 22 or 2 is reported itself, but
    // one that timed out leaves the failed mount as the reported tool, so the row expects 1 and
    // not an empty status.
    std::optional<int> reportedExit;  // exit status of the reported ToolCheck
    std::optional<std::string> code;
  };
  const std::string ro =
      "The repair could not fix everything, so the volume was mounted read-only. Copy your files off it, or "
      "repair it with Windows chkdsk /f to write again.";
  Case cases[] = {
      {"probe 0: reported as it was", false, {exited(0)}, {}, {}, {}, {"m1"}, 1, "MD-M115"},
      {"probe 8: reported as it was", false, {exited(8)}, {}, {}, {}, {"m1"}, 1, "MD-M115"},
      {"probe without exit: as it was", false, {timedOut()}, {}, {}, {}, {"m1"}, 1, "MD-M115"},
      {"read-only asked", true, {exited(3)}, {}, {}, {}, {"m1", useRepair}, 1, "MD-F101"},
      {"repair exit 22", false, {exited(3)}, exited(22), {}, {},
       {"m1", repairing, "@phase repair", "fsck"}, 22, "MD-M121"},
      {"repair exit 2 (other)", false, {exited(3)}, exited(2), {}, {},
       {"m1", repairing, "@phase repair", "fsck"}, 2, "MD-V111"},
      {"repaired and mounted", false, {exited(3)}, exited(0), exited(0), {},
       {"m1", repairing, "@phase repair", "fsck", "@phase mount", "m2", "Repaired and mounted."}, 0, std::nullopt},
      {"mount after repair fails, probe 3 again", false, {exited(3), exited(3)}, exited(0), exited(1), {},
       {"m1", repairing, "@phase repair", "fsck", "@phase mount", "m2", useRepair}, 1, "MD-F101"},
      {"mount after repair fails otherwise", false, {exited(3), exited(0)}, exited(0), exited(1), {},
       {"m1", repairing, "@phase repair", "fsck", "@phase mount", "m2"}, 1, "MD-M115"},
      {"repair 8, read-only mount", false, {exited(3)}, exited(8), {}, exited(0),
       {"m1", repairing, "@phase repair", "fsck", "@phase mount", "m3", ro}, 0, std::nullopt},
      {"repair 8, read-only mount fails", false, {exited(3)}, exited(8), {}, exited(1),
       {"m1", repairing, "@phase repair", "fsck", "@phase mount", "m3",
        "The repair did not finish (fsck exit 8); the volume was left unmounted.", useRepair},
       1, "MD-F101"},
      {"repair timed out", false, {exited(3)}, timedOut(), {}, {},
       {"m1", repairing, "@phase repair", "fsck",
        "The repair did not finish (fsck exit none); the volume was left unmounted.", useRepair},
       1, "MD-F101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshTools();
    make();
    // The first mount has to be scripted before the second one below: both can have the same
    // read-write arguments, and scripts with equal arguments are used in the order they were
    // added.
    scripted->add("/bin/launchctl", mountArgs("disk4s1", untitled(), c.readOnly), {{"m1"}, exited(1)});
    if (c.secondRW) scripted->add("/bin/launchctl", mountArgs("disk4s1", untitled(), false), {{"m2"}, *c.secondRW});
    if (c.secondRO) scripted->add("/bin/launchctl", mountArgs("disk4s1", untitled(), true), {{"m3"}, *c.secondRO});
    for (const ProcessOutcome& p : c.probes) {
      // The text is there to be missed: a probe is the helper's own question, so its lines must
      // not show up in the exact output comparison below.
      scripted->add("/bin/launchctl", checkerArgs({"-q"}, "disk4s1"), {{"probe lines are dropped"}, p});
    }
    if (c.repair) {
      ProcessOutcome r = *c.repair;
      scripted->add("/bin/launchctl", checkerArgs({"-y"}, "disk4s1"), {{"fsck"}, r});
    }
    Exchange x = ask(mountRequest("disk4s1", c.readOnly));
    // Compares the complete list, phase marks included. In "repaired and mounted" that is m1, the
    // notice, the repair phase, fsck, the mount phase, m2 and the closing notice, so a missing or
    // reordered step fails the row.
    EXPECT_EQ(x.output, c.output);
    ASSERT_TRUE(x.result.tool);
    EXPECT_EQ(x.result.tool->exitCode, c.reportedExit);
    EXPECT_EQ(x.result.code, c.code);
  }
}

// Walks through the refusals of the three volume actions and the policy action. The names range
// from path steps to shell text, because the device name comes from the client and ends up in file
// paths and command lines.
TEST_F(VolumeActionsTest, RefusalsComeBeforeAnyToolAndAreLoggedAsOneLine) {
  make();
  // The mounted volumes the rows rely on: disk4s2 as the module's own volume, for "already
  // mounted" and the indexing refusal, and disk5s1 with another file system. disk4s1 stays
  // unmounted for the opposite case.
  setMounts({{root + "/dev/disk4s2", root + "/Volumes/Data", "qntfs", false},
             {root + "/dev/disk5s1", root + "/Volumes/Camera", "ext4", false}});
  struct Case {
    const char* name;
    HelperRequest request;
    std::string code;
    std::string error;
  } cases[] = {
      {"no device", {.action = HelperAction::mount, .engine = "fskit"}, "MD-M123", "not a device name"},
      {"empty", {.action = HelperAction::mount, .device = "", .engine = "fskit"}, "MD-M123", "not a device name"},
      {"path step", {.action = HelperAction::unmount, .device = "../../etc/passwd"}, "MD-M123", "not a device name"},
      {"prefixed", {.action = HelperAction::unmount, .device = "/dev/disk4s1"}, "MD-M123", "not a device name"},
      {"control character", {.action = HelperAction::eject, .device = "disk4s1\n"}, "MD-M123", "not a device name"},
      {"shell text", {.action = HelperAction::mount, .device = "disk4;rm -rf /"}, "MD-M123", "not a device name"},
      {"over-long", {.action = HelperAction::mount, .device = "disk" + std::string(300, '4')}, "MD-M123",
       "not a device name"},
      {"whole disk mount", {.action = HelperAction::mount, .device = "disk4s1", .wholeDisk = true}, "MD-M119",
       "whole disk requires eject"},
      {"no node", {.action = HelperAction::mount, .device = "disk8s1", .engine = "fskit"}, "MD-M123",
       "disk8s1 is not a block device"},
      {"not a block device", {.action = HelperAction::mount, .device = "disk9s1", .engine = "fskit"}, "MD-X104",
       "disk9s1 is not a block device"},
      {"no engine", {.action = HelperAction::mount, .device = "disk4s1"}, "MD-F139", "unknown engine"},
      {"engine in other case", {.action = HelperAction::mount, .device = "disk4s1", .engine = "FSKit"}, "MD-F139",
       "unknown engine"},
      {"noReplay on FSKit",
       {.action = HelperAction::mount, .device = "disk4s1", .engine = "fskit", .readOnly = true, .noReplay = true},
       "MD-F139", "noReplay is not supported by FSKit"},
      {"noReplay read-write on kext", {.action = HelperAction::mount, .device = "disk4s1", .engine = "kext", .noReplay = true},
       "MD-F139", "noReplay is only for a read-only mount"},
      {"external mount", {.action = HelperAction::mount, .device = "disk4s1", .engine = "fskit", .externalVolume = true},
       "MD-M106", "external mount is not supported here"},
      {"already mounted", {.action = HelperAction::mount, .device = "disk4s2", .engine = "fskit"}, "MD-M101",
       "disk4s2 is already mounted"},
      {"mounted, not NTFS", {.action = HelperAction::unmount, .device = "disk5s1"}, "MD-M106",
       "disk5s1 is not an NTFS volume"},
      {"unmount, not mounted", {.action = HelperAction::unmount, .device = "disk4s1"}, "MD-M118",
       "disk4s1 is not mounted"},
      {"mount of another file system", {.action = HelperAction::mount, .device = "disk5s1", .engine = "fskit"},
       "MD-M106", "disk5s1 is not an NTFS volume"},
      {"stop indexing on eject", {.action = HelperAction::eject, .device = "disk4s2", .stopIndexing = true}, "MD-M119",
       "stopping indexing requires an NTFS volume mounted under /Volumes"},
      {"policy without a device", {.action = HelperAction::setMountPolicy, .mountPolicy = MountPolicy::readOnly},
       "MD-M123", "not a device name"},
      {"policy without a policy", {.action = HelperAction::setMountPolicy, .device = "disk4s1"}, "MD-S106",
       "no mount policy"},
      {"policy of a path", {.action = HelperAction::setMountPolicy, .device = "../disk4s1",
                            .mountPolicy = MountPolicy::off}, "MD-M123", "not a device name"},
      {"policy of another file system", {.action = HelperAction::setMountPolicy, .device = "disk5s1",
                                         .mountPolicy = MountPolicy::off}, "MD-M106", "disk5s1 is not an NTFS volume"},
  };
  // Leaves volumeInfo without an answer for disk5s1. The rows about another file system must
  // therefore be refused also when the type cannot be read, and not just because infos says exfat.
  infos.erase("disk5s1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x = ask(c.request);
    EXPECT_EQ(x.result.ok, false);
    EXPECT_EQ(x.result.code, c.code);
    EXPECT_EQ(x.result.error, c.error);
    EXPECT_TRUE(x.output.empty());
  }
  // Checked once after the loop, so it covers every row: no refusal may have started a tool.
  EXPECT_TRUE(calls().empty());
  // The policy refusals must come before the store's folder is created, so a bad request leaves no
  // trace on disk.
  EXPECT_FALSE(std::filesystem::exists(root + "/policy"));

  // A claimed device is refused while the claim lasts.
  {
    // claimDevicesLocked expects its caller to hold this mutex. The block ends before the next
    // request, since a handler that takes the same mutex would otherwise wait for its own thread.
    std::lock_guard<std::mutex> g(server->lock());
    server->claimDevicesLocked({"disk4s1"});
  }
  Exchange busy = ask(mountRequest());
  EXPECT_EQ(busy.result.code, "MD-H107");
  EXPECT_EQ(busy.result.error, "disk4s1 is busy with another action, or the helper is updating");
  EXPECT_TRUE(calls().empty());
}

// A refused unmount is followed by a look at who holds the volume. Spotlight alone, or no visible
// holder, is worth waiting for, up to five unmounts; another program is not, because it will not
// let go by itself.
TEST_F(VolumeActionsTest, UnmountRetriesWhileOnlySpotlightHoldsTheVolume) {
  const std::string point = root + "/Volumes/Data";
  setMounts({{root + "/dev/disk4s2", point, "qntfs", false}});
  struct Case {
    const char* name;
    // Each "p" line gives a process id and the "c" line after it the command. The names are
    // expected sorted and without repeats: cmds, cbash and cbash become bash and mds. A "c" with
    // nothing after it is no answer, which gives MD-M127 instead of MD-M102.
    Lines lsof;  // field output
    int lsofExit;
    size_t unmountRuns;
    std::optional<std::vector<std::string>> busy;
    std::optional<std::string> error;
    std::string code;
  } cases[] = {
      {"only mds_stores", {"p12", "cmds_stores"}, 0, 5, Lines{"mds_stores"}, "spotlight-busy", "MD-M102"},
      {"nobody visible", {}, 1, 5, Lines{}, "spotlight-busy", "MD-M102"},
      {"another holder", {"p1", "cmds", "p2", "cbash", "p3", "cbash"}, 0, 1, Lines{"bash", "mds"}, std::nullopt,
       "MD-M102"},
      {"lsof cannot tell", {"p1", "c"}, 0, 1, Lines{}, std::nullopt, "MD-M127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshTools();
    pauses.clear();
    make();
    // A single failing script that goes on answering, so the number of unmounts is set by the
    // handler: five for the Spotlight rows, one for the rest.
    scripted->add("/usr/sbin/diskutil", Args{"unmount", "disk4s2"}, {{"Unmount of disk4s2 failed: at least one volume could not be unmounted"}, exited(1)});
    scripted->add("/usr/sbin/lsof", Args{"-b", "-w", "-F", "c", "--", point}, {c.lsof, exited(c.lsofExit)});
    Exchange x = ask(HelperRequest{.action = HelperAction::unmount, .device = "disk4s2"});
    size_t runs = 0;
    for (const auto& call : calls()) runs += call.path == "/usr/sbin/diskutil";
    EXPECT_EQ(runs, c.unmountRuns);
    // Four pauses go with five runs. pauses is cleared for each row because freshTools() does not
    // do it.
    EXPECT_EQ(pauses.size(), c.unmountRuns - 1);
    EXPECT_EQ(x.result.busyProcesses, c.busy);
    EXPECT_EQ(x.result.tool->error, c.error);
    EXPECT_EQ(x.result.code, c.code);
    if (c.unmountRuns == 5) {
      std::string names = c.lsof.empty() ? "" : "mds_stores";
      ASSERT_GE(x.output.size(), 2u);
      // The last line is the message of the fifth unmount, so the notice announcing that run
      // stands just before it. With no visible holder the brackets stay empty: "Spotlight () is
      // reading the volume".
      EXPECT_EQ(x.output[x.output.size() - 2], "Spotlight (" + names + ") is reading the volume; trying again (5/5)");
    }
  }

  // A successful unmount reports an empty list of holders.
  freshTools();
  make();
  scripted->add("/usr/sbin/diskutil", std::nullopt, {{}, exited(0)});
  Exchange ok = ask(HelperRequest{.action = HelperAction::unmount, .device = "disk4s2"});
  // An empty list and not a missing one: the client can tell "nobody holds it" from "not asked".
  EXPECT_EQ(ok.result.busyProcesses, Lines{});
  EXPECT_EQ(ok.result.code, std::nullopt);
}

// A whole-disk eject is asked for through one of its volumes and acts on the disk. The disk is
// looked up first, and a disk that is internal or cannot be read ends the request there.
TEST_F(VolumeActionsTest, WholeDiskEjectActsOnTheDiskAndIsNeverForced) {
  setMounts({{root + "/dev/disk4s1", root + "/Volumes/One", "qntfs", false},
             {root + "/dev/disk4s2", root + "/Volumes/Two", "ext4", false}});
  make();
  // Internal: refused after the one diskutil read, before anything else.
  scriptDiskInfo("disk4", {{"Internal", PList{true}}, {"WholeDisk", PList{true}}});
  Exchange internal = ask(HelperRequest{.action = HelperAction::eject, .device = "disk4s2", .wholeDisk = true});
  EXPECT_EQ(internal.result.code, "MD-M106");
  EXPECT_EQ(internal.result.error, "not an eligible external volume or disk image");
  EXPECT_EQ(calls().size(), 1u);
  // diskutil cannot tell: the refusal says the information was unreadable.
  freshTools();
  make();
  // No answer is scripted for diskutil info, so the handler learns nothing about the disk. It must
  // refuse with a code of its own, MD-M104, and not treat the disk as external.
  Exchange unreadable = ask(HelperRequest{.action = HelperAction::eject, .device = "disk4s2", .wholeDisk = true});
  EXPECT_EQ(unreadable.result.code, "MD-M104");

  freshTools();
  make();
  scriptDiskInfo("disk4", {{"Internal", PList{false}}, {"WholeDisk", PList{true}}});
  scripted->add("/usr/sbin/diskutil", Args{"eject", "disk4"}, {{"busy"}, exited(1)});
  scripted->add("/usr/sbin/lsof", std::nullopt, {{"p4", "cvim"}, exited(0)});
  Exchange x = ask(HelperRequest{.action = HelperAction::eject, .device = "disk4s2", .wholeDisk = true});
  ASSERT_GE(calls().size(), 2u);
  // The request named disk4s2, yet both the lookup and the eject use disk4: the slice part is
  // taken off before the first tool runs.
  EXPECT_THAT(argvOf(calls()[0]), ElementsAre("/usr/sbin/diskutil", "info", "-plist", "disk4"));
  EXPECT_THAT(argvOf(calls()[1]), ElementsAre("/usr/sbin/diskutil", "eject", "disk4"));
  // An eject that failed with a holder present is where a forced run could slip in, so every
  // recorded call is searched for the word.
  for (const auto& call : calls()) EXPECT_THAT(call.arguments, ::testing::Not(::testing::Contains("force")));
  EXPECT_EQ(x.result.busyProcesses, Lines{"vim"});
  EXPECT_EQ(x.result.code, "MD-M102");
  // Both volumes of the disk were claimed and are free again.
  std::lock_guard<std::mutex> g(server->lock());
  // nullopt means that the claim was granted. It covers the disk and both of its volumes, so one
  // of them left claimed by the failed eject would show here.
  EXPECT_EQ(server->claimDevicesLocked({"disk4", "disk4s1", "disk4s2"}), std::nullopt);
}

// Ejecting an image also takes away volumes that live on other disk numbers. The handler has to
// follow the container's physical store back to the image and claim those volumes too, or another
// action could be working on one while its disk disappears.
TEST_F(VolumeActionsTest, ImageEjectClaimsTheVolumesOfItsContainers) {
  // The image disk4 carries an APFS container disk5 (its store disk4s2),
  // whose volume disk5s1 is mounted beside the image's own disk4s1.
  const MountEntry own{root + "/dev/disk4s1", root + "/Volumes/One", "msdos", false};
  const MountEntry inContainer{root + "/dev/disk5s1", root + "/Volumes/TM", "apfs", false};
  setMounts({own, inContainer});
  // The diskutil answer that ties the disks together: container disk5 has its store on disk4s2 and
  // holds the volume disk5s1. The numbers alone do not connect disk5s1 with disk4.
  auto listing = [] {
    PList volume{PList::Dictionary{{"DeviceIdentifier", "Roles"}, {PList{std::string("disk5s1")}, PList{PList::Array{}}}}};
    PList store{PList::Dictionary{{"DeviceIdentifier"}, {PList{std::string("disk4s2")}}}};
    PList container{PList::Dictionary{{"ContainerReference", "PhysicalStores", "Volumes"},
                                      {PList{std::string("disk5")}, PList{PList::Array{store}}, PList{PList::Array{volume}}}}};
    return PList{PList::Dictionary{{"Containers"}, {PList{PList::Array{container}}}}};
  };
  // Starts over with a disk that diskutil describes as a disk image. Without the listing, the
  // question about containers stays unanswered, which the last part of the test needs.
  auto script = [&](bool withListing) {
    freshTools();
    make();
    scriptDiskInfo("disk4", {{"BusProtocol", PList{std::string("Disk Image")}}, {"WholeDisk", PList{true}}});
    if (withListing) scripted->add("/usr/sbin/diskutil", Args{"apfs", "list", "-plist"}, {xmlLines(listing()), exited(0)});
    scripted->add("/usr/sbin/diskutil", Args{"eject", "disk4"}, {{"ejected"}, exited(0)});
  };

  // A volume of the container held by another action: refused, nothing run.
  script(true);
  {
    std::lock_guard<std::mutex> g(server->lock());
    // Held under disk5s1 and not under a slice of disk4, so the refusal below can come only from
    // following the container.
    ASSERT_EQ(server->claimDevicesLocked({"disk5s1"}), std::nullopt);
  }
  HelperRequest eject{.action = HelperAction::eject, .device = "disk4", .imageDisk = true};
  Exchange busy = ask(eject);
  EXPECT_EQ(busy.result.code, "MD-H107");
  EXPECT_EQ(busy.result.error, "image volume is busy with another action");
  server->releaseDevices({"disk5s1"}, nullptr, false);
  // The refused request may have read information, but the eject itself must not have run.
  for (const auto& call : calls()) EXPECT_NE(call.arguments.front(), "eject");
  {
    std::lock_guard<std::mutex> g(server->lock());
    // Claims the image's own devices to show that the refused request gave them back, and they are
    // released again at once for the eject that follows.
    EXPECT_EQ(server->claimDevicesLocked({"disk4", "disk4s1"}), std::nullopt) << "released after the refusal";
  }
  server->releaseDevices({"disk4", "disk4s1"}, nullptr, false);

  // Free: one eject of the image; each diskutil listing ran once.
  const size_t before = calls().size();
  Exchange ok = ask(eject);
  EXPECT_EQ(ok.result.code, std::nullopt) << ok.result.error.value_or("");
  ASSERT_TRUE(ok.result.tool);
  EXPECT_EQ(ok.result.tool->exitCode, 0);
  size_t listings = 0, ejects = 0;
  const auto all = calls();
  for (size_t i = before; i < all.size(); i++) {
    const auto& call = all[i];
    listings += call.arguments == Args{"apfs", "list", "-plist"};
    ejects += call.arguments == Args{"eject", "disk4"};
  }
  EXPECT_EQ(listings, 1u);
  EXPECT_EQ(ejects, 1u);

  // The same image asked as a whole disk, or for an unmount: refused.
  Exchange asDisk = ask(HelperRequest{.action = HelperAction::eject, .device = "disk4", .wholeDisk = true});
  // imageDisk and wholeDisk are separate permissions: a disk image passes with the first and is
  // refused with the second, even though the disk is the same.
  EXPECT_EQ(asDisk.result.code, "MD-M106");
  script(true);
  Exchange unmount = ask(HelperRequest{.action = HelperAction::unmount, .device = "disk4", .imageDisk = true});
  EXPECT_EQ(unmount.result.code, "MD-M119");

  // The APFS mount appears only after the eligibility test (the listing it
  // now needs cannot be read): the volumes of the image are unreadable.
  script(false);
  HelperConfiguration c = configuration();
  auto reads = std::make_shared<int>(0);
  // The count lives behind a shared_ptr because copies of the callback must go on counting
  // together. Reads one to three show just disk4s1 and later ones disk5s1 as well. The 3 matches
  // how often the handler reads the table before its claim, so a change to those reads means
  // adjusting it.
  c.mountTable = [=] { return ++*reads <= 3 ? std::vector<MountEntry>{own} : std::vector<MountEntry>{own, inContainer}; };
  make(c);
  Exchange lost = ask(eject);
  EXPECT_EQ(lost.result.code, "MD-M111");
  EXPECT_EQ(lost.result.error, "cannot read image volumes");
}

// Goes through the life of the policy file: two writers at once, keys in upper case, files it must
// not overwrite, a failed replacement and a volume without an identity.
TEST_F(VolumeActionsTest, MountPolicyStoreKeepsUpperCasedKeysAndRefusesBadFiles) {
  make();
  const std::string path = root + "/policy/mount-policy.json";
  // disk4s2 has no UUID by default, and a policy is stored by UUID. The end of the test takes it
  // away again.
  infos["disk4s2"]["VolumeUUID"] = "514e5446-5300-4000-0000-00000000beef";
  HelperRequest ro{.action = HelperAction::setMountPolicy, .device = "disk4s1", .mountPolicy = MountPolicy::readOnly};
  HelperRequest off{.action = HelperAction::setMountPolicy, .device = "disk4s2", .mountPolicy = MountPolicy::off};
  // Two requests at once both land.
  std::thread other([&] { ask(off); });
  Exchange x = ask(ro);
  // Joined before the file is read, otherwise the second entry might not be written yet.
  other.join();
  EXPECT_EQ(x.result.ok, true);
  helperkit::MountPolicyStore store = helperkit::MountPolicyStore::read(path);
  // infos holds the UUID in lower case; the lookup and the raw file both show upper case, while
  // the log line below keeps the spelling it was given.
  EXPECT_EQ(store.policyFor("514E5446-5300-4000-0000-00000000ABCD"), MountPolicy::readOnly);
  EXPECT_EQ(store.policyFor("514E5446-5300-4000-0000-00000000BEEF"), MountPolicy::off);
  EXPECT_THAT(testing::slurpFile(path), HasSubstr("514E5446-5300-4000-0000-00000000ABCD"));
  EXPECT_THAT(logText(), HasSubstr("mount policy disk4s1 514e5446-5300-4000-0000-00000000abcd: ro"));

  struct Case {
    const char* name;
    std::string content;
    std::string code;
  } cases[] = {
      {"65537 bytes", std::string(65537, ' '), "MD-S104"},
      {"not UTF-8", "{\"v\":1,\"volumes\":{\"\xff\":\"rw\"}}", "MD-S103"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both contents are refused before the store is changed: one byte above the limit of 65536,
    // and a byte that does not occur in UTF-8. The message is the same, the codes differ.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    Exchange bad = ask(ro);
    EXPECT_EQ(bad.result.code, c.code);
    EXPECT_EQ(bad.result.error, path + " is too long or not text");
    // The refused file stays byte for byte as it was; whatever it held is not lost to a new store.
    EXPECT_EQ(testing::slurpFile(path), c.content);
  }
  // 65536 bytes of something else are replaced by a store of one entry.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(65536, ' ');
  EXPECT_EQ(ask(ro).result.ok, true);
  // The blanks replaced the old file and the new store starts from nothing, so the entry of the
  // other volume is gone and only the one just set remains.
  EXPECT_EQ(helperkit::MountPolicyStore::read(path).policyFor("514E5446-5300-4000-0000-00000000BEEF"), std::nullopt);

  // A rename that fails (root cannot replace an immutable file) leaves the
  // old store as it was and no temporary file beside it.
  if (::geteuid() == 0) {
    const std::string before = testing::slurpFile(path);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The comma expression adds the flag and tries to set it, and counts the second ioctl as the
    // result. Reading the flags comes first, so that the other flags of the file are kept.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0)) {
      Exchange failed = ask(off);
      // Cleared before the checks: with the flag still set, TearDown could not delete the folder.
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      EXPECT_EQ(failed.result.code, "MD-S109");
      EXPECT_EQ(testing::slurpFile(path), before);
      size_t files = 0;
      for (const auto& e : std::filesystem::directory_iterator(root + "/policy")) files += e.is_regular_file();
      // Just the store itself may be left; a second regular file would be the temporary one
      // written for the failed replacement.
      EXPECT_EQ(files, 1u) << "a temporary file was left";
    } else {
      // Not each file system has this flag, so its absence is printed and does not fail the test.
      std::printf("the file system of %s has no immutable flag: the failed rename is not tried\n", path.c_str());
    }
    ::close(fd);
  }

  // No UUID: refused, the device released.
  infos["disk4s2"].erase("VolumeUUID");
  // Asked twice on purpose. If the first refusal kept the claim, the second would be MD-H107.
  EXPECT_EQ(ask(off).result.code, "MD-S113");
  EXPECT_EQ(ask(off).result.code, "MD-S113");
}

// The same exit status means different things for different actions, so the code depends on both.
// Exit 8 is MD-V101 for a verify, MD-V115 for a repair, MD-V111 for the hibernation state and
// MD-V105 for a discard; 22 is MD-M121 for verify and repair alike.
TEST_F(VolumeActionsTest, ChecksRunTheCheckerAsTheConsoleUserAndMapItsExits) {
  struct Case {
    HelperAction action;
    Args mode;
    int exit;
    std::optional<std::string> code;
  } cases[] = {
      {HelperAction::verify, {"-f", "-n"}, 0, std::nullopt},
      {HelperAction::verify, {"-f", "-n"}, 3, "MD-V101"},
      {HelperAction::verify, {"-f", "-n"}, 4, "MD-V113"},
      {HelperAction::verify, {"-f", "-n"}, 8, "MD-V101"},
      {HelperAction::verify, {"-f", "-n"}, 22, "MD-M121"},
      {HelperAction::verify, {"-f", "-n"}, 1, "MD-V111"},
      {HelperAction::repair, {"-y"}, 0, std::nullopt},
      {HelperAction::repair, {"-y"}, 4, "MD-V109"},
      {HelperAction::repair, {"-y"}, 8, "MD-V115"},
      {HelperAction::repair, {"-y"}, 22, "MD-M121"},
      {HelperAction::hibernationState, {"-W"}, 3, "MD-M128"},
      {HelperAction::hibernationState, {"-W"}, 8, "MD-V111"},
      {HelperAction::discardHibernation, {"-H"}, 0, std::nullopt},
      {HelperAction::discardHibernation, {"-H"}, 8, "MD-V105"},
      {HelperAction::discardHibernation, {"-H"}, 7, "MD-V111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(helperkit::rawValue(c.action)) + " exit " + std::to_string(c.exit));
    freshTools();
    make();
    // Scripted with the exact mode words of the action; a handler that mixed up the modes would
    // not get this answer and would also fail the command line check below.
    scripted->add("/bin/launchctl", checkerArgs(c.mode, "disk4s1"), {{"checking"}, exited(c.exit)});
    Exchange x = ask(HelperRequest{.action = c.action, .device = "disk4s1"});
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(argvOf(calls()[0]), argvOf({"/bin/launchctl", checkerArgs(c.mode, "disk4s1")}));
    EXPECT_EQ(x.result.code, c.code);
    EXPECT_THAT(x.output, ElementsAre("checking"));
  }
  // The log outlives the servers of the loop, so lines of earlier rows are still there. A verify
  // can be cancelled and says so at the end of its line; the discard line is matched with its line
  // break, which shows that it has no such part.
  EXPECT_THAT(logText(), HasSubstr("verify disk4s1: exit 1 signal none timedOut false stuck false cancelled false"));
  EXPECT_THAT(logText(), HasSubstr("discardHibernation disk4s1: exit 7 signal none timedOut false stuck false\n"));

  // Nobody at the console: the checker runs as root, without launchctl.
  if (::geteuid() == 0) {
    ::chown((root + "/console").c_str(), 0, 0);
    freshTools();
    make();
    // No answer is scripted, because just the command line matters here: it is the same checker
    // call without launchctl, asuser and SUDO_UID.
    ask(HelperRequest{.action = HelperAction::verify, .device = "disk4s1"});
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_THAT(argvOf(calls()[0]), ElementsAre("/sbin/fsck_fskit", "-t", "qntfs", "-f", "-n", root + "/dev/disk4s1"));
  }
}

// Two kinds of claim behave differently: a device held by another action is refused at once, while
// one held by a hibernation probe is waited for.
TEST_F(VolumeActionsTest, ChecksRefuseMountedDiscardsBusyDevicesAndWaitForProbes) {
  make();
  // Listed under the raw or the block device path: no discard.
  for (const std::string& listed : {root + "/dev/rdisk4s1", root + "/dev/disk4s1"}) {
    setMounts({{listed, root + "/Volumes/Win", "qntfs", true}});
    Exchange x = ask(HelperRequest{.action = HelperAction::discardHibernation, .device = "disk4s1"});
    EXPECT_EQ(x.result.code, "MD-V110");
    // The table's entry is read-only, and the discard is still refused: being mounted at all is
    // what counts.
    EXPECT_EQ(x.result.error, "unmount disk4s1 before discarding the hibernation");
  }
  EXPECT_TRUE(calls().empty());
  setMounts({});
  {
    std::lock_guard<std::mutex> g(server->lock());
    server->claimDevicesLocked({"disk4s1"});
  }
  Exchange busy = ask(HelperRequest{.action = HelperAction::verify, .device = "disk4s1"});
  // The code is that of a busy mount, but the text is the checker's own.
  EXPECT_EQ(busy.result.code, "MD-H107");
  EXPECT_EQ(busy.result.error, "disk4s1 is already being checked, or the helper is updating");
  server->releaseDevices({"disk4s1"}, nullptr, false);

  // A verify waits for a running hibernation probe of its device.
  {
    std::lock_guard<std::mutex> g(server->lock());
    // A claim of its own kind for the probe; taken with claimDevicesLocked instead, the verify
    // below would be refused like the one above.
    server->claimForHibernationProbeLocked("disk4s1");
  }
  // The release has to come from a second thread, since this one is inside the verify that waits
  // for it.
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server->releaseDevices({"disk4s1"}, nullptr, false);
  });
  scripted->add("/bin/launchctl", std::nullopt, {{}, exited(0)});
  auto t0 = std::chrono::steady_clock::now();
  Exchange waited = ask(HelperRequest{.action = HelperAction::verify, .device = "disk4s1"});
  ender.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(waited.result.ok, true);
  // The wait ends in one ordinary run; the verify is not started early and then repeated.
  EXPECT_EQ(calls().size(), 1u);
}

// Real children: a verify ends within a wait slice when its client hangs
// up; a repair runs on to its end.
TEST_F(VolumeActionsTest, VerifyIsCancelledWhenTheClientHangsUpRepairRunsOn) {
  process::testing::FakeToolSandbox box(QM_FAKE_TOOL);
  // Prints a line at once and then sleeps for three seconds. The line tells the client that the
  // checker is running, and the sleep is long enough to tell a cancelled run from a finished one.
  std::string checker = box.tool("fsck_fskit", process::testing::FakeToolSandbox::steps(
                                                   {{{"line", "started"}}, {{"sleep_ms", 3000}}, {{"exit", 0}}}));
  process::PosixProcessRunner real;
  ToolRunner runner(real);
  HelperConfiguration c = configuration();
  c.checker = checker;
  if (::geteuid() == 0) ::chown((root + "/console").c_str(), 0, 0);
  // Makes the helper find nobody at the console, through a root-owned file or a missing one, so
  // that the checker is started directly. The real process runner would otherwise look for
  // launchctl.
  c.consolePath = ::geteuid() == 0 ? root + "/console" : "/nonexistent";
  auto realServer = std::make_shared<HelperServer>(c, runner, *log, *rotation);
  for (HelperAction action : {HelperAction::verify, HelperAction::repair}) {
    SCOPED_TRACE(std::string(helperkit::rawValue(action)));
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    LineSocket helperEnd(fds[0]);
    // Reads one line and then closes its end by leaving the scope. Waiting for that line puts the
    // hang-up in the middle of the run and not before its start.
    std::thread hangUp([&] {
      LineSocket client(fds[1]);
      client.readLine(helperkit::LineSocketEnv::system().deadlineAfter(5));  // "started"
    });
    auto t0 = std::chrono::steady_clock::now();
    HelperEvent e = realServer->checkAction(HelperRequest{.action = action, .device = "disk4s1"}, helperEnd);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    hangUp.join();
    ASSERT_TRUE(e.tool);
    if (action == HelperAction::verify) {
      EXPECT_TRUE(e.tool->cancelled);
      // Well under the three seconds of the sleep, so the child was ended and not waited for.
      EXPECT_LT(took, 2.0);
      EXPECT_EQ(withToolFailureCode(e, action).code, "MD-X101");
    } else {
      EXPECT_FALSE(e.tool->cancelled);
      EXPECT_EQ(e.tool->exitCode, 0);
      // Close to the full sleep, with exit 0: a repair stopped halfway could leave the volume
      // worse off, so the hang-up must not reach it.
      EXPECT_GE(took, 2.9);
    }
  }
  // Both released their claim.
  std::lock_guard<std::mutex> g(realServer->lock());
  // Claims the device on the server used here, which is not the fixture's own; a claim left over
  // by either run would be refused.
  EXPECT_EQ(realServer->claimDevicesLocked({"disk4s1"}), std::nullopt);
}

// Verifies volumes of other file systems through diskutil. The request names a device and the UUID
// expected on it, and the helper confirms the pair before running anything, because a device name
// can have passed to another volume since the client looked.
TEST_F(VolumeActionsTest, VerifyOtherChecksIdentityOptionsAndFileSystemFirst) {
  // Stands for the raw device of disk5s1. disk4s1 gets none, which the "no raw device" row relies
  // on.
  std::filesystem::create_symlink("/dev/null", root + "/dev/rdisk5s1");
  const std::string uuid = "0A1B2C3D-0000-4000-8000-00000000CAFE";
  std::optional<OtherVerifyFacts> facts;
  HelperConfiguration conf = configuration();
  conf.diskutil = {"/bin/true", {}};
  // Captures the local by reference, so each row can put its own facts in place without a new
  // server. The server outlives this local until TearDown, so no request may run after the test
  // body.
  conf.otherVerifyFacts = [&](const std::string&) { return facts; };
  make(conf);
  // The only command: diskutil verifyVolume <device>, as root.
  scripted->add("/bin/true", Args{"verifyVolume", "disk5s1"}, {{"checked"}, exited(0)});
  // Being mounted matters for FAT and exFAT alone: the APFS and ext4 rows pass while mounted. For
  // exFAT either source is enough, the facts or a mount table entry under the raw device name.
  // UUIDs compare without regard to case but must otherwise be exact, without braces or blanks.
  struct Case {
    const char* name;
    HelperRequest request;
    std::optional<OtherVerifyFacts> facts;
    std::vector<MountEntry> mounts;
    std::optional<std::string> code;
    std::string error;
  } cases[] = {
      {"exFAT, unmounted", {.action = HelperAction::verifyOther, .device = "disk5s1", .volumeUUID = uuid},
       OtherVerifyFacts{uuid, "ExFAT", false}, {}, std::nullopt, ""},
      {"APFS mounted, UUID in lower case, readOnly true",
       {.action = HelperAction::verifyOther, .device = "disk5s1", .readOnly = true, .volumeUUID = "0a1b2c3d-0000-4000-8000-00000000cafe"},
       OtherVerifyFacts{uuid, "apfs", true}, {}, std::nullopt, ""},
      {"ext4 mounted", {.action = HelperAction::verifyOther, .device = "disk5s1", .volumeUUID = uuid},
       OtherVerifyFacts{uuid, "ext4", true}, {}, std::nullopt, ""},
      {"readOnly false", {.action = HelperAction::verifyOther, .device = "disk5s1", .readOnly = false, .volumeUUID = uuid},
       OtherVerifyFacts{uuid, "apfs", false}, {}, "MD-V111", "verifyOther accepts no write or mount options"},
      {"an engine", {.action = HelperAction::verifyOther, .device = "disk5s1", .engine = "fskit", .volumeUUID = uuid},
       OtherVerifyFacts{uuid, "apfs", false}, {}, "MD-V111", "verifyOther accepts no write or mount options"},
      {"no UUID", {.action = HelperAction::verifyOther, .device = "disk5s1"}, OtherVerifyFacts{uuid, "apfs", false},
       {}, "MD-M123", "not a volume UUID"},
      {"UUID with braces", {.action = HelperAction::verifyOther, .device = "disk5s1", .volumeUUID = "{" + uuid + "}"},
       OtherVerifyFacts{uuid, "apfs", false}, {}, "MD-M123", "not a volume UUID"},
      {"UUID with a trailing blank", {.action = HelperAction::verifyOther, .device = "disk5s1", .volumeUUID = uuid + " "},
       OtherVerifyFacts{uuid, "apfs", false}, {}, "MD-M123", "not a volume UUID"},
      {"another volume", {.action = HelperAction::verifyOther, .device = "disk5s1", .volumeUUID = uuid},
       OtherVerifyFacts{"0A1B2C3D-0000-4000-8000-00000000BEEF", "apfs", false}, {}, "MD-E105",
       "volume identity could not be confirmed"},
      {"no facts", {.action = HelperAction::verifyOther, .device = "disk5s1", .volumeUUID = uuid}, std::nullopt, {},
       "MD-E105", "volume identity could not be confirmed"},
      {"NTFS", {.action = HelperAction::verifyOther, .device = "disk5s1", .volumeUUID = uuid},
       OtherVerifyFacts{uuid, "ntfs", false}, {}, "MD-V101", "read-only Verify is unavailable for this file system"},
      {"exFAT mounted by its facts", {.action = HelperAction::verifyOther, .device = "disk5s1", .volumeUUID = uuid},
       OtherVerifyFacts{uuid, "exfat", true}, {}, "MD-V110", "unmount this FAT/exFAT volume before Verify"},
      {"exFAT in the mount table under its raw device",
       {.action = HelperAction::verifyOther, .device = "disk5s1", .volumeUUID = uuid},
       OtherVerifyFacts{uuid, "exfat", false}, {{root + "/dev/rdisk5s1", root + "/Volumes/Camera", "exfat", false}},
       "MD-V110", "unmount this FAT/exFAT volume before Verify"},
      {"no raw device", {.action = HelperAction::verifyOther, .device = "disk4s1", .volumeUUID = uuid},
       OtherVerifyFacts{uuid, "apfs", false}, {}, "MD-V101", "disk4s1 has no raw device"},
      {"not a device name", {.action = HelperAction::verifyOther, .device = "disk5s1/../x", .volumeUUID = uuid},
       OtherVerifyFacts{uuid, "apfs", false}, {}, "MD-M123", "not a device name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    facts = c.facts;
    setMounts(c.mounts);
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    LineSocket helperEnd(fds[0]);
    // Stays open during the call, since a client that hangs up cancels a running verify.
    LineSocket client(fds[1]);
    HelperEvent e = withToolFailureCode(server->verifyOther(c.request, helperEnd), HelperAction::verifyOther);
    EXPECT_EQ(e.code, c.code);
    if (c.code) {
      EXPECT_EQ(e.error, c.error);
    } else {
      ASSERT_TRUE(e.tool);
      EXPECT_EQ(e.tool->path, "/bin/true");
      EXPECT_EQ(e.tool->exitCode, 0);
    }
    // Released in every case.
    {
      std::lock_guard<std::mutex> g(server->lock());
      // Granted only if the row before it, passed or refused, kept nothing. The release after it
      // is needed too, or the next row would meet this test's own claim.
      EXPECT_EQ(server->claimDevicesLocked({"disk5s1", "disk4s1"}), std::nullopt);
    }
    server->releaseDevices({"disk5s1", "disk4s1"}, nullptr, false);
  }
  EXPECT_THAT(logText(), HasSubstr("verifyOther disk5s1: exit 0 timedOut false stuck false cancelled false"));

  // The facts reader: identity and mount state from diskutil's list.
  auto plist = [](std::vector<std::pair<std::string, helperkit::PropertyList>> entries) {
    helperkit::PropertyList::Dictionary d;
    for (auto& [k, v] : entries) {
      d.keys.push_back(k);
      d.values.push_back(v);
    }
    return std::optional<helperkit::PropertyList>(helperkit::PropertyList{d});
  };
  using P = helperkit::PropertyList;
  EXPECT_EQ(otherVerifyFactsFromInfo(plist({{"DeviceIdentifier", P{std::string("disk5s1")}},
                                            {"VolumeUUID", P{uuid}},
                                            {"FilesystemType", P{std::string("exfat")}},
                                            {"Mounted", P{true}}}),
                                     "disk5s1"),
            (OtherVerifyFacts{uuid, "exfat", true}));
  // The answer describes another disk than the one asked about, so it is not used at all, although
  // its UUID and type are well formed.
  EXPECT_EQ(otherVerifyFactsFromInfo(plist({{"DeviceIdentifier", P{std::string("disk6s1")}},
                                            {"VolumeUUID", P{uuid}},
                                            {"FilesystemType", P{std::string("exfat")}}}),
                                     "disk5s1"),
            std::nullopt);
  // Without a proper UUID there is no identity to compare, so the reader gives nothing instead of
  // partial facts.
  EXPECT_EQ(otherVerifyFactsFromInfo(plist({{"DeviceIdentifier", P{std::string("disk5s1")}},
                                            {"VolumeUUID", P{std::string("not-a-uuid")}},
                                            {"FilesystemType", P{std::string("exfat")}}}),
                                     "disk5s1"),
            std::nullopt);
}

// The state is taken from the first line with text after the mount point's own. Blank lines, tabs
// and carriage returns around it do not matter. A state phrase in first place counts as the mount
// point line, so "Indexing enabled." alone gives "unknown", as do empty text and an unfamiliar
// message.
TEST_F(VolumeActionsTest, SpotlightStateIsReadFromTheLineAfterTheMountPoint) {
  struct Case {
    std::string text;
    std::string state;
  } cases[] = {
      {"/Volumes/Data:\n\tIndexing enabled.\n", "on"},
      {"/Volumes/Data:\r\n  Indexing disabled. \r\n", "off"},
      {"\n\n/Volumes/Data:\n\nIndexing and searching disabled.", "excluded"},
      {"/Volumes/Data:\nError: unknown volume\n", "unknown"},
      {"/Volumes/Data:\n", "unknown"},
      {"Indexing enabled.\n", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(spotlightState(c.text), c.state) << c.text;
}

TEST_F(VolumeActionsTest, SpotlightRequestsChangeOneMountedVolumeAndRememberTheChoice) {
  const std::string point = root + "/Volumes/Data";
  const std::string choices = root + "/spotlight/choices.json";
  const std::string id = std::to_string(consoleUID);
  // disk4s1 is mounted directly under the volumes folder and disk4s2 two levels down, which is
  // refused although it has the right file system.
  setMounts({{root + "/dev/disk4s1", point, "qntfs", false}, {root + "/dev/disk4s2", root + "/Volumes/a/b", "qntfs", false}});
  make();
  scripted->add("/bin/launchctl", Args{"asuser", id, "/usr/bin/mdutil", "-s", point},
                {{point + ":", "\tIndexing enabled."}, exited(0)});
  Exchange status = ask(HelperRequest{.action = HelperAction::spotlightStatus, .device = "disk4s1"});
  EXPECT_EQ(status.result.spotlightState, "on");
  // The tool's lines are read for the state and not passed on to the client.
  EXPECT_TRUE(status.output.empty());

  scripted->add("/bin/launchctl", Args{"asuser", id, "/usr/bin/mdutil", "-i", "on", point}, {{}, exited(0)});
  scripted->add("/bin/launchctl", Args{"asuser", id, "/usr/bin/mdutil", "-i", "off", point}, {{}, exited(0)});
  Exchange on = ask(HelperRequest{.action = HelperAction::setSpotlight, .device = "disk4s1", .enabled = true});
  EXPECT_EQ(on.result.spotlightState, "on");
  // Choices are kept as a list of upper-case UUIDs of the volumes whose indexing was turned on.
  // Turning it off takes the entry out, which leaves the empty list checked below.
  EXPECT_EQ(testing::slurpFile(choices), R"(["514E5446-5300-4000-0000-00000000ABCD"])");
  ask(HelperRequest{.action = HelperAction::setSpotlight, .device = "disk4s1", .enabled = false});
  EXPECT_EQ(testing::slurpFile(choices), "[]");

  struct Case {
    const char* name;
    HelperRequest request;
    std::string code;
    std::string error;
  } refusals[] = {
      {"not mounted", {.action = HelperAction::spotlightStatus, .device = "disk5s1"}, "MD-S112",
       "Spotlight requires an NTFS volume mounted directly under /Volumes"},
      {"below a subfolder", {.action = HelperAction::spotlightStatus, .device = "disk4s2"}, "MD-S112",
       "Spotlight requires an NTFS volume mounted directly under /Volumes"},
      {"no value", {.action = HelperAction::setSpotlight, .device = "disk4s1"}, "MD-S112", "no Spotlight value"},
      {"no node", {.action = HelperAction::setSpotlight, .device = "disk8s1", .enabled = true}, "MD-M123",
       "not a block device"},
  };
  // The requests above have already run tools, so the refusals are measured against this count and
  // not against zero.
  size_t before = calls().size();
  for (const Case& c : refusals) {
    Exchange x = ask(c.request);
    EXPECT_EQ(x.result.code, c.code) << c.name;
    EXPECT_EQ(x.result.error, c.error) << c.name;
  }
  EXPECT_EQ(calls().size(), before);
  // A choices file that is not a list: the change ran, the choice is not saved.
  std::ofstream(choices, std::ios::trunc) << "{}";
  // Order matters to the client here: mdutil has already run when the file turns out to be
  // unusable, so the error speaks of remembering the choice, and the file keeps its content.
  Exchange bad = ask(HelperRequest{.action = HelperAction::setSpotlight, .device = "disk4s1", .enabled = true});
  EXPECT_EQ(bad.result.code, "MD-S107");
  EXPECT_THAT(bad.result.error.value_or(""), HasSubstr("cannot remember Spotlight choice: "));
  EXPECT_EQ(testing::slurpFile(choices), "{}");
  // Every claim was released.
  std::lock_guard<std::mutex> g(server->lock());
  EXPECT_EQ(server->claimDevicesLocked({"disk4s1", "disk4s2", "disk5s1"}), std::nullopt);
}

// Indexing is switched off after a mount unless the volume's UUID is in the choices file, and
// before an unmount when the request asks for that.
TEST_F(VolumeActionsTest, IndexingGoesOffAfterAMountUnlessChosenOnAndBeforeAStopIndexingUnmount) {
  const std::string point = untitled();
  const std::string id = std::to_string(consoleUID);
  HelperConfiguration c = configuration();
  // The volume shows in the mount table once the mount ran.
  c.mountTable = [this, point] {
    // Answers from the calls recorded so far, so the volume is absent when the handler checks for
    // an existing mount and present once the mount has run. It goes through the fixture's current
    // runner, so the same configuration works after freshTools().
    for (const auto& call : scripted->calls()) {
      if (std::find(call.arguments.begin(), call.arguments.end(), "/sbin/mount") != call.arguments.end()) {
        return std::vector<MountEntry>{{root + "/dev/disk4s1", point, "qntfs", false}};
      }
    }
    return std::vector<MountEntry>{};
  };
  for (bool chosenOn : {false, true}) {
    SCOPED_TRACE(chosenOn ? "chosen on" : "default");
    freshTools();
    make(c);
    std::filesystem::create_directories(root + "/spotlight");
    // Written before the request, as the saved choice is what the two rounds differ in.
    std::ofstream(root + "/spotlight/choices.json", std::ios::trunc)
        << (chosenOn ? R"(["514E5446-5300-4000-0000-00000000ABCD"])" : "[]");
    scripted->add("/bin/launchctl", mountArgs("disk4s1", point, false), {{}, exited(0)});
    scripted->add("/bin/launchctl", Args{"asuser", id, "/usr/bin/mdutil", "-s", point},
                  {{point + ":", "Indexing enabled."}, exited(0)});
    scripted->add("/bin/launchctl", Args{"asuser", id, "/usr/bin/mdutil", "-i", "off", point}, {{}, exited(0)});
    ask(mountRequest());
    std::vector<Args> ran;
    for (const auto& call : calls()) ran.push_back(argvOf(call));
    if (chosenOn) {
      // A volume chosen on is left alone: the mount is the one run, without even a question about
      // its state. By default there are three, the mount, the status and the switch-off.
      EXPECT_EQ(ran.size(), 1u);
    } else {
      ASSERT_EQ(ran.size(), 3u);
      EXPECT_EQ(ran[2], (Args{"/bin/launchctl", "asuser", id, "/usr/bin/mdutil", "-i", "off", point}));
    }
    std::filesystem::remove(point);
  }

  // Stop indexing, then unmount: mdutil first, the choice recorded as off.
  setMounts({{root + "/dev/disk4s1", point, "qntfs", false}});
  freshTools();
  make();
  scripted->add("/bin/launchctl", Args{"asuser", id, "/usr/bin/mdutil", "-i", "off", point}, {{}, exited(0)});
  scripted->add("/usr/sbin/diskutil", Args{"unmount", "disk4s1"}, {{}, exited(0)});
  Exchange x = ask(HelperRequest{.action = HelperAction::unmount, .device = "disk4s1", .stopIndexing = true});
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(x.output.front(), "Stop indexing and unmount: /usr/bin/mdutil -i off " + point);
  EXPECT_EQ(x.result.tool->exitCode, 0);
  // The last round of the loop left this volume in the file, so the empty list shows that the
  // request took the choice out.
  EXPECT_EQ(testing::slurpFile(root + "/spotlight/choices.json"), "[]");
  // A failed mdutil leaves the volume mounted: no unmount runs.
  freshTools();
  make();
  scripted->add("/bin/launchctl", std::nullopt, {{}, exited(1)});
  Exchange failed = ask(HelperRequest{.action = HelperAction::unmount, .device = "disk4s1", .stopIndexing = true});
  EXPECT_EQ(calls().size(), 1u);
  // The client is told about the step that failed, and that was mdutil started through launchctl.
  EXPECT_EQ(failed.result.tool->path, "/bin/launchctl");
}

// A stuck process was killed but has not gone away, so the mount may still complete. Removing the
// folder or letting another action at the device would then collide with it; both are kept, and
// the next request gets MD-H107.
TEST_F(VolumeActionsTest, AStuckMountKeepsItsPointAndItsClaim) {
  make();
  ProcessOutcome stuck{.started = true, .signal = 9, .timedOut = true, .stuck = true};
  scripted->add("/bin/launchctl", std::nullopt, {{}, stuck});
  Exchange x = ask(mountRequest());
  EXPECT_EQ(x.result.code, "MD-X107");
  EXPECT_EQ(calls().size(), 1u);  // no re-run, no probe
  EXPECT_TRUE(std::filesystem::is_directory(untitled()));
  EXPECT_EQ(ask(mountRequest()).result.code, "MD-H107");
  EXPECT_THAT(logText(), HasSubstr("mount disk4s1: exit none signal 9 timedOut true stuck true"));
}

// A volume whose module was switched off by the console user and left
// behind (its statistics cannot be read) is force-unmounted once; an eject
// then runs unforced; a whole-disk eject is never forced.
TEST_F(VolumeActionsTest, AnOrphanedModuleMountIsForcedOnce) {
  const std::string point = root + "/Volumes/Data";
  std::filesystem::create_directories(point);
  setMounts({{root + "/dev/disk4s1", point, "qntfs", false}});
  HelperConfiguration c = configuration();
  c.fskitModuleReportPath = root + "/report/fskit-module.json";
  // The report must belong to the console user and say that the module is off. The mount point is
  // a plain folder without a statistics attribute, which supplies the other half of the condition.
  helperkit::FSKitModuleReport{.uid = static_cast<uint32_t>(consoleUID), .enabled = false}.write(c.fskitModuleReportPath);
  struct Case {
    HelperAction action;
    Args runs;  // the diskutil words of each run, joined
    std::optional<std::string> code;
  } cases[] = {
      {HelperAction::unmount, {"unmount disk4s1", "unmount force disk4s1"}, std::nullopt},
      {HelperAction::eject, {"eject disk4s1", "unmount force disk4s1", "eject disk4s1"}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(helperkit::rawValue(k.action)));
    freshTools();
    make(c);
    // The first try fails. In the eject case the last script below has the same arguments and
    // answers the second eject, after the forced unmount; in the unmount case that script is not
    // used.
    scripted->add("/usr/sbin/diskutil", Args{k.action == HelperAction::unmount ? "unmount" : "eject", "disk4s1"},
                  {{"busy"}, exited(1)});
    scripted->add("/usr/sbin/diskutil", Args{"unmount", "force", "disk4s1"}, {{}, exited(0)});
    scripted->add("/usr/sbin/diskutil", Args{"eject", "disk4s1"}, {{}, exited(0)});
    Exchange x = ask(HelperRequest{.action = k.action, .device = "disk4s1"});
    Args runs;
    for (const auto& call : calls()) {
      std::string words;
      for (const std::string& a : call.arguments) words += (words.empty() ? "" : " ") + a;
      runs.push_back(words);
    }
    EXPECT_EQ(runs, k.runs);
    // The marker stays in the result even when the forced unmount worked, so the client can tell
    // the user why force was used, while the code remains empty.
    EXPECT_EQ(x.result.tool->error, "qntfs-orphaned");
    EXPECT_EQ(x.result.code, k.code);
    EXPECT_EQ(x.output.back(),
              "Marrowby Drive NTFS is turned off and this volume was left without it. Forcing unmount once.");
  }
  // Nobody at the console: not orphaned, so no force.
  if (::geteuid() == 0) {
    ::chown((root + "/console").c_str(), 0, 0);
    freshTools();
    make(c);
    scripted->add("/usr/sbin/diskutil", std::nullopt, {{"busy"}, exited(1)});
    scripted->add("/usr/sbin/lsof", std::nullopt, {{"p1", "cbash"}, exited(0)});
    Exchange x = ask(HelperRequest{.action = HelperAction::unmount, .device = "disk4s1"});
    EXPECT_EQ(x.result.busyProcesses, Lines{"bash"});
    for (const auto& call : calls()) EXPECT_THAT(call.arguments, ::testing::Not(::testing::Contains("force")));
  }
}

// The module's statistics on the mount point say whether it had a fault
// (the counter at 1): then the refused unmount is forced once; a healthy
// module's busy volume is not forced, its holders are named.
TEST_F(VolumeActionsTest, AFaultedModuleMountIsForcedOnceAndAHealthyOneIsNot) {
  const std::string point = root + "/Volumes/Data";
  std::filesystem::create_directories(point);
  setMounts({{root + "/dev/disk4s1", point, "qntfs", false}});
  HelperConfiguration c = configuration();
  struct Case {
    const char* what;
    HelperAction action;
    // Content of the attribute, one counter and its value to a line; the last line may lack its
    // line break. Values compare as a whole: "k6_poisoned 10" is not a 1, and a 1 on another
    // counter does not count either.
    std::string statistics;
    Args runs;  // the diskutil and lsof words of each run, joined
    std::optional<std::string> marker;
  } cases[] = {
      {"faulted, unmount", HelperAction::unmount, "k6_fatals 1\nk6_poisoned 1\n",
       {"unmount disk4s1", "unmount force disk4s1"}, "qntfs-poisoned"},
      {"faulted, eject", HelperAction::eject, "k6_poisoned 1",
       {"eject disk4s1", "unmount force disk4s1", "eject disk4s1"}, "qntfs-poisoned"},
      {"healthy", HelperAction::unmount, "k6_fatals 0\nk6_poisoned 0\n", {"unmount disk4s1", "-b -w -F c -- " + point},
       std::nullopt},
      {"a counter other than the fault's", HelperAction::unmount, "k6_parks 1\nk6_poisoned 10\n",
       {"unmount disk4s1", "-b -w -F c -- " + point}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Set on the folder that stands for the mount point. Flags of 0 create the attribute or
    // replace the one of the row before. It needs a file system with user attributes under /tmp.
    ASSERT_EQ(::setxattr(point.c_str(), "user.qntfs.stats", k.statistics.data(), k.statistics.size(), 0), 0)
        << "user attributes on " << point;
    freshTools();
    make(c);
    scripted->add("/usr/sbin/diskutil", Args{k.action == HelperAction::unmount ? "unmount" : "eject", "disk4s1"},
                  {{"busy"}, exited(1)});
    scripted->add("/usr/sbin/diskutil", Args{"unmount", "force", "disk4s1"}, {{}, exited(0)});
    scripted->add("/usr/sbin/diskutil", Args{"eject", "disk4s1"}, {{}, exited(0)});
    // Scripted for every row but needed just for the healthy ones, where the handler goes on to
    // ask who holds the volume.
    scripted->add("/usr/sbin/lsof", std::nullopt, {{"p1", "cbash"}, exited(0)});
    Exchange x = ask(HelperRequest{.action = k.action, .device = "disk4s1"});
    Args runs;
    for (const auto& call : calls()) {
      std::string words;
      for (const std::string& a : call.arguments) words += (words.empty() ? "" : " ") + a;
      runs.push_back(words);
    }
    // Compares the full sequence, so a second forced run or an lsof call after a forced one would
    // fail the row.
    EXPECT_EQ(runs, k.runs);
    ASSERT_TRUE(x.result.tool);
    EXPECT_EQ(x.result.tool->error, k.marker);
    if (k.marker) {
      EXPECT_EQ(x.output.back(), "The FSKit module had a fault. Forcing unmount once; this volume should be verified.");
    } else {
      EXPECT_EQ(x.result.busyProcesses, Lines{"bash"});
    }
  }
}

TEST_F(VolumeActionsTest, StatusNamesTheInstalledAddonWhileThereIsOne) {
  HelperConfiguration c = configuration();
  std::optional<helperkit::AddonDescriptor> installed;
  // Captured by reference, so the changes to the local below reach the server that was already
  // made.
  c.installedAddon = [&installed] { return installed; };
  make(c);
  EXPECT_EQ(server->status().installedAddon, std::nullopt);
  installed = helperkit::AddonDescriptor{helperkit::FileSystemEngine::kext, "1.2.3",
                                         *helperkit::UUID::parse("12345678-0000-4000-8000-00000000000A"), "/A/Driver"};
  EXPECT_EQ(server->status().installedAddon, installed);  // asked at every status, not remembered
  installed.reset();
  EXPECT_EQ(server->status().installedAddon, std::nullopt);
}

}  // namespace
}  // namespace qm::helper
