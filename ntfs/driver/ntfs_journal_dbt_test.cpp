// The dirty block table's bookkeeping on a journal of its own (no volume on
// a device): the blocks of a freed directory's index leave with the commit
// that carries the free and not with an earlier one, a block written home
// alone leaves or has its recovery point moved past the commits the write
// covered, and a clean checkpoint forgets the deleted-stream notes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "kvfs/kpi/locks.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal_state.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/alloc_testing.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_mft_record.h"

namespace {

class JournalDbtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    j_.reset(new ntfs_journal());
    j_->vol = &vol_;
    vol_.journal = j_.get();
    j_->state_lock = lck_mtx_alloc_init(nullptr, nullptr);
    j_->flags = J_CAPTURE_ON;
    j_->log.open = 1;
    j_->dbt = dbt_.data();
    j_->dbt_hash = hash_.data();
    j_->dbt_heads = heads_.data();
    j_->attrs = attrs_.data();
    ASSERT_EQ(0, j_dbt_setup(j_.get()));
    // Stream 0 is $MFT's data; 1 and 2 the indexes of directories 70 and 71.
    attrs_[0] = j_attr{};
    attrs_[0].file_reference = ntfs_mref_make(FILE_MFT, FILE_MFT);
    attrs_[0].type = AT_DATA;
    for (uint32_t i : {1u, 2u}) {
      attrs_[i] = j_attr{};
      attrs_[i].file_reference = ntfs_mref_make(69 + i, 3);
      attrs_[i].type = AT_INDEX_ALLOCATION;
    }
    j_->nr_attrs = 3;
  }
  void TearDown() override {
    j_dbt_free(j_.get());
    lck_mtx_free(j_->state_lock, nullptr);
  }

  // A logged commit of `ticket` from LSN `start` to `lsn` that logged the
  // blocks {stream, vcn}.
  void Commit(uint64_t start, uint64_t lsn, uint64_t ticket, std::vector<std::pair<uint32_t, uint64_t>> blocks) {
    for (const auto& [attr, vcn] : blocks) j_dbt_stage(j_.get(), attr, vcn, static_cast<int64_t>(1000 + vcn));
    lck_mtx_lock(j_->state_lock);
    j_dbt_merge(j_.get(), start, lsn, ticket);
    lck_mtx_unlock(j_->state_lock);
  }
  // The entry of {stream, vcn}, or null.
  const j_dbt_entry* Entry(uint16_t attr, uint64_t vcn) const {
    for (uint32_t i = 0; i < j_->nr_dbt; i++) {
      if (dbt_[i].attr == attr && dbt_[i].vcn == vcn) return &dbt_[i];
    }
    return nullptr;
  }
  bool Home(uint16_t attr, uint64_t vcn, uint64_t lsn) {
    lck_mtx_lock(j_->state_lock);
    const bool gone = j_dbt_block_home(j_.get(), attr, vcn, lsn);
    lck_mtx_unlock(j_->state_lock);
    return gone;
  }
  // Directory `mft_no` (sequence number 3) is freed while the running
  // snapshot is `ticket`.
  void Freed(uint64_t mft_no, uint64_t ticket) {
    ntfs_inode ni{};
    ni.vol = &vol_;
    ni.mft_no = mft_no;
    ni.seq_no = 3;
    j_->tx_count = ticket - 1;
    j_inode_freed(&ni);
  }

  ntfs_volume vol_{};
  std::unique_ptr<ntfs_journal> j_;
  std::vector<j_dbt_entry> dbt_ = std::vector<j_dbt_entry>(J_DBT);
  std::vector<uint32_t> hash_ = std::vector<uint32_t>(J_DBT_HASH);
  std::vector<uint32_t> heads_ = std::vector<uint32_t>(J_ATTRS);
  std::vector<j_attr> attrs_ = std::vector<j_attr>(J_ATTRS);
};

