/*
 * Simulates a disk with a volatile write cache by queueing writes and unmaps in memory and laying
 * them over the media's contents on reads. A flush drains the queue to the media in order, while a
 * crash lets through only what its policy selects, then empties the queue and makes later
 * transfers and flushes fail. Both go through the same helper to reach the media, so an unmap
 * behaves alike in either case. Public methods take the mutex once and the private helpers run
 * under it, because the mutex is not recursive: a helper must not call a public method.
 */
#include "platform/blockdev/testing/crash_device.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/errno/qerrno.h"

namespace qm::blockdev {

int CrashDevice::Read(uint64_t offset, void* buffer, uint64_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  if (crashed_) return Q_EIO;
  if (int rc = target()->Read(offset, buffer, length)) return rc;
  // What is pending lies on top of the media, later writes over earlier ones.
  auto* out = static_cast<uint8_t*>(buffer);
  // The media has accepted the range by now; with a media that checks its ranges, this sum cannot
  // wrap.
  const uint64_t end = offset + length;
  for (const Pending& p : pending_) {
    // Only the overlap is copied. For a read of bytes 0 to 1535 and a pending write of 1024 bytes
    // at 512, lo is 512 and hi 1536, so the write's bytes from index 0 land at out + 512.
    const uint64_t lo = std::max(offset, p.offset);
    const uint64_t hi = std::min(end, p.offset + p.length);
    if (lo >= hi) continue;
    if (p.unmap) {
      std::memset(out + (lo - offset), 0, hi - lo);
    } else {
      std::memcpy(out + (lo - offset), p.bytes.data() + (lo - p.offset), hi - lo);
    }
  }
  return 0;
}

int CrashDevice::Write(uint64_t offset, const void* buffer, uint64_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  if (crashed_) return Q_EIO;
  // The range is checked now because the media sees the write only at a flush, too late to tell
  // the caller. A refused write is neither queued nor counted.
  if (!InRange(offset, length)) return Q_EIO;
  ++writes_;
  const auto* in = static_cast<const uint8_t*>(buffer);
  // The bytes are copied, so the caller may reuse its buffer at once. Queueing comes before the
  // trigger check so that the policy also covers the write in flight.
  pending_.push_back(Pending{offset, std::vector<uint8_t>(in, in + length), length, false});
  if (trigger_ == Trigger::kWrite && writes_ == trigger_at_) return CrashLocked(policy_);
  return 0;
}

int CrashDevice::Unmap(uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  if (crashed_) return Q_EIO;
  if (!InRange(offset, length)) return Q_EIO;
  pending_.push_back(Pending{offset, {}, length, true});
  return 0;
}

int CrashDevice::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (crashed_) return Q_EIO;
  ++flushes_;
  // The crash comes before anything is drained, so the policy decides over the whole queue.
  if (trigger_ == Trigger::kFlush && flushes_ == trigger_at_) return CrashLocked(policy_);
  size_t done = 0;
  int rc = 0;
  for (; done < pending_.size() && rc == 0; done++) rc = Apply(pending_[done]);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));
  if (rc != 0) return rc;
  return target()->Flush();
}

void CrashDevice::CrashAtFlush(uint64_t n, CrashPolicy policy) {
  std::lock_guard<std::mutex> lock(mu_);
  trigger_ = Trigger::kFlush;
  // The counters are compared for equality and are not reset here: after one flush, n = 2 fires at
  // the next one, while n = 1 never fires.
  trigger_at_ = n;
  policy_ = policy;
}

void CrashDevice::CrashAtWrite(uint64_t n, CrashPolicy policy) {
  std::lock_guard<std::mutex> lock(mu_);
  trigger_ = Trigger::kWrite;
  trigger_at_ = n;
  policy_ = policy;
}

void CrashDevice::Crash(CrashPolicy policy) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second crash changes nothing; the report of the first one stays.
  if (!crashed_) CrashLocked(policy);
}

bool CrashDevice::crashed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return crashed_;
}

size_t CrashDevice::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

uint64_t CrashDevice::writes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

uint64_t CrashDevice::flushes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flushes_;
}

CrashReport CrashDevice::report() const {
  std::lock_guard<std::mutex> lock(mu_);
  return report_;
}

