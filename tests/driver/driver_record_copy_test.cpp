// The private copy of an MFT record that an inode makes when its $MFT
// buffer holds several records, on read-write mounts of copies of rich.img:
// an inode that went quiet (loaded for a lookup, or written back) keeps no
// copy, so a change made to its record in the $MFT buffer by another path of
// the driver is what its next map sees and what its next change builds on; a
// copy that is mapped, or holds a change its buffer lacks, is never dropped;
// maps that change the record while copies are being dropped lose no
// change; and a file written back keeps a runlist sized to its runs.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::ScratchImage;
using qm::testing::TempDir;

class RecordCopyTest : public KvfsRwFixture {
 protected:
  void SetUp() override {
    KvfsRwFixture::SetUp();
    HoldIdleTimer();  // the counts of copies held and dropped are the tests' own
    img_ = ScratchImage("rich", dir_);
    ASSERT_EQ(0, kvfs_mount(img_.c_str(), 1, &h_));
  }

  // Runs `body` inside the layer's guard: its answer, EIO after a fatal.
  static int Guarded(const std::function<int()>& body) { return kshim_guard(Q_EIO, [&] { return body(); }); }

  // The record of `ni` as its $MFT buffer holds it.
  static std::vector<uint8_t> InBuffer(ntfs_inode* ni) {
    std::vector<uint8_t> rec(ni->vol->mft_record_size);
    EXPECT_EQ(0, Guarded([&] { return ntfs_mft_record_copy_raw(ni->vol, ni->mft_no, rec.data()); }));
    return rec;
  }

  // The record of `ni` as a map of the inode shows it.
  static std::vector<uint8_t> Mapped(ntfs_inode* ni) {
    std::vector<uint8_t> rec(ni->vol->mft_record_size);
    EXPECT_EQ(0, Guarded([&] {
      ntfs_mft_record* m = nullptr;
      if (int err = ntfs_mft_record_map(ni, &m); err != 0) return err;
      std::memcpy(rec.data(), m, rec.size());
      return ntfs_mft_record_unmap(ni);
    }));
    return rec;
  }

  // Sets byte `off` of the record of `ni` through a map of the inode, which
  // writes it back as a change.
  static void SetThroughMap(ntfs_inode* ni, uint32_t off, uint8_t value) {
    EXPECT_EQ(0, Guarded([&] {
      ntfs_mft_record* m = nullptr;
      if (int err = ntfs_mft_record_map(ni, &m); err != 0) return err;
      reinterpret_cast<uint8_t*>(m)[off] = value;
      NInoSet(ni, NInoRecordDirty);
      return ntfs_mft_record_unmap(ni);
    }));
  }

  // Sets byte `off` of the record of `ni` straight in its $MFT buffer, as
  // the driver's record allocation does, without the inode.
  static void SetInBuffer(ntfs_inode* ni, uint32_t off, uint8_t value) {
    ntfs_volume* vol = ni->vol;
    ntfs_inode* mft = vol->mft_ni;
    EXPECT_EQ(0, Guarded([&] {
      if (int err = vnode_get(mft->vn); err != 0) return err;
      lck_rw_lock_shared(mft->rl.lock);
      const int64_t bufno = static_cast<int64_t>(ni->mft_no) & ~vol->mft_io_records_mask;
      const uint32_t at = static_cast<uint32_t>((static_cast<int64_t>(ni->mft_no) & vol->mft_io_records_mask)
                                                << vol->mft_record_size_shift);
      buf_t bp = nullptr;
      int err = ntfs_mft_buffer_read(vol, mft, bufno, vol->mft_io_size, &bp);
      caddr_t data = nullptr;
      if (err == 0) err = buf_map(bp, &data);
      if (err == 0) {
        uint8_t* rec = reinterpret_cast<uint8_t*>(data) + at;
        ntfs_mft_buffer_capture(vol, ni->mft_no, rec, true);
        rec[off] = value;
        ntfs_mft_buffer_capture(vol, ni->mft_no, rec, false);
        buf_unmap(bp);
        err = buf_bdwrite(bp);
      } else if (bp != nullptr) {
        buf_brelse(bp);
      }
      lck_rw_unlock_shared(mft->rl.lock);
      vnode_put(mft->vn);
      return err;
    }));
  }

