// The reader session and its device access.

#include "QuillmereNTFSModule/ntfs_session.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "platform/dispatch/dispatch.h"
#include "platform/errno/qerrno.h"

namespace qm::module {

// Bounce buffers kept for reuse once their transfer is gone: a fresh
// multi-megabyte buffer for every large read costs a mapping and its page
// faults each time.  At most `keep` (kPoolBuffers unless told, up to
// kMaxKept) of at most kPoolMaxBytes are kept; the buffers still kept are
// freed with the pool.
class NTFSBouncePool {
 public:
  explicit NTFSBouncePool(size_t keep = kPoolBuffers) : keep_(keep < kMaxKept ? keep : kMaxKept) {}
  ~NTFSBouncePool() { Drain(); }
  NTFSBouncePool(const NTFSBouncePool&) = delete;
  NTFSBouncePool& operator=(const NTFSBouncePool&) = delete;

  static constexpr size_t kPoolBuffers = 8;
  static constexpr size_t kMaxKept = 24;
  static constexpr uint64_t kPoolMaxBytes = 4 << 20;

  // A buffer of at least `length` bytes aligned to `align`, or null.
  void* Take(uint64_t length, size_t align, uint64_t* capacity) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 0; i < n_; i++) {
        if (kept_[i].capacity >= length && kept_[i].align % align == 0) {
          Kept k = kept_[i];
          kept_[i] = kept_[--n_];
          *capacity = k.capacity;
          return k.p;
        }
      }
    }
    void* p = nullptr;
    if (posix_memalign(&p, align, length ? length : 1) != 0) return nullptr;
    *capacity = length;
    return p;
  }
  void Give(void* p, uint64_t capacity, size_t align) {
    if (!p) return;
    if (capacity <= kPoolMaxBytes) {
      std::lock_guard<std::mutex> lock(mu_);
      if (n_ < keep_) {
        kept_[n_++] = Kept{p, capacity, align};
        return;
      }
    }
    std::free(p);
  }
  // Frees every kept buffer; answers their bytes.
  uint64_t Drain() {
    Kept kept[kMaxKept];
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = n_;
      for (size_t i = 0; i < n; i++) kept[i] = kept_[i];
      n_ = 0;
    }
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; i++) {
      bytes += kept[i].capacity;
      std::free(kept[i].p);
    }
    return bytes;
  }

 private:
  struct Kept {
    void* p;
    uint64_t capacity;
    size_t align;
  };
  std::mutex mu_;
  const size_t keep_;
  Kept kept_[kMaxKept];  // guarded by mu_
  size_t n_ = 0;             // guarded by mu_
};

namespace {

// One device read, shared by the reading thread and the completion: a
// completion that arrives after the reader gave up writes only into the
// transfer's own buffer, which lives until both have let go and then goes
// back to its device's pool (which the transfer keeps alive).
struct NTFSTransfer {
  NTFSTransfer(clock::Clock* clock, std::shared_ptr<NTFSBouncePool> owner) : done(0, clock), pool(std::move(owner)) {}
  ~NTFSTransfer() { pool->Give(buffer, capacity, align); }
  dispatch::Semaphore done;
  const std::shared_ptr<NTFSBouncePool> pool;
  void* buffer = nullptr;
  uint64_t capacity = 0;
  size_t align = 0;
  std::atomic<bool> succeeded{false};
};

bool PowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

}  // namespace

NTFSDevice::NTFSDevice(std::shared_ptr<fskit::BlockDeviceResource> resource, clock::Clock* clock)
    : resource_(std::move(resource)),
      clock_(clock),
      pool_(std::make_shared<NTFSBouncePool>()),
      aheadPool_(std::make_shared<NTFSBouncePool>(kAheadBudget / kAheadWindowBytes + 4)) {}

NTFSDevice::~NTFSDevice() = default;

uint64_t NTFSDevice::giveBackBounceBuffers() { return pool_->Drain() + aheadPool_->Drain(); }

