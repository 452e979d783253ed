// Test helpers for the reader: small NTFS images made at test time with
// mkntfs (and filled through an ntfs-3g mount), an in-memory device with
// fault injection, and plain reader callbacks over it.
//
// Images are made once per build directory and shared between test
// processes (a lock file serialises their making; a stamp holding the
// recipe's key marks them done).  Tests never change an image file: they
// load it into memory and change their own copy.

#ifndef QM_NTFS_READER_TESTING_RD_TEST_UTIL_H_
#define QM_NTFS_READER_TESTING_RD_TEST_UTIL_H_

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ntfs/reader/ntfs_rd_dir.h"
#include "ntfs/reader/ntfs_reader.h"

namespace rdtest {

// The path of a shared fixture image ("rich" -> $QM_FIXTURE_DIR/rich.img).
inline std::string FixtureImage(const std::string& name) {
  const char* dir = std::getenv("QM_FIXTURE_DIR");
  if (!dir) throw std::runtime_error("QM_FIXTURE_DIR is not set");
  return std::string(dir) + "/" + name + ".img";
}

// The reference a path resolves to; a failure to resolve fails the test.
inline uint64_t Resolve(ntfs_reader* r, const std::string& path) {
  uint64_t ref = 0;
  EXPECT_EQ(ntfs_rd_resolve(r, path.c_str(), &ref), 0) << path;
  return ref;
}

inline std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) throw std::runtime_error("popen failed: " + cmd);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  int st = pclose(f);
  if (status) {
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  } else if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    throw std::runtime_error("command failed: " + cmd + "\n" + out);
  }
  return out;
}

// A shell command that unmounts `mnt`, trying again for 10 s while the mount
// is busy (a test beside this one may be looking at every mount point).
inline std::string UmountCommand(const std::string& mnt) {
  return "(for i in $(seq 1 100); do umount '" + mnt + "' 2>/dev/null && exit 0; sleep 0.1; done; umount '" + mnt +
         "')";
}

