// A reader session: one block device bound to the read-only NTFS reader.
//
// Opening a session checks the device geometry, creates the reader's block
// cache (kCacheBudget), fills the two records through which the reader reaches
// the device (`qntfs_source`, `ntfs_rd_io_ops`), opens the reader, checks the
// geometry it reports against the device, and derives the volume's name and
// identifier.  The read-only volume keeps its session for its whole life;
// probe, a load for the read-write volume and the read-write activation keep
// one only long enough to learn the name, identifier and state.
//
// Every device read of the reader ends in one asynchronous read of the
// device into an aligned bounce buffer, on which the calling thread waits
// at most 30 seconds; a read completing later writes only into its own
// transfer's buffer.

#ifndef QM_QUILLMERENTFSMODULE_NTFS_SESSION_H_
#define QM_QUILLMERENTFSMODULE_NTFS_SESSION_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ntfs/reader/ntfs_reader.h"
#include "ntfs/reader/qntfs_cache.h"
#include "platform/clock/clock.h"
#include "platform/fskit/fskit_idle.h"
#include "platform/fskit/fskit_resource.h"

namespace qm::module {

class NTFSCounters;
class NTFSBouncePool;

// The device wrapper: every read creates its own transfer.  Its bounce
// buffers, kept for reuse once their transfer is gone, are its own: two
// devices (two sessions, two volumes in one process) never share them, and
// a session's idle give-back frees only its own.
class NTFSDevice : public std::enable_shared_from_this<NTFSDevice> {
 public:
  static constexpr uint64_t kReadTimeoutNanos = 30 * clock::kNanosPerSecond;

  // `clock` (for the 30-second wait) must outlive the device.
  explicit NTFSDevice(std::shared_ptr<fskit::BlockDeviceResource> resource, clock::Clock* clock = &clock::SystemClock());
  ~NTFSDevice();
  NTFSDevice(const NTFSDevice&) = delete;
  NTFSDevice& operator=(const NTFSDevice&) = delete;

  // Reads length bytes at a byte offset into `into`: 0, EIO (time-out, an
  // error or a short read; counts "MD-F112") or ENOMEM (no bounce buffer).
  // The caller's buffer is left as it was on failure.
  int read(uint64_t offset, void* into, uint64_t length);
  // The same read into a buffer whose bytes do not matter after a failure
  // (the cache's run buffers): bytes the host holds are read straight into
  // it when it is aligned as a bounce buffer would be, with no transfer, no
  // bounce buffer and no copy; anything else as `read` (the buffer may then
  // hold part of the bytes on failure).
  int readScratch(uint64_t offset, void* into, uint64_t length);
  // Hands the resource the hint that these bytes will be read soon
  // (BlockDeviceResource::willRead).
  void willRead(uint64_t offset, uint64_t length) { resource_->willRead(offset, length); }

  const std::shared_ptr<fskit::BlockDeviceResource>& resource() const { return resource_; }

  // Frees the bounce buffers this device keeps for reuse (and the buffers
  // of windows read ahead that were dropped); answers their bytes.  A transfer still in flight gives its buffer back afterwards.
  uint64_t giveBackBounceBuffers();

  // Starts reading [offset, offset + length) past the host's page cache
  // (the resource's direct reads), in windows of at most kAheadWindowBytes
  // of the device's own, for the reads that follow: a `read` or
  // `readScratch` that lies whole in a window, and aheadBytes, take their
  // bytes from it, waiting for it while it is still being read.  The range
  // is cut to the direct reads' alignment.  False, with nothing started,
  // when the resource has no direct reads or refuses the first window: the
  // caller then hints the host instead (willRead).  Parts the host's page
  // cache holds are left to it.  At most kAheadWindows of kAheadBudget
  // bytes in all are kept; a new one drops those used least lately (a read
  // still in flight waited for).
  bool readAhead(uint64_t offset, uint64_t length);
  static constexpr uint64_t kAheadWindowBytes = 256 * 1024;
  static constexpr size_t kAheadWindows = 64;
  static constexpr uint64_t kAheadBudget = 4 << 20;  // of all windows' buffers (each of kAheadWindowBytes)
  // The bytes [offset, offset + length) of a window read ahead, its read
  // waited for; null when no window holds them whole or its read failed or
  // came short.  `hold` keeps the window, and so the bytes, alive.
  const uint8_t* aheadBytes(uint64_t offset, uint64_t length, std::shared_ptr<const void>* hold);
  // Copies [offset, offset + length) from the windows read ahead that
  // cover it (one or several in a row), their reads waited for: false,
  // with `into` as it may be, when they do not cover it all or a read
  // failed or came short.
  bool aheadCopy(uint64_t offset, void* into, uint64_t length);
  // Drops the windows read ahead (a caller's hold keeps its own alive):
  // their buffers go back to the bounce pool (giveBackBounceBuffers).
  void dropAhead();

