// Resources the framework hands a file system: here, block devices.
//
// `BlockDeviceResource` is what a module sees of its device: the BSD name,
// whether it may be written, the logical and physical block sizes, the block
// count, and reads (asynchronous with a completion, synchronous, and the
// framework's "metadata" read) and writes.  It is abstract so that tests can
// hand a module devices of any shape.
//
// `FileBlockDeviceResource` is the Linux-backed one: a block device (sizes
// from BLKSSZGET, BLKPBSZGET, BLKGETSIZE64) or an image file (512-byte
// blocks unless told otherwise).  Every transfer is checked against the
// device end with overflow-checked arithmetic before it reaches pread or
// pwrite; asynchronous reads run on a small pool of the resource's own.
//
// The BSD name of a block device is its name under /dev ("loop3", "sdb1");
// an image file, which has no such name, is named by its absolute path.
// `DevicePath` turns either into the path the system's mount table shows.

#ifndef QM_PLATFORM_FSKIT_FSKIT_RESOURCE_H_
#define QM_PLATFORM_FSKIT_FSKIT_RESOURCE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/dispatch/dispatch.h"
#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_error.h"

namespace qm::fskit {

class Resource {
 public:
  virtual ~Resource() = default;
};

class BlockDeviceResource : public Resource {
 public:
  // bytes: what was transferred; error: absent on success.
  using ReadCompletion = std::function<void(uint64_t bytes, std::optional<Error> error)>;

  virtual std::string bsdName() const = 0;
  virtual bool isWritable() const = 0;
  virtual uint64_t blockSize() const = 0;          // logical block size
  virtual uint64_t physicalBlockSize() const = 0;
  virtual uint64_t blockCount() const = 0;         // in logical blocks

  // Starts reading `length` bytes at byte `offset` into `buffer`.  The
  // completion runs exactly once, on another thread, possibly after the
  // caller stopped waiting; the buffer must stay valid until it has run.
  virtual void readAsync(void* buffer, uint64_t offset, uint64_t length, ReadCompletion done) = 0;
  // Reads `length` bytes at `offset` into `buffer` only where that waits
  // for no device: true once every byte is there (the host held them all in
  // memory); false when some byte would have to come from the device, the
  // range is not the device's, or the resource cannot tell, and then
  // `buffer` may hold some of the bytes.  It never blocks on the device, so
  // a caller that gives up on a read after a time-out may call it on its own
  // thread first and hand only the rest to readAsync.
  virtual bool readWithoutWaiting(void* buffer, uint64_t offset, uint64_t length) {
    (void)buffer;
    (void)offset;
    (void)length;
    return false;
  }
  // Tells the host that `length` bytes at `offset` will be read soon, so
  // that it may start reading them into memory now, for a later
  // readWithoutWaiting to find.  Never waits for the device; a range that
  // is not the device's, or a resource that cannot take the hint, does
  // nothing.
  virtual void willRead(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
  }
  // Reads past the host's page cache (the bytes come from the device and
  // leave no copy in the host's memory), started without waiting.  The
  // alignment that the offset, length and buffer address of such a read
  // must have: 0 when the resource has no such reads, and then
  // startDirectRead starts nothing.
  virtual uint64_t directAlignment() { return 0; }
  // Starts reading `length` bytes at `offset` into `buffer` so: a ticket
  // (not 0), for exactly one waitDirectRead, before which the buffer must
  // stay valid; 0 when nothing was started (not aligned, not the device's
  // range, too many in flight, or the resource has no such reads), and
  // then the caller reads another way.
  virtual uint64_t startDirectRead(void* buffer, uint64_t offset, uint64_t length) {
    (void)buffer;
    (void)offset;
    (void)length;
    return 0;
  }
  // Whether the host's page cache holds every byte of the range now (no
  // read, no wait): a direct read of it would go to the device for bytes
  // that are in memory.  False when the resource cannot tell.
  virtual bool hostHolds(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
    return false;
  }
  // Waits for a started direct read: the bytes read (fewer than asked only
  // at the end of the device), or the read's error.  EINVAL for a ticket
  // that is not in flight.
  virtual Result<uint64_t> waitDirectRead(uint64_t ticket) {
    (void)ticket;
    return PosixError(Q_EINVAL);
  }
  // Synchronous read and write; the bytes transferred.
  virtual Result<uint64_t> read(void* buffer, uint64_t offset, uint64_t length) = 0;
  virtual Result<uint64_t> write(const void* buffer, uint64_t offset, uint64_t length) = 0;
  // The framework's metadata read: a synchronous read of whole blocks.
  virtual Status metadataRead(void* buffer, uint64_t offset, uint64_t length) = 0;
  // Makes written data durable (the device's write cache included).
  virtual Status flush() = 0;