// Directory 70 is freed while ticket 1 commits: its blocks stay through that
// commit (the free is not in it) and leave with ticket 2; directory 71's
// block stays.  Directory 72 holds nothing in the table and gets no note,
// and a second report of the same free adds none.
TEST_F(JournalDbtTest, AFreedDirectorysBlocksLeaveWithTheCommitOfTheFree) {
  Commit(100, 110, 1, {});
  Freed(70, 2);
  Freed(70, 2);
  Freed(72, 2);
  EXPECT_EQ(0u, j_->nr_deleted) << "nothing tracked yet";
  Commit(200, 210, 2, {{1, 10}, {1, 11}, {2, 20}});
  Freed(70, 4);
  Freed(70, 4);
  Freed(72, 4);
  EXPECT_EQ(1u, j_->nr_deleted);

  const int32_t drops = ntfs_stat_get(NTFS_STAT_journal_dbt_drops);
  Commit(300, 310, 3, {{1, 12}});
  EXPECT_EQ(4u, j_->nr_dbt) << "ticket 3 does not carry the free";
  Commit(400, 410, 4, {});
  EXPECT_EQ(1u, j_->nr_dbt);
  EXPECT_NE(nullptr, Entry(2, 20));
  EXPECT_EQ(0u, j_->nr_deleted);
  EXPECT_EQ(drops + 3, ntfs_stat_get(NTFS_STAT_journal_dbt_drops));
  EXPECT_EQ(0u, heads_[1]) << "the stream's chain is empty";
}

// A block written home as new as commit LSN 210 leaves when that commit was
// its last; logged again by the commit at 310 it stays, with its recovery
// point moved to that commit's start.
TEST_F(JournalDbtTest, ABlockWrittenHomeLeavesOrMovesItsRecoveryPoint) {
  Commit(200, 210, 1, {{0, 3}, {0, 4}});
  Commit(300, 310, 2, {{0, 3}});
  ASSERT_EQ(2u, j_->nr_dbt);
  EXPECT_TRUE(Home(0, 4, 210));
  EXPECT_FALSE(Home(0, 3, 210));
  ASSERT_NE(nullptr, Entry(0, 3));
  EXPECT_EQ(300u, Entry(0, 3)->first_lsn);
  EXPECT_EQ(310u, Entry(0, 3)->commit_lsn);
  EXPECT_FALSE(Home(0, 9, 310)) << "not in the table";
  EXPECT_TRUE(Home(0, 3, 310));
  EXPECT_EQ(0u, j_->nr_dbt);
}

// The notes name streams by their place in the attribute table, which a
// clean checkpoint renumbers: emptying the table forgets them.
TEST_F(JournalDbtTest, EmptyingTheTableForgetsTheNotes) {
  Commit(200, 210, 1, {{1, 10}, {2, 20}});
  Freed(70, 3);
  ASSERT_EQ(1u, j_->nr_deleted);
  lck_mtx_lock(j_->state_lock);
  j_dbt_empty(j_.get());
  lck_mtx_unlock(j_->state_lock);
  EXPECT_EQ(0u, j_->nr_dbt);
  EXPECT_EQ(0u, j_->nr_deleted);
  Commit(300, 310, 3, {{1, 10}});
  EXPECT_EQ(1u, j_->nr_dbt) << "a stream now at that place keeps its blocks";
}

// A journal for capture set-up alone: a volume of J_CHUNK clusters and
// J_RECORD_BYTES records, and the journal's state mutex.
struct SetUpJournal {
  ntfs_volume vol{};
  ntfs_journal j{};
  SetUpJournal() {
    vol.cluster_size = J_CHUNK;
    vol.mft_record_size = J_RECORD_BYTES;
    vol.mft_io_size = J_RECORD_BYTES;
    j.vol = &vol;
    j.state_lock = lck_mtx_alloc_init(nullptr, nullptr);
  }
  ~SetUpJournal() { lck_mtx_free(j.state_lock, nullptr); }
  SetUpJournal(const SetUpJournal&) = delete;
  SetUpJournal& operator=(const SetUpJournal&) = delete;
};

