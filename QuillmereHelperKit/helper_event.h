// Everything the helper writes back on a connection: one JSON object per
// line, of one of three kinds.  Output events (at most
// HelperProtocol::maxOutputLines) carry one tool line; watch events carry a
// snapshot; the one result ends a request and carries success or failure,
// an error text and code, and at most one action-specific payload.

#ifndef QM_QUILLMEREHELPERKIT_HELPER_EVENT_H_
#define QM_QUILLMEREHELPERKIT_HELPER_EVENT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereHelperKit/addon_descriptor.h"
#include "QuillmereHelperKit/helper_status.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/md_code.h"
#include "QuillmereHelperKit/tool_check.h"
#include "QuillmereHelperKit/update_records.h"

namespace qm::helperkit {

struct HelperEvent {
  enum class Kind : uint8_t { output, result, watch };

  Kind kind = Kind::result;
  // output: the line without its line end; result: an action-specific text
  // (diskInfo: the Base64 text of the disk's property list).
  std::optional<std::string> line;
  std::optional<bool> ok;  // result: absent counts as failed
  std::optional<std::string> error;  // result: the message shown to the user
  std::optional<std::string> code;   // result: an MDCode text, on success too
  std::optional<HelperStatus> status;
  std::optional<bool> fsBundleRenamed;  // reconcileFSBundle
  std::optional<bool> authorized;       // checkAuthorization
  std::optional<ToolCheck> tool;
  std::optional<std::string> installed;  // installDriver, selfUpdate, updateStageLocal
  std::optional<std::string> spotlightState;  // "on", "off", "excluded", "unknown"
  std::optional<std::vector<std::string>> busyProcesses;  // volume actions
  std::optional<HelperWatchSnapshot> watch;
  std::optional<AddonDescriptor> addon;  // installAddon: the add-on as installed
  std::optional<UpdateFreezeReport> updateReport;  // updateRehearse, updateInstall

  // A failed result with the code's text and the message, nothing else.
  static HelperEvent failure(MDCode code, std::string message);

  Json toJSON() const;
  static HelperEvent fromJSON(const Json& value);
  // The compact line text, without the line feed.
  std::string encode() const;
  // Decodes one line; throws DecodeError.
  static HelperEvent decode(std::string_view line);

  friend bool operator==(const HelperEvent&, const HelperEvent&) = default;
};

template <>
struct EnumTraits<HelperEvent::Kind> {
  static constexpr std::array<EnumCase<HelperEvent::Kind>, 3> kCases{{
      {HelperEvent::Kind::output, "output"},
      {HelperEvent::Kind::result, "result"},
      {HelperEvent::Kind::watch, "watch"},
  }};
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_HELPER_EVENT_H_
