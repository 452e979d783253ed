// toyfs: vnode and VFS operations, registration and the guarded entry calls.

#include "kvfs/toyfs/toyfs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "kvfs/kpi/buf.h"
#include "kvfs/kpi/disk.h"
#include "kvfs/kpi/kern_misc.h"
#include "kvfs/kpi/ubc.h"
#include "kvfs/kpi/uio.h"
#include "kvfs/kpi/vfs.h"
#include "kvfs/kpi/vnode_if.h"
#include "kvfs/kshim_dio.h"
#include "kvfs/kshim_fatal.h"
#include "kvfs/kshim_objects.h"
#include "platform/errno/qerrno.h"

namespace toyfs {
namespace {

// Implements a small flat file system: a superblock in block 0, an inode table after it that
// doubles as the root directory, and one fixed run of data blocks per inode. The entry calls at
// the end enter the guard, then go through the VFS and vnode operation tables into the handlers
// here. File data moves through the cluster and page cache calls, which come back into the paging
// and block map handlers, while inodes change in device buffers that are written later. ToyMount
// holds the shared state: its table_lock guards the node table, dir_lock name changes, and each
// node's own lock its size, bitmap and unlinked mark. dir_lock is taken before either of the
// others. Register must succeed before a mount.
constexpr char kMagic[8] = {'T', 'O', 'Y', 'F', 'S', 0, 0, 1};
constexpr uint32_t kInodesPerBlock = kBlock / kInodeSize;
constexpr uint32_t kMaxInodes = 1024;
constexpr uint64_t kDevBlock = 512;

// The operation vector given to each vnode in GetVnode. Registration fills it through g_opv, so it
// is null until Register has run.
vnop_handler_t* g_vnops;

// Buffers of the device are addressed in 512-byte units, so 4096-byte block 3 becomes device block
// 24.
daddr64_t DevBlock(uint64_t block) { return static_cast<daddr64_t>(block * (kBlock / kDevBlock)); }

ToyMount* MountOf(vnode_t vp) { return NodeOf(vp)->tm; }

// Bit i lives in byte i / 8 at position i % 8, lowest bit first: i = 10 is bit 2 of byte 1.
// Neither helper checks a bound or takes a lock, so the caller does both.
bool Bit(const uint8_t* bits, uint64_t i) { return (bits[i / 8] >> (i % 8)) & 1; }
void SetBit(uint8_t* bits, uint64_t i) { bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }

// The 4096-byte metadata block `block` through the device vnode's buffers.
// On failure the buffer is already released.
int ReadMeta(ToyMount* tm, uint64_t block, buf_t* bpp) {
  int e = buf_meta_bread(tm->devvp, DevBlock(block), kBlock, nullptr, bpp);
  if (e != 0) {
    // The read hands back a buffer even when it fails, and that buffer is still held. Without this
    // release the next reader of the block would wait for it. After a success the caller must end
    // its hold with buf_brelse or buf_bdwrite.
    buf_brelse(*bpp);
    *bpp = nullptr;
  }
  return e;
}

// `bp` must hold the table block itable_block + ino / kInodesPerBlock. The pointer leads into the
// buffer itself, so it is good only until the buffer is released.
ToyDiskInode* InodeIn(buf_t bp, uint32_t ino) {
  return reinterpret_cast<ToyDiskInode*>(buf_dataptr(bp) + (ino % kInodesPerBlock) * kInodeSize);
}

int ReadInode(ToyMount* tm, uint32_t ino, ToyDiskInode* out) {
  buf_t bp;
  int e = ReadMeta(tm, tm->sb.itable_block + ino / kInodesPerBlock, &bp);
  if (e != 0) return e;
  // Copied out because the buffer may change or be reused as soon as it is released.
  memcpy(out, InodeIn(bp, ino), sizeof *out);
  buf_brelse(bp);
  return 0;
}

// Changes an inode in its buffer and leaves the buffer for a delayed write.
template <class F>
int UpdateInode(ToyMount* tm, uint32_t ino, F change) {
  buf_t bp;
  int e = ReadMeta(tm, tm->sb.itable_block + ino / kInodesPerBlock, &bp);
  if (e != 0) return e;
  // The buffer is held from the read to the delayed write, so two changes to neighbouring inodes
  // of one block cannot overwrite each other. `change` must not read metadata itself: it could
  // wait for the very buffer held here.
  change(InodeIn(bp, ino));
  // Releases the buffer too. The change reaches the device with a later buffer flush, such as
  // those in VopFsync, VfsSync and VfsUnmount.
  return buf_bdwrite(bp);
}

// Finds the in-use inode named `name` (1..ninodes-1): its number, or 0.
int FindName(ToyMount* tm, const char* name, size_t len, uint32_t* ino_out) {
  *ino_out = 0;
  for (uint32_t b = 0; b < tm->sb.itable_blocks; ++b) {
    buf_t bp;
    int e = ReadMeta(tm, tm->sb.itable_block + b, &bp);
    if (e != 0) return e;
    for (uint32_t k = 0; k < kInodesPerBlock; ++k) {
      uint32_t ino = b * kInodesPerBlock + k;
      // Inode 0 is the root and cannot be found by a name. The last table block may have more
      // slots than the volume has inodes, hence the upper bound.
      if (ino == 0 || ino >= tm->sb.ninodes) continue;
      const ToyDiskInode* di = InodeIn(bp, ino);
      // strnlen stops at the end of the field, so a name that fills it needs no terminator.
      // Comparing the lengths first keeps "ab" from matching "abc".
      if (di->used && strnlen(di->name, sizeof di->name) == len && memcmp(di->name, name, len) == 0) {
        *ino_out = ino;
        // Leaves only the inner loop, so that the buffer is released before the function answers.
        break;
      }
    }
    buf_brelse(bp);
    if (*ino_out != 0) return 0;
  }
  return 0;
}

// The vnode of inode `ino` with an I/O reference, creating node and vnode
// when needed.
int GetVnode(ToyMount* tm, uint32_t ino, struct componentname* cnp, vnode_t* out) {
  for (;;) {
    // Held from the table lookup until the new node is entered, so two callers cannot both miss
    // and make two nodes for one inode.
    lck_mtx_lock(tm->table_lock);
    auto it = tm->nodes.find(ino);
    if (it != tm->nodes.end()) {
      vnode_t vp = it->second->vp;
      // The table keeps no reference on its vnodes, so a vnode found here may be on its way out.
      // Pointer and identity number are copied under the lock because VopReclaim may free the node
      // once the lock is dropped.
      uint32_t vid = it->second->vid;
      // Dropped before the vnode is taken: a reclaim in flight needs table_lock to remove its
      // node, and waiting for it with the lock held would never end.
      lck_mtx_unlock(tm->table_lock);
      if (vnode_getwithvid(vp, vid) == 0) {
        *out = vp;
        return 0;
      }
      continue;  // reclaimed meanwhile: its node leaves the table
    }
    ToyDiskInode di;
    int e = ReadInode(tm, ino, &di);
    // A free slot has no file behind it, for example when the inode was freed between the name
    // scan and this read.
    if (e == 0 && !di.used) e = Q_ENOENT;
    if (e != 0) {
      lck_mtx_unlock(tm->table_lock);
      return e;
    }
    auto* n = new (std::nothrow) ToyNode();
    if (n == nullptr) {
      lck_mtx_unlock(tm->table_lock);
      return Q_ENOMEM;
    }
    n->tm = tm;
    n->ino = ino;
    n->type = di.type;
    n->lock = lck_mtx_alloc_init(nullptr, nullptr);
    n->size = di.size;
    memcpy(n->written, di.written, sizeof n->written);
    vnode_fsparam p{};
    p.vnfs_mp = tm->mp;
    p.vnfs_vtype = di.type == VDIR ? VDIR : VREG;
    p.vnfs_str = "toyfs";
    // The root has no parent, and while the volume is being mounted tm->root is still null. Every
    // other file has the root as its parent.
    p.vnfs_dvp = ino != 0 && tm->root != nullptr ? tm->root->vp : nullptr;
    p.vnfs_fsnode = n;
    p.vnfs_vops = g_vnops;
    p.vnfs_markroot = ino == 0;
    p.vnfs_filesize = static_cast<off_t>(di.size);
    p.vnfs_cnp = cnp;
    vnode_t vp;
    e = vnode_create(VNCREATE_FLAVOR, sizeof p, &p, &vp);
    if (e != 0) {
      // No vnode refers to the node yet, so VopReclaim will not run for it and it must be freed
      // here.
      lck_mtx_free(n->lock, nullptr);
      delete n;
      lck_mtx_unlock(tm->table_lock);
      return e;
    }
    n->vp = vp;
    // Stored with the pointer so that a later lookup can tell this vnode from another use of the
    // same memory.
    n->vid = vnode_vid(vp);
    tm->nodes[ino] = n;
    lck_mtx_unlock(tm->table_lock);
    *out = vp;
    return 0;
  }
}

// ---- Vnode operations -------------------------------------------------------

int VopLookup(void* a) {
  auto* ap = static_cast<vnop_lookup_args*>(a);
  ToyMount* tm = MountOf(ap->a_dvp);
  componentname* cnp = ap->a_cnp;
  size_t len = static_cast<size_t>(cnp->cn_namelen);
  // The root is the only directory and its own parent, so "." and ".." both answer the directory
  // itself, with a further I/O reference.
  if ((len == 1 && cnp->cn_nameptr[0] == '.') ||
      (len == 2 && cnp->cn_nameptr[0] == '.' && cnp->cn_nameptr[1] == '.')) {
    int e = vnode_get(ap->a_dvp);
    if (e == 0) *ap->a_vpp = ap->a_dvp;
    return e;
  }
  uint32_t ino;
  int e = FindName(tm, cnp->cn_nameptr, len, &ino);
  if (e != 0) return e;
  if (ino == 0) {
    // EJUSTRETURN tells a caller about to create the last component that the name is free. Other
    // operations get ENOENT.
    return cnp->cn_nameiop == CREATE && (cnp->cn_flags & ISLASTCN) != 0 ? Q_EJUSTRETURN : Q_ENOENT;
  }
  return GetVnode(tm, ino, cnp, ap->a_vpp);
}

int VopCreate(void* a) {
  auto* ap = static_cast<vnop_create_args*>(a);
  ToyMount* tm = MountOf(ap->a_dvp);
  componentname* cnp = ap->a_cnp;
  if (cnp->cn_namelen <= 0) return Q_EINVAL;
  if (cnp->cn_namelen > static_cast<int>(kNameMax)) return Q_ENAMETOOLONG;
  // Covers the scan and the claim, so two creates cannot pick the same free inode.
  lck_mtx_lock(tm->dir_lock);
  uint32_t ino = 0;
  int e = 0;
  for (uint32_t b = 0; b < tm->sb.itable_blocks && ino == 0 && e == 0; ++b) {
    buf_t bp;
    e = ReadMeta(tm, tm->sb.itable_block + b, &bp);
    if (e != 0) break;
    for (uint32_t k = 0; k < kInodesPerBlock; ++k) {
      uint32_t i = b * kInodesPerBlock + k;
      if (i != 0 && i < tm->sb.ninodes && !InodeIn(bp, i)->used) {
        ino = i;
        break;
      }
    }
    // Must come before UpdateInode, which reads the same block again and would otherwise wait for
    // a buffer this thread holds.
    buf_brelse(bp);
  }
  if (e == 0 && ino == 0) e = Q_ENOSPC;
  if (e == 0) {
    e = UpdateInode(tm, ino, [&](ToyDiskInode* di) {
      // Clears what an earlier file left in the slot: size 0 and an empty written bitmap make the
      // new file read as empty, whatever its data blocks still hold. The zeros also end a short
      // name.
      memset(di, 0, sizeof *di);
      di->used = 1;
      di->type = VREG;
      memcpy(di->name, cnp->cn_nameptr, static_cast<size_t>(cnp->cn_namelen));
    });
  }
  if (e == 0) e = GetVnode(tm, ino, cnp, ap->a_vpp);
  lck_mtx_unlock(tm->dir_lock);
  return e;
}

int VopRemove(void* a) {
  auto* ap = static_cast<vnop_remove_args*>(a);
  ToyNode* n = NodeOf(ap->a_vp);
  ToyMount* tm = n->tm;
  lck_mtx_lock(tm->dir_lock);
  // Only the name goes. `used` stays set so that VopCreate cannot give the inode and its data
  // blocks to a new file while this one is still open; VopInactive frees it after the last use.
  int e = UpdateInode(tm, n->ino, [](ToyDiskInode* di) { memset(di->name, 0, sizeof di->name); });
  if (e == 0) {
    lck_mtx_lock(n->lock);
    n->unlinked = true;
    lck_mtx_unlock(n->lock);
  }
  lck_mtx_unlock(tm->dir_lock);
  return e;
}

int VopRead(void* a) {
  auto* ap = static_cast<vnop_read_args*>(a);
  ToyNode* n = NodeOf(ap->a_vp);
  if (n->type != VREG) return Q_EISDIR;
  n->tm->stats.reads.fetch_add(1);
  lck_mtx_lock(n->lock);
  uint64_t size = n->size;
  // The size is a snapshot, and the lock is dropped before the read because the cluster code can
  // come back through VopBlockmap, which takes the same lock.
  lck_mtx_unlock(n->lock);
  return cluster_read_ext(ap->a_vp, ap->a_uio, static_cast<off_t>(size), ap->a_ioflag, nullptr,
                          nullptr);
}

int VopWrite(void* a) {
  auto* ap = static_cast<vnop_write_args*>(a);
  vnode_t vp = ap->a_vp;
  ToyNode* n = NodeOf(vp);
  ToyMount* tm = n->tm;
  if (n->type != VREG) return Q_EISDIR;
  tm->stats.writes.fetch_add(1);
  int64_t off = uio_offset(ap->a_uio);
  int64_t len = uio_resid(ap->a_uio);
  uint64_t max = static_cast<uint64_t>(tm->sb.file_blocks) * kBlock;
  // Testing `off` against the limit first keeps the subtraction from wrapping. With 4 file blocks
  // the limit is 16384: 4096 bytes at 12288 fit, 4097 bytes answer EFBIG.
  if (off < 0 || len < 0 || static_cast<uint64_t>(off) > max ||
      static_cast<uint64_t>(len) > max - static_cast<uint64_t>(off)) {
    return Q_EFBIG;
  }
  uint64_t end = static_cast<uint64_t>(off + len);
  lck_mtx_lock(n->lock);
  uint64_t old = n->size;
  // A write inside the file leaves the size alone. With an old size of 4096, 100 bytes at 8192
  // give 8292; with an old size of 10000 it stays 10000.
  uint64_t grown = std::max(old, end);
  // Raised before the data moves, because a pageout during the write takes its end of file from
  // n->size and must see the new range as part of the file.
  n->size = grown;
  lck_mtx_unlock(n->lock);
  if (grown > old) ubc_setsize(vp, static_cast<off_t>(grown));
  // A gap between the old end and the write stays unwritten: it reads as
  // zeros (pages past the old end are zero-filled, holes read as zeros).
  int flags = ap->a_ioflag & IO_SYNC;
  int e = cluster_write_ext(vp, ap->a_uio, static_cast<off_t>(old), static_cast<off_t>(grown),
                            0, 0, flags, nullptr, nullptr);
  if (grown > old) {
    if (e != 0) {
      lck_mtx_lock(n->lock);
      // A failed write that grew the file takes the size back, and the page cache is cut to match,
      // so the range beyond the old end does not show up as file data.
      n->size = old;
      lck_mtx_unlock(n->lock);
      ubc_setsize(vp, static_cast<off_t>(old));
    } else {
      // The inode on disk learns the new size only after the cluster code accepted the data.
      e = UpdateInode(tm, n->ino, [&](ToyDiskInode* di) { di->size = grown; });
    }
  }
  return e;
}

int VopFsync(void* a) {
  auto* ap = static_cast<vnop_fsync_args*>(a);
  ToyNode* n = NodeOf(ap->a_vp);
  ToyMount* tm = n->tm;
  tm->stats.fsyncs.fetch_add(1);
  bool wait = ap->a_waitfor == MNT_WAIT;
  int e = 0;
  if (n->type == VREG) {
    // Data goes first: writing pages out runs VopBlockmap, which can mark blocks written and so
    // dirty the inode's buffer. The flush below then covers that change as well.
    e = ubc_msync(ap->a_vp, 0, INT64_MAX, nullptr, UBC_PUSHDIRTY | (wait ? UBC_SYNC : 0));
  }
  // Flushes the dirty buffers of the whole device, not just this file's inode, and runs even when
  // pushing the data failed; that error is still the answer.
  buf_flushdirtyblks(tm->devvp, wait ? 1 : 0, 0, "toyfs_fsync");
  return e;
}

int VopPagein(void* a) {
  auto* ap = static_cast<vnop_pagein_args*>(a);
  ToyNode* n = NodeOf(ap->a_vp);
  n->tm->stats.pageins.fetch_add(1);
  lck_mtx_lock(n->lock);
  uint64_t size = n->size;
  lck_mtx_unlock(n->lock);
  return cluster_pagein(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset,
                        static_cast<int>(ap->a_size), static_cast<off_t>(size), ap->a_flags);
}

int VopPageout(void* a) {
  auto* ap = static_cast<vnop_pageout_args*>(a);
  ToyNode* n = NodeOf(ap->a_vp);
  ToyMount* tm = n->tm;
  tm->stats.pageouts.fetch_add(1);
  // A switch that makes pageouts fail on demand, before any data moves.
  if (tm->fail_pageout.load()) {
    // Without UPL_NOCOMMIT this operation must finish the page list itself, or its pages would
    // stay busy. With the flag the caller does that.
    if ((ap->a_flags & UPL_NOCOMMIT) == 0) {
      ubc_upl_abort_range(ap->a_pl, ap->a_pl_offset, static_cast<uint32_t>(ap->a_size),
                          UPL_ABORT_FREE_ON_EMPTY);
    }
    return Q_EIO;
  }
  lck_mtx_lock(n->lock);
  uint64_t size = n->size;
  lck_mtx_unlock(n->lock);
  return cluster_pageout(ap->a_vp, ap->a_pl, ap->a_pl_offset, ap->a_f_offset,
                         static_cast<int>(ap->a_size), static_cast<off_t>(size), ap->a_flags);
}

int VopBlockmap(void* a) {
  auto* ap = static_cast<vnop_blockmap_args*>(a);
  ToyNode* n = NodeOf(ap->a_vp);
  ToyMount* tm = n->tm;
  uint64_t max = static_cast<uint64_t>(tm->sb.file_blocks) * kBlock;
  if (ap->a_foffset < 0 || ap->a_foffset % static_cast<off_t>(kDevBlock) != 0) return Q_EINVAL;
  bool write = (ap->a_flags & VNODE_WRITE) != 0;
  uint64_t foff = static_cast<uint64_t>(ap->a_foffset);
  // Past the fixed data area a read sees a hole of the full size asked for, while a write has
  // nowhere to go.
  if (foff >= max) {
    if (write) return Q_EFBIG;
    *ap->a_bpn = -1;
    *ap->a_run = ap->a_size;
    return 0;
  }
  uint64_t size = std::min<uint64_t>(ap->a_size, max - foff);
  // A size of 0 counts as one byte; otherwise `last` would wrap to a huge block number at offset
  // 0.
  if (size == 0) size = 1;
  // Each inode owns file_blocks blocks in a row, picked by its number. With data_block 3, 4 blocks
  // per file and inode 2 the area starts at block 11, byte 45056; file offset 4608 is then device
  // block 97.
  uint64_t base = (static_cast<uint64_t>(tm->sb.data_block) +
                   static_cast<uint64_t>(n->ino) * tm->sb.file_blocks) * kBlock;
  uint64_t first = foff / kBlock;
  uint64_t last = (foff + size - 1) / kBlock;
  if (write) {
    bool changed = false;
    uint8_t written[sizeof n->written];
    lck_mtx_lock(n->lock);
    // Blocks are marked when they are mapped for writing. Since a file's area is contiguous, the
    // whole size is always one run.
    for (uint64_t b = first; b <= last; ++b) {
      if (!Bit(n->written, b)) {
        SetBit(n->written, b);
        changed = true;
      }
    }
    // A copy, so that UpdateInode can wait for its buffer without n->lock held.
    memcpy(written, n->written, sizeof written);
    lck_mtx_unlock(n->lock);
    if (changed) {
      int e = UpdateInode(tm, n->ino, [&](ToyDiskInode* di) {
        memcpy(di->written, written, sizeof di->written);
      });
      if (e != 0) return e;
    }
    *ap->a_bpn = static_cast<daddr64_t>((base + foff) / kDevBlock);
    *ap->a_run = size;
    return 0;
  }
  lck_mtx_lock(n->lock);
  bool mapped = Bit(n->written, first);
  // The run ends where the written state changes. For offset 4608 and size 8192, with blocks 1 and
  // 2 written and 3 not, the loop stops at block 3 and the run is 12288 - 4608 = 7680 bytes.
  uint64_t b = first;
  while (b <= last && Bit(n->written, b) == mapped) ++b;
  lck_mtx_unlock(n->lock);
  uint64_t run = std::min(size, b * kBlock - foff);
  *ap->a_bpn = mapped ? static_cast<daddr64_t>((base + foff) / kDevBlock) : -1;
  *ap->a_run = run;
  return 0;
}

// Logical blocks are kBlock bytes here. This and VopOfftoblk must use the same unit: block 5
// starts at 20480, and offset 20479 still belongs to block 4.
int VopBlktooff(void* a) {
  auto* ap = static_cast<vnop_blktooff_args*>(a);
  *ap->a_offset = static_cast<off_t>(ap->a_lblkno) * kBlock;
  return 0;
}

int VopOfftoblk(void* a) {
  auto* ap = static_cast<vnop_offtoblk_args*>(a);
  *ap->a_lblkno = ap->a_offset / kBlock;
  return 0;
}

// The block numbers from VopBlockmap already count from the start of the device, so the buffer can
// go to the device vnode unchanged.
int VopStrategy(void* a) {
  auto* ap = static_cast<vnop_strategy_args*>(a);
  return buf_strategy(MountOf(buf_vnode(ap->a_bp))->devvp, ap);
}

int VopInactive(void* a) {
  auto* ap = static_cast<vnop_inactive_args*>(a);
  vnode_t vp = ap->a_vp;
  ToyNode* n = NodeOf(vp);
  ToyMount* tm = n->tm;
  tm->stats.inactives.fetch_add(1);
  lck_mtx_lock(n->lock);
  bool unlinked = n->unlinked;
  lck_mtx_unlock(n->lock);
  if (unlinked) {
    // Drops the cached pages before the inode is freed: the next file with this number uses the
    // same data blocks, and old dirty pages must not land there.
    ubc_setsize(vp, 0);
    UpdateInode(tm, n->ino, [](ToyDiskInode* di) { memset(di, 0, sizeof *di); });
    // Asks for an early reclaim, so that the node with its unlinked mark leaves the table instead
    // of being found when the number is used again.
    vnode_recycle(vp);
  }
  return 0;
}

int VopReclaim(void* a) {
  auto* ap = static_cast<vnop_reclaim_args*>(a);
  vnode_t vp = ap->a_vp;
  ToyNode* n = NodeOf(vp);
  ToyMount* tm = n->tm;
  tm->stats.reclaims.fetch_add(1);
  lck_mtx_lock(tm->table_lock);
  auto it = tm->nodes.find(n->ino);
  // Removes the entry only if it is still this node, so that another node entered under the same
  // number stays.
  if (it != tm->nodes.end() && it->second == n) tm->nodes.erase(it);
  if (tm->root == n) tm->root = nullptr;
  lck_mtx_unlock(tm->table_lock);
  // The vnode must not point at the node once it is deleted.
  vnode_clearfsnode(vp);
  lck_mtx_free(n->lock, nullptr);
  delete n;
  return 0;
}

int VopIoctl(void* a) {
  auto* ap = static_cast<vnop_ioctl_args*>(a);
  ToyNode* n = NodeOf(ap->a_vp);
  switch (ap->a_command) {
    case TOYFS_IOC_LOCK_TWICE:
      lck_mtx_lock(n->lock);
      lck_mtx_lock(n->lock);
      return 0;
    case TOYFS_IOC_LOCK:
      lck_mtx_lock(n->lock);
      // The lock stays held after the call returns, so reads, writes and paging of this file wait
      // until TOYFS_IOC_UNLOCK.
      return 0;
    case TOYFS_IOC_UNLOCK:
      lck_mtx_unlock(n->lock);
      return 0;
    default:
      return Q_ENOTTY;
  }
}

// ---- VFS operations ---------------------------------------------------------

bool SuperValid(const ToySuper& sb, uint64_t device_bytes) {
  if (memcmp(sb.magic, kMagic, sizeof kMagic) != 0 || sb.block_size != kBlock) return false;
  if (sb.ninodes == 0 || sb.ninodes > kMaxInodes || sb.itable_block != 1) return false;
  if (sb.itable_blocks != (sb.ninodes + kInodesPerBlock - 1) / kInodesPerBlock) return false;
  if (sb.data_block < sb.itable_block + sb.itable_blocks) return false;
  if (sb.file_blocks == 0 || sb.file_blocks > kMaxFileBlocks) return false;
  // Computed in 64 bits so the product cannot wrap. With data_block 2, 8 inodes and 4 blocks each,
  // 34 blocks are needed, so the device must have at least 139264 bytes.
  uint64_t need = static_cast<uint64_t>(sb.data_block) +
                  static_cast<uint64_t>(sb.ninodes) * sb.file_blocks;
  return sb.total_blocks >= need && sb.total_blocks <= device_bytes / kBlock;
}

void FreeMount(ToyMount* tm) {
  lck_mtx_free(tm->table_lock, nullptr);
  lck_mtx_free(tm->dir_lock, nullptr);
  delete tm;
}

int VfsMount(mount_t mp, vnode_t devvp, user_addr_t data, vfs_context_t ctx) {
  (void)data;
  auto* tm = new (std::nothrow) ToyMount();
  if (tm == nullptr) return Q_ENOMEM;
  tm->mp = mp;
  tm->devvp = devvp;
  tm->table_lock = lck_mtx_alloc_init(nullptr, nullptr);
  tm->dir_lock = lck_mtx_alloc_init(nullptr, nullptr);
  uint32_t bsize = 0;
  uint64_t blocks = 0;
  int e = VNOP_IOCTL(devvp, DKIOCGETBLOCKSIZE, reinterpret_cast<caddr_t>(&bsize), 0, ctx);
  if (e == 0) e = VNOP_IOCTL(devvp, DKIOCGETBLOCKCOUNT, reinterpret_cast<caddr_t>(&blocks), 0, ctx);
  buf_t bp = nullptr;
  if (e == 0) e = ReadMeta(tm, 0, &bp);
  if (e == 0) {
    memcpy(&tm->sb, reinterpret_cast<void*>(buf_dataptr(bp)), sizeof tm->sb);
    buf_brelse(bp);
    uint64_t bytes = 0;
    // A block count and size whose product overflows is refused before the device size is used for
    // any check.
    if (__builtin_mul_overflow(blocks, static_cast<uint64_t>(bsize), &bytes) ||
        !SuperValid(tm->sb, bytes)) {
      e = Q_EINVAL;
    }
  }
  vnode_t root = nullptr;
  if (e == 0) {
    vfs_setfsprivate(mp, tm);
    e = GetVnode(tm, 0, nullptr, &root);
    if (e == 0 && vnode_vtype(root) != VDIR) e = Q_EINVAL;
  }
  if (e != 0) {
    if (root != nullptr) {
      // Recycling first makes the put end in a reclaim. That has to happen before FreeMount,
      // because VopReclaim uses the mount's table lock.
      vnode_recycle(root);
      vnode_put(root);
    }
    // Drops the buffers read so far, since the caller frees the device vnode after a failure.
    buf_invalidateblks(devvp, 0, 0, 0);
    vfs_setfsprivate(mp, nullptr);
    FreeMount(tm);
    return e;
  }
  tm->root = NodeOf(root);
  // This use reference keeps the root vnode alive while mounted, which is why VfsRoot can use
  // tm->root without the table. The I/O reference from GetVnode is no longer needed then.
  vnode_ref(root);
  vnode_put(root);
  return 0;
}

int VfsUnmount(mount_t mp, int mntflags, vfs_context_t ctx) {
  (void)ctx;
  auto* tm = static_cast<ToyMount*>(vfs_fsprivate(mp));
  int flags = (mntflags & static_cast<int>(MNT_FORCE)) != 0 ? FORCECLOSE : 0;
  vnode_t root = tm->root->vp;
  // The first pass spares the root, which the mount itself holds. If files are busy it fails here
  // with that reference intact, and the volume stays usable.
  int e = vflush(mp, root, flags);
  if (e != 0) return e;
  vnode_rele(root);
  e = vflush(mp, nullptr, flags);
  if (e != 0) return e;
  // Comes after the flushes of vnodes, because an unlinked file's VopInactive may still have
  // changed its inode buffer. The mount is freed last, as reclaims need its locks.
  buf_flushdirtyblks(tm->devvp, 1, 0, "toyfs_unmount");
  vfs_setfsprivate(mp, nullptr);
  FreeMount(tm);
  return 0;
}

int VfsRoot(mount_t mp, vnode_t* vpp, vfs_context_t ctx) {
  (void)ctx;
  auto* tm = static_cast<ToyMount*>(vfs_fsprivate(mp));
  vnode_t root = tm->root->vp;
  int e = vnode_get(root);
  if (e == 0) *vpp = root;
  return e;
}

int SyncOne(vnode_t vp, void* arg) {
  int wait = *static_cast<int*>(arg);
  if (vnode_isreg(vp)) ubc_msync(vp, 0, INT64_MAX, nullptr, UBC_PUSHDIRTY | (wait ? UBC_SYNC : 0));
  // Goes on to the next vnode; the iterator drops the reference it took.
  return VNODE_RETURNED;
}

int VfsSync(mount_t mp, int waitfor, vfs_context_t ctx) {
  (void)ctx;
  auto* tm = static_cast<ToyMount*>(vfs_fsprivate(mp));
  int wait = waitfor == MNT_WAIT ? 1 : 0;
  vnode_iterate(mp, 0, SyncOne, &wait);
  buf_flushdirtyblks(tm->devvp, wait, 0, "toyfs_sync");
  return 0;
}

vfsops g_vfsops = {
    .vfs_mount = VfsMount,
    .vfs_start = nullptr,
    .vfs_unmount = VfsUnmount,
    .vfs_root = VfsRoot,
    .vfs_quotactl = nullptr,
    .vfs_getattr = nullptr,
    .vfs_sync = VfsSync,
};

const vnodeopv_entry_desc g_entries[] = {
    {&vnop_default_desc, kshim_vop_enotsup},
    {&vnop_lookup_desc, VopLookup},
    {&vnop_create_desc, VopCreate},
    {&vnop_remove_desc, VopRemove},
    {&vnop_read_desc, VopRead},
    {&vnop_write_desc, VopWrite},
    {&vnop_fsync_desc, VopFsync},
    {&vnop_ioctl_desc, VopIoctl},
    {&vnop_pagein_desc, VopPagein},
    {&vnop_pageout_desc, VopPageout},
    {&vnop_blockmap_desc, VopBlockmap},
    {&vnop_blktooff_desc, VopBlktooff},
    {&vnop_offtoblk_desc, VopOfftoblk},
    {&vnop_strategy_desc, VopStrategy},
    {&vnop_bwrite_desc, reinterpret_cast<vnop_handler_t>(vn_bwrite)},
    {&vnop_inactive_desc, VopInactive},
    {&vnop_reclaim_desc, VopReclaim},
    {&vnop_revoke_desc, kshim_vop_nop},
    {nullptr, nullptr},
};

// Ties the table to g_vnops. Operations without an entry of their own take the default one, which
// answers ENOTSUP.
vnodeopv_desc g_opv = {&g_vnops, g_entries};
vnodeopv_desc* g_opvs[] = {&g_opv};

std::once_flag g_register_once;
int g_register_error;

struct UioFree {
  void operator()(uio* u) const { kshim_free(u); }
};
using UioPtr = std::unique_ptr<uio, UioFree>;

// A uio over one buffer.
UioPtr OneSlot(uint64_t offset, const void* buffer, uint64_t length, int direction) {
  // Answers null when the uio could not be made, which Read and Write turn into ENOMEM.
  UioPtr uio(uio_create(1, static_cast<off_t>(offset), UIO_SYSSPACE, direction));
  if (uio != nullptr) uio_addiov(uio.get(), reinterpret_cast<user_addr_t>(buffer), length);
  return uio;
}

componentname Name(const char* name, uint32_t op) {
  componentname cn{};
  cn.cn_nameiop = op;
  // Only plain lookups ask for a name cache entry; a name about to be created or removed should
  // not leave one.
  cn.cn_flags = ISLASTCN | (op == LOOKUP ? uint32_t{MAKEENTRY} : 0u);
  cn.cn_nameptr = const_cast<char*>(name);
  cn.cn_namelen = static_cast<int>(strlen(name));
  cn.cn_pnbuf = cn.cn_nameptr;
  // Counts the terminator: "abc" has a name length of 3 and a path length of 4. The record points
  // into the caller's string, which must outlive it.
  cn.cn_pnlen = cn.cn_namelen + 1;
  cn.cn_context = kshim_vfs_context();
  return cn;
}

int LookupIn(ToyMount* tm, const char* name, uint32_t op, vnode_t* out) {
  vnode_t root;
  int e = VfsRoot(tm->mp, &root, kshim_vfs_context());
  if (e != 0) return e;
  componentname cn = Name(name, op);
  e = VNOP_LOOKUP(root, out, &cn, kshim_vfs_context());
  vnode_put(root);
  return e;
}

}  // namespace

ToyNode* NodeOf(vnode_t vp) { return static_cast<ToyNode*>(vnode_fsnode(vp)); }

int Register() {
  // Runs once per process. Its result is kept, so a failed registration is not tried again and
  // later calls answer the same error.
  std::call_once(g_register_once, [] {
    vfs_fsentry fe{};
    fe.vfe_vfsops = &g_vfsops;
    fe.vfe_vopcnt = 1;
    fe.vfe_opvdescs = g_opvs;
    strncpy(fe.vfe_fsname, "toyfs", sizeof fe.vfe_fsname - 1);
    vfstable_t handle;
    g_register_error = vfs_fsadd(&fe, &handle);
  });
  return g_register_error;
}

int Format(kvfs_host* host, uint32_t ninodes, uint32_t file_blocks) {
  if (host == nullptr || host->write == nullptr || ninodes == 0 || ninodes > kMaxInodes ||
      file_blocks == 0 || file_blocks > kMaxFileBlocks) {
    return Q_EINVAL;
  }
  ToySuper sb{};
  memcpy(sb.magic, kMagic, sizeof kMagic);
  sb.block_size = kBlock;
  sb.ninodes = ninodes;
  sb.itable_block = 1;
  // Rounds up, so a partly filled last table block is still reserved.
  sb.itable_blocks = (ninodes + kInodesPerBlock - 1) / kInodesPerBlock;
  sb.data_block = sb.itable_block + sb.itable_blocks;
  sb.file_blocks = file_blocks;
  sb.total_blocks = host->size / kBlock;
  if (sb.total_blocks < static_cast<uint64_t>(sb.data_block) +
                            static_cast<uint64_t>(ninodes) * file_blocks) {
    return Q_ENOSPC;
  }
  std::vector<uint8_t> block(kBlock, 0);
  memcpy(block.data(), &sb, sizeof sb);
  int e = host->write(host->ctx, 0, block.data(), kBlock);
  // Writes the whole table but no data blocks: with all written bits clear, old contents there
  // read as holes. Block 0 of the table gets the root directory as inode 0. This goes straight to
  // the host, past the layer's caches, so it belongs before a mount.
  for (uint32_t b = 0; e == 0 && b < sb.itable_blocks; ++b) {
    std::fill(block.begin(), block.end(), 0);
    if (b == 0) {
      auto* root = reinterpret_cast<ToyDiskInode*>(block.data());
      root->used = 1;
      root->type = VDIR;
    }
    e = host->write(host->ctx, static_cast<uint64_t>(sb.itable_block + b) * kBlock, block.data(),
                    kBlock);
  }
  return e;
}

int Mount(kvfs_host* host, bool rw, ToyMount** out) {
  return kshim_guard(Q_EIO, [&]() -> int {
    int e = Register();
    if (e != 0) return e;
    if (host == nullptr || host->read == nullptr || host->size == 0 || (rw && host->write == nullptr)) {
      return Q_EINVAL;
    }
    mount_t mp = kshim_mount_alloc();
    if (mp == nullptr) return Q_ENOMEM;
    vfsstatfs* st = vfs_statfs(mp);
    strncpy(st->f_fstypename, "toyfs", sizeof st->f_fstypename - 1);
    strncpy(st->f_mntonname, "/toy", sizeof st->f_mntonname - 1);
    strncpy(st->f_mntfromname, "toydev", sizeof st->f_mntfromname - 1);
    vfs_setflags(mp, (rw ? uint64_t{0} : uint64_t{MNT_RDONLY}) | MNT_LOCAL);
    vfsioattr io{};
    io.io_maxreadcnt = io.io_maxwritecnt = 1024 * 1024;
    io.io_segreadcnt = io.io_segwritecnt = 256;
    io.io_devblocksize = 512;
    vfs_setioattr(mp, &io);
    vnode_t devvp = kshim_devvp_create(mp, host);
    if (devvp == nullptr) {
      kshim_mount_free(mp);
      return Q_ENOMEM;
    }
    e = kshim_vfsops()->vfs_mount(mp, devvp, 0, kshim_vfs_context());
    if (e != 0) {
      kshim_devvp_free(devvp);
      kshim_mount_free(mp);
      return e;
    }
    *out = static_cast<ToyMount*>(vfs_fsprivate(mp));
    return 0;
  });
}

int Unmount(ToyMount* tm, bool force) {
  return kshim_guard(Q_EIO, [&]() -> int {
    // Both pointers are taken now because a successful vfs_unmount frees `tm`.
    mount_t mp = tm->mp;
    vnode_t devvp = tm->devvp;
    mp->mnt_unmounting.store(1);
    if (force) mp->mnt_forced.store(1);
    if (!force && vfs_isrdwr(mp)) kshim_vfsops()->vfs_sync(mp, MNT_WAIT, kshim_vfs_context());
    int e = kshim_vfsops()->vfs_unmount(mp, force ? static_cast<int>(MNT_FORCE) : 0,
                                        kshim_vfs_context());
    // Waits for writes in flight even after an error; on success the device vnode they use is
    // freed below.
    kshim_wait_all_writes();
    if (e != 0) {
      // The volume is still mounted, so the marks are taken back and the caller may try again.
      mp->mnt_unmounting.store(0);
      mp->mnt_forced.store(0);
      return e;
    }
    // Comes after all writes have ended, so that the device makes them durable too.
    if (vfs_isrdwr(mp)) kshim_dio_flush(devvp->v_host);
    kshim_devvp_free(devvp);
    kshim_mount_free(mp);
    return 0;
  });
}

int Sync(ToyMount* tm, bool wait) {
  return kshim_guard(Q_EIO, [&]() -> int {
    return kshim_vfsops()->vfs_sync(tm->mp, wait ? MNT_WAIT : MNT_NOWAIT, kshim_vfs_context());
  });
}

int Root(ToyMount* tm, vnode_t* out) {
  return kshim_guard(Q_EIO, [&]() -> int { return VfsRoot(tm->mp, out, kshim_vfs_context()); });
}

int Lookup(ToyMount* tm, const char* name, vnode_t* out) {
  return kshim_guard(Q_EIO, [&]() -> int { return LookupIn(tm, name, LOOKUP, out); });
}

int Create(ToyMount* tm, const char* name, vnode_t* out) {
  return kshim_guard(Q_EIO, [&]() -> int {
    vnode_t vp;
    int e = LookupIn(tm, name, CREATE, &vp);
    if (e == 0) {
      // The lookup gave a reference on the existing file, which would leak without this.
      vnode_put(vp);
      return Q_EEXIST;
    }
    if (e != Q_ENOENT && e != Q_EJUSTRETURN) return e;
    vnode_t root;
    e = VfsRoot(tm->mp, &root, kshim_vfs_context());
    if (e != 0) return e;
    componentname cn = Name(name, CREATE);
    e = VNOP_CREATE(root, out, &cn, nullptr, kshim_vfs_context());
    vnode_put(root);
    return e;
  });
}

int Remove(ToyMount* tm, const char* name) {
  return kshim_guard(Q_EIO, [&]() -> int {
    vnode_t vp;
    int e = LookupIn(tm, name, DELETE, &vp);
    if (e != 0) return e;
    vnode_t root;
    e = VfsRoot(tm->mp, &root, kshim_vfs_context());
    if (e == 0) {
      componentname cn = Name(name, DELETE);
      e = VNOP_REMOVE(root, vp, &cn, 0, kshim_vfs_context());
      vnode_put(root);
    }
    // Makes dropping the last reference run VopInactive, which frees the unlinked inode. It has to
    // be set before the put below.
    if (e == 0) vnode_setneedinactive(vp);
    vnode_put(vp);
    return e;
  });
}

int Open(vnode_t vp) {
  return kshim_guard(Q_EIO, [&]() -> int { return vnode_ref(vp); });
}

int Close(vnode_t vp) {
  return kshim_guard(Q_EIO, [&]() -> int {
    vnode_rele(vp);
    return 0;
  });
}

int Read(vnode_t vp, uint64_t offset, void* buffer, uint64_t length, uint64_t* done) {
  return kshim_guard(Q_EIO, [&]() -> int {
    UioPtr uio = OneSlot(offset, buffer, length, UIO_READ);
    if (uio == nullptr) return Q_ENOMEM;
    int e = VNOP_READ(vp, uio.get(), 0, kshim_vfs_context());
    // Set on failure as well: the part that moved is the length less what is left. Reading 100
    // bytes with 40 left in the file leaves 60, so *done is 40.
    if (done != nullptr) *done = length - static_cast<uint64_t>(uio_resid(uio.get()));
    return e;
  });
}

int Write(vnode_t vp, uint64_t offset, const void* buffer, uint64_t length, bool sync) {
  return kshim_guard(Q_EIO, [&]() -> int {
    UioPtr uio = OneSlot(offset, buffer, length, UIO_WRITE);
    if (uio == nullptr) return Q_ENOMEM;
    int e = VNOP_WRITE(vp, uio.get(), sync ? static_cast<int>(IO_SYNC) : 0, kshim_vfs_context());
    // A write that stopped early without an error is reported as EIO, since the caller gets no
    // byte count.
    if (e == 0 && uio_resid(uio.get()) != 0) e = Q_EIO;
    return e;
  });
}

int Fsync(vnode_t vp) {
  return kshim_guard(Q_EIO, [&]() -> int { return VNOP_FSYNC(vp, MNT_WAIT, kshim_vfs_context()); });
}

int Ioctl(vnode_t vp, unsigned long command) {
  return kshim_guard(Q_EIO, [&]() -> int {
    return VNOP_IOCTL(vp, command, nullptr, 0, kshim_vfs_context());
  });
}

void Put(vnode_t vp) {
  kshim_guard(0, [&]() -> int {
    vnode_put(vp);
    return 0;
  });
}

}  // namespace toyfs
