// The system files of a new volume: one builder per MFT record, then the
// images that go with them ($MFT bitmap, root index block, $MFTMirr).  The
// records are written through RecordWriter (ntfs_format_record.cpp); the
// index, security, boot and $LogFile pieces live in their own files.
//
// Every record holds $STANDARD_INFORMATION (instance 0), then, for named
// system files, $FILE_NAME, then the attributes listed in its builder, with
// the instance numbers given there.  Records 16 to 23 stay zero below
// 64 KiB clusters; with larger clusters every unlisted record in the $MFT
// cluster is a free record.

#include "ntfs/format/ntfs_format_files.h"

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "ntfs/format/ntfs_format_internal.h"
#include "ntfs/format/ntfs_upcase.h"
#include "ntfs/layout/ntfs_attrdef.h"
#include "ntfs/layout/ntfs_index.h"
#include "ntfs/layout/ntfs_mft_record.h"
#include "platform/errno/qerrno.h"

namespace ntfs_fmt {
namespace {

constexpr uint16_t kViewIndexRecord = MFT_RECORD_IN_USE | MFT_RECORD_IS_4 | MFT_RECORD_IS_VIEW_INDEX;
constexpr uint16_t kSecureRecord = MFT_RECORD_IN_USE | MFT_RECORD_IS_VIEW_INDEX;
constexpr uint32_t kLastSystemRecord = 26;

bool AllocImage(ntfs_format_image* img, size_t size) {
  img->bytes.reset(new (std::nothrow) uint8_t[size]);
  if (!img->bytes) return false;
  std::memset(img->bytes.get(), 0, size);
  img->size = size;
  return true;
}

// What every builder reads.
struct Volume {
  const ntfs_format_layout& g;
  uint32_t sector_size;
  uint64_t time;
  uint64_t L;
  const uint16_t* label;
  uint32_t label_bytes;
  std::vector<uint8_t> sd256, sd257, sdroot;
  SdsHeader sds[2];
  uint64_t upcase_crc;
  std::vector<uint8_t> file_name[kLastSystemRecord + 1];  // $FILE_NAME values by record

  uint64_t Clusters(uint64_t bytes) const { return (bytes + L - 1) / L; }
  // Sequence numbers: 1 for $MFT and $MFTMirr, and for $Quota, $ObjId and
  // $Reparse below 64 KiB clusters; otherwise the record number.
  uint16_t Seq(uint32_t rec) const {
    if (rec <= FILE_MFTMirr) return 1;
    if (rec >= FILE_first_user && rec <= kLastSystemRecord && L < 65536) return 1;
    return static_cast<uint16_t>(rec);
  }
  uint64_t Mref(uint32_t rec) const { return ntfs_mref_make(rec, Seq(rec)); }
  uint8_t ClustersPerIndexBlock() const {
    return L == kIndexBlockSize ? 1 : static_cast<uint8_t>(kIndexBlockSize / sector_size);
  }

  // $STANDARD_INFORMATION: 48 bytes, or 72 with a security id.
  std::vector<uint8_t> StdInfo(uint32_t attrs, uint32_t security_id) const {
    std::vector<uint8_t> v(security_id ? NTFS_STANDARD_INFORMATION_SIZE_V3 : NTFS_STANDARD_INFORMATION_SIZE_V1, 0);
    auto* si = reinterpret_cast<ntfs_standard_information*>(v.data());
    si->creation_time = si->last_data_change_time = si->last_mft_change_time = si->last_access_time = time;
    si->file_attributes = attrs;
    if (security_id) si->security_id = security_id;
    return v;
  }

