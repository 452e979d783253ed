/*
 * Keeps the last published value of each fact and works out expiry on reading, so passing time
 * never rewrites a stored value. publish() and reevaluate() meet in announce(), which compares a
 * fact's effective state with the one last announced and turns a difference into an event. The
 * event goes into the log first, then through a queue to the observers. text() renders the facts
 * and the log for diagnostics.
 */
#include "QuillmereCore/readiness_bus.h"

#include <charconv>
#include <cmath>

#include "QuillmereHelperKit/utc_time.h"

namespace qm::core {
namespace {

// Keeps a reason or detail value with line breaks on the single line that text() gives each fact
// and event.
std::string escapeLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Six significant digits, shortest of fixed and exponential as printf's %g
// in the C locale (to_chars ignores the process locale).
std::string generalNumber(double v) {
  // to_chars writes no terminator, so r.ptr marks the end of the string. 30.0 gives 30 and
  // 1234567.0 gives 1.23457e+06.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  return std::string(buf, r.ptr);
}

bool isDistantPast(Date d) { return secondsSince1970(d) <= kDistantPastSeconds; }

std::string isoTime(Date d) {
  // floor also rounds down before 1970, where a plain cast would move the time towards zero.
  auto whole = std::chrono::floor<std::chrono::seconds>(d.time_since_epoch());
  return helperkit::formatUTCTimestamp(helperkit::UTCSeconds(whole));
}

std::string detailText(const ReadinessDetail& detail) {
  std::string out;
  for (const auto& [k, v] : detail) {  // std::map: sorted by key
    if (!out.empty()) out += ' ';
    out += k;
    out += '=';
    out += escapeLines(v);
  }
  return out;
}

}  // namespace

std::string ReadinessState::text() const {
  switch (kind) {
    case Kind::unknown: return "unknown";
    case Kind::starting: return "starting";
    case Kind::ready: return "ready";
    case Kind::gone: return "gone";
    case Kind::notReady: break;
  }
  return "notReady(" + escapeLines(reason) + ", " + (code ? escapeLines(*code) : std::string("nil")) + ")";
}

ReadinessFact ReadinessBus::effective(ReadinessFactID id, Date t) const {
  auto it = facts_.find(id);
  if (it == facts_.end()) return ReadinessFact{};
  ReadinessFact f = it->second;
  // The limit itself still counts as fresh: a fact observed at 1000 with a ttl of 30 holds at 1030
  // and expires after it. Only the copy is changed.
  if (f.ttl && secondsSince1970(f.observedAt) + *f.ttl < secondsSince1970(t)) {
    f.state = ReadinessState::unknown();
    f.detail["stale"] = "1";
  }
  return f;
}

ReadinessFact ReadinessBus::fact(ReadinessFactID id) const { return effective(id, now_()); }

ReadinessSnapshot ReadinessBus::snapshot() const {
  Date t = now_();
  ReadinessSnapshot out;
  for (ReadinessFactID id : allCases<ReadinessFactID>()) out[id] = effective(id, t);
  return out;
}

void ReadinessBus::publish(ReadinessFactID id, ReadinessState state, ReadinessDetail detail,
                           std::optional<double> ttl) {
  Date t = now_();
  // Reports an expiry before the old value is overwritten. A ready fact with a ttl of 10,
  // published at 0 and again at 20, goes from ready to unknown here and back to ready below.
  announce(id, t);
  ReadinessFact value{std::move(state), std::move(detail), t, ttl};
  auto it = facts_.find(id);
  // Equality includes observedAt, so the same state published later notifies here even when it
  // raises no event.
  if (it == facts_.end() || !(it->second == value)) {
    facts_[id] = std::move(value);
    notifyChange(Property::facts);
  }
  announce(id, t);
}

void ReadinessBus::reevaluate() {
  Date t = now_();
  for (ReadinessFactID id : allCases<ReadinessFactID>()) announce(id, t);
}

void ReadinessBus::announce(ReadinessFactID id, Date t) {
  ReadinessFact f = effective(id, t);
  auto it = announced_.find(id);
  ReadinessState previous = it == announced_.end() ? ReadinessState::unknown() : it->second;
  if (f.state == previous) return;
  // Recorded before any observer runs, so a handler that publishes this fact is compared with the
  // new state and can't repeat this event.
  announced_[id] = f.state;
  ReadinessEvent event{t, id, std::move(previous), f.state, f.detail};
  events_.push_back(event);
  if (events_.size() > kEventLimit) events_.erase(events_.begin(), events_.end() - kEventLimit);
  notifyChange(Property::events);
  deliver(std::move(event));
}

void ReadinessBus::deliver(ReadinessEvent event) {
  delivery_.push_back(std::move(event));
  if (delivering_) return;  // a handler published: the running loop delivers it
  delivering_ = true;
  while (!delivery_.empty()) {
    // Taken out of the queue before the call, because a handler that publishes appends to
    // delivery_ and may move its storage.
    ReadinessEvent next = std::move(delivery_.front());
    delivery_.erase(delivery_.begin());
    // The observers registered now; a handler's changes apply from the next event.
    auto current = observers_;
    for (auto& [uuid, handler] : current) handler(next);
  }
  delivering_ = false;
}

UUID ReadinessBus::observe(Observer handler) {
  UUID id = randomUUID();
  observers_.emplace_back(id, std::move(handler));
  return id;
}

void ReadinessBus::removeObserver(const UUID& id) {
  std::erase_if(observers_, [&](const auto& o) { return o.first == id; });
}

uint64_t ReadinessBus::observeChanges(ChangeObserver observer) {
  uint64_t id = nextChangeObserver_++;
  changeObservers_.emplace(id, std::move(observer));
  return id;
}

void ReadinessBus::removeChangeObserver(uint64_t id) { changeObservers_.erase(id); }

void ReadinessBus::notifyChange(Property p) {
  // A copy: an observer may add or remove observers.
  auto observers = changeObservers_;
  // An observer removed during this round is still called from the copy.
  for (auto& [id, fn] : observers) fn(p);
}

std::string ReadinessBus::text() const {
  Date t = now_();
  std::string out;
  for (ReadinessFactID id : allCases<ReadinessFactID>()) {
    ReadinessFact f = effective(id, t);
    bool never = isDistantPast(f.observedAt);
    // A clock set back would give a negative age, so it stops at 0.
    double age = never ? 0 : std::max(0.0, secondsSince1970(t) - secondsSince1970(f.observedAt));
    out += std::string(rawValue(id)) + "  " + f.state.text() + "  observed " +
           (never ? std::string("never") : isoTime(f.observedAt)) + " (" + generalNumber(age) +
           "s ago)  ttl " + (f.ttl ? generalNumber(*f.ttl) : std::string("none")) + "  " + detailText(f.detail) +
           "\n";
  }
  out += "\nEvents (newest last):\n";
  for (const ReadinessEvent& e : events_) {
    out += isoTime(e.at) + "  " + std::string(rawValue(e.id)) + "  " + e.oldState.text() + " -> " +
           e.newState.text() + "  " + detailText(e.detail) + "\n";
  }
  return out;
}

}  // namespace qm::core
