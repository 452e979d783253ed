// Device access, multi-sector fixups, MFT records and inodes.
//
// An inode is its base record plus every extent record that its attribute
// list names, each fixed up, kept in one buffer in load order.  While the
// volume is being opened, $MFT itself is read through a runlist that grows
// as $MFT's own extent records are loaded (a $MFT whose $DATA spans several
// records lists extents that lie beyond the runs of its base record).

#include "ntfs/reader/ntfs_rd_internal.h"

namespace ntfs_rd {
namespace {

// Counts the DeviceRead calls on this thread that reach a read callback; calls refused by the
// range checks are not counted. Being per thread it needs no lock.
thread_local uint64_t t_read_count = 0;

constexpr uint64_t kMaxAttrList = 64ull << 20;  // 64 MiB

// A small open-addressing set of record numbers, so that an attribute list
// naming the same records over and over costs linear time.
class RecordSet {
 public:
  explicit RecordSet(ntfs_reader* r) : r_(r) {}
  RecordSet(const RecordSet&) = delete;
  RecordSet& operator=(const RecordSet&) = delete;
  ~RecordSet() { ntfs_rd_free(r_, slots_); }

  // Capacity for n numbers.
  int Init(uint64_t n) {
    // The capacity stays a power of two, because Hash and the probing mask with cap_ - 1, and at
    // least 2 * n, so that empty slots remain to end every probe. For n = 9, 16 is below 18 and
    // the capacity becomes 32.
    cap_ = 16;
    while (cap_ < 2 * n) cap_ *= 2;
    slots_ = static_cast<uint64_t*>(ntfs_rd_alloc(r_, cap_ * sizeof(uint64_t)));
    if (!slots_) return Q_ENOMEM;
    for (uint64_t i = 0; i < cap_; i++) slots_[i] = kEmpty;
    return 0;
  }
  // Linear probing from the hashed slot; the first empty slot proves v absent. Init must have
  // succeeded first.
  bool Contains(uint64_t v) const {
    for (uint64_t i = Hash(v);; i = (i + 1) & (cap_ - 1)) {
      if (slots_[i] == kEmpty) return false;
      if (slots_[i] == v) return true;
    }
  }
  // A number already present lands on its own slot again. The set does not grow, so the caller
  // must keep distinct numbers within the n given to Init.
  void Insert(uint64_t v) {
    uint64_t i = Hash(v);
    while (slots_[i] != kEmpty && slots_[i] != v) i = (i + 1) & (cap_ - 1);
    slots_[i] = v;
  }

