// Volume open: boot sector, $MFT bootstrap, $UpCase, $Volume, $Bitmap and
// the hidden references; volume facts, times and file counts.

#include <bit>

#include "ntfs/layout/ntfs_bitmap.h"
#include "ntfs/layout/ntfs_boot_sector.h"
#include "ntfs/reader/ntfs_rd_internal.h"
#include "ntfs/reader/ntfs_rd_names.h"

using namespace ntfs_rd;

namespace {

// Record and index block sizes share one encoding: -16..-9 means 2^-v bytes,
// 1..64 that many clusters; the result must be a power of two from 512 to
// 65536.
bool DecodeBlockSize(int8_t v, uint32_t cluster, uint32_t* out) {
  uint64_t size;
  if (v >= -16 && v <= -9) {
    size = 1ull << -v;
  } else if (v >= 1 && v <= 64) {
    size = static_cast<uint64_t>(v) * cluster;
  } else {
    return false;
  }
  if (size < 512 || size > 65536 || (size & (size - 1))) return false;
  *out = static_cast<uint32_t>(size);
  return true;
}

bool PowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

// An attribute read of bytes the handle keeps (ops.read_once): the open reads
// the 128 KiB $UpCase table and the whole $Bitmap once, and a block cache
// behind ops.read would only copy them a second time and hold them.
int ReadKept(ntfs_reader* r, const ntfs_reader_attr* attr, uint64_t offset, void* buf, uint64_t len) {
  r->reading_once = 1;
  int err = ntfs_rd_attr_read(r, attr, offset, buf, len);
  r->reading_once = 0;
  return err;
}

}  // namespace

namespace ntfs_rd {

int BootSectorParse(ntfs_reader* r, const uint8_t* b, uint64_t* mft_lcn) {
  if (std::memcmp(b + 3, "NTFS    ", 8) != 0) return Q_EINVAL;
  if (b[510] != 0x55 || b[511] != 0xAA) return Q_EINVAL;
  uint32_t bps = Le16(b + 11);
  if (bps < 256 || bps > 4096 || !PowerOfTwo(bps)) return Q_EINVAL;
  uint32_t spc = b[13];
  uint64_t cluster;
  if (spc >= 1 && spc <= 128 && PowerOfTwo(spc)) {
    cluster = static_cast<uint64_t>(bps) * spc;
  } else if (spc >= 244) {
    cluster = static_cast<uint64_t>(bps) << (256 - spc);
  } else {
    return Q_EINVAL;
  }
  uint64_t sectors = Le64(b + 40);
  if (sectors == 0 || sectors > static_cast<uint64_t>(INT64_MAX) / bps) return Q_EINVAL;
  if (cluster > (2u << 20)) return Q_EINVAL;
  uint64_t total = sectors / (cluster / bps);
  uint64_t lcn = Le64(b + 48);
  if (lcn == 0 || lcn >= total) return Q_EINVAL;
  // The reader never reads $MFTMirr, but a boot sector that puts it outside
  // the volume is damaged: the checker and the read-write driver refuse it,
  // and so does the reader, so that all three accept the same volumes.
  uint64_t mirror = Le64(b + 56);
  if (mirror == 0 || mirror >= total) return Q_EINVAL;
  uint32_t cs = static_cast<uint32_t>(cluster);
  uint32_t record_size, index_size;
  if (!DecodeBlockSize(static_cast<int8_t>(b[64]), cs, &record_size)) return Q_EINVAL;
  if (!DecodeBlockSize(static_cast<int8_t>(b[68]), cs, &index_size)) return Q_EINVAL;
  r->info.sector_size = bps;
  r->info.cluster_size = cs;
  r->info.record_size = record_size;
  r->info.index_size = index_size;
  r->info.total_clusters = total;
  r->info.serial = Le64(b + 72);
  *mft_lcn = lcn;
  return 0;
}

}  // namespace ntfs_rd

