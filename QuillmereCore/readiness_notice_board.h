// The notice board: the short list of things the user has to fix before the
// product works fully, made from a readiness snapshot by the setup rules and
// readiness texts of readiness_admission.h, with the badge count and the tint
// of the attention mark.  Pure; the app recomputes it when the snapshot
// changes and keeps the "fixed" bookkeeping itself.
#ifndef QM_QUILLMERECORE_READINESS_NOTICE_BOARD_H_
#define QM_QUILLMERECORE_READINESS_NOTICE_BOARD_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuillmereCore/readiness_admission.h"

namespace qm::core {

struct AttentionItem {
  std::string id;  // the fact's raw key; the app adds items with ids of its own
  AttentionLevel level = AttentionLevel::required;
  std::string title;
  std::string detail;
  MDCode code = MDCode::H113;
  std::optional<ReadinessRemedy> remedy;
  std::string doneTitle;
  friend bool operator==(const AttentionItem&, const AttentionItem&) = default;
};

enum class AttentionTint : uint8_t { warning, accent };

struct NoticeBoard {
  // One item per setup blocker (unknown and starting count for the facts in
  // `unknownVisibleFacts`), without the helper's while the app registers the
  // helper on its own.
  static std::vector<AttentionItem> items(const ReadinessSnapshot& snapshot, bool externalNTFS, bool needsModule,
                                          const std::set<ReadinessFactID>& unknownVisibleFacts,
                                          bool helperAutoRegistering);
  // Items that are not info.
  static int badgeCount(const std::vector<AttentionItem>& items);
  // warning with any required item, else accent with any recommended one.
  static std::optional<AttentionTint> tint(const std::vector<AttentionItem>& items);
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_READINESS_NOTICE_BOARD_H_
