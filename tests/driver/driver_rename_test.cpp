// Renames and hard links through the kvfs calls on read-write mounts of
// copies of rich.img: a table of renames and links played in order on one
// mount (each with the answer it must get), renames of a large directory's
// entries into another (index blocks split and merge), and the read-only
// refusals.  Every scenario is also played on a model of the directories'
// names; after the unmount the image is judged from outside: fsck_quillmere
// -n -f says consistent, ntfs-3g's ntfsls lists exactly the model's names,
// ntfsinfo shows each moved file's names with their parents, and our own
// driver, mounted again, finds every file under its new name and none under
// its old one.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_dir.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_mft.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/layout/ntfs_attr_record.h"
#include "ntfs/layout/ntfs_index.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::NonEmptyLines;
using qm::testing::RunCommand;
using qm::testing::ScratchImage;
using qm::testing::TempDir;

// "a/b/c" -> {"a/b", "c"}; "c" -> {"", "c"}.
std::pair<std::string, std::string> Split(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The name of the i-th file of rich.img's dir2000.
std::string DirEntry(int i) {
  char b[32];
  std::snprintf(b, sizeof(b), "entry-%04d.txt", i);
  return b;
}

// One $FILE_NAME of a file as ntfsinfo shows it.
struct ShownName {
  uint64_t parent;  // the parent's record number
  std::string space;
  std::string name;
};

// The directories the scenarios touch, as the model keeps them.
const char* const kDirs[] = {"plain",  "links", "links/other", "links/many", "attrs",     "names",
                             "names/literal", "reparse", "deep", "compressed", "dir2000"};

class RenameTest : public KvfsRwFixture {
 protected:
  void SetUp() override {
    KvfsRwFixture::SetUp();
    img_ = ScratchImage("rich", dir_);
    for (const char* d : kDirs) model_[d] = Listed(d);
  }

  void Mount(int rw = 1) { ASSERT_EQ(0, kvfs_mount(img_.c_str(), rw, &h_)); }
  void Unmount() {
    ASSERT_EQ(0, kvfs_unmount(h_, 0));
    h_ = nullptr;
  }

  vnode* Namei(const std::string& path, int* err = nullptr) {
    vnode* vp = nullptr;
    const int e = kvfs_namei(h_, path.c_str(), &vp);
    if (err != nullptr) *err = e;
    return e == 0 ? vp : nullptr;
  }

  int Rename(const std::string& from, const std::string& to) {
    const auto [fdir, fname] = Split(from);
    const auto [tdir, tname] = Split(to);
    int err = 0;
    vnode* fdvp = Namei(fdir, &err);
    if (fdvp == nullptr) return err;
    vnode* tdvp = Namei(tdir, &err);
    if (tdvp != nullptr) err = kvfs_rename(fdvp, fname.c_str(), tdvp, tname.c_str());
    if (tdvp != nullptr) kvfs_put(tdvp);
    kvfs_put(fdvp);
    return err;
  }

  int Link(const std::string& existing, const std::string& to) {
    const auto [tdir, tname] = Split(to);
    int err = 0;
    vnode* vp = Namei(existing, &err);
    if (vp == nullptr) return err;
    vnode* tdvp = Namei(tdir, &err);
    if (tdvp != nullptr) err = kvfs_link(vp, tdvp, tname.c_str());
    if (tdvp != nullptr) kvfs_put(tdvp);
    kvfs_put(vp);
    return err;
  }

  // The file's number and link count through the driver; 0 and the lookup's
  // error when the path is not found.
  kvfs_attr Attr(const std::string& path, int* err) {
    kvfs_attr a{};
    vnode* vp = Namei(path, err);
    if (vp == nullptr) return a;
    *err = kvfs_getattr(vp, &a);
    kvfs_put(vp);
    return a;
  }
  uint64_t Id(const std::string& path) {
    int err = 0;
    const kvfs_attr a = Attr(path, &err);
    EXPECT_EQ(0, err) << path;
    return a.fileid;
  }
  std::string Read(const std::string& path) {
    int err = 0;
    vnode* vp = Namei(path, &err);
    EXPECT_EQ(0, err) << path;
    if (vp == nullptr) return "";
    std::string data(1 << 16, '\0');
    uint64_t done = 0;
    EXPECT_EQ(0, kvfs_read(vp, 0, data.data(), data.size(), &done)) << path;
    kvfs_put(vp);
    data.resize(done);
    return data;
  }

  // The names ntfsls lists in a directory of the unmounted image.
  std::set<std::string> Listed(const std::string& dir) {
    auto ls = RunCommand({"ntfsls", "-f", "-p", "/" + dir, img_});
    EXPECT_EQ(0, ls.exit_code) << dir << ": " << ls.err;
    std::set<std::string> names;
    for (const std::string& line : NonEmptyLines(ls.out)) {
      if (line != "." && line != "..") names.insert(line);
    }
    return names;
  }

  // The $FILE_NAME attributes of a file as ntfsinfo shows them.
  std::vector<ShownName> Names(const std::string& path) {
    auto info = RunCommand({"ntfsinfo", "-f", "-F", "/" + path, img_});
    EXPECT_EQ(0, info.exit_code) << path << ": " << info.err;
    std::vector<ShownName> names;
    for (const std::string& line : NonEmptyLines(info.out)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      key.erase(0, key.find_first_not_of(" \t"));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      if (key == "Parent directory") {
        names.push_back({std::stoull(value, nullptr, 0), "", ""});
      } else if (key == "Namespace" && !names.empty()) {
        names.back().space = value;
      } else if (key == "Filename" && !names.empty()) {
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
        names.back().name = value;
      }
    }
    return names;
  }

  void ExpectConsistent(const std::string& phase) {
    auto r = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img_});
    EXPECT_EQ(0, r.exit_code) << phase << "\n" << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("The volume appears to be consistent.")) << phase << "\n" << r.out;
  }

  // ntfsls against the model, for every directory the model keeps.
  void ExpectListingsMatchModel(const std::string& phase) {
    for (const auto& [dir, want] : model_) {
      const std::set<std::string> got = Listed(dir);
      std::vector<std::string> missing, extra;
      std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
      std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
      EXPECT_TRUE(missing.empty() && extra.empty())
          << phase << ": /" << dir << " misses " << missing.size() << " names (first: "
          << (missing.empty() ? "" : missing[0]) << ") and has " << extra.size() << " extra (first: "
          << (extra.empty() ? "" : extra[0]) << ")";
    }
  }

  // Applies a successful rename to the model.
  void ModelRename(const std::string& from, const std::string& to) {
    const auto [fdir, fname] = Split(from);
    const auto [tdir, tname] = Split(to);
    if (model_.count(fdir)) model_[fdir].erase(fname);
    if (model_.count(tdir)) model_[tdir].insert(tname);
  }

  TempDir dir_;
  std::string img_;
  std::map<std::string, std::set<std::string>> model_;
};

