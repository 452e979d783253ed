// Block-device resources over Linux block devices and image files.

#include "platform/fskit/fskit_resource.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/errno/qerrno.h"

namespace qm::fskit {
namespace {

// Serves byte-range reads, writes and flushes on one open descriptor, which belongs to the
// resource from opening to destruction. Opening fixes the size and the block sizes, and transfers
// are checked against that size before they reach the kernel. Buffered reads run either on the
// caller's thread or on a pool made at first need, while direct reads use a second descriptor and
// a kernel I/O context, where a ticket links the submission to its wait. Waiters share the
// reaping: one collects completions for the others under a common lock. A flush compares write
// counts to decide whether the host must be asked at all.
constexpr size_t kPoolWidth = 16;

// Clearing the lowest set bit leaves zero only for a power of two: 512 & 511 is 0, but 768 & 767
// is 512. Zero is ruled out separately because it would pass the bit test.
bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// pread/pwrite until done, retrying on EINTR; the bytes moved, or -errno.
int64_t FullPread(int fd, void* buf, uint64_t len, uint64_t off) {
  uint64_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, len - done,
                        static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error after some pieces have moved still comes back as the error alone; the count in
      // done is lost to the caller.
      return -errno;
    }
    if (n == 0) break;  // end of file: a short transfer
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

// Same contract as FullPread: the count moved or a negative errno, with short writes continued
// from where they stopped.
int64_t FullPwrite(int fd, const void* buf, uint64_t len, uint64_t off) {
  uint64_t done = 0;
  while (done < len) {
    ssize_t n = ::pwrite(fd, static_cast<const char*>(buf) + done, len - done,
                         static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // A write that moves nothing ends the loop, which would otherwise spin; the caller sees a
    // short count.
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

}  // namespace

// Turns "loop3" into "/dev/loop3" and leaves "/images/a.img" as it is, so it undoes the prefix
// stripping that Open does for devices.
std::string DevicePath(const std::string& bsdName) {
  if (!bsdName.empty() && bsdName[0] == '/') return bsdName;
  return "/dev/" + bsdName;
}

FileBlockDeviceResource::FileBlockDeviceResource(int fd, std::string path, std::string name,
                                                 bool block_device, bool writable, uint64_t size,
                                                 uint64_t logical, uint64_t physical)
    : fd_(fd),
      path_(std::move(path)),
      name_(std::move(name)),
      block_device_(block_device),
      writable_(writable),
      size_(size),
      logical_(logical),
      physical_(physical) {}

// The order matters: pool reads use fd_, and direct reads use the context and direct_fd_, so both
// kinds must end before the descriptors are closed. Otherwise a late read could hit a descriptor
// number reused for another file.
FileBlockDeviceResource::~FileBlockDeviceResource() {
  pool_.reset();  // waits for reads still running (unless we are on the pool)
  if (direct_ctx_ != 0) {
    // Waits for the direct reads still in flight (their buffers are their
    // owners' until then).
    (void)::syscall(SYS_io_destroy, static_cast<aio_context_t>(direct_ctx_));
  }
  if (direct_fd_ >= 0) ::close(direct_fd_);
  ::close(fd_);
}

// Runs once through directAlignment. An early return leaves direct_align_ at 0, which callers read
// as "no direct reads", and leaves direct_fd_ and direct_ctx_ at values the destructor skips.
void FileBlockDeviceResource::OpenDirect() {
  if (writable_) return;
  // The same open file, not the path again: what the path names may have
  // changed since.
  char self[64];
  // Opening through /proc gives a separate open file description, so O_DIRECT applies to this
  // descriptor only and buffered reads through fd_ keep using the page cache.
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  const int fd = ::open(self, O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return;
  uint64_t align = 0;
  if (block_device_) {
    align = logical_;
  } else {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) != 0 &&
        sx.stx_dio_mem_align != 0 && sx.stx_dio_offset_align != 0) {
      // One number has to serve for buffer address, offset and length, so the stricter one wins: a
      // memory alignment of 4 and an offset alignment of 512 give 512.
      align = std::max<uint64_t>(sx.stx_dio_mem_align, sx.stx_dio_offset_align);
    }
  }
  aio_context_t ctx = 0;
  // The context is sized for kDirectInFlight requests, the same limit startDirectRead enforces. It
  // is created last, so this failure path has only the descriptor to close.
  if (align == 0 || !IsPowerOfTwo(align) || ::syscall(SYS_io_setup, static_cast<long>(kDirectInFlight), &ctx) != 0) {
    ::close(fd);
    return;
  }
  direct_fd_ = fd;
  direct_ctx_ = ctx;
  direct_align_ = align;
}

bool FileBlockDeviceResource::hostHolds(uint64_t offset, uint64_t length) {
  // cachestat(2) (Linux 6.5), named here by number: the system's headers
  // may be older than the kernel.
  constexpr long kCachestat = 451;
  struct {
    uint64_t off;
    uint64_t len;
  } range{offset, length};
  struct {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } stat{};
  // CheckRange answers an error or nothing, so a true value here means the range is refused. Once
  // the kernel has shown that it lacks the call, the flag saves asking again.
  if (length == 0 || CheckRange(offset, length) || cachestat_off_.load(std::memory_order_relaxed)) return false;
  if (::syscall(kCachestat, fd_, &range, &stat, 0) != 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) cachestat_off_.store(true);
    return false;
  }
  static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // Counts the pages the range touches, partial ones included. With 4096-byte pages, offset 4000
  // and length 200 end at 4200: the end rounds up to page 2, the start rounds down to page 0, so
  // two pages must be cached.
  const uint64_t pages = (offset + length + page - 1) / page - offset / page;
  return stat.nr_cache >= pages;
}

// The first caller does the setup while concurrent callers wait for it. Later calls answer 0 once
// direct_off_ is set, even though the alignment itself stays stored.
uint64_t FileBlockDeviceResource::directAlignment() {
  std::call_once(direct_once_, [this] { OpenDirect(); });
  return direct_off_.load(std::memory_order_relaxed) ? 0 : direct_align_;
}

uint64_t FileBlockDeviceResource::startDirectRead(void* buffer, uint64_t offset, uint64_t length) {
  const uint64_t a = directAlignment();
  if (a == 0 || buffer == nullptr || length == 0 || offset % a != 0 || length % a != 0 ||
      reinterpret_cast<uintptr_t>(buffer) % a != 0 || CheckRange(offset, length)) {
    return 0;
  }
  // Held from the limit check through the submission to the insert, so concurrent callers cannot
  // exceed the limit together. A reaper that sees the completion early must also take this lock
  // before storing it, so the ticket is registered by then.
  std::unique_lock<std::mutex> lock(direct_mu_);
  if (direct_in_flight_.size() >= kDirectInFlight) return 0;
  const uint64_t ticket = next_ticket_++;
  iocb cb {};
  // The kernel hands this value back in the completion event, which is how waitDirectRead matches
  // a result to its ticket.
  cb.aio_data = ticket;
  cb.aio_lio_opcode = IOCB_CMD_PREAD;
  cb.aio_fildes = static_cast<uint32_t>(direct_fd_);
  cb.aio_buf = reinterpret_cast<uint64_t>(buffer);
  cb.aio_nbytes = length;
  cb.aio_offset = static_cast<int64_t>(offset);
  iocb* list[1] = {&cb};
  long n;
  do {
    n = ::syscall(SYS_io_submit, static_cast<aio_context_t>(direct_ctx_), 1L, list);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    // The host's refusal of the alignment (or of direct reads at all)
    // leaves them off for good; anything else, this read only.
    if (n < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) direct_off_.store(true);
    return 0;
  }
  direct_in_flight_.insert(ticket);
  return ticket;
}

// Each pass first looks for a stored result, then either sleeps while another thread reaps or
// reaps itself. A thread waiting for ticket 7 that collects only ticket 5 stores it, wakes the
// waiters and goes round again; the waiter for 5 finds its result in the map.
Result<uint64_t> FileBlockDeviceResource::waitDirectRead(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(direct_mu_);
  if (direct_in_flight_.count(ticket) == 0) return PosixError(Q_EINVAL);
  for (;;) {
    auto done = direct_done_.find(ticket);
    if (done != direct_done_.end()) {
      const int64_t res = done->second;
      direct_done_.erase(done);
      // The slot is freed only here, when the result is collected, not when the kernel finishes.
      // Finished but uncollected reads therefore still count against kDirectInFlight.
      direct_in_flight_.erase(ticket);
      if (res < 0) {
        // A host that refuses direct reads at the read (not at the open)
        // has them off from now on.
        if (res == -EINVAL || res == -EOPNOTSUPP) direct_off_.store(true);
        return PosixError(q_errno_from_host(static_cast<int>(-res)));
      }
      direct_reads_.fetch_add(1);
      return static_cast<uint64_t>(res);
    }
    if (reaping_) {
      direct_cv_.wait(lock);
      continue;
    }
    // This thread reaps for every waiter.
    reaping_ = true;
    // The kernel wait happens without the lock, so other threads can start reads or pick up stored
    // results meanwhile. The reaping_ flag keeps a second thread from entering the wait.
    lock.unlock();
    io_event events[kDirectInFlight];
    long n;
    do {
      n = ::syscall(SYS_io_getevents, static_cast<aio_context_t>(direct_ctx_), 1L,
                    static_cast<long>(kDirectInFlight), events, nullptr);
    } while (n < 0 && errno == EINTR);
    lock.lock();
    reaping_ = false;
    if (n < 0) {
      // Only a context that is not this resource's answers so: none is
      // reaped again, and no direct read starts any more.
      direct_off_.store(true);
      direct_cv_.notify_all();
      direct_in_flight_.erase(ticket);
      return PosixError(Q_EIO);
    }
    // Results are stored for whichever tickets finished, then everyone is woken: some find their
    // result, and one of those that do not can take over the reaping, as reaping_ is already
    // false.
    for (long i = 0; i < n; ++i) direct_done_[events[i].data] = static_cast<int64_t>(events[i].res);
    direct_cv_.notify_all();
  }
}

void FileBlockDeviceResource::closeDevice() {
  // The descriptor's number stays valid (now /dev/null, read-only), so
  // that nothing that still knows it can reach another file opened later.
  direct_off_.store(true);
  // Opened first so that dup3 can replace fd_ in one step; closing fd_ and opening again would
  // leave its number free for another thread's open in between.
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nothing < 0) return;
  ::dup3(nothing, fd_, O_CLOEXEC);
  ::close(nothing);
}

Result<std::shared_ptr<FileBlockDeviceResource>> FileBlockDeviceResource::Open(
    const std::string& path, const Options& options) {
  // Symbolic links are resolved before the open, so a link to a device yields the device's own
  // name below.
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return PosixError(q_errno_from_host(errno));
  std::string full(resolved);

  int fd = ::open(full.c_str(), (options.writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return PosixError(q_errno_from_host(errno));
  // From here until the resource is constructed, nothing else owns the descriptor; error returns
  // go through this helper so that it is closed.
  auto fail = [fd](int qerr) -> Result<std::shared_ptr<FileBlockDeviceResource>> {
    ::close(fd);
    return PosixError(qerr);
  };

  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(q_errno_from_host(errno));

  uint64_t logical = 0, physical = 0, bytes = 0;
  bool block_device = false;
  std::string name;
  if (S_ISBLK(st.st_mode)) {
    block_device = true;
    int lss = 0;
    unsigned int pbs = 0;
    uint64_t size64 = 0;
    if (::ioctl(fd, BLKSSZGET, &lss) != 0 || ::ioctl(fd, BLKPBSZGET, &pbs) != 0 ||
        ::ioctl(fd, BLKGETSIZE64, &size64) != 0) {
      return fail(Q_EIO);
    }
    if (options.writable) {
      int ro = 0;
      // A device marked read-only is refused now rather than at the first write. If the query
      // itself fails, opening goes on.
      if (::ioctl(fd, BLKROGET, &ro) == 0 && ro != 0) return fail(Q_EROFS);
    }
    // A size that is not positive becomes 0, which the power-of-two check below turns into EINVAL.
    logical = lss > 0 ? static_cast<uint64_t>(lss) : 0;
    physical = pbs;
    bytes = size64;
    name = full.rfind("/dev/", 0) == 0 ? full.substr(5) : full;
  } else if (S_ISREG(st.st_mode)) {
    logical = options.logicalBlockSize != 0 ? options.logicalBlockSize : 512;
    physical = options.physicalBlockSize != 0 ? options.physicalBlockSize : logical;
    bytes = static_cast<uint64_t>(st.st_size);
    name = options.name.empty() ? full : options.name;
  } else {
    return fail(Q_EINVAL);
  }
  // Must come before the rounding below, since a logical size of 0 would divide by zero there.
  if (!IsPowerOfTwo(logical) || !IsPowerOfTwo(physical)) return fail(Q_EINVAL);
  // Drops a partial last block: a 1300-byte image with 512-byte blocks becomes 1024 bytes, two
  // blocks, and the last 276 bytes are out of range.
  bytes -= bytes % logical;

  // The constructor is private, so make_shared cannot be used. Shared ownership is required
  // because readAsync calls shared_from_this.
  return std::shared_ptr<FileBlockDeviceResource>(new FileBlockDeviceResource(
      fd, std::move(full), std::move(name), block_device, options.writable, bytes, logical,
      physical));
}

// The overflow test catches an offset plus length that wraps to a small number. A range may end
// exactly at size_, so an empty range there passes. The INT64_MAX limit keeps the offset valid as
// a signed off_t.
std::optional<Error> FileBlockDeviceResource::CheckRange(uint64_t offset, uint64_t length) const {
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end) || end > size_ ||
      offset > static_cast<uint64_t>(INT64_MAX)) {
    return PosixError(Q_EINVAL);
  }
  return std::nullopt;
}

// Resources that never read asynchronously never create the queue; call_once lets several first
// readers race here.
dispatch::Queue& FileBlockDeviceResource::Pool() {
  std::call_once(pool_once_, [this] {
    pool_ = dispatch::Queue::Concurrent("fskit.blockdevice", dispatch::Qos::kUserInitiated,
                                        kPoolWidth);
  });
  return *pool_;
}

void FileBlockDeviceResource::readAsync(void* buffer, uint64_t offset, uint64_t length,
                                        ReadCompletion done) {
  // A null buffer is refused even for zero length, unlike in read.
  if (auto e = CheckRange(offset, length); e || buffer == nullptr) {
    Error err = e ? *e : PosixError(Q_EINVAL);
    // The completion always runs on another thread.
    Pool().Async([done = std::move(done), err] { done(0, err); });
    return;
  }
  // The work keeps the resource (and its descriptor) alive until it has run.
  auto self = shared_from_this();
  // If this work holds the last reference, the destructor runs on the pool's own thread.
  Pool().Async([self, buffer, offset, length, done = std::move(done)] {
    int64_t n = FullPread(self->fd_, buffer, length, offset);
    if (n < 0) {
      done(0, PosixError(q_errno_from_host(static_cast<int>(-n))));
    } else {
      done(static_cast<uint64_t>(n), std::nullopt);
    }
  });
}

Result<uint64_t> FileBlockDeviceResource::read(void* buffer, uint64_t offset, uint64_t length) {
  if (auto e = CheckRange(offset, length)) return *e;
  if (buffer == nullptr && length != 0) return PosixError(Q_EINVAL);
  int64_t n = FullPread(fd_, buffer, length, offset);
  if (n < 0) return PosixError(q_errno_from_host(static_cast<int>(-n)));
  return static_cast<uint64_t>(n);
}

void FileBlockDeviceResource::willRead(uint64_t offset, uint64_t length) {
  // Zero length must stop here: posix_fadvise takes it to mean everything up to the end of the
  // file.
  if (length == 0 || CheckRange(offset, length)) return;
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_WILLNEED);
}

