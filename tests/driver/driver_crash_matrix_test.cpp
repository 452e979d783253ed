// The journal's crash matrix: workloads run on read-write mounts over a
// crash device, at each journal level, with the power cut at chosen points
// (a flush, with everything unflushed lost; a write, with every write before
// it kept; a write torn at sector boundaries).  Each cut leaves an image that
// is judged from outside, as a user's disk would be after a power loss:
//
//   1. ntfs-3g's ntfsrecover parses the log and lists its transactions;
//   2. while the log is in use, ntfs-3g does not mount the volume writable;
//   3. our checker replays the log and repairs (fsck_quillmere -y), then
//      finds the volume consistent (fsck_quillmere -n -f);
//   4. every file whose fsync answered 0 reads back its bytes, and every
//      name removed or renamed away before an fsync that answered 0 stays
//      away (fsync here is the module's: the volume-wide commit);
//   5. ntfs-3g mounts the volume read-write and writes to it.
//
// The workloads: create/write/unlink churn, large writes each followed by
// an fsync, a directory of 10,000 entries, renames across directories.
// Cut points come from a first run of the same workload without a cut,
// which counts its flushes and writes.  The counts differ from run to run,
// and the more so under load (the 10,000-entry directory at level 127 made
// 424 to 636 flushes and 2,048 to 2,508 writes on a quiet machine, about
// twice as many with every processor busy): the log thread's timer, the
// write gatherer's batching and the device workers decide when and in what
// pieces the writes reach the device.  So a cut named by its number falls
// on another write in another run; keep the image of a failing cut
// (QM_CRASH_KEEP) to look at it again.
//
// The default run (CI) takes a fixed small sample of the matrix.  The whole
// sweep runs by hand:
//
//   QM_CRASH_SWEEP=1 build/asan/tests/driver/driver_crash_matrix_test
//
// every flush of the short workloads, an even sample of flushes, write
// prefixes and torn writes on all of them, and prints the counts (cuts
// tried, cuts recovered, failures by kind) per workload and level and in
// total.  gtest's filter picks workloads and levels
// (--gtest_filter='*Churn_L2047*'); QM_CRASH_CUT=flush:17 (or prefix:N,
// torn:N) runs one cut, and QM_CRASH_KEEP=DIR keeps each cut's image there.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kshim_testing.h"
#include "kvfs/kvfs_fileops.h"
#include "kvfs/kvfs_host.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/testing/crash_device.h"
#include "platform/errno/qerrno.h"
#include "tests/driver/kvfs_rw_fixture.h"
#include "tests/support/test_support.h"

namespace {

using qm::blockdev::CrashDevice;
using qm::blockdev::CrashPolicy;
using qm::blockdev::MemoryDevice;
using qm::testing::CrashSweep;
using qm::testing::RunCommand;
using qm::testing::Sha256Hex;
using qm::testing::TempDir;

constexpr uint64_t kVolumeSize = 64ull << 20;

// Deterministic bytes: differ by seed and position.
std::string Pattern(uint64_t length, uint64_t seed) {
  std::string s(length, '\0');
  for (uint64_t i = 0; i < length; i++) s[i] = static_cast<char>((seed * 151 + i * 13 + (i >> 11)) & 0xFF);
  return s;
}

// ---- what a workload was promised ------------------------------------------------------------

// The names and bytes that must survive a cut: a change is staged when it
// is made and promised once an fsync after it answered 0.  A change to a
// promised name takes the promise back until the next fsync.
class Promises {
 public:
  void Wrote(const std::string& path, const std::string& bytes) {
    Forget(path);
    staged_[path] = Sha256Hex(bytes);
  }
  void Removed(const std::string& path) {
    Forget(path);
    staged_gone_.insert(path);
  }
  // A file or a whole directory moved; what is known of it moves along.
  void Renamed(const std::string& from, const std::string& to) {
    Forget(to);
    for (auto* m : {&kept_, &staged_}) {
      std::map<std::string, std::string> moved;
      for (auto it = m->begin(); it != m->end();) {
        if (it->first == from || it->first.rfind(from + "/", 0) == 0) {
          moved[to + it->first.substr(from.size())] = it->second;
          it = m->erase(it);
        } else {
          ++it;
        }
      }
      for (auto& [p, sha] : moved) staged_[p] = sha;
    }
    staged_gone_.insert(from);
  }
  void Synced() {
    for (auto& [p, sha] : staged_) {
      kept_[p] = sha;
      gone_.erase(p);
    }
    for (const std::string& p : staged_gone_) {
      if (staged_.count(p) == 0) gone_.insert(p);
    }
    staged_.clear();
    staged_gone_.clear();
  }
  const std::map<std::string, std::string>& kept() const { return kept_; }
  const std::set<std::string>& gone() const { return gone_; }

 private:
  void Forget(const std::string& path) {
    kept_.erase(path);
    staged_.erase(path);
    gone_.erase(path);
    staged_gone_.erase(path);
  }
  std::map<std::string, std::string> kept_, staged_;  // path -> SHA-256 of the bytes
  std::set<std::string> gone_, staged_gone_;
};

// ---- workloads -------------------------------------------------------------------------------

// One run of a workload on a mounted volume.  Every call answers whether
// the workload may go on: an error after the power was cut ends it
// quietly; an error before is a fault of its own (`error`).
class Session {
 public:
  Session(kvfs* h, CrashDevice* dev, Promises* promises) : h_(h), dev_(dev), promises_(promises) {}

