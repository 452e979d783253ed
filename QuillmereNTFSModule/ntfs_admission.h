// Mount admission: whether a volume may be mounted read-write, read-only or
// not at all, from the state that the reader's probe finds (journal,
// dirty flag, Windows hibernation).
//
// The facts are judged twice: when the framework loads the device for a
// mount (screenMountLoad, for loads that carry no options) and when a volume
// is activated with the mount's access mode (admit).  Refusals count their
// code, log one line in the category "mount" and hand back the error the
// framework is to get: the framework's "resource damaged" (4502), or EROFS
// for a hibernated volume, whose read-only mount may still be admitted.
//
//   screening           writable device          read-only device
//   0 clean             admitted                 admitted
//   1 replay, 2 dirty,  MD-F101, 4502            MD-F101, 4502
//   4 unknown
//   3 hibernated        MD-F150, EROFS           admitted
//
//   activation          read-only mount          read-write mount
//   0 clean             admitted                 admitted
//   1 replay            MD-F101                  MD-F101
//   2, log readable     admitted (chkdsk advice) MD-F101
//   2, log unreadable   MD-F101                  MD-F101
//   3 hibernated        admitted (advice)        MD-F150, MD-F137, EROFS
//   4 unknown           MD-F101                  MD-F101

#ifndef QM_QUILLMERENTFSMODULE_NTFS_ADMISSION_H_
#define QM_QUILLMERENTFSMODULE_NTFS_ADMISSION_H_

#include <cstdint>
#include <string>

#include "ntfs/reader/ntfs_rd_probe.h"
#include "platform/fskit/fskit_error.h"

namespace qm::module {

class NTFSSession;

inline constexpr const char* kHibernationAdvice =
    "it can be mounted read-only; to write, start Windows and shut it down fully (no "
    "hibernation, Fast Startup off)";
inline constexpr const char* kRepairAdvice =
    "repair it with fsck.qntfs -y (or fsck_quillmere -y), which replays the journal, then "
    "mount again";
// How the notice of a volume admitted read-only only starts: the mount
// helper shows it to the user even when it shows no other notice.
inline constexpr const char* kReadOnlyMountNotice = "qntfs: mounting read-only: ";

struct NTFSAdmission {
  uint32_t state = NTFS_RD_VOL_UNKNOWN;  // ntfs_rd_vol_state
  std::string reason;                 // one line saying why
  std::string journal;                // the reader's text about $LogFile
  bool dirty = false;                 // the $Volume dirty flag is set
  bool logReadable = false;           // $LogFile was read and is clean or idle

  // The facts of an open session (never fails: a failed state check gives
  // state 4 and counts MD-F102).
  static NTFSAdmission FromSession(const NTFSSession& session);
  // The same from a probe's result and status record.
  static NTFSAdmission FromProbe(int result, const ntfs_rd_vol_status& status);

  // The screening of a load without options.
  fskit::Status screenMountLoad(bool writable) const;
  // The verdict of an activation.
  fskit::Status admit(bool readOnly) const;

  // The framework's "resource damaged" error, with no further details.
  static fskit::Error mountLoadError();
};

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_ADMISSION_H_
