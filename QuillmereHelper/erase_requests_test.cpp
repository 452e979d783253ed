// The erase requests over a scripted process runner: the refusals in their
// order (nothing run, nothing claimed), the exact argv of every tool of an
// NTFS erase and whole-disk erase, the streamed output, the codes of failed
// and killed tools, the preparation's refusals and remounts.  Device nodes
// are real block nodes in a temporary folder (mknod: needs root).

#include "QuillmereHelper/erase_requests.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "platform/process/process.h"

namespace qm::helper {
namespace {

using helperkit::EraseFormat;
using helperkit::HelperAction;
using helperkit::HelperEvent;
using helperkit::HelperRequest;
using helperkit::LineSocket;
using helperkit::MDCode;
using process::ProcessOutcome;
using process::ScriptedProcessRunner;

// Tool paths that need not exist: Server() puts them in the configuration, and the scripted runner
// answers for them by path and arguments. A tool missing from a test's script has no prepared
// answer there.
const std::string kDiskutil = "/fake/diskutil";
const std::string kNewfs = "/fake/newfs_fskit";
const std::string kLaunchctl = "/fake/launchctl";
const std::string kLsof = "/fake/lsof";
const std::string kMount = "/fake/mount";
const std::string kMdutil = "/fake/mdutil";

// A tool that started and ended by itself with this status. Signal, timedOut and stuck keep their
// defaults; the killed and stuck cases build their ProcessOutcome by hand for that reason.
ProcessOutcome Exit(int status) { return ProcessOutcome{.started = true, .exitCode = status}; }

// Returns the text as separate lines because a scripted tool's output is a list of lines. The body
// must be ready-made key and value markup, since it goes inside the one top-level dictionary.
std::vector<std::string> Plist(const std::string& body) {
  return {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "<plist version=\"1.0\"><dict>", body, "</dict></plist>"};
}

// The internal flag becomes the Internal key, the fact behind the MD-E122 refusal. Extra markup
// adds facts such as VolumeUUID or MountPoint; without it the partition has no UUID, which matches
// a request that names none.
std::string PartitionInfo(bool internal, const std::string& extra = "") {
  return std::string("<key>WholeDisk</key><false/><key>Internal</key>") + (internal ? "<true/>" : "<false/>") +
         "<key>Content</key><string>Microsoft Basic Data</string>" + extra;
}

// The size 1000000 and the name "Lab Stick" are what a whole-disk request has to repeat in
// diskSize and mediaName. A request that differs in either is refused with MD-E105.
std::string DiskInfo(const std::string& extra = "") {
  return "<key>WholeDisk</key><true/><key>Internal</key><false/><key>Size</key><integer>1000000</integer>"
         "<key>MediaName</key><string>Lab Stick</string>" + extra;
}

// A listing of disk4 with the given partitions (identifier, content).
std::vector<std::string> Listing(const std::vector<std::pair<std::string, std::string>>& parts,
                                 const std::string& disk = "disk4") {
  // The disk parameter names the enclosing entry independently of the partition identifiers, so a
  // test can build a listing of another disk, or one whose partition does not belong to its disk.
  std::string p;
  for (const auto& [id, content] : parts)
    p += "<dict><key>DeviceIdentifier</key><string>" + id + "</string><key>Content</key><string>" + content +
         "</string></dict>";
  return Plist("<key>AllDisksAndPartitions</key><array><dict><key>DeviceIdentifier</key><string>" + disk +
               "</string><key>Partitions</key><array>" + p + "</array></dict></array>");
}

// Joining with spaces loses the argument boundaries: "My Disk" as one argument looks the same as
// two. Where the boundary matters, a test has to look at the recorded argument itself.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Runs the two request functions against a real HelperServer whose surroundings are replaced by
// members of this fixture. A test sets those members and the script, sends a request, then looks
// at the event, the recorded calls, the output, the log and the claims. The server lives through
// the whole test, so a claim left by one step is still there in the next.
class EraseRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves the test body out but TearDown still runs, which is why TearDown checks
    // client_ and temp_ before it uses them.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (block device nodes made with mknod)";
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char folder[] = "/tmp/erase-requests-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    temp_ = folder;
    std::filesystem::create_directory(temp_ + "/dev");
    // These are the block nodes the requests may name. disk5s1 is left out on purpose: the refusal
    // test uses it as a device with no node.
    for (const char* n : {"disk4", "disk4s1", "disk4s2"})
      ASSERT_EQ(mknod((temp_ + "/dev/" + n).c_str(), S_IFBLK | 0600, makedev(7, 200)), 0);
    // An ordinary file under a partition's name. It exists but is not a block device, which gives
    // MD-X104, where a name with no node at all gives MD-M123.
    int fd = open((temp_ + "/dev/disk9s1").c_str(), O_CREAT | O_WRONLY, 0600);
    close(fd);
    // One end goes to the request functions as their client connection; the test keeps the other
    // as a plain descriptor and reads the output events from it.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    helperEnd_ = std::make_unique<LineSocket>(fds[0]);
    client_ = fds[1];
  }
  void TearDown() override {
    // The server goes first: its callbacks point back into this fixture and its paths lead into
    // the temporary folder that is removed below.
    server_.reset();
    helperEnd_.reset();
    if (client_ >= 0) close(client_);
    std::error_code ec;
    // temp_ is empty when SetUp skipped before making the folder. The error_code overload keeps a
    // failed removal from throwing out of TearDown.
    if (!temp_.empty()) std::filesystem::remove_all(temp_, ec);
  }

