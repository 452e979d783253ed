// The read-only volume over fixture images: activation and its options,
// items and their life cycle, attributes, lookup, enumeration cookies,
// verifier and batches, reads, links, extended attributes, block maps, the
// refused changes, reclaim against lookups, and the control attributes.

#include "QuillmereNTFSModule/ntfs_volume.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "QuillmereNTFSModule/ntfs_glue.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "QuillmereNTFSModule/testing/volume_fixture.h"
#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_idle.h"
#include "platform/log/log.h"

namespace qm::module {
namespace {

using fakes::Call;
using fakes::LookupPath;
using fakes::OpenVolume;
using fskit::FileName;
using fskit::ItemPtr;
using fskit::OperationContext;

// The default context goes with calls that don't test who is asking. The control attributes answer
// under it, so it counts as entitled to them; the test of strangers builds a context of its own.
const OperationContext kCtx{};

// The volume answers through a reply callback. Call hands in that callback and returns the replied
// result, so the tests read as plain sequential code. The helpers below work the same way.
fskit::Result<fskit::ItemAttributes> Attrs(NTFSVolume& v, const ItemPtr& item) {
  return Call<fskit::ItemAttributes>([&](fskit::Reply<fskit::ItemAttributes> r) {
    v.getAttributes(fskit::AttributeRequest{}, item, kCtx, r);
  });
}

// The name is taken as raw bytes, so a test can pass an embedded NUL or malformed UTF-8 and see
// how the volume itself refuses it.
fskit::Result<fskit::LookupResult> Lookup(NTFSVolume& v, const ItemPtr& dir, const std::string& name) {
  return Call<fskit::LookupResult>([&](fskit::Reply<fskit::LookupResult> r) {
    v.lookupItem(FileName(name), dir, kCtx, r);
  });
}

// Attrs picks one of two kinds of listing: a null request lists names, with "." and "..", while a
// request pointer lists entries with attributes and without the dots. Entries land in the packer,
// whose capacity can end the listing early, and the returned number is the directory's verifier.
fskit::Result<uint64_t> Enumerate(NTFSVolume& v, const ItemPtr& dir, uint64_t cookie,
                                  uint64_t verifier, bool attrs, fskit::DirectoryEntryPacker& p) {
  fskit::AttributeRequest request;
  return Call<uint64_t>([&](fskit::Reply<uint64_t> r) {
    v.enumerateDirectory(dir, cookie, verifier, attrs ? &request : nullptr, p, kCtx, r);
  });
}

// The context can be replaced so that a test can ask as another user; the other callers leave it
// at the default.
fskit::Result<std::vector<uint8_t>> GetXattr(NTFSVolume& v, const ItemPtr& item,
                                             const std::string& name,
                                             OperationContext ctx = kCtx) {
  return Call<std::vector<uint8_t>>([&](fskit::Reply<std::vector<uint8_t>> r) {
    v.getXattr(FileName(name), item, ctx, r);
  });
}

// A failed result becomes "<error>" instead of having its value read, so a comparison against
// expected text fails with a readable message.
std::string Text(const fskit::Result<std::vector<uint8_t>>& r) {
  return r.ok() ? std::string(r.value().begin(), r.value().end()) : "<error>";
}

// Slots are looked up by name. Opening a volume and walking a path can move these counters too, so
// most tests compare a value from before the step with one from after it.
uint64_t Count(NTFSCounters& c, const char* slot) {
  return qntfs_count_get(c.raw(), static_cast<uint32_t>(SlotIndex(slot)));
}

// Options are read left to right and a later word overrides an earlier one. In "ro,,rw" the first
// word sets read-only, the empty one is passed over and "rw" clears it again, which gives false. A
// bare "ro" without "-o" has no effect, and an "-o" with nothing after it is an error wherever it
// ends the list.
TEST(MountOptionsTest, LastWordWins) {
  struct Case {
    std::vector<std::string> options;
    int error;  // 0: parsed
    bool readOnly;
  } cases[] = {
      {{"-o", "ro"}, 0, true},
      {{"-oro"}, 0, true},
      {{"--rdonly"}, 0, true},
      {{"-o", "rdonly,noatime"}, 0, true},
      {{}, 0, false},
      {{"-o", "ro,,rw"}, 0, false},
      {{"-o", "rw", "--rdonly"}, 0, true},
      {{"ro", "something"}, 0, false},
      {{"-o"}, Q_EINVAL, false},
      {{"--rdonly", "-o"}, Q_EINVAL, false},
  };
  for (const auto& c : cases) {
    // The code counter belongs to no volume and other tests may have raised it, so each case takes
    // its own starting value. A parse failure must report the code exactly once and a success not
    // at all.
    uint64_t before = codeCount("MD-F139");
    auto r = parseMountOptions(c.options);
    if (c.error != 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().isPosix(c.error));
      EXPECT_EQ(codeCount("MD-F139"), before + 1);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r.value(), c.readOnly);
      EXPECT_EQ(codeCount("MD-F139"), before);
    }
  }
}

// One stat record is converted three times, with fields changed in between, so what a later step
// doesn't set is carried over from the step before.
TEST(ItemAttributesTest, TypesTimesAndIdentifiers) {
  ntfs_rd_stat s{};
  // The top four bits of the mode hold the file type and the rest the permissions: 0xA1FF is a
  // symbolic link (0xA000) with 0x1FF, octal 777. Only the permission part may reach the
  // attributes' mode.
  s.mode = 0xA1FF;
  s.nlink = 3;
  s.size = 10;
  s.allocated = 4096;
  s.atime_ns = -1;
  s.mtime_ns = 1500000000;
  s.ctime_ns = -2000000000;
  s.birthtime_ns = 7;
  s.parent = 5;
  s.flags = 0x8000;
  s.direct = 1;
  // A file reference keeps the sequence number in its top 16 bits and the record number in the low
  // 48. Sequence 7 with record 40 must therefore give the identifier 40, with the sequence
  // dropped.
  auto a = NTFSVolume::itemAttributes(s, (7ull << 48) | 40);
  EXPECT_EQ(a.type, fskit::ItemType::kSymlink);
  EXPECT_EQ(a.mode, 0x1FFu);
  EXPECT_EQ(a.uid, 99u);
  EXPECT_EQ(a.gid, 99u);
  EXPECT_EQ(a.fileID, 40u);
  // The NTFS root directory is record 5, but the identifier handed out for it is 2, so a parent of
  // 5 has to be translated as well.
  EXPECT_EQ(a.parentID, 2u);
  // Times before 1970 round the seconds down so that the nanoseconds stay between 0 and
  // 999,999,999: -1 ns is second -1 plus 999,999,999 ns. An exact -2 s must stay at -2 with 0 ns,
  // not slip to -3.
  EXPECT_EQ(a.accessTime, (fskit::Timespec{-1, 999999999}));
  EXPECT_EQ(a.modifyTime, (fskit::Timespec{1, 500000000}));
  EXPECT_EQ(a.changeTime, (fskit::Timespec{-2, 0}));
  EXPECT_EQ(a.addedTime, a.birthTime);
  EXPECT_EQ(a.flags, 0x8000u);
  EXPECT_FALSE(a.inhibitKernelOffloadedIO);
  // 0x41ED is a directory with octal 755. Passing reference 5 makes it the root, whose identifier
  // is 2 and whose parent is reported as 1, although the record still names 5 as its parent.
  s.mode = 0x41ED;
  // Clearing direct must turn the inhibit flag on: a file whose data can't be mapped directly has
  // to be read through the volume.
  s.direct = 0;
  a = NTFSVolume::itemAttributes(s, 5);
  EXPECT_EQ(a.type, fskit::ItemType::kDirectory);
  EXPECT_EQ(a.fileID, 2u);
  EXPECT_EQ(a.parentID, 1u);
  EXPECT_TRUE(a.inhibitKernelOffloadedIO);
  s.mode = 0x81ED;
  s.parent = 77;
  a = NTFSVolume::itemAttributes(s, 90);
  EXPECT_EQ(a.type, fskit::ItemType::kFile);
  EXPECT_EQ(a.parentID, 77u);
  // The ends of the range (an NTFS time of 0 is long before 1970) split
  // without overflow.
  s.atime_ns = INT64_MIN;
  s.mtime_ns = INT64_MAX;
  a = NTFSVolume::itemAttributes(s, 90);
  // INT64_MIN ns divides to -9223372036 s with a remainder of -854775808, which has to become
  // second -9223372037 and 145224192 ns. Scaling the rounded second back to nanoseconds would
  // overflow, so the expected value is built from quotient and remainder.
  EXPECT_EQ(a.accessTime, (fskit::Timespec{INT64_MIN / 1000000000 - 1, 1000000000 + INT64_MIN % 1000000000}));
  EXPECT_EQ(a.modifyTime, (fskit::Timespec{INT64_MAX / 1000000000, INT64_MAX % 1000000000}));
}

