// Directory prefetch, cache tuning, the cache statistics text, and the
// device and memory benchmarks.

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "QuillmereNTFSModule/ntfs_bench.h"
#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_session.h"
#include "QuillmereNTFSModule/testing/fake_device.h"
#include "QuillmereNTFSModule/testing/volume_fixture.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "tests/support/test_support.h"

namespace qm::module {
namespace {

constexpr uint32_t kCalls = 28, kRecords = 29, kReads = 30;

std::shared_ptr<NTFSSession> Session(const std::string& image) {
  auto r = NTFSSession::Open(fakes::OpenImage(image));
  EXPECT_NE(r.session, nullptr) << r.error;
  return r.session;
}

// The fields of a device benchmark's line, or nothing when it is not one.
struct BenchLine {
  std::string mode;
  int kib, count, failed;
};
std::optional<BenchLine> ParseBench(const std::string& s) {
  char mode[64];
  int kib, count, failed, used = 0;
  double mean, lo, hi;
  if (std::sscanf(s.c_str(), "mode %63s kib %d count %d failed %d mean_us %lf min_us %lf max_us %lf\n%n",
                  mode, &kib, &count, &failed, &mean, &lo, &hi, &used) != 7 ||
      static_cast<size_t>(used) != s.size() || s.back() != '\n') {
    return std::nullopt;
  }
  return BenchLine{mode, kib, count, failed};
}

uint64_t Slot(NTFSCounters& c, uint32_t slot) { return qntfs_count_get(c.raw(), slot); }

bool Cached(NTFSSession& s, uint64_t record) {
  uint64_t off = 0;
  EXPECT_EQ(ntfs_rd_mft_record_offset(s.core(), record, &off), 0);
  return qntfs_cached(s.source(), off - off % 4096, 4096) != 0;
}

uint64_t RecordOffset(NTFSSession& s, uint64_t record) {
  uint64_t off = 0;
  EXPECT_EQ(ntfs_rd_mft_record_offset(s.core(), record, &off), 0);
  return off;
}

TEST(PrefetchTest, RecordsOfOneBlockMakeOneRead) {
  auto s = Session("rich");
  ASSERT_NE(s, nullptr);
  NTFSCounters c;
  // Records 1000..1003 (1 KiB each) share one 4 KiB block.
  const bool cached = Cached(*s, 1000);
  s->prefetchRecords({1000, 1001, 1002, 1003 | (3ull << 48)}, c);
  EXPECT_EQ(Slot(c, kCalls), 1u);
  EXPECT_EQ(Slot(c, kRecords), 4u);
  EXPECT_EQ(Slot(c, kReads), cached ? 0u : 1u);
  EXPECT_TRUE(Cached(*s, 1003));
  // All cached now: counted as a call, no device read.
  s->prefetchRecords({1000, 1001}, c);
  EXPECT_EQ(Slot(c, kCalls), 2u);
  EXPECT_EQ(Slot(c, kRecords), 6u);
  EXPECT_EQ(Slot(c, kReads), cached ? 0u : 1u);
}

// bigdir's 56,000 files give it an $MFT of tens of megabytes.
TEST(PrefetchTest, SpreadRecordsAreReadInParallelRanges) {
  auto s = Session("bigdir");
  ASSERT_NE(s, nullptr);
  NTFSCounters c;
  std::vector<uint64_t> refs;
  uint64_t uncached = 0;
  for (uint64_t k = 0; k < 40; ++k) {
    uint64_t record = 400 + 80 * k;  // 80 KiB apart: never merged
    refs.push_back(record);
    uncached += !Cached(*s, record);
  }
  ASSERT_GT(uncached, 16u);
  s->prefetchRecords(refs, c);
  EXPECT_EQ(Slot(c, kReads), uncached);
  for (uint64_t r : refs) EXPECT_TRUE(Cached(*s, r)) << r;
  EXPECT_FALSE(Cached(*s, 404));  // in no gap that was read

  // Switched off: nothing is counted or read.
  s->prefetchOn = false;
  s->prefetchRecords({20000, 20001}, c);
  EXPECT_EQ(Slot(c, kCalls), 1u);
  EXPECT_FALSE(Cached(*s, 20000));
}

// Records a short gap apart (one directory's files) are read with the gap,
// in one read; the host is told to read on past the last of them, within
// its $MFT extent, for the listings that come next.
TEST(PrefetchTest, CloseRecordsAreReadTogetherAndTheHostReadsOn) {
  auto dev = std::make_shared<fakes::CountingDevice>(fakes::OpenImage("bigdir"));
  auto r = NTFSSession::Open(dev);
  ASSERT_NE(r.session, nullptr) << r.error;
  NTFSSession& s = *r.session;
  const uint64_t base = 10000;
  const uint64_t extentEnd = qntfs_cache_mft_extent_end(s.cache(), RecordOffset(s, base));
  ASSERT_GT(extentEnd, RecordOffset(s, base) + (1u << 20));
  NTFSCounters c;
  std::vector<uint64_t> refs;
  for (uint64_t k = 0; k < 10; ++k) refs.push_back(base + 8 * k);  // 8 KiB apart
  for (uint64_t rec = base; rec < base + 80; ++rec) ASSERT_FALSE(Cached(s, rec)) << rec;
  const size_t hinted = dev->hints().size();
  s.prefetchRecords(refs, c);
  EXPECT_EQ(Slot(c, kReads), 1u);
  EXPECT_TRUE(Cached(s, base + 4));   // in a gap
  EXPECT_FALSE(Cached(s, base + 80));  // past the last record's block: for the host to read
  auto hints = dev->hints();
  ASSERT_EQ(hints.size(), hinted + 1);
  EXPECT_EQ(hints.back().first, RecordOffset(s, base + 76));
  EXPECT_EQ(hints.back().second, NTFSSession::kRecordReadAheadBytes);

  // Near the extent's end the hint stops there; at its end there is none.
  const uint64_t records = (extentEnd - RecordOffset(s, base)) / 1024;  // records of 1 KiB
  s.prefetchRecords({base + records - 100}, c);
  hints = dev->hints();
  ASSERT_EQ(hints.size(), hinted + 2);
  EXPECT_EQ(hints.back().first + hints.back().second, extentEnd);
  EXPECT_LT(hints.back().second, NTFSSession::kRecordReadAheadBytes);
  s.prefetchRecords({base + records - 1}, c);
  EXPECT_EQ(dev->hints().size(), hinted + 2);

  // No $MFT extent holds an offset outside $MFT.
  EXPECT_EQ(qntfs_cache_mft_extent_end(s.cache(), 0), 0u);
}

// A listing of names reads its records into its own buffer: each record's
// bytes are the device's at its offset, nothing enters the cache; a record
// whose block is cached is left to the cache (no bytes), and what does not
// fit in the buffer is prefetched into the cache instead.
TEST(PrefetchTest, AListingOfNamesReadsItsRecordsIntoItsOwnBuffer) {
  auto s = Session("bigdir");
  ASSERT_NE(s, nullptr);
  NTFSCounters c;
  const uint32_t rs = s->info().record_size;
  auto device = [&](uint64_t record) {
    std::vector<uint8_t> b(rs);
    EXPECT_EQ(s->device()->read(RecordOffset(*s, record), b.data(), rs), 0);
    return b;
  };
  const uint64_t base = 20000;
  ASSERT_FALSE(Cached(*s, base + 8));
  std::vector<uint8_t> cached(rs);
  qntfs_exact_begin();  // one block cached, no read-on
  ASSERT_EQ(qntfs_read(s->source(), RecordOffset(*s, base + 8), cached.data(), rs), 0);
  qntfs_exact_end();
  ASSERT_FALSE(Cached(*s, base + 12));
  ASSERT_TRUE(Cached(*s, base + 8));
  std::vector<uint64_t> refs;
  for (uint64_t k = 0; k < 20; ++k) refs.push_back(base + 3 * k);
  {
    NTFSSession::ListingReads reads;
    s->readListingRecords(refs, c, &reads);
    ASSERT_EQ(reads.bytes.size(), refs.size());
    EXPECT_EQ(Slot(c, kCalls), 1u);
    EXPECT_EQ(Slot(c, kRecords), refs.size());
    EXPECT_EQ(Slot(c, kReads), 2u);  // the pieces before and after the cached block
    for (size_t i = 0; i < refs.size(); ++i) {
      SCOPED_TRACE(refs[i]);
      if (refs[i] / 4 == (base + 8) / 4) {
        EXPECT_EQ(reads.bytes[i], nullptr);  // in the cached block
        continue;
      }
      ASSERT_NE(reads.bytes[i], nullptr);
      EXPECT_EQ(std::vector<uint8_t>(reads.bytes[i], reads.bytes[i] + rs), device(refs[i]));
      EXPECT_FALSE(Cached(*s, refs[i]));
    }
  }
  // More than the buffer holds (records 64 KiB apart, merged, 1 MiB in
  // all): the first 512 KiB read into it, the rest into the cache.
  refs.clear();
  const uint64_t far = 30000;
  for (uint64_t k = 0; k <= 16; ++k) refs.push_back(far + 64 * k);
  for (uint64_t r : refs) ASSERT_FALSE(Cached(*s, r)) << r;
  NTFSSession::ListingReads reads;
  s->readListingRecords(refs, c, &reads);
  size_t own = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(refs[i]);
    if (reads.bytes[i] != nullptr) {
      ++own;
      EXPECT_EQ(std::vector<uint8_t>(reads.bytes[i], reads.bytes[i] + rs), device(refs[i]));
      EXPECT_FALSE(Cached(*s, refs[i]));
    } else {
      EXPECT_TRUE(Cached(*s, refs[i]));
    }
  }
  EXPECT_GE(own, 2u);
  EXPECT_LT(own, refs.size());
  // Switched off: nothing read, no bytes.
  s->prefetchOn = false;
  NTFSSession::ListingReads none;
  s->readListingRecords({40000}, c, &none);
  ASSERT_EQ(none.bytes.size(), 1u);
  EXPECT_EQ(none.bytes[0], nullptr);
  EXPECT_FALSE(Cached(*s, 40000));
}

// A walk's listings follow each other through $MFT: one whose records end
// within what the last hint asked for, with at least half the read-on still
// ahead there, gives no hint; once less is left, the next hint starts where
// the last one ended.  A listing elsewhere is hinted as the first was.
TEST(PrefetchTest, AWalksReadOnHintsDoNotAskForTheSameBytesTwice) {
  auto dev = std::make_shared<fakes::CountingDevice>(fakes::OpenImage("bigdir"));
  auto r = NTFSSession::Open(dev);
  ASSERT_NE(r.session, nullptr) << r.error;
  NTFSSession& s = *r.session;
  constexpr uint64_t kAhead = NTFSSession::kRecordReadAheadBytes;
  const uint64_t base = 10000;
  ASSERT_GT(qntfs_cache_mft_extent_end(s.cache(), RecordOffset(s, base)), RecordOffset(s, base) + 2 * kAhead);
  // The end of the 4 KiB block holding a record of 1 KiB.
  auto endOf = [&](uint64_t rec) { return (RecordOffset(s, rec) + 1024 + 4095) / 4096 * 4096; };
  NTFSCounters c;
  const size_t hinted = dev->hints().size();
  s.prefetchRecords({base}, c);
  auto hints = dev->hints();
  ASSERT_EQ(hints.size(), hinted + 1);
  EXPECT_EQ(hints.back(), std::make_pair(endOf(base), kAhead));

  s.prefetchRecords({base + 100}, c);  // about 412 KiB of the hint ahead
  EXPECT_EQ(dev->hints().size(), hinted + 1);

  s.prefetchRecords({base + 300}, c);  // about 212 KiB ahead
  hints = dev->hints();
  ASSERT_EQ(hints.size(), hinted + 2);
  EXPECT_EQ(hints.back().first, endOf(base) + kAhead);
  EXPECT_EQ(hints.back().first + hints.back().second, endOf(base + 300) + kAhead);

  s.prefetchRecords({base - 1000}, c);  // another walk, behind this one
  hints = dev->hints();
  ASSERT_EQ(hints.size(), hinted + 3);
  EXPECT_EQ(hints.back(), std::make_pair(endOf(base - 1000), kAhead));
}

// Whether the host's page cache holds the device's page at `offset`
// (mincore over a map of the image).
bool HostHolds(int fd, uint64_t offset) {
  const uint64_t page = offset - offset % 4096;
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(page));
  EXPECT_NE(map, MAP_FAILED);
  if (map == MAP_FAILED) return true;
  unsigned char in = 1;
  EXPECT_EQ(::mincore(map, 4096, &in), 0);
  ::munmap(map, 4096);
  return (in & 1) != 0;
}
void DropHostPages(int fd) { ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0); }

