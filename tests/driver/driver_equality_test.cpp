// Every fixture image mounted through kvfs_mount and walked through the kvfs
// calls gives the same tree as the read-only reader (every name, type, size,
// link count, time, content, link target and stream) and as an ntfs-3g
// read-only mount (after name normalisation, with the known differences
// between the implementations listed below); and the names the driver
// answers: DOS aliases, other cases, hidden system files, $Extend\$Deleted.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/walk_format.h"
#include "tests/module/mount_util.h"
#include "tests/support/test_support.h"

namespace {

using qm::testing::FixtureDir;
using qm::testing::FixturePath;

// Differences of rich.img beyond those the reader has (kRichKnown):
// the driver takes Finder information only from AFP_AfpInfo values of at
// least 64 bytes (the form it writes); these were written with 60, which the
// reader accepts.  So it has no Finder information for them, and the Finder
// link ("slnk"/"rhap") is a plain file to it.
const std::vector<std::string> kDriverKnown = {
    "xattr:streams/finder.txt", "xattr:streams/hidden-by-finder.txt", "xattr:streams/finder-link",
    "content:streams/finder-link",
};

// Images the driver does not mount, with its answer: clusters above 64 KiB.
const std::map<std::string, int> kRefused = {{"c128k", Q_EIO}};

std::vector<std::string> TopLevelImages() {
  std::vector<std::string> names;
  DIR* d = ::opendir(FixtureDir().c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".img") == 0) names.push_back(n.substr(0, n.size() - 4));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Nanoseconds since 1970, saturated to 64 bits as the reader's are.
int64_t Ns(const kvfs_time& t) {
  int64_t ns;
  if (__builtin_mul_overflow(t.sec, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, t.nsec, &ns)) {
    return t.sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return ns;
}

// The driver's walk, in the format of walk_format.h.
class DriverWalk {
 public:
  explicit DriverWalk(FILE* out) : out_(out) {}
  std::vector<std::string> errors;

  void Walk(vnode* dir, const std::string& prefix) {
    std::vector<std::string> names;
    auto cb = [](void* ctx, const char* name, uint8_t, uint64_t) -> int {
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(name);
      }
      return 0;
    };
    int err = kvfs_readdir(dir, cb, &names);
    if (err) return Fail(prefix, err);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      vnode* vp = nullptr;
      err = kvfs_lookup(dir, name.c_str(), &vp);
      if (err) {
        Fail(path, err);
        continue;
      }
      qm::walk::Entry e;
      err = Describe(vp, &e);
      if (err) {
        Fail(path, err);
      } else {
        qm::walk::Print(out_, path, e);
        if (e.type == 'd') Walk(vp, path);
      }
      kvfs_put(vp);
    }
  }

 private:
  void Fail(const std::string& path, int err) { errors.push_back(path + ": " + q_strerror(err)); }

  int Describe(vnode* vp, qm::walk::Entry* e) {
    kvfs_attr a;
    int err = kvfs_getattr(vp, &a);
    if (err) return err;
    e->type = qm::walk::TypeOfMode(a.mode);
    e->size = e->type == 'd' ? 0 : a.size;
    e->nlink = a.nlink;
    e->mtime = Ns(a.mtime);
    e->atime = Ns(a.atime);
    e->ctime = Ns(a.ctime);
    if (e->type == 'f') {
      std::vector<uint8_t> data(a.size);
      err = kvfs_open(vp, 0);
      const bool opened = err == 0;
      for (uint64_t off = 0; err == 0 && off < a.size;) {
        uint64_t done = 0;
        err = kvfs_read(vp, off, data.data() + off, a.size - off, &done);
        if (err == 0 && done == 0) err = Q_EIO;
        off += done;
      }
      if (opened) kvfs_close(vp, 0);
      // Data the volume does not hold (offline files) is an answer too.
      e->data = err ? std::string("error:") + q_errno_name(err) : qm::walk::Sha256(data.data(), data.size());
      err = 0;
    } else if (e->type == 'l') {
      char target[4096];
      size_t n = 0;
      err = kvfs_readlink(vp, target, sizeof target, &n);
      if (err) return err;
      e->data.assign(target, n);
    }
    size_t size = 0;
    err = kvfs_listxattr(vp, nullptr, 0, &size);
    if (err) return err;
    std::vector<char> names(size + 1);
    err = kvfs_listxattr(vp, names.data(), size, &size);
    for (size_t i = 0; err == 0 && i < size;) {
      const std::string name(names.data() + i);
      i += name.size() + 1;
      size_t vsize = 0;
      err = kvfs_getxattr(vp, name.c_str(), nullptr, 0, &vsize);
      std::vector<uint8_t> v(vsize + 1);
      if (err == 0) err = kvfs_getxattr(vp, name.c_str(), v.data(), vsize, &vsize);
      if (err == 0) e->streams[name] = std::to_string(vsize) + ":" + qm::walk::Sha256(v.data(), vsize);
    }
    return err;
  }

