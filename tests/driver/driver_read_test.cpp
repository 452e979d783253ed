// The driver's read side through its vnode operations on fixture images:
// name lookup ("." and "..", DOS aliases, other cases, hidden system files,
// the answers for create and rename, $Extend\$Deleted), directory listings
// and their cookies, open and pathconf, reads at the edges, extended
// attributes, named streams and links; block mapping and page-out on a
// read-only mount.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_sysctl.h"
#include "ntfs/driver/ntfs_vfsops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::FixturePath;

int Collect(void* ctx, const char* name, uint8_t, uint64_t) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(name);
  return 0;
}

class DriverReadTest : public ::testing::Test {
 protected:
  void SetUp() override { kvfs_set_fatal_mode(1); }
  void TearDown() override {
    for (vnode* vp : held_) kvfs_put(vp);
    if (handle_ != nullptr) {
      EXPECT_EQ(kvfs_unmount(handle_, 0), 0);
    }
  }
  void Mount(const char* image) {
    ASSERT_EQ(kvfs_mount(FixturePath(image).c_str(), 0, &handle_), 0);
    vol_ = NTFS_MP(handle_->mp);
  }
  // The vnode of a path (kept until the test ends), or null.
  vnode* Get(const std::string& path) {
    vnode* vp = nullptr;
    if (kvfs_namei(handle_, path.c_str(), &vp) != 0) return nullptr;
    held_.push_back(vp);
    return vp;
  }
  uint64_t FileId(vnode* vp) {
    kvfs_attr a{};
    EXPECT_EQ(kvfs_getattr(vp, &a), 0);
    return a.fileid;
  }
  static std::string NameOf(vnode* vp) {
    const char* n = vnode_getname(vp);
    std::string s = n != nullptr ? n : "";
    if (n != nullptr) vnode_putname(n);
    return s;
  }
  // The lookup operation itself, with the caller's name operation and flags.
  int Lookup(vnode* dvp, const std::string& name, uint32_t op, uint32_t flags, vnode** out) {
    std::string buf = name;
    componentname cn{};
    cn.cn_nameiop = op;
    cn.cn_flags = flags;
    cn.cn_nameptr = buf.data();
    cn.cn_pnbuf = buf.data();
    cn.cn_pnlen = static_cast<int>(buf.size() + 1);
    cn.cn_namelen = static_cast<int>(buf.size());
    *out = nullptr;
    const int err = kshim_guard(Q_EIO, [&] { return VNOP_LOOKUP(dvp, out, &cn, vfs_context_current()); });
    if (err == 0) held_.push_back(*out);
    return err;
  }
  // One readdir operation into a buffer of `size` bytes from *cookie: the
  // names it returned are appended to `names`.
  static int Readdir(vnode* dvp, size_t size, uint64_t* cookie, std::vector<std::string>* names, int* eof) {
    std::vector<char> buf(size);
    uio_t uio = uio_create(1, static_cast<int64_t>(*cookie), UIO_SYSSPACE, UIO_READ);
    uio_addiov(uio, CAST_USER_ADDR_T(buf.data()), size);
    int count = 0;
    const int err = kshim_guard(Q_EIO, [&] { return VNOP_READDIR(dvp, uio, 0, eof, &count, vfs_context_current()); });
    const size_t got = size - static_cast<size_t>(uio_resid(uio));
    for (size_t pos = 0; pos + 8 <= got;) {
      uint16_t reclen;
      std::memcpy(&reclen, buf.data() + pos + 4, 2);
      names->emplace_back(buf.data() + pos + 8, static_cast<uint8_t>(buf[pos + 7]));
      pos += reclen;
    }
    *cookie = static_cast<uint64_t>(uio_offset(uio));
    kshim_free(uio);
    return err;
  }
  static int Vop(vnodeop_desc* desc, void* args) {
    return kshim_guard(Q_EIO, [&] { return kshim_vop_call(ntfs_vnodeop_p, desc, args); });
  }

  kvfs* handle_ = nullptr;
  ntfs_volume* vol_ = nullptr;
  std::vector<vnode*> held_;
};