bool FileBlockDeviceResource::readWithoutWaiting(void* buffer, uint64_t offset, uint64_t length) {
  if (CheckRange(offset, length) || (buffer == nullptr && length != 0)) return false;
  uint64_t done = 0;
  while (done < length) {
    // Resumes after the bytes already copied, since the cache may yield the range in several
    // pieces.
    iovec piece{static_cast<char*>(buffer) + done, length - done};
    ssize_t n = ::preadv2(fd_, &piece, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: not all in memory; EOPNOTSUPP: the file system cannot say;
    // 0: the device was let go (closeDevice).
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

Result<uint64_t> FileBlockDeviceResource::write(const void* buffer, uint64_t offset,
                                                uint64_t length) {
  if (!writable_) return PosixError(Q_EROFS);
  if (auto e = CheckRange(offset, length)) return *e;
  if (buffer == nullptr && length != 0) return PosixError(Q_EINVAL);
  int64_t n = FullPwrite(fd_, buffer, length, offset);
  // Counted even on failure, because part of the data may have reached the file; the next flush
  // then goes to the host.
  writes_done_.fetch_add(1);
  if (n < 0) return PosixError(q_errno_from_host(static_cast<int>(-n)));
  return static_cast<uint64_t>(n);
}

Status FileBlockDeviceResource::metadataRead(void* buffer, uint64_t offset, uint64_t length) {
  if (offset % logical_ != 0 || length % logical_ != 0) return PosixError(Q_EINVAL);
  Result<uint64_t> r = read(buffer, offset, length);
  if (!r.ok()) return r.error();
  // read reports a short transfer as success with a smaller count; metadata callers get no count,
  // so it becomes EIO here.
  if (r.value() != length) return PosixError(Q_EIO);
  return {};
}

Status FileBlockDeviceResource::flush() {
  // Taken before fsync, so a write that completes during the call is not credited to this flush
  // and the next one still reaches the host.
  const uint64_t writes = writes_done_.load();
  if (flushed_writes_.load() == writes) return {};
  host_flushes_.fetch_add(1);
  if (::fsync(fd_) != 0) return PosixError(q_errno_from_host(errno));
  // Flushes may end out of order: the mark only moves forward.
  uint64_t mark = flushed_writes_.load();
  // If a flush that saw 7 writes ends before one that saw 5, the mark stays at 7. kNeverFlushed
  // needs its own test because it is the largest value and would never compare as less. A failed
  // exchange reloads mark, so the condition is judged afresh.
  while ((mark == kNeverFlushed || mark < writes) && !flushed_writes_.compare_exchange_weak(mark, writes)) {
  }
  return {};
}

}  // namespace qm::fskit
