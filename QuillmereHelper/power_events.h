// What connects the sleep coordinator to the machine on Linux.
//
// Power events: Linux has no notification with an acknowledgement that a
// helper without a D-Bus client can take (systemd-logind's PrepareForSleep
// and a delay inhibitor need one), so the helper reads power events from a
// file instead: one JSON object a line, appended by whoever announces the
// power change (the disk lab's `qntfs-lab sleep` and `qntfs-lab wake`):
//
//   {"event":"will-sleep","id":"7"}   willSleep(), then the file
//                                     <events>.ack-7 is created
//   {"event":"can-sleep","id":"8"}    <events>.ack-8 at once
//   {"event":"powered-on"}            startWake()
//
// The watcher starts at the file's end (earlier events are history), polls
// it every 0.2 s and handles one event at a time.  Ids are 1 to 20 decimal
// digits; a line with another id is ignored.
//
// Screen lock and console user: the screen counts as locked while the screen
// file holds "locked" (the lab's `qntfs-lab lock`), or while nobody but root
// owns /dev/console when no screen file is configured.
//
// Production sleep tools: volumes and their facts from the mount table and
// `diskutil info`, unmounts and mounts through `diskutil`, holders through
// lsof.  Mounting back goes through `diskutil mount`, the module's volumes
// as the console user; either way the user's Spotlight choice is applied
// to a volume mounted back.  Nothing is ever "poisoned" (the module's
// statistics are not read), and there are no backups to stop and no
// encrypted volumes to unlock (no Time Machine, no APFS on Linux).

#ifndef QM_QUILLMEREHELPER_POWER_EVENTS_H_
#define QM_QUILLMEREHELPER_POWER_EVENTS_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "QuillmereHelper/helper_configuration.h"
#include "QuillmereHelper/sleep_coordinator.h"

namespace qm::helper {

SleepTools productionSleepTools(const HelperConfiguration& config, const ToolRunner& runner, const HelperLog& log,
                                const std::string& screenFile);

class PowerEventFile {
 public:
  PowerEventFile(std::string path, std::shared_ptr<SleepCoordinator> coordinator);
  ~PowerEventFile();
  // Starts the watcher; false when the file cannot be opened or made.
  bool start();
  void stop();

 private:
  void run();
  void handle(const std::string& line);

  const std::string path_;
  std::shared_ptr<SleepCoordinator> coordinator_;
  std::atomic<bool> stopped_{false};
  uint64_t offset_ = 0;
  std::thread thread_;
};

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_POWER_EVENTS_H_