TEST_F(DriverReadTest, NamesAnswerAsTheirRulesSay) {
  Mount("rich");
  vnode* root = Get("/");
  ASSERT_NE(root, nullptr);
  vnode* vp = nullptr;
  // System files are never found by name.
  for (const char* name : {"$MFT", "$Volume", "$Extend", "$Secure", "$UpCase"}) {
    EXPECT_EQ(kvfs_lookup(root, name, &vp), Q_ENOENT) << name;
  }
  // A DOS alias answers the file, named with its long name.
  vnode* dos = Get("names/LONGFI~1.TEX");
  vnode* lfn = Get("names/Long File Name.text");
  ASSERT_NE(dos, nullptr);
  ASSERT_NE(lfn, nullptr);
  EXPECT_EQ(FileId(dos), FileId(lfn));
  EXPECT_EQ(NameOf(dos), "Long File Name.text");
  // Another case answers the on-disk spelling; of two stored spellings the
  // one that sorts first.
  vnode* cased = Get("names/Long file NAME.TEXT");
  ASSERT_NE(cased, nullptr);
  EXPECT_EQ(FileId(cased), FileId(lfn));
  EXPECT_EQ(NameOf(cased), "Long File Name.text");
  vnode* upper = Get("names/case/README.TXT");
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(NameOf(upper), "Readme.txt");
  EXPECT_EQ(FileId(upper), FileId(Get("names/case/Readme.txt")));
  EXPECT_NE(FileId(upper), FileId(Get("names/case/readme.txt")));

  vnode* names = Get("names");
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(Lookup(names, ".", LOOKUP, ISLASTCN, &vp), 0);
  EXPECT_EQ(vp, names);
  EXPECT_EQ(Lookup(names, ".", RENAME, ISLASTCN, &vp), Q_EISDIR);
  ASSERT_EQ(Lookup(names, "..", LOOKUP, ISLASTCN | ISDOTDOT, &vp), 0);
  EXPECT_EQ(FileId(vp), FileId(root));
  // A missing name: create and rename may make it, a lookup does not find it.
  EXPECT_EQ(Lookup(names, "new", CREATE, ISLASTCN, &vp), Q_EJUSTRETURN);
  EXPECT_EQ(Lookup(names, "new", RENAME, ISLASTCN, &vp), Q_EJUSTRETURN);
  EXPECT_EQ(Lookup(names, "new", LOOKUP, ISLASTCN, &vp), Q_ENOENT);
  EXPECT_EQ(Lookup(names, "new", CREATE, 0, &vp), Q_ENOENT) << "not the last component";
  EXPECT_EQ(Lookup(names, std::string(256, 'a'), LOOKUP, ISLASTCN, &vp), Q_ENAMETOOLONG);
  // A file is not a directory in the middle of a path.
  vnode* plain = Get("plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(Lookup(plain, "text.txt", LOOKUP, 0, &vp), Q_ENOTDIR);
  EXPECT_EQ(Lookup(plain, "text.txt", LOOKUP, ISLASTCN, &vp), 0);
}

TEST_F(DriverReadTest, DeletedFilesAreOutOfReach) {
  Mount("deleted");
  ASSERT_NE(vol_->deleted_ni, nullptr);
  vnode* deleted = vol_->deleted_ni->vn;
  vnode* vp = nullptr;
  EXPECT_EQ(kvfs_lookup(deleted, "0001000000000041ABCDEF01", &vp), Q_EPERM);
  std::vector<std::string> names;
  EXPECT_EQ(kvfs_readdir(deleted, Collect, &names), Q_EPERM);
  // $Extend lists $Deleted but not the other files of $Extend.
  names.clear();
  ASSERT_EQ(kvfs_readdir(vol_->extend_ni->vn, Collect, &names), 0);
  EXPECT_NE(std::find(names.begin(), names.end(), "$Deleted"), names.end());
  for (const char* hidden : {"$ObjId", "$Quota", "$Reparse", "$UsnJrnl"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), hidden), names.end()) << hidden;
  }
}

