// The per-user preferences store: values by key in named domains, and whole
// domains read and written in one call.  Values are JSON values (Booleans,
// numbers, texts, lists and dictionaries), which covers what the product
// keeps in its preferences.
//
// FilePreferencesStore keeps each domain as one compact JSON object in
// <folder>/<domain>.json, written atomically; a damaged or oversized file
// reads as an empty domain.  MemoryPreferencesStore is for tests.
//
// Threading: a store may be shared by threads; each call is atomic.

#ifndef QM_QUILLMEREHELPERKIT_PREFERENCES_STORE_H_
#define QM_QUILLMEREHELPERKIT_PREFERENCES_STORE_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QuillmereHelperKit/json_record.h"

namespace qm::helperkit {

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  // The whole domain as a JSON object, or none when it does not exist.
  virtual std::optional<Json> persistentDomain(const std::string& domain) = 0;
  // Replaces the whole domain with `values` (a JSON object).
  virtual void setPersistentDomain(const Json& values, const std::string& domain) = 0;

  // Values by key in the store's own domain.
  virtual std::optional<Json> object(const std::string& key) = 0;
  virtual void set(const Json& value, const std::string& key) = 0;
  // The value of `key` when it is a text.
  std::optional<std::string> string(const std::string& key);
  // Writes pending changes out; true when everything is stored.
  virtual bool synchronize() = 0;
};

class MemoryPreferencesStore final : public PreferencesStore {
 public:
  explicit MemoryPreferencesStore(std::string ownDomain) : own_(std::move(ownDomain)) {}
  std::optional<Json> persistentDomain(const std::string& domain) override;
  void setPersistentDomain(const Json& values, const std::string& domain) override;
  std::optional<Json> object(const std::string& key) override;
  void set(const Json& value, const std::string& key) override;
  bool synchronize() override { return true; }

 private:
  std::string own_;
  std::mutex mu_;
  std::map<std::string, Json> domains_;  // guarded by mu_
};

class FilePreferencesStore final : public PreferencesStore {
 public:
  // Domain files bigger than this read as empty.
  static constexpr size_t kMaxDomainBytes = 1 << 20;

  // Domains live in `folder` (absolute; made on first write, mode 0700).
  // `ownDomain` is the domain of object/set.
  FilePreferencesStore(std::string folder, std::string ownDomain);

  std::optional<Json> persistentDomain(const std::string& domain) override;
  // Throws std::invalid_argument for a domain name that cannot be a file
  // name, SafeFileError when the file cannot be written.
  void setPersistentDomain(const Json& values, const std::string& domain) override;
  std::optional<Json> object(const std::string& key) override;
  // Kept in memory until synchronize.
  void set(const Json& value, const std::string& key) override;
  bool synchronize() override;

 private:
  std::string pathOf(const std::string& domain) const;
  std::optional<Json> readDomain(const std::string& domain) const;
  void writeDomain(const Json& values, const std::string& domain);

  std::string folder_;
  std::string own_;
  std::mutex mu_;
  std::map<std::string, Json> pending_;  // guarded by mu_: own-domain keys set, not yet written
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_PREFERENCES_STORE_H_