// A set-up touches none of the shadows' spare pages (a shadow's copy fills
// one before it is read) and no more of the attribute table than its first
// entry; a later set-up hands out every spare page again, also those that
// shadows still held when capture stopped.
TEST(JournalCaptureSetupTest, SparePagesAndTheAttributeTableTakeMemoryOnlyWhenUsed) {
  SetUpJournal fixture;
  ntfs_journal& j = fixture.j;
  ASSERT_EQ(0, j_capture_setup(&j));
  ASSERT_EQ(J_MAPPED, j.nr_spare);
  std::set<uint8_t*> distinct;
  for (uint32_t i = 0; i < J_MAPPED; i++) {
    EXPECT_EQ(0u, ntfs_test::ResidentPages(j.spare[i], PAGE_SIZE)) << "spare page " << i;
    distinct.insert(j.spare[i]);
  }
  EXPECT_EQ(size_t{J_MAPPED}, distinct.size());
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t table = sizeof(j_attr) * J_ATTRS;
  ASSERT_GT(table, 2 * page);
  EXPECT_EQ(0u, ntfs_test::ResidentPages(reinterpret_cast<uint8_t*>(j.attrs) + page, table - page));
  EXPECT_EQ(AT_DATA, j.attrs[0].type);
  EXPECT_EQ(0u, j.attrs[J_ATTRS - 1].type);

  // Two shadows taken and filled, then capture stopped and set up again.
  uint8_t* taken[2] = {j.spare[--j.nr_spare], j.spare[--j.nr_spare]};
  for (uint8_t* t : taken) std::fill(t, t + PAGE_SIZE, uint8_t{0x5A});
  j.flags &= ~J_CAPTURE_ON;
  ASSERT_EQ(0, j_capture_setup(&j));
  ASSERT_EQ(J_MAPPED, j.nr_spare);
  std::set<uint8_t*> again(j.spare, j.spare + J_MAPPED);
  EXPECT_EQ(distinct, again);

  j_capture_free(&j);
  EXPECT_EQ(0u, j.nr_spare);
  EXPECT_EQ(nullptr, j.attrs);
}

// Capture set up on a journal that kept its tables from an earlier set-up
// empties them (pools and dirty block table); one that makes them new finds
// them empty without clearing them.
TEST(JournalCaptureSetupTest, TablesKeptFromAnEarlierSetUpAreEmptied) {
  SetUpJournal fixture;
  ntfs_journal& j = fixture.j;
  auto expect_empty = [&j](const char* when) {
    for (const j_pool* p : {j.current, j.committing}) {
      EXPECT_EQ(0u, p->records) << when;
      EXPECT_EQ(0u, p->pages) << when;
      EXPECT_EQ(0u, p->overflow) << when;
      EXPECT_EQ(-1, j_pool_find_record(p, 40)) << when;
      for (uint32_t i = 0; i < J_RECORD_HASH; i++) ASSERT_EQ(0u, p->record_hash[i]) << when << ", slot " << i;
      for (uint32_t i = 0; i < J_PAGE_HASH; i++) ASSERT_EQ(0u, p->page_hash[i]) << when << ", slot " << i;
    }
    EXPECT_EQ(0u, j.nr_dbt) << when;
    for (uint32_t i = 0; i < J_DBT_HASH; i++) ASSERT_EQ(0u, j.dbt_hash[i]) << when << ", slot " << i;
    for (uint32_t i = 0; i < J_ATTRS; i++) ASSERT_EQ(0u, j.dbt_heads[i]) << when << ", head " << i;
  };

  ASSERT_EQ(0, j_capture_setup(&j));
  expect_empty("made new");

  // Left as a mount leaves them: entries in both pools' hashes, a dirty
  // block, capture stopped.
  for (j_pool* p : {j.current, j.committing}) {
    p->records = 3;
    p->pages = 2;
    p->overflow = 1;
    p->record_no[0] = 40;
    std::fill(p->record_hash, p->record_hash + J_RECORD_HASH, 1u);  // record 40 at every slot
    p->page_hash[0] = 2;
    p->page_hash[J_PAGE_HASH - 1] = 1;
  }
  j.nr_dbt = 1;
  j.dbt_hash[7] = 1;
  j.dbt_hash[J_DBT_HASH - 1] = 1;
  j.dbt_heads[1] = 1;
  j.flags &= ~J_CAPTURE_ON;

  ASSERT_EQ(0, j_capture_setup(&j));
  expect_empty("kept");
  EXPECT_NE(0u, j.flags & J_CAPTURE_ON);

  j_capture_free(&j);
}

}  // namespace
