/*
 * Decides whether an action may go ahead, given a snapshot of readiness facts, and which blockers
 * to show when it may not. admit takes a row of checks for the action, runs each check against its
 * fact and collects a Blocker for each failure, with texts from one shared table. setupBlockers
 * reads the same snapshot by looser rules of visibility, and automountBlocker reduces admit's
 * answer to a single fact. The snapshot is passed in and never changed, so the same input gives
 * the same answer.
 */
#include "QuillmereCore/readiness_admission.h"

namespace qm::core {
namespace {

using F = ReadinessFactID;
using K = ReadinessState::Kind;

// Looked up by fact. Callers below dereference readinessBlocker without checking it, so every fact
// they pass needs a row here; removing one would make them read an empty optional.
const std::vector<ReadinessText>& texts() {
  static const std::vector<ReadinessText> table = {
      {F::helperRegistration, AttentionLevel::required, "Background work isn’t allowed",
       "Allow Marrowby Drive in System Settings → Login Items; it mounts disks in the background.", MDCode::H113,
       ReadinessRemedy::openLoginItems, "Helper allowed"},
      {F::helperLink, AttentionLevel::required, "Helper not running",
       "Marrowby Drive’s helper isn’t answering. Restart it if this lasts.", MDCode::H113,
       ReadinessRemedy::openLoginItems, "Helper allowed"},
      {F::moduleBundled, AttentionLevel::required, "NTFS module unavailable",
       "The NTFS module is unavailable; wait for the update to finish.", MDCode::F135, ReadinessRemedy::waitForUpdate,
       "NTFS module available"},
      {F::moduleEnabled, AttentionLevel::required, "Marrowby Drive NTFS is off",
       "Turn on Marrowby Drive NTFS in File System Extensions.", MDCode::F144, ReadinessRemedy::enableModule,
       "Marrowby Drive NTFS turned on"},
      {F::tccRemovable, AttentionLevel::required, "No access to external disks",
       "No access to external disks; choose Allow Access… to mount or check them.", MDCode::M129,
       ReadinessRemedy::allowAccess, "Access to external disks allowed"},
      {F::updateChannel, AttentionLevel::info, "Update in progress", "Wait for the Marrowby Drive update to finish.",
       MDCode::H135, std::nullopt, "Update finished"},
      {F::appBundleCurrent, AttentionLevel::info, "Restart after updating",
       "Restart Marrowby Drive to finish updating.", MDCode::H135, std::nullopt, "Marrowby Drive restarted"},
  };
  return table;
}

// Null means that the snapshot has no entry for the fact. Each check decides for itself what that
// absence means.
const ReadinessState* stateIn(const ReadinessSnapshot& snapshot, F fact) {
  auto it = snapshot.find(fact);
  return it == snapshot.end() ? nullptr : &it->second.state;
}

// The strict check: a missing, unknown or starting fact fails it, just as a failed one does.
bool mustBeReadyFails(const ReadinessState* s) { return !s || !s->is(K::ready); }
// The lenient check: only a known failure counts, so a missing, unknown or starting fact lets the
// action through.
bool mustNotHaveFailedFails(const ReadinessState* s) { return s && (s->is(K::gone) || s->is(K::notReady)); }

// One row of the admission table: which checks run, left to right.
enum class Check : uint8_t { none, ready, notFailed, readyWithGrace, restartRule };
struct Row {
  Check registration, link, moduleEnabled, update, bundleCurrent;
  bool access;
};

// Picks how strict each check is. Actions that change a volume need facts that are ready, while
// mounting and the lesser actions only need facts that have not failed. restoresWrite matters for
// verify alone, which then becomes as strict as repair.
Row rowFor(ReadinessAction::Kind kind, bool restoresWrite) {
  using A = ReadinessAction::Kind;
  switch (kind) {
    case A::automount:
      return {Check::ready, Check::ready, Check::readyWithGrace, Check::ready, Check::ready, true};
    case A::changeAccess: case A::repair: case A::discardHibernation: case A::erase:
      return {Check::none, Check::ready, Check::ready, Check::ready, Check::none, true};
    case A::verify:
      if (restoresWrite) return {Check::none, Check::ready, Check::ready, Check::ready, Check::none, true};
      return {Check::none, Check::notFailed, Check::notFailed, Check::notFailed, Check::none, true};
    case A::mount:
      return {Check::none, Check::notFailed, Check::notFailed, Check::notFailed, Check::none, true};
    case A::unmount: case A::eject: case A::mountPolicy: case A::spotlight: case A::sleep:
    case A::checkForUpdates: case A::installUpdate:
      return {Check::none, Check::notFailed, Check::none, Check::notFailed, Check::none, false};
    case A::restartToUpdate:
      return {Check::none, Check::notFailed, Check::none, Check::restartRule, Check::none, false};
    case A::uninstall: case A::diagnostics:
      break;
  }
  return {Check::none, Check::none, Check::none, Check::none, Check::none, false};
}

bool fails(Check check, F fact, const ReadinessSnapshot& snapshot, bool graceExpired) {
  const ReadinessState* s = stateIn(snapshot, fact);
  switch (check) {
    case Check::none: return false;
    case Check::ready: return mustBeReadyFails(s);
    case Check::notFailed: return mustNotHaveFailedFails(s);
    case Check::readyWithGrace:
      // Once the grace has run out, a missing or unknown state no longer holds automount back. A
      // starting, gone or notReady state still fails.
      if (graceExpired && (!s || s->is(K::unknown))) return false;
      return mustBeReadyFails(s);
    case Check::restartRule: {
      std::string phase;
      if (auto it = snapshot.find(fact); it != snapshot.end()) {
        if (auto p = it->second.detail.find("phase"); p != it->second.detail.end()) phase = p->second;
      }
      // These two phases pass whatever the state is. In any other phase, or with none recorded,
      // even a ready state fails, while unknown, starting and missing pass.
      if (phase == "staged" || phase == "failed") return false;
      return s && (s->is(K::ready) || s->is(K::gone) || s->is(K::notReady));
    }
  }
  return false;
}

}  // namespace

const ReadinessText* readinessText(ReadinessFactID fact) {
  for (const auto& t : texts()) {
    if (t.fact == fact) return &t;
  }
  return nullptr;
}

std::optional<Blocker> readinessBlocker(ReadinessFactID fact, const ReadinessSnapshot& snapshot) {
  const ReadinessText* t = readinessText(fact);
  if (!t) return std::nullopt;
  // Facts without a remedy of their own, such as updateChannel, fall back to waiting for the
  // update.
  Blocker b{fact, t->code, t->detail, t->remedy.value_or(ReadinessRemedy::waitForUpdate)};
  const ReadinessState* s = stateIn(snapshot, fact);
  if (s && s->is(K::notReady) && s->code) {
    // A notReady state can name a more exact code than the table; a text that matches no MDCode
    // leaves the table's code in place.
    if (auto named = fromRawValue<MDCode>(*s->code)) b.code = *named;
  }
  return b;
}

// Gives one of three answers: allowed, ask for access, or blocked with the full list. With the
// helper link ready and access still unknown, mounting an external volume whose other checks pass
// leads to asking. If the link is gone as well, the list holds two blockers and the answer is
// blocked, since granting access alone would not be enough.
Admission admit(const ReadinessAction& action, const ReadinessVolumeFacts& volume, const ReadinessSnapshot& snapshot,
                bool moduleGraceExpired) {
  using A = ReadinessAction::Kind;
  if (action.kind == A::uninstall || action.kind == A::diagnostics) return Admission::allowed();
  // The checks guard volumes handled through FSKit, so an action on any other volume skips them
  // all.
  if (action.concernsVolume() && !volume.ntfsViaFSKit) return Admission::allowed();

  Row row = rowFor(action.kind, action.write);
  // Only automount may use the grace; for other kinds an expired grace changes nothing.
  bool grace = action.kind == A::automount && moduleGraceExpired;
  std::vector<Blocker> list;
  auto run = [&](Check check, F fact) {
    if (fails(check, fact, snapshot, grace)) list.push_back(*readinessBlocker(fact, snapshot));
  };
  // The order of these calls is the order of the blockers, and automountBlocker reports the first,
  // so moving one changes which fact it names.
  run(row.registration, F::helperRegistration);
  run(row.link, F::helperLink);
  run(row.moduleEnabled, F::moduleEnabled);
  run(row.update, F::updateChannel);
  run(row.bundleCurrent, F::appBundleCurrent);

  bool askable = false;
  if (row.access && volume.external) {
    const ReadinessState* s = stateIn(snapshot, F::tccRemovable);
    // Access that has not been settled can still be asked for. A gone or notReady state blocks
    // without that option, and a ready one adds nothing.
    if (!s || s->is(K::unknown) || s->is(K::starting)) {
      list.push_back(*readinessBlocker(F::tccRemovable, snapshot));
      askable = true;
    } else if (s->is(K::gone) || s->is(K::notReady)) {
      list.push_back(*readinessBlocker(F::tccRemovable, snapshot));
    }
  }

  if (list.empty()) return Admission::allowed();
  if (list.size() == 1 && askable) return Admission::mustAsk(list.front());
  return Admission::blocked(std::move(list));
}

bool needsAttention(const ReadinessState& state, bool unknownVisible) {
  switch (state.kind) {
    case K::ready: return false;
    case K::gone: case K::notReady: return true;
    case K::unknown: case K::starting: return unknownVisible;
  }
  return false;
}

// Lists what setup should show, at most one blocker from each related pair: the helper link hides
// the registration, and a disabled module hides a missing one. Access is listed only when the
// module is needed and there is an external NTFS volume.
std::vector<Blocker> setupBlockers(const ReadinessSnapshot& snapshot, bool externalNTFS, bool needsModule,
                                   bool unknownVisible,
                                   const std::optional<std::set<ReadinessFactID>>& unknownVisibleFacts) {
  auto attention = [&](F fact) {
    const ReadinessState* s = stateIn(snapshot, fact);
    // When the set is given, it replaces unknownVisible for every fact, so a fact outside it stays
    // hidden while unknown, even if unknownVisible is true.
    bool visible = unknownVisibleFacts ? unknownVisibleFacts->count(fact) > 0 : unknownVisible;
    // A missing fact is treated as unknown, so it shows only where unknown states are visible.
    return needsAttention(s ? *s : ReadinessState::unknown(), visible);
  };
  std::vector<Blocker> out;
  auto add = [&](F fact) { out.push_back(*readinessBlocker(fact, snapshot)); };
  if (attention(F::helperLink)) {
    add(F::helperLink);
  } else if (attention(F::helperRegistration)) {
    add(F::helperRegistration);
  }
  if (needsModule) {
    if (attention(F::moduleEnabled)) {
      add(F::moduleEnabled);
    } else if (attention(F::moduleBundled)) {
      add(F::moduleBundled);
    }
  }
  if (attention(F::updateChannel)) add(F::updateChannel);
  if (attention(F::appBundleCurrent)) add(F::appBundleCurrent);
  if (needsModule && externalNTFS && attention(F::tccRemovable)) add(F::tccRemovable);
  return out;
}

// The same five facts, in the same order, as the checks that admit runs for automount; keep both
// in step.
const std::vector<ReadinessFactID>& automountRequiredFacts() {
  static const std::vector<ReadinessFactID> facts = {F::helperRegistration, F::helperLink, F::moduleEnabled,
                                                     F::updateChannel, F::appBundleCurrent};
  return facts;
}

std::optional<ReadinessFactID> automountBlocker(const ReadinessSnapshot& snapshot, std::optional<Date> startedAt,
                                                Date now) {
  // Without a start time the grace never expires. The limit is inclusive: at exactly the start
  // plus the grace it has expired.
  bool expired = startedAt && secondsSince1970(now) >= secondsSince1970(*startedAt) + kAutomountModuleUnknownGrace;
  Admission a = admit(ReadinessAction::automount(false), ReadinessVolumeFacts{true, false}, snapshot, expired);
  if (a.isBlocked() && !a.blockers.empty()) return a.blockers.front().fact;
  return std::nullopt;
}

}  // namespace qm::core