  bool Mkdir(const std::string& path) {
    vnode* dvp = nullptr;
    vnode* vp = nullptr;
    bool ok = Ok(kvfs_namei(h_, Parent(path).c_str(), &dvp), "namei", path) &&
              Ok(kvfs_mkdir(dvp, Name(path).c_str(), 0755, &vp), "mkdir", path);
    kvfs_put(vp);
    kvfs_put(dvp);
    return ok;
  }
  // Creates `path` and writes `bytes` in pieces of `piece` bytes.
  bool WriteFile(const std::string& path, const std::string& bytes, uint64_t piece = 1 << 16) {
    vnode* dvp = nullptr;
    vnode* vp = nullptr;
    bool ok = Ok(kvfs_namei(h_, Parent(path).c_str(), &dvp), "namei", path) &&
              Ok(kvfs_create(dvp, Name(path).c_str(), 0644, &vp), "create", path);
    for (uint64_t at = 0; ok && at < bytes.size(); at += piece) {
      const uint64_t n = std::min<uint64_t>(piece, bytes.size() - at);
      ok = Ok(kvfs_write(vp, at, bytes.data() + at, n, 0), "write", path);
    }
    kvfs_put(vp);
    kvfs_put(dvp);
    if (ok) promises_->Wrote(path, bytes);
    return ok;
  }
  // Writes `bytes` at `offset` into an existing file whose whole content
  // (after the write) is `content`.
  bool Overwrite(const std::string& path, uint64_t offset, const std::string& bytes, const std::string& content) {
    vnode* vp = nullptr;
    bool ok = Ok(kvfs_namei(h_, path.c_str(), &vp), "namei", path) &&
              Ok(kvfs_write(vp, offset, bytes.data(), bytes.size(), 0), "write", path);
    kvfs_put(vp);
    // Staged even when the write failed half way: the old promise is gone.
    promises_->Wrote(path, content);
    return ok;
  }
  bool Remove(const std::string& path) {
    vnode* dvp = nullptr;
    bool ok = Ok(kvfs_namei(h_, Parent(path).c_str(), &dvp), "namei", path);
    const int rc = ok ? kvfs_remove(dvp, Name(path).c_str()) : 0;
    kvfs_put(dvp);
    promises_->Removed(path);
    return ok && Ok(rc, "remove", path);
  }
  bool Rename(const std::string& from, const std::string& to) {
    vnode* fdvp = nullptr;
    vnode* tdvp = nullptr;
    bool ok = Ok(kvfs_namei(h_, Parent(from).c_str(), &fdvp), "namei", from) &&
              Ok(kvfs_namei(h_, Parent(to).c_str(), &tdvp), "namei", to);
    const int rc = ok ? kvfs_rename(fdvp, Name(from).c_str(), tdvp, Name(to).c_str()) : 0;
    kvfs_put(tdvp);
    kvfs_put(fdvp);
    if (ok) promises_->Renamed(from, to);
    return ok && Ok(rc, "rename", from + " -> " + to);
  }
  // The module's fsync: the volume-wide commit.
  bool Fsync() {
    const int rc = kvfs_fsync_commit(h_);
    if (!Ok(rc, "fsync", "")) return false;
    promises_->Synced();
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  static std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
  }
  static std::string Name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  bool Ok(int rc, const char* what, const std::string& path) {
    if (rc == 0) return true;
    if (!dev_->crashed() && error_.empty()) error_ = std::string(what) + " " + path + ": " + std::to_string(rc);
    return false;
  }

  kvfs* h_;
  CrashDevice* dev_;
  Promises* promises_;
  std::string error_;
};

struct Workload {
  const char* name;
  bool short_run;  // every flush is a cut in the sweep
  std::function<void(Session&)> run;
};

// Files created, written and removed, an fsync every few steps.
void Churn(Session& s) {
  if (!s.Mkdir("churn")) return;
  for (int i = 0; i < 48; i++) {
    const uint64_t size = i % 5 == 0 ? 300 + i : 1500 * static_cast<uint64_t>(1 + i % 9);
    if (!s.WriteFile("churn/f" + std::to_string(i), Pattern(size, i))) return;
    if (i % 4 == 3 && !s.Remove("churn/f" + std::to_string(i - 2))) return;
    if (i % 8 == 7 && !s.Fsync()) return;
  }
  s.Fsync();
}

// Files of several MiB, each followed by an fsync; then one rewritten in
// part.
void LargeWrites(Session& s) {
  if (!s.Mkdir("big")) return;
  std::string first;
  for (int i = 0; i < 4; i++) {
    const std::string bytes = Pattern((3ull << 20) + 4096 * i + 17, 100 + i);
    if (i == 0) first = bytes;
    if (!s.WriteFile("big/file" + std::to_string(i), bytes, 256 << 10) || !s.Fsync()) return;
  }
  const std::string patch = Pattern(1 << 20, 200);
  first.replace(512 << 10, patch.size(), patch);
  if (!s.Overwrite("big/file0", 512 << 10, patch, first)) return;
  s.Fsync();
}

// One directory grown to 10,000 empty files, an fsync every 2,500.
void BigDirectory(Session& s) {
  if (!s.Mkdir("many")) return;
  char name[32];
  for (int i = 0; i < 10000; i++) {
    std::snprintf(name, sizeof name, "many/entry-%05d", i);
    if (!s.WriteFile(name, "")) return;
    if (i % 2500 == 2499 && !s.Fsync()) return;
  }
}

// Files and a directory moved between directories, over existing names too.
void Renames(Session& s) {
  for (const char* d : {"a", "b", "c", "a/sub"}) {
    if (!s.Mkdir(d)) return;
  }
  for (int i = 0; i < 24; i++) {
    if (!s.WriteFile("a/f" + std::to_string(i), Pattern(200 + 700 * (i % 6), i))) return;
  }
  if (!s.WriteFile("a/sub/inner", Pattern(5000, 77)) || !s.WriteFile("c/g3", Pattern(100, 78)) || !s.Fsync()) return;
  for (int i = 0; i < 24; i++) {
    const std::string from = "a/f" + std::to_string(i);
    const std::string to = i % 2 == 0 ? "b/f" + std::to_string(i) : "c/g" + std::to_string(i);
    if (!s.Rename(from, to)) return;
    if (i % 6 == 5 && !s.Fsync()) return;
  }
  if (!s.Rename("a/sub", "b/sub") || !s.Fsync()) return;
  if (!s.Rename("b/f0", "c/f0") || !s.Rename("c/g5", "b/g5")) return;
  s.Fsync();
}

const Workload kWorkloads[] = {
    {"Churn", true, Churn},
    {"LargeWrites", false, LargeWrites},
    {"BigDirectory", false, BigDirectory},
    {"Renames", true, Renames},
};

const int64_t kLevels[] = {1, 3, 15, 31, 127, 2047};

// ---- cuts ------------------------------------------------------------------------------------

struct Cut {
  enum Kind { kFlush, kPrefix, kTorn } kind;
  uint64_t at;  // the flush or write number, from 1 since the device was made

