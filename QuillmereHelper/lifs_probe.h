// The start-up probe of the limits for user-space file systems: the inline
// I/O limit ("vfs.generic.lifs.max_inline_io_size") must exceed the write
// chunk limits ("max_write_size", "max_ssd_write_size"), or large writes to
// FSKit volumes are not written inline.  The probe raises the inline limit
// to the first candidate that sticks, lowers the chunk limits to half of
// it where that helps, and reports the outcome in one log line.
//
// On Linux the three values live where the project's FSKit stand-in reads
// them: one decimal file per name in a folder (FileSysctls); tests use
// MemorySysctls.  Unreadable values count as absent, refused writes leave
// the old value; the probe never fails.

#ifndef QM_QUILLMEREHELPER_LIFS_PROBE_H_
#define QM_QUILLMEREHELPER_LIFS_PROBE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::helper {

inline constexpr const char* kInlineIOSize = "vfs.generic.lifs.max_inline_io_size";
inline constexpr const char* kMaxWriteSize = "vfs.generic.lifs.max_write_size";
inline constexpr const char* kMaxSSDWriteSize = "vfs.generic.lifs.max_ssd_write_size";

class SysctlAccess {
 public:
  virtual ~SysctlAccess() = default;
  virtual std::optional<int64_t> read(const std::string& name) const = 0;
  // Sets a 4-byte value; false when refused.
  virtual bool write(const std::string& name, int32_t value) = 0;
};

class MemorySysctls final : public SysctlAccess {
 public:
  std::map<std::string, int64_t> values;
  std::set<std::string> readOnly;
  std::optional<int64_t> read(const std::string& name) const override;
  bool write(const std::string& name, int32_t value) override;
};

class FileSysctls final : public SysctlAccess {
 public:
  explicit FileSysctls(std::string folder) : folder_(std::move(folder)) {}
  std::optional<int64_t> read(const std::string& name) const override;
  bool write(const std::string& name, int32_t value) override;

 private:
  std::string folder_;
};

// 2m, m + 4096, then m, m/2, ... while at least 1 MiB (m the largest write
// size), keeping those of at least `current` (above 0 without one).
std::vector<int64_t> inlineSizeCandidates(std::optional<int64_t> current,
                                          const std::vector<std::optional<int64_t>>& writeSizes);

// Adjusts the limits and returns the log line (without the date).
std::string lifsLimitsReport(SysctlAccess& sysctls);

}  // namespace qm::helper

#endif  // QM_QUILLMEREHELPER_LIFS_PROBE_H_