// The table is keyed by record number alone, and the sequence decides whether a stored item still
// stands for the record. Both references here name record 40, with sequences 6 and 7.
TEST(ItemTableTest, RecordNumberKeysAndNewerSequences) {
  NTFSItemTable table;
  fskit::Uuid owner = fskit::Uuid::Random();
  auto a = table.item((6ull << 48) | 40, owner);
  // The same reference must give back the same object, since callers compare items by pointer.
  EXPECT_EQ(table.item((6ull << 48) | 40, owner), a);
  auto b = table.item((7ull << 48) | 40, owner);  // the record was reused
  EXPECT_NE(a, b);
  EXPECT_TRUE(a->live());  // replaced, not killed
  EXPECT_EQ(table.count(), 1);
  // The replaced item shares its key with the newer one. Reclaiming it must kill that object
  // without removing the table's entry, or the live item for sequence 7 would be lost.
  EXPECT_TRUE(table.reclaim(a, 1.0));
  EXPECT_FALSE(a->live());
  EXPECT_EQ(table.count(), 1);  // the newer item stays
  EXPECT_TRUE(b->live());
  table.invalidateAll();
  EXPECT_FALSE(b->live());
  EXPECT_EQ(table.count(), 0);
}

// Each test opens the "rich" image anew, so items, cache and counters aren't carried over from one
// test to the next. The assertions in SetUp are fatal, which keeps a test body from running on a
// null volume or root.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    v_ = OpenVolume("rich");
    ASSERT_NE(v_.volume, nullptr);
    ASSERT_NE(v_.root, nullptr);
  }
  NTFSVolume& vol() { return *v_.volume; }
  // Holds the volume together with its root item and its counters. Assigning an empty value drops
  // the volume in the middle of a test, as the cache test does.
  fakes::OpenedVolume v_;
};

// Follows one item through a refused activation, a deactivation and a fresh activation, to show
// which of these steps invalidates the items handed out before.
TEST_F(VolumeTest, ActivationAsksReadOnlyAndRenewsItems) {
  auto file = LookupPath(vol(), v_.root, "plain/text.txt");
  ASSERT_NE(file, nullptr);
  // Without options the mount asks read-write: refused after the admission.
  uint64_t rofs = codeCount("MD-F137");
  // Empty task options parse to "not read-only", so this asks for a writable mount, which the
  // volume answers with EROFS.
  auto rw = Call<ItemPtr>([&](fskit::Reply<ItemPtr> r) { vol().activate(fskit::TaskOptions{}, r); });
  ASSERT_FALSE(rw.ok());
  EXPECT_TRUE(rw.error().isPosix(Q_EROFS));
  EXPECT_EQ(codeCount("MD-F137"), rofs + 1);
  EXPECT_TRUE(Attrs(vol(), file).ok());  // a refused activation changes nothing

  auto deact = Call<void>([&](fskit::Reply<void> r) { vol().deactivate(fskit::DeactivateOptions::kNone, r); });
  EXPECT_TRUE(deact.ok());
  EXPECT_FALSE(vol().isActive());
  auto again = Call<ItemPtr>([&](fskit::Reply<ItemPtr> r) {
    vol().activate(fskit::TaskOptions{{"-oro"}}, r);
  });
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(vol().isActive());
  // The new root stands for the same record but has to be a new object. Items from before the
  // deactivation answer ESTALE even though their files are still there.
  EXPECT_NE(again.value(), v_.root);
  for (const auto& old : {v_.root, file}) {
    auto a = Attrs(vol(), old);
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.error().isPosix(Q_ESTALE));
  }
  EXPECT_TRUE(Attrs(vol(), again.value()).ok());
  // An item of another volume object is never valid here.
  auto other = OpenVolume("rich");
  auto foreign = Attrs(vol(), other.root);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(foreign.error().isPosix(Q_ESTALE));
}

// The host that serves the volume hands it its registry of idle
// give-backs: the session's cache goes back when that registry runs, and
// not through a registry the volume was taken out of, nor after the volume
// went (a give-back left behind would reach the freed cache).
TEST_F(VolumeTest, TheCacheGoesBackOnlyThroughTheRegistryItWasHanded) {
  // The test owns the registry and keeps it alive past the volume, which is what lets the last
  // step run it after the volume is gone.
  auto registry = std::make_shared<fskit::IdleGiveBacks>();
  // Puts blocks into the cache again before a run. Without the refill a result of 0 could simply
  // mean that the cache was empty, and the checks for 0 would prove nothing.
  auto fill = [&] {
    fskit::VectorEntryPacker entries;
    ASSERT_TRUE(Enumerate(vol(), LookupPath(vol(), v_.root, "dir2000"), 0, 0, false, entries).ok());
  };
  fill();
  EXPECT_EQ(registry->Run(), 0u) << "given back through a registry it was never handed";
  vol().setIdleGiveBacks(registry);
  // Run returns how much was given back, so a result above 0 shows that the filled cache was
  // reached through this registry.
  EXPECT_GT(registry->Run(), 0u);
  fill();
  // Passing null takes the volume out of the registry. The cache was filled just before, so the 0
  // that follows comes from the missing registration.
  vol().setIdleGiveBacks(nullptr);
  EXPECT_EQ(registry->Run(), 0u);
  vol().setIdleGiveBacks(registry);
  fill();
  // Destroys the volume while it is still registered and its cache is full. The next run must find
  // nothing to call; a leftover entry would touch freed memory.
  v_ = fakes::OpenedVolume{};
  EXPECT_EQ(registry->Run(), 0u);
}

TEST_F(VolumeTest, IdentifiersOfRootAndChildren) {
  auto root = Attrs(vol(), v_.root);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root.value().fileID, fskit::kItemRootDirectory);
  EXPECT_EQ(root.value().parentID, fskit::kItemParentOfRoot);
  EXPECT_EQ(root.value().type, fskit::ItemType::kDirectory);
  auto top = Lookup(vol(), v_.root, "plain");
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top.value().attributes.parentID, fskit::kItemRootDirectory);
  // Records 0 to 15 are set aside for NTFS's own metadata files, so an ordinary directory has to
  // lie above them.
  EXPECT_GT(top.value().attributes.fileID, 15u);

  // "." and ".." of the root are the root; a top-level directory's ".." is
  // the root too.
  for (const auto& [dir, dot] : {std::pair{v_.root, fskit::kItemRootDirectory},
                                 std::pair{top.value().item, top.value().attributes.fileID}}) {
    // Room for two entries stops the listing right after the dots. Their cookies, 1 and 2, say
    // where a later call would go on: after "." and after "..".
    fskit::VectorEntryPacker p(2);
    auto r = Enumerate(vol(), dir, 0, 0, false, p);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(p.entries.size(), 2u);
    EXPECT_EQ(p.entries[0].name, FileName("."));
    EXPECT_EQ(p.entries[0].itemID, dot);
    EXPECT_EQ(p.entries[0].nextCookie, 1u);
    EXPECT_EQ(p.entries[1].name, FileName(".."));
    EXPECT_EQ(p.entries[1].itemID, fskit::kItemRootDirectory);
    EXPECT_EQ(p.entries[1].nextCookie, 2u);
  }
  fskit::StatFSResult s = vol().volumeStatistics();
  EXPECT_EQ(s.fileSystemTypeName, "qntfs");
  // Sizes are reported in whole blocks, and the used bytes are the difference of the other two
  // figures, so the three can't disagree.
  EXPECT_EQ(s.totalBytes % s.blockSize, 0u);
  EXPECT_EQ(s.freeBytes % s.blockSize, 0u);
  EXPECT_EQ(s.usedBytes, s.totalBytes - s.freeBytes);
  EXPECT_TRUE(s.totalFiles.has_value());
}

