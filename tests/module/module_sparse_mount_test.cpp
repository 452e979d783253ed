// mount.qntfs read-write: a file written past its end or truncated up keeps
// its gaps as holes (the sparse flag on the file and its data attribute,
// unallocated runs), so the volume's free space and the file's blocks follow
// only the bytes written.  Each case is a list of writes and truncations on
// a file of its own: it reads back through the mount, ntfscat gives the same
// bytes and ntfsinfo shows the file sparse after unmount, the checker finds
// the volume consistent, and after a remount the file's blocks are at least
// the clusters written and at most the page-cache pages written (a dirty
// page is written whole, so the holes it covers get clusters).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

namespace qm::mounttest {
namespace {

using qm::testing::RunCommand;
using qm::testing::Sha256Hex;
using qm::testing::TempDir;

constexpr int64_t kCluster = 4096;  // the fixture's cluster size
constexpr int64_t kPage = 16384;    // the driver's page-cache page
constexpr int64_t kMiB = 1 << 20;


// One step on a case's file: `length` pattern bytes written at `offset`, or
// (length 0) a truncation to `offset`.
struct Step {
  int64_t offset;
  size_t length;
};

struct SparseCase {
  const char* name;
  std::vector<Step> steps;
};

// The file a case leaves (bytes), the clusters holding written bytes, and
// the clusters of the pages written.
struct Expected {
  std::string bytes;
  std::set<int64_t> clusters;
  std::set<int64_t> page_clusters;
};

Expected Model(const SparseCase& c) {
  Expected e;
  unsigned seed = 1;
  for (const Step& s : c.steps) {
    if (s.length == 0) {
      e.bytes.resize(static_cast<size_t>(s.offset), '\0');
      const int64_t keep = (s.offset + kCluster - 1) / kCluster;
      e.clusters.erase(e.clusters.lower_bound(keep), e.clusters.end());
      e.page_clusters.erase(e.page_clusters.lower_bound(keep), e.page_clusters.end());
      continue;
    }
    const size_t end = static_cast<size_t>(s.offset) + s.length;
    if (e.bytes.size() < end) e.bytes.resize(end, '\0');
    e.bytes.replace(static_cast<size_t>(s.offset), s.length, Pattern(s.length, seed++));
    for (int64_t k = s.offset / kCluster; k <= static_cast<int64_t>(end - 1) / kCluster; ++k) e.clusters.insert(k);
    const int64_t page_end = (static_cast<int64_t>(end) + kPage - 1) / kPage * kPage;
    for (int64_t k = s.offset / kPage * kPage / kCluster; k < page_end / kCluster; ++k) e.page_clusters.insert(k);
  }
  return e;
}

void Apply(const std::string& path, const SparseCase& c) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  unsigned seed = 1;
  for (const Step& s : c.steps) {
    if (s.length == 0) {
      EXPECT_EQ(::ftruncate(fd, s.offset), 0) << c.name << ": " << std::strerror(errno);
      continue;
    }
    const std::string data = Pattern(s.length, seed++);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, s.offset + static_cast<off_t>(done));
      ASSERT_GT(n, 0) << c.name << " at " << s.offset << ": " << std::strerror(errno);
      done += static_cast<size_t>(n);
    }
  }
  EXPECT_EQ(::close(fd), 0) << c.name;
}