 private:
  // Marks a free slot. A record number has only 48 bits, so it cannot equal this value.
  static constexpr uint64_t kEmpty = ~0ull;
  uint64_t Hash(uint64_t v) const {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    return v & (cap_ - 1);
  }
  ntfs_reader* r_;
  uint64_t* slots_ = nullptr;
  uint64_t cap_ = 0;
};

// Makes room for one more record in the inode's buffers.
int InodeGrow(ntfs_reader* r, ntfs_reader_inode* ino) {
  if (ino->record_count < ino->record_capacity) return 0;
  // Doubling gives capacities 1, 2, 4 and so on, which keeps the total copying linear in the
  // number of records.
  uint32_t cap = ino->record_capacity ? ino->record_capacity * 2 : 1;
  const uint64_t rs = r->info.record_size;
  auto* recs = static_cast<uint8_t*>(ntfs_rd_alloc(r, cap * rs));
  auto* nums = static_cast<uint64_t*>(ntfs_rd_alloc(r, cap * sizeof(uint64_t)));
  // Either allocation may have failed alone. The inode's old buffers are untouched here, so the
  // caller can still close it.
  if (!recs || !nums) {
    ntfs_rd_free(r, recs);
    ntfs_rd_free(r, nums);
    return Q_ENOMEM;
  }
  if (ino->record_count) {
    std::memcpy(recs, ino->records, ino->record_count * rs);
    std::memcpy(nums, ino->record_numbers, ino->record_count * sizeof(uint64_t));
  }
  // From here on, pointers into the old records buffer are stale; callers must compute record
  // addresses after growing.
  ntfs_rd_free(r, ino->records);
  ntfs_rd_free(r, ino->record_numbers);
  ino->records = recs;
  ino->record_numbers = nums;
  ino->record_capacity = cap;
  return 0;
}

// During volume open: merges the unnamed $DATA extents of one of $MFT's
// extent records into the handle's $MFT attribute.
int BootstrapMergeExtents(ntfs_reader* r, const uint8_t* rec) {
  uint32_t off = 0, len = 0;
  for (;;) {
    int err = NextAttrInRecord(rec, r->info.record_size, &off, &len);
    // Running out of attributes is the normal end of the walk.
    if (err == Q_ENOENT) return 0;
    if (err) return err;
    const uint8_t* a = rec + off;
    // Advance before filtering, or the continue below would find the same attribute again.
    off += len;
    if (Le32(a) != kAtData || a[9] != 0) continue;
    ntfs_reader_attr ext;
    err = AttrParse(r, a, len, false, &ext);
    if (err) return err;
    err = RunlistMerge(r, &r->mft, &ext);
    ntfs_rd_attr_close(r, &ext);
    if (err) return err;
  }
}

}  // namespace

int DeviceRead(ntfs_reader* r, uint64_t offset, void* buf, uint64_t len) {
  uint64_t end;
  if (AddOverflow(offset, len, &end)) return Q_EOVERFLOW;
  // While total_clusters is still 0 there is no volume bound to check against.
  if (r->info.total_clusters) {
    uint64_t limit;
    if (MulOverflow(r->info.total_clusters, r->info.cluster_size, &limit) || end > limit) {
      return Q_EIO;
    }
  }
  t_read_count++;
  auto* read = r->reading_once && r->ops.read_once ? r->ops.read_once : r->ops.read;
  int err = read(r->ops.ctx, offset, buf, len);
  // A positive error code passes through unchanged, while a negative result such as -7 becomes
  // Q_EIO.
  return err < 0 ? Q_EIO : err;
}

int InodeOpenInternal(ntfs_reader* r, uint64_t reference, ntfs_reader_inode* ino) {
  return InodeOpenOnBase(r, reference, nullptr, ino);
}

// Loads the base record, reads its attribute list whole, then loads each other record the list
// names once. A non-null base is copied without RecordCheck, so it must be a full record, already
// fixed up and checked. On every error the inode is left zeroed and owns no buffers.
int InodeOpenOnBase(ntfs_reader* r, uint64_t reference, const uint8_t* base, ntfs_reader_inode* ino) {
  std::memset(ino, 0, sizeof(*ino));
  const uint32_t rs = r->info.record_size;
  int err = InodeGrow(r, ino);
  if (err) return err;
  if (base != nullptr) {
    std::memcpy(ino->records, base, rs);
  } else {
    err = ntfs_rd_record_read(r, reference, ino->records);
  }
  // A non-zero base reference marks an extent record, which cannot be opened as an inode by
  // itself.
  if (!err && Le64(ino->records + kRecBaseRef) != 0) err = Q_EINVAL;
  if (err) {
    ntfs_rd_inode_close(r, ino);
    return err;
  }
  ino->record_count = 1;
  ino->mft_no = RefNumber(reference);
  ino->record_numbers[0] = ino->mft_no;
  // The sequence number comes from the record itself, since the caller's reference may carry 0,
  // which RecordCheck accepts for any record.
  const uint16_t base_seq = Le16(ino->records + kRecSequence);
  const uint64_t base_ref = (static_cast<uint64_t>(base_seq) << 48) | ino->mft_no;

  ntfs_reader_attr list;
  err = ntfs_rd_attr_find(r, ino, kAtAttributeList, nullptr, 0, &list);
  if (err == Q_ENOENT) return 0;
  if (err) {
    ntfs_rd_inode_close(r, ino);
    return err;
  }
  AttrGuard list_guard(r, &list);
  if (list.data_size > kMaxAttrList) {
    ntfs_rd_inode_close(r, ino);
    return Q_EFBIG;
  }
  Buffer value(r);
  err = value.Take(list.data_size);
  if (!err) err = ntfs_rd_attr_read(r, &list, 0, value.get(), list.data_size);
  const uint64_t max_records = kMaxAttrList / rs;
  RecordSet seen(r);
  // An entry takes at least 26 bytes, so a list of 260 bytes names at most 10 records, and the
  // base makes 11. The load limit caps this: with 1024-byte records it is 65536.
  if (!err) err = seen.Init(list.data_size / 26 + 1 < max_records ? list.data_size / 26 + 1 : max_records);
  if (!err) seen.Insert(ino->mft_no);
  const uint8_t* p = value.get();
  const uint64_t n = list.data_size;
  uint64_t pos = 0;
  while (!err && pos < n) {
    if (n - pos < 26) {
      err = Q_EIO;
      break;
    }
    const uint8_t* e = p + pos;
    uint32_t elen = Le16(e + 4);
    uint32_t name_len = e[6];
    uint32_t name_off = e[7];
    // The minimum length also guarantees progress, as an entry of length 0 would keep pos in place
    // forever. The name is counted in 2-byte units: 4 units at offset 26 end at 34, so elen must
    // be at least 34.
    if (elen < 26 || elen > n - pos || name_off + 2u * name_len > elen) {
      err = Q_EIO;
      break;
    }
    pos += elen;
    uint64_t ref = Le64(e + 16);
    uint64_t num = RefNumber(ref);
    // The base record is already loaded. A stale sequence number only sets err here; the loop
    // condition then ends the walk.
    if (num == ino->mft_no) {
      if (RefSequence(ref) != 0 && RefSequence(ref) != base_seq) err = Q_ESTALE;
      continue;
    }
    if (seen.Contains(num)) continue;
    if (ino->record_count >= max_records) {
      err = Q_EFBIG;
      break;
    }
    // Growing may move the buffer, so rec is computed afterwards.
    err = InodeGrow(r, ino);
    if (err) break;
    uint8_t* rec = ino->records + static_cast<uint64_t>(ino->record_count) * rs;
    err = ntfs_rd_record_read(r, ref, rec);
    if (err) break;
    // The extent must point back to this very inode, sequence number included. For record 40 with
    // sequence 3 that is 0x0003000000000028.
    if (Le64(rec + kRecBaseRef) != base_ref) {
      err = Q_EIO;
      break;
    }
    ino->record_numbers[ino->record_count] = num;
    ino->record_count++;
    seen.Insert(num);
    // This has to happen before the next entry is handled, because the next extent record may lie
    // in the runs just merged.
    if (r->opening && ino->mft_no == NTFS_RD_MFT) err = BootstrapMergeExtents(r, rec);
  }
  if (err) ntfs_rd_inode_close(r, ino);
  return err;
}

}  // namespace ntfs_rd

