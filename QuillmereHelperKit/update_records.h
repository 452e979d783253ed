// The records of a self-update as it passes between the helper and the app:
// a volume the update took down, why an update had to stop (with the
// sentence the user sees), the report of a freeze or its rehearsal, the
// offer of a release, and how the last update ended.  They travel in helper
// events (the freeze report) and in the update journal (update_journal.h).
//
// Each record is one JSON object keyed by its field names.  An optional
// field is written only when present; a list is written even when empty.
// Decoding is strict per record (a missing required field, or any field of
// the wrong type, fails the record; null counts as missing), except that an
// enumeration text that names no case reads as `unknown`.  The only date,
// UpdateResult::at, is the shared model's timestamp text (utc_time.h): the
// journal is the one document that carries a result.

#ifndef QM_QUILLMEREHELPERKIT_UPDATE_RECORDS_H_
#define QM_QUILLMEREHELPERKIT_UPDATE_RECORDS_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "QuillmereHelperKit/json_record.h"
#include "QuillmereHelperKit/utc_time.h"

namespace qm::helperkit {

// Elapsed seconds of named steps; readers treat the names as opaque.
using UpdateTimings = std::map<std::string, double>;

struct UpdateVolumeRecord {
  std::string device;  // BSD name without "/dev/", such as disk4s1
  std::string path;    // the mount point it had, such as /Volumes/Data
  bool readOnly = false;
  std::optional<std::string> volumeUUID;
  // The NTFS serial number as 16 upper-case hexadecimal digits.
  std::optional<std::string> serial;

  // The last component of `path` ("Data" for /Volumes/Data).
  std::string name() const;

  Json toJSON() const;
  static UpdateVolumeRecord fromJSON(const Json& value);
  friend bool operator==(const UpdateVolumeRecord&, const UpdateVolumeRecord&) = default;
};

struct UpdateStop {
  enum class Reason : uint8_t {
    helperBusy,
    filesOpen,
    activity,
    imageAttached,
    unmountRefused,
    mountBackFailed,
    moduleDisabled,
    unknown,  // only read, never made: a reason this version does not know
  };

  Reason reason = Reason::unknown;
  std::optional<std::string> volume;  // display name of the volume concerned
  // Programs holding files open on the volume, or the one disk image
  // attached from it.
  std::vector<std::string> holders;
  std::string message;  // the whole sentence shown to the user

  // Another operation is running.
  static const UpdateStop& helperBusy();
  // Programs hold files open on `volume`; `refused` when the unmount itself
  // was refused (same sentence, reason unmountRefused).
  static UpdateStop filesOpen(const std::string& volume, std::vector<std::string> holders,
                              bool refused);
  static UpdateStop activity(const std::string& volume);
  static UpdateStop imageAttached(const std::string& volume, const std::string& image);
  static UpdateStop mountBackFailed(const std::vector<std::string>& volumes);
  static UpdateStop moduleDisabled(const std::vector<std::string>& volumes);

  Json toJSON() const;
  static UpdateStop fromJSON(const Json& value);
  friend bool operator==(const UpdateStop&, const UpdateStop&) = default;
};

template <>
struct EnumTraits<UpdateStop::Reason> {
  static constexpr std::array<EnumCase<UpdateStop::Reason>, 8> kCases{{
      {UpdateStop::Reason::helperBusy, "helperBusy"},
      {UpdateStop::Reason::filesOpen, "filesOpen"},
      {UpdateStop::Reason::activity, "activity"},
      {UpdateStop::Reason::imageAttached, "imageAttached"},
      {UpdateStop::Reason::unmountRefused, "unmountRefused"},
      {UpdateStop::Reason::mountBackFailed, "mountBackFailed"},
      {UpdateStop::Reason::moduleDisabled, "moduleDisabled"},
      {UpdateStop::Reason::unknown, "unknown"},
  }};
  static constexpr UpdateStop::Reason kUnknownCase = UpdateStop::Reason::unknown;
};

// The outcome of freezing before a swap, or of rehearsing it.
struct UpdateFreezeReport {
  bool ok = false;  // the freeze went (or would go) through
  std::optional<UpdateStop> stop;  // why not, when ok is false
  std::vector<UpdateVolumeRecord> volumes;  // unmounted, or to be
  UpdateTimings timings;

  Json toJSON() const;
  static UpdateFreezeReport fromJSON(const Json& value);
  friend bool operator==(const UpdateFreezeReport&, const UpdateFreezeReport&) = default;
};

// A release that can be fetched and staged.
struct UpdateOffer {
  std::string version;
  int64_t build = 0;
  std::string url;       // of its update archive
  std::string manifest;  // its signed release manifest text

  Json toJSON() const;
  static UpdateOffer fromJSON(const Json& value);
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// How the last update ended.
struct UpdateResult {
  enum class Outcome : uint8_t { done, failed, unknown };

  Outcome outcome = Outcome::unknown;
  std::optional<std::string> version;
  std::optional<int64_t> build;
  std::optional<std::string> message;  // user-facing sentence
  std::optional<std::string> code;     // machine-readable failure name
  std::optional<UpdateTimings> timings;
  std::optional<std::vector<UpdateVolumeRecord>> notBack;  // not mounted again
  UTCSeconds at;

  Json toJSON() const;
  static UpdateResult fromJSON(const Json& value);
  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

template <>
struct EnumTraits<UpdateResult::Outcome> {
  static constexpr std::array<EnumCase<UpdateResult::Outcome>, 3> kCases{{
      {UpdateResult::Outcome::done, "done"},
      {UpdateResult::Outcome::failed, "failed"},
      {UpdateResult::Outcome::unknown, "unknown"},
  }};
  static constexpr UpdateResult::Outcome kUnknownCase = UpdateResult::Outcome::unknown;
};

}  // namespace qm::helperkit

#endif  // QM_QUILLMEREHELPERKIT_UPDATE_RECORDS_H_