struct Op {
  enum Kind { kRename, kLink } kind;
  std::string from;
  std::string to;
  int err;
  const char* what;
  bool changes = true;  // with err 0: whether names move (not for a rename onto the file itself)
  size_t names = 1;     // the file's $FILE_NAME attributes afterwards
};

TEST_F(RenameTest, RenamesAndLinksAnswerAsTheRulesSayAndLeaveAConsistentVolume) {
  const std::vector<Op> ops = {
      {Op::kRename, "plain/text.txt", "plain/renamed.txt", 0, "within a directory"},
      {Op::kRename, "plain/size-0.bin", "links/other/moved.bin", 0, "across directories"},
      {Op::kRename, "plain/size-1.bin", "plain/size-511.bin", 0, "over an existing file"},
      {Op::kRename, "compressed/sub", "reparse/targetdir", 0, "a directory over an empty directory"},
      {Op::kRename, "attrs/hidden.txt", "attrs/HIDDEN.txt", 0, "a change of case only"},
      {Op::kRename, "names/Long File Name.text", "plain/long.txt", 0, "a name with a DOS partner"},
      {Op::kRename, "reparse/sym-rel-file", "reparse/sym-moved", 0, "a symbolic link"},
      {Op::kRename, "links/pair-a.txt", "links/pair-b.txt", 0, "onto another name of the same file", false},
      {Op::kRename, "names/literal/a:b", "names/literal/a-b", 0, "a name stored with a character Windows forbids"},
      {Op::kRename, "names/unicode/e\xcc\x81te\xcc\x81.txt", "plain/decomposed.txt", 0,
       "a name stored unnormalised, given as a listing shows it"},
      {Op::kRename, "deep/level01/level02/level03", "deep/level03", 0, "a directory up into its grandparent"},
      {Op::kLink, "links/many/original.txt", "plain/many-66.txt", 0, "to a file whose names fill an attribute list"},
      {Op::kRename, "links/many/link-00-" + std::string(180, 'n') + ".txt", "plain/many-renamed.txt", 0,
       "one of the names of a file with an attribute list", true, 66},
      {Op::kRename, "links/other", "deep", Q_ENOTEMPTY, "onto a directory that is not empty"},
      {Op::kRename, "links/other", "plain/size-513.bin", Q_ENOTDIR, "a directory onto a file"},
      {Op::kRename, "plain/size-700.bin", "links/other", Q_EISDIR, "a file onto a directory"},
      {Op::kRename, "deep/level01", "deep/level01/level02/level01", Q_EINVAL, "a directory into its own child"},
      {Op::kRename, "deep/level01", "deep/level01/inside", Q_EINVAL, "a directory into itself"},
      {Op::kRename, "attrs/readonly.txt", "attrs/ro.txt", Q_EPERM, "a read-only file"},
      {Op::kRename, "plain/size-1023.bin", "attrs/readonly.txt", Q_EPERM, "over a read-only file"},
      {Op::kRename, "reparse/junction", "reparse/junction2", Q_ENOTSUP, "a junction"},
      {Op::kRename, "plain/size-512.bin", "$MFT", Q_EEXIST, "onto a system file's name"},
      {Op::kRename, "plain/size-512.bin", "plain/" + std::string(256, 'x'), Q_ENAMETOOLONG, "a name too long"},
      {Op::kRename, "plain/no-such.bin", "plain/any.bin", Q_ENOENT, "a name that is not there"},
      {Op::kLink, "links/pair-b.txt", "plain/pair-d.txt", 0, "a further name in another directory"},
      {Op::kLink, "plain/size-4095.bin", "plain/size-4096.bin", Q_EEXIST, "onto an existing name"},
      {Op::kLink, "links/other", "plain/dir-link", Q_EPERM, "to a directory"},
      {Op::kLink, "reparse/sym-rel-up", "plain/sym-link", Q_EPERM, "to a symbolic link stored as a reparse point"},
      {Op::kLink, "attrs/readonly.txt", "plain/ro-link", Q_EPERM, "to a read-only file"},
  };
  // The files' numbers before, to find them again under their new names.
  Mount();
  std::map<std::string, uint64_t> moved;  // new path -> file number
  std::map<std::string, size_t> name_count;
  for (const Op& op : ops) {
    if (op.kind != Op::kRename || op.err != 0 || !op.changes) continue;
    moved[op.to] = Id(op.from);
    name_count[op.to] = op.names;
  }
  const uint64_t replaced = Id("plain/size-511.bin");
  const uint64_t emptied = Id("reparse/targetdir");
  const uint64_t pair = Id("links/pair-a.txt");

  const int32_t dir_syncs = ntfs_stat_get(NTFS_STAT_c3_rename_syncs);
  for (const Op& op : ops) {
    const int err = op.kind == Op::kRename ? Rename(op.from, op.to) : Link(op.from, op.to);
    EXPECT_EQ(op.err, err) << (op.kind == Op::kRename ? "rename " : "link ") << op.what << ": " << op.from
                           << " -> " << op.to;
    if (err != 0 || op.err != 0 || !op.changes) continue;
    if (op.kind == Op::kRename) {
      ModelRename(op.from, op.to);
    } else {
      const auto [tdir, tname] = Split(op.to);
      model_[tdir].insert(tname);
    }
  }
  // The two directories renamed had their records written at once.
  EXPECT_EQ(dir_syncs + 2, ntfs_stat_get(NTFS_STAT_c3_rename_syncs));
  // A file at the most links a record can count refuses one more.
  {
    vnode* vp = Namei("plain/size-8191.bin");
    ASSERT_NE(nullptr, vp);
    ntfs_inode* ni = NTFS_I(vp);
    const uint32_t links = ni->link_count;
    ni->link_count = 0xFFFF;
    EXPECT_EQ(Q_EMLINK, Link("plain/size-8191.bin", "plain/one-too-many"));
    ni->link_count = links;
    kvfs_put(vp);
  }
  // Seen from the driver while mounted: the pair has four names, each
  // reaching the same data.
  int err = 0;
  EXPECT_EQ(4u, Attr("links/pair-a.txt", &err).nlink);
  for (const char* p : {"links/pair-a.txt", "links/pair-b.txt", "links/other/pair-c.txt", "plain/pair-d.txt"}) {
    EXPECT_EQ("two names\n", Read(p)) << p;
    EXPECT_EQ(pair, Id(p)) << p;
  }
  Unmount();

  ExpectConsistent("after the renames and links");
  ExpectListingsMatchModel("after the renames and links");
  // The DOS name went with its long name; nothing of either is left.
  auto ls = RunCommand({"ntfsls", "-f", "-x", "-p", "/names", img_});
  EXPECT_EQ(std::string::npos, ls.out.find("LONGFI~1.TEX")) << ls.out;
  EXPECT_EQ(std::string::npos, ls.out.find("Long File Name.text")) << ls.out;
  // Each moved file has exactly its new name (POSIX, under its new parent).
  Mount();
  std::map<std::string, uint64_t> dir_ids;
  for (const auto& [path, id] : moved) {
    const std::string parent = Split(path).first;
    if (!dir_ids.count(parent)) dir_ids[parent] = parent.empty() ? 5 : Id(parent);
  }
  Unmount();
  for (const auto& [path, id] : moved) {
    const std::vector<ShownName> names = Names(path);
    EXPECT_EQ(name_count[path], names.size()) << path;
    const auto it = std::find_if(names.begin(), names.end(),
                                 [&](const ShownName& n) { return n.name == Split(path).second; });
    ASSERT_NE(names.end(), it) << path;
    EXPECT_EQ(dir_ids[Split(path).first], it->parent) << path;
    EXPECT_NE(std::string::npos, it->space.find("POSIX")) << path << ": " << it->space;
  }

  // Our driver, mounted again, finds every file under its new name.
  Mount();
  for (const auto& [path, id] : moved) EXPECT_EQ(id, Id(path)) << path;
  EXPECT_NE(replaced, Id("plain/size-511.bin"));
  EXPECT_NE(emptied, Id("reparse/targetdir"));
  // (Names compare ignoring case: attrs/hidden.txt finds attrs/HIDDEN.txt.)
  for (const char* gone : {"plain/text.txt", "plain/size-0.bin", "plain/size-1.bin", "compressed/sub",
                           "names/Long File Name.text", "names/LONGFI~1.TEX", "reparse/sym-rel-file",
                           "names/literal/a:b", "names/unicode/e\xcc\x81te\xcc\x81.txt",
                           "deep/level01/level02/level03"}) {
    err = 0;
    Attr(gone, &err);
    EXPECT_EQ(Q_ENOENT, err) << gone;
  }
  EXPECT_EQ(4u, Attr("plain/pair-d.txt", &err).nlink);
  EXPECT_EQ("two names\n", Read("plain/pair-d.txt"));
  EXPECT_EQ("at the bottom\n", Read("deep/level03/level04/level05/level06/level07/level08/"
                                     "level09/level10/level11/level12/level13/level14/level15/level16/level17/"
                                     "level18/level19/level20/level21/level22/level23/level24/level25/level26/"
                                     "level27/level28/level29/level30/level31/level32/leaf.txt"));
  Unmount();
}