 private:
  struct AheadWindow;
  std::shared_ptr<AheadWindow> aheadWindow(uint64_t offset, uint64_t length);
  std::shared_ptr<fskit::BlockDeviceResource> resource_;
  clock::Clock* clock_;
  // Shared with the transfers: a completion that comes after the device
  // is gone still gives its buffer back to a live pool.
  const std::shared_ptr<NTFSBouncePool> pool_;
  // The windows' buffers, all of kAheadWindowBytes, kept apart from the
  // bounce buffers so that a walk reuses the same few.
  const std::shared_ptr<NTFSBouncePool> aheadPool_;
  std::mutex aheadMu_;
  std::vector<std::shared_ptr<AheadWindow>> ahead_;  // oldest first; guarded by aheadMu_
  uint64_t aheadBytes_ = 0;                          // ahead_'s buffers; guarded by aheadMu_
  std::atomic<size_t> aheadCount_{0};                // ahead_.size(), read without the lock
};

class NTFSSession {
 public:
  // The reader's block cache: 16 MiB.  A listing reads each record once
  // (100,000 files: 117 MiB of blocks, all of which a 128 MiB cache kept), a
  // directory's records and index blocks are its working set (1,000 files:
  // about 1 MiB), a read of more than 256 KiB passes the cache by, and the
  // device's bytes are in the host's page cache (it is not opened with
  // O_DIRECT), so a block read again after eviction costs a copy, not a
  // seek.  Listings and finds, cold and warm, took as long with 32 MiB as
  // with 128 MiB, and the listing of 100,000 files as long with 16 MiB as
  // with 32 MiB, which left the mount 18 MiB smaller at its peak
  // (bench/RESULTS.md, 2026-12-19).
  static constexpr uint64_t kCacheBudget = uint64_t{16} << 20;

  struct OpenResult {
    std::shared_ptr<NTFSSession> session;
    int error = 0;  // platform errno when there is no session
    // For a device shorter than the volume its NTFS boot sector describes,
    // with or without a session: the volume's size and the device's, in
    // bytes (both 0 otherwise), so that the caller can say so.  A session
    // over such a device reads what is there (EIO beyond the end) and is
    // never to be written.
    uint64_t volumeBytes = 0;
    uint64_t deviceBytes = 0;
  };
  // Opens a session over a block device.  EIO (and "MD-F111") for a device
  // geometry that makes no sense or a volume whose counts contradict each
  // other; the reader's errno for a device it cannot open (EINVAL when there
  // is no NTFS boot sector).
  static OpenResult Open(std::shared_ptr<fskit::BlockDeviceResource> resource, clock::Clock* clock = &clock::SystemClock());

  // Closes the reader, frees the source record, destroys the cache and
  // releases the device, in that order.
  ~NTFSSession();
  NTFSSession(const NTFSSession&) = delete;
  NTFSSession& operator=(const NTFSSession&) = delete;

  // The plain device-read function kept in qntfs_source.aligned_read; its
  // context is the NTFSDevice.  EIO for a null context or buffer.
  static int alignedRead(void* device, uint64_t offset, void* buffer, uint64_t length);
  // qntfs_source::scratch_read: NTFSDevice::readScratch.
  static int scratchRead(void* device, uint64_t offset, void* buffer, uint64_t length);

  // "514E5446-5300-4000-%04X-%012llX" from the volume serial number: its top
  // 16 bits, then its low 48 bits.  The helper daemon and the app form the
  // same text.
  static std::string IdentifierText(uint64_t serial);
  // A NUL-terminated text as UTF-8 with every ill-formed byte replaced by
  // U+FFFD.
  static std::string WellFormedUtf8(const char* text);
  // A whole decimal number of a control argument's field, with an optional
  // sign; nothing when it is not one or does not fit in 18 digits.
  static std::optional<int64_t> DecimalField(const std::string& field);