  // Two bytes in the unused tail of the record of `ni`, clear of the ends of
  // its sectors (where the fixups go).
  static std::pair<uint32_t, uint32_t> SlackBytes(ntfs_inode* ni) {
    const std::vector<uint8_t> rec = InBuffer(ni);
    const auto* m = reinterpret_cast<const ntfs_mft_record*>(rec.data());
    uint32_t off = (m->bytes_in_use + 7) & ~7u;
    if (off % 512 >= 500) off = (off | 511) + 1;
    EXPECT_LT(off + 2, m->bytes_allocated - 2) << "no room after the record's used part";
    return {off, off + 1};
  }

  TempDir dir_;
  std::string img_;
};

// The two ways an inode goes quiet: loaded for a lookup, and changed then
// written back.  Neither keeps a copy; a change another path makes in the
// buffer is what the next map sees, and the inode's next change keeps it.
TEST_F(RecordCopyTest, AQuietInodeKeepsNoCopyAndSeesItsBufferAfterwards) {
  ntfs_volume* probe = nullptr;
  struct Case {
    const char* what;
    std::function<vnode*()> open;
  };
  const Case cases[] = {
      {"looked up",
       [&] {
         vnode* vp = nullptr;
         EXPECT_EQ(0, kvfs_namei(h_, "plain/text.txt", &vp));
         return vp;
       }},
      {"created, written and synced",
       [&] {
         vnode* dvp = nullptr;
         vnode* vp = nullptr;
         EXPECT_EQ(0, kvfs_namei(h_, "plain", &dvp));
         EXPECT_EQ(0, kvfs_create(dvp, "fresh.txt", 0100644, &vp));
         const char text[] = "a few bytes, resident in the record";
         EXPECT_EQ(0, kvfs_write(vp, 0, text, sizeof text, 0));
         EXPECT_EQ(0, kvfs_fsync(vp));
         kvfs_put(dvp);
         return vp;
       }},
  };
  std::vector<std::pair<uint64_t, std::pair<uint32_t, uint32_t>>> changed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vnode* vp = c.open();
    ASSERT_NE(nullptr, vp);
    ntfs_inode* ni = NTFS_I(vp);
    probe = ni->vol;
    ASSERT_GT(probe->mft_io_records_mask, 0) << "the image's $MFT buffers hold one record each";
    EXPECT_EQ(nullptr, ni->mrec_copy);
    const auto [first, second] = SlackBytes(ni);
    SetInBuffer(ni, first, 0xA5);
    std::vector<uint8_t> seen = Mapped(ni);
    EXPECT_EQ(0xA5, seen[first]) << "the map showed a record older than its buffer";
    SetThroughMap(ni, second, 0x5A);
    seen = InBuffer(ni);
    EXPECT_EQ(0xA5, seen[first]) << "the inode's change wrote an older record over its buffer";
    EXPECT_EQ(0x5A, seen[second]);
    changed.push_back({ni->mft_no, {first, second}});
    kvfs_put(vp);
  }
  // Both changes reach the disk.
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  ASSERT_EQ(0, kvfs_mount(img_.c_str(), 0, &h_));
  vnode* root = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "plain", &root));
  for (const auto& [mft_no, bytes] : changed) {
    std::vector<uint8_t> rec(NTFS_I(root)->vol->mft_record_size);
    ASSERT_EQ(0, Guarded([&] { return ntfs_mft_record_copy_raw(NTFS_I(root)->vol, mft_no, rec.data()); }));
    EXPECT_EQ(0xA5, rec[bytes.first]) << "record " << mft_no;
    EXPECT_EQ(0x5A, rec[bytes.second]) << "record " << mft_no;
  }
  kvfs_put(root);
}

