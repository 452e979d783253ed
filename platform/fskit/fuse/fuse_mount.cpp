// The mount helper (see fuse_mount.h).
//
// Bring-up, in order: parse and validate the command line; for a read-write
// mount of an image, take the write claim and open a free loop device; fork
// (before any thread exists: the module starts queues and pools later) with
// a pipe on which the child reports "mounted" or its failure (the parent
// attaches the image to the loop device meanwhile, see EarlyLoop); open the
// device; probe; load; activate; mount the volume; mount FUSE; serve.
// Teardown runs the other way: FUSE unmount, volume unmount, deactivate,
// reclaim the items the kernel still held, unload.

#include "platform/fskit/fuse/fuse_mount.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/blockdev/blockdev_claim.h"
#include "platform/errno/qerrno.h"
#include "platform/fskit/fuse/fuse_host.h"
#include "platform/log/log.h"

namespace qm::fskit::fuse {
namespace {

constexpr int kExitUsage = 1;
constexpr int kExitFailure = 32;
constexpr uint16_t kDefaultMask = 022;  // rwxr-xr-x unless told otherwise

const log::Logger& MountLog() {
  static const log::Logger logger("com.marrowbylabs.quillmere.fskit", "mount");
  return logger;
}

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, "mount.qntfs: %s\n", buf);
  std::fflush(stderr);
}

// The mount being served, for EmergencyExit.
std::mutex g_current_mu;
FuseHost* g_current = nullptr;  // guarded by g_current_mu

const char* const kKernelFlags[] = {"noatime", "nodiratime", "relatime", "strictatime",
                                    "noexec",  "exec",       "sync",     "dirsync",
                                    "async",   "atime",      "diratime"};
// Options of mount(8) itself, which mean nothing to the file system.
const char* const kUserspaceOptions[] = {"defaults", "auto", "noauto", "user",    "users",
                                         "nouser",   "owner", "group", "nofail", "_netdev",
                                         "loop"};

bool InList(const std::string& s, const char* const* list, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s == list[i]) return true;
  }
  return false;
}

// The digits of `v` in `base` (8 or 10) as a number no larger than `max`.
std::optional<uint32_t> Number(const std::string& v, unsigned base, uint32_t max) {
  if (v.empty() || v.size() > 10) return std::nullopt;
  uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch >= static_cast<char>('0' + base)) return std::nullopt;
    n = n * base + static_cast<unsigned>(ch - '0');
  }
  if (n > max) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// uid=, gid=, umask=, fmask=, dmask=: true when `o` is one of them (then
// parsed into *out, or false in *ok with a message in *error).
bool OwnershipOption(const std::string& o, MountArguments* out, bool* ok, std::string* error) {
  const size_t eq = o.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = o.substr(0, eq), value = o.substr(eq + 1);
  *ok = true;
  if (key == "uid" || key == "gid") {
    // (uid_t)-1 means "no change" to the kernel, never an owner.
    auto n = Number(value, 10, UINT32_MAX - 1);
    if (!n) {
      *ok = false;
      *error = key + " takes a numeric id";
    } else {
      (key == "uid" ? out->uid : out->gid) = *n;
    }
    return true;
  }
  if (key != "umask" && key != "fmask" && key != "dmask") return false;
  auto n = Number(value, 8, 0777);
  if (!n) {
    *ok = false;
    *error = key + " takes octal permission bits, 0 to 777";
    return true;
  }
  // umask is both masks at once: whichever comes last wins.
  if (key != "dmask") out->fmask = static_cast<uint16_t>(*n);
  if (key != "fmask") out->dmask = static_cast<uint16_t>(*n);
  return true;
}