  // Builds the server on first use and then returns the same one. The callbacks capture the
  // fixture and read its members at each call, so a test may change mounts_, images_, console_,
  // authorized_ or poisoned_ afterwards. The paths are fixed when the server is built and need
  // temp_ to be set by then.
  HelperServer& Server() {
    if (server_) return *server_;
    HelperConfiguration c;
    // Nodes are looked up in the sandbox, but the formatter and the module's mount tool are still
    // given the real form, /dev/disk4s1. Expected command lines therefore mix the two prefixes.
    c.devicePrefix = temp_ + "/dev/";
    c.diskutil = {kDiskutil, {}};
    c.authorize = [this](const std::optional<helperkit::SecretText>&, uid_t, bool) { return authorized_; };
    // The volumes a successful erase leaves mounted join the table once
    // diskutil has erased.
    c.mountTable = [this] {
      std::vector<MountEntry> now = mounts_;
      // The recorded calls decide, not their exit status, so the volumes join the table after a
      // failed erase too. Rescript empties the record, which takes them out of the table again.
      for (const auto& call : scripted_->calls()) {
        if (!call.arguments.empty() && (call.arguments[0] == "eraseVolume" || call.arguments[0] == "eraseDisk")) {
          now.insert(now.end(), afterErase_.begin(), afterErase_.end());
          break;
        }
      }
      return now;
    };
    // SetUp does not create this folder, so no kernel extension bundle is found and an NTFS erase
    // takes the fskit engine unless a test makes the bundle.
    c.filesystemsFolder = temp_ + "/Filesystems";
    c.volumeUUID = [](const std::string&) { return std::optional<std::string>("0E2A0F5C-1B7B-4BD0-A9A9-2C1F3E4D5A6B"); };
    c.mdutil = kMdutil;
    c.spotlightStatePath = temp_ + "/spotlight.json";
    // The module's formatter and the configured one are the same path. That makes the format flow
    // run it as the console user; a different configured formatter would run as root.
    c.erase.moduleFormatPath = kNewfs;
    c.erase.ntfsFormatTool = {kNewfs, {}};
    c.erase.launchctl = kLaunchctl;
    c.erase.lsof = {kLsof, {}};
    c.erase.consoleUser = [this] { return console_; };
    c.erase.imageFiles = [this] { return images_; };
    c.erase.mountAfterErase = [this](const std::string& p) { mountedAfter_.push_back(p); };
    c.erase.poisonedMount = [this](const std::string& path) { return poisoned_.count(path) > 0; };
    // Records the wait instead of sleeping, so the retry tests take no real time and can check the
    // number and length of the waits.
    c.pause = [this](double seconds) { pauses_.push_back(seconds); };
    // The remount of module volumes takes its user from the owner of this file, while the format
    // flow asks erase.consoleUser. A test of one must not expect the other to follow: console_
    // stays 501 even when the file belongs to root.
    c.consolePath = temp_ + "/console";
    c.volumesRoot = temp_ + "/Volumes";
    c.launchctl = kLaunchctl;
    c.mountTool = kMount;
    // The server gets a runner of its own over an empty script. Tools it might run by itself do
    // not show up in Calls(), which lists the tools run through the request's runner.
    server_ = std::make_shared<HelperServer>(c, serverRunner_, log_, rotation_);
    return *server_;
  }

  // A request that passes the checks on its fields for an NTFS erase. The UUID, disk size and
  // media name stay unset, so whole-disk tests have to add the last two to get past the facts.
  HelperRequest Request(HelperAction action, std::string device) {
    HelperRequest r;
    r.action = action;
    r.device = std::move(device);
    r.volumeName = "My Disk";
    return r;
  }

  // The peer is 501, the same user as the default console_.
  HelperEvent Erase(const HelperRequest& r) {
    return eraseVolumeRequest(Server(), *runner_, log_, r, *helperEnd_, 501);
  }
  HelperEvent EraseDisk(const HelperRequest& r) {
    return eraseDiskRequest(Server(), *runner_, log_, r, *helperEnd_, 501);
  }

  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& c : scripted_->calls()) out.push_back(c.path + " " + Join(c.arguments));
    return out;
  }

  // The output events written to the client so far.
  std::vector<std::string> Output() {
    // Reads through a duplicate descriptor, so client_ stays open for TearDown whatever the reader
    // does with its own.
    LineSocket reader(dup(client_));
    std::vector<std::string> out;
    for (;;) {
      try {
        // The loop has no other end than an exception: once the waiting events are read, the next
        // read runs into its 0.2 s deadline. Reading takes the events off the socket, so a second
        // call does not return them again.
        auto e = HelperEvent::decode(reader.readLine(helperkit::LineSocketEnv::system().deadlineAfter(0.2)));
        if (e.line) out.push_back(*e.line);
      } catch (const std::exception&) {
        break;
      }
    }
    return out;
  }

  // Everything the helper logged so far.
  std::string LogText() {
    // Seeking to the end gives the length of the log, and pread then reads from offset 0 without
    // moving the file position again.
    std::string text(size_t(lseek(log_.fd(), 0, SEEK_END)), '\0');
    if (!text.empty() && pread(log_.fd(), text.data(), text.size(), 0) < 0) text.clear();
    return text;
  }

  // True when nobody holds the device (the claim made to find out is given back).
  bool Claimable(const std::string& device) {
    bool free = false;
    {
      // claimDevicesLocked needs the server's lock held by the caller and returns an empty result
      // when the claim succeeded, hence the negation. The lock is dropped at the end of this
      // block, before releaseDevices is called.
      std::lock_guard<std::mutex> g(Server().lock());
      free = !Server().claimDevicesLocked({device});
    }
    if (free) Server().releaseDevices({device}, nullptr, false);
    return free;
  }

  // A fresh script (and record of calls).
  void Rescript() {
    // The runner is rebuilt together with the script because the old one was made over the script
    // being replaced. The server with its claims, the mounts, the pauses and the log stay, so a
    // loop has to clear those it checks.
    scripted_ = std::make_unique<ScriptedProcessRunner>();
    runner_ = std::make_unique<ToolRunner>(*scripted_);
  }

  std::string temp_;
  // Declaration order matters here: runner_ is built from scripted_, and serverRunner_ from
  // unused_, so each script has to come before its runner.
  std::unique_ptr<ScriptedProcessRunner> scripted_ = std::make_unique<ScriptedProcessRunner>();
  std::unique_ptr<ToolRunner> runner_ = std::make_unique<ToolRunner>(*scripted_);
  ScriptedProcessRunner unused_;
  ToolRunner serverRunner_{unused_};
  // The log lives in an anonymous memory file, so LogText can read it back through the same
  // descriptor.
  HelperLog log_{memfd_create("erase-requests-log", MFD_CLOEXEC)};
  LogRotation rotation_{LogRotationSettings{}};
  std::shared_ptr<HelperServer> server_;
  std::unique_ptr<LineSocket> helperEnd_;
  int client_ = -1;
  bool authorized_ = true;
  std::vector<MountEntry> mounts_;
  std::vector<MountEntry> afterErase_;
  std::optional<uid_t> console_ = 501;
  // An empty list means that no image is attached; no value means that this could not be found
  // out, and the erase is then refused.
  std::optional<std::vector<std::string>> images_ = std::vector<std::string>{};
  // The partitions handed to mountAfterErase, in order. It should stay empty after a failed erase
  // or format, and for the kernel extension's engine.
  std::vector<std::string> mountedAfter_;
  std::set<std::string> poisoned_;
  std::vector<double> pauses_;
};