namespace {

// The backup boot sector in the device's last sector (ntfs/layout says how
// it is found), taken where the primary (in boot) is refused but still names
// NTFS, and the backup is not refused.  A primary naming another file system
// is never passed over: a volume formatted over an NTFS one keeps its backup.
int BackupBootSectorParse(ntfs_reader* r, uint8_t* boot, uint64_t* mft_lcn) {
  if (std::memcmp(boot + offsetof(ntfs_boot_sector, oem_id), NTFS_OEM_ID, 8) != 0) return Q_EINVAL;
  for (uint32_t size : NTFS_BOOT_BACKUP_SECTOR_SIZES) {
    const uint64_t at = ntfs_boot_backup_offset(r->ops.device_size, size);
    if (at == 0 || DeviceRead(r, at, boot, NTFS_BOOT_SECTOR_SIZE) != 0 || !ntfs_boot_backup_in_place(boot, at) ||
        BootSectorParse(r, boot, mft_lcn) != 0)
      continue;
    if (r->ops.log) r->ops.log(r->ops.ctx, "NTFS primary boot sector damaged: the backup boot sector is used");
    return 0;
  }
  return Q_EINVAL;
}

// Steps 3 and 4 of the open: $MFT's first $DATA extent from record 0, then
// inode 0 with all its extents, merging $MFT's runs as extents are read.
int BootstrapMft(ntfs_reader* r, uint64_t mft_lcn) {
  const uint32_t rs = r->info.record_size;
  Buffer rec(r);
  int err = rec.Take(rs);
  if (err) return err;
  uint64_t off;
  if (MulOverflow(mft_lcn, r->info.cluster_size, &off)) return Q_EIO;
  err = DeviceRead(r, off, rec.get(), rs);
  if (err) return err;
  err = RecordCheck(r, rec.get(), 0);
  if (err) return err;
  uint32_t aoff = 0, alen = 0;
  for (;;) {
    err = NextAttrInRecord(rec.get(), rs, &aoff, &alen);
    if (err) return Q_EIO;  // no $DATA (ENOENT) or a broken record
    const uint8_t* a = rec.get() + aoff;
    aoff += alen;
    if (Le32(a) == kAtData && a[9] == 0) break;
  }
  const uint8_t* a = rec.get() + aoff - alen;
  err = AttrParse(r, a, alen, true, &r->mft);
  if (err == Q_ENOMEM) return err;
  if (err || r->mft.resident) return Q_EIO;

  r->opening = 1;
  ntfs_reader_inode mft_inode;
  err = InodeOpenInternal(r, NTFS_RD_MFT, &mft_inode);
  r->opening = 0;
  if (err) return err;
  InodeGuard guard(r, &mft_inode);
  ntfs_reader_attr data;
  err = ntfs_rd_attr_find(r, &mft_inode, kAtData, nullptr, 0, &data);
  if (err) return err;
  ntfs_rd_attr_close(r, &r->mft);
  r->mft = data;
  return 0;
}

int LoadUpcase(ntfs_reader* r) {
  ntfs_reader_inode ino;
  int err = ntfs_rd_inode_open(r, NTFS_RD_UPCASE, &ino);
  if (err) return err;
  InodeGuard guard(r, &ino);
  ntfs_reader_attr data;
  err = ntfs_rd_attr_find(r, &ino, kAtData, nullptr, 0, &data);
  if (err) return err;
  AttrGuard data_guard(r, &data);
  if (data.data_size < 2 || data.data_size > 131072 || (data.data_size & 1)) return Q_EIO;
  Buffer raw(r);
  err = raw.Take(data.data_size);
  if (!err) err = ReadKept(r, &data, 0, raw.get(), data.data_size);
  if (err) return err;
  // The table is kept as host units, made in the buffer it was read into
  // (each unit is read before it is written over; on a little-endian host
  // the disk's units are the host's already): a second 128 KiB block, each
  // page a fault of its own, and a pass over it were taken at every open.
  uint32_t n = static_cast<uint32_t>(data.data_size / 2);
  if constexpr (std::endian::native != std::endian::little) {
    UnitsFromDisk(raw.get(), n, reinterpret_cast<uint16_t*>(raw.get()));
  }
  r->upcase = reinterpret_cast<uint16_t*>(raw.Release());
  r->upcase_len = n;
  return 0;
}

int LoadVolume(ntfs_reader* r) {
  ntfs_reader_inode ino;
  int err = ntfs_rd_inode_open(r, NTFS_RD_VOLUME, &ino);
  if (err) return err;
  InodeGuard guard(r, &ino);
  ntfs_reader_attr vi;
  err = ntfs_rd_attr_find(r, &ino, kAtVolumeInformation, nullptr, 0, &vi);
  if (err) return err;
  bool ok = vi.resident && vi.data_size >= 12;
  if (ok) {
    r->info.major = vi.value[8];
    r->info.minor = vi.value[9];
    r->info.flags = Le16(vi.value + 10);
  }
  ntfs_rd_attr_close(r, &vi);
  if (!ok) return Q_EIO;

  ntfs_reader_attr vn;
  err = ntfs_rd_attr_find(r, &ino, kAtVolumeName, nullptr, 0, &vn);
  if (err == Q_ENOENT) return 0;
  if (err) return err;
  AttrGuard vn_guard(r, &vn);
  if (!vn.resident || vn.data_size > 510 || (vn.data_size & 1)) return Q_EIO;
  uint16_t units[255];
  uint32_t count = static_cast<uint32_t>(vn.data_size / 2);
  UnitsFromDisk(vn.value, count, units);
  return ntfs_rd_utf8(r, units, count, r->info.name, sizeof(r->info.name));
}

int LoadBitmap(ntfs_reader* r) {
  ntfs_reader_inode ino;
  int err = ntfs_rd_inode_open(r, NTFS_RD_BITMAP, &ino);
  if (err) return err;
  InodeGuard guard(r, &ino);
  ntfs_reader_attr data;
  err = ntfs_rd_attr_find(r, &ino, kAtData, nullptr, 0, &data);
  if (err) return err;
  AttrGuard data_guard(r, &data);
  const uint64_t total = r->info.total_clusters;
  const uint64_t bytes = total / 8 + (total % 8 ? 1 : 0);
  if (data.data_size < bytes) return Q_EIO;
  constexpr uint64_t kPiece = 64 * 1024;
  Buffer piece(r);
  err = piece.Take(kPiece);
  if (err) return err;
  uint64_t set = 0;
  for (uint64_t pos = 0; pos < bytes; pos += kPiece) {
    uint64_t n = bytes - pos < kPiece ? bytes - pos : kPiece;
    err = ReadKept(r, &data, pos, piece.get(), n);
    if (err) return err;
    uint8_t* p = piece.get();
    // Only exactly total_clusters bits count: mask the unused high bits.
    if (pos + n == bytes && (total % 8)) p[n - 1] &= static_cast<uint8_t>((1u << (total % 8)) - 1);
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      set += ntfs_bitmap_word_set_bits(w);
    }
    for (; i < n; i++) set += static_cast<uint64_t>(__builtin_popcount(p[i]));
  }
  r->info.free_clusters = total - (set < total ? set : total);
  return 0;
}

