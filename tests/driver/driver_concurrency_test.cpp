// Lookups, listings (with and without status), reads and attribute reads of
// one mounted volume from 8 threads at once give what they give from one thread (and, under
// ThreadSanitizer, no data race).

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "platform/errno/qerrno.h"
#include "tests/support/test_support.h"

namespace {

int Collect(void* ctx, const char* name, uint8_t, uint64_t) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(name);
  return 0;
}

int CollectStatus(void* ctx, const char* name, uint8_t type, const kvfs_attr* a) {
  std::string line = std::string(name) + " " + std::to_string(type);
  if (a != nullptr) {
    line += " " + std::to_string(a->fileid) + " " + std::to_string(a->size) + " " + std::to_string(a->nlink) +
            " " + std::to_string(a->mtime.sec) + " " + std::to_string(a->mode);
  }
  static_cast<std::vector<std::string>*>(ctx)->push_back(line);
  return 0;
}

struct Snapshot {
  std::vector<std::string> listing;  // dir2000
  std::vector<std::string> status;   // dir2000, with every entry's status
  std::vector<std::string> names;    // names/unicode
  std::string text;                  // compressed/text.txt
  std::string big;                   // plain/size-1048589.bin, the first 256 KiB
  uint64_t big_size = 0;
};

std::string ReadAll(vnode* vp, uint64_t limit) {
  kvfs_attr a{};
  if (kvfs_getattr(vp, &a) != 0) return "<getattr>";
  std::string data(std::min<uint64_t>(a.size, limit), '\0');
  uint64_t off = 0;
  while (off < data.size()) {
    uint64_t done = 0;
    if (kvfs_read(vp, off, data.data() + off, data.size() - off, &done) != 0 || done == 0) return "<read>";
    off += done;
  }
  return data;
}

int Take(kvfs* h, const std::string& path, Snapshot* s) {
  vnode* vp = nullptr;
  int err = kvfs_namei(h, path.c_str(), &vp);
  if (err) return err;
  if (path == "dir2000") err = kvfs_readdir(vp, Collect, &s->listing);
  if (path == "dir2000" && err == 0) err = kvfs_readdir_attr(vp, CollectStatus, &s->status);
  if (path == "names/unicode") err = kvfs_readdir(vp, Collect, &s->names);
  if (path == "compressed/text.txt") s->text = ReadAll(vp, UINT64_MAX);
  if (path == "plain/size-1048589.bin") {
    s->big = ReadAll(vp, 256 * 1024);
    kvfs_attr a{};
    err = kvfs_getattr(vp, &a);
    s->big_size = a.size;
  }
  kvfs_put(vp);
  return err;
}

const char* const kPaths[] = {"dir2000", "names/unicode", "compressed/text.txt", "plain/size-1048589.bin"};

TEST(DriverConcurrencyTest, EightThreadsSeeWhatOneSees) {
  kvfs_set_fatal_mode(1);
  kvfs* h = nullptr;
  ASSERT_EQ(kvfs_mount(qm::testing::FixturePath("rich").c_str(), 0, &h), 0);
  Snapshot want;
  for (const char* p : kPaths) ASSERT_EQ(Take(h, p, &want), 0) << p;
  ASSERT_EQ(want.listing.size(), 2002u);
  ASSERT_EQ(want.status.size(), 2000u);
  ASSERT_EQ(want.text.size(), 300000u);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; round++) {
        Snapshot got;
        // Each thread takes the paths in its own order.
        for (size_t i = 0; i < std::size(kPaths); i++) {
          const char* p = kPaths[(i + static_cast<size_t>(t + round)) % std::size(kPaths)];
          if (Take(h, p, &got) != 0) failures++;
        }
        // Single lookups in the 2000-entry directory meanwhile.
        vnode* vp = nullptr;
        const std::string name = "dir2000/entry-" + std::to_string(1000 + t * 100 + round) + ".txt";
        if (kvfs_namei(h, name.c_str(), &vp) != 0) failures++;
        kvfs_put(vp);
        if (got.listing != want.listing || got.status != want.status || got.names != want.names || got.text != want.text ||
            got.big != want.big || got.big_size != want.big_size) {
          failures++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(kvfs_unmount(h, 0), 0);
}

}  // namespace