TEST_F(EraseRequests, EraseRefusalsComeInOrderBeforeAnyToolOrClaim) {
  // disk4s1 reports a UUID while Request() names none. That mismatch counts as a changed volume
  // and gives MD-E105 once the request gets as far as the facts.
  scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4s1"},
                {Plist(PartitionInfo(false, "<key>VolumeUUID</key><string>0E2A0F5C-1B7B-4BD0-A9A9-2C1F3E4D5A6B</string>")),
                 Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4s2"},
                {Plist(PartitionInfo(true)), Exit(0)});
  // Each change spoils one field of an otherwise valid request, so the code can be put down to
  // that field.
  struct Case {
    const char* what;
    std::function<void(HelperRequest&)> change;
    MDCode code;
    std::string text;
  } cases[] = {
      {"whole disk name", [](HelperRequest& r) { r.device = "disk4"; }, MDCode::E112, "not a partition name"},
      {"path", [](HelperRequest& r) { r.device = "../disk4s1"; }, MDCode::E112, "not a partition name"},
      {"no device", [](HelperRequest& r) { r.device.reset(); }, MDCode::E112, "not a partition name"},
      {"33 units", [](HelperRequest& r) { r.volumeName = std::string(33, 'a'); }, MDCode::E115,
       "not a valid volume name for NTFS"},
      {"control", [](HelperRequest& r) { r.volumeName = "a\nb"; }, MDCode::E115, "not a valid volume name for NTFS"},
      {"leading dash", [](HelperRequest& r) { r.volumeName = "-rf"; }, MDCode::E115, "not a valid volume name for NTFS"},
      {"percent", [](HelperRequest& r) { r.volumeName = "%n"; }, MDCode::E115, "not a valid volume name for NTFS"},
      {"slash", [](HelperRequest& r) { r.volumeName = "../x"; }, MDCode::E115, "not a valid volume name for NTFS"},
      {"colon", [](HelperRequest& r) { r.volumeName = "a:b"; }, MDCode::E115, "not a valid volume name for NTFS"},
      {"12 for exfat",
       [](HelperRequest& r) {
         // Twelve letters, one more than an ExFAT label can hold. The format in the request picks
         // the name rules as well as the name shown in the error text.
         r.volumeName = "ABCDEFGHIJKL";
         r.eraseFormat = EraseFormat::exfat;
       },
       MDCode::E115, "not a valid volume name for ExFAT"},
      {"bad uuid", [](HelperRequest& r) { r.volumeUUID = "nope"; }, MDCode::M123, "not a volume UUID"},
      {"no node", [](HelperRequest& r) { r.device = "disk5s1"; }, MDCode::M123, "disk5s1 is not a block device"},
      {"not a block node", [](HelperRequest& r) { r.device = "disk9s1"; }, MDCode::X104,
       "disk9s1 is not a block device"},
  };
  for (const auto& c : cases) {
    HelperRequest r = Request(HelperAction::erase, "disk4s1");
    c.change(r);
    HelperEvent e = Erase(r);
    EXPECT_EQ(e.ok, false) << c.what;
    EXPECT_EQ(e.code, std::string(helperkit::rawValue(c.code))) << c.what;
    EXPECT_EQ(e.error, c.text) << c.what;
  }
  // disk4s1 has a scripted answer, so a facts run made too early would succeed and show up here.
  EXPECT_TRUE(Calls().empty()) << Join(Calls());

  // The device name, volume name and node are valid this time, so the missing right is the one
  // reason left to refuse, and it still comes before the first tool.
  authorized_ = false;
  EXPECT_EQ(Erase(Request(HelperAction::erase, "disk4s1")).code, "MD-H101");
  authorized_ = true;
  EXPECT_TRUE(Calls().empty());

  // After the claim: the facts refuse, and the claim is given back.
  HelperEvent changed = Erase(Request(HelperAction::erase, "disk4s1"));
  EXPECT_EQ(changed.code, "MD-E105");
  EXPECT_EQ(changed.error, "disk4s1 is no longer the volume you chose");
  HelperRequest lower = Request(HelperAction::erase, "disk4s2");
  HelperEvent internal = Erase(lower);
  EXPECT_EQ(internal.code, "MD-E122");
  EXPECT_EQ(internal.error, "disk4s2 is not on an external or removable disk");
  // One facts run per refused request and nothing after it: neither an unmount nor an erase was
  // tried.
  EXPECT_EQ(Calls(), (std::vector<std::string>{kDiskutil + " info -plist disk4s1", kDiskutil + " info -plist disk4s2"}));
  {
    // This claim succeeds only if both refused requests gave theirs back. It is kept on purpose:
    // the rest of the test needs the two partitions to be held.
    std::lock_guard<std::mutex> g(Server().lock());
    EXPECT_FALSE(Server().claimDevicesLocked({"disk4s1", "disk4s2"}));
  }
  // Now held by "another request": the next one is refused before its facts.
  HelperEvent busy = Erase(Request(HelperAction::erase, "disk4s1"));
  EXPECT_EQ(busy.code, "MD-H107");
  EXPECT_EQ(busy.error, "disk4s1 is busy with another action, or the helper is updating");
  // Just the partitions are held, not disk4 itself, and the whole-disk request must still be
  // refused. Its size and name match the scripted facts, so that MD-E105 does not come up instead.
  HelperRequest whole = Request(HelperAction::eraseDisk, "disk4");
  whole.diskSize = 1000000;
  whole.mediaName = "Lab Stick";
  scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4"}, {Plist(DiskInfo()), Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"list", "-plist"},
                {Listing({{"disk4s1", "EFI"}, {"disk4s2", "Microsoft Basic Data"}}), Exit(0)});
  HelperEvent diskBusy = EraseDisk(whole);
  EXPECT_EQ(diskBusy.code, "MD-H107");
  EXPECT_EQ(diskBusy.error, "disk4 or one of its volumes is busy with another action, or the helper is updating");
}

