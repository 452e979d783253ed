// Directory listing, lookup and path resolution over the "$I30" index.
//
// Index nodes: the root's entries live in the resident $INDEX_ROOT value
// after its 16-byte root header; every other node is an "INDX" block of the
// $INDEX_ALLOCATION attribute whose entries follow a 24-byte block header.
// Both carry a 16-byte index header (first-entry offset, index length,
// allocated size, flags) at the start of their entry area; entry offsets
// count from that header.  Every field is checked before it is used: a
// broken node is EIO, a child pointer leading back up the current path ELOOP,
// and lookups carry a descent budget and a depth limit, so no image can make
// them loop.

#include "ntfs/reader/ntfs_rd_dir.h"

#include <mutex>
#include <new>

#include "ntfs/reader/ntfs_rd_internal.h"
#include "ntfs/reader/ntfs_rd_names.h"

using namespace ntfs_rd;

namespace {

const uint16_t kI30[4] = {'$', 'I', '3', '0'};

constexpr uint32_t kEntryNode = 1;  // the entry has a child node
constexpr uint32_t kEntryEnd = 2;   // the last entry of its node
constexpr uint32_t kMaxDepth = 63;

// A directory's decoded index: the "$I30" root value, the allocation's
// runlist and the index bitmap, taken from the directory's records once.
// Immutable once built; shared by every listing and lookup that holds a
// reference (`refs`, guarded by the cache's lock).
struct DirIndex {
  uint64_t number;    // record number
  uint16_t sequence;  // the record's sequence number
  ntfs_reader_attr root;
  ntfs_reader_attr alloc;
  ntfs_reader_attr bitmap;
  int bitmap_err;  // the bitmap's lookup result (with an allocation only)
  bool has_alloc;
  uint32_t block_size;
  uint32_t unit;   // bytes per VCN of index blocks
  uint64_t bytes;  // memory held, for the cache's bound
  uint32_t refs;
};

void DirIndexFree(ntfs_reader* r, DirIndex* d) {
  ntfs_rd_attr_close(r, &d->bitmap);
  ntfs_rd_attr_close(r, &d->alloc);
  ntfs_rd_attr_close(r, &d->root);
  ntfs_rd_free(r, d);
}

// Reads and checks a directory's index attributes.
int DirIndexBuild(ntfs_reader* r, uint64_t dir, DirIndex** out) {
  *out = nullptr;
  auto* d = static_cast<DirIndex*>(ntfs_rd_alloc(r, sizeof(DirIndex)));
  if (!d) return Q_ENOMEM;
  std::memset(d, 0, sizeof(*d));
  ntfs_reader_inode ino;
  int err = ntfs_rd_inode_open(r, dir, &ino);
  if (err) {
    ntfs_rd_free(r, d);
    return err;
  }
  InodeGuard guard(r, &ino);
  d->number = ino.mft_no;
  d->sequence = Le16(InodeRecord(r, &ino, 0) + kRecSequence);
  if (!InodeIsDirectory(r, &ino)) err = Q_ENOTDIR;
  if (!err) err = ntfs_rd_attr_find(r, &ino, kAtIndexRoot, kI30, 4, &d->root);
  if (!err && (!d->root.resident || d->root.data_size < 32)) err = Q_EIO;
  if (!err) {
    const uint8_t* v = d->root.value;
    uint32_t bs = Le32(v + 8);
    if (Le32(v) != kAtFileName || Le32(v + 4) != 1 || bs < 512 || bs > 65536 || (bs & (bs - 1))) {
      err = Q_EIO;
    } else {
      d->block_size = bs;
      d->unit = bs < r->info.cluster_size ? r->info.sector_size : r->info.cluster_size;
    }
  }
  if (!err) {
    err = ntfs_rd_attr_find(r, &ino, kAtIndexAllocation, kI30, 4, &d->alloc);
    if (err == Q_ENOENT) {
      err = 0;
    } else if (!err) {
      d->has_alloc = true;
      d->bitmap_err = ntfs_rd_attr_find(r, &ino, kAtBitmap, kI30, 4, &d->bitmap);
    }
  }
  if (err) {
    DirIndexFree(r, d);
    return err;
  }
  d->bytes = sizeof(DirIndex) + d->root.data_size + d->bitmap.data_size +
             (d->alloc.run_capacity + d->bitmap.run_capacity) * sizeof(ntfs_reader_run);
  d->refs = 1;
  *out = d;
  return 0;
}

// The cache: a few recently used directories, least recently used out.  A
// listing of a large directory arrives in many calls, and every lookup in it
// needs its runlist; decoding them (from extent records behind an attribute
// list, for a large directory) each time costs more than the index blocks'
// own reads.  The reader is read-only, so a decoded index never goes stale;
// the sequence number of a reference is still checked on every use.
constexpr uint32_t kDirSlots = 16;
constexpr uint64_t kDirIndexMaxBytes = 1ull << 20;  // larger indexes are decoded each time

struct DirCache {
  std::mutex mu;
  DirIndex* slot[kDirSlots] = {};
  uint64_t used[kDirSlots] = {};
  uint64_t tick = 0;
};

DirCache* CacheOf(ntfs_reader* r) { return static_cast<DirCache*>(r->dir_cache); }

// Drops one reference; the last one frees the index.
void DirIndexRelease(ntfs_reader* r, DirIndex* d) {
  DirCache* c = CacheOf(r);
  bool last;
  if (c) {
    std::lock_guard<std::mutex> lock(c->mu);
    last = --d->refs == 0;
  } else {
    last = --d->refs == 0;
  }
  if (last) DirIndexFree(r, d);
}

// A directory's index from the cache or freshly decoded (and then cached).
int DirIndexGet(ntfs_reader* r, uint64_t dir, DirIndex** out) {
  *out = nullptr;
  DirCache* c = CacheOf(r);
  const uint64_t number = RefNumber(dir);
  if (c && !r->opening) {
    DirIndex* hit = nullptr;
    {
      std::lock_guard<std::mutex> lock(c->mu);
      for (uint32_t i = 0; i < kDirSlots; i++) {
        if (c->slot[i] && c->slot[i]->number == number) {
          hit = c->slot[i];
          hit->refs++;
          c->used[i] = ++c->tick;
          break;
        }
      }
    }
    if (hit) {
      const uint16_t seq = RefSequence(dir);
      if (seq != 0 && seq != hit->sequence) {
        DirIndexRelease(r, hit);
        return Q_ESTALE;
      }
      *out = hit;
      return 0;
    }
  }
  DirIndex* d;
  int err = DirIndexBuild(r, dir, &d);
  if (err) return err;
  DirIndex* evicted = nullptr;
  if (c && !r->opening && d->bytes <= kDirIndexMaxBytes) {
    std::lock_guard<std::mutex> lock(c->mu);
    bool present = false;
    uint32_t victim = 0;
    for (uint32_t i = 0; i < kDirSlots; i++) {
      if (c->slot[i] && c->slot[i]->number == number) present = true;
      if (!c->slot[i] || (c->slot[victim] && c->used[i] < c->used[victim])) victim = i;
    }
    if (!present) {
      if (c->slot[victim] && --c->slot[victim]->refs == 0) evicted = c->slot[victim];
      c->slot[victim] = d;
      c->used[victim] = ++c->tick;
      d->refs++;
    }
  }
  if (evicted) DirIndexFree(r, evicted);
  *out = d;
  return 0;
}

// A directory's index, held for one listing or lookup.
struct Index {
  explicit Index(ntfs_reader* reader) : r(reader) {}
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index() {
    if (d) DirIndexRelease(r, d);
  }
  ntfs_reader* r;
  DirIndex* d = nullptr;
  const ntfs_reader_attr* root = nullptr;
  const ntfs_reader_attr* alloc = nullptr;
  bool has_alloc = false;
  uint32_t block_size = 0;
  uint32_t unit = 0;  // bytes per VCN of index blocks
};

// A listing answers ENOENT at the end of its directory and a lookup for a
// name that is not there; the directory's own record, found free or
// missing, or an index attribute it lacks, is damage to the directory and
// must not read as either: EIO.
int SetupError(int err) { return err == Q_ENOENT ? Q_EIO : err; }

int IndexSetup(ntfs_reader* r, uint64_t dir, Index* ix) {
  int err = DirIndexGet(r, dir, &ix->d);
  if (err) return err;
  ix->root = &ix->d->root;
  ix->alloc = &ix->d->alloc;
  ix->has_alloc = ix->d->has_alloc;
  ix->block_size = ix->d->block_size;
  ix->unit = ix->d->unit;
  return 0;
}

// A node's entry area with its checked index header.
struct Node {
  const uint8_t* area;  // the index header; entry offsets count from here
  uint32_t first;       // first-entry offset
  uint32_t length;      // index length
};

int NodeOpen(const uint8_t* area, uint64_t area_size, Node* node) {
  if (area_size < 16) return Q_EIO;
  uint32_t first = Le32(area);
  uint32_t length = Le32(area + 4);
  uint32_t allocated = Le32(area + 8);
  if ((first & 7) || first < 16 || length < first || length > area_size || allocated < length ||
      allocated > area_size) {
    return Q_EIO;
  }
  node->area = area;
  node->first = first;
  node->length = length;
  return 0;
}

// One checked index entry.
struct Entry {
  const uint8_t* p;
  uint32_t offset;  // from the index header
  uint32_t length;
  uint32_t flags;
  uint32_t key_length;
  const uint8_t* key;  // $FILE_NAME value; null for the end entry
  uint32_t name_len;
  uint32_t name_space;
  bool end() const { return flags & kEntryEnd; }
  bool sub() const { return flags & kEntryNode; }
  uint64_t reference() const { return Le64(p); }
  uint64_t child_vcn() const { return Le64(p + length - 8); }
};

int EntryAt(const Node& node, uint32_t off, Entry* e) {
  if (static_cast<uint64_t>(off) + 16 > node.length) return Q_EIO;
  const uint8_t* p = node.area + off;
  uint32_t len = Le16(p + 8);
  uint32_t key_len = Le16(p + 10);
  uint32_t flags = Le16(p + 12);
  if (len < 16 || (len & 7) || static_cast<uint64_t>(off) + len > node.length || flags > 3 ||
      key_len > len - 16) {
    return Q_EIO;
  }
  if ((flags & kEntryNode) && (len < 24 || key_len > len - 24)) return Q_EIO;
  e->p = p;
  e->offset = off;
  e->length = len;
  e->flags = flags;
  e->key_length = key_len;
  e->key = nullptr;
  e->name_len = 0;
  e->name_space = 0;
  if (flags & kEntryEnd) return key_len == 0 ? 0 : Q_EIO;
  if (key_len < 66) return Q_EIO;
  const uint8_t* key = p + 16;
  e->key = key;
  e->name_len = key[64];
  e->name_space = key[65];
  // A namespace past the four known ones is damage to this entry's name
  // alone: the entry is still well formed and the walk goes past it.
  if (e->name_len > (key_len - 66) / 2) return Q_EIO;
  return 0;
}

bool Hidden(const ntfs_reader* r, uint64_t reference) {
  uint64_t num = RefNumber(reference);
  if (num < 16) return true;
  for (uint32_t i = 0; i < r->hidden_count; i++) {
    if (r->hidden[i] == num) return true;
  }
  return false;
}

// Fills a dirent from an entry's key; name conversion errors are returned.
int MakeDirent(ntfs_reader* r, const Entry& e, ntfs_rd_dirent* d) {
  if (e.name_space > 3) return Q_EILSEQ;  // a name in no known namespace is not shown
  const uint8_t* k = e.key;
  d->reference = e.reference();
  d->parent = Le64(k);
  d->birthtime_ns = ntfs_rd_time(r, Le64(k + 8));
  d->mtime_ns = ntfs_rd_time(r, Le64(k + 16));
  d->ctime_ns = ntfs_rd_time(r, Le64(k + 24));
  d->atime_ns = ntfs_rd_time(r, Le64(k + 32));
  d->allocated = Le64(k + 40);
  d->size = Le64(k + 48);
  d->attributes = Le32(k + 56);
  d->reparse_tag = Le32(k + 60);
  d->name_len = static_cast<uint8_t>(e.name_len);
  d->namespace_id = static_cast<uint8_t>(e.name_space);
  UnitsFromDisk(k + 66, e.name_len, d->uname);
  return ntfs_rd_utf8(r, d->uname, e.name_len, d->name, sizeof(d->name));
}

// Checks the header of allocation block k (listing order) just read into
// buf and applies its fixups.
int CheckBlock(Index* ix, uint64_t k, uint8_t* buf) {
  const uint64_t byte = k * ix->block_size;  // checked by the caller
  if (std::memcmp(buf, "INDX", 4) != 0 || Le64(buf + 16) != byte / ix->unit) return Q_EIO;
  return ntfs_rd_fixup(ix->r, buf, ix->block_size) ? Q_EIO : 0;
}

// The allocation blocks of a listing, read several at a time: a listing
// goes through them in order, and one read of the next 64 KiB costs the
// device (and the block cache, which reads a whole missing run at once) far
// less than a read per block.  When a read of several blocks fails, the
// block is read alone, so that an error belongs to the block that has it.
class BlockReader {
 public:
  explicit BlockReader(Index* ix) : ix_(ix), buf_(ix->r) {}
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  int Open(uint64_t blocks) {
    blocks_ = blocks;
    per_read_ = kSpan / ix_->block_size;
    if (per_read_ < 1) per_read_ = 1;
    return buf_.Take(per_read_ * ix_->block_size);
  }
  // Block k (below the count given to Open), read, checked and fixed up.
  int Get(uint64_t k, uint8_t** block) {
    if (!(count_ && k >= first_ && k - first_ < count_)) {
      count_ = 0;
      uint64_t n = blocks_ - k < per_read_ ? blocks_ - k : per_read_;
      uint64_t byte;
      if (MulOverflow(k, ix_->block_size, &byte)) return Q_EIO;
      int err = ntfs_rd_attr_read(ix_->r, ix_->alloc, byte, buf_.get(), n * ix_->block_size);
      if (err && n > 1) {
        n = 1;
        err = ntfs_rd_attr_read(ix_->r, ix_->alloc, byte, buf_.get(), ix_->block_size);
      }
      if (err) return err == Q_EINVAL ? Q_EIO : err;
      first_ = k;
      count_ = n;
    }
    uint8_t* b = buf_.get() + (k - first_) * ix_->block_size;
    int err = CheckBlock(ix_, k, b);
    if (err) return err;
    *block = b;
    return 0;
  }