// A file written back keeps no spare runlist slots (a whole KiB for one
// run otherwise), and what is written next grows the runlist again: every
// byte reads back, before and after a remount.
TEST_F(RecordCopyTest, AWrittenBackFilesRunlistIsSizedToItsRunsAndGrowsAgain) {
  vnode* dvp = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "plain", &dvp));
  ASSERT_EQ(0, kvfs_create(dvp, "runs.bin", 0100644, &vp_));
  kvfs_put(dvp);
  ntfs_inode* ni = NTFS_I(vp_);
  constexpr uint64_t kChunk = 8192, kFar = 1 << 20;
  const std::string first(kChunk, 'a'), second(kChunk, 'b');
  struct Step {
    uint64_t offset;
    const std::string* bytes;
  } steps[] = {{0, &first}, {kFar, &second}, {kChunk, &second}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.offset);
    ASSERT_EQ(0, kvfs_write(vp_, s.offset, s.bytes->data(), s.bytes->size(), 0));
    ASSERT_EQ(0, kvfs_fsync(vp_));
    ASSERT_GT(ni->rl.rl.elements, 1u);
    EXPECT_EQ(ni->rl.rl.elements, ni->rl.rl.alloc_count) << "spare runlist slots kept";
  }
  auto expect_contents = [&](vnode* vp) {
    std::string got(kFar + kChunk, '\0');
    uint64_t done = 0;
    ASSERT_EQ(0, kvfs_read(vp, 0, got.data(), got.size(), &done));
    ASSERT_EQ(got.size(), done);
    EXPECT_EQ(first, got.substr(0, kChunk));
    EXPECT_EQ(second, got.substr(kChunk, kChunk));
    EXPECT_EQ(std::string(kFar - 2 * kChunk, '\0'), got.substr(2 * kChunk, kFar - 2 * kChunk));
    EXPECT_EQ(second, got.substr(kFar, kChunk));
  };
  expect_contents(vp_);
  kvfs_put(vp_);
  vp_ = nullptr;
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  ASSERT_EQ(0, kvfs_mount(img_.c_str(), 0, &h_));
  ASSERT_EQ(0, kvfs_namei(h_, "plain/runs.bin", &vp_));
  expect_contents(vp_);
}

// Before any write-back a new file's runlist holds what its runs need, not
// a KiB each (a tree of small files written without a sync held a KiB of
// runlist per file until then): one run, or a few, in a few dozen bytes.
TEST_F(RecordCopyTest, ANewFilesRunlistHoldsItsRunsBeforeAnyWriteBack) {
  vnode* dvp = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "plain", &dvp));
  const std::string bytes(5000, 'r');
  const struct {
    const char* name;
    std::vector<uint64_t> offsets;  // a write of `bytes` at each
    size_t most;                    // bytes of runlist array at most
  } cases[] = {
      {"one-run.bin", {0}, 2 * sizeof(ntfs_run_entry)},
      {"appended.bin", {0, 5000, 10000, 15000}, 4 * sizeof(ntfs_run_entry)},
      {"far.bin", {0, 1 << 20}, 8 * sizeof(ntfs_run_entry)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_create(dvp, c.name, 0100644, &vp));
    for (uint64_t off : c.offsets) ASSERT_EQ(0, kvfs_write(vp, off, bytes.data(), bytes.size(), 0));
    ntfs_inode* ni = NTFS_I(vp);
    ASSERT_GT(ni->rl.rl.elements, 1u);
    EXPECT_LE(size_t{ni->rl.rl.alloc_count} * sizeof(ntfs_run_entry), c.most)
        << ni->rl.rl.elements << " elements in " << ni->rl.rl.alloc_count << " slots";
    std::string got(bytes.size(), '\0');
    uint64_t done = 0;
    ASSERT_EQ(0, kvfs_read(vp, c.offsets.back(), got.data(), got.size(), &done));
    EXPECT_EQ(bytes, got);
    kvfs_put(vp);
  }
  kvfs_put(dvp);
}