int LoadHidden(ntfs_reader* r) {
  r->hidden[r->hidden_count++] = NTFS_RD_EXTEND;
  static const char* const kNames[] = {"$ObjId", "$Quota", "$Reparse", "$UsnJrnl"};
  for (const char* name : kNames) {
    uint64_t num;
    int err = LookupAscii(r, NTFS_RD_EXTEND, name, &num);
    if (err == Q_ENOENT) continue;
    if (err) return err;
    r->hidden[r->hidden_count++] = num;
  }
  return 0;
}

void Release(ntfs_reader* r) {
  DirCacheDestroy(r);
  ntfs_rd_attr_close(r, &r->mft);
  ntfs_rd_free(r, r->upcase);
  r->upcase = nullptr;
  ntfs_rd_io_ops ops = r->ops;
  ops.free(ops.ctx, r);
}

}  // namespace

int ntfs_rd_open(const ntfs_rd_io_ops* ops, ntfs_reader** out) {
  if (!ops || !out || !ops->read || !ops->alloc || !ops->free) return Q_EINVAL;
  *out = nullptr;
  auto* r = static_cast<ntfs_reader*>(ops->alloc(ops->ctx, sizeof(ntfs_reader)));
  if (!r) return Q_ENOMEM;
  std::memset(r, 0, sizeof(*r));
  r->ops = *ops;
  DirCacheCreate(r);
  uint64_t mft_lcn = 0;
  int err;
  {
    Buffer boot(r);
    err = boot.Take(512);
    if (!err) err = DeviceRead(r, 0, boot.get(), 512);
    if (!err) err = BootSectorParse(r, boot.get(), &mft_lcn);
    if (err == Q_EINVAL) err = BackupBootSectorParse(r, boot.get(), &mft_lcn);
  }
  if (!err) err = BootstrapMft(r, mft_lcn);
  if (!err) err = LoadUpcase(r);
  if (!err) err = LoadVolume(r);
  if (!err) err = LoadBitmap(r);
  if (!err) err = LoadHidden(r);
  if (err) {
    if (r->ops.log) r->ops.log(r->ops.ctx, "NTFS volume load failed");
    Release(r);
    return err;
  }
  *out = r;
  return 0;
}

