/*
 * Converts the helper's status and its watch snapshots to JSON objects and back. Each record pairs
 * a toJSON() with a fromJSON() that must use the same keys and agree on which fields are required.
 * LockedVolume is the element of the lockedAfterSleep list in both larger records. Unlike
 * requests, these records carry no authorization form, so nothing is wiped here.
 */
#include "QuillmereHelperKit/helper_status.h"

namespace qm::helperkit {

Json LockedVolume::toJSON() const {
  Json j = Json::object();
  putField(j, "uuid", uuid);
  putField(j, "name", name);
  return j;
}

LockedVolume LockedVolume::fromJSON(const Json& value) {
  ObjectReader r(value);
  // The values fill the members by position, so their order must follow the declaration; both are
  // strings, and a swap would still compile. A braced list is evaluated from left to right, so a
  // record lacking both keys is reported under "uuid".
  return {r.required<std::string>("uuid"), r.required<std::string>("name")};
}

Json HelperStatus::toJSON() const {
  Json j = Json::object();
  putField(j, "helperVersion", helperVersion);
  putField(j, "personality", personality);
  putField(j, "uid", uid);
  putField(j, "euid", euid);
  putField(j, "pid", pid);
  putField(j, "startedAt", startedAt);
  putField(j, "tools", tools);
  putField(j, "spotlightPolicyVersion", spotlightPolicyVersion);
  putField(j, "sleepUnmount", sleepUnmount);
  putField(j, "sleepExternal", sleepExternal);
  putField(j, "lockedAfterSleep", lockedAfterSleep);
  putField(j, "installedAddon", installedAddon);
  putField(j, "mountingAfterSleep", mountingAfterSleep);
  return j;
}

// The defaults in the struct do not stand in for missing required keys: a record without "uid"
// fails and is not read as uid 0.
HelperStatus HelperStatus::fromJSON(const Json& value) {
  ObjectReader r(value);
  HelperStatus s;
  s.helperVersion = r.required<std::string>("helperVersion");
  s.personality = r.optional<PersonalityState>("personality");
  s.uid = r.required<uint32_t>("uid");
  s.euid = r.required<uint32_t>("euid");
  s.pid = r.required<int32_t>("pid");
  s.startedAt = r.required<double>("startedAt");
  s.tools = r.required<std::vector<ToolCheck>>("tools");
  s.spotlightPolicyVersion = r.optional<int64_t>("spotlightPolicyVersion");
  // Each sleep field is read on its own, so a record with only some of them still decodes; that
  // they come together is not checked here.
  s.sleepUnmount = r.optional<bool>("sleepUnmount");
  s.sleepExternal = r.optional<bool>("sleepExternal");
  // The optional around the list keeps two answers apart: no value when the helper reports no such
  // list, and an empty list when it reports that no volume is locked.
  s.lockedAfterSleep = r.optional<std::vector<LockedVolume>>("lockedAfterSleep");
  s.installedAddon = r.optional<AddonDescriptor>("installedAddon");
  s.mountingAfterSleep = r.optional<std::vector<std::string>>("mountingAfterSleep");
  return s;
}

Json HelperWatchSnapshot::toJSON() const {
  Json j = Json::object();
  putField(j, "helperVersion", helperVersion);
  putField(j, "pid", pid);
  putField(j, "startedAt", startedAt);
  putField(j, "updating", updating);
  putField(j, "busyDevices", busyDevices);
  putField(j, "lockedAfterSleep", lockedAfterSleep);
  putField(j, "mountingAfterSleep", mountingAfterSleep);
  putField(j, "sequence", sequence);
  return j;
}

HelperWatchSnapshot HelperWatchSnapshot::fromJSON(const Json& value) {
  ObjectReader r(value);
  HelperWatchSnapshot w;
  w.helperVersion = r.required<std::string>("helperVersion");
  w.pid = r.required<int32_t>("pid");
  w.startedAt = r.required<double>("startedAt");
  w.updating = r.required<bool>("updating");
  // Required even when no device is busy: an idle helper has to send an empty list, as leaving the
  // key out fails the whole snapshot.
  w.busyDevices = r.required<std::vector<std::string>>("busyDevices");
  w.lockedAfterSleep = r.optional<std::vector<LockedVolume>>("lockedAfterSleep");
  w.mountingAfterSleep = r.optional<std::vector<std::string>>("mountingAfterSleep");
  w.sequence = r.required<int64_t>("sequence");
  return w;
}

}  // namespace qm::helperkit
