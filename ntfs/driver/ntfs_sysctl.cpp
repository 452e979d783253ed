// The driver's sysctl tree: the tunables and statistics variables, their
// nodes, and registration with the emulation layer's registry.

#include "ntfs/driver/ntfs_sysctl.h"

#include <cstdio>
#include <cstring>

#include "kvfs/kpi/sysctl.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_jdiag.h"
#include "ntfs/driver/ntfs_journal.h"
#include "platform/errno/qerrno.h"

// Holds the storage behind the driver's sysctl leaves, defines the nodes and hands them to the
// registry. A write to a tunable leaf changes this array directly, and ntfs_tunable() applies the
// range at each read. Statistics go the other way: atomic helpers store them and read-only leaves
// show them. Four leaves have handlers of their own that build their answer on request. kNodes
// fixes the order in which ntfs_sysctl_register() adds the nodes, and ntfs_sysctl_unregister()
// walks the same table backwards.
int32_t ntfs_tunables[NTFS_TUN_COUNT] = {
#define NTFS_X(name, dflt, lo, hi, descr) dflt,
    NTFS_TUNABLES(NTFS_X)
#undef NTFS_X
};
int32_t ntfs_stats[NTFS_STAT_ALL];
int64_t ntfs_journal_ckpt_lsn, ntfs_text_ref, ntfs_mkspace_dist, ntfs_mkspace_caller;
char ntfs_dbg_errors_file[32];

namespace {

struct TunableInfo {
  const char* name;
  int32_t dflt, lo, hi;
};
// Built from the same list as the ids, so an id is also the row number:
// kTunables[NTFS_TUN_c3_mft_chunk] is {"c3_mft_chunk", 64, 16, 1024}.
constexpr TunableInfo kTunables[] = {
#define NTFS_X(name, dflt, lo, hi, descr) {#name, dflt, lo, hi},
    NTFS_TUNABLES(NTFS_X)
#undef NTFS_X
};

// The handlers of the leaves without a variable, run by kvfs_sysctl_call
// (the registry's get and set reach variables only).  The ring is also
// switched and read through kvfs_jdiag_set/kvfs_jdiag_read.
int sysctl_journal_busy(struct sysctl_oid*, void*, int, struct sysctl_req* req) {
  char text[1024];
  const int n = ntfs_journal_busy_report(text, sizeof text);
  // The extra byte sends the terminating NUL. This relies on the report returning the length it
  // stored, at most 1023.
  return SYSCTL_OUT(req, text, static_cast<size_t>(n) + 1);
}

int sysctl_journal_wal_callers(struct sysctl_oid*, void*, int, struct sysctl_req* req) {
  char text[1024];
  const int n = j_wal_callers_report(text, sizeof text);
  return SYSCTL_OUT(req, text, static_cast<size_t>(n) + 1);
}

int sysctl_journal_jdiag(struct sysctl_oid* oidp, void*, int, struct sysctl_req* req) {
  int32_t on = jdiag_on() ? 1 : 0;
  const int err = sysctl_handle_int(oidp, &on, 0, req);
  // A plain read ends here, after sysctl_handle_int has copied the state out. Only a request that
  // brings a new value reaches the switch, where any nonzero number means on.
  if (err != 0 || req->newptr == nullptr) return err;
  return jdiag_switch(on != 0);
}

int sysctl_journal_jdiag_ring(struct sysctl_oid*, void*, int, struct sysctl_req* req) {
  uint32_t head = 0;
  const jdiag_event_rec* ring = jdiag_snapshot(&head);
  // A ring that is off reads as empty.
  const uint32_t count = ring != nullptr && jdiag_on() ? JDIAG_SLOTS : 0;
  // The header goes out even when the ring is off, so a reader then gets just these 8 bytes with a
  // count of 0.
  const uint32_t header[2] = {head, count};
  int err = SYSCTL_OUT(req, header, sizeof header);
  // Field by field: writers race only on whole fields.
  for (uint32_t i = 0; err == 0 && i < count; i++) {
    // Each field is loaded whole, but an event being overwritten meanwhile can combine fields of
    // the old and the new one.
    jdiag_event_rec e;
    e.kind = __atomic_load_n(&ring[i].kind, __ATOMIC_RELAXED);
    e.value = __atomic_load_n(&ring[i].value, __ATOMIC_RELAXED);
    e.a = __atomic_load_n(&ring[i].a, __ATOMIC_RELAXED);
    e.b = __atomic_load_n(&ring[i].b, __ATOMIC_RELAXED);
    err = SYSCTL_OUT(req, &e, sizeof e);
  }
  return err;
}

// CTLFLAG_LOCKED marks nodes that do their own locking, so handlers and variable accesses cannot
// count on a lock held by the sysctl layer.
constexpr uint32_t kRW = CTLFLAG_RW | CTLFLAG_LOCKED;
constexpr uint32_t kRD = CTLFLAG_RD | CTLFLAG_LOCKED;

}  // namespace