  const std::shared_ptr<NTFSDevice>& device() const { return device_; }
  qntfs_source* source() const { return source_; }
  qntfs_cache* cache() const { return cache_; }
  ntfs_reader* core() const { return core_; }
  const ntfs_rd_info& info() const { return info_; }
  const std::string& name() const { return name_; }
  const std::array<uint8_t, 16>& identifier() const { return identifier_; }
  std::string identifierText() const;

  // Once the registry's host has seen no request for a while, the cache's
  // blocks (and the kept bounce buffers and listing buffers) go back to the
  // system: a listing fills the cache with records it has already answered
  // for.  Null: in no
  // registry (as opened).
  void setIdleGiveBacks(std::shared_ptr<fskit::IdleGiveBacks> registry) {
    idleGiveBack_.Attach(std::move(registry));
  }

  // Whether directory prefetch runs; true after open.  A plain flag.
  std::atomic<bool> prefetchOn{true};

  // ---- Cache tuning and directory prefetch (ntfs_session_tune.cpp).

  // Reads into the cache, with up to 16 device reads in parallel, the
  // blocks holding the MFT records of the given references (the entries a
  // listing just returned) that are not cached yet, records close together
  // in one read (kRecordGapBytes).  Counts slots 28 to 31
  // of `counters` (calls, records, device reads, nanoseconds).  Does
  // nothing when prefetchOn is false; failures are silent.
  void prefetchRecords(const std::vector<uint64_t>& references, NTFSCounters& counters);
  // What a listing of names read for itself, past the cache, into one
  // buffer of the session's (at most kListingReadBytes): `index`, the
  // directory's index blocks (readListingIndex), for the reader's reads
  // while the batch is listed (qntfs_overlay_set); `bytes[i]`, the device's
  // bytes of the record of the i-th reference given to readListingRecords
  // (not fixed up), or null where it was not read so (its blocks cached, no
  // room left, a failed read, a record not in one piece on the device):
  // those are read through the cache as before.  The bytes live as long as
  // this.
  class ListingReads {
   public:
    ListingReads() = default;
    ~ListingReads();
    ListingReads(const ListingReads&) = delete;
    ListingReads& operator=(const ListingReads&) = delete;
    std::vector<qntfs_overlay> index;
    std::vector<const uint8_t*> bytes;

   private:
    friend class NTFSSession;
    NTFSSession* owner_ = nullptr;
    std::vector<std::shared_ptr<const void>> holds_;  // windows read ahead that bytes point into
    uint8_t* buffer_ = nullptr;
    uint64_t used_ = 0;
  };
  // For a listing that needs only its entries' types: each record is read
  // once and typed from those bytes, so it is neither copied into a cache
  // block nor looked up there (the records of a walk's listings are read
  // once each and would only push out the blocks a walk reads again).  The
  // same ranges, read-on and counters as prefetchRecords, the ranges' blocks
  // not cached read into the listing's buffer, up to 16 reads in parallel;
  // what does not fit is prefetched into the cache.  Nothing read when
  // prefetchOn is false.
  void readListingRecords(const std::vector<uint64_t>& references, NTFSCounters& counters, ListingReads* out);
  // The same for the index blocks a batch of such a listing from `cookie`
  // reads: those of prefetchIndex, the ranges not cached within the first
  // kListingIndexBytes read into the buffer, the rest prefetched into the
  // cache; counted as prefetchIndex counts.
  void readListingIndex(uint64_t directory, uint64_t cookie, NTFSCounters& counters, ListingReads* out);
  static constexpr uint64_t kListingReadBytes = 512 * 1024;
  static constexpr uint64_t kListingIndexBytes = 64 * 1024;
  // Buffers of kListingReadBytes kept for the next listings.
  static constexpr size_t kKeptListingBuffers = 4;
  // Records whose blocks are at most this far apart are read in one device
  // read, the gap with them.
  static constexpr uint64_t kRecordGapBytes = 64 * 1024;
  // How far past the last record asked for the prefetch has the host read
  // on (BlockDeviceResource::willRead), within that record's $MFT extent.
  // A walk's listings follow each other through $MFT: while at least half
  // of this lies ahead within what the last hint asked for, no new hint is
  // given, and a new one starts where the last one ended (each hint is a
  // system call in which the host walks its page cache over the range).
  static constexpr uint64_t kRecordReadAheadBytes = 512 * 1024;
  // Reads into the cache, with up to 16 device reads in parallel, the
  // directory's index blocks that a listing from `cookie` (the reader's
  // cookie) reads next, up to kIndexPrefetchBytes of them, those cached
  // left out.  Counts slots 30 and 31 of `counters` (device reads and
  // nanoseconds; the calls of slot 28 stay those of the record prefetch).  Does nothing when
  // prefetchOn is false; failures are silent (the listing reads what it
  // still needs itself).
  static constexpr uint64_t kIndexPrefetchBytes = 1 << 20;
  void prefetchIndex(uint64_t directory, uint64_t cookie, NTFSCounters& counters);
  // Reads on the first index blocks of a directory just looked up (up to
  // kIndexHintBytes, those cached left out), past the host's page cache
  // where the device can (NTFSDevice::readAhead), else by telling the host,
  // so that the listing that usually follows finds them in memory.  Does nothing when
  // prefetchOn is false; failures are silent.
  static constexpr uint64_t kIndexHintBytes = 256 * 1024;
  void hintIndex(uint64_t directory);
  // Applies "<mode>.<window KiB>.<budget MiB>.<prefetch>" (fields may be
  // empty or missing; nothing applies without an argument) and returns the
  // settings report: "prefetch N\nra_mode NAME\nra_kib N\nbudget_mib N\n
  // mft_ranges N\n".
  std::string tune(const std::optional<std::string>& argument);
  // "name value\n" for the cache's eleven statistics.
  std::string cacheStatisticsText() const;

