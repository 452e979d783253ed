// Mount admission (see ntfs_admission.h for the two tables).

#include "QuillmereNTFSModule/ntfs_admission.h"

#include <cstring>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/ntfs_session.h"
#include "platform/errno/qerrno.h"

namespace qm::module {
namespace {

// A NUL-terminated field of the status record, never read past its end.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// `fmt` must hold exactly three string places, filled in this order: the code, the reason, the
// repair advice. Callers differ only in the wording they pass.
fskit::Error RefuseMd101(const NTFSAdmission& a, const char* fmt) {
  countCode("MD-F101");
  MountLog().Error(fmt, "MD-F101", a.reason.c_str(), kRepairAdvice);
  return NTFSAdmission::mountLoadError();
}

}  // namespace

fskit::Error NTFSAdmission::mountLoadError() {
  return fskit::FSKitError(fskit::kErrorResourceDamaged);
}

NTFSAdmission NTFSAdmission::FromProbe(int result, const ntfs_rd_vol_status& status) {
  NTFSAdmission a;
  // After a failed check `status` is not read: journal, dirty and logReadable keep their defaults,
  // and with the state unknown both screenMountLoad and admit refuse the volume. Result 5, for
  // example, gives the reason "volume state check failed (error 5)".
  if (result != 0) {
    countCode("MD-F102");
    MountLog().Error("[%{public}s] qntfs: volume state check failed (error %{public}d)", "MD-F102",
                     result);
    a.state = NTFS_RD_VOL_UNKNOWN;
    a.reason = "volume state check failed (error " + std::to_string(result) + ")";
    return a;
  }
  a.state = status.state;
  a.reason = Field(status.message, sizeof status.message);
  a.journal = Field(status.log_text, sizeof status.log_text);
  a.dirty = status.dirty != 0;
  a.logReadable = status.log_clean != 0;
  return a;
}

NTFSAdmission NTFSAdmission::FromSession(const NTFSSession& session) {
  // Zeroed first, so the record holds defined values whatever the call fills in.
  ntfs_rd_vol_status status{};
  int r = ntfs_rd_log_state(session.core(), &status);
  return FromProbe(r, status);
}

// A dirty volume takes the default branch here even when logReadable is set; only admit weighs
// that flag. The default also catches state values outside the enumeration, so a new state is
// refused until it gets a case.
fskit::Status NTFSAdmission::screenMountLoad(bool writable) const {
  switch (state) {
    case NTFS_RD_VOL_CLEAN:
      return {};
    case NTFS_RD_VOL_HIBERNATED:
      if (!writable) return {};
      countCode("MD-F150");
      MountLog().Error("[%{public}s] qntfs: refusing a mount load: %{public}s; %{public}s",
                       "MD-F150", reason.c_str(), kHibernationAdvice);
      return fskit::PosixError(Q_EROFS);
    default:
      return RefuseMd101(*this, "[%{public}s] qntfs: refusing a mount load: %{public}s; %{public}s");
  }
}

fskit::Status NTFSAdmission::admit(bool readOnly) const {
  constexpr const char* kRefuse = "[%{public}s] qntfs: refusing mount: %{public}s; %{public}s";
  switch (state) {
    case NTFS_RD_VOL_CLEAN:
      return {};
    case NTFS_RD_VOL_DIRTY:
      // Both conditions are needed. If either fails, control drops to the MD-F101 refusal below.
      if (readOnly && logReadable) {
        // The text has to keep starting with kReadOnlyMountNotice, which is spelled out again here
        // and in the hibernated case, because the mount helper relies on that start.
        MountLog().Notice(
            "qntfs: mounting read-only: %{public}s; repair it (fsck.qntfs -y, or Windows chkdsk /f) to "
            "write",
            reason.c_str());
        return {};
      }
      return RefuseMd101(*this, kRefuse);
    case NTFS_RD_VOL_HIBERNATED:
      if (readOnly) {
        MountLog().Notice("qntfs: mounting read-only: %{public}s; %{public}s", reason.c_str(),
                          kHibernationAdvice);
        return {};
      }
      // One refusal counts two codes, MD-F150 and MD-F137, but its log line names only MD-F150.
      countCode("MD-F150");
      MountLog().Error("[%{public}s] qntfs: refusing read-write mount: %{public}s; %{public}s",
                       "MD-F150", reason.c_str(), kHibernationAdvice);
      countCode("MD-F137");
      return fskit::PosixError(Q_EROFS);
    default:  // 1 replay, 4 unknown, and anything else
      return RefuseMd101(*this, kRefuse);
  }
}

}  // namespace qm::module
