/*
 * Loads and saves the update journal as JSON and names the places on disk it uses. Reading goes
 * from a capped file read through decode, which settles each key by itself; writing goes from
 * encoded to an atomic replacement of the file. The two directions list the same keys by hand and
 * must be changed together.
 */
#include "QuillmereHelperKit/update_journal.h"

#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::helperkit {

namespace {

// The value under `key` when it decodes as T; absent otherwise, so that one
// bad key never spoils the others.
template <typename T>
std::optional<T> tolerant(const Json& object, const char* key) {
  auto it = object.find(key);
  // A stored null counts as a missing key, so it never reaches the decoder.
  if (it == object.end() || it->is_null()) return std::nullopt;
  try {
    return JsonValue<T>::decode(*it);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace

// A phase that cannot be read counts as installing, so a damaged journal is not taken for an idle
// one. A phase added to the enum gets false from the default branch unless it is listed here.
bool UpdateJournal::isInstalling(Phase phase) {
  switch (phase) {
    case Phase::freezing:
    case Phase::swapping:
    case Phase::swapped:
    case Phase::finishing:
    case Phase::rolledBack:
    case Phase::unknown:
      return true;
    default:
      return false;
  }
}

const std::string& UpdateJournal::directory() {
  // Resolved on the first call and kept for the life of the process, so the path root has to be
  // settled before then.
  static const std::string p =
      PathRoot::resolve("/Library/Application Support/Marrowby Drive/Update");
  return p;
}

const std::string& UpdateJournal::path() {
  // The first call here also fixes directory(), since the path is built from it.
  static const std::string p = directory() + "/journal.json";
  return p;
}

const std::string& UpdateJournal::stagingDirectory() {
  static const std::string p = PathRoot::resolve("/Applications/.Marrowby Drive Update");
  return p;
}

std::optional<UpdateJournal> UpdateJournal::read(const std::string& path) {
  // The cap is "less than kMaxFileBytes".
  CappedRead r = readFileCapped(path, kMaxFileBytes - 1);
  // The reason for a failed read is not passed on: a missing file and an oversized one look the
  // same to the caller.
  if (r.status != CappedRead::Status::ok) return std::nullopt;
  return decode(r.bytes);
}

std::optional<UpdateJournal> UpdateJournal::decode(std::string_view bytes) {
  // Checked again because decode can be called on bytes that did not come through read; 262143
  // bytes are accepted and 262144 are refused.
  if (bytes.size() >= kMaxFileBytes) return std::nullopt;
  Json doc;
  try {
    doc = parseObject(bytes);
  } catch (const DecodeError&) {
    return std::nullopt;
  }
  UpdateJournal j;
  // From here on a bad value costs only its own field: a "build" holding text leaves build absent
  // while the phase beside it is kept.
  j.v = tolerant<int64_t>(doc, "v").value_or(1);
  // A phase that is not text reads as unknown too.
  j.phase = tolerant<Phase>(doc, "phase").value_or(Phase::unknown);
  j.version = tolerant<std::string>(doc, "version");
  j.build = tolerant<int64_t>(doc, "build");
  j.url = tolerant<std::string>(doc, "url");
  j.manifest = tolerant<std::string>(doc, "manifest");
  j.stagedApp = tolerant<std::string>(doc, "stagedApp");
  j.volumes = tolerant<std::vector<UpdateVolumeRecord>>(doc, "volumes");
  j.appWasRunning = tolerant<bool>(doc, "appWasRunning");
  j.previousBuild = tolerant<int64_t>(doc, "previousBuild");
  j.finishSeconds = tolerant<double>(doc, "finishSeconds");
  j.timings = tolerant<UpdateTimings>(doc, "timings");
  j.labHold = tolerant<std::string>(doc, "labHold");
  j.labFailFinish = tolerant<bool>(doc, "labFailFinish");
  j.error = tolerant<std::string>(doc, "error");
  j.errorCode = tolerant<std::string>(doc, "errorCode");
  j.lastResult = tolerant<UpdateResult>(doc, "lastResult");
  j.updatedAt = tolerant<UTCSeconds>(doc, "updatedAt");
  return j;
}

// Reading and writing back is not lossless: keys that decode does not know disappear, and a phase
// it could not read is stored as "unknown".
std::string UpdateJournal::encoded() const {
  Json doc = Json::object();
  putField(doc, "v", v);
  putField(doc, "phase", phase);
  putField(doc, "version", version);
  putField(doc, "build", build);
  putField(doc, "url", url);
  putField(doc, "manifest", manifest);
  putField(doc, "stagedApp", stagedApp);
  putField(doc, "volumes", volumes);
  putField(doc, "appWasRunning", appWasRunning);
  putField(doc, "previousBuild", previousBuild);
  putField(doc, "finishSeconds", finishSeconds);
  putField(doc, "timings", timings);
  putField(doc, "labHold", labHold);
  putField(doc, "labFailFinish", labFailFinish);
  putField(doc, "error", error);
  putField(doc, "errorCode", errorCode);
  putField(doc, "lastResult", lastResult);
  putField(doc, "updatedAt", updatedAt);
  return compactText(doc);
}

void UpdateJournal::write(const std::string& path) const {
  SafeWriteOptions options;
  options.mode = 0644;
  options.createFolders = 0755;
  // The text is complete before the writer is called, so a failure while encoding leaves the old
  // file untouched.
  writeFileAtomically(path, encoded(), options);
}

}  // namespace qm::helperkit