TEST_F(EraseRequests, NtfsEraseRunsDiskutilThenTheFormatterAsTheConsoleUser) {
  scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4s1"},
                {Plist(PartitionInfo(false, "<key>MountPoint</key><string>/Volumes/Old</string>")), Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"unmount", "/dev/disk4s1"}, {{"Volume Old unmounted"}, Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"eraseVolume", "ExFAT", "My Disk", "disk4s1"},
                {{"Started erase on disk4s1", "Finished erase on disk4s1"}, Exit(0)});
  // This unmount belongs to the format flow after the erase and names the bare partition. The one
  // before the erase names the device as the mount table gives it.
  scripted_->add(kDiskutil, std::vector<std::string>{"unmount", "disk4s1"}, {{"Volume unmounted"}, Exit(0)});
  // No argument list means the answer does not depend on the arguments; the exact command line is
  // checked against Calls() below.
  scripted_->add(kLaunchctl, std::nullopt, {{"Writing NTFS"}, Exit(0)});
  mounts_ = {{"/dev/disk4s1", "/Volumes/Old", "ntfs", false}};
  // The mount table names devices under the real prefix; the handler's
  // prefix is the sandbox's, so give the entry in that form.
  mounts_[0].device = temp_ + "/dev/disk4s1";
  scripted_->add(kDiskutil, std::vector<std::string>{"unmount", mounts_[0].device}, {{"unmounted"}, Exit(0)});

  HelperEvent e = Erase(Request(HelperAction::erase, "disk4s1"));
  EXPECT_EQ(e.ok, true);
  EXPECT_FALSE(e.code) << *e.code;
  // The event carries the last tool of the flow. The formatter is started through launchctl, so
  // that is the path reported here, not the formatter's.
  ASSERT_TRUE(e.tool);
  EXPECT_EQ(e.tool->path, kLaunchctl);
  EXPECT_EQ(e.tool->exitCode, 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         kDiskutil + " info -plist disk4s1",
                         kDiskutil + " unmount " + temp_ + "/dev/disk4s1",
                         kDiskutil + " eraseVolume ExFAT My Disk disk4s1",
                         kDiskutil + " unmount disk4s1",
                         kLaunchctl + " asuser 501 /usr/bin/env SUDO_UID=501 " + kNewfs +
                             " -t qntfs -v My Disk /dev/disk4s1",
                     }));
  // The name is one argument, as given.
  EXPECT_EQ(scripted_->calls().back().arguments[8], "My Disk");
  EXPECT_EQ(scripted_->calls().back().input, std::nullopt);
  // The client sees the lines of the erase and of the format flow. The "unmounted" line of the
  // preparation and the property list of the facts run are not among them.
  EXPECT_EQ(Output(), (std::vector<std::string>{"Started erase on disk4s1", "Finished erase on disk4s1",
                                                "Volume unmounted", "Writing NTFS"}));
  EXPECT_EQ(mountedAfter_, std::vector<std::string>{"disk4s1"});
  EXPECT_TRUE(Claimable("disk4s1"));
}

// The kernel extension's bundle decides the NTFS engine: with our
// personality listed, diskutil writes NTFS itself, there is no format flow,
// and the module's new volume gets the Spotlight default.
TEST_F(EraseRequests, TheKernelExtensionsBundleMakesDiskutilWriteNtfsItself) {
  const std::string bundle = temp_ + "/Filesystems/quillmere.fs";
  auto infoPlist = [&](const std::string& personality) {
    std::filesystem::create_directories(bundle + "/Contents");
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>FSPersonalities</key><dict><key>"
        << personality << "</key><dict/></dict></dict></plist>";
  };
  using helperkit::FileSystemEngine;
  struct Choice {
    const char* what;
    std::function<void()> make;
    FileSystemEngine engine;
  } choices[] = {
      {"no bundle", [] {}, FileSystemEngine::fskit},
      {"a bundle without Info.plist", [&] { std::filesystem::create_directories(bundle); }, FileSystemEngine::fskit},
      {"another personality only", [&] { infoPlist("OTHER"); }, FileSystemEngine::fskit},
      {"Info.plist a link to a listing",
       [&] {
         // The target of the link is the very listing that selects kext in the next entry, so the
         // link alone is what makes this one fall back to fskit.
         infoPlist("QUILLMERE");
         std::filesystem::rename(bundle + "/Contents/Info.plist", temp_ + "/elsewhere.plist");
         std::filesystem::create_symlink(temp_ + "/elsewhere.plist", bundle + "/Contents/Info.plist");
       },
       FileSystemEngine::fskit},
      {"our personality listed", [&] { infoPlist("QUILLMERE"); }, FileSystemEngine::kext},
  };
  // The order of the entries matters: the last one leaves the QUILLMERE bundle in place, and the
  // erases further down need it to take the kext engine.
  for (const auto& c : choices) {
    std::filesystem::remove_all(bundle);
    c.make();
    EXPECT_EQ(ntfsEraseEngine(Server().configuration()), c.engine) << c.what;
  }

  // One partition: diskutil with the QUILLMERE personality, then the
  // Spotlight default on the new volume; nothing else.
  const std::string point = temp_ + "/Volumes/My Disk";
  afterErase_ = {{temp_ + "/dev/disk4s1", point, "qntfs", false}};
  scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4s1"}, {Plist(PartitionInfo(false)), Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"eraseVolume", "QUILLMERE", "My Disk", "disk4s1"},
                {{"Finished erase on disk4s1"}, Exit(0)});
  // The status run reports indexing as enabled, so a second run has to switch it off. Both name
  // the mount point, not the device.
  scripted_->add(kMdutil, std::vector<std::string>{"-s", point}, {{point + ":", "Indexing enabled."}, Exit(0)});
  scripted_->add(kMdutil, std::vector<std::string>{"-i", "off", point}, {{}, Exit(0)});
  HelperEvent e = Erase(Request(HelperAction::erase, "disk4s1"));
  EXPECT_FALSE(e.code);
  ASSERT_TRUE(e.tool);
  EXPECT_EQ(e.tool->path, kDiskutil);
  EXPECT_EQ(Calls(), (std::vector<std::string>{kDiskutil + " info -plist disk4s1",
                                               kDiskutil + " eraseVolume QUILLMERE My Disk disk4s1",
                                               kMdutil + " -s " + point, kMdutil + " -i off " + point}));
  // diskutil leaves the new volume mounted with this engine, so there is no mount to ask for
  // afterwards.
  EXPECT_TRUE(mountedAfter_.empty());
  EXPECT_NE(LogText().find("eraseVolume disk4s1: NTFS erase path kext"), std::string::npos) << LogText();
  EXPECT_TRUE(Claimable("disk4s1"));

  // A whole disk the same way; a failed erase gets no Spotlight runs.
  for (int status : {0, 1}) {
    Rescript();
    // The new volume is on disk4s2, which the listing before the erase does not contain. It can be
    // found only through the mount table read after the erase.
    afterErase_ = {{temp_ + "/dev/disk4s2", point, "qntfs", false}};
    scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4"}, {Plist(DiskInfo()), Exit(0)});
    scripted_->add(kDiskutil, std::vector<std::string>{"list", "-plist"}, {Listing({}), Exit(0)});
    // The request sets no partition scheme, which gives GPT here; the MBR case is in the
    // whole-disk test that follows.
    scripted_->add(kDiskutil, std::vector<std::string>{"eraseDisk", "QUILLMERE", "My Disk", "GPT", "disk4"},
                  {{}, Exit(status)});
    scripted_->add(kMdutil, std::vector<std::string>{"-s", point}, {{point + ":", "Indexing enabled."}, Exit(0)});
    scripted_->add(kMdutil, std::vector<std::string>{"-i", "off", point}, {{}, Exit(0)});
    HelperRequest r = Request(HelperAction::eraseDisk, "disk4");
    r.diskSize = 1000000;
    r.mediaName = "Lab Stick";
    EXPECT_TRUE(EraseDisk(r).tool) << status;
    std::vector<std::string> expected = {kDiskutil + " info -plist disk4", kDiskutil + " list -plist",
                                         kDiskutil + " eraseDisk QUILLMERE My Disk GPT disk4"};
    // The volume is in the mount table for status 1 as well, so it is the failed erase, not a
    // missing volume, that keeps mdutil from running.
    if (status == 0) expected.insert(expected.end(), {kMdutil + " -s " + point, kMdutil + " -i off " + point});
    EXPECT_EQ(Calls(), expected) << status;
    EXPECT_TRUE(Claimable("disk4")) << status;
  }
  EXPECT_TRUE(mountedAfter_.empty());
}

