// Fuzzes the $LogFile reader, state and writer open on hostile logs.
//
// Input byte 0 picks the mode.  Bit 0 set: the rest of the input is the log
// itself.  Bit 0 clear: a well-formed in-use log written by our writer
// (version 2.0 when bit 1 is set, wrapped round once) is patched with the
// rest of the input, read as {u8 page, u16 offset, u8 length, bytes} items,
// so that mutations land on meaningful fields.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fsck/journal/lfsw.h"
#include "fsck/journal/nl_log.h"
#include "fsck/logfile/lfs_reader.h"

namespace {

constexpr uint64_t kSize = 256 * 1024;

struct Log {
  std::vector<uint8_t> b;
  static int Read(void* c, uint64_t off, void* buf, uint32_t len) {
    auto* l = static_cast<Log*>(c);
    if (off > l->b.size() || len > l->b.size() - off) return -1;
    std::memcpy(buf, l->b.data() + off, len);
    return 0;
  }
  static int Write(void* c, uint64_t off, const void* buf, uint32_t len) {
    auto* l = static_cast<Log*>(c);
    if (off > l->b.size() || len > l->b.size() - off) return -1;
    std::memcpy(l->b.data() + off, buf, len);
    return 0;
  }
  static int Flush(void*) { return 0; }
  static void* Alloc(void*, uint64_t n) { return new uint8_t[n]; }
  static void Free(void*, void* p, uint64_t) { delete[] static_cast<uint8_t*>(p); }
  lfs_io RIo() { return lfs_io{this, Read, Write, Flush, b.size()}; }
  lfsw_io WIo() { return lfsw_io{this, Read, Write, Flush, Alloc, Free, nullptr}; }
};

std::vector<uint8_t> MakeBase(int major) {
  Log l;
  l.b.assign(kSize, 0xFF);
  lfsw_io io = l.WIo();
  lfsw_state w;
  if (lfsw_format(&w, &io, kSize, major, major == 1 ? 1 : 0, 0) == 0 &&
      nl_clean_checkpoint(&w, nullptr, 4096, nullptr) == 0) {
    uint8_t buf[2048], redo[1024] = {1, 2, 3};
    for (int t = 0; t < 90; t++) {
      nl_tx tx;
      nl_tx_begin(&tx, &w, 24, buf, sizeof buf);
      nl_record r{};
      r.redo_op = 2;
      r.undo_op = 3;
      r.lcn_count = 1;
      r.redo_data = redo;
      r.redo_len = 500 + 8 * (t % 40);
      uint64_t lsn;
      nl_tx_log(&tx, &r, &lsn);
      nl_tx_end(&tx, &lsn);
      lfsw_set_base(&w, tx.first_lsn);
      if (t % 5 == 0) lfsw_flush(&w, 0);
    }
    uint64_t cp;
    nl_clean_checkpoint(&w, nullptr, 4096, &cp);
    nl_mark_in_use(&w, cp, cp);
  }
  lfsw_close(&w);
  return l.b;
}

void Exercise(Log& l) {
  lfs_io io = l.RIo();
  char text[96];
  logfile_state(&io, text, sizeof text);
  logfile_version(&io);
  logfile_emptying(&io);
  logfile_one_restart(&io);
  lfs_reader r;
  if (lfs_begin(&io, &r, text, sizeof text) == 2) {
    uint64_t lsn = r.restart_lsn;
    for (int i = 0; i < 64; i++) {
      lfs_record_info info;
      if (lfs_record(&r, lsn, &info) != 0) break;
      lsn = info.next_lsn;
    }
    lfs_record_info info;
    lfs_record(&r, r.current_lsn, &info);
    lfs_record(&r, r.oldest_lsn, &info);
  }
  lfs_close(&r);
  if (l.b.size() >= 262144) {
    Log copy = l;
    copy.b.resize(copy.b.size() & ~static_cast<size_t>(4095));
    lfsw_io wio = copy.WIo();
    nl_vol v;
    if (nl_vol_open(&v, &wio, copy.b.size(), 4096) == 0) {
      uint8_t data[100] = {};
      uint64_t lsn;
      lfsw_append(&v.writer, 1, 24, 0, 0, 0, data, sizeof data, &lsn);
      lfsw_flush(&v.writer, 0);
    }
    nl_vol_close(&v, 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<uint8_t> base1 = MakeBase(1), base2 = MakeBase(2);
  Log l;
  if (data[0] & 1) {
    l.b.assign(data + 1, data + size);
  } else {
    l.b = (data[0] & 2) ? base2 : base1;
    size_t i = 1;
    while (i + 4 <= size) {
      uint64_t page = data[i] % (kSize / 4096);
      uint32_t off = (data[i + 1] | data[i + 2] << 8) % 4096;
      size_t len = data[i + 3];
      i += 4;
      for (size_t k = 0; k < len && i < size && off + k < 4096; k++, i++) l.b[page * 4096 + off + k] = data[i];
    }
  }
  Exercise(l);
  return 0;
}