inline std::string ScratchDir() {
  const char* b = std::getenv("QM_BUILD_DIR");
  std::string dir = std::string(b && *b ? b : "/tmp") + "/reader-images";
  ::mkdir(dir.c_str(), 0755);
  return dir;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// Makes an image named `name` (once per build): `truncate -s size`, then
// `mkntfs -F -Q -q <args>`, then, when `fill` is given, mounts it with
// ntfs-3g (options `mount_opts`) and calls fill(mountpoint).  `key` names
// the recipe: change it when the recipe changes.
inline std::string MakeImage(const std::string& name, const std::string& key, uint64_t size,
                             const std::string& mkntfs_args,
                             const std::function<void(const std::string&)>& fill = {},
                             const std::string& mount_opts = "") {
  std::string dir = ScratchDir();
  std::string img = dir + "/" + name + ".img";
  std::string stamp = img + ".stamp";
  std::string lock = img + ".lock";
  int lfd = ::open(lock.c_str(), O_CREAT | O_RDWR, 0644);
  if (lfd < 0) throw std::runtime_error("cannot open " + lock);
  ::flock(lfd, LOCK_EX);
  std::string want = key + "|" + std::to_string(size) + "|" + mkntfs_args + "|" + mount_opts;
  bool fresh = false;
  {
    std::ifstream s(stamp);
    std::string have((std::istreambuf_iterator<char>(s)), {});
    fresh = have == want;
  }
  if (!fresh) {
    std::remove(stamp.c_str());
    std::remove(img.c_str());
    Shell("truncate -s " + std::to_string(size) + " '" + img + "'");
    Shell("mkntfs -F -Q -q " + mkntfs_args + " '" + img + "'");
    if (fill) {
      std::string mnt = img + ".mnt";
      ::mkdir(mnt.c_str(), 0755);
      Shell("ntfs-3g " + (mount_opts.empty() ? "" : "-o " + mount_opts + " ") + "'" + img + "' '" +
            mnt + "'");
      try {
        fill(mnt);
      } catch (...) {
        Shell(UmountCommand(mnt));
        ::flock(lfd, LOCK_UN);
        ::close(lfd);
        throw;
      }
      Shell(UmountCommand(mnt));
    }
    WriteFile(stamp, want);
  }
  ::flock(lfd, LOCK_UN);
  ::close(lfd);
  return img;
}

// A device held in memory: an image file mapped privately (changes stay in
// this process) or a buffer.  Reads count themselves; a read or an
// allocation can be made to fail.
struct MemDevice {
  std::atomic<uint64_t> reads{0};
  // When non-zero, the read with this number (1-based) fails with fail_errno.
  uint64_t fail_read = 0;
  int fail_errno = Q_EIO;
  // Allocations fail from this many on (0: never).
  std::atomic<uint64_t> allocs{0};
  uint64_t fail_alloc = 0;
  std::atomic<int64_t> live{0};

  explicit MemDevice(std::vector<uint8_t> b) : buf_(std::move(b)) {
    data_ = buf_.data();
    size_ = buf_.size();
  }
  explicit MemDevice(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat st;
    ::fstat(fd, &st);
    size_ = static_cast<size_t>(st.st_size);
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path);
    data_ = static_cast<uint8_t*>(p);
    mapped_ = true;
  }
  MemDevice(const MemDevice&) = delete;
  MemDevice& operator=(const MemDevice&) = delete;
  ~MemDevice() {
    if (mapped_) ::munmap(data_, size_);
  }

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

  static int Read(void* ctx, uint64_t off, void* buf, uint64_t len) {
    auto* d = static_cast<MemDevice*>(ctx);
    uint64_t n = ++d->reads;
    if (d->fail_read && n == d->fail_read) return d->fail_errno;
    if (off > d->size_ || len > d->size_ - off) return Q_EIO;
    std::memcpy(buf, d->data_ + off, len);
    return 0;
  }
  static void* Alloc(void* ctx, uint64_t size) {
    auto* d = static_cast<MemDevice*>(ctx);
    uint64_t n = ++d->allocs;
    if (d->fail_alloc && n >= d->fail_alloc) return nullptr;
    void* p = std::malloc(size);
    if (p) d->live++;
    return p;
  }
  static void Free(void* ctx, void* p) {
    auto* d = static_cast<MemDevice*>(ctx);
    if (p) d->live--;
    std::free(p);
  }
  ntfs_rd_io_ops Ops() { return ntfs_rd_io_ops{this, &Read, &Alloc, &Free, nullptr}; }

  // Little-endian stores for tests that edit the image.
  uint8_t& At(uint64_t off) {
    if (off >= size_) throw std::out_of_range("device offset");
    return data_[off];
  }
  uint8_t Get8(uint64_t off) const {
    if (off >= size_) throw std::out_of_range("device offset");
    return data_[off];
  }
  void Put8(uint64_t off, uint8_t v) { At(off) = v; }
  void Put16(uint64_t off, uint16_t v) {
    for (int i = 0; i < 2; i++) At(off + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  void Put32(uint64_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) At(off + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  void Put64(uint64_t off, uint64_t v) {
    for (int i = 0; i < 8; i++) At(off + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  uint16_t Get16(uint64_t off) const { return static_cast<uint16_t>(Get8(off) | (Get8(off + 1) << 8)); }
  uint32_t Get32(uint64_t off) const {
    return static_cast<uint32_t>(Get16(off)) | (static_cast<uint32_t>(Get16(off + 2)) << 16);
  }
  uint64_t Get64(uint64_t off) const {
    return static_cast<uint64_t>(Get32(off)) | (static_cast<uint64_t>(Get32(off + 4)) << 32);
  }

 private:
  std::vector<uint8_t> buf_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// Owns a reader handle.
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { ntfs_rd_close(r_); }
  int Open(MemDevice& dev) {
    ntfs_rd_close(r_);
    r_ = nullptr;
    ntfs_rd_io_ops ops = dev.Ops();
    return ntfs_rd_open(&ops, &r_);
  }
  ntfs_reader* get() const { return r_; }
  ntfs_reader* operator->() const { return r_; }

 private:
  ntfs_reader* r_ = nullptr;
};

// Undoes the multi-sector protection of a record or index block held in a
// buffer, lets `edit` change it, and protects it again (same update
// sequence number), so that tests can forge fields of records.
inline void EditProtected(uint8_t* block, uint32_t size, const std::function<void(uint8_t*)>& edit) {
  uint16_t usa = static_cast<uint16_t>(block[4] | (block[5] << 8));
  uint16_t count = static_cast<uint16_t>(block[6] | (block[7] << 8));
  for (uint32_t i = 1; i < count && i * 512 <= size; i++) {
    block[i * 512 - 2] = block[usa + 2 * i];
    block[i * 512 - 1] = block[usa + 2 * i + 1];
  }
  edit(block);
  usa = static_cast<uint16_t>(block[4] | (block[5] << 8));
  count = static_cast<uint16_t>(block[6] | (block[7] << 8));
  for (uint32_t i = 1; i < count && i * 512 <= size && usa + 2u * i + 1 < size; i++) {
    block[usa + 2 * i] = block[i * 512 - 2];
    block[usa + 2 * i + 1] = block[i * 512 - 1];
    block[i * 512 - 2] = block[usa];
    block[i * 512 - 1] = block[usa + 1];
  }
}

// The attribute record of a type (and ASCII name; "" for unnamed) inside an
// MFT record whose fixups are undone, or null.
inline uint8_t* FindAttr(uint8_t* rec, uint32_t type, const std::string& name) {
  uint32_t pos = rec[20] | (rec[21] << 8);
  const uint32_t in_use = rec[24] | (rec[25] << 8) | (rec[26] << 16);
  while (pos + 8 <= in_use) {
    uint8_t* a = rec + pos;
    uint32_t t = a[0] | (a[1] << 8) | (a[2] << 16) | (static_cast<uint32_t>(a[3]) << 24);
    uint32_t len = a[4] | (a[5] << 8) | (a[6] << 16);
    if (t == 0xFFFFFFFFu || len == 0) return nullptr;
    if (t == type && a[9] == name.size()) {
      uint32_t off = a[10] | (a[11] << 8);
      bool same = true;
      for (size_t i = 0; i < name.size() && same; i++) same = a[off + 2 * i] == name[i] && a[off + 2 * i + 1] == 0;
      if (same) return a;
    }
    pos += len;
  }
  return nullptr;
}

// Record number and device offset of a path's record, through the reader.
struct RecordAt {
  uint64_t number = 0;
  uint64_t offset = 0;
};

// Edits an MFT record in the device image (fixups handled): by record
// number, or by the path of its file.
inline void EditRecord(MemDevice& dev, uint64_t number, const std::function<void(uint8_t*)>& edit) {
  Reader r;
  ASSERT_EQ(r.Open(dev), 0);
  uint64_t off = 0;
  ASSERT_EQ(ntfs_rd_mft_record_offset(r.get(), number, &off), 0);
  EditProtected(dev.data() + off, r->info.record_size, edit);
}
inline void EditRecord(MemDevice& dev, const std::string& path, const std::function<void(uint8_t*)>& edit) {
  uint64_t number = 0;
  {
    Reader r;
    ASSERT_EQ(r.Open(dev), 0);
    number = Resolve(r.get(), path) & 0xFFFFFFFFFFFFull;
  }
  EditRecord(dev, number, edit);
}

}  // namespace rdtest

#endif  // QM_NTFS_READER_TESTING_RD_TEST_UTIL_H_
