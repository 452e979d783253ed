// Index insertion and deletion through the driver on a read-write mount of
// the indexpool fixture (10,000 empty files in pool/, an empty links/).
//
// Every entry inserted names a real file record: a directory entry in links/
// is a second name of a pool file (its record gains the $FILE_NAME that the
// entry's key copies, and a link), an entry of $Extend\$ObjId's $O index
// names a pool file that gains the $OBJECT_ID the key holds.  Deleting takes
// both away again.  After every phase the volume is unmounted and judged
// from outside: fsck_quillmere -n -f says consistent, ntfs-3g lists exactly
// the expected names in collation order, the read-only reader agrees, and
// the driver finds every remaining key (and none of the deleted ones).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/sysctl.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_attr_list.h"
#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_lcnalloc.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/layout/ntfs_endian.h"
#include "platform/errno/qerrno.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::NonEmptyLines;
using qm::testing::RunCommand;
using qm::testing::ScratchImage;
using qm::testing::TempDir;

constexpr int kPool = 10000;
constexpr uint64_t kObjIdRecord = 25;  // $Extend\$ObjId as mkntfs lays it out
const ntfschar kO[] = {'$', 'O'};

std::string PoolName(int i) {
  char b[16];
  std::snprintf(b, sizeof b, "p%05d", i);
  return b;
}

// Names of varied length and case, so that file-name collation (case
// folded first) and byte order disagree: "alpha" < "Beta" < "Delta" < "gamma".
// Long names (200 to 255 characters) make entries of up to 600 bytes: a
// handful per block, and a root that rarely holds more than one.
std::string LinkName(int i, bool long_names = false) {
  static const char* const kPrefix[] = {"gamma", "Beta", "alpha", "Delta"};
  char b[16];
  std::snprintf(b, sizeof b, "-%05d", i);
  const std::string head = kPrefix[i % 4] + std::string(b);
  const size_t fill = long_names ? 200 + static_cast<size_t>(i % 56) - head.size() : static_cast<size_t>(i % 37);
  return head + std::string(fill, i % 2 ? 'x' : 'Y');
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// File-name collation of ASCII names: case folded, then exact.
bool NameLess(const std::string& a, const std::string& b) {
  const std::string ua = Upper(a), ub = Upper(b);
  return ua != ub ? ua < ub : a < b;
}

// An object id per pool file: four little-endian 32-bit values, compared
// value by value as unsigned numbers by the $O index.
std::vector<uint8_t> ObjectId(int i) {
  const uint32_t v[4] = {static_cast<uint32_t>(i) * 2654435761u, 0xFFFFFFF0u - static_cast<uint32_t>(i % 3),
                         static_cast<uint32_t>(i), 0x51u};
  std::vector<uint8_t> out(16);
  for (int k = 0; k < 4; k++) ntfs_put_le32(out.data() + 4 * k, v[k]);
  return out;
}
bool ObjectIdLess(int a, int b) {
  const auto ka = ObjectId(a), kb = ObjectId(b);
  for (int k = 0; k < 4; k++) {
    const uint32_t x = ntfs_get_le32(ka.data() + 4 * k), y = ntfs_get_le32(kb.data() + 4 * k);
    if (x != y) return x < y;
  }
  return false;
}

std::string FirstDifference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  for (size_t k = 0; k < got.size() && k < want.size(); k++) {
    if (got[k] != want[k]) return "; first difference at " + std::to_string(k) + ": " + got[k] + " vs " + want[k];
  }
  return "";
}

// Collects the checker's lines.
void Collect(void* ctx, const char* line) { *static_cast<std::string*>(ctx) += std::string(line) + "\n"; }

class DriverIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    setenv("KVFS_NO_DELETED", "1", 1);
    setenv("KVFS_NO_LOG_PREPARE", "1", 1);
    img_ = ScratchImage("indexpool", dir_);
  }

  void Mount() {
    if (dev_ != nullptr) {
      ASSERT_EQ(0, kvfs_mount_host(dev_->host(), "index", 1, &h_));
    } else {
      ASSERT_EQ(0, kvfs_mount(img_.c_str(), 1, &h_));
    }
    vol_ = NTFS_MP(h_->mp);
  }
  void Unmount() {
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
    vol_ = nullptr;
  }
  // Unmounts a volume whose device failed writes: an unmount whose last
  // writes failed answers EIO and is done; one refused (busy) is forced once
  // the device is back.  The volume is then left dirty for the checker
  // (true: the quick check answers 3) or consistent: never clean and wrong.
  // `answer`: the unmount's.
  bool UnmountLeavesItDirty(int* answer = nullptr) {
    int err = kvfs_unmount(h_, 0);
    if (err != 0 && err != Q_EIO) {
      dev_->ClearFault();
      err = kvfs_unmount(h_, 1);
      EXPECT_EQ(0, err);
    }
    if (answer != nullptr) *answer = err;
    h_ = nullptr;
    vol_ = nullptr;
    dev_->ClearFault();
    std::string lines, quick;
    if (kvfs_check_host(dev_->host(), "index", 'q', 0, Collect, &quick) == 3) return true;
    EXPECT_EQ(0, kvfs_check_host(dev_->host(), "index", 'n', 1, Collect, &lines)) << lines;
    return false;
  }

  // The base inode of a path, with a vnode reference (kvfs_put it).
  ntfs_inode* Inode(const std::string& path, vnode** vp) {
    *vp = nullptr;
    EXPECT_EQ(0, kvfs_namei(h_, path.c_str(), vp)) << path;
    return *vp != nullptr ? NTFS_I(*vp) : nullptr;
  }

  // Runs `work` on the index `name` of `holder` with the index inode locked
  // exclusively, inside the layer's guard.
  int WithIndex(ntfs_inode* holder, const ntfschar* name, uint32_t name_len,
                const std::function<int(ntfs_inode*)>& work) {
    ntfs_inode* idx = nullptr;
    int err = ntfs_index_inode_get(holder, name, name_len, false, &idx);
    if (err) return err;
    err = kshim_guard(Q_EIO, [&] {
      lck_rw_lock_exclusive(idx->lock);
      const int rc = work(idx);
      lck_rw_unlock_exclusive(idx->lock);
      return rc;
    });
    ntfs_inode_put(idx);
    return err;
  }

  // Inserts key/value into the index; EEXIST when the key is there.
  static int Insert(ntfs_inode* idx, const std::vector<uint8_t>& key, uint64_t mref, const std::vector<uint8_t>& data) {
    ntfs_index_cursor* c = ntfs_index_cursor_open(idx);
    if (c == nullptr) return Q_ENOMEM;
    int err = ntfs_index_lookup(key.data(), static_cast<int>(key.size()), &c);
    if (err == Q_ENOENT) {
      err = ntfs_index_entry_add_or_node_split(c, false, 0, key.data(), static_cast<int>(key.size()), mref,
                                               data.empty() ? nullptr : data.data(),
                                               static_cast<uint32_t>(data.size()));
    } else if (err == 0) {
      err = Q_EEXIST;
    }
    ntfs_index_cursor_free(c);
    return err;
  }
  // Deletes the key, looking it up again after each restart (counted).
  int Delete(ntfs_inode* idx, const std::vector<uint8_t>& key) {
    ntfs_index_cursor* c = ntfs_index_cursor_open(idx);
    if (c == nullptr) return Q_ENOMEM;
    int err = Q_EIO;
    for (int attempt = 0; attempt < 8; attempt++) {
      err = ntfs_index_lookup(key.data(), static_cast<int>(key.size()), &c);
      if (err == 0) err = ntfs_index_entry_delete(c);
      if (err != NTFS_INDEX_RESTART) break;
      restarts_++;
      ntfs_index_cursor_reset(c);
    }
    ntfs_index_cursor_free(c);
    return err;
  }
  // Levels of the tree above the leaf that holds `key` (1: a root-only
  // index).
  static int Depth(ntfs_inode* idx, const std::vector<uint8_t>& key) {
    ntfs_index_cursor* c = ntfs_index_cursor_open(idx);
    int depth = 0;
    if (ntfs_index_lookup(key.data(), static_cast<int>(key.size()), &c) == 0) {
      for (ntfs_index_cursor* p = c;; p = p->up) {
        depth++;
        if (ntfs_ictx_is(p, NTFS_ICTX_ROOT)) break;
      }
    }
    ntfs_index_cursor_free(c);
    return depth;
  }
  // Whether the key is in the index: 0, ENOENT.
  static int Find(ntfs_inode* idx, const std::vector<uint8_t>& key) {
    ntfs_index_cursor* c = ntfs_index_cursor_open(idx);
    if (c == nullptr) return Q_ENOMEM;
    const int err = ntfs_index_lookup(key.data(), static_cast<int>(key.size()), &c);
    ntfs_index_cursor_free(c);
    return err;
  }
  // Every key of the index in the order of a walk of the tree.
  static std::vector<std::vector<uint8_t>> Walk(ntfs_inode* idx, int key_len) {
    std::vector<std::vector<uint8_t>> keys;
    ntfs_index_cursor* c = ntfs_index_cursor_open(idx);
    int err = ntfs_index_lookup_by_position(0, key_len, &c);
    while (err == 0) {
      const auto* k = reinterpret_cast<const uint8_t*>(c->entry) + 16;
      keys.emplace_back(k, k + c->entry->key_length);
      err = ntfs_index_lookup_next(&c);
    }
    EXPECT_EQ(Q_ENOENT, err);
    ntfs_index_cursor_free(c);
    return keys;
  }

  // Adds (or removes) one attribute record of a file: `value` exactly.
  static int EditRecord(ntfs_inode* ni, uint32_t type, const std::vector<uint8_t>& value, bool add, int link_delta) {
    ntfs_mft_record* m = nullptr;
    int err = ntfs_mft_record_map(ni, &m);
    if (err) return err;
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, ni, m);
    err = ntfs_attr_lookup(type, AT_UNNAMED, 0, 0, value.data(), static_cast<uint32_t>(value.size()), &ctx);
    if (add) {
      err = err == Q_ENOENT ? ntfs_resident_attr_record_insert(ni, &ctx, type, AT_UNNAMED, 0, value.data(),
                                                               static_cast<uint32_t>(value.size()))
                            : (err == 0 ? Q_EEXIST : err);
    } else if (err == 0) {
      err = ntfs_attr_record_delete(ni, &ctx);
    }
    if (err == 0) {
      m->link_count = static_cast<uint16_t>(m->link_count + link_delta);
      NInoSet(ni, NInoRecordDirty);
    }
    ntfs_attr_cursor_release(&ctx);
    ntfs_mft_record_unmap(ni);
    return err;
  }

  std::string Name(int i) const {
    return static_cast<size_t>(i) < names_.size() ? names_[static_cast<size_t>(i)] : LinkName(i, long_names_);
  }

  // The $FILE_NAME value naming pool file `ni` as links/<name>.
  std::vector<uint8_t> FileNameKey(const std::string& name) const {
    std::vector<uint8_t> key(66 + 2 * name.size(), 0);
    ntfs_put_le64(key.data(), links_mref_);
    const uint64_t t = 0x01D0000000000000ull;
    for (int k = 1; k <= 4; k++) ntfs_put_le64(key.data() + 8 * k, t);
    ntfs_put_le32(key.data() + 56, 0x20);  // archive
    key[64] = static_cast<uint8_t>(name.size());
    key[65] = 0;  // POSIX namespace
    for (size_t k = 0; k < name.size(); k++) ntfs_put_le16(key.data() + 66 + 2 * k, static_cast<uint8_t>(name[k]));
    return key;
  }

  // Links (or unlinks) pool files `which` under links/, on its own mount.
  void ChangeLinks(const std::vector<int>& which, bool add) {
    Mount();
    EditLinks(which, add);
    Unmount();
  }
  // The same on the mounted volume.
  void EditLinks(const std::vector<int>& which, bool add) {
    vnode* dvp = nullptr;
    ntfs_inode* dir = Inode("links", &dvp);
    ASSERT_NE(nullptr, dir);
    links_mref_ = ntfs_mref_make(dir->mft_no, dir->seq_no);
    for (const int i : which) {
      vnode* vp = nullptr;
      ntfs_inode* ni = Inode("pool/" + PoolName(i), &vp);
      ASSERT_NE(nullptr, ni);
      const std::vector<uint8_t> key = FileNameKey(Name(i));
      const uint64_t mref = ntfs_mref_make(ni->mft_no, ni->seq_no);
      int err = WithIndex(dir, NTFS_I30, NTFS_I30_LEN, [&](ntfs_inode* idx) {
        return add ? Insert(idx, key, mref, {}) : Delete(idx, key);
      });
      ASSERT_EQ(0, err) << (add ? "inserting " : "deleting ") << Name(i);
      err = kshim_guard(Q_EIO, [&] { return EditRecord(ni, AT_FILE_NAME, key, add, add ? 1 : -1); });
      ASSERT_EQ(0, err) << Name(i);
      kvfs_put(vp);
    }
    kvfs_put(dvp);
  }

  // Gives pool files `which` object ids (or takes them away) with their $O
  // entries.
  void ChangeObjectIds(const std::vector<int>& which, bool add) {
    Mount();
    ntfs_inode* objid = nullptr;
    ASSERT_EQ(0, ntfs_inode_get(vol_, kObjIdRecord, true, NTFS_LOCK_NONE, &objid, nullptr, nullptr));
    for (const int i : which) {
      vnode* vp = nullptr;
      ntfs_inode* ni = Inode("pool/" + PoolName(i), &vp);
      ASSERT_NE(nullptr, ni);
      const std::vector<uint8_t> key = ObjectId(i);
      std::vector<uint8_t> data(56, 0);
      ntfs_put_le64(data.data(), ntfs_mref_make(ni->mft_no, ni->seq_no));
      int err = WithIndex(objid, kO, 2, [&](ntfs_inode* idx) { return add ? Insert(idx, key, 0, data) : Delete(idx, key); });
      ASSERT_EQ(0, err) << (add ? "inserting " : "deleting ") << "object id of " << i;
      err = kshim_guard(Q_EIO, [&] { return EditRecord(ni, AT_OBJECT_ID, key, add, 0); });
      ASSERT_EQ(0, err) << i;
      kvfs_put(vp);
    }
    ntfs_inode_put(objid);
    Unmount();
  }

  void ExpectConsistent(const std::string& phase) {
    auto r = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img_});
    EXPECT_EQ(0, r.exit_code) << phase << "\n" << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("The volume appears to be consistent.")) << phase << "\n" << r.out;
  }

  // links/ as ntfs-3g, the reader and the driver see it, against `linked`.
  void ExpectLinks(const std::set<int>& linked, const std::string& phase) {
    std::vector<std::string> want;
    for (const int i : linked) want.push_back(Name(i));
    std::sort(want.begin(), want.end(), NameLess);
    auto ls = RunCommand({"ntfsls", "-f", "-p", "/links", img_});
    EXPECT_EQ(0, ls.exit_code) << ls.err;
    // ntfsls lists the root's entries and then the blocks' in their order in
    // the allocation, so it shows the set; the order is the driver's walk's.
    std::vector<std::string> listed = NonEmptyLines(ls.out);
    listed.erase(std::remove(listed.begin(), listed.end(), "."), listed.end());  // ntfsls shows "." too
    std::sort(listed.begin(), listed.end(), NameLess);
    EXPECT_TRUE(listed == want) << phase << ": ntfsls lists " << listed.size() << " names, want "
                                << want.size() << FirstDifference(listed, want);
    auto walk = RunCommand({QM_TEST_BUILD_DIR "/tests/driver/reader_walk", img_});
    EXPECT_EQ(0, walk.exit_code) << walk.err.substr(0, 2000);
    std::set<std::string> seen;
    for (const std::string& line : NonEmptyLines(walk.out)) {
      if (line.rfind("links/", 0) == 0) seen.insert(line.substr(6, line.find('\t') - 6));
    }
    EXPECT_TRUE(seen == std::set<std::string>(want.begin(), want.end()))
        << phase << ": the reader sees " << seen.size() << " names, want " << want.size();
    // The driver walks the names in collation order, finds each remaining
    // one as the file it names, and none of the others.
    Mount();
    vnode* dvp = nullptr;
    ntfs_inode* dir = Inode("links", &dvp);
    ASSERT_NE(nullptr, dir);
    EXPECT_EQ(0, WithIndex(dir, NTFS_I30, NTFS_I30_LEN, [&](ntfs_inode* idx) {
      std::vector<std::string> walked;
      for (const auto& key : Walk(idx, 66)) {
        std::string name;
        for (size_t k = 0; k < key[64]; k++) name += static_cast<char>(ntfs_get_le16(key.data() + 66 + 2 * k));
        walked.push_back(name);
      }
      EXPECT_TRUE(walked == want) << phase << ": the driver walks " << walked.size() << " names, want "
                                  << want.size() << FirstDifference(walked, want);
      max_depth_ = 0;
      for (size_t k = 0; k < want.size(); k += 97) {
        max_depth_ = std::max(max_depth_, Depth(idx, FileNameKey(want[k])));
      }
      return 0;
    }));
    kvfs_put(dvp);
    for (int i = 0; i < count_; i++) {
      if (i % 5 != 0 && linked.count(i) == 0) continue;  // a sample of the absent ones
      vnode* vp = nullptr;
      const int err = kvfs_namei(h_, ("links/" + Name(i)).c_str(), &vp);
      if (linked.count(i) != 0) {
        EXPECT_EQ(0, err) << phase << ": " << Name(i);
        vnode* pvp = nullptr;
        if (err == 0 && kvfs_namei(h_, ("pool/" + PoolName(i)).c_str(), &pvp) == 0) {
          EXPECT_EQ(NTFS_I(pvp)->mft_no, NTFS_I(vp)->mft_no) << Name(i);
          kvfs_put(pvp);
        }
      } else {
        EXPECT_EQ(Q_ENOENT, err) << phase << ": " << Name(i);
      }
      if (vp != nullptr) kvfs_put(vp);
    }
    Unmount();
  }

  // $O as the driver walks it, against `with_id`, and each key looked up.
  void ExpectObjectIds(const std::set<int>& with_id, const std::string& phase) {
    std::vector<int> order(with_id.begin(), with_id.end());
    std::sort(order.begin(), order.end(), ObjectIdLess);
    Mount();
    ntfs_inode* objid = nullptr;
    ASSERT_EQ(0, ntfs_inode_get(vol_, kObjIdRecord, true, NTFS_LOCK_NONE, &objid, nullptr, nullptr));
    EXPECT_EQ(0, WithIndex(objid, kO, 2, [&](ntfs_inode* idx) {
      const auto keys = Walk(idx, 16);
      EXPECT_EQ(order.size(), keys.size()) << phase;
      for (size_t k = 0; k < keys.size() && k < order.size(); k++) {
        if (keys[k] != ObjectId(order[k])) {
          ADD_FAILURE() << phase << ": walk position " << k << " holds another key";
          break;
        }
      }
      for (int i = 0; i < kPool; i += 3) {
        EXPECT_EQ(with_id.count(i) ? 0 : Q_ENOENT, Find(idx, ObjectId(i))) << phase << ": object id " << i;
      }
      return 0;
    }));
    ntfs_inode_put(objid);
    Unmount();
    // ntfs-3g reads the $O index of the volume without complaint.
    auto info = RunCommand({"ntfsinfo", "-f", "-v", "-F", "/$Extend/$ObjId", img_});
    EXPECT_EQ(0, info.exit_code) << info.err;
  }

  TempDir dir_;
  std::string img_;
  std::unique_ptr<kshim_test::TestDevice> dev_;  // mounts go here instead when set
  kvfs* h_ = nullptr;
  ntfs_volume* vol_ = nullptr;
  uint64_t links_mref_ = 0;
  bool long_names_ = false;  // LinkName's long form
  std::vector<std::string> names_;  // names of the first pool files, when set
  int count_ = kPool;        // pool files the test uses
  int restarts_ = 0;         // deletions that had to split a node first
  int max_depth_ = 0;  // deepest path the last check of links/ met
};

