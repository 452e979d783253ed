// Extended attributes of the read-write volume, the statistics text and the
// control attributes.
//
// Names and values pass through to the driver unchanged.  Reading
// "qntfs.stats" answers the statistics text on every build.  On builds made
// for testing, setting one of the control names below changes a setting of
// the volume or of the engine instead of storing anything; they act only for
// a privileged caller (the superuser or the user who mounted the volume):
//
//   qntfs.lanes      0 to 16   lanes in use (0: every operation inline)
//   qntfs.koio       0 or 1    offloaded I/O allowed for new items
//   qntfs.lifsguard  0 to 2    inline-I/O check: automatic, unsafe, safe
//   qntfs.wlog       0 or 1    per-write log lines
//   qntfs.bufmax     KiB       the buffer cache's budget (at most 4 GiB)
//   qntfs.ubcmax     KiB       the page cache's budget (at most 4 GiB)
//   qntfs.fsyncfull  0 or 1    every commit a full sync
//   qntfs.dirprefetch 0 or 1   directory read-ahead of a walk
//   qntfs.k6         "kind count [limit]"  arm a fault at a device write
//                              (with a third number, the wait limit first)
//   qntfs.dio        mode      the device I/O engine's mode (0, 1, 2 or 4)
//   qntfs.awrite     0 or 1    gathered asynchronous writes
//   qntfs.diotrace   "1"       the device I/O trace on (anything else: off)
//   qntfs.namenocache "1"      name cache compatibility on (else off)
//   qntfs.awgather   ms        write gather time (at most 100000)
//   qntfs.diospin    us        the device I/O engine's spin (at most 10000)
//   qntfs.tcqos      n or 0xN  quality of service of thread calls
//   qntfs.diopassive 0 or 1    the device I/O engine's passive mode
//   qntfs.jdiag      n         the journal's diagnostic ring on (and
//                              emptied) or off; not a number counts as 0
//   qntfs.sysctl.<name>  n     the engine tunable <name>
//
// Reading qntfs.jdiag.ring.<offset> on such builds, for such a caller,
// answers up to 245760 bytes of the ring image from that decimal offset.
// Reading qntfs.sysctl.<name> answers the
// engine's sysctl leaf <name>: a number as decimal text, or the bytes its
// handler makes (the reports "journal_busy" and "journal_wal_callers" as
// text).  A name that is no leaf is an ordinary attribute.
//
// A control name with no value, a value that is not UTF-8 or (for the
// tunables) not a number is an ordinary attribute.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QuillmereNTFSModule/ntfs_glue.h"
#include "QuillmereNTFSModule/ntfs_volume.h"
#include "QuillmereNTFSModule/ntfs_write_volume.h"
#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/sysctl.h"
#include "kvfs/kpi/thread_call.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_wait.h"
#include "kvfs/kvfs_host.h"
#include "kvfs/kvfs_koio.h"
#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_xattr_names.h"
#include "platform/unicode/utf8.h"

