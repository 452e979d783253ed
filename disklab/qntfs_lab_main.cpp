// qntfs-lab: plugs disk images into the lab as disks, and takes them out.
//
//   qntfs-lab plug IMAGE --as usb|internal|image [--automount]
//                                                  prints the new diskN; with
//                                                  --automount the system's
//                                                  automount runs (arbitration.h)
//   qntfs-lab unplug diskN
//   qntfs-lab list
//   qntfs-lab reset                                unplugs every lab disk
//   qntfs-lab events                               the event log so far
//   qntfs-lab watch                                logs "changed" for every
//                                                  mount or unmount of a lab
//                                                  device, whoever makes it,
//                                                  until SIGINT or SIGTERM
//   qntfs-lab sleep | can-sleep                    announces sleep in
//                                                  <state>/power.jsonl and waits
//                                                  (30 s at most) for the ack
//   qntfs-lab wake                                 announces "powered-on"
//   qntfs-lab lock | unlock                        the screen (<state>/screen)
//   qntfs-lab console [USER|UID|none]              sets the console user
//                                                  (the owner of <state>/console,
//                                                  console.h); alone, prints
//                                                  the console user and the screen
//
// Power, screen and console user are simulated for the helper's sleep
// coordinator and boot hold (its profile names <state>/power.jsonl,
// <state>/screen and <state>/console); no real power state, screen or
// session changes.
//
// Exit status 0 on success, 1 when refused or failed (with a message on
// standard error), 2 on a usage error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <string>

#include "disklab/arbitration.h"
#include "disklab/console.h"
#include "disklab/registry.h"
#include "platform/clock/clock.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qntfs-lab plug IMAGE --as usb|internal|image [--automount]\n"
               "       qntfs-lab unplug diskN\n"
               "       qntfs-lab list\n"
               "       qntfs-lab reset\n"
               "       qntfs-lab events\n"
               "       qntfs-lab watch\n"
               "       qntfs-lab sleep|can-sleep|wake   (simulated power events)\n"
               "       qntfs-lab lock|unlock            (simulated screen lock)\n"
               "       qntfs-lab console [USER|UID|none] (simulated console user)\n");
  return 2;
}

int Refused(const std::string& why) {
  std::fprintf(stderr, "qntfs-lab: %s\n", why.c_str());
  return 1;
}

volatile std::sig_atomic_t stopWatching = 0;

void StopWatching(int) { stopWatching = 1; }