std::vector<int> Shuffled(int n, unsigned seed) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) v[static_cast<size_t>(i)] = i;
  std::mt19937 rng(seed);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

// The phases every index goes through: all pool files inserted in random
// order, every other one deleted, then the rest, each phase judged by
// `expect` with the set that should remain.
void ThreePhases(int count, unsigned seed, const std::function<void(const std::vector<int>&, bool)>& change,
                 const std::function<void(const std::set<int>&, const std::string&)>& expect) {
  const std::vector<int> all = Shuffled(count, seed);
  change(all, true);
  std::set<int> present(all.begin(), all.end());
  expect(present, "inserted");
  std::vector<int> half, rest;
  for (const int i : Shuffled(count, seed + 1)) (i % 2 ? half : rest).push_back(i);
  change(half, false);
  for (const int i : half) present.erase(i);
  expect(present, "every other deleted");
  change(rest, false);
  expect({}, "all deleted");
}

// 10,000 names into an empty directory (the root moves into a block, blocks
// split up to a tree of three levels), out again down to a root-only index;
// then 2,000 long names, whose few entries per block make deep trees and
// whose root moves again and again while its record fills up.
TEST_F(DriverIndexTest, DirectoryIndexTakesAndGivesBackTenThousandNames) {
  const auto phases = [&](unsigned seed, int min_depth) {
    ThreePhases(
        count_, seed, [&](const std::vector<int>& which, bool add) { ChangeLinks(which, add); },
        [&](const std::set<int>& linked, const std::string& phase) {
          ExpectConsistent(phase);
          ExpectLinks(linked, phase);
          if (linked.size() == static_cast<size_t>(count_)) {
            EXPECT_GE(max_depth_, min_depth) << "tree levels";
          }
        });
  };
  phases(11, 3);
  long_names_ = true;
  count_ = 2000;
  phases(31, 4);
  // Deleting entries whose predecessors are longer splits full nodes first.
  EXPECT_GT(restarts_, 0);
}

