// Memory that runs out is never taken for damage on the disk: a check is run
// again and again through the library entry point, with the first, second,
// third ... allocation failing in turn, until a run meets no failure.  Every
// run that met one ends with status 8 (or, where the code can do without the
// memory, exactly as the undisturbed run), and every line it printed before
// stopping is a line the undisturbed run prints as well: no finding is made
// up, no record is declared corrupt, nothing is written.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/testing/fsck_test_host.h"
#include "platform/blockdev/blockdev.h"
#include "tests/support/test_support.h"

#ifdef QM_TEST_CHANNEL
// Every allocation of this program goes through the checker's failure
// counter while a test arms it (fsck_alloc_fail_at).  The operators below
// take their memory from malloc, so free is the matching release (the
// compiler cannot see that once it inlines them).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = fsck_alloc_should_fail() ? nullptr : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return fsck_alloc_should_fail() ? nullptr : std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif

namespace {

// The host device: the platform's memory device, whose transfers allocate
// nothing; the lines go to a fixed table, so that collecting them allocates
// nothing either.
struct Host {
  std::unique_ptr<qm::blockdev::MemoryDevice> mem = std::make_unique<qm::blockdev::MemoryDevice>(0);
  Host() = default;
  Host(const Host& other) : mem(std::make_unique<qm::blockdev::MemoryDevice>(other.mem->bytes())) {}
  uint8_t* bytes() { return mem->data(); }
  uint64_t size() const { return mem->Size(); }
  void* ctx() { return fsck_test_host_ctx(mem.get()); }
};

constexpr int kMaxLines = 2048;
char g_lines[kMaxLines][160];
int g_count = 0;
void Collect(void*, const char* line) {
  if (g_count < kMaxLines) snprintf(g_lines[g_count++], sizeof g_lines[0], "%s", line);
}

std::vector<std::string> Lines() {
  std::vector<std::string> v;
  for (int i = 0; i < g_count; i++) v.emplace_back(g_lines[i]);
  return v;
}

int Check(Host* h) {
  g_count = 0;
  return quillmere_check(h->ctx(), fsck_test_host_io, nullptr, h->size(), 512, "vol", 'n', 1, Collect, nullptr);
}

// Runs the check with allocation n failing; *hit tells whether it failed.
int CheckFailing(Host* h, uint64_t n, bool* hit) {
#ifdef QM_TEST_CHANNEL
  fsck_alloc_count = 0;
  fsck_alloc_fail_at = n;
  int status = Check(h);
  fsck_alloc_fail_at = 0;
  *hit = fsck_alloc_count >= n;
  return status;
#else
  (void)n;
  *hit = false;
  return Check(h);
#endif
}

// Every allocation of one check fails in turn; answers the number of runs.
uint64_t FailEveryAllocation(Host* h, const char* what) {
  const std::vector<uint8_t> image = h->mem->bytes();
  const int clean_status = Check(h);
  const std::vector<std::string> clean = Lines();
  const std::set<std::string> allowed(clean.begin(), clean.end());
  const std::set<std::string> failure_lines = {"fsck_quillmere: out of memory",
                                               "fsck_quillmere: analysis failed",
                                               "** vol: cannot read an NTFS volume."};
  uint64_t n = 1;
  for (;; n++) {
    bool hit = false;
    int status = CheckFailing(h, n, &hit);
    std::vector<std::string> lines = Lines();
    if (!hit) {
      EXPECT_EQ(status, clean_status) << what;
      EXPECT_EQ(lines, clean) << what;
      break;
    }
    // A failure the code can do without (stable_sort falls back to sorting
    // in place) changes nothing at all; any other ends the run with 8.
    if (status == clean_status && lines == clean) continue;
    EXPECT_EQ(status, 8) << what << ": allocation " << n;
    for (const std::string& l : lines)
      EXPECT_TRUE(allowed.count(l) || failure_lines.count(l))
          << what << ": allocation " << n << " failing printed \"" << l << "\"";
    EXPECT_TRUE(h->mem->bytes() == image) << what << ": allocation " << n;
    if (testing::Test::HasFailure()) break;
  }
  return n;
}

bool Load(const char* image, Host* h) {
  std::string p = qm::testing::FixturePath(image);
  if (!std::filesystem::exists(p)) return false;
  std::string b = qm::testing::ReadFile(p);
  h->mem = std::make_unique<qm::blockdev::MemoryDevice>(std::vector<uint8_t>(b.begin(), b.end()));
  return true;
}

TEST(FsckAllocTest, EveryAllocationFailingEndsTheCheckWithEightAndNoFinding) {
#ifndef QM_TEST_CHANNEL
  GTEST_SKIP() << "allocation failures are injected in builds made for testing only";
#endif
  Host h;
  if (!Load("plain", &h)) GTEST_SKIP() << "fixture images not built";
  uint64_t runs = FailEveryAllocation(&h, "clean volume");
  EXPECT_GT(runs, 20u);  // the loop went through the whole check

  // The same with damage: a record of the root directory's files whose
  // $STANDARD_INFORMATION has a type nobody defines, and a cleared bit in
  // the $MFT bitmap.  The findings come only from the damage.
  fsck_volume vol;
  ASSERT_EQ(fsck_vol_open_host(&vol, h.ctx(), fsck_test_host_io, nullptr, h.size(), 512, 1), 0);
  ASSERT_EQ(fsck_vol_load(&vol), 0);
  std::vector<uint8_t> rec(vol.record_size);
  uint64_t off = 0;
  bool forged = false;
  for (uint64_t n = 24; n < vol.record_count && !forged; n++) {
    if (fsck_mft_read_record(&vol, n, rec.data(), 1) != 0 || memcmp(rec.data(), "FILE", 4) != 0) continue;
    if (!(fsck_rec_flags(rec.data()) & MFT_RECORD_IN_USE)) continue;
    // Record n lies in the first run of $MFT on this small volume.
    off = static_cast<uint64_t>(vol.mft_lcn) * vol.cluster_size + n * vol.record_size;
    uint32_t ao = fsck_rec_attrs_ofs(rec.data());
    ASSERT_EQ(ntfs_get_le32(h.bytes() + off + ao), AT_STANDARD_INFORMATION);
    ntfs_put_le32(h.bytes() + off + ao, 0x1000);
    forged = true;
  }
  fsck_vol_close(&vol);
  ASSERT_TRUE(forged);
  Host damaged = h;
  ASSERT_EQ(Check(&damaged), 4);
  FailEveryAllocation(&damaged, "damaged volume");
}

}  // namespace