// The kernel flags /proc/self/mountinfo with POLLPRI whenever the mount
// table changes.  SIGINT and SIGTERM are blocked except inside ppoll, so a
// stop that comes between two waits ends the next one at once.
int Watch(const qm::disklab::Lab& lab) {
  struct sigaction stop {};
  stop.sa_handler = StopWatching;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  sigset_t stops, waiting;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &waiting);
  sigdelset(&waiting, SIGINT);
  sigdelset(&waiting, SIGTERM);
  int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Refused("cannot open /proc/self/mountinfo");
  lab.noteMountChanges();
  std::printf("watching\n");
  std::fflush(stdout);
  while (!stopWatching) {
    pollfd p{fd, POLLPRI, 0};
    if (ppoll(&p, 1, nullptr, &waiting) > 0) lab.noteMountChanges();
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm::disklab;
  if (argc < 2) return Usage();
  std::string command = argv[1];
  std::string error;
  auto lab = Lab::Open(&error);
  if (!lab) return Refused(error);
  if (command == "plug") {
    if ((argc != 5 && argc != 6) || std::string(argv[3]) != "--as") return Usage();
    if (argc == 6 && std::string(argv[5]) != "--automount") return Usage();
    auto profile = ProfileNamed(argv[4]);
    if (!profile) return Refused(std::string("unknown profile \"") + argv[4] + "\" (usb, internal or image)");
    auto disk = lab->plug(argv[2], *profile, &error);
    if (!disk) return Refused(error);
    std::printf("%s\t%s\n", disk->name.c_str(), disk->loop.c_str());
    if (argc == 6) {
      // The system's automount: every NTFS volume of the disk, unless claimed
      // or refused by an approver (printed, not an error of the plug).
      auto device = lab->resolve(disk->name, &error);
      for (const Partition& p : device ? device->table.partitions : std::vector<Partition>{}) {
        std::string name = disk->name + "s" + std::to_string(p.number);
        std::string why;
        if (SystemMount(*lab, name, &why))
          std::printf("%s\tmounted %s/volumes/%s\n", name.c_str(), lab->stateFolder().c_str(), name.c_str());
        else
          std::printf("%s\tnot mounted: %s\n", name.c_str(), why.c_str());
      }
    }
    return 0;
  }
  if (command == "unplug") {
    if (argc != 3) return Usage();
    return lab->unplug(argv[2], &error) ? 0 : Refused(error);
  }
  if (command == "list") {
    if (argc != 2) return Usage();
    for (const LabDisk& d : lab->disks())
      std::printf("%s\t%s\t%s (simulated connection)\t%s\n", d.name.c_str(), d.loop.c_str(),
                  ProfileName(d.profile), d.image.c_str());
    return 0;
  }
  if (command == "reset") {
    if (argc != 2) return Usage();
    return lab->reset(&error) ? 0 : Refused(error);
  }
  if (command == "events") {
    if (argc != 2) return Usage();
    uint64_t offset = 0;
    for (const LabEvent& e : lab->eventsSince(&offset))
      std::printf("%s\t%s\t%s\t%s\n", e.kind.c_str(), e.device.c_str(), e.bus.c_str(),
                  e.external ? "external" : "internal");
    return 0;
  }
  if (command == "watch") {
    if (argc != 2) return Usage();
    return Watch(*lab);
  }
  if (command == "sleep" || command == "can-sleep" || command == "wake") {
    if (argc != 2) return Usage();
    std::string log = lab->stateFolder() + "/power.jsonl";
    std::string id = std::to_string(qm::clock::SystemClock().UptimeNanos());
    std::string event = command == "sleep" ? "will-sleep" : command == "wake" ? "powered-on" : "can-sleep";
    std::string line = "{\"event\":\"" + event + "\",\"id\":\"" + id + "\"}\n";
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, line.data(), line.size()) != ssize_t(line.size())) {
      if (fd >= 0) close(fd);
      return Refused("cannot write " + log);
    }
    close(fd);
    if (command == "wake") return 0;
    std::string ack = log + ".ack-" + id;
    const uint64_t start = qm::clock::SystemClock().UptimeNanos();
    while (access(ack.c_str(), F_OK) != 0) {
      if (qm::clock::SystemClock().UptimeNanos() - start > 30 * qm::clock::kNanosPerSecond)
        return Refused("the " + event + " announcement was not acknowledged within 30 s");
      usleep(50000);
    }
    unlink(ack.c_str());
    double took = double(qm::clock::SystemClock().UptimeNanos() - start) / 1e9;
    std::printf("%s acknowledged after %.1f s\n", event.c_str(), took);
    return 0;
  }
  if (command == "lock" || command == "unlock") {
    if (argc != 2) return Usage();
    return SetScreenLocked(*lab, command == "lock", &error) ? 0 : Refused(error);
  }
  if (command == "console") {
    if (argc > 3) return Usage();
    if (argc == 3) {
      std::optional<uid_t> user;
      if (!ConsoleUserNamed(argv[2], &user, &error) || !SetConsoleUser(*lab, user, &error))
        return Refused(error);
    }
    LabConsole now = ReadConsole(*lab);
    std::printf("%s\t%s (simulated console)\n", now.user ? std::to_string(*now.user).c_str() : "none",
                now.screenLocked ? "locked" : "unlocked");
    return 0;
  }
  return Usage();
}
