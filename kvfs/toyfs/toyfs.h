// toyfs: a small file system of our own for tests of the emulation layer.
//
// It registers through the VFS registration like a kernel file system, keeps
// its metadata in device-vnode buffers (buffer cache), its file data in the
// page cache (cluster I/O through its block map), and reaches a kvfs_host
// through the device I/O engine.  The entry calls below stand in for the
// host interface: each runs as a guarded call (kshim_guard), so a shim fatal
// inside answers EIO and poisons the volume, as for the real driver.
//
// On-disk layout (4096-byte blocks; device blocks of 512 bytes):
//   block 0                 superblock (ToySuper)
//   blocks 1 ..             inode table, 32 inodes of 128 bytes a block;
//                           inode 0 is the root directory (the only one)
//   data block + i * file_blocks   the fixed extent of inode i
// A file's extent blocks that were never written read as holes.

#ifndef QM_KVFS_TOYFS_TOYFS_H_
#define QM_KVFS_TOYFS_TOYFS_H_

#include <atomic>
#include <cstdint>
#include <map>

#include "kvfs/kpi/locks.h"
#include "kvfs/kpi/vnode.h"
#include "kvfs/kvfs_host.h"

namespace toyfs {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kInodeSize = 128;
constexpr uint32_t kMaxFileBlocks = 256;
constexpr uint32_t kNameMax = 47;

struct ToySuper {
  char magic[8];
  uint32_t block_size;
  uint32_t ninodes;
  uint32_t itable_block;
  uint32_t itable_blocks;
  uint32_t data_block;
  uint32_t file_blocks;
  uint64_t total_blocks;
};

struct ToyDiskInode {
  uint32_t used;
  uint32_t type;  // VREG or VDIR
  uint64_t size;
  uint32_t parent;
  uint32_t reserved;
  char name[kNameMax + 1];
  uint8_t written[kMaxFileBlocks / 8];
  uint8_t pad[24];
};
static_assert(sizeof(ToyDiskInode) == kInodeSize, "toyfs inode is 128 bytes");

struct ToyMount;

// The in-memory node of an inode (the vnode's file-system node).
struct ToyNode {
  ToyMount* tm;
  uint32_t ino;
  uint32_t type;
  lck_mtx_t* lock;               // guards size, written, unlinked
  uint64_t size;
  uint8_t written[kMaxFileBlocks / 8];
  bool unlinked;
  vnode_t vp;                    // guarded by tm->table_lock
  uint32_t vid;
};

struct ToyStats {
  std::atomic<uint64_t> inactives{0};
  std::atomic<uint64_t> reclaims{0};
  std::atomic<uint64_t> pageins{0};
  std::atomic<uint64_t> pageouts{0};
  std::atomic<uint64_t> fsyncs{0};
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> writes{0};
};

struct ToyMount {
  mount_t mp;
  vnode_t devvp;
  ToySuper sb;
  ToyNode* root;                 // its vnode holds a use reference while mounted
  lck_mtx_t* table_lock;         // guards nodes
  lck_mtx_t* dir_lock;           // serializes create and remove
  std::map<uint32_t, ToyNode*> nodes;
  ToyStats stats;
  // Test knob: the pageout operation gives its pages back dirty and fails.
  std::atomic<bool> fail_pageout{false};
};

// ioctl commands of toyfs vnodes (for tests of the fatal paths).
enum : unsigned long {
  TOYFS_IOC_LOCK_TWICE = 0x746f7901,   // takes the node lock twice: a lock misuse
  TOYFS_IOC_LOCK = 0x746f7902,         // takes the node lock and keeps it
  TOYFS_IOC_UNLOCK = 0x746f7903,
};

// Registers toyfs (once per process).  0 or the registration's error.
int Register();

// Writes an empty toyfs (root directory only) through the host: 0 or an
// errno.  `file_blocks` is the extent of each file in 4096-byte blocks.
int Format(kvfs_host* host, uint32_t ninodes, uint32_t file_blocks);

// Entry calls, each guarded (poisoned volume or shim fatal: 5).
int Mount(kvfs_host* host, bool rw, ToyMount** out);
int Unmount(ToyMount* tm, bool force);
int Sync(ToyMount* tm, bool wait);
int Root(ToyMount* tm, vnode_t* out);
int Lookup(ToyMount* tm, const char* name, vnode_t* out);
int Create(ToyMount* tm, const char* name, vnode_t* out);
int Remove(ToyMount* tm, const char* name);
int Open(vnode_t vp);                // a use reference, as an open file holds
int Close(vnode_t vp);
int Read(vnode_t vp, uint64_t offset, void* buffer, uint64_t length, uint64_t* done);
int Write(vnode_t vp, uint64_t offset, const void* buffer, uint64_t length, bool sync);
int Fsync(vnode_t vp);
int Ioctl(vnode_t vp, unsigned long command);
// Drops an I/O reference (nothing once the volume is poisoned).
void Put(vnode_t vp);

ToyNode* NodeOf(vnode_t vp);

}  // namespace toyfs

#endif  // QM_KVFS_TOYFS_TOYFS_H_
