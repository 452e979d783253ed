// Operation statistics text, code table and errno-to-code mapping.

#include "QuillmereNTFSModule/ntfs_counters.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace qm::module {
namespace {

// Checks the statistics texts line by line and the mapping from errno to code. Tests of operation
// counters build their own NTFSCounters and can expect exact values, often feeding the raw table
// directly so that the elapsed time is known. The code counters are shared by the process, so that
// test compares values before and after each call instead.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so "mount 1" is not satisfied by "unmount 1" or "mount 12", as a substring
// search would be.
bool HasLine(const std::string& text, const std::string& line) {
  for (const auto& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

TEST(NTFSCounters, FreshTableHasEverySlotAtZeroAndNoTimes) {
  NTFSCounters c;
  std::string text = c.statisticsText();
  auto lines = Lines(text);
  // 30 slot lines plus 4 prefetch lines; a slot at zero adds no time lines.
  ASSERT_EQ(lines.size(), 34u);
  for (int i = 0; i < kSlotCount; i++) EXPECT_EQ(lines[i], std::string(kSlotNames[i]) + " 0");
  EXPECT_EQ(lines[30], "prefetch_calls 0");
  EXPECT_EQ(lines[31], "prefetch_records 0");
  EXPECT_EQ(lines[32], "prefetch_reads 0");
  EXPECT_EQ(lines[33], "prefetch_ns 0");
  // "_ns " starts 8 characters into "prefetch_ns ", after the word "prefetch", so equality means
  // the first match in the text is that line.
  EXPECT_EQ(text.find("_ns "), text.find("prefetch_ns ") + 8);  // no other "_ns " line
  EXPECT_EQ(text.back(), '\n');
}

TEST(NTFSCounters, TimedSlotsShowTotalAndMaximum) {
  NTFSCounters c;
  // Slot 5 is "mount". The three times 1500, 500 and 500 add up to 2500, while the maximum stays
  // 1500.
  qntfs_count_time(c.raw(), 5, 1500);
  std::string text = c.statisticsText();
  EXPECT_TRUE(HasLine(text, "mount 1"));
  EXPECT_TRUE(HasLine(text, "mount_ns 1500"));
  EXPECT_TRUE(HasLine(text, "mount_max_ns 1500"));
  qntfs_count_time(c.raw(), 5, 500);
  qntfs_count_time(c.raw(), 5, 500);
  text = c.statisticsText();
  EXPECT_TRUE(HasLine(text, "mount 3"));
  EXPECT_TRUE(HasLine(text, "mount_ns 2500"));
  EXPECT_TRUE(HasLine(text, "mount_max_ns 1500"));
  // time() measures against the module clock.
  uint64_t start = ModuleClockNanos();
  // The elapsed time differs from run to run, so just the count is checked.
  c.time("read", start);
  EXPECT_TRUE(HasLine(c.statisticsText(), "read 1"));
}

TEST(NTFSCounters, ProbeLoadUnloadCheckAndFormatNeverShowTimes) {
  NTFSCounters c;
  for (const char* slot : {"probe", "load", "unload", "check", "format"}) {
    // time() adds 1 to the count as well, so together with count() each slot must show 2.
    c.time(slot, ModuleClockNanos());
    c.count(slot);
  }
  std::string text = c.statisticsText();
  for (const char* slot : {"probe", "load", "unload", "check", "format"}) {
    EXPECT_TRUE(HasLine(text, std::string(slot) + " 2")) << slot;
    EXPECT_EQ(text.find(std::string(slot) + "_ns"), std::string::npos) << slot;
  }
}

TEST(NTFSCounters, PrefetchSlotsPrintUnderBothNames) {
  NTFSCounters c;
  // Slots 28 and 29 are raised by index, and each value must appear under both its names. No time
  // was recorded, yet the time lines appear with 0 because the count is not zero.
  qntfs_count(c.raw(), 28);
  qntfs_count_add(c.raw(), 29, 12);
  std::string text = c.statisticsText();
  EXPECT_TRUE(HasLine(text, "sync_nowait 1"));
  EXPECT_TRUE(HasLine(text, "prefetch_calls 1"));
  EXPECT_TRUE(HasLine(text, "sync_flush 12"));
  EXPECT_TRUE(HasLine(text, "prefetch_records 12"));
  EXPECT_TRUE(HasLine(text, "sync_nowait_ns 0"));
  EXPECT_TRUE(HasLine(text, "sync_flush_max_ns 0"));
}

TEST(CodeTable, CountsCodesAndErrnos) {
  // The numbers are written out so that the test pins the platform values: 45 must count as
  // ENOTSUP, while 95, its Linux number, must count nothing.
  const struct {
    int posix;
    const char* code;  // null: counts nothing
  } cases[] = {
      {1, "MD-F134"}, {13, "MD-F134"}, {5, "MD-F112"}, {28, "MD-F132"}, {45, "MD-F149"},
      {2, nullptr},   {30, nullptr},   {0, nullptr},   {95, nullptr},
  };
  for (const auto& c : cases) {
    std::string before = codeStatisticsText();
    uint64_t n = c.code ? codeCount(c.code) : 0;
    countCode(c.posix);
    if (c.code) {
      EXPECT_EQ(codeCount(c.code), n + 1) << c.posix;
    } else {
      // Comparing the whole text shows that no code at all was raised.
      EXPECT_EQ(codeStatisticsText(), before) << c.posix;
    }
  }
  std::string before = codeStatisticsText();
  countCode("MD-X999");
  EXPECT_EQ(codeStatisticsText(), before);
  uint64_t n = codeCount("MD-F111");
  countCode("MD-F111");
  EXPECT_EQ(codeCount("MD-F111"), n + 1);
  auto lines = Lines(codeStatisticsText());
  ASSERT_EQ(lines.size(), 19u);
  // rfind with position 0 matches only at the start of the line, which leaves the count after the
  // code free.
  EXPECT_EQ(lines[0].rfind("code_MD-F101 ", 0), 0u);
  EXPECT_EQ(lines[18].rfind("code_MD-F152 ", 0), 0u);
}

}  // namespace
}  // namespace qm::module