int CrashDevice::Apply(const Pending& p) {
  if (!p.unmap) return target()->Write(p.offset, p.bytes.data(), p.length);
  int rc = target()->Unmap(p.offset, p.length);
  if (rc != Q_ENOTSUP) return rc;
  // Media without unmap: the range reads as zeros all the same.
  std::vector<uint8_t> zeros(p.length, 0);
  return target()->Write(p.offset, zeros.data(), p.length);
}

int CrashDevice::ApplySectors(const Pending& p, const std::vector<bool>& keep_sector) {
  const uint64_t sector = target()->SectorSize();
  uint64_t at = p.offset;
  for (size_t i = 0; at < p.offset + p.length; i++) {
    // Each step ends at the next sector boundary or the end of the write: 1000 bytes at 300 give
    // pieces ending at 512, 1024 and 1300. The index i counts these pieces from the write's first
    // sector, not from the start of the media.
    const uint64_t next = std::min(p.offset + p.length, (at / sector + 1) * sector);
    if (keep_sector[i]) {
      Pending piece{at, {}, next - at, p.unmap};
      if (!p.unmap) {
        piece.bytes.assign(p.bytes.begin() + static_cast<std::ptrdiff_t>(at - p.offset),
                           p.bytes.begin() + static_cast<std::ptrdiff_t>(next - p.offset));
      }
      if (int rc = Apply(piece)) return rc;
    }
    at = next;
  }
  return 0;
}

int CrashDevice::CrashLocked(CrashPolicy policy) {
  // A fresh generator per crash makes the outcome depend only on the policy and the queue. Adding
  // or reordering draws below changes what existing seeds produce.
  std::mt19937_64 rng(policy.seed);
  CrashPolicy::Kind kind = policy.kind;
  size_t keep = policy.keep;
  if (kind == CrashPolicy::Kind::kRandom) {
    const CrashPolicy::Kind kinds[] = {CrashPolicy::Kind::kDrop, CrashPolicy::Kind::kKeepPrefix,
                                       CrashPolicy::Kind::kTear};
    kind = kinds[rng() % 3];
    // The remainder can equal the queue's size; then everything survives and a tear finds no write
    // left to tear.
    keep = kind == CrashPolicy::Kind::kDrop ? 0 : static_cast<size_t>(rng() % (pending_.size() + 1));
  }
  if (kind == CrashPolicy::Kind::kDrop) keep = 0;
  if (kind == CrashPolicy::Kind::kTearLast) {
    kind = CrashPolicy::Kind::kTear;
    // With three writes pending, keep becomes 2 and the write at index 2 is torn.
    keep = pending_.empty() ? 0 : pending_.size() - 1;
  }
  keep = std::min(keep, pending_.size());

  CrashReport report;
  report.pending = pending_.size();
  report.kept = keep;
  for (size_t i = 0; i < keep; i++) (void)Apply(pending_[i]);
  if (kind == CrashPolicy::Kind::kTear && keep < pending_.size()) {
    const Pending& p = pending_[keep];
    const uint64_t sector = target()->SectorSize();
    const uint64_t first = p.offset / sector;
    const uint64_t last = p.length == 0 ? first : (p.offset + p.length - 1) / sector;
    // For 1000 bytes at 300, first is 0 and last is 1299 / 512 = 2, so n is 3. An empty write gets
    // no sectors, which also avoids subtracting 1 from a zero end.
    const size_t n = p.length == 0 ? 0 : static_cast<size_t>(last - first + 1);
    std::vector<bool> keep_sector(n);
    for (size_t i = 0; i < n; i++) keep_sector[i] = (rng() & 1) != 0;
    // If the draws came out all kept or all lost, one sector is flipped so that the write is
    // really torn. A single sector cannot be split and keeps its draw.
    if (n >= 2 && std::all_of(keep_sector.begin(), keep_sector.end(),
                              [&](bool b) { return b == keep_sector[0]; })) {
      const size_t flip = static_cast<size_t>(rng() % n);
      keep_sector[flip] = !keep_sector[flip];
    }
    (void)ApplySectors(p, keep_sector);
    report.torn = true;
    report.torn_sectors = static_cast<uint32_t>(n);
    report.torn_sectors_new =
        static_cast<uint32_t>(std::count(keep_sector.begin(), keep_sector.end(), true));
  }
  // The queue is cleared only now, since the torn write above is used by reference into it.
  pending_.clear();
  crashed_ = true;
  report_ = report;
  trigger_ = Trigger::kNone;
  return Q_EIO;
}

}  // namespace qm::blockdev
