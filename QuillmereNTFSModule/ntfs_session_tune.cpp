// Directory prefetch, cache tuning and the cache statistics text.
//
// Prefetch turns the many small record reads of a listing's attribute
// requests into few large reads: the records' blocks become ranges aligned
// to at least 4 KiB, sorted, merged where they touch or overlap, those
// already cached dropped, and the rest read with at most 16 device reads in
// flight.

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "QuillmereNTFSModule/ntfs_counters.h"
#include "QuillmereNTFSModule/ntfs_session.h"
#include "ntfs/reader/ntfs_rd_dir.h"
#include "platform/dispatch/dispatch.h"

namespace qm::module {
namespace {

// Prefetch counters: slots of the module's counter table.
constexpr uint32_t kPrefetchCalls = 28;
constexpr uint32_t kPrefetchRecords = 29;
constexpr uint32_t kPrefetchReads = 30;
constexpr uint32_t kPrefetchNanos = 31;
constexpr size_t kPrefetchWorkers = 16;

const char* const kModeNames[] = {"seq", "none", "always", "bulk", "mft"};

// An unsigned decimal number; 0 for an empty, invalid or too large field.
uint64_t UnsignedField(const std::string& f) {
  if (f.empty() || f.size() > 19) return 0;
  uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// A record prefetch's counts: the call and its records as it starts, its
// nanoseconds as it ends (on every way out).
struct RecordPrefetchCall {
  RecordPrefetchCall(NTFSCounters& counters, size_t records) : table(counters.raw()), t0(ModuleClockNanos()) {
    qntfs_count_add(table, kPrefetchCalls, 1);
    qntfs_count_add(table, kPrefetchRecords, records);
  }
  ~RecordPrefetchCall() { qntfs_count_add(table, kPrefetchNanos, ModuleClockNanos() - t0); }
  RecordPrefetchCall(const RecordPrefetchCall&) = delete;
  RecordPrefetchCall& operator=(const RecordPrefetchCall&) = delete;
  qntfs_counters* table;
  uint64_t t0;
};

// The index blocks a listing of `directory` from `cookie` reads next, up to
// the prefetch's limit: false when there are none or they cannot be told.
constexpr uint32_t kMaxIndexRanges = 256;
bool IndexRangesAhead(ntfs_reader* core, uint64_t directory, uint64_t cookie, qntfs_range (&found)[kMaxIndexRanges],
                      uint32_t* n) {
  *n = 0;
  const uint64_t limit = NTFSSession::kIndexPrefetchBytes;
  return qntfs_index_ranges(core, directory, cookie, limit, found, kMaxIndexRanges, n) == 0 && *n != 0;
}

}  // namespace

std::optional<int64_t> NTFSSession::DecimalField(const std::string& f) {
  size_t i = 0;
  bool neg = false;
  if (i < f.size() && (f[i] == '+' || f[i] == '-')) neg = f[i++] == '-';
  if (i == f.size() || f.size() - i > 18) return std::nullopt;
  int64_t v = 0;
  for (; i < f.size(); ++i) {
    if (f[i] < '0' || f[i] > '9') return std::nullopt;
    v = v * 10 + (f[i] - '0');
  }
  return neg ? -v : v;
}

std::vector<qntfs_range> NTFSSession::recordRanges(const std::vector<uint64_t>& references,
                                                  std::vector<uint64_t>* offsets) {
  const uint64_t u = std::max<uint64_t>(source_->block_size, 4096);
  std::vector<qntfs_range> ranges;
  ranges.reserve(references.size());
  if (offsets != nullptr) offsets->assign(references.size(), UINT64_MAX);
  for (size_t i = 0; i < references.size(); ++i) {
    uint64_t off = 0;
    if (ntfs_rd_mft_record_offset(core_, references[i] & 0xFFFFFFFFFFFFull, &off) != 0) continue;
    uint64_t end = 0;
    if (__builtin_add_overflow(off, info_.record_size, &end) ||
        __builtin_add_overflow(end, u - 1, &end)) {
      continue;
    }
    if (offsets != nullptr) (*offsets)[i] = off;
    uint64_t first = off - off % u;
    end -= end % u;
    ranges.push_back(qntfs_range{first, end - first});
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const qntfs_range& a, const qntfs_range& b) { return a.offset < b.offset; });
  // Ranges a short gap apart are read as one: the records of one
  // directory's files usually lie close together in $MFT, and one larger
  // read costs less than several small ones each waiting for a thread and
  // the device (on a busy machine every hand-off waits for a processor).
  std::vector<qntfs_range> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length + kRecordGapBytes) {
      uint64_t end = std::max(merged.back().offset + merged.back().length, r.offset + r.length);
      merged.back().length = end - merged.back().offset;
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

void NTFSSession::readOnPast(const std::vector<qntfs_range>& merged) {
  // A listing's records are followed in $MFT by those of the files made
  // after them (the next directory of a tree copied in), which the walk
  // lists next: the host is told to read on past the last record asked for,
  // within its $MFT extent, while this listing is answered.  The next
  // listing's reads then find their bytes in memory and are served on the
  // caller's thread, without a hand-off to the device's threads and a wait
  // for the device.
  // The part the last hint asked for is not asked again, nor anything while
  // half the read-on is still ahead of this listing within it.
  if (merged.empty() || device_ == nullptr) return;
  const qntfs_range& last = merged.back();
  const uint64_t lastEnd = last.offset + last.length;
  const uint64_t extentEnd = qntfs_cache_mft_extent_end(cache_, last.offset);
  uint64_t want = 0;
  if (extentEnd <= lastEnd || __builtin_add_overflow(lastEnd, kRecordReadAheadBytes, &want)) return;
  want = std::min(want, extentEnd);
  uint64_t from = lastEnd;
  bool hint = true;
  {
    std::lock_guard<std::mutex> lock(readOnMu_);
    if (readOnStart_ <= lastEnd && lastEnd < readOnEnd_) {
      // Within the last hint's range: it grows at its end.
      from = readOnEnd_;
      hint = readOnEnd_ < want && (readOnEnd_ - lastEnd < kRecordReadAheadBytes / 2 || want == extentEnd);
    } else {
      readOnStart_ = lastEnd;
    }
    if (hint) readOnEnd_ = want;
  }
  // Read past the host's page cache where the device can (the listing's
  // own reads take the bytes from there), the host's read-ahead otherwise.
  if (hint && !device_->readAhead(from, want - from)) device_->willRead(from, want - from);
}

void NTFSSession::prefetchRecords(const std::vector<uint64_t>& references, NTFSCounters& counters) {
  if (!prefetchOn.load(std::memory_order_relaxed)) return;
  RecordPrefetchCall call(counters, references.size());
  qntfs_counters* table = call.table;
  if (cache_ == nullptr) return;
  const std::vector<qntfs_range> merged = recordRanges(references, nullptr);
  readOnPast(merged);
  qntfs_count_add(table, kPrefetchReads, prefetchRanges(merged));
}

NTFSSession::ListingReads::~ListingReads() {
  if (buffer_ != nullptr) owner_->giveListingBuffer(buffer_);
}

uint8_t* NTFSSession::takeListingBuffer() {
  {
    std::lock_guard<std::mutex> g(listingBuffersMu_);
    if (!listingBuffers_.empty()) {
      uint8_t* b = listingBuffers_.back();
      listingBuffers_.pop_back();
      return b;
    }
  }
  void* p = nullptr;
  // Aligned as a bounce buffer: bytes the host holds are read straight in.
  return posix_memalign(&p, 4096, kListingReadBytes) == 0 ? static_cast<uint8_t*>(p) : nullptr;
}

void NTFSSession::giveListingBuffer(uint8_t* buffer) {
  {
    std::lock_guard<std::mutex> g(listingBuffersMu_);
    if (listingBuffers_.size() < kKeptListingBuffers) {
      listingBuffers_.push_back(buffer);
      return;
    }
  }
  std::free(buffer);
}

uint64_t NTFSSession::readListingPieces(std::vector<ListingPiece>* pieces, ListingReads* out) {
  std::vector<std::pair<ListingPiece*, uint8_t*>> todo;
  for (auto& p : *pieces) {
    if (p.bytes != nullptr || out->used_ + p.length > kListingReadBytes) continue;
    if (out->buffer_ == nullptr) {
      out->buffer_ = takeListingBuffer();
      if (out->buffer_ == nullptr) return 0;
      out->owner_ = this;
    }
    todo.emplace_back(&p, out->buffer_ + out->used_);
    out->used_ += p.length;
  }
  if (todo.empty()) return 0;
  auto read = source_->scratch_read != nullptr ? source_->scratch_read : source_->aligned_read;
  auto readOne = [&](size_t k) {
    ListingPiece& p = *todo[k].first;
    if (read(source_->device, p.offset, todo[k].second, p.length) == 0) p.bytes = todo[k].second;
  };
  if (todo.size() == 1) {
    readOne(0);
  } else {
    const size_t w = std::min(todo.size(), kPrefetchWorkers);
    dispatch::ConcurrentPerform(w, [&](size_t j) {
      for (size_t k = j; k < todo.size(); k += w) readOne(k);
    });
  }
  return todo.size();
}

void NTFSSession::readListingRecords(const std::vector<uint64_t>& references, NTFSCounters& counters,
                                     ListingReads* out) {
  out->bytes.assign(references.size(), nullptr);
  if (!prefetchOn.load(std::memory_order_relaxed)) return;
  RecordPrefetchCall call(counters, references.size());
  qntfs_counters* table = call.table;
  if (cache_ == nullptr || source_ == nullptr || references.empty()) return;
  std::vector<uint64_t> offsets;
  const std::vector<qntfs_range> merged = recordRanges(references, &offsets);
  readOnPast(merged);
  if (merged.empty()) return;

  // The blocks of the ranges that are not cached, in runs of at most
  // kMaxPieceBytes.
  constexpr uint64_t kMaxPieceBytes = 256 * 1024;
  const uint64_t u = std::max<uint64_t>(source_->block_size, 4096);
  const uint64_t readable = source_->device_size - source_->device_size % u;
  // Blocks a window read ahead holds are taken from it below (its read
  // waited for here: one that failed leaves them to be read).
  const bool ahead = device_ != nullptr;
  auto elsewhere = [&](uint64_t b) {
    std::shared_ptr<const void> hold;
    return qntfs_cached(source_, b, u) || (ahead && device_->aheadBytes(b, u, &hold) != nullptr);
  };
  std::vector<ListingPiece> pieces;
  for (const auto& r : merged) {
    const uint64_t end = std::min(r.offset + r.length, readable);
    for (uint64_t b = r.offset; b < end;) {
      if (elsewhere(b)) {
        b += u;
        continue;
      }
      uint64_t e = b + u;
      while (e < end && e - b < kMaxPieceBytes && !elsewhere(e)) e += u;
      pieces.push_back(ListingPiece{b, e - b});
      b = e;
    }
  }
  // Where the device reads past the host's page cache, the pieces (within
  // the listing buffer's size) are read so into windows of the device's,
  // which the next listings may read again (the files of directories made
  // together lie side by side in $MFT); otherwise into the listing's
  // buffer.
  uint64_t reads = 0;
  uint64_t windowed = 0;
  for (const auto& p : pieces) {
    if (!ahead || windowed + p.length > kListingReadBytes || !device_->readAhead(p.offset, p.length)) break;
    windowed += p.length;
  }
  for (size_t k = 0; windowed != 0 && k < pieces.size(); ++k) {
    std::shared_ptr<const void> hold;
    if (const uint8_t* b = device_->aheadBytes(pieces[k].offset, pieces[k].length, &hold)) {
      pieces[k].bytes = b;
      out->holds_.push_back(std::move(hold));
      ++reads;
    }
  }
  // The rest (no direct reads, the host holds them, or such a read
  // failed) into the listing's buffer.
  reads += readListingPieces(&pieces, out);
  // Each record that lies whole in a piece read is typed from its bytes;
  // the pieces left out are prefetched into the cache.
  const uint64_t rs = info_.record_size;
  for (size_t i = 0; i < references.size(); ++i) {
    const uint64_t off = offsets[i];
    if (off == UINT64_MAX) continue;
    if (ahead) {
      std::shared_ptr<const void> hold;
      if (const uint8_t* b = device_->aheadBytes(off, rs, &hold)) {
        out->bytes[i] = b;
        if (out->holds_.empty() || out->holds_.back() != hold) out->holds_.push_back(std::move(hold));
        continue;
      }
    }
    auto it = std::upper_bound(pieces.begin(), pieces.end(), off,
                               [](uint64_t o, const ListingPiece& p) { return o < p.offset; });
    if (it == pieces.begin()) continue;
    const ListingPiece& p = *(it - 1);
    if (p.bytes != nullptr && off + rs <= p.offset + p.length) out->bytes[i] = p.bytes + (off - p.offset);
  }
  std::vector<qntfs_range> rest;
  for (const auto& p : pieces) {
    if (p.bytes == nullptr) rest.push_back(qntfs_range{p.offset, p.length});
  }
  if (!rest.empty()) reads += prefetchRanges(rest);
  qntfs_count_add(table, kPrefetchReads, reads);
}

void NTFSSession::readListingIndex(uint64_t directory, uint64_t cookie, NTFSCounters& counters,
                                   ListingReads* out) {
  if (!prefetchOn.load(std::memory_order_relaxed) || cache_ == nullptr || source_ == nullptr) return;
  qntfs_range found[kMaxIndexRanges];
  uint32_t n = 0;
  const uint64_t t0 = ModuleClockNanos();
  if (!IndexRangesAhead(core_, directory, cookie, found, &n)) return;
  const uint64_t u = std::max<uint64_t>(source_->block_size, 4096);
  const uint64_t readable = source_->device_size - source_->device_size % u;
  std::vector<ListingPiece> pieces;
  std::vector<qntfs_range> rest;
  uint64_t listed = 0;  // index bytes met, in listing order
  for (uint32_t i = 0; i < n; ++i) {
    const qntfs_range& r = found[i];
    const bool first = listed < kListingIndexBytes;
    listed += r.length;
    if (r.length == 0 || qntfs_cached(source_, r.offset, r.length)) continue;
    uint64_t end = 0;
    if (__builtin_add_overflow(r.offset, r.length, &end) || __builtin_add_overflow(end, u - 1, &end)) continue;
    const uint64_t start = r.offset - r.offset % u;
    end = std::min(end - end % u, readable);
    if (first && start < end) {
      pieces.push_back(ListingPiece{start, end - start});
    } else {
      rest.push_back(r);
    }
  }
  uint64_t reads = readListingPieces(&pieces, out);
  for (const auto& p : pieces) {
    if (p.bytes != nullptr) {
      out->index.push_back(qntfs_overlay{source_, p.offset, p.length, p.bytes});
    } else {
      rest.push_back(qntfs_range{p.offset, p.length});
    }
  }
  if (!rest.empty()) reads += prefetchRanges(rest);
  qntfs_counters* table = counters.raw();
  qntfs_count_add(table, kPrefetchReads, reads);
  qntfs_count_add(table, kPrefetchNanos, ModuleClockNanos() - t0);
}

void NTFSSession::prefetchIndex(uint64_t directory, uint64_t cookie, NTFSCounters& counters) {
  if (!prefetchOn.load(std::memory_order_relaxed) || cache_ == nullptr) return;
  qntfs_range found[kMaxIndexRanges];
  uint32_t n = 0;
  const uint64_t t0 = ModuleClockNanos();
  if (!IndexRangesAhead(core_, directory, cookie, found, &n)) return;
  qntfs_counters* table = counters.raw();
  qntfs_count_add(table, kPrefetchReads, prefetchRanges(std::vector<qntfs_range>(found, found + n)));
  qntfs_count_add(table, kPrefetchNanos, ModuleClockNanos() - t0);
}

void NTFSSession::hintIndex(uint64_t directory) {
  if (!prefetchOn.load(std::memory_order_relaxed) || cache_ == nullptr || device_ == nullptr) return;
  constexpr uint32_t kMaxRanges = 16;
  qntfs_range found[kMaxRanges];
  uint32_t n = 0;
  if (qntfs_index_ranges(core_, directory, 0, kIndexHintBytes, found, kMaxRanges, &n) != 0) return;
  for (uint32_t i = 0; i < n; ++i) {
    // Past the host's page cache where the device can, as the records.
    if (!qntfs_cached(source_, found[i].offset, found[i].length) &&
        !device_->readAhead(found[i].offset, found[i].length)) {
      device_->willRead(found[i].offset, found[i].length);
    }
  }
}

uint64_t NTFSSession::prefetchRanges(const std::vector<qntfs_range>& ranges) {
  std::vector<qntfs_range> todo;
  for (const auto& r : ranges) {
    if (!qntfs_cached(source_, r.offset, r.length)) todo.push_back(r);
  }
  if (todo.empty()) return 0;
  if (todo.size() == 1) return qntfs_prefetch(source_, &todo[0], 1);
  std::atomic<uint64_t> reads{0};
  const size_t w = std::min(todo.size(), kPrefetchWorkers);
  dispatch::ConcurrentPerform(w, [&](size_t j) {
    uint64_t sum = 0;
    for (size_t k = j; k < todo.size(); k += w) sum += qntfs_prefetch(source_, &todo[k], 1);
    reads.fetch_add(sum, std::memory_order_relaxed);
  });
  return reads.load();
}

std::string NTFSSession::tune(const std::optional<std::string>& argument) {
  if (argument.has_value()) {
    std::vector<std::string> fields;
    size_t i = 0;
    for (;;) {
      size_t j = argument->find('.', i);
      fields.push_back(argument->substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    uint32_t mode = UINT32_MAX;
    for (uint32_t m = 0; m < 5; ++m) {
      if (fields[0] == kModeNames[m]) mode = m;
    }
    uint64_t window = fields.size() > 1 ? UnsignedField(fields[1]) : 0;
    uint64_t budget = fields.size() > 2 ? UnsignedField(fields[2]) : 0;
    qntfs_cache_tune(cache_, mode, SaturatingMul(window, 1024), SaturatingMul(budget, 1048576));
    if (fields.size() > 3) {
      if (auto v = DecimalField(fields[3])) prefetchOn.store(*v != 0);
    }
  }
  uint32_t mode = 1;
  uint64_t window = 0, budget = 0;
  qntfs_cache_tuning(cache_, &mode, &window, &budget);
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "prefetch %d\nra_mode %s\nra_kib %" PRIu64 "\nbudget_mib %" PRIu64
                "\nmft_ranges %u\n",
                prefetchOn.load() ? 1 : 0, kModeNames[mode > 4 ? 4 : mode], window / 1024,
                budget / 1048576, qntfs_cache_mft_ranges(cache_));
  return buf;
}

std::string NTFSSession::cacheStatisticsText() const {
  std::string out;
  for (uint32_t i = 0; i < QNTFS_STAT_COUNT; ++i) {
    out += qntfs_cache_stat_names[i];
    out += ' ';
    out += std::to_string(qntfs_cache_stat(cache_, i));
    out += '\n';
  }
  return out;
}

}  // namespace qm::module