// A directory whose index bitmap is non-resident (as a large directory's
// is, or one whose record filled up) sets and clears the bits of the blocks
// it takes and gives back in the bitmap's clusters: long names in (many
// blocks), every other one out, the rest out, each phase judged from
// outside.
TEST_F(DriverIndexTest, ANonResidentIndexBitmapFollowsTheBlocks) {
  long_names_ = true;
  count_ = 600;
  std::vector<int> first, rest;
  for (const int i : Shuffled(count_, 41)) (first.size() < 40 ? first : rest).push_back(i);
  Mount();
  EditLinks(first, true);  // the root has moved: a resident bitmap
  vnode* dvp = nullptr;
  ntfs_inode* dir = Inode("links", &dvp);
  ASSERT_NE(nullptr, dir);
  ASSERT_EQ(0, WithIndex(dir, NTFS_I30, NTFS_I30_LEN, [&](ntfs_inode*) {
    ntfs_inode* bmp = nullptr;
    int err = ntfs_attr_inode_get(dir, AT_BITMAP, NTFS_I30, NTFS_I30_LEN, false, false, &bmp);
    if (err) return err;
    lck_rw_lock_exclusive(bmp->lock);
    err = NIno(bmp, NInoNonResident) ? Q_EEXIST : ntfs_attr_make_non_resident(bmp);
    lck_rw_unlock_exclusive(bmp->lock);
    ntfs_inode_put(bmp);
    return err;
  }));
  kvfs_put(dvp);
  Unmount();
  // ntfsinfo's "Resident:" line of the $BITMAP of links/.
  auto bitmap_resident = [&] {
    const auto info = RunCommand({"ntfsinfo", "-f", "-v", "-F", "/links", img_});
    const size_t at = info.out.find("Resident:", info.out.find("Dumping attribute $BITMAP"));
    EXPECT_NE(std::string::npos, at) << info.out;
    return at == std::string::npos ? std::string() : info.out.substr(at, info.out.find('\n', at) - at);
  };
  EXPECT_NE(std::string::npos, bitmap_resident().find("No")) << bitmap_resident();
  std::set<int> linked(first.begin(), first.end());
  ExpectConsistent("bitmap made non-resident");
  ChangeLinks(rest, true);
  linked.insert(rest.begin(), rest.end());
  ExpectConsistent("inserted");
  ExpectLinks(linked, "inserted");
  EXPECT_NE(std::string::npos, bitmap_resident().find("No"));
  std::vector<int> half, others;
  for (const int i : Shuffled(count_, 43)) (i % 2 ? half : others).push_back(i);
  ChangeLinks(half, false);
  for (const int i : half) linked.erase(i);
  ExpectConsistent("every other deleted");
  ExpectLinks(linked, "every other deleted");
  ChangeLinks(others, false);
  ExpectConsistent("all deleted");
  ExpectLinks({}, "all deleted");
}