// The reparse tag of a symbolic link stored as a reparse point: in the new
// index entry's key, and 0 in the record's $FILE_NAME (the field is the
// extended-attribute size there).
struct TagSeen {
  uint64_t mft_no;
  uint32_t tag;
  int entries;
};
int IndexTagOf(ntfs_volume*, const ntfs_index_entry* ie, void* ctx, uint32_t*, void*) {
  auto* t = static_cast<TagSeen*>(ctx);
  if (ntfs_mref_record(ie->indexed_file) != t->mft_no) return 0;
  t->tag = reinterpret_cast<const ntfs_file_name_attr*>(ntfs_index_entry_key(ie))->reparse_tag;
  t->entries++;
  return 0;
}

TEST_F(RenameTest, ARenamedSymbolicLinkCarriesItsReparseTagInTheIndexOnly) {
  Mount();
  ASSERT_EQ(0, Rename("reparse/sym-rel-file", "plain/sym-moved"));
  vnode* dvp = Namei("plain");
  vnode* vp = Namei("plain/sym-moved");
  ASSERT_NE(nullptr, dvp);
  ASSERT_NE(nullptr, vp);
  ntfs_inode* dir = NTFS_I(dvp);
  ntfs_inode* ni = NTFS_I(vp);
  ASSERT_TRUE(ni->file_attributes & FILE_ATTR_REPARSE_POINT);
  TagSeen seen{ni->mft_no, 0, 0};
  uint32_t record_tag = 1, record_names = 0;
  EXPECT_EQ(0, kshim_guard(Q_EIO, [&]() -> int {
    lck_rw_lock_shared(dir->lock);
    uint32_t next = 0, count = 0;
    int eof = 0;
    int err = ntfs_readdir_cb(dir, 2, &next, IndexTagOf, &seen, &eof, &count);
    lck_rw_unlock_shared(dir->lock);
    if (err) return err;
    ntfs_mft_record* m = nullptr;
    err = ntfs_mft_record_map(ni, &m);
    if (err) return err;
    ntfs_attr_cursor* ctx = ntfs_attr_cursor_open(ni, m);
    while (ctx != nullptr && ntfs_attr_lookup(AT_FILE_NAME, nullptr, 0, 0, nullptr, 0, ctx) == 0) {
      record_tag = reinterpret_cast<const ntfs_file_name_attr*>(ntfs_attr_value(ctx->a))->reparse_tag;
      record_names++;
    }
    ntfs_attr_cursor_close(ctx);
    ntfs_mft_record_unmap(ni);
    return 0;
  }));
  EXPECT_EQ(1, seen.entries);
  EXPECT_EQ(ni->reparse_tag, seen.tag);
  EXPECT_EQ(0xA000000Cu, seen.tag);
  EXPECT_EQ(1u, record_names);
  EXPECT_EQ(0u, record_tag);
  kvfs_put(vp);
  kvfs_put(dvp);
  Unmount();
  ExpectConsistent("after renaming a symbolic link");
}