  std::string Describe() const {
    static const char* names[] = {"flush", "prefix", "torn"};
    return std::string(names[kind]) + ":" + std::to_string(at);
  }
  void Arm(CrashDevice* dev) const {
    switch (kind) {
      case kFlush: dev->CrashAtFlush(at, CrashPolicy::Drop()); break;
      case kPrefix: dev->CrashAtWrite(at, CrashPolicy::KeepPrefix(SIZE_MAX)); break;
      case kTorn: dev->CrashAtWrite(at, CrashPolicy::TearLast(at)); break;
    }
  }
};

// "flush:17", "prefix:300", "torn:300"; false for anything else.
bool ParseCut(const std::string& text, Cut* out) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = text.substr(0, colon);
  const uint64_t at = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
  if (at == 0) return false;
  if (kind == "flush") *out = {Cut::kFlush, at};
  else if (kind == "prefix") *out = {Cut::kPrefix, at};
  else if (kind == "torn") *out = {Cut::kTorn, at};
  else return false;
  return true;
}

// `count` numbers spread evenly over 1..n (all of them when n <= count).
std::vector<uint64_t> Spread(uint64_t n, uint64_t count) {
  std::vector<uint64_t> out;
  if (n == 0) return out;
  if (n <= count) {
    for (uint64_t i = 1; i <= n; i++) out.push_back(i);
    return out;
  }
  for (uint64_t i = 0; i < count; i++) out.push_back(1 + (n - 1) * (2 * i + 1) / (2 * count));
  return out;
}

// The fixed sample of the default run: a cut placed at a fraction of the
// workload's flushes or writes, so that it stays inside the run as the
// driver changes.  Every workload meets every level and each kind of cut.
struct SampleCut {
  const char* workload;
  int64_t level;
  Cut::Kind kind;
  double where;  // 0 <= where < 1; 0 is the first
};
const SampleCut kSample[] = {
    // The first flush: the dirty bit of the first change, whose failure
    // left record allocation reading the MFT bitmap under its own lock.
    {"Churn", 1, Cut::kFlush, 0.0},
    {"Churn", 1, Cut::kPrefix, 0.4},          {"Churn", 3, Cut::kTorn, 0.8},
    {"Churn", 15, Cut::kFlush, 0.6},          {"Churn", 31, Cut::kTorn, 0.3},
    {"Churn", 127, Cut::kPrefix, 0.55},       {"Churn", 2047, Cut::kFlush, 0.5},
    {"Churn", 2047, Cut::kTorn, 0.7},         {"Renames", 1, Cut::kFlush, 0.5},
    {"Renames", 3, Cut::kTorn, 0.5},          {"Renames", 15, Cut::kTorn, 0.4},
    {"Renames", 31, Cut::kTorn, 0.6},         {"Renames", 127, Cut::kFlush, 0.4},
    {"Renames", 2047, Cut::kPrefix, 0.8},     {"LargeWrites", 1, Cut::kTorn, 0.45},
    {"LargeWrites", 3, Cut::kFlush, 0.35},    {"LargeWrites", 15, Cut::kFlush, 0.7},
    {"LargeWrites", 31, Cut::kPrefix, 0.3},   {"LargeWrites", 127, Cut::kFlush, 0.5},
    {"LargeWrites", 2047, Cut::kTorn, 0.6},   {"BigDirectory", 1, Cut::kTorn, 0.7},
    {"BigDirectory", 3, Cut::kFlush, 0.3},    {"BigDirectory", 15, Cut::kPrefix, 0.8},
    {"BigDirectory", 31, Cut::kFlush, 0.5},   {"BigDirectory", 127, Cut::kTorn, 0.4},
    {"BigDirectory", 2047, Cut::kPrefix, 0.5},
};

// ---- judging an image ------------------------------------------------------------------------

// Ways a cut can fail, in the order the checks run.
enum FailureKind {
  kWorkloadError,    // an operation failed before the cut
  kPoisoned,         // the driver met a fatal (a broken invariant) and poisoned the volume
  kLogUnparsed,      // ntfsrecover cannot read the log's restart areas and records
  kRecoverSyncFailed,  // ntfsrecover's replay of a log in use (simulated) fails
  kWritableInUse,    // ntfs-3g mounted the volume writable while the log is in use
  kReplayFailed,     // fsck_quillmere -y failed (exit 8)
  kInconsistent,     // fsck_quillmere -n -f finds problems after the repair
  kUnreadable,       // our driver cannot mount the repaired volume
  kFsyncLost,        // a file promised by an fsync is missing or differs
  kUnlinkUndone,     // a name removed before an fsync is back
  kNtfs3gRefused,    // ntfs-3g does not mount the repaired volume read-write
  kFailureKinds,
};
const char* const kFailureNames[kFailureKinds] = {
    "workload-error", "poisoned",   "log-unparsed",  "ntfsrecover-sync", "writable-in-use", "replay-failed",
    "inconsistent",   "unreadable", "fsync-lost",    "unlink-undone",    "ntfs-3g-refused",
};

