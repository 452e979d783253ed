// The volume-wide fsync of the read-write volume (kvfs_fsync_commit in
// kvfs/kvfs_host.h): the files written since the last commit, then a journal
// commit, or a waited volume sync and a flush of the device's cache where
// the journal cannot give one (or cannot replay the commit it gave).
//
// The written-files list, the sync-everything mark and the files that
// offloaded writes completed on live under one mutex; a file is taken again
// by its vid, so an entry for a recycled vnode is passed over.
//
// Extended attributes are named streams of their file, written through the
// page cache of the stream's attribute vnode, which no written-files entry
// names: an extended-attribute write sets the sync-everything mark, and the
// next commit fsyncs every attribute vnode of the volume that has dirty
// pages before the journal commits the records that describe them.  A list
// entry that cannot be allocated makes the next commit a full sync, which
// writes every file and every lagging size.

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvfs/host/kvfs_host_internal.h"
#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kvfs_host.h"
#include "ntfs/driver/ntfs_attr.h"
#include "ntfs/driver/ntfs_dirty.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_journal.h"
#include "ntfs/driver/ntfs_vnops.h"
#include "ntfs/driver/ntfs_volume.h"
#include "platform/errno/qerrno.h"

namespace {

struct Written {
  vnode* vp;
  uint32_t vid;
};

// A file an offloaded write completed on, with the initialized size reached.
struct Completed {
  vnode* vp;
  uint32_t vid;
  int64_t initialized;
};

enum Counter { kRecordings, kCommits, kSizeUpdates, kFallbacks, kErrors, kFilesSynced, kFullSyncs, kCounters };

// Where a file stands in one of the lists, by vnode and vid: an untar
// writes thousands of files between two commits, and a scan of the list
// per write grew with each of them.
struct FileKeyHash {
  size_t operator()(const std::pair<vnode*, uint32_t>& k) const {
    return std::hash<const void*>()(k.first) ^ (static_cast<size_t>(k.second) * 0x9E3779B97F4A7C15ull);
  }
};
using FileIndex = std::unordered_map<std::pair<vnode*, uint32_t>, size_t, FileKeyHash>;

// Makes room for one more entry first, so that a list and its index never
// part on an allocation that fails.
template <typename T>
void Reserve(std::vector<T>* list) {
  if (list->size() == list->capacity()) list->reserve(list->capacity() * 2 + 64);
}

std::mutex g_commit_lock;
std::vector<Written>* g_written = nullptr;  // guarded by g_commit_lock
FileIndex* g_written_at = nullptr;          // guarded by g_commit_lock
bool g_sync_everything = false;             // guarded by g_commit_lock
bool g_entry_lost = false;                  // guarded by g_commit_lock
std::vector<Completed>* g_completed = nullptr;  // guarded by g_commit_lock
FileIndex* g_completed_at = nullptr;            // guarded by g_commit_lock
std::atomic<int> g_fsync_full{-1};
std::atomic<uint64_t> g_counters[kCounters];

void Count(Counter c) { g_counters[c].fetch_add(1); }

bool FullSetting() {
  int v = g_fsync_full.load();
  if (v < 0) {
    const char* env = getenv("KVFS_FSYNC_FULL");
    v = env != nullptr && env[0] == '1' ? 1 : 0;
    int unset = -1;
    g_fsync_full.compare_exchange_strong(unset, v);
    v = g_fsync_full.load();
  }
  return v == 1;
}

// Takes and clears the written-files list, the mark, and whether an entry
// was lost.
std::vector<Written> TakeWritten(bool* everything, bool* lost) {
  std::lock_guard<std::mutex> lock(g_commit_lock);
  std::vector<Written> out;
  if (g_written != nullptr) out.swap(*g_written);
  if (g_written_at != nullptr) g_written_at->clear();
  *everything = g_sync_everything;
  *lost = g_entry_lost;
  g_sync_everything = false;
  g_entry_lost = false;
  return out;
}


std::vector<Completed> TakeCompleted() {
  std::lock_guard<std::mutex> lock(g_commit_lock);
  std::vector<Completed> out;
  if (g_completed != nullptr) out.swap(*g_completed);
  if (g_completed_at != nullptr) g_completed_at->clear();
  return out;
}

// Writes the sizes that completed offloaded writes left lagging into the
// records (the bytes below them are on the device already), so that the
// commit that follows carries them.  The first error.
int WriteLaggingSizes(const std::vector<Completed>& files) {
  int first = 0;
  for (const Completed& c : files) {
    if (vnode_getwithvid(c.vp, c.vid) != 0) continue;
    ntfs_inode* ni = vnode_tag(c.vp) == NTFS_VNODE_TAG ? NTFS_I(c.vp) : nullptr;
    if (ni != nullptr && NIno(ni, NInoNonResident) && !NIno(ni, NInoDeleted)) {
      lck_spin_lock(ni->size_lock);
      const bool vdl_lagged = NInoTestClear(ni, NInoVdlLagging);
      lck_spin_unlock(ni->size_lock);
      if (vdl_lagged || NIno(ni, NInoSizeLagging)) {
        const int err = ntfs_attr_vdl_write(ni, c.initialized);
        if (err != 0) {
          NInoSet(ni, NInoVdlLagging);
          ni->vol->lag_pending.store(1);
          Count(kErrors);
          if (first == 0) first = err;
        } else {
          Count(kSizeUpdates);
        }
      }
    }
    vnode_put(c.vp);
  }
  return first;
}

// A sync leaves the writes in the device's cache; the caller of an fsync
// asks for them on the media.
int FlushDevice(kvfs* handle) {
  const int err = VNOP_IOCTL(handle->devvp, DKIOCSYNCHRONIZECACHE, nullptr, FWRITE, kshim_vfs_context());
  return err == Q_ENOTSUP || err == Q_ENOTTY ? 0 : err;
}

// The fsync of one file of the commit, waited, retried while a page-out
// found the inode's lock taken (6).  A file of the driver leaves its records
// to the running transaction, and the commit waits once for all of them: a
// wait per file would make a commit per file.
int FsyncWithRetries(kvfs* handle, vnode* vp) {
  const bool ours = vnode_tag(vp) == NTFS_VNODE_TAG;
  auto fsync = [&] { return ours ? ntfs_fsync_into_commit(vp) : VNOP_FSYNC(vp, MNT_WAIT, kshim_vfs_context()); };
  int err = fsync();
  for (int retries = 0; err == Q_ENXIO && retries < 200; retries++) {
    ntfs_volume* vol = handle->mp != nullptr ? NTFS_MP(handle->mp) : nullptr;
    if (vol == nullptr || ntfs_volume_dead(vol) || kvfs_poisoned() != 0) break;
    kvfs_sync_retry_note();
    IOSleep(5);
    err = fsync();
  }
  return err;
}

// Fsyncs one file of the commit, counted; a file deleted meanwhile (2) has
// nothing left to write.  Keeps the first error in *first.
void SyncFile(kvfs* handle, vnode* vp, int* first) {
  Count(kFilesSynced);
  int err = FsyncWithRetries(handle, vp);
  if (err == Q_ENOENT) err = 0;
  if (err != 0) {
    Count(kErrors);
    if (*first == 0) *first = err;
  }
}

struct AttrSync {
  kvfs* handle;
  int first;
};

// vnode_iterate: fsyncs a named stream's attribute vnode that has dirty
// pages (index streams and system files hold no attribute values).
int SyncDirtyAttr(vnode* vp, void* arg) {
  auto* a = static_cast<AttrSync*>(arg);
  ntfs_inode* ni = vnode_tag(vp) == NTFS_VNODE_TAG ? NTFS_I(vp) : nullptr;
  if (ni != nullptr && NIno(ni, NInoAttr) && !NIno(ni, NInoMstRecords) && ni->mft_no >= NTFS_SYSTEM_RECORDS &&
      kshim_ubc_has_dirty(vp)) {
    SyncFile(a->handle, vp, &a->first);
  }
  return VNODE_RETURNED;
}

}  // namespace

