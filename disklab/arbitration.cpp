#include "disklab/arbitration.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "disklab/disk_info.h"
#include "disklab/module_tools.h"
#include "disklab/mount_table.h"
#include "disklab/run_tool.h"
#include "platform/clock/clock.h"

namespace qm::disklab {
namespace {

uint64_t NowMs() { return clock::SystemClock().UptimeNanos() / 1000000; }

// Writes all of `text`, then reads one line, within `deadline` (uptime ms).
std::optional<std::string> RoundTrip(int fd, const std::string& text, uint64_t deadline) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += size_t(n);
  }
  std::string line;
  while (line.find('\n') == std::string::npos && line.size() < 65536) {
    uint64_t now = NowMs();
    if (now >= deadline) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, int(deadline - now));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, size_t(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

nlohmann::json DeviceDescription(const LabDevice& device) {
  nlohmann::json d = nlohmann::json::object();
  VolumeFacts facts = ProbeVolume(device);
  if (!facts.kind.empty()) d["DAVolumeKind"] = facts.kind;
  if (!facts.uuid.empty()) d["DAVolumeUUID"] = facts.uuid;
  if (!facts.label.empty()) d["DAVolumeName"] = facts.label;
  d["DAMediaSize"] = device.partition ? device.partition->bytes : device.diskBytes;
  d["DAMediaWhole"] = !device.partition;
  return d;
}

nlohmann::json WholeDiskDescription(const LabDisk& disk) {
  nlohmann::json d = nlohmann::json::object();
  switch (disk.profile) {
    case Profile::usb:
      d["DADeviceProtocol"] = "USB";
      d["DADeviceInternal"] = false;
      break;
    case Profile::internal:
      d["DADeviceProtocol"] = "SATA";
      d["DADeviceInternal"] = true;
      break;
    case Profile::image:
      d["DADeviceProtocol"] = "Virtual Interface";
      d["DADeviceModel"] = "Disk Image";
      d["DADeviceInternal"] = false;
      break;
  }
  return d;
}

std::optional<LabDissent> AskApprovers(const Lab& lab, const LabDevice& device, int waitMilliseconds) {
  nlohmann::json request = {{"device", device.name()},
                            {"blockDevice", device.blockDevice()},
                            {"description", DeviceDescription(device)},
                            {"wholeDescription", WholeDiskDescription(device.disk)}};
  std::string text = request.dump() + "\n";
  std::vector<std::string> sockets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(lab.stateFolder() + "/approvers", ec))
    if (entry.path().extension() == ".sock") sockets.push_back(entry.path().string());
  std::sort(sockets.begin(), sockets.end());
  for (const std::string& path : sockets) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) continue;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);  // nobody listens (an approver that ended): skipped
      continue;
    }
    auto answer = RoundTrip(fd, text, NowMs() + uint64_t(waitMilliseconds));
    close(fd);
    if (!answer) continue;
    auto j = nlohmann::json::parse(*answer, nullptr, false);
    if (!j.is_object() || !j.value("dissent", false)) continue;
    LabDissent dissent;
    if (j["status"].is_number_unsigned()) dissent.status = j["status"].get<uint32_t>();
    dissent.message = j.value("message", std::string());
    return dissent;
  }
  return std::nullopt;
}

int ClaimedBy(const Lab& lab, const std::string& device) {
  if (!IsLabDeviceName(device)) return 0;
  std::ifstream in(lab.stateFolder() + "/claims/" + device);
  int pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return kill(pid, 0) == 0 || errno == EPERM ? pid : 0;
}

bool SystemMount(const Lab& lab, const std::string& name, std::string* why) {
  auto device = lab.resolve(name, why);
  if (!device) return false;
  if (ProbeVolume(*device).kind != "ntfs") {
    *why = name + " holds no NTFS volume";
    return false;
  }
  if (int pid = ClaimedBy(lab, name)) {
    *why = name + " is claimed by process " + std::to_string(pid);
    return false;
  }
  if (auto dissent = AskApprovers(lab, *device)) {
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", dissent->status);
    *why = name + ": mount refused (" + status + " " + dissent->message + ")";
    lab.logEvents("dissented", device->disk, {name});
    return false;
  }
  std::string folder = lab.stateFolder() + "/volumes";
  std::string point = folder + "/" + name;
  mkdir(folder.c_str(), 0755);
  if (mkdir(point.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = point + ": " + std::strerror(errno);
    return false;
  }
  ToolResult r = RunTool({ModuleProgram("mount.qntfs"), "-o", "ro,allow_other", device->blockDevice(), point});
  if (r.exitStatus != 0) {
    rmdir(point.c_str());
    *why = name + ": the system mount failed: " + r.output;
    return false;
  }
  lab.logEvents("changed", device->disk, {name});
  return true;
}

}  // namespace qm::disklab