  // $FILE_NAME of a system file: in the root below record 24, in $Extend
  // from 24 on (POSIX names there, Win32-and-DOS names in the root).
  std::vector<uint8_t> FileName(uint32_t rec, std::string_view name, uint64_t data_size, uint32_t attrs) const {
    std::vector<uint8_t> v(NTFS_FILE_NAME_ATTR_HEADER_SIZE + 2 * name.size(), 0);
    auto* fn = reinterpret_cast<ntfs_file_name_attr*>(v.data());
    fn->parent_directory = rec >= FILE_first_user ? Mref(FILE_Extend) : Mref(FILE_root);
    fn->creation_time = fn->last_data_change_time = fn->last_mft_change_time = fn->last_access_time = time;
    fn->allocated_size = static_cast<int64_t>(Clusters(data_size) * L);
    fn->data_size = static_cast<int64_t>(data_size);
    fn->file_attributes = attrs;
    fn->file_name_length = static_cast<uint8_t>(name.size());
    fn->file_name_type = rec >= FILE_first_user ? FILE_NAME_POSIX : FILE_NAME_WIN32_AND_DOS;
    for (size_t i = 0; i < name.size(); i++) {
      ntfs_put_le16(&v[NTFS_FILE_NAME_ATTR_HEADER_SIZE + 2 * i], static_cast<uint8_t>(name[i]));
    }
    return v;
  }

  // $STANDARD_INFORMATION and $FILE_NAME of a named system file.
  void Names(RecordWriter& r, uint32_t rec, uint32_t security_id, uint16_t fn_instance) const {
    uint32_t attrs = kSystemFileAttributes;
    if (rec == FILE_Secure || rec >= FILE_first_user) attrs |= FILE_ATTR_DUP_VIEW_INDEX_PRESENT;
    r.Resident(AT_STANDARD_INFORMATION, {}, StdInfo(attrs, security_id), 0);
    r.Resident(AT_FILE_NAME, {}, file_name[rec], fn_instance, true);
  }
};

const std::vector<uint16_t> kUnnamed;
const std::vector<uint16_t> kI30 = Utf16("$I30");

// An 8-byte index bitmap with the first block in use.
const uint8_t kFirstBlockInUse[8] = {1};

// ---- one builder per system record -------------------------------------------------

void BuildMft(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_MFT, 256, 3);
  const uint64_t mc = v.Clusters(v.g.mft_size);
  r.NonResident(AT_DATA, kUnnamed, {{static_cast<int64_t>(v.g.mft_lcn), mc}}, mc * v.L, v.g.mft_size,
                v.g.mft_size, 6);
  std::vector<Run> bm = {{static_cast<int64_t>(v.g.mft_bitmap_lcn), 1}};
  if (v.g.mft_bitmap2_lcn >= 0) bm.push_back({v.g.mft_bitmap2_lcn, 1});
  r.NonResident(AT_BITMAP, kUnnamed, bm, bm.size() * v.L, v.g.mft_bitmap_size, v.g.mft_bitmap_size, 5);
}

void BuildMftMirr(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_MFTMirr, 256, 2);
  r.NonResident(AT_DATA, kUnnamed, {{static_cast<int64_t>(v.g.mftmirr_lcn), 1}}, v.L, v.L, v.L, 1);
}

void BuildLogFile(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_LogFile, 256, 2);
  const uint64_t lc = v.g.log_size / v.L;
  r.NonResident(AT_DATA, kUnnamed, {{static_cast<int64_t>(v.g.log_lcn), lc}}, lc * v.L, v.g.log_size,
                v.g.log_size, 1);
}

void BuildVolume(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_Volume, 257, 1);
  r.Resident(AT_VOLUME_NAME, kUnnamed, v.label, v.label_bytes, 4);
  uint8_t info[12] = {};  // 8 reserved bytes, major 3, minor 1, flags 0
  info[8] = 3;
  info[9] = 1;
  r.Resident(AT_VOLUME_INFORMATION, kUnnamed, info, sizeof info, 5);
  r.Resident(AT_DATA, kUnnamed, nullptr, 0, 3);
}

void BuildAttrDef(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_AttrDef, 256, 2);
  r.NonResident(AT_DATA, kUnnamed, {{static_cast<int64_t>(v.g.attrdef_lcn), 1}}, v.L, NTFS_FORMAT_ATTRDEF_SIZE,
                NTFS_FORMAT_ATTRDEF_SIZE, 1);
}