TEST_F(EraseRequests, WholeDiskEraseFindsTheDataPartitionAndFormatsItAsRoot) {
  console_.reset();  // nobody at the console: the formatter runs directly
  scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4"}, {Plist(DiskInfo()), Exit(0)});
  // This listing without a disk name is the facts run before the erase. The one with disk4 as
  // argument comes after it, and there disk4s1 has become the data partition to format.
  scripted_->add(kDiskutil, std::vector<std::string>{"list", "-plist"},
                {Listing({{"disk4s1", "Linux Filesystem"}}), Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"eraseDisk", "ExFAT", "My Disk", "MBR", "disk4"},
                {{"Creating the partition map"}, Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"list", "-plist", "disk4"},
                {Listing({{"disk4s1", "Windows_NTFS"}}), Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"unmount", "disk4s1"}, {{}, Exit(0)});
  scripted_->add(kNewfs, std::nullopt, {{}, Exit(0)});
  HelperRequest r = Request(HelperAction::eraseDisk, "disk4");
  r.partitionScheme = helperkit::PartitionScheme::mbr;
  r.diskSize = 1000000;
  r.mediaName = "  Lab Stick\n";  // white space and line ends around it do not count
  HelperEvent e = EraseDisk(r);
  EXPECT_EQ(e.ok, true);
  EXPECT_FALSE(e.code);
  // An empty list, not a missing one: nothing was found holding the disk.
  EXPECT_EQ(e.busyProcesses, std::vector<std::string>{});
  // With nobody at the console there is no launchctl and no env in front of the formatter; its own
  // arguments are the same as for the console user.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         kDiskutil + " info -plist disk4",
                         kDiskutil + " list -plist",
                         kDiskutil + " eraseDisk ExFAT My Disk MBR disk4",
                         kDiskutil + " list -plist disk4",
                         kDiskutil + " unmount disk4s1",
                         kNewfs + " -t qntfs -v My Disk /dev/disk4s1",
                     }));
  // The disk, its old partition and the new one are all released.
  for (const char* d : {"disk4", "disk4s1"}) EXPECT_TRUE(Claimable(d)) << d;
}

TEST_F(EraseRequests, FailedAndKilledToolsGiveTheirCodes) {
  scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4s1"}, {Plist(PartitionInfo(false)), Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"unmount", "disk4s1"}, {{}, Exit(0)});
  struct Case {
    // The call count shows where the flow stopped. Nothing is mounted, so there is no unmount
    // before the erase: a failed erase gives 2 calls (info, eraseVolume), and a failed format 4
    // (also unmount and launchctl).
    const char* what;
    ProcessOutcome erase;
    std::optional<ProcessOutcome> format;
    std::string code;
    size_t calls;
  } cases[] = {
      {"erase fails", Exit(1), std::nullopt, "MD-E120", 2},
      {"formatter fails", Exit(0), Exit(1), "MD-E111", 4},
      {"formatter killed at its limit", Exit(0), ProcessOutcome{.started = true, .signal = 9, .timedOut = true},
       "MD-X102", 4},
  };
  for (const auto& c : cases) {
    Rescript();
    scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4s1"},
                  {Plist(PartitionInfo(false)), Exit(0)});
    scripted_->add(kDiskutil, std::vector<std::string>{"unmount", "disk4s1"}, {{}, Exit(0)});
    scripted_->add(kDiskutil, std::vector<std::string>{"eraseVolume", "ExFAT", "My Disk", "disk4s1"}, {{}, c.erase});
    if (c.format) scripted_->add(kLaunchctl, std::nullopt, {{}, *c.format});
    HelperEvent e = Erase(Request(HelperAction::erase, "disk4s1"));
    // ok stays true although the erase or format failed: it tells that the request was accepted
    // and run, and the code tells how the tool ended. A refusal has ok false.
    EXPECT_EQ(e.ok, true) << c.what;
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(Calls().size(), c.calls) << c.what << ": " << Join(Calls());
    EXPECT_TRUE(mountedAfter_.empty()) << c.what;
    EXPECT_TRUE(Claimable("disk4s1")) << c.what;
  }
}

// The two disk5 entries differ in where the wrong name stands. disk5s2 inside the entry for disk4
// is a name that is not on the disk, MD-E118; a listing with no entry for disk4 at all counts as
// unreadable, MD-E119. An EFI partition is never taken as the data partition.
TEST_F(EraseRequests, DataPartitionOfTheNewListing) {
  struct Case {
    std::vector<std::string> listing;
    std::variant<std::string, MDCode> expected;
  } cases[] = {
      {Listing({{"disk4s1", "EFI"}, {"disk4s2", "Microsoft Basic Data"}}), std::string("disk4s2")},
      {Listing({{"disk4s1", "Windows_NTFS"}}), std::string("disk4s1")},
      {Listing({{"disk4s1", "EFI"}}), MDCode::E117},
      {Listing({{"disk4s1", "Windows_NTFS"}, {"disk4s2", "Microsoft Basic Data"}}), MDCode::E118},
      {Listing({{"disk5s2", "Microsoft Basic Data"}}), MDCode::E118},
      {Listing({{"disk5s1", "Microsoft Basic Data"}}, "disk5"), MDCode::E119},
      {{"not a property list"}, MDCode::E119},
  };
  for (const auto& c : cases) {
    std::string text;
    for (const auto& l : c.listing) text += l + "\n";
    EXPECT_EQ(newDataPartition(text, "disk4"), c.expected) << text;
  }
}