// Every entry of a 2,000-entry directory renamed into another directory
// under a longer name: the source's index shrinks to nothing, the target's
// grows through node splits.  Then half of them renamed back.
TEST_F(RenameTest, LargeDirectoryMovesThroughIndexSplitsAndMerges) {
  auto longer = [](int i) {
    char b[96];
    std::snprintf(b, sizeof(b), "moved-%04d-with-a-name-long-enough-to-fill-index-blocks-sooner.txt", i);
    return std::string(b);
  };
  Mount();
  std::map<int, uint64_t> ids;
  for (int i = 0; i < 2000; i++) ids[i] = Id("dir2000/" + DirEntry(i));
  for (int i = 0; i < 2000; i++) {
    ASSERT_EQ(0, Rename("dir2000/" + DirEntry(i), "links/other/" + longer(i))) << i;
    ModelRename("dir2000/" + DirEntry(i), "links/other/" + longer(i));
  }
  Unmount();
  ExpectConsistent("after moving 2,000 entries out");
  ExpectListingsMatchModel("after moving 2,000 entries out");

  Mount();
  for (int i = 0; i < 2000; i += 2) {
    ASSERT_EQ(0, Rename("links/other/" + longer(i), "dir2000/" + DirEntry(i))) << i;
    ModelRename("links/other/" + longer(i), "dir2000/" + DirEntry(i));
  }
  Unmount();
  ExpectConsistent("after moving every other one back");
  ExpectListingsMatchModel("after moving every other one back");

  Mount();
  for (int i = 0; i < 2000; i++) {
    const std::string path = i % 2 == 0 ? "dir2000/" + DirEntry(i) : "links/other/" + longer(i);
    EXPECT_EQ(ids[i], Id(path)) << path;
  }
  Unmount();
}

