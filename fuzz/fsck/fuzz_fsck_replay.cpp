// Fuzzes the $LogFile analysis, the log dump and the replay (redo, undo and
// write-back) over a small volume whose log is in use.
//
// The volume is made once per process: our formatter writes a 20 MiB NTFS
// volume into memory, then our log writer fills its $LogFile with a
// checkpoint carrying tables and transactions of many operations on real
// pages (FILE records, an INDX block, $Bitmap, a data attribute), committed,
// unfinished with undo and unfinished without.  Each input patches that
// volume: byte 0 holds flags (bit 0: also run the writing replay), then
// items {u8 where, u24 offset, u8 length, bytes}; `where` bit 0 set puts the
// bytes into $LogFile (offset taken modulo its size, so that mutations land
// on pages, records, LSNs and lengths), clear anywhere in the volume.
//
// What must hold whatever the input: no crash, no write by the dump, and no
// write by the replay outside the volume.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fsck/fsck_check.h"
#include "fsck/fsck_replay.h"
#include "fsck/journal/nl_test_log.h"
#include "ntfs/format/ntfs_format.h"

namespace {

constexpr uint64_t kDevice = 20u << 20;  // the formatter's smallest device
constexpr uint32_t kCluster = 4096;

struct Base {
  std::vector<uint8_t> bytes;
  uint64_t log_offset = 0, log_size = 0;  // where $LogFile lies (one run)
  uint64_t volume_end = 0;
};

struct Work {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<uint64_t, uint64_t>> touched;  // ranges to restore
  bool writes_allowed = false;
  uint64_t volume_end = 0;
};

int MemIo(void* ctx, int kind, uint64_t off, void* buf, uint64_t len) {
  auto* w = static_cast<Work*>(ctx);
  if (off > w->bytes.size() || len > w->bytes.size() - off) return 5;
  if (kind == 0) {
    std::memcpy(buf, w->bytes.data() + off, len);
    return 0;
  }
  // The dump never writes; the replay writes only inside the volume.
  if (!w->writes_allowed || off + len > w->volume_end) __builtin_trap();
  std::memcpy(w->bytes.data() + off, buf, len);
  w->touched.emplace_back(off, len);
  return 0;
}

void Quiet(void*, const char*) {}

int FormatWrite(void* ctx, uint64_t off, const void* buf, size_t len) {
  auto* b = static_cast<std::vector<uint8_t>*>(ctx);
  if (off > b->size() || len > b->size() - off) return 5;
  std::memcpy(b->data() + off, buf, len);
  return 0;
}
int FormatFlush(void*) { return 0; }

// The first attribute of a type, named or not.
const uint8_t* Attr(const std::vector<uint8_t>& rec, uint32_t type) {
  for (const uint8_t* a = fsck_attr_next(rec.data(), rec.size(), nullptr); a != nullptr;
       a = fsck_attr_next(rec.data(), rec.size(), a)) {
    if (fsck_attr_type(a) == type) return a;
  }
  return nullptr;
}

// Aims an operation at $MFT record n (4 KiB clusters, 1 KiB records: one LCN).
void AimAtRecord(const fsck_volume& vol, nl_test::Op* op, uint64_t n) {
  uint64_t byte = n * vol.record_size;
  op->target_vcn = byte / kCluster;
  op->cluster_block_ofs = static_cast<uint16_t>((byte % kCluster) / 512);
  op->lcns = {vol.mft_lcn + static_cast<int64_t>(byte / kCluster)};
}

// Writes the transactions of the base log.  Offsets are taken from the
// formatted volume itself.
void WriteLog(fsck_volume* vol, nl_test::Writer& w) {
  std::vector<uint8_t> rec3(vol->record_size), rec5(vol->record_size), rec9(vol->record_size);
  fsck_mft_read_record(vol, 3, rec3.data(), 0);
  fsck_mft_read_record(vol, 5, rec5.data(), 0);
  fsck_mft_read_record(vol, 9, rec9.data(), 0);

  auto open = [&](uint16_t target, uint64_t ref, uint32_t type, uint32_t ib, std::u16string name) {
    return w.Log(nl_test::OpenAttrOp(target, ref, type, ib, name), 0, 0, 0);
  };
  open(24, 0x0001000000000000ull, AT_DATA, 0, u"");
  open(64, 6, AT_DATA, 0, u"");
  open(104, 5, AT_INDEX_ALLOCATION, 4096, u"$I30");
  open(144, 4, AT_DATA, 0, u"");

  // tx 0x18, committed: a record made, given an attribute, changed, the
  // attribute deleted, the record freed; $Volume's name rewritten; a
  // $Bitmap bit set and cleared; bytes of $AttrDef rewritten.
  uint64_t prev = 0;
  auto log = [&](const nl_test::Op& op, uint32_t tx) {
    uint64_t l = w.Log(op, tx, prev, prev);
    prev = l;
    return l;
  };
  nl_test::Op init;
  init.redo_op = LOG_InitializeFileRecordSegment;
  init.undo_op = LOG_DeallocateFileRecordSegment;
  init.target_attr = 24;
  init.redo.assign(rec9.begin(), rec9.begin() + 256);
  lfs_st32(init.redo.data() + 24, 0);  // bytes in use fixed below
  AimAtRecord(*vol, &init, 20);
  uint32_t first = fsck_rec_attrs_ofs(rec9.data());
  init.redo.assign(rec9.begin(), rec9.begin() + first + 8);
  lfs_st32(init.redo.data() + first, 0xFFFFFFFF);
  lfs_st32(init.redo.data() + first + 4, 0);
  lfs_st32(init.redo.data() + 24, first + 8);
  uint64_t first_lsn = log(init, 0x18);
  nl_test::Op create = init;
  create.redo_op = LOG_CreateAttribute;
  create.undo_op = LOG_DeleteAttribute;
  create.record_ofs = static_cast<uint16_t>(first);
  create.redo.assign(32, 0);
  lfs_st32(create.redo.data(), AT_DATA);
  lfs_st32(create.redo.data() + 4, 32);
  lfs_st32(create.redo.data() + 16, 8);
  lfs_st16(create.redo.data() + 20, 24);
  lfs_st16(create.redo.data() + 14, 3);
  create.undo.clear();
  log(create, 0x18);
  nl_test::Op update = create;
  update.redo_op = LOG_UpdateResidentValue;
  update.undo_op = LOG_UpdateResidentValue;
  update.attr_ofs = 24;
  update.redo.assign(8, 'n');
  update.undo.assign(8, 0);
  log(update, 0x18);
  nl_test::Op resize = update;
  resize.redo.assign(20, 'r');
  log(resize, 0x18);
  nl_test::Op del = create;
  del.redo_op = LOG_DeleteAttribute;
  del.undo_op = LOG_CreateAttribute;
  del.redo.clear();
  log(del, 0x18);
  nl_test::Op dealloc = init;
  dealloc.redo_op = LOG_DeallocateFileRecordSegment;
  dealloc.undo_op = LOG_InitializeFileRecordSegment;
  dealloc.redo.clear();
  log(dealloc, 0x18);
  if (const uint8_t* name = Attr(rec3, AT_VOLUME_NAME)) {
    nl_test::Op label;
    label.redo_op = LOG_UpdateResidentValue;
    label.undo_op = LOG_UpdateResidentValue;
    label.target_attr = 24;
    label.record_ofs = static_cast<uint16_t>(name - rec3.data());
    label.attr_ofs = fsck_attr_value_ofs(name);
    uint32_t len = fsck_attr_value_len(name);
    label.redo.assign(len, 'Q');
    label.undo.assign(name + label.attr_ofs, name + label.attr_ofs + len);
    AimAtRecord(*vol, &label, 3);
    log(label, 0x18);
  }
  nl_test::Op bits;
  bits.redo_op = LOG_SetBitsInNonresidentBitMap;
  bits.undo_op = LOG_ClearBitsInNonresidentBitMap;
  bits.target_attr = 64;
  bits.redo.assign(8, 0);
  lfs_st32(bits.redo.data(), 1500);
  lfs_st32(bits.redo.data() + 4, 9);
  bits.undo = bits.redo;
  {
    std::vector<uint8_t> rec6(vol->record_size);
    fsck_mft_read_record(vol, 6, rec6.data(), 0);
    fsck_runlist rl;
    if (const uint8_t* a = Attr(rec6, AT_DATA); a != nullptr && fsck_rl_decode(a, &rl) == 0 && rl.count > 0)
      bits.lcns = {rl.runs[0].lcn};
    fsck_rl_free(&rl);
  }
  log(bits, 0x18);
  nl_test::Op clear = bits;
  std::swap(clear.redo_op, clear.undo_op);
  log(clear, 0x18);
  nl_test::Op attrdef;
  attrdef.redo_op = LOG_UpdateNonresidentValue;
  attrdef.undo_op = LOG_UpdateNonresidentValue;
  attrdef.target_attr = 144;
  attrdef.attr_ofs = 100;
  {
    std::vector<uint8_t> rec4(vol->record_size);
    fsck_mft_read_record(vol, 4, rec4.data(), 0);
    fsck_runlist rl;
    if (const uint8_t* a = Attr(rec4, AT_DATA); a != nullptr && fsck_rl_decode(a, &rl) == 0 && rl.count > 0)
      attrdef.lcns = {rl.runs[0].lcn};
    fsck_rl_free(&rl);
  }
  attrdef.redo.assign(24, 'a');
  attrdef.undo.assign(24, 0);
  log(attrdef, 0x18);
  w.Log(nl_test::Op{LOG_ForgetTransaction, LOG_CompensationLogRecord, 24}, 0x18, prev, 0);

  // A fuzzy checkpoint with the open attribute table, names and dirty pages.
  nl_test::Table oat(OAT_ENTRY_SIZE);
  nl_test::AddOpenAttr(&oat, AT_DATA, 0x0001000000000000ull);
  nl_test::AddOpenAttr(&oat, AT_DATA, 6);
  nl_test::AddOpenAttr(&oat, AT_INDEX_ALLOCATION, 5, 4096);
  nl_test::AddOpenAttr(&oat, AT_DATA, 4);
  std::vector<uint8_t> names = nl_test::NamesDump({{104, u"$I30"}});
  nl_test::Table dpt(40);
  nl_test::AddDirtyPage(&dpt, 24, init.target_vcn, first_lsn, {init.lcns[0]});
  nl_test::AddDirtyPage(&dpt, 24, 0, first_lsn, {vol->mft_lcn});
  if (!bits.lcns.empty()) nl_test::AddDirtyPage(&dpt, 64, 0, first_lsn, {bits.lcns[0]});
  if (!attrdef.lcns.empty()) nl_test::AddDirtyPage(&dpt, 144, 0, first_lsn, {attrdef.lcns[0]});
  nl_tables tables{oat.bytes.data(), static_cast<uint32_t>(oat.bytes.size()), names.data(),
                   static_cast<uint32_t>(names.size()), dpt.bytes.data(), static_cast<uint32_t>(dpt.bytes.size())};
  uint8_t work[8192];
  uint64_t cp = 0;
  nl_checkpoint(w.state(), nullptr, kCluster, &tables, 0, work, sizeof work, &cp);

  // tx 0x40, unfinished with undo: an entry added to the root's index block.
  if (const uint8_t* ia = Attr(rec5, AT_INDEX_ALLOCATION)) {
    fsck_runlist rl;
    if (fsck_rl_decode(ia, &rl) == 0 && rl.count > 0) {
      std::vector<uint8_t> block(4096);
      fsck_dev_read(vol, rl.runs[0].lcn * kCluster, block.data(), block.size());
      fsck_mst_unfix(block.data(), block.size());
      uint32_t e = 24 + lfs_ld32(block.data() + 24);
      uint16_t elen = e + 16 <= block.size() ? lfs_ld16(block.data() + e + 8) : 0;
      if (elen >= 16 && e + elen <= block.size()) {
        nl_test::Op add;
        add.redo_op = LOG_AddIndexEntryAllocation;
        add.undo_op = LOG_DeleteIndexEntryAllocation;
        add.target_attr = 104;
        add.attr_ofs = static_cast<uint16_t>(e);
        add.lcns = {rl.runs[0].lcn};
        add.redo.assign(block.begin() + e, block.begin() + e + elen);
        uint64_t l = w.Log(add, 0x40, 0, 0);
        nl_test::Op vcn = add;
        vcn.redo_op = LOG_UpdateFileNameAllocation;
        vcn.undo_op = LOG_UpdateFileNameAllocation;
        vcn.redo.assign(16, 1);
        vcn.undo.assign(16, 2);
        w.Log(vcn, 0x40, l, l);
      }
    }
    fsck_rl_free(&rl);
  }
  // tx 0x68, unfinished without undo.
  nl_test::Op redo_only = attrdef;
  redo_only.undo_op = LOG_Noop;
  redo_only.undo.clear();
  w.Log(redo_only, 0x68, 0, 0);
  w.MarkInUse(cp, cp);
}

Base MakeBase() {
  Base b;
  b.bytes.assign(kDevice, 0);
  ntfs_format_params p{"Fuzz", kCluster, 0, kDevice, 512, 1, 1};
  ntfs_format_io io{&b.bytes, FormatWrite, FormatFlush};
  if (ntfs_format(&p, &io) != 0) abort();
  Work w;
  w.bytes.swap(b.bytes);
  w.writes_allowed = true;
  w.volume_end = kDevice;
  fsck_volume vol;
  if (fsck_vol_open_host(&vol, &w, MemIo, nullptr, kDevice, 512, 0) != 0 || fsck_vol_load(&vol) != 0) abort();
  fsck_log_access log;
  if (fsck_log_access_open(&vol, &log) != 0 || log.rl.count != 1) abort();
  b.log_offset = static_cast<uint64_t>(log.rl.runs[0].lcn) * kCluster;
  b.log_size = log.size;
  b.volume_end = static_cast<uint64_t>(vol.total_clusters) * vol.cluster_size;
  {
    nl_test::Writer writer(log.writer_io, log.size, 1, 0);
    writer.CleanCheckpoint(kCluster);
    WriteLog(&vol, writer);
  }
  fsck_log_access_close(&log);
  fsck_vol_close(&vol);
  b.bytes.swap(w.bytes);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Base base = MakeBase();
  static Work work;
  if (work.bytes.empty()) work.bytes = base.bytes;
  work.volume_end = base.volume_end;
  if (size == 0) return 0;
  uint8_t flags = data[0];
  for (size_t i = 1; i + 5 <= size;) {
    uint8_t where = data[i];
    uint64_t off = data[i + 1] | static_cast<uint64_t>(data[i + 2]) << 8 | static_cast<uint64_t>(data[i + 3]) << 16;
    size_t len = data[i + 4];
    i += 5;
    if (len > size - i) len = size - i;
    off = (where & 1) ? base.log_offset + off % base.log_size : off % kDevice;
    if (len > kDevice - off) len = kDevice - off;
    std::memcpy(work.bytes.data() + off, data + i, len);
    work.touched.emplace_back(off, len);
    i += len;
  }
  if (!getenv("QM_FUZZ_VERBOSE")) fsck_out_sink(Quiet, nullptr);
  fsck_volume vol;
  work.writes_allowed = false;
  if (fsck_vol_open_host(&vol, &work, MemIo, nullptr, kDevice, 512, 1) == 0 && fsck_vol_load(&vol) == 0)
    fsck_replay_dump(&vol);
  fsck_vol_close(&vol);
  if (flags & 1) {
    fsck_volume rw;
    work.writes_allowed = true;
    if (fsck_vol_open_host(&rw, &work, MemIo, nullptr, kDevice, 512, 0) == 0 && fsck_vol_load(&rw) == 0)
      fsck_replay_volume(&rw, 1);
    fsck_vol_close(&rw);
  }
  fsck_out_sink(nullptr, nullptr);
  for (const auto& [off, len] : work.touched) std::memcpy(work.bytes.data() + off, base.bytes.data() + off, len);
  work.touched.clear();
  return 0;
}
