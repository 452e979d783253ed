// Header-only, for tests of the emulation layer: a file system registered
// through the VFS registration whose vnode operations count their calls and
// run hooks that a test sets, mounts and vnodes over a TestDevice, and a test
// fixture (fatal mode 1, a fresh poisoned state, a capture of the log, an
// optional ManualClock for the layer's waits).

#ifndef QM_KVFS_KSHIM_TEST_FS_H_
#define QM_KVFS_KSHIM_TEST_FS_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_objects.h"
#include "kvfs/kshim_test_device.h"
#include "kvfs/kshim_test_support.h"
#include "kvfs/kshim_testing.h"
#include "platform/clock/clock.h"
#include "platform/errno/qerrno.h"
#include "platform/log/log.h"

namespace kshim_test {

// One piece of a test file's block map: `length` bytes of the file from
// `file_offset` on live at device byte `device_offset`, or are a hole.
struct TestExtent {
  static constexpr uint64_t kHole = UINT64_MAX;
  uint64_t file_offset;
  uint64_t length;
  uint64_t device_offset;  // kHole: a hole
};

// The file-system node of a test vnode: where its data starts on the device.
struct TestNode {
  uint64_t base = 0;   // device byte offset of file offset 0
  uint64_t split = 0;  // when not 0: file offsets from here on live at base2
  uint64_t base2 = 0;
  std::vector<TestExtent> extents;  // when not empty, the whole block map
};

// Counters and hooks of the test file system.  Hooks left empty keep the
// default behaviour (in brackets).
struct HookFs {
  std::atomic<int> inactive{0};
  std::atomic<int> reclaim{0};
  std::atomic<int> fsync{0};
  std::atomic<int> pageout{0};
  std::atomic<int> strategy{0};
  std::function<void(vnode_t)> on_inactive;           // [nothing]
  std::function<void(vnode_t)> on_reclaim;            // [nothing]
  std::function<int(vnop_pageout_args*)> on_pageout;  // [cluster_pageout to the device]
  std::mutex mu;
  std::vector<std::pair<off_t, size_t>> pageouts;     // guarded by mu