// On a full volume, renames into a directory under names of 255 units until
// one fails for want of space (the index root grows out of its record, or
// the file's record out of its space): the failed rename puts the old name
// back, and the volume stays consistent.
TEST_F(RenameTest, AFailedAddOnAFullVolumePutsTheOldNameBack) {
  Mount();
  {
    vnode* vp = Namei("plain/size-0.bin");
    ASSERT_NE(nullptr, vp);
    const std::string chunk(1 << 20, 'f');
    uint64_t at = 0;
    for (const uint64_t step : {uint64_t{1} << 20, uint64_t{1} << 16, uint64_t{1} << 12}) {
      while (kvfs_write(vp, at, chunk.data(), step, 0) == 0) at += step;
    }
    kvfs_put(vp);
  }
  const std::vector<std::string> sources = {"size-1.bin",   "size-511.bin",  "size-512.bin",  "size-513.bin",
                                            "size-700.bin", "size-1023.bin", "size-1024.bin", "size-4095.bin",
                                            "size-4096.bin", "size-4097.bin", "size-8191.bin", "size-8192.bin",
                                            "text.txt"};
  int failed = 0;
  for (size_t i = 0; i < sources.size() && failed == 0; i++) {
    const std::string from = "plain/" + sources[i];
    const std::string to = "links/other/" + std::to_string(100 + i) + std::string(252, 'r');
    const uint64_t id = Id(from);
    failed = Rename(from, to);
    if (failed == 0) {
      ModelRename(from, to);
      continue;
    }
    EXPECT_EQ(Q_ENOSPC, failed) << from;
    EXPECT_EQ(id, Id(from)) << "the old name is back";
    int err = 0;
    Attr(to, &err);
    EXPECT_EQ(Q_ENOENT, err) << "the new name is not there";
  }
  EXPECT_NE(0, failed) << "no rename ran out of space";
  Unmount();
  ExpectConsistent("after a rename failed on a full volume");
  ExpectListingsMatchModel("after a rename failed on a full volume");
}