// A volume sync gives back what the files it wrote back held only until
// then: no private copy of their records and no spare runlist slots (the
// records are in their $MFT buffers), so that a stream of new files holds
// them until the next sync at most, not as long as their vnodes live.
TEST_F(RecordCopyTest, AVolumeSyncLeavesTheFilesItWroteBackNoRecordCopies) {
  vnode* dvp = nullptr;
  ASSERT_EQ(0, kvfs_namei(h_, "plain", &dvp));
  const std::string bytes(3000, 's');
  constexpr int kFiles = 40;
  const int32_t held_before = ntfs_stat_get(NTFS_STAT_mrec_copies_held);
  std::vector<vnode*> files;
  for (int i = 0; i < kFiles; i++) {
    vnode* vp = nullptr;
    const std::string name = "synced-" + std::to_string(i);
    ASSERT_EQ(0, kvfs_create(dvp, name.c_str(), 0100644, &vp));
    ASSERT_EQ(0, kvfs_write(vp, 0, bytes.data(), bytes.size(), 0));
    files.push_back(vp);
  }
  kvfs_put(dvp);
  ASSERT_GT(NTFS_I(files[0])->vol->mft_io_records_mask, 0) << "the image's $MFT buffers hold one record each";
  EXPECT_GE(ntfs_stat_get(NTFS_STAT_mrec_copies_held) - held_before, kFiles) << "a copy of each new record";
  EXPECT_EQ(uint64_t(ntfs_stat_get(NTFS_STAT_mrec_copies_held)), kvfs_records_unwritten());
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  for (vnode* vp : files) {
    ntfs_inode* ni = NTFS_I(vp);
    EXPECT_EQ(nullptr, ni->mrec_copy) << "record " << ni->mft_no;
    EXPECT_EQ(ni->rl.rl.elements, ni->rl.rl.alloc_count) << "record " << ni->mft_no;
  }
  EXPECT_LT(ntfs_stat_get(NTFS_STAT_mrec_copies_held) - held_before, kFiles / 4);
  // What the next map sees is what was written, and the files read back
  // after a remount.
  for (vnode* vp : files) {
    std::string got(bytes.size(), '\0');
    uint64_t done = 0;
    ASSERT_EQ(0, kvfs_read(vp, 0, got.data(), got.size(), &done));
    EXPECT_EQ(bytes, got);
    kvfs_put(vp);
  }
  ASSERT_EQ(0, kvfs_unmount(h_, 0));
  h_ = nullptr;
  ASSERT_EQ(0, kvfs_mount(img_.c_str(), 0, &h_));
  for (int i = 0; i < kFiles; i += 13) {
    vnode* vp = nullptr;
    ASSERT_EQ(0, kvfs_namei(h_, ("plain/synced-" + std::to_string(i)).c_str(), &vp));
    std::string got(bytes.size(), '\0');
    uint64_t done = 0;
    EXPECT_EQ(0, kvfs_read(vp, 0, got.data(), got.size(), &done));
    EXPECT_EQ(bytes, got);
    kvfs_put(vp);
  }
}