TEST_F(DriverReadTest, ListingsResumeFromTheirCookies) {
  Mount("plain");
  vnode* root = Get("/");
  ASSERT_NE(root, nullptr);
  // A 12-byte buffer holds one short record: ".", "..", "dir", and then a
  // record that does not fit ("hello.txt" takes 20 bytes).
  uint64_t cookie = 0;
  int eof = 0;
  std::vector<std::string> got;
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(Readdir(root, 12, &cookie, &got, &eof), 0);
    EXPECT_EQ(eof, 0);
  }
  EXPECT_EQ(got, (std::vector<std::string>{".", "..", "dir"}));
  EXPECT_EQ(Readdir(root, 12, &cookie, &got, &eof), Q_EINVAL);
  EXPECT_EQ(Readdir(root, 11, &cookie, &got, &eof), Q_EINVAL) << "shorter than any record";
  std::vector<std::string> rest;
  ASSERT_EQ(Readdir(root, 4096, &cookie, &rest, &eof), 0);
  EXPECT_EQ(rest, (std::vector<std::string>{"hello.txt"})) << "no system file, nothing twice";
  EXPECT_EQ(eof, 1);
  EXPECT_EQ(cookie, 0xFFFFFFFFu);
}

TEST_F(DriverReadTest, AListingInSmallStepsIsTheWholeListing) {
  Mount("rich");
  vnode* dir = Get("dir2000");
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> whole;
  ASSERT_EQ(kvfs_readdir(dir, Collect, &whole), 0);
  ASSERT_EQ(whole.size(), 2002u);
  // Refuse every 8th entry, resume from there each time.
  struct Steps {
    std::vector<std::string> names;
    int taken = 0;
  } steps;
  auto some = [](void* ctx, const char* name, uint8_t, uint64_t) -> int {
    auto* s = static_cast<Steps*>(ctx);
    if (s->taken == 7) return 1;
    s->taken++;
    s->names.push_back(name);
    return 0;
  };
  uint64_t cookie = 0;
  int end = 0;
  for (int calls = 0; !end; calls++) {
    ASSERT_LT(calls, 400);
    steps.taken = 0;
    ASSERT_EQ(kvfs_readdir_at(dir, cookie, some, &steps, &cookie, &end), 0);
  }
  EXPECT_EQ(steps.names, whole);
}

TEST_F(DriverReadTest, OpenRefusesSystemFilesAndPathconfAnswersItsTable) {
  Mount("rich");
  EXPECT_EQ(kvfs_open(vol_->mft_ni->vn, 0), Q_EPERM);
  EXPECT_EQ(kvfs_open(vol_->secure_ni->vn, 0), Q_EPERM);
  vnode* root = Get("/");
  ASSERT_EQ(kvfs_open(root, 0), 0);
  EXPECT_EQ(kvfs_close(root, 0), 0);
  vnode* offline = Get("reparse/offline-cloud");
  ASSERT_NE(offline, nullptr);
  EXPECT_EQ(kvfs_open(offline, 0), Q_EIO) << "its data is not on the volume";

  vnode* file = Get("plain/text.txt");
  ASSERT_NE(file, nullptr);
  struct {
    vnode* vp;
    int name;
    int err;
    int32_t value;
  } const cases[] = {
      {file, 1, 0, 65535}, {root, 1, 0, 1},        {file, 4, 0, 255},       {file, 5, 0, 1024},
      {file, 6, 0, 512},   {file, 7, 0, 200112},   {file, 8, 0, 200112},    {file, 10, 0, 255},
      {file, 11, 0, 0},    {file, 12, 0, 1},       {file, 18, 0, 63},       {file, 2, Q_EINVAL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t value = -1;
    vnop_pathconf_args a{&vnop_pathconf_desc, c.vp, c.name, &value, vfs_context_current()};
    EXPECT_EQ(Vop(&vnop_pathconf_desc, &a), c.err);
    if (c.err == 0) {
      EXPECT_EQ(value, c.value);
    }
  }
}

// Block mapping: each refusal in the order the mapping checks them, a hole
// of a sparse file, and mapped runs whose device blocks hold the file's bytes.
TEST_F(DriverReadTest, BlockMappingAnswersRunsHolesAndRefusals) {
  Mount("rich");
  constexpr int kWrite = 2;
  struct {
    const char* path;
    int64_t offset;
    int flags;
    int err;
    bool hole;
  } const cases[] = {
      {"plain", 0, 0, Q_EINVAL, false},                          // a directory
      {"plain/size-65537.bin", 0, kWrite, Q_EROFS, false},       // a write on a read-only mount
      {"reparse/wof-0.bin", 0, 0, Q_ENOTSUP, false},             // its data is a compressed stream
      {"plain/size-65537.bin", 69632, 0, Q_ERANGE, false},       // past the data size
      {"plain/size-65537.bin", 100, 0, Q_EINVAL, false},         // not on a sector
      {"plain/size-511.bin", 0, 0, Q_EINVAL, false},             // resident
      {"sparse/hole-10m.bin", 0, 0, 0, true},                    // a hole up to the data
      {"plain/size-65537.bin", 0, 0, 0, false},
      {"plain/size-65537.bin", 65536, 0, 0, false},              // the last, partial cluster
      {"sparse/hole-10m.bin", 10485760, 0, 0, false},            // the data after the hole
  };
  const std::string image = FixturePath("rich");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " @" + std::to_string(c.offset));
    vnode* vp = Get(c.path);
    ASSERT_NE(vp, nullptr);
    daddr64_t bpn = 0;
    size_t run = 0;
    int poff = -1;
    const size_t want = 4096;
    const int err = kshim_guard(Q_EIO, [&] {
      return VNOP_BLOCKMAP(vp, c.offset, want, &bpn, &run, &poff, c.flags, vfs_context_current());
    });
    ASSERT_EQ(err, c.err);
    if (err != 0) continue;
    EXPECT_EQ(poff, 0);
    EXPECT_GT(run, 0u);
    EXPECT_LE(run, want);
    kvfs_attr a{};
    ASSERT_EQ(kvfs_getattr(vp, &a), 0);
    const uint64_t n = std::min<uint64_t>(run, a.size - static_cast<uint64_t>(c.offset));
    std::vector<uint8_t> file(n);
    uint64_t done = 0;
    ASSERT_EQ(kvfs_read(vp, static_cast<uint64_t>(c.offset), file.data(), n, &done), 0);
    ASSERT_EQ(done, n);
    if (c.hole) {
      EXPECT_EQ(bpn, -1);
      EXPECT_EQ(file, std::vector<uint8_t>(n, 0));
    } else {
      ASSERT_GE(bpn, 0);
      EXPECT_EQ(qm::testing::ReadAt(image, static_cast<uint64_t>(bpn) * vol_->sector_size, n),
                std::string(file.begin(), file.end()));
    }
  }
}

