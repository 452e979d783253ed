// reader_walk IMAGE: walks a volume with the read-only reader and prints one
// line per entry in the format of walk_format.h (depth first, name order), so
// that the driver's walk can be compared with it.  An entry that cannot be
// read is reported on standard error and left out.  A program of its own: the
// reader and the driver are not linked into one test.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ntfs/reader/ntfs_rd_data.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_rd_stat.h"
#include "ntfs/reader/ntfs_reader.h"
#include "ntfs/reader/testing/rd_test_device.h"
#include "platform/blockdev/blockdev.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/walk_format.h"

namespace {

int g_rc = 0;

void Fail(const std::string& path, int err) {
  std::fprintf(stderr, "reader_walk: %s: %s\n", path.c_str(), q_strerror(err));
  g_rc = 1;
}

struct Child {
  std::string name;
  uint64_t ref;
};

int Collect(void* h, const ntfs_rd_dirent* d, uint64_t, uint64_t) {
  static_cast<std::vector<Child>*>(h)->push_back({d->name, d->reference});
  return 0;
}

void Walk(ntfs_reader* r, uint64_t dir, const std::string& prefix) {
  std::vector<Child> kids;
  uint64_t cookie = 0;
  const int err = ntfs_rd_readdir_batch(r, dir, &cookie, Collect, &kids);
  if (err != Q_ENOENT) {
    Fail(prefix.empty() ? "/" : prefix, err);
    return;
  }
  std::sort(kids.begin(), kids.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  for (const Child& k : kids) {
    const std::string path = prefix.empty() ? k.name : prefix + "/" + k.name;
    ntfs_rd_stat st;
    int e = ntfs_rd_getattr(r, k.ref, &st);
    if (e) {
      Fail(path, e);
      continue;
    }
    qm::walk::Entry out;
    out.type = qm::walk::TypeOfMode(st.mode);
    out.size = out.type == 'd' ? 0 : st.size;
    out.nlink = st.nlink;
    out.mtime = st.mtime_ns;
    out.atime = st.atime_ns;
    out.ctime = st.ctime_ns;
    if (out.type == 'f') {
      std::vector<uint8_t> data(st.size);
      uint64_t off = 0;
      while (off < st.size && e == 0) {
        uint64_t done = 0;
        e = qntfs_file_read(r, k.ref, off, data.data() + off, st.size - off, &done);
        if (e == 0 && done == 0) e = Q_EIO;
        off += done;
      }
      // Data the volume does not hold (offline files) is an answer too.
      out.data = e ? std::string("error:") + q_errno_name(e) : qm::walk::Sha256(data.data(), data.size());
    } else if (out.type == 'l') {
      char target[4096];
      uint64_t len = 0;
      e = ntfs_rd_readlink(r, k.ref, target, sizeof target, &len);
      if (e) {
        Fail(path, e);
        continue;
      }
      out.data.assign(target, std::min<uint64_t>(len, sizeof target));
    }
    uint64_t len = 0;
    e = ntfs_rd_listxattr(r, k.ref, nullptr, &len);
    std::vector<char> names(len + 1);
    if (e == 0) e = ntfs_rd_listxattr(r, k.ref, names.data(), &len);
    for (uint64_t i = 0; e == 0 && i < len;) {
      const std::string name(names.data() + i);
      i += name.size() + 1;
      uint64_t vlen = 0;
      int ve = ntfs_rd_getxattr(r, k.ref, name.c_str(), nullptr, &vlen);
      std::vector<uint8_t> v(vlen + 1);
      if (ve == 0) ve = ntfs_rd_getxattr(r, k.ref, name.c_str(), v.data(), &vlen);
      if (ve) {
        Fail(path + " xattr " + name, ve);
        continue;
      }
      out.streams[name] = std::to_string(vlen) + ":" + qm::walk::Sha256(v.data(), vlen);
    }
    if (e) Fail(path + " listxattr", e);
    qm::walk::Print(stdout, path, out);
    if (out.type == 'd') Walk(r, k.ref, path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reader_walk IMAGE\n");
    return 2;
  }
  std::unique_ptr<qm::blockdev::BlockDevice> dev;
  int err = qm::blockdev::OpenFile(argv[1], {}, &dev);
  if (err) {
    Fail(argv[1], err);
    return 1;
  }
  ntfs_rd_io_ops ops = rdtest::ReaderOpsFor(dev.get());
  ntfs_reader* r = nullptr;
  err = ntfs_rd_open(&ops, &r);
  if (err) {
    Fail(argv[1], err);
    return 1;
  }
  uint64_t root = 0;
  const int e = ntfs_rd_resolve(r, "/", &root);
  if (e) {
    Fail("/", e);
  } else {
    Walk(r, root, "");
  }
  ntfs_rd_close(r);
  return g_rc;
}
