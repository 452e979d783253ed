/*
 * Keeps preference domains either in a map (the memory store) or as JSON files with a layer of
 * unsaved keys on top (the file store). In the file store, set only fills pending_, object and
 * persistentDomain lay pending_ over what the file holds, and synchronize merges it into the file.
 * The public calls of both stores take mu_, which is not recursive, so readDomain and writeDomain
 * take no lock and rely on the caller holding it.
 */
#include "QuillmereHelperKit/preferences_store.h"

#include <stdexcept>

#include "QuillmereHelperKit/safe_file.h"

namespace qm::helperkit {

namespace {

// A domain becomes a file name: reverse-DNS text only.
bool isDomainName(const std::string& domain) {
  // The leading dot is refused so that ".", ".." and hidden names cannot arise; with no "/"
  // allowed below, the name stays inside the folder.
  if (domain.empty() || domain.size() > 200 || domain.front() == '.') return false;
  for (char c : domain) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Takes no lock itself, because object does. A value of another type gives none, just like a
// missing key.
std::optional<std::string> PreferencesStore::string(const std::string& key) {
  std::optional<Json> v = object(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<Json> MemoryPreferencesStore::persistentDomain(const std::string& domain) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = domains_.find(domain);
  if (it == domains_.end()) return std::nullopt;
  return it->second;
}

void MemoryPreferencesStore::setPersistentDomain(const Json& values, const std::string& domain) {
  std::lock_guard<std::mutex> lock(mu_);
  // Anything but an object is stored as an empty domain, so object can search the entry by key.
  domains_[domain] = values.is_object() ? values : Json::object();
}

std::optional<Json> MemoryPreferencesStore::object(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto d = domains_.find(own_);
  if (d == domains_.end()) return std::nullopt;
  auto it = d->second.find(key);
  if (it == d->second.end()) return std::nullopt;
  return *it;
}

void MemoryPreferencesStore::set(const Json& value, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  Json& d = domains_[own_];
  // operator[] has just made a null value if the domain was new.
  if (!d.is_object()) d = Json::object();
  d[key] = value;
}

FilePreferencesStore::FilePreferencesStore(std::string folder, std::string ownDomain)
    : folder_(std::move(folder)), own_(std::move(ownDomain)) {}

std::string FilePreferencesStore::pathOf(const std::string& domain) const {
  if (!isDomainName(domain)) throw std::invalid_argument("not a domain name: " + domain);
  return folder_ + "/" + domain + ".json";
}

std::optional<Json> FilePreferencesStore::readDomain(const std::string& domain) const {
  // Checked before pathOf, which would throw: reading a bad name gives none, while writing one
  // throws.
  if (!isDomainName(domain)) return std::nullopt;
  CappedRead r = readFileCapped(pathOf(domain), kMaxDomainBytes);
  if (r.status == CappedRead::Status::missing) return std::nullopt;
  // The file exists but cannot be used, so the domain counts as present and empty, not as missing.
  if (r.status != CappedRead::Status::ok) return Json::object();
  try {
    return parseObject(r.bytes);
  } catch (const DecodeError&) {
    return Json::object();
  }
}

void FilePreferencesStore::writeDomain(const Json& values, const std::string& domain) {
  SafeWriteOptions options;
  options.mode = 0600;
  options.folderOwner.reset();  // the user's own folder
  options.createFolders = 0700;
  writeFileAtomically(pathOf(domain), compactText(values.is_object() ? values : Json::object()),
                      options);
}

std::optional<Json> FilePreferencesStore::persistentDomain(const std::string& domain) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Json> d = readDomain(domain);
  // Unsaved keys win over the file, and they make the domain exist even before its file does.
  if (domain == own_ && !pending_.empty()) {
    if (!d) d = Json::object();
    for (const auto& [k, v] : pending_) (*d)[k] = v;
  }
  return d;
}

void FilePreferencesStore::setPersistentDomain(const Json& values, const std::string& domain) {
  std::lock_guard<std::mutex> lock(mu_);
  writeDomain(values, domain);
  // The new values replace the whole domain, earlier unsaved keys included. This comes after the
  // write, so a throw leaves pending_ intact.
  if (domain == own_) pending_.clear();
}

std::optional<Json> FilePreferencesStore::object(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto p = pending_.find(key);
  if (p != pending_.end()) return p->second;
  std::optional<Json> d = readDomain(own_);
  if (!d) return std::nullopt;
  auto it = d->find(key);
  if (it == d->end()) return std::nullopt;
  return *it;
}

void FilePreferencesStore::set(const Json& value, const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_[key] = value;
}

bool FilePreferencesStore::synchronize() {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_.empty()) return true;
  // Read afresh, so that keys another store wrote to the file in the meantime survive the merge.
  Json d = readDomain(own_).value_or(Json::object());
  for (const auto& [k, v] : pending_) d[k] = v;
  try {
    writeDomain(d, own_);
  } catch (const std::exception&) {
    // pending_ is kept, so a later synchronize tries the same keys again.
    return false;
  }
  pending_.clear();
  return true;
}

}  // namespace qm::helperkit