// One window read ahead: its direct read is waited for once, by the first
// caller that needs its bytes or by its end (the buffer is the read's until
// then), and its buffer goes back to the device's pool.
struct NTFSDevice::AheadWindow {
  AheadWindow(std::shared_ptr<fskit::BlockDeviceResource> r, std::shared_ptr<NTFSBouncePool> p)
      : resource(std::move(r)), pool(std::move(p)) {}
  ~AheadWindow() {
    if (ticket != 0) (void)Wait();
    if (pooled) {
      pool->Give(bytes, capacity, align);
    } else {
      std::free(bytes);
    }
  }
  AheadWindow(const AheadWindow&) = delete;
  AheadWindow& operator=(const AheadWindow&) = delete;
  // The bytes read (0 after a failure).
  uint64_t Wait() {
    std::lock_guard<std::mutex> g(mu);
    if (ticket != 0) {
      fskit::Result<uint64_t> r = resource->waitDirectRead(ticket);
      got = r.ok() ? r.value() : 0;
      ticket = 0;
    }
    return got;
  }
  const std::shared_ptr<fskit::BlockDeviceResource> resource;
  const std::shared_ptr<NTFSBouncePool> pool;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint8_t* bytes = nullptr;
  uint64_t capacity = 0;
  size_t align = 0;
  bool pooled = false;  // bytes from the pool (else its own allocation)
  std::mutex mu;
  uint64_t ticket = 0;  // guarded by mu; 0 once waited for
  uint64_t got = 0;     // guarded by mu
};

bool NTFSDevice::readAhead(uint64_t offset, uint64_t length) {
  const uint64_t a = resource_->directAlignment();
  uint64_t end = 0;
  if (a == 0 || length == 0 || __builtin_add_overflow(offset, length, &end)) return false;
  uint64_t at = offset - offset % a;
  end -= end % a;
  bool started = false;
  for (uint64_t n = 0; at < end; at += n) {
    n = std::min(end - at, kAheadWindowBytes);
    // Bytes a window holds already are not read again: a new window ends
    // where the next one starts, and none starts inside one.
    {
      std::lock_guard<std::mutex> g(aheadMu_);
      bool covered = false;
      for (const auto& w : ahead_) {
        if (w->offset <= at && at < w->offset + w->length) {
          covered = true;
          n = std::min(end, w->offset + w->length) - at;
          break;
        }
        if (at < w->offset && w->offset < at + n) n = w->offset - at;
      }
      if (covered) {
        started = true;
        continue;
      }
    }
    // What the host holds already is read from there (a warm volume).
    if (resource_->hostHolds(at, n)) {
      started = true;
      continue;
    }
    auto w = std::make_shared<AheadWindow>(resource_, aheadPool_);
    w->align = static_cast<size_t>(std::max<uint64_t>(a, 4096));
    // The buffers of full windows are all of the one size, kept for the
    // next; a short window (an index block's) has one of its own size.
    w->pooled = n > kAheadWindowBytes / 2;
    if (w->pooled) {
      w->bytes = static_cast<uint8_t*>(aheadPool_->Take(kAheadWindowBytes, w->align, &w->capacity));
    } else {
      void* p = nullptr;
      if (posix_memalign(&p, w->align, n) == 0) w->bytes = static_cast<uint8_t*>(p);
      w->capacity = n;
    }
    if (w->bytes == nullptr) break;
    w->offset = at;
    w->length = n;
    w->ticket = resource_->startDirectRead(w->bytes, at, n);
    if (w->ticket == 0) break;
    started = true;
    std::vector<std::shared_ptr<AheadWindow>> dropped;
    {
      std::lock_guard<std::mutex> g(aheadMu_);
      aheadBytes_ += w->capacity;
      while (!ahead_.empty() && (ahead_.size() >= kAheadWindows || aheadBytes_ > kAheadBudget)) {
        aheadBytes_ -= ahead_.front()->capacity;
        dropped.push_back(std::move(ahead_.front()));
        ahead_.erase(ahead_.begin());
      }
      ahead_.push_back(std::move(w));
      aheadCount_.store(ahead_.size(), std::memory_order_relaxed);
    }
  }
  return started;
}

