// The unlockVolume request: unlocks an encrypted APFS volume on an external
// disk with the passphrase saved in the System keychain under its UUID.
//
// The passphrase exists only at run time: the keychain tool prints it, the
// helper hands it to `diskutil apfs unlockVolume ... -stdinpassphrase` on
// standard input and drops it; it never reaches an argument list, a log
// line or an event.
//
// On Linux there is no APFS: `diskutil info` of any volume shows no APFS
// encryption, so the request answers MD-M124 "not an encrypted APFS volume"
// (or the earlier refusals) and never runs the keychain tool.

#ifndef QM_QUILLMEREHELPER_UNLOCK_VOLUME_H_
#define QM_QUILLMEREHELPER_UNLOCK_VOLUME_H_

#include <sys/types.h>

#include <string>

#include "QuillmereHelper/helper_server.h"

namespace qm::helper {

// The keychain unlock: the outcome of the unlock tool, or of the look-up
// when it found no passphrase; `code` MD-M125 (no passphrase) or MD-M124
// (the unlock failed).  Never throws.
helperkit::ToolCheck unlockWithSystemKeychain(const HelperConfiguration& config, const ToolRunner& runner,
                                              const HelperLog& log, const std::string& uuid);

helperkit::HelperEvent unlockVolumeRequest(HelperServer& server, const ToolRunner& runner, const HelperLog& log,
                                           const helperkit::HelperRequest& request, uid_t peer);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_UNLOCK_VOLUME_H_