// Failures the matrix meets today that are understood: each row says why;
// the first row that covers a failure is the one counted.
// A failure that a row covers is counted as expected and printed with the
// counts, never skipped; any other failure fails the test.  Rows say which
// levels they cover by the log's in-use bit: levels 31 and up mark the log
// in use so that a cut is replayed; levels 1, 3 and 15 never do.
constexpr uint32_t kInUseLevels = 0x1;  // levels with bit 0x10
constexpr uint32_t kOtherLevels = 0x2;
struct KnownFailure {
  uint32_t levels;      // kInUseLevels, kOtherLevels or both
  uint32_t cuts;        // bits 1 << Cut::Kind
  std::vector<FailureKind> kinds;
  const char* detail;   // a part of the failure's text; "" = any
  const char* why;
};
constexpr uint32_t kAnyCut = 0x7;
constexpr uint32_t kTornCut = 1u << Cut::kTorn;

const KnownFailure kKnownFailures[] = {
    {kOtherLevels, kTornCut, {kFsyncLost, kUnlinkUndone, kInconsistent, kUnreadable, kNtfs3gRefused}, "",
     "no log is replayed at this level: a torn record or index block (holding names made durable by an "
     "earlier fsync) has nothing to redo it; the checker moves what it can reach to found.000"},
    // ntfsrecover's own limits, not faults of the log: its simulated replay
    // walks back from the newest record and stops at shapes that the log
    // format prescribes and at a torn log page (logfile_interop_test,
    // RecoverReplaysLogsInUseExceptFiveShapes, builds them and shows that
    // ntfsrecover replays every other log in use of ours).  Our checker's
    // replay is the judge of these logs.
    {kInUseLevels, kAnyCut, {kRecoverSyncFailed}, "Invalid block",
     "ntfsrecover's simulated replay of a log that never wrapped, replayed from its first record page, steps "
     "back into the file's last page, which was never written; or it meets the tail copy that a cut tore "
     "(a reader that ranks the two tail copies takes the other one)"},
    {kInUseLevels, kAnyCut, {kRecoverSyncFailed}, "Could not wraparound",
     "ntfsrecover's simulated replay of a log whose newest page, kept in a tail copy, begins with the end of a "
     "record that began two pages before steps back from the tail copy's own place instead of its home"},
    {kInUseLevels, kAnyCut, {kRecoverSyncFailed}, "Could not recover, stopping at block",
     "ntfsrecover's simulated replay starts from the newest tail copy of a commit whose first page, held back "
     "to be written last, never reached the disk (the cut fell among the pages written behind it) and cannot "
     "step back from it; our reader ends the log before that commit, which was never complete"},
    {kInUseLevels, kTornCut, {kRecoverSyncFailed, kLogUnparsed}, "killed by signal",
     "ntfsrecover dies of a signal (and may print nothing) reading a log whose newest tail copy the cut tore; "
     "its listing (-t) does so on such a log after \"Could not read block 2\", where our reader ends the log "
     "at the other tail copy"},
    {kInUseLevels, kAnyCut, {kRecoverSyncFailed}, "Overlapping backward action",
     "ntfsrecover's simulated replay plays nothing when the record it syncs from, the checkpoint, begins at "
     "the end of the newest page and continues into the next one (seen at flush cuts of the 10,000-entry "
     "directory at level 31: the 104-byte checkpoint record at 0xfa8 or 0xfc0 of a 4 KiB page); our checker "
     "reads that record whole and replays from it, and every other judge of such a cut passes"},
    {kInUseLevels, kTornCut, {kRecoverSyncFailed}, "searchlikely() used for syncing",
     "ntfsrecover's simulated replay cannot step back over a torn home page that the newest tail copy "
     "follows (the cut tore a write of several log pages, whose order within a flush is free); a replay "
     "that reads forward by LSN ends the log there"},
    {kInUseLevels, kTornCut, {kRecoverSyncFailed}, "Could not read block",
     "the same torn write seen from a later page: ntfsrecover's simulated replay starts from the newest tail "
     "copy, steps back into the home pages the cut tore (their update sequence numbers do not match) and "
     "stops with nothing played (seen once in 96 runs of the 10,000-entry directory at level 127 at load "
     "15-21: \"Could not read block 401\"); our checker ends the log at the torn page and replays the rest"},
};

// What ntfsrecover's simulated replay says when it played actions forward
// and one of them failed; its reason lines ("** ...") come before it.
constexpr char kSyncActionFailed[] = "Syncing actions failed";

// The row that covers a failure, or null.  Every row for ntfsrecover's
// simulated replay is a limit of its backward walk, which stops before any
// action is played: an action that failed while it played them is never
// one of them, whatever its reason lines name.
const KnownFailure* Known(int64_t level, const Cut& cut, FailureKind kind, const std::string& detail) {
  if (kind == kRecoverSyncFailed && detail.find(kSyncActionFailed) != std::string::npos) return nullptr;
  for (const KnownFailure& k : kKnownFailures) {
    if ((k.levels & ((level & 0x10) != 0 ? kInUseLevels : kOtherLevels)) == 0) continue;
    if ((k.cuts & (1u << cut.kind)) == 0) continue;
    if (std::find(k.kinds.begin(), k.kinds.end(), kind) == k.kinds.end()) continue;
    if (*k.detail != '\0' && detail.find(k.detail) == std::string::npos) continue;
    return &k;
  }
  return nullptr;
}