void BuildRoot(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_root, 0, 1);
  r.Resident(AT_SECURITY_DESCRIPTOR, kUnnamed, v.sdroot, 2);
  r.Resident(AT_INDEX_ROOT, kI30, IndexRoot(AT_FILE_NAME, COLLATION_FILENAME, v.ClustersPerIndexBlock(), true, {}),
             6);
  r.NonResident(AT_INDEX_ALLOCATION, kI30, {{static_cast<int64_t>(v.g.root_index_lcn), 1}}, v.L,
                kIndexBlockSize, kIndexBlockSize, 8);
  r.Resident(AT_BITMAP, kI30, kFirstBlockInUse, sizeof kFirstBlockInUse, 7);
}

void BuildBitmap(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_Bitmap, 256, 2);
  const uint64_t bc = v.Clusters(v.g.bitmap_size);
  r.NonResident(AT_DATA, kUnnamed, {{static_cast<int64_t>(v.g.bitmap_lcn), bc}}, bc * v.L, v.g.bitmap_size,
                v.g.bitmap_size, 4);
}

void BuildBoot(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_Boot, 0, 2);
  r.Resident(AT_SECURITY_DESCRIPTOR, kUnnamed, v.sd256, 3);
  const uint64_t bc = v.Clusters(8192), size = v.L > 8192 ? v.L : 8192;
  r.NonResident(AT_DATA, kUnnamed, {{0, bc}}, bc * v.L, size, size, 1);
}

// $Bad is one sparse run over the whole volume.
void BuildBadClus(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_BadClus, 256, 3);
  r.Resident(AT_DATA, kUnnamed, nullptr, 0, 2);
  r.NonResident(AT_DATA, Utf16("$Bad"), {{-1, v.g.clusters}}, v.g.clusters * v.L, v.g.clusters * v.L, 0, 1);
}

void BuildSecure(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_Secure, 257, 7);
  const uint64_t sc = v.Clusters(NTFS_FORMAT_SDS_SIZE);
  r.NonResident(AT_DATA, Utf16("$SDS"), {{static_cast<int64_t>(v.g.sds_lcn), sc}}, sc * v.L, NTFS_FORMAT_SDS_SIZE,
                NTFS_FORMAT_SDS_SIZE, 8);
  r.Resident(AT_INDEX_ROOT, Utf16("$SDH"),
             IndexRoot(0, COLLATION_NTOFS_SECURITY_HASH, v.ClustersPerIndexBlock(), true, {}), 11);
  std::vector<uint8_t> sii;  // {id} -> the $SDS entry header
  for (int k = 0; k < 2; k++) {
    uint8_t key[4];
    ntfs_put_le32(key, 256 + k);
    AppendViewEntry(sii, key, sizeof key, v.sds[k].bytes, sizeof v.sds[k].bytes, 20, 40);
  }
  r.Resident(AT_INDEX_ROOT, Utf16("$SII"), IndexRoot(0, COLLATION_NTOFS_ULONG, v.ClustersPerIndexBlock(), false, sii),
             5);
  r.NonResident(AT_INDEX_ALLOCATION, Utf16("$SDH"), {{static_cast<int64_t>(v.g.sdh_lcn), 1}}, v.L, v.L, v.L, 9);
  r.Resident(AT_BITMAP, Utf16("$SDH"), kFirstBlockInUse, sizeof kFirstBlockInUse, 10);
}

// $Info: its own size, then the CRC-64 of the table.
void BuildUpCase(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_UpCase, 256, 2);
  const uint64_t uc = v.Clusters(NTFS_UPCASE_BYTES);
  r.NonResident(AT_DATA, kUnnamed, {{static_cast<int64_t>(v.g.upcase_lcn), uc}}, uc * v.L, NTFS_UPCASE_BYTES,
                NTFS_UPCASE_BYTES, 1);
  uint8_t info[32] = {};
  ntfs_put_le32(info, sizeof info);
  ntfs_put_le64(info + 8, v.upcase_crc);
  r.Resident(AT_DATA, Utf16("$Info"), info, sizeof info, 4);
}