std::shared_ptr<NTFSDevice::AheadWindow> NTFSDevice::aheadWindow(uint64_t offset, uint64_t length) {
  if (aheadCount_.load(std::memory_order_relaxed) == 0) return nullptr;
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) return nullptr;
  std::lock_guard<std::mutex> g(aheadMu_);
  for (size_t i = ahead_.size(); i-- > 0;) {
    if (ahead_[i]->offset <= offset && end <= ahead_[i]->offset + ahead_[i]->length) {
      // Used last: dropped last (a walk's listings of directories whose
      // files were made together read the same windows in turn).
      std::shared_ptr<AheadWindow> w = ahead_[i];
      ahead_.erase(ahead_.begin() + static_cast<std::ptrdiff_t>(i));
      ahead_.push_back(w);
      return w;
    }
  }
  return nullptr;
}


bool NTFSDevice::aheadCopy(uint64_t offset, void* into, uint64_t length) {
  if (aheadCount_.load(std::memory_order_relaxed) == 0 || into == nullptr || length == 0) return false;
  uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) return false;
  // The windows that cover the range, one after the other (a read of the
  // cache's may span several).
  std::vector<std::shared_ptr<AheadWindow>> cover;
  {
    std::lock_guard<std::mutex> g(aheadMu_);
    for (uint64_t at = offset; at < end;) {
      std::shared_ptr<AheadWindow> found;
      for (auto it = ahead_.rbegin(); it != ahead_.rend(); ++it) {
        if ((*it)->offset <= at && at < (*it)->offset + (*it)->length) {
          found = *it;
          break;
        }
      }
      if (found == nullptr) return false;
      at = found->offset + found->length;
      cover.push_back(std::move(found));
    }
  }
  for (const auto& w : cover) {
    if (w->Wait() < std::min(end, w->offset + w->length) - w->offset) return false;
  }
  for (const auto& w : cover) {
    const uint64_t from = std::max(offset, w->offset);
    const uint64_t to = std::min(end, w->offset + w->length);
    std::memcpy(static_cast<uint8_t*>(into) + (from - offset), w->bytes + (from - w->offset), to - from);
  }
  return true;
}

const uint8_t* NTFSDevice::aheadBytes(uint64_t offset, uint64_t length, std::shared_ptr<const void>* hold) {
  std::shared_ptr<AheadWindow> w = aheadWindow(offset, length);
  if (w == nullptr || w->Wait() < offset + length - w->offset) return nullptr;
  const uint8_t* b = w->bytes + (offset - w->offset);
  *hold = std::move(w);
  return b;
}

void NTFSDevice::dropAhead() {
  std::vector<std::shared_ptr<AheadWindow>> windows;
  {
    std::lock_guard<std::mutex> g(aheadMu_);
    windows.swap(ahead_);
    aheadBytes_ = 0;
    aheadCount_.store(0, std::memory_order_relaxed);
  }
}

int NTFSDevice::read(uint64_t offset, void* into, uint64_t length) {
  if (aheadCopy(offset, into, length)) return 0;
  const uint64_t physical = resource_->physicalBlockSize();
  auto transfer = std::make_shared<NTFSTransfer>(clock_, pool_);
  const size_t align = physical <= 8 ? 8 : static_cast<size_t>(physical);
  transfer->align = align;
  transfer->buffer = pool_->Take(length, align, &transfer->capacity);
  if (!transfer->buffer) return Q_ENOMEM;
  // What the host holds in memory is read here, on the caller's thread: no
  // hand-off to the device's pool and its wake-up (the probe, the load and
  // the activation each read the same boot sector and records, which the
  // first of them left in memory), and nothing that could hang.  The rest
  // goes to the device under the time-out below.
  if (resource_->readWithoutWaiting(transfer->buffer, offset, length)) {
    std::memcpy(into, transfer->buffer, length);
    return 0;
  }
  resource_->readAsync(transfer->buffer, offset, length, [transfer, length](uint64_t bytes, std::optional<fskit::Error> error) {
    transfer->succeeded.store(!error.has_value() && bytes == length);
    transfer->done.Signal();
  });
  const uint64_t deadline = clock_->UptimeNanos() + kReadTimeoutNanos;
  if (transfer->done.Wait(deadline) && transfer->succeeded.load()) {
    std::memcpy(into, transfer->buffer, length);
    return 0;
  }
  countCode("MD-F112");
  return Q_EIO;
}

