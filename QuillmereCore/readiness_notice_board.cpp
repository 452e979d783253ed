/*
 * Turns the setup blockers of a readiness snapshot into a list for the user, and reduces such a
 * list to a badge number and a tint. badgeCount() and tint() accept a list from elsewhere too,
 * since they look at nothing but the levels. No state is kept between calls.
 */
#include "QuillmereCore/readiness_notice_board.h"

#include <algorithm>

namespace qm::core {

std::vector<AttentionItem> NoticeBoard::items(const ReadinessSnapshot& snapshot, bool externalNTFS,
                                              bool needsModule, const std::set<ReadinessFactID>& unknownVisibleFacts,
                                              bool helperAutoRegistering) {
  std::vector<AttentionItem> out;
  for (const Blocker& b : setupBlockers(snapshot, externalNTFS, needsModule, true, unknownVisibleFacts)) {
    if (helperAutoRegistering &&
        (b.fact == ReadinessFactID::helperRegistration || b.fact == ReadinessFactID::helperLink)) {
      continue;
    }
    // Each fact that setupBlockers() returns must have a text, because t is used without a null
    // test.
    const ReadinessText* t = readinessText(b.fact);
    out.push_back(AttentionItem{std::string(rawValue(b.fact)), t->level, t->title, t->detail, b.code, t->remedy,
                                t->doneTitle});
  }
  return out;
}

// One required, one recommended and one info item give 2.
int NoticeBoard::badgeCount(const std::vector<AttentionItem>& items) {
  return static_cast<int>(
      std::count_if(items.begin(), items.end(), [](const AttentionItem& i) { return i.level != AttentionLevel::info; }));
}

std::optional<AttentionTint> NoticeBoard::tint(const std::vector<AttentionItem>& items) {
  auto any = [&](AttentionLevel l) {
    return std::any_of(items.begin(), items.end(), [&](const AttentionItem& i) { return i.level == l; });
  };
  // The order sets the precedence; a list of info items alone has no tint.
  if (any(AttentionLevel::required)) return AttentionTint::warning;
  if (any(AttentionLevel::recommended)) return AttentionTint::accent;
  return std::nullopt;
}

}  // namespace qm::core