// NTFS compares these names without regard to case, while the reply carries the name as the
// directory stores it. The second half checks how the different failures are answered and counted.
TEST_F(VolumeTest, LookupFindsStoredSpellingAndRecordsMisses) {
  auto plain = Lookup(vol(), v_.root, "plain");
  ASSERT_TRUE(plain.ok());
  auto found = Lookup(vol(), plain.value().item, "TEXT.TXT");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value().name, FileName("text.txt"));
  EXPECT_EQ(found.value().attributes.size, 20000u);

  // A name that isn't there raises "lookup_miss" and leaves "lookup" alone, so the two slots don't
  // overlap and neither contains the other.
  uint64_t lookups = Count(*v_.counters, "lookup"), misses = Count(*v_.counters, "lookup_miss");
  auto miss = Lookup(vol(), plain.value().item, "no-such-file");
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(miss.error().isPosix(Q_ENOENT));
  EXPECT_EQ(Count(*v_.counters, "lookup_miss"), misses + 1);
  EXPECT_EQ(Count(*v_.counters, "lookup"), lookups);

  // Names that aren't valid UTF-8 or that contain a NUL are refused with EILSEQ and not reported
  // as missing. An error of 0 in the table means that any failure will do.
  struct Bad {
    std::string name;
    int error;
  } bad[] = {
      {std::string("a\0b", 3), Q_EILSEQ},
      {"\xFF\xFE", Q_EILSEQ},
      {"\xC0\xAF", Q_EILSEQ},         // overlong "/"
      {"\xED\xA0\x80", Q_EILSEQ},     // a surrogate
      {std::string(300, 'x'), 0},     // longer than any NTFS name: an error, whichever
  };
  for (const auto& b : bad) {
    auto r = Lookup(vol(), plain.value().item, b.name);
    ASSERT_FALSE(r.ok());
    if (b.error != 0) {
      EXPECT_TRUE(r.error().isPosix(b.error)) << r.error().description();
    }
  }

  // A dead directory: ESTALE, recorded as a lookup.
  auto dir = plain.value().item;
  // Forgetting kills the item while the test still holds a pointer to it, the state of a caller
  // that kept a directory for too long.
  vol().table().forget(std::dynamic_pointer_cast<NTFSItem>(dir));
  lookups = Count(*v_.counters, "lookup");
  auto stale = Lookup(vol(), dir, "text.txt");
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error().isPosix(Q_ESTALE));
  EXPECT_EQ(Count(*v_.counters, "lookup"), lookups + 1);
}

// Lists a directory of 2,000 files in one go and uses that full listing as the reference for the
// later partial ones, which resume by cookie.
TEST_F(VolumeTest, ListingComesInBatchesWithPrefetch) {
  auto dir = LookupPath(vol(), v_.root, "dir2000");
  ASSERT_NE(dir, nullptr);
  const uint64_t calls = Count(*v_.counters, "sync_nowait");  // slot 28: prefetch calls
  fskit::VectorEntryPacker all;
  auto r = Enumerate(vol(), dir, 0, 0, false, all);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), vol().directoryVerifier());
  // The low bit is set, so a verifier can't be 0. Callers pass 0 when they have none, and calls
  // below with a real cookie and verifier 0 are accepted.
  EXPECT_EQ(r.value() & 1, 1u);
  ASSERT_EQ(all.entries.size(), 2002u);
  EXPECT_EQ(all.entries[0].name, FileName("."));
  EXPECT_EQ(all.entries[1].name, FileName(".."));
  // Counting names in a map shows duplicates as well as gaps: 2,000 entries with 2,000 distinct
  // names means that each came exactly once across the batch boundaries.
  std::map<std::string, int> seen;
  for (size_t i = 2; i < all.entries.size(); ++i) {
    seen[all.entries[i].name.bytes()]++;
    EXPECT_EQ(all.entries[i].type, fskit::ItemType::kFile);
    EXPECT_FALSE(all.entries[i].attributes.has_value());
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(seen.count("entry-0000.txt"), 1u);
  // 2000 entries: seven batches of 256 and one of 208, each prefetched.
  EXPECT_EQ(Count(*v_.counters, "sync_nowait") - calls, 8u);
  // Resuming from the last entry's cookie is a success with no entries, not an error, which is how
  // a caller learns that it has reached the end.
  fskit::VectorEntryPacker after;
  ASSERT_TRUE(Enumerate(vol(), dir, all.entries.back().nextCookie, 0, false, after).ok());
  EXPECT_TRUE(after.entries.empty());

  // Two dot entries and nine real ones fit; the next call starts after them.
  fskit::VectorEntryPacker first(11);
  auto r1 = Enumerate(vol(), dir, 0, 0, false, first);
  ASSERT_TRUE(r1.ok());
  ASSERT_EQ(first.entries.size(), 11u);
  // Index 10 is the ninth real entry, as 0 and 1 are the dots. Resuming from its cookie must give
  // index 11 of the full listing, with nothing skipped or repeated.
  const uint64_t ninth = first.entries[10].nextCookie;
  fskit::VectorEntryPacker rest(1);
  auto r2 = Enumerate(vol(), dir, ninth, r1.value(), false, rest);
  ASSERT_TRUE(r2.ok());
  ASSERT_EQ(rest.entries.size(), 1u);
  EXPECT_EQ(rest.entries[0].name, all.entries[11].name);
  fskit::VectorEntryPacker again(1);
  // Flipping bit 1 gives a verifier that is still odd and not 0 but doesn't match. A position from
  // another state of the directory must be refused, not resumed.
  auto bad = Enumerate(vol(), dir, ninth, r1.value() ^ 2, false, again);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().isFSKit(fskit::kErrorInvalidDirectoryCookie));

  // With attributes: no dot entries, 0 is the first real entry, 1 and 2 are
  // invalid.
  fskit::VectorEntryPacker withAttrs(3);
  auto ra = Enumerate(vol(), dir, 0, 0, true, withAttrs);
  ASSERT_TRUE(ra.ok());
  ASSERT_EQ(withAttrs.entries.size(), 3u);
  EXPECT_EQ(withAttrs.entries[0].name, all.entries[2].name);
  ASSERT_TRUE(withAttrs.entries[0].attributes.has_value());
  EXPECT_EQ(withAttrs.entries[0].attributes->fileID, withAttrs.entries[0].itemID);
  // Cookies 1 and 2 are positions among the dot entries, which a listing with attributes doesn't
  // have, so they can't have come from one.
  for (uint64_t cookie : {1u, 2u}) {
    fskit::VectorEntryPacker p;
    auto e = Enumerate(vol(), dir, cookie, 0, true, p);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().isFSKit(fskit::kErrorInvalidDirectoryCookie));
  }
  // A position the reader cannot use (not on an entry boundary), and the end.
  fskit::VectorEntryPacker p;
  auto garbage = Enumerate(vol(), dir, 3, 0, false, p);
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(garbage.error().isFSKit(fskit::kErrorInvalidDirectoryCookie));
  // The reader's end position is a valid place to resume from and yields nothing, unlike the
  // unusable position just before.
  auto end = Enumerate(vol(), dir, NTFS_RD_COOKIE_END, 0, false, p);
  ASSERT_TRUE(end.ok());
  EXPECT_TRUE(p.entries.empty());
}