int NTFSDevice::readScratch(uint64_t offset, void* into, uint64_t length) {
  const uint64_t physical = resource_->physicalBlockSize();
  const uint64_t align = physical <= 8 ? 8 : physical;
  if (aheadCopy(offset, into, length)) return 0;
  if (into != nullptr && reinterpret_cast<uintptr_t>(into) % align == 0 &&
      resource_->readWithoutWaiting(into, offset, length)) {
    return 0;
  }
  return read(offset, into, length);
}

int NTFSSession::scratchRead(void* device, uint64_t offset, void* buffer, uint64_t length) {
  if (!device || !buffer) return Q_EIO;
  std::shared_ptr<NTFSDevice> held = static_cast<NTFSDevice*>(device)->shared_from_this();
  return held->readScratch(offset, buffer, length);
}

int NTFSSession::alignedRead(void* device, uint64_t offset, void* buffer, uint64_t length) {
  if (!device || !buffer) return Q_EIO;
  // Holds the device for the duration of the call.
  std::shared_ptr<NTFSDevice> held = static_cast<NTFSDevice*>(device)->shared_from_this();
  return held->read(offset, buffer, length);
}

namespace {

// The size in bytes of the volume that an NTFS boot sector at the start of
// the source describes (sectors times bytes per sector), or 0 when there is
// no such boot sector.
uint64_t VolumeBytes(qntfs_source* source) {
  uint8_t boot[512];
  if (qntfs_read(source, 0, boot, sizeof boot) != 0 || std::memcmp(boot + 3, "NTFS    ", 8) != 0) {
    return 0;
  }
  const uint64_t bps = static_cast<uint64_t>(boot[11] | (boot[12] << 8));
  uint64_t sectors = 0;
  for (int i = 7; i >= 0; --i) sectors = sectors << 8 | boot[40 + i];
  uint64_t bytes;
  if (bps < 256 || bps > 4096 || !PowerOfTwo(bps) || __builtin_mul_overflow(sectors, bps, &bytes)) return 0;
  return bytes;
}

}  // namespace

