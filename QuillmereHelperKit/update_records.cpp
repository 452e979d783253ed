/*
 * Converts the update records to JSON and back, and words the sentences that tell the user why an
 * update stopped. The encoders add fields one by one with putField; the decoders read through an
 * ObjectReader, which separates required fields from optional ones. The UpdateStop factories set
 * reason, volume, holders and message together, so the sentence and the machine-readable fields
 * describe the same event. Most structs are returned from positional braces, so their order here
 * must follow the member order in the header.
 */
#include "QuillmereHelperKit/update_records.h"

#include <string_view>

namespace qm::helperkit {

namespace {

// "A", "A and B", "A, B and C": no comma before "and".
std::string joinedNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); i++) {
    // For three names, i = 1 adds ", " and i = 2 adds " and ", because 2 + 1 equals the size. A
    // single name gets no separator, and an empty list gives an empty string.
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

// Starts with a comma, so the sentence before it must end without a full stop. It is a plain
// pointer, so one side of the + has to be a std::string already.
const char* const kAgain = ", then press Restart to Update again.";

}  // namespace

std::string UpdateVolumeRecord::name() const {
  // A view into `path`, so trimming slashes copies nothing and leaves the record unchanged. The
  // loop stops at one character, which keeps a lone "/" intact.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Without this case the root would give an empty name, as nothing follows its only slash.
  if (p == "/") return "/";
  // "/Volumes/Data/" has been trimmed to "/Volumes/Data"; the last slash is at index 8 and the
  // name starts at 9. A path without a slash, the empty one included, is returned whole.
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

Json UpdateVolumeRecord::toJSON() const {
  Json j = Json::object();
  putField(j, "device", device);
  putField(j, "path", path);
  putField(j, "readOnly", readOnly);
  putField(j, "volumeUUID", volumeUUID);
  putField(j, "serial", serial);
  return j;
}

UpdateVolumeRecord UpdateVolumeRecord::fromJSON(const Json& value) {
  ObjectReader r(value);
  // device and path are both strings, so swapping these two reads would still compile and put each
  // value in the wrong member.
  return {r.required<std::string>("device"), r.required<std::string>("path"),
          r.required<bool>("readOnly"), r.optional<std::string>("volumeUUID"),
          r.optional<std::string>("serial")};
}

const UpdateStop& UpdateStop::helperBusy() {
  // Built once on the first call and shared afterwards, which works because this stop depends on
  // no argument. The other factories return a new value.
  static const UpdateStop stop{
      Reason::helperBusy, std::nullopt, {},
      std::string("Another operation is running. Wait until it ends") + kAgain};
  return stop;
}

UpdateStop UpdateStop::filesOpen(const std::string& volume, std::vector<std::string> holders,
                                 bool refused) {
  // `who` and the message must be finished before `holders` is moved into the result below. An
  // empty list becomes "An app", which is why fewer than two holders, not exactly one, takes
  // "has".
  std::string who = holders.empty() ? "An app" : joinedNames(holders);
  std::string message = who + (holders.size() < 2 ? " has" : " have") + " a file open on " +
                         volume + ". Close it" + kAgain;
  return {refused ? Reason::unmountRefused : Reason::filesOpen, volume, std::move(holders),
          std::move(message)};
}

UpdateStop UpdateStop::activity(const std::string& volume) {
  return {Reason::activity, volume, {},
          volume + " is being read or written. Wait until it finishes" + kAgain};
}

UpdateStop UpdateStop::imageAttached(const std::string& volume, const std::string& image) {
  // The image name is the only holder, so a reader can get it without taking the sentence apart.
  return {Reason::imageAttached, volume, {image},
          "The disk image " + image + " from " + volume + " is attached. Eject it" + kAgain};
}

UpdateStop UpdateStop::mountBackFailed(const std::vector<std::string>& volumes) {
  std::optional<std::string> first;
  // The record has room for one volume, so it takes the first, while the sentence names them all.
  // The check is needed because front() on an empty vector is undefined.
  if (!volumes.empty()) first = volumes.front();
  return {Reason::mountBackFailed, first, {},
          joinedNames(volumes) + " could not be mounted again. Mount " +
              (volumes.size() < 2 ? "it" : "them") + " from Marrowby Drive."};
}

UpdateStop UpdateStop::moduleDisabled(const std::vector<std::string>& volumes) {
  std::optional<std::string> first;
  if (!volumes.empty()) first = volumes.front();
  return {Reason::moduleDisabled, first, {},
          "Marrowby Drive NTFS is turned off, so " + joinedNames(volumes) +
              " could not be mounted. Turn it on in System Settings \u2192 General \u2192 "
              "Login Items & Extensions \u2192 File System Extensions; " +
              (volumes.size() < 2 ? "the volume" : "the volumes") +
              " will then mount by themselves."};
}

Json UpdateStop::toJSON() const {
  Json j = Json::object();
  putField(j, "reason", reason);
  putField(j, "volume", volume);
  putField(j, "holders", holders);
  putField(j, "message", message);
  return j;
}

// A reason text that names no case reads as unknown, and the message still arrives, so the
// sentence can be shown even for an unfamiliar reason.
UpdateStop UpdateStop::fromJSON(const Json& value) {
  ObjectReader r(value);
  return {r.required<Reason>("reason"), r.optional<std::string>("volume"),
          r.required<std::vector<std::string>>("holders"), r.required<std::string>("message")};
}

Json UpdateFreezeReport::toJSON() const {
  Json j = Json::object();
  putField(j, "ok", ok);
  putField(j, "stop", stop);
  putField(j, "volumes", volumes);
  putField(j, "timings", timings);
  return j;
}

UpdateFreezeReport UpdateFreezeReport::fromJSON(const Json& value) {
  ObjectReader r(value);
  // ok and stop are read independently, so a report with ok false and no stop still decodes. One
  // bad volume record fails the whole report.
  return {r.required<bool>("ok"), r.optional<UpdateStop>("stop"),
          r.required<std::vector<UpdateVolumeRecord>>("volumes"),
          r.required<UpdateTimings>("timings")};
}

Json UpdateOffer::toJSON() const {
  Json j = Json::object();
  putField(j, "version", version);
  putField(j, "build", build);
  putField(j, "url", url);
  putField(j, "manifest", manifest);
  return j;
}

UpdateOffer UpdateOffer::fromJSON(const Json& value) {
  ObjectReader r(value);
  return {r.required<std::string>("version"), r.required<int64_t>("build"),
          r.required<std::string>("url"), r.required<std::string>("manifest")};
}

Json UpdateResult::toJSON() const {
  Json j = Json::object();
  putField(j, "outcome", outcome);
  putField(j, "version", version);
  putField(j, "build", build);
  putField(j, "message", message);
  putField(j, "code", code);
  putField(j, "timings", timings);
  putField(j, "notBack", notBack);
  putField(j, "at", at);
  return j;
}

UpdateResult UpdateResult::fromJSON(const Json& value) {
  ObjectReader r(value);
  // Filled by member name, unlike the positional returns above. Only outcome and `at` must be
  // present.
  UpdateResult u;
  u.outcome = r.required<Outcome>("outcome");
  u.version = r.optional<std::string>("version");
  u.build = r.optional<int64_t>("build");
  u.message = r.optional<std::string>("message");
  u.code = r.optional<std::string>("code");
  u.timings = r.optional<UpdateTimings>("timings");
  u.notBack = r.optional<std::vector<UpdateVolumeRecord>>("notBack");
  u.at = r.required<UTCSeconds>("at");
  return u;
}

}  // namespace qm::helperkit