struct Verdict {
  std::vector<std::pair<FailureKind, std::string>> failures;
  void Fail(FailureKind kind, const std::string& detail) { failures.emplace_back(kind, detail); }
};

// The first lines of a tool's output, for a failure's detail.
std::string Head(const std::string& text, size_t lines = 12) {
  size_t end = 0;
  for (size_t i = 0; i < lines; i++) {
    end = text.find('\n', end);
    if (end == std::string::npos) return text;
    end++;
  }
  return text.substr(0, end) + "...\n";
}

// The last `lines` lines of a tool's output.
std::string Tail(const std::string& text, size_t lines = 1) {
  size_t end = text.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  size_t start = end;
  for (size_t n = 0; n < lines; n++) {
    start = start == 0 ? std::string::npos : text.rfind('\n', start - 1);
    if (start == std::string::npos) break;
  }
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, end + 1 - from);
}

// The complaint of ntfsrecover's simulated replay (-n) in its standard
// output: the last two lines (the reason, then "Sync simulation failed after
// playing N actions"), and when an action failed while it played them, the
// reason lines before its "Syncing actions failed" too (which action, on
// which block, and why), so that the failure says what to look at.
std::string SyncComplaint(const std::string& out) {
  std::string complaint = Tail(out, 2);
  if (complaint.find(kSyncActionFailed) == std::string::npos) return complaint;
  const size_t at = out.rfind(kSyncActionFailed);
  size_t from = out.rfind('\n', at);  // the end of the line before
  for (int lines = 0; lines < 4 && from != std::string::npos && from > 0; lines++) {
    const size_t start = out.rfind('\n', from - 1);
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    if (out.compare(begin, 3, "** ") != 0) break;
    complaint = out.substr(begin, from - begin) + "\n" + complaint;
    from = start;
  }
  return complaint;
}

// ", killed by signal N" when a tool died of a signal (it may print nothing
// at all then), else nothing.
std::string Killed(const qm::testing::CommandResult& r) {
  return r.exit_code > 128 ? ", killed by signal " + std::to_string(r.exit_code - 128) : "";
}

// ntfs-3g mounts `img` read-write at a fresh directory under `tmp`: whether
// it could write a file there.  "norecover": by default ntfs-3g empties a
// log that is in use and mounts all the same, dropping what the log holds;
// with it, ntfs-3g falls back to a read-only mount instead.  The mount is
// gone (and ntfs-3g has written the rest of the volume) when this answers.
bool Ntfs3gWrites(const std::string& img, const TempDir& tmp, std::string* why) {
  const std::string mnt = tmp.Join("ntfs-3g");
  mkdir(mnt.c_str(), 0700);
  auto mount = RunCommand({"ntfs-3g", "-o", "rw,norecover", img, mnt});
  if (mount.exit_code != 0) {
    *why = "ntfs-3g exit " + std::to_string(mount.exit_code) + ": " + Head(mount.err, 4);
    return false;
  }
  bool wrote = false;
  {
    std::ofstream out(mnt + "/written-by-ntfs-3g");
    out << "after the cut\n";
    out.close();
    wrote = out.good();
  }
  if (!wrote) *why = "ntfs-3g mounted it, but not writable: " + Head(mount.err, 4);
  RunCommand({"umount", mnt});
  for (int i = 0; i < 500 && qm::testing::ReadFile("/proc/mounts").find(" " + mnt + " ") != std::string::npos; i++) {
    usleep(10000);
  }
  for (int i = 0; i < 500 && RunCommand({"fuser", "-s", img}).exit_code == 0; i++) usleep(10000);
  return wrote;
}

// The log state our checker reads ("clean", "empty", "in use", ...).
std::string LogState(const std::string& img) {
  auto q = RunCommand({FSCK_QUILLMERE_BIN, "-W", img});
  const std::string tag = "** $LogFile: ";
  const size_t at = q.out.find(tag);
  if (at == std::string::npos) return "?";
  const size_t end = q.out.find('\n', at);
  std::string state = q.out.substr(at + tag.size(), end - at - tag.size());
  if (!state.empty() && state.back() == '.') state.pop_back();
  return state;
}

// A log whose state says nothing to replay: ntfs-3g and Windows may use the
// volume as it is.
bool LogAtRest(const std::string& state) { return state.rfind("clean", 0) == 0 || state == "empty"; }

// ---- the matrix ------------------------------------------------------------------------------

struct Counts {
  uint64_t tried = 0, recovered = 0, torn = 0, in_use = 0, volume_refused = 0;
  uint64_t failures[kFailureKinds] = {};
  uint64_t expected[kFailureKinds] = {};

  void Add(const Counts& o) {
    tried += o.tried;
    recovered += o.recovered;
    torn += o.torn;
    in_use += o.in_use;
    volume_refused += o.volume_refused;
    for (int k = 0; k < kFailureKinds; k++) {
      failures[k] += o.failures[k];
      expected[k] += o.expected[k];
    }
  }
  std::string Describe() const {
    std::ostringstream s;
    s << "cuts tried " << tried << ", recovered " << recovered << " (log in use at " << in_use << ", torn writes "
      << torn << ", volume refused by ntfsrecover " << volume_refused << ")";
    for (int k = 0; k < kFailureKinds; k++) {
      if (failures[k] + expected[k] == 0) continue;
      s << "; " << kFailureNames[k] << " " << failures[k] + expected[k];
      if (expected[k] != 0) s << " (expected " << expected[k] << ")";
    }
    return s.str();
  }
};

struct MatrixTotals {
  Counts counts;
  std::set<const KnownFailure*> rows_met;
};
MatrixTotals& Totals() {
  static MatrixTotals totals;
  return totals;
}

