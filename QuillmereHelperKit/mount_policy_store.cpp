/*
 * Holds mount policies in a map keyed by upper-cased UUID and moves them to and from the policy
 * file. Reading goes through a size-capped read into decode, and writing passes the encoded text
 * to an atomic replace. A change is made on a copy by setting and reaches the disk only when that
 * copy is written. Lookups try the map first and fall back to fstab text.
 */
#include "QuillmereHelperKit/mount_policy_store.h"

#include "QuillmereHelperKit/file_system_modules.h"
#include "QuillmereHelperKit/fstab.h"
#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/product_ids.h"
#include "QuillmereHelperKit/safe_file.h"
#include "QuillmereHelperKit/unicode_text.h"

namespace qm::helperkit {

const std::string& MountPolicyStore::defaultPath() {
  // Resolved on the first call and kept, so a path root changed after that has no effect here.
  static const std::string path =
      PathRoot::resolve("/Library/Application Support/Marrowby Drive/mount-policy.json");
  return path;
}

MountPolicyStore MountPolicyStore::decode(std::string_view data) {
  MountPolicyStore store;
  try {
    Json doc = parseObject(data);
    int64_t v = ObjectReader(doc).required<int64_t>("v");
    auto volumes = doc.find("volumes");
    if (volumes == doc.end() || !volumes->is_object()) return {};
    // Members come in ascending order of their names, so among names that
    // are equal once upper-cased the last one in that order wins.
    std::map<std::string, MountPolicy> decoded;
    for (auto it = volumes->begin(); it != volumes->end(); ++it) {
      // Assignment overwrites: "ABC-1":"ro" followed by "abc-1":"rw" leaves one entry, ABC-1 with
      // rw.
      decoded[asciiUppercased(it.key())] = JsonValue<MountPolicy>::decode(it.value());
    }
    if (v != 1) return {};
    // Filled only once every entry has decoded and the version is accepted, so a partly read file
    // never shows.
    store.volumes_ = std::move(decoded);
  } catch (const DecodeError&) {
    return {};
  }
  return store;
}

MountPolicyStore MountPolicyStore::read(const std::string& path) {
  CappedRead r = readFileCapped(path, kMaxFileBytes);
  if (r.status != CappedRead::Status::ok) return {};
  return decode(r.bytes);
}

std::string MountPolicyStore::encoded() const {
  Json volumes = Json::object();
  for (const auto& [uuid, policy] : volumes_) volumes[uuid] = std::string(rawValue(policy));
  Json doc = Json::object();
  doc["v"] = 1;
  doc["volumes"] = std::move(volumes);
  return compactText(doc);
}

void MountPolicyStore::write(const std::string& path) const {
  SafeWriteOptions options;
  options.createFolders = 0755;
  writeFileAtomically(path, encoded(), options);
}

std::optional<MountPolicy> MountPolicyStore::policyFor(std::string_view uuid) const {
  // Must fold case the same way as decode and setting, or recorded entries would not be found.
  auto it = volumes_.find(asciiUppercased(uuid));
  if (it == volumes_.end()) return std::nullopt;
  return it->second;
}

MountPolicyStore MountPolicyStore::setting(MountPolicy policy, std::string_view uuid) const {
  MountPolicyStore copy = *this;
  copy.volumes_[asciiUppercased(uuid)] = policy;
  return copy;
}

MountPolicy MountPolicyStore::effectivePolicyFor(std::string_view uuid,
                                                 const std::function<std::string()>& fstab) const {
  if (std::optional<MountPolicy> p = policyFor(uuid)) return *p;
  return Fstab::policyFor(uuid, fstab());
}

const std::set<std::string>& NTFSFileSystemTypes::all() {
  return FileSystemModule::ntfs().ownedTypes;
}

bool NTFSFileSystemTypes::contains(std::string_view type) {
  // The set is searched exactly, so its names have to be lower-case to match.
  return all().count(asciiLowercased(type)) > 0;
}

}  // namespace qm::helperkit
