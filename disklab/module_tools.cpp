/*
 * Locates the module's programs and turns a device argument into the loop device path behind it,
 * leaving the disk lookup to Lab::resolve.
 */
#include "disklab/module_tools.h"

#include <unistd.h>

#include <cstdlib>

namespace qm::disklab {

std::string ModuleProgram(const std::string& name) {
  if (const char* folder = std::getenv("QNTFS_LAB_MODULE_BIN"); folder && *folder)
    return std::string(folder) + "/" + name;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, size_t(n)) : std::string("/");
  // The slash is kept, so /opt/lab/fsck_fskit yields /opt/lab/NAME; an unreadable link yields
  // /NAME.
  return path.substr(0, path.rfind('/') + 1) + name;
}

std::optional<std::string> LabBlockDevice(const Lab& lab, const std::string& argument,
                                          std::string* error) {
  std::string name = argument.rfind("/dev/", 0) == 0 ? argument.substr(5) : argument;
  bool elsewhere = !name.empty() && name[0] == '/';
  if (elsewhere) name = name.substr(name.rfind('/') + 1);
  auto device = lab.resolve(name, error);
  if (!device) return std::nullopt;
  if (elsewhere) {
    // realpath follows the links, so a node elsewhere passes only if it ends at the same device.
    char* real = realpath(argument.c_str(), nullptr);
    bool same = real && device->blockDevice() == real;
    free(real);
    if (!same) {
      if (error) *error = argument + " does not lead to " + name;
      return std::nullopt;
    }
  }
  return device->blockDevice();
}

}  // namespace qm::disklab