// $Extend's index names $ObjId, $Quota and $Reparse, in collation order.
void BuildExtend(const Volume& v, RecordWriter& r) {
  v.Names(r, FILE_Extend, 257, 3);
  std::vector<uint8_t> entries;
  for (uint32_t n : {25u, 24u, 26u}) AppendNameEntry(entries, v.Mref(n), v.file_name[n]);
  r.Resident(AT_INDEX_ROOT, kI30, IndexRoot(AT_FILE_NAME, COLLATION_FILENAME, v.ClustersPerIndexBlock(), false, entries),
             4);
}

// Records 12 to 15: in use, without a name.
void BuildReserved(const Volume& v, RecordWriter& r) {
  r.Resident(AT_STANDARD_INFORMATION, kUnnamed, v.StdInfo(kSystemFileAttributes, 0), 0);
  r.Resident(AT_SECURITY_DESCRIPTOR, kUnnamed, v.sd257, 2);
  r.Resident(AT_DATA, kUnnamed, nullptr, 0, 1);
}

// $Quota: $O maps the owner SID of the administrators to owner id 256; $Q
// holds the quota records of ids 1 and 256.
void BuildQuota(const Volume& v, RecordWriter& r) {
  v.Names(r, 24, 257, 1);
  std::vector<uint8_t> admins;
  AppendSid(admins, {32, 544});
  std::vector<uint8_t> o;
  uint8_t owner[4];
  ntfs_put_le32(owner, 256);
  AppendViewEntry(o, admins.data(), static_cast<uint32_t>(admins.size()), owner, sizeof owner, 32, 40);
  r.Resident(AT_INDEX_ROOT, Utf16("$O"), IndexRoot(0, COLLATION_NTOFS_SID, v.ClustersPerIndexBlock(), false, o), 3);
  std::vector<uint8_t> q;
  for (uint32_t id : {1u, 256u}) {
    std::vector<uint8_t> data(48, 0);  // version 2, flags 1, change time, unlimited thresholds
    ntfs_put_le32(&data[0], 2);
    ntfs_put_le32(&data[4], 1);
    ntfs_put_le64(&data[16], v.time);
    ntfs_put_le64(&data[24], ~0ull);
    ntfs_put_le64(&data[32], ~0ull);
    if (id == 256) data.insert(data.end(), admins.begin(), admins.end());
    uint8_t key[4];
    ntfs_put_le32(key, id);
    AppendViewEntry(q, key, sizeof key, data.data(), static_cast<uint32_t>(data.size()), 20, id == 1 ? 72 : 88);
  }
  r.Resident(AT_INDEX_ROOT, Utf16("$Q"), IndexRoot(0, COLLATION_NTOFS_ULONG, v.ClustersPerIndexBlock(), false, q), 2);
}

void BuildObjId(const Volume& v, RecordWriter& r) {
  v.Names(r, 25, 257, 1);
  r.Resident(AT_INDEX_ROOT, Utf16("$O"), IndexRoot(0, COLLATION_NTOFS_ULONGS, v.ClustersPerIndexBlock(), false, {}),
             2);
}

void BuildReparse(const Volume& v, RecordWriter& r) {
  v.Names(r, 26, 257, 1);
  r.Resident(AT_INDEX_ROOT, Utf16("$R"), IndexRoot(0, COLLATION_NTOFS_ULONGS, v.ClustersPerIndexBlock(), false, {}),
             2);
}

struct SystemRecord {
  uint32_t number;
  uint16_t links;
  uint16_t flags;
  uint16_t next_instance;
  void (*build)(const Volume&, RecordWriter&);
};