// A listing of names types an entry from its index key where the key
// settles it and from its record otherwise (reparse points, short files
// that may be Finder links): every type equals the one its attributes give.
TEST_F(VolumeTest, NameListingTypesEntriesAsTheirAttributesDo) {
  for (const char* path : {"", "plain", "reparse", "streams", "sparse", "compressed", "links", "deep",
                           "dir2000"}) {
    // The empty path stands for the root itself, which is already at hand and needs no lookup.
    ItemPtr dir = *path ? LookupPath(vol(), v_.root, path) : v_.root;
    ASSERT_NE(dir, nullptr) << path;
    fskit::VectorEntryPacker names, full;
    ASSERT_TRUE(Enumerate(vol(), dir, 0, 0, false, names).ok()) << path;
    ASSERT_TRUE(Enumerate(vol(), dir, 0, 0, true, full).ok()) << path;
    // The listing with attributes provides the expected type for each name. The two listings are
    // matched by name, not by position, and the first two entries of the names listing are skipped
    // because they are the dots.
    std::map<std::string, fskit::ItemType> types;
    for (const auto& e : full.entries) {
      ASSERT_TRUE(e.attributes.has_value());
      EXPECT_EQ(e.type, e.attributes->type) << path << "/" << e.name.bytes();
      types[e.name.bytes()] = e.type;
    }
    ASSERT_EQ(names.entries.size(), full.entries.size() + 2) << path;  // and the dots
    for (size_t i = 2; i < names.entries.size(); ++i) {
      const auto& e = names.entries[i];
      ASSERT_EQ(types.count(e.name.bytes()), 1u) << path << "/" << e.name.bytes();
      EXPECT_EQ(e.type, types[e.name.bytes()]) << path << "/" << e.name.bytes();
      EXPECT_FALSE(e.attributes.has_value());
    }
  }

  // The sparse files are long and no reparse points: their keys settle
  // their types and the listing of names reads no record.  With attributes
  // the batch is prefetched.
  auto sparse = LookupPath(vol(), v_.root, "sparse");
  ASSERT_NE(sparse, nullptr);
  const uint64_t calls = Count(*v_.counters, "sync_nowait");  // slot 28: prefetch calls
  fskit::VectorEntryPacker names;
  ASSERT_TRUE(Enumerate(vol(), sparse, 0, 0, false, names).ok());
  // Two dots and three files. The unchanged prefetch count below then shows that these three were
  // typed without their records being fetched.
  EXPECT_EQ(names.entries.size(), 5u);
  EXPECT_EQ(Count(*v_.counters, "sync_nowait"), calls);
  fskit::VectorEntryPacker full;
  ASSERT_TRUE(Enumerate(vol(), sparse, 0, 0, true, full).ok());
  EXPECT_EQ(Count(*v_.counters, "sync_nowait"), calls + 1);

  // The short plain files are typed from their records without a full
  // status pass; a Finder link and the files with Finder information still
  // take one each.
  auto plain = LookupPath(vol(), v_.root, "plain");
  ASSERT_NE(plain, nullptr);
  // The pass counter is global to the reader, so the difference is what counts. A result of 0
  // means that none of the nineteen files needed a full status pass to get its type.
  uint64_t passes = ntfs_rd_status_pass_count();
  fskit::VectorEntryPacker plainNames;
  ASSERT_TRUE(Enumerate(vol(), plain, 0, 0, false, plainNames).ok());
  EXPECT_EQ(plainNames.entries.size(), 2u + 19u);
  EXPECT_EQ(ntfs_rd_status_pass_count() - passes, 0u);
}