// Renames from five threads at once: files moved both ways between two
// directories, a directory moved back and forth between two parents, names
// changed within one directory, and a directory refused a move below itself
// all the while.  Every call gets its answer, nothing waits forever, and the
// volume ends as the sum of the moves.
TEST_F(RenameTest, ConcurrentRenamesKeepTheirLockOrder) {
  auto many = [](int i) {
    char b[32];
    std::snprintf(b, sizeof(b), "link-%02d-", i);
    return std::string(b) + std::string(180, 'n') + ".txt";
  };
  Mount();
  std::vector<int> failures(5, 0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; i++) failures[0] += Rename("dir2000/" + DirEntry(i), "links/other/" + DirEntry(i)) != 0;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 64; i++) failures[1] += Rename("links/many/" + many(i), "dir2000/many-" + std::to_string(i)) != 0;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 40; i++) {
      failures[2] += Rename(i % 2 == 0 ? "deep/level01" : "links/other/level01",
                            i % 2 == 0 ? "links/other/level01" : "deep/level01") != 0;
    }
  });
  threads.emplace_back([&] {
    for (int i = 1500; i < 1800; i++) failures[3] += Rename("dir2000/" + DirEntry(i), "dir2000/renamed-" + DirEntry(i)) != 0;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 100; i++) failures[4] += Rename("links", "links/other/links") != Q_EINVAL;
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::vector<int>(5, 0), failures);
  Unmount();
  for (int i = 0; i < 300; i++) ModelRename("dir2000/" + DirEntry(i), "links/other/" + DirEntry(i));
  for (int i = 0; i < 64; i++) ModelRename("links/many/" + many(i), "dir2000/many-" + std::to_string(i));
  for (int i = 1500; i < 1800; i++) ModelRename("dir2000/" + DirEntry(i), "dir2000/renamed-" + DirEntry(i));
  ExpectConsistent("after concurrent renames");
  ExpectListingsMatchModel("after concurrent renames");
}

TEST_F(RenameTest, ReadOnlyMountRefusesRenameAndLink) {
  Mount(0);
  EXPECT_EQ(Q_EROFS, Rename("plain/text.txt", "plain/renamed.txt"));
  EXPECT_EQ(Q_EROFS, Rename("plain/text.txt", "links/text.txt"));
  EXPECT_EQ(Q_EROFS, Link("plain/text.txt", "plain/text-link.txt"));
  EXPECT_NE(0u, Id("plain/text.txt"));
  Unmount();
  ExpectListingsMatchModel("after a read-only mount");
}

}  // namespace
