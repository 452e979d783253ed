// Attribute records edited through the driver on a read-write mount of a
// fixture image (records changed in place, initialized sizes moved, values
// converted to non-resident): after each unmount the image is checked from
// outside (fsck_quillmere -n -f says consistent; ntfsinfo and ntfscat show
// the attributes, sizes and bytes the edit left).

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_attr_list.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_volume.h"
#include "ntfs/driver/testing/alloc_testing.h"
#include "platform/errno/qerrno.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::RunCommand;
using qm::testing::ScratchImage;
using qm::testing::TempDir;

std::vector<ntfschar> U16(const std::string& s) { return std::vector<ntfschar>(s.begin(), s.end()); }

class DriverAttrEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    // This build has neither pre-mount step; a read-write mount asks for
    // them to be switched off by name.
    setenv("KVFS_NO_DELETED", "1", 1);
    setenv("KVFS_NO_LOG_PREPARE", "1", 1);
    img_ = ScratchImage("plain", dir_);
  }

  // Mounts the copy read-write, runs `work` on the inode of `path` (locked
  // exclusively), unmounts.  Answers work's result.
  int WithInode(const std::string& path, const std::function<int(ntfs_inode*)>& work) {
    struct kvfs* h = nullptr;
    EXPECT_EQ(0, kvfs_mount(img_.c_str(), 1, &h));
    if (h == nullptr) return -1;
    vnode* vp = nullptr;
    int err = kvfs_namei(h, path.c_str(), &vp);
    EXPECT_EQ(0, err) << path;
    if (err == 0) {
      ntfs_inode* ni = NTFS_I(vp);
      mft_no_ = ni->mft_no;
      err = kshim_guard(Q_EIO, [&] {
        lck_rw_lock_exclusive(ni->lock);
        const int rc = work(ni);
        lck_rw_unlock_exclusive(ni->lock);
        return rc;
      });
      kvfs_put(vp);
    }
    EXPECT_EQ(0, kvfs_unmount(h, 0));
    return err;
  }
  // WithInode, with the inode's base record mapped for `edit`.
  int EditRecord(const std::string& path, const std::function<int(ntfs_inode*, ntfs_mft_record*)>& edit) {
    return WithInode(path, [&](ntfs_inode* ni) {
      ntfs_mft_record* m = nullptr;
      int rc = ntfs_mft_record_map(ni, &m);
      if (rc == 0) {
        rc = edit(ni, m);
        ntfs_mft_record_unmap(ni);
      }
      return rc;
    });
  }
  // The named stream's attribute inode of `ni`, locked exclusively, for `work`.
  static int WithStream(ntfs_inode* ni, const std::string& name, const std::function<int(ntfs_inode*)>& work) {
    const auto n = U16(name);
    ntfs_inode* sni = nullptr;
    int rc = ntfs_attr_inode_get(ni, AT_DATA, n.data(), static_cast<uint32_t>(n.size()), false, false, &sni);
    if (rc != 0) return rc;
    lck_rw_lock_exclusive(sni->lock);
    rc = work(sni);
    lck_rw_unlock_exclusive(sni->lock);
    ntfs_inode_put(sni);
    return rc;
  }

  void ExpectConsistent() {
    auto r = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img_});
    EXPECT_EQ(0, r.exit_code) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("The volume appears to be consistent.")) << r.out;
  }
  std::string Info() {
    auto r = RunCommand({"ntfsinfo", "-f", "-i", std::to_string(mft_no_), img_});
    EXPECT_EQ(0, r.exit_code) << r.err;
    return r.out;
  }
  // "Resident: No" and the three sizes of the $DATA attribute named `name`
  // ("" the unnamed one) as ntfsinfo shows them, one line.
  std::string DataAttr(const std::string& name) {
    const std::string info = Info();
    const std::string head = "Dumping attribute $DATA (0x80)";
    for (size_t at = info.find(head); at != std::string::npos; at = info.find(head, at + 1)) {
      const size_t end = std::min(info.find("Dumping attribute", at + 1), info.size());
      const std::string block = info.substr(at, end - at);
      const bool named = block.find("Attribute name:") != std::string::npos;
      if (name.empty() ? named : block.find("'" + name + "'") == std::string::npos) continue;
      std::string out;
      for (const char* key : {"Resident:", "Data size:", "Allocated size:", "Initialized size:"}) {
        const size_t k = block.find(key);
        if (k == std::string::npos) continue;
        std::string line = block.substr(k, block.find('\n', k) - k);
        std::replace(line.begin(), line.end(), '\t', ' ');
        line.erase(std::unique(line.begin(), line.end(), [](char x, char y) { return x == ' ' && y == ' '; }),
                   line.end());
        out += (out.empty() ? "" : "; ") + line;
      }
      return out;
    }
    return "no such $DATA";
  }
  // The bytes of a named $DATA stream as ntfs-3g's ntfscat reads them.
  std::string Stream(const std::string& file, const std::string& name) {
    auto r = RunCommand({"ntfscat", "-f", "-a", "0x80", "-n", name, img_, file});
    EXPECT_EQ(0, r.exit_code) << r.err;
    return r.out;
  }

  TempDir dir_;
  std::string img_;
  uint64_t mft_no_ = 0;
};

