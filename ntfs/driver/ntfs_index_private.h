// Shared by index insertion and deletion (ntfs_index_insert.cpp,
// ntfs_index_delete.cpp): nodes copied out as lists of entries, and written
// back whole.
//
// A change is planned on copies: each node is read (mapped, checked, its
// entries copied, unmapped), the new contents are computed as lists, and
// only when everything the change needs (index blocks, room) is in hand are
// the nodes mapped again and rewritten.  A failure before that leaves the
// tree untouched; a node that cannot be mapped again while writing leaves a
// damaged index, which is logged and marked on the volume.
//
// REQUIRES (all): the index inode's lock held exclusively and no context of
// the path locked, unless a function says otherwise.

#ifndef QM_NTFS_DRIVER_NTFS_INDEX_PRIVATE_H_
#define QM_NTFS_DRIVER_NTFS_INDEX_PRIVATE_H_

#include <cstdint>
#include <vector>

#include "ntfs/driver/ntfs_index.h"
#include "ntfs/driver/ntfs_inode.h"
#include "ntfs/driver/ntfs_volume.h"

namespace ntfs_index_edit {

inline mount_t Mp(const ntfs_inode* ni) { return ni->vol->mp; }
// The inode that holds the index.
inline ntfs_inode* Base(ntfs_inode* idx_ni) {
  return NIno(idx_ni, NInoAttr) && idx_ni->base_ni != nullptr ? idx_ni->base_ni : idx_ni;
}

using Entry = std::vector<uint8_t>;  // one index entry, `length` bytes

// The VCN of the root in a Node.
inline constexpr int64_t kRootVcn = -1;

// A node as copied out: its entries (end entry last) and what is needed to
// write it back.
struct Node {
  int64_t vcn = kRootVcn;     // kRootVcn for the root
  bool is_node = false;       // INDEX_NODE: entries carry child VCNs
  uint32_t space = 0;         // bytes the entries may take
  std::vector<Entry> entries;
};

uint16_t Flags(const Entry& e);
uint16_t Length(const Entry& e);
bool IsEnd(const Entry& e);
bool HasChild(const Entry& e);
int64_t Child(const Entry& e);
void SetChild(Entry* e, int64_t vcn);
// The entry with a child VCN (8 bytes longer, INDEX_ENTRY_NODE) / without.
Entry WithChild(const Entry& e, int64_t vcn);
Entry WithoutChild(const Entry& e);
uint32_t Bytes(const std::vector<Entry>& list, size_t from = 0, size_t to = SIZE_MAX);
// Real entries of a list (the end entry not counted).
inline size_t RealCount(const Node& n) { return n.entries.size() - 1; }

// Copies the node at `vcn` (kRootVcn: the root) out.  0, EIO (damage,
// marked on the volume), or a mapping error.
int NodeRead(ntfs_inode* idx_ni, int64_t vcn, Node* out);
// Copies the node a context describes (locked or not: an unlocked context is
// locked for the copy and unlocked again; a locked one stays locked).
int NodeReadCtx(ntfs_index_cursor* c, Node* out);
// Writes `n`'s entries into its node (the root's value is resized to fit).
// REQUIRES: n fits (Bytes(entries) <= space).  0 or an error.
int NodeWrite(ntfs_inode* idx_ni, const Node& n);
// Removes leaf entry `sel` of the node at `vcn` in its place, when that
// leaves a block a real entry (the root may be left with none): 0, 1 when
// it is not such an entry (nothing done), or an error (nothing done).
int NodeRemoveLeafEntry(ntfs_inode* idx_ni, int64_t vcn, size_t sel);
// Descends from entry `e` of a node to the leaf reached by always taking the
// first entry (leftmost) or the end entry (rightmost); *chain gets the nodes
// passed, the leaf last.
int Descend(ntfs_inode* idx_ni, const Entry& e, bool leftmost, std::vector<Node>* chain);

// The index bitmap: its inode (locked exclusively) and given back; its bytes
// read whole; bytes [from, to) of an image written back (a resident bitmap
// straight into its MFT record, whose page-cache copy is never used; a
// non-resident one through its pages).
int BitmapGet(ntfs_inode* idx_ni, ntfs_inode** bmp, const char* fn);
void BitmapPut(ntfs_inode* bmp);
int BitmapRead(ntfs_inode* bmp, std::vector<uint8_t>* bits);
// BitmapGet and BitmapRead together (nothing held on failure).
int BitmapLoad(ntfs_inode* idx_ni, ntfs_inode** bmp, std::vector<uint8_t>* bits, const char* fn);
int BitmapWrite(ntfs_inode* idx_ni, ntfs_inode* bmp, const std::vector<uint8_t>& bits, size_t from, size_t to);

// Unlocks every locked context of the ring.
void UnlockPath(ntfs_index_cursor* c);

// Splits the node that context `c` (deepest of its path) describes, and its
// ancestors as needed, so that it has `size` free bytes; moves a full root
// into a block.  0 when it had the room already, NTFS_INDEX_RESTART after a
// change, or an error with the tree untouched.
int SplitForRoom(ntfs_index_cursor* c, uint32_t size);

// Frees the index blocks of `vcns` in the bitmap, shrinking the allocation
// when the highest block goes.  Failures are logged and marked, never
// returned: a block left allocated is only lost space.
void FreeBlocks(ntfs_inode* idx_ni, const std::vector<int64_t>& vcns);

// Makes the index root-only again: clears the bitmap, cuts the allocation to
// 0, and leaves the root with its end entry alone.
int MakeEmpty(ntfs_inode* idx_ni);

}  // namespace ntfs_index_edit

#endif  // QM_NTFS_DRIVER_NTFS_INDEX_PRIVATE_H_