SYSCTL_DECL(_vfs_generic);
SYSCTL_NODE(_vfs_generic, OID_AUTO, quillmere, kRW, nullptr, "Quillmere NTFS driver");

// The name is pasted into both the node and the index, which ties the leaf c3_order to
// ntfs_tunables[NTFS_TUN_c3_order].
#define NTFS_X(name, dflt, lo, hi, descr) \
  SYSCTL_INT(_vfs_generic_quillmere, OID_AUTO, name, kRW, &ntfs_tunables[NTFS_TUN_##name], 0, descr);
NTFS_TUNABLES(NTFS_X)
#undef NTFS_X
#define NTFS_X(name) \
  SYSCTL_INT(_vfs_generic_quillmere, OID_AUTO, name, kRD, &ntfs_stats[NTFS_STAT_##name], 0, #name);
NTFS_STATS(NTFS_X)
#undef NTFS_X
SYSCTL_QUAD(_vfs_generic_quillmere, OID_AUTO, journal_ckpt_lsn, kRD, &ntfs_journal_ckpt_lsn,
            "restart LSN of the last checkpoint");
#ifdef QM_TEST_CHANNEL
// The entry in kNodes stands under the same condition; the two must change together or the table
// names a node that does not exist.
SYSCTL_QUAD(_vfs_generic_quillmere, OID_AUTO, text_ref, kRD, &ntfs_text_ref,
            "run-time address of the mft record mapping routine");
#endif
SYSCTL_QUAD(_vfs_generic_quillmere, OID_AUTO, mkspace_dist, kRD, &ntfs_mkspace_dist,
            "make-space trap: distance of the first bad call");
SYSCTL_QUAD(_vfs_generic_quillmere, OID_AUTO, mkspace_caller, kRD, &ntfs_mkspace_caller,
            "make-space trap: return address of the first bad call");
SYSCTL_OID(_vfs_generic_quillmere, OID_AUTO, dbg_errors_file, CTLTYPE_STRING | kRD,
           ntfs_dbg_errors_file, sizeof ntfs_dbg_errors_file, sysctl_handle_string, "A",
           "source of the last error found on a volume");
SYSCTL_PROC(_vfs_generic_quillmere, OID_AUTO, journal_busy, CTLTYPE_STRING | kRD, nullptr, 0,
            sysctl_journal_busy, "A", "busy brackets: kind n maxcap maxms gto ovf");
SYSCTL_PROC(_vfs_generic_quillmere, OID_AUTO, journal_wal_callers, CTLTYPE_STRING | kRD, nullptr, 0,
            sysctl_journal_wal_callers, "A", "write-ahead trap callers");
SYSCTL_PROC(_vfs_generic_quillmere, OID_AUTO, journal_jdiag, CTLTYPE_INT | kRW, nullptr, 0,
            sysctl_journal_jdiag, "I",
            "J3g diagnostic: 1 = start (empty) the ring of $MFT free events, 0 = stop");
SYSCTL_PROC(_vfs_generic_quillmere, OID_AUTO, journal_jdiag_ring, CTLTYPE_OPAQUE | kRD, nullptr, 0,
            sysctl_journal_jdiag_ring, "S",
            "J3g diagnostic: u32 head, u32 N, N events {u32 kind, u32 seq, u64 a, u64 b}");

namespace {

// Every node in registration order, parent first.
struct sysctl_oid* const kNodes[] = {
    &sysctl__vfs_generic_quillmere,
#define NTFS_X(name, dflt, lo, hi, descr) &sysctl__vfs_generic_quillmere_##name,
    NTFS_TUNABLES(NTFS_X)
#undef NTFS_X
    &sysctl__vfs_generic_quillmere_journal_jdiag,
#define NTFS_X(name) &sysctl__vfs_generic_quillmere_##name,
    NTFS_STATS(NTFS_X)
#undef NTFS_X
    &sysctl__vfs_generic_quillmere_journal_ckpt_lsn,
#ifdef QM_TEST_CHANNEL
    &sysctl__vfs_generic_quillmere_text_ref,
#endif
    &sysctl__vfs_generic_quillmere_mkspace_dist,
    &sysctl__vfs_generic_quillmere_mkspace_caller,
    &sysctl__vfs_generic_quillmere_dbg_errors_file,
    &sysctl__vfs_generic_quillmere_journal_busy,
    &sysctl__vfs_generic_quillmere_journal_wal_callers,
    &sysctl__vfs_generic_quillmere_journal_jdiag_ring,
};

}  // namespace

int32_t ntfs_tunable(ntfs_tunable_id id) {
  const int32_t v = __atomic_load_n(&ntfs_tunables[id], __ATOMIC_RELAXED);
  const TunableInfo& t = kTunables[id];
  // The variable itself is left alone: idx_ra written as 100 is used as 64, while its leaf still
  // shows 100.
  return v < t.lo ? t.lo : v > t.hi ? t.hi : v;
}
// This is the built-in value, whatever has been written since. For c3_order it is 2043, which is
// 2047 without bit 4.
int32_t ntfs_tunable_default(ntfs_tunable_id id) { return kTunables[id].dflt; }
int32_t ntfs_tunable_min(ntfs_tunable_id id) { return kTunables[id].lo; }
int32_t ntfs_tunable_max(ntfs_tunable_id id) { return kTunables[id].hi; }
const char* ntfs_tunable_name(ntfs_tunable_id id) { return kTunables[id].name; }

void ntfs_stat_set(ntfs_stat_id id, int32_t value) {
  __atomic_store_n(&ntfs_stats[id], value, __ATOMIC_RELAXED);
}

void ntfs_stat_max(ntfs_stat_id id, int32_t value) {
  int32_t cur = __atomic_load_n(&ntfs_stats[id], __ATOMIC_RELAXED);
  // A failed exchange reloads cur, so the comparison is repeated against the newest value. If 5 is
  // stored and 8 is offered while another thread stores 9, the exchange fails, cur becomes 9 and
  // the loop ends with 9 kept.
  while (value > cur &&
         !__atomic_compare_exchange_n(&ntfs_stats[id], &cur, value, false, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
}

int32_t ntfs_stat_get(ntfs_stat_id id) { return __atomic_load_n(&ntfs_stats[id], __ATOMIC_RELAXED); }

void ntfs_sysctl_register(void) {
  // No journal has been opened yet.
  ntfs_stat_set(NTFS_STAT_journal_dev_features, -1);
  for (struct sysctl_oid* oid : kNodes) sysctl_register_oid(oid);
}

void ntfs_sysctl_unregister(void) {
  jdiag_release();
  // Leaves go before their parent, which is entry 0. The test decrements i before the body uses
  // it, so the unsigned index runs from the last entry down to 0 without wrapping inside the loop.
  for (size_t i = sizeof kNodes / sizeof kNodes[0]; i-- > 0;) sysctl_unregister_oid(kNodes[i]);
}

int ntfs_sysctl_node_count(void) { return static_cast<int>(sizeof kNodes / sizeof kNodes[0]); }