bool AddOptions(const std::string& list, MountArguments* out, std::string* error) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    std::string o = list.substr(i, j - i);
    i = j + 1;
    if (o.empty()) continue;
    bool ok = true;
    if (OwnershipOption(o, out, &ok, error)) {
      if (!ok) return false;
    } else if (o == "foreground") {
      out->foreground = true;
    } else if (o == "debug") {
      out->debug = true;
      out->foreground = true;
    } else if (o == "allow_other") {
      out->allowOther = true;
    } else if (o == "offload=0" || o == "offload=1") {
      out->offloadedIO = o.back() == '1';
    } else if (o.rfind("offload=", 0) == 0) {
      *error = "offload takes 0 or 1";
      return false;
    } else if (o.rfind("max_threads=", 0) == 0) {
      const std::string v = o.substr(12);
      unsigned n = 0;
      bool ok = !v.empty() && v.size() <= 3;
      for (char ch : v) {
        if (ch < '0' || ch > '9') ok = false;
        n = n * 10 + static_cast<unsigned>(ch - '0');
      }
      if (!ok || n < 1 || n > 64) {
        *error = "max_threads takes 1 to 64";
        return false;
      }
      out->maxThreads = n;
    } else if (o == "suid" || o == "dev") {
      // Never: the mount is always nosuid,nodev.
    } else if (o == "nosuid" || o == "nodev") {
      // Always set.
    } else if (InList(o, kUserspaceOptions, std::size(kUserspaceOptions)) ||
               o.rfind("x-", 0) == 0 || o.rfind("comment=", 0) == 0) {
      // mount(8)'s own.
    } else if (InList(o, kKernelFlags, std::size(kKernelFlags))) {
      out->kernelOptions.push_back(o);
      out->volumeOptions.push_back(o);
    } else {
      out->volumeOptions.push_back(o);
    }
  }
  return true;
}

// "ro" and "rw" pieces: whatever comes last wins.
std::optional<bool> AskedReadOnly(const std::vector<std::string>& options) {
  std::optional<bool> ro;
  for (const auto& o : options) {
    if (o == "ro" || o == "rdonly") ro = true;
    if (o == "rw") ro = false;
  }
  return ro;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) {
    if (!s.empty()) s += ",";
    s += x;
  }
  return s;
}

void Usage() {
  std::fprintf(stderr,
               "usage: mount.qntfs [-o OPTIONS] DEVICE-OR-IMAGE MOUNTPOINT\n"
               "  options: ro, rw, noatime, noexec, ..., foreground, debug, allow_other,\n"
               "           offload=0|1, max_threads=N, uid=N, gid=N, umask=M, fmask=M,\n"
               "           dmask=M (mount.qntfs --help says more)\n");
}

}  // namespace

bool ParseMountArguments(const std::vector<std::string>& args, MountArguments* out,
                         std::string* error) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o") {
      if (i + 1 >= args.size()) {
        *error = "-o needs a value";
        return false;
      }
      if (!AddOptions(args[++i], out, error)) return false;
    } else if (a.rfind("-o", 0) == 0 && a.size() > 2) {
      if (!AddOptions(a.substr(2), out, error)) return false;
    } else if (a == "-t" || a == "-N") {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      ++i;  // the type (we are it) or a namespace (not supported: ignored)
    } else if (a == "-n" || a == "-s" || a == "-v") {
      // mount(8)'s flags: nothing to do here.
    } else if (a == "-f") {
      out->fake = true;
    } else if (a == "-h" || a == "--help") {
      *error = "";
      return false;
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() != 2) {
    *error = "a device (or image) and a mount point are needed";
    return false;
  }
  out->device = positional[0];
  out->mountpoint = positional[1];
  return true;
}

