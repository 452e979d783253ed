/*
 * Checks the candidate list and the log line of the limits probe against in-memory values, so the
 * machine's own limits stay untouched. The report cases run the probe on a MemorySysctls and
 * compare the whole returned line, so a change of wording fails here as well.
 */
#include "QuillmereHelper/lifs_probe.h"

#include <gtest/gtest.h>

namespace qm::helper {
namespace {

TEST(LifsProbeTest, Candidates) {
  // With m = 8388608 the list is 2m, m + 4096, then m halved down to 1048576; the next half,
  // 524288, is under 1 MiB.
  EXPECT_EQ(inlineSizeCandidates(65536, {8388608, std::nullopt}),
            (std::vector<int64_t>{16777216, 8392704, 8388608, 4194304, 2097152, 1048576}));
  EXPECT_TRUE(inlineSizeCandidates(16777216, {8388608, 4194304}).empty());
  // Here m = 65536 is itself under 1 MiB, so the halving adds nothing and 131072 and 65536 + 4096
  // = 69632 remain.
  EXPECT_EQ(inlineSizeCandidates(std::nullopt, {65536}), (std::vector<int64_t>{131072, 69632}));
  EXPECT_TRUE(inlineSizeCandidates(65536, {std::nullopt, std::nullopt}).empty());
}

TEST(LifsProbeTest, ReportLines) {
  MemorySysctls raised;
  raised.values = {{kInlineIOSize, 65536}, {kMaxWriteSize, 8388608}};
  EXPECT_EQ(lifsLimitsReport(raised),
            "lifs: vfs.generic.lifs.max_inline_io_size 65536 -> 16777216; safe");

  // The first two candidates do not stick, the third (the chunk size
  // itself) does, and the chunk limit is halved below it.
  MemorySysctls lowered;
  lowered.values = {{kInlineIOSize, 65536}, {kMaxWriteSize, 16777216}};
  struct Picky final : SysctlAccess {
    MemorySysctls& inner;
    explicit Picky(MemorySysctls& m) : inner(m) {}
    std::optional<int64_t> read(const std::string& n) const override { return inner.read(n); }
    bool write(const std::string& n, int32_t v) override {
      // The refused values are 2 * 16777216 and 16777216 + 4096.
      return v == 33554432 || v == 16781312 ? false : inner.write(n, v);
    }
  } picky(lowered);
  EXPECT_EQ(lifsLimitsReport(picky),
            "lifs: vfs.generic.lifs.max_inline_io_size 65536 -> 16777216; "
            "max_write_size 16777216 -> 8388608; safe");

  MemorySysctls enough;
  enough.values = {{kInlineIOSize, 16777216}, {kMaxWriteSize, 8388608}, {kMaxSSDWriteSize, 4194304}};
  EXPECT_EQ(lifsLimitsReport(enough), "lifs: vfs.generic.lifs.max_inline_io_size 16777216 is enough");

  MemorySysctls stuck;
  stuck.values = {{kInlineIOSize, 65536}, {kMaxWriteSize, 8388608}};
  stuck.readOnly = {kInlineIOSize};
  EXPECT_EQ(lifsLimitsReport(stuck),
            "lifs: vfs.generic.lifs.max_inline_io_size 65536 -> 65536; NOT SAFE (chunks 8388608/?): "
            "non-KOIO writes on FSKit volumes stay immutable");
  // A failed raise must leave the chunk limit as it was.
  EXPECT_EQ(stuck.values[kMaxWriteSize], 8388608);

  MemorySysctls none;
  EXPECT_EQ(lifsLimitsReport(none), "lifs: vfs.generic.lifs.max_inline_io_size absent is enough");
}

}  // namespace
}  // namespace qm::helper