// The image's own bytes of a record, read apart from the session (from
// bigdir's fixture unless `path` names a copy).
std::vector<uint8_t> ImageRecord(NTFSSession& s, uint64_t record, const std::string& path = "") {
  auto image = path.empty() ? fakes::OpenImage("bigdir") : fakes::OpenImageFile(path);
  std::vector<uint8_t> b(s.info().record_size);
  EXPECT_TRUE(image->read(b.data(), RecordOffset(s, record), b.size()).ok());
  return b;
}

// A listing of names reads its records, and the read-on for the listings
// after it, past the host's page cache: each record's bytes are the
// device's, and neither the cache nor the host's memory holds them after;
// the next listing's records, within what was read on, need no device read
// of their own and are not in the host's memory either.
TEST(PrefetchTest, AListingOfNamesReadsPastTheHostsPageCache) {
  // A copy of its own: no other test brings its pages back meanwhile.
  qm::testing::TempDir dir;
  const std::string path = qm::testing::ScratchImage("bigdir", dir);
  auto opened = NTFSSession::Open(fakes::OpenImageFile(path));
  ASSERT_NE(opened.session, nullptr) << opened.error;
  std::shared_ptr<NTFSSession> s = opened.session;
  const int fd = s->device()->resource()->hostDescriptor();
  ASSERT_GE(fd, 0);
  const uint64_t base = 24000;
  DropHostPages(fd);
  if (HostHolds(fd, RecordOffset(*s, base))) GTEST_SKIP() << "the host keeps the image in memory";
  NTFSCounters c;
  const uint32_t rs = s->info().record_size;
  struct Listing {
    std::vector<uint64_t> refs;
    NTFSSession::ListingReads reads;
  } first, next;
  for (uint64_t k = 0; k < 20; ++k) first.refs.push_back(base + 3 * k);
  for (uint64_t k = 0; k < 40; ++k) next.refs.push_back(base + 80 + 5 * k);  // within 512 KiB past the first
  s->readListingRecords(first.refs, c, &first.reads);
  const uint64_t reads = Slot(c, kReads);
  EXPECT_GE(reads, 1u);
  s->readListingRecords(next.refs, c, &next.reads);
  EXPECT_EQ(Slot(c, kReads), reads);  // read on already
  for (Listing* l : {&first, &next}) {
    ASSERT_EQ(l->reads.bytes.size(), l->refs.size());
    for (size_t i = 0; i < l->refs.size(); ++i) {
      SCOPED_TRACE(l->refs[i]);
      EXPECT_NE(l->reads.bytes[i], nullptr);
      EXPECT_FALSE(Cached(*s, l->refs[i]));
      EXPECT_FALSE(HostHolds(fd, RecordOffset(*s, l->refs[i])));
    }
  }
  for (Listing* l : {&first, &next}) {
    for (size_t i = 0; i < l->refs.size(); ++i) {
      if (l->reads.bytes[i] == nullptr) continue;
      EXPECT_EQ(std::vector<uint8_t>(l->reads.bytes[i], l->reads.bytes[i] + rs), ImageRecord(*s, l->refs[i], path))
          << l->refs[i];
    }
  }
}