void kvfs_fsync_note_written(vnode* vp) {
  std::lock_guard<std::mutex> lock(g_commit_lock);
  const uint32_t vid = vnode_vid(vp);
  try {
    if (g_written == nullptr) g_written = new std::vector<Written>();
    if (g_written_at == nullptr) g_written_at = new FileIndex();
    Reserve(g_written);
    if (!g_written_at->emplace(std::make_pair(vp, vid), g_written->size()).second) return;
    g_written->push_back({vp, vid});
  } catch (const std::bad_alloc&) {
    // Without room to remember the file, the next commit is a full sync.
    g_entry_lost = true;
  }
}

void kvfs_fsync_note_completed(vnode* vp, int64_t initialized) {
  std::lock_guard<std::mutex> lock(g_commit_lock);
  const uint32_t vid = vnode_vid(vp);
  Count(kRecordings);
  try {
    if (g_completed == nullptr) g_completed = new std::vector<Completed>();
    if (g_completed_at == nullptr) g_completed_at = new FileIndex();
    Reserve(g_completed);
    auto [at, added] = g_completed_at->emplace(std::make_pair(vp, vid), g_completed->size());
    if (!added) {
      Completed& c = (*g_completed)[at->second];
      if (c.initialized < initialized) c.initialized = initialized;
      return;
    }
    g_completed->push_back({vp, vid, initialized});
  } catch (const std::bad_alloc&) {
    // Without room to remember the file, the next commit is a full sync
    // (the volume sync writes every lagging size).
    g_entry_lost = true;
  }
}