// A page-out on a read-only mount refuses with EROFS and gives the page list
// back; the file's pages still read as before.
TEST_F(DriverReadTest, PageOutOnAReadOnlyMountIsRefused) {
  Mount("rich");
  vnode* vp = Get("plain/size-65537.bin");
  ASSERT_NE(vp, nullptr);
  std::vector<uint8_t> before(4096), after(4096);
  ASSERT_EQ(kvfs_read(vp, 0, before.data(), before.size(), nullptr), 0);
  upl_t upl = nullptr;
  upl_page_info_t* pl = nullptr;
  ASSERT_EQ(kshim_guard(Q_EIO, [&] { return ubc_create_upl(vp, 0, PAGE_SIZE, &upl, &pl, UPL_SET_LITE); }), 0);
  EXPECT_EQ(kshim_guard(Q_EIO, [&] { return VNOP_PAGEOUT(vp, upl, 0, 0, PAGE_SIZE, 0, vfs_context_current()); }),
            Q_EROFS);
  ASSERT_EQ(kvfs_read(vp, 0, after.data(), after.size(), nullptr), 0);
  EXPECT_EQ(before, after);
  EXPECT_EQ(kvfs_poisoned(), 0);
}

TEST_F(DriverReadTest, ReadsAtTheEdges) {
  Mount("c1k");
  vnode* small = Get("files/size-100.bin");
  ASSERT_NE(small, nullptr);
  std::vector<uint8_t> buf(4096, 0xEE);
  uint64_t done = 0;
  ASSERT_EQ(kvfs_read(small, 0, buf.data(), buf.size(), &done), 0);
  EXPECT_EQ(done, 100u) << "a resident file reads its 100 bytes";
  EXPECT_EQ(buf[100], 0xEE);
  ASSERT_EQ(kvfs_read(small, 100, buf.data(), buf.size(), &done), 0);
  EXPECT_EQ(done, 0u) << "at the end of the file";
  EXPECT_EQ(kvfs_read(small, UINT64_MAX, buf.data(), buf.size(), &done), Q_EINVAL) << "offset -1";
  vnode* dir = Get("dir300");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(kvfs_read(dir, 0, buf.data(), buf.size(), &done), Q_EISDIR);
  // Reads across page and compression-block boundaries give the file.
  vnode* text = Get("compressed/text.txt");
  ASSERT_NE(text, nullptr);
  std::vector<uint8_t> whole(150000);
  ASSERT_EQ(kvfs_read(text, 0, whole.data(), whole.size(), &done), 0);
  ASSERT_EQ(done, whole.size());
  for (uint64_t off : {1ull, 4095ull, 16383ull, 65535ull, 149990ull}) {
    std::vector<uint8_t> part(20000);
    ASSERT_EQ(kvfs_read(text, off, part.data(), part.size(), &done), 0);
    ASSERT_EQ(done, std::min<uint64_t>(part.size(), whole.size() - off));
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + static_cast<long>(done),
                           whole.begin() + static_cast<long>(off)))
        << off;
  }
}