// Where the device has no direct reads, or they are refused, fail or come
// back short, a listing of names still answers the device's bytes of every
// record it has bytes for (read the other way), and so do reads of the
// cache: without direct reads, or refused, the host is told to read on
// (willRead) as before; with them, it is not.
TEST(PrefetchTest, AListingOfNamesFallsBackWhereDirectReadsDoNotServe) {
  using Direct = fakes::CountingDevice::Direct;
  const struct {
    const char* what;
    Direct direct;
    bool hinted;
    bool started;
  } cases[] = {
      {"direct reads", Direct::kPass, false, true}, {"none", Direct::kNone, true, false},
      {"refused", Direct::kRefuse, true, false},   {"failing", Direct::kFail, false, true},
      {"short", Direct::kShort, false, true},
  };
  // A copy of its own: the host's pages of the shared fixture, dropped
  // below, may be read back by another test at any time.
  qm::testing::TempDir dir;
  const std::string path = qm::testing::ScratchImage("bigdir", dir);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto dev = std::make_shared<fakes::CountingDevice>(fakes::OpenImageFile(path));
    dev->direct = k.direct;
    auto r = NTFSSession::Open(dev);
    ASSERT_NE(r.session, nullptr) << r.error;
    NTFSSession& s = *r.session;
    DropHostPages(dev->hostDescriptor());
    const size_t hinted = dev->hints().size();
    const uint32_t rs = s.info().record_size;
    NTFSCounters c;
    const uint64_t base = 26000;
    std::vector<uint64_t> refs, next;
    for (uint64_t k2 = 0; k2 < 20; ++k2) refs.push_back(base + 3 * k2);
    for (uint64_t k2 = 0; k2 < 20; ++k2) next.push_back(base + 80 + 7 * k2);
    NTFSSession::ListingReads reads, after;
    s.readListingRecords(refs, c, &reads);
    s.readListingRecords(next, c, &after);
    EXPECT_EQ(dev->hints().size() > hinted, k.hinted);
    EXPECT_EQ(dev->directStarts.load() > 0, k.started);
    size_t answered = 0;
    for (auto* l : {&reads, &after}) {
      const auto& list = l == &reads ? refs : next;
      for (size_t i = 0; i < list.size(); ++i) {
        if (l->bytes[i] == nullptr) continue;
        ++answered;
        EXPECT_EQ(std::vector<uint8_t>(l->bytes[i], l->bytes[i] + rs), ImageRecord(s, list[i])) << list[i];
      }
    }
    EXPECT_EQ(answered, refs.size() + next.size());
    // The cache's reads of records further on, where a window read ahead
    // may hold them (or have failed to).
    for (uint64_t rec = base + 200; rec < base + 400; rec += 50) {
      std::vector<uint8_t> b(rs);
      ASSERT_EQ(qntfs_read(s.source(), RecordOffset(s, rec), b.data(), rs), 0);
      EXPECT_EQ(b, ImageRecord(s, rec)) << rec;
    }
  }
}