void ntfs_rd_close(ntfs_reader* reader) {
  if (!reader) return;
  Release(reader);
}

ntfs_rd_info* ntfs_rd_volume_info(ntfs_reader* reader) { return reader ? &reader->info : nullptr; }

int qntfs_file_counts(ntfs_reader* reader, uint64_t* files, uint64_t* free_files) {
  if (!reader || !files || !free_files) return Q_EINVAL;
  ntfs_reader_inode ino;
  int err = ntfs_rd_inode_open(reader, NTFS_RD_MFT, &ino);
  if (err) return err;
  InodeGuard guard(reader, &ino);
  ntfs_reader_attr data, bitmap;
  err = ntfs_rd_attr_find(reader, &ino, kAtData, nullptr, 0, &data);
  if (err) return err;
  AttrGuard data_guard(reader, &data);
  err = ntfs_rd_attr_find(reader, &ino, kAtBitmap, nullptr, 0, &bitmap);
  if (err) return err;
  AttrGuard bitmap_guard(reader, &bitmap);
  const uint64_t rs = reader->info.record_size;
  const uint64_t records = data.data_size / rs;
  const uint64_t bits = data.initialized_size / rs;
  if (records < bits || bitmap.data_size < bits / 8 + (bits % 8 ? 1 : 0)) return Q_EIO;
  constexpr uint64_t kPiece = 4096;
  Buffer piece(reader);
  err = piece.Take(kPiece);
  if (err) return err;
  uint64_t used = 0;
  const uint64_t bytes = bits / 8 + (bits % 8 ? 1 : 0);
  for (uint64_t pos = 0; pos < bytes; pos += kPiece) {
    uint64_t n = bytes - pos < kPiece ? bytes - pos : kPiece;
    err = ntfs_rd_attr_read(reader, &bitmap, pos, piece.get(), n);
    if (err) return err;
    for (uint64_t i = 0; i < n; i++) {
      uint8_t v = piece.get()[i];
      uint64_t first_bit = (pos + i) * 8;
      if (first_bit + 8 > bits) v &= static_cast<uint8_t>((1u << (bits - first_bit)) - 1);
      used += static_cast<uint64_t>(__builtin_popcount(v));
    }
  }
  uint64_t floor = records < 24 ? records : 24;
  if (used < floor) used = floor;
  if (used > (1ull << 32)) return Q_EIO;
  uint64_t room;
  if (MulOverflow(reader->info.free_clusters, reader->info.cluster_size, &room)) {
    room = UINT64_MAX;
  }
  room /= rs;
  uint64_t total;
  if (AddOverflow(records, room, &total) || total >= (1ull << 32)) total = 1ull << 32;
  *files = total;
  *free_files = total - (used < total ? used : total);
  return 0;
}
