// hdiutil, as the lab provides it:
//
//   hdiutil info -plist
//
// lists the lab disks plugged with the image profile, each with its backing
// file ("image-path") and its devices ("system-entities", "dev-entry").
// Nothing else of hdiutil is provided.

#include <cstdio>
#include <string>

#include "disklab/plist_writer.h"
#include "disklab/registry.h"

int main(int argc, char** argv) {
  using namespace qm::disklab;
  using qm::helperkit::PropertyList;
  if (argc != 3 || std::string(argv[1]) != "info" || std::string(argv[2]) != "-plist") {
    std::fprintf(stderr, "usage: hdiutil info -plist\n(the disk lab's stand-in: lab disk images only)\n");
    return 2;
  }
  std::string error;
  auto lab = Lab::Open(&error);
  if (!lab) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  PropertyList::Array images;
  for (const LabDisk& disk : lab->disks()) {
    if (disk.profile != Profile::image) continue;
    auto device = lab->resolve(disk.name, &error);
    if (!device) continue;
    PropertyList::Array entities;
    PropertyList::Dictionary whole;
    Put(whole, "dev-entry", {"/dev/" + disk.name});
    Put(whole, "content-hint", {device->table.contentName()});
    entities.push_back({whole});
    for (const Partition& p : device->table.partitions) {
      PropertyList::Dictionary e;
      Put(e, "dev-entry", {"/dev/" + disk.name + "s" + std::to_string(p.number)});
      Put(e, "content-hint", {p.content});
      entities.push_back({e});
    }
    PropertyList::Dictionary image;
    Put(image, "image-path", {disk.image});
    Put(image, "system-entities", {entities});
    images.push_back({image});
  }
  PropertyList::Dictionary top;
  Put(top, "images", {images});
  std::fputs(PropertyList{top}.xml().c_str(), stdout);
  return 0;
}