const SystemRecord kSystemRecords[] = {
    {FILE_MFT, 1, MFT_RECORD_IN_USE, 7, BuildMft},
    {FILE_MFTMirr, 1, MFT_RECORD_IN_USE, 4, BuildMftMirr},
    {FILE_LogFile, 1, MFT_RECORD_IN_USE, 4, BuildLogFile},
    {FILE_Volume, 1, MFT_RECORD_IN_USE, 6, BuildVolume},
    {FILE_AttrDef, 1, MFT_RECORD_IN_USE, 4, BuildAttrDef},
    {FILE_root, 1, MFT_RECORD_IN_USE | MFT_RECORD_IS_DIRECTORY, 9, BuildRoot},
    {FILE_Bitmap, 1, MFT_RECORD_IN_USE, 5, BuildBitmap},
    {FILE_Boot, 1, MFT_RECORD_IN_USE, 4, BuildBoot},
    {FILE_BadClus, 1, MFT_RECORD_IN_USE, 5, BuildBadClus},
    {FILE_Secure, 1, kSecureRecord, 12, BuildSecure},
    {FILE_UpCase, 1, MFT_RECORD_IN_USE, 5, BuildUpCase},
    {FILE_Extend, 1, MFT_RECORD_IN_USE | MFT_RECORD_IS_DIRECTORY, 5, BuildExtend},
    {12, 0, MFT_RECORD_IN_USE, 3, BuildReserved},
    {13, 0, MFT_RECORD_IN_USE, 3, BuildReserved},
    {14, 0, MFT_RECORD_IN_USE, 3, BuildReserved},
    {15, 0, MFT_RECORD_IN_USE, 3, BuildReserved},
    {24, 1, kViewIndexRecord, 4, BuildQuota},
    {25, 1, kViewIndexRecord, 3, BuildObjId},
    {26, 1, kViewIndexRecord, 3, BuildReparse},
};

// A record that is not in use: flags 0, no links, sequence = its number.
void BuildFreeRecord(const Volume& v, uint8_t* rec, uint32_t number) {
  RecordWriter r(rec, number, static_cast<uint16_t>(number), 0, 0, 3);
  r.set_unnamed_name_offset(NTFS_ATTR_RESIDENT_HEADER_SIZE);
  r.Resident(AT_STANDARD_INFORMATION, kUnnamed, v.StdInfo(kSystemFileAttributes, 0), 0);
  r.Resident(AT_SECURITY_DESCRIPTOR, kUnnamed, v.sd257, 2);
  r.Resident(AT_DATA, kUnnamed, nullptr, 0, 1);
  r.Finish();
}

// The root directory's index block: the twelve names of the root in
// collation order.
int BuildRootIndexBlock(const Volume& v, ntfs_format_image* block) {
  std::vector<uint8_t> entries;
  for (uint32_t n : {4u, 8u, 6u, 7u, 11u, 2u, 0u, 1u, 9u, 10u, 3u, 5u}) {
    AppendNameEntry(entries, v.Mref(n), v.file_name[n]);
  }
  return IndexBlock(block->bytes.get(), 64, entries);
}

}  // namespace
}  // namespace ntfs_fmt

