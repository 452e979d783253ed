// Whether the readiness facts (readiness_bus.h) let an action run, and what
// the user must fix first.  Pure functions of one snapshot of the bus and a
// few flags; nothing is stored and nothing fails.
//
//   admit(action, volume, snapshot)  allowed, mustAsk (only the permission to
//                                    access external disks is missing, and
//                                    the app may ask for it now) or blocked
//                                    with the blockers in check order.
//   setupBlockers(...)               what stands between the user and a
//                                    working setup (the notice board's rows).
//   automountBlocker(...)            the fact automount is waiting for.
//
// Every fact that can block has one readiness text (readinessText): level,
// title, the blocker's sentence, code, remedy and the title once fixed.
#ifndef QM_QUILLMERECORE_READINESS_ADMISSION_H_
#define QM_QUILLMERECORE_READINESS_ADMISSION_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QuillmereCore/readiness_bus.h"

namespace qm::core {

struct ReadinessAction {
  enum class Kind : uint8_t {
    // The twelve actions on one volume.
    automount, mount, changeAccess, verify, unmount, eject, repair, discardHibernation, erase,
    mountPolicy, spotlight, sleep,
    // The app's own.
    restartToUpdate, checkForUpdates, installUpdate, uninstall, diagnostics,
  };
  Kind kind = Kind::diagnostics;
  // `write` of automount, mount and changeAccess; `restoresWrite` of verify.
  // Only verify's changes an answer.
  bool write = false;

  static ReadinessAction of(Kind k) { return {k, false}; }
  static ReadinessAction automount(bool write) { return {Kind::automount, write}; }
  static ReadinessAction mount(bool write) { return {Kind::mount, write}; }
  static ReadinessAction changeAccess(bool write) { return {Kind::changeAccess, write}; }
  static ReadinessAction verify(bool restoresWrite) { return {Kind::verify, restoresWrite}; }

  bool concernsVolume() const { return kind <= Kind::sleep; }
  friend bool operator==(const ReadinessAction&, const ReadinessAction&) = default;
};

struct ReadinessVolumeFacts {
  bool ntfsViaFSKit = false;  // an NTFS volume the module engine serves
  bool external = false;      // needs the user's permission for external disks
  friend bool operator==(const ReadinessVolumeFacts&, const ReadinessVolumeFacts&) = default;
};

enum class ReadinessRemedy : uint8_t { openLoginItems, enableModule, allowAccess, waitForUpdate, restartToUpdate };
enum class AttentionLevel : uint8_t { required, recommended, info };

struct Blocker {
  ReadinessFactID fact = ReadinessFactID::helperLink;
  MDCode code = MDCode::H113;
  std::string text;
  ReadinessRemedy remedy = ReadinessRemedy::waitForUpdate;
  friend bool operator==(const Blocker&, const Blocker&) = default;
};

struct Admission {
  enum class Kind : uint8_t { blocked, mustAsk, allowed };
  Kind kind = Kind::allowed;
  std::vector<Blocker> blockers;  // blocked: the list; mustAsk: the one blocker

  static Admission allowed() { return {}; }
  static Admission blocked(std::vector<Blocker> list) { return {Kind::blocked, std::move(list)}; }
  static Admission mustAsk(Blocker b) { return {Kind::mustAsk, {std::move(b)}}; }

  std::optional<Blocker> firstBlocker() const {
    if (kind == Kind::allowed || blockers.empty()) return std::nullopt;
    return blockers.front();
  }
  bool isBlocked() const { return kind == Kind::blocked; }
  friend bool operator==(const Admission&, const Admission&) = default;
};

struct ReadinessText {
  ReadinessFactID fact;
  AttentionLevel level;
  std::string title;
  std::string detail;  // the blocker's sentence
  MDCode code;
  std::optional<ReadinessRemedy> remedy;
  std::string doneTitle;
};

// The text of a fact that can block; null for helper.activity, disks, setup.
const ReadinessText* readinessText(ReadinessFactID fact);

// The blocker for a fact with a readiness text: its sentence and remedy
// (waitForUpdate when it has none), and its code unless the fact is notReady
// with a code text naming an MDCode, which then wins.  None for a fact
// without a text.
std::optional<Blocker> readinessBlocker(ReadinessFactID fact, const ReadinessSnapshot& snapshot);

// `moduleGraceExpired` matters only for automount: once true, a missing or
// unknown module.enabled no longer blocks it.
Admission admit(const ReadinessAction& action, const ReadinessVolumeFacts& volume,
                const ReadinessSnapshot& snapshot, bool moduleGraceExpired = false);

// ready needs no attention; gone and notReady do; unknown and starting do
// when `unknownVisible`.
bool needsAttention(const ReadinessState& state, bool unknownVisible);

// In this order: helper.link, else helper.registration; with `needsModule`
// module.enabled, else module.bundled; update.channel; app.bundleCurrent;
// with `needsModule` and `externalNTFS` tcc.removable.  A fact's unknown and
// starting count when `unknownVisibleFacts` (if given) holds it, else when
// `unknownVisible`.
std::vector<Blocker> setupBlockers(const ReadinessSnapshot& snapshot, bool externalNTFS, bool needsModule,
                                   bool unknownVisible,
                                   const std::optional<std::set<ReadinessFactID>>& unknownVisibleFacts);

// The facts automount depends on, in check order.
const std::vector<ReadinessFactID>& automountRequiredFacts();
// Seconds after the automount's start from which an unknown module.enabled
// stops holding it back.
inline constexpr double kAutomountModuleUnknownGrace = 30;

// The first fact that keeps automount of an internal module volume
// waiting, or none.  Without `startedAt` the grace has not expired.
std::optional<ReadinessFactID> automountBlocker(const ReadinessSnapshot& snapshot, std::optional<Date> startedAt,
                                                Date now);

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_READINESS_ADMISSION_H_