// bigdir's blobs/ grew its index one block at a time between its files'
// data: a listing from its start reads many runs, which the prefetch reads
// together into the cache.
TEST(PrefetchTest, AListingsNextIndexBlocksAreReadInParallelRanges) {
  auto s = Session("bigdir");
  ASSERT_NE(s, nullptr);
  uint64_t blobs = 0;
  ASSERT_EQ(ntfs_rd_resolve(s->core(), "/blobs", &blobs), 0);
  qntfs_range ranges[256];
  uint32_t n = 0;
  ASSERT_EQ(qntfs_index_ranges(s->core(), blobs, 0, NTFSSession::kIndexPrefetchBytes, ranges, 256, &n), 0);
  ASSERT_GT(n, 8u);
  uint64_t uncached = 0;
  for (uint32_t i = 0; i < n; ++i) uncached += !qntfs_cached(s->source(), ranges[i].offset, ranges[i].length);
  ASSERT_GT(uncached, 1u);

  NTFSCounters c;
  s->prefetchIndex(blobs, 0, c);
  EXPECT_EQ(Slot(c, kCalls), 0u);  // the record prefetch's calls
  EXPECT_EQ(Slot(c, kRecords), 0u);
  EXPECT_GE(Slot(c, kReads), uncached);
  for (uint32_t i = 0; i < n; ++i) EXPECT_TRUE(qntfs_cached(s->source(), ranges[i].offset, ranges[i].length)) << i;
  // All cached now: no device read.
  const uint64_t reads = Slot(c, kReads);
  s->prefetchIndex(blobs, 0, c);
  EXPECT_EQ(Slot(c, kReads), reads);

  // Switched off, or a directory that is not one: nothing is read.
  uint64_t big = 0;
  ASSERT_EQ(ntfs_rd_resolve(s->core(), "/big", &big), 0);
  s->prefetchOn = false;
  s->prefetchIndex(big, 0, c);
  s->prefetchOn = true;
  uint64_t cookie = 0;
  auto entry = std::make_unique<ntfs_rd_dirent>();
  ASSERT_EQ(ntfs_rd_readdir(s->core(), blobs, &cookie, entry.get()), 0);
  s->prefetchIndex(entry->reference, 0, c);
  EXPECT_EQ(Slot(c, kReads), reads);
}