  void Reset() {
    inactive = 0;
    reclaim = 0;
    fsync = 0;
    pageout = 0;
    strategy = 0;
    on_inactive = nullptr;
    on_reclaim = nullptr;
    on_pageout = nullptr;
    std::lock_guard<std::mutex> lock(mu);
    pageouts.clear();
  }
};

inline HookFs& Hooks() {
  static HookFs* hooks = new HookFs();
  return *hooks;
}

inline TestNode* NodeOf(vnode_t vp) { return static_cast<TestNode*>(vnode_fsnode(vp)); }

namespace hookfs_detail {

inline vnop_handler_t* g_vector = nullptr;

inline int Inactive(void* a) {
  auto* ap = static_cast<vnop_inactive_args*>(a);
  Hooks().inactive++;
  if (Hooks().on_inactive) Hooks().on_inactive(ap->a_vp);
  return 0;
}

inline int Reclaim(void* a) {
  auto* ap = static_cast<vnop_reclaim_args*>(a);
  Hooks().reclaim++;
  if (Hooks().on_reclaim) Hooks().on_reclaim(ap->a_vp);
  delete NodeOf(ap->a_vp);
  vnode_clearfsnode(ap->a_vp);
  return 0;
}

inline int Fsync(void*) {
  Hooks().fsync++;
  return 0;
}

inline int Pageout(void* a) {
  auto* ap = static_cast<vnop_pageout_args*>(a);
  Hooks().pageout++;
  {
    std::lock_guard<std::mutex> lock(Hooks().mu);
    Hooks().pageouts.emplace_back(ap->a_f_offset, ap->a_size);
  }
  if (Hooks().on_pageout) return Hooks().on_pageout(ap);
  return cluster_pageout(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset,
                         static_cast<int>(ap->a_size), ubc_getsize(ap->a_vp), ap->a_flags);
}

inline int Pagein(void* a) {
  auto* ap = static_cast<vnop_pagein_args*>(a);
  return cluster_pagein(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset,
                        static_cast<int>(ap->a_size), ubc_getsize(ap->a_vp), ap->a_flags);
}

// File offset o lives at device byte base + o (or, for a split file, base2 +
// o - split from the split on); the run goes to the request's end or to the
// split.  A node with extents maps through them instead, a run ending with
// its extent (EIO outside them).
inline int Blockmap(void* a) {
  auto* ap = static_cast<vnop_blockmap_args*>(a);
  TestNode* n = NodeOf(ap->a_vp);
  const uint64_t o = static_cast<uint64_t>(ap->a_foffset);
  if (!n->extents.empty()) {
    for (const TestExtent& e : n->extents) {
      if (o < e.file_offset || o - e.file_offset >= e.length) continue;
      const uint64_t in = o - e.file_offset;
      *ap->a_bpn = e.device_offset == TestExtent::kHole
                       ? -1
                       : static_cast<daddr64_t>((e.device_offset + in) / 512);
      *ap->a_run = std::min<size_t>(ap->a_size, e.length - in);
      return 0;
    }
    return Q_EIO;
  }
  if (n->split != 0 && o >= n->split) {
    *ap->a_bpn = static_cast<daddr64_t>((n->base2 + o - n->split) / 512);
    *ap->a_run = ap->a_size;
  } else {
    *ap->a_bpn = static_cast<daddr64_t>((n->base + o) / 512);
    *ap->a_run = n->split != 0 ? std::min<size_t>(ap->a_size, n->split - o) : ap->a_size;
  }
  return 0;
}

inline int Blktooff(void* a) {
  auto* ap = static_cast<vnop_blktooff_args*>(a);
  *ap->a_offset = ap->a_lblkno * 4096;
  return 0;
}

inline int Offtoblk(void* a) {
  auto* ap = static_cast<vnop_offtoblk_args*>(a);
  *ap->a_lblkno = ap->a_offset / 4096;
  return 0;
}

inline int Strategy(void* a) {
  auto* ap = static_cast<vnop_strategy_args*>(a);
  Hooks().strategy++;
  mount_t mp = vnode_mount(buf_vnode(ap->a_bp));
  return buf_strategy(mp->mnt_devvp, ap);
}

inline const vnodeopv_entry_desc kEntries[] = {
    {&vnop_default_desc, kshim_vop_enotsup},
    {&vnop_inactive_desc, Inactive},
    {&vnop_reclaim_desc, Reclaim},
    {&vnop_fsync_desc, Fsync},
    {&vnop_pageout_desc, Pageout},
    {&vnop_pagein_desc, Pagein},
    {&vnop_blockmap_desc, Blockmap},
    {&vnop_blktooff_desc, Blktooff},
    {&vnop_offtoblk_desc, Offtoblk},
    {&vnop_strategy_desc, Strategy},
    {&vnop_bwrite_desc, reinterpret_cast<vnop_handler_t>(vn_bwrite)},
    {nullptr, nullptr},
};

inline vnodeopv_desc g_opv = {&g_vector, kEntries};
inline vnodeopv_desc* g_opvs[] = {&g_opv};
inline vfsops g_vfsops{};

}  // namespace hookfs_detail

// Registers the test file system once per process; its vector.
inline vnop_handler_t* HookVector() {
  static std::once_flag once;
  std::call_once(once, [] {
    vfs_fsentry fe{};
    fe.vfe_vfsops = &hookfs_detail::g_vfsops;
    fe.vfe_vopcnt = 1;
    fe.vfe_opvdescs = hookfs_detail::g_opvs;
    strncpy(fe.vfe_fsname, "hookfs", sizeof fe.vfe_fsname - 1);
    vfstable_t handle;
    EXPECT_EQ(0, vfs_fsadd(&fe, &handle));
  });
  return hookfs_detail::g_vector;
}

// A mount with a device vnode over `dev` (which must outlive it).
inline mount_t NewMount(TestDevice* dev, const char* on_name = "/kvfs") {
  mount_t mp = kshim_mount_alloc();
  strncpy(vfs_statfs(mp)->f_mntonname, on_name, MAXPATHLEN - 1);
  vfs_setflags(mp, MNT_LOCAL);
  vfsioattr io{};
  io.io_devblocksize = 512;
  vfs_setioattr(mp, &io);
  if (dev != nullptr) kshim_devvp_create(mp, dev->host());
  return mp;
}

struct VnodeSpec {
  enum vtype type = VREG;
  off_t size = 0;
  vnode_t parent = nullptr;
  const char* name = nullptr;
  bool root = false;
  bool system = false;
  bool nocache = false;
  uint64_t base = 0;            // where the data lives on the device
  uint64_t split = 0;           // when not 0: the data from here on lives at base2
  uint64_t base2 = 0;
  std::vector<TestExtent> extents;  // when not empty, the block map (base and split unused)
  bool with_vector = true;
};

// A new vnode with one I/O reference.
inline vnode_t NewVnode(mount_t mp, const VnodeSpec& s) {
  componentname cn{};
  if (s.name != nullptr) {
    cn.cn_nameptr = const_cast<char*>(s.name);
    cn.cn_namelen = static_cast<int>(strlen(s.name));
  }
  auto* node = new TestNode();
  node->base = s.base;
  node->split = s.split;
  node->base2 = s.base2;
  node->extents = s.extents;
  vnode_fsparam p{};
  p.vnfs_mp = mp;
  p.vnfs_vtype = s.type;
  p.vnfs_dvp = s.parent;
  p.vnfs_fsnode = node;
  p.vnfs_vops = s.with_vector ? HookVector() : nullptr;
  p.vnfs_markroot = s.root;
  p.vnfs_marksystem = s.system;
  p.vnfs_filesize = s.size;
  p.vnfs_cnp = s.name != nullptr ? &cn : nullptr;
  p.vnfs_flags = s.nocache ? uint32_t{VNFS_NOCACHE} : 0u;
  vnode_t vp = nullptr;
  EXPECT_EQ(0, vnode_create(VNCREATE_FLAVOR, sizeof p, &p, &vp));
  if (!s.with_vector) delete node;  // nothing will reclaim it through the vector
  if (!s.with_vector) vnode_clearfsnode(vp);
  return vp;
}

// Keeps an object that a fatal left in use reachable for the rest of the
// process (it must not be freed, and is not a leak).
inline void KeepForever(void* object) {
  static std::mutex mu;
  static auto* kept = new std::vector<void*>();
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(object);
}

// Runs `body` as a guarded call (a shim fatal inside answers 5).
template <class F>
int Guarded(F&& body) {
  return kshim_guard(Q_EIO, [&]() -> int { return body(); });
}

class KshimCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvfs_set_fatal_mode(1);
    kshim_fatal_test_reset();
    kvfs_set_wait_limit(60);
    Hooks().Reset();
    HookVector();
    capture_ = std::make_shared<qm::log::CaptureSink>();
    qm::log::AddSink(capture_);
  }
  void TearDown() override {
    kshim_set_clock(nullptr);
    kvfs_set_wait_limit(60);
    qm::log::RemoveSink(capture_);
  }

  // The layer's waits run on a ManualClock from now on.
  void UseManualClock() { kshim_set_clock(&clock_); }

  // Moves the manual clock on (1 s at a time) until `done` turns true; for
  // a waiter that should give up past the wait limit.
  void AdvanceUntil(const std::function<bool()>& done, int max_seconds = 600) {
    for (int i = 0; i < max_seconds && !done(); ++i) {
      clock_.AwaitWaiters(1, 200);
      clock_.Advance(qm::clock::kNanosPerSecond);
    }
  }

  bool LogContains(const std::string& text) const { return capture_->Contains(text); }

  qm::clock::ManualClock clock_;
  std::shared_ptr<qm::log::CaptureSink> capture_;
};

}  // namespace kshim_test

#endif  // QM_KVFS_KSHIM_TEST_FS_H_