NTFSSession::OpenResult NTFSSession::Open(std::shared_ptr<fskit::BlockDeviceResource> resource, clock::Clock* clock) {
  OpenResult result;
  std::shared_ptr<NTFSSession> s(new NTFSSession());
  s->prefetchOn.store(true);
  const uint64_t logical = resource->blockSize();
  const uint64_t count = resource->blockCount();
  const uint64_t physical = resource->physicalBlockSize();
  uint64_t device_size;
  const uint64_t sector = logical > physical ? logical : physical;
  if (__builtin_mul_overflow(logical, count, &device_size) || sector < 1 || !PowerOfTwo(sector)) {
    countCode("MD-F111");
    result.error = Q_EIO;
    return result;
  }
  s->device_ = std::make_shared<NTFSDevice>(std::move(resource), clock);
  s->cache_ = qntfs_cache_create(sector, kCacheBudget);  // null: the session works without one
  s->source_ = static_cast<qntfs_source*>(std::calloc(1, sizeof(qntfs_source)));
  if (!s->source_) {
    result.error = Q_ENOMEM;
    return result;  // the destructor releases the cache and the device
  }
  *s->source_ = qntfs_source{s->device_.get(), sector, device_size, &NTFSSession::alignedRead, s->cache_,
                             &NTFSSession::scratchRead};
  ntfs_rd_io_ops ops{s->source_, qntfs_read, qntfs_alloc, qntfs_free, nullptr, device_size, qntfs_read_once};
  ntfs_reader* core = nullptr;
  // A device cut short (an image copied in part): said with both sizes,
  // whether the open fails or the reader can read what is there.
  auto truncated = [&] {
    const uint64_t volume = VolumeBytes(s->source_);
    if (volume > device_size) {
      result.volumeBytes = volume;
      result.deviceBytes = device_size;
    }
  };
  int err = ntfs_rd_open(&ops, &core);
  if (err || !core) {
    result.error = err ? err : Q_EIO;
    truncated();
    return result;
  }
  s->core_ = core;
  const ntfs_rd_info* info = ntfs_rd_volume_info(core);
  if (info->free_clusters > info->total_clusters) {
    countCode("MD-F111");
    result.error = Q_EIO;
    return result;
  }
  // A volume that runs past the device's end keeps its session: what lies
  // there reads as EIO, and the loader never serves such a device writable.
  if (info->total_clusters > device_size / info->cluster_size) truncated();
  qntfs_cache_set_mft(s->cache_, core);
  s->info_ = *info;
  s->name_ = WellFormedUtf8(s->info_.name);
  const std::string id = IdentifierText(s->info_.serial);
  // Parse the text as a UUID: 32 hexadecimal digits in the 8-4-4-4-12 groups.
  int k = 0;
  for (size_t i = 0; i < id.size(); i++) {
    if (id[i] == '-') continue;
    auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    if (k % 2 == 0) s->identifier_[k / 2] = static_cast<uint8_t>(hex(id[i]) << 4);
    else s->identifier_[k / 2] |= static_cast<uint8_t>(hex(id[i]));
    k++;
  }
  result.session = std::move(s);
  return result;
}

NTFSSession::~NTFSSession() {
  idleGiveBack_.Attach(nullptr);  // no give-back runs on the cache from here on
  ntfs_rd_close(core_);
  std::free(source_);
  qntfs_cache_destroy(cache_);
  for (uint8_t* b : listingBuffers_) std::free(b);
  device_.reset();
}

uint64_t NTFSSession::giveBackIdle() {
  uint64_t listing = 0;
  {
    std::lock_guard<std::mutex> g(listingBuffersMu_);
    for (uint8_t* b : listingBuffers_) std::free(b);
    listing = listingBuffers_.size() * kListingReadBytes;
    listingBuffers_.clear();
  }
  // The windows read ahead give their buffers to the bounce pool, which
  // is freed next.
  if (device_) device_->dropAhead();
  return listing + qntfs_cache_give_back(cache_) + (device_ ? device_->giveBackBounceBuffers() : 0);
}

std::string NTFSSession::IdentifierText(uint64_t serial) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "514E5446-5300-4000-%04X-%012" PRIX64, static_cast<unsigned>(serial >> 48),
                static_cast<uint64_t>(serial & 0xFFFFFFFFFFFFull));
  return buf;
}

std::string NTFSSession::identifierText() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[identifier_[i] >> 4];
    out += kHex[identifier_[i] & 15];
  }
  return out;
}

std::string NTFSSession::WellFormedUtf8(const char* text) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  while (*s) {
    uint8_t c = *s;
    int more = 0;
    uint32_t cp = 0, min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      s++;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
      cp = c & 0x1F;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      cp = c & 0x0F;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      cp = c & 0x07;
      min = 0x10000;
    }
    bool ok = more > 0;
    for (int k = 1; ok && k <= more; k++) {
      if ((s[k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(reinterpret_cast<const char*>(s), static_cast<size_t>(more + 1));
      s += more + 1;
    } else {
      out += "\xEF\xBF\xBD";
      s++;
    }
  }
  return out;
}

}  // namespace qm::module