// A directory looked up is usually listed next: the lookup tells the host
// to read on its first index blocks (those not cached), a file's lookup
// tells it nothing, and neither does a lookup with prefetch switched off.
TEST(PrefetchTest, ALookedUpDirectorysFirstIndexBlocksAreReadOn) {
  // A copy of its own: the host's pages of it are dropped below, and those
  // of the shared fixture may be read back by another test at any time.
  qm::testing::TempDir dir;
  const std::string path = qm::testing::ScratchImage("bigdir", dir);
  auto dev = std::make_shared<fakes::CountingDevice>(fakes::OpenImageFile(path));
  auto opened = NTFSSession::Open(dev);
  ASSERT_NE(opened.session, nullptr) << opened.error;
  NTFSSession& s = *opened.session;
  auto volume = NTFSVolume::Create(opened.session, std::make_shared<NTFSCounters>(),
                                   NTFSAdmission::FromSession(s));
  auto root = fakes::Call<fskit::ItemPtr>([&](fskit::Reply<fskit::ItemPtr> r) {
    volume->activate(fskit::TaskOptions{{"-o", "ro"}}, r);
  });
  ASSERT_TRUE(root.ok());
  uint64_t blobs = 0;
  ASSERT_EQ(ntfs_rd_resolve(s.core(), "/blobs", &blobs), 0);
  qntfs_range ranges[16];
  uint32_t n = 0;
  ASSERT_EQ(qntfs_index_ranges(s.core(), blobs, 0, NTFSSession::kIndexHintBytes, ranges, 16, &n), 0);
  ASSERT_GT(n, 1u);

  size_t hinted = dev->hints().size();
  ASSERT_NE(fakes::LookupPath(*volume, root.value(), "blobs"), nullptr);
  auto hints = dev->hints();
  ASSERT_EQ(hints.size(), hinted + n);
  for (uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(hints[hinted + i].first, ranges[i].offset) << i;
    EXPECT_EQ(hints[hinted + i].second, ranges[i].length) << i;
  }

  // Once the listing has read them into the cache, nothing is hinted.
  NTFSCounters c;
  s.prefetchIndex(blobs, 0, c);
  hinted = dev->hints().size();
  ASSERT_NE(fakes::LookupPath(*volume, root.value(), "blobs"), nullptr);
  EXPECT_EQ(dev->hints().size(), hinted);

  uint64_t cookie = 0, big = 0;
  ASSERT_EQ(ntfs_rd_resolve(s.core(), "/big", &big), 0);
  auto entry = std::make_unique<ntfs_rd_dirent>();
  ASSERT_EQ(ntfs_rd_readdir(s.core(), big, &cookie, entry.get()), 0);
  s.prefetchOn = false;
  auto bigItem = fakes::LookupPath(*volume, root.value(), "big");
  ASSERT_NE(bigItem, nullptr);
  s.prefetchOn = true;
  EXPECT_EQ(dev->hints().size(), hinted);
  ASSERT_NE(fakes::LookupPath(*volume, bigItem, entry->name), nullptr);  // a file
  EXPECT_EQ(dev->hints().size(), hinted);

  // Where the device reads past the host's page cache, a fresh session
  // reads them so instead, and the host is told nothing.
  dev->direct = fakes::CountingDevice::Direct::kPass;
  auto direct = NTFSSession::Open(dev);
  ASSERT_NE(direct.session, nullptr) << direct.error;
  DropHostPages(dev->hostDescriptor());
  hinted = dev->hints().size();
  direct.session->hintIndex(blobs);
  EXPECT_EQ(dev->hints().size(), hinted);
  EXPECT_GE(dev->directStarts.load(), 1);
  std::vector<uint8_t> b(ranges[0].length), want(ranges[0].length);
  EXPECT_TRUE(direct.session->device()->aheadCopy(ranges[0].offset, b.data(), b.size()));
  ASSERT_TRUE(fakes::OpenImageFile(path)->read(want.data(), ranges[0].offset, want.size()).ok());
  EXPECT_EQ(b, want);
}

