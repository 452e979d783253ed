/*
 * Each intercepted call passes through Enter, which numbers and records it, may park it, and then
 * either answers with an injected error or lets it go on to the target. A call let through ends in
 * Leave, so running_ spans both the hold and the target's work. The test's side sets the single
 * fault rule and the held kind under the same mutex, and the one condition variable serves parked
 * calls as well as WaitHeld and WaitQuiet.
 */
#include "platform/blockdev/testing/test_device.h"

#include <chrono>

namespace qm::blockdev {

int TestDevice::Enter(Kind kind, uint64_t offset, uint64_t length) {
  const uint64_t number = counts_[kind].fetch_add(1) + 1;
  std::unique_lock<std::mutex> lock(mu_);
  ++running_;
  ops_.push_back(Op{kind, offset, length});
  // The hold comes before the fault check, so a rule set while a call is parked can still fail it,
  // under the number it took on arrival.
  if (hold_kind_ == kind) {
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return hold_kind_ != kind; });
    --held_;
  }
  // Half-open overlap: with a rule on 4096 for 512 bytes, a one-byte write at 4607 matches, while
  // one at 4000 does not because it ends at 4001.
  const bool in_range = fault_length_ == 0 || (offset < fault_offset_ + fault_length_ && fault_offset_ < offset + length);
  if (fault_kind_ == kind && fault_count_ != 0 && number >= fault_first_ && in_range) {
    // A negative count is never decremented, so it never runs out.
    if (fault_count_ > 0) --fault_count_;
    // Callers skip Leave when they get an error, so the running count is balanced here.
    --running_;
    cv_.notify_all();
    return fault_error_;
  }
  return 0;
}

void TestDevice::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  --running_;
  cv_.notify_all();
}

int TestDevice::Read(uint64_t offset, void* buffer, uint64_t length) {
  if (int e = Enter(kRead, offset, length)) return e;
  // mu_ is not held here, so calls can overlap in the target.
  int rc = ForwardingDevice::Read(offset, buffer, length);
  Leave();
  return rc;
}

int TestDevice::Write(uint64_t offset, const void* buffer, uint64_t length) {
  if (int e = Enter(kWrite, offset, length)) return e;
  int rc = ForwardingDevice::Write(offset, buffer, length);
  Leave();
  return rc;
}

int TestDevice::Flush() {
  if (int e = Enter(kFlush, 0, 0)) return e;
  int rc = ForwardingDevice::Flush();
  Leave();
  return rc;
}

int TestDevice::Unmap(uint64_t offset, uint64_t length) {
  if (int e = Enter(kUnmap, offset, length)) return e;
  int rc = ForwardingDevice::Unmap(offset, length);
  Leave();
  return rc;
}

void TestDevice::Peek(uint64_t offset, void* out, uint64_t length) const {
  (void)target()->Read(offset, out, length);
}

void TestDevice::Poke(uint64_t offset, const void* in, uint64_t length) {
  (void)target()->Write(offset, in, length);
}

std::vector<TestDevice::Op> TestDevice::ops() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ops_;
}

std::vector<TestDevice::Op> TestDevice::OpsOf(Kind kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Op> out;
  for (const Op& op : ops_) {
    if (op.kind == kind) out.push_back(op);
  }
  return out;
}

void TestDevice::ResetCounters() {
  std::lock_guard<std::mutex> lock(mu_);
  ops_.clear();
  // A fault rule keeps pointing at the same call: renumber it with the rest.
  if (fault_kind_ >= 0) {
    const uint64_t done = counts_[fault_kind_].load();
    // With one write done and fault_first_ at 3, the rule moves to 2; a rule whose number was
    // already reached becomes 1, the next call.
    fault_first_ -= fault_first_ > done ? done : fault_first_ - 1;
  }
  for (auto& c : counts_) c = 0;
}

void TestDevice::FailNth(Kind kind, uint64_t n, int error) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_kind_ = kind;
  fault_first_ = n;
  fault_count_ = 1;
  fault_error_ = error;
  fault_length_ = 0;
}

void TestDevice::FailAfter(Kind kind, int skip, int error, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_kind_ = kind;
  // After three reads, a skip of 1 gives 5: the fourth read passes and the fifth fails.
  fault_first_ = counts_[kind].load() + static_cast<uint64_t>(skip < 0 ? 0 : skip) + 1;
  fault_count_ = count;
  fault_error_ = error;
  fault_length_ = 0;
}

void TestDevice::FailRange(Kind kind, uint64_t offset, uint64_t length, int error, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_kind_ = kind;
  fault_first_ = 1;  // any call from now on
  fault_count_ = count;
  fault_error_ = error;
  fault_offset_ = offset;
  fault_length_ = length;
}

void TestDevice::ClearFault() {
  std::lock_guard<std::mutex> lock(mu_);
  fault_kind_ = -1;
  fault_count_ = 0;
}

void TestDevice::Hold(Kind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_kind_ = kind;
}

bool TestDevice::WaitHeld(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return held_ >= n; });
}

void TestDevice::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  // No Kind is -1, so every parked call's predicate turns true.
  hold_kind_ = -1;
  cv_.notify_all();
}

bool TestDevice::WaitQuiet(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return running_ == 0; });
}

}  // namespace qm::blockdev
