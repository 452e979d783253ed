// The record of the check the kernel-extension engine's mount tool makes
// when it mounts an NTFS volume, the reader of those records, and which
// engine serves a mount.
//
// The record file (the reader's rule, which binds any writer): one file per
// volume in the records folder, named by the volume UUID in canonical upper
// case; UTF-8 text of at most 4096 bytes; lines split at line feeds, empty
// lines skipped; a line counts only with exactly one "=", key and value
// trimmed of white space and line breaks; keys "time", "dirty", "journal",
// "access" exactly.  "time" is strtod grammar in the C locale (hex forms
// too), wholly consumed, finite and not negative (-0 is 0), seconds since
// 1970 UTC.  Other values must be one of the record values exactly.  The
// last valid line of a key wins; an invalid later line clears nothing.  No
// valid time, no record.
//
// Nothing here throws or logs: every failure ends in no record.
#ifndef QM_QUILLMERECORE_MOUNT_CHECK_H_
#define QM_QUILLMERECORE_MOUNT_CHECK_H_

#include <optional>
#include <string>
#include <string_view>

#include "QuillmereCore/volume_enums.h"

namespace qm::core {

struct Volume;

struct MountCheck {
  enum class Dirty : uint8_t { clean, dirty, repaired, notRepaired, forced, notChecked, unknown };
  enum class Journal : uint8_t { clean, checked, replayed, notReplayed, none };

  static constexpr size_t kMaxBytes = 4096;

  Date time;
  std::optional<Dirty> dirty;
  std::optional<Journal> journal;
  std::optional<Access> access;

  // The record the bytes of one file hold, or none.
  static std::optional<MountCheck> parse(std::string_view bytes);

  // The one-line text of the volume page; `now` is the reference date.
  std::string summary(Date now) const;

  // True exactly when dirty is notRepaired.
  bool needsAttention() const { return dirty == Dirty::notRepaired; }

  friend bool operator==(const MountCheck&, const MountCheck&) = default;
};

// "2 hours ago", "in 5 minutes", "0 seconds ago": the count of the largest
// whole unit (seconds up to years) with its full English word.
std::string relativeDescription(Date time, Date now);

// Reads the records of a folder.
class MountCheckReader {
 public:
  explicit MountCheckReader(std::string folder) : folder_(std::move(folder)) {}

  // ProductIDs::mountChecks, computed once.
  static const std::string& defaultFolder();

  const std::string& folder() const { return folder_; }

  // The record of a mounted NTFS volume whose id is a UUID, or none.
  std::optional<MountCheck> read(const Volume& volume) const;

 private:
  std::string folder_;
};

// Which engine serves a mounted volume, from the system's mount table.
struct MountedFileSystem {
  // The engine of the first entry of `mountTable` (the text of
  // /proc/self/mounts: source, mount point, type, ...) whose source is
  // "/dev/" + expectedDevice; none when there is no such entry or its type
  // belongs to no module or engine.  The mount point takes no part.
  static std::optional<FileSystemEngine> engine(std::string_view mountTable,
                                                std::string_view expectedDevice);
  // The same over the running system's table.
  static std::optional<FileSystemEngine> engine(const std::string& mountPoint,
                                                std::string_view expectedDevice);
};

}  // namespace qm::core

namespace qm::helperkit {
template <>
struct EnumTraits<core::MountCheck::Dirty> {
  static constexpr std::array<EnumCase<core::MountCheck::Dirty>, 7> kCases{{
      {core::MountCheck::Dirty::clean, "clean"},
      {core::MountCheck::Dirty::dirty, "dirty"},
      {core::MountCheck::Dirty::repaired, "repaired"},
      {core::MountCheck::Dirty::notRepaired, "not-repaired"},
      {core::MountCheck::Dirty::forced, "forced"},
      {core::MountCheck::Dirty::notChecked, "not-checked"},
      {core::MountCheck::Dirty::unknown, "unknown"},
  }};
};
template <>
struct EnumTraits<core::MountCheck::Journal> {
  static constexpr std::array<EnumCase<core::MountCheck::Journal>, 5> kCases{{
      {core::MountCheck::Journal::clean, "clean"},
      {core::MountCheck::Journal::checked, "checked"},
      {core::MountCheck::Journal::replayed, "replayed"},
      {core::MountCheck::Journal::notReplayed, "not-replayed"},
      {core::MountCheck::Journal::none, "none"},
  }};
};
}  // namespace qm::helperkit

#endif  // QM_QUILLMERECORE_MOUNT_CHECK_H_
