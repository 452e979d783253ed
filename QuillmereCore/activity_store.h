// The activity list on disk: one compact JSON array of ActivityRecord, oldest
// first, in the user's data folder.  Saves keep the last 200 records, scrub
// personal path parts from the texts, cut each output to its last 8192
// UTF-8 bytes and replace the file atomically; a file that cannot be read is
// set aside as "<name>.bad" and reads as empty.  No state besides the file's
// path; synchronous calls on the caller's thread.
#ifndef QM_QUILLMERECORE_ACTIVITY_STORE_H_
#define QM_QUILLMERECORE_ACTIVITY_STORE_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereCore/core_types.h"
#include "QuillmereHelperKit/json_record.h"

namespace qm::core {

struct ActivityRecord {
  UUID id;
  std::optional<std::string> kind;
  std::string volumeName;
  std::string title;
  // Whole seconds: the file keeps no fraction, and seconds reach the
  // timestamp's years 0000 to 9999 (nanosecond time points end in 2262).
  std::chrono::sys_seconds started;
  std::optional<std::string> status;
  std::optional<std::string> summary;
  std::optional<int32_t> exitCode;
  std::optional<std::string> code;
  std::optional<std::string> output;

  Json toJSON() const;
  static ActivityRecord fromJSON(const Json& value);  // throws DecodeError
  friend bool operator==(const ActivityRecord&, const ActivityRecord&) = default;
};

class ActivityStore {
 public:
  static constexpr size_t maxEntries = 200;
  static constexpr size_t maxOutputBytes = 8192;
  // A file bigger than this is not read (it is set aside like a damaged
  // one): 200 records cannot honestly grow to it.
  static constexpr size_t kMaxFileBytes = 64u << 20;

  explicit ActivityStore(std::string path) : path_(std::move(path)) {}

  // $XDG_DATA_HOME (or ~/.local/share) + "/Marrowby Drive/activity.json".
  static std::string defaultPath();

  const std::string& path() const { return path_; }

  std::vector<ActivityRecord> load() const;
  // Throws std::system_error (folder), or helperkit::SafeFileError (write).
  void save(const std::vector<ActivityRecord>& records) const;
  void clear() const;

  // Volume folders after their name and account folders become "…"/"~".
  static std::string scrub(std::string_view text);
  // The last at most `bytes` bytes of the UTF-8 text, on a character start.
  static std::string tail(std::string_view text, size_t bytes);
  static ActivityRecord sanitized(const ActivityRecord& record);

 private:
  std::string path_;
};

}  // namespace qm::core

#endif  // QM_QUILLMERECORE_ACTIVITY_STORE_H_
