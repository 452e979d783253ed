// The one message a client sends on a helper connection: the protocol
// version, the action and only the optional fields the action needs, as one
// compact JSON object on one line.  The app (and the helper's command-line
// client mode) encodes it; the helper decodes it with the same code.
//
// Build one with designated initialisers; the version starts at 2:
//   HelperRequest{.action = HelperAction::mount, .device = "disk4s1",
//                 .engine = "fskit", .readOnly = false, .noReplay = false}

#ifndef QM_QUILLMEREHELPERKIT_HELPER_REQUEST_H_
#define QM_QUILLMEREHELPERKIT_HELPER_REQUEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/erase_parameters.h"
#include "QuillmereHelperKit/helper_protocol.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/mount_policy.h"
#include "QuillmereHelperKit/secret_text.h"
#include "QuillmereHelperKit/update_records.h"

namespace qm::helperkit {

template <>
struct JsonValue<SecretText> {
  static SecretText decode(const Json& v) { return SecretText(JsonValue<std::string>::decode(v)); }
  static Json encode(const SecretText& s) { return s.reveal(); }
};

struct HelperRequest {
  // 2, or 1 for status, checkAuthorization and restartForUpdate when a
  // caller lowers it (HelperProtocol::accepts).
  int64_t version = HelperProtocol::version;
  HelperAction action = HelperAction::status;
  // The authorization external form as standard Base64 (44 characters).
  std::optional<SecretText> authorization;
  std::optional<std::string> device;  // BSD name: diskN or diskNsM
  std::optional<std::string> engine;  // "fskit" or "kext"
  std::optional<bool> readOnly;
  std::optional<bool> noReplay;        // only together with readOnly
  std::optional<bool> externalVolume;  // another file system, or an attached image
  std::optional<bool> imageDisk;
  std::optional<bool> wholeDisk;     // eject the whole disk
  std::optional<bool> stopIndexing;  // stop Spotlight before unmounting
  std::optional<MountPolicy> mountPolicy;
  std::optional<bool> enabled;  // reportModuleEnabled, setSpotlight, setSleep*
  std::optional<std::string> volumeUUID;
  std::optional<std::string> volumeName;  // the name an erase gives (EraseName)
  std::optional<EraseFormat> eraseFormat;
  std::optional<PartitionScheme> partitionScheme;
  std::optional<uint64_t> diskSize;       // the whole disk's size as the app saw it
  std::optional<std::string> mediaName;   // the disk's media name as the app saw it
  std::optional<std::string> addonPath;
  std::optional<std::string> driverUUID;
  std::optional<bool> labFailFinish;  // test channel of updateInstall
  std::optional<std::string> labHold;  // test channel of updateInstall
  std::optional<std::string> updateArchivePath;
  std::optional<std::string> updateManifestPath;
  std::optional<UpdateOffer> updateOffer;  // test channel of updateStageOffer

  // The JSON object: version and action always, every present optional
  // field, nothing for an absent one.  Never throws.
  Json toJSON() const;
  // Throws DecodeError naming the key that failed.
  static HelperRequest fromJSON(const Json& value);

  // The compact line text (without the line feed).  It holds the
  // authorization form: wipe() it after sending.
  std::string encode() const;
  // Decodes one line; throws DecodeError.  The parsed copy of the
  // authorization form is wiped before returning.
  static HelperRequest decode(std::string_view line);

  // The line text with the authorization form replaced by "<redacted>": the
  // only form of a request fit for a log.
  std::string description() const;

  friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_HELPER_REQUEST_H_