// Inserts a resident named $DATA stream with `value` into the record.
int InsertStream(ntfs_inode* ni, ntfs_mft_record* m, const std::string& name, const std::string& value) {
  const auto n = U16(name);
  ntfs_attr_cursor ctx;
  ntfs_attr_cursor_init(&ctx, ni, m);
  int err = ntfs_attr_lookup(AT_DATA, n.data(), static_cast<uint32_t>(n.size()), 0, nullptr, 0, &ctx);
  if (err != Q_ENOENT) return err == 0 ? Q_EEXIST : err;
  err = ntfs_resident_attr_record_insert(ni, &ctx, AT_DATA, n.data(), static_cast<uint32_t>(n.size()), value.data(),
                                         static_cast<uint32_t>(value.size()));
  if (err == 0) NInoSet(ni, NInoRecordDirty);
  ntfs_attr_cursor_release(&ctx);
  return err;
}

TEST_F(DriverAttrEditTest, StreamsInsertedResizedAndDeletedAreWhatOutsideToolsSee) {
  // Two streams that sort around each other, inserted in reverse order.
  ASSERT_EQ(0, EditRecord("hello.txt", [](ntfs_inode* ni, ntfs_mft_record* m) {
              int err = InsertStream(ni, m, "zeta", "last stream");
              return err != 0 ? err : InsertStream(ni, m, "alpha", "first stream");
            }));
  ExpectConsistent();
  std::string info = Info();
  EXPECT_NE(std::string::npos, info.find("'alpha'")) << info;
  EXPECT_NE(std::string::npos, info.find("'zeta'")) << info;
  EXPECT_EQ("first stream", Stream("hello.txt", "alpha"));
  EXPECT_EQ("last stream", Stream("hello.txt", "zeta"));

  // The first stream's value grown to 300 bytes: zeros past the old value.
  std::string grown = "first stream";
  grown.resize(300, '\0');
  grown.replace(290, 10, "0123456789");
  ASSERT_EQ(0, EditRecord("hello.txt", [&](ntfs_inode* ni, ntfs_mft_record* m) {
              const auto n = U16("alpha");
              ntfs_attr_cursor ctx;
              ntfs_attr_cursor_init(&ctx, ni, m);
              int err = ntfs_attr_lookup(AT_DATA, n.data(), 5, 0, nullptr, 0, &ctx);
              if (err == 0) err = ntfs_attr_value_resize(m, ctx.a, 300);
              if (err == 0) {
                memcpy(reinterpret_cast<uint8_t*>(ctx.a) + ctx.a->resident.value_offset + 290, "0123456789", 10);
                NInoSet(ni, NInoRecordDirty);
              }
              ntfs_attr_cursor_release(&ctx);
              return err;
            }));
  ExpectConsistent();
  EXPECT_EQ(grown, Stream("hello.txt", "alpha"));
  EXPECT_EQ("last stream", Stream("hello.txt", "zeta"));

  // More than the record holds: ENOSPC, and the volume as it was.
  EXPECT_EQ(Q_ENOSPC, EditRecord("hello.txt", [](ntfs_inode* ni, ntfs_mft_record* m) {
              return InsertStream(ni, m, "huge", std::string(1000, 'h'));
            }));
  ExpectConsistent();
  EXPECT_EQ(std::string::npos, Info().find("'huge'"));

  // Deleting the grown stream leaves the other one intact.
  ASSERT_EQ(0, EditRecord("hello.txt", [](ntfs_inode* ni, ntfs_mft_record* m) {
              const auto n = U16("alpha");
              ntfs_attr_cursor ctx;
              ntfs_attr_cursor_init(&ctx, ni, m);
              int err = ntfs_attr_lookup(AT_DATA, n.data(), 5, 0, nullptr, 0, &ctx);
              if (err == 0) err = ntfs_attr_record_delete(ni, &ctx);
              ntfs_attr_cursor_release(&ctx);
              return err;
            }));
  ExpectConsistent();
  info = Info();
  EXPECT_EQ(std::string::npos, info.find("'alpha'")) << info;
  EXPECT_EQ("last stream", Stream("hello.txt", "zeta"));
  EXPECT_EQ("hello, world\n", RunCommand({"ntfscat", "-f", img_, "hello.txt"}).out);
}