 private:
  static constexpr uint64_t kSpan = 64 * 1024;
  Index* ix_;
  Buffer buf_;
  uint64_t blocks_ = 0;
  uint64_t per_read_ = 1;
  uint64_t first_ = 0;
  uint64_t count_ = 0;
};

// The index bitmap, read through a window so that huge directories do not
// need it whole.
class BitmapReader {
 public:
  explicit BitmapReader(ntfs_reader* r) : r_(r), window_(r) {}
  BitmapReader(const BitmapReader&) = delete;
  BitmapReader& operator=(const BitmapReader&) = delete;

  int Open(const DirIndex* d) {
    if (d->bitmap_err) return d->bitmap_err;
    bitmap_ = &d->bitmap;
    return window_.Take(kWindow);
  }
  // *set = bit b; EIO when the bitmap is too short for it.
  int Bit(uint64_t b, bool* set) {
    uint64_t byte = b / 8;
    if (byte >= bitmap_->data_size) return Q_EIO;
    if (!valid_ || byte < start_ || byte >= start_ + len_) {
      start_ = byte - byte % kWindow;
      len_ = bitmap_->data_size - start_ < kWindow ? bitmap_->data_size - start_ : kWindow;
      valid_ = false;
      int err = ntfs_rd_attr_read(r_, bitmap_, start_, window_.get(), len_);
      if (err) return err;
      valid_ = true;
    }
    *set = (window_.get()[byte - start_] >> (b % 8)) & 1;
    return 0;
  }