namespace qm::module {
namespace {

constexpr int kValueReadAttempts = 4;
constexpr size_t kRingChunk = 245760;  // bytes of the ring image per read

// `raw` without blanks and line ends at either end.
std::string Trimmed(const std::string& raw) {
  size_t b = 0, e = raw.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (b < e && blank(raw[b])) ++b;
  while (e > b && blank(raw[e - 1])) --e;
  return raw.substr(b, e - b);
}

// A whole decimal number with an optional sign, trimmed of blanks and line
// ends; absent for anything else (and on overflow).
std::optional<int64_t> ParseNumber(const std::string& raw) {
  const std::string t = Trimmed(raw);
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  for (size_t j = i; j < t.size(); ++j) {
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  }
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

// The numbers of a fault-injection value: the untrimmed text split at
// spaces and line feeds, every piece that is a whole decimal number kept in
// order, the others skipped.
std::vector<int64_t> NumbersOf(const std::string& text) {
  std::vector<int64_t> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find_first_of(" \n", i);
    if (j == std::string::npos) j = text.size();
    if (j > i) {
      if (auto n = ParseNumber(text.substr(i, j - i))) out.push_back(*n);
    }
    i = j + 1;
  }
  return out;
}

// A 32-bit number written in decimal or as "0x" and hexadecimal digits,
// trimmed like ParseNumber's; absent for anything else.
std::optional<int64_t> ParseInt32OrHex(const std::string& raw) {
  const std::string t = Trimmed(raw);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    if (t.size() == 2 || t.size() > 10) return std::nullopt;
    int64_t v = 0;
    for (size_t k = 2; k < t.size(); ++k) {
      const char c = t[k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + d;
    }
    if (v > INT32_MAX) return std::nullopt;
    return v;
  }
  auto n = ParseNumber(t);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
  return n;
}

// Where the device I/O trace of this process goes: the temporary folder
// ($TMPDIR, else /tmp) and "qntfs-dio-<process id>.txt".
std::string DioTracePath() {
  std::string dir = "/tmp/";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') dir = t;
  if (dir.back() != '/') dir += '/';
  return dir + "qntfs-dio-" + std::to_string(getpid()) + ".txt";
}

void Line(std::string& out, const char* name, uint64_t v) {
  out += name;
  out += ' ';
  out += std::to_string(v);
  out += '\n';
}

// Reads a size-then-value attribute or list through `call` (null buffer
// first for the size); ERANGE means it grew in between and starts again.
template <class Call>
fskit::Result<std::vector<uint8_t>> ReadGrowing(Call call) {
  for (int attempt = 0; attempt < kValueReadAttempts; ++attempt) {
    size_t size = 0;
    if (int e = call(nullptr, 0, &size); e != 0) return DriverError(e);
    std::vector<uint8_t> buf(size == 0 ? 1 : size);
    size_t got = 0;
    int e = call(buf.data(), size, &got);
    if (e == Q_ERANGE) continue;
    if (e != 0) return DriverError(e);
    buf.resize(std::min(got, size));
    return buf;
  }
  return fskit::PosixError(Q_EAGAIN);
}

}  // namespace

std::string NTFSWriteVolume::statisticsText() {
  std::string out = counters_->statisticsText();
  static const char* const kTunables[] = {
      "journal",         "f2_deletes",       "f2_busy",          "f3_parks",
      "f3_unparks",      "f3_fails",         "c3_unlink_lost",   "c3_unlink_waits",
      "journal_free_risks", "names_queued",  "names_done",       "names_failed",
      "mft_ra_alloc",    "mft_ra_reads",     "mft_ra_bufs",      "mft_ra_aborts",
      "mft_ra_skips",    "c3_errors",        "c3_mft_ext_gone",  "journal_ckpt_errors",
      "journal_commit_errors", "vdl_sync_commits", "vdl_sync_fails", "dbg_idle_vdl_fails",
      "dbg_idle_sync_err"};
  for (const char* t : kTunables) {
    int64_t v = 0;
    if (kvfs_sysctl_get(t, &v) == 0) out += std::string("kext.") + t + " " + std::to_string(v) + "\n";
  }
  uint64_t f[7] = {};
  kvfs_fsync_counters(f);
  static const char* const kFsync[] = {"koio_sync_dones", "fsync_commits", "fsync_vdl", "fsync_fallbacks",
                                       "fsync_errors", "fsync_pushes", "fsync_full"};
  for (int i = 0; i < 7; ++i) Line(out, kFsync[i], f[i]);
  uint64_t k6[4] = {};
  kvfs_fatal_counters(k6);
  static const char* const kFatal[] = {"k6_poisoned", "k6_fatals", "k6_unwinds", "k6_parks"};
  for (int i = 0; i < 4; ++i) Line(out, kFatal[i], k6[i]);
  out += "dio_mode " + std::to_string(kvfs_dio_mode()) + "\n";
  uint64_t dio[4] = {};
  kvfs_dio_counters(dio);
  static const char* const kDio[] = {"dio_calls", "dio_slow", "dio_abandoned", "dio_spun"};
  for (int i = 0; i < 4; ++i) Line(out, kDio[i], dio[i]);
  int32_t diag[2] = {};
  kvfs_dio_diag(diag);
  char diagLine[64];
  std::snprintf(diagLine, sizeof diagLine, "dio_diag caller_qos 0x%x pool_qos 0x%x\n", static_cast<unsigned>(diag[0]),
                static_cast<unsigned>(diag[1]));
  out += diagLine;
  Line(out, "dio_direct", kvfs_dio_direct());
  Line(out, "dio_from_memory", kvfs_dio_from_memory());
  uint64_t buf[4] = {};
  kvfs_buf_stats(buf);
  static const char* const kBuf[] = {"buf_cached_bytes", "buf_clean_bytes", "buf_budget", "buf_evicted"};
  for (int i = 0; i < 4; ++i) Line(out, kBuf[i], buf[i]);
  uint64_t aw[3] = {};
  kvfs_aw_stats(aw);
  static const char* const kAw[] = {"aw_queued", "aw_calls", "aw_gather_ns"};
  for (int i = 0; i < 3; ++i) Line(out, kAw[i], aw[i]);
  uint64_t ubc[4] = {};
  kvfs_ubc_stats(ubc);
  static const char* const kUbc[] = {"ubc_cached_bytes", "ubc_clean_bytes", "ubc_budget", "ubc_evicted"};
  for (int i = 0; i < 4; ++i) Line(out, kUbc[i], ubc[i]);
  using ResultFn = int (*)(int*, char*, unsigned long);
  const std::pair<const char*, ResultFn> results[] = {{"log_prepare", kvfs_log_prepare_result},
                                                      {"deleted_premount", kvfs_deleted_result}};
  for (const auto& [name, fn] : results) {
    int rc = 0;
    char text[160] = {};
    fn(&rc, text, sizeof text);
    text[sizeof text - 1] = '\0';
    out += std::string(name) + " " + std::to_string(rc) + " " + unicode::RepairUTF8(text) + "\n";
  }
  int64_t lanes, inflightMax;
  bool koio;
  {
    std::lock_guard<std::mutex> g(laneLock_);
    lanes = laneCount_;
    inflightMax = inflightMax_;
    koio = koioFlag_;
  }
  Line(out, "lanes", static_cast<uint64_t>(lanes));
  Line(out, "lanes_inflight_max", static_cast<uint64_t>(inflightMax));
  Line(out, "koio", koio ? 1 : 0);
  Line(out, "items_live", itemCount());
  Line(out, "items_attached", attachedFileCount());
  Line(out, "records_unwritten", kvfs_records_unwritten());
  uint64_t kc[8] = {};
  kvfs_koio_counters(kc);
  static const char* const kKoio[] = {"koio_maps", "koio_write_maps", "koio_dones", "koio_grows",
                                      "koio_gaps", "koio_lags", "koio_nonres", "koio_errors"};
  for (int i = 0; i < 8; ++i) Line(out, kKoio[i], kc[i]);
  out += codeStatisticsText();
  return out;
}

bool NTFSWriteVolume::controlSet(const std::string& name, const std::vector<uint8_t>& value, int* err) {
  std::string text(value.begin(), value.end());
  if (!unicode::DecodeUTF8(text)) return false;
  auto number = ParseNumber(text);
  auto inRange = [&](int64_t lo, int64_t hi) { return number && *number >= lo && *number <= hi; };
  *err = 0;
  if (name == "qntfs.lanes") {
    if (!inRange(0, kLaneCount)) return *err = Q_EINVAL, true;
    setLaneCount(*number);
    return true;
  }
  if (name == "qntfs.koio" || name == "qntfs.wlog") {
    if (!inRange(0, 1)) return *err = Q_EINVAL, true;
    std::lock_guard<std::mutex> g(laneLock_);
    (name == "qntfs.koio" ? koioFlag_ : wlogFlag_) = *number == 1;
    return true;
  }
  if (name == "qntfs.lifsguard") {
    if (!inRange(0, 2)) return *err = Q_EINVAL, true;
    std::lock_guard<std::mutex> g(laneLock_);
    lifsGuard_ = *number;
    lifsCheckedAt_ = INT64_MIN;
    return true;
  }
  if (name == "qntfs.bufmax" || name == "qntfs.ubcmax") {
    if (!inRange(0, 4194304)) return *err = Q_EINVAL, true;
    const uint64_t bytes = static_cast<uint64_t>(*number) * 1024;
    if (name == "qntfs.bufmax") {
      kvfs_set_buf_budget(bytes);
    } else {
      kvfs_set_ubc_budget(bytes);
    }
    return true;
  }
  if (name == "qntfs.dirprefetch") {
    if (!inRange(0, 1)) return *err = Q_EINVAL, true;
    setDirPrefetch(*number == 1);
    return true;
  }
  if (name == "qntfs.fsyncfull") {
    if (!inRange(0, 1)) return *err = Q_EINVAL, true;
    kvfs_set_fsync_full(static_cast<int>(*number));
    return true;
  }
  // Engine settings; a refusal of the engine is tallied.
  auto tallied = [&](int e) {
    if (e != 0) countCode(e);
    *err = e;
    return true;
  };
  auto int32 = [&]() { return number && *number >= INT32_MIN && *number <= INT32_MAX; };
  if (name == "qntfs.k6") {
    const std::vector<int64_t> n = NumbersOf(text);
    if (n.size() < 2) return *err = Q_EINVAL, true;
    if (n.size() >= 3) {
      const int64_t limit = std::clamp<int64_t>(n[2], 0, UINT32_MAX);
      if (int e = kvfs_set_wait_limit(static_cast<uint32_t>(limit)); e != 0) return tallied(e);
    }
    return tallied(kvfs_k6_inject(static_cast<int>(std::clamp<int64_t>(n[0], INT32_MIN, INT32_MAX)), n[1]));
  }
  if (name == "qntfs.dio") {
    if (!int32()) return *err = Q_EINVAL, true;
    return tallied(kvfs_set_dio_mode(static_cast<int>(*number)));
  }
  if (name == "qntfs.awrite" || name == "qntfs.diopassive") {
    if (!inRange(0, 1)) return *err = Q_EINVAL, true;
    (name == "qntfs.awrite" ? kvfs_set_awrite : kvfs_set_dio_passive)(static_cast<int>(*number));
    return true;
  }
  if (name == "qntfs.diotrace") {
    const bool on = Trimmed(text) == "1";
    const std::string path = on ? DioTracePath() : std::string();
    MountLog().Notice("qntfs: dio trace %{public}s", on ? path.c_str() : "off");
    *err = kvfs_set_dio_trace(on ? path.c_str() : nullptr);
    return true;
  }
  if (name == "qntfs.namenocache") {
    kvfs_set_namenocache_compat(Trimmed(text) == "1" ? 1 : 0);
    return true;
  }
  if (name == "qntfs.awgather") {
    if (!inRange(0, 100000)) return *err = Q_EINVAL, true;
    kvfs_set_aw_gather(static_cast<uint64_t>(*number) * 1000);
    return true;
  }
  if (name == "qntfs.diospin") {
    if (!inRange(0, UINT32_MAX)) return *err = Q_EINVAL, true;
    return tallied(kvfs_set_dio_spin(static_cast<uint32_t>(*number)));
  }
  if (name == "qntfs.tcqos") {
    const auto qos = ParseInt32OrHex(text);
    if (!qos) return *err = Q_EINVAL, true;
    return tallied(kvfs_set_tc_qos(static_cast<int>(*qos)));
  }
  if (name == "qntfs.jdiag") return tallied(kvfs_jdiag_set(int32() ? static_cast<int>(*number) : 0));
  static constexpr const char* kSysctl = "qntfs.sysctl.";
  if (name.rfind(kSysctl, 0) == 0 && name.size() > std::strlen(kSysctl)) {
    if (!number) return false;  // an ordinary attribute
    const char* leaf = name.c_str() + std::strlen(kSysctl);
    int e = kvfs_sysctl_set(leaf, *number);
    // A leaf without a variable (a switch) takes the value through its handler.
    if (e == Q_ENOENT) e = kvfs_sysctl_call(leaf, nullptr, 0, nullptr, &*number);
    if (e != 0) {
      countCode(e);
      *err = e;
    }
    return true;
  }
  return false;
}

std::optional<fskit::Result<std::vector<uint8_t>>> NTFSWriteVolume::controlGet(const std::string& name) {
  static constexpr const char* kRing = "qntfs.jdiag.ring.";
  if (name.rfind(kRing, 0) == 0) {
    // A chunk of the ring image from a decimal offset (0 when absent or not
    // a number); a reader asks for each following chunk until one is short.
    const std::string suffix = name.substr(std::strlen(kRing));
    uint64_t offset = 0;
    if (!suffix.empty() && suffix.find_first_not_of("0123456789") == std::string::npos) {
      errno = 0;
      const unsigned long long v = std::strtoull(suffix.c_str(), nullptr, 10);
      if (errno != ERANGE) offset = v;
    }
    std::vector<uint8_t> chunk(kRingChunk);
    uint64_t copied = 0, imageSize = 0;
    kvfs_jdiag_read(offset, chunk.data(), chunk.size(), &copied, &imageSize);
    chunk.resize(std::min<uint64_t>(copied, chunk.size()));
    return chunk;
  }
  static constexpr const char* kSysctl = "qntfs.sysctl.";
  if (name.rfind(kSysctl, 0) != 0 || name.size() == std::strlen(kSysctl)) return std::nullopt;
  const char* leaf = name.c_str() + std::strlen(kSysctl);
  int64_t v = 0;
  int e = kvfs_sysctl_get(leaf, &v);
  if (e == 0) {
    std::string text = std::to_string(v);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  // A leaf whose value its handler makes (a report, a switch): a number as
  // text again, a text without its terminator, other bytes as they are.
  size_t size = 0;
  e = kvfs_sysctl_call(leaf, nullptr, 0, &size, nullptr);
  std::vector<uint8_t> out(size);
  if (e == 0) e = kvfs_sysctl_call(leaf, out.data(), out.size(), &size, nullptr);
  if (e == Q_ENOENT) return std::nullopt;  // an ordinary attribute
  if (e != 0) return DriverError(e);
  out.resize(std::min(size, out.size()));
  const uint32_t kind = kvfs_sysctl_kind(leaf);
  if ((kind == CTLTYPE_INT && out.size() == 4) || (kind == CTLTYPE_QUAD && out.size() == 8)) {
    int32_t narrow = 0;
    if (kind == CTLTYPE_INT) std::memcpy(&narrow, out.data(), 4);
    if (kind == CTLTYPE_QUAD) std::memcpy(&v, out.data(), 8);
    std::string text = std::to_string(kind == CTLTYPE_INT ? int64_t{narrow} : v);
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  if (kind == CTLTYPE_STRING && !out.empty() && out.back() == 0) out.pop_back();
  return out;
}

void NTFSWriteVolume::getXattr(const fskit::FileName& name, const fskit::ItemPtr& item,
                               const fskit::OperationContext& ctx,
                               fskit::Reply<std::vector<uint8_t>> reply) {
  auto self = shared_from_this();
  const bool privileged = ctx.privileged;
  dispatchOn(itemKey(item), [self, name, item, privileged, reply] {
    self->watch("getxattr", item, name.bytes());
    std::shared_lock<VolumeGuard> guard(self->guardLock_);
    const uint64_t t0 = ModuleClockNanos();
    auto finish = [&](fskit::Result<std::vector<uint8_t>> r) {
      self->counters_->time("xattr", t0);
      reply(std::move(r));
    };
    auto kv = liveItem(item);
    if (!kv) return finish(fskit::PosixError(Q_ESTALE));
    auto text = nameString(name);
    if (!text) return finish(fskit::PosixError(Q_EILSEQ));
    if (*text == fskit::kStatisticsXattr) {
      std::string s = self->statisticsText();
      return finish(std::vector<uint8_t>(s.begin(), s.end()));
    }
    if (TestChannel() && privileged) {
      if (auto r = self->controlGet(*text)) return finish(std::move(*r));
    }
    VnodeRef ref(self.get());
    if (int e = ref.take(kv); e != 0) return finish(DriverError(e));
    auto r = ReadGrowing([&](void* buf, size_t len, size_t* size) {
      return kvfs_getxattr(ref.get(), text->c_str(), buf, len, size);
    });
    ref.reset();
    finish(std::move(r));
  });
}

void NTFSWriteVolume::listXattrs(const fskit::ItemPtr& item, const fskit::OperationContext&,
                                 fskit::Reply<std::vector<fskit::FileName>> reply) {
  auto self = shared_from_this();
  dispatchOn(itemKey(item), [self, item, reply] {
    self->watch("listxattr", item, "");
    std::shared_lock<VolumeGuard> guard(self->guardLock_);
    const uint64_t t0 = ModuleClockNanos();
    auto finish = [&](fskit::Result<std::vector<fskit::FileName>> r) {
      self->counters_->time("xattr", t0);
      reply(std::move(r));
    };
    auto kv = liveItem(item);
    if (!kv) return finish(fskit::PosixError(Q_ESTALE));
    VnodeRef ref(self.get());
    if (int e = ref.take(kv); e != 0) return finish(DriverError(e));
    auto r = ReadGrowing([&](void* buf, size_t len, size_t* size) {
      return kvfs_listxattr(ref.get(), static_cast<char*>(buf), len, size);
    });
    ref.reset();
    if (!r.ok()) return finish(r.error());
    std::vector<fskit::FileName> names;
    const auto& b = r.value();
    size_t i = 0;
    while (i < b.size()) {
      size_t j = i;
      while (j < b.size() && b[j] != 0) ++j;
      if (j > i) names.push_back(fskit::FileName::FromBytes(b.data() + i, j - i));
      i = j + 1;
    }
    finish(std::move(names));
  });
}

void NTFSWriteVolume::setXattr(const fskit::FileName& name,
                               const std::optional<std::vector<uint8_t>>& value,
                               const fskit::ItemPtr& item, fskit::SetXattrPolicy policy,
                               const fskit::OperationContext& ctx,
                               fskit::Reply<fskit::SpaceResult> reply) {
  auto self = shared_from_this();
  const bool privileged = ctx.privileged;
  dispatchOn(itemKey(item), [self, name, value, item, policy, privileged, reply] {
    self->watch("setxattr", item, name.bytes());
    std::shared_lock<VolumeGuard> guard(self->guardLock_);
    const uint64_t t0 = ModuleClockNanos();
    auto finish = [&](int e, bool driver) {
      self->counters_->time("xattr", t0);
      if (e != 0) {
        reply(driver ? DriverError(e) : fskit::PosixError(e));
      } else {
        reply(fskit::SpaceResult{self->freeSpace().value_or(0)});
      }
    };
    auto kv = liveItem(item);
    if (!kv) return finish(Q_ESTALE, false);
    auto text = nameString(name);
    if (!text) return finish(Q_EILSEQ, false);
    if (TestChannel() && privileged && value && policy != fskit::SetXattrPolicy::kDelete) {
      int err = 0;
      if (self->controlSet(*text, *value, &err)) return finish(err, false);
    }
    if (policy != fskit::SetXattrPolicy::kDelete && !value) return finish(Q_EINVAL, false);
    VnodeRef ref(self.get());
    if (int e = ref.take(kv, true); e != 0) return finish(e, true);
    int e;
    if (policy == fskit::SetXattrPolicy::kDelete) {
      e = kvfs_removexattr(ref.get(), text->c_str());
    } else {
      int options = policy == fskit::SetXattrPolicy::kMustCreate    ? 0x2
                    : policy == fskit::SetXattrPolicy::kMustReplace ? 0x4
                                                                    : 0;
      e = kvfs_setxattr(ref.get(), text->c_str(), value->data(), value->size(), options);
    }
    ref.reset();
    finish(e, true);
  });
}

}  // namespace qm::module
