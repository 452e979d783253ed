/*
 * Turns a tool run's outcome into a JSON object and back under the same ten keys, so a key renamed
 * in one direction must be renamed in the other.
 */
#include "QuillmereHelperKit/tool_check.h"

namespace qm::helperkit {

Json ToolCheck::toJSON() const {
  Json j = Json::object();
  putField(j, "path", path);
  putField(j, "started", started);
  putField(j, "exitCode", exitCode);
  putField(j, "signal", signal);
  putField(j, "timedOut", timedOut);
  putField(j, "stuck", stuck);
  putField(j, "cancelled", cancelled);
  putField(j, "firstLine", firstLine);
  putField(j, "error", error);
  putField(j, "code", code);
  return j;
}

ToolCheck ToolCheck::fromJSON(const Json& value) {
  ObjectReader r(value);
  ToolCheck t;
  t.path = r.required<std::string>("path");
  t.started = r.required<bool>("started");
  // Read as optional because a run that a signal ended has no exit code, and one that never
  // started has neither number.
  t.exitCode = r.optional<int32_t>("exitCode");
  t.signal = r.optional<int32_t>("signal");
  t.timedOut = r.required<bool>("timedOut");
  t.stuck = r.required<bool>("stuck");
  t.cancelled = r.required<bool>("cancelled");
  t.firstLine = r.optional<std::string>("firstLine");
  t.error = r.optional<std::string>("error");
  t.code = r.optional<std::string>("code");
  return t;
}

}  // namespace qm::helperkit
