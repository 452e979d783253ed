// The memory device, the Linux-backed device over image files, and the
// forwarding device.

#include "platform/blockdev/blockdev.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/errno/qerrno.h"

namespace qm::blockdev {
namespace {

// An image file in a fresh directory, removed at the end.
class ImageFile {
 public:
  explicit ImageFile(uint64_t size) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/blockdev-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl holds the real directory name once the call
    // succeeds.
    dir_ = mkdtemp(tmpl.data()) ? tmpl : "";
    path_ = dir_ + "/image";
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // Growing the empty file this way writes no data: it reads as zeros, and on file systems with
    // sparse files it takes almost no blocks until a test writes to it.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }
  ~ImageFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  // Bytes of the file that are really allocated.
  uint64_t AllocatedBytes() const {
    struct stat st {};
    ::stat(path_.c_str(), &st);
    // On Linux st_blocks counts units of 512 bytes, whatever block size the file system uses.
    return static_cast<uint64_t>(st.st_blocks) * 512;
  }

 private:
  std::string dir_, path_;
};

// The same checks on every kind of device: transfers, the range check and
// unmap reading back as zeros.
void CheckTransfers(BlockDevice* dev) {
  // The pattern below fills bytes 4096 to 12287. With at least 16384 bytes, the one-byte write at
  // the end in the range table cannot touch it.
  ASSERT_GE(dev->Size(), 16384u);
  std::vector<uint8_t> data(8192);
  // Neighbouring bytes differ by 7 modulo 256, so a transfer shifted by a byte would not compare
  // equal.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_EQ(dev->Write(4096, data.data(), data.size()), 0);
  std::vector<uint8_t> back(8192);
  ASSERT_EQ(dev->Read(4096, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);
  ASSERT_EQ(dev->Flush(), 0);

  struct Range {
    const char* what;
    uint64_t offset, length;
    int rc;
  } const ranges[] = {
      {"last byte", dev->Size() - 1, 1, 0},
      {"one past the end", dev->Size() - 1, 2, Q_EIO},
      {"starts at the end", dev->Size(), 1, Q_EIO},
      {"length wraps around", 4096, UINT64_MAX - 100, Q_EIO},
      {"empty at the end", dev->Size(), 0, 0},
  };
  // Four bytes are enough because the rows that succeed move at most one byte; the others must be
  // refused before the buffer is touched.
  uint8_t buf[4] = {};
  for (const Range& r : ranges) {
    EXPECT_EQ(dev->Read(r.offset, buf, r.length), r.rc) << r.what;
    EXPECT_EQ(dev->Write(r.offset, buf, r.length), r.rc) << r.what;
  }

  ASSERT_EQ(dev->Unmap(4096, 4096), 0);
  // The read spans the unmapped half and the half behind it, so it shows both that the range
  // became zeros and that the unmap stopped at byte 8192.
  ASSERT_EQ(dev->Read(4096, back.data(), back.size()), 0);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 4096), std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(std::vector<uint8_t>(back.begin() + 4096, back.end()),
            std::vector<uint8_t>(data.begin() + 4096, data.end()));
  // The range starts inside the device but ends 512 bytes past it; it must be refused as a whole,
  // not shortened.
  EXPECT_EQ(dev->Unmap(dev->Size() - 512, 1024), Q_EIO);
}

TEST(BlockDeviceTest, MemoryDevice) {
  MemoryDevice dev(1 << 20, 4096);
  EXPECT_EQ(dev.Size(), 1u << 20);
  EXPECT_EQ(dev.SectorSize(), 4096u);
  CheckTransfers(&dev);
  // No sector size is passed here, so the check below pins the constructor's default of 512.
  MemoryDevice given(std::vector<uint8_t>(16384, 0xAB));
  uint8_t b = 0;
  ASSERT_EQ(given.Read(100, &b, 1), 0);
  EXPECT_EQ(b, 0xAB);
  EXPECT_EQ(given.SectorSize(), 512u);
}

TEST(BlockDeviceTest, ImageFileDevice) {
  ImageFile image(1 << 20);
  std::unique_ptr<BlockDevice> dev;
  ASSERT_EQ(OpenFile(image.path(), FileOptions{true, 4096}, &dev), 0);
  EXPECT_EQ(dev->Size(), 1u << 20);
  EXPECT_EQ(dev->SectorSize(), 4096u);
  CheckTransfers(dev.get());
}

TEST(BlockDeviceTest, UnmapPunchesAHoleIntoTheImage) {
  ImageFile image(4 << 20);
  std::unique_ptr<BlockDevice> dev;
  ASSERT_EQ(OpenFile(image.path(), FileOptions{true, 0}, &dev), 0);
  // Two MiB of nonzero data at 1 MiB give the sparse image real blocks, which the unmap can then
  // free.
  std::vector<uint8_t> ones(2 << 20, 1);
  ASSERT_EQ(dev->Write(1 << 20, ones.data(), ones.size()), 0);
  // A file system may put off allocating blocks until data is written out, so the count is taken
  // only after the flush.
  ASSERT_EQ(dev->Flush(), 0);
  const uint64_t before = image.AllocatedBytes();
  ASSERT_GE(before, 2u << 20);
  int rc = dev->Unmap(1 << 20, 1 << 20);
  if (rc == Q_ENOTSUP) GTEST_SKIP() << "the file system under TMPDIR cannot punch holes";
  ASSERT_EQ(rc, 0);
  // The hole covers the first of the two written MiB, so at least 1 MiB of blocks must be gone.
  // Reading zeros alone would not prove that, since zeros could also have been written.
  EXPECT_LE(image.AllocatedBytes(), before - (1 << 20));
  EXPECT_EQ(dev->Size(), 4u << 20);  // the size is kept
}

TEST(BlockDeviceTest, OpenFileRefusals) {
  ImageFile image(1 << 20);
  std::unique_ptr<BlockDevice> dev;
  EXPECT_EQ(OpenFile(image.path() + ".missing", FileOptions{}, &dev), Q_ENOENT);
  // 1000 is above the minimum of 512 but no power of two; 256 is a power of two but below the
  // minimum.
  EXPECT_EQ(OpenFile(image.path(), FileOptions{false, 1000}, &dev), Q_EINVAL);
  EXPECT_EQ(OpenFile(image.path(), FileOptions{false, 256}, &dev), Q_EINVAL);
  EXPECT_EQ(OpenFile("/", FileOptions{}, &dev), Q_EINVAL);  // a directory
  // A failed open leaves the output pointer as it was, here still null after four refusals.
  EXPECT_EQ(dev, nullptr);

  // Read-only: reads work, writes and unmaps are refused, flush has nothing to do.
  ASSERT_EQ(OpenFile(image.path(), FileOptions{false, 0}, &dev), 0);
  uint8_t b[512] = {};
  EXPECT_EQ(dev->Read(0, b, sizeof b), 0);
  EXPECT_EQ(dev->Write(0, b, sizeof b), Q_EROFS);
  EXPECT_EQ(dev->Unmap(0, 512), Q_EROFS);
  EXPECT_EQ(dev->Flush(), 0);
}

TEST(BlockDeviceTest, ImageSizeIsWholeSectors) {
  ImageFile image(10000);
  std::unique_ptr<BlockDevice> dev;
  ASSERT_EQ(OpenFile(image.path(), FileOptions{false, 4096}, &dev), 0);
  // 10000 % 4096 is 1808, and that partial sector at the end is cut off: 10000 - 1808 = 8192.
  EXPECT_EQ(dev->Size(), 8192u);
}

// A forwarding subclass sees what it overrides and passes on the rest.
TEST(BlockDeviceTest, ForwardingSubclassOverridesOneCall) {
  struct NoFlush : ForwardingDevice {
    using ForwardingDevice::ForwardingDevice;
    int Flush() override { return Q_EIO; }
  };
  MemoryDevice mem(8192);
  NoFlush dev(&mem);
  const uint8_t v = 9;
  ASSERT_EQ(dev.Write(10, &v, 1), 0);
  // Looking into the memory device itself shows that the write went through to the target, not
  // into some state of the wrapper.
  EXPECT_EQ(mem.data()[10], 9);
  EXPECT_EQ(dev.Flush(), Q_EIO);
  EXPECT_EQ(dev.Size(), 8192u);
  EXPECT_EQ(dev.target(), &mem);
}

}  // namespace
}  // namespace qm::blockdev