// The same for a view index: $O of $Extend\$ObjId, keys of four unsigned
// 32-bit values.
TEST_F(DriverIndexTest, ObjectIdIndexTakesAndGivesBackTenThousandKeys) {
  ThreePhases(
      kPool, 21, [&](const std::vector<int>& which, bool add) { ChangeObjectIds(which, add); },
      [&](const std::set<int>& with_id, const std::string& phase) {
        ExpectConsistent(phase);
        ExpectObjectIds(with_id, phase);
      });
}

// Where a full leaf splits: seven entries of 528 bytes fill a 4 KiB block;
// an eighth goes in at `position`.  The median by count (the entry at 3 of
// the eight: an old entry, or the new one itself) moves up into the parent;
// the left half stays in block 0 with the entries before it, the right half
// goes to a new block.
TEST_F(DriverIndexTest, AFullLeafSplitsAroundItsMedian) {
  struct Case {
    int position;      // of the new entry among the seven
    int promoted;      // the name (0..7 in order) that moves up into the root
  };
  const Case cases[] = {{1, 3}, {3, 3}, {6, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("new entry at " + std::to_string(c.position));
    img_ = ScratchImage("indexpool", dir_);
    names_.clear();
    for (int k = 0; k < 8; k++) names_.push_back(std::string(1, static_cast<char>('a' + k)) + std::string(219, 'q'));
    // Pool file k carries name k; the new entry is name `position`.
    std::vector<int> first;
    for (int k = 0; k < 8; k++) {
      if (k != c.position) first.push_back(k);
    }
    ChangeLinks(first, true);
    ChangeLinks({c.position}, true);
    ExpectConsistent("split");
    Mount();
    vnode* dvp = nullptr;
    ntfs_inode* dir = Inode("links", &dvp);
    ASSERT_NE(nullptr, dir);
    EXPECT_EQ(0, WithIndex(dir, NTFS_I30, NTFS_I30_LEN, [&](ntfs_inode* idx) {
      for (int k = 0; k < 8; k++) {
        ntfs_index_cursor* cur = ntfs_index_cursor_open(idx);
        const std::vector<uint8_t> key = FileNameKey(Name(k));
        EXPECT_EQ(0, ntfs_index_lookup(key.data(), static_cast<int>(key.size()), &cur)) << k;
        if (k == c.promoted) {
          EXPECT_TRUE(cur->entry->flags & INDEX_ENTRY_NODE) << "name " << k << " moved up";
          EXPECT_EQ(0, cur->entry_nr) << k;
        } else {
          EXPECT_FALSE(cur->entry->flags & INDEX_ENTRY_NODE) << k;
          EXPECT_EQ(k < c.promoted, cur->vcn == 0) << "name " << k << " in the left half";
          EXPECT_EQ(k < c.promoted ? k : k - c.promoted - 1, cur->entry_nr) << k;
        }
        ntfs_index_cursor_free(cur);
      }
      return 0;
    }));
    kvfs_put(dvp);
    Unmount();
  }
}

// A split on a volume without a free cluster: the insertion answers ENOSPC
// with the tree as it was (no block bit, no half-made split); once clusters
// are free again the same name goes in, and the volume is consistent.
TEST_F(DriverIndexTest, SplitOnAFullVolumeFailsCleanly) {
  Mount();
  std::vector<int> linked;
  for (int i = 0; i < 100; i++) linked.push_back(i);
  EditLinks(linked, true);
  vnode* dvp = nullptr;
  ntfs_inode* dir = Inode("links", &dvp);
  ASSERT_NE(nullptr, dir);
  ntfs_runlist taken{};
  ASSERT_EQ(0, kshim_guard(Q_EIO, [&] {
    return ntfs_cluster_alloc(vol_, 0, vol_->nr_free_clusters, -1, DATA_ZONE, false, &taken);
  }));
  ASSERT_EQ(0, vol_->nr_free_clusters);
  int failed = -1;
  int err = 0;
  for (int i = 100; i < 2000 && failed < 0; i++) {
    vnode* vp = nullptr;
    ntfs_inode* ni = Inode("pool/" + PoolName(i), &vp);
    ASSERT_NE(nullptr, ni);
    const std::vector<uint8_t> key = FileNameKey(Name(i));
    err = WithIndex(dir, NTFS_I30, NTFS_I30_LEN,
                    [&](ntfs_inode* idx) { return Insert(idx, key, ntfs_mref_make(ni->mft_no, ni->seq_no), {}); });
    if (err == 0) {
      EXPECT_EQ(0, kshim_guard(Q_EIO, [&] { return EditRecord(ni, AT_FILE_NAME, key, true, 1); }));
      linked.push_back(i);
    } else {
      failed = i;
    }
    kvfs_put(vp);
  }
  ASSERT_GE(failed, 0) << "no split needed a cluster";
  EXPECT_EQ(Q_ENOSPC, err);
  EXPECT_FALSE(NVolErrors(vol_));
  EXPECT_EQ(0, WithIndex(dir, NTFS_I30, NTFS_I30_LEN, [&](ntfs_inode* idx) {
    EXPECT_EQ(Q_ENOENT, Find(idx, FileNameKey(Name(failed))));
    for (const int i : linked) EXPECT_EQ(0, Find(idx, FileNameKey(Name(i)))) << Name(i);
    return 0;
  }));
  int64_t freed = 0;
  EXPECT_EQ(0, kshim_guard(Q_EIO, [&] { return ntfs_cluster_free_from_rl(vol_, taken.rl, 0, -1, &freed); }));
  ntfs_rl_free(&taken);
  kvfs_put(dvp);
  Unmount();
  ChangeLinks({failed}, true);
  linked.push_back(failed);
  ExpectConsistent("after the full volume");
  ExpectLinks(std::set<int>(linked.begin(), linked.end()), "after the full volume");
}

// A resident index bitmap that has to grow when its base record is full:
// the root moves into the block the first new bit stands for, which makes
// the room, and the block asked for is the next one.  The tree stays whole.
TEST_F(DriverIndexTest, BitmapGrowingInAFullRecordMovesTheRootOut) {
  Mount();
  vnode* dvp = nullptr;
  ntfs_inode* dir = Inode("links", &dvp);
  ASSERT_NE(nullptr, dir);
  // Names in batches until the root holds real entries (after a move it
  // holds its end entry alone until the blocks under it split).
  std::vector<int> linked;
  for (int root_entries = 1; root_entries < 2 && linked.size() < 2000;) {
    std::vector<int> batch;
    for (int k = 0; k < 20; k++) batch.push_back(static_cast<int>(linked.size()) + k);
    EditLinks(batch, true);
    linked.insert(linked.end(), batch.begin(), batch.end());
    if (linked.size() < 300) continue;
    ASSERT_EQ(0, WithIndex(dir, NTFS_I30, NTFS_I30_LEN, [&](ntfs_inode* idx) {
      ntfs_index_cursor* c = ntfs_index_cursor_open(idx);
      const std::vector<uint8_t> key = FileNameKey(Name(0));
      const int err = ntfs_index_lookup(key.data(), static_cast<int>(key.size()), &c);
      for (ntfs_index_cursor* p = c;; p = p->up) {
        if (ntfs_ictx_is(p, NTFS_ICTX_ROOT)) {
          root_entries = p->nr_entries;
          break;
        }
      }
      ntfs_index_cursor_free(c);
      return err;
    }));
  }
  const ntfschar fill[] = {'f', 'i', 'l', 'l'};
  // A named stream takes every free byte of the directory's record.
  ASSERT_EQ(0, kshim_guard(Q_EIO, [&] {
    ntfs_mft_record* m = nullptr;
    int err = ntfs_mft_record_map(dir, &m);
    if (err) return err;
    const uint32_t free_bytes = m->bytes_allocated - m->bytes_in_use;
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, dir, m);
    err = ntfs_attr_lookup(AT_DATA, fill, 4, 0, nullptr, 0, &ctx);
    if (err == Q_ENOENT && free_bytes >= 40) {
      const std::vector<uint8_t> value(free_bytes - 32, 0x5A);
      err = ntfs_resident_attr_record_insert(dir, &ctx, AT_DATA, fill, 4, value.data(),
                                             static_cast<uint32_t>(value.size()));
    } else if (err == Q_ENOENT) {
      err = Q_ENOSPC;
    }
    if (err == 0) NInoSet(dir, NInoRecordDirty);
    EXPECT_EQ(0u, m->bytes_allocated - m->bytes_in_use) << "the record is full";
    ntfs_attr_cursor_release(&ctx);
    ntfs_mft_record_unmap(dir);
    return err;
  }));
  const std::vector<uint8_t> first = FileNameKey(Name(0));
  std::vector<int64_t> extra;
  ASSERT_EQ(0, WithIndex(dir, NTFS_I30, NTFS_I30_LEN, [&](ntfs_inode* idx) {
    const int depth = Depth(idx, first);
    ntfs_inode* bmp = nullptr;
    int err = ntfs_attr_inode_get(dir, AT_BITMAP, NTFS_I30, NTFS_I30_LEN, false, false, &bmp);
    if (err) return err;
    EXPECT_EQ(8, bmp->data_size) << "a resident bitmap of 64 bits";
    // Blocks taken until all 64 bits are set, and one more.
    for (int64_t vcn = 0; err == 0 && vcn >= 0;) {
      err = ntfs_index_block_alloc(idx, &vcn);
      if (err == 0) extra.push_back(vcn);
      if (err == 0 && (vcn << idx->index_vcn_size_shift) >> idx->block_size_shift == 65) break;
      if (extra.size() > 64) err = Q_EIO;
    }
    EXPECT_EQ(16, bmp->data_size) << "grown by 8 bytes";
    // Staying resident, it got its room from the root (a bitmap that went
    // non-resident, with its record moved out, needed none).
    if (!NIno(bmp, NInoNonResident)) {
      EXPECT_EQ(depth + 1, Depth(idx, first)) << "the root moved into block 64";
    }
    ntfs_inode_put(bmp);
    for (const int64_t vcn : extra) EXPECT_EQ(0, ntfs_index_block_free(idx, vcn));
    return err;
  }));
  // The stream goes again; the names are all there.
  ASSERT_EQ(0, kshim_guard(Q_EIO, [&] {
    ntfs_mft_record* m = nullptr;
    int err = ntfs_mft_record_map(dir, &m);
    if (err) return err;
    ntfs_attr_cursor ctx;
    ntfs_attr_cursor_init(&ctx, dir, m);
    err = ntfs_attr_lookup(AT_DATA, fill, 4, 0, nullptr, 0, &ctx);
    if (err == 0) err = ntfs_attr_record_delete(dir, &ctx);
    ntfs_attr_cursor_release(&ctx);
    ntfs_mft_record_unmap(dir);
    return err;
  }));
  kvfs_put(dvp);
  Unmount();
  ExpectConsistent("after the bitmap grew");
  ExpectLinks(std::set<int>(linked.begin(), linked.end()), "after the bitmap grew");
}


