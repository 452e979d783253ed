// Operation counters, the code table and the statistics texts.

#include "QuillmereNTFSModule/ntfs_counters.h"

#include <atomic>
#include <cassert>
#include <new>

#include "platform/errno/qerrno.h"

namespace qm::module {

// Keeps the two fixed tables of operation names and error codes and turns their counters into
// text. A name is looked up by linear search, and its position is the index into the raw counter
// table or into g_codes, so the order of both arrays is part of the format. Operation counts
// belong to one NTFSCounters object, while code counts are shared by the whole process. The texts
// load one value after another, so counts made meanwhile may show in some lines and not in others.
const char* const kSlotNames[kSlotCount] = {
    "probe",  "load",    "unload",   "activate", "deactivate", "mount",      "unmount",     "sync",
    "statfs", "getattr", "lookup",   "enumerate", "readlink",  "xattr",      "read",        "reclaim",
    "create", "symlink", "link",     "remove",   "rename",     "setattr",    "write",       "check",
    "format", "blockmap", "completeIO", "lookup_miss", "sync_nowait", "sync_flush",
};

// Position i here belongs to g_codes[i], and codeStatisticsText prints in this order. A new code
// also needs kCodeCount raised.
const char* const kCodes[kCodeCount] = {
    "MD-F101", "MD-F102", "MD-F106", "MD-F111", "MD-F112", "MD-F122", "MD-F131",
    "MD-F132", "MD-F134", "MD-F136", "MD-F137", "MD-F138", "MD-F139", "MD-F140",
    "MD-F148", "MD-F149", "MD-F150", "MD-F151", "MD-F152",
};

namespace {

// Constant-initialised, so concurrent first uses are safe; never freed.
std::atomic<uint64_t> g_codes[kCodeCount];

int CodeIndex(std::string_view code) {
  for (int i = 0; i < kCodeCount; i++) {
    if (code == kCodes[i]) return i;
  }
  return -1;
}

// Slots whose times are never shown: probe, load, unload, check, format.
bool Untimed(int slot) { return slot < 3 || slot == 23 || slot == 24; }

}  // namespace

uint64_t ModuleClockNanos() { return qntfs_uptime_ns(); }

int SlotIndex(std::string_view name) {
  for (int i = 0; i < kSlotCount; i++) {
    if (name == kSlotNames[i]) return i;
  }
  return -1;
}

// When creation fails the constructor throws, so no object exists with a null table and the
// destructor does not run.
NTFSCounters::NTFSCounters() : raw_(qntfs_counters_create()) {
  if (!raw_) throw std::bad_alloc();
}

NTFSCounters::~NTFSCounters() { qntfs_counters_destroy(raw_); }

void NTFSCounters::count(std::string_view slot) {
  int i = SlotIndex(slot);
  assert(i >= 0 && "not an operation slot");
  if (i >= 0) qntfs_count(raw_, static_cast<uint32_t>(i));
}

void NTFSCounters::time(std::string_view slot, uint64_t since) {
  int i = SlotIndex(slot);
  assert(i >= 0 && "not an operation slot");
  if (i < 0) return;
  uint64_t now = ModuleClockNanos();
  // The difference is unsigned, so a start later than now is recorded as 0: since 500 and now 400
  // would otherwise wrap to a huge time.
  qntfs_count_time(raw_, static_cast<uint32_t>(i), now > since ? now - since : 0);
}

std::string NTFSCounters::statisticsText() const {
  std::string out;
  for (int i = 0; i < kSlotCount; i++) {
    const uint32_t s = static_cast<uint32_t>(i);
    const uint64_t n = qntfs_count_get(raw_, s);
    out += kSlotNames[i];
    out += ' ' + std::to_string(n) + '\n';
    if (n != 0 && !Untimed(i)) {
      out += std::string(kSlotNames[i]) + "_ns " + std::to_string(qntfs_count_ns(raw_, s)) + '\n';
      out += std::string(kSlotNames[i]) + "_max_ns " + std::to_string(qntfs_count_max_ns(raw_, s)) + '\n';
    }
  }
  // Slots 28 and 29 were already printed above as sync_nowait and sync_flush; 30 and 31 lie past
  // kSlotCount, so the loop does not reach them and they appear only here.
  out += "prefetch_calls " + std::to_string(qntfs_count_get(raw_, 28));
  out += "\nprefetch_records " + std::to_string(qntfs_count_get(raw_, 29));
  out += "\nprefetch_reads " + std::to_string(qntfs_count_get(raw_, 30));
  out += "\nprefetch_ns " + std::to_string(qntfs_count_get(raw_, 31));
  out += "\n";
  return out;
}

void countCode(std::string_view code) {
  int i = CodeIndex(code);
  if (i >= 0) g_codes[i].fetch_add(1, std::memory_order_relaxed);
}

// Maps an errno to its code and counts it through the overload above. EPERM and EACCES share one
// counter, so the statistics cannot tell them apart.
void countCode(int posix_error) {
  switch (posix_error) {
    case Q_EPERM:
    case Q_EACCES: countCode("MD-F134"); break;
    case Q_EIO: countCode("MD-F112"); break;
    case Q_ENOSPC: countCode("MD-F132"); break;
    case Q_ENOTSUP: countCode("MD-F149"); break;
    default: break;
  }
}

// An unknown code gives 0, the same answer as a known code that has not been counted yet.
uint64_t codeCount(std::string_view code) {
  int i = CodeIndex(code);
  return i >= 0 ? g_codes[i].load(std::memory_order_relaxed) : 0;
}

std::string codeStatisticsText() {
  std::string out;
  for (int i = 0; i < kCodeCount; i++) {
    out += "code_";
    out += kCodes[i];
    out += ' ' + std::to_string(g_codes[i].load(std::memory_order_relaxed)) + '\n';
  }
  return out;
}

}  // namespace qm::module
