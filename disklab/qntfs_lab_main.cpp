// qntfs-lab: plugs disk images into the lab as disks, and takes them out.
//
//   qntfs-lab plug IMAGE --as usb|internal|image   prints the new diskN
//   qntfs-lab unplug diskN
//   qntfs-lab list
//   qntfs-lab reset                                unplugs every lab disk
//   qntfs-lab events                               the event log so far
//
// Exit status 0 on success, 1 when refused or failed (with a message on
// standard error), 2 on a usage error.

#include <cstdio>
#include <string>

#include "disklab/registry.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: qntfs-lab plug IMAGE --as usb|internal|image\n"
               "       qntfs-lab unplug diskN\n"
               "       qntfs-lab list\n"
               "       qntfs-lab reset\n"
               "       qntfs-lab events\n");
  return 2;
}

int Refused(const std::string& why) {
  std::fprintf(stderr, "qntfs-lab: %s\n", why.c_str());
  return 1;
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
    if (argc != 5 || std::string(argv[3]) != "--as") return Usage();
    auto profile = ProfileNamed(argv[4]);
    if (!profile) return Refused(std::string("unknown profile \"") + argv[4] + "\" (usb, internal or image)");
    auto disk = lab->plug(argv[2], *profile, &error);
    if (!disk) return Refused(error);
    std::printf("%s\t%s\n", disk->name.c_str(), disk->loop.c_str());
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
  return Usage();
}
