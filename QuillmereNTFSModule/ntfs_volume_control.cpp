// Control attributes of the read-only volume: names of the root directory
// that the module answers itself, a diagnostic interface.
//
//   name                  read (test channel)     read (otherwise)  set
//   qntfs.reset           reset, "reset\n"        ordinary          reset (any channel)
//   qntfs.membench.<n>    memory benchmark        ordinary          ENOTSUP
//   qntfs.devbench.<...>  device benchmark        ordinary          ENOTSUP
//   qntfs.tune[.<...>]    tuning report           ordinary          ENOTSUP
//   qntfs.stats           statistics text         statistics text   ENOTSUP
//
// They act only for a privileged caller (the superuser or the user who
// mounted the volume); for anyone else they are ordinary attributes, read
// from the volume and refused when set.  The test channel exists only in
// builds made for testing.

#include <atomic>
#include <cstring>

#include "QuillmereNTFSModule/ntfs_bench.h"
#include "QuillmereNTFSModule/ntfs_volume.h"
#include "platform/errno/qerrno.h"
#include "platform/fskit/fskit_xattr_names.h"

namespace qm::module {
namespace {

#ifdef QM_TEST_CHANNEL
std::atomic<bool> g_test_channel{true};
#endif

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

bool TestChannel() {
#ifdef QM_TEST_CHANNEL
  return g_test_channel.load();
#else
  return false;
#endif
}

void SetTestChannelForTesting(bool on) {
#ifdef QM_TEST_CHANNEL
  g_test_channel.store(on);
#else
  (void)on;  // a build without the test channel never has it
#endif
}

std::string NTFSVolume::statisticsText() {
  std::string out = counters_->statisticsText();
  out += session_->cacheStatisticsText();
  out += session_->tune(std::nullopt);
  out += "items " + std::to_string(table_.count()) + "\n";
  out += codeStatisticsText();
  return out;
}

void NTFSVolume::resetCounters() {
  // The code counters are process-wide and never reset.
  qntfs_count_reset(counters_->raw());
  qntfs_cache_stat_reset(session_->cache());
}

bool NTFSVolume::controlGet(const std::string& name, const NTFSItemPtr& item,
                            const fskit::OperationContext& ctx, uint64_t t0,
                            fskit::Reply<std::vector<uint8_t>>& reply) {
  if ((item->reference & kRecordMask) != kRootRecord || !ctx.privileged) return false;
  auto answer = [&](const std::string& text) {
    counters_->time("xattr", t0);
    reply(Bytes(text));
    return true;
  };
  if (TestChannel()) {
    if (name == "qntfs.reset") {
      resetCounters();
      return answer("reset\n");
    }
    if (StartsWith(name, "qntfs.membench.")) {
      return answer(memoryBenchmark(name.substr(std::strlen("qntfs.membench."))));
    }
    if (StartsWith(name, "qntfs.devbench.")) {
      return answer(session_->deviceBenchmark(name.substr(std::strlen("qntfs.devbench."))));
    }
    if (StartsWith(name, "qntfs.tune")) {
      std::optional<std::string> arg;
      if (StartsWith(name, "qntfs.tune.")) arg = name.substr(std::strlen("qntfs.tune."));
      return answer(session_->tune(arg));
    }
  }
  if (name == fskit::kStatisticsXattr) return answer(statisticsText());
  return false;
}

bool NTFSVolume::controlSet(const std::string& name,
                            const std::optional<std::vector<uint8_t>>& value,
                            const NTFSItemPtr& item, fskit::SetXattrPolicy policy,
                            const fskit::OperationContext& ctx, uint64_t t0,
                            fskit::Reply<fskit::SpaceResult>& reply) {
  if (item->reference != kRootRecord || name != "qntfs.reset" || !ctx.privileged) return false;
  if (!value.has_value() || policy == fskit::SetXattrPolicy::kDelete) {
    counters_->time("xattr", t0);
    reply(fskit::PosixError(Q_EINVAL));
    return true;
  }
  resetCounters();
  counters_->time("xattr", t0);
  reply(fskit::SpaceResult{freeBytes()});
  return true;
}

}  // namespace qm::module