// Prints the sweep's totals once every test has run.
class TotalsPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    if (Totals().counts.tried == 0) return;
    std::printf("crash matrix total: %s\n", Totals().counts.Describe().c_str());
    for (const KnownFailure* k : Totals().rows_met) std::printf("  expected: %s\n", k->why);
  }
};
[[maybe_unused]] const auto* const kTotalsPrinter = ::testing::AddGlobalTestEnvironment(new TotalsPrinter);

struct Combo {
  const Workload* workload;
  int64_t level;
};
void PrintTo(const Combo& c, std::ostream* os) { *os << c.workload->name << " at level " << c.level; }

std::vector<Combo> Combos() {
  std::vector<Combo> out;
  for (const Workload& w : kWorkloads) {
    for (int64_t level : kLevels) {
      bool sampled = CrashSweep();
      for (const SampleCut& s : kSample) sampled |= w.name == std::string(s.workload) && s.level == level;
      if (sampled) out.push_back({&w, level});
    }
  }
  return out;
}

class CrashMatrixTest : public KvfsJournalFixture, public ::testing::WithParamInterface<Combo> {
 protected:
  void SetUp() override {
    KvfsJournalFixture::SetUp();
    SaveTunables({"journal", "journal_period_ms"});
    SetTunable("journal", GetParam().level);
    // Commits follow the changes at once, so that even a short workload
    // leaves transactions in the log to replay.
    SetTunable("journal_period_ms", 0);
    base_ = std::make_unique<MemoryDevice>(kVolumeSize);
    auto host = kshim_test::HostFor(base_.get());
    ASSERT_EQ(0, kvfs_format_host(&host, "Crash", 4096, 0));
  }
  // Runs the workload on a copy of the base volume; `cut` (or none) armed
  // on the crash device.  Leaves the media in *media and answers the
  // device's counts through *flushes and *writes.  *error: an operation
  // that failed before the cut; *fatal: the fatal that poisoned the volume
  // (a failing device must give EIO answers, never a broken invariant).
  void RunOnce(const Cut* cut, MemoryDevice* media, Promises* promises, std::string* error, std::string* fatal,
               uint64_t* flushes, uint64_t* writes, bool* torn) {
    std::memcpy(media->data(), base_->data(), kVolumeSize);
    CrashDevice dev(media);
    if (cut != nullptr) cut->Arm(&dev);
    // A volume left poisoned is abandoned, not unmounted; what of it still
    // runs meets a shut gate, not this device gone with the frame.
    kshim_test::GatedHost host(&dev);
    const int rc = kvfs_mount_host(host.host(), "crash", 1, &h_);
    if (rc != 0) {
      if (!dev.crashed()) *error = "mount: " + std::to_string(rc);
      h_ = nullptr;
    } else {
      Session s(h_, &dev, promises);
      GetParam().workload->run(s);
      *error = s.error();
      const int u = kvfs_unmount(h_, 0);
      if (u == 0) h_ = nullptr;
      if (u != 0 && !dev.crashed() && error->empty()) *error = "unmount: " + std::to_string(u);
    }
    if (kvfs_poisoned()) *fatal = kvfs_fatal_reason();
    if (rc != 0 || h_ != nullptr) {
      h_ = nullptr;
      host.Shut();
      ResetAfterFailedMount();
    }
    // A cut past the end of this run: the power goes after the unmount.
    dev.Crash(CrashPolicy::Drop());
    *flushes = dev.flushes();
    *writes = dev.writes();
    *torn = dev.report().torn;
  }

  static void ResetAfterFailedMount() {
    kshim_fatal_test_reset();
    kvfs_host_test_reset();
  }

