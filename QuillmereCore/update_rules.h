// The updater's pure decisions: how the installed helper compares with the
// helper this app carries, what the driver facts say about the installed
// driver and file-system bundle, the updater's verdict from both, the key
// that de-duplicates the update-ready notice, and when to tell the user or
// relaunch unseen.  Nothing here has state or touches the system; every
// function may be called from any thread.
#ifndef QM_QUILLMERECORE_UPDATE_RULES_H_
#define QM_QUILLMERECORE_UPDATE_RULES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QuillmereCore/driver_records.h"

namespace qm::core {

// Which installed parts differ from the app bundle (bits of a set).
struct UpdateParts {
  int64_t rawValue = 0;
  static constexpr int64_t helper = 1;
  static constexpr int64_t kext = 2;
  static constexpr int64_t fs = 4;
  bool contains(int64_t member) const { return (rawValue & member) == member; }
  bool empty() const { return rawValue == 0; }
  friend UpdateParts operator|(UpdateParts a, UpdateParts b) { return {a.rawValue | b.rawValue}; }
  friend bool operator==(const UpdateParts&, const UpdateParts&) = default;
};

// The installed helper against the carried one.  `available`: the installed
// one is older; `older`: the carried one is older (a downgrade).
enum class HelperCompare : uint8_t { unknown, unavailable, upToDate, available, older };

// No installed version: unavailable; either text not a version: unknown.
HelperCompare compareHelper(const std::optional<std::string>& installed, const std::string& carried);

// The updater's verdict.
struct QuillmereUpdateState {
  enum class Kind : uint8_t { available, failed, unknown, unavailable, upToDate, pendingRestart, installing };
  Kind kind = Kind::unknown;
  UpdateParts parts;   // with `available` only
  std::string reason;  // with `failed` only

  static QuillmereUpdateState of(Kind k) { return {k, {}, {}}; }
  static QuillmereUpdateState availableParts(int64_t raw) { return {Kind::available, {raw}, {}}; }
  static QuillmereUpdateState failedWith(std::string text) { return {Kind::failed, {}, std::move(text)}; }
  friend bool operator==(const QuillmereUpdateState&, const QuillmereUpdateState&) = default;
};

// What a successful install changed.
struct UpdateFinish {
  bool restartNeeded = false;
  bool fsChanged = false;
  friend bool operator==(const UpdateFinish&, const UpdateFinish&) = default;
};

enum class DriverUpdateState : uint8_t { upToDate, available, pendingRestart, noDriverInBundle, unknown };

struct DriverUpdateAssessment {
  DriverUpdateState state = DriverUpdateState::unknown;
  bool kextChanges = false;
  bool fsChanges = false;
  bool olderThanRunning = false;  // the driver on offer is older than the loaded one
  bool needsRestart() const {
    return state == DriverUpdateState::pendingRestart || (state == DriverUpdateState::available && kextChanges);
  }
  friend bool operator==(const DriverUpdateAssessment&, const DriverUpdateAssessment&) = default;
};

// The carried driver is newer than the installed and loaded one in both
// parts (the demo's "update available" facts).
DriverUpdateFacts mockAvailableDriverFacts();

// The driver update verdict of one snapshot of facts.
DriverUpdateAssessment assessDriverUpdate(const DriverUpdateFacts& facts);

// The newest of the present texts as helper versions (a text that is no
// version counts as 0.0.0; ties keep the earlier entry); none without any.
std::optional<std::string> newestVersion(const std::vector<std::optional<std::string>>& texts);

// "?" or the first 8 characters of the upper-case UUID text.
std::string shortKext(const std::optional<UUID>& uuid);

// "none", or the first 8 characters of a fingerprint's hash field (the
// second non-empty "|" field; the whole text when there is only one).
std::string shortFingerprint(const std::optional<std::string>& fingerprint);

// The updater's verdict from the helper comparison and the driver verdict.
QuillmereUpdateState assessUpdate(HelperCompare helper, const DriverUpdateAssessment& driver);

// "helperVersion|KEXT-UUID|fingerprint", absent parts left empty.
std::string updateNoticeKey(const std::string& helperVersion, const DriverUpdateFacts& facts);

enum class UpdatePromptAction : uint8_t { none, notify };
enum class AppRestartAction : uint8_t { none, relaunchUnseen };

// Notify only for an offer not yet announced (plain text comparison of the
// keys) while the app is not busy.
UpdatePromptAction updatePrompt(bool available, bool busy, const std::optional<std::string>& recordedKey,
                                const std::string& key);

// Relaunch unseen only into another build, with no window on screen, not
// busy and not installing.
AppRestartAction appRestartPrompt(bool appReady, bool windowOpen, bool busy, bool installing);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_UPDATE_RULES_H_