// A directory whose base record carries an attribute list (made while its
// index is root-only) takes names until its root moves into a block: the
// $INDEX_ALLOCATION and $BITMAP records get their list entries (in an
// extension record when a stream has filled the base record), so ntfs-3g,
// the reader and the driver find every name through the list, and the
// checker calls the volume consistent.  Taken out again, the names leave a
// consistent volume too.
TEST_F(DriverIndexTest, TheRootOfADirectoryWithAnAttributeListMovesIntoABlock) {
  const ntfschar fill[] = {'f', 'i', 'l', 'l'};
  struct Case {
    const char* what;
    bool fill_record;  // a named stream takes the base record's free bytes
  } cases[] = {{"room in the base record", false}, {"a full base record", true}};
  count_ = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    img_ = ScratchImage("indexpool", dir_);
    Mount();
    vnode* dvp = nullptr;
    ntfs_inode* dir = Inode("links", &dvp);
    ASSERT_NE(nullptr, dir);
    ASSERT_EQ(0, kshim_guard(Q_EIO, [&] {
      ntfs_mft_record* m = nullptr;
      int err = ntfs_mft_record_map(dir, &m);
      if (err) return err;
      err = ntfs_attr_list_add(dir, m, nullptr);
      if (err == 0 && c.fill_record) {
        ntfs_attr_cursor ctx;
        ntfs_attr_cursor_init(&ctx, dir, m);
        err = ntfs_attr_lookup(AT_DATA, fill, 4, 0, nullptr, 0, &ctx);
        // The stream's list entry (40 bytes) grows the list in the record;
        // what stays free lets the root become a node (8 bytes more) and no
        // new record in.
        const uint32_t free_bytes = m->bytes_allocated - m->bytes_in_use;
        if (err == Q_ENOENT && free_bytes >= 120) {
          const std::vector<uint8_t> value(free_bytes - 96, 0x5A);
          err = ntfs_resident_attr_record_insert(dir, &ctx, AT_DATA, fill, 4, value.data(),
                                                 static_cast<uint32_t>(value.size()));
        } else if (err == Q_ENOENT) {
          err = Q_ENOSPC;
        }
        ntfs_attr_cursor_release(&ctx);
        EXPECT_LT(m->bytes_allocated - m->bytes_in_use, 64u) << "the base record is full";
        EXPECT_GE(m->bytes_allocated - m->bytes_in_use, 16u);
      }
      if (err == 0) NInoSet(dir, NInoRecordDirty);
      ntfs_mft_record_unmap(dir);
      return err;
    }));
    ASSERT_TRUE(NIno(dir, NInoAttrList));
    const uint64_t dir_record = dir->mft_no;
    std::vector<int> all;
    for (int i = 0; i < count_; i++) all.push_back(i);
    EditLinks(all, true);
    EXPECT_EQ(0, WithIndex(dir, NTFS_I30, NTFS_I30_LEN, [&](ntfs_inode* idx) {
      EXPECT_TRUE(NIno(idx, NInoNonResident)) << "the root moved into a block";
      EXPECT_GE(Depth(idx, FileNameKey(Name(0))), 2);
      return 0;
    }));
    kvfs_put(dvp);
    Unmount();
    ExpectConsistent("a listed directory's root moved");
    ExpectLinks(std::set<int>(all.begin(), all.end()), "a listed directory's root moved");
    const auto info = RunCommand({"ntfsinfo", "-f", "-v", "-F", "/links", img_});
    EXPECT_EQ(0, info.exit_code) << info.err;
    EXPECT_NE(std::string::npos, info.out.find("$ATTRIBUTE_LIST")) << info.out;
    const size_t alloc = info.out.find("Dumping attribute $INDEX_ALLOCATION");
    const size_t from = info.out.find("from mft record ", alloc);
    ASSERT_NE(std::string::npos, from) << info.out;
    const uint64_t holder = std::stoull(info.out.substr(from + 16));
    if (c.fill_record) {
      EXPECT_NE(dir_record, holder) << "$INDEX_ALLOCATION in an extension record";
    } else {
      EXPECT_EQ(dir_record, holder) << "$INDEX_ALLOCATION in the base record";
    }
    ChangeLinks(all, false);
    ExpectConsistent("the names taken out again");
    ExpectLinks({}, "the names taken out again");
  }
}