  // Runs one cut and judges the image it leaves.
  Verdict RunCut(const Cut& cut, MemoryDevice* media, const TempDir& tmp, Counts* counts) {
    Verdict v;
    Promises promises;
    std::string error;
    uint64_t flushes = 0, writes = 0;
    bool torn = false;
    std::string fatal;
    RunOnce(&cut, media, &promises, &error, &fatal, &flushes, &writes, &torn);
    if (torn) counts->torn++;
    if (!error.empty()) v.Fail(kWorkloadError, error);
    if (!fatal.empty()) v.Fail(kPoisoned, fatal);

    // Every judge below reads this file: one that could not be written
    // whole (a full disk) fails here, by name, not as a broken image.
    const std::string img = tmp.Join("cut.img");
    {
      std::ofstream out(img, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(media->data()), static_cast<std::streamsize>(kVolumeSize));
      out.close();
      if (!out) {
        ADD_FAILURE() << "cannot write the image of cut " << cut.Describe() << " to " << img << ": "
                      << std::strerror(errno);
        return v;
      }
    }
    if (const char* keep = std::getenv("QM_CRASH_KEEP")) {
      qm::testing::CopySparse(img, std::string(keep) + "/" + GetParam().workload->name + "-" +
                                       std::to_string(GetParam().level) + "-" + cut.Describe() + ".img");
    }

    // The log as ntfs-3g's ntfsrecover reads it: restart areas and
    // transactions.  (Its exit status also counts every page of the log
    // that was never written, all 0xFF, as an invalid block, so it says
    // nothing here.)  ntfsrecover opens the volume through ntfs-3g's
    // library first, which refuses a volume whose MFT records the cut left
    // torn or whose mirror it left behind: such a cut is counted apart.
    auto recover = RunCommand({"ntfsrecover", "-n", "-t", img});
    const std::string listed = recover.out + recover.err;
    if (listed.find("restart 0") == std::string::npos) {
      counts->volume_refused++;
    } else if (recover.exit_code > 1 || listed.find("latest") == std::string::npos) {
      v.Fail(kLogUnparsed, "exit " + std::to_string(recover.exit_code) + Killed(recover) + ":\n" + Head(listed));
    }

    const std::string state = LogState(img);
    if (!LogAtRest(state) && listed.find("restart 0") != std::string::npos) {
      auto sync = RunCommand({"ntfsrecover", "-n", img});
      // Its complaint ends its output; what it says on standard error (a
      // torn restart page, the other one used) follows, so that it never
      // hides the complaint.
      if (sync.exit_code != 0) {
        std::string detail = SyncComplaint(sync.out);
        // Its quiet output may name no cause ("** ...") when the replay
        // played nothing; the verbose one says where it stopped.
        if (detail.find("after playing 0 actions") != std::string::npos &&
            detail.find("** ") == std::string::npos) {
          detail = Tail(RunCommand({"ntfsrecover", "-n", "-v", img}).out, 3);
        }
        if (!sync.err.empty()) detail += "\n" + Tail(sync.err, 2);
        detail += Killed(sync);
        if (detail.empty()) detail = "exit " + std::to_string(sync.exit_code) + " without a word";
        v.Fail(kRecoverSyncFailed, detail);
      }
    }
    if (!LogAtRest(state)) {
      // On a copy: a mount that should have been refused may change it.
      counts->in_use++;
      const std::string copy = tmp.Join("in-use.img");
      qm::testing::CopySparse(img, copy);
      std::string why;
      if (Ntfs3gWrites(copy, tmp, &why)) v.Fail(kWritableInUse, "log state " + state);
      std::remove(copy.c_str());
    }

    const std::string as_cut = tmp.Join("as-cut.img");
    qm::testing::CopySparse(img, as_cut);
    auto repair = RunCommand({FSCK_QUILLMERE_BIN, "-y", img});
    if (repair.exit_code != 0 && repair.exit_code != 4) {
      v.Fail(kReplayFailed, "exit " + std::to_string(repair.exit_code) + ":\n" + Head(repair.out + repair.err));
    }
    auto check = RunCommand({FSCK_QUILLMERE_BIN, "-n", "-f", img});
    if (check.exit_code != 0) {
      v.Fail(kInconsistent, "exit " + std::to_string(check.exit_code) + " after -y (exit " +
                                std::to_string(repair.exit_code) + "):\n" + Head(check.out, 30));
    }

    JudgePromises(img, as_cut, promises, &v);
    std::remove(as_cut.c_str());

    std::string why;
    if (!Ntfs3gWrites(img, tmp, &why)) v.Fail(kNtfs3gRefused, why);
    return v;
  }

  // What our driver, mounted read-only on `img`, finds of the promised files
  // and names: one line per promise broken ("path: why"), split into lost
  // files and names back.  False when it cannot mount the image.
  static bool ReadPromises(const std::string& img, const Promises& promises, std::vector<std::string>* lost,
                           std::vector<std::string>* back) {
    kvfs* h = nullptr;
    if (kvfs_mount(img.c_str(), 0, &h) != 0) {
      ResetAfterFailedMount();
      return false;
    }
    for (const auto& [path, sha] : promises.kept()) {
      vnode* vp = nullptr;
      kvfs_attr a{};
      int e = kvfs_namei(h, path.c_str(), &vp);
      if (e == 0) e = kvfs_getattr(vp, &a);
      std::string bytes(e == 0 ? a.size : 0, '\0');
      uint64_t done = 0;
      if (e == 0 && !bytes.empty()) e = kvfs_read(vp, 0, bytes.data(), bytes.size(), &done);
      kvfs_put(vp);
      if (e != 0) {
        lost->push_back(path + ": " + std::to_string(e));
      } else if (done != bytes.size() || Sha256Hex(bytes) != sha) {
        lost->push_back(path + ": other bytes (" + std::to_string(a.size) + " bytes)");
      }
    }
    for (const std::string& path : promises.gone()) {
      vnode* vp = nullptr;
      const int e = kvfs_namei(h, path.c_str(), &vp);
      kvfs_put(vp);
      if (e != Q_ENOENT) back->push_back(path + ": lookup " + std::to_string(e));
    }
    if (kvfs_unmount(h, 0) != 0) ResetAfterFailedMount();
    return true;
  }

  // The promises on the repaired image; a broken one is looked up on the
  // image as the cut left it too, which tells a change that never reached
  // the disk from one the replay took back.
  void JudgePromises(const std::string& img, const std::string& as_cut, const Promises& promises, Verdict* v) {
    std::vector<std::string> lost, back;
    if (!ReadPromises(img, promises, &lost, &back)) {
      v->Fail(kUnreadable, "read-only mount failed");
      return;
    }
    if (lost.empty() && back.empty()) return;
    std::vector<std::string> lost_before, back_before;
    const bool read_before = ReadPromises(as_cut, promises, &lost_before, &back_before);
    auto before = [&](const std::string& line, const std::vector<std::string>& broken) {
      if (!read_before) return std::string(" (as cut: unreadable)");
      const std::string path = line.substr(0, line.find(": "));
      for (const std::string& b : broken) {
        if (b.rfind(path + ": ", 0) == 0) return " (as cut: " + b.substr(path.size() + 2) + ")";
      }
      return std::string(" (as cut: intact)");
    };
    for (const std::string& line : lost) v->Fail(kFsyncLost, line + before(line, lost_before));
    for (const std::string& line : back) v->Fail(kUnlinkUndone, line + before(line, back_before));
  }

