// Readiness facts and their bus: the one store of what the app knows about
// its own readiness (helper registered and answering, NTFS module bundled and
// enabled, access to external disks, update in progress, ...), from which
// admission (readiness_admission.h), the notice board and automount decide.
//
// The app's readiness sensors publish facts; a fact may carry a time-to-live
// after which it reads as unknown with the detail "stale" = "1".  Every change
// of a fact's effective state becomes one ReadinessEvent, kept in a log of the
// newest 200 and handed to the observers.  The bus has no timer: expiry shows
// as an event on the next publish of that fact or on reevaluate().
//
// Threading: one bus per app model, used on the executor's thread only.
// Observers run synchronously inside publish()/reevaluate(); one that
// publishes from its handler only queues its events, which reach the
// observers after every observer has seen the current one.  Observers added
// or removed by a handler take effect from the next event on.
//
// Besides the events, views watch the two stored properties (the facts as
// published and the event log): a write that changes one tells its change
// observers once; a write that leaves it equal (the same value published
// again at the same moment) tells nobody.
#ifndef QM_QUILLMERECORE_READINESS_BUS_H_
#define QM_QUILLMERECORE_READINESS_BUS_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QuillmereCore/core_types.h"
#include "QuillmereCore/volume_enums.h"

namespace qm::core {

// Declaration order is the order of every walk over the facts.
enum class ReadinessFactID : uint8_t {
  helperRegistration,
  helperLink,
  helperActivity,
  moduleBundled,
  moduleEnabled,
  tccRemovable,
  updateChannel,  // detail "phase" carries the update phase
  appBundleCurrent,
  disks,
  setup,
};

}  // namespace qm::core

namespace qm::helperkit {
template <>
struct EnumTraits<core::ReadinessFactID> {
  static constexpr std::array<EnumCase<core::ReadinessFactID>, 10> kCases{{
      {core::ReadinessFactID::helperRegistration, "helper.registration"},
      {core::ReadinessFactID::helperLink, "helper.link"},
      {core::ReadinessFactID::helperActivity, "helper.activity"},
      {core::ReadinessFactID::moduleBundled, "module.bundled"},
      {core::ReadinessFactID::moduleEnabled, "module.enabled"},
      {core::ReadinessFactID::tccRemovable, "tcc.removable"},
      {core::ReadinessFactID::updateChannel, "update.channel"},
      {core::ReadinessFactID::appBundleCurrent, "app.bundleCurrent"},
      {core::ReadinessFactID::disks, "disks"},
      {core::ReadinessFactID::setup, "setup"},
  }};
};
}  // namespace qm::helperkit

namespace qm::core {

// notReady carries a reason and optionally the text of an MDCode; two
// notReady states are equal only with equal reason and code.
struct ReadinessState {
  enum class Kind : uint8_t { notReady, unknown, starting, ready, gone };
  Kind kind = Kind::unknown;
  std::string reason;               // notReady only
  std::optional<std::string> code;  // notReady only

  static ReadinessState notReady(std::string reason, std::optional<std::string> code = std::nullopt) {
    return {Kind::notReady, std::move(reason), std::move(code)};
  }
  static ReadinessState unknown() { return {}; }
  static ReadinessState starting() { return {Kind::starting, {}, {}}; }
  static ReadinessState ready() { return {Kind::ready, {}, {}}; }
  static ReadinessState gone() { return {Kind::gone, {}, {}}; }

  bool is(Kind k) const { return kind == k; }
  // "ready", ..., "notReady(<reason>, <code or nil>)" with CR and LF escaped.
  std::string text() const;

  friend bool operator==(const ReadinessState& a, const ReadinessState& b) {
    if (a.kind != b.kind) return false;
    return a.kind != Kind::notReady || (a.reason == b.reason && a.code == b.code);
  }
};

using ReadinessDetail = std::map<std::string, std::string>;

// Year 1 (the time of a fact never published).
inline constexpr double kDistantPastSeconds = -62135769600.0;

struct ReadinessFact {
  ReadinessState state;
  ReadinessDetail detail;
  Date observedAt = dateFromSeconds(kDistantPastSeconds);
  std::optional<double> ttl;  // seconds after observedAt; none never expires

  friend bool operator==(const ReadinessFact&, const ReadinessFact&) = default;
};

struct ReadinessEvent {
  Date at;
  ReadinessFactID id = ReadinessFactID::helperRegistration;
  ReadinessState oldState;
  ReadinessState newState;
  ReadinessDetail detail;  // the fact's detail at the time of the event

  friend bool operator==(const ReadinessEvent&, const ReadinessEvent&) = default;
};

// Effective values of every fact at one moment.
using ReadinessSnapshot = std::map<ReadinessFactID, ReadinessFact>;

class ReadinessBus {
 public:
  using Observer = std::function<void(const ReadinessEvent&)>;
  enum class Property : uint8_t { facts, events };
  using ChangeObserver = std::function<void(Property)>;
  static constexpr size_t kEventLimit = 200;

  explicit ReadinessBus(std::function<Date()> now) : now_(std::move(now)) {}
  ReadinessBus(const ReadinessBus&) = delete;
  ReadinessBus& operator=(const ReadinessBus&) = delete;

  // Stores a new value observed now; an event follows when the effective
  // state changes (an expired old value first shows its change to unknown).
  void publish(ReadinessFactID id, ReadinessState state, ReadinessDetail detail = {},
               std::optional<double> ttl = std::nullopt);
  // The effective value now (unknown when never published or expired).
  ReadinessFact fact(ReadinessFactID id) const;
  // Every fact's effective value at one reading of the clock.
  ReadinessSnapshot snapshot() const;
  UUID observe(Observer handler);
  void removeObserver(const UUID& id);
  // Announces every fact now, so that expired facts emit their change.
  void reevaluate();
  // Observers of the stored properties, called synchronously after a write
  // that changed one; they may add or remove change observers.
  uint64_t observeChanges(ChangeObserver observer);
  void removeChangeObserver(uint64_t id);
  // The diagnostic rendering (readiness.txt).
  std::string text() const;
  // The change log, oldest first.
  const std::vector<ReadinessEvent>& events() const { return events_; }

 private:
  ReadinessFact effective(ReadinessFactID id, Date t) const;
  void announce(ReadinessFactID id, Date t);
  void deliver(ReadinessEvent event);
  void notifyChange(Property p);

  std::function<Date()> now_;
  std::map<ReadinessFactID, ReadinessFact> facts_;
  std::vector<ReadinessEvent> events_;
  std::map<ReadinessFactID, ReadinessState> announced_;
  std::vector<std::pair<UUID, Observer>> observers_;
  std::vector<ReadinessEvent> delivery_;
  bool delivering_ = false;
  std::map<uint64_t, ChangeObserver> changeObservers_;
  uint64_t nextChangeObserver_ = 1;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_READINESS_BUS_H_