TEST_F(DriverReadTest, ExtendedAttributesStreamsAndLinks) {
  Mount("rich");
  vnode* plain = Get("plain/text.txt");
  vnode* streams = Get("streams/file.txt");
  vnode* finder = Get("streams/finder.txt");
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(streams, nullptr);
  ASSERT_NE(finder, nullptr);
  size_t size = 0;
  EXPECT_EQ(kvfs_getxattr(plain, "com.apple.FinderInfo", nullptr, 0, &size), Q_ENOATTR);
  EXPECT_EQ(kvfs_getxattr(streams, "AFP_AfpInfo", nullptr, 0, &size), Q_EINVAL) << "a reserved name";
  EXPECT_EQ(kvfs_getxattr(streams, "missing", nullptr, 0, &size), Q_ENOATTR);
  ASSERT_EQ(kvfs_getxattr(streams, "big", nullptr, 0, &size), 0);
  EXPECT_EQ(size, 60000u);
  char small[10];
  EXPECT_EQ(kvfs_getxattr(streams, "big", small, sizeof small, &size), Q_ERANGE);
  ASSERT_EQ(kvfs_getxattr(finder, "com.apple.ResourceFork", small, sizeof small, &size), 0);
  EXPECT_EQ(size, sizeof small) << "the resource fork is read in part";
  ASSERT_EQ(kvfs_listxattr(streams, nullptr, 0, &size), 0);
  std::vector<char> names(size);
  ASSERT_EQ(kvfs_listxattr(streams, names.data(), names.size(), &size), 0);
  std::vector<std::string> list;
  for (size_t i = 0; i < size; i += list.back().size() + 1) list.emplace_back(names.data() + i);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"big", "empty", "huge", "small"}));
  EXPECT_EQ(kvfs_listxattr(streams, names.data(), 3, &size), Q_ERANGE);

  vnode* link = Get("reparse/sym-rel-file");
  ASSERT_NE(link, nullptr);
  char target[64];
  size_t n = 0;
  ASSERT_EQ(kvfs_readlink(link, target, sizeof target, &n), 0);
  EXPECT_EQ(std::string(target, n), "target.txt");
  uio_t uio = uio_create(1, 1, UIO_SYSSPACE, UIO_READ);
  uio_addiov(uio, CAST_USER_ADDR_T(target), sizeof target);
  EXPECT_EQ(kshim_guard(Q_EIO, [&] { return VNOP_READLINK(link, uio, vfs_context_current()); }), Q_EINVAL)
      << "an offset other than 0";
  kshim_free(uio);
  EXPECT_EQ(kvfs_readlink(plain, target, sizeof target, &n), Q_EINVAL) << "not a link";

  // The resource fork as a stream vnode, never of a directory.
  vnode* svp = nullptr;
  vnop_getnamedstream_args a{&vnop_getnamedstream_desc, Get("streams"), &svp, "com.apple.ResourceFork", 1, 0,
                             vfs_context_current()};
  EXPECT_EQ(Vop(&vnop_getnamedstream_desc, &a), Q_EPERM);
  a.a_vp = finder;
  ASSERT_EQ(Vop(&vnop_getnamedstream_desc, &a), 0);
  held_.push_back(svp);
  kvfs_attr attr{};
  ASSERT_EQ(kvfs_getattr(svp, &attr), 0);
  EXPECT_EQ(attr.size, 200000u);
}

