// The disk watcher on Linux: follows the disk lab's event log
// (<state>/events.jsonl, one JSON object a line: event, device, bus,
// external) from its end at creation and reports each disk change to the
// backend's handler, as the system's disk callbacks would.
//
// - "appeared" reports the whole disk's arrival, "disappeared" its removal
//   (once per partition and once for the disk, as the system does), each
//   judged by arrivingDisk() from a whole-disk description built of the
//   line's bus and media name; an internal disk or a name without a disk number reports a
//   change without an arrival.  "changed" reports a change.  Other lines
//   ("dissented", unreadable ones) report nothing.
// - A line's "media" (the lab's media name of the disk) names the arrival.
// - A write to the log wakes the watcher at once (LabEventLogWake, inotify
//   on the state folder).  A line without its line feed yet is read at the
//   next write.
//
// Threading: one thread of the watcher's own reads the log and calls the
// handler; destroying the watcher stops and joins it, so the handler is
// never called afterwards.
#ifndef QM_QUILLMERECORE_SYSTEM_LAB_WATCHER_H_
#define QM_QUILLMERECORE_SYSTEM_LAB_WATCHER_H_

#include <memory>
#include <optional>
#include <string>

#include "QuillmereCore/system_backend.h"

namespace qm::core {

// What one log line reports: none when it is no disk change; else the
// arrival or removal, or none inside for a change without one.
std::optional<std::optional<DiskArrivalEvent>> labDiskChange(const std::string& line);

// A whole disk's description (DiskArbitration's keys) from the lab's record
// of it (<state>/diskN.json: profile, loop device, image) and the loop
// device's sysfs entries, with the facts the lab's `diskutil info` gives the
// same disk: DADeviceProtocol (its BusProtocol), DADeviceInternal,
// DAMediaRemovable, DAMediaEjectable, DAMediaName, DAMediaSize, and
// DADeviceModel "Disk Image" for an image.  The partition scheme is left out
// (knowing it needs the disk's table read).  An empty dictionary for a name
// that is not a whole disk ("diskN") or a disk without a readable record.
helperkit::PropertyList labWholeDiskDescription(const std::string& stateFolder, const std::string& device,
                                                const std::string& sysfs = "/sys");

// The lab's state folder: $QNTFS_LAB_STATE, else /run/qntfs-lab.
std::string labStateFolder();

// A watcher over `<stateFolder>/events.jsonl`; none when the folder is not
// a folder.
std::unique_ptr<DiskWatcher> makeLabDiskWatcher(const std::string& stateFolder, DiskWatcher::Handler handler);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_SYSTEM_LAB_WATCHER_H_