int ntfs_format_build(const ntfs_format_layout& g, uint32_t sector_size, uint64_t hidden_sectors,
                      const uint16_t* label, uint32_t label_bytes, uint64_t serial, uint64_t time,
                      ntfs_format_images* out) {
  using namespace ntfs_fmt;
  const uint64_t L = g.cluster_size;
  ntfs_format_images& im = *out;
  if (!AllocImage(&im.boot, 8192) || !AllocImage(&im.mft, g.mft_size) || !AllocImage(&im.mftmirr, L) ||
      !AllocImage(&im.upcase, NTFS_UPCASE_BYTES) || !AllocImage(&im.attrdef, NTFS_FORMAT_ATTRDEF_SIZE) ||
      !AllocImage(&im.root_index, kIndexBlockSize) || !AllocImage(&im.mft_bitmap, kIndexBlockSize) ||
      !AllocImage(&im.zero_block, kIndexBlockSize) || !AllocImage(&im.sds, NTFS_FORMAT_SDS_SIZE) ||
      !AllocImage(&im.sdh, kIndexBlockSize) || !AllocImage(&im.log, NTFS_FORMAT_LOG_IMAGE))
    return Q_ENOMEM;

  BuildBootSector(g, sector_size, hidden_sectors, serial, im.boot.bytes.get());
  ntfs_upcase_build(im.upcase.bytes.get());
  ntfs_attrdef_default_build(im.attrdef.bytes.get(), im.attrdef.size);
  if (int rc = BuildLogImage(g, &im.log)) return rc;

  Volume v{g, sector_size, time, L, label, label_bytes, Descriptor256(), Descriptor257(), DescriptorRoot(), {},
           ntfs_crc64_nvme(im.upcase.bytes.get(), NTFS_UPCASE_BYTES), {}};
  BuildSds(&im.sds, v.sd256, v.sd257, v.sds);
  if (int rc = BuildSdhBlock(&im.sdh, v.sds)) return rc;

  // $FILE_NAME values of the named system files (also the keys of the root's
  // and $Extend's index entries).
  struct Named {
    uint32_t rec;
    const char* name;
    uint64_t data_size;
    uint32_t attrs;
  } const named[] = {
      {FILE_MFT, "$MFT", g.mft_size, kSystemFileAttributes},
      {FILE_MFTMirr, "$MFTMirr", L, kSystemFileAttributes},
      {FILE_LogFile, "$LogFile", g.log_size, kSystemFileAttributes},
      {FILE_Volume, "$Volume", 0, kSystemFileAttributes},
      {FILE_AttrDef, "$AttrDef", NTFS_FORMAT_ATTRDEF_SIZE, kSystemFileAttributes},
      {FILE_root, ".", 0, FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT | kSystemFileAttributes},
      {FILE_Bitmap, "$Bitmap", g.bitmap_size, kSystemFileAttributes},
      {FILE_Boot, "$Boot", L > 8192 ? L : 8192, kSystemFileAttributes},
      {FILE_BadClus, "$BadClus", 0, kSystemFileAttributes},
      {FILE_Secure, "$Secure", 0, FILE_ATTR_DUP_VIEW_INDEX_PRESENT | kSystemFileAttributes},
      {FILE_UpCase, "$UpCase", NTFS_UPCASE_BYTES, kSystemFileAttributes},
      {FILE_Extend, "$Extend", 0, FILE_ATTR_DUP_FILE_NAME_INDEX_PRESENT | kSystemFileAttributes},
      {24, "$Quota", 0, FILE_ATTR_DUP_VIEW_INDEX_PRESENT | kSystemFileAttributes},
      {25, "$ObjId", 0, FILE_ATTR_DUP_VIEW_INDEX_PRESENT | kSystemFileAttributes},
      {26, "$Reparse", 0, FILE_ATTR_DUP_VIEW_INDEX_PRESENT | kSystemFileAttributes},
  };
  for (const Named& n : named) v.file_name[n.rec] = v.FileName(n.rec, n.name, n.data_size, n.attrs);

  uint8_t* mft = im.mft.bytes.get();
  auto rec = [mft](uint32_t n) { return mft + static_cast<size_t>(n) * kRecordSize; };
  for (const SystemRecord& s : kSystemRecords) {
    RecordWriter r(rec(s.number), s.number, v.Seq(s.number), s.links, s.flags, s.next_instance);
    s.build(v, r);
    if (r.overflowed()) return Q_ENOSPC;
    r.Finish();
  }

  // With 64 KiB clusters and more, the $MFT region is one cluster and every
  // record in it that is not a system file is a free record.
  const uint32_t records = static_cast<uint32_t>(g.mft_size / kRecordSize);
  if (L >= 65536) {
    for (uint32_t n = FILE_mft_data_extension; n < records; n++) {
      if (n < FILE_first_user || n > kLastSystemRecord) BuildFreeRecord(v, rec(n), n);
    }
  }

  // $MFT bitmap: records 0 to 15 and 24 to 26 (free records are not marked).
  uint8_t* mb = im.mft_bitmap.bytes.get();
  mb[0] = 0xFF;
  mb[1] = 0xFF;
  mb[3] = 0x07;

  if (int rc = BuildRootIndexBlock(v, &im.root_index)) return rc;

  // $MFTMirr: the first cluster of $MFT; with 64 KiB clusters and more its
  // records from 24 on are free records.
  std::memcpy(im.mftmirr.bytes.get(), mft, L);
  if (L >= 65536) {
    for (uint32_t n = FILE_first_user; n < L / kRecordSize; n++) {
      BuildFreeRecord(v, im.mftmirr.bytes.get() + static_cast<size_t>(n) * kRecordSize, n);
    }
  }
  return 0;
}
