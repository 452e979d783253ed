/*
 * Keeps a small JSON record of a user id, an enabled flag and a time at a fixed path. write and
 * read are the two ends, with toJSON and fromJSON sharing the same three field names.
 */
#include "QuillmereHelperKit/fskit_module_report.h"

#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/safe_file.h"

namespace qm::helperkit {

const std::string& FSKitModuleReport::path() {
  static const std::string p =
      PathRoot::resolve("/Library/Application Support/Marrowby Drive/fskit-module.json");
  return p;
}

Json FSKitModuleReport::toJSON() const {
  Json j = Json::object();
  putField(j, "uid", uid);
  putField(j, "enabled", enabled);
  putField(j, "at", at);
  return j;
}

FSKitModuleReport FSKitModuleReport::fromJSON(const Json& value) {
  ObjectReader r(value);
  return {r.required<uint32_t>("uid"), r.required<bool>("enabled"), r.required<UTCSeconds>("at")};
}

void FSKitModuleReport::write(const std::string& path) const {
  SafeWriteOptions options;
  // Readable by everyone, writable only by the owner.
  options.mode = 0644;
  options.createFolders = 0755;
  writeFileAtomically(path, compactText(toJSON()), options);
}

std::optional<FSKitModuleReport> FSKitModuleReport::read(const std::string& path) {
  CappedRead r = readFileCapped(path, kMaxFileBytes);
  if (r.status != CappedRead::Status::ok) return std::nullopt;
  // Only DecodeError becomes an empty result; another exception would reach the caller. An absent
  // report and a malformed one therefore look the same.
  try {
    return fromJSON(parseObject(r.bytes));
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace qm::helperkit
