/*
 * Converts a HelperEvent to and from its one-line JSON text. Encoding goes through toJSON and
 * compactText; decoding parses the line into an object and hands it to fromJSON. The two field
 * lists have to use the same keys: a key that fromJSON doesn't read is dropped without an error.
 */
#include "QuillmereHelperKit/helper_event.h"

namespace qm::helperkit {

HelperEvent HelperEvent::failure(MDCode code, std::string message) {
  HelperEvent e;
  e.kind = Kind::result;
  e.ok = false;
  e.error = std::move(message);
  e.code = std::string(rawValue(code));
  return e;
}

// An unset optional leaves its key out, so a default event encodes as {"kind":"result"}, while
// false or an empty list is still written.
Json HelperEvent::toJSON() const {
  Json j = Json::object();
  putField(j, "kind", kind);
  putField(j, "line", line);
  putField(j, "ok", ok);
  putField(j, "error", error);
  putField(j, "code", code);
  putField(j, "status", status);
  putField(j, "fsBundleRenamed", fsBundleRenamed);
  putField(j, "authorized", authorized);
  putField(j, "tool", tool);
  putField(j, "installed", installed);
  putField(j, "spotlightState", spotlightState);
  putField(j, "busyProcesses", busyProcesses);
  putField(j, "watch", watch);
  putField(j, "addon", addon);
  putField(j, "updateReport", updateReport);
  return j;
}

HelperEvent HelperEvent::fromJSON(const Json& value) {
  ObjectReader r(value);
  HelperEvent e;
  // The one required key here: a missing, null or unknown kind throws, while the other fields stay
  // unset when absent or null.
  e.kind = r.required<Kind>("kind");
  e.line = r.optional<std::string>("line");
  e.ok = r.optional<bool>("ok");
  e.error = r.optional<std::string>("error");
  e.code = r.optional<std::string>("code");
  e.status = r.optional<HelperStatus>("status");
  e.fsBundleRenamed = r.optional<bool>("fsBundleRenamed");
  e.authorized = r.optional<bool>("authorized");
  e.tool = r.optional<ToolCheck>("tool");
  e.installed = r.optional<std::string>("installed");
  e.spotlightState = r.optional<std::string>("spotlightState");
  e.busyProcesses = r.optional<std::vector<std::string>>("busyProcesses");
  e.watch = r.optional<HelperWatchSnapshot>("watch");
  e.addon = r.optional<AddonDescriptor>("addon");
  e.updateReport = r.optional<UpdateFreezeReport>("updateReport");
  return e;
}

std::string HelperEvent::encode() const { return compactText(toJSON()); }

HelperEvent HelperEvent::decode(std::string_view line) { return fromJSON(parseObject(line)); }

}  // namespace qm::helperkit
