// The update journal: one small JSON file in which the helper records a
// self-update from its preparation to its end, read by the app to show
// progress and by the helper when it starts, to finish or undo an update
// that a restart cut short.  Only the helper writes it, as root.
//
// File form: one compact JSON object, keys sorted at every level, dates as
// timestamp text (utc_time.h).  "v" and "phase" are always written, every
// other field only when present (never null).  A new journal is exactly
// {"phase":"idle","v":1}.
//
// Reading is tolerant, key by key, so that a damaged or older file keeps
// what it can: a missing or non-integer "v" reads as 1; a missing or
// unknown "phase" as `unknown` (which counts as an update in progress); any
// other key that is missing, null or of the wrong type is absent without
// spoiling the rest, and "volumes" and "lastResult" only when the whole
// nested value decodes (update_records.h).  A file that is missing,
// unreadable, not a regular file, kMaxFileBytes or larger, not JSON or not
// an object reads as no journal.
//
// Writing replaces the file in one rename through the safe file writer
// (safe_file.h): a fresh temporary that no planted link can redirect, mode
// 0644, into a folder only root can change (made 0755 when missing).

#ifndef QM_QUILLMEREHELPERKIT_UPDATE_JOURNAL_H_
#define QM_QUILLMEREHELPERKIT_UPDATE_JOURNAL_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuillmereHelperKit/enum_table.h"
#include "QuillmereHelperKit/update_records.h"
#include "QuillmereHelperKit/utc_time.h"

namespace qm::helperkit {

struct UpdateJournal {
  enum class Phase : uint8_t {
    idle,         // no update in hand
    downloading,  // the archive is being downloaded
    verifying,    // the archive and its bundle are being checked
    staged,       // a checked bundle waits at stagedApp
    failed,       // the last attempt failed; error and errorCode say why
    freezing,     // operations stopping, NTFS volumes being unmounted
    swapping,     // the installed bundle is being exchanged
    swapped,      // the new bundle is in place; the new helper finishes
    finishing,    // volumes being mounted back, the app started again
    done,         // the update completed
    rolledBack,   // the previous version is back; its volumes still to mount
    unknown,      // the stored phase was missing or unreadable
  };

  // Whether an update is in progress in `phase`: freezing to finishing,
  // rolledBack and unknown.
  static bool isInstalling(Phase phase);

  // Files of 256 KiB or more read as no journal.
  static constexpr size_t kMaxFileBytes = 262144;
  // The one item an update archive holds once unpacked.
  static constexpr std::string_view archivedAppName = "Marrowby Drive.app";
  // The checked app bundle's name inside the staging folder.
  static constexpr std::string_view stagedName = "payload";

  // Under the path root: "/Library/Application Support/Marrowby Drive/Update"
  // and its "journal.json"; the staging folder "/Applications/.Marrowby Drive
  // Update", in which stagedName is the checked bundle (the stagedApp field).
  static const std::string& directory();
  static const std::string& path();
  static const std::string& stagingDirectory();

  int64_t v = 1;
  Phase phase = Phase::idle;
  std::optional<std::string> version;
  std::optional<int64_t> build;
  std::optional<std::string> url;
  std::optional<std::string> manifest;  // the signed release manifest text
  std::optional<std::string> stagedApp;  // path of the checked bundle
  std::optional<std::vector<UpdateVolumeRecord>> volumes;  // to mount back
  std::optional<bool> appWasRunning;
  std::optional<int64_t> previousBuild;
  std::optional<double> finishSeconds;
  std::optional<UpdateTimings> timings;
  std::optional<std::string> labHold;     // test option: pause once at this step
  std::optional<bool> labFailFinish;      // test option: fail the finish once
  std::optional<std::string> error;       // why the last attempt failed
  std::optional<std::string> errorCode;   // e.g. "rolledBack", "mountBackFailed"
  std::optional<UpdateResult> lastResult;
  std::optional<UTCSeconds> updatedAt;    // set by the caller before a write

  // The journal at `path`, or none (see above).  Never throws.
  static std::optional<UpdateJournal> read(const std::string& path);
  // The journal in `bytes`, by the same tolerant rules.
  static std::optional<UpdateJournal> decode(std::string_view bytes);
  // The file's bytes.
  std::string encoded() const;
  // Replaces the file at `path`; the old file stays whole when this fails.
  // Throws SafeFileError (with the errno where there is one).
  void write(const std::string& path) const;

  friend bool operator==(const UpdateJournal&, const UpdateJournal&) = default;
};

template <>
struct EnumTraits<UpdateJournal::Phase> {
  static constexpr std::array<EnumCase<UpdateJournal::Phase>, 12> kCases{{
      {UpdateJournal::Phase::idle, "idle"},
      {UpdateJournal::Phase::downloading, "downloading"},
      {UpdateJournal::Phase::verifying, "verifying"},
      {UpdateJournal::Phase::staged, "staged"},
      {UpdateJournal::Phase::failed, "failed"},
      {UpdateJournal::Phase::freezing, "freezing"},
      {UpdateJournal::Phase::swapping, "swapping"},
      {UpdateJournal::Phase::swapped, "swapped"},
      {UpdateJournal::Phase::finishing, "finishing"},
      {UpdateJournal::Phase::done, "done"},
      {UpdateJournal::Phase::rolledBack, "rolledBack"},
      {UpdateJournal::Phase::unknown, "unknown"},
  }};
  static constexpr UpdateJournal::Phase kUnknownCase = UpdateJournal::Phase::unknown;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_UPDATE_JOURNAL_H_