TEST_F(DriverAttrEditTest, ResidentValuesConvertToNonResidentWithTheirBytes) {
  // A regular file's data is tracked: its value reaches its cluster at once.
  const int32_t conv_writes = ntfs_stats[NTFS_STAT_vdl_conv_writes];
  ASSERT_EQ(0, WithInode("hello.txt", [](ntfs_inode* ni) { return ntfs_attr_make_non_resident(ni); }));
  EXPECT_EQ(conv_writes + 1, ntfs_stats[NTFS_STAT_vdl_conv_writes]);
  ExpectConsistent();
  EXPECT_EQ("Resident: No; Data size: 13 (0xd); Allocated size: 4096 (0x1000); Initialized size: 13 (0xd)",
            DataAttr(""));
  EXPECT_EQ("hello, world\n", RunCommand({"ntfscat", "-f", img_, "hello.txt"}).out);

  // Streams are not tracked: the value goes out through the page cache at
  // the unmount's sync.  An empty one takes no cluster.
  const std::string value(500, 'v');
  ASSERT_EQ(0, EditRecord("dir/small.txt", [&](ntfs_inode* ni, ntfs_mft_record* m) {
              const int err = InsertStream(ni, m, "big", value);
              return err != 0 ? err : InsertStream(ni, m, "empty", "");
            }));
  ASSERT_EQ(0, WithInode("dir/small.txt", [](ntfs_inode* ni) {
              int err = WithStream(ni, "big", [](ntfs_inode* s) { return ntfs_attr_make_non_resident(s); });
              if (err == 0) err = WithStream(ni, "empty", [](ntfs_inode* s) { return ntfs_attr_make_non_resident(s); });
              return err;
            }));
  EXPECT_EQ(conv_writes + 1, ntfs_stats[NTFS_STAT_vdl_conv_writes]);
  ExpectConsistent();
  EXPECT_EQ("Resident: No; Data size: 500 (0x1f4); Allocated size: 4096 (0x1000); Initialized size: 500 (0x1f4)",
            DataAttr("big"));
  EXPECT_EQ("Resident: No; Data size: 0 (0x0); Allocated size: 0 (0x0); Initialized size: 0 (0x0)", DataAttr("empty"));
  EXPECT_EQ(value, Stream("dir/small.txt", "big"));
  EXPECT_EQ("", Stream("dir/small.txt", "empty"));
}