 private:
  static constexpr uint64_t kWindow = 4096;
  ntfs_reader* r_;
  const ntfs_reader_attr* bitmap_ = nullptr;
  Buffer window_;
  uint64_t start_ = 0;
  uint64_t len_ = 0;
  bool valid_ = false;
};

// What a listing visitor wants after seeing an entry.
enum class Visit { kNext, kStopAfter, kStopBefore };

// Walks the entries of a directory in listing order from *cookie, handing
// every entry that is not hidden by record number to `visit` (which decides
// about namespaces and names itself).  Returns 0 when the visitor stopped
// (the cookie after or at the entry), ENOENT at the end (cookie END), or an
// error.
template <typename Visitor>
int ListWalk(ntfs_reader* r, uint64_t dir, uint64_t* cookie, Visitor&& visit) {
  if (*cookie == NTFS_RD_COOKIE_END) return Q_ENOENT;
  Index ix(r);
  int err = SetupError(IndexSetup(r, dir, &ix));
  if (err) return err;
  BitmapReader bitmap(r);
  BlockReader blocks(&ix);
  uint64_t n = 0;
  if (ix.has_alloc) {
    n = ix.alloc->data_size / ix.block_size;
    if (n >= (1ull << 48) - 1) return Q_EFBIG;
    err = SetupError(bitmap.Open(ix.d));
    if (!err) err = blocks.Open(n);
    if (err) return err;
  }
  uint64_t node_index = *cookie >> 16;
  uint32_t start = static_cast<uint32_t>(*cookie & 0xFFFF);
  if (node_index > n) {
    *cookie = NTFS_RD_COOKIE_END;
    return Q_ENOENT;
  }
  for (; node_index <= n; node_index++, start = 0) {
    Node node;
    if (node_index == 0) {
      err = NodeOpen(ix.root->value + 16, ix.root->data_size - 16, &node);
    } else {
      bool in_use;
      err = bitmap.Bit(node_index - 1, &in_use);
      if (err) return err;
      if (!in_use) continue;
      uint8_t* block = nullptr;
      err = blocks.Get(node_index - 1, &block);
      if (!err) err = NodeOpen(block + 24, ix.block_size - 24, &node);
    }
    if (err) return err;
    uint32_t off = node.first;
    if (start) {
      if (start < node.first || (start & 7)) return Q_EINVAL;
      off = start;
    }
    for (;;) {
      Entry e;
      err = EntryAt(node, off, &e);
      if (err) return err;
      if (e.end()) break;
      uint64_t next_off = static_cast<uint64_t>(off) + e.length;
      if (next_off >= 65536) return Q_EIO;  // must fit the cookie
      uint64_t here = (node_index << 16) | off;
      uint64_t next = (node_index << 16) | next_off;
      if (!Hidden(r, e.reference())) {
        int verr = 0;
        Visit v = visit(e, here, next, &verr);
        if (verr) return verr;
        if (v == Visit::kStopAfter) {
          *cookie = next;
          return 0;
        }
        if (v == Visit::kStopBefore) {
          *cookie = here;
          return 0;
        }
      }
      off = static_cast<uint32_t>(next_off);
    }
  }
  *cookie = NTFS_RD_COOKIE_END;
  return Q_ENOENT;
}

// Converts an entry for a listing: false when it is skipped (DOS name,
// unconvertible or unfit name); *err for other conversion failures.
bool ListEntry(ntfs_reader* r, const Entry& e, ntfs_rd_dirent* d, int* err) {
  if (e.name_space == 2) return false;
  int cerr = MakeDirent(r, e, d);
  if (cerr == Q_EILSEQ || cerr == Q_ENAMETOOLONG) return false;
  if (cerr) {
    *err = cerr;
    return false;
  }
  // A name holds at most 255 units: up to 765 bytes of UTF-8, all listed
  // (FUSE carries names of up to 1024 bytes).
  return d->name[0] != 0;
}

// The lookup's B-tree walk.
struct Lookup {
  ntfs_reader* r;
  Index* ix;
  const uint16_t* name;
  uint32_t name_len;
  uint64_t budget;
  uint64_t path[kMaxDepth + 1];  // VCNs of the nodes on the current path
  ntfs_rd_dirent* out;
  bool taken = false;
  bool exact = false;
};

enum class Walk { kGoOn, kDone };

int WalkNode(Lookup* L, const Node& node, uint32_t depth, Walk* result);

int Descend(Lookup* L, const Entry& e, uint32_t depth, Walk* result) {
  Index* ix = L->ix;
  if (!ix->has_alloc || L->budget == 0) return Q_EIO;
  L->budget--;
  if (depth + 1 > kMaxDepth) return Q_EIO;
  uint64_t vcn = e.child_vcn();
  for (uint32_t i = 1; i <= depth; i++) {
    if (L->path[i] == vcn) return Q_ELOOP;
  }
  uint64_t byte, end;
  if (MulOverflow(vcn, ix->unit, &byte) || AddOverflow(byte, ix->block_size, &end) ||
      end > ix->alloc->data_size) {
    return Q_EIO;
  }
  // Each level holds its own block: the parent's walk goes on after the child's.
  Buffer block(L->r);
  int err = block.Take(ix->block_size);
  if (err) return err;
  uint8_t* buf = block.get();
  err = ntfs_rd_attr_read(L->r, ix->alloc, byte, buf, ix->block_size);
  if (err) return err;
  if (std::memcmp(buf, "INDX", 4) != 0 || Le64(buf + 16) != vcn) return Q_EIO;
  if (ntfs_rd_fixup(L->r, buf, ix->block_size)) return Q_EIO;
  Node child;
  err = NodeOpen(buf + 24, ix->block_size - 24, &child);
  if (err) return err;
  L->path[depth + 1] = vcn;
  return WalkNode(L, child, depth + 1, result);
}

// Weighs a candidate (an entry equal to the sought name through the upcase
// table); true when the walk is over (exact match taken).
int Candidate(Lookup* L, const Entry& e, bool* over) {
  *over = false;
  if (Hidden(L->r, e.reference()) || e.name_space > 3) return 0;
  bool exact = NameEqualsDisk(L->r, e.key + 66, e.name_len, L->name, L->name_len, true);
  if (!exact && L->taken && e.name_space != 1 && e.name_space != 3) return 0;
  int err = MakeDirent(L->r, e, L->out);
  if (err) return err;
  L->taken = true;
  L->exact = exact;
  *over = exact;
  return 0;
}

int WalkNode(Lookup* L, const Node& node, uint32_t depth, Walk* result) {
  uint32_t off = node.first;
  for (;;) {
    Entry e;
    int err = EntryAt(node, off, &e);
    if (err) return err;
    int cmp = 0;
    if (!e.end()) {
      uint16_t units[255];
      UnitsFromDisk(e.key + 66, e.name_len, units);
      cmp = NameCompare(L->r, L->name, L->name_len, units, e.name_len, false);
    }
    if (e.sub() && (e.end() || cmp <= 0)) {
      Walk w;
      err = Descend(L, e, depth, &w);
      if (err) return err;
      if (w == Walk::kDone) {
        *result = Walk::kDone;
        return 0;
      }
      if (e.end()) break;
      if (cmp < 0) {
        *result = Walk::kDone;
        return 0;
      }
    } else if (e.end()) {
      break;
    } else if (cmp < 0) {
      *result = Walk::kDone;
      return 0;
    }
    if (cmp == 0) {
      bool over;
      err = Candidate(L, e, &over);
      if (err) return err;
      if (over) {
        *result = Walk::kDone;
        return 0;
      }
    }
    off += e.length;
  }
  *result = Walk::kGoOn;
  return 0;
}

// B-tree lookup of a UTF-16 name: 0 with *out filled, ENOENT, or an error.
// The volume open (at_open) takes a directory it cannot set up for lacking
// its record or index as one without the names asked for.
int LookupTree(ntfs_reader* r, uint64_t dir, const uint16_t* name, uint32_t name_len,
               ntfs_rd_dirent* out, bool at_open) {
  Index ix(r);
  int err = IndexSetup(r, dir, &ix);
  if (err) return at_open ? err : SetupError(err);
  uint64_t budget = 1;
  if (ix.has_alloc) budget = ix.alloc->data_size / ix.block_size + 1;
  Lookup L{r, &ix, name, name_len, budget, {}, out};
  Node root;
  err = NodeOpen(ix.root->value + 16, ix.root->data_size - 16, &root);
  if (err) return err;
  Walk w;
  err = WalkNode(&L, root, 0, &w);
  if (err) return err;
  return L.taken ? 0 : Q_ENOENT;
}

// Replaces a DOS-namespace entry by the long name of the same file.
int ResolveDos(ntfs_reader* r, uint64_t dir, ntfs_rd_dirent* out) {
  const uint64_t ref = out->reference;
  bool found = false;
  uint64_t cookie = 0;
  int err = ListWalk(r, dir, &cookie, [&](const Entry& e, uint64_t, uint64_t, int* verr) {
    if (e.reference() != ref || e.name_space == 2) return Visit::kNext;
    *verr = MakeDirent(r, e, out);
    found = !*verr;
    return Visit::kStopAfter;
  });
  if (err == Q_ENOENT) err = 0;
  if (err) return err;
  return found ? 0 : Q_EIO;
}

// Decodes UTF-8 into UTF-16 as given, without normalisation, with or
// without the private-use mapping of the characters Windows forbids.  EILSEQ
// for ill-formed input, ENAMETOOLONG past 255 units.
int UnitsAsGiven(const char* utf8, uint16_t* units, uint32_t* count, bool map = true) {
  const auto* s = reinterpret_cast<const uint8_t*>(utf8);
  uint32_t cps[512];
  uint32_t ncp = 0;
  while (*s) {
    uint32_t c = *s++;
    int more;
    uint32_t min;
    if (c < 0x80) {
      more = 0;
      min = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      c &= 0x1F;
      more = 1;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      c &= 0x0F;
      more = 2;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      c &= 0x07;
      more = 3;
      min = 0x10000;
    } else {
      return Q_EILSEQ;
    }
    for (int k = 0; k < more; k++) {
      if ((*s & 0xC0) != 0x80) return Q_EILSEQ;
      c = (c << 6) | (*s++ & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return Q_EILSEQ;
    if (ncp == 512) return Q_ENAMETOOLONG;
    cps[ncp++] = c;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < ncp; i++) {
    uint32_t c = cps[i];
    bool last = i + 1 == ncp;
    if (!map) {
      if (c > 0xFFFF) {
        if (n + 2 > 255) return Q_ENAMETOOLONG;
        c -= 0x10000;
        units[n++] = static_cast<uint16_t>(0xD800 + (c >> 10));
        units[n++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
      } else {
        if (n + 1 > 255) return Q_ENAMETOOLONG;
        units[n++] = static_cast<uint16_t>(c);
      }
      continue;
    }
    switch (c) {
      case '"': c = 0xF020; break;
      case '*': c = 0xF021; break;
      case ':': c = 0xF022; break;
      case '<': c = 0xF023; break;
      case '>': c = 0xF024; break;
      case '?': c = 0xF025; break;
      case '\\': c = 0xF026; break;
      case '|': c = 0xF027; break;
      case ' ': if (last) c = 0xF028; break;
      case '.': if (last) c = 0xF029; break;
      default:
        if (c >= 1 && c <= 31) c += 0xF000;
        break;
    }
    if (c > 0xFFFF) {
      if (n + 2 > 255) return Q_ENAMETOOLONG;
      c -= 0x10000;
      units[n++] = static_cast<uint16_t>(0xD800 + (c >> 10));
      units[n++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
    } else {
      if (n + 1 > 255) return Q_ENAMETOOLONG;
      units[n++] = static_cast<uint16_t>(c);
    }
  }
  *count = n;
  return 0;
}

// Last resort for a name stored in another normalisation form than the one
// asked for (a composed name sought decomposed, or a mix of composed and
// decomposed characters): a scan that compares every entry's name with the
// sought one, both decomposed.  Exact equality first, else equality through
// the upcase table.
int LookupScan(ntfs_reader* r, uint64_t dir, const uint16_t* given, uint32_t given_len,
               ntfs_rd_dirent* out) {
  // The sought name decomposed (mapped), then back to units without further
  // normalisation, for the upcase comparison.
  Buffer shown(r);
  int err = shown.Take(2 * 4096);
  if (err) return err;
  err = ntfs_rd_utf8_decomposed(r, given, given_len, reinterpret_cast<char*>(shown.get()), 4096);
  if (err) return err == Q_ENAMETOOLONG ? Q_ENOENT : err;
  const char* want = reinterpret_cast<const char*>(shown.get());
  char* entry = reinterpret_cast<char*>(shown.get()) + 4096;
  uint16_t want_units[255];
  uint32_t want_len = 0;
  bool have_units = UnitsAsGiven(want, want_units, &want_len) == 0;
  Buffer cand(r);
  err = cand.Take(sizeof(ntfs_rd_dirent));
  if (err) return err;
  auto* d = reinterpret_cast<ntfs_rd_dirent*>(cand.get());
  bool fold_found = false;
  bool exact_found = false;
  uint64_t cookie = 0;
  err = ListWalk(r, dir, &cookie, [&](const Entry& e, uint64_t, uint64_t, int*) {
    int cerr = MakeDirent(r, e, d);
    if (cerr || ntfs_rd_utf8_decomposed(r, d->uname, d->name_len, entry, 4096) != 0) return Visit::kNext;
    if (std::strcmp(entry, want) == 0) {
      *out = *d;
      exact_found = true;
      return Visit::kStopAfter;
    }
    if (!fold_found && have_units) {
      uint16_t units[255];
      uint32_t len = 0;
      if (UnitsAsGiven(entry, units, &len) == 0 &&
          NameCompare(r, units, len, want_units, want_len, false) == 0) {
        *out = *d;
        fold_found = true;
      }
    }
    return Visit::kNext;
  });
  if (err && err != Q_ENOENT) return err;
  return exact_found || fold_found ? 0 : Q_ENOENT;
}

// Whether a name could be stored in a form other than the one a lookup
// asks for first: non-ASCII characters (normalisation) or characters that
// travel as private-use units (stored mapped or plain).
bool MayHaveOtherForms(const char* s) {
  size_t n = std::strlen(s);
  if (n && (s[n - 1] == ' ' || s[n - 1] == '.')) return true;
  for (; *s; s++) {
    uint8_t c = static_cast<uint8_t>(*s);
    if (c >= 0x80 || c < 32 || std::strchr("\"*:<>?\\|", c)) return true;
  }
  return false;
}

bool HasNonAscii(const char* s) {
  for (; *s; s++) {
    if (static_cast<uint8_t>(*s) >= 0x80) return true;
  }
  return false;
}

int LookupUnits(ntfs_reader* r, uint64_t dir, const uint16_t* units, uint32_t n, ntfs_rd_dirent* out,
                bool at_open = false) {
  int err = LookupTree(r, dir, units, n, out, at_open);
  if (err) return err;
  if (out->namespace_id == 2) return ResolveDos(r, dir, out);
  return 0;
}

}  // namespace

namespace ntfs_rd {

int LookupAscii(ntfs_reader* r, uint64_t dir, const char* name, uint64_t* number) {
  uint16_t units[255];
  uint32_t n = 0;
  for (; name[n] && n < 255; n++) units[n] = static_cast<uint8_t>(name[n]);
  Buffer d(r);
  int err = d.Take(sizeof(ntfs_rd_dirent));
  if (err) return err;
  auto* ent = reinterpret_cast<ntfs_rd_dirent*>(d.get());
  err = LookupUnits(r, dir, units, n, ent, true);
  if (!err) *number = RefNumber(ent->reference);
  return err;
}

}  // namespace ntfs_rd

int qntfs_index_ranges(ntfs_reader* reader, uint64_t dir, uint64_t cookie, uint64_t limit,
                       qntfs_range* out, uint32_t max, uint32_t* count) {
  if (!reader || !count || (!out && max)) return Q_EINVAL;
  *count = 0;
  const uint64_t node_index = cookie >> 16;
  if (cookie == NTFS_RD_COOKIE_END || max == 0) return 0;
  Index ix(reader);
  int err = SetupError(IndexSetup(reader, dir, &ix));
  if (err || !ix.has_alloc) return err;
  const ntfs_reader_attr* a = ix.alloc;
  const uint64_t cs = reader->info.cluster_size;
  uint64_t from;
  // Node 0 is the index root: the allocation blocks follow it.
  const uint64_t block = node_index == 0 ? 0 : node_index - 1;
  if (MulOverflow(block, ix.block_size, &from) || from >= a->data_size) return 0;
  const uint64_t to = a->data_size - from < limit ? a->data_size : from + limit;
  for (uint64_t i = 0; i < a->run_count; ++i) {
    const ntfs_reader_run& run = a->runs[i];
    if (run.hole || run.vcn < 0 || run.length <= 0 || run.lcn < 0) continue;
    uint64_t run_from, run_len, lcn_byte;
    if (MulOverflow(static_cast<uint64_t>(run.vcn), cs, &run_from) ||
        MulOverflow(static_cast<uint64_t>(run.length), cs, &run_len) ||
        MulOverflow(static_cast<uint64_t>(run.lcn), cs, &lcn_byte) || run_from > UINT64_MAX - run_len) {
      return Q_EIO;
    }
    if (run_from >= to) break;  // runs come in ascending VCN order
    const uint64_t lo = run_from > from ? run_from : from;
    const uint64_t hi = run_from + run_len < to ? run_from + run_len : to;
    if (lo >= hi) continue;
    const uint64_t device = lcn_byte + (lo - run_from);
    if (device < lcn_byte) return Q_EIO;
    if (*count > 0 && out[*count - 1].offset + out[*count - 1].length == device) {
      out[*count - 1].length += hi - lo;
      continue;
    }
    if (*count == max) break;
    out[(*count)++] = qntfs_range{device, hi - lo};
  }
  return 0;
}

int ntfs_rd_readdir_batch(ntfs_reader* reader, uint64_t dir, uint64_t* cookie, ntfs_rd_dirent_fn fn,
                       void* handler) {
  if (!reader || !cookie || !fn) return Q_EINVAL;
  Buffer d(reader);
  int err = d.Take(sizeof(ntfs_rd_dirent));
  if (err) return err;
  auto* ent = reinterpret_cast<ntfs_rd_dirent*>(d.get());
  return ListWalk(reader, dir, cookie, [&](const Entry& e, uint64_t here, uint64_t next, int* verr) {
    if (!ListEntry(reader, e, ent, verr)) return Visit::kNext;
    return fn(handler, ent, here, next) ? Visit::kStopBefore : Visit::kNext;
  });
}

int ntfs_rd_readdir(ntfs_reader* reader, uint64_t dir, uint64_t* cookie, ntfs_rd_dirent* out) {
  if (!reader || !cookie || !out) return Q_EINVAL;
  return ListWalk(reader, dir, cookie, [&](const Entry& e, uint64_t, uint64_t, int* verr) {
    return ListEntry(reader, e, out, verr) ? Visit::kStopAfter : Visit::kNext;
  });
}

int ntfs_rd_lookup(ntfs_reader* reader, uint64_t dir, const char* name, ntfs_rd_dirent* out) {
  if (!reader || !name || !out) return Q_EINVAL;
  // Names are listed as stored, so the name as given (mapped) comes first:
  // of two names that differ only in their normalisation form, each is found
  // as it is listed.
  uint16_t given[255];
  uint32_t given_len = 0;
  int err = UnitsAsGiven(name, given, &given_len);
  if (err) return err;
  err = LookupUnits(reader, dir, given, given_len, out);
  if (err != Q_ENOENT || !MayHaveOtherForms(name)) return err;
  // Not found as given.  The name may be stored composed (as Windows writes
  // names) while asked for decomposed, with the characters Windows forbids
  // as they are, or in a mix of forms.
  uint16_t units[255];
  uint32_t n = 255;
  if (ntfs_rd_utf16(reader, name, units, &n) == 0 &&
      (given_len != n || std::memcmp(given, units, 2ull * n) != 0)) {
    err = LookupUnits(reader, dir, units, n, out);
    if (err != Q_ENOENT) return err;
  }
  uint16_t plain[255];
  uint32_t plain_len = 0;
  if (UnitsAsGiven(name, plain, &plain_len, false) == 0 &&
      (plain_len != given_len || std::memcmp(plain, given, 2ull * given_len) != 0)) {
    err = LookupUnits(reader, dir, plain, plain_len, out);
    if (err != Q_ENOENT) return err;
  }
  // Only non-ASCII names can be stored in a form that none of the lookups
  // above asks for (a mix of composed and decomposed characters): for them,
  // a scan of the directory.
  if (!HasNonAscii(name)) return Q_ENOENT;
  return LookupScan(reader, dir, given, given_len, out);
}

int qntfs_parent(ntfs_reader* reader, uint64_t reference, uint64_t* parent) {
  if (!reader || !parent) return Q_EINVAL;
  ntfs_reader_inode ino;
  int err = ntfs_rd_inode_open(reader, reference, &ino);
  if (err) return err;
  InodeGuard guard(reader, &ino);
  ntfs_reader_attr fn;
  err = ntfs_rd_attr_find(reader, &ino, kAtFileName, nullptr, 0, &fn);
  if (err) return err;
  AttrGuard fn_guard(reader, &fn);
  uint8_t ref[8];
  err = ntfs_rd_attr_read(reader, &fn, 0, ref, 8);
  if (err) return err;
  *parent = RefNumber(Le64(ref));
  return 0;
}

int ntfs_rd_resolve(ntfs_reader* reader, const char* path, uint64_t* out) {
  if (!reader || !path || !out) return Q_EINVAL;
  uint64_t cur = NTFS_RD_ROOT;
  Buffer work(reader);
  int err = work.Take(4096 + sizeof(ntfs_rd_dirent));
  if (err) return err;
  char* comp = reinterpret_cast<char*>(work.get());
  auto* ent = reinterpret_cast<ntfs_rd_dirent*>(work.get() + 4096);
  const char* p = path;
  for (;;) {
    while (*p == '/') p++;
    if (!*p) break;
    const char* s = p;
    while (*p && *p != '/') p++;
    size_t len = static_cast<size_t>(p - s);
    if (len > 4095) return Q_ENAMETOOLONG;
    std::memcpy(comp, s, len);
    comp[len] = 0;
    if (std::strcmp(comp, ".") == 0) {
      // stays
    } else if (std::strcmp(comp, "..") == 0) {
      if (RefNumber(cur) != NTFS_RD_ROOT) {
        ntfs_reader_inode ino;
        err = ntfs_rd_inode_open(reader, cur, &ino);
        if (err) return err;
        InodeGuard guard(reader, &ino);
        ntfs_reader_attr fn;
        err = ntfs_rd_attr_find(reader, &ino, kAtFileName, nullptr, 0, &fn);
        if (err) return err;
        bool ok = fn.resident && fn.data_size > 65;
        uint64_t parent = ok ? Le64(fn.value) : 0;
        ntfs_rd_attr_close(reader, &fn);
        if (!ok) return Q_EIO;
        cur = parent;
      }
    } else {
      err = ntfs_rd_lookup(reader, cur, comp, ent);
      if (err) return err;
      cur = ent->reference;
    }
    if (*p == '/') {
      ntfs_reader_inode ino;
      err = ntfs_rd_inode_open(reader, cur, &ino);
      if (err) return err;
      bool dir = InodeIsDirectory(reader, &ino);
      ntfs_rd_inode_close(reader, &ino);
      if (!dir) return Q_ENOTDIR;
    }
  }
  *out = cur;
  return 0;
}

namespace ntfs_rd {

void DirCacheCreate(ntfs_reader* r) {
  void* p = ntfs_rd_alloc(r, sizeof(DirCache));
  r->dir_cache = p ? new (p) DirCache() : nullptr;
}

void DirCacheDestroy(ntfs_reader* r) {
  DirCache* c = CacheOf(r);
  if (!c) return;
  for (DirIndex* d : c->slot) {
    if (d && --d->refs == 0) DirIndexFree(r, d);
  }
  c->~DirCache();
  ntfs_rd_free(r, c);
  r->dir_cache = nullptr;
}

}  // namespace ntfs_rd
