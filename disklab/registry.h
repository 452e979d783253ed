// The lab's registry of plugged disks (see disklab.h for the decisions).
//
// Every operation that can refuse returns false or none and sets `error` to
// a message for people ("qntfs-lab: ..." is added by the programs).  A Lab
// is used from one thread; processes are serialised by a lock on the state
// folder.

#ifndef QM_DISKLAB_REGISTRY_H_
#define QM_DISKLAB_REGISTRY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "disklab/mount_table.h"
#include "disklab/partition_table.h"

namespace qm::disklab {

enum class Profile { usb, internal, image };
std::optional<Profile> ProfileNamed(const std::string& name);
const char* ProfileName(Profile profile);

struct LabDisk {
  std::string name;   // diskN
  std::string loop;   // /dev/loopX
  std::string image;  // absolute path of the backing file
  Profile profile = Profile::image;
};

// The media name the lab gives a disk: for a USB or internal disk the
// name of the file its loop device reads, as the kernel reports it
// (/sys/block/loopN/loop/backing_file), else the recorded image's name;
// "Disk Image" for an image.  `sysfs` is the sysfs root (tests).
std::string MediaNameOf(const LabDisk& disk, const std::string& sysfs = "/sys");

// A resolved device name: the disk, and the partition or none for the
// whole disk.
struct LabDevice {
  LabDisk disk;
  PartitionTable table;
  std::optional<Partition> partition;
  uint64_t diskBytes = 0;
  std::string name() const;        // diskN or diskNsM
  std::string blockDevice() const; // /dev/loopX or /dev/loopXpM
};

// diskN or diskNsM, at most four digits each (the helper's rule).
bool IsLabDeviceName(const std::string& name);

// Where each device of `disks` is mounted now: device name -> mount point,
// from a mount table (the first mount of a device counts).
std::map<std::string, std::string> LabMountPoints(const std::vector<LabDisk>& disks,
                                                  const std::vector<LabMount>& mounts);

// The devices whose mount point differs between two such maps, ascending.
std::vector<std::string> ChangedMountPoints(const std::map<std::string, std::string>& before,
                                            const std::map<std::string, std::string>& now);

// One disk event, as subscribers read it from the lab's event log
// (<state>/events.jsonl, one JSON object a line, appended under the lock).
struct LabEvent {
  std::string kind;    // "appeared", "disappeared", "changed" or "dissented"
  std::string device;  // diskN or diskNsM
  std::string bus;     // the declared profile's connection: usb, internal, image
  bool external = false;
  std::string media;   // the disk's media name (MediaNameOf)
};

class Lab {
 public:
  // Opens the state folder ($QNTFS_LAB_STATE or /run/qntfs-lab), creating it
  // (mode 0700) when missing.  Refuses a folder that is not a folder, and,
  // when running as root, one not owned by root or writable by others.
  static std::optional<Lab> Open(std::string* error);

  const std::string& stateFolder() const { return folder_; }

  std::vector<LabDisk> disks() const;
  std::optional<LabDisk> plug(const std::string& image, Profile profile, std::string* error);
  // Unmounts the disk's mounts, detaches its loop device, forgets it.
  // Refuses a busy mount and then detaches nothing.
  bool unplug(const std::string& name, std::string* error);
  // Unplugs every disk; true when all went.
  bool reset(std::string* error);

  std::optional<LabDevice> resolve(const std::string& name, std::string* error) const;

  // After the disk's partition table was rewritten (erase): takes the loop
  // device's old partitions away and adds those our reader now finds
  // (BLKPG), then logs "disappeared" for every old partition and
  // "appeared" for every new one.  Refuses (and changes nothing) while a
  // partition is open, mounted for example.
  bool rereadPartitions(const std::string& disk, std::string* error);

  // The events logged from byte `*offset` of the log on; moves `*offset` past
  // them.  Start from 0 for all of them; a subscriber keeps its offset and
  // asks again (a torn last line is left for the next call).
  std::vector<LabEvent> eventsSince(uint64_t* offset) const;

  // Compares where the lab's devices are mounted now with where they were at
  // the last call (<state>/mounts.json) and logs "changed" for each device
  // whose mount point came, went or moved, whoever mounted it.  The tools
  // call it after their own mounts; `qntfs-lab watch` calls it on every
  // change of the mount table.  Returns the devices logged.
  std::vector<std::string> noteMountChanges() const;

  // Appends one event of `kind` for each device, in one write.
  void logEvents(const std::string& kind, const LabDisk& disk,
                 const std::vector<std::string>& devices) const;

 private:
  explicit Lab(std::string folder) : folder_(std::move(folder)) {}
  std::string recordPath(const std::string& name) const;
  std::optional<LabDisk> read(const std::string& name) const;

  std::string folder_;
};

}  // namespace qm::disklab

#endif  // QM_DISKLAB_REGISTRY_H_
