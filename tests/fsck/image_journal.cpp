/*
 * Opens a volume image, starts a new log in its $LogFile and keeps the writer for the caller's
 * operations. The Aim methods turn a record number or byte offset into the on-disk position an
 * operation carries, while WriteRecordHome changes $MFT itself, separately from the log. Finish
 * must come last, since it closes the volume the other methods use.
 */
#include "tests/fsck/image_journal.h"

#include <cstring>
#include <stdexcept>

#include "fsck/fsck_check.h"
#include "fsck/fsck_journal.h"

namespace fsck_test {

ImageJournal::ImageJournal(const std::string& image, int major) {
  if (fsck_vol_open(&vol_, image.c_str(), 0) != 0 || fsck_vol_load(&vol_) != 0)
    throw std::runtime_error("cannot open " + image);
  if (fsck_log_access_open(&vol_, &log_) != 0) throw std::runtime_error("no $LogFile");
  uint64_t max_lsn = 0, records = 0, blocks = 0;
  if (fsck_volume_max_lsn(&vol_, &max_lsn, &records, &blocks) != 0) throw std::runtime_error("cannot scan LSNs");
  // The LSN scan has to precede this, as its maximum seeds the writer. The mask rounds the log
  // size down to whole 4 KiB pages: 10000 bytes become 8192.
  writer_ = std::make_unique<nl_test::Writer>(log_.writer_io, log_.size & ~uint64_t{4095}, major, max_lsn);
  checkpoint_ = writer_->CleanCheckpoint(vol_.cluster_size);
}

ImageJournal::~ImageJournal() {
  try {
    // An exception must not escape a destructor, so failures in Finish are swallowed.
    Finish();
  } catch (...) {
    // A test that failed half-way leaves the image as it is.
  }
}

void ImageJournal::OpenAttribute(uint16_t target, uint64_t file_ref, uint32_t type, const std::u16string& name) {
  uint32_t index_buffer = type == AT_INDEX_ALLOCATION ? vol_.index_block_size : 0;
  writer_->Log(nl_test::OpenAttrOp(target, file_ref, type, index_buffer, name), 0, 0, 0);
}

void ImageJournal::AimAtRecord(nl_test::Op* op, uint64_t n) const {
  uint64_t byte = n * vol_.record_size;
  uint64_t vcn = byte / vol_.cluster_size;
  uint32_t clusters = (vol_.record_size + vol_.cluster_size - 1) / vol_.cluster_size;
  op->target_vcn = vcn;
  // Counted in 512-byte blocks. With 1024-byte records and 4096-byte clusters, record 5 starts at
  // byte 5120: VCN 1, block offset 2, one LCN. With 512-byte clusters it would need two LCNs.
  op->cluster_block_ofs = static_cast<uint16_t>((byte % vol_.cluster_size) / 512);
  op->lcns.clear();
  for (uint32_t k = 0; k < clusters; k++) {
    int64_t lcn = -1;
    for (int32_t i = 0; i < vol_.mft_runs.count; i++) {
      const fsck_run& r = vol_.mft_runs.runs[i];
      int64_t v = static_cast<int64_t>(vcn + k);
      if (v >= r.vcn && v < r.vcn + r.length) lcn = r.lcn + (v - r.vcn);
    }
    if (lcn < 0) throw std::runtime_error("record outside $MFT's runs");
    op->lcns.push_back(lcn);
  }
}

void ImageJournal::AimAtData(nl_test::Op* op, const fsck_runlist& rl, uint64_t offset, uint32_t clusters) const {
  uint64_t vcn = offset / vol_.cluster_size;
  op->target_vcn = vcn;
  op->cluster_block_ofs = 0;
  op->record_ofs = 0;
  // The byte position within the cluster goes here: offset 5000 with 4096-byte clusters gives VCN
  // 1 and 904.
  op->attr_ofs = static_cast<uint16_t>(offset % vol_.cluster_size);
  op->lcns.clear();
  for (uint32_t k = 0; k < clusters; k++) {
    int64_t lcn = -1;
    for (int32_t i = 0; i < rl.count; i++) {
      int64_t v = static_cast<int64_t>(vcn + k);
      if (v >= rl.runs[i].vcn && v < rl.runs[i].vcn + rl.runs[i].length) lcn = rl.runs[i].lcn + (v - rl.runs[i].vcn);
    }
    if (lcn < 0) throw std::runtime_error("offset outside the runs");
    op->lcns.push_back(lcn);
  }
}

std::vector<uint8_t> ImageJournal::Record(uint64_t n) {
  std::vector<uint8_t> rec(vol_.record_size);
  if (fsck_mft_read_record(&vol_, n, rec.data(), 0) != 0) throw std::runtime_error("cannot read record");
  return rec;
}

void ImageJournal::WriteRecordHome(uint64_t n, std::vector<uint8_t> rec, uint64_t lsn) {
  // `rec` is a by-value copy, so the caller's buffer keeps its old LSN.
  lfs_st64(rec.data() + 8, lsn);
  if (fsck_mft_write_record(&vol_, n, rec.data()) != 0) throw std::runtime_error("cannot write record");
}

void ImageJournal::Finish() {
  if (finished_) return;
  // Set before the work, so a Finish that throws is not retried by the destructor.
  finished_ = true;
  writer_->MarkInUse(checkpoint_, checkpoint_);
  writer_.reset();
  fsck_dev_flush(&vol_);
  fsck_log_access_close(&log_);
  fsck_vol_close(&vol_);
}

}  // namespace fsck_test