namespace {

// A descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int* out() { return &fd_; }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool OpenForWriting(int fd) { return fd >= 0 && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR; }

// The block sizes of a loop device over a file that is not read with direct
// I/O (this one never is): what a resource takes for a loop device that is
// still being attached.
constexpr int kLoopBlockSize = 512;

// A loop device attached while the mount's first steps run (MountMain).  The
// kernel writes the image's file out before it attaches a loop device over
// it: an fsync on the host's file system, which asks the host's disk to flush
// its cache even when nothing is dirty (0.2 ms on a quiet disk, milliseconds
// while other programs write to it).  So the write claim is taken and a free
// loop device opened before the fork; the command's process, which has
// nothing else to do until the mount is up, attaches the image to it while
// the serving process opens the device and probes it under that loop
// device's name, and tells the outcome on a socket.  The serving process
// waits for it before the load, the first step that records the device's
// name.
struct EarlyLoop {
  blockdev::WriteClaim claim;  // taken and checked as RunMount takes it
  Descriptor loop;             // the free loop device, opened for reading and writing
  std::string device;          // its path, "/dev/loopN"
  std::string image;           // the image's full path, the loop device's file name
  Descriptor result;           // the serving process's end: the attach's errno value
  Descriptor tell;             // the command's process's end
};

// The claim, the mount-table look and a free loop device for an early
// attach, where the mount is to attach an image to a loop device: asked
// read-write, by root, of an image file.  Null where it is not, or where the
// claim or the look would refuse (RunMount then takes them again and says
// why).
std::unique_ptr<EarlyLoop> StartEarlyLoop(const MountArguments& args, const MountedReadWrite& mountedReadWrite) {
  const std::optional<bool> ro = AskedReadOnly(args.volumeOptions);
  if (!ro.has_value() || *ro || args.fake || ::geteuid() != 0) return nullptr;
  struct stat st {};
  char full[PATH_MAX];
  if (::stat(args.device.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::realpath(args.device.c_str(), full) == nullptr) {
    return nullptr;
  }
  auto early = std::make_unique<EarlyLoop>();
  std::string holder;
  if (early->claim.Take(args.device, &holder) != 0 || (mountedReadWrite && mountedReadWrite(args.device)) ||
      !OpenForWriting(early->claim.imageDescriptor()) ||
      blockdev::ReserveLoopDevice(&early->device, early->loop.out()) != 0) {
    return nullptr;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  *early->result.out() = ends[0];
  *early->tell.out() = ends[1];
  early->image = full;
  return early;
}

// The early attach in the command's process: 0 or the platform errno.  The
// image goes to the loop device reserved before the fork, as AttachLoopDevice
// attaches it.
int AttachEarlyLoop(EarlyLoop* early) {
#ifdef QM_TEST_CHANNEL
  // Test builds: another program attached something to the reserved device
  // first, as it may between the look for a free one and the attach.
  if (std::getenv("QM_TEST_EARLY_LOOP_TAKEN") != nullptr) return Q_EBUSY;
#endif
  return blockdev::ConfigureLoopDevice(early->loop.get(), early->claim.imageDescriptor(), early->image);
}

// Whether the early attach worked and gave the loop device the block sizes
// the resource took for it: waits for the command's process's word.
bool EarlyLoopAttached(EarlyLoop* early, int loop_fd) {
  int32_t e = Q_EIO;
  ssize_t n;
  do {
    n = ::read(early->result.get(), &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  early->result.Close();
  if (n != static_cast<ssize_t>(sizeof e) || e != 0) return false;
  int logical = 0;
  unsigned int physical = 0;
  return ::ioctl(loop_fd, BLKSSZGET, &logical) == 0 && ::ioctl(loop_fd, BLKPBSZGET, &physical) == 0 &&
         logical == kLoopBlockSize && physical == static_cast<unsigned int>(kLoopBlockSize);
}

// RunMount, with the claim and the loop device of an early attach when
// MountMain made one (then the claim and the mount-table look are done).
int RunMountWith(const MountArguments& args, const FileSystemFactory& make,
                 const std::function<void()>& ready, const MountedReadWrite& mountedReadWrite,
                 EarlyLoop* early) {
  // The device is opened for writing only when "rw" was asked for: a mount
  // without it is read-only whatever the volume could do.
  std::optional<bool> asked_ro = AskedReadOnly(args.volumeOptions);
  bool writable = asked_ro.has_value() && !*asked_ro;
  const bool privileged = ::geteuid() == 0;

  // One writer per volume, whatever it is called (blockdev_claim.h), and
  // none while the mount table shows it mounted read-write elsewhere (a
  // program that locks nothing: ntfs-3g on an image file).
  blockdev::WriteClaim claim;
  if (early != nullptr) {
    // Taken and looked at so before the fork (StartEarlyLoop).
    claim = std::move(early->claim);
  } else if (writable) {
    std::string holder;
    if (claim.Take(args.device, &holder) == Q_EBUSY) {
      Say("%s is in use: %s; it takes one writer at a time", args.device.c_str(), holder.c_str());
      return kExitFailure;
    }
    if (mountedReadWrite && mountedReadWrite(args.device)) {
      Say("%s is mounted read-write elsewhere; it takes one writer at a time", args.device.c_str());
      return kExitFailure;
    }
  }

  // An image is mounted through a loop device of its own, so that the mount
  // is a block-device mount whose unmount waits for the write-out (below);
  // the loop device goes when the mount does.  The volume reads and writes
  // the image itself, not the loop device: the kernel reads and writes
  // nothing through a FUSE block-device mount's device, and going through
  // it would cache every block twice (the loop device's pages over the
  // image's), queue every transfer to the loop driver's thread, and leave
  // the loop device's pages for the unmount to drop.  The resource takes the
  // loop device's name and block sizes, which is what the mount table and
  // the volume see.  Nothing is written through the loop device while it
  // stands for the image.
  std::string path;
  Descriptor loop;
  std::string loopDevice;
  FileBlockDeviceResource::Options ropt;
  std::shared_ptr<FileBlockDeviceResource> device;
  std::shared_ptr<Resource> resource;
  bool blockMount = false;
  // The loop device is the early one (EarlyLoop), not yet known attached.
  bool earlyLoop = false;
  // Opens the device (through a loop device for an image, the early one
  // when `use` has it); false once it has said why it could not.
  auto openDevice = [&](EarlyLoop* use) {
    path = args.device;
    ropt = FileBlockDeviceResource::Options{};
    ropt.writable = writable;
    if (writable && !args.fake && privileged && OpenForWriting(claim.imageDescriptor())) {
      struct stat st {};
      char full[PATH_MAX];
      if (::stat(args.device.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::realpath(args.device.c_str(), full) != nullptr) {
        std::string attached;
        int e = 0;
        int logical = 0;
        unsigned int physical = 0;
        if (use != nullptr && use->loop.get() >= 0 && use->image == full) {
          // Being attached by the command's process: the sizes are checked
          // before the load (EarlyLoopAttached).
          attached = use->device;
          *loop.out() = use->loop.release();
          logical = kLoopBlockSize;
          physical = kLoopBlockSize;
          earlyLoop = true;
        } else {
          // An early device not taken (the image's path names another
          // file now) goes with its last descriptor.
          if (use != nullptr) use->loop.Close();
          e = blockdev::AttachLoopDevice(claim.imageDescriptor(), full, &attached, loop.out());
          if (e == 0 && (::ioctl(loop.get(), BLKSSZGET, &logical) != 0 ||
                         ::ioctl(loop.get(), BLKPBSZGET, &physical) != 0 || logical <= 0)) {
            e = Q_EIO;
            loop.Close();  // an unused loop device goes with its last descriptor
          }
        }
        if (e == 0) {
          loopDevice = attached;
          path = full;
          ropt.name = attached.rfind("/dev/", 0) == 0 ? attached.substr(5) : attached;
          ropt.logicalBlockSize = static_cast<uint64_t>(logical);
          ropt.physicalBlockSize = physical;
        } else {
          Say("warning: %s could not be attached to a loop device (%s)", args.device.c_str(),
              std::strerror(q_errno_to_host(e)));
        }
      }
    }

    auto opened = FileBlockDeviceResource::Open(path, ropt);
    if (!opened.ok() && writable &&
        (opened.error().isPosix(Q_EROFS) || opened.error().isPosix(Q_EACCES))) {
      // As mount(8) does with a write-protected medium.
      Say("warning: %s is write-protected, mounting it read-only", args.device.c_str());
      writable = false;
      ropt = FileBlockDeviceResource::Options{};
      loop.Close();  // an unused loop device goes with its last descriptor
      loopDevice.clear();
      earlyLoop = false;
      claim.Release();
      path = args.device;
      opened = FileBlockDeviceResource::Open(path, ropt);
    }
    if (!opened.ok()) {
      Say("cannot open %s: %s", args.device.c_str(), opened.error().description().c_str());
      return false;
    }
    device = opened.value();
    resource = device;
    // A read-write mount of a block device is a block-device mount: its
    // unmount waits until the volume is written out and the device let go.
    // Without root (or without a loop device for an image) it cannot be.
    blockMount = writable && !args.fake && privileged && (device->isBlockDevice() || !loopDevice.empty());
    if (writable && !args.fake && !blockMount) {
      Say("warning: umount of %s returns before the volume is written out: wait until this "
          "mount.qntfs process has ended before detaching, copying or checking %s (a mount by "
          "root of a block device or an image does not need this)",
          args.mountpoint.c_str(), args.device.c_str());
    }
    return true;
  };
  if (!openDevice(early)) return kExitFailure;

  std::shared_ptr<UnaryFileSystem> fs = make ? make() : nullptr;
  auto* ops = dynamic_cast<UnaryFileSystemOperations*>(fs.get());
  if (ops == nullptr) {
    Say("the module has no file system");
    return kExitFailure;
  }

  auto probe = AwaitReply<ProbeResult>([&](Reply<ProbeResult> r) { ops->probeResource(resource, r); });
  if (!probe.ok() || (probe.value().kind != ProbeResult::Kind::kUsable &&
                      probe.value().kind != ProbeResult::Kind::kUsableButLimited)) {
    Say("%s is not recognized as NTFS", args.device.c_str());
    return kExitFailure;
  }

  // The load records the device's name: the early loop device must be the
  // one it names.  Where another program attached something to it first, or
  // it has other block sizes than the resource took, the image is attached
  // and opened as it is without an early attach (the probe's answer holds:
  // the same image).
  if (earlyLoop && !EarlyLoopAttached(early, loop.get())) {
    resource.reset();
    device.reset();
    loop.Close();  // an unused loop device goes with its last descriptor
    loopDevice.clear();
    earlyLoop = false;
    if (!openDevice(nullptr)) return kExitFailure;
  }

  auto loaded =
      AwaitReply<VolumePtr>([&](Reply<VolumePtr> r) { ops->loadResource(resource, TaskOptions{}, r); });
  if (!loaded.ok()) {
    if (loaded.error().isFSKit(kErrorResourceDamaged)) {
      // The volume refused it for its state (a journal to replay, the dirty
      // flag): the checker repairs that.
      Say("%s needs repair before it can be mounted: run fsck.qntfs -y %s, then mount again",
          args.device.c_str(), args.device.c_str());
      return kExitFailure;
    }
    // A system error reads as the system's own message, as other mount
    // programs print it; the module's codes keep their description.
    const fskit::Error& e = loaded.error();
    Say("%s could not be loaded: %s", args.device.c_str(),
        e.domain == fskit::ErrorDomain::kPosix ? q_strerror(e.code) : e.description().c_str());
    return kExitFailure;
  }
  VolumePtr volume = loaded.value();
  auto* vops = dynamic_cast<VolumeOperations*>(volume.get());
  auto unload = [&] {
    (void)AwaitReply<void>([&](Reply<void> r) { ops->unloadResource(resource, TaskOptions{}, r); });
  };
  if (vops == nullptr) {
    Say("the loaded volume cannot be activated");
    unload();
    return kExitFailure;
  }

  // The activation gets the mount's options; a volume that asks to be
  // mounted read-only is, unless "rw" was asked for explicitly (then the
  // volume judges that request itself).
  TaskOptions activation;
  std::vector<std::string> volumeOptions = args.volumeOptions;
  if (asked_ro.has_value() && !*asked_ro && !writable) volumeOptions.push_back("ro");
  if (!volumeOptions.empty()) activation.taskOptions = {"-o", Join(volumeOptions)};
  bool volume_ro = (vops->requestedMountOptions() & kMountReadOnly) != 0;
  if (volume_ro && !writable) activation.taskOptions.push_back("--rdonly");
  auto root = AwaitReply<ItemPtr>([&](Reply<ItemPtr> r) { vops->activate(activation, r); });
  if (!root.ok()) {
    Say("%s could not be activated: %s", args.device.c_str(), root.error().description().c_str());
    unload();
    return kExitFailure;
  }
  // The volume's answer: an error says it did not unmount cleanly (its last
  // writes failed, or a forced unmount failed too); it is then left marked
  // dirty for the checker where that could be written.
  auto deactivate = [&] {
    return AwaitReply<void>([&](Reply<void> r) { vops->deactivate(DeactivateOptions::kNone, r); });
  };
  auto mounted = AwaitReply<void>([&](Reply<void> r) { vops->mount(activation, r); });
  if (!mounted.ok()) {
    Say("%s could not be mounted: %s", args.device.c_str(), mounted.error().description().c_str());
    (void)deactivate();
    unload();
    return kExitFailure;
  }
  if (args.fake) {
    (void)AwaitReply<void>([&](Reply<void> r) { vops->unmount(r); });
    (void)deactivate();
    unload();
    return 0;
  }

  HostConfig cfg;
  cfg.mountpoint = args.mountpoint;
  cfg.fsname = DevicePath(device->bsdName());
  cfg.blockDevice = blockMount;
  cfg.readOnly = volume_ro || !device->isWritable();
  if (cfg.readOnly) {
    // Nothing changes under a read-only mount: the kernel may keep names,
    // attributes and listings for an hour instead of asking again.
    cfg.entryTimeout = 3600.0;
    cfg.attrTimeout = 3600.0;
    cfg.directoryTimeout = 3600.0;
  } else {
    // Names are matched without regard to case, which the kernel's name
    // cache does not know: a name it kept could stand for a file that was
    // since removed or renamed under another spelling.  It keeps files'
    // attributes for no time (their sizes and allocation also change behind
    // its back when the volume gives back what it allocated ahead) and their
    // names for no time but under one spelling that the host follows.  A
    // directory has one
    // name in the kernel's cache: a lookup under another spelling moves it,
    // every change of a name or of a directory's contents passes through
    // the kernel, which drops or moves the names and attributes concerned,
    // so directories are kept a while: a path walk then asks nothing of the
    // volume for the directories on its way.
    cfg.entryTimeout = 0.0;
    cfg.attrTimeout = 0.0;
    cfg.directoryTimeout = 1.0;
    cfg.keptNameTimeout = 60.0;  // fuse_host.cpp, "names of files the kernel keeps"
  }
  // Owners and modes shown: the volume keeps none of its own.
  cfg.itemUid = args.uid.value_or(::getuid());
  cfg.itemGid = args.gid.value_or(::getgid());
  cfg.fileMask = args.fmask.value_or(kDefaultMask);
  cfg.dirMask = args.dmask.value_or(kDefaultMask);
  const bool ownership = args.uid || args.gid || args.fmask || args.dmask;
  cfg.allowOther = args.allowOther || (ownership && privileged);
  cfg.debug = args.debug;
  cfg.offloadedIO = args.offloadedIO;
  cfg.ownerUid = ::getuid();
  cfg.ownerGid = ::getgid();
  cfg.kernelOptions = args.kernelOptions;
  cfg.maxThreads = args.maxThreads;
  auto host = std::make_unique<FuseHost>(volume, root.value(), device, cfg);
  // The kernel opens a block device exclusively itself to mount it; the
  // advisory locks stay.
  if (blockMount) claim.YieldExclusiveOpen();
  const int mountError = host->Mount();
  // Once mounted, the kernel's own open keeps the loop device until the
  // unmount; before, this descriptor did.
  loop.Close();
  if (mountError != 0) {
    Say("cannot mount %s on %s", args.device.c_str(), args.mountpoint.c_str());
    host.reset();
    (void)AwaitReply<void>([&](Reply<void> r) { vops->unmount(r); });
    (void)deactivate();
    unload();
    return kExitFailure;
  }
  {
    std::lock_guard<std::mutex> g(g_current_mu);
    g_current = host.get();
  }
  MountLog().Notice("fskit: %{public}s mounted on %{public}s", cfg.fsname.c_str(),
                    args.mountpoint.c_str());
  if (ready) ready();

  int rc = host->Serve();
  {
    std::lock_guard<std::mutex> g(g_current_mu);
    g_current = nullptr;
  }
  // A block-device mount being unmounted: the kernel waits for the answer
  // to its DESTROY, which goes only once the volume is written out, marked
  // clean and unloaded and this process holds the device no longer (so that
  // whatever runs after umount finds everything on the device and the
  // device free, and a loop device over an image is gone).
  HeldDestroy destroy = host->TakeHeldDestroy();
  host->Unmount();
  std::vector<ItemPtr> items = host->TakeItems();
  host.reset();

  (void)AwaitReply<void>([&](Reply<void> r) { vops->unmount(r); });
  const auto deactivated = deactivate();
  items.push_back(root.value());
  const size_t reclaimed = items.size();
  (void)AwaitReply<void>([&](Reply<void> r) { vops->reclaimItems(std::move(items), r); });
  unload();
  device->closeDevice();
  claim.Release();
  destroy.Answer();
  if (!deactivated.ok()) {
    // The teardown above went on all the same (nothing is left to retry
    // with); the one who unmounted learns that the data may not all be on
    // the device.
    const std::string why = deactivated.error().description();
    MountLog().Error(
        "fskit: %{public}s unmounted from %{public}s, but not cleanly (%{public}s): what was "
        "written may not all be on the device; check it with fsck.qntfs",
        cfg.fsname.c_str(), args.mountpoint.c_str(), why.c_str());
    Say("%s unmounted from %s, but not cleanly (%s): what was written may not all be on the "
        "device; check it with fsck.qntfs",
        args.device.c_str(), args.mountpoint.c_str(), why.c_str());
    return kExitFailure;
  }
  MountLog().Notice(
      "fskit: %{public}s unmounted from %{public}s: deactivated, %{public}zu items reclaimed, "
      "unloaded",
      cfg.fsname.c_str(), args.mountpoint.c_str(), reclaimed);
  return rc == 0 ? 0 : kExitFailure;
}

}  // namespace

int RunMount(const MountArguments& args, const FileSystemFactory& make,
             const std::function<void()>& ready, const MountedReadWrite& mountedReadWrite) {
  return RunMountWith(args, make, ready, mountedReadWrite, nullptr);
}

void EmergencyExit(int status) {
  {
    std::lock_guard<std::mutex> g(g_current_mu);
    if (g_current != nullptr) g_current->Unmount();
  }
  std::fflush(nullptr);
  ::_exit(status);
}

int MountMain(int argc, char** argv, const FileSystemFactory& make,
              const MountedReadWrite& mountedReadWrite) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  MountArguments parsed;
  std::string error;
  if (!ParseMountArguments(args, &parsed, &error)) {
    if (!error.empty()) Say("%s", error.c_str());
    Usage();
    return kExitUsage;
  }
  struct stat st {};
  if (::stat(parsed.mountpoint.c_str(), &st) != 0 && errno == ENOTCONN) {
    // A FUSE mount whose process ended (killed, crashed) is still there.
    Say("mount point %s is left from a mount whose process has ended; unmount it first "
        "(umount %s), then mount again",
        parsed.mountpoint.c_str(), parsed.mountpoint.c_str());
    return kExitFailure;
  }
  if (::stat(parsed.mountpoint.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Say("mount point %s is not a directory", parsed.mountpoint.c_str());
    return kExitFailure;
  }
  if (parsed.foreground || parsed.fake) return RunMount(parsed, make, nullptr, mountedReadWrite);

  // The child does the work; the parent waits for one status byte: 0 once
  // the mount is up, the failure's exit status otherwise.
  std::unique_ptr<EarlyLoop> early = StartEarlyLoop(parsed, mountedReadWrite);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    Say("pipe: %s", std::strerror(errno));
    return kExitFailure;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    Say("fork: %s", std::strerror(errno));
    return kExitFailure;
  }
  if (pid > 0) {
    ::close(fds[1]);
    if (early) {
      // The serving process needs the loop device only from the load on.
      // A serving process that has ended meanwhile is not told (no signal).
      early->result.Close();
      const int32_t e = AttachEarlyLoop(early.get());
      early->loop.Close();
      (void)!::send(early->tell.get(), &e, sizeof e, MSG_NOSIGNAL);
      early->tell.Close();
    }
    unsigned char status = kExitFailure;
    ssize_t n;
    do {
      n = ::read(fds[0], &status, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fds[0]);
    if (n == 1 && status == 0) {
      // Mounted: the child holds everything, and this copy of the process
      // has nothing to tear down (its destructors only cost the command's
      // caller time).
      std::fflush(nullptr);
      ::_exit(0);
    }
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    if (n == 1) return status;
    return kExitFailure;
  }

  ::close(fds[0]);
  if (early) early->tell.Close();
  ::setsid();
  bool reported = false;
  int rc = RunMountWith(parsed, make, [&] {
    unsigned char ok = 0;
    (void)!::write(fds[1], &ok, 1);
    ::close(fds[1]);
    reported = true;
    // Detach from the caller's terminal and pipes.
    (void)!::chdir("/");
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(null);
    }
  }, mountedReadWrite, early.get());
  if (!reported) {
    unsigned char s = static_cast<unsigned char>(rc == 0 ? kExitFailure : rc);
    (void)!::write(fds[1], &s, 1);
    ::close(fds[1]);
  }
  std::fflush(nullptr);
  ::_exit(rc);
}

}  // namespace qm::fskit::fuse