TEST_F(DriverAttrEditTest, TheInitializedSizeMovesUpWithZerosAndItsLagIsCaughtUp) {
  // The idle timer's pass would catch the lag up before the test's own.
  ntfs_test::TunableGuard idle(NTFS_TUN_idle_ms, INT32_MAX);
  const std::string before = RunCommand({"ntfscat", "-f", img_, "dir/data.bin"}).out;
  ASSERT_EQ(100000u, before.size());
  {
    // Without tracking the size is stored at once.
    ntfs_test::TunableGuard close_sync(NTFS_TUN_close_sync, 0);
    ASSERT_EQ(0, WithInode("dir/data.bin", [](ntfs_inode* ni) { return ntfs_attr_extend_initialized(ni, 101000); }));
  }
  ExpectConsistent();
  EXPECT_EQ("Resident: No; Data size: 101000 (0x18a88); Allocated size: 102400 (0x19000); "
            "Initialized size: 101000 (0x18a88)",
            DataAttr(""));
  EXPECT_EQ(before + std::string(1000, '\0'), RunCommand({"ntfscat", "-f", img_, "dir/data.bin"}).out);

  // A tracked file: the record keeps its initialized size until the data is
  // written (the data size goes to the record at once); then the lag is
  // written.
  const int32_t commits = ntfs_stats[NTFS_STAT_vdl_commits];
  ASSERT_EQ(0, WithInode("dir/data.bin", [](ntfs_inode* ni) {
              int err = ntfs_attr_extend_initialized(ni, 102400);
              if (err != 0) return err;
              EXPECT_TRUE(NIno(ni, NInoVdlLagging));
              EXPECT_EQ(1u, ni->vol->lag_pending.load());
              ntfs_mft_record* m = nullptr;
              if ((err = ntfs_mft_record_map(ni, &m)) != 0) return err;
              ntfs_attr_cursor ctx;
              ntfs_attr_cursor_init(&ctx, ni, m);
              err = ntfs_attr_lookup(AT_DATA, AT_NO_NAME, 0, 0, nullptr, 0, &ctx);
              if (err == 0) {
                EXPECT_EQ(101000, ctx.a->nonres.initialized_size);
                EXPECT_EQ(102400, ctx.a->nonres.data_size);
              }
              ntfs_attr_cursor_release(&ctx);
              ntfs_mft_record_unmap(ni);
              if (err != 0) return err;
              // What the sync's pass does: the data first, then the size.
              // Both take the inode's lock themselves.
              NInoClear(ni, NInoVdlLagging);
              lck_rw_unlock_exclusive(ni->lock);
              err = ubc_msync(ni->vn, 0, 102400, nullptr, UBC_PUSHDIRTY | UBC_SYNC);
              if (err == 0) err = ntfs_attr_vdl_write(ni, 102400);
              lck_rw_lock_exclusive(ni->lock);
              EXPECT_FALSE(NIno(ni, NInoVdlLagging));
              return err;
            }));
  EXPECT_EQ(commits + 1, ntfs_stats[NTFS_STAT_vdl_commits]);
  ExpectConsistent();
  EXPECT_EQ("Resident: No; Data size: 102400 (0x19000); Allocated size: 102400 (0x19000); "
            "Initialized size: 102400 (0x19000)",
            DataAttr(""));
  EXPECT_EQ(before + std::string(2400, '\0'), RunCommand({"ntfscat", "-f", img_, "dir/data.bin"}).out);
}