// Device writes that fail while the index pages of splits (and the records
// and bitmaps that go with them) are written back: the sync reports the
// error; pages stay dirty for a later write, records that could not be
// written leave the volume marked with errors.  Whether the device recovers
// before the unmount or not, the volume ends consistent with every name in
// place, or dirty for the checker: never called clean while wrong.
TEST_F(DriverIndexTest, FailedWritesAfterSplitsAreReportedAndNeverLeaveAWrongVolume) {
  constexpr auto kWrite = qm::blockdev::TestDevice::kWrite;
  const std::string bytes = qm::testing::ReadFile(img_);
  std::vector<int> linked(300);
  for (int i = 0; i < 300; i++) linked[static_cast<size_t>(i)] = i * 7;
  // How many writes the sync makes without a fault.
  dev_ = kshim_test::TestDevice::Memory(bytes.size());
  dev_->Poke(0, bytes.data(), bytes.size());
  Mount();
  EditLinks(linked, true);
  dev_->ResetCounters();
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  const int writes = static_cast<int>(dev_->writes_log().size());
  ASSERT_GT(writes, 2);
  Unmount();
  struct Case {
    int skip;             // writes that succeed before the failing one(s)
    bool through_unmount; // every write fails until after the unmount (else
                          // one write fails)
  };
  std::vector<Case> cases;
  for (const int skip : {0, 1, writes / 4, writes / 3, writes / 2, 2 * writes / 3, writes - 1}) {
    cases.push_back({skip, false});
    cases.push_back({skip, true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("skip " + std::to_string(c.skip) + (c.through_unmount ? ", through the unmount" : ""));
    dev_ = kshim_test::TestDevice::Memory(bytes.size());
    dev_->Poke(0, bytes.data(), bytes.size());
    Mount();
    EditLinks(linked, true);
    dev_->ResetCounters();
    dev_->FailAfter(kWrite, c.skip, Q_EIO, c.through_unmount ? -1 : 1);
    const int synced = kvfs_sync(h_, 1);
    if (static_cast<int>(dev_->writes_log().size()) > c.skip) {
      EXPECT_NE(0, synced) << "a failed write reported as success";
    }
    if (!c.through_unmount) dev_->ClearFault();
    // And when the device came back before the unmount and the volume was
    // not marked, with every name in place.
    if (UnmountLeavesItDirty() || c.through_unmount) continue;
    Mount();
    for (const int i : linked) {
      vnode* vp = nullptr;
      EXPECT_EQ(0, kvfs_namei(h_, ("links/" + LinkName(i)).c_str(), &vp)) << LinkName(i);
      if (vp != nullptr) kvfs_put(vp);
    }
    Unmount();
  }
  dev_.reset();
}

// The copy of records 0-3 that $MFTMirr holds fails to reach the disk at the
// last sync of the unmount, or of a remount read-only (once, or every time):
// the unmount or the remount answers EIO and the volume is left marked dirty
// for the checker, never clean with the two copies differing.  A remount
// that failed leaves the volume writable, and its unmount does the rest.
// That remount's failing sync comes after the journal closed with a clean
// checkpoint: what is written on the volume it left writable is journalled
// again, under write-ahead, and the volume unmounts consistent.
TEST_F(DriverIndexTest, FailedMirrorWriteAtUnmountLeavesTheVolumeDirty) {
  const std::string bytes = qm::testing::ReadFile(img_);
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    return v;
  };
  const uint64_t cluster = le(11, 2) * le(13, 1);
  const uint64_t mirror = le(0x38, 8) * cluster;
  std::vector<int> linked(300);
  for (int i = 0; i < 300; i++) linked[static_cast<size_t>(i)] = i * 7;
  struct Case {
    const char* what;
    bool remount;      // read-only first, then the unmount
    int count;         // mirror writes that fail; -1 every one
    bool write_after;  // with the journal running (the log prepared at mount,
                       // the dirty bit set beside it, so that the remount
                       // clears it in record 3): names added on the volume
                       // the remount left writable
  };
  const Case cases[] = {
      {"unmount, one mirror write fails", false, 1, false},
      {"unmount, every mirror write fails", false, -1, false},
      {"remount read-only, one mirror write fails", true, 1, false},
      {"remount read-only, every mirror write fails", true, -1, false},
      {"remount read-only, one mirror write fails, then names added", true, 1, true},
  };
  std::vector<int> added(40);
  for (int i = 0; i < 40; i++) added[static_cast<size_t>(i)] = i * 7 + 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev_ = kshim_test::TestDevice::Memory(bytes.size());
    dev_->Poke(0, bytes.data(), bytes.size());
    int64_t nodirty = 1;
    ASSERT_EQ(0, kvfs_sysctl_get("vfs.generic.quillmere.journal_nodirty", &nodirty));
    if (c.write_after) {
      unsetenv("KVFS_NO_LOG_PREPARE");
      ASSERT_EQ(0, kvfs_sysctl_set("vfs.generic.quillmere.journal_nodirty", 0));
    }
    Mount();
    setenv("KVFS_NO_LOG_PREPARE", "1", 1);
    ASSERT_EQ(0, kvfs_sysctl_set("vfs.generic.quillmere.journal_nodirty", nodirty));
    EditLinks(linked, true);
    ASSERT_EQ(0, kvfs_sync(h_, 1));
    dev_->FailRange(qm::blockdev::TestDevice::kWrite, mirror, cluster, Q_EIO, c.count);
    if (c.remount) {
      mount_t mp = h_->mp;
      vfs_setflags(mp, MNT_RDONLY | MNT_UPDATE);
      const int remounted = ntfs_mount(mp, nullptr, 0, nullptr);
      vfs_clearflags(mp, MNT_UPDATE);
      EXPECT_EQ(Q_EIO, remounted) << "a remount whose mirror write failed";
      if (remounted != 0) vfs_clearflags(mp, MNT_RDONLY);
      EXPECT_EQ(remounted == 0, NVolReadOnly(vol_));
      if (c.write_after && remounted != 0) {
        dev_->ClearFault();
        const uint64_t captures = j_capture_count(vol_);
        EditLinks(added, true);
        EXPECT_GT(j_capture_count(vol_), captures) << "names added after the failed remount were not journalled";
        EXPECT_TRUE(j_wal_active(vol_)) << "write-ahead did not resume after the failed remount";
        j_flush(vol_);
        int64_t durable = -1, checkpointed = -1;
        j_commit_progress(vol_, &durable, &checkpointed);
        EXPECT_GT(durable, 0) << "the commit of the added names is not durable";
        ASSERT_EQ(0, kvfs_sync(h_, 1));
      }
    }
    int answer = 0;
    EXPECT_TRUE(UnmountLeavesItDirty(&answer));
    if (c.write_after) {
      // Dirty, being marked with errors, and consistent with every name.
      std::string lines;
      EXPECT_EQ(0, kvfs_check_host(dev_->host(), "index", 'n', 1, Collect, &lines)) << lines;
    }
    // The remount answered already; its unmount finds the volume with errors.
    if (!c.remount) {
      EXPECT_EQ(Q_EIO, answer) << "an unmount whose mirror write failed";
    }
    // Nothing of the mount stayed behind: the volume mounts again (read-only,
    // being dirty).
    ASSERT_EQ(0, kvfs_mount_host(dev_->host(), "index", 0, &h_));
    for (const int i : c.write_after ? added : std::vector<int>{}) {
      vnode* vp = nullptr;
      EXPECT_EQ(0, kvfs_namei(h_, ("links/" + Name(i)).c_str(), &vp)) << Name(i);
      if (vp != nullptr) kvfs_put(vp);
    }
    Unmount();
  }
  dev_.reset();
}

// The device's cache flush fails from the unmount on: what was written may
// not be durable, so the unmount answers EIO, and lets the volume go all the
// same.
TEST_F(DriverIndexTest, FailedFlushAtUnmountIsAnswered) {
  const std::string bytes = qm::testing::ReadFile(img_);
  dev_ = kshim_test::TestDevice::Memory(bytes.size());
  dev_->Poke(0, bytes.data(), bytes.size());
  Mount();
  EditLinks({1, 2, 3}, true);
  ASSERT_EQ(0, kvfs_sync(h_, 1));
  dev_->FailAfter(qm::blockdev::TestDevice::kFlush, 0, Q_EIO, -1);
  EXPECT_EQ(Q_EIO, kvfs_unmount(h_, 0));
  h_ = nullptr;
  vol_ = nullptr;
  dev_->ClearFault();
  ASSERT_EQ(0, kvfs_mount_host(dev_->host(), "index", 0, &h_));
  Unmount();
  dev_.reset();
}

}  // namespace