using namespace ntfs_rd;

uint64_t ntfs_rd_read_count() { return t_read_count; }

// A request for 0 bytes becomes 1, so a null result can be treated as failure.
void* ntfs_rd_alloc(ntfs_reader* reader, uint64_t size) {
  if (!reader || !reader->ops.alloc) return nullptr;
  return reader->ops.alloc(reader->ops.ctx, size ? size : 1);
}

void ntfs_rd_free(ntfs_reader* reader, void* p) {
  if (!reader || !p || !reader->ops.free) return;
  reader->ops.free(reader->ops.ctx, p);
}

// Checks that each 512-byte stride ends with the update sequence number and puts back the two
// bytes saved for it. The count includes the number itself, so 1024 bytes need a count of 3.
// Strides are restored as the loop goes, so after a failure the buffer may be half restored and
// must not be used.
int ntfs_rd_fixup(ntfs_reader* reader, uint8_t* buf, uint64_t len) {
  (void)reader;
  if (!buf || len <= 7) return Q_EIO;
  uint32_t off = Le16(buf + 4);
  uint32_t count = Le16(buf + 6);
  if ((off & 1) || off <= 7 || count <= 1) return Q_EIO;
  if (len != static_cast<uint64_t>(count - 1) * 512) return Q_EIO;
  if (len < static_cast<uint64_t>(off) + 2ull * count) return Q_EIO;
  const uint16_t usn = Le16(buf + off);
  for (uint32_t i = 1; i < count; i++) {
    uint8_t* last = buf + static_cast<uint64_t>(i) * 512 - 2;
    if (Le16(last) != usn) return Q_EIO;
    last[0] = buf[off + 2 * i];
    last[1] = buf[off + 2 * i + 1];
  }
  return 0;
}

int ntfs_rd_record_read(ntfs_reader* reader, uint64_t reference, uint8_t* buf) {
  if (!reader || !buf) return Q_EINVAL;
  const uint32_t rs = reader->info.record_size;
  if (rs == 0) return Q_ENOENT;
  uint64_t num = RefNumber(reference);
  // Division drops a partial record at the end, and it keeps num * rs below the data size, so the
  // product cannot overflow.
  if (num >= reader->mft.data_size / rs) return Q_ENOENT;
  int err = ntfs_rd_attr_read(reader, &reader->mft, num * rs, buf, rs);
  if (err) return err;
  return RecordCheck(reader, buf, reference);
}