TEST_F(EraseRequests, PreparationRefusesAttachedImagesAndMountsBackWhatItTookDown) {
  scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4"}, {Plist(DiskInfo()), Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"list", "-plist"},
                {Listing({{"disk4s1", "Microsoft Basic Data"}, {"disk4s2", "Microsoft Basic Data"}}), Exit(0)});
  std::string p = temp_ + "/dev/";
  // The two volumes have different file systems because that decides the way back: the exfat one
  // is remounted with diskutil, a qntfs one as the console user.
  mounts_ = {{p + "disk4s1", "/Volumes/Data", "qntfs", false}, {p + "disk4s2", "/Volumes/Other", "exfat", false}};
  HelperRequest r = Request(HelperAction::eraseDisk, "disk4");
  r.diskSize = 1000000;
  r.mediaName = "Lab Stick";

  // /Volumes/Database begins with the same letters as /Volumes/Data but is not inside it. The
  // refusal names backup.dmg, the image that does lie on the volume.
  images_ = std::vector<std::string>{"/Volumes/Data/backup.dmg", "/Volumes/Database/x.dmg"};
  HelperEvent images = EraseDisk(r);
  EXPECT_EQ(images.code, "MD-E102");
  EXPECT_EQ(images.error, "backup.dmg from Data is attached: eject it first");
  // Not knowing the attached images is a refusal of its own; it is not treated as if there were
  // none.
  images_.reset();
  EXPECT_EQ(EraseDisk(r).error, "cannot tell which disk images are attached");
  images_ = std::vector<std::string>{};

  // The first volume will not go; the second goes and comes back.
  scripted_->add(kDiskutil, std::vector<std::string>{"unmount", p + "disk4s1"},
                {{"Unmount failed: dissented by PID 77 (/usr/bin/holder)"}, Exit(1)});
  scripted_->add(kDiskutil, std::vector<std::string>{"unmount", p + "disk4s2"}, {{}, Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"mount", p + "disk4s2"}, {{}, Exit(0)});
  // lsof's field output: a line starting with p gives a process ID and one starting with c a
  // command name. The leading letter is dropped, which leaves "holder" and "shell" in
  // busyProcesses.
  scripted_->add(kLsof, std::nullopt, {{"p77", "cholder", "p78", "cshell"}, Exit(0)});
  HelperEvent e = EraseDisk(r);
  EXPECT_EQ(e.ok, true);
  ASSERT_TRUE(e.tool);
  // The event reports the unmount that failed, not the successful mount that was run after it to
  // bring disk4s2 back.
  EXPECT_EQ(e.tool->exitCode, 1);
  EXPECT_EQ(e.busyProcesses, (std::vector<std::string>{"holder", "shell"}));
  std::vector<std::string> calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kDiskutil + " mount " + p + "disk4s2"), 1);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.find("eraseDisk") != std::string::npos; }),
            0);
  EXPECT_TRUE(Claimable("disk4"));

  // An unmount that cannot be stopped ends the preparation at once; the
  // claim stays, so a later request for the disk is refused.
  Rescript();
  scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4"}, {Plist(DiskInfo()), Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"list", "-plist"},
                 {Listing({{"disk4s1", "Microsoft Basic Data"}, {"disk4s2", "Microsoft Basic Data"}}), Exit(0)});
  scripted_->add(kDiskutil, std::vector<std::string>{"unmount", p + "disk4s1"},
                 {{}, ProcessOutcome{.started = true, .timedOut = true, .stuck = true}});
  HelperEvent stuck = EraseDisk(r);
  ASSERT_TRUE(stuck.tool);
  EXPECT_TRUE(stuck.tool->stuck);
  // The three calls are info, list and the unmount of disk4s1. The second volume is neither
  // unmounted nor mounted.
  EXPECT_EQ(Calls().size(), 3u) << Join(Calls());  // nothing after the stuck unmount
  EXPECT_FALSE(Claimable("disk4"));
  // disk4s2 was never touched, but it was claimed together with the disk, so it stays held as
  // well.
  EXPECT_FALSE(Claimable("disk4s2"));
}