int64_t Allocated(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

int64_t FreeBytes(const std::string& mountpoint) {
  struct statvfs sv {};
  if (::statvfs(mountpoint.c_str(), &sv) != 0) return -1;
  return static_cast<int64_t>(sv.f_bfree) * static_cast<int64_t>(sv.f_frsize);
}

std::vector<SparseCase> Cases() {
  std::vector<SparseCase> cases = {
      // Three times the volume's size past the end.
      {"far", {{24 * kMiB, 4096}}},
      {"holes", {{0, 5000}, {3 * kMiB, 10000}, {7 * kMiB + 123, 70000}, {12 * kMiB, 1}}},
      // Part of a hole written again, once across a cluster boundary.
      {"refill", {{0, 4096}, {8 * kMiB, 4096}, {2 * kMiB + 17, 300000}, {4 * kMiB - 100, 200}}},
      // Down into a hole, then up again past the last cluster written.
      {"truncate", {{0, 8192}, {6 * kMiB, 4096}, {3 * kMiB + 5, 0}, {5 * kMiB, 0}}},
  };
  // Every other page of a hole written, from its end down: some 600 runs,
  // more than one record's mapping pairs hold.
  SparseCase frag{"fragments", {{600 * kPage, 4096}}};
  for (int64_t k = 299; k >= 0; --k) frag.steps.push_back({2 * k * kPage + 11, 100});
  cases.push_back(frag);
  return cases;
}

class SparseMountTest : public ScratchImageMountTest {};

TEST_F(SparseMountTest, WritesAndTruncationsPastTheEndLeaveHoles) {
  const std::vector<SparseCase> cases = Cases();
  int64_t written = 0, paged = 0;
  int64_t free_before = 0;
  {
    MountPoint mp(dir_, "m");
    auto m = MountQntfs(image_, mp.path(), "rw");
    ASSERT_EQ(m.exit_code, 0) << m.err;
    free_before = FreeBytes(mp.path());
    for (const SparseCase& c : cases) {
      const Expected e = Model(c);
      const int64_t clusters = static_cast<int64_t>(e.clusters.size()) * kCluster;
      const int64_t pages = static_cast<int64_t>(e.page_clusters.size()) * kCluster;
      written += clusters;
      paged += pages;
      Apply(mp / c.name, c);
      struct stat st {};
      ASSERT_EQ(::stat((mp / c.name).c_str(), &st), 0) << c.name;
      ASSERT_EQ(st.st_size, static_cast<off_t>(e.bytes.size())) << c.name;
      EXPECT_EQ(Sha256Hex(qm::testing::ReadAt(mp / c.name, 0, e.bytes.size())), Sha256Hex(e.bytes)) << c.name;
      // Allocated ahead of the last write at most, until it is given back.
      const int64_t allocated = Allocated(mp / c.name);
      EXPECT_GE(allocated, clusters) << c.name;
      EXPECT_LE(allocated, pages + 256 * 1024) << c.name;
    }
  }

  auto fsck = RunCommand({Checker(), "-n", "-f", image_});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
  for (const SparseCase& c : cases) {
    const Expected e = Model(c);
    auto cat = RunCommand({"ntfscat", "-f", image_, std::string("/") + c.name});
    EXPECT_EQ(cat.exit_code, 0) << c.name << ": " << cat.err;
    EXPECT_EQ(cat.out.size(), e.bytes.size()) << c.name;
    EXPECT_EQ(Sha256Hex(cat.out), Sha256Hex(e.bytes)) << c.name;
    auto info = RunCommand({"ntfsinfo", "-F", std::string("/") + c.name, image_});
    EXPECT_EQ(info.exit_code, 0) << c.name << ": " << info.err;
    EXPECT_NE(info.out.find("SPARSE_FILE"), std::string::npos) << c.name << "\n" << info.out;
    EXPECT_NE(info.out.find("Attribute flags:\t 0x8000"), std::string::npos) << c.name << "\n" << info.out;
  }

  // Remounted, nothing is allocated ahead any more.
  MountPoint mp(dir_, "again");
  auto m = MountQntfs(image_, mp.path());
  ASSERT_EQ(m.exit_code, 0) << m.err;
  for (const SparseCase& c : cases) {
    const Expected e = Model(c);
    const int64_t allocated = Allocated(mp / c.name);
    EXPECT_GE(allocated, static_cast<int64_t>(e.clusters.size()) * kCluster) << c.name;
    EXPECT_LE(allocated, static_cast<int64_t>(e.page_clusters.size()) * kCluster) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((mp / c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_size, static_cast<off_t>(e.bytes.size())) << c.name;
  }
  // The new records and index entries take a little besides the data (the
  // extension records of the fragmented file grow $MFT by a step).
  const int64_t used = free_before - FreeBytes(mp.path());
  EXPECT_GE(used, written);
  EXPECT_LE(used, paged + 512 * 1024);
}

}  // namespace
}  // namespace qm::mounttest