// A listing of names reads the records it types (short files) for itself:
// their blocks do not enter the cache, and a directory looked up is read
// without the $MFT read-on, which would bring its files' records in (the
// listing with attributes still prefetches them into the cache).
TEST_F(VolumeTest, NameListingReadsItsRecordsPastTheCache) {
  // The test looks beneath the volume, at the session's cache and source, because a listing's
  // entries alone can't show whether its blocks stayed in the cache.
  NTFSSession& session = *vol().session();
  const uint32_t rs = session.info().record_size;
  const uint64_t deviceBytes = qntfs_cache_stat(session.cache(), QNTFS_STAT_DEVICE_BYTES);
  auto plain = LookupPath(vol(), v_.root, "plain");
  ASSERT_NE(plain, nullptr);
  // The lookup read the directory's record and nothing past its block.
  EXPECT_LE(qntfs_cache_stat(session.cache(), QNTFS_STAT_DEVICE_BYTES) - deviceBytes, 4096u);

  // The records the listing types: those of the short files (1-1,024 bytes).
  std::vector<uint64_t> offsets;
  fskit::VectorEntryPacker full;
  ASSERT_TRUE(Enumerate(vol(), plain, 0, 0, false, full).ok());
  // A lookup of each entry supplies its size and record number, and the reader turns the number
  // into a device offset. Empty files and those above 1,024 bytes are left out, as the listing
  // doesn't read their records for a type.
  for (size_t i = 2; i < full.entries.size(); ++i) {
    const auto& e = full.entries[i];
    auto a = Lookup(vol(), plain, e.name.bytes());
    ASSERT_TRUE(a.ok()) << e.name.bytes();
    if (a.value().attributes.size == 0 || a.value().attributes.size > 1024) continue;
    uint64_t off = 0;
    ASSERT_EQ(ntfs_rd_mft_record_offset(session.core(), a.value().attributes.fileID, &off), 0);
    offsets.push_back(off);
  }
  // Guards against an image with too few short files, for which the loops further down would pass
  // without checking anything.
  ASSERT_GE(offsets.size(), 5u);
  // On a fresh volume: none of them cached after a listing of names.
  auto fresh = OpenVolume("rich");
  ASSERT_NE(fresh.volume, nullptr);
  NTFSSession& s2 = *fresh.volume->session();
  auto dir = LookupPath(*fresh.volume, fresh.root, "plain");
  ASSERT_NE(dir, nullptr);
  // (Those sharing a block with a record read before, the directory's own
  // or the system files' with their read-on, are cached already.)
  std::vector<uint64_t> uncached;
  // A record that is cached already says nothing about the listing, so it is dropped here. At
  // least three must remain for the check to mean something.
  for (uint64_t off : offsets) {
    if (!qntfs_cached(s2.source(), off, rs)) uncached.push_back(off);
  }
  ASSERT_GE(uncached.size(), 3u);
  const uint64_t reads = qntfs_count_get(fresh.counters->raw(), 30);  // the prefetch's device reads
  fskit::VectorEntryPacker names;
  ASSERT_TRUE(Enumerate(*fresh.volume, dir, 0, 0, false, names).ok());
  EXPECT_EQ(names.entries.size(), full.entries.size());
  // The device reads went up although the records stay uncached below, so the listing did read
  // them and didn't merely skip them.
  EXPECT_GT(qntfs_count_get(fresh.counters->raw(), 30), reads);
  for (uint64_t off : uncached) EXPECT_FALSE(qntfs_cached(s2.source(), off, rs)) << off;
  // With attributes they are prefetched into the cache.
  fskit::VectorEntryPacker withAttrs;
  // The same records must now be cached, which also shows that the check above could have seen
  // them if they had been.
  ASSERT_TRUE(Enumerate(*fresh.volume, dir, 0, 0, true, withAttrs).ok());
  for (uint64_t off : uncached) EXPECT_TRUE(qntfs_cached(s2.source(), off, rs)) << off;

  // The index blocks a batch of such a listing reads (its first 64 KiB)
  // are its own too; the listing's entries are the same.
  auto big = std::dynamic_pointer_cast<NTFSItem>(LookupPath(*fresh.volume, fresh.root, "dir2000"));
  ASSERT_NE(big, nullptr);
  qntfs_range ranges[64];
  uint32_t n = 0;
  // Asks where the first part of the directory's index lies on the device. The first range serves
  // as the probe: uncached at the start, still uncached after a listing of names, cached after one
  // with attributes.
  ASSERT_EQ(qntfs_index_ranges(s2.core(), big->reference, 0, 16384, ranges, 64, &n), 0);
  ASSERT_GE(n, 1u);
  EXPECT_FALSE(qntfs_cached(s2.source(), ranges[0].offset, ranges[0].length));
  // Eleven entries with the two dots and nine without them cover the same nine real entries, so
  // the two listings can be compared by shifting the index by two.
  fskit::VectorEntryPacker first(11), firstWithAttrs(9);
  ASSERT_TRUE(Enumerate(*fresh.volume, big, 0, 0, false, first).ok());
  EXPECT_FALSE(qntfs_cached(s2.source(), ranges[0].offset, ranges[0].length));
  ASSERT_TRUE(Enumerate(*fresh.volume, big, 0, 0, true, firstWithAttrs).ok());
  EXPECT_TRUE(qntfs_cached(s2.source(), ranges[0].offset, ranges[0].length));
  ASSERT_EQ(first.entries.size(), 11u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(first.entries[i + 2].name, firstWithAttrs.entries[i].name);
}

// Damage to one entry's record costs that entry, not its directory: the
// listing is whole, the entry comes from its index key without attributes,
// and looking it up answers EIO (never ENOENT, a missing name to the
// kernel, nor ESTALE, a stale handle).
TEST(DamagedVolumeTest, OneDamagedEntryCostsOnlyItself) {
  const std::string victim = "entry-0100.txt";
  // The record number is taken from the undamaged image, since the damaged ones can't be asked for
  // it. It holds for the copies because they are made from the same image.
  uint64_t record = 0;
  {
    auto pristine = OpenVolume("rich");
    ASSERT_NE(pristine.volume, nullptr);
    auto item = std::dynamic_pointer_cast<NTFSItem>(
        LookupPath(*pristine.volume, pristine.root, "dir2000/" + victim));
    ASSERT_NE(item, nullptr);
    // The mask strips the sequence number from the reference and leaves the bare record number,
    // which is what the forging tool and the expected entry identifier use.
    record = item->reference & kRecordMask;
  }
  struct Case {
    const char* what;
    std::vector<std::string> forge;  // after the image and the record
  } cases[] = {
      {"an unknown type for $STANDARD_INFORMATION", {"corrupt", "u32@56", "0x800010"}},
      {"a record not in use", {"corrupt", "flags", "0"}},
      {"another generation than its index entry's", {"corrupt", "sequence", "0x77"}},
      {"a torn record", {"tear"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qm::testing::TempDir dir;
    // Works on a scratch copy in a temporary directory of its own, so the damage reaches neither
    // the shared fixture nor the next case.
    const std::string image = qm::testing::ScratchImage("rich", dir);
    std::vector<std::string> argv = {qm::testing::ForgePath(), c.forge[0], image, std::to_string(record)};
    // The tool takes its command first, then image and record, then the remaining words. For the
    // second case that makes: corrupt, image, record, flags, 0.
    argv.insert(argv.end(), c.forge.begin() + 1, c.forge.end());
    auto f = qm::testing::RunCommand(argv);
    ASSERT_EQ(f.exit_code, 0) << f.err;
    // The capture starts before the volume is opened, so a message logged at any point from the
    // opening on is seen.
    log::ScopedCapture log;
    auto v = fakes::OpenVolumeFile(image);
    ASSERT_NE(v.volume, nullptr);
    auto d = LookupPath(*v.volume, v.root, "dir2000");
    ASSERT_NE(d, nullptr);
    const uint64_t codes = codeCount("MD-F112");

    fskit::VectorEntryPacker plain;
    ASSERT_TRUE(Enumerate(*v.volume, d, 0, 0, false, plain).ok());
    ASSERT_EQ(plain.entries.size(), 2002u);
    fskit::VectorEntryPacker full;
    ASSERT_TRUE(Enumerate(*v.volume, d, 0, 0, true, full).ok());
    ASSERT_EQ(full.entries.size(), 2000u);
    int without = 0;
    for (const auto& e : full.entries) {
      // Entries with attributes are the intact ones. The one without must be the victim, with type
      // and identifier taken from the directory's index instead of its record.
      if (e.attributes.has_value()) continue;
      ++without;
      EXPECT_EQ(e.name, FileName(victim));
      EXPECT_EQ(e.type, fskit::ItemType::kFile);  // from the index key
      EXPECT_EQ(e.itemID, record);
    }
    // Exactly one: the damage must not be hidden, and it must not spread to neighbouring entries.
    EXPECT_EQ(without, 1);
    // Counted for each listing that met it, logged once for its directory.
    EXPECT_EQ(codeCount("MD-F112"), codes + 2);
    int lines = 0;
    for (const auto& m : log->Messages()) {
      if (m.find("[MD-F112] qntfs: directory ") != std::string::npos) {
        ++lines;
        EXPECT_NE(m.find("(record " + std::to_string(record) + ": error "), std::string::npos) << m;
      }
    }
    EXPECT_EQ(lines, 1);

    const uint64_t misses = Count(*v.counters, "lookup_miss");
    auto found = Lookup(*v.volume, d, victim);
    ASSERT_FALSE(found.ok());
    EXPECT_TRUE(found.error().isPosix(Q_EIO));
    // The name does exist, so this failure must not be counted as a miss. The neighbour looked up
    // next shows that the directory still works.
    EXPECT_EQ(Count(*v.counters, "lookup_miss"), misses);
    EXPECT_TRUE(Lookup(*v.volume, d, "entry-0101.txt").ok());
  }
}

// A read is cut off at the end of the file and the rest of the buffer is zeroed, even beyond the
// requested length. With offset 4000 and length 200 in a file of 4,097 bytes, 97 are read and
// bytes 97 to 299 of the 300-byte buffer must be 0.
TEST_F(VolumeTest, ReadsClampAndZeroTheBuffer) {
  auto file = LookupPath(vol(), v_.root, "plain/size-4097.bin");
  ASSERT_NE(file, nullptr);
  struct Case {
    int64_t offset, length;
    size_t buffer;
    uint64_t expect;
  } cases[] = {
      {0, 4097, 4097, 4097}, {4000, 200, 300, 97}, {4097, 10, 10, 0},
      {100000, 10, 10, 0},   {0, 0, 0, 0},         {10, 5, 64, 5},
  };
  for (const auto& c : cases) {
    // Filling the buffer with 0xEE first makes any byte that the read left untouched show up,
    // which a zeroed buffer would hide.
    std::vector<uint8_t> buf(c.buffer, 0xEE);
    auto r = Call<fskit::ReadResult>([&](fskit::Reply<fskit::ReadResult> reply) {
      vol().read(file, c.offset, c.length, fskit::MutableBuffer{buf.data(), buf.size()}, reply);
    });
    ASSERT_TRUE(r.ok()) << c.offset;
    EXPECT_EQ(r.value().bytesRead, c.expect);
    EXPECT_EQ(r.value().attributes.size, 4097u);
    for (size_t i = c.expect; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << i;
  }
  struct Bad {
    int64_t offset;
    int64_t length;
    size_t buffer;
  } bad[] = {{-1, 1, 1}, {0, -1, 1}, {0, 10, 5}};
  for (const auto& c : bad) {
    std::vector<uint8_t> buf(c.buffer);
    auto r = Call<fskit::ReadResult>([&](fskit::Reply<fskit::ReadResult> reply) {
      vol().read(file, c.offset, c.length, fskit::MutableBuffer{buf.data(), buf.size()}, reply);
    });
    ASSERT_FALSE(r.ok()) << c.offset << " " << c.length;
    EXPECT_TRUE(r.error().isPosix(Q_EINVAL));
  }
}

// A file's named streams appear as its extended attributes. They can be read and listed, but not
// changed.
TEST_F(VolumeTest, LinksAndExtendedAttributes) {
  auto link = LookupPath(vol(), v_.root, "reparse/sym-rel-file");
  ASSERT_NE(link, nullptr);
  auto t = Call<fskit::SymlinkResult>([&](fskit::Reply<fskit::SymlinkResult> r) {
    vol().readSymbolicLink(link, kCtx, r);
  });
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value().target, FileName("target.txt"));
  EXPECT_EQ(t.value().attributes.type, fskit::ItemType::kSymlink);

  auto file = LookupPath(vol(), v_.root, "streams/file.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Text(GetXattr(vol(), file, "small")), "a small stream");
  auto names = Call<std::vector<FileName>>([&](fskit::Reply<std::vector<FileName>> r) {
    vol().listXattrs(file, kCtx, r);
  });
  ASSERT_TRUE(names.ok());
  std::vector<std::string> got;
  for (const auto& n : names.value()) got.push_back(n.bytes());
  // Compared as an ordered list, so the order of the names is checked too. The stream called
  // "empty" has to be listed like the others.
  EXPECT_EQ(got, (std::vector<std::string>{"big", "empty", "huge", "small"}));
  auto missing = GetXattr(vol(), file, "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().isPosix(Q_ENOATTR));

  // An ordinary attribute can't be set and answers ENOTSUP, not the EROFS that the refused changes
  // to files and directories give.
  auto set = Call<fskit::SpaceResult>([&](fskit::Reply<fskit::SpaceResult> r) {
    vol().setXattr(FileName("small"), std::vector<uint8_t>{1}, file, fskit::SetXattrPolicy::kAlwaysSet,
                   kCtx, r);
  });
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().isPosix(Q_ENOTSUP));
}

// A block map tells the caller where file data lies on the device so that it can read there
// directly. That can't work for compressed data, which has to be unpacked first, so such files are
// refused.
TEST_F(VolumeTest, BlockmapGivesExtentsOfPlainFilesOnly) {
  auto plainFile = LookupPath(vol(), v_.root, "plain/size-65537.bin");
  auto compressed = LookupPath(vol(), v_.root, "compressed/text.txt");
  auto sparse = LookupPath(vol(), v_.root, "sparse/hole-10m.bin");
  ASSERT_TRUE(plainFile && compressed && sparse);
  auto blockmap = [&](const ItemPtr& item, int64_t off, int64_t len, uint32_t flags,
                      fskit::VectorExtentPacker& p) {
    return Call<fskit::SpaceResult>([&](fskit::Reply<fskit::SpaceResult> r) {
      vol().blockmapFile(item, off, len, flags, 1, p, r);
    });
  };
  fskit::VectorExtentPacker p;
  auto r = blockmap(plainFile, 0, 65537, fskit::kBlockmapRead, p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().freeBytes, vol().volumeStatistics().freeBytes);
  ASSERT_FALSE(p.extents.empty());
  // Tracks the end of the extents seen so far. Each one must start exactly there, which rules out
  // gaps and overlaps as well as a wrong order.
  uint64_t covered = 0;
  for (const auto& e : p.extents) {
    EXPECT_EQ(e.type, fskit::ExtentType::kData);
    EXPECT_EQ(e.logicalOffset, covered);
    covered += e.length;
  }
  EXPECT_GE(covered, 65537u);  // to the end of the last cluster

  fskit::VectorExtentPacker s;
  // The first byte lies in a hole. It must come back as a zero-fill extent, since it has no data
  // on the device to point to.
  ASSERT_TRUE(blockmap(sparse, 0, 1, fskit::kBlockmapRead, s).ok());
  ASSERT_FALSE(s.extents.empty());
  EXPECT_EQ(s.extents[0].type, fskit::ExtentType::kZeroFill);

  // A request that starts exactly at the end of the file succeeds with no extents, just as a read
  // there returns no bytes.
  fskit::VectorExtentPacker none;
  ASSERT_TRUE(blockmap(plainFile, 65537, 10, fskit::kBlockmapRead, none).ok());
  EXPECT_TRUE(none.extents.empty());

  struct Bad {
    ItemPtr item;
    int64_t off, len;
    uint32_t flags;
    int error;
  } bad[] = {
      {compressed, 0, 10, fskit::kBlockmapRead, Q_EINVAL},
      {plainFile, -1, 10, fskit::kBlockmapRead, Q_EINVAL},
      {plainFile, INT64_MAX, 1, fskit::kBlockmapRead, Q_EINVAL},
      {nullptr, 0, 10, fskit::kBlockmapWrite, Q_EROFS},  // before the item is looked at
      {nullptr, 0, 10, fskit::kBlockmapRead, Q_ESTALE},
  };
  for (const auto& b : bad) {
    fskit::VectorExtentPacker q;
    auto e = blockmap(b.item, b.off, b.len, b.flags, q);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().isPosix(b.error)) << e.error().description();
  }
}

// Calls the changing operations one by one, collects the answers, then holds them all to the same
// rule: EROFS, a count in the operation's slot and one report of the code.
TEST_F(VolumeTest, EveryChangeIsRefused) {
  auto file = LookupPath(vol(), v_.root, "plain/text.txt");
  uint64_t before = codeCount("MD-F137");
  std::vector<std::pair<const char*, fskit::Status>> results;
  // The operations reply with different result types. This reduces each to a bare status so that
  // they fit in one list.
  auto status = [](auto r) { return r.ok() ? fskit::Status{} : fskit::Status(r.error()); };
  // The text is also the name of the counter slot checked below. Creating an item and creating a
  // file share the slot "create", which is why the count is tested with "at least 1".
  results.emplace_back("create", status(Call<fskit::CreateResult>([&](auto r) {
                         vol().createItem(FileName("x"), fskit::ItemType::kFile, v_.root, {}, kCtx, r);
                       })));
  fskit::VectorExtentPacker p;
  results.emplace_back("create", status(Call<fskit::CreateResult>([&](auto r) {
                         vol().createFile(FileName("x"), v_.root, {}, p, kCtx, r);
                       })));
  results.emplace_back("symlink", status(Call<fskit::CreateResult>([&](auto r) {
                         vol().createSymbolicLink(FileName("x"), v_.root, {}, FileName("y"), kCtx, r);
                       })));
  results.emplace_back("link", status(Call<FileName>([&](auto r) {
                         vol().createLink(file, FileName("x"), v_.root, kCtx, r);
                       })));
  results.emplace_back("remove", status(Call<void>([&](auto r) {
                         vol().removeItem(file, FileName("text.txt"), v_.root, kCtx, r);
                       })));
  results.emplace_back("rename", status(Call<FileName>([&](auto r) {
                         vol().renameItem(file, v_.root, FileName("a"), FileName("b"), v_.root, nullptr,
                                          kCtx, r);
                       })));
  results.emplace_back("setattr", status(Call<fskit::ItemAttributes>([&](auto r) {
                         vol().setAttributes({}, file, kCtx, r);
                       })));
  // No item is passed at all. The answer must still be EROFS, so the refusal comes before the item
  // is looked at.
  results.emplace_back("write", status(Call<fskit::WriteResult>([&](auto r) {
                         vol().write(std::vector<uint8_t>{1, 2}, nullptr, 0, r);
                       })));
  for (const auto& [name, s] : results) {
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_TRUE(s.error().isPosix(Q_EROFS)) << name;
    EXPECT_GE(Count(*v_.counters, name), 1u) << name;
  }
  EXPECT_EQ(codeCount("MD-F137"), before + results.size());
}

TEST_F(VolumeTest, ReclaimWaitsForLookupsAndFrameworkReferences) {
  // Allocated once and not freed, so the pointer put into the environment can't dangle. Time moves
  // when the test advances it, so waiting 10 s costs no real time.
  static clock::ManualClock* manual = new clock::ManualClock(0, 1000 * clock::kNanosPerSecond);
  auto file = LookupPath(vol(), v_.root, "plain/text.txt");
  ASSERT_NE(file, nullptr);
  auto item = std::dynamic_pointer_cast<NTFSItem>(file);

  // A lookup holding the guard for more than 10 s: the reclaim gives up,
  // replies success, and the item stays.  It waits on the clock, not in a
  // loop of its own.
  Environment().clock = manual;
  {
    // Holding the guard shared stands in for a lookup in progress, and the reclaim must wait for
    // it. The reclaim runs on another thread because its call doesn't return until it has been
    // answered.
    std::shared_lock<VolumeGuard> lookup(vol().table().guardLock);
    const int waiters = manual->Waiters();
    auto reclaimed = std::async(std::launch::async, [&] {
      return Call<void>([&](fskit::Reply<void> r) { vol().reclaimItem(file, r); });
    });
    // The clock may be advanced only after the reclaim has begun to wait. Advanced earlier, its
    // deadline would be counted from the later time and the wait would not end. The waiter count
    // taken beforehand makes "one more" mean this reclaim.
    EXPECT_TRUE(manual->AwaitWaiters(waiters + 1));
    manual->Advance(10 * clock::kNanosPerSecond);
    EXPECT_TRUE(reclaimed.get().ok());
  }
  EXPECT_TRUE(item->live());
  // Getting the same object back shows that the item is not merely alive but also still in the
  // table.
  EXPECT_EQ(Lookup(vol(), LookupPath(vol(), v_.root, "plain"), "text.txt").value().item, file);

  // A lookup that lets go while the reclaim waits ends the wait, with the
  // clock standing still: the item goes.
  {
    std::shared_lock<VolumeGuard> lookup(vol().table().guardLock);
    const int waiters = manual->Waiters();
    auto reclaimed = std::async(std::launch::async, [&] {
      return Call<void>([&](fskit::Reply<void> r) { vol().reclaimItem(file, r); });
    });
    EXPECT_TRUE(manual->AwaitWaiters(waiters + 1));
    // Lets go without moving the clock, so it must be the release of the guard that wakes the
    // reclaim, not the deadline.
    lookup.unlock();
    EXPECT_TRUE(reclaimed.get().ok());
  }
  // The real clock goes back after both reclaims have finished, so that no thread is still waiting
  // on the manual one.
  ResetEnvironment();
  EXPECT_FALSE(item->live());
  file = LookupPath(vol(), v_.root, "plain/text.txt");
  ASSERT_NE(file, nullptr);
  item = std::dynamic_pointer_cast<NTFSItem>(file);

  // An item the framework handed out again is not reclaimed.
  file->frameworkRetain();
  ASSERT_TRUE(Call<void>([&](fskit::Reply<void> r) { vol().reclaimItem(file, r); }).ok());
  EXPECT_TRUE(item->live());
  file->frameworkRelease();
  ASSERT_TRUE(Call<void>([&](fskit::Reply<void> r) { vol().reclaimItem(file, r); }).ok());
  EXPECT_FALSE(item->live());
  // The old pointer is still held here, so its address can't be reused and a different pointer
  // proves that a new item was made.
  EXPECT_NE(LookupPath(vol(), v_.root, "plain/text.txt"), file);

  // Handed back together: the same rules per item, one answer for all.
  auto kept = LookupPath(vol(), v_.root, "plain/text.txt");
  auto freed = LookupPath(vol(), v_.root, "plain");
  ASSERT_TRUE(kept != nullptr && freed != nullptr);
  kept->frameworkRetain();
  int answers = 0;
  ASSERT_TRUE(Call<void>([&](fskit::Reply<void> r) {
                // The reply is wrapped to count how often it is called: two items are handed back,
                // but the caller may be answered once only.
                vol().reclaimItems({kept, freed}, fskit::Reply<void>([&answers, r](fskit::Result<void> res) {
                                     ++answers;
                                     r(std::move(res));
                                   }));
              }).ok());
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<NTFSItem>(kept)->live());
  // The freed item is the directory that contains the kept one. Keeping a file does not keep its
  // parent, as each item is judged by its own references.
  EXPECT_FALSE(std::dynamic_pointer_cast<NTFSItem>(freed)->live());
  kept->frameworkRelease();
}

// Four threads look up, use, release and reclaim the same file 150 times each, so one thread's
// reclaim keeps falling into another's lookup. A lookup must not hand out an item that is then
// killed while its reference is held.
TEST_F(VolumeTest, ReclaimRacingLookupsNeverKillsAnItemHandedOut) {
  auto dir = LookupPath(vol(), v_.root, "plain");
  ASSERT_NE(dir, nullptr);
  // The workers only count what went wrong, and the totals are checked after all threads have been
  // joined.
  std::atomic<int> stale{0}, failed{0};
  auto worker = [&] {
    for (int i = 0; i < 150; ++i) {
      ItemPtr got;
      // Like the framework: the reference is taken inside the reply, while
      // the lookup still holds the table's guard.
      auto r = Call<fskit::LookupResult>([&](fskit::Reply<fskit::LookupResult> reply) {
        vol().lookupItem(FileName("text.txt"), dir, kCtx,
                         fskit::Reply<fskit::LookupResult>([&, reply](fskit::Result<fskit::LookupResult> res) {
                           if (res.ok()) res.value().item->frameworkRetain();
                           reply(std::move(res));
                         }));
      });
      if (!r.ok()) {
        ++failed;
        continue;
      }
      got = r.value().item;
      // The reference is held at this point, so ESTALE would mean that another thread's reclaim
      // killed an item in use.
      auto a = Attrs(vol(), got);
      if (!a.ok() && a.error().isPosix(Q_ESTALE)) ++stale;
      // The reference has to go before the reclaim, or the item would be kept. If another thread
      // took a reference meanwhile, the reclaim leaves the item to that thread.
      got->frameworkRelease();
      (void)Call<void>([&](fskit::Reply<void> reply) { vol().reclaimItem(got, reply); });
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(stale.load(), 0);
}

// Covers the attribute names on the root that control the volume itself, such as resetting or
// reading its counters.
class ControlTest : public VolumeTest {
 protected:
  // The channel setting is global to the process. A test that switched it off must not leave it so
  // for the tests that run after it.
  void TearDown() override { SetTestChannelForTesting(true); }
  // The value is optional because "no value" and "an empty value" differ: setting the reset with
  // an empty value works, without any it is EINVAL.
  fskit::Result<fskit::SpaceResult> Set(const ItemPtr& item, const std::string& name,
                                        std::optional<std::vector<uint8_t>> value,
                                        fskit::SetXattrPolicy policy, OperationContext ctx = kCtx) {
    return Call<fskit::SpaceResult>([&](fskit::Reply<fskit::SpaceResult> r) {
      vol().setXattr(FileName(name), value, item, policy, ctx, r);
    });
  }
};

#ifdef QM_TEST_CHANNEL
// Walks through the control names in order. The steps depend on each other, since a tuning change
// stays in force for the reports that follow.
TEST_F(ControlTest, ResetThenStatisticsOnTheTestChannel) {
  ASSERT_TRUE(TestChannel());
  (void)LookupPath(vol(), v_.root, "plain/text.txt");
  EXPECT_EQ(Text(GetXattr(vol(), v_.root, "qntfs.reset")), "reset\n");
  std::string stats = Text(GetXattr(vol(), v_.root, "qntfs.stats"));
  std::map<std::string, std::string> lines;
  size_t i = 0;
  // The statistics are lines of a name, a space and a value. A line lacking its newline or its
  // space stops the test.
  while (i < stats.size()) {
    size_t nl = stats.find('\n', i);
    ASSERT_NE(nl, std::string::npos);
    std::string line = stats.substr(i, nl - i);
    size_t sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    lines[line.substr(0, sp)] = line.substr(sp + 1);
    i = nl + 1;
  }
  for (int s = 0; s < kSlotCount; ++s) {
    // After the reset the slots read 0, including those the path walk had raised. The exception is
    // "xattr", because the control names are themselves read as extended attributes.
    EXPECT_EQ(lines.at(kSlotNames[s]), std::string(kSlotNames[s]) == "xattr" ? "1" : "0")
        << kSlotNames[s];
  }
  // The reset clears counters, not state: the items made by the path walk are still in the table.
  EXPECT_EQ(lines.at("items"), "3");  // the root, "plain" and "plain/text.txt"
  EXPECT_TRUE(lines.count("cache_hits"));
  EXPECT_EQ(lines.at("ra_mode"), "mft");
  EXPECT_TRUE(lines.count("code_MD-F152"));

  // Tuning: a name without "." reports only; arguments change the cache.
  EXPECT_EQ(Text(GetXattr(vol(), v_.root, "qntfs.tuneX")),
            "prefetch 1\nra_mode mft\nra_kib 64\nbudget_mib 16\nmft_ranges 1\n");
  // The fields after the name are the read-ahead mode, its KiB, the cache budget in MiB and the
  // prefetch switch, in that order.
  EXPECT_EQ(Text(GetXattr(vol(), v_.root, "qntfs.tune.always.1024.256.0")),
            "prefetch 0\nra_mode always\nra_kib 1024\nbudget_mib 256\nmft_ranges 1\n");
  // An empty field leaves its setting as it is: here mode and KiB are empty and the budget alone
  // becomes 64. In the next call mode and prefetch change, while 1024 and 64 stay.
  EXPECT_EQ(Text(GetXattr(vol(), v_.root, "qntfs.tune...64")),
            "prefetch 0\nra_mode always\nra_kib 1024\nbudget_mib 64\nmft_ranges 1\n");
  EXPECT_EQ(Text(GetXattr(vol(), v_.root, "qntfs.tune.none...1")),
            "prefetch 1\nra_mode none\nra_kib 1024\nbudget_mib 64\nmft_ranges 1\n");
  // The count is missing, so the reply is a usage line given as an ordinary value, not an error.
  EXPECT_EQ(Text(GetXattr(vol(), v_.root, "qntfs.devbench.read.4")),
            "usage: qntfs.devbench.<read|meta>.<KiB>.<count>\n");
  EXPECT_EQ(Text(GetXattr(vol(), v_.root, "qntfs.membench.x")), "usage: qntfs.membench.<count>\n");
  std::string bench = Text(GetXattr(vol(), v_.root, "qntfs.devbench.read.4.20"));
  // The measured time differs from run to run, so only the text in front of it is compared. A
  // match at position 0 means that the reply starts with it.
  EXPECT_EQ(bench.rfind("mode read kib 4 count 20 failed 0 mean_us ", 0), 0u) << bench;

  // The control names are never listed.
  auto names = Call<std::vector<FileName>>([&](fskit::Reply<std::vector<FileName>> r) {
    vol().listXattrs(v_.root, kCtx, r);
  });
  ASSERT_TRUE(names.ok());
  for (const auto& n : names.value()) EXPECT_NE(n.bytes().rfind("qntfs.", 0), 0u) << n.bytes();
}
#endif

// With the test channel off, resetting by a read and tuning behave like attributes that don't
// exist, while the statistics can still be read.
TEST_F(ControlTest, OtherChannelsAndOtherItems) {
  SetTestChannelForTesting(false);
  auto ordinary = GetXattr(vol(), v_.root, "qntfs.reset");
  ASSERT_FALSE(ordinary.ok());
  EXPECT_TRUE(ordinary.error().isPosix(Q_ENOATTR));
  EXPECT_FALSE(GetXattr(vol(), v_.root, "qntfs.tune").ok());
  EXPECT_EQ(Text(GetXattr(vol(), v_.root, "qntfs.stats")).rfind("probe 0\n", 0), 0u);

  // Setting the reset works on every channel and replies the free space.
  (void)LookupPath(vol(), v_.root, "plain");
  auto set = Set(v_.root, "qntfs.reset", std::vector<uint8_t>{}, fskit::SetXattrPolicy::kAlwaysSet);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value().freeBytes, vol().volumeStatistics().freeBytes);
  // The path walk just before had raised the counter, so 0 shows that the set really carried out
  // the reset.
  EXPECT_EQ(Count(*v_.counters, "lookup"), 0u);

  auto sub = LookupPath(vol(), v_.root, "plain");
  // What must be refused: a reset without a value, a reset with the delete policy, the reset name
  // on a directory other than the root, and writing the statistics. The first two are misuse of a
  // known name and give EINVAL; the others answer ENOTSUP like an ordinary attribute.
  struct Bad {
    ItemPtr item;
    const char* name;
    std::optional<std::vector<uint8_t>> value;
    fskit::SetXattrPolicy policy;
    int error;
  } bad[] = {
      {v_.root, "qntfs.reset", std::nullopt, fskit::SetXattrPolicy::kAlwaysSet, Q_EINVAL},
      {v_.root, "qntfs.reset", std::vector<uint8_t>{1}, fskit::SetXattrPolicy::kDelete, Q_EINVAL},
      {sub, "qntfs.reset", std::vector<uint8_t>{1}, fskit::SetXattrPolicy::kAlwaysSet, Q_ENOTSUP},
      {v_.root, "qntfs.stats", std::vector<uint8_t>{1}, fskit::SetXattrPolicy::kAlwaysSet, Q_ENOTSUP},
  };
  for (const auto& b : bad) {
    auto r = Set(b.item, b.name, b.value, b.policy);
    ASSERT_FALSE(r.ok()) << b.name;
    EXPECT_TRUE(r.error().isPosix(b.error)) << b.name << " " << r.error().description();
  }
  // On a subdirectory the statistics name is an ordinary attribute.
  auto subStats = GetXattr(vol(), sub, "qntfs.stats");
  ASSERT_FALSE(subStats.ok());
  EXPECT_TRUE(subStats.error().isPosix(Q_ENOATTR));
}

// For a stranger the control names behave as ordinary ones do: reading says there is no such
// attribute and setting says it isn't supported, so neither answer reveals that they exist.
TEST_F(ControlTest, OnlyTheOwnerOrTheSuperuserReachesThem) {
  OperationContext stranger;
  stranger.uid = 4242;
  stranger.privileged = false;
  auto stats = GetXattr(vol(), v_.root, "qntfs.stats", stranger);
  ASSERT_FALSE(stats.ok());
  EXPECT_TRUE(stats.error().isPosix(Q_ENOATTR));
  (void)LookupPath(vol(), v_.root, "plain");
  // The path walk has made this count greater than 0. Finding it unchanged afterwards therefore
  // shows that the refused reset had no effect.
  uint64_t lookups = Count(*v_.counters, "lookup");
  auto reset = Set(v_.root, "qntfs.reset", std::vector<uint8_t>{}, fskit::SetXattrPolicy::kAlwaysSet,
                   stranger);
  ASSERT_FALSE(reset.ok());
  EXPECT_TRUE(reset.error().isPosix(Q_ENOTSUP));
  EXPECT_EQ(Count(*v_.counters, "lookup"), lookups);  // nothing was reset
}

}  // namespace
}  // namespace qm::module