  // The host's descriptor of the device, for the kernel's side of offloaded
  // I/O (the FUSE host reads extents through it); -1 when there is none.
  virtual int hostDescriptor() const { return -1; }
};

// "/dev/" followed by the BSD name, or the name itself when it is a path.
std::string DevicePath(const std::string& bsdName);

class FileBlockDeviceResource final : public BlockDeviceResource,
                                      public std::enable_shared_from_this<FileBlockDeviceResource> {
 public:
  struct Options {
    bool writable = false;
    // Block sizes of an image file (ignored for block devices); 0 means 512.
    uint64_t logicalBlockSize = 0;
    uint64_t physicalBlockSize = 0;
    // The BSD name of an image file (ignored for block devices); empty means
    // its path.  A loop device that stands for the image in the mount table
    // names it so, while its reads and writes go to the image itself.
    std::string name;
  };

  // Opens a block device or an image file (read-only unless `writable`).  An
  // image's size is taken in whole logical blocks.  On failure the platform
  // errno comes back as a POSIX error: the open's own (ENOENT, EACCES, ...),
  // EINVAL for something that is neither a block device nor a regular file
  // or for block sizes that are not powers of two, EIO when the sizes cannot
  // be read.
  static Result<std::shared_ptr<FileBlockDeviceResource>> Open(const std::string& path,
                                                               const Options& options);
  ~FileBlockDeviceResource() override;

  std::string bsdName() const override { return name_; }
  bool isWritable() const override { return writable_; }
  uint64_t blockSize() const override { return logical_; }
  uint64_t physicalBlockSize() const override { return physical_; }
  uint64_t blockCount() const override { return size_ / logical_; }

  void readAsync(void* buffer, uint64_t offset, uint64_t length, ReadCompletion done) override;
  // preadv2 with RWF_NOWAIT: bytes the host's page cache holds.
  bool readWithoutWaiting(void* buffer, uint64_t offset, uint64_t length) override;
  // posix_fadvise(POSIX_FADV_WILLNEED): the host's read-ahead into its page
  // cache, started without waiting for it.
  void willRead(uint64_t offset, uint64_t length) override;
  // Direct reads: a second descriptor of the same file or device opened
  // with O_DIRECT on the first use, reads submitted to the kernel's
  // asynchronous I/O (at most kDirectInFlight at a time) and reaped by
  // whoever waits.  The alignment is the host's for direct I/O on the file
  // (statx) or the device's logical block size; a resource opened for
  // writing, a file system that refuses O_DIRECT or no asynchronous I/O
  // context leave them off (alignment 0), and so does a submission the
  // host refuses as not aligned for it.
  uint64_t directAlignment() override;
  uint64_t startDirectRead(void* buffer, uint64_t offset, uint64_t length) override;
  Result<uint64_t> waitDirectRead(uint64_t ticket) override;
  // The host's count of the range's cached pages (cachestat).
  bool hostHolds(uint64_t offset, uint64_t length) override;
  static constexpr size_t kDirectInFlight = 64;
  // Direct reads the host answered (for diagnostics and tests).
  uint64_t directReads() const { return direct_reads_.load(); }
  Result<uint64_t> read(void* buffer, uint64_t offset, uint64_t length) override;
  Result<uint64_t> write(const void* buffer, uint64_t offset, uint64_t length) override;
  Status metadataRead(void* buffer, uint64_t offset, uint64_t length) override;
  // fsync of the descriptor, unless no write through this resource has
  // completed since a flush of its own that succeeded (the first flush
  // always reaches the host): an unmount's flushes after the journal's own
  // last one then cost nothing.  Only this resource's writes are followed;
  // the descriptor handed out for offloaded I/O is for reads.
  Status flush() override;
  int hostDescriptor() const override { return fd_; }
  // The flushes that reached the host (fsync calls), for diagnostics.
  uint64_t hostFlushes() const { return host_flushes_.load(); }

  // The byte size the resource answers for: blockCount() * blockSize().
  uint64_t sizeInBytes() const { return size_; }
  bool isBlockDevice() const { return block_device_; }
  const std::string& path() const { return path_; }

  // Lets go of the device while the object lives on: its descriptor is
  // pointed at nothing (reads find no bytes, writes fail), so that the
  // process holds the device no longer once an unmount has written
  // everything out and its owners have not gone yet.  REQUIRES: no transfer
  // in flight or to come.
  void closeDevice();

 private:
  FileBlockDeviceResource(int fd, std::string path, std::string name, bool block_device,
                          bool writable, uint64_t size, uint64_t logical, uint64_t physical);
  // EINVAL unless [offset, offset + length) lies inside the device.
  std::optional<Error> CheckRange(uint64_t offset, uint64_t length) const;
  dispatch::Queue& Pool();

  const int fd_;
  const std::string path_;
  const std::string name_;
  const bool block_device_;
  const bool writable_;
  const uint64_t size_;
  const uint64_t logical_;
  const uint64_t physical_;
  // Writes completed (counted once each write call has returned, failed ones
  // too), and their count when the last successful flush began: a flush
  // covers the writes completed before it starts.
  std::atomic<uint64_t> writes_done_{0};
  std::atomic<uint64_t> flushed_writes_{kNeverFlushed};
  std::atomic<uint64_t> host_flushes_{0};
  static constexpr uint64_t kNeverFlushed = ~uint64_t{0};
  // Direct reads (directAlignment): set up once, under direct_once_.
  void OpenDirect();
  std::once_flag direct_once_;
  int direct_fd_ = -1;
  uint64_t direct_align_ = 0;
  unsigned long direct_ctx_ = 0;  // aio_context_t
  std::atomic<bool> direct_off_{false};
  std::atomic<bool> cachestat_off_{false};
  std::atomic<uint64_t> direct_reads_{0};
  std::mutex direct_mu_;
  std::condition_variable direct_cv_;
  uint64_t next_ticket_ = 1;                                    // guarded by direct_mu_
  std::unordered_set<uint64_t> direct_in_flight_;               // guarded by direct_mu_
  std::unordered_map<uint64_t, int64_t> direct_done_;           // guarded by direct_mu_
  bool reaping_ = false;                                        // guarded by direct_mu_
  std::once_flag pool_once_;
  std::shared_ptr<dispatch::Queue> pool_;  // made on first asynchronous read
};

}  // namespace qm::fskit

#endif  // QM_PLATFORM_FSKIT_FSKIT_RESOURCE_H_