// $MFT read-ahead reads as far ahead as the reads use.  indexpool's 10,000
// files have consecutive records (four to a 4 KiB buffer): opening every
// one of them in order uses every buffer read ahead, so the windows stay
// full and nearly the whole span comes in by read-ahead; opening one in a
// hundred (as a walk over directories reads the records of the directories
// and not those of their files) uses one buffer in 25, so the windows
// shrink and most of the span is never read.  Each open waits for the
// read-ahead it started, so that the counts do not depend on timing.  The
// mount itself, which reads a few system records once each, reads nothing
// ahead.
TEST_F(DriverReadTest, MftReadAheadReadsAsFarAheadAsTheReadsUse) {
  struct Case {
    int step;
    int64_t min_bufs, max_bufs;  // buffers read ahead over the 2,500 of the span
    int64_t min_per_read;        // buffers per read-ahead I/O, on average
  } cases[] = {
      {1, 2250, 2500, 16},
      {100, 0, 400, 0},
  };
  for (const Case& c : cases) {
    const int64_t mount_reads = ntfs_stat_get(NTFS_STAT_mft_ra_reads);
    Mount("indexpool");
    auto settle = [&] {
      for (int i = 0; i < 5000; i++) {
        lck_mtx_lock(vol_->mft_ra_lock);
        const bool idle = vol_->mft_ra_inflight == 0;
        lck_mtx_unlock(vol_->mft_ra_lock);
        if (idle) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ADD_FAILURE() << "the read-ahead did not finish";
    };
    settle();
    // The mount reads its system records without reading ahead.
    EXPECT_EQ(mount_reads, ntfs_stat_get(NTFS_STAT_mft_ra_reads)) << "read ahead during the mount";
    const int64_t bufs = ntfs_stat_get(NTFS_STAT_mft_ra_bufs);
    const int64_t reads = ntfs_stat_get(NTFS_STAT_mft_ra_reads);
    for (int i = 0; i < 10000; i += c.step) {
      char name[32];
      std::snprintf(name, sizeof name, "pool/p%05d", i);
      vnode* vp = nullptr;
      ASSERT_EQ(kvfs_namei(handle_, name, &vp), 0) << name;
      kvfs_put(vp);
      settle();
    }
    const int64_t got = ntfs_stat_get(NTFS_STAT_mft_ra_bufs) - bufs;
    const int64_t ios = ntfs_stat_get(NTFS_STAT_mft_ra_reads) - reads;
    EXPECT_GE(got, c.min_bufs) << "step " << c.step;
    EXPECT_LE(got, c.max_bufs) << "step " << c.step;
    EXPECT_GE(got, c.min_per_read * ios) << "step " << c.step << ", " << ios << " reads";
    if (c.step == 1) {
      // A buffer the read-ahead filled keeps its device block, as a buffer
      // read on its own does: a later write of it maps nothing (a growth of
      // $MFT may hold the runlist lock that a mapping takes).
      ntfs_inode* mft = vol_->mft_ni;
      const int64_t per_buffer = vol_->mft_io_records_mask + 1;
      int checked = 0;
      for (int64_t b = 1024; b < 10000; b += 996) {
        const int64_t first = b & ~vol_->mft_io_records_mask;
        buf_t bp = buf_getblk(mft->vn, first, static_cast<int>(vol_->mft_io_size), 0, 0, BLK_META | BLK_ONLYVALID);
        if (bp == nullptr) continue;
        const int64_t byte = first << vol_->mft_record_size_shift;
        lck_rw_lock_shared(mft->rl.lock);
        const LCN lcn = ntfs_attr_vcn_to_lcn_nolock(mft, byte >> vol_->cluster_size_shift, false, nullptr);
        lck_rw_unlock_shared(mft->rl.lock);
        const int64_t device = ((lcn << vol_->cluster_size_shift) + (byte & vol_->cluster_size_mask)) >>
                               vol_->sector_size_shift;
        checked++;
        EXPECT_EQ(buf_blkno(bp), device) << "buffer of record " << first << " (" << per_buffer << " records)";
        buf_brelse(bp);
      }
      EXPECT_GT(checked, 5);
    }
    ASSERT_EQ(kvfs_unmount(handle_, 0), 0);
    handle_ = nullptr;
  }
}

}  // namespace