  // ---- Device benchmark (ntfs_bench.cpp): "<mode>.<KiB>.<count>" -> one
  // line of results, or the usage text.
  std::string deviceBenchmark(const std::string& argument);

 private:
  NTFSSession() = default;
  // Reads the ranges (not cached) into the cache, up to 16 at a time;
  // the number of device reads.
  uint64_t prefetchRanges(const std::vector<qntfs_range>& ranges);
  // The cache's blocks and the kept bounce buffers freed: the bytes.
  uint64_t giveBackIdle();
  // The record ranges of references (offsets[i]: the device offset of
  // references[i]'s record, UINT64_MAX where it has none), in device
  // order, a short gap apart merged (kRecordGapBytes).
  std::vector<qntfs_range> recordRanges(const std::vector<uint64_t>& references, std::vector<uint64_t>* offsets);
  // The host's read-on past the last of the merged ranges (prefetchRecords).
  void readOnPast(const std::vector<qntfs_range>& merged);
  uint8_t* takeListingBuffer();
  void giveListingBuffer(uint8_t* buffer);
  // Device ranges read into a listing's buffer.
  struct ListingPiece {
    uint64_t offset;  // device bytes, block-aligned
    uint64_t length;
    const uint8_t* bytes = nullptr;  // set once read
  };
  // Reads the pieces into out's buffer (taken here), up to 16 at a time,
  // as far as it has room (pieces with bytes already are left alone):
  // those left out or not read keep null bytes.
  // The device reads issued.
  uint64_t readListingPieces(std::vector<ListingPiece>* pieces, ListingReads* out);
  std::shared_ptr<NTFSDevice> device_;
  qntfs_source* source_ = nullptr;
  qntfs_cache* cache_ = nullptr;
  ntfs_reader* core_ = nullptr;
  ntfs_rd_info info_{};
  // The range the record prefetch's last read-on hint asked for.
  std::mutex readOnMu_;
  uint64_t readOnStart_ = 0;
  uint64_t readOnEnd_ = 0;
  // Listing buffers kept for reuse (kKeptListingBuffers at most).  Taken
  // alone: no other lock is held with it.
  std::mutex listingBuffersMu_;
  std::vector<uint8_t*> listingBuffers_;  // guarded by listingBuffersMu_
  std::string name_;
  std::array<uint8_t, 16> identifier_{};
  fskit::IdleGiveBack idleGiveBack_{[this] { return giveBackIdle(); }};
};

}  // namespace qm::module

#endif  // QM_QUILLMERENTFSMODULE_NTFS_SESSION_H_
