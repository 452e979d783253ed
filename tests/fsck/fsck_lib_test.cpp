// The checker's library entry point over a volume reached through host I/O
// callbacks (as the file-system module calls it): every line reaches the
// line callback, the last one included; modes it does not serve answer 8
// without a line; a hibernation discard writes through the host.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fsck/fsck_check.h"
#include "tests/support/test_support.h"

namespace {

struct Host {
  std::string bytes;
  int writes = 0;
  int flushes = 0;
  static int io(void* ctx, int kind, uint64_t off, void* buf, uint64_t len) {
    auto* h = static_cast<Host*>(ctx);
    if (off > h->bytes.size() || len > h->bytes.size() - off) return 5;
    if (kind == 0) {
      memcpy(buf, h->bytes.data() + off, len);
    } else {
      memcpy(h->bytes.data() + off, buf, len);
      h->writes++;
    }
    return 0;
  }
  static int flush(void* ctx) {
    static_cast<Host*>(ctx)->flushes++;
    return 0;
  }
};

std::vector<std::string> g_lines;
void Collect(void*, const char* line) { g_lines.emplace_back(line); }

bool Load(const char* image, Host* h) {
  std::string p = qm::testing::FixturePath(image);
  if (!std::filesystem::exists(p)) return false;
  h->bytes = qm::testing::ReadFile(p);
  return true;
}

int Check(Host* h, char mode, int force) {
  g_lines.clear();
  return quillmere_check(h, Host::io, Host::flush, h->bytes.size(), 512, "vol", mode, force,
                         Collect, nullptr);
}

TEST(FsckLibTest, ReadOnlyModesDeliverEveryLine) {
  Host h;
  if (!Load("plain", &h)) GTEST_SKIP() << "fixture images not built";
  EXPECT_EQ(Check(&h, 'q', 0), 0);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], "** vol: volume is clean; $LogFile: empty.");

  EXPECT_EQ(Check(&h, 'n', 1), 0);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(g_lines.front().rfind("** vol: NTFS 3.1, 4096-byte clusters, ", 0), 0u) << g_lines.front();
  EXPECT_EQ(g_lines.back(), "** The volume appears to be consistent.");

  EXPECT_EQ(Check(&h, 'W', 0), 0);
  EXPECT_EQ(g_lines.back(), "** Windows hibernation: not hibernated.");
  EXPECT_EQ(h.writes, 0);
  EXPECT_EQ(h.flushes, 0);
}

TEST(FsckLibTest, UnservedModesAndUnreadableVolumesAnswerEight) {
  Host h;
  if (!Load("plain", &h)) GTEST_SKIP() << "fixture images not built";
  for (char mode : {'J', 'j', 'D', 'x', '\0'}) {
    EXPECT_EQ(Check(&h, mode, 0), 8) << mode;
    EXPECT_TRUE(g_lines.empty()) << mode;
  }
  Host blank;
  blank.bytes.assign(1 << 20, '\0');
  EXPECT_EQ(Check(&blank, 'n', 1), 8);
  ASSERT_FALSE(g_lines.empty());
  EXPECT_EQ(g_lines.back(), "** vol: cannot read an NTFS volume.");
}

TEST(FsckLibTest, DirtyVolumeAnswersThreeToQ) {
  Host h;
  if (!Load("plain", &h)) GTEST_SKIP() << "fixture images not built";
  fsck_volume vol;
  ASSERT_EQ(vol_open_host(&vol, &h, Host::io, Host::flush, h.bytes.size(), 512, 0), 0);
  ASSERT_EQ(vol_load(&vol), 0);
  ASSERT_EQ(volume_flags_write(&vol, 1), 0);
  vol_close(&vol);
  EXPECT_EQ(Check(&h, 'q', 0), 3);
  EXPECT_EQ(g_lines.back(), "** vol: volume is dirty; $LogFile: empty.");
}

TEST(FsckLibTest, HibernationIsDiscardedThroughTheHost) {
  Host h;
  if (!Load("hiber", &h)) GTEST_SKIP() << "fixture images not built";
  EXPECT_EQ(Check(&h, 'W', 0), 3);
  EXPECT_EQ(g_lines.back(), "** Windows hibernation: hibernated.");
  EXPECT_EQ(Check(&h, 'H', 0), 0);
  EXPECT_GT(h.writes, 0);
  EXPECT_GT(h.flushes, 0);
  EXPECT_EQ(Check(&h, 'W', 0), 0);
}

}  // namespace