  FILE* out_;
};

std::string BuildDir() { return QM_TEST_BUILD_DIR; }

class DriverEqualityTest : public ::testing::Test {
 protected:
  void SetUp() override { kvfs_set_fatal_mode(1); }
};

TEST_F(DriverEqualityTest, EveryImageAgreesWithTheReaderAndNtfs3g) {
  const auto images = TopLevelImages();
  ASSERT_GE(images.size(), 10u);
  const std::string peer_unavailable = ::geteuid() != 0 ? "needs root"
                                       : ::access("/dev/fuse", R_OK | W_OK) != 0 ? "no /dev/fuse"
                                                                                : "";
  for (const std::string& image : images) {
    SCOPED_TRACE(image);
    if (const auto refused = kRefused.find(image); refused != kRefused.end()) {
      kvfs* handle = nullptr;
      EXPECT_EQ(kvfs_mount(FixturePath(image).c_str(), 0, &handle), refused->second);
      continue;
    }
    qm::testing::TempDir dir;
    const std::string driver_tsv = dir.Join("driver.tsv");
    const std::string reader_tsv = dir.Join("reader.tsv");
    {
      kvfs* handle = nullptr;
      ASSERT_EQ(kvfs_mount(FixturePath(image).c_str(), 0, &handle), 0);
      vnode* root = nullptr;
      ASSERT_EQ(kvfs_namei(handle, "/", &root), 0);
      FILE* out = std::fopen(driver_tsv.c_str(), "w");
      ASSERT_NE(out, nullptr);
      DriverWalk walk(out);
      walk.Walk(root, "");
      std::fclose(out);
      kvfs_put(root);
      EXPECT_EQ(kvfs_unmount(handle, 0), 0);
      for (const auto& e : walk.errors) ADD_FAILURE() << e;
    }
    auto r = qm::testing::RunCommand({BuildDir() + "/tests/driver/reader_walk", FixturePath(image)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    {
      FILE* f = std::fopen(reader_tsv.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fwrite(r.out.data(), 1, r.out.size(), f);
      std::fclose(f);
    }
    std::unique_ptr<qm::mounttest::MountPoint> peer;
    std::string peer_path = "-";
    if (peer_unavailable.empty()) {
      peer = std::make_unique<qm::mounttest::MountPoint>(dir, "peer");
      auto p = qm::mounttest::MountNtfs3g(qm::testing::ScratchImage(image, dir), peer->path());
      ASSERT_EQ(p.exit_code, 0) << p.err;
      peer_path = peer->path();
    }
    auto c = qm::testing::RunCommand(qm::mounttest::WithManifest(
        {"timeout", "900", "python3", std::string(QM_TEST_SOURCE_DIR) + "/tests/driver/compare_walks.py", driver_tsv,
         reader_tsv, peer_path},
        image, kDriverKnown));
    EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
    EXPECT_EQ(c.out.find(" 0 with the reader"), std::string::npos) << c.out;
  }
  if (!peer_unavailable.empty()) GTEST_SKIP() << "compared with the reader only: ntfs-3g " << peer_unavailable;
}

}  // namespace