TEST_F(DriverAttrEditTest, AnAttributeListIsCreatedFollowsStreamsAndGoesAgain) {
  auto list_entries = [&] {
    auto r = RunCommand({"ntfscat", "-f", "-a", "0x20", img_, "hello.txt"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    return r.out.size() / 32;  // unnamed entries (and "note": 26 + 8 -> 40 bytes)
  };
  ASSERT_EQ(0, EditRecord("hello.txt", [](ntfs_inode* ni, ntfs_mft_record* m) {
              return ntfs_attr_list_add(ni, m, nullptr);
            }));
  ExpectConsistent();
  std::string info = Info();
  EXPECT_NE(std::string::npos, info.find("Dumping attribute $ATTRIBUTE_LIST (0x20)")) << info;
  const size_t entries = list_entries();
  EXPECT_GE(entries, 3u);  // $STANDARD_INFORMATION, $FILE_NAME, $DATA at least

  // A stream inserted through the list gets its entry; deleted, it takes it away.
  ASSERT_EQ(0, EditRecord("hello.txt", [](ntfs_inode* ni, ntfs_mft_record* m) {
              return InsertStream(ni, m, "note", "a note");
            }));
  ExpectConsistent();
  EXPECT_EQ("a note", Stream("hello.txt", "note"));
  auto r = RunCommand({"ntfscat", "-f", "-a", "0x20", img_, "hello.txt"});
  EXPECT_EQ(entries * 32 + 40, r.out.size());
  const std::string note_utf16("n\0o\0t\0e\0", 8);
  EXPECT_NE(std::string::npos, r.out.find(note_utf16));

  ASSERT_EQ(0, EditRecord("hello.txt", [](ntfs_inode* ni, ntfs_mft_record* m) {
              const auto n = U16("note");
              ntfs_attr_cursor ctx;
              ntfs_attr_cursor_init(&ctx, ni, m);
              int err = ntfs_attr_lookup(AT_DATA, n.data(), 4, 0, nullptr, 0, &ctx);
              if (err == 0) err = ntfs_attr_record_delete(ni, &ctx);
              bool needed = true;
              if (err == 0) err = ntfs_attr_list_is_needed(ni, nullptr, &needed);
              if (err == 0 && !needed) {
                ntfs_attr_cursor_rewind(&ctx);
                err = ntfs_attr_list_delete(ni, &ctx);
              }
              ntfs_attr_cursor_release(&ctx);
              return err;
            }));
  ExpectConsistent();
  info = Info();
  EXPECT_EQ(std::string::npos, info.find("$ATTRIBUTE_LIST")) << info;
  EXPECT_EQ(std::string::npos, info.find("'note'")) << info;
  EXPECT_EQ("hello, world\n", RunCommand({"ntfscat", "-f", img_, "hello.txt"}).out);
}

TEST_F(DriverAttrEditTest, ResizingAcrossTheResidentLimitKeepsTheBytesAndTheClusters) {
  struct Step {
    int64_t size;
    const char* attr;  // what ntfsinfo shows of the unnamed $DATA
  } steps[] = {
      {100, "Resident: Yes"},
      // The pages the value and the zeros after it are in go out whole: the
      // initialized size follows them.
      {5000, "Resident: No; Data size: 5000 (0x1388); Allocated size: 8192 (0x2000); Initialized size: 5000 (0x1388)"},
      {9000, "Resident: No; Data size: 9000 (0x2328); Allocated size: 12288 (0x3000); Initialized size: 5000 (0x1388)"},
      {10, "Resident: No; Data size: 10 (0xa); Allocated size: 4096 (0x1000); Initialized size: 10 (0xa)"},
      {0, "Resident: No; Data size: 0 (0x0); Allocated size: 0 (0x0); Initialized size: 0 (0x0)"},
      {4097, "Resident: No; Data size: 4097 (0x1001); Allocated size: 8192 (0x2000); Initialized size: 0 (0x0)"},
  };
  std::string want = "hello, world\n";
  for (const auto& st : steps) {
    SCOPED_TRACE(st.size);
    ASSERT_EQ(0, WithInode("hello.txt", [&](ntfs_inode* ni) { return ntfs_attr_resize(ni, st.size, nullptr); }));
    want.resize(static_cast<size_t>(st.size), '\0');
    ExpectConsistent();
    EXPECT_EQ(st.attr, DataAttr("").substr(0, std::string(st.attr).size()));
    EXPECT_EQ(want, RunCommand({"ntfscat", "-f", img_, "hello.txt"}).out);
  }
}

TEST_F(DriverAttrEditTest, HolesOfASparseFileGetZeroedClusters) {
  img_ = ScratchImage("rich", dir_);
  const std::string islands = RunCommand({"ntfscat", "-f", img_, "sparse/islands.bin"}).out;
  ASSERT_EQ(6291456u, islands.size());
  // Part of one hole: the bytes stay, the file stays sparse.
  ASSERT_EQ(0, WithInode("sparse/islands.bin", [](ntfs_inode* ni) {
              return ntfs_attr_instantiate_holes(ni, 2 << 20, (2 << 20) + 8192);
            }));
  ExpectConsistent();
  EXPECT_EQ(islands, RunCommand({"ntfscat", "-f", img_, "sparse/islands.bin"}).out);
  // Every hole of a file: it is no longer sparse.
  ASSERT_EQ(0, WithInode("sparse/all-hole.bin", [](ntfs_inode* ni) {
              const int err = ntfs_attr_instantiate_holes(ni, 0, 5242880);
              EXPECT_FALSE(NIno(ni, NInoSparse));
              return err;
            }));
  ExpectConsistent();
  EXPECT_EQ(std::string(5242880, '\0'), RunCommand({"ntfscat", "-f", img_, "sparse/all-hole.bin"}).out);
  EXPECT_NE(std::string::npos, DataAttr("").find("Allocated size: 5242880")) << DataAttr("");
}

TEST_F(DriverAttrEditTest, ACompressedFileIsNotResizedAndKeepsItsBytes) {
  img_ = ScratchImage("rich", dir_);
  const std::string before = RunCommand({"ntfscat", "-f", img_, "compressed/text.txt"}).out;
  ASSERT_EQ(300000u, before.size());
  EXPECT_EQ(Q_ENOTSUP, WithInode("compressed/text.txt", [](ntfs_inode* ni) { return ntfs_attr_resize(ni, 1000, nullptr); }));
  ExpectConsistent();
  EXPECT_EQ(before, RunCommand({"ntfscat", "-f", img_, "compressed/text.txt"}).out);
}

}  // namespace