TEST(TuneTest, ArgumentsChangeWhatTheyName) {
  auto s = Session("rich");
  ASSERT_NE(s, nullptr);
  struct Case {
    std::optional<std::string> arg;
    const char* report;
  } cases[] = {
      {std::nullopt, "prefetch 1\nra_mode mft\nra_kib 64\nbudget_mib 16\nmft_ranges 1\n"},
      {"word", "prefetch 1\nra_mode mft\nra_kib 64\nbudget_mib 16\nmft_ranges 1\n"},
      {"always.1024.256.0", "prefetch 0\nra_mode always\nra_kib 1024\nbudget_mib 256\nmft_ranges 1\n"},
      {"..64", "prefetch 0\nra_mode always\nra_kib 1024\nbudget_mib 64\nmft_ranges 1\n"},
      {"none...1", "prefetch 1\nra_mode none\nra_kib 1024\nbudget_mib 64\nmft_ranges 1\n"},
      {"seq.16384.x.-3", "prefetch 1\nra_mode seq\nra_kib 4096\nbudget_mib 64\nmft_ranges 1\n"},
      {"bulk.99999999999999999999999.1.nope.extra",
       "prefetch 1\nra_mode bulk\nra_kib 4096\nbudget_mib 1\nmft_ranges 1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s->tune(c.arg), c.report) << c.arg.value_or("<none>");
  }
  std::string stats = s->cacheStatisticsText();
  const char* names[] = {"cache_hits", "cache_misses", "device_reads", "cache_bypass",
                         "cache_evictions", "cache_blocks", "device_ns", "miss_ns",
                         "device_bytes", "insert_ns", "alloc_ns"};
  size_t at = 0;
  for (const char* n : names) {
    std::string prefix = std::string(n) + " ";
    ASSERT_EQ(stats.compare(at, prefix.size(), prefix), 0) << stats;
    size_t nl = stats.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    std::string value = stats.substr(at + prefix.size(), nl - at - prefix.size());
    EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << value;
    if (std::string(n) == "device_reads") {
      EXPECT_NE(value, "0");
    }
    at = nl + 1;
  }
  EXPECT_EQ(at, stats.size());
}

TEST(TuneTest, SessionWithoutACache) {
  // A 2 MiB block is more than the cache takes: the session reads uncached.
  auto bytes = qm::testing::ReadFile(qm::testing::FixturePath("plain"));
  auto dev = std::make_shared<fakes::FakeDevice>(2 << 20, 2 << 20, bytes.size() / (2 << 20),
                                                 std::vector<uint8_t>(bytes.begin(), bytes.end()));
  auto r = NTFSSession::Open(dev);
  ASSERT_NE(r.session, nullptr) << r.error;
  EXPECT_EQ(r.session->cache(), nullptr);
  EXPECT_EQ(r.session->tune(std::string("always.1.1.0")),
            "prefetch 0\nra_mode none\nra_kib 0\nbudget_mib 0\nmft_ranges 0\n");
  std::string stats = r.session->cacheStatisticsText();
  EXPECT_EQ(stats.find_first_of("123456789"), std::string::npos) << stats;
  NTFSCounters c;
  r.session->prefetchOn = true;
  r.session->prefetchRecords({16, 17}, c);
  EXPECT_EQ(Slot(c, kCalls), 1u);
  EXPECT_EQ(Slot(c, kReads), 0u);
}

TEST(DeviceBenchmarkTest, ArgumentsLimitsAndResults) {
  auto plain = Session("plain");
  ASSERT_NE(plain, nullptr);
  const std::string usage = "usage: qntfs.devbench.<read|meta>.<KiB>.<count>\n";
  for (const char* bad : {"read.4", "read.4.0", "read.8193.1", "read.0.1", "read.x.1", "read.4.10001",
                          "", "read.4.1.1"}) {
    EXPECT_EQ(plain->deviceBenchmark(bad), usage) << bad;
  }
  for (const char* ok : {"read.4.100", "readu.4.10", "meta.8.10", "metau.4.3", "read.+4.+5"}) {
    std::string out = plain->deviceBenchmark(ok);
    auto b = ParseBench(out);
    ASSERT_TRUE(b.has_value()) << ok << ": " << out;
    EXPECT_EQ(b->failed, 0) << out;
    EXPECT_EQ(b->mode + "." + std::to_string(b->kib), std::string(ok).substr(0, std::strcspn(ok, ".")) + "." + std::to_string(b->kib));
  }
  // Strided reads run off the end of a 16 MiB device: those fail, checked
  // before they reach it.
  std::string strided = plain->deviceBenchmark("strd.64.10000");
  auto sb = ParseBench(strided);
  ASSERT_TRUE(sb.has_value()) << strided;
  EXPECT_EQ(sb->count, 10000);
  EXPECT_GT(sb->failed, 9800);
  EXPECT_LT(sb->failed, 10000);

  // Sector and room limits, on devices of other shapes.
  auto bytes = qm::testing::ReadFile(qm::testing::FixturePath("plain"));
  std::vector<uint8_t> image(bytes.begin(), bytes.end());
  auto big_sectors = NTFSSession::Open(
      std::make_shared<fakes::FakeDevice>(512, 4096, image.size() / 512, image));
  ASSERT_NE(big_sectors.session, nullptr);
  EXPECT_EQ(big_sectors.session->deviceBenchmark("read.2.10"), "length must be a multiple of 4096\n");
  std::vector<uint8_t> small(image.begin(), image.begin() + (3 << 20));
  NTFSDevice three(std::make_shared<fakes::FakeDevice>(512, 512, small.size() / 512, small));
  EXPECT_EQ(DeviceBenchmark(three, "read.2048.1"), "no room\n");  // 3 MiB - 2 MiB < 2 MiB
  std::string fits = DeviceBenchmark(three, "read.512.2");
  auto fb = ParseBench(fits);
  ASSERT_TRUE(fb.has_value()) << fits;
  EXPECT_EQ(fb->failed, 0);
}

TEST(MemoryBenchmarkTest, CountsAndUsage) {
  const std::string usage = "usage: qntfs.membench.<count>\n";
  for (const char* bad : {"0", "200001", "word", "", "-5", "1.5"}) {
    EXPECT_EQ(memoryBenchmark(bad), usage) << bad;
  }
  auto parse = [](const std::string& s, std::string* big, int* count) {
    double a, c;
    char b[32];
    int used = 0;
    bool ok = std::sscanf(s.c_str(),
                          "granule_alloc_copy_us %lf big64k_alloc_copy_free_us %31s copy_touched_us "
                          "%lf count %d\n%n",
                          &a, b, &c, count, &used) == 4 &&
              static_cast<size_t>(used) == s.size();
    *big = b;
    return ok;
  };
  std::string big;
  int count = 0;
  std::string fifteen = memoryBenchmark("15");
  ASSERT_TRUE(parse(fifteen, &big, &count)) << fifteen;
  EXPECT_EQ(big, "0.00");
  EXPECT_EQ(count, 15);
  std::string sixteen = memoryBenchmark("16");
  ASSERT_TRUE(parse(sixteen, &big, &count)) << sixteen;
  EXPECT_EQ(count, 16);
}

TEST(RandomTest, BelowItsBound) {
  EXPECT_EQ(RandomBelow(0), 0u);
  EXPECT_EQ(RandomBelow(1), 0u);
  bool seen[7] = {};
  for (int i = 0; i < 2000; ++i) {
    uint64_t r = RandomBelow(7);
    ASSERT_LT(r, 7u);
    seen[r] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
}

}  // namespace
}  // namespace qm::module