TEST_F(EraseRequests, PreparationRetriesWhileSpotlightReadsAndForcesAFaultedModuleVolume) {
  const std::string dev = temp_ + "/dev/disk4s1";
  const std::string unmount = kDiskutil + " unmount " + dev;
  const std::string forced = kDiskutil + " unmount force " + dev;
  using Runs = std::vector<ProcessOutcome>;
  struct Case {
    const char* what;
    Runs unmounts;                          // in order; the last repeats
    // The loop marks the mount point as poisoned when this is set. One ordinary unmount is tried
    // first, then one forced, with no retries in between even if Spotlight holds the volume.
    std::optional<ProcessOutcome> forcedRun;  // set: the volume's module had a fault
    // The exit status of lsof matters when it prints nothing: 1 means that no holder was seen and
    // counts as Spotlight, so the unmount is tried again, while 2 means that the holders are
    // unknown and ends the retries.
    ProcessOutcome lsofRun;
    std::vector<std::string> holders;
    size_t unmountRuns;
    // Waits lie between runs, so there is one fewer than the unmount runs: five failed runs give
    // four pauses, and nothing is waited for after the last one.
    size_t pauses;
    // Expected in the error field of the reported tool when the volume stays mounted. A volume
    // held by some other process has no marker; the names of its holders go another way.
    std::optional<std::string> marker;
    bool erased;
  } cases[] = {
      {"only Spotlight, never lets go", {Exit(1)}, std::nullopt, Exit(0), {"p9", "cmds_stores", "p10", "cmdworker"},
       5, 4, "spotlight-busy", false},
      {"Spotlight lets go at the third run", {Exit(1), Exit(1), Exit(0)}, std::nullopt, Exit(0), {"p9", "cmds"}, 3, 2,
       std::nullopt, true},
      {"nobody visible counts as Spotlight", {Exit(1), Exit(0)}, std::nullopt, Exit(1), {}, 2, 1, std::nullopt, true},
      {"another holder ends the retries", {Exit(1)}, std::nullopt, Exit(0), {"p9", "cmds", "p11", "cshell"}, 1, 0,
       std::nullopt, false},
      {"holders that cannot be told end the retries", {Exit(1)}, std::nullopt, Exit(2), {}, 1, 0, std::nullopt, false},
      {"a faulted module's volume forced out goes on to the erase", {Exit(1)}, Exit(0), Exit(0), {"p9", "cmds"}, 1, 0,
       std::nullopt, true},
      {"a failed forced unmount keeps its marker", {Exit(1)}, Exit(1), Exit(0), {"p9", "cmds"}, 1, 0,
       "qntfs-poisoned", false},
  };
  for (const auto& c : cases) {
    Rescript();
    pauses_.clear();
    poisoned_.clear();
    // The fault is looked up by mount point. The volume is listed as exfat below, so the forced
    // unmount here follows from the callback and not from the file system type.
    if (c.forcedRun) poisoned_.insert("/Volumes/Data");
    mounts_ = {{dev, "/Volumes/Data", "exfat", false}};
    // Empties the log so that an announcement from an earlier case cannot satisfy the checks
    // below.
    ftruncate(log_.fd(), 0);
    scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4s1"},
                   {Plist(PartitionInfo(false)), Exit(0)});
    for (const auto& u : c.unmounts) scripted_->add(kDiskutil, std::vector<std::string>{"unmount", dev}, {{}, u});
    if (c.forcedRun)
      scripted_->add(kDiskutil, std::vector<std::string>{"unmount", "force", dev}, {{}, *c.forcedRun});
    scripted_->add(kLsof, std::nullopt, {c.holders, c.lsofRun});
    // The erase is made to fail so that a case which gets this far ends here and needs no scripted
    // format flow. What counts is that the erase was tried.
    scripted_->add(kDiskutil, std::vector<std::string>{"eraseVolume", "ExFAT", "My Disk", "disk4s1"}, {{}, Exit(1)});
    HelperEvent e = Erase(Request(HelperAction::erase, "disk4s1"));
    std::vector<std::string> calls = Calls();
    EXPECT_EQ(size_t(std::count(calls.begin(), calls.end(), unmount)), c.unmountRuns) << c.what << ": " << Join(calls);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), forced), c.forcedRun ? 1 : 0) << c.what;
    EXPECT_EQ(pauses_, std::vector<double>(c.pauses, 2.0)) << c.what;
    std::string log = LogText();
    // Attempt n is announced before it is made, and the first one is not. With three runs and two
    // pauses the log has (2/5) and (3/5), but neither (4/5) nor (5/5).
    for (size_t n = 2; n <= 5; n++) {
      bool announced = log.find("is reading the volume; trying again (" + std::to_string(n) + "/5)") !=
                       std::string::npos;
      EXPECT_EQ(announced, n <= c.pauses + 1 && c.pauses > 0) << c.what << ": attempt " << n << "\n" << log;
    }
    bool erased = std::find(calls.begin(), calls.end(), kDiskutil + " eraseVolume ExFAT My Disk disk4s1") != calls.end();
    EXPECT_EQ(erased, c.erased) << c.what;
    ASSERT_TRUE(e.tool) << c.what;
    if (!c.erased) {
      EXPECT_EQ(e.tool->error, c.marker) << c.what;
      EXPECT_EQ(e.tool->exitCode, 1) << c.what;
    }
    EXPECT_TRUE(Claimable("disk4s1")) << c.what;
  }
}

