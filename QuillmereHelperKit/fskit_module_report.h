// The helper's record of whether the NTFS module is enabled in a user's
// FSKit settings, as the app last reported it, kept in a small JSON file so
// that the helper has the answer without the app.  Only the helper writes
// and reads the file, as root.
//
// File form: {"uid":501,"enabled":true,"at":"2025-03-01T09:30:00Z"},
// compact, all three keys required.  A file that is missing, unreadable,
// not a regular file, over kMaxFileBytes, or holds anything else (a missing
// key, a wrong type, a uid outside 0 to 4294967295, a date not in the
// timestamp form) reads as no report.  Writing goes through the safe file
// writer: mode 0644, into a folder only root can change (made 0755 when
// missing), never through a planted link.

#ifndef QM_QUILLMEREHELPERKIT_FSKIT_MODULE_REPORT_H_
#define QM_QUILLMEREHELPERKIT_FSKIT_MODULE_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/utc_time.h"

namespace qm::helperkit {

struct FSKitModuleReport {
  // The report is a few dozen bytes; anything larger is not one.
  static constexpr size_t kMaxFileBytes = 65536;

  // "/Library/Application Support/Marrowby Drive/fskit-module.json" under
  // the path root.
  static const std::string& path();

  uint32_t uid = 0;  // the reporting peer's user id, from its credentials
  bool enabled = false;
  UTCSeconds at;     // when the helper recorded the report

  // Throws SafeFileError; the old report then stays.
  void write(const std::string& path) const;
  // The report at `path`, or none; never throws.
  static std::optional<FSKitModuleReport> read(const std::string& path);

  Json toJSON() const;
  static FSKitModuleReport fromJSON(const Json& value);
  friend bool operator==(const FSKitModuleReport&, const FSKitModuleReport&) = default;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_FSKIT_MODULE_REPORT_H_