namespace ntfs_rd {

// The fixup comes first because the fields may span a stride end. Damage is reported before a free
// record, and a free record before a stale reference, so Q_ENOENT and Q_ESTALE imply a well-formed
// header.
int RecordCheck(ntfs_reader* reader, uint8_t* buf, uint64_t reference) {
  const uint32_t rs = reader->info.record_size;
  if (ntfs_rd_fixup(reader, buf, rs)) return Q_EIO;
  if (std::memcmp(buf, "FILE", 4) != 0) return Q_EIO;
  uint32_t attr_off = Le16(buf + kRecAttrOffset);
  uint32_t in_use = Le32(buf + kRecBytesInUse);
  uint32_t allocated = Le32(buf + kRecBytesAllocated);
  // With both conditions the smallest accepted offset is 48.
  if (attr_off < 42 || (attr_off & 7)) return Q_EIO;
  if (in_use < attr_off + 8u || in_use > rs || allocated != rs) return Q_EIO;
  if (!(Le16(buf + kRecFlags) & kRecInUse)) return Q_ENOENT;
  // Sequence 0 in a reference means that any sequence is accepted.
  uint16_t seq = RefSequence(reference);
  if (seq != 0 && seq != Le16(buf + kRecSequence)) return Q_ESTALE;
  return 0;
}

}  // namespace ntfs_rd

// Maps a record to its device byte offset. With 1024-byte records and 4096-byte clusters, record 9
// starts at byte 9216, in VCN 2; if its run starts at VCN 0 and LCN 4, the result is 16384 + 9216
// = 25600. The output is written only on success.
int ntfs_rd_mft_record_offset(ntfs_reader* reader, uint64_t reference, uint64_t* out) {
  if (!reader || !out) return Q_EINVAL;
  const uint64_t rs = reader->info.record_size;
  const uint64_t cs = reader->info.cluster_size;
  if (rs == 0 || cs == 0) return Q_ENOENT;
  uint64_t num = RefNumber(reference);
  if (num >= reader->mft.data_size / rs) return Q_ENOENT;
  uint64_t byte = num * rs;  // below the data size: no overflow
  const ntfs_reader_run* run = RunFind(&reader->mft, static_cast<int64_t>(byte / cs));
  if (!run) return Q_EIO;
  if (run->hole || run->lcn < 0) return Q_EIO;
  uint64_t run_start, run_end;
  if (MulOverflow(static_cast<uint64_t>(run->vcn), cs, &run_start) ||
      MulOverflow(static_cast<uint64_t>(run->vcn + run->length), cs, &run_end)) {
    return Q_EIO;
  }
  // A record that continues into another run may have no single device offset, so it is refused.
  if (byte + rs > run_end) return Q_ENOTSUP;
  uint64_t lcn_end;
  if (AddOverflow(static_cast<uint64_t>(run->lcn), static_cast<uint64_t>(run->length), &lcn_end) ||
      lcn_end > reader->info.total_clusters) {
    return Q_EIO;
  }
  uint64_t off;
  if (MulOverflow(static_cast<uint64_t>(run->lcn), cs, &off) || AddOverflow(off, byte - run_start, &off)) {
    return Q_EIO;
  }
  *out = off;
  return 0;
}

int ntfs_rd_inode_open(ntfs_reader* reader, uint64_t reference, ntfs_reader_inode* inode) {
  if (!reader || !inode) return Q_EINVAL;
  return InodeOpenInternal(reader, reference, inode);
}

void ntfs_rd_inode_close(ntfs_reader* reader, ntfs_reader_inode* inode) {
  if (!inode) return;
  ntfs_rd_free(reader, inode->records);
  ntfs_rd_free(reader, inode->record_numbers);
  // Zeroing makes a second close find null pointers and free nothing.
  std::memset(inode, 0, sizeof(*inode));
}

// Turns 100 ns ticks into nanoseconds relative to kEpoch, saturating at both ends: kEpoch + 1
// gives 100.
int64_t ntfs_rd_time(ntfs_reader* reader, uint64_t t) {
  (void)reader;
  constexpr uint64_t kEpoch = 116444736000000000ull;
  if (t < 24211015631452242ull) return INT64_MIN;
  // This must precede the signed cast below, which would turn such values negative.
  if (t >= 0x8000000000000000ull) return INT64_MAX;
  // t - kEpoch in signed arithmetic; from the bound above it is at least
  // -92233720368547758, so times 100 fits.
  int64_t d = static_cast<int64_t>(t) - static_cast<int64_t>(kEpoch);
  // 92233720368547759 * 100 would exceed INT64_MAX, while one tick less still fits.
  if (d >= 92233720368547759ll) return INT64_MAX;
  return d * 100;
}