  // The cuts of this workload and level, from a first run without a cut.
  std::vector<Cut> PlanCuts(MemoryDevice* media) {
    Promises promises;
    std::string error;
    uint64_t flushes = 0, writes = 0;
    bool torn = false;
    std::string fatal;
    RunOnce(nullptr, media, &promises, &error, &fatal, &flushes, &writes, &torn);
    EXPECT_EQ("", error) << "the run without a cut";
    EXPECT_EQ("", fatal) << "the run without a cut";
    std::printf("%s at level %lld without a cut: %llu flushes, %llu writes\n", GetParam().workload->name,
                static_cast<long long>(GetParam().level), static_cast<unsigned long long>(flushes),
                static_cast<unsigned long long>(writes));
    std::vector<Cut> cuts;
    if (const char* one = std::getenv("QM_CRASH_CUT")) {
      Cut c{};
      EXPECT_TRUE(ParseCut(one, &c)) << "QM_CRASH_CUT=" << one << ": flush:N, prefix:N or torn:N";
      cuts.push_back(c);
      return cuts;
    }
    if (!CrashSweep()) {
      for (const SampleCut& s : kSample) {
        if (GetParam().workload->name != std::string(s.workload) || s.level != GetParam().level) continue;
        const uint64_t n = s.kind == Cut::kFlush ? flushes : writes;
        cuts.push_back({s.kind, std::max<uint64_t>(1, static_cast<uint64_t>(s.where * static_cast<double>(n)))});
      }
      return cuts;
    }
    const bool short_run = GetParam().workload->short_run;
    for (uint64_t at : Spread(flushes, short_run ? flushes : 24)) cuts.push_back({Cut::kFlush, at});
    for (uint64_t at : Spread(writes, short_run ? 16 : 24)) {
      cuts.push_back({Cut::kPrefix, at});
      cuts.push_back({Cut::kTorn, at});
    }
    return cuts;
  }

  std::unique_ptr<MemoryDevice> base_;
};

TEST_P(CrashMatrixTest, EveryCutRecovers) {
  const Combo& combo = GetParam();
  auto media = std::make_unique<MemoryDevice>(kVolumeSize);
  const std::vector<Cut> cuts = PlanCuts(media.get());
  ASSERT_FALSE(cuts.empty());
  TempDir tmp;
  Counts counts;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.Describe());
    const Verdict v = RunCut(cut, media.get(), tmp, &counts);
    counts.tried++;
    if (v.failures.empty()) counts.recovered++;
    for (const auto& [kind, detail] : v.failures) {
      if (const KnownFailure* known = Known(combo.level, cut, kind, detail)) {
        Totals().rows_met.insert(known);
        counts.expected[kind]++;
        std::printf("expected: %s at level %lld, cut %s: %s: %s\n", combo.workload->name,
                    static_cast<long long>(combo.level), cut.Describe().c_str(), kFailureNames[kind],
                    Head(detail, 3).c_str());
      } else {
        counts.failures[kind]++;
        ADD_FAILURE() << combo.workload->name << " at level " << combo.level << ", cut " << cut.Describe() << ": "
                      << kFailureNames[kind] << ": " << detail;
      }
    }
  }
  std::printf("crash matrix %s at level %lld: %s\n", combo.workload->name, static_cast<long long>(combo.level),
              counts.Describe().c_str());
  Totals().counts.Add(counts);
}

std::string ComboName(const ::testing::TestParamInfo<Combo>& info) {
  return std::string(info.param.workload->name) + "_L" + std::to_string(info.param.level);
}

INSTANTIATE_TEST_SUITE_P(Matrix, CrashMatrixTest, ::testing::ValuesIn(Combos()), ComboName);

// How a failure of ntfsrecover's simulated replay is told and judged, on
// its quiet output as it ends: the limits of its backward walk (counted as
// expected) keep their last two lines; an action that failed while it
// played them brings its reason lines along and is never counted as one of
// those limits, even when a reason names a block it could not read.
TEST(CrashMatrixJudgeTest, SimulatedReplayComplaints) {
  struct Case {
    const char* name;
    const char* out;
    const char* says;     // in the complaint
    const char* omits;    // not in it ("" for nothing)
    bool expected;        // counted as a known limit at a torn cut of level 127
  };
  const Case kCases[] = {
      {"walk stopped at a tail copy",
       "* Using initial restart page, syncing from 0x4352e4, dirty\n** Could not wraparound\n"
       "* Sync simulation failed after playing 0 actions\n",
       "** Could not wraparound\n* Sync simulation failed after playing 0 actions", "syncing from", true},
      {"walk stopped after several reasons",
       "* Update sequence number 2 does not match\n** Could not read block 380\n** Bad first record at offset 0x40\n"
       "** Error : searchlikely() used for syncing\n** Could not recover, stopping at block 3\n"
       "* Sync simulation failed after playing 0 actions\n",
       "Could not recover, stopping at block 3", "Could not read block 380", true},
      {"an action failed while played",
       "* Update sequence number 2 does not match\n** Invalid protected record at 0x1e49 index 0\n"
       "** UpdateNonResidentValue (action 5) not acting on INDX\n* Syncing actions failed\n"
       "* Sync simulation failed after playing 2 actions\n",
       "** Invalid protected record at 0x1e49 index 0\n** UpdateNonResidentValue (action 5) not acting on INDX\n"
       "* Syncing actions failed\n* Sync simulation failed after playing 2 actions",
       "Update sequence number", false},
      {"an action failed on a block it could not read",
       "** Could not read block 401\n* Syncing actions failed\n* Sync simulation failed after playing 2 actions\n",
       "** Could not read block 401\n* Syncing actions failed", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string complaint = SyncComplaint(c.out);
    EXPECT_NE(complaint.find(c.says), std::string::npos) << complaint;
    if (*c.omits != '\0') {
      EXPECT_EQ(complaint.find(c.omits), std::string::npos) << complaint;
    }
    EXPECT_EQ(c.expected, Known(127, Cut{Cut::kTorn, 1}, kRecoverSyncFailed, complaint) != nullptr) << complaint;
  }
}

}  // namespace