// A copy goes only when nobody maps it and it holds no change its buffer
// lacks (as an unmap whose buffer could not be read leaves it).
TEST_F(RecordCopyTest, ACopyMappedOrHoldingAChangeItsBufferLacksIsKept) {
  ASSERT_EQ(0, kvfs_namei(h_, "plain/text.txt", &vp_));
  ntfs_inode* ni = NTFS_I(vp_);
  ASSERT_GT(ni->vol->mft_io_records_mask, 0);
  struct Case {
    const char* what;
    std::function<void()> hold;     // puts the copy in its state
    std::function<void()> let_go;   // undoes it
    bool dropped;
  };
  std::atomic<int> phase{0};
  std::thread mapper;
  const Case cases[] = {
      {"mapped by another thread",
       [&] {
         phase = 0;
         mapper = std::thread([&] {
           Guarded([&] {
             ntfs_mft_record* m = nullptr;
             if (int err = ntfs_mft_record_map(ni, &m); err != 0) {
               phase = -1;
               return err;
             }
             phase = 1;
             while (phase.load() == 1) std::this_thread::yield();
             return ntfs_mft_record_unmap(ni);
           });
         });
         while (phase.load() == 0) std::this_thread::yield();
         ASSERT_EQ(1, phase.load());
       },
       [&] {
         phase = 2;
         mapper.join();
       },
       false},
      {"holding a change its buffer lacks",
       [&] {
         Mapped(ni);
         NInoSet(ni, NInoRecordDirty);
       },
       [&] { NInoClear(ni, NInoRecordDirty); }, false},
      {"unmapped and clean", [&] { Mapped(ni); }, [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.hold();
    uint8_t* before = ni->mrec_copy;
    ASSERT_NE(nullptr, before);
    EXPECT_EQ(c.dropped, ntfs_mft_record_copy_release(ni));
    if (!c.dropped) {
      EXPECT_EQ(before, ni->mrec_copy);
    }
    c.let_go();
    if (c.dropped) {
      EXPECT_EQ(nullptr, ni->mrec_copy);
    }
  }
  EXPECT_TRUE(ntfs_mft_record_copy_release(ni));
  EXPECT_EQ(nullptr, ni->mrec_copy);
}

// Threads changing one record through maps, each its own byte, while
// another drops the copy whenever it can: a map that waited for another's
// unmap, and found the copy gone, reads the record back with every change.
TEST_F(RecordCopyTest, ChangesThroughMapsSurviveCopiesDroppedMeanwhile) {
  ASSERT_EQ(0, kvfs_namei(h_, "plain/text.txt", &vp_));
  ntfs_inode* ni = NTFS_I(vp_);
  ASSERT_GT(ni->vol->mft_io_records_mask, 0);
  const auto [first, second] = SlackBytes(ni);
  // At least kRounds changes each, and on until some copies went meanwhile.
  constexpr int kRounds = 400;
  constexpr int kMostRounds = 200000;
  const int32_t dropped_before = ntfs_stat_get(NTFS_STAT_mrec_copies_dropped);
  auto dropped = [&] { return ntfs_stat_get(NTFS_STAT_mrec_copies_dropped) - dropped_before; };
  std::atomic<bool> done{false};
  std::thread dropper([&] {
    while (!done.load()) {
      ntfs_mft_record_copy_release(ni);
      std::this_thread::yield();
    }
  });
  std::atomic<int> lost{0};
  int last[2] = {0, 0};
  const uint32_t offs[2] = {first, second};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; w++) {
    writers.emplace_back([&, w] {
      const uint32_t off = offs[w];
      int i = 1;
      for (; i <= kMostRounds && (i <= kRounds || dropped() < 10); i++) {
        const int err = Guarded([&] {
          ntfs_mft_record* m = nullptr;
          if (int e = ntfs_mft_record_map(ni, &m); e != 0) return e;
          uint8_t* rec = reinterpret_cast<uint8_t*>(m);
          // The byte holds this thread's previous value: no older record came back.
          if (i > 1 && rec[off] != static_cast<uint8_t>(i - 1)) lost.fetch_add(1);
          rec[off] = static_cast<uint8_t>(i);
          NInoSet(ni, NInoRecordDirty);
          return ntfs_mft_record_unmap(ni);
        });
        if (err != 0) {
          lost.fetch_add(1);
          break;
        }
      }
      last[w] = i - 1;
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  dropper.join();
  EXPECT_EQ(0, lost.load());
  EXPECT_GE(dropped(), 10) << "too few copies went between the maps";
  const std::vector<uint8_t> rec = InBuffer(ni);
  EXPECT_EQ(static_cast<uint8_t>(last[0]), rec[first]);
  EXPECT_EQ(static_cast<uint8_t>(last[1]), rec[second]);
  EXPECT_EQ(rec, Mapped(ni));
}

}  // namespace