TEST_F(EraseRequests, ModuleVolumesAreMountedBackAsTheConsoleUser) {
  const std::string p = temp_ + "/dev/";
  // The mount point is rebuilt under this folder from the volume's last path component: the table
  // says /Volumes/My Data, and the expected mount goes to "My Data" in here.
  const std::string root = temp_ + "/Volumes";
  const std::string point = root + "/My Data";
  const std::string asUser = kLaunchctl + " asuser 501 /usr/bin/env SUDO_UID=501 " + kMount +
                             " -F -t qntfs -o rw /dev/disk4s2 " + point;
  std::filesystem::create_directory(root);
  int console = open((temp_ + "/console").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(console, 0);
  close(console);
  using Runs = std::vector<ProcessOutcome>;
  struct Case {
    const char* what;
    // Becomes the owner of the console file in each case. Owner 0 stands for nobody at the
    // console.
    uid_t consoleOwner;
    Runs mounts;  // the console user's mount runs, in order
    size_t mountRuns;
    // The helper makes the folder for the mount itself. A successful run leaves it, and a failed
    // one must remove it so that no empty folder stays behind. The scripted mount mounts nothing,
    // so the folder alone can be checked.
    bool pointKept;
    bool loggedNobody;
  } cases[] = {
      {"mounted by the console user", 501, {Exit(0)}, 1, true, false},
      {"run again while the module is not ready", 501, {Exit(69), Exit(0)}, 2, true, false},
      {"a failed mount leaves no mount point", 501, {Exit(1)}, 1, false, false},
      {"nobody at the console", 0, {Exit(0)}, 0, false, true},
  };
  HelperRequest r = Request(HelperAction::eraseDisk, "disk4");
  r.diskSize = 1000000;
  r.mediaName = "Lab Stick";
  for (const auto& c : cases) {
    Rescript();
    pauses_.clear();
    ftruncate(log_.fd(), 0);
    ASSERT_EQ(chown((temp_ + "/console").c_str(), c.consoleOwner, 0), 0);
    // disk4s1 is the volume that stays, held by a shell, and this is what sends disk4s2 through
    // the remount.
    mounts_ = {{p + "disk4s1", "/Volumes/Stuck", "exfat", false}, {p + "disk4s2", "/Volumes/My Data", "qntfs", false}};
    scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4"}, {Plist(DiskInfo()), Exit(0)});
    scripted_->add(kDiskutil, std::vector<std::string>{"list", "-plist"},
                   {Listing({{"disk4s1", "Microsoft Basic Data"}, {"disk4s2", "Microsoft Basic Data"}}), Exit(0)});
    scripted_->add(kDiskutil, std::vector<std::string>{"unmount", p + "disk4s1"}, {{}, Exit(1)});
    scripted_->add(kDiskutil, std::vector<std::string>{"unmount", p + "disk4s2"}, {{}, Exit(0)});
    scripted_->add(kLsof, std::nullopt, {{"p7", "cshell"}, Exit(0)});
    // The answers are given in the order added: 69 makes the helper wait and run the mount again,
    // then 0 ends it.
    for (const auto& m : c.mounts) scripted_->add(kLaunchctl, std::nullopt, {{}, m});
    HelperEvent e = EraseDisk(r);
    ASSERT_TRUE(e.tool) << c.what;
    EXPECT_EQ(e.tool->exitCode, 1) << c.what;
    std::vector<std::string> calls = Calls();
    EXPECT_EQ(size_t(std::count(calls.begin(), calls.end(), asUser)), c.mountRuns) << c.what << ": " << Join(calls);
    // A module volume must not fall back to diskutil, not even when its own mount fails or nobody
    // is at the console.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kDiskutil + " mount " + p + "disk4s2"), 0) << c.what;
    EXPECT_EQ(pauses_.size(), c.mountRuns > 1 ? c.mountRuns - 1 : 0) << c.what;
    EXPECT_EQ(std::filesystem::exists(point), c.pointKept) << c.what;
    EXPECT_EQ(LogText().find("FSKit remount failed: FSKit mounts need a user logged in at the console") !=
                  std::string::npos,
              c.loggedNobody)
        << c.what << ": " << LogText();
    EXPECT_TRUE(Claimable("disk4")) << c.what;
    std::error_code ec;
    // A kept mount point would otherwise still exist in the next case and spoil its check of
    // whether the folder was removed.
    std::filesystem::remove(point, ec);
  }
}

TEST_F(EraseRequests, WholeDiskFactsRefuseWhatIsNotAPlainExternalDisk) {
  struct Case {
    std::string info;
    // May be null for cases where the facts of the disk alone lead to the refusal; the loop tests
    // it because calling an empty std::function throws.
    std::function<void(HelperRequest&)> change;
    std::string code, text;
  } cases[] = {
      {"<key>WholeDisk</key><false/>", nullptr, "MD-E112", "disk4 is not a whole disk"},
      {DiskInfo("<key>APFSPhysicalStores</key><array><dict><key>APFSPhysicalStore</key><string>disk7s2</string>"
                "</dict></array>"),
       nullptr, "MD-E112", "disk4 is an APFS container, not a physical disk: erase disk7 instead"},
      {"<key>WholeDisk</key><true/><key>Internal</key><true/>", nullptr, "MD-E122",
       "disk4 is not an external or removable disk"},
      {DiskInfo(), [](HelperRequest& r) { r.diskSize.reset(); }, "MD-E105", "disk4 is no longer the disk you chose"},
      {DiskInfo(), [](HelperRequest& r) { r.diskSize = 999; }, "MD-E105", "disk4 is no longer the disk you chose"},
      {DiskInfo(), [](HelperRequest& r) { r.mediaName = "Other"; }, "MD-E105", "disk4 is no longer the disk you chose"},
  };
  for (const auto& c : cases) {
    Rescript();
    scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4"}, {Plist(c.info), Exit(0)});
    // Both runs are needed for the facts, so even a disk refused on its info alone costs two
    // calls. A missing size in the request counts as a mismatch, not as a check to leave out.
    scripted_->add(kDiskutil, std::vector<std::string>{"list", "-plist"}, {Listing({}), Exit(0)});
    HelperRequest r = Request(HelperAction::eraseDisk, "disk4");
    r.diskSize = 1000000;
    r.mediaName = "Lab Stick";
    if (c.change) c.change(r);
    HelperEvent e = EraseDisk(r);
    EXPECT_EQ(e.code, c.code) << c.text;
    EXPECT_EQ(e.error, c.text);
    EXPECT_EQ(Calls().size(), 2u) << Join(Calls());
  }
  // A disk that holds /boot, its EFI partition or /usr is a system disk even
  // when "/" lives on another one.
  for (const char* place : {"/boot", "/boot/efi", "/usr"}) {
    Rescript();
    // disk4 is external and the request repeats its size and name, so the place where disk4s1 is
    // mounted is the one thing left to refuse it.
    mounts_ = {{"/dev/disk1s1", "/", "ext4", false}, {"/dev/disk4s1", place, "ext4", false}};
    scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4"}, {Plist(DiskInfo()), Exit(0)});
    scripted_->add(kDiskutil, std::vector<std::string>{"list", "-plist"}, {Listing({{"disk4s1", "Linux Filesystem"}}), Exit(0)});
    for (const char* part : {"disk1s1", "disk4s1"}) {
      scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", part},
                     {Plist(PartitionInfo(std::string(part) == "disk1s1")), Exit(0)});
    }
    HelperRequest r = Request(HelperAction::eraseDisk, "disk4");
    r.diskSize = 1000000;
    r.mediaName = "Lab Stick";
    HelperEvent e = EraseDisk(r);
    EXPECT_EQ(e.code, "MD-E122") << place;
    EXPECT_EQ(e.error, "disk4 holds the system or the boot volume") << place;
    EXPECT_TRUE(Claimable("disk4")) << place;
  }
  // With the table empty, the refusals below must come from the MountPoint that diskutil reports
  // for the partition. /usr/local shows that a place below a system folder counts too, not just
  // the folder itself.
  mounts_.clear();
  // So is a partition mounted there.
  for (const char* place : {"/", "/boot", "/usr/local"}) {
    Rescript();
    scripted_->add(kDiskutil, std::vector<std::string>{"info", "-plist", "disk4s1"},
                   {Plist(PartitionInfo(false, std::string("<key>MountPoint</key><string>") + place + "</string>")),
                    Exit(0)});
    HelperEvent e = Erase(Request(HelperAction::erase, "disk4s1"));
    EXPECT_EQ(e.code, "MD-E122") << place;
    EXPECT_EQ(e.error, "disk4s1 is the system volume") << place;
    EXPECT_EQ(Calls().size(), 1u) << Join(Calls());
    EXPECT_TRUE(Claimable("disk4s1")) << place;
  }

  // A facts run that fails is MD-M104, with nothing claimed.
  Rescript();
  // One failing answer whatever the arguments, so the first facts run already fails. The request
  // can leave out the media name because nothing is compared before the facts are read.
  scripted_->add(kDiskutil, std::nullopt, {{"Could not find disk"}, Exit(1)});
  HelperRequest r = Request(HelperAction::eraseDisk, "disk4");
  r.diskSize = 1000000;
  EXPECT_EQ(EraseDisk(r).code, "MD-M104");
  EXPECT_TRUE(Claimable("disk4"));
}

}  // namespace
}  // namespace qm::helper
