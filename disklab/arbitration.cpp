/*
 * Decides whether the lab may mount a device, and performs the lab's own automatic mount.
 * SystemMount resolves the name, probes for NTFS, looks for a live claim and then goes through
 * ApproveMount; only when all of these pass does it touch the volumes folder and run mount.qntfs.
 * ApproveMount turns a dissent found by AskApprovers into an error text and a logged event.
 * AskApprovers sends the two JSON descriptions to one socket after another until somebody
 * dissents. Claims and approvers are looked up in the state folder on each call.
 */
#include "disklab/arbitration.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "disklab/disk_info.h"
#include "disklab/module_tools.h"
#include "disklab/mount_table.h"
#include "disklab/run_tool.h"
#include "QuillmereHelperKit/line_socket.h"
#include "QuillmereHelperKit/peer_credentials.h"

namespace qm::disklab {
namespace {

// Root, or the owner of the approvers folder (the user an app that answers
// for the console user runs as): the only peers whose answer counts.
bool MayAnswer(const helperkit::PeerCredentials& peer, uid_t allowed) { return peer.uid == 0 || peer.uid == allowed; }

}  // namespace

nlohmann::json DeviceDescription(const LabDevice& device) {
  nlohmann::json d = nlohmann::json::object();
  // Keys the probe cannot fill are left out rather than sent empty, so an approver must expect
  // them to be missing.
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
  std::vector<std::string> sockets;
  std::error_code ec;
  // With the error code, a missing folder yields no entries instead of throwing: nobody is asked
  // and the mount is approved.
  for (const auto& entry : std::filesystem::directory_iterator(lab.stateFolder() + "/approvers", ec))
    if (entry.path().extension() == ".sock") sockets.push_back(entry.path().string());
  // Directory order is unspecified. Sorting fixes whose dissent wins: a.sock is asked before
  // b.sock.
  std::sort(sockets.begin(), sockets.end());
  struct stat folder;
  // When the folder cannot be examined this falls back to 0, which leaves root as the only
  // accepted peer.
  uid_t allowed = stat((lab.stateFolder() + "/approvers").c_str(), &folder) == 0 ? folder.st_uid : 0;
  const auto& env = helperkit::LineSocketEnv::system();
  for (const std::string& path : sockets) {
    std::optional<std::string> answer;
    try {
      auto socket = helperkit::LineSocket::connect(path, env);
      auto peer = helperkit::PeerCredentialSource::system().peerOf(socket->fd());
      if (!peer || !MayAnswer(*peer, allowed)) continue;  // not asked: its answer would not count
      // One deadline covers both the write and the read, but each approver gets a fresh one: three
      // silent approvers at 3000 ms can hold a mount for about 9 s.
      uint64_t deadline = env.deadlineAfter(waitMilliseconds / 1000.0);
      socket->writeLine(request.dump(), deadline);
      answer = socket->readLine(deadline);
    } catch (const helperkit::LineSocketConnectError&) {
      continue;  // nobody listens (an approver that ended): skipped
    } catch (const helperkit::LineSocketError&) {
      continue;  // silent, gone or garbled: approves
    }
    // With exceptions off, bad text becomes a discarded value, which is no object. A missing key
    // reads as null, which is not equal to true.
    auto j = nlohmann::json::parse(*answer, nullptr, false);
    // Read field by field: an answer of the wrong shape approves, never throws.
    if (!j.is_object() || j["dissent"] != true) continue;
    LabDissent dissent;
    if (j["status"].is_number_unsigned()) dissent.status = j["status"].get<uint32_t>();
    if (j["message"].is_string()) dissent.message = j["message"].get<std::string>();
    return dissent;
  }
  return std::nullopt;
}

bool ApproveMount(const Lab& lab, const LabDevice& device, std::string* why) {
  auto dissent = AskApprovers(lab, device);
  if (!dissent) return true;
  // "0x" and eight digits take 10 characters plus the terminator.
  char status[16];
  std::snprintf(status, sizeof status, "0x%08X", dissent->status);
  *why = std::string("mount refused (") + status + " " + dissent->message + ")";
  lab.logEvents("dissented", device.disk, {device.name()});
  return false;
}

int ClaimedBy(const Lab& lab, const std::string& device) {
  // The name becomes part of a path, so it is checked before the file is opened.
  if (!IsLabDeviceName(device)) return 0;
  std::ifstream in(lab.stateFolder() + "/claims/" + device);
  int pid = 0;
  // Zero and negative numbers must not reach kill, where they address process groups.
  if (!(in >> pid) || pid <= 0) return 0;
  // Signal 0 only tests for existence. EPERM means that the process lives but belongs to another
  // user, so the claim still counts.
  return kill(pid, 0) == 0 || errno == EPERM ? pid : 0;
}

bool SystemMount(const Lab& lab, const std::string& name, std::string* why) {
  auto device = lab.resolve(name, why);
  if (!device) return false;
  if (ProbeVolume(*device).kind != "ntfs") {
    *why = name + " holds no NTFS volume";
    return false;
  }
  // Checked before the approvers, so a claimed device causes no request and no "dissented" event.
  if (int pid = ClaimedBy(lab, name)) {
    *why = name + " is claimed by process " + std::to_string(pid);
    return false;
  }
  if (std::string refused; !ApproveMount(lab, *device, &refused)) {
    *why = name + ": " + refused;
    return false;
  }
  std::string folder = lab.stateFolder() + "/volumes";
  std::string point = folder + "/" + name;
  // The result is not needed: if the folder is missing after this, the next mkdir fails and
  // reports it.
  mkdir(folder.c_str(), 0755);
  if (mkdir(point.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = point + ": " + std::strerror(errno);
    return false;
  }
  ToolResult r = RunTool({ModuleProgram("mount.qntfs"), "-o", "ro,allow_other", device->blockDevice(), point});
  if (r.exitStatus != 0) {
    // Removes the empty mount point again, so a failed mount leaves no folder that looks like a
    // volume.
    rmdir(point.c_str());
    *why = name + ": the system mount failed: " + r.output;
    return false;
  }
  lab.noteMountChanges();
  return true;
}

}  // namespace qm::disklab