void kvfs_fsync_note_everything() {
  std::lock_guard<std::mutex> lock(g_commit_lock);
  g_sync_everything = true;
}

void kvfs_set_fsync_full(int on) { g_fsync_full.store(on ? 1 : 0); }

void kvfs_fsync_counters(uint64_t out[7]) {
  for (int i = 0; i < kCounters; i++) out[i] = g_counters[i].load();
}

int kvfs_fsync_commit(kvfs* handle) {
  return kshim_guard(Q_EIO, [&]() -> int {
    ntfs_volume* vol = handle != nullptr && handle->mp != nullptr ? NTFS_MP(handle->mp) : nullptr;
    const bool writable = vol != nullptr && handle->rw && !NVolReadOnly(vol);
    int first = 0;
    const std::vector<Completed> completed = TakeCompleted();
    bool everything = false, lost = false;
    const std::vector<Written> written = TakeWritten(&everything, &lost);
    const bool full = !writable || !j_fsync_commit_active(vol) || FullSetting() || lost;
    if (!full) {
      for (const Written& w : written) {
        if (vnode_getwithvid(w.vp, w.vid) != 0) continue;
        SyncFile(handle, w.vp, &first);
        vnode_put(w.vp);
      }
      if (everything) {
        AttrSync a{handle, 0};
        vnode_iterate(handle->mp, 0, SyncDirtyAttr, &a);
        if (first == 0) first = a.first;
      }
      // The sizes are record changes like any operation's: they pass the
      // journal's gate and are counted while they are made, and the ticket
      // is taken before the bracket closes, so that the snapshot waited for
      // is the one that holds them.
      ntfs_busy_bracket bracket{};
      ntfs_busy_enter_gated(vol, NTFS_BUSY_FSYNC, &bracket);
      if (int err = WriteLaggingSizes(completed); err != 0 && first == 0) first = err;
      // The journal's commit makes the rest durable; where it cannot, the
      // waited volume sync below does.
      const uint64_t ticket = j_fsync_ticket(vol);
      ntfs_busy_exit(vol, &bracket);
      int err = ticket != 0 ? j_fsync_wait(vol, ticket) : 0;
      // The journal stopped answering fsync while the files were written
      // back: what they left to it goes home below.
      if (err == 0 && ticket == 0 && !j_fsync_commit_active(vol)) err = Q_EAGAIN;
      // Offloaded writes reached the device beside the journal: a commit
      // that had nothing to log flushed nothing for them.
      if (err == 0 && ticket == 0 && !completed.empty()) err = FlushDevice(handle);
      if (err == 0) {
        Count(kCommits);
        return first;
      }
      // The caller was interrupted: it answers so, and writes nothing home.
      if (err == Q_EINTR) return err;
      if (err != Q_EAGAIN && first == 0) first = err;
    } else {
      Count(kFullSyncs);
      int err = handle != nullptr ? kvfs_sync(handle, 1) : Q_ENXIO;
      if (!writable) return err;
      if (err != 0 && first == 0) first = err;
      err = WriteLaggingSizes(completed);
      if (err != 0 && first == 0) first = err;
    }
    // No journal commit to wait for: fall back to a waited volume sync.
    Count(kFallbacks);
    int err = kvfs_sync(handle, 1);
    if (err == 0) {
      j_fsync_home_done(vol);
      err = FlushDevice(handle);
    }
    return first != 0 ? first : err;
  });
}
